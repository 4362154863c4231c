// Name resolution: which texts are dotted addresses, which go to the name service (a fake one:
// no test reaches a real name server), and what a failure leaves.
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "mlib/chars.h"
#include "mlib/mlibinit.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "mlib/socket/resolvename.h"
#include "mlib_test_support.h"
#include "winsock/winsock.h"

namespace {

int g_lookups = 0;
std::string g_lastName;

int FakeLookup(const char* name, std::uint8_t address[4]) {
  ++g_lookups;
  g_lastName = name;
  if (std::strcmp(name, "vpn.example") != 0) return winsock::WSAHOST_NOT_FOUND;
  const std::uint8_t found[4] = {192, 0, 2, 7};
  std::memcpy(address, found, 4);
  return 0;
}

// The library started as a program starts it, its log at every level.
class ResolveNameTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    std::filesystem::create_directory(Host("/Windows"));
    WCHAR wide[256] = {};
    ASSERT_GT(GetModuleFileNameW(nullptr, wide, 256), 0u);
    char path[256];
    WideToNarrow(path, 256, wide);
    ASSERT_EQ(SetModulePath(path), MSUCCESS);
    ASSERT_GE(WriteRegistryDWORD(TStringRef("mLib/LogLevel"), LOG_LEVEL_ALL), 0);
    ASSERT_EQ(mLib::Initialize(), MSUCCESS);
    logFile_ = Host("/Windows/" + std::string(GetModuleName().CStr()) + ".txt");
    winsock::SetHostLookup(FakeLookup);
    g_lookups = 0;
  }
  void TearDown() override {
    winsock::SetHostLookup(nullptr);
    mLib::Terminate();
    DeviceRootTest::TearDown();
  }
  bool InModuleLog(const std::string& text) {
    return mlibtest::ReadHostFile(logFile_).find(text) != std::string::npos;
  }

  std::string logFile_;
};

TEST_F(ResolveNameTest, DottedQuadsAndNames) {
  struct Case {
    const char* text;
    int lookups;            // times the name service is asked (0 for a dotted text)
    StatusCode status;
    IPAddress address;      // the result; 9.9.9.9 is what the address held before
  };
  const IPAddress before(9, 9, 9, 9);
  const Case cases[] = {
      {"10.1.2.3", 0, MSUCCESS, IPAddress(10, 1, 2, 3)},
      {"10.0.0.1", 0, MSUCCESS, IPAddress(10, 0, 0, 1)},
      {"0.0.0.0", 0, MSUCCESS, IPAddress(0, 0, 0, 0)},
      {"255.255.255.255", 0, MSUCCESS, IPAddress(255, 255, 255, 255)},
      // A leading zero: no dotted reading, and the name service refuses it unasked.
      {"010.1.2.3", 0, MERR_NOT_FOUND, before},
      {"10.00.0.1", 0, MERR_NOT_FOUND, before},
      {"1.2.3.04", 0, MERR_NOT_FOUND, before},
      {"300.1.2.3", 1, MERR_NOT_FOUND, before},
      {"256.1.2.3", 1, MERR_NOT_FOUND, before},
      {"1.2.3.4.5", 1, MERR_NOT_FOUND, before},
      {"1.2.3", 1, MERR_NOT_FOUND, before},
      {"1..2.3", 1, MERR_NOT_FOUND, before},
      {"1.2.3.", 1, MERR_NOT_FOUND, before},
      {"1a.2.3.4", 1, MERR_NOT_FOUND, before},
      {" 1.2.3.4", 1, MERR_NOT_FOUND, before},
      {"1.2.3.4 ", 1, MERR_NOT_FOUND, before},
      {"-1.2.3.4", 1, MERR_NOT_FOUND, before},
      {"", 1, MERR_NOT_FOUND, before},
      {"0000000000000001.2.3.4", 0, MERR_NOT_FOUND, before},  // 20 characters or more, leading zeros
      {"vpn.example", 1, MSUCCESS, IPAddress(192, 0, 2, 7)},
  };
  for (const Case& c : cases) {
    IPAddress address = before;
    int lookupsBefore = g_lookups;
    EXPECT_EQ(address.ResolveName(c.text), c.status) << "'" << c.text << "'";
    EXPECT_EQ(address, c.address) << "'" << c.text << "'";
    EXPECT_EQ(g_lookups - lookupsBefore, c.lookups) << "'" << c.text << "'";
    if (c.lookups != 0) {
      EXPECT_EQ(g_lastName, c.text);
    }
  }
  EXPECT_TRUE(InModuleLog("IPAddress::ResolveName Failed for 300.1.2.3\n"));
  EXPECT_TRUE(InModuleLog("IPAddress::ResolveName Failed for 010.1.2.3\n"));
  EXPECT_FALSE(InModuleLog("Failed for vpn.example"));
}

TEST_F(ResolveNameTest, NoText) {
  IPAddress address(1, 2, 3, 4);
  EXPECT_EQ(address.ResolveName(nullptr), MERR_INVALID_ARGUMENT);
  EXPECT_EQ(address, IPAddress(1, 2, 3, 4));
}

TEST(ResolveNameWithoutLibraryTest, DottedWorksNamesFail) {
  // Before the library starts there is no global Mutex and no name service, but no crash.
  ASSERT_EQ(GetGlobalMutex(), nullptr);
  IPAddress address;
  EXPECT_EQ(address.ResolveName("192.168.1.20"), MSUCCESS);
  EXPECT_EQ(address, IPAddress(192, 168, 1, 20));
  winsock::SetHostLookup(FakeLookup);
  EXPECT_EQ(address.ResolveName("vpn.example"), MERR_NOT_FOUND);
  winsock::SetHostLookup(nullptr);
  EXPECT_EQ(address, IPAddress(192, 168, 1, 20));
}

}  // namespace
