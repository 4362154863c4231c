// A lock for threads of one module, over the device's critical section (recursive).
#pragma once

#include "coredll/coredll.h"
#include "mlib/syncobject.h"

class CriticalSection : public SyncObject {
 public:
  CriticalSection();
  ~CriticalSection() override;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

  StatusCode Lock() override;
  StatusCode Unlock() override;

 private:
  CRITICAL_SECTION* m_section;
  bool m_locked = false;
};
