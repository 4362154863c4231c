/*
 * Makes an operating-system mutex recursive by keeping the owner's thread id and a nesting count
 * beside it. Lock waits only when the caller is not yet the owner, and Unlock gives the system
 * mutex back when the count returns to 0. The count is read and changed only by the thread that
 * holds the mutex.
 */
#include "mlib/mutex.h"

#include "mlib/log.h"

Mutex::Mutex(StatusCode& status) {
  if (status < 0) return;
  m_handle = CreateMutexW(nullptr, FALSE, nullptr);
  if (m_handle == nullptr) {
    if (GetGlobalLog() != nullptr)
      LogCritical(GetGlobalLog(), 0, "CreateMutex failed %d", static_cast<int>(GetLastError()));
    status = MERR_CREATE_FAILED;
  }
}

Mutex::~Mutex() {
  if (m_handle != nullptr) CloseHandle(m_handle);
}

StatusCode Mutex::Lock() {
  const DWORD self = GetCurrentThreadId();
  // Only this thread can have stored its own id, so the unlocked read is safe.
  if (m_owner.load(std::memory_order_relaxed) != self) {
    DWORD result = WaitForSingleObject(m_handle, INFINITE);
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
      LogCritical(GetGlobalLog(), 0, "WaitForSingleObject failed %d", static_cast<int>(GetLastError()));
      return MERR_FAILED;
    }
    m_owner.store(self, std::memory_order_relaxed);
  }
  ++m_count;
  return MSUCCESS;
}

StatusCode Mutex::Unlock() {
  if (m_owner.load(std::memory_order_relaxed) != GetCurrentThreadId() || m_count <= 0) {
    LogCritical(GetGlobalLog(), 0, "Mutex unlocked by a thread that does not hold it");
    return MERR_WRONG_STATE;
  }
  if (--m_count == 0) {
    // The owner is cleared while the mutex is still held; after the release, this store could wipe
    // out the id the next holder has just written.
    m_owner.store(0, std::memory_order_relaxed);
    if (!ReleaseMutex(m_handle))
      LogCritical(GetGlobalLog(), 0, "ReleaseMutex failed %d", static_cast<int>(GetLastError()));
  }
  return MSUCCESS;
}
