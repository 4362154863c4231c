// Mutexes, thread start and join, and pool refusal. Joins run on a recorded sleep.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/mutex.h"
#include "mlib/thread.h"
#include "mlib/threadpool.h"
#include "mlib_test_support.h"

namespace {

// A runnable that waits until it is released.
class Gate {
 public:
  void Open() { m_open.store(true); }
  void Wait() const {
    while (!m_open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  // Atomic because the test thread opens the gate while started threads poll it.
  std::atomic<bool> m_open{false};
};

// Holds a started thread in its running state until the test opens the gate, then hands back a
// result the test chose. It keeps a reference to the gate, so the gate must outlive any thread
// still inside Run.
class GatedWork : public Runnable {
 public:
  GatedWork(const Gate& gate, StatusCode result) : m_gate(gate), m_result(result) {}
  StatusCode Run() override {
    m_gate.Wait();
    return m_result;
  }

 private:
  const Gate& m_gate;
  StatusCode m_result;
};

// Records the sleeps of the library's waits instead of sleeping them.
std::mutex g_sleepsLock;
// Kept at namespace scope because RecordSleep is a free function with no fixture to reach. Entries
// outlast a test, so tests empty the list with TakeSleeps before they count.
std::vector<DWORD> g_sleeps;
void RecordSleep(DWORD milliseconds) {
  std::lock_guard<std::mutex> lock(g_sleepsLock);
  g_sleeps.push_back(milliseconds);
}

class ThreadTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    ASSERT_EQ(SimpleThreadPool::Create(rpPool_), MSUCCESS);
  }
  void TearDown() override {
    // Real sleeping returns first, so nothing waited for during the shutdown goes to the recorder.
    SetSleepFunction(nullptr);
    // Must come before Shutdown: a test that ended early may leave runnables polling the gate, and
    // they cannot return while it is closed.
    gate_.Open();
    if (rpPool_) rpPool_->Shutdown();  // every runnable has returned before the gate goes
    rpPool_.Reset();
    DeviceRootTest::TearDown();
  }
  // Returns a thread that is made but not started, so each test decides when Start happens or
  // leaves it out.
  TRefPointer<Thread> NewGatedThread(StatusCode result = 0) {
    TAutoPointer<Runnable> apWork(new GatedWork(gate_, result));
    TRefPointer<Thread> rpThread;
    EXPECT_EQ(rpPool_->NewThread(rpThread, apWork), MSUCCESS);
    EXPECT_TRUE(!apWork);  // taken over by the thread
    return rpThread;
  }
  // Swapping under the lock hands over the record and empties it in one step, so each check sees
  // just the sleeps since the previous call.
  std::vector<DWORD> TakeSleeps() {
    std::lock_guard<std::mutex> lock(g_sleepsLock);
    std::vector<DWORD> sleeps;
    sleeps.swap(g_sleeps);
    return sleeps;
  }

  Gate gate_;
  TRefPointer<ThreadPool> rpPool_;
};

TEST(MutexTest, RecursiveLockNeedsAsManyUnlocks) {
  StatusCode status = MSUCCESS;
  Mutex mutex(status);
  ASSERT_EQ(status, MSUCCESS);
  ASSERT_EQ(mutex.Lock(), MSUCCESS);
  ASSERT_EQ(mutex.Lock(), MSUCCESS);
  ASSERT_EQ(mutex.Lock(), MSUCCESS);

  std::atomic<bool> taken{false};
  // This thread has to block in Lock until the owner's third Unlock; the flag shows when it got
  // through.
  std::thread other([&] {
    ASSERT_EQ(mutex.Lock(), MSUCCESS);
    taken.store(true);
    EXPECT_EQ(mutex.Unlock(), MSUCCESS);
  });
  // Each pass looks at the flag before its own unlock, so it is checked with 3, 2 and 1 locks
  // still held. The 20 ms give the other thread time to show up if the mutex let it in too early.
  for (int unlocks = 0; unlocks < 3; ++unlocks) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(taken.load()) << "after " << unlocks << " unlocks";
    ASSERT_EQ(mutex.Unlock(), MSUCCESS);
  }
  other.join();
  EXPECT_TRUE(taken.load());
}

TEST(MutexTest, UnlockWithoutHoldingIsRefused) {
  StatusCode status = MSUCCESS;
  Mutex mutex(status);
  EXPECT_EQ(mutex.Unlock(), MERR_WRONG_STATE);
  ASSERT_EQ(mutex.Lock(), MSUCCESS);
  // A thread that is not the owner is refused even though the mutex is held. The owner's
  // successful Unlock afterwards shows that the refused call released nothing.
  std::thread other([&] { EXPECT_EQ(mutex.Unlock(), MERR_WRONG_STATE); });
  other.join();
  EXPECT_EQ(mutex.Unlock(), MSUCCESS);
  EXPECT_EQ(mutex.Unlock(), MERR_WRONG_STATE);
}

TEST(MutexTest, MutexThatWasNeverMadeIsNotHeld) {
  StatusCode status = MERR_NOT_FOUND;  // an earlier failure: no mutex is created
  Mutex mutex(status);
  EXPECT_EQ(status, MERR_NOT_FOUND);
  EXPECT_EQ(mutex.Lock(), MERR_FAILED);  // refused at once, not taken as held
  // The guard's constructor returns no status, so Held is where the refused lock shows.
  SyncLock lock(mutex);
  EXPECT_FALSE(lock.Held());
}

TEST_F(ThreadTest, RunsOnceAndKeepsTheResult) {
  TRefPointer<Thread> rpThread = NewGatedThread(StatusCode(7));
  EXPECT_EQ(rpThread->GetState(), Thread::kNew);
  EXPECT_EQ(rpThread->GetResult(), -1);
  ASSERT_EQ(rpThread->Start(), MSUCCESS);
  // Stable to check, since the closed gate keeps the runnable from finishing.
  EXPECT_EQ(rpThread->GetState(), Thread::kRunning);
  EXPECT_EQ(rpPool_->GetActiveCount(), 1);

  StartLog(0x20);
  EXPECT_EQ(rpThread->Start(), MERR_WRONG_STATE);
  EXPECT_TRUE(Logged("Already started. m_eState = 1"));
  EXPECT_EQ(rpThread->GetState(), Thread::kRunning);

  gate_.Open();
  ASSERT_EQ(rpThread->Join(INFINITE), MSUCCESS);
  EXPECT_EQ(rpThread->GetState(), Thread::kFinished);
  EXPECT_EQ(rpThread->GetResult(), 7);
  EXPECT_EQ(rpThread->Start(), MERR_WRONG_STATE);
  EXPECT_TRUE(Logged("Already started. m_eState = 2"));
}

// Join sleeps in slices of at most 100 ms and the last slice takes the remainder: 250 becomes 100,
// 100, 50. A timeout of 0 still makes one sleep of 0, and exactly 100 makes one sleep with no
// empty slice after it.
TEST_F(ThreadTest, JoinTimesOutInHundredMillisecondSteps) {
  TRefPointer<Thread> rpThread = NewGatedThread();
  ASSERT_EQ(rpThread->Start(), MSUCCESS);
  SetSleepFunction(&RecordSleep);
  TakeSleeps();

  EXPECT_EQ(rpThread->Join(250), MERR_TIMEOUT);
  EXPECT_EQ(TakeSleeps(), (std::vector<DWORD>{100, 100, 50}));
  EXPECT_EQ(rpThread->Join(0), MERR_TIMEOUT);
  EXPECT_EQ(TakeSleeps(), (std::vector<DWORD>{0}));
  EXPECT_EQ(rpThread->Join(100), MERR_TIMEOUT);
  EXPECT_EQ(TakeSleeps(), (std::vector<DWORD>{100}));

  // Under the recorder a timeout runs out without time passing, so this Join needs real sleeps to
  // give the thread a chance to finish.
  SetSleepFunction(nullptr);
  gate_.Open();
  EXPECT_EQ(rpThread->Join(5000), MSUCCESS);
}

// An endless wait on such a thread could not finish by itself. The empty record shows that the
// state is checked before the first sleep.
TEST_F(ThreadTest, JoinOfAThreadThatNeverStartedEndsAtOnce) {
  SetSleepFunction(&RecordSleep);
  TakeSleeps();
  TRefPointer<Thread> rpThread = NewGatedThread();
  EXPECT_EQ(rpThread->Join(INFINITE), MERR_WRONG_STATE);
  EXPECT_EQ(rpThread->Join(1000), MERR_WRONG_STATE);
  EXPECT_TRUE(TakeSleeps().empty());
}

// A thread whose operating-system start fails.
class UnstartableThread : public Thread {
 public:
  using Thread::Thread;

 protected:
  StatusCode StartOS() override { return MERR_THREAD_FAILED; }
};

TEST_F(ThreadTest, FailedStartRestoresThePoolCount) {
  // A second, running thread holds the count at 1, so a failed start that reset it to 0 would be
  // told apart from one that restores it.
  TRefPointer<Thread> rpRunning = NewGatedThread();
  ASSERT_EQ(rpRunning->Start(), MSUCCESS);
  ASSERT_EQ(rpPool_->GetActiveCount(), 1);

  StatusCode status = MSUCCESS;
  TAutoPointer<Runnable> apWork(new GatedWork(gate_, 0));
  TRefPointer<Thread> rpFailing(new UnstartableThread(status, rpPool_, apWork));
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(rpFailing->Start(), MERR_THREAD_FAILED);
  EXPECT_EQ(rpFailing->GetState(), Thread::kStartFailed);
  EXPECT_EQ(rpFailing->RefCount(), 1);  // only its creator holds it
  EXPECT_EQ(rpPool_->GetActiveCount(), 1);
  EXPECT_EQ(rpFailing->Join(INFINITE), MERR_WRONG_STATE);
  // A failed start is final: the thread does not go back to kNew and cannot be tried again.
  EXPECT_EQ(rpFailing->Start(), MERR_WRONG_STATE);
  gate_.Open();
  EXPECT_EQ(rpRunning->Join(INFINITE), MSUCCESS);
}

TEST_F(ThreadTest, StoppedPoolRefusesNewThreads) {
  StartLog(0x20);
  ASSERT_EQ(rpPool_->Shutdown(), MSUCCESS);
  EXPECT_FALSE(rpPool_->IsRunning());
  TAutoPointer<Runnable> apWork(new GatedWork(gate_, 0));
  TRefPointer<Thread> rpThread;
  EXPECT_EQ(rpPool_->NewThread(rpThread, apWork), MERR_WRONG_STATE);
  EXPECT_TRUE(!rpThread);
  EXPECT_FALSE(!apWork);  // still the caller's
  EXPECT_TRUE(Logged("m_bIsRunning is false."));
}

// Stop just clears the flag that KeepRunning reports, so no thread is needed here. GatedWork::Run
// does not look at that flag; the gate is what ends it.
TEST_F(ThreadTest, RunnableStopClearsItsFlag) {
  GatedWork work(gate_, 0);
  EXPECT_TRUE(work.KeepRunning());
  work.Stop();
  EXPECT_FALSE(work.KeepRunning());
}

}  // namespace
