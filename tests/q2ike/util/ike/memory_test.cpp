// The proposal lists and the attribute-list event when memory runs out, and what the lists' freed
// memory still holds. This program replaces the allocation functions: the nothrow forms, which the
// system's code uses, can be made to fail, and every block given back can be looked at as it was
// freed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "mlib/mlib_test_support.h"
#include "engine_fakes.h"
#include "q2ike/util/ike/ikeeventbuilders.h"
#include "q2ike/util/ike/saparameters.h"
#include "support/failing_allocation.h"
#include "support/freed_blocks.h"

KVTEST_FAILING_ALLOCATION(kvtest::AllocateWatched, kvtest::FreeWatched);

namespace {

using Bytes = std::vector<unsigned char>;

C_SAParameters Record(std::uint32_t spi) {
  C_SAParameters p;
  p.Description.index.sa_type = SA_TYPE_ESP;
  p.Description.index.spi = spi;
  return p;
}

std::vector<std::uint32_t> SPIs(const C_SAParametersList& list) {
  std::vector<std::uint32_t> spis;
  for (C_SAParametersList::Iterator it = list.Begin(); it; ++it) spis.push_back(it->Description.index.spi);
  return spis;
}

class ServiceMemoryTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_ERROR);
  }
  void TearDown() override {
    kvtest::EndAllocationFailure();
    kvtest::WatchFrees(nullptr);
    DeviceRootTest::TearDown();
  }
  int AllocationLines(const char* variable = "pTmp") {
    const std::string text = std::string("Allocation Failed for ") + variable + " in file mlib/mtlist line ";
    int count = 0;
    for (const std::string& line : LogLines())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }
};

TEST_F(ServiceMemoryTest, FailedAppendLeavesTheRecordListAsItWas) {
  C_SAParametersList list;
  StatusCode status = 0;
  list.Append(status, Record(1));
  kvtest::FailAllocation(1);
  list.Append(status, Record(2));
  EXPECT_EQ(status, MERR_NO_MEMORY);
  EXPECT_EQ(SPIs(list), (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(list.Head(), list.Tail());
  EXPECT_EQ(AllocationLines(), 1);
  list.Append(status, Record(3));  // and it goes on working
  EXPECT_EQ(status, MSUCCESS);
  EXPECT_EQ(SPIs(list), (std::vector<std::uint32_t>{1, 3}));
}

TEST_F(ServiceMemoryTest, FailedAssignKeepsWhatWasCopied) {
  C_SAParametersList source, target;
  StatusCode status = 0;
  for (std::uint32_t spi : {1u, 2u, 3u}) source.Append(status, Record(spi));
  target.Append(status, Record(9));
  kvtest::FailAllocation(3);
  EXPECT_EQ(target.Assign(source), MERR_NO_MEMORY);
  EXPECT_EQ(SPIs(target), (std::vector<std::uint32_t>{1, 2}));
}

TEST_F(ServiceMemoryTest, FailedProposalAppendLeavesNothingBehind) {
  C_SAParametersList proposal;
  StatusCode status = 0;
  for (std::uint32_t spi : {1u, 2u, 3u}) proposal.Append(status, Record(spi));
  C_ProposalList proposals;
  proposals.Append(status, proposal);
  // The node, then each of the three records: every one of them failing in turn.
  for (long n = 1; n <= 4; ++n) {
    kvtest::FailAllocation(n);
    proposals.Append(status, proposal);
    EXPECT_EQ(status, MERR_NO_MEMORY) << "allocation " << n;
    EXPECT_EQ(proposals.Count(), 1u) << "allocation " << n;
  }
  kvtest::FailAllocation(5);
  proposals.Append(status, proposal);
  EXPECT_EQ(status, MSUCCESS);
  EXPECT_EQ(proposals.Count(), 2u);
  EXPECT_EQ(SPIs(*proposals.Begin()), SPIs(proposal));
  EXPECT_EQ(AllocationLines(), 4);
  // A leak of a half-copied proposal would show in the leak check at exit.
}

TEST_F(ServiceMemoryTest, AttributeListEventKeepsTheAttributesAppendedBeforeAFailure) {
  mTList<C_ModeConfigAttribute> attributes;
  for (std::uint16_t type : {16520, 16521, 16522})
    ASSERT_EQ(attributes.Append(TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigBasicAttribute(type, 0))), MSUCCESS);
  const uint8_t cookie[8] = {}, messageId[4] = {};
  StatusCode status = MSUCCESS;
  kvtest::FailAllocation(2);  // the second attribute's node
  TRefPointer<C_AttributeListEvent> rpEvent =
      new C_AttributeListEvent(status, IPAddress(), IPAddress(), 500, ConstByteArray(cookie, 8),
                               ConstByteArray(cookie, 8), ConstByteArray(messageId, 4), 1, attributes, false, true);
  kvtest::EndAllocationFailure();
  EXPECT_EQ(status, MERR_NO_MEMORY);
  std::vector<std::uint16_t> types;
  for (auto it = rpEvent->Attributes().Begin(); it; ++it) types.push_back((*it)->AttributeType());
  EXPECT_EQ(types, (std::vector<std::uint16_t>{16520}));
  EXPECT_EQ(AllocationLines(), 1);
}

bool Holds(const std::vector<kvtest::FreedBlock>& blocks, const Bytes& secret) {
  for (const kvtest::FreedBlock& block : blocks)
    if (std::search(block.begin(), block.end(), secret.begin(), secret.end()) != block.end()) return true;
  return false;
}

TEST_F(ServiceMemoryTest, FreedRecordsHoldNoKeys) {
  const Bytes authenticationKey(32, 0xA5), cipherKey(32, 0x5A);
  C_SAParameters keyed = Record(1);
  std::memcpy(keyed.Description.ipsec.authentication_key, authenticationKey.data(), 32);
  std::memcpy(keyed.Description.ipsec.cipher_key, cipherKey.data(), 32);

  std::vector<kvtest::FreedBlock> freed;
  {
    StatusCode status = 0;
    C_SAParametersList list;
    list.Append(status, keyed);
    C_ProposalList proposals;
    proposals.Append(status, list);
    ASSERT_EQ(status, MSUCCESS);
    kvtest::WatchFrees(&freed);
    list.RemoveAll();
    proposals.RemoveAll();  // the proposal's own copy
    C_SAParametersList dropped;
    dropped.Append(status, keyed);
  }  // and a list dropped with its records
  kvtest::WatchFrees(nullptr);
  ASSERT_GE(freed.size(), 4u);
  EXPECT_FALSE(Holds(freed, authenticationKey));
  EXPECT_FALSE(Holds(freed, cipherKey));
}

}  // namespace
