// The global log a test suite needs: made at the suite's start when there is none, and destroyed
// at its end only by the suite that made it.
#pragma once

#include <gtest/gtest.h>

#include "mlib/log.h"

namespace enginetest {

class SuiteLog {
 public:
  void Open() {
    if (GetGlobalLog() != nullptr) return;
    ASSERT_EQ(CreateGlobalLog(), MSUCCESS);
    m_own = true;
  }
  void Close() {
    if (m_own) DestroyGlobalLog();
    m_own = false;
  }

 private:
  bool m_own = false;
};

}  // namespace enginetest
