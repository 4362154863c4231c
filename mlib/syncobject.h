// The lock interface shared by the critical section, the mutex and the semaphore.
#pragma once

#include "mlib/mstatus.h"

class SyncObject {
 public:
  // A failed Lock returns a negative status and does not hold the lock; the caller must not go on
  // as if it did.
  virtual StatusCode Lock() = 0;
  virtual StatusCode Unlock() = 0;
  virtual ~SyncObject() = default;
};

// Holds a lock for one scope. Held() tells whether the lock was really taken.
class SyncLock {
 public:
  explicit SyncLock(SyncObject& object) : m_object(object), m_held(object.Lock() >= 0) {}
  ~SyncLock() {
    if (m_held) m_object.Unlock();
  }
  SyncLock(const SyncLock&) = delete;
  SyncLock& operator=(const SyncLock&) = delete;
  bool Held() const { return m_held; }

 private:
  SyncObject& m_object;
  bool m_held;
};
