// Thread pools: every thread belongs to one and counts itself active while it runs.
#pragma once

#include <atomic>

#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "mlib/thread.h"

class ThreadPool : public RefCountedObject {
 public:
  explicit ThreadPool(StatusCode& status) : m_mutex(status) {}
  ~ThreadPool() override = default;

  // How much is still to be done.
  virtual std::int32_t GetPendingCount() = 0;
  // A new thread for the runnable, which it takes over; the caller starts it.
  virtual StatusCode NewThread(TRefPointer<Thread>& rpThread, TAutoPointer<Runnable>& apRunnable) = 0;
  // Takes no new threads and waits, in 100 ms steps, until every started thread has finished and
  // nothing is pending. Running work is not interrupted.
  virtual StatusCode Shutdown();

  bool IsRunning() const { return m_bIsRunning.load(); }
  std::int32_t GetActiveCount() const { return m_activeCount.load(); }

  // Kept by the threads: one more or one fewer started thread.
  void AddActive(std::int32_t delta);

 protected:
  Mutex m_mutex;
  std::atomic<std::int32_t> m_activeCount{0};
  std::atomic<bool> m_bIsRunning{true};
};

class SimpleThreadPool : public ThreadPool {
 public:
  // A running pool without threads.
  static StatusCode Create(TRefPointer<ThreadPool>& rpPool);
  ~SimpleThreadPool() override;

  std::int32_t GetPendingCount() override { return GetActiveCount(); }
  StatusCode NewThread(TRefPointer<Thread>& rpThread, TAutoPointer<Runnable>& apRunnable) override;

 private:
  explicit SimpleThreadPool(StatusCode& status) : ThreadPool(status) {}
};
