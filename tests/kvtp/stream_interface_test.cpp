// The stream device: the order of KVI_Init and KVI_Deinit, and the address watch over IP Helper's
// in-memory adapter list.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "iphlpapi/iphlpapi.h"
#include "kvtp/engine_context.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/device/stream_interface.h"
#include "support/engine_contexts.h"
#include "support/eventually.h"

namespace {

using kvtest::AddressOf;

// The two addresses differ, so a match by MAC can bind an adapter record to only one of the two
// contexts.
const UCHAR kWanMac[6] = {0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
const UCHAR kLanMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};

// Guards g_calls, since a retried server start can log from a thread other than the test's.
std::mutex g_lock;
std::vector<std::string> g_calls;
// How many of the next ServerStart calls report failure.
std::atomic<int> g_start_failures{0};

void Call(const std::string& what) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_calls.push_back(what);
}

// Takes one off g_start_failures for each failing call, so a stored 2 gives failure, failure,
// success. A nonzero return is what counts as failure.
std::uint32_t ServerStart() {
  if (g_start_failures.load() > 0) {
    g_start_failures.fetch_sub(1);
    Call("start failed");
    return 0xE0000001u;
  }
  Call("start");
  return 0;
}
// Logs the engine reference count at the moment of the stop, which shows what was still held when
// the server went down.
void ServerStop() { Call("stop with " + std::to_string(driver_engine_references()) + " engine reference(s)"); }

// A null address yields address and mask 0, an adapter that is present but has no address. mac
// must point to at least six bytes.
iphlpapi::AdapterRecord Record(const char* name, const UCHAR* mac, DWORD type, DWORD index, const char* address) {
  iphlpapi::AdapterRecord r;
  r.name = name;
  r.mac.assign(mac, mac + 6);
  r.type = type;
  r.index = index;
  r.address = address != nullptr ? Dotted(address) : 0;
  r.mask = address != nullptr ? Dotted("255.255.255.0") : 0;
  return r;
}

using kvtest::Eventually;

class StreamInterfaceTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    iphlpapi::fake::Reset();
    // The call log and the fake adapter list are global, so entries from an earlier test would
    // upset the exact comparisons. The server hooks go in before any test calls KVI_Init.
    g_calls.clear();
    stream_set_control_server(ServerStart, ServerStop);
    ASSERT_EQ(driver_.Register(), 0u);
    wan_ = driver_.AddAdapter(KVIPSEC_MEDIUM_WAN, kWanMac);
    lan_ = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kLanMac);
    ASSERT_EQ(driver_.CreateContext(wan_, KVIPSEC_MEDIUM_WAN, u"KVTP Line 0"), 0u);
    ASSERT_EQ(driver_.CreateContext(lan_, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  }
  void TearDown() override {
    driver_.Deregister();
    stream_set_control_server(nullptr, nullptr);
    iphlpapi::fake::Reset();
    EngineTest::TearDown();
  }
  FakeDriver driver_;
  FakeAdapter* wan_ = nullptr;
  FakeAdapter* lan_ = nullptr;
};

TEST_F(StreamInterfaceTest, InitStartsTheServerAndDeinitStopsServerThenWatchThenEngine) {
  // Set before KVI_Init so that the very first start already fails.
  g_start_failures.store(2);
  std::uintptr_t device = KVI_Init(0);
  ASSERT_EQ(device, kStreamDeviceContext);
  EXPECT_EQ(driver_engine_references(), 2) << "the driver's and the stream device's";
  // The failing starts are retried every 500 ms of the engine's clock.
  EXPECT_TRUE(Eventually([this] {
    // The lock is held for one poll only, so a retry can log its call between polls. Time moves in
    // 100 ms steps and only while calls are missing; five steps cover one retry wait.
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_calls.size() < 3) clock_.Advance(100);
    return g_calls.size() == 3;
  }));
  EXPECT_EQ(KVI_Deinit(device), TRUE);
  // A count of 2 at the stop proves the server goes down while the stream device still holds its
  // engine reference.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"start failed", "start failed", "start",
                                               "stop with 2 engine reference(s)"}));
  EXPECT_EQ(driver_engine_references(), 1) << "the stream device's reference went back last";
  EXPECT_EQ(KVI_IOControl(kStreamOpenContext, 0x12345, nullptr, 0, nullptr, 0, nullptr), FALSE);
}

// Runs the watch's pass directly, without KVI_Init, so each row is settled when the call returns.
TEST_F(StreamInterfaceTest, WatchHandsEachContextTheAddressOfItsAdapter) {
  struct Case {
    const char* what;
    std::vector<iphlpapi::AdapterRecord> adapters;
    const char* wan;
    const char* lan;
  };
  // In the first row the PPP entry carries the LAN MAC and a lower-case name: only a name match
  // that ignores case can bind it to the WAN context, and the LAN context must not take its
  // address. In the third row a name match without an address must not end the search, or the LAN
  // context would stay at 0.0.0.0.
  const Case cases[] = {
      {"PPP entry by name for the WAN context, Ethernet by MAC for the LAN one",
       {Record("kvtp line 0", kLanMac, iphlpapi::kAdapterPpp, 7, "10.1.1.1"),
        Record("other name", kLanMac, iphlpapi::kAdapterEthernet, 3, "192.168.1.10")},
       "10.1.1.1", "192.168.1.10"},
      {"SLIP entry by MAC",
       {Record("tap0", kWanMac, iphlpapi::kAdapterSlip, 7, "10.1.1.2")}, "10.1.1.2", "0.0.0.0"},
      {"a filter driver's wire link by name without an address, the stack's adapter above it by MAC with one",
       {Record("eth0", kLanMac, iphlpapi::kAdapterEthernet, 3, nullptr),
        Record("kvlan0", kLanMac, iphlpapi::kAdapterEthernet, 4, "192.168.1.11")},
       "0.0.0.0", "192.168.1.11"},
      {"an Ethernet entry never matches the WAN context",
       {Record("KVTP Line 0", kWanMac, iphlpapi::kAdapterEthernet, 7, "10.1.1.3")}, "0.0.0.0", "0.0.0.0"},
  };
  for (const Case& test : cases) {
    iphlpapi::fake::SetAdapters(test.adapters);
    address_watch_pass();
    EXPECT_EQ(AddressOf(EngineOf(wan_->context)), test.wan) << test.what;
    EXPECT_EQ(AddressOf(EngineOf(lan_->context)), test.lan) << test.what;
  }
}

TEST_F(StreamInterfaceTest, AnAddressAddedToALinkRaisesTheEnginesAddressEventOnce) {
  std::uintptr_t device = KVI_Init(0);
  ASSERT_EQ(device, kStreamDeviceContext);
  IPSecEngineContext* lan = EngineOf(lan_->context);
  iphlpapi::fake::SetAdapters({Record("eth0", kLanMac, iphlpapi::kAdapterEthernet, 3, "192.168.1.10")});
  // The address is stored just before its event is queued: wait for the event itself.
  std::vector<std::uint32_t> types;
  EngineEvent event{};
  ASSERT_TRUE(Eventually([&] {
    while (EventEngine_get_next_event(lan->events, &event) == 0) types.push_back(event.type);
    return std::count(types.begin(), types.end(), ENGINE_EVENT_ADDRESS_SET) > 0;
  }));
  EXPECT_EQ(AddressOf(lan), "192.168.1.10");
  EXPECT_EQ(std::count(types.begin(), types.end(), ENGINE_EVENT_ADDRESS_SET), 1);
  // The same list again changes nothing; losing the address resets it once.
  iphlpapi::fake::SetAdapters({Record("eth0", kLanMac, iphlpapi::kAdapterEthernet, 3, "192.168.1.10")});
  iphlpapi::fake::SetAdapters({});
  ASSERT_TRUE(Eventually([&] { return AddressOf(lan) == "0.0.0.0"; }));
  KVI_Deinit(device);
  // Cleared so that the counts below cover only events that came after the first address was seen.
  types.clear();
  while (EventEngine_get_next_event(lan->events, &event) == 0) types.push_back(event.type);
  EXPECT_EQ(std::count(types.begin(), types.end(), ENGINE_EVENT_ADDRESS_SET), 0);
  EXPECT_EQ(std::count(types.begin(), types.end(), ENGINE_EVENT_ADDRESS_REMOVED), 1);
}

TEST_F(StreamInterfaceTest, DriverStatisticsBlockIsZeroedForAnEngineContextOnly) {
  std::uint8_t block[176];
  // The fill pattern shows whether the block was touched: it must survive the refused calls, and
  // all 176 bytes must be zero after the good one.
  std::memset(block, 0xAB, sizeof block);
  EXPECT_EQ(driver_get_stats(EngineOf(lan_->context), nullptr, 176), IPSEC_BAD_ARGUMENT);
  // A zeroed structure at a valid address must still be refused, so a null check alone would not
  // pass.
  IPSecEngineContext fake{};
  EXPECT_EQ(driver_get_stats(&fake, block, 176), IPSEC_BAD_ARGUMENT);
  EXPECT_TRUE(Logged("driver_get_stats: bad engine context"));
  EXPECT_EQ(block[0], 0xAB);
  ASSERT_EQ(driver_get_stats(EngineOf(lan_->context), block, 176), 0u);
  EXPECT_EQ(std::count(block, block + 176, 0), 176);
}

}  // namespace
