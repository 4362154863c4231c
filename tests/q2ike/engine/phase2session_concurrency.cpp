// Quick mode under concurrent use: two of our engines, each with its own thread pool and listen
// loop on loopback, share one phase-1 session on which both sides start many quick-mode
// negotiations at once, while other threads run the engines' timed walk (retransmissions, the
// no-progress check, the dead-peer check), expire established sessions with and without a work
// item, retire older bundles and send deletes. On a second phase-1 session our side runs XAUTH,
// on the first mode config, the user's answers arriving from a thread of their own as the RPC's
// would.
// Every negotiation must end committed or failed, every session must leave its list, and under
// ThreadSanitizer (and AddressSanitizer) nothing may race, deadlock or leak.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase2/modeconfigprocessors.h"
#include "q2ike/engine/phase2/modeconfigtransaction.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ikeevent.h"
#include "engine_fakes.h"
#include "loopback_engines.h"
#include "psk_phase1_manager.h"
#include "record_builders.h"

namespace {

using namespace enginetest;

using Clock = std::chrono::steady_clock;

// What the phase-2 managers of one side saw.
struct Recorder {
  std::atomic<int> live{0};      // manager objects alive (one per phase-2 session)
  std::atomic<int> made{0};
  std::atomic<int> commits{0};
  std::atomic<int> badCommits{0};
  std::atomic<int> doubleCommits{0};
  std::atomic<int> expiries{0};
  // Established sessions of a dead peer, and those the dead-peer check ended.
  std::atomic<int> deadPeerCommits{0};
  std::atomic<int> deadPeerExpiries{0};
  // The transaction messages the side received: attribute message type and message ID.
  std::mutex mutex;
  std::vector<std::pair<std::uint8_t, std::uint32_t>> transactions;
  bool Received(std::uint8_t type, std::uint32_t* messageId = nullptr) {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [t, id] : transactions)
      if (t == type) {
        if (messageId != nullptr) *messageId = id;
        return true;
      }
    return false;
  }
  std::string Sequence() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string text;
    for (auto& [t, id] : transactions) text += std::to_string(t) + "/" + std::to_string(id & 0xFF) + " ";
    return text;
  }
};

// The traffic of a negotiation: the group picks the phase-2 identities (sessions of one group
// retire each other's older bundles); some sessions see no inbound packets (the dead-peer check).
class QmRequest : public C_NegotiationRequest {
 public:
  QmRequest(std::string phase1, std::string phase2, int identityGroup, bool withPFS, bool peerDead)
      : m_phase1(std::move(phase1)), m_phase2(std::move(phase2)), group(identityGroup), pfs(withPFS), deadPeer(peerDead) {}
  StatusCode GetPhase1ReasonText(TDynamicString& reason) override {
    return reason.Assign(m_phase1.data(), static_cast<std::uint32_t>(m_phase1.size()));
  }
  StatusCode GetPhase2ReasonText(TDynamicString& reason) override {
    return reason.Assign(m_phase2.data(), static_cast<std::uint32_t>(m_phase2.size()));
  }

 private:
  std::string m_phase1;
  std::string m_phase2;

 public:
  const int group;
  const bool pfs;
  const bool deadPeer;
};

C_SAParameters Esp(std::uint32_t group) {
  C_SAParameters r = Ipsec(SA_TYPE_ESP, 12, 3, 1, 128, group, 3600, 0);
  r.NonceSize = 16;
  return r;
}

class QmManager : public C_ManagerPhase2Session {
 public:
  // Without a request: the responder's manager, which takes the peer's first proposal.
  QmManager(Recorder* recorder, const QmRequest* request)
      : m_recorder(recorder),
        m_initiator(request != nullptr),
        m_group(request != nullptr ? request->group : 0),
        m_pfs(request != nullptr && request->pfs),
        m_deadPeer(request != nullptr && request->deadPeer) {
    ++m_recorder->live;
    ++m_recorder->made;
  }
  ~QmManager() override { --m_recorder->live; }
  void SetPhase2Session(C_Phase2Session* session) override { m_session = dynamic_cast<C_QuickModeSession*>(session); }
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    C_SAParametersList one;
    StatusCode status = MSUCCESS;
    one.Append(status, Esp(m_pfs ? 2 : 0));
    proposals.Append(status, one);
    return status;
  }
  StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen, std::int32_t& notify) override {
    if (peers.IsEmpty()) {
      notify = 14;
      return MERR_NOT_FOUND;
    }
    return chosen.Assign(*peers.Begin());
  }
  std::uint32_t GetRetransmitInterval() override { return 100; }
  std::uint32_t GetNoProgressTimeout() override { return 2500; }
  StatusCode SessionExpired() override {
    ++m_recorder->expiries;
    if (m_deadPeer && m_committed.load()) ++m_recorder->deadPeerExpiries;
    return MSUCCESS;
  }
  // Runs under the session's lock: the records are read back as the packet engine's installer would.
  StatusCode CommitSA() override {
    if (m_committed.exchange(true)) ++m_recorder->doubleCommits;
    SADescription in{};
    SADescription out{};
    const bool wellFormed = m_session != nullptr && m_session->GetSACount() == 1 &&
                            m_session->GetInboundSA(in, 0) == MSUCCESS && m_session->GetOutboundSA(out, 0) == MSUCCESS &&
                            in.index.spi == ReadU32(m_session->OwnSPI()) && in.index.spi >= 256 &&
                            out.index.spi >= 256 && in.ipsec.authentication_key_length == 20 &&
                            std::memcmp(in.ipsec.authentication_key, out.ipsec.authentication_key, 20) != 0;
    if (!wellFormed) ++m_recorder->badCommits;
    ++m_recorder->commits;
    if (m_deadPeer) ++m_recorder->deadPeerCommits;
    return MSUCCESS;
  }
  std::uint32_t DeadPeerDetectionTimeInSeconds() override { return m_deadPeer ? 1 : 0; }
  // Outbound packets keep rising; inbound ones only where the peer is alive.
  StatusCode RefreshCounters(Phase2SessionCounters& counters) override {
    const std::uint64_t sent = ++m_packets;
    counters.x2 = sent;
    counters.x5 = m_deadPeer ? 7 : sent;
    return MSUCCESS;
  }
  StatusCode GetIdentities(TRefPointer<C_Identity>& idci, TRefPointer<C_Identity>& idcr) override {
    if (!m_initiator) return MSUCCESS;
    StatusCode status = MSUCCESS;
    const std::uint8_t g = static_cast<std::uint8_t>(m_group);
    idci = new C_IdentityIPv4(status, IPAddress(10, 1, 0, g), 0, 0);
    idcr = new C_IdentityIPv4Subnet(status, IPAddress(10, 2, g, 0), IPAddress(255, 255, 255, 0), 0, 0);
    return status;
  }
  bool Committed() const { return m_committed.load(); }
  bool DeadPeer() const { return m_deadPeer; }

 private:
  Recorder* m_recorder;
  const bool m_initiator;
  const int m_group;
  const bool m_pfs;
  const bool m_deadPeer;
  C_QuickModeSession* m_session = nullptr;
  std::atomic<bool> m_committed{false};
  std::atomic<std::uint64_t> m_packets{0};
};

// Phase 1 with a pre-shared key; XAUTH and mode config for the phase-1 reason "xauth".
class QmPhase1Manager : public PskPhase1Manager<> {
 public:
  QmPhase1Manager(Recorder* recorder, bool xauth, bool modeConfig)
      : PskPhase1Manager(Record(), "quick mode storm"), m_recorder(recorder), m_xauth(xauth), m_modeConfig(modeConfig) {}
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest* request,
                                             TAutoPointer<C_ManagerPhase2Session>& apSession) override {
    apSession = new QmManager(m_recorder, dynamic_cast<QmRequest*>(request));
    return MSUCCESS;
  }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : 4; }
  // Phase 1 and the transactions resend slowly: a late repeat of an earlier transaction message,
  // taken out of order on the pool after the answer, ends the transaction (and phase 1) on the
  // side that takes it.
  std::uint32_t GetRetransmitInterval() override { return 1000; }
  StatusCode MessageReceived(const C_ReceivedMessage& message) override {
    ConstByteArray payload;
    if (message.Bytes().Size() < 28 || message.Bytes().Data()[18] != EXCHANGE_TRANSACTION ||
        message.FindPayload(NEXT_PAYLOAD_ATTRIBUTE, payload) < 0)
      return MSUCCESS;
    StatusCode status = MSUCCESS;
    C_AttributePayload attributes(status, payload);
    if (status < 0) return MSUCCESS;
    std::lock_guard<std::mutex> lock(m_recorder->mutex);
    m_recorder->transactions.emplace_back(attributes.Type(), ReadU32(message.Bytes().Data() + 20));
    return MSUCCESS;
  }
  bool XAUTHEnabled() override { return m_xauth; }
  bool ModeConfigEnabled() override { return m_modeConfig; }
  static C_SAParameters Record() { return Isakmp(7, 2, 1, 128, 2, 28800, 0); }

 private:
  Recorder* m_recorder;
  bool m_xauth;
  bool m_modeConfig;
};

class QmPeerManager : public C_ManagerPeer {
 public:
  explicit QmPeerManager(Recorder* recorder) : m_recorder(recorder) {}
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest* request,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    // Our side: XAUTH on the phase 1 of the reason "xauth", mode config (pushed by the gateway)
    // on the one of "storm"; the gateway's side (no request) runs no transactions of its own.
    TDynamicString reason;
    std::string text;
    if (request != nullptr && request->GetPhase1ReasonText(reason) >= 0) text.assign(reason.GetBuffer(), reason.Length());
    apSession = new QmPhase1Manager(m_recorder, text == "xauth", text == "storm");
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
  // Two bundles of one pair of identities are kept; the older goes at once.
  std::uint32_t GetPhase2KeepCount() override { return 2; }
  std::uint64_t GetPhase2MinimumAge() override { return 0; }

 private:
  Recorder* m_recorder;
};

using QmInterfaceManager = PeerInterfaceManager<QmPeerManager, Recorder>;

// Counts the events and lets them go (they hold the sessions), except the attribute lists,
// which wait for the user.
class QmEventQueue : public C_EngineEventQueue {
 public:
  StatusCode Push(RefCountedObject* event) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (auto* list = dynamic_cast<C_AttributeListEvent*>(event)) {
      lists.emplace_back(list);
    } else if (dynamic_cast<C_Phase2SessionCompleteEvent*>(event) != nullptr) {
      ++phase2Complete;
    } else if (dynamic_cast<C_XAuthCompleteEvent*>(event) != nullptr) {
      ++xauthComplete;
    } else if (dynamic_cast<C_XAuthFailedEvent*>(event) != nullptr) {
      ++xauthFailed;
    }
    return MSUCCESS;
  }
  TRefPointer<C_AttributeListEvent> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    TRefPointer<C_AttributeListEvent> rp;
    if (!lists.empty()) {
      rp = lists.front();
      lists.pop_front();
    }
    return rp;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    lists.clear();
  }
  std::mutex mutex;
  std::deque<TRefPointer<C_AttributeListEvent>> lists;
  int phase2Complete = 0;
  int xauthComplete = 0;
  int xauthFailed = 0;
};

struct Side {
  Recorder recorder;
  C_Phase1SessionFactory factory;
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<QmEventQueue> rpQueue = new QmEventQueue();
  TRefPointer<C_Engine> rpEngine;
  TRefPointer<C_NetworkInterface> rpInterface;

  explicit Side(const IPAddress& address) {
    EXPECT_EQ(FixedSizeThreadPool::Create(rpPool, 32, 2, 1000), MSUCCESS);
    EXPECT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
    TAutoPointer<C_ManagerInterface> apManager(new QmInterfaceManager(&recorder));
    EXPECT_EQ(rpEngine->CreateNetworkInterface(rpInterface, apManager, address, 500, 4500, 4502), MSUCCESS);
  }
  ~Side() {
    rpQueue->Clear();
    rpInterface.Reset();
    rpEngine->Shutdown();
    rpEngine->WaitForCleanupOfNetworkInterfaces();
    rpEngine.Reset();
    rpPool->Shutdown();
  }
  TRefPointer<C_Peer> Peer() {
    TRefPointer<C_Peer> rpPeer;
    rpInterface->GetNextPeer(rpPeer, nullptr);
    return rpPeer;
  }
  // The established phase-1 session of the reason text, or null.
  TRefPointer<C_Phase1Session> Phase1(const char* reason, bool responder = false) {
    TRefPointer<C_Peer> rpPeer = Peer();
    if (!rpPeer) return {};
    TRefPointer<C_Phase1SessionBase> rpSession;
    TRefPointer<C_Phase1SessionBase> rpNext;
    while (rpPeer->GetNextPhase1Session(rpNext, rpSession.Get()) >= 0) {
      rpSession = rpNext;
      auto* session = static_cast<C_Phase1Session*>(rpSession.Get());
      if (!session->IsEstablished()) continue;
      const TConstString& text = session->GetReasonText();
      if (responder || (text.Length() == std::strlen(reason) && std::memcmp(text.GetBuffer(), reason, text.Length()) == 0))
        return TRefPointer<C_Phase1Session>(session);
    }
    return {};
  }
  static std::vector<TRefPointer<C_QuickModeSession>> Phase2Sessions(C_Phase1Session* phase1) {
    std::vector<TRefPointer<C_QuickModeSession>> out;
    TRefPointer<C_Phase2Session> rpSession;
    TRefPointer<C_Phase2Session> rpNext;
    while (phase1->m_apPhase2Sessions->GetNextSession(rpNext, rpSession.Get()) >= 0) {
      rpSession = rpNext;
      out.emplace_back(static_cast<C_QuickModeSession*>(rpSession.Get()));
    }
    return out;
  }
};

void Add(mTList<C_ModeConfigAttribute>& list, std::uint16_t type, const std::vector<std::uint8_t>& value) {
  StatusCode status = MSUCCESS;
  TRefPointer<C_ModeConfigAttribute> rp =
      new C_ModeConfigVariableAttribute(status, type, ConstByteArray(value.data(), static_cast<std::uint32_t>(value.size())));
  list.Append(rp);
}

void Add(mTList<C_ModeConfigAttribute>& list, std::uint16_t type, std::uint16_t value) {
  TRefPointer<C_ModeConfigAttribute> rp = new C_ModeConfigBasicAttribute(type, value);
  list.Append(rp);
}

std::vector<std::uint8_t> Text(const char* text) { return std::vector<std::uint8_t>(text, text + std::strlen(text)); }

template <class F>
bool WaitFor(F condition, int milliseconds) {
  const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

void RunStorm();

TEST(Phase2SessionConcurrencyTest, QuickModeStormWithExpiryDeletesAndUserAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with port 500 twice";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 is missing";
  InNetworkNamespace("kvqmc", [] { RunStorm(); });
}

bool Negotiating(C_QuickModeSession* session) {
  const std::uint32_t state = session->State().GetState();
  return state != STATE_DEAD && state != STATE_DONE;
}

void RunStorm() {
  WithEngineRuntime([] {
    Side gateway(IPAddress(127, 0, 0, 1));
    Side client(IPAddress(127, 0, 0, 2));
    ASSERT_TRUE(gateway.rpInterface);
    ASSERT_TRUE(client.rpInterface);
    Side* sides[2] = {&client, &gateway};

    std::atomic<bool> stopTimedWork{false};
    std::vector<std::thread> timedWork;
    for (Side* side : sides) {
      timedWork.emplace_back([&stopTimedWork, side] {
        while (!stopTimedWork.load()) {
          side->rpEngine->DoTimedWork(EngineNow());
          std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
      });
    }

    // Phase 1 for the quick-mode storm.
    const auto begin = Clock::now();
    TRefPointer<QmRequest> rpPhase1Request = new QmRequest("storm", "", 0, false, false);
    ASSERT_EQ(client.rpInterface->NegotiatePhase1SA(rpPhase1Request.Get(), IPAddress(127, 0, 0, 1), 500, 2), MSUCCESS);
    TRefPointer<C_Phase1Session> rpClientPhase1;
    TRefPointer<C_Phase1Session> rpGatewayPhase1;
    ASSERT_TRUE(WaitFor([&] { return (rpClientPhase1 = client.Phase1("storm")).Get() != nullptr; }, 5000));
    ASSERT_TRUE(WaitFor([&] { return (rpGatewayPhase1 = gateway.Phase1("", true)).Get() != nullptr; }, 5000));
    C_Phase1Session* phase1s[2] = {rpClientPhase1.Get(), rpGatewayPhase1.Get()};
    const auto phase1At = Clock::now();

    // XAUTH on a second phase-1 session while the storm runs on the first, then mode config
    // pushed on the first. The gateway's part is played here under the gateway session's lock
    // (our engine's transaction object keeps one IV chain, of the last message ID, so it plays a
    // gateway only for exchanges whose messages cannot cross); the user's answers come from a
    // thread of their own through the engine, as the RPC's would; then quick mode runs on the
    // second session too.
    TRefPointer<QmRequest> rpXAUTHRequest = new QmRequest("xauth", "", 0, false, false);
    ASSERT_EQ(client.rpInterface->NegotiatePhase1SA(rpXAUTHRequest.Get(), IPAddress(127, 0, 0, 1), 500, 2), MSUCCESS);
    std::atomic<bool> stopUser{false};
    std::thread user([&] {
      while (!stopUser.load()) {
        TRefPointer<C_AttributeListEvent> rpAsked = client.rpQueue->Take();
        if (!rpAsked) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          continue;
        }
        const C_AttributeListEvent& asked = *rpAsked;
        mTList<C_ModeConfigAttribute> answer;
        if (asked.IsXAuthRequest()) {
          Add(answer, XAUTH_USER_NAME, Text("alice"));
          Add(answer, XAUTH_USER_PASSWORD, Text("storm-password"));
        } else {
          // The configuration is taken: its types are acknowledged.
          for (auto it = asked.Attributes().Begin(); it; ++it) Add(answer, (*it)->AttributeType(), std::vector<std::uint8_t>{});
        }
        StatusCode status = MSUCCESS;
        TRefPointer<C_AttributeListEvent> rpAnswer = new C_AttributeListEvent(
            status, asked.LocalAddress(), asked.PeerAddress(), asked.PeerPort(), asked.InitiatorCookie(),
            asked.ResponderCookie(), asked.MessageId(), asked.Identifier(), answer, false, asked.IsXAuthRequest());
        if (status >= 0) client.rpEngine->XAUTHAttributeListEventFromUser(rpAnswer.Get());
      }
    });
    TRefPointer<C_Phase1Session> rpClientXAUTH;
    TRefPointer<C_Phase1Session> rpGatewayXAUTH;
    std::atomic<int> xauthStep{0};
    std::atomic<const char*> xauthStop{""};
    std::thread gatewayOperator([&] {
      if (!WaitFor([&] { return (rpClientXAUTH = client.Phase1("xauth")).Get() != nullptr; }, 5000)) return;
      if (!WaitFor(
              [&] {
                TRefPointer<C_Peer> rpPeer = gateway.Peer();
                TRefPointer<C_Phase1SessionBase> rpSession;
                TRefPointer<C_Phase1SessionBase> rpNext;
                while (rpPeer->GetNextPhase1Session(rpNext, rpSession.Get()) >= 0) {
                  rpSession = rpNext;
                  if (rpSession.Get() != rpGatewayPhase1.Get() && rpSession->IsEstablished())
                    rpGatewayXAUTH = static_cast<C_Phase1Session*>(rpSession.Get());
                }
                return rpGatewayXAUTH.Get() != nullptr;
              },
              5000))
        return;
      C_Phase1Session* gatewaySession = rpGatewayXAUTH.Get();
      auto send = [&](std::uint8_t type, std::uint32_t messageId, const mTList<C_ModeConfigAttribute>& list) {
        std::uint8_t id[4];
        WriteU32(id, messageId);
        SyncLock lock(gatewaySession->Lock());
        return gatewaySession->m_rpTransaction->SendMessage(type, id, 0x1234, list);
      };
      // Our side's answer ends the resends of the gateway's message.
      auto answered = [&](std::uint8_t type, std::uint32_t* messageId = nullptr) {
        const bool ok = WaitFor([&] { return gateway.recorder.Received(type, messageId); }, 5000);
        SyncLock lock(gatewaySession->Lock());
        gatewaySession->Outgoing().StopRetransmission();
        return ok;
      };
      mTList<C_ModeConfigAttribute> request;
      Add(request, XAUTH_TYPE, std::uint16_t{0});
      Add(request, XAUTH_USER_NAME, std::vector<std::uint8_t>{});
      Add(request, XAUTH_USER_PASSWORD, std::vector<std::uint8_t>{});
      if (send(MODECONFIG_REQUEST, 0x51000001, request) < 0 || !answered(MODECONFIG_REPLY)) return;
      xauthStep = 1;
      mTList<C_ModeConfigAttribute> set;
      Add(set, XAUTH_STATUS, std::uint16_t{1});
      // The ACK is not resent when the SET is (a lost one is not waited for): the client's state
      // tells that the SET arrived.
      if (send(MODECONFIG_SET, 0x51000002, set) < 0) return;
      const bool succeeded = WaitFor(
          [&] { return rpClientXAUTH->m_rpTransaction->GetState() == MODECONFIG_XAUTH_SUCCEEDED; }, 5000);
      {
        SyncLock lock(gatewaySession->Lock());
        gatewaySession->Outgoing().StopRetransmission();
      }
      if (!succeeded) return;
      xauthStep = 2;
      // Mode config pushed by the gateway on the storm's phase 1, in the middle of its quick modes;
      // the user's answer makes our side acknowledge it.
      C_Phase1Session* stormSession = rpGatewayPhase1.Get();
      mTList<C_ModeConfigAttribute> push;
      Add(push, 1, std::vector<std::uint8_t>{10, 77, 0, 2});
      Add(push, 2, std::vector<std::uint8_t>{255, 255, 255, 0});
      Add(push, 3, std::vector<std::uint8_t>{10, 77, 0, 53});
      {
        std::uint8_t id[4];
        WriteU32(id, 0x51000003);
        SyncLock lock(stormSession->Lock());
        if (stormSession->m_rpTransaction->SendMessage(MODECONFIG_SET, id, 0x4321, push) < 0) {
          xauthStop = "the SET could not be sent";
          return;
        }
      }
      const bool done =
          WaitFor([&] { return rpClientPhase1->m_rpTransaction->GetState() == MODECONFIG_DONE; }, 5000);
      {
        SyncLock lock(stormSession->Lock());
        stormSession->Outgoing().StopRetransmission();
      }
      if (!done) {
        xauthStop = "mode config did not end";
        return;
      }
      xauthStep = 3;
      for (int n = 0; n < 3; ++n) {
        TRefPointer<QmRequest> rpRequest = new QmRequest("xauth", "x" + std::to_string(n), 50 + n, n == 1, false);
        if (rpClientXAUTH->NegotiatePhase2SA(rpRequest.Get()) >= 0) ++xauthStep;
      }
    });

    // Both sides start negotiations at once, from several threads each.
    constexpr int kThreadsPerSide = 3;
    constexpr int kNegotiationsPerThread = 6;
    std::atomic<int> started{0};
    std::atomic<bool> stopExpiry{false};
    std::vector<std::thread> initiators;
    for (int s = 0; s < 2; ++s) {
      for (int t = 0; t < kThreadsPerSide; ++t) {
        initiators.emplace_back([&, s, t] {
          for (int n = 0; n < kNegotiationsPerThread; ++n) {
            const int index = t * kNegotiationsPerThread + n;
            const std::string reason = std::string(s == 0 ? "c" : "g") + std::to_string(index);
            // The sessions of a dead peer have identities of their own: only the dead-peer
            // check ends them.
            const bool deadPeer = s == 0 && index % 5 == 2;
            TRefPointer<QmRequest> rpRequest =
                new QmRequest("storm", reason, deadPeer ? 100 + index : 1 + index % 3, index % 4 == 1, deadPeer);
            if (phase1s[s]->NegotiatePhase2SA(rpRequest.Get()) >= 0) ++started;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        });
      }
    }
    // Expiry from the outside: with the delete from a work item, with the delete sent at once,
    // and the retirement of older bundles.
    std::vector<std::thread> expirers;
    for (int s = 0; s < 2; ++s) {
      expirers.emplace_back([&, s] {
        std::mt19937 random(static_cast<unsigned>(s + 7));
        TRefPointer<C_Peer> rpPeer = sides[s]->Peer();
        while (!stopExpiry.load()) {
          for (auto& session : Side::Phase2Sessions(phase1s[s])) {
            const auto* manager = static_cast<const QmManager*>(session->m_apManager.Get());
            if (manager != nullptr && manager->DeadPeer()) continue;
            const unsigned pick = random() % 12;
            if (pick == 0 && session->IsEstablished()) {
              session->Expire();
            } else if (pick == 1 && session->IsEstablished()) {
              session->ExpireNow();
            } else if (pick == 2) {
              // The identities change while the session negotiates: read under its lock.
              TRefPointer<C_Identity> rpIDci;
              TRefPointer<C_Identity> rpIDcr;
              {
                SyncLock lock(session->Lock());
                rpIDci = session->InitiatorIdentity();
                rpIDcr = session->ResponderIdentity();
              }
              ExpireOldPhase2Sessions(rpPeer.Get(), rpIDci.Get(), rpIDcr.Get());
            } else if (pick == 3) {
              // The service's queries.
              Phase2SessionStatistics statistics;
              session->GetStatistics(statistics);
              SessionInfo info;
              session->GetSessionInfo(info);
              SADescription record{};
              session->GetInboundSA(record, 0);
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
      });
    }
    for (auto& thread : initiators) thread.join();
    gatewayOperator.join();
    const auto stormEnd = Clock::now();
    EXPECT_EQ(xauthStep.load(), 6) << "XAUTH on the second phase 1, mode config on the first, three quick modes on the second: " << xauthStop.load()
                                   << "; transaction messages taken by our side " << client.recorder.Sequence()
                                   << ", by the gateway " << gateway.recorder.Sequence() << "; phase-1 states "
                                   << (rpClientXAUTH ? rpClientXAUTH->State().GetState() : 99) << " "
                                   << (rpGatewayXAUTH ? rpGatewayXAUTH->State().GetState() : 99);
    {
      std::lock_guard<std::mutex> lock(client.rpQueue->mutex);
      EXPECT_EQ(client.rpQueue->xauthComplete, 1);
      EXPECT_EQ(client.rpQueue->xauthFailed, 0);
    }
    stopUser = true;
    user.join();
    std::vector<C_Phase1Session*> all = {rpClientPhase1.Get(), rpGatewayPhase1.Get()};
    for (C_Phase1Session* phase1 : {rpClientXAUTH.Get(), rpGatewayXAUTH.Get()})
      if (phase1 != nullptr) all.push_back(phase1);
    // Let the storm run out: every negotiation is committed or has failed.
    const bool settled = WaitFor(
        [&] {
          for (C_Phase1Session* phase1 : all)
            for (auto& session : Side::Phase2Sessions(phase1))
              if (Negotiating(session.Get())) return false;
          return true;
        },
        8000);
    const auto settledAt = Clock::now();
    stopExpiry = true;
    for (auto& thread : expirers) thread.join();
    EXPECT_TRUE(settled) << "a quick-mode negotiation neither committed nor failed";
    // The dead-peer check (one second without inbound packets while outbound ones rise) ends
    // the dead peer's sessions with a delete.
    EXPECT_GT(client.recorder.deadPeerCommits.load(), 0);
    EXPECT_TRUE(WaitFor([&] { return client.recorder.deadPeerExpiries.load() == client.recorder.deadPeerCommits.load(); },
                        4000))
        << client.recorder.deadPeerExpiries.load() << " of " << client.recorder.deadPeerCommits.load();
    EXPECT_EQ(started.load(), 2 * kThreadsPerSide * kNegotiationsPerThread);
    for (Side* side : sides) {
      EXPECT_GT(side->recorder.commits.load(), 0);
      EXPECT_EQ(side->recorder.badCommits.load(), 0);
      EXPECT_EQ(side->recorder.doubleCommits.load(), 0);
    }
    // Every established session has committed exactly once.
    for (C_Phase1Session* phase1 : all)
      for (auto& session : Side::Phase2Sessions(phase1)) {
        if (!session->IsEstablished()) continue;
        SyncLock lock(session->Lock());
        EXPECT_TRUE(static_cast<QmManager*>(session->m_apManager.Get())->Committed());
      }

    // Everything goes: the phase-2 sessions with their deletes, then phase 1, so that no late
    // message of the storm starts a responder any more, then what such a message started. The
    // sessions leave their lists at the next visits.
    auto listsEmpty = [&] {
      for (C_Phase1Session* phase1 : all)
        if (phase1->GetPhase2SessionCount() != 0) return false;
      return true;
    };
    const auto expiryAt = Clock::now();
    for (C_Phase1Session* phase1 : all) phase1->ExpirePhase2Sessions();
    WaitFor(listsEmpty, 2000);
    const auto firstEmpty = Clock::now();
    for (C_Phase1Session* phase1 : all) phase1->Expire();
    for (C_Phase1Session* phase1 : all) phase1->ExpirePhase2Sessions();
    const bool emptied = WaitFor(
        [&] {
          if (!listsEmpty()) return false;
          for (Side* side : sides)
            if (side->recorder.live.load() != 0) return false;
          return true;
        },
        5000);
    EXPECT_TRUE(emptied) << "phase-2 sessions left in the lists: " << rpClientPhase1->GetPhase2SessionCount() << " "
                         << rpGatewayPhase1->GetPhase2SessionCount();
    const auto emptiedAt = Clock::now();
    auto ms = [](Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); };
    std::printf("phase 1 %ld ms, storm %ld ms, settled %ld ms after the last start, lists empty %ld ms after the expiry\n",
                ms(phase1At - begin), ms(stormEnd - phase1At), ms(settledAt - stormEnd), ms(emptiedAt - expiryAt));
    std::printf("dead peer wait %ld ms, first emptying %ld ms\n", ms(expiryAt - settledAt), ms(firstEmpty - expiryAt));
    rpClientPhase1.Reset();
    rpGatewayPhase1.Reset();
    rpClientXAUTH.Reset();
    rpGatewayXAUTH.Reset();
    stopTimedWork = true;
    for (auto& thread : timedWork) thread.join();
    for (Side* side : sides) {
      std::printf("side %s: %d sessions, %d commits, %d expiries, %d completion events\n",
                  side == &client ? "client" : "gateway", side->recorder.made.load(), side->recorder.commits.load(),
                  side->recorder.expiries.load(), side->rpQueue->phase2Complete);
      EXPECT_EQ(side->recorder.live.load(), 0) << "every phase-2 session is gone";
    }
  });
}

}  // namespace
