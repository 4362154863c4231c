#include "mlib/criticalsection.h"

CriticalSection::CriticalSection() : m_section(new CRITICAL_SECTION) { InitializeCriticalSection(m_section); }

CriticalSection::~CriticalSection() {
  DeleteCriticalSection(m_section);
  delete m_section;
}

StatusCode CriticalSection::Lock() {
  EnterCriticalSection(m_section);
  m_locked = true;
  return MSUCCESS;
}

StatusCode CriticalSection::Unlock() {
  m_locked = false;
  LeaveCriticalSection(m_section);
  return MSUCCESS;
}
