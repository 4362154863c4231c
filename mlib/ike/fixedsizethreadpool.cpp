#include "mlib/ike/fixedsizethreadpool.h"

#include <new>

#include "mlib/log.h"

namespace {

constexpr const char* kSourceFile = "mlib/ike/fixedsizethreadpool.cpp";
constexpr DWORD kPersistentWaitMs = 1000;  // persistent workers look at the running flag this often

// One operating-system thread that runs the pool's queued threads.
class PoolWorker : public RefCountedObject {
 public:
  PoolWorker(FixedSizeThreadPool* pool, bool persistent) : m_rpPool(pool), m_bPersistent(persistent) {}

  // Starts the worker's thread, which holds the worker until it ends: -6 when it cannot start.
  StatusCode Start() {
    AddRef();
    DWORD id = 0;
    HANDLE handle = CreateThread(nullptr, 0, &Entry, this, 0, &id);
    if (handle == nullptr) {
      LogWarning(GetGlobalLog(), 0, "CreateThread failed %d", static_cast<int>(GetLastError()));
      Release();
      return MERR_THREAD_FAILED;
    }
    CloseHandle(handle);
    return MSUCCESS;
  }

 private:
  static DWORD Entry(void* parameter) {
    auto* worker = static_cast<PoolWorker*>(parameter);
    for (;;) {
      TRefPointer<Thread> rpItem = worker->m_rpPool->GetNextWork(worker->m_bPersistent);
      if (!rpItem) break;
      rpItem->Run();
    }
    worker->m_rpPool->WorkerEnded();
    worker->Release();  // may take the last reference to the pool with it
    return 0;
  }

  TRefPointer<FixedSizeThreadPool> m_rpPool;
  bool m_bPersistent;
};

}  // namespace

FixedSizeThread::FixedSizeThread(StatusCode& status, FixedSizeThreadPool* pool, TAutoPointer<Runnable>& apRunnable)
    : Thread(status, pool, apRunnable), m_rpFixedPool(pool) {}

FixedSizeThread::~FixedSizeThread() = default;

StatusCode FixedSizeThread::StartOS() { return m_rpFixedPool->Submit(this); }

FixedSizeThreadPool::FixedSizeThreadPool(StatusCode& status, std::int32_t maximum, std::int32_t minimum,
                                         std::int32_t idleWaitMs)
    : ThreadPool(status),
      m_maximum(maximum),
      m_minimum(minimum),
      m_idleWaitMs(idleWaitMs),
      m_semaphore(status),
      m_queue(status, maximum) {}

FixedSizeThreadPool::~FixedSizeThreadPool() { Shutdown(); }

StatusCode FixedSizeThreadPool::Create(TRefPointer<ThreadPool>& rpThreadPool, std::int32_t maximum,
                                       std::int32_t minimum, std::int32_t idleWaitMs) {
  if (maximum < 1 || minimum < 0 || minimum > maximum || idleWaitMs < 0) {
    LogError(GetGlobalLog(), 0, "FixedSizeThreadPool: invalid limits: maximum %d, minimum %d, idle wait %d ms",
             maximum, minimum, idleWaitMs);
    return MERR_INVALID_ARGUMENT;
  }
  StatusCode status = MSUCCESS;
  auto* pool = new (std::nothrow) FixedSizeThreadPool(status, maximum, minimum, idleWaitMs);
  if (pool == nullptr) {
    LogAllocationFailure("rpThreadPool", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  rpThreadPool = pool;
  if (status < 0) rpThreadPool.Reset();
  return status;
}

std::int32_t FixedSizeThreadPool::GetPendingCount() {
  SyncLock lock(m_mutex);
  return m_workerCount;
}

std::int32_t FixedSizeThreadPool::GetQueuedCount() {
  SyncLock lock(m_mutex);
  return m_queue.Count();
}

std::int32_t FixedSizeThreadPool::GetDroppedCount() {
  SyncLock lock(m_mutex);
  return m_droppedCount;
}

StatusCode FixedSizeThreadPool::NewThread(TRefPointer<Thread>& rpThread, TAutoPointer<Runnable>& apRunnable) {
  if (!m_bIsRunning.load()) {
    LogError(GetGlobalLog(), 0, "m_bIsRunning is false.");
    return MERR_WRONG_STATE;
  }
  StatusCode status = MSUCCESS;
  auto* thread = new (std::nothrow) FixedSizeThread(status, this, apRunnable);
  if (thread == nullptr) {
    LogAllocationFailure("rpThread", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  rpThread = thread;
  if (status < 0) rpThread.Reset();
  return status;
}

StatusCode FixedSizeThreadPool::Submit(Thread* thread) {
  SyncLock lock(m_mutex);
  if (!lock.Held()) return MERR_FAILED;
  // Checked under the lock that Shutdown clears the flag under, so nothing is queued after the
  // queue has been emptied for good.
  if (!m_bIsRunning.load()) {
    LogError(GetGlobalLog(), 0, "m_bIsRunning is false.");
    return MERR_WRONG_STATE;
  }
  StatusCode status = m_queue.Push(thread);
  if (status < 0) return status;
  --m_idleBalance;
  m_semaphore.Unlock();
  if (m_idleBalance < 0 && m_workerCount < m_maximum) {
    // A worker that cannot start leaves the item to the existing workers or a later Submit.
    auto* worker = new (std::nothrow) PoolWorker(this, m_workerCount < m_minimum);
    if (worker == nullptr) {
      LogAllocationFailure("pWorker", kSourceFile, __LINE__);
    } else {
      TRefPointer<PoolWorker> rpWorker = worker;
      if (rpWorker->Start() >= 0) ++m_workerCount;
    }
  }
  return MSUCCESS;
}

TRefPointer<Thread> FixedSizeThreadPool::TakeQueued() {
  TRefPointer<Thread> rpItem = m_queue.Front();
  m_queue.Pop();
  return rpItem;
}

TRefPointer<Thread> FixedSizeThreadPool::GetNextWork(bool persistent) {
  {
    SyncLock lock(m_mutex);
    ++m_idleBalance;
  }
  for (;;) {
    if (!m_bIsRunning.load()) return TRefPointer<Thread>();
    const DWORD wait = persistent ? kPersistentWaitMs : static_cast<DWORD>(m_idleWaitMs);
    if (m_semaphore.Wait(wait)) {
      SyncLock lock(m_mutex);
      TRefPointer<Thread> rpItem = TakeQueued();
      if (rpItem) return rpItem;
      // Counts without work are the wake-ups of Shutdown.
      if (!m_bIsRunning.load()) return TRefPointer<Thread>();
      continue;
    }
    if (persistent) continue;
    SyncLock lock(m_mutex);
    if (m_idleBalance > 0) {
      --m_idleBalance;
      return TRefPointer<Thread>();
    }
  }
}

void FixedSizeThreadPool::WorkerEnded() {
  SyncLock lock(m_mutex);
  --m_workerCount;
}

StatusCode FixedSizeThreadPool::Shutdown() {
  {
    SyncLock lock(m_mutex);
    m_bIsRunning.store(false);
  }
  // Queued threads would never run now: each finishes unrun, outside the pool's lock (a thread's
  // lock comes before the pool's).
  std::int32_t dropped = 0;
  for (;;) {
    TRefPointer<Thread> rpItem;
    {
      SyncLock lock(m_mutex);
      rpItem = TakeQueued();
      if (!rpItem) break;
      ++m_droppedCount;
    }
    rpItem->Discard();
    ++dropped;
  }
  if (dropped > 0)
    LogWarning(GetGlobalLog(), 0, "FixedSizeThreadPool::Shutdown: %d queued threads dropped unrun", dropped);
  {
    // Workers waiting for work see the cleared flag now rather than after their wait.
    SyncLock lock(m_mutex);
    for (std::int32_t i = 0; i < m_workerCount; ++i) m_semaphore.Unlock();
  }
  return ThreadPool::Shutdown();
}
