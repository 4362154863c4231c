#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "registry_helpers.h"

namespace {

using kvtest::Bytes;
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
  EXPECT_EQ(kvtest::ReadText(root + "/" + coredll::kRegistryFile),
            "KestrovaVPN Registry 1\n"
            "\n[Comm]\n"
            "\n[Comm\\KVIPSEC]\n"
            "\n[SOFTWARE]\n"
            "\n[SOFTWARE\\Kestrova]\n"
            "\n[SOFTWARE\\Kestrova\\VPN]\n"
            "\"Key\"=hex(3):01,02,ff\n"
            "\"LastLogin\"=sz:\"admin\"\n"
            "\"LogLevel\"=dword:000000ff\n");
  // Only the registry file and its lock file are left: no temporary files.
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/Registry")) {
    ++entries;
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "HKEY_LOCAL_MACHINE.reg" || name == ".lock") << name;
  }
  EXPECT_EQ(entries, 2u);
}

TEST_F(RegistryFile, CorruptFileIsReportedAndKept) {
  RegCloseKey(CreateKey(u"SOFTWARE"));
  const std::string file = root_.registryFile();
  const std::string corrupt[] = {
      "",
      "not a registry\n",
      "KestrovaVPN Registry 2\n\n[SOFTWARE]\n",
      "KestrovaVPN Registry 1\n\n[SOFTWARE]\n\"LogLevel\"=dword:ff\n",
  };
  for (const std::string& text : corrupt) {
    kvtest::WriteText(file, text);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_REGISTRY_IO_FAILED) << text;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_REGISTRY_IO_FAILED)
        << text;
    EXPECT_EQ(SetValue(HKEY_LOCAL_MACHINE, u"x", REG_DWORD, Dword(1)), ERROR_REGISTRY_IO_FAILED) << text;
    EXPECT_EQ(kvtest::ReadText(file), text);
  }
  kvtest::WriteText(file, "KestrovaVPN Registry 1\n[Repaired]\n");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Repaired", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST_F(RegistryFile, FolderOthersCanChangeIsRefused) {
  RegCloseKey(CreateKey(u"SOFTWARE"));
  const std::string folder = root_.path() + "/Registry";
  chmod(folder.c_str(), 0777);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_REGISTRY_IO_FAILED);
  chmod(folder.c_str(), 0700);
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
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
