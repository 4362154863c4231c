// The packet road with real IPv4 packets through the fake driver: ESP out and back in, the policy
// actions both ways, drops with their audit records and events, lifetimes, the outer header, the
// unwrapping depth, the fix-up stages, ICMP addressed to the engine, and the drivers' refusals.
#include <gtest/gtest.h>

#include <cstring>

#include "kvtp/road/esp_ah.h"
#include "kvtp/road/inbound_security.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/packet_road.h"
#include "road_fixture.h"

namespace roadtest {
namespace {

// Cuts off the 14-byte Ethernet header and keeps everything behind it, so comparing the result
// with a datagram also catches stray bytes after its end. The frame must hold at least 14 bytes,
// or the range is invalid.
Bytes IpOf(const FakeDriver::Handed& handed) { return Bytes(handed.bytes.begin() + 14, handed.bytes.end()); }

// One transform to test. The numbers are separate scales for cipher and authentication: in the
// list below, 3 is the 3DES cipher in one case and SHA-1 authentication in others.
struct RoundTrip {
  const char* name;
  std::uint32_t mode;
  std::uint32_t cipher;
  std::uint32_t authentication;
};

// Both TEST_P bodies run once for each RoundTrip in the instantiation, so five transforms give ten
// tests.
class EspRoundTripTest : public RoadFixture, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(EspRoundTripTest, PingsLeaveAsEspInOrderAndUnwrapToTheSamePacket) {
  const RoundTrip& c = GetParam();
  // The same description goes into both engines, so SPI, algorithms and keys agree on the two ends
  // and the gateway can undo what the device did.
  SADescription sa = EspSa(0x5001, kGateway, c.mode, c.cipher, c.authentication);
  Sa(Device(), sa);
  Sa(Gateway(), sa);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
  Policy(Gateway(), SPD_INBOUND, SPD_ACTION_PROTECT, {sa.index});
  // Transport mode keeps the ping's own IP header in front, so the ping must be addressed to the
  // gateway that unwraps it. A tunnel adds its own header and can carry a ping for a host behind
  // the gateway.
  const Address& target = c.mode == SA_MODE_TUNNEL ? kRemoteHost : kGateway;

  std::vector<Bytes> pings;
  for (std::uint16_t i = 1; i <= 3; ++i) {
    pings.push_back(Ping(kDevice, target, i));
    ASSERT_EQ(Send(pings.back()), 0u);
  }
  auto sent = driver_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    Bytes outer = IpOf(sent[i]);
    // 28 bytes are the 20-byte outer header plus the SPI and the sequence number, which is as far
    // as the fixed offsets below read. The ASSERT stops the test before a short packet is read
    // past its end.
    ASSERT_GE(outer.size(), 28u);
    EXPECT_EQ(outer[9], 50) << "not ESP";
    // Summing a header together with its stored checksum gives 0 exactly when that checksum is
    // right, so no expected value has to be computed.
    EXPECT_EQ(Checksum(outer.data(), 20), 0) << "outer header checksum";
    EXPECT_EQ(Be32(outer, 20), 0x5001u) << "SPI";
    // ESP numbering starts at 1, not 0: the first packet out, i = 0, carries 1.
    EXPECT_EQ(Be32(outer, 24), i + 1) << "sequence number";
    EXPECT_EQ(std::memcmp(outer.data() + 12, kDevice.data(), 4), 0);
    EXPECT_EQ(std::memcmp(outer.data() + 16, kGateway.data(), 4), 0);
    // The total length field, big-endian in bytes 2 and 3, must cover the whole rest of the frame,
    // so nothing is sent behind the datagram.
    EXPECT_EQ((outer[2] << 8 | outer[3]), static_cast<int>(outer.size()));
    // These fields are tested for a tunnel only, where the outer header is a new one. Its TTL is a
    // fixed 128, while the identification comes from the inner packet.
    if (c.mode == SA_MODE_TUNNEL) {
      EXPECT_EQ(outer[8], 128) << "outer TTL";
      EXPECT_EQ(outer[4], pings[i][4]) << "identification copied";
      EXPECT_EQ(outer[5], pings[i][5]);
    }
  }
  for (std::uint32_t i = 0; i < 3; ++i) ASSERT_EQ(Receive(sent[i].bytes, gateway_), 0u) << i;
  auto up = driver_.Indicated();
  ASSERT_EQ(up.size(), 3u);
  // The whole datagram is compared, so in transport mode this also proves that protocol, length
  // and header checksum are put back as they were before ESP changed them.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(IpOf(up[i]), pings[i]) << "inner packet " << i;
  EXPECT_EQ(engine_total(Gateway(), &IPSecEngineCounters::inbound_protected_accepted), 3u);
  EXPECT_TRUE(Audits(Gateway()).empty());
  ExpectEveryGivenPacketBackOnce();
}

// The lambda turns the name field into the test's suffix. GoogleTest needs those names to be
// unique and made of letters, digits and underscores, so a new transform must not be named with a
// dash or a space.
INSTANTIATE_TEST_SUITE_P(
    Transforms, EspRoundTripTest,
    ::testing::Values(RoundTrip{"TunnelAesSha1", SA_MODE_TUNNEL, 12, 3}, RoundTrip{"Tunnel3desMd5", SA_MODE_TUNNEL, 3, 2},
                      RoundTrip{"TunnelDesSha1", SA_MODE_TUNNEL, 2, 3},
                      RoundTrip{"TransportAesSha1", SA_MODE_TRANSPORT, 12, 3},
                      RoundTrip{"TransportNullSha1", SA_MODE_TRANSPORT, 11, 3}),
    [](const ::testing::TestParamInfo<RoundTrip>& case_info) { return std::string(case_info.param.name); });

// ESP takes the payload from the stack's buffers wherever they split it: blocks across buffers,
// empty buffers, the headers split, and link padding behind the datagram that is not sent.
TEST_P(EspRoundTripTest, PayloadSplitAnywhereLeavesAsTheSameInnerPacket) {
  const RoundTrip& c = GetParam();
  SADescription sa = EspSa(0x5002, kGateway, c.mode, c.cipher, c.authentication);
  Sa(Device(), sa);
  Sa(Gateway(), sa);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
  Policy(Gateway(), SPD_INBOUND, SPD_ACTION_PROTECT, {sa.index});
  const Address& target = c.mode == SA_MODE_TUNNEL ? kRemoteHost : kGateway;
  // How one frame is cut into the buffers of a packet. A piece of 0 makes an empty buffer in the
  // chain.
  struct Split {
    std::vector<UINT> pieces;  // the rest of the frame follows in one more buffer
    // Bytes added behind the IP datagram, beyond what its total length field covers. They sit at
    // the end of the last buffer, together with real payload.
    UINT link_padding;
  };
  // The pieces 14 and 20 are the Ethernet and IP headers in buffers of their own; the third split
  // cuts both headers one byte before their end (13 + 1 and 19 + 1). The first split uses
  // 14+20+1+2+3+5+8+13+21 = 87 bytes, and whatever is left of the frame goes into its last buffer.
  const Split splits[] = {
      {{14, 20, 1, 2, 3, 5, 8, 13, 21}, 0},
      {{14, 20, 0, 15, 0, 17, 0}, 0},
      {{13, 1, 19, 1, 7}, 0},
      {{14, 20, 36, 1}, 0},
      {{14, 20}, 6},
      {{14, 20, 50}, 6},
  };
  std::vector<Bytes> pings;
  for (std::size_t k = 0; k < sizeof splits / sizeof splits[0]; ++k) {
    const Split& split = splits[k];
    pings.push_back(Ping(kDevice, target, static_cast<std::uint16_t>(k + 1), 101));
    Bytes frame = Frame(kGatewayMac, kDeviceMac, pings.back());
    // The filler differs from zero so that it would show up in the inner packet or the outer
    // length if the engine took the buffer's length instead of the datagram's.
    frame.insert(frame.end(), split.link_padding, 0xEE);
    std::vector<UINT> pieces = split.pieces;
    UINT used = 0;
    for (UINT piece : pieces) used += piece;
    // Strictly less, so that the unsigned subtraction below cannot wrap and the last buffer has at
    // least one byte.
    ASSERT_LT(used, frame.size());
    pieces.push_back(static_cast<UINT>(frame.size()) - used);
    ASSERT_EQ(SendFrame(frame, pieces), 0u) << k;
  }
  auto sent = driver_.Sent();
  ASSERT_EQ(sent.size(), pings.size());
  for (std::size_t k = 0; k < sent.size(); ++k) {
    Bytes outer = IpOf(sent[k]);
    EXPECT_EQ(static_cast<std::size_t>(outer[2] << 8 | outer[3]), outer.size()) << k;
    // All splits go through one SA, so the sequence numbers run on from 1 to 6 across the cases.
    EXPECT_EQ(Be32(outer, 24), k + 1) << "sequence number";
    ASSERT_EQ(Receive(sent[k].bytes, gateway_), 0u) << k;
  }
  auto up = driver_.Indicated();
  ASSERT_EQ(up.size(), pings.size());
  for (std::size_t k = 0; k < up.size(); ++k) EXPECT_EQ(IpOf(up[k]), pings[k]) << "split " << k;
  EXPECT_TRUE(Audits(Gateway()).empty());
  ExpectEveryGivenPacketBackOnce();
}

using OutboundPolicyTest = RoadFixture;

TEST_F(OutboundPolicyTest, EachActionSendsOrDropsWithItsRecords) {
  SADescription present = EspSa(0x6001, kGateway);
  // This SA is described but never installed, so the bundle that names its index points to
  // nothing.
  SADescription absent = EspSa(0x6002, kGateway);
  Sa(Device(), present);
  // One policy setup with everything it should leave behind. The tables are exact: an extra event
  // or audit record fails a case just as a missing one does.
  struct Case {
    const char* what;
    std::uint32_t action;  // 99: no policy at all
    std::vector<sa_index> references;
    // Tells an entry with an empty bundle from an entry with no bundle at all. The first is
    // dropped and counted as an empty bundle, the second asks for an SA to be made.
    bool bundle;
    std::size_t sent;
    int audit_value;  // -1 none; else audit type 16 with this value
    // Event types in the order they are raised: 11 is the policy match, 12 the bundle match, 6 the
    // request for an SA, 1 the first use of an SA and 3 an SA that is gone.
    std::vector<std::uint32_t> events;
    std::uint64_t IPSecEngineCounters::*counter;
  };
  // In the last case the first SA is found and used, which raises 1, and then the lookup of the
  // second fails, which raises 3. The packet is dropped, so a half-protected one never leaves.
  const Case cases[] = {
      {"no policy", 99, {}, false, 0, 2, {}, &IPSecEngineCounters::outbound_no_policy},
      {"discard", SPD_ACTION_DISCARD, {}, false, 0, 3, {11}, &IPSecEngineCounters::outbound_discarded},
      {"bypass", SPD_ACTION_BYPASS, {}, false, 1, -1, {11}, &IPSecEngineCounters::outbound_bypass},
      {"protect without bundle", SPD_ACTION_PROTECT, {}, false, 0, -1, {11, 6}, nullptr},
      {"empty bundle", SPD_ACTION_PROTECT, {}, true, 0, -1, {11, 12}, &IPSecEngineCounters::outbound_empty_bundle},
      {"second SA missing", SPD_ACTION_PROTECT, {present.index, absent.index}, true, 0, -1, {11, 12, 1, 3},
       &IPSecEngineCounters::outbound_sa_missing},
  };
  for (const Case& c : cases) {
    if (c.action != 99) Policy(Device(), SPD_OUTBOUND, c.action, c.references, c.bundle);
    // The fake driver's list of sent frames grows over the cases, so each case is judged by the
    // difference.
    std::size_t sent_before = driver_.Sent().size();
    Bytes ping = Ping(kDevice, kRemoteHost, 1);
    // A drop is not an error to the caller: Send gives 0 in every case here, and the drop shows
    // only in the records, events and counters.
    EXPECT_EQ(Send(ping), 0u) << c.what;
    auto sent = driver_.Sent();
    ASSERT_EQ(sent.size() - sent_before, c.sent) << c.what;
    if (c.sent == 1) {
      EXPECT_EQ(IpOf(sent.back()), ping) << c.what << ": bypassed unchanged";
    }
    auto audits = Audits(Device());
    if (c.audit_value < 0) {
      EXPECT_TRUE(audits.empty()) << c.what;
    } else {
      ASSERT_EQ(audits.size(), 1u) << c.what;
      EXPECT_EQ(audits[0].type, AUDIT_SPD_DISCARD);
      EXPECT_EQ(audits[0].value, static_cast<std::uint32_t>(c.audit_value));
      EXPECT_EQ(std::memcmp(audits[0].source, kDevice.data(), 4), 0);
      EXPECT_EQ(std::memcmp(audits[0].destination, kRemoteHost.data(), 4), 0);
    }
    auto events = Events(Device());
    EXPECT_EQ(Types(events), c.events) << c.what;
    for (const EngineEvent& event : events) {
      // The acquire event must describe the traffic well enough to negotiate for it: destination
      // at offset 0, source at 4, protocol at 8 and the start of the payload at 12. Offset 20 in
      // the ping is the first byte behind its IP header.
      if (event.type == ENGINE_EVENT_SA_ACQUIRE) {
        EXPECT_EQ(std::memcmp(event.data, kRemoteHost.data(), 4), 0);
        EXPECT_EQ(std::memcmp(event.data + 4, kDevice.data(), 4), 0);
        EXPECT_EQ(event.data[8], 1) << "protocol";
        EXPECT_EQ(std::memcmp(event.data + 12, ping.data() + 20, 4), 0) << "first payload bytes";
      }
      if (event.type == ENGINE_EVENT_SA_REMOVED) {
        // The event must name the missing second SA and not the first one, which was found. The 12
        // bytes are the whole sa_index: SPI, address and protocol.
        EXPECT_EQ(std::memcmp(event.data, &absent.index, 12), 0);
      }
    }
    if (c.counter != nullptr) {
      // Each case names a different counter, so the running total is 1 without a baseline. A new
      // case that reuses a counter would have to compare differences, as the inbound test does.
      EXPECT_EQ(engine_total(Device(), c.counter), 1u) << c.what;
    }
    ExpectEveryGivenPacketBackOnce();
    // Without this the next case would run against two entries, and the one left over might match
    // first.
    ClearPolicies();
  }
}

// The match event 11 comes once, but the request 6 is repeated for each packet while no bundle
// exists. The packets are dropped and not held back for a later SA.
TEST_F(OutboundPolicyTest, ProtectWithoutBundleRaisesOneAcquirePerPacket) {
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {}, false);
  for (std::uint16_t i = 1; i <= 3; ++i) EXPECT_EQ(Send(Ping(kDevice, kRemoteHost, i)), 0u);
  EXPECT_EQ(Types(Events(Device())), (std::vector<std::uint32_t>{11, 6, 6, 6}));
  EXPECT_TRUE(driver_.Sent().empty());
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(OutboundPolicyTest, MatchEventsOnceUntilReArmed) {
  SADescription sa = EspSa(0x6101, kGateway);
  Sa(Device(), sa);
  SABundleEntry* bundle = nullptr;
  // The last argument hands out the bundle, so that its handle can be compared and its event
  // re-armed below. The reference must be released at the end of the test.
  SPDEntry* entry = Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index}, true, &bundle);
  std::vector<std::uint32_t> per_round[2];
  for (auto& round : per_round) {
    for (std::uint16_t i = 1; i <= 2; ++i) EXPECT_EQ(Send(Ping(kDevice, kRemoteHost, i)), 0u);
    for (const EngineEvent& event : Events(Device())) {
      // Other events, such as the first use of the SA, are not part of this check and would upset
      // the per-round lists.
      if (event.type != 11 && event.type != 12) continue;
      round.push_back(event.type);
      // The event data is a plain byte array, so the words are copied out with memcpy instead of
      // being read through a cast pointer. Direction is at offset 16, the entry handle at 20, the
      // bundle handle at 24 and the frame's source at 28.
      std::uint32_t direction, entry_handle, bundle_handle;
      std::memcpy(&direction, event.data + 16, 4);
      std::memcpy(&entry_handle, event.data + 20, 4);
      std::memcpy(&bundle_handle, event.data + 24, 4);
      EXPECT_EQ(direction, 1u);
      EXPECT_EQ(entry_handle, entry->handle);
      // The entry match is raised before a bundle is chosen, so it carries handle 0; only the
      // bundle match names the bundle.
      EXPECT_EQ(bundle_handle, event.type == 12 ? bundle->handle : 0u);
      EXPECT_EQ(std::memcmp(event.data + 28, kDevice.data(), 4), 0) << "the frame's source";
    }
    // Entry and bundle are armed separately. Resetting just one would leave the second round with
    // a single event instead of 11 and 12.
    SPDEntry_reset_event(Device()->spd, entry);
    SABundleEntry_reset_event(Device()->spd, bundle);
  }
  EXPECT_EQ(per_round[0], (std::vector<std::uint32_t>{11, 12}));
  EXPECT_EQ(per_round[1], (std::vector<std::uint32_t>{11, 12}));
  SABundleEntry_release(Device()->spd, bundle);
  ExpectEveryGivenPacketBackOnce();
}

using InboundPolicyTest = RoadFixture;

TEST_F(InboundPolicyTest, DropsCarryTheirAuditRecordsAndBypassDelivers) {
  // No packet here is protected by this SA; it only gives the policies something to refer to. The
  // ESP packet of the first case uses SPI 0x7777, which is not installed.
  SADescription known = EspSa(0x7001, kDevice);
  Sa(Device(), known);
  struct Case {
    const char* what;
    std::uint32_t action;  // 99: no inbound policy
    bool esp_unknown_spi;
    bool delivered;
    std::uint32_t audit_type;  // 0: none
    std::uint32_t audit_value;
    std::uint64_t IPSecEngineCounters::*counter;
  };
  // The unknown SPI is refused at the SA lookup, before any policy is asked, so its audit type is
  // 12 and not the policy discard of the other drops.
  const Case cases[] = {
      {"unknown SPI", 99, true, false, 12, 0, &IPSecEngineCounters::inbound_sa_lookups_failed},
      {"no inbound policy", 99, false, false, AUDIT_SPD_DISCARD, 0, &IPSecEngineCounters::inbound_no_policy},
      {"discard", SPD_ACTION_DISCARD, false, false, AUDIT_SPD_DISCARD, 1, &IPSecEngineCounters::inbound_discarded},
      // The SPD matches a protect entry only for an unwrapped packet: no entry at all.
      {"protect but unprotected", SPD_ACTION_PROTECT, false, false, AUDIT_SPD_DISCARD, 0,
       &IPSecEngineCounters::inbound_no_policy},
      {"bypass", SPD_ACTION_BYPASS, false, true, 0, 0, &IPSecEngineCounters::inbound_bypass},
  };
  for (const Case& c : cases) {
    if (c.action != 99) Policy(Device(), SPD_INBOUND, c.action, {known.index});
    Bytes ip = Ping(kRemoteHost, kDevice, 1);
    if (c.esp_unknown_spi) {
      // The ESP header is SPI 0x7777 and sequence number 1, both big-endian. The filler behind it
      // need not be valid ciphertext, because the lookup fails before anything is decrypted.
      Bytes esp = {0x00, 0x00, 0x77, 0x77, 0, 0, 0, 1};
      esp.resize(64, 0xEE);
      ip = Ip(kGateway, kDevice, 50, esp);
    }
    std::size_t up_before = driver_.Indicated().size();
    // Two cases count on inbound_no_policy, so the total is taken before the packet and only the
    // increase is tested.
    std::uint64_t counted = engine_total(Device(), c.counter);
    EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, ip), device_), 0u) << c.what;
    auto up = driver_.Indicated();
    ASSERT_EQ(up.size() - up_before, c.delivered ? 1u : 0u) << c.what;
    if (c.delivered) {
      EXPECT_EQ(IpOf(up.back()), ip);
    }
    auto audits = Audits(Device());
    if (c.audit_type == 0) {
      EXPECT_TRUE(audits.empty()) << c.what;
    } else {
      ASSERT_EQ(audits.size(), 1u) << c.what;
      EXPECT_EQ(audits[0].type, c.audit_type) << c.what;
      EXPECT_EQ(audits[0].value, c.audit_value) << c.what;
      EXPECT_EQ(std::memcmp(audits[0].destination, kDevice.data(), 4), 0);
      if (c.esp_unknown_spi) {
        // The packet carries the SPI in network order, but the audit record holds it in host
        // order.
        EXPECT_EQ(audits[0].spi, 0x7777u);
      }
    }
    EXPECT_EQ(engine_total(Device(), c.counter) - counted, 1u) << c.what;
    if (c.esp_unknown_spi) {
      EXPECT_TRUE(Logged("SAD Entry not found"));
    }
    ExpectEveryGivenPacketBackOnce();
    ClearPolicies();
    Drain(Device());
  }
}

TEST_F(InboundPolicyTest, EspFromTheWrongSaIsAPolicyMismatch) {
  // The packet is unwrapped fine, but the inbound policy wants another SA.
  SADescription used = EspSa(0x7101, kGateway);
  // Both SAs are installed at the gateway, so the drop cannot come from a failed lookup: the only
  // thing wrong is that the policy lists 0x7102 and the packet came in under 0x7101.
  SADescription wanted = EspSa(0x7102, kGateway);
  Sa(Device(), used);
  Sa(Gateway(), used);
  Sa(Gateway(), wanted);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {used.index});
  Policy(Gateway(), SPD_INBOUND, SPD_ACTION_PROTECT, {wanted.index});
  ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, 1)), 0u);
  ASSERT_EQ(driver_.Sent().size(), 1u);
  Drain(Gateway());
  EXPECT_EQ(Receive(driver_.Sent()[0].bytes, gateway_), 0u);
  EXPECT_TRUE(driver_.Indicated().empty());
  auto audits = Audits(Gateway());
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].type, AUDIT_SPD_DISCARD);
  // The value is the same 0 as for no inbound policy: an entry that wants another SA counts as no
  // match, not as a discard rule.
  EXPECT_EQ(audits[0].value, 0u);
  // The record names the inner addresses. The outer header went to the gateway, so a destination
  // of kRemoteHost shows that the policy check ran on the unwrapped packet.
  EXPECT_EQ(std::memcmp(audits[0].source, kDevice.data(), 4), 0);
  EXPECT_EQ(std::memcmp(audits[0].destination, kRemoteHost.data(), 4), 0);
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(InboundPolicyTest, InboundMatchEventsOnceWithTheFrameSource) {
  Policy(Device(), SPD_INBOUND, SPD_ACTION_BYPASS);
  for (std::uint16_t i = 1; i <= 3; ++i)
    EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, Ping(kRemoteHost, kDevice, i)), device_), 0u);
  auto events = Events(Device());
  // Three packets match the same entry, but only the first raises the event, since nothing re-arms
  // it in between.
  ASSERT_EQ(Types(events), std::vector<std::uint32_t>{11});
  // Starts at 1 because inbound is 0: the expected value then has to come from the event and not
  // from the variable's own start.
  std::uint32_t direction = 1;
  std::memcpy(&direction, events[0].data + 16, 4);
  EXPECT_EQ(direction, 0u);
  EXPECT_EQ(std::memcmp(events[0].data + 28, kRemoteHost.data(), 4), 0);
  EXPECT_EQ(driver_.Indicated().size(), 3u);
  ExpectEveryGivenPacketBackOnce();
}

// Plain IP in IP addressed to the device, `wrappers` times around a ping.
Bytes Nested(int wrappers) {
  // Starts from the innermost packet and puts one more IP header (protocol 4) in front per round.
  // Zero wrappers give the bare ping, and n wrappers give n + 1 IP headers in a row.
  Bytes ip = Ping(kRemoteHost, kDevice, 1);
  for (int i = 0; i < wrappers; ++i) ip = Ip(kGateway, kDevice, 4, ip);
  return ip;
}

TEST_F(InboundPolicyTest, SixteenLevelsAreUnwrappedAndTheSeventeenthRefused) {
  // A plain IP-in-IP layer counts in the policy as an index with SPI 0, the device's address and
  // protocol 4. The entry must list one for each wrapper, so 15 wrappers need a path of 15.
  std::vector<sa_index> path(15, sa_index{0, {kDevice[0], kDevice[1], kDevice[2], kDevice[3]}, 4});
  Policy(Device(), SPD_INBOUND, SPD_ACTION_PROTECT, path);
  // 15 wrappers and the ping make 16 IP headers, which is just within the limit; the 16 wrappers
  // below make 17.
  EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, Nested(15)), device_), 0u);
  ASSERT_EQ(driver_.Indicated().size(), 1u);
  EXPECT_EQ(IpOf(driver_.Indicated()[0]), Ping(kRemoteHost, kDevice, 1));
  EXPECT_FALSE(Logged("exceeded"));

  // Unlike a policy drop, this gives the driver an error code, which means the engine has not
  // taken the frame.
  EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, Nested(16)), device_), IPSEC_TOO_LARGE);
  EXPECT_TRUE(Logged("IPSecEngine_ip_process_security: *ERROR* Inbound packet unwrapping exceeded 16 levels of recursion"));
  EXPECT_EQ(driver_.Indicated().size(), 1u);
  // A refused frame stays the driver's: it frees it itself.
  FinishAll();
  // The count must be 0 here. A frame that was refused and also given back would be freed twice,
  // once by each side.
  EXPECT_EQ(Comebacks()[given_.back()], 0);
  driver_.Free(given_.back());
  // Taken off the list because the check below expects each packet on it to have come back once,
  // and this one never will.
  given_.pop_back();
  ExpectEveryGivenPacketBackOnce();
}

using RoadLifetimeTest = RoadFixture;

TEST_F(RoadLifetimeTest, FirstUseSoftLimitOnceAndHardLimitDropsTheCrossingPacket) {
  struct Case {
    const char* what;
    // Says which of the two limits counts. The unused limit is left at 0, and as its flag is not
    // set it does not stop the first packet.
    std::uint32_t hard_flags;
    std::uint64_t hard_bytes, hard_packets;
  };
  // Each ping puts 84 inner bytes plus padding and trailer (96 with AES) on the SA's count.
  for (const Case& c : {Case{"hard packet limit", SA_LIMIT_PACKETS, 0, 3}, Case{"hard byte limit", SA_LIMIT_BYTES, 300, 0}}) {
    SADescription sa = EspSa(0x8001, kGateway);
    sa.hard_flags = c.hard_flags;
    sa.hard_bytes = c.hard_bytes;
    sa.hard_packets = c.hard_packets;
    sa.soft_flags = SA_LIMIT_BYTES;
    // The first ping brings the count to 96 and the second to 192, so the soft limit is crossed on
    // the second packet. The third is over it as well but must not raise event 10 again.
    sa.soft_bytes = 100;
    Sa(Device(), sa);
    Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
    std::size_t before = driver_.Sent().size();
    for (std::uint16_t i = 1; i <= 5; ++i) EXPECT_EQ(Send(Ping(kDevice, kRemoteHost, i)), 0u) << c.what;
    // With 96 bytes a packet, three make 288 and stay within 300, while the fourth would make 384.
    // The packet limit of 3 is likewise passed by the fourth, so both cases send three and share
    // one event list.
    EXPECT_EQ(driver_.Sent().size() - before, 3u) << c.what << ": the fourth crossed the limit";
    std::vector<std::uint32_t> sa_events;
    for (const EngineEvent& event : Events(Device())) {
      if (event.type == 11 || event.type == 12) continue;
      sa_events.push_back(event.type);
      EXPECT_EQ(std::memcmp(event.data, &sa.index, 12), 0) << c.what;
    }
    // First use, the soft limit once, then hard limit and removal; the fifth finds no SA (3).
    EXPECT_EQ(sa_events, (std::vector<std::uint32_t>{1, 10, 2, 3, 3})) << c.what;
    SADEntry* gone = nullptr;
    // The hard limit takes the SA out of the database. This also lets the second case install the
    // same SPI again with fresh counts.
    EXPECT_EQ(SAD_lookup(&gone, Device()->sad, &sa.index), IPSEC_NOT_FOUND);
    ExpectEveryGivenPacketBackOnce();
    ClearPolicies();
  }
}

using OuterHeaderTest = RoadFixture;

// Mode 2 sets the outer DF bit and mode 3 clears it, whatever the inner packet has. Mode 0 follows
// the inner bit; mode 1 is tried only with the inner bit set, and the outer one is then set too.
TEST_F(OuterHeaderTest, DontFragmentByModeAndCopiedIdentification) {
  struct Case {
    std::uint32_t mode;
    bool inner_df;
    bool outer_df;
  };
  std::uint32_t spi = 0x9000;
  for (const Case& c : {Case{2, false, true}, Case{2, true, true}, Case{3, true, false}, Case{3, false, false},
                        Case{0, true, true}, Case{0, false, false}, Case{1, true, true}}) {
    // A new SPI for each case, so no case meets the SA of an earlier one, which is still installed
    // with another mode.
    SADescription sa = EspSa(++spi, kGateway);
    sa.dont_fragment_mode = c.mode;
    Sa(Device(), sa);
    Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
    // The identification 0xBEEF must turn up in the outer header. The inner TTL of 64 differs from
    // the outer 128, which shows that the TTL is not copied.
    Bytes ping = Ip(kDevice, kRemoteHost, 1, Echo(1), 0xBEEF, 64, c.inner_df);
    ASSERT_EQ(Send(ping), 0u);
    Bytes outer = IpOf(driver_.Sent().back());
    EXPECT_EQ((outer[6] & 0x40) != 0, c.outer_df) << "mode " << c.mode << " inner DF " << c.inner_df;
    // 0xBF masks out DF. What remains, the reserved bit, More Fragments and the upper offset bits,
    // must be 0, so the outer packet is not a fragment.
    EXPECT_EQ(outer[6] & 0xBF, 0);
    EXPECT_EQ(outer[7], 0);
    EXPECT_EQ(outer[4], 0xBE);
    EXPECT_EQ(outer[5], 0xEF);
    EXPECT_EQ(outer[8], 128);
    EXPECT_EQ(outer[1], 0) << "TOS";
    EXPECT_EQ(Checksum(outer.data(), 20), 0);
    ClearPolicies();
  }
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(OuterHeaderTest, ForwardedPacketAtTtlOneGetsTimeExceededOwnPacketIsWrapped) {
  SADescription sa = EspSa(0x9101, kGateway);
  Sa(Device(), sa);
  Sa(Gateway(), sa);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
  Policy(Gateway(), SPD_INBOUND, SPD_ACTION_PROTECT, {sa.index});
  // An address that is not the device's own is what makes a packet count as forwarded, and only
  // then is its TTL lowered before wrapping.
  const Address forwarded_source = {192, 168, 1, 77};

  // The last argument is the TTL. Lowering 1 gives 0, so the packet may not go on and its source
  // is told so.
  Bytes forwarded = Ping(forwarded_source, kRemoteHost, 1, 56, 1);
  EXPECT_EQ(Send(forwarded), 0u);
  EXPECT_TRUE(driver_.Sent().empty()) << "no outer packet";
  ASSERT_EQ(driver_.Indicated().size(), 1u) << "time exceeded towards the stack";
  Bytes icmp = IpOf(driver_.Indicated()[0]);
  // 56 bytes are 20 for the IP header, 8 for the ICMP header and 28 for the quote, which is the
  // original IP header and the first 8 bytes behind it.
  ASSERT_GE(icmp.size(), 56u);
  EXPECT_EQ(icmp[9], 1);
  EXPECT_EQ(std::memcmp(icmp.data() + 16, forwarded_source.data(), 4), 0);
  EXPECT_EQ(icmp[20], 11);
  EXPECT_EQ(icmp[21], 0);
  // The quote must still show TTL 1 and the checksum that goes with it, so the error has to be
  // built from the packet before its TTL is touched.
  EXPECT_EQ(Bytes(icmp.begin() + 28, icmp.begin() + 56), Bytes(forwarded.begin(), forwarded.begin() + 28))
      << "quotes the packet as the stack sent it";

  // A forwarded packet with TTL 2 leaves with TTL 1 inside; the device's own keeps its TTL 1.
  Bytes forwarded2 = Ping(forwarded_source, kRemoteHost, 2, 56, 2);
  Bytes own = Ping(kDevice, kRemoteHost, 3, 56, 1);
  EXPECT_EQ(Send(forwarded2), 0u);
  EXPECT_EQ(Send(own), 0u);
  ASSERT_EQ(driver_.Sent().size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(Receive(driver_.Sent()[i].bytes, gateway_), 0u);
  auto up = driver_.Indicated();
  // The time exceeded message from the first part is still at index 0, so the two unwrapped
  // packets are at 1 and 2.
  ASSERT_EQ(up.size(), 3u);
  Bytes inner = IpOf(up[1]);
  EXPECT_EQ(inner[8], 1);
  // Lowering the TTL changes the header, so its checksum must have been corrected before the
  // packet was encrypted.
  EXPECT_EQ(Checksum(inner.data(), 20), 0);
  EXPECT_EQ(IpOf(up[2]), own);
  ExpectEveryGivenPacketBackOnce();
}

// A fix-up module that records the stage of every call and consumes at one stage.
struct StageLog {
  std::vector<std::pair<char, std::uint32_t>> calls;
  // A value that no call point uses, and direction 0 fits neither callback, so a fresh log
  // consumes nothing.
  std::uint32_t consume_stage = 0xFFFFFFFF;
  char consume_direction = 0;
};
// The callbacks are plain functions that ignore their context pointer, so they share the log with
// the tests through this global. SetUp resets it, which keeps one test's settings out of the next.
StageLog g_stages;

// The call is logged before the decision, so a call that consumes the packet is in the log too.
std::uint32_t RecordInbound(void*, SuperPacket*, SPDEntry*, SABundleEntry*, SADEntry*, std::uint32_t stage) {
  g_stages.calls.push_back({'i', stage});
  return g_stages.consume_direction == 'i' && stage == g_stages.consume_stage ? IPSEC_CONSUMED : IPSEC_SUCCESS;
}
std::uint32_t RecordOutbound(void*, SuperPacket*, SPDEntry*, SABundleEntry*, SADEntry*, std::uint32_t stage) {
  g_stages.calls.push_back({'o', stage});
  return g_stages.consume_direction == 'o' && stage == g_stages.consume_stage ? IPSEC_CONSUMED : IPSEC_SUCCESS;
}
const IPFixupModuleDescriptor kRecorder[1] = {
    {FIXUP_CHECKSUM, nullptr, nullptr, nullptr, nullptr, RecordInbound, RecordOutbound, nullptr}};

class StageWordTest : public RoadFixture {
 protected:
  void SetUp() override {
    // Goes in before the base SetUp and is taken out after the base TearDown, so the recorder is
    // in place for all that the base fixture does with the engines.
    IPFixup_set_module_table_for_tests(kRecorder, 1);
    g_stages = StageLog{};
    RoadFixture::SetUp();
  }
  void TearDown() override {
    RoadFixture::TearDown();
    IPFixup_set_module_table_for_tests(nullptr, 0);
  }
  // Gives the stages of one direction in call order and then clears the whole log, the other
  // direction included. Read 'o' after the send and before the receive, or those calls are lost.
  std::vector<std::uint32_t> Stages(char direction) {
    std::vector<std::uint32_t> stages;
    for (auto& [d, stage] : g_stages.calls)
      if (d == direction) stages.push_back(stage);
    g_stages.calls.clear();
    return stages;
  }
};

TEST_F(StageWordTest, EveryCallPointTellsItsStage) {
  // Two SAs out (ESP, then AH around it, both transport to the gateway); the gateway unwraps AH
  // at depth 0 and ESP at depth 1.
  SADescription esp = EspSa(0xA001, kGateway, SA_MODE_TRANSPORT);
  SADescription ah = AhSa(0xA002, kGateway);
  // Both ends need both SAs, because the gateway has to undo each layer the device puts on.
  for (IPSecEngineContext* context : {Device(), Gateway()}) {
    Sa(context, esp);
    Sa(context, ah);
  }
  // Outbound the bundle is listed from the inside out: ESP is applied first and AH goes around it.
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {esp.index, ah.index});
  // Inbound the path follows the order of unwrapping, so it is the reverse of the outbound list.
  Policy(Gateway(), SPD_INBOUND, SPD_ACTION_PROTECT, {ah.index, esp.index});
  Bytes ping = Ping(kDevice, kGateway, 1);
  ASSERT_EQ(Send(ping), 0u);
  // The low digit is the SA's place in the bundle: 0x80 and 0x40 belong to ESP at 0, 0x81 and 0x61
  // to AH at 1. The last SA closes with 0x61 instead of 0x41, so a module can tell that no further
  // layer follows.
  EXPECT_EQ(Stages('o'), (std::vector<std::uint32_t>{0x100, 0x80, 0x40, 0x81, 0x61}));
  ASSERT_EQ(driver_.Sent().size(), 1u);
  EXPECT_EQ(IpOf(driver_.Sent()[0])[9], 51) << "AH outermost";
  ASSERT_EQ(Receive(driver_.Sent()[0].bytes, gateway_), 0u);
  // Here the low digit is the depth: 0x80 and 0x40 for AH, 0x81 and 0x41 for ESP. The closing 0x22
  // comes when two layers are off; with a single SA it is 0x21, as the next test uses.
  EXPECT_EQ(Stages('i'), (std::vector<std::uint32_t>{0x200, 0x100, 0x80, 0x40, 0x81, 0x41, 0x22}));
  ASSERT_EQ(driver_.Indicated().size(), 1u);
  EXPECT_EQ(IpOf(driver_.Indicated()[0]), ping);

  // Bypass both ways.
  ClearPolicies();
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_BYPASS);
  Policy(Device(), SPD_INBOUND, SPD_ACTION_BYPASS);
  ASSERT_EQ(Send(ping), 0u);
  // A bypassed packet has no SA stages; a single 0xE0 takes their place, and it is the same word
  // in both directions.
  EXPECT_EQ(Stages('o'), (std::vector<std::uint32_t>{0x100, 0xE0}));
  ASSERT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, Ping(kGateway, kDevice, 2)), device_), 0u);
  EXPECT_EQ(Stages('i'), (std::vector<std::uint32_t>{0x200, 0x100, 0xE0}));
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(StageWordTest, PacketConsumedByAModuleComesBackOnce) {
  SADescription sa = EspSa(0xA101, kGateway);
  Sa(Device(), sa);
  Sa(Gateway(), sa);
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_PROTECT, {sa.index});
  Policy(Gateway(), SPD_INBOUND, SPD_ACTION_PROTECT, {sa.index});
  Policy(Device(), SPD_INBOUND, SPD_ACTION_BYPASS);
  // The three calls a packet meets with one SA in the bundle. That SA is also the last, so its
  // closing stage is 0x60 and not 0x40.
  for (std::uint32_t stage : {0x100u, 0x80u, 0x60u}) {
    g_stages.consume_direction = 'o';
    g_stages.consume_stage = stage;
    std::size_t sent = driver_.Sent().size();
    EXPECT_EQ(Send(Ping(kDevice, kRemoteHost, 1)), 0u) << std::hex << stage;
    EXPECT_EQ(driver_.Sent().size(), sent) << std::hex << stage;
    ExpectEveryGivenPacketBackOnce();
  }
  // Switches consuming off for one packet, so that a genuine ESP frame reaches the driver and can
  // be fed to the gateway below.
  g_stages.consume_direction = 0;
  ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, 1)), 0u);
  Bytes esp_frame = driver_.Sent().back().bytes;
  for (std::uint32_t stage : {0x200u, 0x100u, 0x80u, 0x40u, 0x21u}) {
    g_stages.consume_direction = 'i';
    g_stages.consume_stage = stage;
    EXPECT_EQ(Receive(esp_frame, gateway_), 0u) << std::hex << stage;
    EXPECT_TRUE(driver_.Indicated().empty()) << std::hex << stage;
    ExpectEveryGivenPacketBackOnce();
  }
  // Consuming is not a failure: the owner gets its packet back with success, whichever stage took
  // it.
  for (auto& completion : driver_.Completed()) EXPECT_EQ(completion.status, NDIS_STATUS_SUCCESS);
}

using DriverRefusalTest = RoadFixture;

TEST_F(DriverRefusalTest, NotAcceptedEndsTheJourneyPendingIsTaken) {
  Policy(Device(), SPD_OUTBOUND, SPD_ACTION_BYPASS);
  Policy(Device(), SPD_INBOUND, SPD_ACTION_BYPASS);
  struct Case {
    NDIS_STATUS result;
    bool taken;
  };
  for (const Case& c : {Case{NDIS_STATUS_NOT_ACCEPTED, false}, Case{NDIS_STATUS_PENDING, true},
                        Case{NDIS_STATUS_SUCCESS, true}}) {
    // Packets given in earlier rounds stay allocated until ReleaseGiven, so only the increase over
    // this round says anything.
    UINT in_use = driver_.PacketsInUse();
    driver_.send_result = c.result;
    EXPECT_EQ(Send(Ping(kDevice, kRemoteHost, 1)), 0u);
    driver_.indicate_result = c.result;
    EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, Ping(kRemoteHost, kDevice, 1)), device_), 0u);
    if (!c.taken) {
      // Both given packets are back at once; nothing of the engine's is left.
      auto counts = Comebacks();
      // The sent ping is the last but one in given_ and the received frame is the last. After a
      // refusal no completion will come from the driver, so the engine must return both before the
      // calls end.
      EXPECT_EQ(counts[given_[given_.size() - 2]], 1);
      EXPECT_EQ(counts[given_.back()], 1);
      EXPECT_EQ(driver_.PacketsInUse(), in_use + 2) << "only the two given packets";
      ForgetRefused();
    }
    // The results stay in force until they are changed, so they go back to success before the
    // shared check and the next round.
    driver_.send_result = NDIS_STATUS_SUCCESS;
    driver_.indicate_result = NDIS_STATUS_SUCCESS;
    ExpectEveryGivenPacketBackOnce();
  }
  ExpectEveryGivenPacketBackOnce();
  // Frees what the rounds above kept, so that the count after the loop can be compared with 0.
  ReleaseGiven();
  // Refusals do not exhaust the pools (more than the pool holds).
  driver_.send_result = NDIS_STATUS_NOT_ACCEPTED;
  for (int i = 0; i < 600; ++i) {
    ASSERT_EQ(Send(Ping(kDevice, kRemoteHost, 1)), 0u) << i;
    // The test frees its own packet each time. Anything still in use after the loop would then be
    // a packet the engine did not give up after a refusal.
    driver_.Free(given_.back());
    given_.pop_back();
  }
  EXPECT_EQ(driver_.PacketsInUse(), 0u);
  ForgetRefused();
  driver_.send_result = NDIS_STATUS_SUCCESS;
}

using IcmpToEngineTest = RoadFixture;

// An ICMP error from the gateway to the device quoting an outbound ESP packet of the SA.
Bytes IcmpError(UCHAR type, UCHAR code, std::uint16_t mtu, std::uint32_t spi) {
  // An ICMP error quotes the IP header and at least 8 bytes behind it, which for ESP is just the
  // SPI and the sequence number. That is enough to find the SA.
  Bytes quoted_esp = {static_cast<UCHAR>(spi >> 24), static_cast<UCHAR>(spi >> 16), static_cast<UCHAR>(spi >> 8),
                      static_cast<UCHAR>(spi), 0, 0, 0, 1};
  // The quote runs from the device to the gateway, against the direction of the error itself,
  // because it is the device's own packet coming back.
  Bytes quoted = Ip(kDevice, kGateway, 50, quoted_esp);
  // The next-hop MTU is in bytes 6 and 7, big-endian: 1000 becomes 03 E8. The checksum bytes must
  // be 0 while the sum is taken, and are filled in afterwards.
  Bytes icmp = {type, code, 0, 0, 0, 0, static_cast<UCHAR>(mtu >> 8), static_cast<UCHAR>(mtu)};
  icmp.insert(icmp.end(), quoted.begin(), quoted.end());
  std::uint16_t sum = Checksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<UCHAR>(sum >> 8);
  icmp[3] = static_cast<UCHAR>(sum);
  return Ip(kGateway, kDevice, 1, icmp);
}

TEST_F(IcmpToEngineTest, FragmentationNeededTeachesThePathMtuWithinLimits) {
  SADescription sa = EspSa(0xB001, kGateway);
  Sa(Device(), sa);
  Policy(Device(), SPD_INBOUND, SPD_ACTION_BYPASS);
  // The lookup hands out a reference, so the value is copied first and the entry then released.
  // Using the entry after the release would not be allowed.
  auto path_mtu = [&] {
    SADEntry* entry = nullptr;
    EXPECT_EQ(SAD_lookup(&entry, Device()->sad, &sa.index), 0u);
    std::uint32_t mtu = entry->path_mtu;
    SADEntry_release(Device()->sad, entry);
    return mtu;
  };
  // With the default global value 1 (0) the message is dropped and teaches nothing.
  EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, IcmpError(3, 4, 1000, 0xB001)), device_), 0u);
  EXPECT_TRUE(driver_.Indicated().empty());
  EXPECT_EQ(path_mtu(), 0u);

  std::uint32_t on = 1;
  ASSERT_EQ(SPD_set_global_policy_value(Device()->spd, 1, &on, 4), 0u);
  struct Step {
    std::uint16_t mtu;
    std::uint64_t advance_ms;
    std::uint32_t expected;
  };
  // 1000 is learned first. 1200 is ignored because it is higher, 900 is taken because it is lower,
  // and 60 is too small to be believed. After 900001 ms, just over 15 minutes, the learned value
  // has aged and the higher 1300 is accepted.
  for (const Step& s : {Step{1000, 0, 1000}, Step{1200, 0, 1000}, Step{900, 0, 900}, Step{60, 0, 900},
                        Step{1300, 900001, 1300}}) {
    clock_.Advance(s.advance_ms);
    EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, IcmpError(3, 4, s.mtu, 0xB001)), device_), 0u);
    EXPECT_EQ(path_mtu(), s.expected) << "after next-hop MTU " << s.mtu;
  }
  // 45057 is 0xB001 in decimal.
  EXPECT_TRUE(Logged("Path MTU set for new SA spi=45057 mtu=1000"));
  // The two messages that changed nothing are delivered as well. The very first one, dropped while
  // the global value was off, is not among the five.
  EXPECT_EQ(driver_.Indicated().size(), 5u) << "each goes on to the policy check and the stack";
  ExpectEveryGivenPacketBackOnce();
}

TEST_F(IcmpToEngineTest, RedirectsByGlobalValueZero) {
  // No inbound policy at all: a redirect that passes goes to the stack without a policy check.
  for (std::uint32_t value : {0u, 1u}) {
    // 0 drops redirects and 1 lets them pass. Either way no audit record is written, so the drop
    // is silent.
    ASSERT_EQ(SPD_set_global_policy_value(Device()->spd, 0, &value, 4), 0u);
    std::size_t up = driver_.Indicated().size();
    EXPECT_EQ(Receive(Frame(kDeviceMac, kGatewayMac, IcmpError(5, 1, 0, 0)), device_), 0u);
    EXPECT_EQ(driver_.Indicated().size() - up, value == 0 ? 0u : 1u) << value;
    EXPECT_TRUE(Audits(Device()).empty()) << "no policy check, so no audit record";
  }
  ExpectEveryGivenPacketBackOnce();
}

TEST(InboundSelectorTest, PortsOnlyForWholeTcpAndUdp) {
  struct Case {
    UCHAR protocol;
    UCHAR fragment_high, fragment_low;
    std::uint32_t presence;
  };
  // 0x07 stands for the two addresses and the protocol, and 0x18 adds the ports; ICMP has 0x80
  // instead. More Fragments alone (0x20) keeps the ports, since the first fragment still holds
  // them. Offset 1 means the data starts 8 bytes into the payload, so there are no ports to read.
  for (const Case& c : {Case{17, 0, 0, 0x1F}, Case{6, 0x20, 0, 0x1F}, Case{6, 0, 1, 0x07}, Case{1, 0, 0, 0x87},
                        Case{50, 0, 0, 0x07}}) {
    Bytes ip = Ip(kDevice, kRemoteHost, c.protocol, {0x12, 0x34, 0x56, 0x78});
    ip[6] = c.fragment_high;
    ip[7] = c.fragment_low;
    Selector selector{};
    // The builder is called directly with no engine, so the result depends only on the header and
    // the payload pointer given here.
    IPSecEngine_build_selector(nullptr, ip.data(), &selector, ip.data() + 20);
    EXPECT_EQ(selector.presence, c.presence) << int{c.protocol};
    EXPECT_EQ(selector.protocol, c.protocol);
    EXPECT_EQ(std::memcmp(selector.source, kDevice.data(), 4), 0);
    EXPECT_EQ(std::memcmp(selector.destination, kRemoteHost.data(), 4), 0);
    if (c.presence & 0x18) {
      // The ports are compared as raw bytes, so the selector keeps them in network order, just as
      // they stand in the packet.
      EXPECT_EQ(std::memcmp(&selector.source_port, ip.data() + 20, 2), 0);
      EXPECT_EQ(std::memcmp(&selector.destination_port, ip.data() + 22, 2), 0);
    }
  }
}

}  // namespace
}  // namespace roadtest
