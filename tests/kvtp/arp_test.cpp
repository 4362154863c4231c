// ARP through the packet road: proxy answers on the virtual adapter and the requests it refuses,
// resolution of a tunnel packet's next hop with the retry timeline and the give-up drop on the
// manual clock, the drain of every waiting packet by a reply, multicast and broadcast addresses,
// the reset on an address change, the bounds, and the next-hop look-up of the route table.
#include <gtest/gtest.h>

#include <map>

#include "iphlpapi/iphlpapi.h"
#include "kvtp/road/arp.h"
#include "kvtp/os/os_route.h"
#include "road_fixture.h"

namespace roadtest {
namespace {

// Drives the engine's send and receive entry points through a fake driver, then reads back the
// frames handed down or up, the ARP counters and the log. TunnelTo picks an SA gateway, the rows
// of routes_ turn a far gateway into a next hop on the link, and Send then either emits an ESP
// frame or leaves the packet waiting behind an ARP request. A received reply or a directly added
// pair releases what waits. Policies and routes must stand before a packet is sent, and the frame
// lists grow through a test, so checks use running totals or differences. The tests that send
// packets end by checking that each came back once.
const UCHAR kVirtualMac[6] = {0x00, 0x02, 0x00, 0x00, 0x00, 0x01};
const UCHAR kRouterMac[6] = {0x00, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
const UCHAR kNeighbourMac[6] = {0x00, 0x0F, 0x0F, 0x0F, 0x0F, 0x0F};
const Address kVirtualAddress = {10, 9, 0, 2};
const Address kRouter = {192, 168, 1, 1};
const Address kNeighbour = {192, 168, 1, 20};
// Both far gateways lie off the device's link and are never asked for themselves: the request goes
// to the router or neighbour that their route names.
const Address kFarGateway = {198, 51, 100, 1};
const Address kOtherFarGateway = {198, 51, 101, 1};

// Reads the EtherType, high byte first: 0x08 and 0x06 give 0x0806 for ARP. The frame must hold at
// least 14 bytes.
std::uint16_t TypeOf(const FakeDriver::Handed& h) { return static_cast<std::uint16_t>((h.bytes[12] << 8) | h.bytes[13]); }
// The offsets used here are 0 and 6 in the Ethernet header, and 22 and 32 for the sender and
// target hardware addresses of the ARP message.
Bytes Mac(const Bytes& frame, std::size_t at) { return Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at) + 6); }
Bytes Mac(const UCHAR* mac) { return Bytes(mac, mac + 6); }

// An ARP frame: Ethernet header and the 28-byte message.
Bytes ArpFrame(const UCHAR* destination, const UCHAR* source, std::uint16_t operation, const UCHAR* sender_mac,
               const Address& sender_ip, const UCHAR* target_mac, const Address& target_ip) {
  Bytes f(destination, destination + 6);
  f.insert(f.end(), source, source + 6);
  // EtherType, hardware type 1, protocol 0x0800, address lengths 6 and 4, then the operation. Only
  // its low byte is carried, which is enough for request (1) and reply (2). With the addresses
  // added the frame is 14 + 28 = 42 bytes.
  Bytes message = {0x08, 0x06, 0x00, 0x01, 0x08, 0x00, 6, 4, 0, static_cast<UCHAR>(operation)};
  f.insert(f.end(), message.begin(), message.end());
  f.insert(f.end(), sender_mac, sender_mac + 6);
  f.insert(f.end(), sender_ip.begin(), sender_ip.end());
  f.insert(f.end(), target_mac, target_mac + 6);
  f.insert(f.end(), target_ip.begin(), target_ip.end());
  return f;
}

// Builds a /24 row. The addresses are copied byte by byte, so they stay in network order, and the
// destination's last byte has to be 0 to fit the fixed mask.
iphlpapi::MIB_IPFORWARDROW Route(const Address& destination, const Address& next_hop) {
  iphlpapi::MIB_IPFORWARDROW row{};
  std::memcpy(&row.dwForwardDest, destination.data(), 4);
  const UCHAR mask[4] = {255, 255, 255, 0};
  std::memcpy(&row.dwForwardMask, mask, 4);
  std::memcpy(&row.dwForwardNextHop, next_hop.data(), 4);
  row.dwForwardType = 4;
  return row;
}

ARPStatistics Stats(IPSecEngineContext* context) {
  ARPStatistics s{};
  ARP_get_statistics(context->arp, &s);
  return s;
}

class ArpTest : public RoadFixture {
 protected:
  void SetUp() override {
    RoadFixture::SetUp();
    // The rows go in after the fixture is up and come out before it is torn down, so no other test
    // sees them.
    for (const auto& r : routes_) iphlpapi::CreateIpForwardEntry(&r);
  }
  void TearDown() override {
    for (const auto& r : routes_) iphlpapi::DeleteIpForwardEntry(&r);
    RoadFixture::TearDown();
  }
  // Tunnel packets from the device go through an SA to the gateway given.
  void TunnelTo(const Address& gateway, std::uint32_t spi) {
    // Older policies go first, so a test can call this again midway and have later packets follow
    // the new gateway alone. Callers pass a new SPI each time.
    ClearPolicies();
    SADescription sa = EspSa(spi, gateway);
    Sa(Device(), sa);
    // The policy names the SA by its index, so the SA has to be filled in and added before this.
    Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
  }
  std::uint32_t SendFrame(FakeAdapter* adapter, const Bytes& frame) {
    PNDIS_PACKET packet = driver_.MakeFrame(frame);
    // The packet is noted in given_ before it is sent, so the closing check also counts one that
    // comes back during the call.
    given_.push_back(packet);
    return driver_.Table()->driver_send_from_stack(driver_.Handle(), adapter->context, packet, nullptr);
  }
  // Copies the matching frames in the order they were sent, so back() is the newest and indexes
  // follow time.
  std::vector<FakeDriver::Handed> SentOfType(std::uint16_t type) {
    std::vector<FakeDriver::Handed> out;
    for (auto& h : driver_.Sent())
      if (TypeOf(h) == type) out.push_back(h);
    return out;
  }

  const iphlpapi::MIB_IPFORWARDROW routes_[2] = {Route({198, 51, 100, 0}, kRouter),
                                                 Route({198, 51, 101, 0}, kNeighbour)};
};

TEST_F(ArpTest, VirtualAdapterAnswersForItsSubnetWithMadeUpAddresses) {
  FakeAdapter* virt = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kVirtualMac);
  ASSERT_EQ(driver_.CreateContext(virt, KVIPSEC_MEDIUM_802_3, u"vpn0"), 0u);
  SetAddress(EngineOf(virt->context), kVirtualAddress);
  const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  const UCHAR zero[6] = {};
  struct Case {
    const char* name;
    Address target;
    bool answered;
  };
  // The adapter's own address has to stay unanswered, since a reply would tell the stack that
  // another host holds it.
  const Case cases[] = {{"a host of the subnet", {10, 9, 0, 7}, true},
                        {"link-local", {169, 254, 1, 1}, false},
                        {"the adapter's own address", kVirtualAddress, false},
                        {"outside the subnet", {10, 10, 0, 1}, false}};
  for (const Case& c : cases) {
    // Indicated frames pile up over the cases, so each case counts only its own growth.
    std::size_t before = driver_.Indicated().size();
    EXPECT_EQ(SendFrame(virt, ArpFrame(broadcast, kVirtualMac, 1, kVirtualMac, kVirtualAddress, zero, c.target)), 0u);
    auto up = driver_.Indicated();
    ASSERT_EQ(up.size() - before, c.answered ? 1u : 0u) << c.name;
    if (c.answered) {
      const Bytes& f = up.back().bytes;
      const UCHAR made_up[6] = {0x02, 0x60, c.target[0], c.target[1], c.target[2], c.target[3]};
      ASSERT_EQ(f.size(), 42u);
      EXPECT_EQ(Mac(f, 0), Mac(kVirtualMac)) << "to the requester";
      EXPECT_EQ(Mac(f, 6), Mac(made_up));
      EXPECT_EQ(f[12], 0x08);
      EXPECT_EQ(f[13], 0x06);
      EXPECT_EQ(Bytes(f.begin() + 14, f.begin() + 22), (Bytes{0, 1, 8, 0, 6, 4, 0, 2}));
      EXPECT_EQ(Mac(f, 22), Mac(made_up));
      // The reply turns the request round: the address asked for is now the sender, and the
      // requester is the target.
      EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 32), Bytes(c.target.begin(), c.target.end()));
      EXPECT_EQ(Mac(f, 32), Mac(kVirtualMac));
      EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 42), Bytes(kVirtualAddress.begin(), kVirtualAddress.end()));
    }
  }
  EXPECT_TRUE(driver_.Sent().empty()) << "no request reaches the (absent) link";
  EXPECT_EQ(Stats(EngineOf(virt->context)).replies_sent, 1u);
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(ArpTest, UnknownNextHopIsAskedFourTimesThenThePacketIsDropped) {
  TunnelTo(kFarGateway, 0xE001);
  // Send succeeds although the next hop is unknown, because the packet is accepted and kept until
  // it is resolved or dropped.
  ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, 1)), 0u);
  auto requests = SentOfType(0x0806);
  ASSERT_EQ(requests.size(), 1u);
  const Bytes& f = requests[0].bytes;
  const UCHAR broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(Mac(f, 0), Mac(broadcast));
  EXPECT_EQ(Bytes(f.begin() + 14, f.begin() + 22), (Bytes{0, 1, 8, 0, 6, 4, 0, 1}));
  EXPECT_EQ(Mac(f, 22), Mac(kDeviceMac));
  EXPECT_EQ(Bytes(f.begin() + 28, f.begin() + 32), Bytes(kDevice.begin(), kDevice.end()));
  EXPECT_EQ(Bytes(f.begin() + 38, f.begin() + 42), Bytes(kRouter.begin(), kRouter.end())) << "the route's gateway";

  // Holds one time per request; the first went out with the Send at time 0. Its size is compared
  // with the retry counter plus one, so a new retry adds exactly one time.
  std::vector<std::uint64_t> asked = {0};
  std::uint64_t dropped_at = 0;
  // The limit of 2000 ms ends the loop if the packet never comes back; dropped_at then stays 0 and
  // the check near 1500 fails.
  for (std::uint64_t t = 1; t <= 2000 && dropped_at == 0; ++t) {
    clock_.Advance(1);
    ARP_tick(Device()->arp, clock_.NowMs());
    // The engine's own tick thread may be the one that retries, and may hand the request to the
    // driver a while after it decided to: time each request by the decision, which the retry
    // counter records under the table's lock.
    if (Stats(Device()).retries + 1 > asked.size()) asked.push_back(t);
    FinishAll();
    // No ESP frame leaves in this test, as checked below, so the packet's first comeback can only
    // be the drop.
    if (Comebacks()[given_[0]] != 0) dropped_at = t;
  }
  ASSERT_EQ(asked.size(), 4u);
  // 100, 200 and 400 ms between the requests, then 800 ms to the drop (each within the tick's ms).
  EXPECT_NEAR(static_cast<double>(asked[1]), 100, 2);
  EXPECT_NEAR(static_cast<double>(asked[2] - asked[1]), 200, 2);
  EXPECT_NEAR(static_cast<double>(asked[3] - asked[2]), 400, 2);
  // 100 + 200 + 400 + 800 = 1500. The margin is wider than for a single gap because the lateness
  // of each step adds up.
  EXPECT_NEAR(static_cast<double>(dropped_at), 1500, 5);
  EXPECT_TRUE(SentOfType(0x0800).empty()) << "the packet never left";
  EXPECT_TRUE(Logged("ARP Request Timeout...retries exceeded...packet droped"));
  ARPStatistics s = Stats(Device());
  EXPECT_EQ(s.requests_sent, 4u);
  EXPECT_EQ(s.retries, 3u);
  // Counts the request once however often it was repeated, while retries counts all three repeats.
  EXPECT_EQ(s.retried_requests, 1u);
  EXPECT_EQ(s.given_up, 1u);
  EXPECT_EQ(s.pending_requests, 0u);
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(ArpTest, ReplyTeachesBothPairsAndSendsEveryWaitingPacket) {
  TunnelTo(kFarGateway, 0xE002);
  // Each packet opens its own pending request even though all three wait for the same next hop, so
  // three requests go out.
  for (std::uint16_t i = 1; i <= 3; ++i) ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, i)), 0u);
  EXPECT_EQ(SentOfType(0x0806).size(), 3u);
  EXPECT_EQ(Stats(Device()).pending_requests, 3u);
  // The sender pair is the router that all three packets wait for. The target pair names the
  // neighbour, not the device, so that learning it can be seen further down.
  EXPECT_EQ(Receive(ArpFrame(kDeviceMac, kRouterMac, 2, kRouterMac, kRouter, kNeighbourMac, kNeighbour), device_), 0u);
  auto esp = SentOfType(0x0800);
  ASSERT_EQ(esp.size(), 3u);
  for (const auto& h : esp) {
    EXPECT_EQ(Mac(h.bytes, 0), Mac(kRouterMac));
    // 14 bytes of Ethernet header, then offset 9 of the IP header, its protocol field.
    EXPECT_EQ(h.bytes[14 + 9], 50) << "ESP";
  }
  EXPECT_EQ(Stats(Device()).pending_requests, 0u);

  // The reply's target pair was learned too: a packet whose next hop it is leaves at once.
  TunnelTo(kOtherFarGateway, 0xE003);
  ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, 4)), 0u);
  // Still three requests: the fourth packet found the neighbour in the table.
  EXPECT_EQ(SentOfType(0x0806).size(), 3u);
  ASSERT_EQ(SentOfType(0x0800).size(), 4u);
  EXPECT_EQ(Mac(SentOfType(0x0800).back().bytes, 0), Mac(kNeighbourMac));
  ExpectEveryGivenPacketBackOnce();
}

// Each SA's references but the caller's own, by SPI, and the references of the policy entries and
// of the SA bundles.
struct References {
  std::map<std::uint32_t, std::uint32_t> sas;
  std::uint64_t policy_entries;
  std::uint64_t bundles;
};

// Walks the SAD by handing each entry back as the starting point for the next, so one reference is
// held from step to step.
References ReferencesOf(IPSecEngineContext* context) {
  References references{};
  SADEntry* previous = nullptr;
  SADEntry* entry = nullptr;
  while (SAD_enumerate(&entry, context->sad, previous) == 0) {
    // The enumeration itself took one reference to this entry, and it is taken off here.
    references.sas[entry->description.index.spi] = entry->references - 1;
    // The earlier entry is released only once the next has been found from it. On the first pass
    // this releases null.
    SADEntry_release(context->sad, previous);
    previous = entry;
  }
  // The last entry found is still held when the walk ends; with an empty SAD this is null.
  SADEntry_release(context->sad, previous);
  SPDStatistics s{};
  SPD_get_statistics(context->spd, &s);
  references.policy_entries = s.entry_references;
  references.bundles = s.bundle_references;
  return references;
}

TEST_F(ArpTest, PacketsSentThroughArpGiveBackTheirPolicyReferences) {
  struct Case {
    const char* name;
    Address gateway;
    bool queued;  // the next hop is asked for, the packet waits for the reply
  };
  const Case cases[] = {{"next hop known", kGateway, false}, {"next hop asked for", kFarGateway, true}};
  std::uint32_t spi = 0xE400;
  for (const Case& c : cases) {
    TunnelTo(c.gateway, ++spi);
    // Taken after TunnelTo, because the new SA and policy hold references of their own that must
    // not look like a leak.
    const References before = ReferencesOf(Device());
    // Makes sure this case's SA is in the map, so the later comparison of the maps really covers
    // it.
    ASSERT_EQ(before.sas.count(spi), 1u) << c.name;
    std::size_t sent = SentOfType(0x0800).size();
    for (std::uint16_t i = 1; i <= 3; ++i) ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, i)), 0u) << c.name;
    EXPECT_EQ(Stats(Device()).pending_requests, c.queued ? 3u : 0u) << c.name;
    if (c.queued) {
      EXPECT_EQ(Receive(ArpFrame(kDeviceMac, kRouterMac, 2, kRouterMac, kRouter, kNeighbourMac, kNeighbour), device_), 0u);
    }
    EXPECT_EQ(SentOfType(0x0800).size() - sent, 3u) << c.name;
    // Sends still in the driver's hands are finished first, so none of them can hold a reference
    // when the second count is taken.
    FinishAll();
    const References after = ReferencesOf(Device());
    EXPECT_EQ(after.sas, before.sas) << c.name;
    EXPECT_EQ(after.policy_entries, before.policy_entries) << c.name;
    EXPECT_EQ(after.bundles, before.bundles) << c.name;
  }
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(ArpTest, MulticastAndBroadcastDestinationsNeedNoRequest) {
  struct Case {
    Address gateway;
    std::vector<UCHAR> mac;
  };
  const Case cases[] = {{{224, 0, 0, 5}, {0x01, 0x00, 0x5E, 0x00, 0x00, 0x05}},
                        {{239, 129, 2, 3}, {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03}},
                        {{192, 168, 1, 255}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
                        {{255, 255, 255, 255}, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}};
  std::uint32_t spi = 0xE100;
  for (const Case& c : cases) {
    TunnelTo(c.gateway, ++spi);
    ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, 1)), 0u);
    ASSERT_FALSE(driver_.Sent().empty());
    EXPECT_EQ(TypeOf(driver_.Sent().back()), 0x0800) << int(c.gateway[0]);
    EXPECT_EQ(Mac(driver_.Sent().back().bytes, 0), c.mac) << int(c.gateway[0]) << "." << int(c.gateway[1]);
  }
  EXPECT_TRUE(SentOfType(0x0806).empty());
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(ArpTest, AddressChangeEmptiesBothTables) {
  TunnelTo(kFarGateway, 0xE201);
  ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, 1)), 0u);
  ARPStatistics s = Stats(Device());
  EXPECT_EQ(s.pending_requests, 1u);
  EXPECT_EQ(s.entries, 1u) << "the gateway the fixture taught";
  SetAddress(Device(), {192, 168, 1, 11});
  s = Stats(Device());
  EXPECT_EQ(s.pending_requests, 0u);
  EXPECT_EQ(s.entries, 0u);
  FinishAll();
  EXPECT_EQ(Comebacks()[given_[0]], 1) << "the waiting packet went back";
  // The gateway must be asked for again.
  TunnelTo(kGateway, 0xE202);
  ASSERT_EQ(Send(Ping({192, 168, 1, 11}, kRemoteHost, 2)), 0u);
  auto requests = SentOfType(0x0806);
  // The first request was for the router before the change, the second is for the gateway, which
  // had been known until then.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(Bytes(requests[1].bytes.begin() + 38, requests[1].bytes.end()), Bytes(kGateway.begin(), kGateway.end()));
  // Going back to the first address empties the tables again, which also returns the packet still
  // waiting for the gateway.
  SetAddress(Device(), kDevice);
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(ArpTest, TablesAreBounded) {
  // Cuts the entries and the pending requests to two each; the third limit keeps its default.
  ARP_set_limits(Device()->arp, 2, 2, kARPDefaultMaxPending);
  TunnelTo(kFarGateway, 0xE301);
  // The third Send also returns 0: a packet dropped for want of room is reported by its comeback,
  // not by the status.
  for (std::uint16_t i = 1; i <= 3; ++i) ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, i)), 0u);
  EXPECT_EQ(SentOfType(0x0806).size(), 2u);
  EXPECT_EQ(Stats(Device()).pending_requests, 2u);
  FinishAll();
  EXPECT_EQ(Comebacks()[given_[2]], 1) << "the third waiting packet was dropped at once";

  // Entries: the gateway (oldest), the neighbour, then the router: the gateway goes.
  clock_.Advance(10);
  const UCHAR* macs[] = {kNeighbourMac, kRouterMac};
  addARPEntry(Device()->arp, kNeighbour.data(), macs[0]);
  clock_.Advance(10);
  // The table is full with the gateway and the neighbour. The clock steps between additions give
  // each entry a different age, so which one is oldest is certain.
  addARPEntry(Device()->arp, kRouter.data(), macs[1]);  // also sends the two waiting packets
  EXPECT_EQ(Stats(Device()).entries, 2u);
  EXPECT_EQ(SentOfType(0x0800).size(), 2u);
  TunnelTo(kGateway, 0xE302);
  ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, 4)), 0u);
  EXPECT_EQ(SentOfType(0x0806).size(), 3u) << "the gateway's entry was dropped";
  // The fourth packet is waiting for the gateway and no reply will come, so the reset is what
  // returns it before the closing check.
  ARP_reset(Device()->arp, nullptr);
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(ArpTest, NextHopLookUp) {
  struct Case {
    const char* name;
    Address destination;
    std::uint32_t status;
    Address next_hop;
  };
  const Case cases[] = {{"through a router", kFarGateway, 0, kRouter},
                        {"route through an adapter's own address: on its link", {203, 0, 113, 77}, 0, {203, 0, 113, 77}}};
  for (const Case& c : cases) {
    UCHAR hop[4] = {};
    // Starts as ones so the check can see that the call sets it to zeros.
    UCHAR reserved[4] = {1, 1, 1, 1};
    EXPECT_EQ(os_router_find_next_hop(c.destination.data(), hop, reserved), c.status) << c.name;
    EXPECT_EQ(Bytes(hop, hop + 4), Bytes(c.next_hop.begin(), c.next_hop.end())) << c.name;
    EXPECT_EQ(Bytes(reserved, reserved + 4), Bytes(4, 0)) << c.name;
  }
  iphlpapi::DeleteIpForwardEntry(&DefaultRoute());
  UCHAR hop[4] = {};
  UCHAR reserved[4] = {};
  const UCHAR nowhere[4] = {8, 8, 8, 8};
  EXPECT_EQ(os_router_find_next_hop(nowhere, hop, reserved), IPSEC_FAILURE);
  EXPECT_TRUE(Logged("os_router_find_next_hop : GetBestRoute failed, unknown error = 1168"));
}

}  // namespace
}  // namespace roadtest
