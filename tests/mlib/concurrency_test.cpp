// Reference counts, mutexes, pools and the log under many threads. Also run under ThreadSanitizer.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/sanitizers.h"
#include "mlib/log.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "mlib/thread.h"
#include "mlib/threadpool.h"
#include "mlib_test_support.h"

namespace {

class Shared : public RefCountedObject {
 public:
  explicit Shared(std::atomic<int>& destroyed) : m_destroyed(destroyed) {}
  ~Shared() override { m_destroyed.fetch_add(1); }

 private:
  std::atomic<int>& m_destroyed;
};

TEST(ConcurrentRefCountTest, ManyHoldersOnManyThreadsDestroyOnce) {
  std::atomic<int> destroyed{0};
  constexpr int kThreads = 16;
  constexpr int kRounds = 5000;
  {
    TRefPointer<Shared> rpShared(new Shared(destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([rpMine = rpShared] {  // each thread's own reference
        for (int i = 0; i < kRounds; ++i) {
          TRefPointer<Shared> rpCopy = rpMine;
          TRefPointer<Shared> rpOther;
          rpOther = rpCopy;
          rpCopy.Reset();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(rpShared->RefCount(), 1);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ConcurrentRefCountTest, LastReleaseOnAnyThreadDestroys) {
  // Every object is dropped by several threads at once; exactly one of them destroys it.
  std::atomic<int> destroyed{0};
  constexpr int kObjects = 200;
  for (int i = 0; i < kObjects; ++i) {
    std::vector<TRefPointer<Shared>> holders(4, TRefPointer<Shared>(new Shared(destroyed)));
    std::vector<std::thread> threads;
    for (TRefPointer<Shared>& holder : holders) threads.emplace_back([&holder] { holder.Reset(); });
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(destroyed.load(), kObjects);
}

TEST(ConcurrentMutexTest, RecursiveLockGuardsAcrossThreads) {
  StatusCode status = MSUCCESS;
  Mutex mutex(status);
  ASSERT_EQ(status, MSUCCESS);
  long counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SyncLock outer(mutex);
        SyncLock inner(mutex);
        ASSERT_TRUE(inner.Held());
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

// Lock orders are checked only by the ThreadSanitizer build; the other builds leave the probe out.
#if defined(KV_THREAD_SANITIZER)
// The probe program's output and exit code, run in the given mode with the race checker's
// deadlock detection on, whatever the environment asks.
struct ProbeRun {
  std::string output;
  int exitCode = -1;
};

ProbeRun RunLockOrderProbe(const char* mode) {
  const std::string command =
      std::string("TSAN_OPTIONS=detect_deadlocks=1:second_deadlock_stack=1:halt_on_error=0:exitcode=66 ") +
      KV_MLIB_LOCKORDER_PROBE + " " + mode + " 2>&1";
  ProbeRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    run.output.append(buffer, got);
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// The race checker must see our Mutexes as locks: taking two in opposite orders on two threads
// is reported as a lock-order inversion, taking them in one order is not.
TEST(ConcurrentMutexTest, RaceCheckerReportsOpposedLockOrders) {
  const ProbeRun inverted = RunLockOrderProbe("inverted");
  EXPECT_NE(inverted.output.find("ThreadSanitizer: lock-order-inversion"), std::string::npos) << inverted.output;
  EXPECT_NE(inverted.output.find("probe done"), std::string::npos) << inverted.output;
  EXPECT_EQ(inverted.exitCode, 66);

  const ProbeRun ordered = RunLockOrderProbe("ordered");
  EXPECT_EQ(ordered.output.find("ThreadSanitizer"), std::string::npos) << ordered.output;
  EXPECT_NE(ordered.output.find("probe done"), std::string::npos) << ordered.output;
  EXPECT_EQ(ordered.exitCode, 0);
}
#endif  // KV_THREAD_SANITIZER

class CountingWork : public Runnable {
 public:
  explicit CountingWork(std::atomic<int>& done) : m_done(done) {}
  StatusCode Run() override {
    m_done.fetch_add(1);
    return MSUCCESS;
  }

 private:
  std::atomic<int>& m_done;
};

class WaitingWork : public Runnable {
 public:
  WaitingWork(std::atomic<bool>& gate, std::atomic<int>& done) : m_gate(gate), m_done(done) {}
  StatusCode Run() override {
    while (!m_gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_done.fetch_add(1);
    return MSUCCESS;
  }

 private:
  std::atomic<bool>& m_gate;
  std::atomic<int>& m_done;
};

TEST(ConcurrentPoolTest, ManyThreadsRunAndTheCountReturnsToZero) {
  std::atomic<int> done{0};
  TRefPointer<ThreadPool> rpPool;
  ASSERT_EQ(SimpleThreadPool::Create(rpPool), MSUCCESS);
  constexpr int kThreads = 64;
  std::vector<TRefPointer<Thread>> threads;
  // Threads are made and started from several threads at once.
  std::vector<std::thread> starters;
  std::mutex threadsLock;
  for (int s = 0; s < 4; ++s) {
    starters.emplace_back([&] {
      for (int i = 0; i < kThreads / 4; ++i) {
        TAutoPointer<Runnable> apWork(new CountingWork(done));
        TRefPointer<Thread> rpThread;
        ASSERT_EQ(rpPool->NewThread(rpThread, apWork), MSUCCESS);
        ASSERT_EQ(rpThread->Start(), MSUCCESS);
        std::lock_guard<std::mutex> lock(threadsLock);
        threads.push_back(rpThread);
      }
    });
  }
  for (std::thread& s : starters) s.join();
  // Several joiners wait for the same threads.
  std::vector<std::thread> joiners;
  for (int j = 0; j < 4; ++j)
    joiners.emplace_back([&] {
      for (TRefPointer<Thread>& rpThread : threads) EXPECT_EQ(rpThread->Join(INFINITE), MSUCCESS);
    });
  for (std::thread& j : joiners) j.join();
  EXPECT_EQ(done.load(), kThreads);
  ASSERT_EQ(rpPool->Shutdown(), MSUCCESS);
  EXPECT_EQ(rpPool->GetActiveCount(), 0);
  threads.clear();
  EXPECT_EQ(rpPool->RefCount(), 1);  // finished threads gave their pool references back
}

TEST(ConcurrentPoolTest, ShutdownWaitsForRunningWork) {
  std::atomic<bool> gate{false};
  std::atomic<int> done{0};
  TRefPointer<ThreadPool> rpPool;
  ASSERT_EQ(SimpleThreadPool::Create(rpPool), MSUCCESS);
  constexpr int kThreads = 8;
  for (int i = 0; i < kThreads; ++i) {
    TAutoPointer<Runnable> apWork(new WaitingWork(gate, done));
    TRefPointer<Thread> rpThread;
    ASSERT_EQ(rpPool->NewThread(rpThread, apWork), MSUCCESS);
    ASSERT_EQ(rpThread->Start(), MSUCCESS);
    // rpThread is dropped here: the running thread keeps itself alive.
  }
  EXPECT_EQ(rpPool->GetActiveCount(), kThreads);

  std::atomic<bool> shutDown{false};
  std::thread stopper([&] {
    EXPECT_EQ(rpPool->Shutdown(), MSUCCESS);
    shutDown.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_FALSE(shutDown.load());
  EXPECT_FALSE(rpPool->IsRunning());
  TAutoPointer<Runnable> apLate(new CountingWork(done));
  TRefPointer<Thread> rpLate;
  EXPECT_EQ(rpPool->NewThread(rpLate, apLate), MERR_WRONG_STATE);

  gate.store(true);
  stopper.join();
  EXPECT_TRUE(shutDown.load());
  EXPECT_EQ(done.load(), kThreads);
  EXPECT_EQ(rpPool->GetActiveCount(), 0);
}

TEST(ConcurrentPoolTest, JoinTimesOutWhileWorkRuns) {
  std::atomic<bool> gate{false};
  std::atomic<int> done{0};
  TRefPointer<ThreadPool> rpPool;
  ASSERT_EQ(SimpleThreadPool::Create(rpPool), MSUCCESS);
  TAutoPointer<Runnable> apWork(new WaitingWork(gate, done));
  TRefPointer<Thread> rpThread;
  ASSERT_EQ(rpPool->NewThread(rpThread, apWork), MSUCCESS);
  ASSERT_EQ(rpThread->Start(), MSUCCESS);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rpThread->Join(250), MERR_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(240));
  EXPECT_LT(waited, std::chrono::milliseconds(2000));
  gate.store(true);
  EXPECT_EQ(rpThread->Join(INFINITE), MSUCCESS);
  ASSERT_EQ(rpPool->Shutdown(), MSUCCESS);
}

class ConcurrentLogTest : public mlibtest::DeviceRootTest {};

TEST_F(ConcurrentLogTest, LinesOfManyThreadsNeverMix) {
  StartLog(0x40);
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogInfo(GetGlobalLog(), 5, "thread %d line %d of padded text", t, i);
    });
  for (std::thread& t : threads) t.join();
  const std::regex line(R"(^\d{2}:\d{2}:\d{2} Thread: [0-9a-f]{8} Process: [0-9a-f]{8} Level: 40 Msg: 00000005 thread \d line \d+ of padded text$)");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

}  // namespace
