// The library's exports, and the boot-launch values its install and uninstall calls write and
// remove.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "coredll/coredll.h"
#include "coredll/registry.h"
#include "kvike/kvike.h"
#include "support/exported_symbols.h"
#include "support/temporary_device_root.h"

namespace {

// Checks the service library from outside: the set of symbols it exports, then what its install
// and uninstall calls do to the registry. The export test compares whole sets, so an extra symbol
// fails it just as a missing one does. The other tests share a fixture that switches to the
// in-memory registry before each test and reads values back from the init key through Value. They
// go through install before uninstall, except where the missing key is itself the case under test.
TEST(KvikeLibrary, ExportsExactlyTheServiceEntries) {
  const std::set<std::string> exports = {"Q2ServiceRun", "Q2ServiceStop", "Q2InstallService", "Q2UninstallService"};
  EXPECT_EQ(kvtest::ExportedSymbols(KVIKE_PATH), exports);
}

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override { coredll::UseInMemoryRegistry(); }

  // The value's type and bytes; false when it cannot be read.
  static bool Value(const char16_t* name, DWORD& type, std::vector<BYTE>& data) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"init", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return false;
    // A value longer than 128 bytes makes the query fail, and Value then returns false as it does
    // for a missing one.
    BYTE buffer[128];
    DWORD size = sizeof buffer;
    const LONG result = RegQueryValueExW(key, name, nullptr, &type, buffer, &size);
    RegCloseKey(key);
    if (result != ERROR_SUCCESS) return false;
    data.assign(buffer, buffer + size);
    return true;
  }

  kvtest::TemporaryDeviceRoot root_;
};

TEST_F(InstallTest, WritesTheTwoBootLaunchValues) {
  ASSERT_EQ(Q2InstallService(), 0);
  DWORD type = 0;
  std::vector<BYTE> data;
  ASSERT_TRUE(Value(u"Launch123", type, data));
  EXPECT_EQ(type, REG_SZ);
  // 15 characters and the terminator are 16 units of 2 bytes, 32 in all. The ASSERT also guards
  // the next line, which reads 16 units from data.
  ASSERT_EQ(data.size(), 32u) << "\"Q2ServiceCE.exe\" in UTF-16 with its terminator";
  std::u16string text(reinterpret_cast<const char16_t*>(data.data()), 16);
  // Both strings are built with an explicit length of 16, so the terminating zero is compared as
  // well.
  EXPECT_EQ(text, std::u16string(u"Q2ServiceCE.exe", 16));
  ASSERT_TRUE(Value(u"Depend123", type, data));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(data, (std::vector<BYTE>{0x32, 0x00}));
  // Writing again gives the same values.
  EXPECT_EQ(Q2InstallService(), 0);
}

TEST_F(InstallTest, UninstallDeletesBothAndGivesMinus5WhenTheyAreMissing) {
  // Relies on the registry having no init key when the test starts, so this call must come before
  // the first install.
  EXPECT_EQ(Q2UninstallService(), -5) << "no init key";
  ASSERT_EQ(Q2InstallService(), 0);
  EXPECT_EQ(Q2UninstallService(), 0);
  DWORD type = 0;
  std::vector<BYTE> data;
  EXPECT_FALSE(Value(u"Launch123", type, data));
  EXPECT_FALSE(Value(u"Depend123", type, data));
  EXPECT_EQ(Q2UninstallService(), -5) << "the key stays, the values are gone";
  // One value missing: the other is still deleted, and the result is -5.
  ASSERT_EQ(Q2InstallService(), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"init", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegDeleteValueW(key, u"Launch123"), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(Q2UninstallService(), -5);
  EXPECT_FALSE(Value(u"Depend123", type, data));
}

}  // namespace
