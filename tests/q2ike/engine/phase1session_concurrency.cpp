// Phase-1 sessions under concurrent use: two of our engines negotiate main and aggressive mode
// through their listen threads on loopback while other threads run the timed walk (lifetimes,
// retransmissions, the no-progress check of the session lists), read the sessions' statistics and
// information, and expire established sessions. Under ThreadSanitizer this shows the session's
// lock and the state read by the lists' walk race-free.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "loopback_engines.h"
#include "psk_phase1_manager.h"
#include "record_builders.h"

namespace {

using namespace enginetest;

// Does the test's work inside a private network namespace, where two Side objects can both use
// port 500 on different loopback addresses. One walker thread per side loops over that side's
// engine and sessions, while the calling thread starts a negotiation from the client, polls until
// it is established and expires it. The threads share the engines, their sessions and the atomic
// stop flag; the final count shows whether each round succeeded.
void RunNegotiations();

// Both sides use this manager, so proposal and pre-shared secret agree without further setup.
// Record is static because its result is needed for the base class, before this object is
// constructed.
class LoopManager : public PskPhase1Manager<TestPhase1Manager> {
 public:
  LoopManager() : PskPhase1Manager(Record(), "loopback secret") {}
  std::uint32_t GetRetransmitCount(std::uint32_t type) override { return type == 5 ? 0 : 3; }
  std::uint32_t GetRetransmitInterval() override { return 200; }
  static C_SAParameters Record() { return Isakmp(7, 2, 1, 128, 2, 28800, 0); }
};

// Agrees to every new phase-1 session and supplies a fresh LoopManager through apSession, which
// takes ownership.
class LoopPeerManager : public C_ManagerPeer {
 public:
  void SetPeer(C_Peer*) override {}
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    apSession = new LoopManager();
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
};

using LoopInterfaceManager = PeerInterfaceManager<LoopPeerManager>;

// One complete endpoint. The factory is declared before the engine that is given its address, so
// it is destroyed after it. A failed EXPECT does not stop the constructor, so callers must check
// rpInterface.
struct Side {
  C_Phase1SessionFactory factory;
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<TestEventQueue> rpQueue = new TestEventQueue();
  TRefPointer<C_Engine> rpEngine;
  TRefPointer<C_NetworkInterface> rpInterface;

  explicit Side(const IPAddress& address) {
    EXPECT_EQ(FixedSizeThreadPool::Create(rpPool, 8, 1, 1000), MSUCCESS);
    EXPECT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
    TAutoPointer<C_ManagerInterface> apManager(new LoopInterfaceManager());
    EXPECT_EQ(rpEngine->CreateNetworkInterface(rpInterface, apManager, address, 500, 4500, 4502), MSUCCESS);
  }
  // The order matters: the interface is let go and the engine shut down before waiting for
  // interface cleanup, and the pool stops only after the engine has been released.
  ~Side() {
    rpInterface.Reset();
    rpEngine->Shutdown();
    rpEngine->WaitForCleanupOfNetworkInterfaces();
    rpEngine.Reset();
    rpPool->Shutdown();
  }
  // Every phase-1 session of every peer.
  std::vector<TRefPointer<C_Phase1Session>> Sessions() { return EveryPhase1Session(rpInterface.Get()); }
};

TEST(Phase1SessionConcurrencyTest, NegotiationWhileTimedWorkAndReadersRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace with port 500 twice";
  if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "iproute2 is missing";
  InNetworkNamespace("kvp1c", [] { RunNegotiations(); });
}

void RunNegotiations() {
  WithEngineRuntime([] {
    Side gateway(IPAddress(127, 0, 0, 1));
    ASSERT_TRUE(gateway.rpInterface);
    const std::uint16_t gatewayPort = 500;
    Side client(IPAddress(127, 0, 0, 2));
    ASSERT_TRUE(client.rpInterface);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (Side* side : {&gateway, &client}) {
      threads.emplace_back([&stop, side] {
        while (!stop.load()) {
          side->rpEngine->DoTimedWork(EngineNow());
          // Sessions returns counted references, so a session the main thread expires meanwhile
          // stays allocated while it is read here.
          for (auto& session : side->Sessions()) {
            Phase1SessionStatistics statistics;
            session->GetStatistics(statistics);
            SessionInfo info;
            session->GetInfo(info);
            std::uint32_t step = 0;
            session->GetStatus(step);
            (void)session->HasMadeNoProgress(EngineNow());
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
    }
    // Negotiations in both modes, one after another, each expired once it is done.
    int established = 0;
    for (int round = 0; round < 6; ++round) {
      // Exchange type 2 is main mode and 4 is aggressive, so rounds 0, 2 and 4 run main and 1, 3
      // and 5 aggressive.
      const std::uint32_t mode = round % 2 == 0 ? 2 : 4;
      ASSERT_EQ(client.rpInterface->NegotiatePhase1SA(IPAddress(127, 0, 0, 1), gatewayPort, mode), MSUCCESS);
      // Waits for up to about 5 seconds in steps of 10 ms. Running out of time is not reported
      // here; it shows as a total below 6.
      for (int waited = 0; waited < 5000; waited += 10) {
        bool done = false;
        for (auto& session : client.Sessions()) done = done || session->IsEstablished();
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Expiring keeps the rounds apart: a session still established would end the next round's
      // wait at once and be counted again.
      for (auto& session : client.Sessions()) {
        if (session->IsEstablished()) {
          ++established;
          session->Expire();
        }
      }
    }
    // Must be set before the joins, since the walker loops end only on this flag.
    stop = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(established, 6);
  });
}

}  // namespace
