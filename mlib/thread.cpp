#include "mlib/thread.h"

#include "mlib/log.h"
#include "mlib/threadpool.h"

namespace {

constexpr DWORD kWaitStep = 100;  // joins and shut-downs look again after this many ms

void RealSleep(DWORD milliseconds) { Sleep(milliseconds); }

std::atomic<SleepFunction> g_sleep{&RealSleep};

DWORD ThreadEntry(void* parameter) {
  static_cast<Thread*>(parameter)->Run();
  return 0;
}

}  // namespace

void ThreadSleep(DWORD milliseconds) { g_sleep.load()(milliseconds); }

SleepFunction SetSleepFunction(SleepFunction sleep) { return g_sleep.exchange(sleep != nullptr ? sleep : &RealSleep); }

Thread::Thread(StatusCode& status, ThreadPool* pool, TAutoPointer<Runnable>& apRunnable)
    : m_mutex(status), m_apRunnable(apRunnable.Detach()), m_rpPool(pool) {}

Thread::~Thread() = default;

StatusCode Thread::Start() {
  SyncLock lock(m_mutex);
  if (!lock.Held()) return MERR_FAILED;
  const int state = m_eState.load();
  if (state != kNew) {
    LogError(GetGlobalLog(), 0, "Already started. m_eState = %d", state);
    return MERR_WRONG_STATE;
  }
  m_rpPool->AddActive(1);
  m_eState.store(kRunning);
  AddRef();  // held by the running thread, dropped when it ends
  StatusCode status = StartOS();
  if (status < 0) {
    m_rpPool->AddActive(-1);
    m_eState.store(kStartFailed);
    Release();  // the creator still holds its own reference
  }
  return status;
}

void Thread::Run() {
  StatusCode result = m_apRunnable ? m_apRunnable->Run() : StatusCode(MERR_FAILED);
  {
    SyncLock lock(m_mutex);
    m_result.store(result);
    m_eState.store(kFinished);
  }
  TRefPointer<ThreadPool> rpPool = m_rpPool;
  rpPool->AddActive(-1);
  Release();  // may destroy this thread object
}

void Thread::Discard() {
  {
    SyncLock lock(m_mutex);
    m_result.store(MERR_WRONG_STATE);
    m_eState.store(kFinished);
  }
  TRefPointer<ThreadPool> rpPool = m_rpPool;
  rpPool->AddActive(-1);
  Release();  // may destroy this thread object
}

StatusCode Thread::Join(DWORD timeout) {
  // The state only moves forward; a thread that never started will never finish.
  const int state = m_eState.load();
  if (state == kNew || state == kStartFailed) return MERR_WRONG_STATE;
  if (timeout == INFINITE) {
    while (m_eState.load() != kFinished) ThreadSleep(kWaitStep);
    return MSUCCESS;
  }
  for (;;) {
    if (m_eState.load() == kFinished) return MSUCCESS;
    ThreadSleep(timeout < kWaitStep ? timeout : kWaitStep);
    if (timeout <= kWaitStep) return m_eState.load() == kFinished ? StatusCode(MSUCCESS) : StatusCode(MERR_TIMEOUT);
    timeout -= kWaitStep;
  }
}

StatusCode SimpleThread::StartOS() {
  DWORD id = 0;
  HANDLE handle = CreateThread(nullptr, 0, &ThreadEntry, this, 0, &id);
  if (handle == nullptr) {
    LogCritical(GetGlobalLog(), 0, "CreateThread failed %d", static_cast<int>(GetLastError()));
    return MERR_THREAD_FAILED;
  }
  CloseHandle(handle);  // threads are never waited on through their handle
  return MSUCCESS;
}
