// Two of our engines with an established phase-1 session between them (main mode, pre-shared
// key, messages carried by the test), for the tests of what runs under phase 1: quick mode and
// the transaction exchange.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "engine_test_support.h"
#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/util/ikeevent.h"
#include "record_builders.h"
#include "suite_log.h"
#include "support/eventually.h"

namespace sessionpair {

using namespace enginetest;

// The time TestClock gives the engine. It stands still until a test stores a new value, and SetUp
// puts it back to 1000000, so one test's time does not leak into the next.
inline std::atomic<std::uint64_t> g_now{1000000};
inline std::uint64_t TestClock() { return g_now.load(); }

inline IPAddress Loopback() { return IPAddress(127, 0, 0, 1); }

// Polls in real time, not on the test clock: the default of 3000 means up to 300 sleeps of 10 ms.
// The condition is checked once more after the last sleep, so a change during that sleep still
// counts.
template <class F>
inline bool WaitUntil(F condition, int milliseconds = 3000) {
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Keeps every event the engine posts.
class RecordingEventQueue : public C_EngineEventQueue {
 public:
  // The lock lets the engine push from a pool thread while a test reads the list. Every push
  // succeeds, so the engine never sees a full queue.
  StatusCode Push(RefCountedObject* event) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.emplace_back(event);
    return MSUCCESS;
  }
  // Filters by dynamic type and keeps the order of posting. The events stay in the list, so a
  // second call finds them again, along with newer ones.
  template <class T>
  std::vector<TRefPointer<T>> Of() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<TRefPointer<T>> found;
    for (auto& e : events)
      if (T* t = dynamic_cast<T*>(e.Get())) found.emplace_back(t);
    return found;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return events.size();
  }
  std::mutex mutex;
  std::vector<TRefPointer<RefCountedObject>> events;
};

// The transaction settings of a side and the hook that sees every decrypted message.
struct Phase1Flags {
  bool xauth = false;
  bool modeConfig = false;
  bool contivity = false;
  // Called from MessageReceived for each message; an empty function is skipped.
  std::function<void(const C_ReceivedMessage&)> received;
  StatusCode expiryNotice = MSUCCESS;  // what the manager answers to the session's expiry
};

class PskManager : public TestPhase1Manager {
 public:
  // The flags belong to the test and must outlive the manager. They are read at each call, so a
  // change made after the session exists still takes effect; a null pointer turns every option
  // off.
  explicit PskManager(Phase1Flags* flags = nullptr) : m_flags(flags) {}
  bool XAUTHEnabled() override { return m_flags != nullptr && m_flags->xauth; }
  bool ModeConfigEnabled() override { return m_flags != nullptr && m_flags->modeConfig; }
  bool ContivityInteropEnabled() override { return m_flags != nullptr && m_flags->contivity; }
  StatusCode MessageReceived(const C_ReceivedMessage& message) override {
    if (m_flags != nullptr && m_flags->received) m_flags->received(message);
    return MSUCCESS;
  }
  StatusCode SessionExpired() override { return m_flags != nullptr ? m_flags->expiryNotice : StatusCode(MSUCCESS); }
  StatusCode GetClientVersionText(DynamicByteArray& text) override {
    static const char kVersion[] = "Kestrova VPN 1.0";
    // The size less one leaves the terminating zero out of the version text.
    return text.Assign(ConstByteArray(reinterpret_cast<const std::uint8_t*>(kVersion), sizeof kVersion - 1), false);
  }
  Phase1Flags* m_flags;
  // Offers one proposal of one record. ChooseProposal repeats the same values, and the two must
  // stay equal, or the responder would choose something the initiator never offered.
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    C_SAParametersList one;
    StatusCode status = MSUCCESS;
    one.Append(status, Isakmp(7, 2, 1, 128, 2, 28800, 0));
    proposals.Append(status, one);
    return status;
  }
  // Does not look at the peer's list: the answer is fixed, and fits because both sides of the pair
  // use this manager.
  StatusCode ChooseProposal(const C_ProposalList&, C_SAParametersList& chosen, std::int32_t&) override {
    StatusCode status = MSUCCESS;
    chosen.Append(status, Isakmp(7, 2, 1, 128, 2, 28800, 0));
    return status;
  }
  // Type 5 is ISAKMP's informational exchange, which gets no resends; any other exchange gets
  // three.
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : 3; }
  StatusCode GetOwnIdentity(TRefPointer<C_Identity>& rpIdentity) override {
    StatusCode status = MSUCCESS;
    // Protocol 17 is UDP and 500 the IKE port. Both sides give the same identity, because both
    // ends of the pair are on 127.0.0.1.
    rpIdentity = new C_IdentityIPv4(status, Loopback(), 17, 500);
    return status;
  }
  StatusCode GetPreSharedKey(DynamicByteArray& key) override {
    // Both sides read their key from here, so the hashes of main mode agree; the key is passed on
    // without its terminating zero.
    static const char kKey[] = "quick mode secret";
    return key.Assign(ConstByteArray(reinterpret_cast<const std::uint8_t*>(kKey), sizeof kKey - 1), true);
  }
};

// The policy of one side of quick mode and what its manager recorded.
struct Phase2Policy {
  std::vector<C_SAParameters> proposal;  // the records of our one proposal
  // When false, GetIdentities still succeeds but leaves both pointers as they were.
  bool identities = true;
  bool fixedCPI = false;
  std::uint32_t deadPeerSeconds = 0;
  std::uint32_t retries = 3;  // the quick-mode resends
};

// Belongs to the test and is reached by the manager through a pointer, so it can be read after the
// session is gone. It works both ways: the counts and SA lists are results, while counters,
// collisionSPI and refuseIdentities are answers the test sets beforehand.
struct Phase2Record {
  int commits = 0;
  int expiries = 0;
  std::vector<SADescription> inbound;
  std::vector<SADescription> outbound;
  Phase2SessionCounters counters;
  std::uint32_t collisionSPI = 0xFFFFFFFF;  // the collision check's answer; all ones: unchanged
  std::atomic<int> collisionChecks{0};
  int validations = 0;
  bool validatedCi = false;
  bool validatedCr = false;
  bool refuseIdentities = false;
};

class Phase2Manager : public C_ManagerPhase2Session {
 public:
  Phase2Manager(const Phase2Policy& policy, Phase2Record* record) : m_policy(policy), m_record(record) {}
  // CommitSA uses this pointer without a check, so a quick-mode session has to be set before the
  // first commit; the cast gives null for any other kind of session.
  void SetPhase2Session(C_Phase2Session* session) override { m_session = dynamic_cast<C_QuickModeSession*>(session); }
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    C_SAParametersList one;
    StatusCode status = MSUCCESS;
    // All records go into one list, so several of them form a single proposal and not
    // alternatives.
    for (const C_SAParameters& r : m_policy.proposal) one.Append(status, r);
    proposals.Append(status, one);
    return status;
  }
  // Answers with this side's own policy and does not compare it with the offer. A test can
  // therefore make the two sides disagree by giving Start two different policies.
  StatusCode ChooseProposal(const C_ProposalList&, C_SAParametersList& chosen, std::int32_t&) override {
    StatusCode status = MSUCCESS;
    for (const C_SAParameters& r : m_policy.proposal) chosen.Append(status, r);
    return status;
  }
  // Clears the lists first, so they describe the latest commit while `commits` counts all of them.
  // The entries inbound[i] and outbound[i] come from the same SA index i.
  StatusCode CommitSA() override {
    ++m_record->commits;
    m_record->inbound.clear();
    m_record->outbound.clear();
    for (std::uint32_t i = 0; i < m_session->GetSACount(); ++i) {
      SADescription in{};
      SADescription out{};
      EXPECT_EQ(m_session->GetInboundSA(in, i), MSUCCESS);
      EXPECT_EQ(m_session->GetOutboundSA(out, i), MSUCCESS);
      m_record->inbound.push_back(in);
      m_record->outbound.push_back(out);
    }
    return MSUCCESS;
  }
  StatusCode SessionExpired() override {
    ++m_record->expiries;
    return MSUCCESS;
  }
  StatusCode CheckSPICollision(std::uint8_t (&spi)[4]) override {
    // The post-increment makes the first check the one that can replace the SPI; later checks
    // count but leave it alone. With collisionSPI 0x1234, the first check writes 0x1234 and the
    // second returns the SPI it was given.
    if (m_record->collisionChecks++ == 0 && m_record->collisionSPI != 0xFFFFFFFF) WriteU32(spi, m_record->collisionSPI);
    return MSUCCESS;
  }
  bool UseFixedCPI() override { return m_policy.fixedCPI; }
  std::uint32_t GetRetransmitCount(std::uint32_t exchangeType) override {
    return exchangeType == 5 ? 0 : m_policy.retries;
  }
  std::uint32_t DeadPeerDetectionTimeInSeconds() override { return m_policy.deadPeerSeconds; }
  StatusCode GetIdentities(TRefPointer<C_Identity>& idci, TRefPointer<C_Identity>& idcr) override {
    if (!m_policy.identities) return MSUCCESS;
    StatusCode status = MSUCCESS;
    idci = new C_IdentityIPv4(status, IPAddress(10, 1, 0, 2), 0, 0);
    idcr = new C_IdentityIPv4Subnet(status, IPAddress(10, 2, 0, 0), IPAddress(255, 255, 0, 0), 0, 0);
    return status;
  }
  // Notes whether each identity was present, not what it held, and does so before it answers, so a
  // refusal is recorded too.
  StatusCode ValidateIdentities(C_Identity* idci, C_Identity* idcr) override {
    ++m_record->validations;
    m_record->validatedCi = idci != nullptr;
    m_record->validatedCr = idcr != nullptr;
    return m_record->refuseIdentities ? MERR_FAILED : MSUCCESS;
  }
  StatusCode RefreshCounters(Phase2SessionCounters& counters) override {
    // Hands over the values the test placed in the record, so traffic can be simulated without
    // sending any.
    counters = m_record->counters;
    return MSUCCESS;
  }

 private:
  Phase2Policy m_policy;
  Phase2Record* m_record;
  C_QuickModeSession* m_session = nullptr;
};

// ESP with the transform ID, authentication and key bits; group for PFS.
inline C_SAParameters Esp(std::uint32_t transform, std::uint32_t authentication, std::uint32_t keyBits, std::uint32_t group,
                   std::uint32_t mode = 1) {
  C_SAParameters r = Ipsec(SA_TYPE_ESP, transform, authentication, mode, keyBits, group, 3600, 0);
  // The nonce size is not among the arguments of Ipsec(), so it is set on the finished record.
  r.NonceSize = 16;
  return r;
}

// One engine on the test's clock with two interfaces and a peer on each, the client's and the
// gateway's; the events the engine posts go to a `Queue`.
template <class Queue>
class EnginePairTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The crypto library is set up once per suite, before any engine of its tests exists, and
    // taken down after the last test.
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    s_log.Open();
  }
  static void TearDownTestSuite() {
    s_log.Close();
    mCrypto::CryptoLib::Terminate();
  }
  // A static member of a template exists once per Queue type, so fixtures with different queues
  // each track whether they made the global log.
  static inline SuiteLog s_log;

  void SetUp() override {
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    g_now = 1000000;
    // Installed before the engine is created, so the engine never reads real time. The former
    // clock is kept for TearDown.
    m_oldClock = SetEngineClock(&TestClock);
    ASSERT_EQ(FixedSizeThreadPool::Create(rpPool, 4, 1, 1000), MSUCCESS);
    rpQueue = new Queue();
    ASSERT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
    rpClientInterface = Interface();
    rpGatewayInterface = Interface();
    rpClientPeer = PeerOn(rpClientInterface.Get());
    rpGatewayPeer = PeerOn(rpGatewayInterface.Get());
    // Taken last, so work that runs for the engine's whole life is part of the baseline. With a
    // baseline of 1, a count of 3 tells PoolIdle that two more jobs are not finished.
    m_idleActive = rpPool->GetActiveCount();  // the engine's own loop
  }
  // Waits until the work the sessions handed the pool (each completion queues the expiry of
  // older sessions) has run: the pool's queue is small, and a loaded machine runs it late.
  bool PoolIdle() {
    return kvtest::Eventually([this] { return rpPool->GetActiveCount() <= m_idleActive; });
  }
  void TearDown() override {
    // Releases in the reverse order of creation: peers were built on the interfaces, the
    // interfaces on the engine, and the engine on the pool.
    rpClientPeer.Reset();
    rpGatewayPeer.Reset();
    rpClientInterface.Reset();
    rpGatewayInterface.Reset();
    // TearDown also runs when an ASSERT ended SetUp early, so the engine and the pool may never
    // have been made.
    if (rpEngine) rpEngine->Shutdown();
    rpEngine.Reset();
    if (rpPool) rpPool->Shutdown();
    rpPool.Reset();
    factory.Forget();
    // Put back after the engine and pool have shut down, so none of their work sees time jump from
    // the test's value to the real one.
    SetEngineClock(m_oldClock);
    SocketsCleanup();
  }

  TRefPointer<C_NetworkInterface> Interface() {
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerInterface> apManager(new TestInterfaceManager(&log));
    TRefPointer<C_NetworkInterface> rp = new C_NetworkInterface(status, rpEngine.Get(), apManager, Loopback(), 0, 0, 0);
    // EXPECT is needed here and in PeerOn: ASSERT can only be used in functions that return void.
    EXPECT_EQ(status, MSUCCESS);
    return rp;
  }
  TRefPointer<C_Peer> PeerOn(C_NetworkInterface* networkInterface) {
    TAutoPointer<C_ManagerPeer> apManager(new TestPeerManager(&log));
    StatusCode status = MSUCCESS;
    TRefPointer<C_Peer> rp = new C_Peer(status, networkInterface, apManager, Loopback(), 500);
    EXPECT_EQ(status, MSUCCESS);
    return rp;
  }

  // Declared before the smart pointers and so destroyed after them: the interface and peer
  // managers hold its address.
  ManagerLog log;
  FakeFactory factory;
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<Queue> rpQueue;
  TRefPointer<C_Engine> rpEngine;
  TRefPointer<C_NetworkInterface> rpClientInterface;
  TRefPointer<C_NetworkInterface> rpGatewayInterface;
  TRefPointer<C_Peer> rpClientPeer;
  TRefPointer<C_Peer> rpGatewayPeer;
  EngineClock m_oldClock = nullptr;
  std::int32_t m_idleActive = 0;
};

class SessionPairTest : public EnginePairTest<RecordingEventQueue> {
 protected:
  void SetUp() override {
    EnginePairTest::SetUp();
    // An ASSERT that fails in the base SetUp only leaves that function, so without this check the
    // negotiation would go on with missing peers.
    if (HasFatalFailure()) return;
    NegotiatePhase1();
  }
  void TearDown() override {
    // Quick-mode sessions go before the phase-1 sessions they were built on, and those before the
    // peers that the base class releases.
    client.Reset();
    gateway.Reset();
    p1Client.Reset();
    p1Gateway.Reset();
    EnginePairTest::TearDown();
  }

  // Copies the exchange's current outgoing message, which the test then hands to the other side
  // itself.
  static Bytes Sent(C_Exchange& exchange) { return ToBytes(exchange.Outgoing().Message()); }

  // Runs main mode in memory. The responder's session is created from the initiator's cookie, then
  // six messages go back and forth, each read from one side's outgoing buffer and processed by the
  // other.
  void NegotiatePhase1() {
    TAutoPointer<C_ManagerPhase1Session> apClient(new PskManager(&clientFlags));
    TAutoPointer<C_ManagerPhase1Session> apGateway(new PskManager(&gatewayFlags));
    StatusCode status = MSUCCESS;
    TDynamicString reason;
    ASSERT_EQ(reason.Assign("gateway", 7), MSUCCESS);
    p1Client = new C_Phase1Session(status, rpClientPeer.Get(), apClient, reason, 2, nullptr);
    ASSERT_EQ(status, MSUCCESS);
    p1Gateway = new C_Phase1Session(status, rpGatewayPeer.Get(), apGateway, p1Client->GetInitiatorCookie());
    ASSERT_EQ(status, MSUCCESS);
    C_Phase1Session* from = p1Client.Get();
    C_Phase1Session* to = p1Gateway.Get();
    // The client sends on even turns and the gateway on odd ones, so message 5, the last, goes
    // from the gateway to the client.
    for (int i = 0; i < 6; ++i) {
      const Bytes message = Sent(*from);
      Cookie responder;
      // Bytes 8 to 15 of an ISAKMP header are the responder cookie. It is zero in message 0 and is
      // skipped there; from message 1 on it is set, and the client learns it before it processes
      // the packet.
      std::memcpy(responder.data(), message.data() + 8, 8);
      if (responder != Cookie{}) to->AcceptResponderCookie(responder);
      ASSERT_EQ(to->ProcessPacket(View(message)), MSUCCESS) << "message " << i;
      std::swap(from, to);
    }
    // State 33 is the finished state, and quick mode can start only when both sides have reached
    // it.
    ASSERT_EQ(p1Client->State().GetState(), 33u);
    ASSERT_EQ(p1Gateway->State().GetState(), 33u);
  }

  // The initiator's first message, then a responder for its message ID.
  void Start(const Phase2Policy& ours, const Phase2Policy& theirs) {
    TAutoPointer<C_ManagerPhase2Session> apClient(new Phase2Manager(ours, &clientRecord));
    TAutoPointer<C_ManagerPhase2Session> apGateway(new Phase2Manager(theirs, &gatewayRecord));
    StatusCode status = MSUCCESS;
    TDynamicString reason;
    ASSERT_EQ(reason.Assign("tunnel", 6), MSUCCESS);
    client = new C_QuickModeSession(status, p1Client.Get(), apClient, reason, C_FiveTupleSelector());
    ASSERT_EQ(status, MSUCCESS);
    // The message ID tells quick modes under one phase 1 apart, so the responder has to be created
    // with the ID the client chose.
    gateway = new C_QuickModeSession(status, p1Gateway.Get(), apGateway, client->GetMessageID());
    ASSERT_EQ(status, MSUCCESS);
  }
  // QM1, QM2, QM3; the flags of QM2 and QM3 changed by the test when asked.
  void Run(std::uint8_t qm2Flags = 0, std::uint8_t qm3Flags = 0) {
    // Start must have run: in state 30 the client has QM1 ready and waits for QM2.
    ASSERT_EQ(client->State().GetState(), 30u);
    ASSERT_EQ(gateway->ProcessMessage(View(Sent(*client))), MSUCCESS);
    ASSERT_EQ(gateway->State().GetState(), 32u);
    Bytes qm2 = Sent(*gateway);
    // Byte 19 is the flags field of the ISAKMP header, which is not encrypted, so a bit can be
    // added to a finished message. For example, 0x02 sets the commit bit. The bits are ORed in, so
    // the encryption bit stays.
    qm2[19] |= qm2Flags;
    ASSERT_EQ(client->ProcessMessage(View(qm2)), MSUCCESS);
    Bytes qm3 = Sent(*client);
    qm3[19] |= qm3Flags;
    // The end states are left for the test to check, because the flags can change them.
    ASSERT_EQ(gateway->ProcessMessage(View(qm3)), MSUCCESS);
  }

  // The phase-1 managers hold pointers to these two, so a test can set them before or after the
  // negotiation.
  Phase1Flags clientFlags;
  Phase1Flags gatewayFlags;
  TRefPointer<C_Phase1Session> p1Client;
  TRefPointer<C_Phase1Session> p1Gateway;
  TRefPointer<C_QuickModeSession> client;
  TRefPointer<C_QuickModeSession> gateway;
  Phase2Record clientRecord;
  Phase2Record gatewayRecord;
};


}  // namespace sessionpair
