// libkvtp.so as the drivers load it: exactly its entry points, and a driver that registers
// through the loaded library and passes a frame.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "support/exported_symbols.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "fake_driver.h"

namespace {

const std::set<std::string> kExports = {
    "KVIPSecRegisterInterfaceDriver", "DriverEntry", "KVI_Init",  "KVI_Deinit",    "KVI_Open",    "KVI_Close",
    "KVI_Read",                       "KVI_Write",   "KVI_Seek",  "KVI_IOControl", "KVI_PowerUp", "KVI_PowerDown",
};

TEST(KvtpLibrary, ExportsExactlyItsEntryPoints) {
  EXPECT_EQ(kvtest::ExportedSymbols(KVTP_PATH), kExports);
}

TEST(KvtpLibrary, DriverRegistersThroughTheLoadedLibrary) {
  // The library sets up its log when it is loaded: give it a device root of its own.
  char folder[] = "/tmp/kvtp-exports-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  setenv("KV_DEVICE_ROOT", folder, 1);
  void* library = dlopen(KVTP_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto registerDriver =
      reinterpret_cast<FakeDriver::RegisterFunction>(dlsym(library, "KVIPSecRegisterInterfaceDriver"));
  ASSERT_NE(registerDriver, nullptr);
  {
    FakeDriver driver;
    ASSERT_EQ(driver.RegisterWith(registerDriver), 0u);
    EXPECT_EQ(driver.Version(), 8u);
    const UCHAR mac[6] = {0, 1, 2, 3, 4, 5};
    FakeAdapter* adapter = driver.AddAdapter(KVIPSEC_MEDIUM_802_3, mac);
    ASSERT_EQ(driver.CreateContext(adapter, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
    std::vector<UCHAR> frame(60, 0x42);
    PNDIS_PACKET packet = driver.MakeFrame(frame);
    const KVIPSecEngineTable* table = driver.Table();
    ASSERT_EQ(table->driver_receive_from_adapter(driver.Handle(), adapter->context, packet, nullptr), 0u);
    ASSERT_EQ(driver.Indicated().size(), 1u);
    EXPECT_EQ(driver.Indicated()[0].bytes, frame);
    table->driver_indicate_receive_complete(driver.Handle(), adapter->context, driver.Indicated()[0].packet);
    EXPECT_EQ(driver.Returned().size(), 1u);
    driver.Free(packet);
    EXPECT_EQ(driver.Deregister(), 0u);
    EXPECT_EQ(driver.PacketsInUse(), 0u);
  }
  // The library stays loaded, as it does for the drivers: what it keeps for the process stays reachable.
  unsetenv("KV_DEVICE_ROOT");
  std::filesystem::remove_all(folder);
}

}  // namespace
