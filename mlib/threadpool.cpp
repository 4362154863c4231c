#include "mlib/threadpool.h"

#include <new>

#include "mlib/log.h"

namespace {
constexpr DWORD kWaitStep = 100;
}

void ThreadPool::AddActive(std::int32_t delta) {
  SyncLock lock(m_mutex);
  m_activeCount.fetch_add(delta);
}

StatusCode ThreadPool::Shutdown() {
  m_bIsRunning.store(false);
  while (m_activeCount.load() != 0) ThreadSleep(kWaitStep);
  while (GetPendingCount() != 0) ThreadSleep(kWaitStep);
  return MSUCCESS;
}

StatusCode SimpleThreadPool::Create(TRefPointer<ThreadPool>& rpPool) {
  StatusCode status = MSUCCESS;
  auto* pool = new (std::nothrow) SimpleThreadPool(status);
  if (pool == nullptr) {
    LogAllocationFailure("rpThreadPool", "mlib/threadpool.cpp", __LINE__);
    return MERR_NO_MEMORY;
  }
  rpPool = pool;
  if (status < 0) rpPool.Reset();
  return status;
}

SimpleThreadPool::~SimpleThreadPool() { Shutdown(); }

StatusCode SimpleThreadPool::NewThread(TRefPointer<Thread>& rpThread, TAutoPointer<Runnable>& apRunnable) {
  if (!m_bIsRunning.load()) {
    LogError(GetGlobalLog(), 0, "m_bIsRunning is false.");
    return MERR_WRONG_STATE;
  }
  StatusCode status = MSUCCESS;
  auto* thread = new (std::nothrow) SimpleThread(status, this, apRunnable);
  if (thread == nullptr) {
    LogAllocationFailure("rpThread", "mlib/threadpool.cpp", __LINE__);
    return MERR_NO_MEMORY;
  }
  rpThread = thread;
  if (status < 0) rpThread.Reset();
  return status;
}
