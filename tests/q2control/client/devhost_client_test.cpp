// The control client in mode 0 against the engine as the device host runs it, in a network
// namespace of this test process alone (root only; the kernel removes it with the process, on
// every way out, so no name is left behind): the control server on 127.0.0.1:9876 there, the
// virtual WAN adapter as a TAP device that a real DHCP client configures, and the host's routes.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "client_fixture.h"
#include "coredll/coredll.h"
#include "coredll/registry.h"
#include "iphlpapi/iphlpapi.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/device/wan_miniport.h"
#include "kvtp/driver.h"
#include "kvtp/os/debuglog.h"
#include "q2control/client/engine_calls.h"
#include "support/engine_contexts.h"
#include "support/devhost_namespace.h"
#include "support/road_driver.h"
#include "support/shell.h"
#include "tools/kvdevhost/device_host.h"

namespace {

using kvtest::Shell;
using q2test::Eventually;

// Runs the client's calls against a live engine and checks their effect from outside, with the ip
// tool and a DHCP client as well as the calls' own results. SetUp builds the stack in order:
// namespace and LAN link, device host, road driver, client library, control connection. It then
// walks the engine's contexts to fill physical_ and virtual_, the handles the tests work on.
// TearDown takes the stack down, with the connection going first. kLanMac has to match the address
// string SetUp gives to kvlan11, because the road driver is created with it.
const UCHAR kLanMac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x0B};

using kvtest::HaveTool;

// The DHCP check later expects exactly these values back in the lease. The struct starts zeroed,
// so the fields left unset also compare equal when the test reads the whole record back.
q2control::VirtualAdapterConfiguration Inner() {
  q2control::VirtualAdapterConfiguration c{};
  const std::uint8_t address[4] = {10, 98, 0, 5};
  const std::uint8_t mask[4] = {255, 255, 255, 0};
  const std::uint8_t gateway[4] = {10, 98, 0, 1};
  std::memcpy(c.address, address, 4);
  std::memcpy(c.mask, mask, 4);
  std::memcpy(c.gateway, gateway, 4);
  c.dns_count = 1;
  const std::uint8_t dns[4] = {10, 98, 0, 53};
  std::memcpy(c.dns[0], dns, 4);
  std::strcpy(c.domain_name, "client.example");
  return c;
}

q2control::RouteTableEntry Route(std::initializer_list<std::uint8_t> destination, std::uint32_t metric) {
  q2control::RouteTableEntry e{};
  std::copy(destination.begin(), destination.end(), e.destination);
  const std::uint8_t mask[4] = {255, 255, 0, 0};
  const std::uint8_t hop[4] = {192, 168, 78, 1};
  std::memcpy(e.mask, mask, 4);
  std::memcpy(e.next_hop, hop, 4);
  e.metric = metric;
  return e;
}

class ClientOverDeviceHostTest : public q2test::ClientTest {
 protected:
  void SetUp() override {
    // TearDown runs even after a skip or a failed assertion in here, so running_ tells it whether
    // there is a host to stop.
    if (const std::string why = kvtest::DeviceHostNamespaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(kvtest::EnterNamespaceWithLan("kvlan11", "02:4b:56:00:00:0b"));
    ClientTest::SetUp();
    std::string error;
    ASSERT_TRUE(kvtest::StartEngineUnderDeviceHost(devices_, host_, "kvtap11", &error)) << error;
    running_ = true;
    lan_ = std::make_unique<kvroad::RoadDriver>(kLanMac);
    ASSERT_TRUE(lan_->ok());
    Start("Q2Connect2IPSec");
    // The stream device's address watch starts the control server once an adapter has an address.
    Shell("ip addr add 192.168.78.10/24 dev kvlan11");
    // The address reaches the engine some time after the ip command returns, hence the wait.
    ASSERT_TRUE(Eventually([&] { return kvtest::AddressOf(lan_->Engine()) == "192.168.78.10"; }));
    ASSERT_TRUE(Eventually(
        [&] {
          // The server comes up in its own time, so the whole handshake is repeated until it
          // returns 0. Local mode is given no address or port. The version the server reports
          // lands in server_.
          return q2control::Q2ControlRPCClient_initialize(&client_, q2control::kModeLocal, nullptr, &server_, 14, 0, 1,
                                                          nullptr, nullptr, 0) == 0;
        }))
        << "the control server on 127.0.0.1:9876 answers";
    // The engine's contexts: the physical adapter and the virtual one.
    q2control::Q2EngineHandle* walk = nullptr;
    std::uint8_t information[212];
    // Each round passes the previous handle as the last argument and gets the next one in walk.
    // The first round passes null to begin at the first context, and any nonzero status ends the
    // loop.
    while (q2control::IPSecEngine_enumerate_contexts(client_, &walk, nullptr, information, walk) == 0) {
      std::uint32_t medium = 0;
      // The medium code is the first word of the information block. It is copied out because a
      // byte array need not be aligned for a word.
      std::memcpy(&medium, information, 4);
      (medium == MEDIUM_CODE_WAN ? virtual_ : physical_) = walk;
    }
    ASSERT_NE(virtual_, nullptr);
    ASSERT_NE(physical_, nullptr);
  }
  // The connection ends while its server still runs. The engine references are counted only after
  // the host has stopped and the road driver is gone, so one left over fails the test. The base
  // class comes last because it ends the client library.
  void TearDown() override {
    q2control::Q2ControlRPCClient_terminate(client_);
    if (running_) {
      host_.Stop();
      lan_.reset();
      EXPECT_EQ(driver_engine_references(), 0);
      coredll::SetDeviceManager(nullptr);
      iphlpapi::UseMemory();
    }
    ClientTest::TearDown();
  }

  kvdevhost::DeviceManager devices_;
  // Built from devices_, so it must stay declared after it; destruction then runs the other way
  // round.
  kvdevhost::DeviceHost host_{devices_};
  std::unique_ptr<kvroad::RoadDriver> lan_;
  bool running_ = false;
  q2control::Q2ControlRPCClientContext* client_ = nullptr;
  q2control::Q2ControlRPCVersion server_{};
  q2control::Q2EngineHandle* virtual_ = nullptr;
  q2control::Q2EngineHandle* physical_ = nullptr;
};

// The DHCP client's script writes what it was given; it changes nothing on the host.
const char kScript[] = R"(#!/bin/sh
if [ "$1" = bound ]; then
  echo "ip=$ip subnet=$subnet router=$router dns=$dns domain=$domain" > "$KV_LEASE_FILE"
fi
exit 0
)";

// Follows one adapter through claim, bind, configure, start, lease and release, then claims it
// again to show that the release gave it back.
TEST_F(ClientOverDeviceHostTest, VirtualAdapterFromClaimToRelease) {
  using namespace q2control;
  EXPECT_EQ(server_.major, 14);
  EXPECT_EQ(server_.minor, 0);
  Q2EngineHandle* claimed = nullptr;
  ASSERT_EQ(IPSecEngine_claim_unused_virtual_adapter(client_, &claimed), 0u);
  EXPECT_EQ(claimed, virtual_);
  // Preset to a valid handle, so the null seen afterwards proves that the failed claim cleared it.
  Q2EngineHandle* second = virtual_;
  EXPECT_EQ(IPSecEngine_claim_unused_virtual_adapter(client_, &second), Q2_NOT_FOUND) << "the only one is taken";
  EXPECT_EQ(second, nullptr);
  EXPECT_FALSE(Logged("claim_unused_virtual_adapter"));

  ASSERT_EQ(VirtualAdapter_bind_to_physical_adapter(claimed, physical_), 0u);
  const q2control::VirtualAdapterConfiguration configuration = Inner();
  ASSERT_EQ(VirtualAdapter_set_configuration(claimed, &configuration), 0u);
  // The comma matters: flags such as <BROADCAST,MULTICAST,UP,LOWER_UP> match at ",UP", while
  // LOWER_UP alone would not.
  EXPECT_EQ(Shell("ip link show kvtap11").find(",UP"), std::string::npos) << "down until the start";
  ASSERT_EQ(VirtualAdapter_start(claimed), 0u);
  EXPECT_TRUE(Eventually([] { return Shell("ip link show kvtap11").find(",UP") != std::string::npos; }))
      << Shell("ip link show kvtap11");
  std::uint32_t state = 0;
  ASSERT_EQ(VirtualAdapter_get_state(claimed, &state), 0u);
  EXPECT_EQ(state, 7u) << "connected";
  q2control::VirtualAdapterConfiguration read{};
  std::uint32_t length = 0;
  ASSERT_EQ(IPFlowControl_get_parameter(claimed, kModuleVirtualAdapter, kVirtualAdapterConfiguration, &read, &length,
                                        sizeof read),
            0u);
  EXPECT_EQ(length, 180u);
  EXPECT_EQ(std::memcmp(&read, &configuration, sizeof read), 0);

  if (HaveTool("udhcpc")) {
    const std::string dir = root_.path();
    {
      // The inner scope closes the file before it is run, as Linux refuses to execute a file that
      // is still open for writing.
      std::ofstream script(dir + "/script");
      script << kScript;
    }
    std::filesystem::permissions(dir + "/script", std::filesystem::perms::owner_all);
    // The client asks three times, two seconds apart, and exits with or without a lease; timeout
    // ends it after 15 seconds at the latest. The script learns its output path from the
    // environment.
    const std::string output = Shell("KV_LEASE_FILE=" + dir + "/lease timeout 15 udhcpc -f -q -n -i kvtap11 -t 3 -T 2 -s " +
                                     dir + "/script");
    std::ifstream lease(dir + "/lease");
    std::stringstream text;
    text << lease.rdbuf();
    // If no lease was bound, the file is missing, the text is empty and the client's output is
    // shown.
    EXPECT_EQ(text.str(), "ip=10.98.0.5 subnet=255.255.255.0 router=10.98.0.1 dns=10.98.0.53 domain=client.example\n")
        << output;
  } else {
    ADD_FAILURE() << "udhcpc is missing (scripts/setup.sh installs it)";
  }

  // No separate stop is called: the release itself has to bring the interface down.
  ASSERT_EQ(VirtualAdapter_release(claimed), 0u);
  EXPECT_TRUE(Eventually([] { return Shell("ip link show kvtap11").find(",UP") == std::string::npos; }))
      << "down with the release";
  Q2EngineHandle* again = nullptr;
  EXPECT_EQ(IPSecEngine_claim_unused_virtual_adapter(client_, &again), 0u) << "free again";
  EXPECT_EQ(again, virtual_);
  EXPECT_EQ(VirtualAdapter_release(again), 0u);
}

// Checks each change in the kernel's own table, through the ip tool, and reads the table through
// the client too.
TEST_F(ClientOverDeviceHostTest, RoutesReadAddedUpdatedAndDeleted) {
  using namespace q2control;
  const RouteTableEntry routed = Route({10, 57, 0, 0}, 7);
  ASSERT_EQ(RouteTable_add_route_table_entry(physical_, &routed), 0u);
  std::string table = Shell("ip route show");
  EXPECT_NE(table.find("10.57.0.0/16 via 192.168.78.1 dev kvlan11 proto static metric 7"), std::string::npos) << table;

  RouteTableEntry rows[32];
  std::uint32_t count = 0;
  ASSERT_EQ(RouteTable_get_route_table(physical_, rows, &count, 32), 0u);
  ASSERT_GE(count, 2u) << "the link's own route and ours";
  bool found = false;
  for (std::uint32_t i = 0; i < count; ++i)
    found = found || (std::memcmp(rows[i].destination, routed.destination, 4) == 0 && rows[i].metric == 7 &&
                      std::memcmp(rows[i].next_hop, routed.next_hop, 4) == 0);
  EXPECT_TRUE(found);
  const std::uint32_t all = count;
  RouteTableEntry few[32];
  std::uint32_t needed = 0;
  // Too little room: the engine's status. This server leaves the reply's count word 0 (the
  // client's reading of a count there is shown against the scripted server).
  EXPECT_EQ(RouteTable_get_route_table(physical_, few, &needed, all - 1), Q2_BUFFER_TOO_SMALL);
  EXPECT_EQ(std::memcmp(few[0].destination, "\0\0\0\0", 4), 0) << "nothing stored";

  RouteTableEntry changed = routed;
  changed.metric = 9;
  // The old entry names the route and the new one replaces it. The text must show metric 9 and no
  // metric 7, since a second route added beside the first would show both.
  ASSERT_EQ(RouteTable_update_route_table_entry(physical_, &routed, &changed), 0u);
  table = Shell("ip route show");
  EXPECT_NE(table.find("10.57.0.0/16 via 192.168.78.1 dev kvlan11 proto static metric 9"), std::string::npos) << table;
  EXPECT_EQ(table.find("metric 7"), std::string::npos) << table;

  ASSERT_EQ(RouteTable_delete_route_table_entry(physical_, &changed), 0u);
  EXPECT_EQ(Shell("ip route show").find("10.57.0.0"), std::string::npos);
  EXPECT_EQ(RouteTable_delete_route_table_entry(physical_, &changed), Q2_NOT_FOUND) << "gone";
}

// The statistics are read by both paths, as a plain parameter of 1480 bytes and through the fetch
// call, for either kind of adapter.
TEST_F(ClientOverDeviceHostTest, StatisticsOfEveryContext) {
  using namespace q2control;
  for (Q2EngineHandle* handle : {physical_, virtual_}) {
    q2control::IPSecEngineStatistics statistics{};
    std::uint32_t length = 0;
    ASSERT_EQ(IPSecEngine_get_parameter(handle, kParameterStatistics, &statistics, &length, sizeof statistics), 0u);
    EXPECT_EQ(length, 1480u);
    EXPECT_EQ(IPSecEngine_fetch_statistics(handle, &statistics), 0u);
  }
}

}  // namespace
