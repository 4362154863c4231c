// A fixture for the packet road with real packets: a fake driver with two Ethernet adapters (the
// device and a gateway), each with its engine context and IP address, builders of IPv4 frames,
// SAs and policies installed straight into the databases, and the events and audit records the
// engines collected.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "engine_fixture.h"
#include "iphlpapi/iphlpapi.h"
#include "kvtp/road/arp.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/engine_context.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/road/superpacket.h"

namespace roadtest {

using Address = std::array<UCHAR, 4>;
using Bytes = std::vector<UCHAR>;

inline const UCHAR kDeviceMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
inline const UCHAR kGatewayMac[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0xAA};
inline const Address kDevice = {192, 168, 1, 10};
inline const Address kGateway = {203, 0, 113, 1};
inline const Address kRemoteHost = {10, 1, 2, 3};

// RFC 1071 over the bytes, as the wire carries it.
inline std::uint16_t Checksum(const UCHAR* bytes, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (n % 2) sum += bytes[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 header (20 bytes) in front of the payload.
inline Bytes Ip(const Address& source, const Address& destination, UCHAR protocol, const Bytes& payload,
                std::uint16_t id = 0x1234, UCHAR ttl = 64, bool dont_fragment = false) {
  Bytes ip(20);
  ip[0] = 0x45;
  std::size_t total = 20 + payload.size();
  ip[2] = static_cast<UCHAR>(total >> 8);
  ip[3] = static_cast<UCHAR>(total);
  ip[4] = static_cast<UCHAR>(id >> 8);
  ip[5] = static_cast<UCHAR>(id);
  ip[6] = dont_fragment ? 0x40 : 0;
  ip[8] = ttl;
  ip[9] = protocol;
  std::copy(source.begin(), source.end(), ip.begin() + 12);
  std::copy(destination.begin(), destination.end(), ip.begin() + 16);
  std::uint16_t sum = Checksum(ip.data(), 20);
  ip[10] = static_cast<UCHAR>(sum >> 8);
  ip[11] = static_cast<UCHAR>(sum);
  ip.insert(ip.end(), payload.begin(), payload.end());
  return ip;
}

// An ICMP echo request with `length` data bytes.
inline Bytes Echo(std::uint16_t sequence, std::size_t length = 56) {
  Bytes icmp(8 + length);
  icmp[0] = 8;
  icmp[4] = 0x42;
  icmp[6] = static_cast<UCHAR>(sequence >> 8);
  icmp[7] = static_cast<UCHAR>(sequence);
  for (std::size_t i = 0; i < length; ++i) icmp[8 + i] = static_cast<UCHAR>(i);
  std::uint16_t sum = Checksum(icmp.data(), icmp.size());
  icmp[2] = static_cast<UCHAR>(sum >> 8);
  icmp[3] = static_cast<UCHAR>(sum);
  return icmp;
}

inline Bytes Ping(const Address& source, const Address& destination, std::uint16_t sequence, std::size_t length = 56,
                  UCHAR ttl = 64) {
  return Ip(source, destination, 1, Echo(sequence, length), static_cast<std::uint16_t>(0x1000 + sequence), ttl);
}

inline Bytes Frame(const UCHAR* destination_mac, const UCHAR* source_mac, const Bytes& ip) {
  Bytes frame(destination_mac, destination_mac + 6);
  frame.insert(frame.end(), source_mac, source_mac + 6);
  frame.push_back(0x08);
  frame.push_back(0x00);
  frame.insert(frame.end(), ip.begin(), ip.end());
  return frame;
}

inline std::uint32_t Be32(const Bytes& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

// ESP with AES-128-CBC and HMAC-SHA1-96 (or the cipher and authentication given), tunnel mode.
inline SADescription EspSa(std::uint32_t spi, const Address& destination, std::uint32_t mode = SA_MODE_TUNNEL,
                           std::uint32_t cipher = 12, std::uint32_t authentication = 3) {
  SADescription d{};
  d.index.spi = spi;
  std::copy(destination.begin(), destination.end(), d.index.destination);
  d.index.sa_type = SA_TYPE_ESP;
  d.mode = mode;
  SAProtectionInfo& p = d.ipsec;
  p.anti_replay = 1;
  p.replay_window = 64;
  p.authentication_algorithm = authentication;
  p.authentication_key_length = authentication == 2 ? 16 : 20;
  for (int i = 0; i < 20; ++i) p.authentication_key[i] = static_cast<UCHAR>(0xA0 + i);
  p.cipher = cipher;
  p.cipher_key_length = cipher == 12 ? 16 : cipher == 3 ? 24 : cipher == 2 ? 8 : 0;
  for (int i = 0; i < 24; ++i) p.cipher_key[i] = static_cast<UCHAR>(0x10 + i);
  p.iv_length = cipher == 12 ? 16 : cipher == 11 ? 0 : 8;
  p.padding_kind = 2;
  p.alignment = cipher == 12 ? 16 : cipher == 11 ? 4 : 8;
  return d;
}

inline SADescription AhSa(std::uint32_t spi, const Address& destination, std::uint32_t mode = SA_MODE_TRANSPORT) {
  SADescription d = EspSa(spi, destination, mode);
  d.index.sa_type = SA_TYPE_AH;
  d.ipsec.cipher = 0;
  d.ipsec.cipher_key_length = 0;
  d.ipsec.iv_length = 0;
  d.ipsec.alignment = 0;
  return d;
}

inline sa_index IndexOf(const SADescription& d) { return d.index; }

class RoadFixture : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_EQ(driver_.Register(), 0u);
    device_ = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kDeviceMac);
    gateway_ = driver_.AddAdapter(KVIPSEC_MEDIUM_802_3, kGatewayMac);
    ASSERT_EQ(driver_.CreateContext(device_, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
    ASSERT_EQ(driver_.CreateContext(gateway_, KVIPSEC_MEDIUM_802_3, u"gw0"), 0u);
    SetAddress(Device(), kDevice);
    SetAddress(Gateway(), kGateway);
    // The device reaches the gateway through its link: a default route, and the gateway's
    // hardware address already learned.
    iphlpapi::CreateIpForwardEntry(&DefaultRoute());
    addARPEntry(Device()->arp, kGateway.data(), kGatewayMac);
    // A new context bypasses everything both ways; the tests install their own policies.
    for (IPSecEngineContext* context : {Device(), Gateway()}) {
      for (std::uint32_t direction : {SPD_INBOUND, SPD_OUTBOUND}) {
        SPDEntry* entry = nullptr;
        while (SPD_enumerate(&entry, context->spd, direction, nullptr) == 0) SPD_delete(context->spd, entry);
      }
    }
    Drain(Device());
    Drain(Gateway());
  }
  void TearDown() override {
    iphlpapi::DeleteIpForwardEntry(&DefaultRoute());
    FinishAll();
    ClearPolicies();
    EXPECT_EQ(driver_.Deregister(), 0u);
    for (PNDIS_PACKET packet : given_) driver_.Free(packet);
    EXPECT_EQ(driver_.PacketsInUse(), 0u) << "a packet of the driver was not freed";
    EXPECT_EQ(driver_.BuffersInUse(), 0u) << "a buffer of the driver was not freed";
    EXPECT_EQ(SuperPacket_live(), 0u) << "a SuperPacket was not freed";
    EngineTest::TearDown();
  }

  static const iphlpapi::MIB_IPFORWARDROW& DefaultRoute() {
    static const iphlpapi::MIB_IPFORWARDROW route = [] {
      iphlpapi::MIB_IPFORWARDROW row{};
      std::memcpy(&row.dwForwardNextHop, kGateway.data(), 4);
      row.dwForwardType = 4;
      return row;
    }();
    return route;
  }

  static void SetAddress(IPSecEngineContext* context, const Address& address) {
    IPSecEngineIPInfo info{};
    std::copy(address.begin(), address.end(), info.address);
    info.mask[0] = info.mask[1] = info.mask[2] = 255;
    ASSERT_EQ(IPSecEngine_set_ip_info(context, &info), 0u);
  }

  IPSecEngineContext* Device() { return EngineOf(device_->context); }
  IPSecEngineContext* Gateway() { return EngineOf(gateway_->context); }

  // The stack sends an IPv4 packet through the device's adapter.
  std::uint32_t Send(const Bytes& ip, FakeAdapter* adapter = nullptr) {
    if (adapter == nullptr) adapter = device_;
    PNDIS_PACKET packet = driver_.MakeFrame(Frame(kGatewayMac, kDeviceMac, ip), {14, 20, static_cast<UINT>(ip.size() - 20)});
    given_.push_back(packet);
    return driver_.Table()->driver_send_from_stack(driver_.Handle(), adapter->context, packet, nullptr);
  }
  // The same with the frame in buffers of the sizes given (they add up to the frame's length).
  std::uint32_t SendFrame(const Bytes& frame, const std::vector<UINT>& pieces) {
    PNDIS_PACKET packet = driver_.MakeFrame(frame, pieces);
    given_.push_back(packet);
    return driver_.Table()->driver_send_from_stack(driver_.Handle(), device_->context, packet, nullptr);
  }
  // A frame arrives at an adapter.
  std::uint32_t Receive(const Bytes& frame, FakeAdapter* adapter) {
    PNDIS_PACKET packet = driver_.MakeFrame(frame);
    given_.push_back(packet);
    return driver_.Table()->driver_receive_from_adapter(driver_.Handle(), adapter->context, packet, nullptr);
  }

  // Completes every packet the engine handed the driver or the stack, once (the adapter named
  // does not matter: both share the driver's pools and callbacks).
  void FinishAll() {
    auto sent = driver_.Sent();
    for (std::size_t i = sends_finished_; i < sent.size(); ++i) {
      driver_.Table()->driver_send_down_complete(driver_.Handle(), device_->context, sent[i].packet,
                                                 NDIS_STATUS_SUCCESS);
    }
    sends_finished_ = sent.size();
    auto up = driver_.Indicated();
    for (std::size_t i = indications_finished_; i < up.size(); ++i) {
      driver_.Table()->driver_indicate_receive_complete(driver_.Handle(), device_->context, up[i].packet);
    }
    indications_finished_ = up.size();
  }
  // How often each given packet came back (completed or returned).
  std::map<PNDIS_PACKET, int> Comebacks() {
    std::map<PNDIS_PACKET, int> counts;
    auto completed = driver_.Completed();
    auto returned = driver_.Returned();
    for (std::size_t i = completed_mark_; i < completed.size(); ++i) ++counts[completed[i].packet];
    for (std::size_t i = returned_mark_; i < returned.size(); ++i) ++counts[returned[i]];
    return counts;
  }
  // Frees the given packets so far (their pool slots are reused from here on, so the count of
  // comebacks starts again).
  void ReleaseGiven() {
    FinishAll();
    for (PNDIS_PACKET packet : given_) driver_.Free(packet);
    given_.clear();
    completed_mark_ = driver_.Completed().size();
    returned_mark_ = driver_.Returned().size();
  }
  void ExpectEveryGivenPacketBackOnce() {
    FinishAll();
    auto counts = Comebacks();
    for (PNDIS_PACKET packet : given_) EXPECT_EQ(counts[packet], 1) << "a given packet came back " << counts[packet];
  }

  std::vector<EngineEvent> Events(IPSecEngineContext* context) {
    std::vector<EngineEvent> events;
    EngineEvent event{};
    while (EventEngine_get_next_event(context->events, &event) == 0)
      if (event.type != ENGINE_EVENT_AUDIT) events.push_back(event);
    return events;
  }
  static std::vector<std::uint32_t> Types(const std::vector<EngineEvent>& events) {
    std::vector<std::uint32_t> types;
    for (auto& event : events) types.push_back(event.type);
    return types;
  }
  std::vector<AuditRecord> Audits(IPSecEngineContext* context) {
    std::vector<AuditRecord> records;
    AuditRecord record{};
    while (AuditEngine_fetch_next_entry(context->audit, &record) == 0) records.push_back(record);
    return records;
  }
  void Drain(IPSecEngineContext* context) {
    Events(context);
    Audits(context);
  }

  static Selector Any() { return Selector{}; }
  // A policy entry of the direction with the action; with references, one bundle of them.
  SPDEntry* Policy(IPSecEngineContext* context, std::uint32_t direction, std::uint32_t action,
                   const std::vector<sa_index>& references = {}, bool bundle = true, SABundleEntry** made = nullptr) {
    Selector any = Any();
    SPDEntry* entry = nullptr;
    EXPECT_EQ(SPD_insert(context->spd, direction, &any, action, 7, nullptr, &entry), 0u);
    if (action == SPD_ACTION_PROTECT && bundle) {
      SABundleEntry* b = nullptr;
      EXPECT_EQ(SABundle_insert(context->spd, entry, &any, references.data(),
                                static_cast<std::uint32_t>(references.size()), 8, nullptr, &b),
                0u);
      if (made != nullptr) *made = b;
      else SABundleEntry_release(context->spd, b);
    }
    entries_.push_back({context, entry});
    return entry;
  }
  void ClearPolicies() {
    for (auto& [context, entry] : entries_) SPD_delete(context->spd, entry);
    entries_.clear();
  }
  static void Sa(IPSecEngineContext* context, const SADescription& d) {
    ASSERT_EQ(SAD_insert_sa(context->sad, &d, 9, nullptr), 0u);
  }

  FakeDriver driver_{256, 1024};
  FakeAdapter* device_ = nullptr;
  FakeAdapter* gateway_ = nullptr;
  std::vector<PNDIS_PACKET> given_;
  std::vector<std::pair<IPSecEngineContext*, SPDEntry*>> entries_;

 protected:
  // Frames the driver or the stack refused are not theirs to complete.
  void ForgetRefused() {
    sends_finished_ = driver_.Sent().size();
    indications_finished_ = driver_.Indicated().size();
  }

  std::size_t completed_mark_ = 0;
  std::size_t returned_mark_ = 0;
  std::size_t sends_finished_ = 0;
  std::size_t indications_finished_ = 0;
};

}  // namespace roadtest
