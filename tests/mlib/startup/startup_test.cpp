// Start and stop of the base library in pairs, a failed start that leaves nothing behind, and the
// log settings read from the registry: level, module lists, and where the log file goes.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "mlib/chars.h"
#include "mlib/log.h"
#include "mlib/logsettings.h"
#include "mlib/mlibinit.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "mlib_test_support.h"
#include "winsock/winsock.h"

namespace {

std::string Text(const TConstString& s) { return std::string(s.GetBuffer(), s.Length()); }

// Every file below a folder, as paths relative to it.
std::set<std::string> FilesBelow(const std::string& folder) {
  std::set<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) files.insert(std::filesystem::relative(entry.path(), folder).string());
  return files;
}

bool SocketsRunning() {
  winsock::SOCKET s = winsock::socket(winsock::AF_INET, winsock::SOCK_DGRAM, winsock::IPPROTO_UDP);
  if (s == winsock::INVALID_SOCKET) return false;
  winsock::closesocket(s);
  return true;
}

class StartupTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    std::filesystem::create_directory(Host("/Windows"));
    std::filesystem::create_directory(Host("/Temp"));
  }
  void TearDown() override {
    while (GetGlobalLog() != nullptr) mLib::Terminate();
    DeviceRootTest::TearDown();
  }

  // Registry values are kept below the key of the module with that name.
  void UseModule(const char* programPath) { ASSERT_EQ(SetModulePath(programPath), MSUCCESS); }
  // The module identity of this test program, as mLib::Initialize will set it.
  void UseThisProgram() {
    WCHAR wide[256] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, wide, 256), 0u);
    char path[256];
    WideToNarrow(path, 256, wide);
    UseModule(path);
    programName_ = Text(GetModuleName());
  }
  void SetString(const std::u16string& name, const std::u16string& value) {
    HKEY key = nullptr;
    std::u16string path = u"SOFTWARE\\Kestrova\\VPN\\";
    for (char c : Text(GetModuleName())) path += static_cast<char16_t>(c);
    path += u"\\mLib";
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  void SetLocation(const std::string& location) {
    SetString(u"LogFileLocation", std::u16string(location.begin(), location.end()));
  }
  void SetBinary(const char* path, const std::string& bytes) {
    ASSERT_GE(WriteRegistryBinary(TStringRef(path), ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size()))), 0);
  }

  std::string programName_;
};

TEST_F(StartupTest, StartsAndStopsInPairs) {
  UseThisProgram();
  SetModulePath("\\elsewhere\\other.exe");  // Initialize sets the identity itself
  ASSERT_EQ(mLib::Initialize(), MSUCCESS);
  Log* log = GetGlobalLog();
  ASSERT_NE(log, nullptr);
  EXPECT_NE(GetGlobalMutex(), nullptr);
  EXPECT_TRUE(SocketsRunning());
  EXPECT_EQ(Text(GetModuleFolder()), "\\Windows\\");
  EXPECT_EQ(Text(GetModuleName()), programName_);

  // A second start only counts; the first stop leaves everything running.
  ASSERT_EQ(mLib_Initialize("ignored"), 0);
  EXPECT_EQ(GetGlobalLog(), log);
  EXPECT_EQ(mLib::Terminate(), MSUCCESS);
  EXPECT_EQ(GetGlobalLog(), log);
  EXPECT_NE(GetGlobalMutex(), nullptr);
  EXPECT_TRUE(SocketsRunning());

  EXPECT_EQ(mLib_Terminate(), 0);
  EXPECT_EQ(GetGlobalLog(), nullptr);
  EXPECT_EQ(GetGlobalMutex(), nullptr);
  EXPECT_FALSE(SocketsRunning());
  EXPECT_EQ(winsock::WSAGetLastError(), winsock::WSANOTINITIALISED);

  // A stop with nothing started does nothing: the next start really starts.
  EXPECT_EQ(mLib::Terminate(), MSUCCESS);
  ASSERT_EQ(mLib::Initialize(), MSUCCESS);
  EXPECT_NE(GetGlobalLog(), nullptr);
  EXPECT_TRUE(SocketsRunning());
  mLib::Terminate();
  EXPECT_EQ(GetGlobalLog(), nullptr);
}

TEST_F(StartupTest, AFailedStartLeavesNothingAndIsNotCounted) {
  UseThisProgram();
  // A log path of more than 256 characters fails the log settings, the last start-up step.
  SetLocation("\\" + std::string(250, 'a') + "\\");
  EXPECT_EQ(mLib::Initialize(), MERR_CREATE_FAILED);
  EXPECT_EQ(GetGlobalLog(), nullptr);
  EXPECT_EQ(GetGlobalMutex(), nullptr);
  EXPECT_FALSE(SocketsRunning());
  EXPECT_EQ(winsock::WSACleanup(), winsock::SOCKET_ERROR) << "the sockets were stopped as often as started";

  // The next start is a first start again, not a count over nothing.
  SetLocation("\\Temp\\");
  ASSERT_EQ(mLib::Initialize(), MSUCCESS);
  EXPECT_NE(GetGlobalLog(), nullptr);
  EXPECT_NE(GetGlobalMutex(), nullptr);
  EXPECT_TRUE(SocketsRunning());
  EXPECT_TRUE(std::filesystem::exists(Host("/Temp/" + programName_ + ".txt")));
  mLib::Terminate();
  EXPECT_EQ(GetGlobalLog(), nullptr);
}

TEST_F(StartupTest, LoadsTheLogSettingsAndEmptiesTheLog) {
  UseThisProgram();
  ASSERT_GE(WriteRegistryDWORD(TStringRef("mLib/LogLevel"), 0x40), 0);
  const std::string file = Host("/Windows/" + programName_ + ".txt");
  { std::ofstream(file) << "a line of the last run\n"; }

  ASSERT_EQ(mLib::Initialize(), MSUCCESS);
  EXPECT_EQ(GetGlobalLog()->Level(), 0x40);
  LogInfo(GetGlobalLog(), 0, "started");
  mLib::Terminate();
  std::vector<std::string> lines = mlibtest::SplitLines(mlibtest::ReadHostFile(file));
  ASSERT_EQ(lines.size(), 1u) << "the log holds this run only";
  EXPECT_NE(lines[0].find("Level: 40 Msg: 00000000 started"), std::string::npos) << lines[0];

  // Lines written before the file is open reach standard output only.
  EXPECT_EQ(mlibtest::ReadHostFile(file).find("LogLevel = 40"), std::string::npos);
}

// FileLog::LoadSettings on a log of its own, for the module "kvvpn" in "\Windows\".
class LogSettingsTest : public StartupTest {
 protected:
  void SetUp() override {
    StartupTest::SetUp();
    UseModule("\\Windows\\kvvpn.exe");
  }
  // Loads the settings into a log whose lines go to "\report.txt" until the log file opens.
  StatusCode Load(FileLog& log) {
    log.OpenFile("\\report.txt");
    return log.LoadSettings();
  }
  std::vector<std::string> Report() {
    std::vector<std::string> texts;
    for (const std::string& line : mlibtest::SplitLines(mlibtest::ReadHostFile(Host("/report.txt")))) {
      std::size_t at = line.find("Msg: 00000000 ");
      texts.push_back(at == std::string::npos ? line : line.substr(at + 14));
    }
    return texts;
  }
};

TEST_F(LogSettingsTest, WhereTheLogFileGoes) {
  struct Case {
    bool set;
    const char* location;
    const char* file;  // device path of the log file
  };
  const Case cases[] = {
      {false, "", "/Windows/kvvpn.txt"},
      {true, "\\Temp\\", "/Temp/kvvpn.txt"},
      {true, "/Temp/", "/Temp/kvvpn.txt"},
      {true, "\\Temp\\my.log", "/Temp/my.log"},
      {true, "", "/kvvpn.txt"},
  };
  for (const Case& c : cases) {
    if (c.set) SetLocation(c.location);
    FileLog log;
    ASSERT_EQ(Load(log), MSUCCESS) << c.location;
    ASSERT_TRUE(log.HasFile()) << c.location;
    LogAlways(&log, 0, "here");
    EXPECT_NE(mlibtest::ReadHostFile(Host(c.file)).find("here"), std::string::npos) << c.location;
    std::filesystem::remove(Host(c.file));
  }
}

TEST_F(LogSettingsTest, ALogThatCannotBeOpenedWritesNoFileAnywhere) {
  std::filesystem::remove(Host("/report.txt"));
  const std::set<std::string> before = FilesBelow(root_);
  for (const char* location : {"\\Missing\\", "\\Missing\\my.log", "..\\outside.log", "\\Temp"}) {
    SetLocation(location);
    FileLog log;
    EXPECT_EQ(log.LoadSettings(), MSUCCESS) << location;
    EXPECT_FALSE(log.HasFile()) << location;
    LogAlways(&log, 0, "to standard output only");
  }
  EXPECT_EQ(FilesBelow(root_), before);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/../outside.log"));
}

TEST_F(LogSettingsTest, TheLogFileIsWritableByItsOwnerOnly) {
  FileLog log;
  ASSERT_EQ(log.LoadSettings(), MSUCCESS);
  ASSERT_TRUE(log.HasFile());
  struct stat status;
  ASSERT_EQ(stat(Host("/Windows/kvvpn.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & (S_IWGRP | S_IWOTH), 0u);
}

TEST_F(LogSettingsTest, APathTooLongFailsAndOpensNothing) {
  SetLocation("\\" + std::string(246, 'f') + "\\");  // 248 characters + "kvvpn.txt"
  FileLog log;
  EXPECT_EQ(log.LoadSettings(), MERR_TOO_LARGE);
  EXPECT_FALSE(log.HasFile());

  SetLocation("\\" + std::string(245, 'f') + "\\");  // exactly 256
  std::filesystem::create_directory(Host("/" + std::string(245, 'f')));
  EXPECT_EQ(log.LoadSettings(), MSUCCESS);
  EXPECT_TRUE(log.HasFile());
}

TEST_F(LogSettingsTest, Level) {
  FileLog unset;
  ASSERT_EQ(Load(unset), MSUCCESS);
  EXPECT_EQ(unset.Level(), LOG_LEVEL_ERROR);
  EXPECT_TRUE(Report().empty());

  ASSERT_GE(WriteRegistryDWORD(TStringRef("mLib/LogLevel"), 0x7F), 0);
  FileLog log;
  ASSERT_EQ(Load(log), MSUCCESS);
  EXPECT_EQ(log.Level(), 0x7F);
  EXPECT_EQ(Report(), std::vector<std::string>{"LogLevel = 7f"});
}

TEST_F(LogSettingsTest, ModuleNamesAreReportedUpToAllOrAnEmptyName) {
  struct Case {
    std::string names;
    std::vector<std::string> report;
  };
  const Case cases[] = {
      {std::string("ike\0all\0x\0", 10), {"Log 'ike' ID = 0001a905", "ALLOW ALL MODULE TRACING"}},
      {std::string("IKE\0\0kvvpn\0", 11), {"Log 'IKE' ID = 0001a905"}},
      {std::string("kvvpn\0ikeservice", 16), {"Log 'kvvpn' ID = 068ad66e", "Log 'ikeservice' ID = 0d17e031"}},
      {std::string("ALL\0ike\0", 8), {"ALLOW ALL MODULE TRACING"}},
      {std::string(), {}},
  };
  for (const Case& c : cases) {
    SetBinary("mLib/LogModuleNames", c.names);
    FileLog log;
    ASSERT_EQ(Load(log), MSUCCESS);
    EXPECT_EQ(Report(), c.report) << c.report.size();
  }
}

TEST_F(LogSettingsTest, ModuleIdsAreWholeBigEndianWords) {
  struct Case {
    std::string ids;
    std::vector<std::string> report;
  };
  const Case cases[] = {
      {std::string("\x00\x00\x00\x2A\x00\x01", 6), {"Log ID = 0000002a"}},
      {std::string("\x12\x34\x56\x78\x00\x00\x00\x00\x00\x00\x00\x02", 12), {"Log ID = 12345678", "ALLOW ALL MODULE TRACING"}},
      {std::string("\x01\x02\x03", 3), {}},
  };
  for (const Case& c : cases) {
    SetBinary("mLib/LogModuleIDs", c.ids);
    FileLog log;
    log.SetLevel(LOG_LEVEL_ALL);  // an end-of-data line would show
    ASSERT_EQ(Load(log), MSUCCESS);
    EXPECT_EQ(Report(), c.report) << c.ids.size();
  }
}

TEST(ModuleLogIdTest, Hash) {
  struct Case {
    const char* name;
    std::uint32_t id;
  };
  const Case cases[] = {{"ike", 0x0001a905}, {"IKE", 0x0001a905}, {"mlib", 0x00373d42},
                        {"aaaaaaa", 0x84210859}, {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(GetModuleLogId(c.name), c.id) << c.name;
}

// "mLib/LogFileLimit" bounds the log file; a limit below the least is raised to it.
TEST_F(LogSettingsTest, TheLimitOfTheLogFileIsASetting) {
  for (const DWORD limit : {DWORD{8192}, DWORD{1}}) {
    ASSERT_GE(WriteRegistryDWORD(TStringRef("mLib/LogFileLimit"), limit), 0);
    const DWORD effective = limit < kLeastLogFileLimit ? kLeastLogFileLimit : limit;
    FileLog log;
    ASSERT_EQ(Load(log), MSUCCESS);
    ASSERT_TRUE(log.HasFile());
    const std::string file = Host("/Windows/kvvpn.txt");
    const std::string backup = file + ".bak";
    std::filesystem::remove(backup);
    int lines = 0;
    while (!std::filesystem::exists(backup) && lines < 10000) LogAlways(&log, 0, "line %d", lines++);
    ASSERT_TRUE(std::filesystem::exists(backup)) << limit;
    EXPECT_GT(std::filesystem::file_size(backup), effective) << limit;
    EXPECT_LT(std::filesystem::file_size(backup), effective + 100) << limit;
    const std::vector<std::string> report = Report();
    EXPECT_NE(std::find(report.begin(), report.end(), "LogFileLimit = " + std::to_string(effective)), report.end());
  }
}

}  // namespace
