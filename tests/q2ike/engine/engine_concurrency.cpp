// The engine under concurrent use: datagrams pour into the listen thread's sockets while other
// threads read the statistics, run visits and remove the interfaces the listen thread is waiting
// on. Under ThreadSanitizer this shows the shared counters and flags race-free and the removed
// sockets closed only when no wait uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "q2ike/engine/engine.h"

namespace {

using namespace enginetest;

TEST(EngineConcurrencyTest, RemovalWhileTheListenThreadWaitsAndDatagramsArrive) {
  ASSERT_EQ(SocketsStartup(), MSUCCESS);
  ManagerLog log;
  FakeFactory factory;
  TRefPointer<ThreadPool> rpPool;
  ASSERT_EQ(FixedSizeThreadPool::Create(rpPool, 8, 1, 1000), MSUCCESS);
  TRefPointer<TestEventQueue> rpQueue = new TestEventQueue();
  TRefPointer<C_Engine> rpEngine;
  ASSERT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
  const IPAddress loopback(127, 0, 0, 1);
  std::vector<std::uint16_t> ports;
  std::vector<TRefPointer<C_NetworkInterface>> interfaces;
  for (int i = 0; i < 4; ++i) {
    TAutoPointer<C_ManagerInterface> apManager(new TestInterfaceManager(&log));
    TRefPointer<C_NetworkInterface> rp;
    ASSERT_EQ(rpEngine->CreateNetworkInterface(rp, apManager, loopback, 0, 0, 0), MSUCCESS);
    for (int s = 0; s < 3; ++s) ports.push_back(rp->GetSocket(s)->GetLocalPort());
    interfaces.push_back(rp);
  }
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    TAutoPointer<DatagramSocketImpl> apFar;
    ASSERT_EQ(DatagramSocketImpl::CreateBound(apFar, loopback, 0), MSUCCESS);
    std::uint8_t n = 1;
    while (!stop.load()) {
      std::vector<std::uint8_t> message = IsakmpMessage(n++, 0);
      if (n == 0) n = 1;
      for (std::uint16_t port : ports)
        apFar->SendTo(ConstByteArray(message.data(), static_cast<std::uint32_t>(message.size())), loopback, port);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      std::uint8_t stats[32];
      rpEngine->GetStatistics(stats);
      TRefPointer<C_NetworkInterface> rp;
      while (rpEngine->GetNextNetworkInterface(rp, rp.Get()) >= 0) {
        rp->GetStatistics(stats);
        rp->GetPeerCount();
      }
      TimedWorkVisitor visitor(0);
      rpEngine->Visit(visitor);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Removed one by one while the listen thread waits on them and datagrams keep coming.
  for (auto& rp : interfaces) {
    EXPECT_EQ(rp->Remove(), MSUCCESS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  sender.join();
  reader.join();
  EXPECT_GT(rpEngine->m_statistics.Get(5), 0u);
  interfaces.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last work items end
  factory.Forget();
  EXPECT_EQ(rpEngine->Shutdown(), 1);
  rpEngine.Reset();
  rpPool->Shutdown();
  SocketsCleanup();
}

}  // namespace
