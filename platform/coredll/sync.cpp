// Last error, critical sections, interlocked operations, thread and process identity.
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_set>

#include "coredll/coredll.h"

namespace {

thread_local DWORD tLastError = ERROR_SUCCESS;

std::atomic_ref<LONG> Atomic(LONG volatile* target) {
  // The device's calls take volatile pointers; the atomic view does the real synchronisation.
  return std::atomic_ref<LONG>(*const_cast<LONG*>(target));
}

// A pthread call on a critical section fails only when the section is misused (never
// initialised, or left by a thread that does not hold it); go no further than that.
void Check(int result) {
  if (result != 0) std::abort();
}

}  // namespace

DWORD GetLastError() { return tLastError; }

void SetLastError(DWORD error) { tLastError = error; }

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  pthread_mutexattr_t attributes;
  Check(pthread_mutexattr_init(&attributes));
  Check(pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE));
  Check(pthread_mutex_init(&cs->mutex, &attributes));
  pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) { pthread_mutex_destroy(&cs->mutex); }

void EnterCriticalSection(CRITICAL_SECTION* cs) { Check(pthread_mutex_lock(&cs->mutex)); }

void LeaveCriticalSection(CRITICAL_SECTION* cs) { Check(pthread_mutex_unlock(&cs->mutex)); }

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
  return pthread_mutex_trylock(&cs->mutex) == 0 ? TRUE : FALSE;
}

LONG InterlockedIncrement(LONG volatile* target) { return Atomic(target).fetch_add(1) + 1; }

LONG InterlockedDecrement(LONG volatile* target) { return Atomic(target).fetch_sub(1) - 1; }

LONG InterlockedExchange(LONG volatile* target, LONG value) { return Atomic(target).exchange(value); }

LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand) {
  LONG expected = comparand;
  Atomic(target).compare_exchange_strong(expected, exchange);
  return expected;  // the value found, whether or not it was replaced
}

namespace {

// Each thread's id, asked of the system once. A forked child's thread has a new id: the one
// thread a child starts with forgets the id it had in its parent.
thread_local DWORD tThreadId = 0;

void ForgetThreadIdInChild() { tThreadId = 0; }

}  // namespace

DWORD GetCurrentThreadId() {
  if (tThreadId == 0) {
    static const bool forgottenOnFork = pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild) == 0;
    (void)forgottenOnFork;
    tThreadId = static_cast<DWORD>(gettid());
  }
  return tThreadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

BOOL DisableThreadLibraryCalls(HMODULE module) {
  // Thread notifications are never delivered; the wish is only kept.
  static std::mutex mutex;
  static auto* modules = new std::unordered_set<HMODULE>;
  std::lock_guard lock(mutex);
  modules->insert(module);
  return TRUE;
}
