/*
 * Checks the writing and reading of SA payloads against fixed bytes. Records from the builders are
 * written and compared with golden payloads; the same golden bytes, not the writer's output, are
 * then parsed and compared with records that AsRead has given their wire numbers and SPI. Refusals
 * and edge cases are tables whose rows each get a fresh list, so no row depends on another. Parsed
 * lists pass through Flatten so that checks can index them. The last test shows the golden bytes
 * to tshark, which catches an error that writer and parser share.
 */
#include "q2ike/engine/phase2/sapayload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine_test_support.h"
#include "record_builders.h"
#include "support/isakmp_tshark.h"

using namespace enginetest;

namespace {

// Appends one proposal whose records all apply together; separate calls make alternatives. An
// empty record list still appends a proposal, which the writer's refusal test needs. A failed
// ASSERT leaves only this helper, and the calling test goes on.
void AddProposal(C_ProposalList& list, std::initializer_list<C_SAParameters> records) {
  C_SAParametersList proposal;
  StatusCode status = MSUCCESS;
  for (const C_SAParameters& r : records) {
    proposal.Append(status, r);
    ASSERT_EQ(status, MSUCCESS);
  }
  list.Append(status, proposal);
  ASSERT_EQ(status, MSUCCESS);
}

// The record as read from the wire carries the numbers and SPI of its payloads.
C_SAParameters AsRead(C_SAParameters r, std::int32_t proposal, std::int32_t transform, const Bytes& spi) {
  r.ProposalNumber = proposal;
  r.TransformNumber = transform;
  // Holds the size on the wire, not the size of the 4-byte field below: a 2-byte CPI gives 2.
  r.SPISize = static_cast<std::uint32_t>(spi.size());
  std::uint8_t field[4] = {};
  std::size_t n = spi.size() < 4 ? spi.size() : 4;
  // Aligns the SPI to the right in network order: 00 99 becomes 00 00 00 99, and of a longer SPI
  // the last four bytes stay. The test for n keeps an empty SPI, whose data pointer may be null,
  // away from memcpy.
  if (n > 0) std::memcpy(field + 4 - n, spi.data() + spi.size() - n, n);
  // An ISAKMP record keeps only the SPI's size, so its SPI field stays as the builder left it.
  if (r.Description.index.sa_type != SA_TYPE_ISAKMP) std::memcpy(&r.Description.index.spi, field, 4);
  return r;
}

void ExpectRecord(const C_SAParameters& actual, const C_SAParameters& expected, const std::string& where) {
  // Compares the whole structure bytewise, so a field that no test names still counts, and so does
  // any padding. Both records must therefore start from equally initialised memory. The members
  // outside Description need their own comparisons below.
  EXPECT_EQ(std::memcmp(&actual.Description, &expected.Description, sizeof(SADescription)), 0) << where;
  EXPECT_EQ(actual.ProposalNumber, expected.ProposalNumber) << where;
  EXPECT_EQ(actual.TransformNumber, expected.TransformNumber) << where;
  EXPECT_EQ(actual.HasGroupDescription, expected.HasGroupDescription) << where;
  EXPECT_EQ(actual.GroupDescription, expected.GroupDescription) << where;
  EXPECT_EQ(actual.SPISize, expected.SPISize) << where;
}

// The proposals as lists of records, for comparisons.
std::vector<std::vector<C_SAParameters>> Flatten(const C_ProposalList& list) {
  std::vector<std::vector<C_SAParameters>> out;
  for (auto it = list.Begin(); it; ++it) {
    out.emplace_back();
    // Copies the records, so the result can be used after the list is gone.
    for (auto r = it->Begin(); r; ++r) out.back().push_back(*r);
  }
  return out;
}

// Phase 1: two offers, 3DES-SHA with both lifetimes (the kilobytes one too long for a basic
// attribute) and AES-256-MD5, each ending in the private trailer attribute.
const Bytes kPhase1Golden = Hex(
    "04 00 00 70 00000001 00000001"
    "00 00 00 64 01 01 00 02"
    "03 00 00 30 01 01 0000 80010005 80020002 80030001 80040002 800b0001 800c7080 800b0002 000c0004 000186a0 ffffffff"
    "00 00 00 2c 02 01 0000 80010007 800e0100 80020001 80030001 80040005 800b0001 000c0004 00015180 ffffffff");

// Phase 2: proposal 1 is ESP 3DES-SHA AND IPComp DEFLATE (tunnel, a 4-byte CPI field, a
// kilobytes lifetime in a 4-byte value, PFS group 2); proposal 2 is ESP AES-128-MD5 in the
// drafts' UDP tunnel mode.
const Bytes kPhase2Golden = Hex(
    "0a 00 00 80 00000001 00000001"
    "02 00 00 34 01 03 04 01 11223344"
    "00 00 00 28 01 03 0000 80010001 80027080 80010002 00020004 00465000 80030002 80040001 80050002"
    "02 00 00 18 01 04 04 01 00005566"
    "00 00 00 0c 01 02 0000 80040001"
    "00 00 00 28 02 03 04 01 11223344"
    "00 00 00 1c 01 0c 0000 80010001 80020e10 8004f003 80050001 80060080");

// Has the full four bytes of an ESP SPI, so it is written unchanged.
const Bytes kSPI = Hex("11223344");
// Two bytes only; the writer pads it on the left to the CPI field size it is given, so a 4-byte
// field reads 00 00 55 66.
const Bytes kCPI = Hex("5566");

// One payload with the records that produce it and the records that parsing it must give. The two
// differ because numbers and SPI come from the wire and are not set by the builders.
struct Golden {
  const char* name;
  const Bytes* bytes;
  std::function<void(C_ProposalList&)> fill;
  std::function<void(C_ProposalList&)> expected;  // as read back
  // The first byte of the written payload: 04 in phase 1, 0a in phase 2.
  std::uint8_t next;
  // Asks the writer for the private attribute ffff ffff at the end of each transform; the test
  // also takes it as the sign of phase 1.
  bool trailer;
};

std::vector<Golden> Goldens() {
  // A key length of 0 writes no key length attribute, while the 256 of the next record appears as
  // 800e0100. The 28800 s fit a basic attribute as 7080; 100000 kilobytes need the 4-byte value
  // 000186a0.
  const C_SAParameters p1a = Isakmp(5, 2, 1, 0, 2, 28800, 100000);
  const C_SAParameters p1b = Isakmp(7, 1, 1, 256, 5, 86400, 0);
  // The record's authentication numbers are not the wire's: 3 here is written as attribute value 2
  // (80050002), and the 2 of esp2 as 1 (80050001). The mode is written as it stands, 61443 being
  // f003.
  const C_SAParameters esp1 = Ipsec(SA_TYPE_ESP, 3, 3, 1, 0, 2, 28800, 4608000);
  const C_SAParameters ipcomp = Ipsec(SA_TYPE_IPCOMP, 2, 0, 1, 0, 0, 0, 0);
  const C_SAParameters esp2 = Ipsec(SA_TYPE_ESP, 12, 2, 61443, 128, 0, 3600, 0);
  // The lambdas capture by value because they run after this function has returned and its records
  // are gone.
  return {
      {"phase 1", &kPhase1Golden,
       [=](C_ProposalList& l) {
         // Two proposals of one record each, yet the writer folds them into a single proposal
         // payload with two transforms.
         AddProposal(l, {p1a});
         AddProposal(l, {p1b});
       },
       [=](C_ProposalList& l) {
         // Both come back as proposal 1 and differ in transform number, since the parser makes
         // each transform of an unshared payload a proposal of its own.
         AddProposal(l, {AsRead(p1a, 1, 1, {})});
         AddProposal(l, {AsRead(p1b, 1, 2, {})});
       },
       4, true},
      {"phase 2", &kPhase2Golden,
       [=](C_ProposalList& l) {
         // One proposal of two records becomes two proposal payloads that share number 1, which
         // means ESP and IPComp together; esp2 becomes number 2.
         AddProposal(l, {esp1, ipcomp});
         AddProposal(l, {esp2});
       },
       [=](C_ProposalList& l) {
         // The CPI was sent in a 4-byte field, so the expected SPI size is 4 although kCPI has two
         // bytes.
         AddProposal(l, {AsRead(esp1, 1, 1, kSPI), AsRead(ipcomp, 1, 1, Hex("00005566"))});
         AddProposal(l, {AsRead(esp2, 2, 1, kSPI)});
       },
       10, false},
  };
}

TEST(SAPayloadCodec, GoldenPayloadsAreWrittenAndReadBack) {
  for (const Golden& g : Goldens()) {
    C_ProposalList offered;
    g.fill(offered);
    DynamicByteArray message;
    const Bytes spi = g.trailer ? Bytes() : kSPI;  // phase 1 sends no SPI
    // The 4 is the size of the CPI field; only the phase 2 payload has an IPComp proposal that
    // shows it.
    ASSERT_EQ(WriteSAPayload(offered, g.next, View(spi), View(kCPI), 4, message, g.trailer), MSUCCESS) << g.name;
    EXPECT_EQ(ToBytes(message), *g.bytes) << g.name;

    C_ProposalList read;
    std::int32_t notify = 0;
    // Reads the golden bytes and not message, so a fault in the writer cannot hide or cause one in
    // the parser.
    ASSERT_EQ(ParseSAPayload(View(*g.bytes), read, notify), MSUCCESS) << g.name;
    EXPECT_EQ(notify, 0);
    C_ProposalList expectedList;
    g.expected(expectedList);
    auto actual = Flatten(read);
    auto expected = Flatten(expectedList);
    // The sizes are asserted before the loops index both sides by the same counters.
    ASSERT_EQ(actual.size(), expected.size()) << g.name;
    for (std::size_t i = 0; i < actual.size(); ++i) {
      ASSERT_EQ(actual[i].size(), expected[i].size()) << g.name << " proposal " << i;
      for (std::size_t j = 0; j < actual[i].size(); ++j)
        ExpectRecord(actual[i][j], expected[i][j], std::string(g.name) + " proposal " + std::to_string(i));
    }
  }
}

// The responder's answer repeats the peer's proposal and transform numbers and its CPI field size.
TEST(SAPayloadCodec, ChosenProposalKeepsThePeersNumbers) {
  C_SAParametersList chosen;
  StatusCode status = MSUCCESS;
  C_SAParameters esp = AsRead(Ipsec(SA_TYPE_ESP, 3, 3, 2, 0, 0, 0, 0), 3, 2, kSPI);
  // The peer's CPI 0099 leaves a field size of 2 in the record. The answer must carry our own 5566
  // in a field of that size, not the peer's value and not a padded one.
  C_SAParameters ipcomp = AsRead(Ipsec(SA_TYPE_IPCOMP, 3, 0, 2, 0, 0, 0, 0), 3, 4, Hex("0099"));
  chosen.Append(status, esp);
  chosen.Append(status, ipcomp);
  DynamicByteArray message;
  ASSERT_EQ(WriteSAPayloadForProposal(chosen, 0, View(kSPI), View(kCPI), message), MSUCCESS);
  // The total 3e is 62 bytes: 12 for the SA header, DOI and situation, 28 for the ESP proposal and
  // 22 for IPComp, whose CPI takes two bytes where the ESP SPI takes four.
  EXPECT_EQ(ToBytes(message), Hex("00 00 00 3e 00000001 00000001"
                                  "02 00 00 1c 03 03 04 01 11223344 00 00 00 10 02 03 0000 80040002 80050002"
                                  "00 00 00 16 03 04 02 01 5566 00 00 00 0c 04 03 0000 80040002"));
}

// A list with no proposals and a list holding one proposal without records are separate cases, as
// a check for the first does not catch the second.
TEST(SAPayloadCodec, WriterRefusals) {
  struct Case {
    const char* name;
    std::function<void(C_ProposalList&)> fill;
  } cases[] = {
      {"no proposals", [](C_ProposalList&) {}},
      {"empty proposal", [](C_ProposalList& l) { AddProposal(l, {}); }},
      {"ESP with an unknown authentication algorithm",
       [](C_ProposalList& l) { AddProposal(l, {Ipsec(SA_TYPE_ESP, 3, 7, 1, 0, 0, 0, 0)}); }},
      {"unknown SA type", [](C_ProposalList& l) { AddProposal(l, {Ipsec(9, 3, 2, 1, 0, 0, 0, 0)}); }},
      {"IPComp with a 3-byte CPI field",
       [](C_ProposalList& l) { AddProposal(l, {Ipsec(SA_TYPE_IPCOMP, 2, 0, 1, 0, 0, 0, 0)}); }},
  };
  for (const Case& c : cases) {
    C_ProposalList list;
    c.fill(list);
    DynamicByteArray message;
    // The CPI size of 3 goes to every case, but only the last one offers IPComp.
    EXPECT_EQ(WriteSAPayload(list, 0, View(kSPI), View(kCPI), 3, message, false), MERR_MALFORMED) << c.name;
  }
}

// A 28800 s lifetime fits a basic attribute, 86400 s and large kilobytes values take 4 bytes.
TEST(SAPayloadCodec, DataAttributeFormByValue) {
  // The top bit of the type marks the short form, which has the value in the next two bytes: 80 02
  // 70 80. Without it a length of 4 and a 4-byte value follow. 65535 and 65536 sit on either side
  // of the limit.
  struct Case {
    std::uint32_t value;
    Bytes wire;
  } cases[] = {{28800, Hex("80027080")}, {65535, Hex("8002ffff")}, {65536, Hex("0002000400010000")},
               {86400, Hex("0002000400015180")}};
  for (const Case& c : cases) {
    DynamicByteArray message;
    ASSERT_EQ(WriteDataAttribute(2, c.value, message), MSUCCESS);
    EXPECT_EQ(ToBytes(message), c.wire) << c.value;
  }
}

// ---- Reading ----

const Bytes kEsp3DES = Transform(0, 1, 3, Cat({Basic(4, 1), Basic(5, 2)}));

// The count goes into the proposal header and must match the transforms passed in. next is 0 for
// the last payload, 2 when another proposal follows and 13 before a vendor payload.
Bytes EspProposal(std::uint8_t next, std::uint8_t number, const Bytes& transforms, std::uint8_t count = 1) {
  return Proposal(next, number, SA_TYPE_ESP, kSPI, count, transforms);
}

// The status and notify number are checked for every row. check looks at the parsed records and is
// null in the rows that expect a refusal.
struct ReadCase {
  const char* name;
  Bytes payload;
  StatusCode status;
  std::int32_t notify;
  std::function<void(const std::vector<std::vector<C_SAParameters>>&)> check;
};

// count transforms 3DES with authentication 1..count (numbers 1..count), all in one payload.
Bytes ManyTransforms(std::uint8_t count) {
  Bytes out;
  // The authentication value cycles through 1, 2, 3, because the parser refuses 4: a count of 4
  // gives 1, 2, 3, 1. The last transform has next payload 0, the others 3. count must stay below
  // 255, or the 8-bit i would wrap before the loop could end.
  for (std::uint8_t i = 1; i <= count; ++i) out = Cat({out, Transform(i == count ? 0 : 3, i, 3, Basic(5, 1 + (i - 1) % 3))});
  return out;
}

// n proposal payloads that share number 1, each of four transforms.
Bytes SharedNumberPayloads(int n, std::uint8_t transforms) {
  // Sharing a number makes the parser combine the payloads, one transform from each, so the result
  // grows as transforms to the power n.
  Bytes out;
  for (int i = 0; i < n; ++i)
    out = Cat({out, EspProposal(i + 1 == n ? 0 : 2, 1, ManyTransforms(transforms), transforms)});
  return SA(out);
}

std::vector<ReadCase> ReadCases() {
  using Proposals = std::vector<std::vector<C_SAParameters>>;
  // A refused payload does not always set a notify number: rows with 0 expect the caller's value
  // to be left alone, the others expect the number given.
  return {
      {"short SA payload", Hex("00 00 00 0b 00000001 000000"), MERR_MALFORMED, 0, nullptr},
      {"DOI 2", SA(EspProposal(0, 1, kEsp3DES), 2, 1), MERR_MALFORMED, 2, nullptr},
      {"situation 2", SA(EspProposal(0, 1, kEsp3DES), 1, 2), MERR_MALFORMED, 3, nullptr},
      {"numbers 1, 1, 2: AH and ESP, then ESP",
       SA(Cat({Proposal(2, 1, SA_TYPE_AH, kSPI, 1, Transform(0, 1, 3, Basic(4, 1))), EspProposal(2, 1, kEsp3DES),
               EspProposal(0, 2, kEsp3DES)})),
       MSUCCESS, 0,
       [](const Proposals& p) {
         // The two payloads numbered 1 merge into one proposal with a record for each protocol;
         // number 2 starts the next.
         ASSERT_EQ(p.size(), 2u);
         ASSERT_EQ(p[0].size(), 2u);
         EXPECT_EQ(SAType(p[0][0]), SA_TYPE_AH);
         EXPECT_EQ(p[0][0].Description.ipsec.authentication_algorithm, 3u);  // from the transform ID
         EXPECT_EQ(SAType(p[0][1]), SA_TYPE_ESP);
         EXPECT_EQ(p[0][1].Description.ipsec.authentication_algorithm, 3u);  // HMAC-SHA attribute
         ASSERT_EQ(p[1].size(), 1u);
         EXPECT_EQ(p[1][0].ProposalNumber, 2);
       }},
      {"numbers 1, 3", SA(Cat({EspProposal(2, 1, kEsp3DES), EspProposal(0, 3, kEsp3DES)})), MERR_MALFORMED, 0, nullptr},
      {"first number 5", SA(EspProposal(0, 5, kEsp3DES)), MSUCCESS, 0,
       [](const Proposals& p) {
         // The first number need not be 1, whereas the gap from 1 to 3 in the row before is
         // refused.
         ASSERT_EQ(p.size(), 1u);
         EXPECT_EQ(p[0][0].ProposalNumber, 5);
         // Compared as bytes because the field keeps the SPI in wire order whatever the host's
         // byte order.
         EXPECT_EQ(std::memcmp(&p[0][0].Description.index.spi, kSPI.data(), 4), 0);
         EXPECT_EQ(p[0][0].Description.mode, 1u);
       }},
      {"AH h1, h2 AND ESP e1, e2",
       SA(Cat({Proposal(2, 1, SA_TYPE_AH, kSPI, 2, Cat({Transform(3, 1, 2, {}), Transform(0, 2, 3, {})})),
               EspProposal(0, 1, Cat({Transform(3, 1, 3, {}), Transform(0, 2, 12, {})}), 2)})),
       MSUCCESS, 0,
       [](const Proposals& p) {
         // Two AH transforms times two ESP transforms give four proposals. The first payload
         // varies fastest: 2 with 3, 3 with 3, 2 with 12, 3 with 12.
         ASSERT_EQ(p.size(), 4u);
         const std::uint32_t ah[] = {2, 3, 2, 3};
         const std::uint32_t esp[] = {3, 3, 12, 12};
         for (int i = 0; i < 4; ++i) {
           ASSERT_EQ(p[i].size(), 2u);
           EXPECT_EQ(p[i][0].Description.ipsec.authentication_algorithm, ah[i]) << i;
           EXPECT_EQ(p[i][1].Description.ipsec.cipher, esp[i]) << i;
           // These ESP transforms carry no authentication attribute, which must read as none and
           // not pick up the AH algorithm beside it.
           EXPECT_EQ(p[i][1].Description.ipsec.authentication_algorithm, SA_AUTHENTICATION_NONE) << i;
         }
       }},
      {"ESP AES without a key length", SA(EspProposal(0, 1, Transform(0, 1, 12, {}))), MSUCCESS, 0,
       [](const Proposals& p) { EXPECT_EQ(p[0][0].Description.ipsec.cipher_key_length, 128u); }},
      {"ESP AES with 512 bits", SA(EspProposal(0, 1, Transform(0, 1, 12, Basic(6, 512)))), MERR_MALFORMED, 14, nullptr},
      {"86400 s in a 4-byte value",
       SA(EspProposal(0, 1, Transform(0, 1, 3, Cat({Basic(1, 1), Variable(2, Hex("00015180"))})))), MSUCCESS, 0,
       [](const Proposals& p) {
         // 00015180 is 86400 s, kept in milliseconds. The next row has the same number in three
         // bytes, a length that is refused.
         EXPECT_EQ(p[0][0].Description.hard_time, 86400000u);
         EXPECT_EQ(p[0][0].Description.hard_flags, SA_LIFETIME_SECONDS);
       }},
      {"a 3-byte attribute value",
       SA(EspProposal(0, 1, Transform(0, 1, 3, Cat({Basic(1, 1), Variable(2, Hex("015180"))})))), MERR_MALFORMED, 0,
       nullptr},
      {"an attribute running past the transform", SA(EspProposal(0, 1, Transform(0, 1, 3, Hex("0002 0004 0001")))),
       MERR_MALFORMED, 0, nullptr},
      {"key rounds", SA(EspProposal(0, 1, Transform(0, 1, 3, Basic(7, 16)))), MERR_MALFORMED, 0, nullptr},
      {"life duration without a life type", SA(EspProposal(0, 1, Transform(0, 1, 3, Basic(2, 600)))), MERR_MALFORMED, 0,
       nullptr},
      {"ESP authentication 4", SA(EspProposal(0, 1, Transform(0, 1, 3, Basic(5, 4)))), MERR_MALFORMED, 0, nullptr},
      {"IPComp with a 2-byte CPI", SA(Proposal(0, 1, SA_TYPE_IPCOMP, Hex("0002"), 1, Transform(0, 1, 2, {}))), MSUCCESS,
       0,
       [](const Proposals& p) {
         // The 2-byte CPI is aligned to the right in the 4-byte field, while SPISize keeps the 2
         // so that an answer can use the same width.
         EXPECT_EQ(std::memcmp(&p[0][0].Description.index.spi, Hex("00000002").data(), 4), 0);
         EXPECT_EQ(p[0][0].SPISize, 2u);
         EXPECT_EQ(p[0][0].Description.compression_info.algorithm, 2u);
       }},
      {"the peer's UDP encapsulation port", SA(EspProposal(0, 1, Transform(0, 1, 3, Basic(32766, 0x9411)))), MSUCCESS, 0,
       [](const Proposals& p) {
         // The attribute value 0x9411 is 4500 (0x1194) with its bytes exchanged. Comparing bytes
         // fixes the order in memory on any host.
         const std::uint8_t port[2] = {0x11, 0x94};  // 4500 in network byte order
         EXPECT_EQ(std::memcmp(&p[0][0].Description.peer_port, port, 2), 0);
         EXPECT_EQ(p[0][0].Description.peer_port_given, 1u);
       }},
      {"ISAKMP with the private trailer", SA(Proposal(0, 1, 1, {}, 1, Transform(0, 1, 1, Cat({Basic(1, 5), Basic(32767, 0xFFFF)})))),
       MSUCCESS, 0, [](const Proposals& p) { EXPECT_EQ(ISAKMPEncryptionAlgorithm(p[0][0]), 5u); }},
      {"ISAKMP AES sets 128 bits", SA(Proposal(0, 1, 1, {}, 1, Transform(0, 1, 1, Basic(1, 7)))), MSUCCESS, 0,
       [](const Proposals& p) { EXPECT_EQ(ISAKMPKeyLength(p[0][0]), 128u); }},
      {"unknown ISAKMP attribute", SA(Proposal(0, 1, 1, {}, 1, Transform(0, 1, 1, Basic(5, 1)))), MERR_MALFORMED, 0,
       nullptr},
      {"ISAKMP SPI of 3 bytes", SA(Proposal(0, 1, 1, Hex("010203"), 1, Transform(0, 1, 1, {}))), MERR_MALFORMED, 3,
       nullptr},
      {"ESP SPI of 2 bytes", SA(Proposal(0, 1, 3, Hex("0102"), 1, kEsp3DES)), MERR_MALFORMED, 3, nullptr},
      {"protocol 5", SA(Proposal(0, 1, 5, kSPI, 1, kEsp3DES)), MERR_MALFORMED, 0, nullptr},
      {"a vendor payload among the proposals is skipped",
       SA(Cat({EspProposal(13, 1, kEsp3DES), Payload(2, Hex("abcd")), EspProposal(0, 2, kEsp3DES)})), MSUCCESS, 0,
       [](const Proposals& p) { EXPECT_EQ(p.size(), 2u); }},
      {"a proposal longer than the SA payload", Hex("00 00 00 14 00000001 00000001 00 00 00 20 01 03 04 00"),
       MERR_MALFORMED, 0, nullptr},
      {"a transform shorter than 8 bytes", SA(EspProposal(0, 1, Payload(0, Hex("0103")))), MERR_MALFORMED, 0, nullptr},
      // Shared numbers multiply: 4 x 4 x 4 x 4 is the most that is taken, one more payload is refused
      // before anything of it is allocated, and twenty such payloads (10^12 proposals) the same way.
      {"four shared payloads of four transforms", SharedNumberPayloads(4, 4), MSUCCESS, 0,
       [](const Proposals& p) {
         // 4 x 4 x 4 x 4 is exactly the limit of 256. The rows after it show two further bounds:
         // five shared payloads are refused even with one transform each, where the product is
         // just 1, and 200 + 57 transforms are refused although their numbers differ and nothing
         // multiplies.
         ASSERT_EQ(p.size(), 256u);
         for (const auto& proposal : p) EXPECT_EQ(proposal.size(), 4u);
       }},
      {"five shared payloads of four transforms", SharedNumberPayloads(5, 4), MERR_MALFORMED, 14, nullptr},
      {"twenty shared payloads of four transforms", SharedNumberPayloads(20, 4), MERR_MALFORMED, 14, nullptr},
      {"five protocols in one proposal", SharedNumberPayloads(5, 1), MERR_MALFORMED, 14, nullptr},
      {"257 transforms in one payload",
       SA(Cat({EspProposal(2, 1, ManyTransforms(200), 200), EspProposal(0, 2, ManyTransforms(57), 57)})),
       MERR_MALFORMED, 14, nullptr},
  };
}

TEST(SAPayloadCodec, ReadingTable) {
  for (const ReadCase& c : ReadCases()) {
    C_ProposalList list;
    // Starts at 0 for each row, so a number set by an earlier payload cannot pass for this one's.
    std::int32_t notify = 0;
    // EXPECT and not ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(ParseSAPayload(View(c.payload), list, notify), c.status) << c.name;
    EXPECT_EQ(notify, c.notify) << c.name;
    if (c.check && c.status == MSUCCESS) c.check(Flatten(list));
  }
}

// The golden payloads as an independent decoder sees them.
TEST(SAPayloadCodec, GoldenPayloadsDecodeInTshark) {
  // A machine without the tools skips this test instead of failing it.
  if (!kvtest::HaveTshark()) GTEST_SKIP() << "tshark or text2pcap not installed; the decoder check is skipped";
  std::vector<std::vector<std::uint8_t>> messages;
  // Each payload goes in without its first four bytes, the generic header, and the first argument,
  // 1, is the SA payload type. The second is 2 for the phase 1 bytes and 32 for phase 2.
  for (const Bytes* golden : {&kPhase1Golden, &kPhase2Golden})
    messages.push_back(kvtest::WrapInISAKMP(1, golden == &kPhase1Golden ? 2 : 32, Bytes(golden->begin() + 4, golden->end())));
  auto lines = kvtest::TsharkFields(
      messages, {"isakmp.sa.doi", "isakmp.prop.number", "isakmp.prop.protoid", "isakmp.spi", "isakmp.trans.number",
                 "isakmp.trans.id", "isakmp.ike.attr.encryption_algorithm", "isakmp.ike.attr.key_length",
                 "isakmp.ike.attr.hash_algorithm", "isakmp.ike.attr.group_description", "isakmp.ike.attr.life_duration",
                 "isakmp.ipsec.attr.encap_mode", "isakmp.ipsec.attr.auth_algorithm", "isakmp.ipsec.attr.life_duration",
                 "isakmp.ipsec.attr.group_description", "isakmp.ipsec.attr.key_length"});
  // Stops here if no output came back, since the lines below dereference it.
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 2u);
  // Fields in the order asked, repeated values comma-separated.
  EXPECT_EQ((*lines)[0], "1\t1\t1\t\t1,2\t1,1\t5,7\t256\t2,1\t2,5\t28800,100000,86400\t\t\t\t\t");
  // An attribute that a transform lacks leaves no gap in its list: authentication shows 2,1 for
  // three transforms because IPComp has none. The empty columns are the phase 1 attributes.
  EXPECT_EQ((*lines)[1],
            "1\t1,1,2\t3,4,3\t11223344,00005566,11223344\t1,1,1\t3,2,12\t\t\t\t\t\t1,1,61443\t2,1\t"
            "28800,4608000,3600\t2\t128");
}

}  // namespace
