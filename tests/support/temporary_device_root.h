// A fresh device root below the temporary folder for one test, removed afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "coredll/devroot.h"
#include "coredll/registry.h"

namespace kvtest {

// Gives a test its own empty device root: the constructor creates a uniquely named folder and
// makes it coredll's device root, and the destructor deletes the whole tree.
class TemporaryDeviceRoot {
 public:
  TemporaryDeviceRoot() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv-device-XXXXXX").string();
    // mkdtemp fills in the X's in place, so pattern itself holds the folder's real name
    // afterwards.
    const char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    path_ = pattern;
    coredll::SetDeviceRoot(path_);
  }
  ~TemporaryDeviceRoot() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDeviceRoot(const TemporaryDeviceRoot&) = delete;
  TemporaryDeviceRoot& operator=(const TemporaryDeviceRoot&) = delete;

  const std::string& path() const { return path_; }
  std::string registryFile() const { return path_ + "/" + coredll::kRegistryFile; }

 private:
  std::string path_;
};

}  // namespace kvtest
