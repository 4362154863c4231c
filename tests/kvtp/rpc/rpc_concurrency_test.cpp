// The control server under several clients at once: calls from many connections, clients that
// go in the middle of a call, and the stop while clients sit idle.
#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "rpc_fixture.h"
#include "support/eventually.h"

namespace {

using kvtest::ControlRpcClient;
using Bytes = std::vector<std::uint8_t>;

// The threads of this process.
int ThreadsOfProcess() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(tasks))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(tasks);
  }
  return count;
}

using kvtest::Eventually;

TEST_F(RpcTest, SeveralClientsAtOnce) {
  constexpr int kClients = 6;
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] {
      ControlRpcClient client;
      if (!client.Connect(port_) || !client.Handshake()) {
        ++failures;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        auto walk = client.Call(69, ControlRpcClient::Le32s({0}), 228);
        if (!walk.has_value() || walk->size() != 228) {
          ++failures;
          return;
        }
        std::uint32_t handle = ControlRpcClient::Le32(*walk, 4);
        auto statistics = client.Call(73, ControlRpcClient::Le32s({handle, 2}), 0x10000);
        auto set = client.Call(74, ControlRpcClient::Le32s({handle, 3, static_cast<std::uint32_t>(i)}), 4);
        auto subs = client.Call(64, ControlRpcClient::Le32s({handle}), 24);
        if (!statistics.has_value() || statistics->size() != 1484 || !set.has_value() || set->size() != 4 ||
            !subs.has_value() || subs->size() != 24)
          ++failures;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Every connection thread has gone: only the listener is left.
  EXPECT_TRUE(Eventually([] { return Q2ControlRPC_threads() == 1; })) << Q2ControlRPC_threads();
}

TEST_F(RpcTest, ClientsThatGoMidCall) {
  for (int i = 0; i < 8; ++i) {
    ControlRpcClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Handshake());
    if (i % 2 == 0) {
      // Gone after announcing 1000 bytes of input and sending 10.
      ASSERT_TRUE(client.SendRaw(ControlRpcClient::Header(73, 1000, 0x10000)));
      ASSERT_TRUE(client.SendRaw(Bytes(10, 0)));
    } else {
      // Gone before the 1484-byte reply is read.
      ASSERT_TRUE(client.SendRequest(73, ControlRpcClient::Le32s({0, 2}), 0x10000));
    }
  }
  EXPECT_TRUE(Eventually([] { return Q2ControlRPC_threads() == 1; })) << Q2ControlRPC_threads();
  auto client = Client();
  EXPECT_TRUE(client->Handshake());
}

TEST_F(RpcTest, StopReturnsWhileClientsSitIdle) {
  const int before = ThreadsOfProcess();
  std::vector<std::unique_ptr<ControlRpcClient>> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(Client());
  // One that never sent its mode byte, one in the middle of a header.
  idle.push_back(std::make_unique<ControlRpcClient>());
  ASSERT_TRUE(idle.back()->Connect(port_, std::nullopt));
  idle.push_back(Client());
  ASSERT_TRUE(idle.back()->SendRaw({0, 0, 0}));
  EXPECT_TRUE(Eventually([&] { return Q2ControlRPC_threads() == idle.size() + 1; })) << Q2ControlRPC_threads();

  auto start = std::chrono::steady_clock::now();
  RPCTerm();
  auto took = std::chrono::steady_clock::now() - start;
  // The listener's wait is the longest part: 1000 ms at most, then one 100 ms step.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
  for (auto& client : idle) EXPECT_TRUE(client->ClosedByServer(1000));
  EXPECT_TRUE(Eventually([&] { return ThreadsOfProcess() <= before; })) << ThreadsOfProcess() << " of " << before;
}

TEST_F(RpcTest, StopWhileClientsConnectAndCall) {
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!done.load()) {
        ControlRpcClient client;
        if (!client.Connect(port_)) continue;
        for (int round = 0; round < 5 && client.Handshake(); ++round) {
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  RPCTerm();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  done.store(true);
  for (std::thread& thread : threads) thread.join();
}

}  // namespace
