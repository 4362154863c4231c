// The phase-1 session's payload readers and writers on a real session, and informational messages
// between two sessions that hold the same keys: one writes a delete or notify with HASH(1) and
// encryption, the other receives it through its packet entry.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "engine_test_support.h"
#include "mcrypto/cipherkey.h"
#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "q2ike/engine/phase1/informational.h"
#include "q2ike/engine/phase1/nattraversal.h"
#include "q2ike/engine/phase1/phase1session.h"

namespace {

using namespace enginetest;

// The manager's answers that the payload operations ask for.
class PayloadManager : public TestPhase1Manager {
 public:
  // Both answers start as false, so a session that is given no other setup behaves as a plain one.
  // Tests change them through the pointer that KeyedSession returns, after the session exists.
  bool contivity = false;
  bool xauth = false;
  TRefPointer<C_Identity> own;
  std::vector<Bytes> validated;
  bool ContivityInteropEnabled() override { return contivity; }
  bool XAUTHEnabled() override { return xauth; }
  // Until a test sets own, the caller gets a null identity together with MERR_NOT_FOUND, so a test
  // of WriteIDPayload has to fill it first.
  StatusCode GetOwnIdentity(TRefPointer<C_Identity>& identity) override {
    identity = own;
    return own.Get() == nullptr ? StatusCode(MERR_NOT_FOUND) : StatusCode(MSUCCESS);
  }
};

// 24 bytes, to match the m_keyLength that KeyedSession sets for 3DES.
const Bytes kCipherKey = Hex("0123456789abcdef 0123456789abcdef 0123456789abcdef");
// 20 bytes, the length of a SHA-1 digest. It keys the hash that authenticates informational
// messages, so two sessions must share it to accept each other's.
const Bytes kSKEYIDa = Hex("00112233445566778899aabbccddeeff01234567");
// One 3DES block of 8 bytes. Sender and receiver have to start from the same value or the receiver
// could not decrypt.
const Bytes kPhase1IV = Hex("a0a1a2a3a4a5a6a7");

// Builds the real chain of pool, engine, interface and peer that a session needs, with fakes for
// the managers, the event queue and the factory. Sessions are never connected to each other: a
// test copies the bytes out of one and hands them to another with Deliver.
class Phase1SessionPayloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    // A log that already exists is reused and left alone at the end. m_ownLog records that this
    // fixture made it and so must destroy it.
    if (GetGlobalLog() == nullptr) {
      ASSERT_EQ(CreateGlobalLog(), MSUCCESS);
      m_ownLog = true;
    }
    // Several tests look for informational lines in the captured output, so the level is lowered
    // to INFO here and the old one put back in TearDown.
    m_level = GetGlobalLog()->Level();
    GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    ASSERT_EQ(FixedSizeThreadPool::Create(rpPool, 4, 1, 1000), MSUCCESS);
    rpQueue = new TestEventQueue();
    ASSERT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerInterface> apInterfaceManager(new TestInterfaceManager(&log));
    rpInterface = new C_NetworkInterface(status, rpEngine.Get(), apInterfaceManager, IPAddress(127, 0, 0, 1), 0, 0, 0);
    ASSERT_EQ(status, MSUCCESS);
    TAutoPointer<C_ManagerPeer> apPeerManager(new TestPeerManager(&log));
    rpPeer = new C_Peer(status, rpInterface.Get(), apPeerManager, IPAddress(127, 0, 0, 1), 500);
    ASSERT_EQ(status, MSUCCESS);
  }
  // Releases in the reverse order of SetUp: the peer and interface go before the engine they were
  // built on, and the engine shuts down before its pool. The null checks are for a SetUp that
  // stopped at a failed ASSERT before the engine or pool existed.
  void TearDown() override {
    GetGlobalLog()->SetLevel(m_level);
    rpPeer.Reset();
    rpInterface.Reset();
    if (rpEngine) rpEngine->Shutdown();
    rpEngine.Reset();
    if (rpPool) rpPool->Shutdown();
    rpPool.Reset();
    SocketsCleanup();
    if (m_ownLog) DestroyGlobalLog();
  }
  bool m_ownLog = false;

  // A session with phase-1 keys: 3DES and SHA-1, the given SKEYID_a, the same cookies and IV.
  TRefPointer<C_Phase1Session> KeyedSession(const Bytes& skeyidA, bool keys = true,
                                            PayloadManager** manager = nullptr) {
    StatusCode status = MSUCCESS;
    PayloadManager* pManager = new PayloadManager();
    // The raw pointer is handed out before the auto pointer takes the object, so a test can still
    // change the manager's answers. It is for use only while the session lives.
    if (manager != nullptr) *manager = pManager;
    TAutoPointer<C_ManagerPhase1Session> apManager(pManager);
    // Cookies are fixed, 42 followed by seven zero bytes and 24 eight times, so that all sessions
    // built here count as the same one. The header in Received spells out the same 16 bytes.
    Cookie initiator{};
    initiator[0] = 0x42;
    TRefPointer<C_Phase1Session> rp = new C_Phase1Session(status, rpPeer.Get(), apManager, initiator);
    EXPECT_EQ(status, MSUCCESS);
    std::memset(rp->m_cookieR, 0x24, 8);
    rp->m_cookieRKnown = true;
    // These fields and keys are filled in by hand in place of a negotiation. The lengths must
    // agree with the algorithms: 24-byte key, 20-byte hash, 8-byte block.
    C_CryptoContainer& crypto = rp->m_crypto;
    crypto.m_cipherId = mCrypto::kCipher3DES;
    crypto.m_hashId = mCrypto::kHashSHA1;
    crypto.m_keyLength = 24;
    crypto.m_hashLength = 20;
    crypto.m_blockLength = 8;
    mCrypto::CryptoLib* lib = mCrypto::CryptoLib::m_grpInstance.Get();
    EXPECT_EQ(lib->CreateCipherKey(crypto.m_rpPhase1Cipher, mCrypto::kCipher3DES, View(kCipherKey)), MSUCCESS);
    EXPECT_EQ(lib->CreateKeyedHash(crypto.m_rpSKEYID_a, mCrypto::kHashSHA1, mCrypto::kHashModeKeyed, View(skeyidA)),
              MSUCCESS);
    EXPECT_EQ(rp->m_iv.Assign(View(kPhase1IV), true), MSUCCESS);
    // This flag alone decides whether informational messages leave with HASH(1) and encryption.
    // With keys false the ciphers above are still installed, but the sender writes in the clear.
    rp->m_keysDerived = keys;
    return rp;
  }

  // What the sender wrote, as it leaves.
  static Bytes Sent(C_Phase1Session& sender) { return ToBytes(sender.m_outgoing.Message()); }

  // Delivers the datagram to the receiver and returns the status; its log comes back in `log`.
  static StatusCode Deliver(C_Phase1Session& receiver, const Bytes& datagram, std::string& logged) {
    // Only what is printed during ProcessPacket is captured. A datagram written in the argument
    // list, as in Deliver(*receiver, WriteDelete(*sender), logged), is finished before the capture
    // starts, so the sender's lines are not mixed in.
    testing::internal::CaptureStdout();
    StatusCode status = receiver.ProcessPacket(View(datagram));
    logged = testing::internal::GetCapturedStdout();
    return status;
  }

  // Declared first, and so destroyed last, because the interface and peer managers keep its
  // address.
  ManagerLog log;
  FakeFactory factory;
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<TestEventQueue> rpQueue;
  TRefPointer<C_Engine> rpEngine;
  TRefPointer<C_NetworkInterface> rpInterface;
  TRefPointer<C_Peer> rpPeer;
  std::int32_t m_level = LOG_LEVEL_ERROR;
};

// Writes a delete for the phase-1 session itself. An ISAKMP SA has no SPI of its own, so the SPI
// is the initiator cookie followed by the responder cookie, 16 bytes. The payload has to be
// written between Start and Finish, since HASH(1) and the encryption cover it.
Bytes WriteDelete(C_Phase1Session& sender) {
  std::uint8_t spi[16];
  std::memcpy(spi, sender.m_cookieI, 8);
  std::memcpy(spi + 8, sender.m_cookieR, 8);
  EXPECT_EQ(sender.StartInformationalMessage(NEXT_PAYLOAD_DELETE), MSUCCESS);
  EXPECT_EQ(WriteDeletePayload(0, PROTOCOL_ISAKMP, kIPsecDOI, 16, 1, ConstByteArray(spi, 16), sender.m_outgoing.Message()),
            MSUCCESS);
  EXPECT_EQ(sender.FinishInformationalMessage(false), MSUCCESS);
  return ToBytes(sender.m_outgoing.Message());
}

Bytes WriteNotify(C_Phase1Session& sender, std::uint16_t type) {
  EXPECT_EQ(sender.StartInformationalMessage(NEXT_PAYLOAD_NOTIFY), MSUCCESS);
  EXPECT_EQ(sender.WriteISAKMPNotify(type, 0), MSUCCESS);
  EXPECT_EQ(sender.FinishInformationalMessage(false), MSUCCESS);
  return ToBytes(sender.m_outgoing.Message());
}

TEST_F(Phase1SessionPayloadsTest, EncryptedDeleteEndsTheSession) {
  TRefPointer<C_Phase1Session> sender = KeyedSession(kSKEYIDa);
  TRefPointer<C_Phase1Session> receiver = KeyedSession(kSKEYIDa);
  const Bytes datagram = WriteDelete(*sender);
  // The fixed ISAKMP header is 28 bytes, which makes the indexing below valid. Byte 16 is the
  // first payload's type, 18 the exchange type and 19 the flags; the header itself stays readable
  // when the rest is encrypted.
  ASSERT_GE(datagram.size(), 28u);
  EXPECT_EQ(datagram[16], NEXT_PAYLOAD_HASH);
  EXPECT_EQ(datagram[18], EXCHANGE_INFORMATIONAL);
  EXPECT_EQ(datagram[19] & ISAKMP_FLAG_ENCRYPTION, ISAKMP_FLAG_ENCRYPTION);
  std::string logged;
  EXPECT_EQ(Deliver(*receiver, datagram, logged), MSUCCESS) << logged;
  std::uint32_t step = 0;
  // A status of 0 means the session has ended; the tests below expect a nonzero one where it must
  // survive.
  EXPECT_EQ(receiver->GetStatus(step), 0u) << logged;
  EXPECT_NE(logged.find("Received Delete Message DOI=1 Proto=1 SPISize=16 SPICount=1 (Encrypted=yes)"),
            std::string::npos)
      << logged;
}

TEST_F(Phase1SessionPayloadsTest, HashOneMismatchChangesNothing) {
  TRefPointer<C_Phase1Session> sender = KeyedSession(kSKEYIDa);
  // Only the first byte of SKEYID_a differs, ff against 00. The cipher key and IV are the same, so
  // the message decrypts and it is the HASH(1) comparison that fails.
  TRefPointer<C_Phase1Session> receiver = KeyedSession(Hex("ff112233445566778899aabbccddeeff01234567"));
  std::string logged;
  EXPECT_EQ(Deliver(*receiver, WriteDelete(*sender), logged), MERR_WRONG_STATE) << logged;
  std::uint32_t step = 0;
  EXPECT_NE(receiver->GetStatus(step), 0u);
  EXPECT_NE(logged.find("hashPayloadArray != apHash->GetArray()"), std::string::npos) << logged;
}

TEST_F(Phase1SessionPayloadsTest, ClearDeleteAndAuthenticationFailedOnceKeysExist) {
  TRefPointer<C_Phase1Session> clearSender = KeyedSession(kSKEYIDa, false);
  TRefPointer<C_Phase1Session> receiver = KeyedSession(kSKEYIDa);
  const Bytes deletion = WriteDelete(*clearSender);
  EXPECT_EQ(deletion[16], NEXT_PAYLOAD_DELETE);
  EXPECT_EQ(deletion[19] & ISAKMP_FLAG_ENCRYPTION, 0);
  std::string logged;
  // An ignored delete is still reported as MSUCCESS, so the proof is in the session's status and
  // the log line.
  EXPECT_EQ(Deliver(*receiver, deletion, logged), MSUCCESS);
  std::uint32_t step = 0;
  EXPECT_NE(receiver->GetStatus(step), 0u);
  EXPECT_NE(logged.find("Ignoring unencrypted Delete message"), std::string::npos) << logged;

  // Anyone on the path can write this one: logged, not acted on.
  EXPECT_EQ(Deliver(*receiver, WriteNotify(*clearSender, ISAKMP_NOTIFY_AUTHENTICATION_FAILED), logged), MSUCCESS);
  EXPECT_NE(logged.find("Received error notification: Authentication Failed"), std::string::npos) << logged;
  EXPECT_NE(receiver->GetStatus(step), 0u);

  // The same notify under the keys ends the XAUTH exchange.
  TRefPointer<C_Phase1Session> sender = KeyedSession(kSKEYIDa);
  EXPECT_EQ(Deliver(*receiver, WriteNotify(*sender, ISAKMP_NOTIFY_AUTHENTICATION_FAILED), logged), -202) << logged;
}

// With no keys on either side, a clear notify is the only way to report a failed proposal. It is
// logged twice, once as an error and once with its type, 14, and its fields.
TEST_F(Phase1SessionPayloadsTest, NoProposalChosenInTheClear) {
  TRefPointer<C_Phase1Session> sender = KeyedSession(kSKEYIDa, false);
  TRefPointer<C_Phase1Session> receiver = KeyedSession(kSKEYIDa, false);
  std::string logged;
  EXPECT_EQ(Deliver(*receiver, WriteNotify(*sender, ISAKMP_NOTIFY_NO_PROPOSAL_CHOSEN), logged), MSUCCESS);
  EXPECT_NE(logged.find("Received error notification: No Proposal Chosen"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Received Notify Message Type=14: No Proposal Chosen DOI=1 Proto=1 (Encrypted=no)"),
            std::string::npos)
      << logged;
}

// A received main-mode message of the payloads (type, body), parsed.
struct Received {
  // Builds the header, then chains the payloads: each one carries the type of the next, and the
  // last carries 0.
  explicit Received(const std::vector<std::pair<std::uint8_t, Bytes>>& payloads) {
    bytes = Hex("4200000000000000 2424242424242424 00 10 02 00 00000000 00000000");
    bytes[16] = payloads.empty() ? 0 : payloads[0].first;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      const Bytes p = Payload(i + 1 < payloads.size() ? payloads[i + 1].first : 0, payloads[i].second);
      bytes.insert(bytes.end(), p.begin(), p.end());
    }
    // The total length goes in big-endian order into the last two bytes of the four-byte field. A
    // 257-byte nonce gives 28 + 4 + 257 = 289, or 0x0121, so byte 26 is 01 and byte 27 is 21.
    bytes[27] = static_cast<std::uint8_t>(bytes.size());
    bytes[26] = static_cast<std::uint8_t>(bytes.size() >> 8);
    StatusCode status = MSUCCESS;
    message = std::make_unique<C_ReceivedMessage>(status, View(bytes));
    EXPECT_EQ(status, MSUCCESS);
    EXPECT_EQ(message->ParsePayloads(), MSUCCESS);
  }
  // Declared before message, so the buffer that message was built from outlives it.
  Bytes bytes;
  std::unique_ptr<C_ReceivedMessage> message;
};

TEST_F(Phase1SessionPayloadsTest, OfTwoIDPayloadsTheLastIsRead) {
  TRefPointer<C_Phase1Session> session = KeyedSession(kSKEYIDa);
  Received two({{5, Hex("01 11 01f4 0a000001")}, {5, Hex("01 11 01f4 0a000002")}});
  ASSERT_EQ(session->ProcessIDPayload(*two.message), MSUCCESS);
  ASSERT_NE(session->m_rpPeerIdentity.Get(), nullptr);
  StatusCode status = MSUCCESS;
  C_IdentityIPv4 second(status, IPAddress(10, 0, 0, 2), 17, 500);
  EXPECT_EQ(session->m_rpPeerIdentity->Compare(second, false), 0);
  EXPECT_EQ(ToBytes(session->m_peerIDBody), Hex("01 11 01f4 0a000002"));

  // Three bytes are fewer than the four of type, protocol and port, so the body is malformed. A
  // message with no ID payload gives MERR_NOT_FOUND instead.
  Received shortID({{5, Hex("01 11 01")}});
  EXPECT_EQ(session->ProcessIDPayload(*shortID.message), MERR_MALFORMED);
  Received none({{10, Bytes(16, 1)}});
  EXPECT_EQ(session->ProcessIDPayload(*none.message), MERR_NOT_FOUND);
}

TEST_F(Phase1SessionPayloadsTest, NoncesOfTheResponder) {
  TRefPointer<C_Phase1Session> session = KeyedSession(kSKEYIDa);
  // The accepted range is 8 to 256 bytes inclusive; 257 and 7 are tried just outside it.
  Received longest({{10, Bytes(256, 3)}});
  EXPECT_EQ(session->ProcessNoncePayload(*longest.message), MSUCCESS);
  EXPECT_EQ(session->m_niLength, 256u);
  Received tooLong({{10, Bytes(257, 3)}});
  EXPECT_EQ(session->ProcessNoncePayload(*tooLong.message), MERR_MALFORMED);
  Received tooShort({{10, Bytes(7, 3)}});
  std::string logged;
  testing::internal::CaptureStdout();
  EXPECT_EQ(session->ProcessNoncePayload(*tooShort.message), MERR_MALFORMED);
  logged = testing::internal::GetCapturedStdout();
  EXPECT_NE(logged.find("Nonce array too small. nonceDataArray.Size()=7. minimum size=8."), std::string::npos)
      << logged;
  // The two refused nonces have not replaced the one stored earlier.
  EXPECT_EQ(session->m_niLength, 256u);

  // A 32-byte Ni and a chosen nonce size of 16: the responder's Nr is 32 bytes.
  Received ni({{10, Bytes(32, 5)}});
  ASSERT_EQ(session->ProcessNoncePayload(*ni.message), MSUCCESS);
  C_SAParameters record;
  record.NonceSize = 16;
  StatusCode status = MSUCCESS;
  session->m_chosen.Append(status, record);
  ASSERT_EQ(status, MSUCCESS);
  // The outgoing buffer is emptied so that the size below counts this payload alone: a 4-byte
  // header and 32 bytes of nonce make 36.
  session->m_outgoing.Message().SetSize(0, false);
  ASSERT_EQ(session->WriteNoncePayload(0), MSUCCESS);
  EXPECT_EQ(session->m_nrLength, 32u);
  EXPECT_EQ(session->m_outgoing.Message().Size(), 36u);
  EXPECT_EQ(Bytes(session->m_outgoing.Message().Data() + 4, session->m_outgoing.Message().Data() + 36),
            Bytes(session->m_nr, session->m_nr + 32));
}

TEST_F(Phase1SessionPayloadsTest, TwelveByteHashOfAContivityGateway) {
  for (bool contivity : {false, true}) {
    PayloadManager* manager = nullptr;
    TRefPointer<C_Phase1Session> session = KeyedSession(kSKEYIDa, true, &manager);
    manager->contivity = contivity;
    // 12 bytes is short of the 20 of SHA-1, so the read fails in both modes. With Contivity on, a
    // pending notify is set and the "too small" line is left out.
    Received hash({{8, Bytes(12, 1)}});
    ConstByteArray body;
    testing::internal::CaptureStdout();
    EXPECT_EQ(session->ReadHashPayload(*hash.message, body), MERR_MALFORMED);
    const std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_EQ(session->m_pendingNotify, contivity ? NOTIFY_CONTIVITY_KEEPALIVE_ACK : 0);
    EXPECT_EQ(logged.find("Hash array too small") == std::string::npos, contivity) << logged;

    // A hash longer than 20 bytes passes this reader and comes back at its full length.
    Received longer({{8, Bytes(24, 1)}});
    EXPECT_EQ(session->ReadHashPayload(*longer.message, body), MSUCCESS);
    EXPECT_EQ(body.Size(), 24u);
  }
}

// Takes the expected digest from Python's hashlib, so the test does not check the library's SHA-1
// against itself. The text must be a single plain shell word. If the command cannot be started,
// the result is empty.
std::string PythonSHA1(const std::string& text) {
  const std::string command = "python3 -c \"import hashlib,sys; print(hashlib.sha1(sys.argv[1].encode()).hexdigest())\" " + text;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

// With Contivity interoperation our ID payload carries the KEY_ID form: SHA-1 of the lower-cased
// group name, then four zero bytes when XAUTH is on.
TEST_F(Phase1SessionPayloadsTest, OwnIdentityAndVendorIDs) {
  if (std::system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
  // Written in lower case on purpose: the identity below is "Kestrova-Group", so the bodies match
  // only if the session lower-cases it before hashing.
  const Bytes digest = Hex(PythonSHA1("kestrova-group"));
  struct Case {
    const char* name;
    bool contivity;
    bool xauth;
    Bytes body;
  } cases[] = {
      {"plain KEY_ID", false, false, Cat({Hex("0b 00 0000"), Bytes{'K', 'e', 's', 't', 'r', 'o', 'v', 'a', '-', 'G', 'r', 'o', 'u', 'p'}})},
      {"Contivity form", true, false, Cat({Hex("0b 00 0000"), digest})},
      {"Contivity form with XAUTH", true, true, Cat({Hex("0b 00 0000"), digest, Bytes(4, 0)})},
  };
  for (const Case& c : cases) {
    PayloadManager* manager = nullptr;
    TRefPointer<C_Phase1Session> session = KeyedSession(kSKEYIDa, true, &manager);
    StatusCode status = MSUCCESS;
    manager->own = new C_IdentityKeyID(status, TStringRef("Kestrova-Group"), 0, 0);
    manager->contivity = c.contivity;
    manager->xauth = c.xauth;
    session->m_outgoing.Message().SetSize(0, false);
    ASSERT_EQ(session->WriteIDPayload(NEXT_PAYLOAD_VENDOR_ID), MSUCCESS) << c.name;
    ASSERT_EQ(session->WriteXAUTHVendorID(0), MSUCCESS) << c.name;
    // Both writers append to the same message. The ID payload names type 13, vendor ID, as its
    // successor, and the vendor ID payload ends the chain with 0.
    EXPECT_EQ(ToBytes(session->m_outgoing.Message()), Cat({Payload(13, c.body), Payload(0, ToBytes(kVendorIDXAUTH))}))
        << c.name;
  }
}

// Our NAT-D hashes cover the interface's address and IKE port and the peer's address and port.
TEST_F(Phase1SessionPayloadsTest, NATDHashesOfTheSession) {
  TRefPointer<C_Phase1Session> session = KeyedSession(kSKEYIDa);
  ASSERT_EQ(session->ComputeNATDHashes(), MSUCCESS);
  C_CookiePair cookies;
  std::memcpy(cookies.initiator, session->m_cookieI, 8);
  std::memcpy(cookies.responder, session->m_cookieR, 8);
  std::uint16_t ikePort = 0;
  ASSERT_EQ(rpInterface->GetIKEPort(ikePort), MSUCCESS);
  std::uint8_t ours[20], peers[20];
  std::uint32_t size = 0;
  ASSERT_EQ(ComputeNATDHash(mCrypto::kHashSHA1, cookies, IPAddress(127, 0, 0, 1), ikePort, ours, size), MSUCCESS);
  ASSERT_EQ(ComputeNATDHash(mCrypto::kHashSHA1, cookies, IPAddress(127, 0, 0, 1), 500, peers, size), MSUCCESS);
  EXPECT_EQ(Bytes(session->m_ownNATDHash, session->m_ownNATDHash + 20), Bytes(ours, ours + 20));
  EXPECT_EQ(Bytes(session->m_peerNATDHash, session->m_peerNATDHash + 20), Bytes(peers, peers + 20));

  session->m_outgoing.Message().SetSize(0, false);
  ASSERT_EQ(session->WriteNATDPayloads(NAT_TRAVERSAL_RFC3947, 0), MSUCCESS);
  // The destination's hash goes first, so what we send starts with the peer's and ends with ours.
  EXPECT_EQ(ToBytes(session->m_outgoing.Message()), Cat({Payload(20, Bytes(peers, peers + 20)), Payload(0, Bytes(ours, ours + 20))}));

  // The peer's payloads name us first: what it sees of us, then itself.
  Received direct({{20, Bytes(ours, ours + 20)}, {20, Bytes(peers, peers + 20)}});
  ASSERT_EQ(session->ProcessNATDPayloads(*direct.message, NAT_TRAVERSAL_RFC3947), MSUCCESS);
  EXPECT_FALSE(session->m_natDetected);
  // The first hash no longer matches our own address and port, which means they were rewritten on
  // the way. The second still matches the peer, so the translation is on our side and keep-alives
  // are turned on.
  Received translated({{20, Bytes(20, 9)}, {20, Bytes(peers, peers + 20)}});
  ASSERT_EQ(session->ProcessNATDPayloads(*translated.message, NAT_TRAVERSAL_RFC3947), MSUCCESS);
  EXPECT_TRUE(session->m_natDetected);
  EXPECT_TRUE(session->m_natKeepAlive);
}

}  // namespace
