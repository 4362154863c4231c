// The engine as the device host runs it, in a network namespace of the test's own (root only):
// the virtual WAN adapter as a TAP device that a real DHCP client configures from the engine's
// server, routes of the engine's route-table operations in the host's table, the address watch
// over rtnetlink, and a packet from the TAP through the virtual adapter to the fake driver and back.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/if_packet.h>
#include <net/if.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coredll/coredll.h"
#include "coredll/registry.h"
#include "iphlpapi/iphlpapi.h"
#include "kvtp/os/debuglog.h"
#include "kvtp/engine_context.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_fixup_virtual_adapter.h"
#include "kvtp/device/route_table.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/device/virtual_adapter.h"
#include "kvtp/device/wan_miniport.h"
#include "kvtp/db/engine_records.h"
#include "kvtp/db/spd.h"
#include "kvtp/tool_runner.h"
#include "support/control_rpc_client.h"
#include "support/devhost_namespace.h"
#include "support/engine_contexts.h"
#include "support/road_driver.h"
#include "support/shell.h"
#include "support/temporary_device_root.h"
#include "support/tunnel_esp_sa.h"
#include "tools/kvdevhost/device_host.h"
#include "support/eventually.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Must stay equal to the MAC text that SetUp gives the kvlan9 link: the fake LAN driver is built
// with these bytes, while the tests put addresses on kvlan9 and expect to see them on the driver's
// engine context.
const UCHAR kLanMac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x09};
// Differs from kLanMac in the last byte alone. StartPeer writes it as the Ethernet source of its
// replies and as the sender MAC in its ARP answers, so the engine sends to a neighbour other than
// itself.
const UCHAR kPeerMac[6] = {0x02, 0x4b, 0x56, 0x00, 0x00, 0x0A};

using kvtest::AddressOf;
using kvtest::Shell;

using kvtest::HaveTool;

using kvtest::Eventually;

// The configuration that the tests hand to the virtual adapter, directly or over the control RPC.
// Its values come back elsewhere as literals: the lease text in the DHCP tests, the source address
// bound in UdpFromTheTap and the inner destination of the gateway's answer. A change here has to
// be carried to those places. The struct starts zeroed, so fields not set below go out as zero.
VirtualAdapterConfiguration Inner() {
  VirtualAdapterConfiguration c{};
  const UCHAR address[4] = {10, 99, 0, 5};
  const UCHAR mask[4] = {255, 255, 255, 0};
  const UCHAR gateway[4] = {10, 99, 0, 1};
  std::memcpy(c.address, address, 4);
  std::memcpy(c.mask, mask, 4);
  std::memcpy(c.gateway, gateway, 4);
  c.dns_count = 2;
  // The rows lie back to back, so one copy of sizeof dns, 2 x 4 = 8 bytes, fills both entries.
  // dns_count above has to agree with the number of rows.
  const UCHAR dns[2][4] = {{10, 99, 0, 53}, {10, 99, 0, 54}};
  std::memcpy(c.dns, dns, sizeof dns);
  std::strcpy(c.domain_name, "corp.example");
  return c;
}

// Runs the device host and its engine inside the test process, with the fake LAN driver beside it.
// The tests reach the engine from two ends: through the host's kvtap9 link, and through lan_,
// whose outgoing frames a peer thread can answer. The namespace, the registry choice and the
// device manager belong to the process or thread rather than to the object, which is why SetUp and
// TearDown keep a fixed order.
class DevhostNetnsTest : public ::testing::Test {
 protected:
  // The skip check comes before anything is changed. A skip or a failed assertion before the
  // driver is made leaves lan_ null, and TearDown takes that as its sign to do nothing.
  void SetUp() override {
    if (const std::string why = kvtest::DeviceHostNamespaceSkipReason(); !why.empty()) GTEST_SKIP() << why;
    // A network namespace of this test process alone (the test runs in a process of its own).
    ASSERT_TRUE(kvtest::EnterNamespaceWithLan("kvlan9", "02:4b:56:00:00:09"));
    // Chosen before the engine starts, so that the engine's start already works on the in-memory
    // registry.
    coredll::UseInMemoryRegistry();
    std::string error;
    ASSERT_TRUE(kvtest::StartEngineUnderDeviceHost(devices_, host_, "kvtap9", &error)) << error;
    lan_ = std::make_unique<kvroad::RoadDriver>(kLanMac);
    ASSERT_TRUE(lan_->ok());
  }
  // Undoes SetUp from the outside in: the peer thread first, because it calls into lan_, then the
  // host, then the driver. The counters are read last, when nothing is left that could still hold
  // a send or a reference. One DHCP test has already stopped the host by itself, so Stop has to
  // accept a second call.
  void TearDown() override {
    if (lan_ == nullptr) return;
    if (peer_.joinable()) StopPeer();
    host_.Stop();
    lan_.reset();
    // A send still outstanding or an engine reference still held at this point is a leak in the
    // test's own run. Both checks need the host stopped and the driver destroyed first, as either
    // may hold some legitimately until then.
    EXPECT_EQ(host_.Wan().SendsOutstanding(), 0u);
    EXPECT_EQ(driver_engine_references(), 0);
    // The device manager is registered through a process-wide setter, while devices_ is destroyed
    // with the fixture right after this method. Clearing the registration first keeps it from
    // outliving the object.
    coredll::SetDeviceManager(nullptr);
    iphlpapi::UseMemory();
  }
  static IPSecEngineContext* Virtual() { return kvtest::WanContext(); }
  // Gives the adapter list as text for failure messages, one " name/type/address length/current
  // address" per adapter, with "-" where there is no current address. The first call asks for the
  // size and the second fills a buffer of that size. A nonzero result of the second gives a fixed
  // text instead of a walk over a buffer that was not filled.
  static std::string Adapters() {
    DWORD size = 0;
    iphlpapi::GetAdaptersInfo(nullptr, &size);
    std::vector<unsigned char> buffer(size);
    auto* info = reinterpret_cast<iphlpapi::IP_ADAPTER_INFO*>(buffer.data());
    std::string text;
    if (iphlpapi::GetAdaptersInfo(info, &size) != 0) return "no adapters";
    for (auto* a = info; a != nullptr; a = a->Next)
      text += std::string(" ") + a->AdapterName + "/" + std::to_string(a->Type) + "/" + std::to_string(a->AddressLength) +
              "/" + (a->CurrentIpAddress != nullptr ? a->CurrentIpAddress->IpAddress.String : "-");
    return text;
  }
  // Claims, binds, configures and starts the virtual adapter; the TAP link comes up.
  void StartVirtualAdapter() {
    // The steps depend on their order: a start before the bind is refused with
    // IPSEC_NOT_INITIALISED, as the control server test shows, and the configuration is set before
    // the start so that the adapter comes up with it. The claim must yield the same context as
    // Virtual(), because the tests release and inspect the adapter through that one.
    IPSecEngineContext* claimed = nullptr;
    ASSERT_EQ(IPSecEngine_claim_unused_virtual_adapter(nullptr, &claimed), 0u);
    ASSERT_EQ(claimed, Virtual());
    ASSERT_EQ(VirtualAdapter_bind_to_physical_adapter(claimed, lan_->Engine()), 0u);
    VirtualAdapterConfiguration c = Inner();
    ASSERT_EQ(IPFlowControl_set_parameter(claimed->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_CONFIGURATION, &c,
                                          sizeof c),
              0u);
    ASSERT_EQ(VirtualAdapter_start(claimed), 0u);
    // The link is polled because the start may return before the TAP changes. The comma in the
    // pattern matters: the flags read like <NOARP,UP,LOWER_UP>, and ",UP" matches the
    // administrative flag but neither LOWER_UP nor the separate "state UP".
    EXPECT_TRUE(Eventually([] { return Shell("ip link show kvtap9").find(",UP") != std::string::npos; }))
        << Shell("ip link show kvtap9");
  }

  // The peer on the LAN: a thread that takes the frames the LAN adapter sends, answers an ARP
  // request for any address with kPeerMac, and hands every other frame of at least 42 bytes to
  // `answer` with the reply's two MACs already in place (back to the sender, from the peer).
  // `answer` appends the rest of the reply and returns true to send it, false to drop the frame.
  void StartPeer(std::function<bool(const Bytes& frame, Bytes& reply)> answer) {
    // The hook runs inside the engine's send, so it just copies the frame into the queue.
    // Answering from here would call back into the driver from within its own send; the peer
    // thread does that instead.
    lan_->on_send = [this](const Bytes& bytes) {
      std::lock_guard<std::mutex> hold(peer_lock_);
      outgoing_.push_back(bytes);
    };
    // Cleared before the thread exists, since StopPeer leaves it true and the new thread would
    // otherwise end at its first check.
    peer_done_.store(false);
    peer_ = std::thread([this, answer = std::move(answer)] {
      while (!peer_done_.load()) {
        Bytes f;
        {
          std::lock_guard<std::mutex> hold(peer_lock_);
          if (!outgoing_.empty()) {
            f = outgoing_.front();
            outgoing_.pop_front();
          }
        }
        // An empty queue leaves f empty, so this covers both "nothing to do" and frames too short
        // to use. The bound of 42 is 14 bytes of Ethernet header plus 28 of ARP. It also lets the
        // answer callbacks read as far as offset 41 without a check of their own; the ESP test
        // reads up to 14 + 23 = 37.
        if (f.size() < 42) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        // Bytes 6 to 11 of a frame are its source MAC. Placed first they become the reply's
        // destination, and with kPeerMac behind them the reply is 12 bytes long and ready for the
        // EtherType, which the branch taken below has to append.
        Bytes reply(f.begin() + 6, f.begin() + 12);  // back to the sender
        reply.insert(reply.end(), kPeerMac, kPeerMac + 6);
        // EtherType 0x0806 is ARP. Offset 21 is 14 + 7, the low byte of the ARP operation, where 1
        // is a request.
        if (f[12] == 0x08 && f[13] == 0x06 && f[21] == 1) {  // ARP request: the peer answers for the target
          reply.push_back(0x08);
          reply.push_back(0x06);
          Bytes arp(f.begin() + 14, f.begin() + 42);
          // Operation 2 turns the copied request into a reply. The body keeps its layout: sender
          // MAC at 8, sender address at 14, target MAC at 18, target address at 24.
          arp[7] = 2;
          // Saved before the next copy, which writes 10 bytes from offset 18 and so covers the
          // target address at 24 to 27. Taken afterwards, it would be the asker's own address, and
          // the reply would announce that one.
          Bytes target(arp.begin() + 24, arp.begin() + 28);
          std::copy(f.begin() + 14 + 8, f.begin() + 14 + 18, arp.begin() + 18);  // the asker becomes the target
          std::copy(kPeerMac, kPeerMac + 6, arp.begin() + 8);
          std::copy(target.begin(), target.end(), arp.begin() + 14);
          reply.insert(reply.end(), arp.begin(), arp.end());
        } else if (!answer(f, reply)) {
          continue;
        }
        // Runs on the peer thread, so lan_ has to stay alive until StopPeer has joined it.
        lan_->Receive(reply.data(), static_cast<UINT>(reply.size()));
      }
    });
  }
  // The join comes before the hook is removed and before a test looks at what its callback
  // gathered: once the thread has ended, those results can be read without a lock. Frames still
  // queued when the flag is set may stay unanswered. After the join peer_ is no longer joinable,
  // so TearDown does not stop it twice.
  void StopPeer() {
    peer_done_.store(true);
    peer_.join();
    lan_->on_send = nullptr;
  }
  // Sends `message` from 10.99.0.5:5555 (the TAP's address) to port 7 of `far` and waits up to
  // `seconds` for one answer into `answer`; `received` is what recv returned.
  template <std::size_t N>
  void UdpFromTheTap(const UCHAR (&far)[4], const char (&message)[N], int seconds, char (&answer)[64],
                     ssize_t* received) {
    // The assertions here return from this helper alone, so the callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test as well. The message is sent with its terminating
    // zero because N counts it, and an echoed answer can therefore be compared as a C string.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    // Bounds the wait: an answer that never arrives makes recv return -1 instead of hanging the
    // test.
    timeval wait{seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    winsock::sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(5555);
    const UCHAR inner[4] = {10, 99, 0, 5};
    std::memcpy(&local.sin_addr, inner, 4);
    // Linux refuses to bind to an address that no interface holds, so the caller must have put it
    // on the TAP first. The bind fixes the source address and port; it is the caller's route to
    // `far` that sends the datagram into the TAP.
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    winsock::sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(7);
    std::memcpy(&remote.sin_addr, far, 4);
    ASSERT_EQ(sendto(s, message, N, 0, reinterpret_cast<sockaddr*>(&remote), sizeof remote),
              static_cast<ssize_t>(N));
    *received = recv(s, answer, sizeof answer, 0);
    close(s);
  }

  kvtest::TemporaryDeviceRoot root_;
  kvdevhost::DeviceManager devices_;
  // Built from devices_, so it has to be declared after it; members are destroyed in reverse
  // order, which also takes the host down first.
  kvdevhost::DeviceHost host_{devices_};
  // Null until SetUp has come as far as the driver, which TearDown uses to tell a skipped or
  // broken setup from a running one.
  std::unique_ptr<kvroad::RoadDriver> lan_;
  std::mutex peer_lock_;
  // Frames on their way from the engine's send to the peer thread, oldest first. Both sides touch
  // it under peer_lock_.
  std::deque<Bytes> outgoing_;
  std::atomic<bool> peer_done_{false};
  std::thread peer_;
};

// Looks at the adapter from two sides before it is started: the kernel's link details, where the
// MAC is checked up to its last byte, and the engine's own adapter list, where the same name must
// have the PPP type. The start and the release then have to move the link up and down again.
TEST_F(DevhostNetnsTest, TapIsAWanAdapterWithTheMiniportsAddressAndComesUpWithTheVirtualAdapter) {
  std::string link = Shell("ip -d link show kvtap9");
  EXPECT_NE(link.find("NOARP"), std::string::npos) << link;
  EXPECT_NE(link.find("00:02:00:00:00:"), std::string::npos) << link;
  EXPECT_EQ(link.find(",UP"), std::string::npos) << "down until the virtual adapter starts";
  std::vector<iphlpapi::AdapterRecord> adapters;
  DWORD size = 0;
  // With no buffer the call has to fail with the overflow code and still report the size, which
  // the second call relies on.
  ASSERT_EQ(iphlpapi::GetAdaptersInfo(nullptr, &size), iphlpapi::kErrorBufferOverflow);
  std::vector<unsigned char> buffer(size);
  auto* info = reinterpret_cast<iphlpapi::IP_ADAPTER_INFO*>(buffer.data());
  ASSERT_EQ(iphlpapi::GetAdaptersInfo(info, &size), 0u);
  bool found = false;
  for (auto* a = info; a != nullptr; a = a->Next)
    if (std::string(a->AdapterName) == "kvtap9") {
      found = true;
      EXPECT_EQ(a->Type, iphlpapi::kAdapterPpp);
    }
  EXPECT_TRUE(found);
  StartVirtualAdapter();
  ASSERT_EQ(VirtualAdapter_release(Virtual()), 0u);
  EXPECT_TRUE(Eventually([] { return Shell("ip link show kvtap9").find(",UP") == std::string::npos; }));
}

// RAS drops the call: the TAP goes down with DISCONNECTED; the host dials again and, the virtual
// adapter still being started, the call connects at once and the TAP comes back up.
TEST_F(DevhostNetnsTest, ARasDropTakesTheTapDownAndTheRedialBringsItBack) {
  StartVirtualAdapter();
  kvdevhost::WanHost& wan = host_.Wan();
  // Marks the end of the events so far, so that the connect made by StartVirtualAdapter is not
  // counted among the states that follow the drop.
  std::size_t before = wan.Events().size();
  ASSERT_EQ(wan.Drop(), NDIS_STATUS_SUCCESS);
  auto states_since = [&] {
    std::vector<ULONG> states;
    // Works on a copy of the event list, taken once per call, so the index from `before` stays
    // valid while the host goes on adding events.
    std::vector<NDIS_TAPI_EVENT> events = wan.Events();
    for (std::size_t i = before; i < events.size(); ++i)
      if (events[i].ulMsg == LINE_CALLSTATE) states.push_back(static_cast<ULONG>(events[i].ulParam1));
    return states;
  };
  ASSERT_TRUE(Eventually([&] { return wan.CallState() == LINECALLSTATE_CONNECTED; }));
  std::vector<ULONG> states = states_since();
  ASSERT_FALSE(states.empty());
  // Just the first and the last state are fixed. The redial may pass through other call states in
  // between, and the test leaves those open.
  EXPECT_EQ(states.front(), LINECALLSTATE_DISCONNECTED);
  EXPECT_EQ(states.back(), LINECALLSTATE_CONNECTED);
  EXPECT_TRUE(Eventually([] { return Shell("ip link show kvtap9").find(",UP") != std::string::npos; }))
      << Shell("ip link show kvtap9");
  ASSERT_EQ(VirtualAdapter_release(Virtual()), 0u);
  EXPECT_TRUE(Eventually([] { return Shell("ip link show kvtap9").find(",UP") == std::string::npos; }));
}

TEST_F(DevhostNetnsTest, AnAddressAddedToALinkRaisesTheEnginesAddressEvent) {
  IPSecEngineContext* lan = lan_->Engine();
  Shell("ip addr add 192.168.77.10/24 dev kvlan9");
  ASSERT_TRUE(Eventually([&] { return AddressOf(lan) == "192.168.77.10"; })) << AddressOf(lan) << Adapters();
  bool raised = false;
  EngineEvent event{};
  // Empties the queue until the call returns nonzero, because other events may lie before or after
  // the one looked for. The address was seen on the context first, so the watch has already
  // handled the change by now.
  while (EventEngine_get_next_event(lan->events, &event) == 0)
    if (event.type == ENGINE_EVENT_ADDRESS_SET) raised = true;
  EXPECT_TRUE(raised);
  Shell("ip addr del 192.168.77.10/24 dev kvlan9");
  EXPECT_TRUE(Eventually([&] { return AddressOf(lan) == "0.0.0.0"; }));
}

// The address watch reads the adapters and then waits for a change: an address that comes
// between the read and the watch's first wait is not missed, as the first wait of a watch returns
// at once (the watch then reads the adapters again, subscribed). The wait is ended by a cancel
// should it block.
TEST(AddressWatchTest, AnAddressAddedBeforeTheFirstWaitIsNotMissed) {
  // Stands outside the fixture on purpose of its subject: with no engine running, no other watch
  // shares the notification state, and the waits below are the test's own.
  const std::string skip = kvtest::DeviceHostNamespaceSkipReason();
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(kvtest::EnterNamespaceWithLan("kvaw0", "02:4b:56:00:00:21"));
  iphlpapi::UseNetlink();
  // A cancel outlasts the moment it is made, as the end of this test shows, so one left from
  // earlier would end the first wait with the aborted code.
  iphlpapi::ClearNotifyAddrChangeCancel();
  DWORD size = 0;
  // Plays the part of the watch's read of the adapters. The address is added right after it, in
  // the gap before the first wait.
  iphlpapi::GetAdaptersInfo(nullptr, &size);
  Shell("ip addr add 192.168.78.10/24 dev kvaw0");
  // Holds -1 as "not returned yet", a value the expected result must differ from. The wait runs on
  // a thread of its own so that the test can notice a blocked wait, cancel it and still join.
  std::atomic<long> result{-1};
  std::thread waiter([&] { result.store(static_cast<long>(iphlpapi::NotifyAddrChange(nullptr, nullptr))); });
  const bool returned = Eventually([&] { return result.load() != -1; });
  if (!returned) iphlpapi::CancelNotifyAddrChange();
  waiter.join();
  ASSERT_TRUE(returned) << "the watch's first wait blocked after the address came";
  EXPECT_EQ(result.load(), static_cast<long>(iphlpapi::kNoError));
  // Once subscribed, a change made between two waits still counts.
  Shell("ip addr del 192.168.78.10/24 dev kvaw0");
  EXPECT_EQ(iphlpapi::NotifyAddrChange(nullptr, nullptr), iphlpapi::kNoError);
  // The cancel is made before the wait begins, yet that wait has to report it. This covers a stop
  // that comes while the watch is between two waits.
  iphlpapi::CancelNotifyAddrChange();
  EXPECT_EQ(iphlpapi::NotifyAddrChange(nullptr, nullptr), iphlpapi::kErrorOperationAborted);
  iphlpapi::UseMemory();
}

TEST_F(DevhostNetnsTest, RoutesOfTheEngineAppearInAndVanishFromTheHostsTable) {
  Shell("ip addr add 192.168.77.10/24 dev kvlan9");
  IPSecEngineContext* lan = lan_->Engine();
  ASSERT_TRUE(Eventually([&] { return AddressOf(lan) == "192.168.77.10"; }));
  // The previous context is passed in and the next one comes back through the same variable. Null
  // starts the walk, and a nonzero result ends it.
  IPSecEngineContext* walk = nullptr;  // the enumeration learns the interface index
  while (IPSecEngine_enumerate_contexts(nullptr, &walk, nullptr, nullptr, walk) == 0) {
  }
  // Copies as many bytes as the lists hold, with no bound of its own, so each list has to have
  // exactly four.
  auto entry = [](std::initializer_list<UCHAR> d, std::initializer_list<UCHAR> m, std::initializer_list<UCHAR> h,
                  std::uint32_t metric) {
    RouteTableEntry e{};
    std::copy(d.begin(), d.end(), e.destination);
    std::copy(m.begin(), m.end(), e.mask);
    std::copy(h.begin(), h.end(), e.next_hop);
    e.metric = metric;
    return e;
  };
  RouteTableEntry routed = entry({10, 55, 0, 0}, {255, 255, 0, 0}, {192, 168, 77, 1}, 7);
  // The next hop is the address that kvlan9 itself holds, which marks the destination as directly
  // reachable. The host's table therefore shows "scope link" and no "via", unlike the route above,
  // whose next hop is a neighbour.
  RouteTableEntry on_link = entry({10, 66, 0, 0}, {255, 255, 0, 0}, {192, 168, 77, 10}, 3);
  ASSERT_EQ(RouteTable_add_route_table_entry(lan, &routed), 0u);
  ASSERT_EQ(RouteTable_add_route_table_entry(lan, &on_link), 0u);
  std::string table = Shell("ip route show");
  EXPECT_NE(table.find("10.55.0.0/16 via 192.168.77.1 dev kvlan9 proto static metric 7"), std::string::npos) << table;
  EXPECT_NE(table.find("10.66.0.0/16 dev kvlan9 proto static scope link metric 3"), std::string::npos) << table;

  // Reading back: the on-link row's next hop is the interface's own address.
  RouteTableEntry rows[32];
  std::uint32_t count = 0;
  ASSERT_EQ(RouteTable_get_route_table(lan, rows, &count, 32), 0u);
  bool on_link_read = false;
  for (std::uint32_t i = 0; i < count; ++i)
    if (std::memcmp(rows[i].destination, on_link.destination, 4) == 0)
      on_link_read = std::memcmp(rows[i].next_hop, on_link.next_hop, 4) == 0;
  EXPECT_TRUE(on_link_read);
  // A table one row smaller than the number just read must be refused. The count is at least 2
  // here, as both routes were found in the host's table, so the capacity cannot wrap below zero.
  ASSERT_EQ(RouteTable_get_route_table(lan, rows, &count, count - 1), IPSEC_BUFFER_TOO_SMALL);

  // Linux counts the metric as part of a route's identity, so a change from 7 to 9 means a new
  // route and the removal of the old one. Hence the check that "metric 7" is gone, and the later
  // delete by this entry rather than by `routed`.
  RouteTableEntry metric = routed;
  metric.metric = 9;
  ASSERT_EQ(RouteTable_update_route_table_entry(lan, &routed, &metric), 0u);
  table = Shell("ip route show");
  EXPECT_NE(table.find("10.55.0.0/16 via 192.168.77.1 dev kvlan9 proto static metric 9"), std::string::npos) << table;
  EXPECT_EQ(table.find("metric 7"), std::string::npos) << table;
  ASSERT_EQ(RouteTable_delete_route_table_entry(lan, &metric), 0u);
  ASSERT_EQ(RouteTable_delete_route_table_entry(lan, &on_link), 0u);
  table = Shell("ip route show");
  EXPECT_EQ(table.find("10.55.0.0"), std::string::npos) << table;
  EXPECT_EQ(table.find("10.66.0.0"), std::string::npos) << table;
}

// The DHCP client's script writes what it was given; it changes nothing on the host.
const char kScript[] = R"(#!/bin/sh
if [ "$1" = bound ]; then
  echo "ip=$ip subnet=$subnet router=$router dns=$dns domain=$domain" > "$KV_LEASE_FILE"
fi
exit 0
)";

// Gives an empty text if the script wrote no lease, so the comparison then fails with udhcpc's
// output as its message. The name has to match the KV_LEASE_FILE passed to the client.
std::string Lease(const std::string& dir) {
  std::ifstream file(dir + "/lease");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(DevhostNetnsTest, RealDhcpClientGetsTheConfigurationAndAWrongRequestGetsTheNak) {
  if (!HaveTool("udhcpc") || !HaveTool("tshark")) GTEST_SKIP() << "needs udhcpc and tshark";
  StartVirtualAdapter();
  std::string dir = root_.path();
  {
    // The inner block closes the stream before udhcpc runs the script: the text has to be flushed,
    // and Linux refuses to execute a file that is still open for writing.
    std::ofstream script(dir + "/script");
    script << kScript;
  }
  std::filesystem::permissions(dir + "/script", std::filesystem::perms::owner_all);
  std::string capture = dir + "/dhcp.pcap";
  const std::string said = dir + "/tshark.err";
  // Captures on a second thread while the client and the raw request run. A thread starts in the
  // network namespace of its creator, so tshark finds kvtap9. The capture ends itself after 8
  // seconds, and the outer timeout of 20 limits a tshark that does not.
  std::thread tshark([&] { Shell("timeout 20 tshark -q -i kvtap9 -a duration:8 -w " + capture + " 2>" + said); });
  // tshark says "Capturing on" once the interface is open, a moment before it takes packets.
  for (int waited = 0; waited < 10000; waited += 50) {
    std::ifstream in(said);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("Capturing on") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The client stays in the foreground (-f), quits once it has a lease (-q) and gives up if it
  // gets none (-n), so the call returns in both cases and the lease file can be read right after
  // it.
  std::string output = Shell("KV_LEASE_FILE=" + dir + "/lease timeout 15 udhcpc -f -q -n -i kvtap9 -t 3 -T 2 -s " +
                           dir + "/script");
  EXPECT_EQ(Lease(dir),
            "ip=10.99.0.5 subnet=255.255.255.0 router=10.99.0.1 dns=10.99.0.53 10.99.0.54 domain=corp.example\n")
      << output;

  // A request for another address, sent on the TAP link by a packet socket: the server's NAK.
  int s = socket(AF_PACKET, SOCK_RAW, htons(0x0800));
  ASSERT_GE(s, 0);
  sockaddr_ll link{};
  link.sll_family = AF_PACKET;
  link.sll_protocol = htons(0x0800);
  // Ties the socket to the TAP, so the hand-made frame goes out on that link without a look at the
  // routes.
  link.sll_ifindex = static_cast<int>(if_nametoindex("kvtap9"));
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&link), sizeof link), 0);
  const UCHAR* mac = host_.Mac();
  // The fixed BOOTP part is 236 bytes, and the DHCP cookie fills the last four of these 240. The
  // fields set are those of a request over Ethernet with 6-byte addresses; the client's MAC sits
  // at offset 28. The rest stays zero.
  Bytes bootp(240);
  bootp[0] = 1;
  bootp[1] = 1;
  bootp[2] = 6;
  bootp[4] = 0xAB;
  std::memcpy(bootp.data() + 28, mac, 6);
  const UCHAR cookie[4] = {99, 130, 83, 99};
  std::memcpy(bootp.data() + 236, cookie, 4);
  // Option 53 with value 3 is a DHCP request, option 50 names the address wanted, and 255 ends the
  // list. The address ends in 77 while the configuration holds 5, and that mismatch is what the
  // NAK answers.
  for (UCHAR b : {53, 1, 3, 50, 4, 10, 99, 0, 77, 255}) bootp.push_back(b);
  Bytes frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  frame.insert(frame.end(), mac, mac + 6);
  frame.push_back(0x08);
  frame.push_back(0x00);
  // The ten option bytes make the BOOTP part 250 long, so the UDP length is 258 and the IP total
  // 278. The total is 0x0116, stored high byte first as 1 and 22.
  std::size_t udp_length = 8 + bootp.size();
  std::size_t total = 20 + udp_length;
  Bytes ip = {0x45, 0, static_cast<UCHAR>(total >> 8), static_cast<UCHAR>(total), 0, 1, 0, 0, 64, 17, 0, 0, 0, 0, 0, 0,
              255, 255, 255, 255};
  // The IP header checksum, taken while its own two bytes are still zero. The 16-bit words add up
  // to 0x28626, folding the carry gives 0x8626 + 2 = 0x8628, and the complement 0x79D7 goes into
  // bytes 10 and 11.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  ip[10] = static_cast<UCHAR>(~sum >> 8);
  ip[11] = static_cast<UCHAR>(~sum);
  frame.insert(frame.end(), ip.begin(), ip.end());
  // From the client's port 68 to the server's port 67. A zero checksum means "none" for UDP over
  // IPv4, so none has to be computed.
  Bytes udp = {0, 68, 0, 67, static_cast<UCHAR>(udp_length >> 8), static_cast<UCHAR>(udp_length), 0, 0};
  frame.insert(frame.end(), udp.begin(), udp.end());
  frame.insert(frame.end(), bootp.begin(), bootp.end());
  ASSERT_EQ(send(s, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  close(s);
  // Waits for the capture to end; until then the file may be incomplete.
  tshark.join();

  std::string listing = Shell("tshark -r " + capture);
  // Prints per packet the message type, a tab, and the option codes in the order they appear. The
  // searches below rest on that order: type 2 is the offer, 5 the acknowledgement and 6 the NAK.
  std::string types = Shell("tshark -r " + capture + " -Y dhcp -T fields -e dhcp.option.dhcp -e dhcp.option.type");
  // Offer and acknowledgement carry the options in this order, the NAK only its two (tshark lists
  // the end option as its last entry).
  EXPECT_NE(types.find("2\t53,1,58,59,51,54,3,6,15,"), std::string::npos) << types << listing;
  EXPECT_NE(types.find("5\t53,1,58,59,51,54,3,6,15,"), std::string::npos) << types;
  EXPECT_TRUE(types.find("6\t53,54,0\n") != std::string::npos || types.find("6\t53,54,255\n") != std::string::npos)
      << types;
  std::string lease = Shell("tshark -r " + capture +
                          " -Y 'dhcp.option.dhcp == 5' -T fields -e dhcp.option.renewal_time_value"
                          " -e dhcp.option.rebinding_time_value -e dhcp.option.ip_address_lease_time");
  EXPECT_NE(lease.find("16776960\t33554177\t50331394"), std::string::npos) << lease;
}

// The device host's own DHCP client (udhcpc with the script installed beside kvdevhost) on the
// TAP: it runs while the call is connected, sets the lease's address and mask and nothing else,
// and ends by its process id, taking the address along, when the call drops or the host stops.
class DevhostDhcpClientTest : public DevhostNetnsTest {
 protected:
  // The client settings go to the host before the base class starts it, so the first connected
  // call already finds them. Without udhcpc the base setup is not run at all and lan_ stays null,
  // which TearDown allows for.
  void SetUp() override {
    if (!HaveTool("udhcpc")) GTEST_SKIP() << "needs udhcpc (scripts/setup.sh)";
    kvdevhost::DhcpClientSettings client;
    client.enabled = true;
    client.script = KVDEVHOST_DHCP_SCRIPT;
    host_.SetDhcpClient(client);
    DevhostNetnsTest::SetUp();
  }
  static std::string TapAddresses() { return Shell("ip -4 -o addr show dev kvtap9"); }
  // Signal 0 checks for the process without disturbing it. The test for a positive pid is needed
  // because kill(0, 0) addresses the caller's own process group and would succeed. A child that
  // ended but was not yet waited for still counts as alive, so a false result means that it was
  // reaped too.
  static bool Alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }
};

// Makes one shell word out of a text. A quote inside closes the word, adds an escaped quote and
// opens it again: a'b becomes 'a'\''b'. Everything else, such as ; or $, stays literal between the
// quotes.
std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

TEST_F(DevhostDhcpClientTest, TheTapHoldsTheLeasedAddressWhileTheCallIsConnected) {
  // This namespace shares the host's resolv.conf: the script must leave it alone.
  const std::string resolv = FileText("/etc/resolv.conf");
  EXPECT_EQ(host_.DhcpClientPid(), 0) << "no client before the call is connected";
  // The second round shows that a release leaves nothing behind that would hinder another claim,
  // start and lease. Each round ends with the client gone and the TAP without an address, so the
  // next one cannot pass on remains.
  for (const char* round : {"first call", "second call"}) {
    SCOPED_TRACE(round);
    StartVirtualAdapter();
    ASSERT_TRUE(Eventually([] { return TapAddresses().find("inet 10.99.0.5/24") != std::string::npos; }))
        << TapAddresses();
    // Read once the address is on the TAP, when the client must have run. The value is kept
    // because the host reports 0 after the release, and the test still has to check that this very
    // process has ended.
    const pid_t client = host_.DhcpClientPid();
    EXPECT_TRUE(Alive(client));
    // The address and mask only: the lease's router and DNS servers are not applied.
    const std::string routes = Shell("ip -4 route show");
    EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("10.99.0.1"), std::string::npos) << routes;
    EXPECT_EQ(FileText("/etc/resolv.conf"), resolv);
    ASSERT_EQ(VirtualAdapter_release(Virtual()), 0u);
    EXPECT_TRUE(Eventually([&] { return host_.DhcpClientPid() == 0 && !Alive(client); }));
    EXPECT_TRUE(Eventually([] { return TapAddresses().empty(); })) << TapAddresses();
  }
  // The host's stop ends the client of a connected call.
  StartVirtualAdapter();
  ASSERT_TRUE(Eventually([] { return TapAddresses().find("inet 10.99.0.5/24") != std::string::npos; }));
  const pid_t client = host_.DhcpClientPid();
  ASSERT_TRUE(Alive(client));
  host_.Stop();
  // Checked without polling, unlike after a release: when Stop returns, the client must already
  // have ended and been reaped.
  EXPECT_EQ(host_.DhcpClientPid(), 0);
  EXPECT_FALSE(Alive(client));
  EXPECT_EQ(FileText("/etc/resolv.conf"), resolv);
}

// The script takes from the lease only a well-formed address and a contiguous mask.
TEST_F(DevhostDhcpClientTest, TheScriptSetsAWellFormedLeaseAndRefusesAnyOther) {
  // One run of the script: its argument, the variables it gets, the exit status expected, and what
  // kvlan9 must hold afterwards, where an empty text means no address.
  struct Case {
    const char* name;
    const char* reason;
    const char* interface;
    const char* ip;
    const char* subnet;
    int status;
    const char* addresses;  // of kvlan9 afterwards
  };
  const Case cases[] = {
      {"bound", "bound", "kvlan9", "10.44.0.7", "255.255.0.0", 0, "inet 10.44.0.7/16"},
      {"renewed with another address", "renew", "kvlan9", "10.44.0.8", "255.255.255.128", 0, "inet 10.44.0.8/25"},
      {"a command in the address", "bound", "kvlan9", "10.44.0.9;touch${IFS}/tmp/kvdhcp-owned", "255.0.0.0", 1,
       "inet 10.44.0.8/25"},
      {"an address part over 255", "bound", "kvlan9", "10.44.0.256", "255.0.0.0", 1, "inet 10.44.0.8/25"},
      {"a mask with a gap", "bound", "kvlan9", "10.44.0.9", "255.0.255.0", 1, "inet 10.44.0.8/25"},
      {"an interface name with a slash", "bound", "../kvlan9", "10.44.0.9", "255.0.0.0", 1, "inet 10.44.0.8/25"},
      {"unconfigured", "deconfig", "kvlan9", "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values are quoted so that the shell started here passes them on untouched. The one with
    // a command in it thus reaches the script as plain text, and whatever happens to it is the
    // script's doing.
    const kvtest::CommandResult run =
        kvtest::RunShell(std::string("env interface=") + Quoted(c.interface) + " ip=" +
                         Quoted(c.ip) + " subnet=" + Quoted(c.subnet) + " " +
                         KVDEVHOST_DHCP_SCRIPT + " " + c.reason);
    EXPECT_EQ(run.status, c.status) << run.output;
    const std::string addresses = Shell("ip -4 -o addr show dev kvlan9");
    // An empty expectation is compared with the whole output, because a search for an empty text
    // would succeed on any output.
    if (*c.addresses == '\0')
      EXPECT_EQ(addresses, "");
    else
      EXPECT_NE(addresses.find(c.addresses), std::string::npos) << addresses;
    // The line count catches a renewal that adds its address beside the old one, which the search
    // above would let pass.
    EXPECT_EQ(Shell("ip -4 -o addr show dev kvlan9 | wc -l"), *c.addresses == '\0' ? "0\n" : "1\n") << addresses;
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/kvdhcp-owned"));
}

// The fake driver's peer answers ARP for the next hop and echoes a UDP datagram back.
TEST_F(DevhostNetnsTest, PacketFromTheTapLeavesThroughThePartnerAndTheAnswerReturnsToTheTap) {
  Shell("ip addr add 192.168.77.10/24 dev kvlan9");
  StartVirtualAdapter();
  Shell("ip addr add 10.99.0.5/24 dev kvtap9");
  // Without this route the namespace would have no way to `far`, and the datagram would not enter
  // the TAP.
  Shell("ip route add 198.51.100.0/24 dev kvtap9");
  IPSecEngineContext* lan = lan_->Engine();
  // Both contexts learn their addresses through the watch, some time after the ip commands.
  // Traffic waits for that, so the result does not hang on timing.
  ASSERT_TRUE(Eventually([&] { return AddressOf(lan) == "192.168.77.10" && AddressOf(Virtual()) == "10.99.0.5"; }));

  std::atomic<int> datagrams{0};
  StartPeer([&](const Bytes& f, Bytes& reply) {
    // Lets through IPv4 (EtherType 0x0800) with protocol 17, UDP; other frames that the stack or
    // the engine sends get no answer and do not count.
    if (f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 17) return false;
    // UDP: echoed back
    datagrams.fetch_add(1);
    reply.push_back(0x08);
    reply.push_back(0x00);
    Bytes ip(f.begin() + 14, f.end());
    // Swaps the addresses at 12 and 16, then the ports at 20 and 22, which holds for an IP header
    // of 20 bytes without options. The header checksum stays right, as it is a sum of 16-bit words
    // and their order does not matter.
    std::swap_ranges(ip.begin() + 12, ip.begin() + 16, ip.begin() + 16);
    std::swap_ranges(ip.begin() + 20, ip.begin() + 22, ip.begin() + 22);
    ip[26] = ip[27] = 0;  // no UDP checksum
    reply.insert(reply.end(), ip.begin(), ip.end());
    return true;
  });

  const UCHAR far[4] = {198, 51, 100, 7};
  const char message[] = "through the virtual adapter";
  char answer[64] = {};
  ssize_t n = 0;
  ASSERT_NO_FATAL_FAILURE(UdpFromTheTap(far, message, 5, answer, &n));
  StopPeer();
  // Exactly one: a second would mean that the datagram was sent twice or that the echo went round
  // again.
  EXPECT_EQ(datagrams.load(), 1) << "the datagram left through the partner's road";
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof message)) << "the answer came back through the TAP";
  EXPECT_STREQ(answer, message);
  EXPECT_GE(host_.FramesReceived(), 1u);
}

// A client drives the virtual adapter and the route table over the control RPC on 127.0.0.1:9876,
// which the stream device's address watch started.
TEST_F(DevhostNetnsTest, ControlServerDrivesTheVirtualAdapterAndTheRouteTable) {
  using kvtest::ControlRpcClient;
  Shell("ip addr add 192.168.77.10/24 dev kvlan9");
  ASSERT_TRUE(Eventually([&] { return AddressOf(lan_->Engine()) == "192.168.77.10"; }));
  ControlRpcClient client;
  ASSERT_TRUE(Eventually([&] { return client.Connect(9876); })) << "the control server answers";
  ASSERT_TRUE(client.Handshake());

  // The contexts by enumeration (which also learns their interface indexes).
  std::uint32_t virtual_handle = 0;
  std::uint32_t physical_handle = 0;
  // Walks the contexts over the RPC: handle 0 starts, the handle from each reply asks for the
  // next, and a nonzero status ends the walk. A reply holds the status at 0, the handle at 4 and
  // the medium at 16, and the medium decides which of the two variables takes the handle.
  for (std::uint32_t previous = 0;;) {
    auto reply = client.Call(69, ControlRpcClient::Le32s({previous}));
    ASSERT_TRUE(reply.has_value());
    if (ControlRpcClient::Le32(*reply, 0) != 0) break;
    previous = ControlRpcClient::Le32(*reply, 4);
    std::uint32_t medium = ControlRpcClient::Le32(*reply, 16);
    (medium == MEDIUM_CODE_WAN ? virtual_handle : physical_handle) = previous;
  }
  ASSERT_NE(virtual_handle, 0u);
  ASSERT_NE(physical_handle, 0u);

  auto claimed = client.Call(72, {});
  ASSERT_TRUE(claimed.has_value());
  ASSERT_EQ(ControlRpcClient::Le32(*claimed, 0), 0u);
  EXPECT_EQ(ControlRpcClient::Le32(*claimed, 4), virtual_handle);
  // A missing or too short reply becomes 0xFFFFFFFF, so a lost connection cannot pass for the
  // success status 0.
  auto status = [&](std::uint32_t call, const std::vector<std::uint8_t>& input) {
    auto reply = client.Call(call, input);
    return reply.has_value() && reply->size() >= 4 ? ControlRpcClient::Le32(*reply, 0) : 0xFFFFFFFFu;
  };
  EXPECT_EQ(status(113, ControlRpcClient::Le32s({virtual_handle})), IPSEC_NOT_INITIALISED) << "start before bind";
  ASSERT_EQ(status(112, ControlRpcClient::Le32s({virtual_handle, physical_handle})), 0u);
  auto subs = client.Call(64, ControlRpcClient::Le32s({virtual_handle}));
  ASSERT_TRUE(subs.has_value());
  // The status takes the first four bytes, and the fixup's handle is the fourth word after it, at
  // offset 16.
  std::uint32_t fixup = ControlRpcClient::Le32(*subs, 4 + 12);
  VirtualAdapterConfiguration c = Inner();
  std::vector<std::uint8_t> set = ControlRpcClient::Le32s({fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_CONFIGURATION});
  // The configuration travels as the raw bytes of the struct, behind three words for the fixup,
  // its type and the parameter. Client and server run in one process here and share its layout.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&c);
  set.insert(set.end(), bytes, bytes + sizeof c);
  ASSERT_EQ(status(96, set), 0u);
  ASSERT_EQ(status(113, ControlRpcClient::Le32s({virtual_handle})), 0u);
  EXPECT_TRUE(Eventually([] { return Shell("ip link show kvtap9").find(",UP") != std::string::npos; }))
      << "the TAP link goes up with the start";

  std::vector<std::uint8_t> route = ControlRpcClient::Le32s({physical_handle});
  // Behind the context's handle come destination, mask and next hop in network order, then the
  // metric as a little-endian word: 4, 0, 0, 0 is metric 4. The delete below sends the same 20
  // bytes.
  for (std::uint8_t b : {10, 56, 0, 0, 255, 255, 0, 0, 192, 168, 77, 1, 4, 0, 0, 0}) route.push_back(b);
  ASSERT_EQ(status(130, route), 0u);
  std::string table = Shell("ip route show");
  EXPECT_NE(table.find("10.56.0.0/16 via 192.168.77.1 dev kvlan9 proto static metric 4"), std::string::npos) << table;
  ASSERT_EQ(status(131, route), 0u);
  EXPECT_EQ(Shell("ip route show").find("10.56.0.0"), std::string::npos);

  ASSERT_EQ(status(114, ControlRpcClient::Le32s({virtual_handle})), 0u);
  EXPECT_TRUE(Eventually([] { return Shell("ip link show kvtap9").find(",UP") == std::string::npos; }))
      << "and down with the release";
}

// The gateway's answer: UDP-encapsulated ESP in tunnel mode with AES-128-CBC and HMAC-SHA1-96,
// built by Python's cryptography package from the keys alone.
const char kGatewayEsp[] = R"PY(
import sys, os, hmac, hashlib, struct
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
src, dst, spi, seq, inner, ekey, akey = sys.argv[1:8]
inner, ekey, akey = bytes.fromhex(inner), bytes.fromhex(ekey), bytes.fromhex(akey)
def csum(b):
    if len(b) % 2: b += b'\0'
    s = sum(struct.unpack('!%dH' % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
pad = (16 - (len(inner) + 2) % 16) % 16
plain = inner + bytes(range(1, pad + 1)) + bytes([pad, 4])
iv = os.urandom(16)
enc = Cipher(algorithms.AES(ekey), modes.CBC(iv)).encryptor()
body = struct.pack('!II', int(spi, 16), int(seq)) + iv + enc.update(plain) + enc.finalize()
esp = body + hmac.new(akey, body, hashlib.sha1).digest()[:12]
udp = struct.pack('!HHHH', 4500, 4500, 8 + len(esp), 0) + esp
h = struct.pack('!BBHHHBBH4s4s', 0x45, 0, 20 + len(udp), 9, 0, 64, 17, 0,
                bytes(map(int, src.split('.'))), bytes(map(int, dst.split('.'))))
print((h[:10] + struct.pack('!H', csum(h)) + h[12:] + udp).hex())
)PY";

// Two lowercase digits per byte, high half first: 0x2b gives "2b". The Python script reads this
// form, and tshark prints payloads in it, so the texts can be compared directly.
std::string HexOf(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 15]);
  }
  return text;
}

// Reads two digits at a time and stops before a lone last character. The script's print ends with
// a newline, which makes the length odd, and this bound leaves it out: "4500" plus a newline gives
// the two bytes 0x45 and 0x00. An empty output gives no bytes.
Bytes FromHexText(const std::string& text) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return bytes;
}

// With SAs and policies installed over the control RPC, a datagram of the namespace's stack into
// the TAP leaves through the fake driver as UDP-encapsulated ESP that tshark decrypts, and the
// gateway's ESP answer comes back to the stack through the TAP.
TEST_F(DevhostNetnsTest, EspThroughTheVirtualAdapterWithSasFromTheControlServer) {
  if (!HaveTool("tshark") || !HaveTool("python3")) GTEST_SKIP() << "needs tshark and python3";
  if (Shell("python3 -c 'import cryptography' && echo ok").find("ok") == std::string::npos)
    GTEST_SKIP() << "needs python3-cryptography";
  using kvtest::ControlRpcClient;
  Shell("ip addr add 192.168.77.10/24 dev kvlan9");
  ASSERT_TRUE(Eventually([&] { return AddressOf(lan_->Engine()) == "192.168.77.10"; }));
  ControlRpcClient client;
  ASSERT_TRUE(Eventually([&] { return client.Connect(9876); }));
  ASSERT_TRUE(client.Handshake());
  std::uint32_t virtual_handle = 0;
  std::uint32_t physical_handle = 0;
  for (std::uint32_t previous = 0;;) {
    auto reply = client.Call(69, ControlRpcClient::Le32s({previous}));
    ASSERT_TRUE(reply.has_value());
    if (ControlRpcClient::Le32(*reply, 0) != 0) break;
    previous = ControlRpcClient::Le32(*reply, 4);
    (ControlRpcClient::Le32(*reply, 16) == MEDIUM_CODE_WAN ? virtual_handle : physical_handle) = previous;
  }
  // A missing reply is recorded as a failure and turned into an empty one, which the status lambda
  // below maps to ~0, so the assertions on the status stop the test.
  auto call = [&](std::uint32_t number, const Bytes& input) {
    auto reply = client.Call(number, input);
    EXPECT_TRUE(reply.has_value()) << "call " << number;
    return reply.value_or(Bytes{});
  };
  auto status = [](const Bytes& reply) { return reply.size() >= 4 ? ControlRpcClient::Le32(reply, 0) : ~0u; };
  ASSERT_EQ(status(call(72, {})), 0u);
  ASSERT_EQ(status(call(112, ControlRpcClient::Le32s({virtual_handle, physical_handle}))), 0u);
  Bytes virtual_subs = call(64, ControlRpcClient::Le32s({virtual_handle}));
  VirtualAdapterConfiguration c = Inner();
  Bytes set = ControlRpcClient::Le32s({ControlRpcClient::Le32(virtual_subs, 16), FIXUP_VIRTUAL_ADAPTER,
                                       VIRTUAL_ADAPTER_CONFIGURATION});
  set.insert(set.end(), reinterpret_cast<const std::uint8_t*>(&c), reinterpret_cast<const std::uint8_t*>(&c) + sizeof c);
  ASSERT_EQ(status(call(96, set)), 0u);
  ASSERT_EQ(status(call(113, ControlRpcClient::Le32s({virtual_handle}))), 0u);
  // The host's DHCP client is not enabled in this fixture, so the address is set by hand, along
  // with a route that leads the remote subnet into the TAP.
  Shell("ip addr add 10.99.0.5/24 dev kvtap9");
  Shell("ip route add 10.1.2.0/24 dev kvtap9");
  ASSERT_TRUE(Eventually([&] { return AddressOf(Virtual()) == "10.99.0.5"; }));

  // The tunnel's SAs and policies on the physical adapter's context, as the IKE side installs them.
  Bytes subs = call(64, ControlRpcClient::Le32s({physical_handle}));
  const std::uint32_t sad = ControlRpcClient::Le32(subs, 4);
  const std::uint32_t spd = ControlRpcClient::Le32(subs, 8);
  const UCHAR gateway[4] = {192, 168, 77, 1};
  const UCHAR own[4] = {192, 168, 77, 10};
  // 16 bytes for AES-128 and 20 for HMAC-SHA1. The same two keys go into both SAs, to the Python
  // script for the answer and to tshark for the check, so all sides have to change together.
  const Bytes cipher_key(16, 0x24);
  const Bytes auth_key(20, 0x42);
  auto esp_sa = [&](std::uint32_t spi, const UCHAR* destination) {
    SADescription d = kvtest::TunnelEspSa(spi, destination, cipher_key.data(), auth_key.data());
    d.flags = SA_FLAG_UDP_ENCAPSULATION;
    return d;
  };
  // The input is the database's handle and a word of 1, the raw bytes of the description, and two
  // closing words. The outcome is checked with EXPECT, so a refused SA shows up with the whole
  // reply in hex.
  auto insert_sa = [&](const SADescription& d) {
    Bytes input = ControlRpcClient::Le32s({sad, 1});
    input.insert(input.end(), reinterpret_cast<const std::uint8_t*>(&d), reinterpret_cast<const std::uint8_t*>(&d) + sizeof d);
    ControlRpcClient::PutLe32(input, 0xC0);
    ControlRpcClient::PutLe32(input, 0);
    Bytes reply = call(32, input);
    EXPECT_EQ(status(reply), 0u) << ControlRpcClient::Hex(reply);
  };
  // Installs a rule in two calls. The first inserts the policy, whose reply carries its handle at
  // offset 72; the second hangs a bundle on that handle, with the same selector and the index of
  // the SA to use. The SA is named by its index, so this comes after insert_sa.
  auto protect = [&](std::uint32_t direction, const Selector& selector, const sa_index& index) {
    Bytes policy = ControlRpcClient::Le32s({spd, 1, direction});
    policy.insert(policy.end(), reinterpret_cast<const std::uint8_t*>(&selector),
                  reinterpret_cast<const std::uint8_t*>(&selector) + sizeof selector);
    for (std::uint32_t word : {SPD_ACTION_PROTECT, 0xABu, 0u}) ControlRpcClient::PutLe32(policy, word);
    Bytes inserted = call(48, policy);
    ASSERT_EQ(status(inserted), 0u) << ControlRpcClient::Hex(inserted);
    Bytes bundle = ControlRpcClient::Le32s({spd, 1, ControlRpcClient::Le32(inserted, 72)});
    bundle.insert(bundle.end(), reinterpret_cast<const std::uint8_t*>(&selector),
                  reinterpret_cast<const std::uint8_t*>(&selector) + sizeof selector);
    for (std::uint32_t word : {0u, 0xBBu, 1u}) ControlRpcClient::PutLe32(bundle, word);
    bundle.insert(bundle.end(), reinterpret_cast<const std::uint8_t*>(&index),
                  reinterpret_cast<const std::uint8_t*>(&index) + sizeof index);
    ASSERT_EQ(status(call(52, bundle)), 0u);
  };
  // An SA is addressed to the end that receives on it: the outbound one to the gateway, the
  // inbound one to this side. The peer's script has to use the inbound SPI, 7002 in hex, for its
  // answer.
  SADescription out = esp_sa(0x7001, gateway);
  SADescription in = esp_sa(0x7002, own);
  insert_sa(out);
  insert_sa(in);
  Selector remote{};
  remote.destination_kind = SELECTOR_SUBNET;
  const UCHAR subnet[4] = {10, 1, 2, 0};
  const UCHAR mask[4] = {255, 255, 255, 0};
  std::memcpy(remote.destination, subnet, 4);
  std::memcpy(remote.destination_second, mask, 4);
  remote.presence = SELECTOR_HAS_DESTINATION;
  protect(SPD_OUTBOUND, remote, out.index);
  // The inbound selector is left empty, with no presence flag set, while the outbound one is
  // limited to the remote subnet.
  protect(SPD_INBOUND, Selector{}, in.index);

  // The gateway's side: ARP for its address, and the datagram's answer made independently.
  std::mutex frames_lock;
  std::vector<Bytes> esp_frames;
  // Raised before use, so the first answer carries 1, the first sequence number an ESP sender
  // uses. It is touched by the peer thread alone.
  std::uint32_t sequence = 0;
  StartPeer([&](const Bytes& f, Bytes& reply) {
    // Beyond IPv4 and UDP this asks for destination port 0x1194, which is 4500. A datagram that
    // left without encapsulation goes to another port, gets no answer and is missing from
    // esp_frames.
    if (f[12] != 0x08 || f[13] != 0x00 || f[14 + 9] != 17 || f[14 + 22] != 0x11 || f[14 + 23] != 0x94) return false;
    {
      std::lock_guard<std::mutex> hold(frames_lock);
      esp_frames.push_back(f);
    }
    // The inner answer: the gateway's host echoes the datagram.
    const UCHAR remote_host[4] = {10, 1, 2, 3};
    const UCHAR inner_address[4] = {10, 99, 0, 5};
    Bytes payload = {0, 7, 0x15, 0xB3, 0, 0, 0, 0};  // 7 -> 5555
    const char text[] = "the gateway's answer";
    payload.insert(payload.end(), text, text + sizeof text);
    // The length fields are written as one byte each, which holds while the totals stay under 256.
    // The text with its terminating zero is 21 bytes, so the UDP length is 29 and the inner packet
    // 49.
    payload[5] = static_cast<UCHAR>(payload.size());
    Bytes ip = {0x45, 0, 0, static_cast<UCHAR>(20 + payload.size()), 0, 3, 0, 0, 64, 17, 0, 0};
    ip.insert(ip.end(), remote_host, remote_host + 4);
    ip.insert(ip.end(), inner_address, inner_address + 4);
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 20; i += 2) sum += (ip[i] << 8) | ip[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<UCHAR>(~sum >> 8);
    ip[11] = static_cast<UCHAR>(~sum);
    ip.insert(ip.end(), payload.begin(), payload.end());
    // The order is that of the script's argument list: outer source and destination, SPI in hex,
    // sequence number, inner packet, cipher key, authentication key.
    std::string args = std::string("192.168.77.1 192.168.77.10 7002 ") + std::to_string(++sequence) + " " +
                       HexOf(ip) + " " + HexOf(cipher_key) + " " + HexOf(auth_key);
    // For the 49-byte inner packet the script adds 13 bytes of padding and 2 trailer bytes, 64 in
    // all or four AES blocks. Python runs on the peer thread while the test waits in recv, and its
    // start-up counts against the 8 seconds given there.
    Bytes outer = FromHexText(tooltest::RunPython(kGatewayEsp, args));
    reply.push_back(0x08);
    reply.push_back(0x00);
    reply.insert(reply.end(), outer.begin(), outer.end());
    return true;
  });

  const UCHAR far[4] = {10, 1, 2, 3};
  const char message[] = "into the tunnel";
  char answer[64] = {};
  ssize_t n = 0;
  ASSERT_NO_FATAL_FAILURE(UdpFromTheTap(far, message, 8, answer, &n));
  StopPeer();
  EXPECT_STREQ(answer, "the gateway's answer") << n;

  // Read without the lock, as StopPeer has joined the thread that fills it.
  ASSERT_EQ(esp_frames.size(), 1u);
  std::string pcap = root_.path() + "/esp.pcap";
  tooltest::WritePcap(pcap, esp_frames);
  // Gives tshark the outbound SA's addresses, SPI and keys and lets it decrypt and check the
  // frame, so the engine's ESP is judged by an independent implementation. The address pair and
  // SPI have to match the packet, or tshark does not apply the keys.
  std::string decoded = Shell("tshark -r " + pcap +
                              " -o esp.enable_encryption_decode:TRUE -o esp.enable_authentication_check:TRUE"
                              " -o 'uat:esp_sa:\"IPv4\",\"192.168.77.10\",\"192.168.77.1\",\"0x00007001\","
                              "\"AES-CBC [RFC3602]\",\"0x" + HexOf(cipher_key) + "\",\"HMAC-SHA-1-96 [RFC2404]\",\"0x" +
                              HexOf(auth_key) + "\"' -T fields -e esp.spi -e esp.icv_good -e ip.dst -e udp.payload"
                              " 2>/dev/null");
  // The fields are the SPI, 1 for a correct integrity value, and both destinations, the gateway
  // outside and the remote host inside. The inner one appears only if the decryption succeeded.
  EXPECT_NE(decoded.find("0x00007001\t1\t192.168.77.1,10.1.2.3"), std::string::npos) << decoded;
  // The message is compared with its terminating zero, since UdpFromTheTap sent that too.
  EXPECT_NE(decoded.find(HexOf(Bytes(message, message + sizeof message))), std::string::npos) << decoded;
}

}  // namespace
