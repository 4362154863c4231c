// The module log of a policy test, written to a file below a temporary device root, so a test
// can look for the system's own log lines.
#pragma once

#include <string>
#include <vector>

#include "mlib/mlib_test_support.h"

namespace policytest {

class LoggedTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_ERROR);
  }
  // Later counts look only at the lines logged from now on.
  void Mark() { m_mark = LogLines().size(); }
  // Lines since the mark that hold the text.
  int CountLogged(const std::string& text) {
    int count = 0;
    std::vector<std::string> lines = LogLines();
    for (size_t i = m_mark; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) ++count;
    return count;
  }

 private:
  size_t m_mark = 0;
};

}  // namespace policytest
