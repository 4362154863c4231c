// Threads: a Runnable is the work, a Thread runs it once on an operating-system thread and counts
// itself in the pool it belongs to.
#pragma once

#include <atomic>

#include "coredll/coredll.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"

class ThreadPool;

// Suspends the calling thread. Every wait of the library (joins, pool shut-downs) sleeps through
// here.
void ThreadSleep(DWORD milliseconds);
// Replaces the sleep behind ThreadSleep, so tests run waits on a clock of their own; null
// restores the real one. Returns the previous sleep.
using SleepFunction = void (*)(DWORD milliseconds);
SleepFunction SetSleepFunction(SleepFunction sleep);

class Runnable {
 public:
  Runnable() = default;
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;

  virtual StatusCode Run() = 0;
  // Asks a long-running Run to end; it polls KeepRunning.
  virtual void Stop() { m_keepRunning.store(false); }
  virtual ~Runnable() = default;

  bool KeepRunning() const { return m_keepRunning.load(); }

 private:
  std::atomic<bool> m_keepRunning{true};
};

class Thread : public RefCountedObject {
 public:
  enum State { kNew = 0, kRunning = 1, kFinished = 2, kStartFailed = 3 };

  // Takes the runnable over (apRunnable becomes null) and a reference to the pool.
  Thread(StatusCode& status, ThreadPool* pool, TAutoPointer<Runnable>& apRunnable);
  ~Thread() override;

  // 0 once the runnable has returned; -11 when the time-out (ms; INFINITE for none) passes
  // first; -10 at once for a thread that was never started or failed to start.
  virtual StatusCode Join(DWORD timeout);
  // Runs on the new thread: the runnable, then the bookkeeping.
  virtual void Run();

  // Starts the thread once; -10 when it is not new.
  StatusCode Start();
  // For a pool that gives up a started thread before any thread ran it (work still queued when
  // the pool shuts down): the thread finishes without running its runnable, with the result -10,
  // leaves the active count and drops the reference Start took, as Run would have.
  void Discard();

  int GetState() const { return m_eState.load(); }
  // The runnable's status, -1 until it has returned.
  StatusCode GetResult() const { return m_result.load(); }
  Runnable* GetRunnable() const { return m_apRunnable.Get(); }

 protected:
  // Starts the operating-system thread, which calls Run.
  virtual StatusCode StartOS() = 0;

 private:
  std::atomic<int> m_eState{kNew};
  Mutex m_mutex;
  TAutoPointer<Runnable> m_apRunnable;
  TRefPointer<ThreadPool> m_rpPool;
  std::atomic<std::int32_t> m_result{-1};
};

// A thread of its own for each runnable.
class SimpleThread : public Thread {
 public:
  using Thread::Thread;

 protected:
  StatusCode StartOS() override;
};
