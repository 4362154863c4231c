// The recursive lock over an operating-system mutex: the owner may lock again and unlocks as
// often; the operating-system mutex is taken once per outermost Lock.
#pragma once

#include <atomic>

#include "coredll/coredll.h"
#include "mlib/syncobject.h"

class Mutex : public SyncObject {
 public:
  // -3 when the operating-system mutex cannot be made.
  explicit Mutex(StatusCode& status);
  ~Mutex() override;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Waits without limit. A failed wait is reported (-1) and the lock is not held.
  StatusCode Lock() override;
  // -10 from a thread that does not hold the lock.
  StatusCode Unlock() override;

 private:
  HANDLE m_handle = nullptr;
  std::int32_t m_count = 0;
  std::atomic<DWORD> m_owner{0};
};
