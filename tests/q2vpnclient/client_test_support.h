// What the client core's tests share: a device root with the application log at full level, its
// lines without their stamps, and registry values of kvvpn's key.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "mlib/debuglog.h"
#include "mlib_test_support.h"

namespace clienttest {

inline void SetAppValue(const std::u16string& name, DWORD type, const void* data, DWORD size) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\kvvpn", 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
  RegCloseKey(key);
}

inline void SetAppString(const std::u16string& name, const std::u16string& value) {
  SetAppValue(name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * 2));
}

class AppLogTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    const DWORD level = 0xFF;
    SetAppValue(u"LogLevel", REG_DWORD, &level, 4);
    DebugLogInit();
  }
  // The messages of the application log, without time, thread and process.
  std::vector<std::string> AppLog() const {
    std::vector<std::string> messages;
    for (const std::string& line : mlibtest::SplitLines(mlibtest::ReadHostFile(Host(kAppLogFile)))) {
      const std::size_t at = line.find(" Process: ");
      messages.push_back(at == std::string::npos ? line : line.substr(at + 19));
    }
    return messages;
  }
  bool AppLogged(const std::string& message) const {
    for (const std::string& line : AppLog())
      if (line == message) return true;
    return false;
  }
  bool AppLogHas(const std::string& part) const {
    return mlibtest::ReadHostFile(Host(kAppLogFile)).find(part) != std::string::npos;
  }
  void ClearAppLog() const { std::filesystem::remove(Host(kAppLogFile)); }

  static constexpr const char* kAppLogFile = "/Windows/KestrovaVPNLogs/kvvpn_Log.txt";
};

}  // namespace clienttest
