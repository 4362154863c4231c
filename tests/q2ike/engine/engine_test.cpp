// The engine's skeleton: cookie lookups, shared phase-1 sessions, idle peers, the listen loop's
// limits, the socket choice by NAT-T version, the failure rule, the socket pass over loopback UDP
// and the statistics records.
#include "q2ike/engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "q2ike/util/statusrecords.h"

namespace {

using namespace enginetest;

std::atomic<std::uint64_t> g_now{1000000};
std::uint64_t TestClock() { return g_now.load(); }

IPAddress Loopback() { return IPAddress(127, 0, 0, 1); }

Cookie C(std::uint8_t first) {
  Cookie c{};
  c[0] = first;
  return c;
}

ConstByteArray View(const std::vector<std::uint8_t>& bytes) {
  return ConstByteArray(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

template <class F>
bool WaitUntil(F condition, int milliseconds = 3000) {
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    g_now = 1000000;
    m_oldClock = SetEngineClock(&TestClock);
    ASSERT_EQ(FixedSizeThreadPool::Create(rpPool, 8, 1, 1000), MSUCCESS);
    rpQueue = new TestEventQueue();
    ASSERT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
  }
  void TearDown() override {
    if (rpEngine) rpEngine->Shutdown();
    rpEngine.Reset();
    if (rpPool) rpPool->Shutdown();
    rpPool.Reset();
    SetEngineClock(m_oldClock);
    SocketsCleanup();
  }

  // An interface outside the engine's list (the listen thread does not see it), on loopback
  // ports the system picks.
  TRefPointer<C_NetworkInterface> LoneInterface() {
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerInterface> apManager(new TestInterfaceManager(&log));
    TRefPointer<C_NetworkInterface> rp = new C_NetworkInterface(status, rpEngine.Get(), apManager, Loopback(), 0, 0, 0);
    EXPECT_EQ(status, MSUCCESS);
    return rp;
  }
  TRefPointer<C_NetworkInterface> EngineInterface() {
    TAutoPointer<C_ManagerInterface> apManager(new TestInterfaceManager(&log));
    TRefPointer<C_NetworkInterface> rp;
    EXPECT_EQ(rpEngine->CreateNetworkInterface(rp, apManager, Loopback(), 0, 0, 0), MSUCCESS);
    return rp;
  }
  TRefPointer<C_Peer> PeerOf(C_NetworkInterface* networkInterface, std::uint16_t port = 500) {
    TRefPointer<C_Peer> rpPeer;
    TRefPointer<C_Peer> rpNext;
    // Through the interface's own lookup, which makes the peer on first use.
    StatusCode status = networkInterface->NegotiatePhase1SA(Loopback(), port, 2);
    EXPECT_EQ(status, MSUCCESS);
    while (networkInterface->GetNextPeer(rpNext, rpPeer.Get()) >= 0) {
      rpPeer = rpNext;
      if (rpPeer->GetPort() == port) return rpPeer;
    }
    return {};
  }

  ManagerLog log;
  FakeFactory factory;
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<TestEventQueue> rpQueue;
  TRefPointer<C_Engine> rpEngine;
  EngineClock m_oldClock = nullptr;
};

// A peer without sessions of its own: made by the manager's approval, no phase 1 started.
TRefPointer<C_Peer> BarePeer(C_NetworkInterface* networkInterface, ManagerLog* log) {
  TAutoPointer<C_ManagerPeer> apManager(new TestPeerManager(log));
  StatusCode status = MSUCCESS;
  TRefPointer<C_Peer> rp = new C_Peer(status, networkInterface, apManager, Loopback(), 500);
  EXPECT_EQ(status, MSUCCESS);
  return rp;
}

// The cookie-pair cases of a received datagram, in the order a conversation meets them. Each row
// gives the cookies, the expected result, whether a session comes back, and the counter that
// moves (PeerInfo numbering).
TEST_F(EngineTest, FindSessionCookiePairCases) {
  TRefPointer<C_NetworkInterface> rpInterface = LoneInterface();
  TRefPointer<C_Peer> rpPeer = BarePeer(rpInterface.Get(), &log);
  C_Phase1SessionList& list = rpPeer->Sessions();
  struct Row {
    const char* what;
    Cookie initiator, responder;
    std::int32_t result;
    bool session;
    int counter;
  };
  const Row rows[] = {
      {"zero initiator cookie", Cookie{}, C(9), MERR_INVALID_ARGUMENT, false, 0},
      {"first message makes a responder session", C(1), Cookie{}, MSUCCESS, true, 8},
      {"the same first message again is a duplicate", C(1), Cookie{}, MERR_NOT_FOUND, false, 5},
      {"{I,0} moves to {I,R} at the first reply", C(1), C(7), MSUCCESS, true, 10},
      {"the full pair then finds it directly", C(1), C(7), MSUCCESS, true, 9},
      {"another responder cookie finds nothing", C(1), C(8), MERR_NOT_FOUND, false, 7},
      {"unknown initiator with a responder cookie", C(2), C(7), MERR_NOT_FOUND, false, 7},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::uint32_t before[14] = {};
    for (int i = 1; i <= 13; ++i) before[i] = rpPeer->m_statistics.Get(i);
    TRefPointer<C_Phase1SessionBase> rpSession;
    EXPECT_EQ(list.FindSession(rpSession, row.initiator, row.responder), row.result);
    EXPECT_EQ(!!rpSession, row.session);
    EXPECT_EQ(rpPeer->m_statistics.Get(1), before[1] + 1);
    for (int i = 2; i <= 13; ++i) {
      const std::uint32_t moved = rpPeer->m_statistics.Get(i) - before[i];
      EXPECT_EQ(moved, (i == row.counter || (row.counter == 8 && i == 2)) ? 1u : 0u) << "counter " << i;
    }
  }
  EXPECT_EQ(list.GetSessionCount(), 1u);
  ASSERT_EQ(factory.responders.size(), 1u);

  // A session under {I,0} that already knows its responder cookie R accepts only R.
  TRefPointer<C_Phase1SessionBase> rpSession;
  ASSERT_EQ(list.FindSession(rpSession, C(3), Cookie{}), MSUCCESS);
  factory.responders.back()->SetResponderCookie(C(5));
  EXPECT_EQ(list.FindSession(rpSession, C(3), C(6)), MERR_NOT_FOUND);  // invalid responder cookie
  EXPECT_EQ(rpPeer->m_statistics.Get(6), 1u);
  EXPECT_EQ(list.FindSession(rpSession, C(3), C(5)), MSUCCESS);
  EXPECT_EQ(rpSession->GetUID(), factory.responders.back()->GetUID());

  // The manager refusing a new session: its status and counter 4, nothing kept.
  log.refusePhase1 = true;
  EXPECT_EQ(list.FindSession(rpSession, C(4), Cookie{}), MERR_FAILED);
  EXPECT_EQ(rpPeer->m_statistics.Get(4), 1u);
  EXPECT_EQ(list.GetSessionCount(), 2u);
}

// A request whose reason matches an established session shares it; continuous phase-2
// failures for more than 60 s expire the shared session, not before.
TEST_F(EngineTest, SharedPhase1SessionAndItsContinuousFailureExpiry) {
  TRefPointer<C_NetworkInterface> rpInterface = LoneInterface();
  TRefPointer<C_Peer> rpPeer = BarePeer(rpInterface.Get(), &log);
  TRefPointer<TestRequest> rpRequest = new TestRequest("to-office");
  TRefPointer<TestRequest> rpOther = new TestRequest("to-lab");
  TRefPointer<C_Phase1SessionBase> rpSession;
  ASSERT_EQ(rpPeer->StartPhase1(rpSession, 2, rpRequest.Get()), MSUCCESS);
  ASSERT_EQ(factory.initiators.size(), 1u);
  FakePhase1& first = *factory.initiators[0];
  // Not yet established: a second request starts its own exchange.
  ASSERT_EQ(rpPeer->StartPhase1(rpSession, 2, rpRequest.Get()), MSUCCESS);
  EXPECT_EQ(factory.initiators.size(), 2u);
  first.complete = true;
  factory.initiators[1]->dead = true;

  struct Row {
    const char* what;
    std::uint64_t at;
    std::int32_t phase2Result;
    std::int32_t result;
    int expired;
  };
  const Row rows[] = {
      {"shared, phase 2 succeeds", 0, MSUCCESS, MSUCCESS, 0},
      {"first failure starts the clock", 1000, MERR_FAILED, MERR_FAILED, 0},
      {"failing exactly 60 s later: still kept", 61000, MERR_FAILED, MERR_FAILED, 0},
      {"failing more than 60 s later: expired", 61001, MERR_FAILED, MERR_FAILED, 1},
  };
  const std::uint64_t base = g_now.load();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_now = base + row.at;
    first.phase2Result = row.phase2Result;
    first.dead = false;
    EXPECT_EQ(rpPeer->StartPhase1(rpSession, 2, rpRequest.Get()), row.result);
    EXPECT_EQ(first.expired, row.expired);
    EXPECT_EQ(first.phase2Expired, row.expired);
    EXPECT_EQ(factory.initiators.size(), 2u);  // no new exchange
  }
  // A success in between clears the clock: a failure 70 s after the last success is the first.
  first.expired = 0;
  first.phase2Expired = 0;
  first.phase2Result = MSUCCESS;
  first.dead = false;
  ASSERT_EQ(rpPeer->StartPhase1(rpSession, 2, rpRequest.Get()), MSUCCESS);
  first.phase2Result = MERR_FAILED;
  g_now = base + 200000;
  EXPECT_EQ(rpPeer->StartPhase1(rpSession, 2, rpRequest.Get()), MERR_FAILED);
  EXPECT_EQ(first.expired, 0);
  // Another reason text never shares it.
  EXPECT_EQ(rpPeer->StartPhase1(rpSession, 2, rpOther.Get()), MSUCCESS);
  EXPECT_EQ(factory.initiators.size(), 3u);
  EXPECT_EQ(rpPeer->m_statistics.Get(11), 9u);
}

// An idle peer goes on the first visit strictly more than 5000 ms after the visit that found it
// idle; an outside reference keeps it; after ExpireAll the next visit removes it.
TEST_F(EngineTest, PeerIdleRemovalAndExpireAll) {
  TRefPointer<C_NetworkInterface> rpInterface = LoneInterface();
  TimedWorkVisitor visitor(0);
  struct Row {
    const char* what;
    std::uint64_t at;
    std::uint32_t peersLeft;
  };
  TRefPointer<C_Peer> rpPeer = PeerOf(rpInterface.Get());
  ASSERT_TRUE(rpPeer);
  // Its phase-1 session finishes and goes (the first visit deletes it); then the peer is idle.
  factory.initiators.back()->dead = true;
  factory.initiators.clear();
  rpPeer.Reset();
  const std::uint64_t base = g_now.load();
  const Row rows[] = {
      {"first idle visit", 0, 1},
      {"4999 ms later", 4999, 1},
      {"5000 ms later", 5000, 1},
      {"5001 ms later", 5001, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    g_now = base + row.at;
    EXPECT_EQ(rpInterface->VisitPeers(visitor), MSUCCESS);
    EXPECT_EQ(rpInterface->GetPeerCount(), row.peersLeft);
  }
  EXPECT_EQ(rpInterface->m_statistics.Get(3), 1u);

  // A held peer is never removed; after ExpireAll and the release the next visit takes it.
  rpPeer = PeerOf(rpInterface.Get(), 501);
  ASSERT_TRUE(rpPeer);
  TRefPointer<FakePhase1> rpSession = factory.initiators.back();
  factory.initiators.clear();
  g_now = base + 100000;
  rpInterface->VisitPeers(visitor);
  g_now = base + 200000;
  rpInterface->VisitPeers(visitor);
  EXPECT_EQ(rpInterface->GetPeerCount(), 1u);
  EXPECT_EQ(rpPeer->ExpireAll(true), MSUCCESS);
  EXPECT_TRUE(rpSession->dead.load());
  EXPECT_EQ(rpSession->expired, 1);
  rpSession.Reset();
  rpPeer.Reset();
  rpInterface->VisitPeers(visitor);
  EXPECT_EQ(rpInterface->GetPeerCount(), 0u);
}

// The listen loop's limits, driven by scripted steps.
class ScriptedSteps : public C_ListenSteps {
 public:
  bool KeepRunning() override { return passes < limit; }
  StatusCode WaitForData(const ByteArray&) override {
    ++passes;
    now += step;
    return passResult(passes);
  }
  StatusCode DoTimedWork(std::uint64_t at) override {
    timedAt.push_back(at);
    return timedResult;
  }
  std::uint64_t Now() override { return now; }
  void Sleep(std::uint32_t milliseconds) override { slept += milliseconds; }

  int limit = 1000;
  int passes = 0;
  std::uint64_t now = 0;
  std::uint64_t step = 0;
  std::function<StatusCode(int)> passResult = [](int) { return StatusCode(MSUCCESS); };
  StatusCode timedResult = MSUCCESS;
  std::vector<std::uint64_t> timedAt;
  std::uint64_t slept = 0;
};

TEST(ListenLoopTest, Limits) {
  {
    SCOPED_TRACE("no socket: 500 ms sleep per pass, uncounted, never timed work");
    ScriptedSteps steps;
    steps.limit = 120;
    steps.step = 600;
    steps.passResult = [](int) { return StatusCode(MERR_TIMEOUT); };
    EXPECT_EQ(RunListenLoop(steps), MSUCCESS);
    EXPECT_EQ(steps.passes, 120);
    EXPECT_EQ(steps.slept, 120u * 500u);
    EXPECT_TRUE(steps.timedAt.empty());
  }
  {
    SCOPED_TRACE("the 50th failing pass ends the loop");
    ScriptedSteps steps;
    steps.passResult = [](int) { return StatusCode(MERR_IO); };
    RunListenLoop(steps);
    EXPECT_EQ(steps.passes, 50);
  }
  {
    SCOPED_TRACE("timed work only after strictly more than 1000 ms");
    ScriptedSteps steps;
    steps.limit = 8;
    steps.step = 250;  // 250, 500, 750, 1000, 1250, ...
    RunListenLoop(steps);
    EXPECT_EQ(steps.timedAt, (std::vector<std::uint64_t>{1250}));
  }
  {
    SCOPED_TRACE("a successful pass does not clear the count; a successful timed work does");
    ScriptedSteps steps;
    steps.step = 100;
    // 49 failures, then successes whose timed work (at 5100 ms) clears the count, then 50 more.
    steps.passResult = [](int pass) { return StatusCode(pass <= 49 || pass > 52 ? MERR_IO : MSUCCESS); };
    RunListenLoop(steps);
    EXPECT_EQ(steps.passes, 52 + 50);
  }
  {
    SCOPED_TRACE("failing timed work counts like a failing pass");
    ScriptedSteps steps;
    steps.step = 1001;
    steps.timedResult = MERR_FAILED;
    RunListenLoop(steps);
    EXPECT_EQ(steps.timedAt.size(), 50u);
  }
}

// The socket and destination port a peer's message leaves on, by NAT traversal version; the
// keep-alive goes to the peer's NAT-T port from the NAT-T socket.
TEST_F(EngineTest, SendSocketAndPortByNATTraversalVersion) {
  TRefPointer<C_NetworkInterface> rpInterface = LoneInterface();
  TAutoPointer<DatagramSocketImpl> apFar;
  ASSERT_EQ(DatagramSocketImpl::CreateBound(apFar, Loopback(), 0), MSUCCESS);
  const std::uint16_t farPort = apFar->GetLocalPort();
  TRefPointer<C_Peer> rpPeer = PeerOf(rpInterface.Get(), farPort);
  ASSERT_TRUE(rpPeer);
  struct Row {
    std::int32_t version;
    int socket;  // 0 IKE, 1 NAT-T, 2 CES
  };
  const Row rows[] = {{NATT_VERSION_NORTEL_CES, 2}, {NATT_VERSION_NORTEL_CES_NPS, 0}, {NATT_VERSION_NONE, 0}};
  std::uint8_t message[28] = {1, 2, 3};
  std::uint8_t in[64];
  for (const Row& row : rows) {
    SCOPED_TRACE(row.version);
    ASSERT_EQ(rpPeer->Send(ConstByteArray(message, 28), row.version), MSUCCESS);
    std::uint32_t count = 0;
    IPAddress from;
    std::uint16_t fromPort = 0;
    ASSERT_EQ(apFar->ReceiveFrom(ByteArray(in, sizeof in), count, from, fromPort, 2000), MSUCCESS);
    EXPECT_EQ(count, 28u);
    EXPECT_EQ(fromPort, rpInterface->GetSocket(row.socket)->GetLocalPort());
  }
  rpPeer->SetNATTraversalPort(farPort);
  const std::uint8_t keepAlive[1] = {0xFF};
  ASSERT_EQ(rpPeer->SendKeepAlive(ConstByteArray(keepAlive, 1)), MSUCCESS);
  std::uint32_t count = 0;
  IPAddress from;
  std::uint16_t fromPort = 0;
  ASSERT_EQ(apFar->ReceiveFrom(ByteArray(in, sizeof in), count, from, fromPort, 2000), MSUCCESS);
  EXPECT_EQ(fromPort, rpInterface->GetSocket(1)->GetLocalPort());
  EXPECT_EQ(rpPeer->m_statistics.Get(13), 4u);
  EXPECT_EQ(rpInterface->m_statistics.Get(8), 4u);
}

// A stopped interface that something still references (here the test, and a peer with its
// phase-1 session, which keep it in the engine's list) gives its ports back: IKE starts again on
// the same address and ports at once, round after round as rescans do, and the new interface
// takes in what arrives there.
TEST_F(EngineTest, AStoppedInterfaceStillReferencedGivesItsPortsBackAtOnce) {
  TRefPointer<C_NetworkInterface> rpFirst = EngineInterface();
  ASSERT_TRUE(rpFirst);
  std::uint16_t ports[3];
  for (int i = 0; i < 3; ++i) ports[i] = rpFirst->GetSocket(i)->GetLocalPort();
  TAutoPointer<DatagramSocketImpl> apFar;
  ASSERT_EQ(DatagramSocketImpl::CreateBound(apFar, Loopback(), 0), MSUCCESS);
  std::vector<TRefPointer<C_NetworkInterface>> held = {rpFirst};
  std::vector<TRefPointer<C_Peer>> peers = {PeerOf(rpFirst.Get())};
  const std::vector<std::uint8_t> message = IsakmpMessage(0x11, 0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(held.back()->Remove(), MSUCCESS);
    TAutoPointer<C_ManagerInterface> apManager(new TestInterfaceManager(&log));
    TRefPointer<C_NetworkInterface> rpNext;
    ASSERT_EQ(rpEngine->CreateNetworkInterface(rpNext, apManager, Loopback(), ports[0], ports[1], ports[2]), MSUCCESS);
    ASSERT_EQ(apFar->SendTo(View(message), Loopback(), ports[0]), MSUCCESS);
    EXPECT_TRUE(WaitUntil([&] { return rpNext->m_statistics.Get(7) >= 1; })) << "the new interface receives";
    held.push_back(rpNext);
    peers.push_back(PeerOf(rpNext.Get()));
  }
}

// Sends the system refuses (a broadcast without permission) follow the failure rule: five
// warnings, the sixth disables the interface, which the manager then removes; a success in
// between starts the count again.
TEST_F(EngineTest, SendFailuresDisableTheInterfaceOnTheSixth) {
  TRefPointer<C_NetworkInterface> rpInterface = LoneInterface();
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  const IPAddress broadcast(255, 255, 255, 255);
  TAutoPointer<DatagramSocketImpl> apFar;
  ASSERT_EQ(DatagramSocketImpl::CreateBound(apFar, Loopback(), 0), MSUCCESS);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(rpInterface->SendTo(ConstByteArray(bytes, 4), broadcast, 9, NATT_VERSION_NONE), MSUCCESS);
  EXPECT_FALSE(rpInterface->IsDisabled());
  // A success clears the count.
  ASSERT_EQ(rpInterface->SendTo(ConstByteArray(bytes, 4), Loopback(), apFar->GetLocalPort(), NATT_VERSION_NONE),
            MSUCCESS);
  for (int i = 0; i < 5; ++i) rpInterface->SendTo(ConstByteArray(bytes, 4), broadcast, 9, NATT_VERSION_NONE);
  EXPECT_FALSE(rpInterface->IsDisabled());
  EXPECT_EQ(log.interfaceStopped.load(), 0);
  rpInterface->SendTo(ConstByteArray(bytes, 4), broadcast, 9, NATT_VERSION_NONE);
  EXPECT_TRUE(rpInterface->IsDisabled());
  EXPECT_TRUE(rpInterface->IsStopping());
  // The stopped notice, and the second one from the Remove the manager answers it with.
  EXPECT_EQ(log.interfaceStopped.load(), 2);
  EXPECT_EQ(rpInterface->m_statistics.Get(5), 11u);
  EXPECT_EQ(rpEngine->m_statistics.Get(6), 1u);
  EXPECT_EQ(rpInterface->SendTo(ConstByteArray(bytes, 4), Loopback(), 9, NATT_VERSION_NONE), -24);
  EXPECT_EQ(rpInterface->NegotiatePhase1SA(Loopback(), 500, 2), MERR_INVALID_ARGUMENT);
}

// Over loopback UDP through the engine's own listen thread: the zero marker is stripped on the
// NAT-T and CES sockets and nowhere else, keep-alives are dropped, and datagrams from a peer the
// manager refuses are not socket failures.
TEST_F(EngineTest, SocketPassMarkerKeepAliveAndRefusals) {
  TRefPointer<C_NetworkInterface> rpInterface = EngineInterface();
  TAutoPointer<DatagramSocketImpl> apFar;
  ASSERT_EQ(DatagramSocketImpl::CreateBound(apFar, Loopback(), 0), MSUCCESS);
  auto sendTo = [&](int socket, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(apFar->SendTo(View(bytes), Loopback(), rpInterface->GetSocket(socket)->GetLocalPort()), MSUCCESS);
  };
  std::vector<std::uint8_t> message = IsakmpMessage(0x11, 0);
  std::vector<std::uint8_t> marked(4, 0);
  marked.insert(marked.end(), message.begin(), message.end());
  // Refused peers first: many datagrams, none counts against the sockets.
  log.refusePeers = true;
  for (int i = 0; i < 8; ++i) sendTo(i % 3, message);
  ASSERT_TRUE(WaitUntil([&] { return rpInterface->m_statistics.Get(7) == 8; }));
  EXPECT_EQ(rpInterface->m_statistics.Get(4), 8u);
  EXPECT_EQ(rpInterface->m_statistics.Get(5), 0u);
  EXPECT_FALSE(rpInterface->IsDisabled());
  log.refusePeers = false;

  struct Row {
    const char* what;
    int socket;
    std::vector<std::uint8_t> bytes;
    bool reaches;
  };
  std::vector<std::uint8_t> other = IsakmpMessage(0x22, 0);
  std::vector<std::uint8_t> third = IsakmpMessage(0x33, 0);
  std::vector<std::uint8_t> markedThird(4, 0);
  markedThird.insert(markedThird.end(), third.begin(), third.end());
  const Row rows[] = {
      {"keep-alive 0xFF on NAT-T", 1, {0xFF}, false},
      {"four bytes on CES", 2, {1, 2, 3, 4}, false},
      {"marked message on NAT-T", 1, marked, true},
      {"unmarked message on CES", 2, other, true},
      {"marked message on the IKE socket stays whole (and fails the header check)", 0, markedThird, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t before = factory.Responders().size();
    const std::uint32_t received = rpInterface->m_statistics.Get(7);
    sendTo(row.socket, row.bytes);
    ASSERT_TRUE(WaitUntil([&] { return rpInterface->m_statistics.Get(7) == received + 1; }));
    if (row.reaches) {
      ASSERT_TRUE(WaitUntil([&] { return factory.Responders().size() == before + 1; }));
      ASSERT_TRUE(WaitUntil([&] { return factory.Responders().back()->Packets().size() == 1; }));
      EXPECT_EQ(factory.Responders().back()->Packets()[0].size(), 28u);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(factory.Responders().size(), before);
    }
  }
  EXPECT_FALSE(rpInterface->IsDisabled());
  EXPECT_EQ(rpInterface->GetPeerCount(), 1u);
}

// One wait covers 32 sockets: of eleven interfaces the eleventh's first two sockets are served
// and its third is not.
TEST_F(EngineTest, SocketPassServesThirtyTwoSockets) {
  std::vector<TRefPointer<C_NetworkInterface>> interfaces;
  for (int i = 0; i < 11; ++i) interfaces.push_back(EngineInterface());
  TAutoPointer<DatagramSocketImpl> apFar;
  ASSERT_EQ(DatagramSocketImpl::CreateBound(apFar, Loopback(), 0), MSUCCESS);
  const std::uint8_t keepAlive[1] = {0xFF};
  for (auto& rp : interfaces)
    for (int s = 0; s < 3; ++s)
      ASSERT_EQ(apFar->SendTo(ConstByteArray(keepAlive, 1), Loopback(), rp->GetSocket(s)->GetLocalPort()), MSUCCESS);
  ASSERT_TRUE(WaitUntil([&] { return interfaces[10]->m_statistics.Get(7) == 2; }));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(WaitUntil([&] { return interfaces[i]->m_statistics.Get(7) == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(interfaces[10]->m_statistics.Get(7), 2u);
  EXPECT_EQ(rpEngine->m_statistics.Get(5), 32u);
}

// Shutdown answers 1 once every interface is gone and 0 while one is still referenced; the
// interface removed while the listen thread waits on its sockets is woken and closed safely.
TEST_F(EngineTest, ShutdownResult) {
  TRefPointer<C_NetworkInterface> rpHeld = EngineInterface();
  EngineInterface();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the listen thread is waiting
  EXPECT_EQ(rpEngine->Shutdown(), 0);
  EXPECT_TRUE(rpHeld->IsStopping());
  TRefPointer<C_NetworkInterface> rpFirst;
  ASSERT_EQ(rpEngine->GetNextNetworkInterface(rpFirst, nullptr), MSUCCESS);
  EXPECT_EQ(rpFirst.Get(), rpHeld.Get());
  TRefPointer<C_NetworkInterface> rpNext;
  EXPECT_EQ(rpEngine->GetNextNetworkInterface(rpNext, rpFirst.Get()), MERR_NOT_FOUND);
  rpFirst.Reset();
  rpHeld.Reset();
  EXPECT_EQ(rpEngine->Shutdown(), 1);
  std::uint8_t stats[32];
  rpEngine->GetStatistics(stats);
  ManagerInfo info;
  std::memcpy(&info, stats, sizeof stats);
  EXPECT_EQ(info.Common.Counters[1], 2u);  // created
  EXPECT_EQ(info.Common.Counters[2], 2u);  // deleted
}

// Datagrams go through the processing pool as it is sized: with its workers busy and its queue
// full, the next datagram is refused (-4), dropped and counted, and nothing waits elsewhere.
TEST(EngineQueueTest, DatagramRefusedByAFullPoolQueueIsDroppedAndCounted) {
  ASSERT_EQ(SocketsStartup(), MSUCCESS);
  ManagerLog log;
  FakeFactory factory;
  std::atomic<bool> open{false};
  factory.gate = &open;
  TRefPointer<ThreadPool> rpPool;
  // Two workers (one is the listen thread's) and a queue of two.
  ASSERT_EQ(FixedSizeThreadPool::Create(rpPool, 2, 0, 1000), MSUCCESS);
  TRefPointer<TestEventQueue> rpQueue = new TestEventQueue();
  TRefPointer<C_Engine> rpEngine;
  ASSERT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
  {
    StatusCode status = MSUCCESS;
    TAutoPointer<C_ManagerInterface> apManager(new TestInterfaceManager(&log));
    TRefPointer<C_NetworkInterface> rpInterface =
        new C_NetworkInterface(status, rpEngine.Get(), apManager, Loopback(), 0, 0, 0);
    ASSERT_EQ(status, MSUCCESS);
    TRefPointer<C_Peer> rpPeer = BarePeer(rpInterface.Get(), &log);
    ASSERT_EQ(rpEngine->SubmitDatagram(rpPeer.Get(), View(IsakmpMessage(1, 0))), MSUCCESS);
    ASSERT_TRUE(WaitUntil([&] { return factory.Responders().size() == 1; }));  // the worker is busy
    EXPECT_EQ(rpEngine->SubmitDatagram(rpPeer.Get(), View(IsakmpMessage(2, 0))), MSUCCESS);
    EXPECT_EQ(rpEngine->SubmitDatagram(rpPeer.Get(), View(IsakmpMessage(3, 0))), MSUCCESS);
    EXPECT_EQ(rpEngine->SubmitDatagram(rpPeer.Get(), View(IsakmpMessage(4, 0))), MERR_TOO_LARGE);
    EXPECT_EQ(rpEngine->GetDroppedDatagramCount(), 1u);
    open = true;
    ASSERT_TRUE(WaitUntil([&] { return factory.Responders().size() == 3; }));
    for (auto& session : factory.Responders()) EXPECT_TRUE(WaitUntil([&] { return session->Packets().size() == 1; }));
    EXPECT_EQ(factory.Responders().size(), 3u);
  }
  EXPECT_EQ(rpEngine->Shutdown(), 1);
  rpEngine.Reset();
  rpPool->Shutdown();
  SocketsCleanup();
}

// The statistics the RPC carries: 32 bytes for the manager and an interface, 52 for a peer, the
// counters in their numbered order.
TEST_F(EngineTest, StatisticsRecordLayout) {
  static_assert(sizeof(ManagerInfo) == 32);
  static_assert(sizeof(NetworkInterfaceInfo) == 32);
  static_assert(sizeof(PeerInfo) == 52);
  TRefPointer<C_NetworkInterface> rpInterface = LoneInterface();
  TRefPointer<C_Peer> rpPeer = PeerOf(rpInterface.Get());
  ASSERT_TRUE(rpPeer);
  std::uint8_t peerBytes[52];
  ASSERT_EQ(rpPeer->GetStatistics(peerBytes), MSUCCESS);
  PeerInfo peer;
  std::memcpy(&peer, peerBytes, sizeof peerBytes);
  EXPECT_EQ(peer.Common.Counters[1], 1u);  // the initiator session
  EXPECT_EQ(peer.Phase1Starts, 1u);
  EXPECT_EQ(peer.PacketsReceived, 0u);
  std::uint8_t interfaceBytes[32];
  ASSERT_EQ(rpInterface->GetStatistics(interfaceBytes), MSUCCESS);
  NetworkInterfaceInfo info;
  std::memcpy(&info, interfaceBytes, sizeof interfaceBytes);
  EXPECT_EQ(info.Common.Counters[0], 1u);  // peer lookups
  EXPECT_EQ(info.Common.Counters[1], 1u);  // peers created
  EXPECT_EQ(info.NegotiateRequests, 1u);
  std::uint8_t managerBytes[32];
  ASSERT_EQ(rpEngine->GetStatistics(managerBytes), MSUCCESS);
  ManagerInfo manager;
  std::memcpy(&manager, managerBytes, sizeof managerBytes);
  EXPECT_GE(manager.Words[3], 1u);  // the listen thread is active on the pool
}

}  // namespace
