// The control client's test frame: a device root of its own with an in-memory registry, the
// base library's log file under it at a chosen threshold, and the client's OS port started.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "coredll/registry.h"
#include "q2control/client/os_port.h"
#include "support/temporary_device_root.h"
#include "support/eventually.h"

namespace q2test {

// The running program's module name, as the base library sets it.
inline std::string ProgramName() { return std::filesystem::read_symlink("/proc/self/exe").filename().string(); }

// A DWORD below the program's module key ("mLib/LogLevel", "IPSec/LogLevel").
inline void SetModuleDword(const std::string& path, DWORD value) {
  std::string key = "SOFTWARE\\Kestrova\\VPN\\" + ProgramName();
  std::string name = path;
  if (std::size_t slash = path.rfind('/'); slash != std::string::npos) {
    for (char c : path.substr(0, slash)) key += c == '/' ? '\\' : c;
    key.insert(key.size() - slash, "\\");
    name = path.substr(slash + 1);
  }
  const std::u16string wide_key(key.begin(), key.end());
  const std::u16string wide_name(name.begin(), name.end());
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, wide_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(handle, wide_name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

// The text of one log line with its message number, as the base library writes it.
inline std::string Line(unsigned message, const std::string& text) {
  char number[16];
  std::snprintf(number, sizeof number, "%08u", message);
  return std::string("Msg: ") + number + " " + text;
}

using kvtest::Eventually;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coredll::UseInMemoryRegistry();
    std::filesystem::create_directories(root_.path() + "/Windows");
    SetModuleDword("mLib/LogLevel", log_threshold_);
  }
  void TearDown() override {
    if (started_) q2control::Q2ControlLib_terminate();
  }

  // Starts the OS port with the component.
  void Start(const char* component = "IPSec") {
    ASSERT_EQ(q2control::Q2ControlLib_initialize(component, ""), 0u);
    started_ = true;
  }

  std::string Log() const {
    std::ifstream file(root_.path() + "/Windows/" + ProgramName() + ".txt", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  std::size_t Count(const std::string& text) const {
    std::string log = Log();
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }

  kvtest::TemporaryDeviceRoot root_;
  DWORD log_threshold_ = 0x40;
  bool started_ = false;
};

}  // namespace q2test
