// Informational messages between two phase-1 sessions that hold the same keys: one writes a
// delete or notify with HASH(1) and encryption, the other receives it through its packet entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_fakes.h"
#include "engine_test_support.h"
#include "mcrypto/cipherkey.h"
#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "q2ike/engine/informational.h"
#include "q2ike/engine/phase1session.h"

namespace {

using namespace enginetest;

// Sets up two sessions in one process without negotiating: the fixture builds engine, interface
// and peer, and KeyedSession plants cookies, keys and IV directly in each session's members.
// WriteDelete and WriteNotify have the sender build a datagram in its outgoing buffer, and Deliver
// passes those bytes to the receiver and captures its log. The tests then judge the returned
// status, the state from GetStatus and the logged text.
const Bytes kCipherKey = Hex("0123456789abcdef 0123456789abcdef 0123456789abcdef");
const Bytes kSKEYIDa = Hex("00112233445566778899aabbccddeeff01234567");
const Bytes kPhase1IV = Hex("a0a1a2a3a4a5a6a7");

// Owns the chain a session depends on: pool and queue for the engine, engine for the interface,
// interface for the peer. The global log outlives each test, so its level is saved and put back.
class Phase1InformationalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    if (GetGlobalLog() == nullptr) {
      ASSERT_EQ(CreateGlobalLog(), MSUCCESS);
    }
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
    TAutoPointer<C_ManagerQ2Peer> apPeerManager(new TestPeerManager(&log));
    rpPeer = new C_Peer(status, rpInterface.Get(), apPeerManager, IPAddress(127, 0, 0, 1), 500);
    ASSERT_EQ(status, MSUCCESS);
  }
  void TearDown() override {
    GetGlobalLog()->SetLevel(m_level);
    // Released in the reverse of the order SetUp built them, peer first. Engine and pool are
    // checked for null because a failed ASSERT ends SetUp early and TearDown still runs.
    rpPeer.Reset();
    rpInterface.Reset();
    if (rpEngine) rpEngine->Shutdown();
    rpEngine.Reset();
    if (rpPool) rpPool->Shutdown();
    rpPool.Reset();
    SocketsCleanup();
  }

  // A session with phase-1 keys: 3DES and SHA-1, the given SKEYID_a, the same cookies and IV.
  TRefPointer<C_Phase1Session> KeyedSession(const Bytes& skeyidA, bool keys = true) {
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerQ2Phase1Session> apManager(new TestPhase1Manager());
    Cookie initiator{};
    // Both ends get the same cookie pair, so the receiver finds its own cookies in the sender's
    // header and in the SPI of a delete.
    initiator[0] = 0x42;
    TRefPointer<C_Phase1Session> rp = new C_Phase1Session(status, rpPeer.Get(), apManager, initiator);
    EXPECT_EQ(status, MSUCCESS);
    std::memset(rp->m_cookieR, 0x24, 8);
    rp->m_cookieRKnown = true;
    C_CryptoContainer& crypto = rp->m_crypto;
    crypto.m_cipherId = mCrypto::kCipher3DES;
    crypto.m_hashId = mCrypto::kHashSHA1;
    // The sizes must fit the planted algorithms: kCipherKey is 3 x 8 = 24 bytes, a SHA-1 digest
    // 20, and the DES block of 8 is also the length of kPhase1IV.
    crypto.m_keyLength = 24;
    crypto.m_hashLength = 20;
    crypto.m_blockLength = 8;
    mCrypto::CryptoLib* lib = mCrypto::CryptoLib::m_grpInstance.Get();
    EXPECT_EQ(lib->CreateCipherKey(crypto.m_rpPhase1Cipher, mCrypto::kCipher3DES, View(kCipherKey)), MSUCCESS);
    EXPECT_EQ(lib->CreateKeyedHash(crypto.m_rpSKEYID_a, mCrypto::kHashSHA1, mCrypto::kHashModeKeyed, View(skeyidA)),
              MSUCCESS);
    EXPECT_EQ(rp->m_iv.Assign(View(kPhase1IV), true), MSUCCESS);
    // With false the key objects are still planted, but the session acts as if it had none and
    // writes its messages in the clear.
    rp->m_keysDerived = keys;
    return rp;
  }

  // What the sender wrote, as it leaves.
  static Bytes Sent(C_Phase1Session& sender) { return ToBytes(sender.m_outgoing.Message()); }

  // Delivers the datagram to the receiver and returns the status; its log comes back in `log`.
  static StatusCode Deliver(C_Phase1Session& receiver, const Bytes& datagram, std::string& logged) {
    // Capturing wraps this one call, and the result replaces what logged held, so after several
    // deliveries a test sees only the lines of the latest.
    testing::internal::CaptureStdout();
    StatusCode status = receiver.ProcessPacket(View(datagram));
    logged = testing::internal::GetCapturedStdout();
    return status;
  }

  // log and factory are passed on by address. Declared first, they are destroyed last, after the
  // pointers below.
  ManagerLog log;
  FakeFactory factory;
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<TestEventQueue> rpQueue;
  TRefPointer<C_Engine> rpEngine;
  TRefPointer<C_NetworkInterface> rpInterface;
  TRefPointer<C_Peer> rpPeer;
  std::int32_t m_level = LOG_LEVEL_ERROR;
};

// Writes a delete for the phase-1 SA itself: the SPI is the initiator cookie followed by the
// responder cookie, 8 + 8 = 16 bytes. The payload has to go in between Start and Finish, since
// with keys Finish must cover it with the hash and encryption.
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

TEST_F(Phase1InformationalTest, EncryptedDeleteEndsTheSession) {
  TRefPointer<C_Phase1Session> sender = KeyedSession(kSKEYIDa);
  TRefPointer<C_Phase1Session> receiver = KeyedSession(kSKEYIDa);
  const Bytes datagram = WriteDelete(*sender);
  ASSERT_GE(datagram.size(), 28u);
  // In the 28-byte ISAKMP header, byte 16 is the next payload, 18 the exchange type and 19 the
  // flags. The hash is named first although the message was started with a delete.
  EXPECT_EQ(datagram[16], NEXT_PAYLOAD_HASH);
  EXPECT_EQ(datagram[18], EXCHANGE_INFORMATIONAL);
  EXPECT_EQ(datagram[19] & ISAKMP_FLAG_ENCRYPTION, ISAKMP_FLAG_ENCRYPTION);
  std::string logged;
  EXPECT_EQ(Deliver(*receiver, datagram, logged), MSUCCESS) << logged;
  std::uint32_t step = 0;
  EXPECT_EQ(receiver->GetStatus(step), 0u) << logged;
  EXPECT_NE(logged.find("Received Delete Message DOI=1 Proto=1 SPISize=16 SPICount=1 (Encrypted=yes)"),
            std::string::npos)
      << logged;
}

TEST_F(Phase1InformationalTest, HashOneMismatchChangesNothing) {
  TRefPointer<C_Phase1Session> sender = KeyedSession(kSKEYIDa);
  // Only the first byte of SKEYID_a differs, ff for 00. The cipher key and IV still match, so
  // decryption works and the refusal comes from comparing HASH(1).
  TRefPointer<C_Phase1Session> receiver = KeyedSession(Hex("ff112233445566778899aabbccddeeff01234567"));
  std::string logged;
  EXPECT_EQ(Deliver(*receiver, WriteDelete(*sender), logged), MERR_WRONG_STATE) << logged;
  std::uint32_t step = 0;
  EXPECT_NE(receiver->GetStatus(step), 0u);
  EXPECT_NE(logged.find("hashPayloadArray != apHash->GetArray()"), std::string::npos) << logged;
}

TEST_F(Phase1InformationalTest, ClearDeleteAndAuthenticationFailedOnceKeysExist) {
  TRefPointer<C_Phase1Session> clearSender = KeyedSession(kSKEYIDa, false);
  TRefPointer<C_Phase1Session> receiver = KeyedSession(kSKEYIDa);
  const Bytes deletion = WriteDelete(*clearSender);
  EXPECT_EQ(deletion[16], NEXT_PAYLOAD_DELETE);
  EXPECT_EQ(deletion[19] & ISAKMP_FLAG_ENCRYPTION, 0);
  std::string logged;
  // Ignoring counts as success, so only the log and the session's nonzero status show that the
  // delete had no effect.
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

TEST_F(Phase1InformationalTest, NoProposalChosenInTheClear) {
  TRefPointer<C_Phase1Session> sender = KeyedSession(kSKEYIDa, false);
  // Neither side has keys yet, so a clear notify is taken normally. It is logged twice, as an
  // error and in the general line with its type, 14.
  TRefPointer<C_Phase1Session> receiver = KeyedSession(kSKEYIDa, false);
  std::string logged;
  EXPECT_EQ(Deliver(*receiver, WriteNotify(*sender, ISAKMP_NOTIFY_NO_PROPOSAL_CHOSEN), logged), MSUCCESS);
  EXPECT_NE(logged.find("Received error notification: No Proposal Chosen"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Received Notify Message Type=14: No Proposal Chosen DOI=1 Proto=1 (Encrypted=no)"),
            std::string::npos)
      << logged;
}

}  // namespace
