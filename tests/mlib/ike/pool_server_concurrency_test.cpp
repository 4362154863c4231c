// The fixed-size thread pool, the running thread and the stream socket server under real threads.
// Also run under ThreadSanitizer.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/ike/runningthread.h"
#include "mlib/ike/socket/streamsocketserver.h"
#include "mlib/log.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "socket/socket_test_support.h"
#include "support/eventually.h"

namespace {

using sockettest::Clock;
using sockettest::ElapsedMs;

using kvtest::Eventually;

// A gate that jobs wait at until the test opens it.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(m_mutex);
    m_open = true;
    m_changed.notify_all();
  }
  void Pass() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_open; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = false;
};

class GatedJob : public Runnable {
 public:
  GatedJob(Gate* gate, std::atomic<int>& started, std::atomic<int>& finished)
      : m_gate(gate), m_started(started), m_finished(finished) {}
  StatusCode Run() override {
    m_started.fetch_add(1);
    if (m_gate != nullptr) m_gate->Pass();
    m_finished.fetch_add(1);
    return 7;
  }

 private:
  Gate* m_gate;
  std::atomic<int>& m_started;
  std::atomic<int>& m_finished;
};

class PoolTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_WARNING);
  }
  FixedSizeThreadPool& Pool() { return static_cast<FixedSizeThreadPool&>(*rpPool_); }
  TRefPointer<Thread> NewJob(Gate* gate) {
    TAutoPointer<Runnable> apJob(new GatedJob(gate, started_, finished_));
    TRefPointer<Thread> rpThread;
    EXPECT_EQ(rpPool_->NewThread(rpThread, apJob), MSUCCESS);
    return rpThread;
  }

  TRefPointer<ThreadPool> rpPool_;
  std::atomic<int> started_{0};
  std::atomic<int> finished_{0};
};

TEST_F(PoolTest, LimitsQueueAndIdleExit) {
  ASSERT_EQ(FixedSizeThreadPool::Create(rpPool_, 3, 2, 50), MSUCCESS);
  Gate gate;
  std::vector<TRefPointer<Thread>> threads;
  // Three long jobs one after another: three workers, the third not persistent.
  for (int i = 0; i < 3; ++i) {
    threads.push_back(NewJob(&gate));
    ASSERT_EQ(threads.back()->Start(), MSUCCESS);
    ASSERT_TRUE(Eventually([&] { return started_.load() == i + 1; }));
  }
  EXPECT_EQ(Pool().GetPendingCount(), 3);
  // With all three busy the next three wait in the queue, and the one after them is refused.
  for (int i = 0; i < 3; ++i) {
    threads.push_back(NewJob(&gate));
    ASSERT_EQ(threads.back()->Start(), MSUCCESS);
  }
  EXPECT_EQ(Pool().GetQueuedCount(), 3);
  TRefPointer<Thread> rpRefused = NewJob(&gate);
  EXPECT_EQ(rpRefused->Start(), MERR_TOO_LARGE);
  EXPECT_EQ(rpRefused->GetState(), Thread::kStartFailed);
  EXPECT_EQ(rpRefused->Join(INFINITE), MERR_WRONG_STATE);  // at once: it never started
  EXPECT_EQ(Pool().GetPendingCount(), 3);
  EXPECT_EQ(started_.load(), 3);

  gate.Open();
  for (TRefPointer<Thread>& rpThread : threads) {
    EXPECT_EQ(rpThread->Join(INFINITE), MSUCCESS);
    EXPECT_EQ(rpThread->GetResult(), 7);
  }
  EXPECT_EQ(finished_.load(), 6);
  EXPECT_EQ(rpPool_->GetActiveCount(), 0);
  // The non-persistent worker leaves after an idle wait; the two persistent ones stay.
  EXPECT_TRUE(Eventually([&] { return Pool().GetPendingCount() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Pool().GetPendingCount(), 2);

  EXPECT_EQ(rpPool_->Shutdown(), MSUCCESS);
  EXPECT_EQ(Pool().GetPendingCount(), 0);
  EXPECT_EQ(Pool().GetDroppedCount(), 0);
}

TEST_F(PoolTest, LoneNonPersistentWorkerLeavesAndANewOneComesForLaterWork) {
  ASSERT_EQ(FixedSizeThreadPool::Create(rpPool_, 2, 0, 50), MSUCCESS);
  TRefPointer<Thread> rpFirst = NewJob(nullptr);
  ASSERT_EQ(rpFirst->Start(), MSUCCESS);
  EXPECT_EQ(rpFirst->Join(INFINITE), MSUCCESS);
  EXPECT_TRUE(Eventually([&] { return Pool().GetPendingCount() == 0; }));
  TRefPointer<Thread> rpSecond = NewJob(nullptr);
  ASSERT_EQ(rpSecond->Start(), MSUCCESS);
  EXPECT_EQ(rpSecond->Join(INFINITE), MSUCCESS);
  EXPECT_EQ(finished_.load(), 2);
  EXPECT_EQ(rpPool_->Shutdown(), MSUCCESS);
}

TEST_F(PoolTest, ShutdownEndsWithWorkQueuedAndDropsIt) {
  ASSERT_EQ(FixedSizeThreadPool::Create(rpPool_, 2, 2, 50), MSUCCESS);
  Gate gate;
  std::vector<TRefPointer<Thread>> running, queued;
  for (int i = 0; i < 2; ++i) {
    running.push_back(NewJob(&gate));
    ASSERT_EQ(running.back()->Start(), MSUCCESS);
  }
  ASSERT_TRUE(Eventually([&] { return started_.load() == 2; }));
  for (int i = 0; i < 2; ++i) {
    queued.push_back(NewJob(&gate));
    ASSERT_EQ(queued.back()->Start(), MSUCCESS);
  }
  std::atomic<bool> shutDown{false};
  std::thread closer([&] {
    rpPool_->Shutdown();
    shutDown.store(true);
  });
  // The queued work is dropped at once: it ends unrun, and joining it returns.
  for (TRefPointer<Thread>& rpThread : queued) {
    EXPECT_EQ(rpThread->Join(2000), MSUCCESS);
    EXPECT_EQ(rpThread->GetResult(), MERR_WRONG_STATE);
  }
  EXPECT_EQ(Pool().GetDroppedCount(), 2);
  // Running work is not interrupted: Shutdown waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(shutDown.load());
  const auto opened = Clock::now();
  gate.Open();
  closer.join();
  EXPECT_LT(ElapsedMs(opened), 1500);
  EXPECT_EQ(started_.load(), 2);
  EXPECT_EQ(finished_.load(), 2);
  EXPECT_EQ(rpPool_->GetActiveCount(), 0);
  EXPECT_EQ(Pool().GetPendingCount(), 0);
  EXPECT_TRUE(Logged("FixedSizeThreadPool::Shutdown: 2 queued threads dropped unrun"));

  // A shut-down pool takes no more work.
  TAutoPointer<Runnable> apJob(new GatedJob(nullptr, started_, finished_));
  TRefPointer<Thread> rpLate;
  EXPECT_EQ(rpPool_->NewThread(rpLate, apJob), MERR_WRONG_STATE);
}

TEST_F(PoolTest, ManySubmittersRunEveryAcceptedJobOnce) {
  ASSERT_EQ(FixedSizeThreadPool::Create(rpPool_, 4, 1, 20), MSUCCESS);
  constexpr int kSubmitters = 4;
  constexpr int kJobs = 100;
  std::atomic<int> accepted{0};
  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&] {
      for (int i = 0; i < kJobs; ++i) {
        TRefPointer<Thread> rpThread = NewJob(nullptr);
        for (;;) {
          const StatusCode status = rpThread->Start();
          if (status >= 0) {
            accepted.fetch_add(1);
            break;
          }
          ASSERT_EQ(status, MERR_TOO_LARGE);
          // A refused thread stays refused; try the work again with a new one.
          rpThread = NewJob(nullptr);
          std::this_thread::yield();
        }
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  EXPECT_EQ(accepted.load(), kSubmitters * kJobs);
  EXPECT_TRUE(Eventually([&] { return finished_.load() == kSubmitters * kJobs; }));
  EXPECT_EQ(rpPool_->Shutdown(), MSUCCESS);
  EXPECT_LE(Pool().GetPendingCount(), 0);
}

// Runs until asked to stop.
class LoopJob : public Runnable {
 public:
  explicit LoopJob(std::atomic<int>& loops) : m_loops(loops) {}
  StatusCode Run() override {
    while (KeepRunning()) {
      m_loops.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return MSUCCESS;
  }

 private:
  std::atomic<int>& m_loops;
};

TEST_F(PoolTest, RunningThreadStopsAndJoinsAndNeverWaitsForAThreadThatDidNotStart) {
  ASSERT_EQ(FixedSizeThreadPool::Create(rpPool_, 2, 1, 50), MSUCCESS);
  std::atomic<int> loops{0};
  TRefPointer<Thread> rpThread;
  {
    TAutoPointer<Runnable> apJob(new LoopJob(loops));
    ASSERT_EQ(rpPool_->NewThread(rpThread, apJob), MSUCCESS);
    RunningThread holder(rpThread);
    ASSERT_TRUE(Eventually([&] { return loops.load() > 0; }));
  }
  EXPECT_EQ(rpThread->GetState(), Thread::kFinished);

  // A thread whose start fails (the pool has shut down meanwhile) is not waited for.
  TAutoPointer<Runnable> apJob(new LoopJob(loops));
  TRefPointer<Thread> rpNever;
  ASSERT_EQ(rpPool_->NewThread(rpNever, apJob), MSUCCESS);
  ASSERT_EQ(rpPool_->Shutdown(), MSUCCESS);
  const auto start = Clock::now();
  { RunningThread holder(rpNever); }
  EXPECT_EQ(rpNever->GetState(), Thread::kStartFailed);
  EXPECT_LT(ElapsedMs(start), 200);
}

// ---- The stream socket server ----

// Echoes what it receives until the peer closes or it is asked to stop.
class EchoConnection : public Runnable {
 public:
  EchoConnection(TAutoPointer<StreamSocketImpl>& apSocket, std::atomic<int>& ended)
      : m_apSocket(apSocket.Detach()), m_ended(ended) {
    m_apSocket->SetReceiveTimeout(50);
  }
  StatusCode Run() override {
    uint8_t buffer[64];
    while (KeepRunning()) {
      uint32_t count = 0;
      const StatusCode status = m_apSocket->GetInputStream().Read(MutableByteArray(buffer, sizeof buffer), count);
      if (status == MERR_TIMEOUT) continue;
      if (status < 0) break;
      OutputStream& out = m_apSocket->GetOutputStream();
      if (out.Write(ConstByteArray(buffer, count)) < 0 || out.Flush() < 0) break;
    }
    m_ended.fetch_add(1);
    return MSUCCESS;
  }

 private:
  TAutoPointer<StreamSocketImpl> m_apSocket;
  std::atomic<int>& m_ended;
};

class EchoServer : public StreamSocketServer {
 public:
  EchoServer(StatusCode& status, ThreadPool* pool, const char* name) : StreamSocketServer(status, pool, 0, name) {}

  std::atomic<bool> serve{true};
  std::atomic<int> accepted{0};
  std::atomic<int> refused{0};
  std::atomic<int> ended{0};

 protected:
  bool AcceptConnection(const IPAddress& address, std::uint16_t /*port*/, StreamSocketImpl& /*socket*/) override {
    EXPECT_EQ(address, sockettest::Loopback());
    (serve.load() ? accepted : refused).fetch_add(1);
    return serve.load();
  }
  StatusCode CreateConnectionRunnable(TAutoPointer<Runnable>& apRunnable,
                                      TAutoPointer<StreamSocketImpl>& apSocket) override {
    apRunnable = new EchoConnection(apSocket, ended);
    return MSUCCESS;
  }
};

class ServerTest : public sockettest::SocketTest {
 protected:
  void StartServer(std::int32_t poolMaximum, const char* name = "EchoTest") {
    ASSERT_EQ(FixedSizeThreadPool::Create(rpPool_, poolMaximum, poolMaximum, 50), MSUCCESS);
    StatusCode status = MSUCCESS;
    server_ = std::make_unique<EchoServer>(status, rpPool_, name);
    ASSERT_EQ(status, MSUCCESS);
    runner_ = std::thread([this] { result_.store(server_->Run()); });
  }
  std::uint16_t WaitForPort() {
    EXPECT_TRUE(Eventually([&] { return server_->GetListeningPort() != 0; }));
    return server_->GetListeningPort();
  }
  // Stops the server and gives how long Run took to return.
  long StopServer() {
    const auto start = Clock::now();
    server_->Stop();
    runner_.join();
    return ElapsedMs(start);
  }
  void TearDown() override {
    if (runner_.joinable()) StopServer();
    if (rpPool_) rpPool_->Shutdown();
    server_.reset();
    SocketTest::TearDown();
  }

  TAutoPointer<StreamSocketImpl> Connect(std::uint16_t port) {
    TAutoPointer<StreamSocketImpl> apClient;
    EXPECT_EQ(StreamSocketImpl::Create(apClient, sockettest::Loopback(), port), MSUCCESS);
    if (apClient) apClient->SetReceiveTimeout(3000);
    return apClient;
  }
  static std::string Exchange(StreamSocketImpl& client, const std::string& text) {
    OutputStream& out = client.GetOutputStream();
    EXPECT_EQ(out.Write(ConstByteArray(text.data(), static_cast<uint32_t>(text.size()))), MSUCCESS);
    EXPECT_EQ(out.Flush(), MSUCCESS);
    std::string answer;
    while (answer.size() < text.size()) {
      uint8_t buffer[64];
      uint32_t count = 0;
      if (client.GetInputStream().Read(MutableByteArray(buffer, sizeof buffer), count) < 0) break;
      answer.append(reinterpret_cast<char*>(buffer), count);
    }
    return answer;
  }
  // What a read gives once the server has dealt with the connection.
  static StatusCode ReadStatus(StreamSocketImpl& client) {
    uint8_t byte = 0;
    uint32_t count = 0;
    return client.GetInputStream().Read(MutableByteArray(&byte, 1), count);
  }

  TRefPointer<ThreadPool> rpPool_;
  std::unique_ptr<EchoServer> server_;
  std::thread runner_;
  std::atomic<std::int32_t> result_{1};
};

TEST_F(ServerTest, ServesAcceptedPeersClosesRefusedOnesAndStopsWithinASecond) {
  StartServer(3);
  const std::uint16_t port = WaitForPort();
  TAutoPointer<StreamSocketImpl> apFirst = Connect(port);
  TAutoPointer<StreamSocketImpl> apSecond = Connect(port);
  EXPECT_EQ(Exchange(*apFirst, "ping"), "ping");
  EXPECT_EQ(Exchange(*apSecond, "pong"), "pong");

  server_->serve.store(false);
  TAutoPointer<StreamSocketImpl> apRefused = Connect(port);
  EXPECT_EQ(ReadStatus(*apRefused), MERR_END_OF_DATA);
  EXPECT_EQ(server_->accepted.load(), 2);
  EXPECT_EQ(server_->refused.load(), 1);

  // Both served connections are still open: Stop ends them and their threads.
  EXPECT_LT(StopServer(), 1800);
  EXPECT_EQ(result_.load(), MSUCCESS);
  EXPECT_EQ(server_->ended.load(), 2);
  EXPECT_EQ(rpPool_->GetActiveCount(), 0);
  EXPECT_TRUE(Logged("StreamSocketServer at Port 0"));
}

// The stop wakes the accept loop's 1000 ms wait: Run returns at once, with 0, and a later stop
// has nothing left to wake.
TEST_F(ServerTest, IdleServerStopsAtOnce) {
  StartServer(2);
  WaitForPort();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into a wait
  EXPECT_LT(StopServer(), 300);
  EXPECT_EQ(result_.load(), MSUCCESS);
  EXPECT_EQ(server_->GetListeningPort(), 0);
  server_->Stop();
}

TEST_F(ServerTest, ConnectionsThatCannotStartDoNotHoldUpTheStop) {
  // One worker and a queue of one: the first connection is served, the second waits in the
  // queue and the later ones cannot start at all; each of their connections is closed at once,
  // not at a later poll that times out (which a steady stream of connections never reaches).
  StartServer(1);
  const std::uint16_t port = WaitForPort();
  TAutoPointer<StreamSocketImpl> apServed = Connect(port);
  EXPECT_EQ(Exchange(*apServed, "one"), "one");
  TAutoPointer<StreamSocketImpl> apQueued = Connect(port);
  ASSERT_TRUE(Eventually([&] { return static_cast<FixedSizeThreadPool&>(*rpPool_).GetQueuedCount() == 1; }));
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    TAutoPointer<StreamSocketImpl> apRefused = Connect(port);
    EXPECT_EQ(ReadStatus(*apRefused), MERR_END_OF_DATA);
    EXPECT_LT(ElapsedMs(start), 400) << "refused connection " << i;
  }
  EXPECT_EQ(server_->accepted.load(), 5);
  EXPECT_LT(StopServer(), 2000);
  EXPECT_EQ(result_.load(), MSUCCESS);
  EXPECT_EQ(rpPool_->GetActiveCount(), 0);
}

TEST_F(ServerTest, PortInUseEndsRun) {
  sockettest::Listener busy;
  ASSERT_EQ(SetModulePath("\\Windows\\kvvpn.exe"), MSUCCESS);
  ASSERT_EQ(WriteRegistryDWORD(TStringRef("Busy/Port"), busy.Port()), MSUCCESS);
  StartServer(1, "Busy");
  runner_.join();
  EXPECT_EQ(result_.load(), MERR_BIND_FAILED);
}

TEST_F(ServerTest, PassingAcceptFailureIsLoggedAndTheServerGoesOn) {
  StartServer(2);
  const std::uint16_t port = WaitForPort();
  // The client's socket is made first; then no descriptor is left for the server's accept.
  winsock::SOCKET client = winsock::socket(winsock::AF_INET, winsock::SOCK_STREAM, winsock::IPPROTO_TCP);
  ASSERT_NE(client, winsock::INVALID_SOCKET);
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  const int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  rlimit lowered = original;
  lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  winsock::sockaddr_in to = ToSocketAddress(sockettest::Loopback(), port);
  const int connected = winsock::connect(client, reinterpret_cast<const winsock::sockaddr*>(&to), sizeof to);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  ASSERT_EQ(connected, 0);

  // The connection waiting in the backlog is taken at a later poll.
  EXPECT_TRUE(Eventually([&] { return server_->accepted.load() == 1; }));
  EXPECT_TRUE(Logged("ServerSocketImpl accept() failed (10024), trying again later"));
  EXPECT_EQ(result_.load(), 1);  // Run has not returned
  const char text[] = "x";
  ASSERT_EQ(winsock::send(client, text, 1, 0), 1);
  char answer = 0;
  EXPECT_EQ(winsock::recv(client, &answer, 1, 0), 1);
  EXPECT_EQ(answer, 'x');
  winsock::closesocket(client);
  EXPECT_LT(StopServer(), 1800);
  EXPECT_EQ(result_.load(), MSUCCESS);
}

}  // namespace
