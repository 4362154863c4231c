// The IKE service's bounded thread pool: starting one of its threads puts it into a work queue of
// fixed capacity, and at most the pool's maximum of operating-system workers run the queued
// threads. Workers are made on demand; those made while the pool had fewer than its minimum stay
// until it shuts down, the others leave after an idle wait without work.
//
// Workers hold a reference to their pool, so the owner calls Shutdown before it lets the pool go.
#pragma once

#include <cstdint>

#include "mlib/ike/fixedsizequeue.h"
#include "mlib/ike/semaphore.h"
#include "mlib/thread.h"
#include "mlib/threadpool.h"

class FixedSizeThreadPool;

// A thread of the pool: Start queues it, and a worker later calls its Run.
class FixedSizeThread : public Thread {
 public:
  FixedSizeThread(StatusCode& status, FixedSizeThreadPool* pool, TAutoPointer<Runnable>& apRunnable);
  ~FixedSizeThread() override;

 protected:
  StatusCode StartOS() override;

 private:
  TRefPointer<FixedSizeThreadPool> m_rpFixedPool;
};

class FixedSizeThreadPool : public ThreadPool {
 public:
  // A running pool without workers: at most maximum workers (also the queue's capacity), the
  // first minimum of them persistent, the others leaving after idleWaitMs without work. -12 for
  // a maximum below 1, a minimum outside 0 to maximum or a negative idle wait.
  static StatusCode Create(TRefPointer<ThreadPool>& rpThreadPool, std::int32_t maximum, std::int32_t minimum,
                           std::int32_t idleWaitMs);
  ~FixedSizeThreadPool() override;

  // The number of workers that exist.
  std::int32_t GetPendingCount() override;
  // -10 once the pool is shut down.
  StatusCode NewThread(TRefPointer<Thread>& rpThread, TAutoPointer<Runnable>& apRunnable) override;
  // Takes no more work, drops the work still queued (each dropped thread finishes with the result
  // -10 without running; GetDroppedCount counts them), wakes the idle workers and waits until
  // every running thread has finished and every worker has ended.
  StatusCode Shutdown() override;

  // Queues a started thread and adds a worker when none is idle and the maximum allows: -4 when
  // the queue is full, -10 when the pool is shut down.
  StatusCode Submit(Thread* thread);
  // For a worker: the next queued thread, empty when the worker is to end.
  TRefPointer<Thread> GetNextWork(bool persistent);
  // For a worker that ends.
  void WorkerEnded();

  std::int32_t GetQueuedCount();
  std::int32_t GetDroppedCount();
  // The limits the pool was made with.
  std::int32_t GetMaximum() const { return m_maximum; }
  std::int32_t GetMinimum() const { return m_minimum; }

 private:
  FixedSizeThreadPool(StatusCode& status, std::int32_t maximum, std::int32_t minimum, std::int32_t idleWaitMs);
  // The next queued thread, under the pool's lock; empty when nothing is queued.
  TRefPointer<Thread> TakeQueued();

  std::int32_t m_maximum;
  std::int32_t m_minimum;
  std::int32_t m_idleWaitMs;
  std::int32_t m_workerCount = 0;
  // Workers waiting for work minus work queued and not yet taken.
  std::int32_t m_idleBalance = 0;
  std::int32_t m_droppedCount = 0;
  Semaphore m_semaphore;  // one count per queued thread
  TFixedSizeQueue<Thread> m_queue;
};
