// A counting semaphore: Unlock releases one count, Lock and Wait take one.
#pragma once

#include "coredll/coredll.h"
#include "mlib/syncobject.h"

class Semaphore : public SyncObject {
 public:
  // No counts at first, at most 10000. -3 when the operating-system semaphore cannot be made.
  explicit Semaphore(StatusCode& status);
  ~Semaphore() override;
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Takes a count, waiting without limit. A failed wait is logged; the status is then -1.
  StatusCode Lock() override;
  // Releases one count. A failure is logged; the status is then -1.
  StatusCode Unlock() override;
  // Takes a count within the time-out (ms): true when one was taken. A failed wait is logged and
  // counts as a time-out.
  bool Wait(DWORD milliseconds);

 private:
  HANDLE m_handle = nullptr;
};
