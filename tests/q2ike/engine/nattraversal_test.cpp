/*
 * Checks the NAT traversal part of phase 1 from vendor IDs to detection: which VIDs are written
 * for a map, which version a received message agrees on, and whether the NAT-D hashes reveal a
 * translated address. Most tests build an ISAKMP message in memory, parse it with
 * C_ReceivedMessage and hand it to the function under test, which records its findings in a
 * C_NATTraversalState. The hashes have to be computed into that state before NAT-D payloads are
 * processed, because the received ones are compared with them. Python's hashlib and tshark serve
 * as independent references, and their tests are skipped where the tools are not installed.
 */
#include "q2ike/engine/phase1/nattraversal.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "mcrypto/cryptolib.h"
#include "suite_log.h"
#include "support/isakmp_tshark.h"

using namespace enginetest;

namespace {

class NATTraversalTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the crypto library is ready before a test
  // asks for an MD5 or SHA-1 hash.
  static void SetUpTestSuite() { ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS); }
};

// A message of the given payloads (type, body), chained in order.
Bytes Message(const std::vector<std::pair<std::uint8_t, Bytes>>& payloads) {
  // The 28-byte ISAKMP header: two 8-byte cookies, then the first payload's type at offset 16, and
  // the total length in bytes 24 to 27. Both are zero here and are patched below.
  Bytes m = Hex("0102030405060708 1112131415161718 00 10 02 00 00000000 00000000");
  m[16] = payloads.empty() ? 0 : payloads[0].first;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    // A payload's type stands in the header before it, so each payload is written with the type of
    // its successor and the last with 0. For {13, a}, {20, b} byte 16 holds 13, the header of a
    // holds 20 and that of b holds 0.
    const std::uint8_t next = i + 1 < payloads.size() ? payloads[i + 1].first : 0;
    const Bytes p = Payload(next, payloads[i].second);
    m.insert(m.end(), p.begin(), p.end());
  }
  const std::uint32_t n = static_cast<std::uint32_t>(m.size());
  // The length is big-endian and can be filled in only once all payloads are appended. 200
  // payloads of 20 bytes make 28 + 4000 = 4028 bytes, stored as 00 00 0f bc.
  for (int i = 0; i < 4; ++i) m[24 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return m;
}

TEST_F(NATTraversalTest, VendorIDTable) {
  // The expected bytes are spelled out here and not taken from the constants, since the later
  // tests build their expectations from those same constants and would not notice a changed byte.
  struct Case {
    const char* name;
    ConstByteArray vid;
    const char* hex;
  } cases[] = {
      {"XAUTH", kVendorIDXAUTH, "09002689dfd6b712"},
      {"Contivity", kVendorIDContivity, "424e454300000000"},
      {"RFC 3947", kVendorIDRFC3947, "4a131c81070358455c5728f20e95452f"},
      {"V0", NATTraversalDraftVendorID(0), "4485152d18b6bbcd0be8a8469579ddcc"},
      {"V1", NATTraversalDraftVendorID(1), "16f6ca16e4a4066d83821a0f0aeaa862"},
      {"V2", NATTraversalDraftVendorID(2), "90cb80913ebb696e086381b5ec427b1f"},
      {"V3", NATTraversalDraftVendorID(3), "7d9419a65310ca6f2c179d9215529d56"},
      {"V4", NATTraversalDraftVendorID(4), "9909b64eed937c6573de52ace952fa6b"},
      {"V5", NATTraversalDraftVendorID(5), "80d0bb3def54565ee84645d4c85ce3ee"},
      {"V6", NATTraversalDraftVendorID(6), "4d1e0e136deafa34c4f3ea9f02ec7285"},
      {"V7", NATTraversalDraftVendorID(7), "439b59f8ba676c4c7737ae22eab8f582"},
      {"V8", NATTraversalDraftVendorID(8), "8f8d83826d246b6fc7a8a6a428c11de8"},
      {"NaT-SI", kVendorIDNortelCES, "4e61542d5349"},
      {"NaT-SI-NPS", kVendorIDNortelCESNPS, "4e61542d53492d4e5053"},
  };
  for (const Case& c : cases) EXPECT_EQ(HexText(c.vid), c.hex) << c.name;
  // 8 is the last draft with a VID; the number after it gives an empty array.
  EXPECT_EQ(NATTraversalDraftVendorID(9).Size(), 0u);

  // The payload types a version announces its NAT-D payloads with; draft 06 takes 15 like its
  // neighbours, the Nortel variants and none have no NAT-D.
  const std::pair<std::int32_t, int> types[] = {{0, 130}, {1, 130}, {2, 130}, {3, 130}, {4, 15},
                                                {5, 15},  {6, 15},  {7, 15},  {8, 15},  {9, 0},
                                                {10, 0},  {11, 20}, {12, 0},  {32, 0},  {-1, 0}};
  // In these version numbers 0 to 8 are the drafts, 9 and 10 the Nortel variants, 11 is RFC 3947
  // and 32 means no agreement. Numbers outside the known ones, -1 included, must give 0, which is
  // also the type that ends a payload chain.
  for (const auto& [version, type] : types) {
    EXPECT_EQ(NATDPayloadType(version), type) << "version " << version;
  }
}

// Shared by the tests so that a VID computed here can be compared byte for byte with the one the
// writer makes from the same two ends.
const C_NATEndpoints kEndpoints{IPAddress(10, 0, 0, 2), 500, IPAddress(192, 0, 2, 1), 500};

Bytes NortelCESVendorID(const C_NATEndpoints& endpoints) {
  std::uint8_t vid[kNortelCESVendorIDSize];
  // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
  // compile in a function that returns one.
  EXPECT_EQ(ComputeNortelCESVendorID(endpoints, vid), MSUCCESS);
  return Bytes(vid, vid + sizeof vid);
}

// The VIDs our first message carries for a map: RFC 3947, NT CES, then the drafts from the
// highest bit down; the last VID carries the caller's next payload, the others 13.
TEST_F(NATTraversalTest, VendorIDsWrittenForTheMap) {
  const auto v = [](std::int32_t draft) { return ToBytes(NATTraversalDraftVendorID(draft)); };
  const Bytes rfc = ToBytes(kVendorIDRFC3947);
  const Bytes ces = NortelCESVendorID(kEndpoints);
  // 26 bytes are the 6 of kVendorIDNortelCES followed by a 20-byte digest over the two ends.
  ASSERT_EQ(ces.size(), 26u);
  EXPECT_EQ(Bytes(ces.begin(), ces.begin() + 6), ToBytes(kVendorIDNortelCES));
  struct Case {
    const char* name;
    // Bits 0 to 8 select the drafts by number, bit 9 the NT CES VID, bit 10 NPS and bit 11 RFC
    // 3947. 0x20C is 0x200 + 0x008 + 0x004, so NT CES comes first, then V3, then V2.
    std::uint32_t map;
    Bytes expected;
  } cases[] = {
      {"NT CES, V3, V2", 0x20C, Cat({Payload(13, ces), Payload(13, v(3)), Payload(20, v(2))})},
      {"RFC 3947, V3, V2", 0x80C, Cat({Payload(13, rfc), Payload(13, v(3)), Payload(20, v(2))})},
      {"drafts 0, 1 and 4-8", 0x1F3,
       Cat({Payload(13, v(8)), Payload(13, v(7)), Payload(13, v(6)), Payload(13, v(5)), Payload(13, v(4)),
            Payload(13, v(1)), Payload(20, v(0))})},
      {"NT CES alone", 0x200, Payload(20, ces)},
      {"NPS is never sent", 0x400, Bytes()},
      {"nothing", 0, Bytes()},
  };
  for (const Case& c : cases) {
    DynamicByteArray message;
    // 20 is the caller's next payload and must show up only in the header of the last VID. With a
    // map of 0 or 0x400 nothing is appended, so it is not stored anywhere and the caller's own
    // chain has to account for that.
    EXPECT_EQ(WriteNATTraversalVendorIDs(c.map, 20, &kEndpoints, message), MSUCCESS) << c.name;
    EXPECT_EQ(ToBytes(message), c.expected) << c.name;
  }
  // The NT CES VID cannot be made without the two ends: the writer stops there, and what it
  // appended before stays.
  DynamicByteArray message;
  // 0xA04 has bits 11, 9 and 2 set: RFC 3947 is written, NT CES fails for want of the ends and V2
  // is not reached. What remains is a payload that still announces another VID (13) after it, so
  // after an error the array does not hold a complete chain.
  EXPECT_EQ(WriteNATTraversalVendorIDs(0xA04, 20, nullptr, message), MERR_WRONG_STATE);
  EXPECT_EQ(ToBytes(message), Payload(13, rfc));
}

// The NT CES VID against hashlib (nortel_ces_reference.py): every field of the two ends counts,
// in its place.
TEST_F(NATTraversalTest, NortelCESVendorIDAgainstHashlib) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  // The script is looked up beside this source file, so the source tree must still be at its
  // build-time path when the test runs.
  const std::string reference =
      (std::filesystem::path(__FILE__).parent_path() / "nortel_ces_reference.py").string();
  // The first two cases have port 500 at both ends, where exchanged ports would go unnoticed; the
  // third has different ports, 4502 and 1025, each with two unequal bytes, so a wrong place or
  // byte order changes the digest.
  struct Case {
    C_NATEndpoints endpoints;
    const char* args;
  } cases[] = {
      {kEndpoints, "10.0.0.2 500 192.0.2.1 500"},
      {{IPAddress(192, 0, 2, 1), 500, IPAddress(10, 0, 0, 2), 500}, "192.0.2.1 500 10.0.0.2 500"},
      {{IPAddress(10, 0, 0, 2), 4502, IPAddress(198, 51, 100, 7), 1025}, "10.0.0.2 4502 198.51.100.7 1025"},
  };
  for (const Case& c : cases) {
    std::string out;
    // Only standard output is read. If the script fails and prints nothing there, the text stays
    // empty and the comparison below fails, so a broken reference cannot pass as a match.
    if (FILE* pipe = popen(("python3 " + reference + " " + c.args).c_str(), "r")) {
      char buffer[128];
      while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
      pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    const Bytes vid = NortelCESVendorID(c.endpoints);
    EXPECT_EQ(HexText(vid), out) << c.args;
  }
}

TEST_F(NATTraversalTest, TheFirstRecognisedVendorIDDecides) {
  const Bytes rfc = ToBytes(kVendorIDRFC3947);
  const Bytes v2 = ToBytes(NATTraversalDraftVendorID(2));
  const Bytes v3 = ToBytes(NATTraversalDraftVendorID(3));
  const Bytes v8 = ToBytes(NATTraversalDraftVendorID(8));
  const Bytes xauth = ToBytes(kVendorIDXAUTH);
  const Bytes natSI = ToBytes(kVendorIDNortelCES);
  const Bytes nps = ToBytes(kVendorIDNortelCESNPS);
  const Bytes ourCES = NortelCESVendorID(kEndpoints);
  // The whole VID has to match: the 6 bytes of NaT-SI alone give version 9, but the same bytes
  // with 20 more give 32, so an engine's own NT CES VID is not taken for that variant. The walk
  // does not end at the first match either: V3 followed by NPS keeps version 3 and still gets the
  // Nortel flags.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, Bytes>> payloads;
    // Only zero or non-zero matters to the agreement here: 0x004 offers just draft 2, yet a
    // received V8 is agreed on, while 0 leaves the version at 32 even for RFC 3947.
    std::uint32_t map;
    std::int32_t version;
    bool nortelFlags;  // NAT detected, keep-alives on, stamped
  } cases[] = {
      {"V2 then RFC 3947", {{13, v2}, {13, rfc}}, 0x80C, 2, false},
      {"RFC 3947 then V3", {{13, rfc}, {13, v3}}, 0x80C, 11, false},
      {"XAUTH then V3", {{13, xauth}, {13, v3}}, 0x80C, 3, false},
      {"recognised whatever the map", {{13, v8}}, 0x004, 8, false},
      {"a map of 0 agrees on nothing", {{13, rfc}}, 0, 32, false},
      {"V8 before RFC 3947", {{13, v8}, {13, rfc}}, 0xBFF, 8, false},
      {"exactly NaT-SI", {{13, natSI}}, 0xBFF, 9, true},
      {"NaT-SI with 20 more bytes", {{13, Cat({natSI, Bytes(20, 1)})}}, 0xBFF, 32, false},
      {"our own NT CES VID is not NaT-SI", {{13, ourCES}}, 0xBFF, 32, false},
      {"NaT-SI-NPS sets the flags", {{13, nps}}, 0x001, 10, true},
      {"a Nortel VID's flags stay under an earlier draft", {{13, v3}, {13, nps}}, 0xBFF, 3, true},
      {"a malformed VID before", {{13, Bytes{1}}, {13, rfc}}, 0xBFF, 11, false},
      {"no VID", {{1, Bytes(8, 0)}}, 0xBFF, 32, false},
  };
  for (const Case& c : cases) {
    const Bytes bytes = Message(c.payloads);
    StatusCode status = MSUCCESS;
    C_ReceivedMessage message(status, View(bytes));
    ASSERT_EQ(status, MSUCCESS);
    ASSERT_EQ(message.ParsePayloads(), MSUCCESS) << c.name;
    // A new state for each case, since flags set by a Nortel VID would otherwise carry over into
    // the next one.
    C_NATTraversalState state;
    EXPECT_EQ(AgreeNATTraversal(message, c.map, state, 4321), MSUCCESS) << c.name;
    EXPECT_EQ(state.version, c.version) << c.name;
    EXPECT_EQ(state.natDetected, c.nortelFlags) << c.name;
    EXPECT_EQ(state.keepAlive, c.nortelFlags) << c.name;
    // 4321 is the time passed to AgreeNATTraversal. It is stored only together with the Nortel
    // flags; in the other cases the stamp keeps its initial 0.
    EXPECT_EQ(state.lastKeepAlive, c.nortelFlags ? 4321u : 0u) << c.name;
  }
}

// Each recognised VID names its variant in the log.
TEST_F(NATTraversalTest, AgreementLogLines) {
  struct Case {
    Bytes vid;
    const char* line;
  } cases[] = {
      {ToBytes(kVendorIDRFC3947), "NAT-Traversal RFC 3947 Agreed Upon"},
      {ToBytes(kVendorIDNortelCES), "NAT-Traversal Nortel CES Agreed Upon"},
      {ToBytes(kVendorIDNortelCESNPS), "NAT-Traversal Nortel CES NPS Agreed Upon"},
      {ToBytes(NATTraversalDraftVendorID(0)), "NAT-Traversal Draft V0 Agreed Upon"},
      {ToBytes(NATTraversalDraftVendorID(1)), "NAT-Traversal Draft V1 Agreed Upon"},
      {ToBytes(NATTraversalDraftVendorID(4)), "NAT-Traversal Draft V4 Agreed Upon"},
      {ToBytes(NATTraversalDraftVendorID(6)), "NAT-Traversal Draft V6 Agreed Upon"},
      {ToBytes(NATTraversalDraftVendorID(8)), "NAT-Traversal Draft V8 Agreed Upon"},
      {ToBytes(kVendorIDXAUTH), "No NAT-Traversal agreement with peer"},
  };
  SuiteLog log;
  log.Open();
  // The agreement lines need the INFO level. It is global, so it is set to ERROR at the end to
  // keep the following tests from logging at INFO.
  GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  for (const Case& c : cases) {
    const Bytes bytes = Message({{NEXT_PAYLOAD_VENDOR_ID, c.vid}});
    StatusCode status = MSUCCESS;
    C_ReceivedMessage message(status, View(bytes));
    ASSERT_EQ(message.ParsePayloads(), MSUCCESS);
    C_NATTraversalState state;
    // Capturing starts after the message is parsed, so the text checked below comes from the
    // agreement alone.
    testing::internal::CaptureStdout();
    EXPECT_EQ(AgreeNATTraversal(message, 0xBFF, state), MSUCCESS);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find(c.line), std::string::npos) << c.line << "\n" << logged;
    EXPECT_EQ(logged.find("is not supported"), std::string::npos) << logged;
  }
  GetGlobalLog()->SetLevel(LOG_LEVEL_ERROR);
  log.Close();
}

TEST_F(NATTraversalTest, AMapOfZeroLogsOncePerMessage) {
  SuiteLog log;
  log.Open();
  // 200 recognisable VIDs in one message: if the notice were written per payload, a peer could
  // fill the log with a single datagram, and the count below would be 200.
  const std::vector<std::pair<std::uint8_t, Bytes>> vids(200, {NEXT_PAYLOAD_VENDOR_ID, ToBytes(kVendorIDRFC3947)});
  const Bytes bytes = Message(vids);
  StatusCode status = MSUCCESS;
  C_ReceivedMessage message(status, View(bytes));
  ASSERT_EQ(message.ParsePayloads(), MSUCCESS);
  C_NATTraversalState state;
  testing::internal::CaptureStdout();
  EXPECT_EQ(AgreeNATTraversal(message, 0, state), MSUCCESS);
  const std::string logged = testing::internal::GetCapturedStdout();
  log.Close();
  std::size_t lines = 0;
  // Counts occurrences of the text, not line ends; each search resumes one character after the
  // last hit, so the loop ends when no further one is found.
  for (std::size_t at = logged.find("NAT-Traversal not configured"); at != std::string::npos;
       at = logged.find("NAT-Traversal not configured", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_EQ(state.version, 32);
}

TEST_F(NATTraversalTest, VendorIDAndNATDParsers) {
  struct Case {
    const char* name;
    // The view may be longer than the payload, but not shorter. In the good case the length 6
    // covers the 4-byte header and 2 bytes of data, and the trailing ffff is left out; a length of
    // 9 in a 6-byte view or of 2, below the header's 4, is malformed.
    Bytes view;
    StatusCode in;
    StatusCode out;
    Bytes data;
  } cases[] = {
      {"three bytes", Hex("00 00 00"), MSUCCESS, MERR_MALFORMED, Bytes()},
      {"length past the view", Hex("00 00 00 09 0102"), MSUCCESS, MERR_MALFORMED, Bytes()},
      {"length below the header", Hex("00 00 00 02 0102"), MSUCCESS, MERR_MALFORMED, Bytes()},
      {"a status already negative", Hex("00 00 00 06 0102"), MERR_MALFORMED, MERR_MALFORMED, Bytes()},
      {"a good payload", Hex("00 00 00 06 0102 ffff"), MSUCCESS, MSUCCESS, Hex("0102")},
  };
  for (const Case& c : cases) {
    // The status goes in and out of the constructor: one that is already negative is kept and the
    // data stays empty, even though the bytes themselves would parse.
    StatusCode status = c.in;
    C_VendorIDPayload vid(status, View(c.view));
    EXPECT_EQ(status, c.out) << c.name;
    EXPECT_EQ(ToBytes(vid.Data()), c.data) << c.name;
    // Set again because the VID parser has just written its own result into it.
    status = c.in;
    C_NATDPayload natd(status, View(c.view));
    EXPECT_EQ(status, c.out) << c.name;
    EXPECT_EQ(ToBytes(natd.Data()), c.data) << c.name;
  }
}

// The digest of the hex text by Python's hashlib.
std::string PythonDigest(const char* algorithm, const std::string& hex) {
  // The bytes travel as hex digits because a command-line argument cannot hold the zero bytes that
  // occur in addresses such as 10.0.0.1.
  const std::string command = std::string("python3 -c \"import hashlib,sys; print(hashlib.") + algorithm +
                              "(bytes.fromhex(sys.argv[1])).hexdigest())\" " + hex;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

TEST_F(NATTraversalTest, NATDHashAgainstHashlib) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  C_CookiePair cookies;
  // The two cookies get different patterns, so hashing them in the wrong order gives another
  // digest.
  for (int i = 0; i < 8; ++i) {
    cookies.initiator[i] = static_cast<std::uint8_t>(0xA0 + i);
    cookies.responder[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  struct Case {
    const char* name;
    int algorithm;
    IPAddress address;
    std::uint16_t port;
  } cases[] = {
      {"SHA-1, 192.168.10.2:500", mCrypto::kHashSHA1, IPAddress(192, 168, 10, 2), 500},
      {"MD5, 10.0.0.1:4500", mCrypto::kHashMD5, IPAddress(10, 0, 0, 1), 4500},
      {"SHA-1, 172.16.0.9:1025", mCrypto::kHashSHA1, IPAddress(172, 16, 0, 9), 1025},
  };
  for (const Case& c : cases) {
    // Room for the larger of the two digests, SHA-1's 20 bytes; size tells how many were written,
    // 16 for MD5.
    std::uint8_t digest[20];
    std::uint32_t size = 0;
    ASSERT_EQ(ComputeNATDHash(c.algorithm, cookies, c.address, c.port, digest, size), MSUCCESS) << c.name;
    // The port is hashed in network byte order: 500 is 0x01F4 and goes in as 01 f4.
    const std::uint8_t port[2] = {static_cast<std::uint8_t>(c.port >> 8), static_cast<std::uint8_t>(c.port)};
    // The order is fixed: initiator cookie, responder cookie, address, port, which makes 8 + 8 + 4
    // + 2 = 22 bytes for these IPv4 addresses.
    const std::string input = HexText(ConstByteArray(cookies.initiator, 8)) + HexText(ConstByteArray(cookies.responder, 8)) +
                              HexText(c.address) + HexText(ConstByteArray(port, 2));
    EXPECT_EQ(HexText(ConstByteArray(digest, size)),
              PythonDigest(c.algorithm == mCrypto::kHashMD5 ? "md5" : "sha1", input))
        << c.name;
  }
}

// One end of a phase 1: its own view of the two addresses, as the datagrams on port 500 carry them.
struct End {
  IPAddress own;
  IPAddress peer;
  C_NATTraversalState state;
};

void Compute(End& end, const C_CookiePair& cookies) {
  // The peer's address goes before the end's own, and swapping them would exchange OurHash and
  // PeerHash. A failed ASSERT leaves only this helper, and the calling test goes on.
  ASSERT_EQ(ComputeNATDHashes(mCrypto::kHashSHA1, cookies, end.peer, 500, end.own, 500, end.state), MSUCCESS);
}

// The NAT-D payloads one end writes, read by the other.
void Deliver(End& from, End& to, std::int32_t version) {
  DynamicByteArray payloads;
  ASSERT_EQ(WriteNATDPayloads(from.state, version, 0, payloads), MSUCCESS);
  Bytes m = Hex("0102030405060708 1112131415161718 00 10 02 00 00000000 00000000");
  // The header must announce the NAT-D type of this version, 20 for version 11 or 130 for version
  // 1; under another type the receiver would not take the first payload for a NAT-D.
  m[16] = NATDPayloadType(version);
  Bytes rest = ToBytes(payloads);
  m.insert(m.end(), rest.begin(), rest.end());
  // The low byte is enough for the length: two SHA-1 payloads of 24 bytes after the 28-byte header
  // make 76.
  m[27] = static_cast<std::uint8_t>(m.size());
  StatusCode status = MSUCCESS;
  C_ReceivedMessage message(status, View(m));
  ASSERT_EQ(message.ParsePayloads(), MSUCCESS);
  ProcessNATDPayloads(message, version, 1234, to.state);
}

// A client at 10.1.0.2 talks to a gateway at 192.0.2.1; behind a masquerading router the gateway
// sees it as 198.51.100.7. Each side hashes the two ends of the datagrams as it sees them.
TEST_F(NATTraversalTest, DetectionBetweenTwoEnds) {
  C_CookiePair cookies;
  for (int i = 0; i < 8; ++i) {
    cookies.initiator[i] = static_cast<std::uint8_t>(i + 1);
    cookies.responder[i] = static_cast<std::uint8_t>(0xF0 + i);
  }
  const IPAddress client(10, 1, 0, 2);
  const IPAddress gateway(192, 0, 2, 1);
  const IPAddress outside(198, 51, 100, 7);
  // These are the versions that have a NAT-D payload type; 9, 10 and 32 have none and are covered
  // by DetectionCases.
  for (std::int32_t version : {11, 8, 7, 6, 5, 4, 3, 2, 1, 0}) {
    End direct{client, gateway, {}};
    End gatewayDirect{gateway, client, {}};
    // Both ends compute their hashes before anything is delivered, because the receiver compares
    // what arrives with its own.
    Compute(direct, cookies);
    Compute(gatewayDirect, cookies);
    Deliver(direct, gatewayDirect, version);
    Deliver(gatewayDirect, direct, version);
    EXPECT_FALSE(direct.state.natDetected) << "direct path, version " << version;
    EXPECT_FALSE(gatewayDirect.state.natDetected) << "direct path, version " << version;

    End behind{client, gateway, {}};
    End gatewaySeesNAT{gateway, outside, {}};
    Compute(behind, cookies);
    Compute(gatewaySeesNAT, cookies);
    Deliver(behind, gatewaySeesNAT, version);
    Deliver(gatewaySeesNAT, behind, version);
    // The client finds its own address changed and keeps the mapping alive; the gateway finds
    // the client's address changed.
    EXPECT_TRUE(behind.state.natDetected) << "behind a NAT, version " << version;
    EXPECT_TRUE(behind.state.keepAlive) << "behind a NAT, version " << version;
    EXPECT_EQ(behind.state.lastKeepAlive, 1234u);
    EXPECT_TRUE(gatewaySeesNAT.state.natDetected) << "behind a NAT, version " << version;
    EXPECT_FALSE(gatewaySeesNAT.state.keepAlive) << "behind a NAT, version " << version;
  }
}

TEST_F(NATTraversalTest, DetectionCases) {
  C_CookiePair cookies;
  C_NATTraversalState computed;
  ASSERT_EQ(ComputeNATDHashes(mCrypto::kHashMD5, cookies, IPAddress(192, 0, 2, 1), 500, IPAddress(10, 0, 0, 2), 500,
                              computed),
            MSUCCESS);
  ASSERT_EQ(computed.hashSize, 16u);
  const Bytes ours = ToBytes(computed.OurHash());
  const Bytes peers = ToBytes(computed.PeerHash());
  // As long as an MD5 digest, so it differs from the real hashes in content and not in size.
  const Bytes other(16, 0x5A);
  struct Case {
    const char* name;
    std::int32_t version;
    // The first NAT-D is compared with our hash, and a mismatch there sets both flags. If it
    // matches, the peer's hash may be any of the later ones; when it is not among them, or there
    // is no second NAT-D, a NAT is detected without keep-alives. Payloads of another version's
    // type do not count, so 130 under version 11 changes nothing.
    std::vector<std::pair<std::uint8_t, Bytes>> payloads;
    bool detected;
    bool keepAlive;
  } cases[] = {
      {"no NAT", 11, {{20, ours}, {20, peers}}, false, false},
      {"ours differs: the second is not looked at", 11, {{20, other}, {20, peers}}, true, true},
      {"the peer's differs", 11, {{20, ours}, {20, other}}, true, false},
      {"only one NAT-D", 11, {{20, ours}}, true, false},
      {"the peer's among several", 11, {{20, ours}, {20, other}, {20, peers}}, false, false},
      {"draft types under RFC 3947 are not NAT-D", 11, {{130, other}, {130, other}}, false, false},
      {"draft 02 with type 130", 2, {{130, ours}, {130, other}}, true, false},
      {"draft 06 with type 15", 6, {{15, other}, {15, peers}}, true, true},
      {"type 130 under draft 04 is not NAT-D", 4, {{130, other}, {130, other}}, false, false},
      {"no NAT-T: NAT-D ignored", 32, {{20, other}, {130, other}}, false, false},
      {"Nortel CES: NAT-D ignored", 9, {{20, other}, {15, other}, {130, other}}, false, false},
      {"Nortel CES NPS: NAT-D ignored", 10, {{20, other}, {15, other}, {130, other}}, false, false},
      {"a malformed NAT-D compares as empty", 11, {{20, Bytes()}, {20, peers}}, true, true},
      {"no NAT-D at all", 11, {{13, other}}, false, false},
  };
  for (const Case& c : cases) {
    const Bytes bytes = Message(c.payloads);
    StatusCode status = MSUCCESS;
    C_ReceivedMessage message(status, View(bytes));
    ASSERT_EQ(message.ParsePayloads(), MSUCCESS) << c.name;
    // Copied from the computed state for every case, so that the hashes are present and the flags
    // start out false.
    C_NATTraversalState state = computed;
    state.version = c.version;
    ProcessNATDPayloads(message, c.version, 99, state);
    EXPECT_EQ(state.natDetected, c.detected) << c.name;
    EXPECT_EQ(state.keepAlive, c.keepAlive) << c.name;
  }
}

// tshark's ISAKMP dissector names our NAT-T VIDs and reads our NAT-D payloads: it knows types 20
// and 130 as NAT-D; 15 it takes for GDOI's SA KEK payload and gives up inside the hash bytes, so
// there the chain from the header and the first payload's length are what it can check.
TEST_F(NATTraversalTest, PayloadsDecodedByTshark) {
  if (!kvtest::HaveTshark()) GTEST_SKIP() << "tshark or text2pcap is not installed";
  std::vector<std::vector<std::uint8_t>> messages;
  // names[i] belongs to messages[i], so the two have to be filled in step. The ten named VIDs take
  // indexes 0 to 9, the NT CES VID follows at 10 without a name, and the NAT-D messages for
  // versions 11, 1 and 4 come at 11 to 13.
  std::vector<std::string> names = {"RFC 3947"};
  messages.push_back(kvtest::WrapInISAKMP(13, 2, ToBytes(kVendorIDRFC3947)));
  for (std::int32_t draft = 0; draft <= 8; ++draft) {
    messages.push_back(kvtest::WrapInISAKMP(13, 2, ToBytes(NATTraversalDraftVendorID(draft))));
    names.push_back("draft-ietf-ipsec-nat-t-ike-0" + std::to_string(draft));
  }
  const Bytes ces = NortelCESVendorID(kEndpoints);
  messages.push_back(kvtest::WrapInISAKMP(13, 2, ces));
  C_NATTraversalState state;
  ASSERT_EQ(ComputeNATDHashes(mCrypto::kHashSHA1, C_CookiePair{}, IPAddress(192, 0, 2, 1), 500,
                              IPAddress(10, 0, 0, 2), 500, state),
            MSUCCESS);
  for (std::int32_t version : {11, 1, 4}) {
    DynamicByteArray payloads;
    ASSERT_EQ(WriteNATDPayloads(state, version, 0, payloads), MSUCCESS);
    std::vector<std::uint8_t> m = kvtest::WrapInISAKMP(NATDPayloadType(version), 2, {});
    // Only the 28-byte header of the wrapped message is wanted; whatever was added for the empty
    // body is cut off before the NAT-D payloads are appended.
    m.resize(28);
    m.insert(m.end(), payloads.Data(), payloads.Data() + payloads.Size());
    m[27] = static_cast<std::uint8_t>(m.size());
    messages.push_back(m);
  }
  auto lines = kvtest::TsharkFields(
      messages, {"isakmp.vid_string", "isakmp.vid_bytes", "isakmp.ike.nat_hash", "isakmp.nextpayload", "isakmp.payloadlength"});
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), messages.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE((*lines)[i].find(names[i]), std::string::npos) << (*lines)[i];
  }
  // The NT CES VID is looked for by its bytes. Colons are removed first, because tshark may
  // separate the bytes with them and HexText does not.
  std::string vid = (*lines)[names.size()];
  std::erase(vid, ':');
  EXPECT_NE(vid.find(HexText(ces)), std::string::npos) << vid;
  const std::string ours = HexText(state.OurHash());
  const std::string peers = HexText(state.PeerHash());
  for (std::size_t i = names.size() + 1; i < names.size() + 3; ++i) {
    std::string natd = (*lines)[i];
    std::erase(natd, ':');
    // The peer's hash has to come first: the receiver checks the first NAT-D against its own
    // address, so the reverse order would look like a NAT on a direct path.
    EXPECT_NE(natd.find(peers + "," + ours), std::string::npos) << natd;
  }
  // The three tabs are the empty VID and hash fields. The first 15 comes from the ISAKMP header
  // and the second from the first NAT-D, whose length is 4 + 20 = 24. Only these 11 characters are
  // compared, since what follows depends on where the dissector stops.
  EXPECT_EQ(lines->back().substr(0, 11), "\t\t\t15,15\t24") << lines->back();
}

}  // namespace
