// Shared test helpers: a temporary device root, the module log written to a file in it, and
// readers for the files the library writes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "mlib/log.h"
#include "support/temporary_device_root.h"

namespace mlibtest {

inline std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh device root below /tmp for each test, with an in-memory registry.
class DeviceRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = deviceRoot_.path();
    coredll::UseInMemoryRegistry();
  }
  void TearDown() override { DestroyGlobalLog(); }

  // The host path of a device path below the root ("/Windows/x.txt").
  std::string Host(const std::string& devicePath) const { return root_ + devicePath; }

  // Makes the module log and sends it to "\log.txt" at the given level.
  void StartLog(int level = LOG_LEVEL_ALL) {
    ASSERT_GE(CreateGlobalLog(), 0);
    GetGlobalLog()->SetLevel(level);
    static_cast<FileLog*>(GetGlobalLog())->OpenFile("\\log.txt");
    ASSERT_TRUE(static_cast<FileLog*>(GetGlobalLog())->HasFile());
  }
  std::vector<std::string> LogLines() const { return SplitLines(ReadHostFile(Host("/log.txt"))); }
  // Whether some line of the module log ends with the text.
  bool Logged(const std::string& text) const {
    for (const std::string& line : LogLines())
      if (line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0) return true;
    return false;
  }

  kvtest::TemporaryDeviceRoot deviceRoot_;
  std::string root_;
};

}  // namespace mlibtest
