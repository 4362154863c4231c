// Module identity, registry access below the module key, the clock and character helpers.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "mlib/chars.h"
#include "mlib/clock.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "mlib_test_support.h"

extern char** environ;

namespace {

std::string Text(const TConstString& s) { return std::string(s.GetBuffer(), s.Length()); }

TEST(ModulePathTest, FolderAndName) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  };
  const Case cases[] = {
      {"\\Program Files\\VPN\\kvvpn.exe", "\\Program Files\\VPN\\", "kvvpn"},
      {"\\x\\Setup.EXE", "\\x\\", "Setup"},
      {"tool.bin", "./", "tool.bin"},
      {"a/b\\c.exe", "a/", "b\\c"},
      {"\\Windows\\kvvpn", "\\Windows\\", "kvvpn"},
      {"\\Windows\\.exe", "\\Windows\\", ""},
      {"\\Windows\\archive.exe.bak", "\\Windows\\", "archive.exe.bak"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(SetModulePath(c.path), MSUCCESS) << c.path;
    EXPECT_EQ(Text(GetModuleFolder()), c.folder) << c.path;
    EXPECT_EQ(Text(GetModuleName()), c.name) << c.path;
  }
  EXPECT_EQ(SetModulePath(("\\Windows\\" + std::string(65, 'n')).c_str()), MERR_TOO_LARGE);
  EXPECT_EQ(SetModulePath(("\\" + std::string(256, 'f') + "\\n.exe").c_str()), MERR_TOO_LARGE);
}

class RegistryTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    ASSERT_EQ(SetModulePath("\\Windows\\kvvpn.exe"), MSUCCESS);
  }
  // Reads a value straight from the device registry, below the module key.
  bool Stored(const std::u16string& key, const std::u16string& name, DWORD& type, std::string& data) {
    HKEY handle = nullptr;
    std::u16string path = u"SOFTWARE\\Kestrova\\VPN\\kvvpn" + (key.empty() ? u"" : u"\\" + key);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
    BYTE buffer[512];
    DWORD size = sizeof buffer;
    LONG result = RegQueryValueExW(handle, name.c_str(), nullptr, &type, buffer, &size);
    RegCloseKey(handle);
    data.assign(reinterpret_cast<char*>(buffer), size);
    return result == ERROR_SUCCESS;
  }
  void Store(const std::u16string& key, const std::u16string& name, DWORD type, const void* data, DWORD size) {
    HKEY handle = nullptr;
    std::u16string path = u"SOFTWARE\\Kestrova\\VPN\\kvvpn" + (key.empty() ? u"" : u"\\" + key);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(handle, name.c_str(), 0, type, static_cast<const BYTE*>(data), size), ERROR_SUCCESS);
    RegCloseKey(handle);
  }
};

TEST_F(RegistryTest, DwordRoundTripCreatesTheKeys) {
  DWORD value = 0;
  EXPECT_EQ(ReadRegistryDWORD(TStringRef("mLib/LogLevel"), value), MERR_NOT_FOUND);
  ASSERT_EQ(WriteRegistryDWORD(TStringRef("mLib/LogLevel"), 0x40), MSUCCESS);
  ASSERT_EQ(ReadRegistryDWORD(TStringRef("mLib/LogLevel"), value), MSUCCESS);
  EXPECT_EQ(value, 0x40u);
  DWORD type = 0;
  std::string data;
  ASSERT_TRUE(Stored(u"mLib", u"LogLevel", type, data));
  EXPECT_EQ(type, REG_DWORD);

  // A path without "/" is a value of the module key itself; deeper paths make every level.
  ASSERT_EQ(WriteRegistryDWORD(TStringRef("Port"), 9877), MSUCCESS);
  ASSERT_TRUE(Stored(u"", u"Port", type, data));
  ASSERT_EQ(WriteRegistryDWORD(TStringRef("Q2IPSec/ControlRPC/Port"), 9876), MSUCCESS);
  ASSERT_TRUE(Stored(u"Q2IPSec\\ControlRPC", u"Port", type, data));
  ASSERT_EQ(ReadRegistryDWORD(TStringRef("Q2IPSec/ControlRPC/Port"), value), MSUCCESS);
  EXPECT_EQ(value, 9876u);
}

TEST_F(RegistryTest, StringsAreNarrowedAndChecked) {
  const std::u16string location = u"\\Temp\\logs\\";
  Store(u"mLib", u"LogFileLocation", REG_SZ, location.c_str(), static_cast<DWORD>((location.size() + 1) * 2));
  TStaticString<257> text;
  ASSERT_EQ(ReadRegistryString(TStringRef("mLib/LogFileLocation"), text), MSUCCESS);
  EXPECT_EQ(Text(text), "\\Temp\\logs\\");

  const char16_t unterminated[] = {u'a', u'b'};
  Store(u"", u"Broken", REG_SZ, unterminated, 4);
  EXPECT_EQ(ReadRegistryString(TStringRef("Broken"), text), MERR_MALFORMED);
  Store(u"", u"Empty", REG_SZ, unterminated, 0);
  EXPECT_EQ(ReadRegistryString(TStringRef("Empty"), text), MERR_MALFORMED);

  TStaticString<5> tiny;
  ASSERT_EQ(tiny.Assign("keep", 4), MSUCCESS);
  EXPECT_EQ(ReadRegistryString(TStringRef("mLib/LogFileLocation"), tiny), MERR_TOO_LARGE);
  EXPECT_EQ(Text(tiny), "keep");  // a failed read leaves the caller's value
  DWORD wrongType = 0;
  EXPECT_EQ(ReadRegistryDWORD(TStringRef("mLib/LogFileLocation"), wrongType), MERR_NOT_FOUND);
}

TEST_F(RegistryTest, BinaryTakesAnyTypeAndFitsTheView) {
  const uint8_t two[] = {0x12, 0x34};
  Store(u"", u"Short", REG_BINARY, two, 2);
  DWORD value = 0xFFFFFFFF;
  EXPECT_EQ(ReadRegistryDWORD(TStringRef("Short"), value), MERR_NOT_FOUND);  // the type differs
  EXPECT_EQ(value, 0xFFFFFFFFu);
  uint8_t buffer[8] = {};
  ByteArray view(buffer, 8);
  ASSERT_EQ(ReadRegistryBinary(TStringRef("Short"), view), MSUCCESS);
  EXPECT_EQ(view.Size(), 2u);
  EXPECT_EQ(view.Compare(ByteArray(two, 2)), 0);

  ByteArray tooSmall(buffer, 1);
  EXPECT_EQ(ReadRegistryBinary(TStringRef("Short"), tooSmall), MERR_TOO_LARGE);
  EXPECT_EQ(tooSmall.Size(), 1u);
  ASSERT_EQ(WriteRegistryDWORD(TStringRef("Dword"), 0x01020304), MSUCCESS);
  ByteArray anyType(buffer, 8);
  ASSERT_EQ(ReadRegistryBinary(TStringRef("Dword"), anyType), MSUCCESS);
  EXPECT_EQ(anyType.Size(), 4u);
}

TEST_F(RegistryTest, WritesOnlyWhenTheValueChanged) {
  ASSERT_EQ(WriteRegistryDWORD(TStringRef("Level"), 7), MSUCCESS);
  EXPECT_EQ(WriteRegistryDWORD(TStringRef("Level"), 7), MSUCCESS);

  // A binary write of the bytes a DWORD already holds is no change: the value keeps its type.
  const DWORD seven = 7;
  ASSERT_EQ(WriteRegistryBinary(TStringRef("Level"), ConstByteArray(&seven, 4)), MSUCCESS);
  DWORD type = 0;
  std::string data;
  ASSERT_TRUE(Stored(u"", u"Level", type, data));
  EXPECT_EQ(type, REG_DWORD);
  // Other bytes are a change, written as binary.
  const uint8_t other[] = {9, 9};
  ASSERT_EQ(WriteRegistryBinary(TStringRef("Level"), ByteArray(other, 2)), MSUCCESS);
  ASSERT_TRUE(Stored(u"", u"Level", type, data));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, "\x09\x09");
  // And a DWORD over a binary value of the same bytes is a change of type.
  ASSERT_EQ(WriteRegistryBinary(TStringRef("Again"), ConstByteArray(&seven, 4)), MSUCCESS);
  ASSERT_EQ(WriteRegistryDWORD(TStringRef("Again"), 7), MSUCCESS);
  ASSERT_TRUE(Stored(u"", u"Again", type, data));
  EXPECT_EQ(type, REG_DWORD);
}

TEST_F(RegistryTest, PathsFromOutsideTextCannotReachOtherKeys) {
  // As "%s/PasswordHash" is built from a user name.
  const std::string refused[] = {
      "../Other/PasswordHash", "a/../../Other/v", "..\\Other/v", "a\\b/v", "a//v", "/v", "a/./v",
  };
  for (const std::string& path : refused) {
    EXPECT_EQ(WriteRegistryDWORD(TStringRef(path.c_str()), 1), MERR_INVALID_ARGUMENT) << path;
    DWORD value = 0;
    EXPECT_EQ(ReadRegistryDWORD(TStringRef(path.c_str()), value), MERR_INVALID_ARGUMENT) << path;
  }
  const char withNul[] = {'a', '\0', 'b', '/', 'v'};
  EXPECT_EQ(WriteRegistryDWORD(TStringRef(withNul, 5), 1), MERR_INVALID_ARGUMENT);
  const char nulInValue[] = {'k', '/', 'v', '\0', 'w'};
  EXPECT_EQ(WriteRegistryDWORD(TStringRef(nulInValue, 5), 1), MERR_INVALID_ARGUMENT);

  HKEY other = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\Other", 0, KEY_READ, &other), ERROR_SUCCESS);
  // A module name holding a separator would reach a subkey of another module's key.
  ASSERT_EQ(SetModulePath("a/b\\c.exe"), MSUCCESS);
  EXPECT_EQ(WriteRegistryDWORD(TStringRef("v"), 1), MERR_INVALID_ARGUMENT);
}

TEST_F(RegistryTest, KeyNamesOf256CharactersAreTooLarge) {
  std::string longKey(256, 'k');
  EXPECT_EQ(WriteRegistryDWORD(TStringRef((longKey + "/v").c_str()), 1), MERR_TOO_LARGE);
  DWORD value = 0;
  EXPECT_EQ(ReadRegistryDWORD(TStringRef((longKey + "/v").c_str()), value), MERR_TOO_LARGE);
  std::string fits(200, 'k');
  EXPECT_EQ(WriteRegistryDWORD(TStringRef((fits + "/v").c_str()), 1), MSUCCESS);
}

TEST_F(RegistryTest, KeyObjectsOpenSubKeys) {
  ASSERT_EQ(WriteRegistryDWORD(TStringRef("a/b/v"), 5), MSUCCESS);
  RegistryKey module(HKEY_LOCAL_MACHINE, TStringRef("SOFTWARE/Kestrova/VPN/kvvpn"));
  ASSERT_TRUE(module.IsOpen());
  RegistryKey sub(HKEY_LOCAL_MACHINE);
  ASSERT_EQ(module.OpenSubKey(TStringRef("a/b"), sub), MSUCCESS);
  EXPECT_EQ(Text(sub.Path()), "SOFTWARE/Kestrova/VPN/kvvpn/a/b");
  RegistryValue value;
  ASSERT_EQ(sub.ReadValue(TStringRef("v"), REG_DWORD, value), MSUCCESS);
  EXPECT_EQ(value.m_type, REG_DWORD);
  EXPECT_EQ(module.OpenSubKey(TStringRef("missing"), sub), MERR_NOT_FOUND);
  EXPECT_FALSE(sub.IsOpen());
}

// The registry file in a temporary device root, read and written by a second program.
class RegistryProcessTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    coredll::UseFileRegistry();
  }
  void TearDown() override {
    coredll::UseInMemoryRegistry();
    RegistryTest::TearDown();
  }
  // Runs the probe; returns its exit status and what it printed.
  int Probe(const std::vector<std::string>& args, std::string& output) {
    std::string outFile = root_ + "/probe.out";
    std::vector<std::string> all = {KV_MLIB_REGISTRY_PROBE, root_, "kvvpn", outFile};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    output = mlibtest::ReadHostFile(outFile);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(RegistryProcessTest, ValuesAreSeenByASecondProcess) {
  ASSERT_EQ(WriteRegistryDWORD(TStringRef("mLib/LogLevel"), 0x50), MSUCCESS);
  const uint8_t bytes[] = {'i', 'k', 'e', 0, 'a', 'l', 'l', 0};
  ASSERT_EQ(WriteRegistryBinary(TStringRef("mLib/LogModuleNames"), ByteArray(bytes, 8)), MSUCCESS);
  std::string output;
  ASSERT_EQ(Probe({"read-dword", "mLib/LogLevel"}, output), 0);
  EXPECT_EQ(output, "80");
  ASSERT_EQ(Probe({"read-binary", "mLib/LogModuleNames"}, output), 0);
  EXPECT_EQ(output, std::string("ike\0all\0", 8));

  ASSERT_EQ(Probe({"write-dword", "Q2IPSec/ControlRPC/Port", "9876"}, output), 0);
  DWORD value = 0;
  ASSERT_EQ(ReadRegistryDWORD(TStringRef("Q2IPSec/ControlRPC/Port"), value), MSUCCESS);
  EXPECT_EQ(value, 9876u);
  ASSERT_EQ(Probe({"read-dword", "Missing"}, output), 5);  // -5 as its exit status
}

TEST(ClockTest, MillisecondCounterFollowsRealTime) {
  std::uint64_t before = GetMillisecondCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::uint64_t after = GetMillisecondCounter();
  EXPECT_GE(after - before, 29u);
  EXPECT_LT(after - before, 2000u);
}

TEST(ClockTest, UnixTimeIsSecondsSince1970) {
  std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::int64_t unix = GetUnixTime();
  EXPECT_LE(std::llabs(unix - now), 2);
}

TEST(CharsTest, DigitsAndConversions) {
  struct Case {
    char c;
    int radix;
    int digit;
  };
  const Case cases[] = {{'f', 16, 15}, {'F', 16, 15}, {'g', 16, -1}, {'9', 8, -1}, {'7', 8, 7},
                        {'z', 36, 35}, {'0', 2, 0},   {' ', 36, -1}, {'-', 10, -1}};
  for (const Case& c : cases) EXPECT_EQ(CharToDigit(c.c, c.radix), c.digit) << c.c << " radix " << c.radix;

  WCHAR wide[4] = {u'x', u'x', u'x', u'x'};
  NarrowToWide(wide, 1, "abc");
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[1], u'x');
  NarrowToWide(wide, 4, "a\xE9zz");
  EXPECT_EQ(wide[0], u'a');
  EXPECT_EQ(wide[1], 0xE9);
  EXPECT_EQ(wide[3], 0);

  const WCHAR source[] = {u'k', 0x20AC, u'v', 0, u'x'};
  char narrow[8];
  WideToNarrow(narrow, sizeof narrow, source);
  EXPECT_EQ(std::string(narrow), std::string("k\xAC" "v"));  // each character keeps its low byte
  WideToNarrow(narrow, 2, source);
  EXPECT_STREQ(narrow, "k");
}

}  // namespace
