#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "coredll/registry_file.h"
#include "registry_helpers.h"

namespace {

using kvtest::Bytes;
using kvtest::Child;
using kvtest::CreateKey;
using kvtest::Dword;
using kvtest::GetValue;
using kvtest::SetValue;
using kvtest::Stored;
using kvtest::Utf16;

enum class Store { kMemory, kFile };

// Every behaviour of the calls holds for both stores.
class RegistryCalls : public testing::TestWithParam<Store> {
 protected:
  void SetUp() override {
    if (GetParam() == Store::kMemory) {
      coredll::UseInMemoryRegistry();
    } else {
      coredll::UseFileRegistry();
    }
  }
  void TearDown() override { coredll::UseFileRegistry(); }

  // In file mode, drops what this process remembers, so the next call reads the file.
  void ForgetCache() {
    if (GetParam() == Store::kFile) coredll::UseFileRegistry();
  }

  kvtest::TemporaryDeviceRoot root_;
};

INSTANTIATE_TEST_SUITE_P(Stores, RegistryCalls, testing::Values(Store::kMemory, Store::kFile),
                         [](const testing::TestParamInfo<Store>& param) {
                           return param.param == Store::kMemory ? "Memory" : "File";
                         });

TEST_P(RegistryCalls, EveryTypeRoundTrips) {
  Bytes everyByte;
  for (int i = 0; i < 256; ++i) everyByte.push_back(static_cast<BYTE>(i));
  const struct {
    const char16_t* name;
    Stored value;
  } cases[] = {
      {u"Text", {REG_SZ, Utf16(u"\\Windows\\kvvpn.txt \"quoted\" 100% \u00e9\u4e2d")}},
      {u"Empty text", {REG_SZ, Utf16(u"")}},
      {u"Unterminated", {REG_SZ, {'a', 0, 'b'}}},
      {u"Level", {REG_DWORD, Dword(0xDEADBEEF)}},
      {u"Blob", {REG_BINARY, everyByte}},
      {u"Nothing", {REG_BINARY, {}}},
      {u"Multi", {7, Utf16(std::u16string_view(u"a\0b", 3))}},
      {u"", {REG_SZ, Utf16(u"default value")}},
      {u"Odd\\name=\u00fc", {REG_NONE, {1, 2, 3}}},
  };
  HKEY key = CreateKey(u"SOFTWARE\\Kestrova\\VPN");
  for (const auto& c : cases) EXPECT_EQ(SetValue(key, c.name, c.value.type, c.value.data), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

  ForgetCache();
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, KEY_READ, &key), ERROR_SUCCESS);
  for (const auto& c : cases) {
    const auto stored = GetValue(key, c.name);
    ASSERT_TRUE(stored.has_value()) << std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name));
    EXPECT_EQ(*stored, c.value);
  }
  RegCloseKey(key);
}

TEST_P(RegistryCalls, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  HKEY key = CreateKey(u"Software\\Kestrova");
  EXPECT_EQ(SetValue(key, u"LogLevel", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  EXPECT_EQ(SetValue(key, u"LOGLEVEL", REG_DWORD, Dword(2)), ERROR_SUCCESS);
  RegCloseKey(key);

  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\KESTROVA", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  EXPECT_EQ(GetValue(key, u"loglevel"), (Stored{REG_DWORD, Dword(2)}));
  RegCloseKey(key);

  if (GetParam() == Store::kFile) {
    const std::string text = kvtest::ReadText(root_.registryFile());
    EXPECT_NE(text.find("[Software\\Kestrova]\n\"LogLevel\"=dword:00000002\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("KESTROVA"), std::string::npos) << text;
  }
}

TEST_P(RegistryCalls, RefusesBadNames) {
  const std::u16string tooLong(256, u'k');
  const std::u16string longest(255, u'k');
  const struct {
    std::u16string subKey;
    LONG create;  // RegCreateKeyExW
    LONG remove;  // RegDeleteKeyW, once created
  } keys[] = {
      {u"", ERROR_SUCCESS, ERROR_INVALID_PARAMETER},  // the key itself; deleting it needs its name
      {u"a", ERROR_SUCCESS, ERROR_SUCCESS},
      {u"a\\b c\\d", ERROR_SUCCESS, ERROR_SUCCESS},
      {u"...x", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"a..b", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"..", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"a\\..\\b", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"a/b", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"\\a", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"a\\", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"a\\\\b", ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {longest, ERROR_SUCCESS, ERROR_SUCCESS},
      {tooLong, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
      {u"a\\" + tooLong, ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
  };
  HKEY base = CreateKey(u"Base");
  for (const auto& c : keys) {
    const std::string shown(c.subKey.begin(), c.subKey.end());
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExW(base, c.subKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              c.create)
        << shown;
    if (key != nullptr) RegCloseKey(key);
    const LONG open = RegOpenKeyExW(base, c.subKey.c_str(), 0, KEY_READ, &key);
    EXPECT_EQ(open, c.create) << shown;
    if (open == ERROR_SUCCESS) RegCloseKey(key);
    EXPECT_EQ(RegDeleteKeyW(base, c.subKey.c_str()), c.remove) << shown;
  }

  const struct {
    const char16_t* name;
    LONG expected;
  } values[] = {
      {u"plain", ERROR_SUCCESS},
      {u"", ERROR_SUCCESS},  // the key's default value
      {u"back\\slash", ERROR_SUCCESS},
      {u"...", ERROR_INVALID_PARAMETER},
      {u"a..b", ERROR_INVALID_PARAMETER},
      {u"mLib/LogLevel", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : values) {
    const std::u16string name(c.name);
    const std::string shown(name.begin(), name.end());
    EXPECT_EQ(SetValue(base, c.name, REG_DWORD, Dword(1)), c.expected) << shown;
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(base, c.name, nullptr, nullptr, nullptr, &size), c.expected) << shown;
    EXPECT_EQ(RegDeleteValueW(base, c.name), c.expected) << shown;
  }
  RegCloseKey(base);
}

// Keys nest at most 512 levels: a deeper one is refused as a bad name is, from the root or from
// a handle's key; the deepest allowed one reads back (in the file store, from the file).
TEST_P(RegistryCalls, KeysNestAtMost512Levels) {
  const auto levels = [](std::size_t n) {
    std::u16string path = u"k";
    for (std::size_t i = 1; i < n; ++i) path += u"\\k";
    return path;
  };
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, levels(513).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(key, nullptr);
  HKEY deep = CreateKey(levels(510));
  ASSERT_NE(deep, nullptr);
  EXPECT_EQ(RegCreateKeyExW(deep, u"a\\b\\c", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegCreateKeyExW(deep, u"a\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(SetValue(key, u"deepest", REG_DWORD, Dword(512)), ERROR_SUCCESS);
  RegCloseKey(key);
  RegCloseKey(deep);
  ForgetCache();
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (levels(510) + u"\\a\\b").c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  EXPECT_EQ(GetValue(key, u"deepest"), (Stored{REG_DWORD, Dword(512)}));
  RegCloseKey(key);
  ASSERT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"k"), ERROR_SUCCESS);
}

TEST_P(RegistryCalls, WritesNeedTheRightAccess) {
  HKEY created = CreateKey(u"SOFTWARE\\Kestrova\\VPN");
  RegCloseKey(created);
  const struct {
    REGSAM access;
    LONG setValue;
    LONG createKey;
  } cases[] = {
      {KEY_READ, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {KEY_QUERY_VALUE, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
      {KEY_SET_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
      {KEY_CREATE_SUB_KEY, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
      {KEY_WRITE, ERROR_SUCCESS, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, c.access, &key), ERROR_SUCCESS);
    EXPECT_EQ(SetValue(key, u"Port", REG_DWORD, Dword(9877)), c.setValue) << std::hex << c.access;
    EXPECT_EQ(RegDeleteValueW(key, u"Port"), c.setValue) << std::hex << c.access;
    HKEY sub = nullptr;
    EXPECT_EQ(RegCreateKeyExW(key, u"IKERPC", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), c.createKey)
        << std::hex << c.access;
    if (sub != nullptr) RegCloseKey(sub);
    RegCloseKey(key);
  }
  // The predefined key allows everything.
  EXPECT_EQ(SetValue(HKEY_LOCAL_MACHINE, u"Top", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(HKEY_LOCAL_MACHINE, u"Top"), ERROR_SUCCESS);
}

TEST_P(RegistryCalls, QueryReportsSizesAndShortBuffers) {
  HKEY key = CreateKey(u"SOFTWARE\\Kestrova\\VPN");
  const Bytes login = Utf16(u"admin");  // 12 bytes
  ASSERT_EQ(SetValue(key, u"LastLogin", REG_SZ, login), ERROR_SUCCESS);

  DWORD type = 0;
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"LastLogin", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, login.size());

  Bytes buffer(login.size() - 1, 0xEE);
  size = static_cast<DWORD>(buffer.size());
  EXPECT_EQ(RegQueryValueExW(key, u"LastLogin", nullptr, &type, buffer.data(), &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, login.size());

  buffer.assign(login.size(), 0);
  EXPECT_EQ(RegQueryValueExW(key, u"LastLogin", nullptr, nullptr, buffer.data(), &size), ERROR_SUCCESS);
  EXPECT_EQ(buffer, login);

  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegQueryValueExW(key, u"LastLogin", nullptr, &type, buffer.data(), nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(SetValue(key, u"Short", REG_DWORD, {1, 2, 3}), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegDeleteValueW(key, u"Missing"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(key);
}

// Values by index, in the order of their folded names: walked in order, asked again at the same
// index (after a short buffer), or at any index out of order; each handle on its own.
TEST_P(RegistryCalls, EnumeratesValuesByIndex) {
  HKEY key = CreateKey(u"SOFTWARE\\Kestrova\\VPN");
  for (const char16_t* name : {u"Charlie", u"alpha", u"Bravo", u"delta"})
    ASSERT_EQ(SetValue(key, name, REG_SZ, Utf16(name)), ERROR_SUCCESS);
  HKEY other = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN", 0, KEY_READ, &other), ERROR_SUCCESS);
  auto at = [](HKEY from, DWORD index, DWORD data_room = 64) {
    WCHAR name[32] = {};
    DWORD name_length = 32;
    BYTE data[64] = {};
    DWORD size = data_room;
    DWORD type = 0;
    const LONG status = RegEnumValueW(from, index, name, &name_length, nullptr, &type, data, &size);
    if (status != ERROR_SUCCESS) return std::to_string(status);
    return std::string(name, name + name_length);
  };
  const std::vector<std::string> order = {"alpha", "Bravo", "Charlie", "delta"};
  for (DWORD i = 0; i < order.size(); ++i) {
    EXPECT_EQ(at(key, i), order[i]) << i;
    if (i == 1) {
      EXPECT_EQ(at(other, 2), "Charlie");  // another handle, out of order
    }
  }
  EXPECT_EQ(at(key, 4), std::to_string(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(at(key, 1), "Bravo");
  EXPECT_EQ(at(key, 2, 4), std::to_string(ERROR_MORE_DATA));  // "Charlie" needs 16 bytes
  EXPECT_EQ(at(key, 2), "Charlie");
  EXPECT_EQ(at(key, 3), "delta");
  EXPECT_EQ(at(other, 0), "alpha");
  EXPECT_EQ(at(other, 1), "Bravo");
  EXPECT_EQ(at(key, 0), "alpha");
  EXPECT_EQ(at(key, 9), std::to_string(ERROR_NO_MORE_ITEMS));
  RegCloseKey(other);
  RegCloseKey(key);
}

TEST_P(RegistryCalls, HandlesFollowTheirKeys) {
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);

  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\kvvpn\\mLib", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key, nullptr, 0, KEY_ALL_ACCESS, &again), ERROR_SUCCESS);  // the same key
  EXPECT_EQ(SetValue(again, u"LogLevel", REG_DWORD, Dword(0x40)), ERROR_SUCCESS);
  EXPECT_EQ(GetValue(key, u"LogLevel"), (Stored{REG_DWORD, Dword(0x40)}));

  // Deleting "VPN" takes everything below it; open handles there now name a deleted key.
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN"), ERROR_FILE_NOT_FOUND);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"LogLevel", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
  EXPECT_EQ(SetValue(key, u"LogLevel", REG_DWORD, Dword(1)), ERROR_KEY_DELETED);
  HKEY child = nullptr;
  EXPECT_EQ(RegCreateKeyExW(key, u"x", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &child, nullptr), ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova\\VPN\\kvvpn", 0, KEY_READ, &child),
            ERROR_FILE_NOT_FOUND);
  HKEY kestrova = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova", 0, KEY_READ, &kestrova), ERROR_SUCCESS);

  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegCloseKey(again), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(kestrova), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegOpenKeyExW(nullptr, u"SOFTWARE", 0, KEY_READ, &child), ERROR_INVALID_HANDLE);
}

// File mode only.
class RegistryFile : public testing::Test {
 protected:
  void SetUp() override { coredll::UseFileRegistry(); }
  kvtest::TemporaryDeviceRoot root_;
};

mode_t ModeOf(const std::string& path) {
  struct stat info{};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST_F(RegistryFile, IsWrittenPrivatelyInReadableText) {
  const std::string root = root_.path() + "/device";  // not there yet
  coredll::SetDeviceRoot(root);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(std::filesystem::exists(root));  // reading creates nothing

  key = CreateKey(u"SOFTWARE\\Kestrova\\VPN");
  EXPECT_EQ(SetValue(key, u"LogLevel", REG_DWORD, Dword(255)), ERROR_SUCCESS);
  EXPECT_EQ(SetValue(key, u"LastLogin", REG_SZ, Utf16(u"admin")), ERROR_SUCCESS);
  EXPECT_EQ(SetValue(key, u"Key", REG_BINARY, {1, 2, 0xFF}), ERROR_SUCCESS);
  RegCloseKey(key);
  RegCloseKey(CreateKey(u"Comm\\KVIPSEC"));

  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(root + "/Registry"), 0700u);
  EXPECT_EQ(ModeOf(root + "/" + coredll::kRegistryFile), 0600u);
  // The end line's CRC-32 is zlib's (python3 -c 'import zlib; print(hex(zlib.crc32(...)))').
  EXPECT_EQ(kvtest::ReadText(root + "/" + coredll::kRegistryFile),
            "KestrovaVPN Registry 2\n"
            "\n[Comm]\n"
            "\n[Comm\\KVIPSEC]\n"
            "\n[SOFTWARE]\n"
            "\n[SOFTWARE\\Kestrova]\n"
            "\n[SOFTWARE\\Kestrova\\VPN]\n"
            "\"Key\"=hex(3):01,02,ff\n"
            "\"LastLogin\"=sz:\"admin\"\n"
            "\"LogLevel\"=dword:000000ff\n"
            "end crc32 49c4ec45\n");
  // Only the registry file and its lock file are left: no temporary files.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/Registry")) {
    ++entries;
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "HKEY_LOCAL_MACHINE.reg" || name == ".lock") << name;
  }
  EXPECT_EQ(entries, 2u);
}

// Rewrites the file in place, as an editor would. Each such change gets a modification time of
// its own: the store tells a change by hand from how the file looks, and two may fall within one
// tick of the file system's clock.
void EditByHand(const std::string& path, const std::string& text) {
  static int edits = 0;
  kvtest::WriteText(path, text);
  const timespec times[2] = {{0, UTIME_OMIT}, {1000000000 + ++edits, 0}};
  EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The results of every kind of call, on the predefined key and on a handle opened before.
std::vector<LONG> EveryCall(HKEY open) {
  HKEY key = nullptr;
  HKEY created = nullptr;
  DWORD size = 0;
  std::vector<LONG> results = {
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key),
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created, nullptr),
      RegQueryValueExW(open, u"LogLevel", nullptr, nullptr, nullptr, &size),
      SetValue(open, u"LogLevel", REG_DWORD, Dword(1)),
      RegDeleteValueW(open, u"LogLevel"),
      RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kestrova"),
  };
  if (key != nullptr) RegCloseKey(key);
  if (created != nullptr) RegCloseKey(created);
  return results;
}

// The damaged copies in the registry folder, by name, with their content.
std::map<std::string, std::string> DamagedCopies(const std::string& folder) {
  std::map<std::string, std::string> copies;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("HKEY_LOCAL_MACHINE.reg.damaged-")) copies[name] = kvtest::ReadText(entry.path().string());
  }
  return copies;
}

TEST_F(RegistryFile, DamagedFileFailsEveryCallAndIsKept) {
  HKEY key = CreateKey(u"SOFTWARE\\Kestrova\\VPN");
  ASSERT_EQ(SetValue(key, u"LogLevel", REG_DWORD, Dword(255)), ERROR_SUCCESS);
  ASSERT_EQ(SetValue(key, u"LastLogin", REG_SZ, Utf16(u"a rather long login name")), ERROR_SUCCESS);
  const std::string file = root_.registryFile();
  const std::string folder = root_.path() + "/Registry";
  const std::string good = kvtest::ReadText(file);
  const std::size_t endLine = good.rfind("end crc32 ");
  const std::size_t login = good.find("long login");
  ASSERT_NE(endLine, std::string::npos);
  ASSERT_NE(login, std::string::npos);

  // Whole as written (its end line matches), but one key 513 levels down.
  std::string Deeper513 = "KestrovaVPN Registry 2\n\n[k";
  for (int i = 1; i < 513; ++i) Deeper513 += "\\k";
  Deeper513 += "]\n";
  {
    char end[32];
    std::snprintf(end, sizeof end, "end crc32 %08x\n", coredll::Crc32(Deeper513));
    Deeper513 += end;
  }
  std::string changedInPlace = good;
  changedInPlace[good.find("dword:000000ff") + 13] = 'e';
  std::string zeroed = good;
  zeroed.replace(login, 6, 6, '\0');
  const struct {
    const char* what;
    std::string text;
  } damages[] = {
      {"cut in half", good.substr(0, login + 3)},
      {"cut at a line's end", good.substr(0, endLine)},
      {"last byte missing", good.substr(0, good.size() - 1)},
      {"empty", ""},
      {"one digit changed", changedInPlace},
      {"zeros in place", zeroed},
      {"not a registry file", "noise\n"},
      {"keys nested deeper than 512 levels", Deeper513},
  };
  const std::regex copyName(R"(HKEY_LOCAL_MACHINE\.reg\.damaged-\d{8}T\d{6}Z(-\d+)?)");
  auto copies = DamagedCopies(folder);
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    EditByHand(file, damage.text);
    testing::internal::CaptureStderr();
    EXPECT_THAT(EveryCall(key), testing::Each(ERROR_REGISTRY_CORRUPT));
    EXPECT_THAT(EveryCall(key), testing::Each(ERROR_REGISTRY_CORRUPT));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    EXPECT_NE(log.find(file + " is damaged"), std::string::npos) << log;

    // One copy more, holding the damaged content, named in the log; the older ones unchanged.
    const auto now = DamagedCopies(folder);
    ASSERT_EQ(now.size(), copies.size() + 1);
    for (const auto& [name, content] : now) {
      if (copies.contains(name)) {
        EXPECT_EQ(content, copies[name]) << name;
        continue;
      }
      EXPECT_TRUE(std::regex_match(name, copyName)) << name;
      EXPECT_EQ(content, damage.text);
      EXPECT_NE(log.find(name), std::string::npos) << log;
      EXPECT_EQ(ModeOf(folder + "/" + name), 0600u);
    }
    copies = now;

    // Another process makes no second copy; nothing rewrote the file.
    Child other([&] {
      dup2(open("/dev/null", O_WRONLY), STDERR_FILENO);  // its own log line
      coredll::UseFileRegistry();                          // as a process starting now
      return EveryCall(key) == std::vector<LONG>(6, ERROR_REGISTRY_CORRUPT) ? 0 : 1; });
    EXPECT_EQ(other.Wait(), 0);
    EXPECT_EQ(DamagedCopies(folder).size(), copies.size());
    EXPECT_EQ(kvtest::ReadText(file), damage.text);

    EditByHand(file, good);  // repaired
    EXPECT_EQ(GetValue(key, u"LogLevel"), (Stored{REG_DWORD, Dword(255)}));
  }

  // Removed: an empty registry, written again.
  EditByHand(file, "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(SetValue(key, u"LogLevel", REG_DWORD, Dword(1)), ERROR_REGISTRY_CORRUPT);
  testing::internal::GetCapturedStderr();
  std::filesystem::remove(file);
  EXPECT_EQ(SetValue(key, u"LogLevel", REG_DWORD, Dword(1)), ERROR_KEY_DELETED);
  RegCloseKey(key);
  key = CreateKey(u"SOFTWARE\\Kestrova\\VPN");
  EXPECT_EQ(SetValue(key, u"LogLevel", REG_DWORD, Dword(1)), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryFile, Version1FileLoadsAndIsWrittenAsVersion2) {
  const std::string file = root_.registryFile();
  RegCloseKey(CreateKey(u"SOFTWARE"));  // the folders
  EditByHand(file, "KestrovaVPN Registry 1\n\n[SOFTWARE]\n\"Old\"=dword:00000007\n");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  EXPECT_EQ(GetValue(key, u"Old"), (Stored{REG_DWORD, Dword(7)}));
  ASSERT_EQ(SetValue(key, u"New", REG_DWORD, Dword(8)), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(kvtest::ReadText(file),
            "KestrovaVPN Registry 2\n\n[SOFTWARE]\n\"New\"=dword:00000008\n\"Old\"=dword:00000007\n"
            "end crc32 1a990f78\n");
}

// A registry folder, or a device root, that anyone but its owner may change is not trusted.
TEST_F(RegistryFile, FoldersOthersCanChangeAreRefused) {
  RegCloseKey(CreateKey(u"SOFTWARE"));
  const struct {
    mode_t mode;
    LONG expected;
  } modes[] = {
      {0700, ERROR_SUCCESS},
      {0755, ERROR_SUCCESS},
      {0750, ERROR_SUCCESS},
      {0500, ERROR_SUCCESS},
      {0770, ERROR_REGISTRY_IO_FAILED},
      {0720, ERROR_REGISTRY_IO_FAILED},
      {0702, ERROR_REGISTRY_IO_FAILED},
      {0777, ERROR_REGISTRY_IO_FAILED},
      {01777, ERROR_REGISTRY_IO_FAILED},
  };
  for (const std::string& folder : {root_.path(), root_.path() + "/Registry"}) {
    for (const auto& c : modes) {
      ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
      HKEY key = nullptr;
      testing::internal::CaptureStderr();
      EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), c.expected)
          << folder << " mode " << std::oct << c.mode;
      EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), c.expected);
      const std::string log = testing::internal::GetCapturedStderr();
      if (key != nullptr) RegCloseKey(key);
      ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
      // A refusal names the folder and its mode, once.
      if (c.expected == ERROR_SUCCESS) {
        EXPECT_EQ(log, "");
        continue;
      }
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
      const std::string who = (c.mode & S_IWOTH) != 0 ? "others" : "its group";
      EXPECT_EQ(log, "registry refused: " + folder + " has mode " + mode + ": " + who +
                         " may change it; the registry's folders must be this user's and writable by no one else\n");
    }
  }
  // A folder of another owner names the owner.
  if (geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  const std::string folder = root_.path() + "/Registry";
  ASSERT_EQ(chown(folder.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  HKEY key = nullptr;
  testing::internal::CaptureStderr();
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_REGISTRY_IO_FAILED);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_EQ(chown(folder.c_str(), geteuid(), static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(log, "registry refused: " + folder + " is owned by user 4242, not by this process's user " +
                     std::to_string(geteuid()) +
                     "; the registry's folders must be this user's and writable by no one else\n");
}

// Runs `body` in a child process; its exit status, or nothing when it had not ended by the deadline.
std::optional<int> EndsWithin(std::chrono::milliseconds deadline, const std::function<int()>& body) {
  Child child(body);
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (const auto status = child.Poll()) return status;
    usleep(1000);
  }
  child.Kill();
  child.Wait();
  return std::nullopt;
}

TEST_F(RegistryFile, NonRegularFilesAreRefusedAtOnce) {
  const std::string file = root_.registryFile();
  const std::string lock = root_.path() + "/Registry/.lock";
  const struct {
    const char* what;
    std::string path;
    std::function<int(const std::string&)> make;
  } cases[] = {
      {"FIFO as the registry file", file, [](const std::string& path) { return mkfifo(path.c_str(), 0600); }},
      {"FIFO as the lock file", lock, [](const std::string& path) { return mkfifo(path.c_str(), 0600); }},
      {"folder as the registry file", file, [](const std::string& path) { return mkdir(path.c_str(), 0700); }},
      {"device as the registry file", file,
       [](const std::string& path) { return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegCloseKey(CreateKey(u"SOFTWARE"));
    std::filesystem::remove(c.path);
    if (c.make(c.path) != 0) {
      std::cout << "[ SKIPPED  ] " << c.what << ": " << std::strerror(errno) << " (a device needs root)\n";
      continue;
    }
    const auto status = EndsWithin(std::chrono::seconds(1), [] {
      HKEY key = nullptr;
      DWORD size = 0;
      const LONG results[] = {
          RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key),
          RegQueryValueExW(HKEY_LOCAL_MACHINE, u"x", nullptr, nullptr, nullptr, &size),
          SetValue(HKEY_LOCAL_MACHINE, u"x", REG_DWORD, Dword(1)),
      };
      for (const LONG result : results) {
        if (result != ERROR_REGISTRY_IO_FAILED) return 1;
      }
      return 0;
    });
    ASSERT_TRUE(status.has_value()) << "a registry call blocked";
    EXPECT_EQ(*status, 0) << "a call did not give ERROR_REGISTRY_IO_FAILED";
    std::filesystem::remove(c.path);
  }
}

TEST(InMemoryRegistry, StartsEmptyAndLeavesTheFileAlone) {
  kvtest::TemporaryDeviceRoot root;
  coredll::UseFileRegistry();
  RegCloseKey(CreateKey(u"OnFile"));
  coredll::UseInMemoryRegistry();
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"OnFile", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  RegCloseKey(CreateKey(u"InMemory"));
  coredll::UseFileRegistry();
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"InMemory", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"OnFile", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
