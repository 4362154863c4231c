#include "mlib/ike/semaphore.h"

#include "mlib/log.h"

namespace {
constexpr LONG kMaximumCount = 10000;
}

Semaphore::Semaphore(StatusCode& status) {
  if (status < 0) return;
  m_handle = CreateSemaphoreW(nullptr, 0, kMaximumCount, nullptr);
  if (m_handle == nullptr) {
    if (GetGlobalLog() != nullptr)
      LogCritical(GetGlobalLog(), 0, "CreateSemaphore failed %d", static_cast<int>(GetLastError()));
    status = MERR_CREATE_FAILED;
  }
}

Semaphore::~Semaphore() {
  if (m_handle != nullptr) CloseHandle(m_handle);
}

StatusCode Semaphore::Lock() {
  const DWORD result = WaitForSingleObject(m_handle, INFINITE);
  if (result != WAIT_OBJECT_0) {
    LogCritical(GetGlobalLog(), 0, "WaitForSingleObject failed %d", static_cast<int>(GetLastError()));
    return MERR_FAILED;
  }
  return MSUCCESS;
}

StatusCode Semaphore::Unlock() {
  if (!ReleaseSemaphore(m_handle, 1, nullptr)) {
    LogCritical(GetGlobalLog(), 0, "ReleaseSemaphore failed %d", static_cast<int>(GetLastError()));
    return MERR_FAILED;
  }
  return MSUCCESS;
}

bool Semaphore::Wait(DWORD milliseconds) {
  const DWORD result = WaitForSingleObject(m_handle, milliseconds);
  if (result == WAIT_OBJECT_0) return true;
  if (result != WAIT_TIMEOUT)
    LogCritical(GetGlobalLog(), 0, "WaitForSingleObject failed %d", static_cast<int>(GetLastError()));
  return false;
}
