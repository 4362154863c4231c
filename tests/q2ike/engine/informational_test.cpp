/*
 * Drives the processing of received ISAKMP informational messages, and the writers of outgoing
 * ones, against a session that notes each request. A test gives a message as payload types and
 * bodies, Build turns it into wire bytes, and the fixture's Run passes those to
 * ProcessInformationalMessage and returns the status together with the captured log. The session's
 * key and Build's HMAC come from the same bytes, so a computed HASH matches unless a test supplies
 * its own. The crypto library must be initialised before a session is made. The last tests go the
 * other way and compare written payloads with fixed bytes, tshark's reading and Python's HMAC.
 */
#include "q2ike/engine/phase1/informational.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine_test_support.h"
#include "mcrypto/cryptolib.h"
#include "mlib/log.h"
#include "suite_log.h"
#include "support/isakmp_tshark.h"

using namespace enginetest;

namespace {

// Used on both sides: FakeSession makes its keyed hash from these 20 bytes and PythonHMACSHA1 gets
// them on its command line. If the two differed, messages with a computed HASH would be refused as
// a mismatch.
const Bytes kSKEYIDa = Hex("00112233445566778899aabbccddeeff01234567");

// A session that records what the informational processing asks of it. Its "decryption" hands
// the received bytes back as they are, so the tests write encrypted messages in the clear.
class FakeSession : public C_InformationalSession {
 public:
  // Goes through the library instance, so SetUpTestSuite must have run first; a session belongs
  // inside a test body, not in a static. The check is an EXPECT because gtest's ASSERT macros
  // return from the function and cannot be used in a constructor.
  FakeSession() {
    StatusCode status =
        mCrypto::CryptoLib::m_grpInstance->CreateKeyedHash(m_rpKey, mCrypto::kHashSHA1, mCrypto::kHashModeKeyed, View(kSKEYIDa));
    EXPECT_EQ(status, MSUCCESS);
  }
  // Appears in hex in the expected log lines, as UID=2a.
  std::uint32_t InformationalUID() const override { return 0x2a; }
  bool KeysDerived() const override { return keys; }
  bool ContivityInteropEnabled() override { return contivity; }
  // The length of a SHA-1 digest. Measured against it, the HASH bodies in the table below are too
  // short at 16 bytes, the right size at 20 and too long at 24.
  std::uint32_t HashSize() const override { return 20; }
  // The pointer is borrowed from m_rpKey, so it must not be used after the session is gone.
  const mCrypto::HMACKeySetup* SKEYIDaKey() const override { return m_rpKey.Get(); }
  // Counting the calls lets a test tell that a clear message was not decrypted at all and that an
  // encrypted one was decrypted exactly once, even when it is refused afterwards.
  StatusCode DecryptInformational(const C_ReceivedMessage& received, ConstByteArray& plaintext) override {
    ++decryptions;
    plaintext = received.Bytes();
    return MSUCCESS;
  }
  StatusCode AcceptInformational(const C_ReceivedMessage&) override { return MSUCCESS; }
  void ResetContivityKeepAlives() override { ++keepAliveResets; }
  StatusCode RaiseXAUTHFailed() override {
    ++xauthFailed;
    return MSUCCESS;
  }
  StatusCode ExpirePhase1() override {
    ++phase1Expired;
    return MSUCCESS;
  }
  // Keeps the calls in order, each with its own copy of the SPI, so a delete naming several SPIs
  // is checked for sequence as well as content.
  StatusCode ExpirePhase2BySPI(std::uint8_t saType, const ByteArray& spi) override {
    phase2Expired.push_back({saType, ToBytes(spi)});
    return MSUCCESS;
  }
  // A later request replaces an earlier one, and pending stays 0 when none is made.
  void SetPendingNotify(std::uint32_t type) override { pending = type; }

  // The starting values are a session with its keys derived and Contivity handling off. A test
  // that wants something else must change them before Run, because the processing reads them
  // through the overrides above.
  bool keys = true;
  bool contivity = false;
  int decryptions = 0;
  int keepAliveResets = 0;
  int xauthFailed = 0;
  int phase1Expired = 0;
  std::vector<std::pair<std::uint8_t, Bytes>> phase2Expired;
  std::uint32_t pending = 0;

 private:
  TRefPointer<mCrypto::HMACKeySetup> m_rpKey;
};

// Builds the notify body without the 4-byte payload header, which Payload adds later. The DOI and
// the type are big-endian and the SPI size is taken from the SPI itself. Notify(11, 2, 00001002)
// gives 00000001 02 04 000b 00001002.
Bytes Notify(std::uint16_t type, std::uint8_t protocol, const Bytes& spi, const Bytes& data = {}, std::uint32_t doi = 1) {
  return Cat({{static_cast<std::uint8_t>(doi >> 24), static_cast<std::uint8_t>(doi >> 16),
               static_cast<std::uint8_t>(doi >> 8), static_cast<std::uint8_t>(doi), protocol,
               static_cast<std::uint8_t>(spi.size()), static_cast<std::uint8_t>(type >> 8),
               static_cast<std::uint8_t>(type)},
              spi, data});
}

// Builds the delete body, again without the payload header. spiSize is written as given and not
// checked against the SPIs, while the count comes from the list; its high byte is fixed at 0, so a
// list may hold at most 255. Three 4-byte ESP SPIs under DOI 2 start 00000002 03 04 0003.
Bytes Delete(std::uint8_t protocol, std::uint8_t spiSize, const std::vector<Bytes>& spis, std::uint32_t doi = 1) {
  Bytes out = {static_cast<std::uint8_t>(doi >> 24), static_cast<std::uint8_t>(doi >> 16),
               static_cast<std::uint8_t>(doi >> 8), static_cast<std::uint8_t>(doi), protocol, spiSize, 0,
               static_cast<std::uint8_t>(spis.size())};
  for (const Bytes& spi : spis) out.insert(out.end(), spi.begin(), spi.end());
  return out;
}

// An informational message of the payloads (type, body); encrypted ones carry HASH(1) first,
// computed here by Python's hmac unless a hash body is given.
struct Informational {
  // The defaults let a table row stop after its payloads. A hash that is given goes in unchanged
  // whatever its length, which is how the wrong, short and long HASH cases are made.
  Informational(bool e, std::vector<std::pair<std::uint8_t, Bytes>> p, std::optional<Bytes> h = std::nullopt,
                bool w = true)
      : encrypted(e), payloads(std::move(p)), hash(std::move(h)), withHash(w) {}
  // Sets the header flag and decides whether a HASH is added; the payload bytes are the same
  // either way.
  bool encrypted;
  std::vector<std::pair<std::uint8_t, Bytes>> payloads;
  std::optional<Bytes> hash;  // the HASH body; computed when absent
  // False leaves the HASH out of an encrypted message. For a clear message neither this nor hash
  // is looked at.
  bool withHash;
};

// Gets the digest from a separate implementation, so an error in the library's HMAC cannot hide by
// appearing on both sides of a comparison. Key and data travel as hex arguments. Empty data is
// passed as a quoted empty string, since otherwise sys.argv[2] would not exist.
Bytes PythonHMACSHA1(const Bytes& key, const Bytes& data) {
  const std::string command = "python3 -c \"import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
                              "bytes.fromhex(sys.argv[2]), hashlib.sha1).hexdigest())\" " +
                              HexText(key) + " " + (data.empty() ? std::string("''") : HexText(data));
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  // The text still carries the newline that print adds after the 40 digits, so this relies on Hex
  // passing over it as it does over the spaces in the literals.
  return Hex(out);
}

// Stands in the header and also at the front of the hashed data, so both places have to use the
// same four bytes.
const Bytes kMessageID = Hex("a1b2c3d4");

// Lays out a 28-byte header followed by the payload chain. It works on a copy of the payload list,
// because an encrypted message gets a HASH put in front.
Bytes Build(const Informational& m) {
  std::vector<std::pair<std::uint8_t, Bytes>> payloads = m.payloads;
  if (m.encrypted && m.withHash) {
    Bytes rest;
    // Serialises the payloads once just for the hash. The bytes must equal those the second loop
    // writes, and they do: each payload names only its successor, so putting a HASH in front
    // changes none of them.
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const Bytes p = Payload(i + 1 < payloads.size() ? payloads[i + 1].first : 0, payloads[i].second);
      rest.insert(rest.end(), p.begin(), p.end());
    }
    Bytes hash = m.hash ? *m.hash : PythonHMACSHA1(kSKEYIDa, Cat({kMessageID, rest}));
    // Inserted after the digest is computed, as HASH(1) covers only what follows it.
    payloads.insert(payloads.begin(), {NEXT_PAYLOAD_HASH, hash});
  }
  // The flags byte is 1 for encrypted messages. Byte 16 and the last four bytes are placeholders,
  // filled in once the first payload and the total size are known.
  Bytes out = Cat({Hex("0102030405060708 1112131415161718 00 10 05"), {static_cast<std::uint8_t>(m.encrypted ? 1 : 0)},
                   kMessageID, Hex("00000000")});
  // The header names the first payload, which is the HASH when one was added; 0 means that no
  // payload follows.
  out[16] = payloads.empty() ? 0 : payloads[0].first;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const Bytes p = Payload(i + 1 < payloads.size() ? payloads[i + 1].first : 0, payloads[i].second);
    out.insert(out.end(), p.begin(), p.end());
  }
  const std::uint32_t n = static_cast<std::uint32_t>(out.size());
  // Writes the total big-endian into bytes 24 to 27. A clear notify with no SPI gives 28 + 4 + 8 =
  // 40, so the field reads 00000028.
  for (int i = 0; i < 4; ++i) out[24 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
  return out;
}

class InformationalTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    s_log.Open();
  }
  // The log this suite made goes with it.
  static void TearDownTestSuite() { s_log.Close(); }
  static inline SuiteLog s_log;
  void SetUp() override {
    // Build needs Python for a computed HASH, so the whole fixture is skipped without it.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    // The log and its level are shared by the whole process, so the old level is kept here and put
    // back in TearDown.
    m_level = GetGlobalLog()->Level();
    GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  }
  void TearDown() override { GetGlobalLog()->SetLevel(m_level); }

  // Runs the message through the processing; the log it wrote comes back in `log`.
  StatusCode Run(FakeSession& session, const Informational& m, std::string& log) {
    // Must stay alive until the processing returns, because the received message is built on a
    // view of these bytes.
    const Bytes bytes = Build(m);
    StatusCode status = MSUCCESS;
    C_ReceivedMessage received(status, View(bytes));
    EXPECT_EQ(status, MSUCCESS);
    // Capture starts after the message object is made, so the text holds only what the processing
    // itself wrote to stdout.
    testing::internal::CaptureStdout();
    status = ProcessInformationalMessage(session, received);
    log = testing::internal::GetCapturedStdout();
    return status;
  }

 private:
  std::int32_t m_level = LOG_LEVEL_ERROR;
};

// Values 0 and 31 lie just outside the run of error types and 24578 is far beyond it; all three
// must get the fallback text, not a null pointer or a neighbour's name.
TEST_F(InformationalTest, NotifyTypeTexts) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {1, "Invalid Payload Type"}, {5, "Invalid Major Revision"}, {11, "Invalid SPI"},
      {14, "No Proposal Chosen"},  {23, "Invalid Hash Information"}, {24, "Authentication Failed"},
      {30, "Unequal Payload Lengths"}, {16384, "Connected"}, {0, "Message Invalid"},
      {31, "Message Invalid"},     {24578, "Message Invalid"},
  };
  for (const auto& [type, text] : cases) EXPECT_STREQ(ISAKMPNotifyTypeName(type), text) << type;
}

// What one received informational message does to its session.
TEST_F(InformationalTest, ReceivedMessages) {
  // The same 16 bytes as the two cookies in Build's header, so an ISAKMP delete that carries them
  // names the session it arrives on.
  const Bytes isakmpSpi = Hex("0102030405060708 1112131415161718");
  const Bytes esp1 = Hex("00001001"), esp2 = Hex("00001002"), esp3 = Hex("00001003");
  struct Case {
    const char* name;
    // The HASH rows separate four failures: a wrong 20-byte or a 24-byte HASH gives
    // MERR_WRONG_STATE, a 16-byte one MERR_MALFORMED, and none at all MERR_NOT_FOUND. In each the
    // delete behind it must have no effect.
    Informational message;
    // Decides what a clear AUTHENTICATION-FAILED does. Before keys exist it raises the XAUTH
    // failure and returns -202; once they exist it is logged and the message still succeeds.
    bool keys;
    // Changes the meaning of notify type 5: with it set the keep-alives are reset and no error is
    // logged, without it the same message is logged as Invalid Major Revision.
    bool contivity;
    StatusCode status;
    // Stays 0 where an encrypted delete is followed by a vendor ID: the odd payload is found
    // before any payload is acted on. In a clear message the notify in front has already been
    // handled when the vendor ID is refused.
    int phase1Expired;
    // The SA type is not always the one in the message: an INVALID-SPI notify naming protocol 2 is
    // expected to expire SPI 00001002 under type 3.
    std::vector<std::pair<std::uint8_t, Bytes>> phase2Expired;
    int xauthFailed;
    int keepAliveResets;
    // The length texts follow from the bodies. The bad notify has 4 + 10 = 14 bytes but claims an
    // 8-byte SPI, so it needs 12 + 8 = 20. The bad delete has 4 + 12 = 16 but claims three 4-byte
    // SPIs, so it needs 12 + 12 = 24.
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
  } cases[] = {
      {"a clear NO-PROPOSAL-CHOSEN is logged",
       {false, {{11, Notify(14, 1, {})}}},
       false, false, MSUCCESS, 0, {}, 0, 0,
       {"Received error notification: No Proposal Chosen",
        "P1 UID=2a Received Notify Message Type=14: No Proposal Chosen DOI=1 Proto=1 (Encrypted=no)"},
       {}},
      {"an unencrypted delete is ignored",
       {false, {{12, Delete(1, 16, {isakmpSpi})}}},
       true, false, MSUCCESS, 0, {}, 0, 0, {"Ignoring unencrypted Delete message"}, {}},
      {"an encrypted ISAKMP delete expires phase 1",
       {true, {{12, Delete(1, 16, {isakmpSpi})}}},
       true, false, MSUCCESS, 1, {}, 0, 0,
       {"P1 UID=2a Received Delete Message DOI=1 Proto=1 SPISize=16 SPICount=1 (Encrypted=yes)"}, {}},
      {"an ISAKMP delete with an 8-byte SPI",
       {true, {{12, Delete(1, 8, {Hex("0102030405060708")})}}},
       true, false, MERR_MALFORMED, 0, {}, 0, 0, {}, {}},
      {"three ESP SPIs under DOI 2",
       {true, {{12, Delete(3, 4, {esp1, esp2, esp3}, 2)}}},
       true, false, MSUCCESS, 0, {{3, esp1}, {3, esp2}, {3, esp3}}, 0, 0,
       {"DOI should be IPSEC - ignoring invalid DOI(2) and parsing packet"}, {}},
      {"an AH delete",
       {true, {{12, Delete(2, 4, {esp1})}}},
       true, false, MSUCCESS, 0, {{2, esp1}}, 0, 0, {}, {}},
      {"a delete for IPComp is ignored",
       {true, {{12, Delete(4, 2, {Hex("0101")})}}},
       true, false, MSUCCESS, 0, {}, 0, 0,
       {"C_Phase1Session::ProcessDelete - Ignoring DELETE message for SAType = 4."}, {}},
      {"INVALID-SPI with 4 bytes",
       {true, {{11, Notify(11, 2, esp2)}}},
       true, false, MSUCCESS, 0, {{3, esp2}}, 0, 0, {"Received error notification: Invalid SPI"}, {}},
      {"INVALID-SPI with 8 bytes",
       {true, {{11, Notify(11, 3, Hex("0000100100001002"))}}},
       true, false, MSUCCESS, 0, {}, 0, 0,
       {"C_Phase1Session::ProcessInvalidSPI - Phase 2 SPI must be four bytes long. SPI size = 8."}, {}},
      {"an unencrypted INVALID-SPI",
       {false, {{11, Notify(11, 3, esp2)}}},
       true, false, MSUCCESS, 0, {}, 0, 0,
       {"C_Phase1Session::ProcessInvalidSPI - Ignoring unencrypted notification."}, {}},
      {"an encrypted AUTHENTICATION-FAILED",
       {true, {{11, Notify(24, 1, {})}}},
       true, false, -202, 0, {}, 1, 0, {"Received error notification: Authentication Failed"}, {}},
      {"AUTHENTICATION-FAILED in the clear before keys",
       {false, {{11, Notify(24, 1, {})}}},
       false, false, -202, 0, {}, 1, 0, {}, {}},
      {"AUTHENTICATION-FAILED in the clear once keys exist is only logged",
       {false, {{11, Notify(24, 1, {})}}},
       true, false, MSUCCESS, 0, {}, 0, 0, {"Received error notification: Authentication Failed"}, {}},
      {"HASH(1) mismatch",
       {true, {{12, Delete(1, 16, {isakmpSpi})}}, Bytes(20, 0x77)},
       true, false, MERR_WRONG_STATE, 0, {}, 0, 0, {"hashPayloadArray != apHash->GetArray()"}, {}},
      {"a HASH longer than the hash size",
       {true, {{12, Delete(1, 16, {isakmpSpi})}}, Bytes(24, 0x77)},
       true, false, MERR_WRONG_STATE, 0, {}, 0, 0, {}, {}},
      {"a HASH shorter than the hash size",
       {true, {{12, Delete(1, 16, {isakmpSpi})}}, Bytes(16, 0x77)},
       true, false, MERR_MALFORMED, 0, {}, 0, 0, {"Hash array too small."}, {}},
      {"no HASH in an encrypted message",
       {true, {{12, Delete(1, 16, {isakmpSpi})}}, std::nullopt, false},
       true, false, MERR_NOT_FOUND, 0, {}, 0, 0, {}, {}},
      {"a VID in an encrypted message fails before the delete",
       {true, {{12, Delete(1, 16, {isakmpSpi})}, {13, Hex("01020304")}}},
       true, false, MERR_INVALID_ARGUMENT, 0, {}, 0, 0, {"Unexpected payload type. E_NextPayload = 13."}, {}},
      {"a VID in a clear message fails after the notify",
       {false, {{11, Notify(14, 1, {})}, {13, Hex("01020304")}}},
       false, false, MERR_MALFORMED, 0, {}, 0, 0,
       {"Received error notification: No Proposal Chosen", "Unexpected payload type. E_NextPayload = 13."}, {}},
      {"a Contivity keep-alive answer",
       {true, {{11, Notify(5, 1, {})}}},
       true, true, MSUCCESS, 0, {}, 0, 1, {}, {"Invalid Major Revision"}},
      {"type 5 without Contivity",
       {true, {{11, Notify(5, 1, {})}}},
       true, false, MSUCCESS, 0, {}, 0, 0, {"Received error notification: Invalid Major Revision"}, {}},
      {"CONNECTED is no error",
       {true, {{11, Notify(16384, 3, esp1)}}},
       true, false, MSUCCESS, 0, {}, 0, 0, {"Type=16384: Connected"}, {"Received error notification"}},
      {"type 0 is an error",
       {false, {{11, Notify(0, 1, {})}}},
       false, false, MSUCCESS, 0, {}, 0, 0, {"Received error notification: Message Invalid"}, {}},
      {"a malformed notify",
       {false, {{11, Hex("00000001 01 08 000e 0102")}}},
       false, false, MERR_MALFORMED, 0, {}, 0, 0, {"Invalid Notify Payload Length was 14 min=20"}, {}},
      {"a malformed delete",
       {true, {{12, Hex("00000001 03 04 0003 00001001")}}},
       true, false, MERR_MALFORMED, 0, {}, 0, 0, {"Invalid Delete Payload Length was 16 min=24"}, {}},
  };
  for (const Case& c : cases) {
    // A new session for each row, so counters start from zero and nothing carries over.
    FakeSession session;
    session.keys = c.keys;
    session.contivity = c.contivity;
    std::string log;
    EXPECT_EQ(Run(session, c.message, log), c.status) << c.name << "\n" << log;
    EXPECT_EQ(session.decryptions, c.message.encrypted ? 1 : 0) << c.name;
    EXPECT_EQ(session.phase1Expired, c.phase1Expired) << c.name;
    EXPECT_EQ(session.phase2Expired, c.phase2Expired) << c.name;
    EXPECT_EQ(session.xauthFailed, c.xauthFailed) << c.name;
    EXPECT_EQ(session.keepAliveResets, c.keepAliveResets) << c.name;
    // A substring search, so whatever the log puts around a text does not matter. The whole log is
    // printed on failure, since the status alone rarely shows which branch was taken.
    for (const std::string& text : c.logged) EXPECT_NE(log.find(text), std::string::npos) << c.name << ": " << text << "\n" << log;
    for (const std::string& text : c.notLogged) EXPECT_EQ(log.find(text), std::string::npos) << c.name << ": " << text;
  }
}

// The 12-byte HASH of a Contivity keep-alive asks for the keep-alive answer.
TEST_F(InformationalTest, ContivityTwelveByteHash) {
  FakeSession session;
  session.contivity = true;
  std::string log;
  // Twelve bytes are too few for the 20-byte hash, so the message is still refused as malformed;
  // what differs is that an answer is requested and the usual complaint about the size is not
  // logged.
  EXPECT_EQ(Run(session, {true, {{11, Notify(5, 1, {})}}, Bytes(12, 1)}, log), MERR_MALFORMED);
  EXPECT_EQ(session.pending, kContivityKeepAliveAnswer);
  EXPECT_EQ(log.find("Hash array too small"), std::string::npos) << log;
}

// D and N payloads as we write them, byte for byte and as tshark reads them.
TEST_F(InformationalTest, DeleteAndNotifyPayloadLayouts) {
  const Bytes cookies = Hex("0102030405060708 1112131415161718");
  struct Case {
    const char* name;
    std::uint8_t protocol;
    std::uint8_t size;
    Bytes spis;
    // The length field is 12 fixed bytes plus the SPIs: 28 (001c) for 16 bytes of cookies, 16
    // (0010) for one 4-byte SPI and 20 (0014) for two.
    Bytes expected;
    const char* tsharkProtocol;
  } cases[] = {
      {"ISAKMP, 16-byte SPI", 1, 16, cookies,
       Cat({Hex("00 00 001c 00000001 01 10 0001"), cookies}), "1"},
      {"ESP, one SPI", 3, 4, Hex("c0ffee01"), Hex("0c 00 0010 00000001 03 04 0001 c0ffee01"), "3"},
      {"AH, two SPIs", 2, 4, Hex("00000101 00000102"), Hex("0c 00 0014 00000001 02 04 0002 00000101 00000102"), "2"},
  };
  // Filled in table order with the notify last; the checks on tshark's output depend on these
  // positions.
  std::vector<std::vector<std::uint8_t>> messages;
  for (const Case& c : cases) {
    DynamicByteArray message;
    // Two different values, to show that the argument reaches the first byte of the payload.
    const std::uint8_t next = c.protocol == 1 ? 0 : 12;
    ASSERT_EQ(WriteDeletePayload(next, c.protocol, 1, c.size, static_cast<std::uint16_t>(c.spis.size() / c.size),
                                 View(c.spis), message),
              MSUCCESS);
    EXPECT_EQ(ToBytes(message), c.expected) << c.name;
    StatusCode status = MSUCCESS;
    // Reads the payload back, so writer and parser are also held to each other.
    C_DeletePayload parsed(status, message);
    EXPECT_EQ(status, MSUCCESS) << c.name;
    EXPECT_EQ(ToBytes(parsed.SPIs()), c.spis) << c.name;
    const Bytes bytes = ToBytes(message);
    // Cuts off the 4-byte payload header and hands over the body with its payload type, 12, and
    // exchange type, 5.
    messages.push_back(kvtest::WrapInISAKMP(12, 5, Bytes(bytes.begin() + 4, bytes.end())));
  }
  DynamicByteArray mismatched;
  // Two SPIs of 4 bytes need 8 bytes and only 4 are given; the writer has to refuse this instead
  // of sending a count that the data does not bear out.
  EXPECT_EQ(WriteDeletePayload(0, 3, 1, 4, 2, View(Hex("01020304")), mismatched), MERR_INVALID_ARGUMENT);

  DynamicByteArray notify;
  ASSERT_EQ(WriteNotifyPayload(0, 0, 1, 23, View(Hex("00000000")), ConstByteArray(), notify), MSUCCESS);
  EXPECT_EQ(ToBytes(notify), Hex("00 00 0010 00000001 00 04 0017 00000000"));
  const Bytes notifyBytes = ToBytes(notify);
  messages.push_back(kvtest::WrapInISAKMP(11, 5, Bytes(notifyBytes.begin() + 4, notifyBytes.end())));

  // Placed after the byte comparisons, so those have run even on a machine without tshark.
  if (!kvtest::HaveTshark()) GTEST_SKIP() << "tshark or text2pcap is not installed";
  auto lines = kvtest::TsharkFields(messages, {"isakmp.delete.protoid", "isakmp.spinum", "isakmp.delete.spi",
                                               "isakmp.notify.msgtype"});
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& line = (*lines)[i];
    EXPECT_EQ(line.substr(0, line.find('\t')), cases[i].tsharkProtocol) << cases[i].name << ": " << line;
    std::string compact = line;
    // Drops any colons between the bytes so that the SPI can be searched for as plain hex. Only
    // the first SPI of each payload is looked for.
    std::erase(compact, ':');
    EXPECT_NE(compact.find(HexText(Bytes(cases[i].spis.begin(), cases[i].spis.begin() + cases[i].size))),
              std::string::npos)
        << cases[i].name << ": " << line;
  }
  EXPECT_NE((*lines)[3].find("23"), std::string::npos) << (*lines)[3];
}

// The HASH(1) we write is prf(SKEYID_a, M-ID | payloads after it), as Python's hmac computes it.
TEST_F(InformationalTest, OutgoingHashOne) {
  FakeSession session;
  // No sink is given, as this test builds messages and never sends one.
  C_RetransmitBuffer buffer(nullptr);
  C_CookiePair cookies;
  ASSERT_EQ(StartInformationalMessage(buffer, cookies, true, 20, NEXT_PAYLOAD_NOTIFY), MSUCCESS);
  DynamicByteArray& message = buffer.Message();
  ASSERT_EQ(message.Data()[16], NEXT_PAYLOAD_HASH);
  ASSERT_EQ(WriteNotifyPayload(0, 1, 1, 14, ConstByteArray(), ConstByteArray(), message), MSUCCESS);
  // Has to come after the last payload is appended, because the digest covers everything behind
  // the HASH; a payload added later would not be covered.
  ASSERT_EQ(FillInformationalHash(message, *session.SKEYIDaKey(), 20), MSUCCESS);
  const Bytes bytes = ToBytes(message);
  const Bytes messageId(bytes.begin() + 20, bytes.begin() + 24);
  // The HASH payload takes bytes 28 to 51, 4 of header and 20 of digest, so the hashed payloads
  // begin at 28 + 4 + 20 = 52.
  const Bytes rest(bytes.begin() + 52, bytes.end());
  EXPECT_EQ(Bytes(bytes.begin() + 32, bytes.begin() + 52), PythonHMACSHA1(kSKEYIDa, Cat({messageId, rest})));

  // Before the keys exist: the header alone, naming the payload.
  ASSERT_EQ(StartInformationalMessage(buffer, cookies, false, 20, NEXT_PAYLOAD_DELETE), MSUCCESS);
  EXPECT_EQ(buffer.Message().Size(), kISAKMPHeaderSize);
  EXPECT_EQ(buffer.Message().Data()[16], NEXT_PAYLOAD_DELETE);
}

}  // namespace
