// The virtual adapter through the engine's operations: its states, the DHCP server of its fix-up
// module, the hand-over to the bound physical adapter and the redirect of inbound packets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "iphlpapi/iphlpapi.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_fixup_virtual_adapter.h"
#include "kvtp/db/spd.h"
#include "kvtp/device/virtual_adapter.h"
#include "ndis/timer.h"
#include "road_fixture.h"

namespace {

using roadtest::Address;
using roadtest::Bytes;

const UCHAR kVirtualMac[6] = {0x00, 0x02, 0x00, 0x00, 0x00, 0x05};
const UCHAR kPhysicalMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A BOOTP message from the client with the given options (each code, length, data), then 255.
Bytes Bootp(UCHAR op, const UCHAR* client_mac, const Bytes& options) {
  Bytes m(kBootpHeader);
  m[0] = op;
  m[1] = 1;
  m[2] = 6;
  m[4] = 0x12;
  m[5] = 0x34;
  m[6] = 0x56;
  m[7] = 0x78;
  std::memcpy(m.data() + 28, client_mac, 6);
  m[236] = 99;
  m[237] = 130;
  m[238] = 83;
  m[239] = 99;
  m.insert(m.end(), options.begin(), options.end());
  m.push_back(255);
  return m;
}

Bytes Udp(std::uint16_t source, std::uint16_t destination, const Bytes& payload) {
  Bytes u(8);
  u[0] = static_cast<UCHAR>(source >> 8);
  u[1] = static_cast<UCHAR>(source);
  u[2] = static_cast<UCHAR>(destination >> 8);
  u[3] = static_cast<UCHAR>(destination);
  u[4] = static_cast<UCHAR>((payload.size() + 8) >> 8);
  u[5] = static_cast<UCHAR>(payload.size() + 8);
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

Bytes DhcpFromStack(UCHAR type, const Bytes& more = {}) {
  Bytes options = {53, 1, type};
  options.insert(options.end(), more.begin(), more.end());
  return roadtest::Frame(kBroadcastMac, kVirtualMac,
                         roadtest::Ip({0, 0, 0, 0}, {255, 255, 255, 255}, 17, Udp(68, 67, Bootp(1, kVirtualMac, options))));
}

// The options of an answer frame, as (code, data) in their order.
std::vector<std::pair<UCHAR, Bytes>> OptionsOf(const Bytes& frame) {
  std::vector<std::pair<UCHAR, Bytes>> found;
  std::size_t at = 14 + 20 + 8 + kBootpHeader;
  while (at < frame.size() && frame[at] != 255) {
    UCHAR code = frame[at];
    UCHAR length = frame[at + 1];
    found.emplace_back(code, Bytes(frame.begin() + at + 2, frame.begin() + at + 2 + length));
    at += 2 + length;
  }
  return found;
}

VirtualAdapterConfiguration Configuration() {
  VirtualAdapterConfiguration c{};
  const UCHAR address[4] = {10, 20, 30, 40};
  const UCHAR mask[4] = {255, 255, 255, 0};
  const UCHAR gateway[4] = {10, 20, 30, 1};
  std::memcpy(c.address, address, 4);
  std::memcpy(c.mask, mask, 4);
  std::memcpy(c.gateway, gateway, 4);
  c.dns_count = 2;
  const UCHAR dns[2][4] = {{10, 0, 0, 53}, {10, 0, 0, 54}};
  std::memcpy(c.dns, dns, sizeof dns);
  std::strcpy(c.domain_name, "corp.example");
  return c;
}

class VirtualAdapterTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    iphlpapi::fake::Reset();
    ASSERT_EQ(driver_.Register(), 0u);
    virtual_ = driver_.AddAdapter(KVIPSEC_MEDIUM_WAN, kVirtualMac, 1500, "KVTP Line 0");
    physical_ = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kPhysicalMac);
    ASSERT_EQ(driver_.CreateContext(virtual_, KVIPSEC_MEDIUM_WAN, u"KVTP Line 0"), 0u);
    ASSERT_EQ(driver_.CreateContext(physical_, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  }
  void TearDown() override {
    ndis::WaitForWorkItems();
    // What the engine handed the driver and the stack comes back, then the given frames are freed.
    for (auto& h : driver_.Sent())
      driver_.Table()->driver_send_down_complete(driver_.Handle(), physical_->context, h.packet, NDIS_STATUS_SUCCESS);
    for (auto& h : driver_.Indicated())
      driver_.Table()->driver_indicate_receive_complete(driver_.Handle(), virtual_->context, h.packet);
    for (PNDIS_PACKET packet : given_) driver_.Free(packet);
    EXPECT_EQ(driver_.PacketsInUse(), 0u);
    driver_.Deregister();
    EngineTest::TearDown();
  }
  PNDIS_PACKET Given(const Bytes& frame) {
    PNDIS_PACKET packet = driver_.MakeFrame(frame);
    given_.push_back(packet);
    return packet;
  }
  std::uint32_t ReceiveOn(FakeAdapter* adapter, const Bytes& frame) {
    return driver_.Table()->driver_receive_from_adapter(driver_.Handle(), adapter->context, Given(frame), nullptr);
  }

  IPSecEngineContext* Virtual() { return EngineOf(virtual_->context); }
  IPSecEngineContext* Physical() { return EngineOf(physical_->context); }
  std::uint32_t State() {
    std::uint32_t state = 0;
    std::uint32_t length = 0;
    IPFlowControl_get_parameter(Virtual()->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_STATE, &state, &length, 4);
    return state;
  }
  std::uint32_t Configure(const VirtualAdapterConfiguration& c) {
    return IPFlowControl_set_parameter(Virtual()->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_CONFIGURATION, &c,
                                       sizeof c);
  }
  std::uint32_t Bind() { return VirtualAdapter_bind_to_physical_adapter(Virtual(), Physical()); }
  std::uint32_t Claim() {
    IPSecEngineContext* claimed = nullptr;
    std::uint32_t status = IPSecEngine_claim_unused_virtual_adapter(nullptr, &claimed);
    if (status == 0) {
      EXPECT_EQ(claimed, Virtual());
    }
    return status;
  }
  std::uint32_t SendFromStack(const Bytes& frame) {
    return driver_.Table()->driver_send_from_stack(driver_.Handle(), virtual_->context, Given(frame), nullptr);
  }
  int StatusCount(NDIS_STATUS status) {
    int n = 0;
    for (NDIS_STATUS s : driver_.Statuses()) n += s == status;
    return n;
  }

  FakeDriver driver_{64, 256};
  FakeAdapter* virtual_ = nullptr;
  FakeAdapter* physical_ = nullptr;
  std::vector<PNDIS_PACKET> given_;
};

TEST_F(VirtualAdapterTest, StatesOfATypicalConnectionAndOperationsInWrongStates) {
  // state before, operation, status, state after
  EXPECT_EQ(State(), 1u);
  EXPECT_EQ(Physical()->virtual_state, 0u);
  EXPECT_EQ(VirtualAdapter_start(Virtual()), IPSEC_NOT_INITIALISED) << "start while free";
  ASSERT_EQ(Claim(), 0u);
  EXPECT_EQ(State(), 2u);
  EXPECT_EQ(VirtualAdapter_start(Virtual()), IPSEC_NOT_INITIALISED) << "start while claimed, not bound";
  EXPECT_EQ(Claim(), IPSEC_NOT_FOUND) << "no second free virtual adapter";
  EXPECT_EQ(VirtualAdapter_bind_to_physical_adapter(Virtual(), Virtual()), IPSEC_BAD_ARGUMENT) << "virtual partner";
  ASSERT_EQ(Bind(), 0u);
  EXPECT_EQ(State(), 3u);
  ASSERT_EQ(Configure(Configuration()), 0u);
  EXPECT_EQ(State(), 5u);
  EXPECT_EQ(Configure(Configuration()), IPSEC_NOT_INITIALISED) << "configuration in state 5";
  EXPECT_EQ(Bind(), IPSEC_NOT_INITIALISED) << "bind in state 5";
  VirtualAdapterConfiguration read{};
  std::uint32_t length = 0;
  EXPECT_EQ(IPFlowControl_get_parameter(Virtual()->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_CONFIGURATION, &read,
                                        &length, sizeof read),
            IPSEC_NOT_INITIALISED)
      << "the active configuration is read only while started";
  ASSERT_EQ(VirtualAdapter_start(Virtual()), 0u);
  EXPECT_EQ(State(), 7u);
  EXPECT_EQ(StatusCount(kVirtualAdapterStarted), 1);
  EXPECT_EQ(IPFlowControl_get_parameter(Virtual()->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_CONFIGURATION, &read,
                                        &length, sizeof read),
            0u);
  EXPECT_EQ(std::memcmp(read.address, Configuration().address, 4), 0);

  ASSERT_EQ(VirtualAdapter_release(Virtual()), 0u);
  EXPECT_EQ(State(), 1u);
  EXPECT_EQ(StatusCount(kVirtualAdapterReleased), 1);
  std::uint32_t partner = 0xFFFFFFFF;
  IPFlowControl_get_parameter(Virtual()->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_PARTNER, &partner, &length,
                              sizeof partner);
  EXPECT_EQ(partner, 0u) << "release in 7 unbinds";
  ASSERT_EQ(VirtualAdapter_release(Virtual()), 0u);
  EXPECT_EQ(StatusCount(kVirtualAdapterReleased), 1) << "a second release indicates nothing";
  EXPECT_EQ(VirtualAdapter_release(Physical()), IPSEC_BAD_ARGUMENT);
  EXPECT_TRUE(Logged("VirtualAdapter_release: failed virtual_state==VIRTUAL_STATE_NOT_VIRTUAL"));
}

// The partner parameter is reachable by clients (flow-control calls), so it is the partner
// context's 4-byte wire handle, checked, and never an address.
TEST_F(VirtualAdapterTest, PartnerParameterIsACheckedContextHandle) {
  ASSERT_EQ(Claim(), 0u);
  IPFixupChain* chain = Virtual()->fixup;
  const std::uint32_t physical = IPSecEngine_handle(Physical(), EngineHandleKind::kContext);
  IPSecEngineContext* address = Physical();
  EXPECT_EQ(IPFlowControl_set_parameter(chain, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_PARTNER, &address,
                                        sizeof address),
            IPSEC_BAD_ARGUMENT)
      << "an address-sized value";
  const std::uint32_t made_up = physical ^ 0x5A5A0000;
  EXPECT_EQ(IPFlowControl_set_parameter(chain, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_PARTNER, &made_up, 4),
            IPSEC_BAD_ARGUMENT);
  const std::uint32_t sad = IPSecEngine_handle(Physical(), EngineHandleKind::kSAD);
  EXPECT_EQ(IPFlowControl_set_parameter(chain, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_PARTNER, &sad, 4),
            IPSEC_BAD_ARGUMENT)
      << "a handle of another kind";
  EXPECT_EQ(State(), 2u);
  ASSERT_EQ(IPFlowControl_set_parameter(chain, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_PARTNER, &physical, 4), 0u);
  EXPECT_EQ(State(), 3u);
  std::uint32_t read = 0;
  std::uint32_t length = 0;
  ASSERT_EQ(IPFlowControl_get_parameter(chain, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_PARTNER, &read, &length,
                                        sizeof read),
            0u);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(read, physical);
}

TEST_F(VirtualAdapterTest, StartWhenBoundButNotConfiguredAndConfigurationBeforeBind) {
  ASSERT_EQ(Claim(), 0u);
  ASSERT_EQ(Configure(Configuration()), 0u);
  EXPECT_EQ(State(), 4u);
  ASSERT_EQ(Bind(), 0u);
  EXPECT_EQ(State(), 5u);
  ASSERT_EQ(VirtualAdapter_release(Virtual()), 0u);
  ASSERT_EQ(Claim(), 0u);
  ASSERT_EQ(Bind(), 0u);
  EXPECT_EQ(VirtualAdapter_start(Virtual()), 0u) << "bound, not configured";
}

TEST_F(VirtualAdapterTest, ReleaseWithinThirtySecondsOfTheStacksDhcpRequestIsARasTimeout) {
  ASSERT_EQ(Claim(), 0u);
  ASSERT_EQ(Bind(), 0u);
  ASSERT_EQ(Configure(Configuration()), 0u);
  ASSERT_EQ(SendFromStack(DhcpFromStack(DHCP_DISCOVER)), 0u);
  ASSERT_EQ(State(), 6u);
  clock_.Advance(29999);
  EXPECT_EQ(VirtualAdapter_release(Virtual()), IPSEC_NOT_INITIALISED);
  EXPECT_TRUE(Logged("VirtualAdapter_release: RAS timeout"));
  EXPECT_EQ(State(), 6u);
  clock_.Advance(1);
  EXPECT_EQ(VirtualAdapter_release(Virtual()), 0u);
  EXPECT_EQ(State(), 1u);
  EXPECT_EQ(StatusCount(kVirtualAdapterReleased), 0) << "no indication from state 6";
}

TEST_F(VirtualAdapterTest, FreshAdapterOffersItsDefaultConfigurationFromTheHardwareAddress) {
  VirtualAdapterConfiguration fallback{};
  std::uint32_t length = 0;
  ASSERT_EQ(IPFlowControl_get_parameter(Virtual()->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_DEFAULT_CONFIGURATION,
                                        &fallback, &length, sizeof fallback),
            0u);
  const UCHAR expected[4] = {192, 168, 248, 1};
  EXPECT_EQ(std::memcmp(fallback.address, expected, 4), 0);

  ASSERT_EQ(SendFromStack(DhcpFromStack(DHCP_DISCOVER)), 0u);
  auto up = driver_.Indicated();
  ASSERT_EQ(up.size(), 1u);
  const Bytes& offer = up[0].bytes;
  EXPECT_EQ(offer[14 + 20 + 8], 2) << "op is reply";
  EXPECT_EQ(Bytes(offer.begin() + 14 + 20 + 8 + 16, offer.begin() + 14 + 20 + 8 + 20), Bytes(expected, expected + 4));
  EXPECT_EQ(Bytes(offer.begin() + 14 + 12, offer.begin() + 14 + 16), (Bytes{192, 168, 248, 2})) << "server address";
  auto options = OptionsOf(offer);
  std::vector<UCHAR> codes;
  for (auto& o : options) codes.push_back(o.first);
  EXPECT_EQ(codes, (std::vector<UCHAR>{53, 1, 58, 59, 51, 54}));
  EXPECT_EQ(offer.size() - (14 + 20 + 8 + kBootpHeader), 34u) << "34 option bytes";
  EXPECT_EQ(options[2].second, (Bytes{0x00, 0xFF, 0xFF, 0x00}));
  EXPECT_EQ(options[3].second, (Bytes{0x01, 0xFF, 0xFF, 0x01}));
  EXPECT_EQ(options[4].second, (Bytes{0x02, 0xFF, 0xFF, 0x02}));
  EXPECT_EQ(roadtest::Checksum(offer.data() + 14, 20), 0) << "IP header checksum";
}

TEST_F(VirtualAdapterTest, ConfiguredOfferCarriesRouterDnsAndDomainAndAWrongRequestGetsTheNak) {
  ASSERT_EQ(Claim(), 0u);
  ASSERT_EQ(Bind(), 0u);
  ASSERT_EQ(Configure(Configuration()), 0u);
  ASSERT_EQ(SendFromStack(DhcpFromStack(DHCP_DISCOVER)), 0u);
  auto up = driver_.Indicated();
  ASSERT_EQ(up.size(), 1u);
  auto options = OptionsOf(up[0].bytes);
  std::vector<UCHAR> codes;
  for (auto& o : options) codes.push_back(o.first);
  EXPECT_EQ(codes, (std::vector<UCHAR>{53, 1, 58, 59, 51, 54, 3, 6, 15}));
  EXPECT_EQ(options[7].second, (Bytes{10, 0, 0, 53, 10, 0, 0, 54}));
  Bytes domain(options[8].second);
  EXPECT_EQ(domain.back(), 0) << "the domain name goes with its NUL";
  EXPECT_EQ(options[5].second, (Bytes{10, 20, 30, 1})) << "server: address ends in 40, so .1";

  ASSERT_EQ(SendFromStack(DhcpFromStack(DHCP_REQUEST, {50, 4, 10, 20, 30, 99})), 0u);
  up = driver_.Indicated();
  ASSERT_EQ(up.size(), 2u);
  auto nak = OptionsOf(up[1].bytes);
  ASSERT_EQ(nak.size(), 2u);
  EXPECT_EQ(nak[0], (std::pair<UCHAR, Bytes>{53, {6}}));
  EXPECT_EQ(nak[1].first, 54);
  EXPECT_EQ(Bytes(up[1].bytes.begin() + 14 + 20 + 8 + 16, up[1].bytes.begin() + 14 + 20 + 8 + 20), (Bytes{0, 0, 0, 0}))
      << "a NAK names no address";
}

TEST_F(VirtualAdapterTest, ConfigurationsThatMustNotBeHandedOutAreRefused) {
  struct Case {
    const char* what;
    void (*spoil)(VirtualAdapterConfiguration&);
  };
  const Case cases[] = {
      {"broadcast address", [](VirtualAdapterConfiguration& c) { std::memset(c.address, 0xFF, 4); }},
      {"zero mask", [](VirtualAdapterConfiguration& c) { std::memset(c.mask, 0, 4); }},
      {"zero DNS within the count", [](VirtualAdapterConfiguration& c) { std::memset(c.dns[1], 0, 4); }},
      {"scope without WINS", [](VirtualAdapterConfiguration& c) { std::strcpy(c.netbios_scope, "scope"); }},
      {"seven DNS servers", [](VirtualAdapterConfiguration& c) { c.dns_count = 7; }},
      {"three WINS servers",
       [](VirtualAdapterConfiguration& c) {
         c.wins_count = 3;
         std::memset(c.wins, 1, sizeof c.wins);
       }},
  };
  ASSERT_EQ(Claim(), 0u);
  for (const Case& test : cases) {
    VirtualAdapterConfiguration c = Configuration();
    test.spoil(c);
    EXPECT_EQ(Configure(c), IPSEC_BAD_ARGUMENT) << test.what;
    EXPECT_EQ(IPFlowControl_set_parameter(Virtual()->fixup, FIXUP_VIRTUAL_ADAPTER,
                                          VIRTUAL_ADAPTER_DEFAULT_CONFIGURATION, &c, sizeof c),
              IPSEC_BAD_ARGUMENT)
        << test.what;
  }
  EXPECT_EQ(State(), 2u);
}

TEST(DhcpParse, OptionWalkStaysInsideTheBytesPresent) {
  Bytes good = Bootp(1, kVirtualMac, {53, 1, 1, 0, 0, 50, 4, 1, 2, 3, 4});
  DHCPParseInfo* info = DHCP_parse_bytes(good.data(), static_cast<std::uint32_t>(good.size()));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->message_type, DHCP_DISCOVER);
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  EXPECT_TRUE(DHCP_option(info, 50, &data, &length));
  EXPECT_EQ(length, 4u);
  DHCP_free(info);

  struct Case {
    const char* what;
    Bytes options;  // behind the cookie, with no end option
  };
  const Case cases[] = {
      {"length past the end", {53, 1, 1, 50, 9, 1, 2}},
      {"code without its length", {53, 1, 1, 50}},
  };
  for (const Case& test : cases) {
    Bytes m = Bootp(1, kVirtualMac, {});
    m.pop_back();
    m.insert(m.end(), test.options.begin(), test.options.end());
    EXPECT_EQ(DHCP_parse_bytes(m.data(), static_cast<std::uint32_t>(m.size())), nullptr) << test.what;
  }
  Bytes short_header(100, 0);
  EXPECT_EQ(DHCP_parse_bytes(short_header.data(), 100), nullptr);
  Bytes wrong_cookie = good;
  wrong_cookie[236] = 1;
  EXPECT_EQ(DHCP_parse_bytes(wrong_cookie.data(), static_cast<std::uint32_t>(wrong_cookie.size())), nullptr);
}

// The virtual adapter's traffic: out through the partner's road, in through the work-item redirect.
class VirtualRoadTest : public VirtualAdapterTest {
 protected:
  void SetUp() override {
    VirtualAdapterTest::SetUp();
    IPSecEngineIPInfo physical{{192, 168, 1, 10}, {255, 255, 255, 0}};
    IPSecEngine_set_ip_info(Physical(), &physical);
    iphlpapi::MIB_IPFORWARDROW route{};
    route.dwForwardNextHop = 0x0101A8C0;  // 192.168.1.1
    iphlpapi::CreateIpForwardEntry(&route);
    addARPEntry(Physical()->arp, route_hop_, kRouterMac);
  }
  void TearDown() override {
    iphlpapi::fake::Reset();
    VirtualAdapterTest::TearDown();
  }
  const UCHAR route_hop_[4] = {192, 168, 1, 1};
  const UCHAR kRouterMac[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};
};

TEST_F(VirtualRoadTest, StackPacketLeavesThroughThePartnerAndTheAnswerComesBackThroughTheVirtualAdapter) {
  Bytes ping = roadtest::Ping({10, 20, 30, 40}, {198, 51, 100, 7}, 1);
  EXPECT_EQ(SendFromStack(roadtest::Frame(kVirtualMac, kVirtualMac, ping)), 0u);
  EXPECT_TRUE(driver_.Sent().empty()) << "no partner: dropped";

  ASSERT_EQ(Claim(), 0u);
  ASSERT_EQ(Bind(), 0u);
  ASSERT_EQ(Configure(Configuration()), 0u);
  ASSERT_EQ(VirtualAdapter_start(Virtual()), 0u);
  IPSecEngineIPInfo inner{{10, 20, 30, 40}, {255, 255, 255, 0}};
  IPSecEngine_set_ip_info(Virtual(), &inner);

  EXPECT_EQ(SendFromStack(roadtest::Frame(kVirtualMac, kVirtualMac, ping)), 0u);
  auto sent = driver_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Bytes(sent[0].bytes.begin(), sent[0].bytes.begin() + 6), Bytes(kRouterMac, kRouterMac + 6));
  EXPECT_EQ(Bytes(sent[0].bytes.begin() + 6, sent[0].bytes.begin() + 12), Bytes(kPhysicalMac, kPhysicalMac + 6))
      << "the partner's hardware address as source";
  EXPECT_EQ(Bytes(sent[0].bytes.begin() + 14, sent[0].bytes.end()), ping);

  // The answer arrives on the physical adapter, addressed to the inner address.
  Bytes answer = roadtest::Ping({198, 51, 100, 7}, {10, 20, 30, 40}, 2);
  EXPECT_EQ(ReceiveOn(physical_, roadtest::Frame(kPhysicalMac, kRouterMac, answer)), 0u);
  ndis::WaitForWorkItems();
  auto up = driver_.Indicated();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(Bytes(up[0].bytes.begin(), up[0].bytes.begin() + 6), Bytes(kVirtualMac, kVirtualMac + 6));
  EXPECT_EQ(Bytes(up[0].bytes.begin() + 14, up[0].bytes.end()), answer);
}

TEST_F(VirtualRoadTest, RealAcknowledgementThroughTheTunnelIsLearned) {
  ASSERT_EQ(Claim(), 0u);
  ASSERT_EQ(Bind(), 0u);
  ASSERT_EQ(SendFromStack(DhcpFromStack(DHCP_DISCOVER)), IPSEC_SUCCESS);
  ASSERT_EQ(State(), 6u) << "not configured: the discover goes on to the partner";
  Bytes options = {53, 1, 5, 1, 4, 255, 255, 0, 0, 3, 4, 172, 16, 0, 1, 6, 4, 172, 16, 0, 53, 54, 4, 172, 16, 0, 2};
  Bytes message = Bootp(2, kVirtualMac, options);
  const UCHAR yiaddr[4] = {172, 16, 5, 6};
  std::memcpy(message.data() + 16, yiaddr, 4);
  Bytes ack = roadtest::Frame(kVirtualMac, kRouterMac,
                              roadtest::Ip({172, 16, 0, 2}, {255, 255, 255, 255}, 17, Udp(67, 68, message)));
  ReceiveOn(virtual_, ack);
  ndis::WaitForWorkItems();
  EXPECT_EQ(State(), 7u);
  VirtualAdapterConfiguration learned{};
  std::uint32_t length = 0;
  ASSERT_EQ(IPFlowControl_get_parameter(Virtual()->fixup, FIXUP_VIRTUAL_ADAPTER, VIRTUAL_ADAPTER_CONFIGURATION,
                                        &learned, &length, sizeof learned),
            0u);
  EXPECT_EQ(Bytes(learned.address, learned.address + 4), Bytes(yiaddr, yiaddr + 4));
  EXPECT_EQ(Bytes(learned.mask, learned.mask + 4), (Bytes{255, 255, 0, 0}));
  EXPECT_EQ(Bytes(learned.gateway, learned.gateway + 4), (Bytes{172, 16, 0, 1}));
  EXPECT_EQ(learned.dns_count, 1u);
}

}  // namespace
