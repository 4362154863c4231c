// kvfw's frame under the host's intermediate-driver side, bound to a WAN-medium stand-in of an
// ASYNCMAC adapter: which adapters it takes, the registry work and rebind, the WAN queries of
// the bind, its engine callbacks, the lower adapter's power with the relay held back, and unload.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "kvfw/filter/packet_filter.h"
#include "kvfw/kvfw_driver.h"
#include "support/temporary_device_root.h"
#include "tests/kvfw/registry_key.h"
#include "tools/kvdevhost/im_host.h"

namespace kvtest {
namespace {

using kvdevhost::ImHost;

bool KeyExists(const std::u16string& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

class KvFwDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coredll::UseInMemoryRegistry();
    kvfw::testing::ResetFilter();
    Key(u"Comm\\KVFW\\Parms");
    path_text_ = u"Comm\\KVFW";
    NdisInitUnicodeString(&path_, reinterpret_cast<const WCHAR*>(path_text_.c_str()));
    host_ = std::make_unique<ImHost>();
    ASSERT_EQ(DriverEntry(host_->DriverObject(), &path_), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    host_.reset();
    kvfw::testing::ResetFilter();
  }
  ImHost::AdapterConfig Wan(const char16_t* name) {
    ImHost::AdapterConfig config;
    config.name = name;
    config.medium = NdisMediumWan;
    const std::uint8_t mac[6] = {0x00, 0x53, 0x45, 0x00, 0x00, 0x01};
    std::memcpy(config.mac, mac, 6);
    return config;
  }

  TemporaryDeviceRoot root_;
  std::u16string path_text_;
  NDIS_STRING path_{};
  std::unique_ptr<ImHost> host_;
};

TEST_F(KvFwDriverTest, TakesOnlyAsyncmacAdaptersAndBindsAfterTheRebind) {
  for (const char16_t* name : {u"NE20001", u"KVFW\\ASYNCMAC1", u"PPTP1"}) {
    host_->AddAdapter(Wan(name));
    EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_FALSE(KeyExists(u"Comm\\KVFW\\" + std::u16string(name) + u"\\Parms"));
  }
  Key(u"Comm\\ASYNCMAC1\\Parms", u"UpperBind", u"NDISWAN");
  const auto offered = std::chrono::steady_clock::now();
  const int index = host_->AddAdapter(Wan(u"ASYNCMAC1"));
  EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_TRUE(KeyExists(u"Comm\\KVFW\\ASYNCMAC1\\Parms"));
  while (host_->RebindsDone() == 0 && std::chrono::steady_clock::now() - offered < std::chrono::seconds(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_GE(std::chrono::steady_clock::now() - offered, std::chrono::milliseconds(1000));
  EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(host_->VirtualUp(index));
  kvfw::ImAdapter* adapter = kvfw::testing::KvFwAdapters();
  ASSERT_NE(adapter, nullptr);
  EXPECT_EQ(adapter->lower_medium, NdisMediumWan);
  EXPECT_EQ(std::memcmp(adapter->wan_address, Wan(u"").mac, 6), 0);
  EXPECT_EQ(adapter->wan_info.MaxFrameSize, 1500u);
  EXPECT_EQ(kvfw::ImDriver_Text(&adapter->device_name), u"KVFW\\ASYNCMAC1");

  // The engine's callbacks of a line on the adapter.
  KvFwLine line{};
  line.adapter = adapter;
  PNDIS_PACKET packet = nullptr;
  ASSERT_EQ(KvFw_AllocatePacket(&line, &packet), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(packet->Private.Pool, adapter->engine_pool);
  PNDIS_BUFFER buffer = nullptr;
  ASSERT_EQ(KvFw_AllocateBuffer(&line, 64, &buffer), NDIS_STATUS_SUCCESS);
  NdisChainBufferAtBack(packet, buffer);
  std::uint8_t address[6] = {};
  UINT written = 0;
  EXPECT_EQ(KvFw_QueryInformation(&line, OID_WAN_CURRENT_ADDRESS, address, 6, &written, nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(written, 6u);
  EXPECT_EQ(std::memcmp(address, adapter->wan_address, 6), 0);
  PNDIS_BUFFER first = nullptr;
  NdisUnchainBufferAtFront(packet, &first);
  NdisFreeMemory(first->VirtualAddress, 64, 0);
  NdisFreeBuffer(first);
  NdisFreePacket(packet);

  // The lower adapter at D3: the virtual miniport stands by until it is told D3 and then D0; a
  // relay then waits for the lower adapter's D0. A further Dx of the lower adapter leaves it
  // waiting (and returns); at D0 the waiting one goes down and completes.
  EXPECT_EQ(host_->SetAdapterPower(index, NdisDeviceStateD3), NDIS_STATUS_SUCCESS);
  ULONG value = 0;
  EXPECT_EQ(host_->StackQueryStart(index, OID_GEN_MAC_OPTIONS, &value, 4), NDIS_STATUS_FAILURE);  // standing by
  ULONG miniport_state = NdisDeviceStateD3;
  EXPECT_EQ(host_->StackSet(index, OID_PNP_SET_POWER, &miniport_state, 4), NDIS_STATUS_SUCCESS);
  miniport_state = NdisDeviceStateD0;
  EXPECT_EQ(host_->StackSet(index, OID_PNP_SET_POWER, &miniport_state, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host_->StackQueryStart(index, OID_GEN_MAC_OPTIONS, &value, 4), NDIS_STATUS_PENDING);
  EXPECT_FALSE(host_->StackQueryDone(index, nullptr));
  EXPECT_TRUE(adapter->request_deferred.load());
  EXPECT_EQ(host_->SetAdapterPower(index, NdisDeviceStateD2), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(host_->StackQueryDone(index, nullptr));
  EXPECT_EQ(host_->SetAdapterPower(index, NdisDeviceStateD0), NDIS_STATUS_SUCCESS);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  EXPECT_TRUE(host_->StackQueryDone(index, &status));
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(adapter->standing_by.load());

  // Going below D0 waits until the sends the adapter holds are back.
  adapter->outstanding_sends.store(1);
  std::atomic<bool> returned{false};
  std::thread power([&] {
    host_->SetAdapterPower(index, NdisDeviceStateD3);
    returned.store(true);
  });
  while (!adapter->standing_by.load()) std::this_thread::yield();
  const auto held = std::chrono::steady_clock::now();
  while (!returned.load() && std::chrono::steady_clock::now() - held < std::chrono::milliseconds(200))
    std::this_thread::yield();
  EXPECT_FALSE(returned.load());
  adapter->outstanding_sends.store(0);
  power.join();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(host_->SetAdapterPower(index, NdisDeviceStateD0), NDIS_STATUS_SUCCESS);

  host_->Unload();
  EXPECT_EQ(kvfw::testing::KvFwAdapters(), nullptr);
}

// The copy of an adapter's wireless values ends when its source key is deleted during the copy.
TEST_F(KvFwDriverTest, TheWzcCopyEndsWhenItsSourceGoesAway) {
  const std::u16string source = u"SOFTWARE\\Microsoft\\WZCSVC\\Parameters\\Interfaces\\WLAN1";
  const std::u16string destination = u"SOFTWARE\\Microsoft\\WZCSVC\\Parameters\\Interfaces\\KVFW\\WLAN1";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, source.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  constexpr int kValues = 20000;
  for (int i = 0; i < kValues; ++i) {
    const std::string ascii = "V" + std::to_string(100000 + i);
    const std::u16string name(ascii.begin(), ascii.end());
    const DWORD data = static_cast<DWORD>(i);
    ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), 4), ERROR_SUCCESS);
  }
  RegCloseKey(key);
  std::thread copy([] { kvfw::ImDriver_CopyWzcValues(u"WLAN1", nullptr, u"WLAN1", u"KVFW\\"); });
  // Once the copy is under way, the source goes.
  for (;;) {
    HKEY copied = nullptr;
    DWORD type = 0;
    const bool started =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, destination.c_str(), 0, KEY_READ, &copied) == ERROR_SUCCESS &&
        RegQueryValueExW(copied, u"V100000", nullptr, &type, nullptr, nullptr) == ERROR_SUCCESS;
    if (copied != nullptr) RegCloseKey(copied);
    if (started) break;
    std::this_thread::yield();
  }
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, source.c_str()), ERROR_SUCCESS);
  copy.join();  // before the fix, this ran through every index of a DWORD
  EXPECT_TRUE(KeyExists(destination));
}

// The unload with no adapter releases the filter state, the engine and the locks once: the next
// load starts afresh.
TEST_F(KvFwDriverTest, UnloadReleasesEverythingOnce) {
  host_->Unload();
  const kvfw::FilterStateRecord input{1, 0};
  NDIS_HANDLE state = nullptr;
  EXPECT_EQ(kvfw::ImDriver_ReadProfile(nullptr, &input, &state), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(kvfw::ImDriver_DeactivateDevice(state), NDIS_STATUS_SUCCESS);
  KVIPSecInterfaceDriverDescriptor descriptor{};
  KVIPSecEngineHandle handle = nullptr;
  UINT reserved = 0;
  ASSERT_EQ(kvfw::ImDriver_LocalEngineRegister(&descriptor, &handle, &reserved), NDIS_STATUS_SUCCESS);
  EXPECT_EQ((*handle)->driver_deregister(handle), 0u);
  EXPECT_EQ(kvfw::ImDriver().driver_handle, nullptr);
  EXPECT_EQ(kvfw::ImDriver().protocol, nullptr);
  host_ = std::make_unique<ImHost>();
  kvfw::testing::ResetFilter();
  EXPECT_EQ(DriverEntry(host_->DriverObject(), &path_), NDIS_STATUS_SUCCESS);
}

}  // namespace
}  // namespace kvtest
