// SA parameters and proposal lists: a new record's values, copies kept apart from their sources,
// list order through assignment and appends, emptying, and the SA action type texts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "q2ike/util/ike/saparameters.h"

namespace {

C_SAParameters Record(std::uint32_t saType, std::uint32_t spi) {
  C_SAParameters p;
  p.Description.index.sa_type = saType;
  p.Description.index.spi = spi;
  return p;
}

std::vector<std::uint32_t> SPIs(const C_SAParametersList& list) {
  std::vector<std::uint32_t> spis;
  for (C_SAParametersList::Iterator it = list.Begin(); it; ++it) spis.push_back(it->Description.index.spi);
  return spis;
}

// Walks the list backwards from the tail, so a broken previous link shows.
std::vector<std::uint32_t> SPIsBackwards(const C_SAParametersList& list) {
  std::vector<std::uint32_t> spis;
  for (const C_SAParametersList::Node* node = list.Tail(); node != nullptr; node = node->m_pPrev)
    spis.insert(spis.begin(), node->m_value.Description.index.spi);
  return spis;
}

TEST(SAParametersTest, NewRecordHasItsUnsetValues) {
  C_SAParameters p;
  EXPECT_EQ(p.ProposalNumber, -1);
  EXPECT_EQ(p.TransformNumber, -1);
  EXPECT_EQ(p.DHExponentBits, -1);
  EXPECT_EQ(p.NonceSize, -1);
  EXPECT_EQ(p.HasGroupDescription, 0);
  EXPECT_EQ(p.GroupDescription, 0u);
  EXPECT_EQ(p.Reserved, 0u);
  EXPECT_EQ(p.SPISize, 0u);
  const std::uint8_t zeros[216] = {};
  EXPECT_EQ(std::memcmp(&p.Description, zeros, sizeof(zeros)), 0);
  EXPECT_EQ(std::memcmp(p.Reserved2, zeros, sizeof(p.Reserved2)), 0);
}

TEST(SAParametersTest, AppendCopiesTheWholeRecordInOrder) {
  C_SAParametersList list;
  C_SAParameters esp = Record(SA_TYPE_ESP, 0x11111111);
  esp.Description.ipsec.cipher = 12;
  esp.Description.ipsec.cipher_key_length = 256;
  esp.Description.ipsec.authentication_key[31] = 0xAB;
  esp.ProposalNumber = 1;
  esp.HasGroupDescription = 1;
  esp.GroupDescription = 2;
  StatusCode status = -1;
  list.Append(status, esp);
  EXPECT_EQ(status, MSUCCESS);
  list.Append(status, Record(SA_TYPE_IPCOMP, 0x22222222));
  list.Append(status, Record(SA_TYPE_AH, 0x33333333));
  EXPECT_EQ(status, MSUCCESS);

  esp.Description.ipsec.cipher = 3;  // the list holds its own copy
  ASSERT_EQ(list.Count(), 3u);
  const C_SAParameters& first = *list.Begin();
  EXPECT_EQ(first.Description.ipsec.cipher, 12u);
  EXPECT_EQ(first.Description.ipsec.cipher_key_length, 256u);
  EXPECT_EQ(first.Description.ipsec.authentication_key[31], 0xAB);
  EXPECT_EQ(first.ProposalNumber, 1);
  EXPECT_EQ(first.TransformNumber, -1);
  EXPECT_EQ(first.GroupDescription, 2u);
  EXPECT_EQ(SPIs(list), (std::vector<std::uint32_t>{0x11111111, 0x22222222, 0x33333333}));
  EXPECT_EQ(SPIsBackwards(list), SPIs(list));
}

TEST(SAParametersTest, AssignReplacesWithACopyOfTheSource) {
  C_SAParametersList source, target;
  StatusCode status = 0;
  for (std::uint32_t spi : {1u, 2u, 3u}) source.Append(status, Record(SA_TYPE_ESP, spi));
  target.Append(status, Record(SA_TYPE_AH, 99));
  ASSERT_EQ(status, MSUCCESS);

  EXPECT_EQ(target.Assign(source), MSUCCESS);
  EXPECT_EQ(SPIs(target), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(SPIsBackwards(target), SPIs(target));
  target.Begin()->Description.index.spi = 7;  // a copy, not the source's records
  EXPECT_EQ(SPIs(source), (std::vector<std::uint32_t>{1, 2, 3}));

  EXPECT_EQ(target.Assign(target), MSUCCESS);  // onto itself: nothing is lost
  EXPECT_EQ(SPIs(target), (std::vector<std::uint32_t>{7, 2, 3}));

  C_SAParametersList empty;
  EXPECT_EQ(target.Assign(empty), MSUCCESS);
  EXPECT_TRUE(target.IsEmpty());
  EXPECT_EQ(target.Tail(), nullptr);
}

TEST(SAParametersTest, RemoveAllEmptiesAndTheListIsUsableAgain) {
  C_SAParametersList list;
  StatusCode status = 0;
  list.RemoveAll();  // an empty list stays empty
  EXPECT_TRUE(list.IsEmpty());
  list.Append(status, Record(SA_TYPE_ESP, 1));
  list.Append(status, Record(SA_TYPE_ESP, 2));
  list.RemoveAll();
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Head(), nullptr);
  EXPECT_EQ(list.Tail(), nullptr);
  list.Append(status, Record(SA_TYPE_AH, 3));
  EXPECT_EQ(status, MSUCCESS);
  EXPECT_EQ(SPIs(list), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(SPIsBackwards(list), SPIs(list));
}

TEST(ProposalListTest, AppendCopiesWholeProposalsInOrder) {
  C_ProposalList proposals;
  proposals.RemoveAll();
  EXPECT_TRUE(proposals.IsEmpty());

  C_SAParametersList espWithCompression, ah, none;
  StatusCode status = 0;
  espWithCompression.Append(status, Record(SA_TYPE_ESP, 1));
  espWithCompression.Append(status, Record(SA_TYPE_IPCOMP, 2));
  ah.Append(status, Record(SA_TYPE_AH, 3));
  status = -1;
  proposals.Append(status, espWithCompression);
  EXPECT_EQ(status, MSUCCESS);
  proposals.Append(status, none);  // a proposal with no parameters is still a proposal
  EXPECT_EQ(status, MSUCCESS);
  proposals.Append(status, ah);
  EXPECT_EQ(status, MSUCCESS);

  espWithCompression.RemoveAll();  // the list holds its own copies
  ASSERT_EQ(proposals.Count(), 3u);
  C_ProposalList::Iterator it = proposals.Begin();
  EXPECT_EQ(SPIs(*it), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_TRUE((++it)->IsEmpty());
  EXPECT_EQ(SPIs(*++it), (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(proposals.Tail()->m_pPrev->m_pPrev, proposals.Head());

  proposals.RemoveAll();
  EXPECT_TRUE(proposals.IsEmpty());
  EXPECT_EQ(proposals.Tail(), nullptr);
}

TEST(SAActionTypeNameTest, Texts) {
  struct Case {
    std::int32_t type;
    const char* text;
  } cases[] = {
      {1, "IPSec Bypass"},
      {2, "IPSec Discard"},
      {3, "IKE Reject"},
      {4, "Negotiated IPSec Transport"},
      {5, "Negotiated IPSec Tunnel"},
      {6, "***Unknown***"},
      {7, "Negotiated IKEv2"},
      {8, "Negotiated IKEv3"},
      {9, "Negotiated IKEv4"},
      {10, "Negotiated IKEv5"},
      {11, "***Unknown***"},
      {0, "***Unknown***"},
      {-1, "***Unknown***"},
  };
  for (const Case& c : cases) EXPECT_STREQ(SAActionTypeName(c.type), c.text) << c.type;
}

}  // namespace
