// Quick mode under concurrent use: two of our engines, each with its own thread pool and listen
// loop on loopback, share one phase-1 session on which both sides start many quick-mode
// negotiations at once, while other threads run the engines' timed walk (retransmissions, the
// no-progress check, the dead-peer check), expire established sessions with and without a work
// item, retire older bundles and send deletes. On a second phase-1 session our side runs XAUTH
// and mode config, the user's answers arriving from a thread of their own as the RPC's would.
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
#include "q2ike/engine/modeconfigprocessors.h"
#include "q2ike/engine/modeconfigtransaction.h"
#include "q2ike/engine/phase1session.h"
#include "q2ike/engine/phase2session.h"
#include "q2ike/engine/proposalmatch.h"
#include "q2ike/engine/sapayload.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ikeevent.h"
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

class QmManager : public C_ManagerQ2Phase2Session {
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
class QmPhase1Manager : public C_ManagerQ2Phase1Session {
 public:
  QmPhase1Manager(Recorder* recorder, bool transactions) : m_recorder(recorder), m_transactions(transactions) {}
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest* request,
                                             TAutoPointer<C_ManagerQ2Phase2Session>& apSession) override {
    apSession = new QmManager(m_recorder, dynamic_cast<QmRequest*>(request));
    return MSUCCESS;
  }
  StatusCode GetProposalList(std::int32_t&, C_ProposalList& proposals) override {
    C_SAParametersList one;
    StatusCode status = MSUCCESS;
    one.Append(status, Record());
    proposals.Append(status, one);
    return status;
  }
  StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen, std::int32_t& notify) override {
    for (auto proposal = peers.Begin(); proposal; ++proposal)
      if (!proposal->IsEmpty() && TransformsEqual(*proposal->Begin(), Record())) {
        StatusCode status = MSUCCESS;
        chosen.Append(status, *proposal->Begin());
        return status;
      }
    notify = 14;
    return MERR_NOT_FOUND;
  }
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : 4; }
  std::uint32_t GetRetransmitInterval() override { return 150; }
  StatusCode GetOwnIdentity(TRefPointer<C_Identity>& rpIdentity) override {
    StatusCode status = MSUCCESS;
    rpIdentity = new C_IdentityIPv4(status, IPAddress(127, 0, 0, 1), 0, 0);
    return status;
  }
  StatusCode GetPreSharedKey(DynamicByteArray& key) override {
    static const std::uint8_t secret[] = "quick mode storm";
    return key.Assign(ConstByteArray(secret, sizeof secret - 1), true);
  }
  bool XAUTHEnabled() override { return m_transactions; }
  bool ModeConfigEnabled() override { return m_transactions; }
  static C_SAParameters Record() { return Isakmp(7, 2, 1, 128, 2, 28800, 0); }

 private:
  Recorder* m_recorder;
  bool m_transactions;
};

class QmPeerManager : public C_ManagerQ2Peer {
 public:
  explicit QmPeerManager(Recorder* recorder) : m_recorder(recorder) {}
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest* request,
                                             TAutoPointer<C_ManagerQ2Phase1Session>& apSession) override {
    TDynamicString reason;
    const bool transactions = request != nullptr && request->GetPhase1ReasonText(reason) >= 0 && reason.Length() == 5 &&
                              std::memcmp(reason.GetBuffer(), "xauth", 5) == 0;
    apSession = new QmPhase1Manager(m_recorder, transactions);
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
  // Two bundles of one pair of identities are kept; the older goes at once.
  std::uint32_t GetPhase2KeepCount() override { return 2; }
  std::uint64_t GetPhase2MinimumAge() override { return 0; }

 private:
  Recorder* m_recorder;
};

class QmInterfaceManager : public C_ManagerInterface {
 public:
  explicit QmInterfaceManager(Recorder* recorder) : m_recorder(recorder) {}
  void SetNetworkInterface(C_NetworkInterface* networkInterface) override { m_interface = networkInterface; }
  StatusCode AllowCreationOfNewPeer(const IPAddress&, std::uint16_t, TAutoPointer<C_ManagerQ2Peer>& apPeer) override {
    apPeer = new QmPeerManager(m_recorder);
    return MSUCCESS;
  }
  StatusCode InterfaceStopped() override { return m_interface->Remove(); }
  StatusCode Rebuild() override { return MSUCCESS; }

 private:
  Recorder* m_recorder;
  C_NetworkInterface* m_interface = nullptr;
};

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
    EXPECT_EQ(FixedSizeThreadPool::Create(rpPool, 16, 2, 1000), MSUCCESS);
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

template <class F>
bool WaitFor(F condition, int milliseconds) {
  const auto end = Clock::now() + std::chrono::milliseconds(milliseconds);
  while (Clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Runs the body on a thread inside a network namespace of its own (each engine's peer answers on
// port 500: 127.0.0.1 and 127.0.0.2 on the namespace's loopback).
void InNamespace(const std::function<void()>& body) {
  const std::string name = "kvqmc" + std::to_string(getpid());
  ASSERT_EQ(std::system(("ip netns add " + name + " && ip -n " + name + " link set lo up").c_str()), 0);
  std::thread thread([&] {
    const int fd = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    body();
  });
  thread.join();
  std::system(("ip netns delete " + name).c_str());
}

void RunStorm();

TEST(Phase2SessionConcurrencyTest, QuickModeStormWithExpiryDeletesAndUserAnswers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with port 500 twice";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 is missing";
  InNamespace([] { RunStorm(); });
}

bool Negotiating(C_QuickModeSession* session) {
  const std::uint32_t state = session->State().GetState();
  return state != STATE_DEAD && state != STATE_DONE;
}

void RunStorm() {
  ASSERT_EQ(SocketsStartup(), MSUCCESS);
  ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
  bool ownLog = false;
  if (GetGlobalLog() == nullptr) {
    ASSERT_EQ(CreateGlobalLog(), MSUCCESS);
    ownLog = true;
  }
  if (std::getenv("KV_TRACE") != nullptr) GetGlobalLog()->SetLevel(LOG_LEVEL_INFO);
  {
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
            TRefPointer<QmRequest> rpRequest =
                new QmRequest("storm", reason, 1 + index % 3, index % 4 == 1, s == 0 && index % 5 == 2);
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
              Phase2SessionStatistics statistics;
              SessionInfo info;
              session->GetSessionInfo(info);
              (void)statistics;
            }
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
      });
    }
    for (auto& thread : initiators) thread.join();
    const auto stormEnd = Clock::now();
    // Let the storm run out: every negotiation is committed or has failed.
    const bool settled = WaitFor(
        [&] {
          for (C_Phase1Session* phase1 : phase1s)
            for (auto& session : Side::Phase2Sessions(phase1))
              if (Negotiating(session.Get())) return false;
          return true;
        },
        8000);
    const auto settledAt = Clock::now();
    stopExpiry = true;
    for (auto& thread : expirers) thread.join();
    EXPECT_TRUE(settled) << "a quick-mode negotiation neither committed nor failed";
    EXPECT_EQ(started.load(), 2 * kThreadsPerSide * kNegotiationsPerThread);
    for (Side* side : sides) {
      EXPECT_GT(side->recorder.commits.load(), 0);
      EXPECT_EQ(side->recorder.badCommits.load(), 0);
      EXPECT_EQ(side->recorder.doubleCommits.load(), 0);
    }
    // Every established session has committed exactly once.
    for (C_Phase1Session* phase1 : phase1s)
      for (auto& session : Side::Phase2Sessions(phase1)) {
        if (!session->IsEstablished()) continue;
        SyncLock lock(session->Lock());
        EXPECT_TRUE(static_cast<QmManager*>(session->m_apManager.Get())->Committed());
      }

    // Everything goes: the phase-2 sessions with their deletes, then phase 1, so that no late
    // message of the storm starts a responder any more, then what such a message started. The
    // sessions leave their lists at the next visits.
    auto listsEmpty = [&] {
      for (C_Phase1Session* phase1 : phase1s)
        if (phase1->GetPhase2SessionCount() != 0) return false;
      return true;
    };
    for (C_Phase1Session* phase1 : phase1s) phase1->ExpirePhase2Sessions();
    WaitFor(listsEmpty, 2000);
    for (C_Phase1Session* phase1 : phase1s) phase1->Expire();
    for (C_Phase1Session* phase1 : phase1s) phase1->ExpirePhase2Sessions();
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
                ms(phase1At - begin), ms(stormEnd - phase1At), ms(settledAt - stormEnd), ms(emptiedAt - settledAt));
    rpClientPhase1.Reset();
    rpGatewayPhase1.Reset();
    stopTimedWork = true;
    for (auto& thread : timedWork) thread.join();
    for (Side* side : sides) {
      std::printf("side %s: %d sessions, %d commits, %d expiries, %d completion events\n",
                  side == &client ? "client" : "gateway", side->recorder.made.load(), side->recorder.commits.load(),
                  side->recorder.expiries.load(), side->rpQueue->phase2Complete);
      EXPECT_EQ(side->recorder.live.load(), 0) << "every phase-2 session is gone";
    }
  }
  if (ownLog) DestroyGlobalLog();
  mCrypto::CryptoLib::Terminate();
  SocketsCleanup();
}

}  // namespace
