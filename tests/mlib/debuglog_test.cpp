// The application log "kvvpn_Log.txt": settings from the registry, folder creation, thresholds.
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "mlib/debuglog.h"
#include "mlib_test_support.h"

namespace {

using mlibtest::ReadHostFile;
using mlibtest::SplitLines;

const std::regex kAppLine(R"(^\d{2}:\d{2}:\d{2} Thread: [0-9a-f]{8} Process: ([0-9a-f]{8}) (.*)$)");

class DebugLogTest : public mlibtest::DeviceRootTest {
 protected:
  HKEY Key(const std::u16string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
  }
  void SetLevel(DWORD level, const std::u16string& key = u"SOFTWARE\\Kestrova\\VPN\\kvvpn") {
    HKEY k = Key(key);
    EXPECT_EQ(RegSetValueExW(k, u"LogLevel", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&level), 4), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  void SetLocation(const std::u16string& location, const std::u16string& key = u"SOFTWARE\\Kestrova\\VPN\\kvvpn") {
    HKEY k = Key(key);
    EXPECT_EQ(RegSetValueExW(k, u"LogFileLocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(location.c_str()),
                             static_cast<DWORD>((location.size() + 1) * 2)),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  std::vector<std::string> Messages(const std::string& hostPath) {
    std::vector<std::string> messages;
    for (const std::string& line : SplitLines(ReadHostFile(hostPath))) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(line, m, kAppLine)) << line;
      messages.push_back(m[2]);
    }
    return messages;
  }
  const std::string kDefaultFile = "/Windows/KestrovaVPNLogs/kvvpn_Log.txt";
};

TEST_F(DebugLogTest, ThresholdFromLogLevel) {
  struct Case {
    const char* name;
    bool set;
    DWORD level;
    std::vector<std::string> written;
  };
  const Case cases[] = {
      {"default 0x20", false, 0, {"level 20", "level 10"}},
      {"255 means everything", true, 255, {"level 20", "level 40", "level 70", "level 10"}},
      {"0 writes nothing", true, 0, {}},
      {"0x40", true, 0x40, {"level 20", "level 40", "level 10"}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(Host(kDefaultFile));
    if (c.set) SetLevel(c.level);
    DebugLogInit();
    DebugLogPrintf(0x20, 0, "level %x", 0x20);
    DebugLogPrintf(0x40, 0, "level %x", 0x40);
    DebugLogPrintf(0x70, 0, "level %x", 0x70);
    DebugLogPrintf(0x10, 0, "level %x", 0x10);
    EXPECT_EQ(Messages(Host(kDefaultFile)), c.written) << c.name;
  }
}

TEST_F(DebugLogTest, LineCarriesTimeThreadAndProcess) {
  DebugLogInit();
  DebugLogPrintf(0x20, 0, "connect %s failed: %d", "office", -5);
  std::vector<std::string> lines = SplitLines(ReadHostFile(Host(kDefaultFile)));
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kAppLine)) << lines[0];
  char pid[16];
  std::snprintf(pid, sizeof pid, "%08x", static_cast<unsigned>(getpid()));
  EXPECT_EQ(m[1], pid);
  EXPECT_EQ(m[2], "connect office failed: -5");
}

TEST_F(DebugLogTest, LocationWithoutTrailingSeparatorIsStillAFolder) {
  SetLocation(u"\\Logs\\deep\\er");
  DebugLogInit();
  DebugLogPrintf(0x20, 0, "here");
  EXPECT_TRUE(std::filesystem::is_directory(Host("/Logs/deep/er")));
  EXPECT_EQ(Messages(Host("/Logs/deep/er/kvvpn_Log.txt")), std::vector<std::string>{"here"});
}

TEST_F(DebugLogTest, UnmakeableFolderFallsBackToTheRoot) {
  // A level that is a file cannot be a folder; a location leaving the device root is refused.
  std::ofstream(Host("/plainfile")) << "x";
  for (const std::u16string& location : {std::u16string(u"\\plainfile\\sub\\"), std::u16string(u"\\..\\outside\\")}) {
    std::filesystem::remove(Host("/kvvpn_Log.txt"));
    SetLocation(location);
    DebugLogInit();
    DebugLogPrintf(0x20, 0, "fallback");
    EXPECT_EQ(Messages(Host("/kvvpn_Log.txt")), std::vector<std::string>{"fallback"});
  }
  EXPECT_FALSE(std::filesystem::exists(root_ + "/../outside"));
}

TEST_F(DebugLogTest, FolderTooLongForThePathGoesToTheRoot) {
  // 103 characters fit the registry value, but as UTF-8 (three bytes each for the euro signs)
  // they leave no room for the file name in 256 bytes.
  SetLocation(u"\\" + std::u16string(50, u'\u20AC') + u"\\" + std::u16string(50, u'\u20AC') + u"\\");
  DebugLogInit();
  DebugLogPrintf(0x20, 0, "short path");
  EXPECT_EQ(Messages(Host("/kvvpn_Log.txt")), std::vector<std::string>{"short path"});
}

TEST_F(DebugLogTest, KeyAndFileAreParameters) {
  // The filter drivers' form: their own key and file.
  SetLevel(0x40, u"SOFTWARE\\Kestrova\\VPN\\kvfl");
  SetLocation(u"\\kvfl", u"SOFTWARE\\Kestrova\\VPN\\kvfl");
  DebugLogInit("SOFTWARE\\Kestrova\\VPN\\kvfl", "kvfl_Log.txt");
  DebugLogPrintf(0x40, 0, "driver");
  EXPECT_EQ(Messages(Host("/kvfl/kvfl_Log.txt")), std::vector<std::string>{"driver"});
  DebugLogInit();  // back to kvvpn's settings for the other tests
}

}  // namespace
