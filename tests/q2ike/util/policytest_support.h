// The module log of a policy test, written to a file below a temporary device root, so a test
// can look for the system's own log lines.
#pragma once

#include <string>

#include "mlib/mlib_test_support.h"

namespace policytest {

class LoggedTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_ERROR);
  }
  // Lines logged since the last call (the file only grows during a test).
  int CountLogged(const std::string& text) {
    int count = 0;
    for (const std::string& line : LogLines())
      if (line.find(text) != std::string::npos) ++count;
    return count;
  }
};

}  // namespace policytest
