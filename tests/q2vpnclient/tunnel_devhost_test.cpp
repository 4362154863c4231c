// The tunnel set-up's virtual adapter and route operations against the packet engine as the
// device host runs it, over the engine's control server, in a named network namespace of the
// test's own ("kvtun<pid>", removed on every way out, leftovers of the prefix swept at the start;
// root only): a veth LAN adapter with its engine context, the virtual WAN adapter as a TAP device,
// and the namespace's own route table, which the checks read with ip.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "coredll/coredll.h"
#include "iphlpapi/iphlpapi.h"
#include "kvtp/driver.h"
#include "q2control/client/os_port.h"
#include "q2ike/util/modeconfigattribute.h"
#include "cellcore/cellcore.h"
#include "coredll/registry.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/device/wan_miniport.h"
#include "support/engine_contexts.h"
#include "support/network_namespace.h"
#include "support/road_driver.h"
#include "support/shell.h"
#include "q2vpnclient/connmgr.h"
#include "q2vpnclient/tunnel/tunnelrun.h"
#include "tools/kvdevhost/device_host.h"
#include "tunnel_fixture.h"
#include "support/eventually.h"

namespace {

using clienttest::CountedSleep;
using kvtest::Shell;
using q2control::Q2EngineHandle;
using q2control::RouteTableEntry;

// Runs the tunnel set-up object against a live packet engine and compares its return codes, its
// log lines and the namespace's route table with fixed expectations. SetUp builds the surroundings
// in a strict order: namespace, LAN link, control library, engine, LAN driver, control client, and
// then the two engine contexts that setup_ works on. TearDown undoes this guided by flags and null
// checks, since a skip or a failed assertion can end SetUp at many points. A typical test starts
// the virtual adapter, gives the TAP its address, adds or fixes up routes, and checks that the
// clean-up restores the table. The DHCP variant leaves the addressing to the device host's client.
const UCHAR kLanMac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x35};
constexpr char kLan[] = "kvtlan0";
constexpr char kTap[] = "kvttap0";
constexpr char kPrefix[] = "kvtun";

// The shell prints a path for a program it finds, so a slash in the output means present. A
// built-in of that name prints without a slash and does not count.
bool HaveTool(const char* name) { return Shell(std::string("command -v ") + name).find('/') != std::string::npos; }

// An empty result means the tests can run; otherwise the text is the message of the skip.
std::string SkipReason() {
  if (geteuid() != 0) return "needs root (network namespaces, TAP devices, routes)";
  if (!std::filesystem::exists("/dev/net/tun") || !HaveTool("ip")) return "needs /dev/net/tun and ip";
  return "";
}

// A plain function with no state of its own, as it is handed over as a callback; it therefore
// looks the manager up at each call and returns null when there is none.
HANDLE ActivateThroughDeviceHost(LPCWSTR key, DWORD /*info*/) {
  kvdevhost::DeviceManager* manager = kvdevhost::DeviceManager::Current();
  return manager != nullptr ? manager->Activate(key) : nullptr;
}

// The engine under the device host, its virtual WAN adapter on the TAP device; the engine's
// lines go to the application log the test reads.
bool StartEngine(kvdevhost::DeviceManager& devices, kvdevhost::DeviceHost& host, std::string* error) {
  // The key is created so that it exists before host.Start is given its path; the handle itself is
  // not needed and is closed at once.
  HKEY key = nullptr;
  RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVTP\\Parms", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  RegCloseKey(key);
  iphlpapi::UseNetlink();
  driver_forget_stream_device();
  // The activation callback and the stream driver are registered before host.Start, so they are in
  // place for whatever the engine activates while it starts.
  coredll::SetDeviceManager(ActivateThroughDeviceHost);
  devices.AddStreamDriver(u"Comm\\KVIPSEC", KVI_Init, KVI_Deinit);
  return host.Start(DriverEntry, u"Comm\\KVTP\\Parms", kTap, error);
}

using kvtest::Eventually;

std::vector<std::uint8_t> Addresses(std::uint8_t first, int count) {
  std::vector<std::uint8_t> bytes;
  for (int i = 1; i <= count; ++i) bytes.insert(bytes.end(), {first, 0, 2, static_cast<std::uint8_t>(i)});
  return bytes;
}

// Builds a row for the engine's route calls. Fields not set here are zero, and the address bytes
// are copied in the order IPAddress holds them, without swapping.
RouteTableEntry Entry(const IPAddress& destination, const IPAddress& mask, const IPAddress& hop, std::uint32_t metric) {
  RouteTableEntry e{};
  std::memcpy(e.destination, destination.Data(), 4);
  std::memcpy(e.mask, mask.Data(), 4);
  std::memcpy(e.next_hop, hop.Data(), 4);
  e.metric = metric;
  return e;
}

class TunnelDeviceHostTest : public clienttest::TunnelStoreTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, but googletest still calls TearDown, which therefore has to
    // cope with members that were never set.
    if (const std::string why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    TunnelStoreTest::SetUp();
    // A fatal assertion in the base SetUp returns from that function alone, so the failure has to
    // be asked for here.
    if (HasFatalFailure()) return;
    cellcore::Reset();
    // A namespace of our own, entered by this thread; the engine's threads start in it.
    kvtest::netns::InstallHandlers();
    // Sweeping comes before this run's namespace is added, as that name carries the same prefix.
    kvtest::netns::SweepLeftovers(kPrefix);
    const std::string name = kPrefix + std::to_string(getpid());
    ASSERT_EQ(std::system(("ip netns add " + name).c_str()), 0);
    // Taken as soon as the namespace exists, so that an assertion failing further down still
    // leaves TearDown something to release.
    held_ = std::make_unique<kvtest::netns::Held>(name);
    // Opened before setns: afterwards /proc/self/ns/net would name the new namespace, and TearDown
    // could not find the way back.
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int fd = open((std::string(kvtest::netns::kFolder) + name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    entered_ = true;
    Shell("ip link set lo up");
    // A veth link comes as a pair and has carrier only while both ends are up, so the peer
    // kvtlan0p is brought up as well.
    Shell(std::string("ip link add ") + kLan + " type veth peer name " + kLan + "p");
    Shell(std::string("ip link set ") + kLan + "p up");
    // The same six bytes as kLanMac, with which the RoadDriver below is created; change both
    // together.
    Shell(std::string("ip link set ") + kLan + " address 02:4b:56:00:00:35");
    Shell(std::string("ip link set ") + kLan + " up");

    ASSERT_EQ(q2control::Q2ControlLib_initialize("Q2Connect2IPSec", ""), 0u);
    libStarted_ = true;
    std::string error;
    ASSERT_TRUE(StartEngine(devices_, host_, &error)) << error;
    running_ = true;
    lan_ = std::make_unique<kvroad::RoadDriver>(kLanMac);
    ASSERT_TRUE(lan_->ok());
    // The address is added while the engine is already running, so the test has to wait until the
    // engine's context shows it.
    Shell(std::string("ip addr add 192.168.79.10/24 dev ") + kLan);
    ASSERT_TRUE(Eventually([&] { return kvtest::AddressOf(lan_->Engine()) == "192.168.79.10"; }));
    q2control::Q2ControlRPCVersion server{};
    // The call is repeated until it returns 0, so early attempts may fail without failing the
    // test.
    ASSERT_TRUE(Eventually(
        [&] {
          return q2control::Q2ControlRPCClient_initialize(&client_, q2control::kModeLocal, nullptr, &server, 14, 0, 1,
                                                          nullptr, nullptr, 0) == 0;
        }));
    Q2EngineHandle* walk = nullptr;
    std::uint8_t information[212];
    // The handle of the last step is passed back in to get the next one, starting from null. The
    // medium is the first four bytes of the information; WAN contexts go to virtual_ and others to
    // physical_. With several of a kind the last one would win.
    while (q2control::IPSecEngine_enumerate_contexts(client_, &walk, nullptr, information, walk) == 0) {
      std::uint32_t medium = 0;
      std::memcpy(&medium, information, 4);
      (medium == MEDIUM_CODE_WAN ? virtual_ : physical_) = walk;
    }
    ASSERT_NE(virtual_, nullptr);
    ASSERT_NE(physical_, nullptr);
    // setup_ borrows the client made here instead of opening its own; TearDown takes the pointer
    // away again before it terminates the client.
    setup_->m_pEngineClient = client_;
    setup_->m_physicalAdapterEngineContext = physical_;
  }
  void TearDown() override {
    if (setup_) setup_->m_pEngineClient = nullptr;
    if (client_ != nullptr) q2control::Q2ControlRPCClient_terminate(client_);
    // The host stops before the LAN driver goes, and only after both may the engine's reference
    // count be expected to be 0. The device manager callback and the netlink route source are put
    // back for the tests that follow.
    if (running_) {
      host_.Stop();
      lan_.reset();
      EXPECT_EQ(driver_engine_references(), 0);
      coredll::SetDeviceManager(nullptr);
      iphlpapi::UseMemory();
    }
    if (libStarted_) q2control::Q2ControlLib_terminate();
    // The thread goes home before home_ is closed and before held_ lets go of the namespace.
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
    held_.reset();
    cellcore::Reset();
    TunnelStoreTest::TearDown();
  }

  // Claims the virtual adapter, binds it, gives it the fixed address and starts it.
  void StartVirtualAdapter(const IPAddress& address, const IPAddress& mask) {
    // The globals are written before SetInfo, which turns them into the adapter's configuration.
    // The order after that is claim, bind, SetInfo, Start. An assertion that fails in this helper
    // returns from the helper, not from the test.
    Global("Virtual IP Address", {address.Data()[0], address.Data()[1], address.Data()[2], address.Data()[3]});
    Global("Virtual Subnet Mask", {mask.Data()[0], mask.Data()[1], mask.Data()[2], mask.Data()[3]});
    Q2EngineHandle* claimed = nullptr;
    ASSERT_EQ(q2control::IPSecEngine_claim_unused_virtual_adapter(client_, &claimed), 0u);
    setup_->m_vnicEngineContext = claimed;
    ASSERT_EQ(setup_->BindToPhysicalAdapter(), 0);
    ASSERT_EQ(setup_->SetInfo(), 0);
    ASSERT_EQ(setup_->Start(), 0);
    // The search is for the flag in a list such as <BROADCAST,MULTICAST,UP,LOWER_UP>. The comma
    // matters: LOWER_UP by itself does not contain ",UP".
    ASSERT_TRUE(Eventually([] { return Shell(std::string("ip link show ") + kTap).find(",UP") != std::string::npos; }));
  }
  // What the DHCP exchange gives the TAP; the engine learns the adapter from the address change.
  void AddressTheTap(const std::string& address, int prefix) {
    Shell("ip addr add " + address + "/" + std::to_string(prefix) + " dev " + kTap);
    // Looks for the virtual adapter's context and compares the first four bytes of its value,
    // written as dotted text, with the address. If the walk ends without that context the answer
    // is false, and Eventually tries again.
    ASSERT_TRUE(Eventually([&] {
      Q2EngineHandle* walk = nullptr;
      std::uint8_t value[8];
      while (q2control::IPSecEngine_enumerate_contexts(client_, &walk, value, nullptr, walk) == 0) {
        if (walk != virtual_) continue;
        char text[16];
        std::snprintf(text, sizeof text, "%u.%u.%u.%u", value[0], value[1], value[2], value[3]);
        return address == text;
      }
      return false;
    })) << "the engine knows the TAP's address";
  }
  std::uint32_t StateOf(Q2EngineHandle* handle) {
    // A start value that none of the tests expects, so a call that leaves the state unwritten
    // cannot pass for a real one.
    std::uint32_t state = 99;
    EXPECT_EQ(q2control::VirtualAdapter_get_state(handle, &state), 0u);
    return state;
  }
  // The shell started here inherits this thread's namespace, so the table read is the test's own
  // and not the machine's.
  static std::string Routes() { return Shell("ip route show"); }
  // A plain substring search: text ending in "metric 1" also matches a row with metric 100. Where
  // the two must be told apart, the text needs the space that ip prints after the metric.
  static bool Has(const std::string& text) { return Routes().find(text) != std::string::npos; }
  q2control::VirtualAdapterConfiguration ReadConfiguration() {
    q2control::VirtualAdapterConfiguration read{};
    std::uint32_t length = 0;
    EXPECT_EQ(q2control::IPFlowControl_get_parameter(virtual_, q2control::kModuleVirtualAdapter,
                                                     q2control::kVirtualAdapterConfiguration, &read, &length,
                                                     sizeof read),
              0u);
    return read;
  }

  std::unique_ptr<kvtest::netns::Held> held_;
  // -1 means not opened; TearDown closes only a real descriptor.
  int home_ = -1;
  bool entered_ = false;
  bool libStarted_ = false;
  // Must stay above host_, which is built on it and has to be destroyed first.
  kvdevhost::DeviceManager devices_;
  kvdevhost::DeviceHost host_{devices_};
  std::unique_ptr<kvroad::RoadDriver> lan_;
  bool running_ = false;
  q2control::Q2ControlRPCClientContext* client_ = nullptr;
  Q2EngineHandle* virtual_ = nullptr;
  Q2EngineHandle* physical_ = nullptr;
};

using Bytes = std::vector<std::uint8_t>;
// Copies raw bytes into a vector so that they compare by content and are printed when an
// expectation fails.
Bytes B(const std::uint8_t* p, int n = 4) { return Bytes(p, p + n); }

// Follows one adapter through search, claim, configuration and release, first with addresses from
// mode config and then with the fixed address from the globals.
TEST_F(TunnelDeviceHostTest, VirtualAdapterFromClaimToRelease) {
  EXPECT_EQ(setup_->FindPhysicalAdapterEngineContext(IPAddress(10, 1, 1, 1)), -1);
  EXPECT_TRUE(AppLogged("FindPhysicalAdapterEngineContext(): tempPhysicalAdapterEngineContext == NULL"));
  // Cleared so that the next check proves the search itself sets the pointer again; SetUp had
  // filled it already.
  setup_->m_physicalAdapterEngineContext = nullptr;
  ASSERT_EQ(setup_->FindPhysicalAdapterEngineContext(IPAddress(192, 168, 79, 10)), 0);
  EXPECT_EQ(setup_->m_physicalAdapterEngineContext, physical_);

  TDynamicString name;
  EXPECT_EQ(GetEngineContextName(client_, virtual_, name), 0);
  EXPECT_GT(name.Length(), 0u);
  // A handle the engine never gave out: the name lookup has to refuse it with -5.
  Q2EngineHandle stranger{};
  EXPECT_EQ(GetEngineContextName(client_, &stranger, name), -5);

  // The address from mode config: the mask from the class and the gateway the subnet's first host.
  struct Case {
    Bytes address, mask, wantMask, wantGateway;
  } cases[] = {
      {{10, 1, 2, 3}, {0, 0, 0, 0}, {255, 0, 0, 0}, {10, 0, 0, 1}},
      {{172, 16, 5, 9}, {255, 255, 255, 255}, {255, 255, 255, 255}, {172, 16, 5, 10}},
  };
  // (The engine takes one configuration per claim, and shows it once the adapter is started.)
  q2control::VirtualAdapterConfiguration read{};
  // Makes SetInfo take its values from m_modeConfigData; it is switched off after the loop so that
  // the second half uses the globals.
  setup_->m_bModeConfigEnabled = true;
  for (const Case& c : cases) {
    const std::uint8_t zero[8] = {};
    TRefPointer<C_AttributeListEvent> event =
        new C_AttributeListEvent(1, 0, IPAddress(10, 0, 0, 2), IPAddress(10, 0, 0, 1), 500, ConstByteArray(zero, 8),
                                 ConstByteArray(zero, 8), ConstByteArray(zero, 4), 1, false, true);
    // Attribute type 1 carries the address and type 2 the mask. Both are appended before
    // ImportData reads the event.
    for (const auto& [type, value] : {std::pair<std::uint16_t, const Bytes*>{1, &c.address}, {2, &c.mask}}) {
      StatusCode status = MSUCCESS;
      TRefPointer<C_ModeConfigAttribute> rp =
          new C_ModeConfigVariableAttribute(status, type, ConstByteArray(value->data(), 4));
      ASSERT_EQ(event->Attributes().Append(rp), MSUCCESS);
    }
    ASSERT_EQ(setup_->m_modeConfigData.ImportData(event), MSUCCESS);
    Q2EngineHandle* claimed = nullptr;
    ASSERT_EQ(q2control::IPSecEngine_claim_unused_virtual_adapter(client_, &claimed), 0u);
    setup_->m_vnicEngineContext = claimed;
    ASSERT_EQ(setup_->BindToPhysicalAdapter(), 0);
    ASSERT_EQ(setup_->SetInfo(), 0);
    ASSERT_EQ(setup_->Start(), 0);
    read = ReadConfiguration();
    EXPECT_EQ(B(read.mask), c.wantMask);
    EXPECT_EQ(B(read.gateway), (Bytes{0, 0, 0, 0})) << "the configuration's own gateway is left as imported";
    EXPECT_EQ(B(setup_->m_ipVNICGateway.Data()), c.wantGateway);
    EXPECT_EQ(B(setup_->m_ipVNICSubnetMask.Data()), c.wantMask);
    // The next round claims again, and there is one virtual context to claim, so it has to be free
    // by then.
    ASSERT_EQ(setup_->Release(), 0);
  }
  setup_->m_bModeConfigEnabled = false;

  // The fixed address with more servers than the adapter holds.
  Global("DNS Server List", Addresses(192, 7));
  Global("Wins Server List", Addresses(198, 3));
  Global("Domain Name", Bytes(70, 'd'));
  Global("Netbios Scope ID", {'s', 'c'});
  StartVirtualAdapter(IPAddress(10, 1, 2, 3), IPAddress(255, 255, 0, 0));
  EXPECT_EQ(setup_->m_vnicEngineContext, virtual_);
  EXPECT_EQ(StateOf(virtual_), 7u) << "connected";
  EXPECT_EQ(B(setup_->m_ipVNICGateway.Data()), (Bytes{10, 1, 2, 1})) << "the address's last byte set to 1";
  read = ReadConfiguration();
  EXPECT_EQ(B(read.address), (Bytes{10, 1, 2, 3}));
  EXPECT_EQ(B(read.mask), (Bytes{255, 255, 0, 0}));
  EXPECT_EQ(B(read.gateway), (Bytes{10, 1, 2, 1}));
  EXPECT_EQ(read.dns_count, 6u);
  EXPECT_EQ(B(read.dns[5]), (Bytes{192, 0, 2, 6}));
  EXPECT_EQ(read.wins_count, 2u);
  EXPECT_EQ(B(read.wins[1]), (Bytes{198, 0, 2, 2}));
  // Only the first ten of the 70 characters are compared, so the test does not fix where the name
  // is cut.
  EXPECT_EQ(std::string(read.domain_name, 10), std::string(10, 'd'));
  EXPECT_STREQ(read.netbios_scope, "sc");

  ASSERT_EQ(setup_->Release(), 0);
  EXPECT_EQ(setup_->m_vnicEngineContext, nullptr);
  EXPECT_EQ(StateOf(virtual_), 1u) << "unclaimed again";
  EXPECT_TRUE(AppLogged("Q2VirtualAdapter:Release successful error=00000000"));
  // A second release finds no context and still returns 0, so callers may release without knowing
  // whether anything is claimed.
  EXPECT_EQ(setup_->Release(), 0);
  EXPECT_TRUE(AppLogged("Q2TunnelSetup::Release m_vnicEngineContext = NULL"));
}

// Covers three cases of the walk over the contexts: nothing claimed, one adapter connected, and a
// set-up that was stopped beforehand.
TEST_F(TunnelDeviceHostTest, ReleaseAllVirtualAdaptersAndTheRunningFlag) {
  EXPECT_EQ(setup_->ReleaseAllVirtualAdapters(), 0) << "nothing claimed";
  EXPECT_TRUE(AppLogged("Virtual adapter State is Unclaimed"));
  StartVirtualAdapter(IPAddress(10, 98, 0, 5), IPAddress(255, 255, 255, 0));
  EXPECT_EQ(StateOf(virtual_), 7u);
  EXPECT_EQ(setup_->ReleaseAllVirtualAdapters(), 0);
  EXPECT_EQ(StateOf(virtual_), 1u) << "released, and the walk began again";
  EXPECT_TRUE(AppLogged("Virtual adapter Releasing()"));

  Q2EngineHandle* claimed = nullptr;
  ASSERT_EQ(q2control::IPSecEngine_claim_unused_virtual_adapter(client_, &claimed), 0u);
  // After Stop the walk ends before it touches a context but still returns 0. The adapter
  // therefore stays claimed, and the test releases it by its handle at the end.
  setup_->Stop();
  EXPECT_EQ(setup_->ReleaseAllVirtualAdapters(), 0);
  EXPECT_NE(StateOf(virtual_), 1u) << "stopped before the first context";
  EXPECT_EQ(q2control::VirtualAdapter_release(claimed), 0u);
}

TEST_F(TunnelDeviceHostTest, EngineStatisticsAreSummedOverTheContexts) {
  // GetEngineStatistics takes no client argument, so the test lends its own through the global and
  // then puts the former value back.
  q2control::Q2ControlRPCClientContext* saved = g_engineClient;
  g_engineClient = client_;
  EngineStatistics sums{};
  ASSERT_EQ(GetEngineStatistics(&sums), 0);
  g_engineClient = saved;
  // The namespace is quiet: the counts read one context at a time add up to the sums.
  EngineStatistics expected{};
  // Adds the two contexts' records by hand, counter by counter, as an independent check of the
  // sums.
  for (Q2EngineHandle* h : {physical_, virtual_}) {
    q2control::IPSecEngineStatistics record{};
    ASSERT_EQ(q2control::IPSecEngine_fetch_statistics(h, &record), 0u);
    expected.unsecureIncoming += q2control::UnsecureIncoming(record);
    expected.secureIncoming += q2control::SecureIncoming(record);
    expected.unsecureOutgoing += q2control::UnsecureOutgoing(record);
    expected.secureOutgoing += q2control::SecureOutgoing(record);
  }
  EXPECT_EQ(sums.unsecureIncoming, expected.unsecureIncoming);
  EXPECT_EQ(sums.secureIncoming, expected.secureIncoming);
  EXPECT_EQ(sums.unsecureOutgoing, expected.unsecureOutgoing);
  EXPECT_EQ(sums.secureOutgoing, expected.secureOutgoing);
  EXPECT_EQ(sums.secureIncoming + sums.secureOutgoing, 0u) << "no SA yet";
}

// Pins the number of attempts and the pauses between them. CountedSleep records the pauses, and
// Take returns those since the last Take.
TEST_F(TunnelDeviceHostTest, RouteRetriesCountedOnTheClock) {
  const RouteTableEntry missing = Entry(IPAddress(10, 57, 0, 0), IPAddress(255, 255, 0, 0), IPAddress(192, 168, 79, 1), 7);
  CountedSleep sleep;
  EXPECT_NE(setup_->DeleteRouteTableEntryWithRetry(physical_, missing), 0);
  // There is no pause after the last attempt, so n attempts leave n - 1 entries: three pauses of
  // 500 here, ten of 1000 for the metric update and fifteen of 1000 for the repeated add.
  EXPECT_EQ(CountedSleep::Take(), std::vector<DWORD>(3, 500)) << "four attempts";
  // Would change the metric from 7 to 1, but the row does not exist yet, so all attempts are used
  // up.
  EXPECT_NE(setup_->UpdateRouteMetric(physical_, IPAddress(10, 57, 0, 0), IPAddress(255, 255, 0, 0),
                                      IPAddress(192, 168, 79, 1), 7, 1),
            0);
  EXPECT_EQ(CountedSleep::Take(), std::vector<DWORD>(10, 1000)) << "eleven attempts";
  EXPECT_TRUE(AppLogged("Updating metric for: 10.57.0.0  255.255.0.0  192.168.79.1 e=0"));

  // The same row now goes in for real. From here on it exists, which makes the second add fail and
  // the final delete succeed.
  EXPECT_EQ(setup_->AddRouteTableEntryWithRetry(physical_, missing), 0);
  EXPECT_TRUE(CountedSleep::Take().empty()) << "the first attempt holds";
  EXPECT_TRUE(Has("10.57.0.0/16 via 192.168.79.1 dev kvtlan0 proto static metric 7")) << Routes();
  const StatusCode again = setup_->AddRouteTableEntryWithRetry(physical_, missing);
  EXPECT_NE(again, 0) << "the row is there already";
  EXPECT_EQ(CountedSleep::Take(), std::vector<DWORD>(15, 1000)) << "sixteen attempts";
  EXPECT_EQ(setup_->DeleteRouteTableEntryWithRetry(physical_, missing), 0);
  EXPECT_FALSE(Has("10.57.0.0/16"));
}

TEST_F(TunnelDeviceHostTest, WithoutVirtualAdapterADefaultRouteViaThePeerStays) {
  setup_->m_bVNICEnabled = false;
  setup_->m_ipPeerAddress = IPAddress(192, 168, 79, 2);
  // The fix-up adds a default route only when there is none, so the test first makes sure of the
  // empty start.
  ASSERT_FALSE(Has("default")) << Routes();
  EXPECT_EQ(setup_->FixUpRouteTable(), 0);
  EXPECT_TRUE(Has("default via 192.168.79.2 dev kvtlan0 proto static metric 40")) << Routes();
  EXPECT_EQ(setup_->CleanUpRouteTable(), 0);
  EXPECT_TRUE(Has("default via 192.168.79.2 dev kvtlan0 proto static metric 40")) << "left in place";

  // A device that has a default route keeps its table as it is.
  Shell("ip route del default");
  Shell("ip route add default via 192.168.79.1 dev kvtlan0 metric 100");
  const std::string before = Routes();
  EXPECT_EQ(setup_->FixUpRouteTable(), 0);
  EXPECT_EQ(Routes(), before);
}

TEST_F(TunnelDeviceHostTest, SplitNetworksGoThroughTheVirtualAdapterAndComeBack) {
  // A host mask: the gateway is outside what the TAP holds, so the routes are on the link.
  StartVirtualAdapter(IPAddress(10, 98, 0, 5), IPAddress(255, 255, 255, 255));
  AddressTheTap("10.98.0.5", 32);
  SplitSubnet(1, IPAddress(10, 0, 0, 0), IPAddress(255, 0, 0, 0));
  // A single host becomes a route with a full mask, which ip prints without a prefix length; the
  // check below therefore looks for the bare address.
  SplitHost(2, IPAddress(192, 168, 5, 7));
  // Taken after the TAP has its address, so that the adapter's own rows belong to the state the
  // clean-up must restore.
  const std::string before = Routes();
  ASSERT_EQ(setup_->FixUpRouteTable(), 0);
  EXPECT_TRUE(Has("10.0.0.0/8 via 10.98.0.1 dev kvttap0 proto static metric 1 onlink")) << Routes();
  EXPECT_TRUE(Has("192.168.5.7 via 10.98.0.1 dev kvttap0 proto static metric 1 onlink")) << Routes();
  RouteTableEntry rows[64];
  std::uint32_t count = 0;
  ASSERT_EQ(q2control::RouteTable_get_route_table(virtual_, rows, &count, 64), 0u);
  int viaGateway = 0;
  for (std::uint32_t i = 0; i < count; ++i) viaGateway += B(rows[i].next_hop) == (Bytes{10, 98, 0, 1}) ? 1 : 0;
  EXPECT_EQ(viaGateway, 2) << "read back with their next hop";
  EXPECT_EQ(setup_->CleanUpRouteTable(), 0);
  EXPECT_EQ(Routes(), before) << "exactly those two deleted";

  // An entry of a kind that names no network stops the fix-up after the routes before it.
  SplitRange(3, "IPSec Split Tunnel Filter Entry", IPAddress(10, 0, 0, 1), IPAddress(10, 0, 0, 9));
  // The two good entries come first and are routed before the third returns -55. A failed fix-up
  // thus leaves routes behind, and the clean-up is still needed.
  EXPECT_EQ(setup_->FixUpRouteTable(), -55);
  EXPECT_TRUE(AppLogged("Invalid filter type for filter entry: Office_IPSec Split Tunnel Filter Entry3"));
  EXPECT_TRUE(Has("10.0.0.0/8 via 10.98.0.1"));
  EXPECT_EQ(setup_->CleanUpRouteTable(), 0);
  EXPECT_EQ(Routes(), before);

  // The networks a Contivity gateway sent.
  setup_->m_bContivityInterop = true;
  setup_->m_bNortelSplitTunnel = true;
  NortelSubnet(1, IPAddress(172, 16, 0, 0), IPAddress(255, 255, 0, 0));
  NortelSubnet(2, IPAddress(172, 17, 3, 0), IPAddress(255, 255, 255, 0));
  ASSERT_EQ(setup_->FixUpRouteTable(), 0);
  EXPECT_TRUE(Has("172.16.0.0/16 via 10.98.0.1 dev kvttap0 proto static metric 1 onlink")) << Routes();
  EXPECT_TRUE(Has("172.17.3.0/24 via 10.98.0.1 dev kvttap0"));
  EXPECT_FALSE(Has("10.0.0.0/8")) << "the connection's own list is not used";
  EXPECT_EQ(setup_->CleanUpRouteTable(), 0);
  EXPECT_EQ(Routes(), before);
  EXPECT_TRUE(AppLogged("Leaving CleanUpNortelSplitTunnelRouteTable, s: 0"));
}

// A corporate route the clean-up cannot delete is an information line of the adapter's own
// clean-up, an error line of the Contivity clean-up.
TEST_F(TunnelDeviceHostTest, UndeletableCorporateRouteLevels) {
  StartVirtualAdapter(IPAddress(10, 98, 0, 5), IPAddress(255, 255, 255, 255));
  AddressTheTap("10.98.0.5", 32);
  SplitSubnet(1, IPAddress(10, 0, 0, 0), IPAddress(255, 0, 0, 0));  // never routed: its delete fails
  const char* const kLine = "Delete Route Failed for Corporate Network 10.0.0.0 255.0.0.0 e=";
  for (const DWORD level : {0x20u, 0x40u}) {
    SCOPED_TRACE("log level " + std::to_string(level));
    // DebugLogInit has to follow the change of the value for the new level to count, and the log
    // is cleared so that lines of the previous round cannot match.
    clienttest::SetAppValue(u"LogLevel", REG_DWORD, &level, 4);
    DebugLogInit();
    ClearAppLog();
    setup_->m_bContivityInterop = false;
    setup_->m_bNortelSplitTunnel = false;
    EXPECT_EQ(setup_->CleanUpRouteTable(), 0);
    // An equality, not a plain check: the line must be missing at level 0x20 and present at 0x40.
    EXPECT_EQ(AppLogHas(kLine), level == 0x40u);
  }
  // Back to the level that hid the line above; the Contivity clean-up's line has to show even
  // here.
  const DWORD errors = 0x20;
  clienttest::SetAppValue(u"LogLevel", REG_DWORD, &errors, 4);
  DebugLogInit();
  ClearAppLog();
  setup_->m_bContivityInterop = true;
  setup_->m_bNortelSplitTunnel = true;
  NortelSubnet(1, IPAddress(172, 16, 0, 0), IPAddress(255, 255, 0, 0));
  EXPECT_EQ(setup_->CleanUpRouteTable(), 0);
  EXPECT_TRUE(AppLogHas("Delete Route Failed for Corporate Network 172.16.0.0 255.255.0.0 e="));
}

// Takes the route table through a full set-up and clean-up twice. The second round would fail if
// the first left a row behind.
TEST_F(TunnelDeviceHostTest, AllTrafficCleanUpRemovesTheIpHelperRoutesForTheNextSetUp) {
  Shell("ip route add default via 192.168.79.1 dev kvtlan0 metric 100");
  StartVirtualAdapter(IPAddress(10, 98, 0, 5), IPAddress(255, 255, 255, 0));
  AddressTheTap("10.98.0.5", 24);
  setup_->m_ipPeerAddress = IPAddress(192, 0, 2, 50);
  SplitSubnet(1, IPAddress(0, 0, 0, 0), IPAddress(0, 0, 0, 0));

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first set-up" : "the re-key's set-up");
    ASSERT_EQ(setup_->AddVPNServerHostRouteEntry(setup_->m_ipPeerAddress), 0);
    EXPECT_TRUE(Has("192.0.2.50 via 192.168.79.1 dev kvtlan0 proto static metric 100")) << Routes();
    // The same row again is the one already there, and it stays this run's to remove.
    EXPECT_EQ(setup_->AddVPNServerHostRouteEntry(setup_->m_ipPeerAddress), 0);
    // Beside the TAP's connected route: the copied row has metric 100, not 0.
    ASSERT_EQ(setup_->AddVNICNetworkRouteEntry(setup_->m_ipVNICAddress, setup_->m_ipVNICSubnetMask), 0) << Routes();
    EXPECT_TRUE(Has("10.98.0.0/24 via 192.168.79.1 dev kvtlan0 proto static metric 100")) << Routes();
    EXPECT_TRUE(Has("10.98.0.0/24 dev kvttap0 proto kernel scope link src 10.98.0.5")) << Routes();
    // All traffic through the tunnel.
    ASSERT_EQ(setup_->AddRouteTableEntryWithRetry(
                  virtual_, Entry(IPAddress(), IPAddress(), setup_->m_ipVNICGateway, 1)),
              0);
    EXPECT_TRUE(Has("default via 10.98.0.1 dev kvttap0 proto static metric 1")) << Routes();
    ClearAppLog();
    // Runs with two default routes present, the tunnel's with metric 1 and the LAN's. The logged
    // line shows that it picks the one through 192.168.79.1.
    EXPECT_EQ(setup_->FixUpRouteTable(), 0);
    EXPECT_TRUE(AppLogHas("Default route entry: 0.0.0.0  0.0.0.0  192.168.79.1 e=0"));

    EXPECT_EQ(setup_->CleanUpRouteTable(), 0);
    const std::string after = Routes();
    EXPECT_EQ(after.find("192.0.2.50"), std::string::npos) << after;
    EXPECT_EQ(after.find("10.98.0.0/24 via"), std::string::npos) << after;
    EXPECT_EQ(after.find("default via 10.98.0.1"), std::string::npos) << after;
    // The clean-up leaves the LAN's default with metric 1. The space after the number is part of
    // the check, since without it a metric of 100 would match too.
    EXPECT_NE(after.find("default via 192.168.79.1 dev kvtlan0 proto static metric 1 "), std::string::npos) << after;
    // The device's default route as the next set-up finds it.
    Shell("ip route del default");
    Shell("ip route add default via 192.168.79.1 dev kvtlan0 metric 100");
  }
}

// Here the LAN has no default route, so the one row the search can find is the tunnel's own.
TEST_F(TunnelDeviceHostTest, DefaultRouteOnlyThroughTheTunnelIsAFalsePositive) {
  StartVirtualAdapter(IPAddress(10, 98, 0, 5), IPAddress(255, 255, 255, 0));
  AddressTheTap("10.98.0.5", 24);
  ASSERT_EQ(setup_->AddRouteTableEntryWithRetry(virtual_, Entry(IPAddress(), IPAddress(), setup_->m_ipVNICGateway, 1)),
            0);
  RouteTableEntry found{};
  // Excluding the tunnel's gateway leaves no default route, hence -5. The call after it excludes
  // the zero address, which matches no next hop here, and so returns the very same row with
  // 10.98.0.1.
  EXPECT_EQ(setup_->ipExcludeNextHop(physical_, setup_->m_ipVNICGateway, &found), -5);
  EXPECT_TRUE(AppLogHas("FALSE POSITIVE: Default route entry: 0.0.0.0  0.0.0.0  10.98.0.1"));
  EXPECT_EQ(setup_->ipExcludeNextHop(physical_, IPAddress(), &found), 0);
  EXPECT_EQ(B(found.next_hop), (Bytes{10, 98, 0, 1}));
}

TEST_F(TunnelDeviceHostTest, VirtualNetworkRouteCollidesWithTheConnectedRouteAtMetricZero) {
  // The default route as `ip route add default via ...` leaves it: metric 0, the metric of the
  // TAP's connected route, so the host refuses a copy of it for the adapter's network.
  Shell("ip route add default via 192.168.79.1 dev kvtlan0");
  StartVirtualAdapter(IPAddress(10, 98, 0, 5), IPAddress(255, 255, 255, 0));
  AddressTheTap("10.98.0.5", 24);
  iphlpapi::MIB_IPFORWARDROW row{};
  ASSERT_EQ(iphlpapi::GetBestRoute(0, 0, &row), iphlpapi::kNoError);
  EXPECT_EQ(row.dwForwardMetric1, 0u);
  std::memcpy(&row.dwForwardDest, Bytes{10, 98, 0, 0}.data(), 4);
  // The row holds addresses in network byte order. On a little-endian machine 0x00FFFFFF lies in
  // memory as 255, 255, 255, 0, the mask of a /24.
  row.dwForwardMask = 0x00FFFFFFu;
  EXPECT_EQ(iphlpapi::CreateIpForwardEntry(&row), iphlpapi::kErrorObjectExists);
  const std::string before = Routes();

  ClearAppLog();
  // The host refuses the row as one that exists, and the set-up reports this as success with a log
  // line. The clean-up must then leave the connected route alone.
  EXPECT_EQ(setup_->AddVNICNetworkRouteEntry(setup_->m_ipVNICAddress, setup_->m_ipVNICSubnetMask), 0) << Routes();
  EXPECT_TRUE(AppLogHas("Route 10.98.0.0  255.255.255.0 metric 0 is already in the route table"));
  EXPECT_EQ(Routes(), before);
  EXPECT_EQ(setup_->CleanUpRouteTable(), 0);
  EXPECT_TRUE(Has("10.98.0.0/24 dev kvttap0 proto kernel scope link src 10.98.0.5")) << "the adapter's own route stays";
  EXPECT_EQ(Routes(), before);
}

TEST_F(TunnelDeviceHostTest, RoutesAKilledRunLeftCountAsMadeAndStay) {
  Shell("ip route add default via 192.168.79.1 dev kvtlan0 metric 100");
  StartVirtualAdapter(IPAddress(10, 98, 0, 5), IPAddress(255, 255, 255, 0));
  AddressTheTap("10.98.0.5", 24);
  setup_->m_ipPeerAddress = IPAddress(192, 0, 2, 50);
  // What a run killed with its tunnel up leaves: its two rows, as it made them.
  Shell("ip route add 192.0.2.50/32 via 192.168.79.1 dev kvtlan0 proto static metric 100");
  Shell("ip route add 10.98.0.0/24 via 192.168.79.1 dev kvtlan0 proto static metric 100");
  const std::string before = Routes();
  ASSERT_NE(before.find("192.0.2.50 via"), std::string::npos) << before;

  ClearAppLog();
  EXPECT_EQ(setup_->AddVPNServerHostRouteEntry(setup_->m_ipPeerAddress), 0) << Routes();
  EXPECT_EQ(setup_->AddVNICNetworkRouteEntry(setup_->m_ipVNICAddress, setup_->m_ipVNICSubnetMask), 0) << Routes();
  EXPECT_TRUE(AppLogHas("Route 192.0.2.50  255.255.255.255 metric 100 is already in the route table"));
  EXPECT_TRUE(AppLogHas("Route 10.98.0.0  255.255.255.0 metric 100 is already in the route table"));
  EXPECT_EQ(Routes(), before);
  // Rows that were there before this run are not removed, unlike in the all-traffic test, where
  // the run added the same two rows itself and the clean-up takes them away.
  EXPECT_EQ(setup_->CleanUpRouteTable(), 0);
  EXPECT_EQ(Routes(), before) << "the run leaves the table as it found it";
}

// The device host's own DHCP client on the TAP (udhcpc with the script installed beside
// kvdevhost): the engine's DHCP server gives it the configured address, as in a real set-up.
class TunnelDeviceHostDhcpTest : public TunnelDeviceHostTest {
 protected:
  // The client settings must reach host_ before the base SetUp, which starts the host. When the
  // tool is missing the base SetUp is never reached, and TearDown finds its flags unset.
  void SetUp() override {
    if (!HaveTool("udhcpc") && !HaveTool("busybox")) GTEST_SKIP() << "needs udhcpc or busybox";
    kvdevhost::DhcpClientSettings client;
    client.enabled = true;
    client.script = KVDEVHOST_DHCP_SCRIPT;
    host_.SetDhcpClient(client);
    TunnelDeviceHostTest::SetUp();
  }
};

// The adapter counts as connected once the host's DHCP client has put its address on the TAP,
// so the first route through it is taken at once: no refusal and no retry's pause.
TEST_F(TunnelDeviceHostDhcpTest, FirstRouteThroughTheConnectedAdapterIsTakenAtOnce) {
  // AddressTheTap is not called in this test: the address has to arrive by DHCP while
  // ConfigureVNIC runs.
  Shell("ip route add default via 192.168.79.1 dev kvtlan0 metric 100");
  Global("Virtual IP Address", {10, 98, 0, 5});
  Global("Virtual Subnet Mask", {255, 255, 255, 0});
  setup_->m_sConnectionName.Assign(TStringRef("Office"));
  KvProvisionConnMgrPrivateNetwork();
  // Starts at a non-zero value, so the check for 0 proves that ConfigureVNIC wrote its result.
  StatusCode status = 1;
  ConfigureVNIC(*setup_, status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(setup_->m_vnicEngineContext, virtual_);
  {
    // The inner block limits the counting to this one add, so pauses during ConfigureVNIC are not
    // part of the result. An empty list means the first attempt succeeded.
    CountedSleep sleep;
    EXPECT_EQ(setup_->AddRouteTableEntryWithRetry(virtual_, Entry(IPAddress(), IPAddress(), setup_->m_ipVNICGateway, 1)),
              0);
    EXPECT_EQ(CountedSleep::Take(), std::vector<DWORD>{}) << "the first attempt holds";
  }
  EXPECT_TRUE(Has("default via 10.98.0.1 dev kvttap0 proto static metric 1")) << Routes();
  EXPECT_NE(Shell(std::string("ip -4 -o addr show dev ") + kTap).find("10.98.0.5/24"), std::string::npos);
  // The test added this default route itself, so it deletes it itself before the clean-up of the
  // routes and then of the adapter.
  EXPECT_EQ(setup_->DeleteRouteTableEntryWithRetry(virtual_, Entry(IPAddress(), IPAddress(), setup_->m_ipVNICGateway, 1)),
            0);
  setup_->CleanUpRouteTable();
  StatusCode ignored = 0;
  CleanUpVNIC(*setup_, ignored);
}

}  // namespace
