// The control server driven by a client over TCP, as the IKE service drives it: the version
// handshake, the engine context and its sub-contexts, a protect policy whose first packet raises
// the SA-acquire event, then the SA and the bundle that protect the traffic, which leaves the
// interface driver as ESP; the statistics show it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "kvtp/road/arp.h"
#include "kvtp/engine_fixture.h"
#include "kvtp/rpc/rpc_server.h"
#include "support/control_rpc_client.h"
#include "support/road_driver.h"
#include "support/eventually.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using kvtest::ControlRpcClient;

const UCHAR kDeviceMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kGatewayMac[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
const std::uint8_t kDevice[4] = {192, 168, 1, 10};
const std::uint8_t kGateway[4] = {192, 168, 1, 1};
const std::uint8_t kRemote[4] = {10, 1, 2, 3};
constexpr std::uint32_t kSpi = 0x5001;
constexpr std::uint32_t kNotFound = 0xE0000004u;

template <typename Record>
void PutRecord(Bytes& bytes, const Record& record) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&record);
  bytes.insert(bytes.end(), raw, raw + sizeof record);
}
std::uint64_t Le64(const Bytes& bytes, std::size_t at) {
  std::uint64_t value = 0;
  std::memcpy(&value, bytes.data() + at, 8);
  return value;
}

// An Ethernet frame from the stack: a UDP datagram from the device to the remote host.
Bytes UdpFrame() {
  Bytes frame(14 + 20 + 8 + 32, 0);
  std::memcpy(frame.data(), kGatewayMac, 6);
  std::memcpy(frame.data() + 6, kDeviceMac, 6);
  frame[12] = 0x08;
  std::uint8_t* ip = frame.data() + 14;
  ip[0] = 0x45;
  ip[3] = 60;
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip + 12, kDevice, 4);
  std::memcpy(ip + 16, kRemote, 4);
  std::uint16_t sum = kvroad::IPChecksum(ip, 20);
  ip[10] = static_cast<std::uint8_t>(sum >> 8);
  ip[11] = static_cast<std::uint8_t>(sum);
  ip[20] = 0x30;  // ports 12345 -> 53
  ip[21] = 0x39;
  ip[23] = 53;
  ip[25] = 40;
  return frame;
}

Selector RemoteSubnet() {
  Selector s{};
  s.destination_kind = SELECTOR_SUBNET;
  std::memcpy(s.destination, kRemote, 3);
  std::memset(s.destination_second, 255, 3);
  s.presence = SELECTOR_HAS_DESTINATION;
  return s;
}

SADescription TunnelSa() {
  SADescription d = kvtest::TunnelEspSa(kSpi, kGateway);
  std::memset(d.ipsec.authentication_key, 0x42, 20);
  std::memset(d.ipsec.cipher_key, 0x24, 16);
  return d;
}

class RpcEndToEndTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    driver_.emplace(kDeviceMac);
    ASSERT_TRUE(driver_->ok());
    IPSecEngineContext* engine = driver_->Engine();
    IPSecEngineIPInfo info{};
    std::memcpy(info.address, kDevice, 4);
    info.mask[0] = info.mask[1] = info.mask[2] = 255;
    ASSERT_EQ(IPSecEngine_set_ip_info(engine, &info), 0u);
    addARPEntry(engine->arp, kGateway, kGatewayMac);
    Q2ControlRPC_set_port_for_tests(0);
    ASSERT_EQ(RPCInit(), 0u);
    ASSERT_TRUE(client_.Connect(Q2ControlRPC_port()));
  }
  void TearDown() override {
    client_.Close();
    RPCTerm();
    Q2ControlRPC_set_port_for_tests(kControlRPCPort);
    driver_.reset();
    // A thread of the OS layer frees its argument block just after its routine returns.
    kvtest::Eventually([] { return os_allocation_total() == 0; });
    EngineTest::TearDown();
  }

  // A call that must be answered.
  Bytes Call(std::uint32_t call, const Bytes& input, std::uint32_t max_output = 0x10000) {
    auto reply = client_.Call(call, input, max_output);
    EXPECT_TRUE(reply.has_value()) << "call " << call << " closed the connection";
    return reply.value_or(Bytes{});
  }
  static std::uint32_t Status(const Bytes& reply) { return reply.size() >= 4 ? ControlRpcClient::Le32(reply, 0) : ~0u; }

  // Reads events through call 80 until one of the type comes (others are skipped) or none is left.
  std::optional<Bytes> EventOfType(std::uint32_t events, std::uint32_t type) {
    for (int i = 0; i < 200; ++i) {
      Bytes reply = Call(80, ControlRpcClient::Le32s({events}), 56);
      if (Status(reply) == kNotFound || reply.size() != 56) return std::nullopt;
      if (ControlRpcClient::Le32(reply, 8) == type) return Bytes(reply.begin() + 8, reply.end());
    }
    return std::nullopt;
  }

  std::optional<kvroad::RoadDriver> driver_;
  ControlRpcClient client_;
};

TEST_F(RpcEndToEndTest, ClientInstallsPoliciesAndSasAndSeesProtectedTraffic) {
  ASSERT_TRUE(client_.Handshake());

  // The engine context of the adapter, and its sub-contexts.
  Bytes context = Call(69, ControlRpcClient::Le32s({0}), 228);
  ASSERT_EQ(context.size(), 228u) << ControlRpcClient::Hex(context);
  const std::uint32_t engine = ControlRpcClient::Le32(context, 4);
  EXPECT_EQ(std::memcmp(context.data() + 8, kDevice, 4), 0);
  EXPECT_EQ(Status(Call(69, ControlRpcClient::Le32s({engine}), 228)), kNotFound);
  Bytes subs = Call(64, ControlRpcClient::Le32s({engine}), 24);
  ASSERT_EQ(subs.size(), 24u);
  const std::uint32_t sad = ControlRpcClient::Le32(subs, 4);
  const std::uint32_t spd = ControlRpcClient::Le32(subs, 8);
  const std::uint32_t events = ControlRpcClient::Le32(subs, 20);

  // A protect policy for the remote subnet at the head of the outbound list, without a bundle.
  Bytes policy = ControlRpcClient::Le32s({spd, 1, SPD_OUTBOUND});
  PutRecord(policy, RemoteSubnet());
  for (std::uint32_t word : {SPD_ACTION_PROTECT, 0xABu, 0u}) ControlRpcClient::PutLe32(policy, word);
  Bytes inserted = Call(48, policy, 80);
  ASSERT_EQ(inserted.size(), 80u) << ControlRpcClient::Hex(inserted);
  const std::uint32_t entry = ControlRpcClient::Le32(inserted, 72);
  while (EventOfType(events, ~0u).has_value()) {
  }

  // Its first packet is dropped and asks for an SA.
  const Bytes frame = UdpFrame();
  driver_->Send(frame.data(), static_cast<UINT>(frame.size()));
  EXPECT_TRUE(driver_->Sent().empty());
  std::optional<Bytes> acquire = EventOfType(events, ENGINE_EVENT_SA_ACQUIRE);
  ASSERT_TRUE(acquire.has_value());
  EXPECT_EQ(std::memcmp(acquire->data() + 16, kRemote, 4), 0);
  EXPECT_EQ(std::memcmp(acquire->data() + 20, kDevice, 4), 0);
  EXPECT_EQ(ControlRpcClient::Le32(*acquire, 24), 17u);
  EXPECT_EQ(ControlRpcClient::Le32(*acquire, 32), entry);

  // The negotiated SA, and the bundle that names it.
  Bytes sa = ControlRpcClient::Le32s({sad, 1});
  PutRecord(sa, TunnelSa());
  ControlRpcClient::PutLe32(sa, 0xC0);
  ControlRpcClient::PutLe32(sa, 0);
  Bytes sa_reply = Call(32, sa, 336);
  ASSERT_EQ(sa_reply.size(), 336u) << ControlRpcClient::Hex(sa_reply);
  const std::uint32_t sa_handle = ControlRpcClient::Le32(sa_reply, 328);
  Bytes bundle = ControlRpcClient::Le32s({spd, 1, entry});
  PutRecord(bundle, RemoteSubnet());
  for (std::uint32_t word : {0u, 0xBBu, 1u}) ControlRpcClient::PutLe32(bundle, word);
  PutRecord(bundle, TunnelSa().index);
  ASSERT_EQ(bundle.size(), 72u);
  Bytes bundle_reply = Call(52, bundle, 92);
  ASSERT_EQ(bundle_reply.size(), 92u) << ControlRpcClient::Hex(bundle_reply);
  const std::uint32_t bundle_handle = ControlRpcClient::Le32(bundle_reply, 72);

  // The next packet leaves as ESP to the gateway under the SA.
  driver_->Send(frame.data(), static_cast<UINT>(frame.size()));
  ASSERT_EQ(driver_->Sent().size(), 1u);
  const Bytes& esp = driver_->Sent()[0].bytes;
  ASSERT_GE(esp.size(), 14u + 20 + 8 + 16 + 60);
  EXPECT_EQ(std::memcmp(esp.data(), kGatewayMac, 6), 0);
  const std::uint8_t* outer = esp.data() + 14;
  EXPECT_EQ(outer[9], 50);  // ESP
  EXPECT_EQ(std::memcmp(outer + 12, kDevice, 4), 0);
  EXPECT_EQ(std::memcmp(outer + 16, kGateway, 4), 0);
  EXPECT_EQ(ControlRpcClient::Be32(esp, 14 + 20), kSpi);
  EXPECT_EQ(ControlRpcClient::Be32(esp, 14 + 24), 1u);  // the first sequence number
  // The inner packet is not in the clear.
  EXPECT_EQ(std::search(esp.begin(), esp.end(), frame.begin() + 14, frame.end()), esp.end());
  driver_->Complete();

  // The statistics through call 73, and the SA's counters through a walk, without its keys.
  Bytes statistics = Call(73, ControlRpcClient::Le32s({engine, 2}), 4 + sizeof(IPSecEngineStatistics));
  ASSERT_EQ(statistics.size(), 4 + sizeof(IPSecEngineStatistics));
  EXPECT_EQ(Le64(statistics, 4 + offsetof(IPSecEngineStatistics, counters.outbound_esp)), 1u);
  EXPECT_EQ(Le64(statistics, 4 + offsetof(IPSecEngineStatistics, counters.outbound_bundles_completed)), 1u);
  EXPECT_EQ(Le64(statistics, 4 + offsetof(IPSecEngineStatistics, counters.outbound_sa_missing)), 0u);
  Bytes walked = Call(33, ControlRpcClient::Le32s({sad, 0}), 336);
  ASSERT_EQ(walked.size(), 336u);
  EXPECT_EQ(ControlRpcClient::Le32(walked, 328), sa_handle);
  EXPECT_EQ(Le64(walked, 8 + offsetof(SADEntry, packets_processed)), 1u);
  const std::size_t keys = 8 + offsetof(SADescription, ipsec);
  for (std::size_t at :
       {keys + offsetof(SAProtectionInfo, authentication_key), keys + offsetof(SAProtectionInfo, cipher_key)})
    EXPECT_EQ(std::count(walked.begin() + at, walked.begin() + at + 32, 0), 32);

  // The client gives back what it holds and takes the tunnel down.
  EXPECT_EQ(Call(36, ControlRpcClient::Le32s({sad, sa_handle}), 4), ControlRpcClient::Le32s({0}));
  EXPECT_EQ(Call(55, ControlRpcClient::Le32s({spd, bundle_handle}), 4), ControlRpcClient::Le32s({0}));
  EXPECT_EQ(Call(50, ControlRpcClient::Le32s({spd, entry}), 4), ControlRpcClient::Le32s({0}));
  EXPECT_EQ(Call(35, ControlRpcClient::Le32s({sad, sa_handle}), 4), ControlRpcClient::Le32s({0}));
  EXPECT_EQ(Status(Call(33, ControlRpcClient::Le32s({sad, 0}), 336)), kNotFound);
  EXPECT_EQ(Call(58, ControlRpcClient::Le32s({spd, entry}), 80), ControlRpcClient::Le32s({kNotFound}));
}

// The big-endian form of an ESP SA description and of a subnet selector, written from their
// field lists.
Bytes BeEspDescription(const SADescription& d) {
  Bytes b;
  auto u32 = [&b](std::uint32_t v) { ControlRpcClient::PutBe32(b, v); };
  auto u64 = [&b](std::uint64_t v) { ControlRpcClient::PutBe64(b, v); };
  auto raw = [&b](const void* at, std::size_t n) {
    b.insert(b.end(), static_cast<const std::uint8_t*>(at), static_cast<const std::uint8_t*>(at) + n);
  };
  u32(d.index.spi);
  raw(d.index.destination, 4);
  u32(d.index.sa_type);
  for (std::uint32_t v : {d.flags, d.word16, d.hard_flags}) u32(v);
  for (std::uint64_t v : {d.hard_bytes, d.hard_packets, d.hard_time}) u64(v);
  u32(d.soft_flags);
  for (std::uint64_t v : {d.soft_bytes, d.soft_packets, d.soft_time}) u64(v);
  for (std::uint32_t v : {d.idle_time, d.mode, d.dont_fragment_mode}) u32(v);
  b.push_back(static_cast<std::uint8_t>(d.ipsec.anti_replay));
  for (std::uint32_t v : {d.ipsec.replay_window, d.ipsec.authentication_algorithm, d.ipsec.authentication_key_length})
    u32(v);
  raw(d.ipsec.authentication_key, 32);
  u32(d.ipsec.cipher);
  u32(d.ipsec.cipher_key_length);
  raw(d.ipsec.cipher_key, 32);
  for (std::uint32_t v :
       {d.ipsec.iv_mode, d.ipsec.iv_length, d.ipsec.padding_kind, d.ipsec.extra_padding, d.ipsec.alignment})
    u32(v);
  return b;
}
Bytes BeRemoteSubnet() {
  Bytes b;
  ControlRpcClient::PutBe32(b, SELECTOR_SUBNET);
  b.insert(b.end(), kRemote, kRemote + 3);
  b.insert(b.end(), {0, 255, 255, 255, 0});
  ControlRpcClient::PutBe32(b, 3);  // no source addresses
  ControlRpcClient::PutBe32(b, 0);
  b.insert(b.end(), 4, 0);
  ControlRpcClient::PutBe32(b, SELECTOR_HAS_DESTINATION);
  return b;
}

// The same tunnel set up by a big-endian client: the handles raw, the records in their
// big-endian forms.
TEST_F(RpcEndToEndTest, BigEndianClientInstallsPoliciesAndSasAndSeesProtectedTraffic) {
  ASSERT_TRUE(client_.Connect(Q2ControlRPC_port(), 1));
  ASSERT_TRUE(client_.Handshake());
  auto handles = [](std::initializer_list<std::uint32_t> words) {
    Bytes b;
    for (std::uint32_t w : words) ControlRpcClient::PutHandle(b, w);
    return b;
  };
  auto handle_at = [](const Bytes& bytes, std::size_t at) { return ControlRpcClient::Le32(bytes, at); };

  Bytes context = Call(69, handles({0}), 226);
  ASSERT_EQ(context.size(), 226u) << ControlRpcClient::Hex(context);
  const std::uint32_t engine = handle_at(context, 4);
  EXPECT_EQ(std::memcmp(context.data() + 218, kDevice, 4), 0);  // the address value last
  Bytes subs = Call(64, handles({engine}), 24);
  ASSERT_EQ(subs.size(), 24u);
  const std::uint32_t sad = handle_at(subs, 4);
  const std::uint32_t spd = handle_at(subs, 8);
  const std::uint32_t events = handle_at(subs, 20);

  Bytes policy = handles({spd});
  policy.push_back(1);
  client_.PutWord(policy, SPD_OUTBOUND);
  const Bytes selector = BeRemoteSubnet();
  policy.insert(policy.end(), selector.begin(), selector.end());
  client_.PutWord(policy, SPD_ACTION_PROTECT);
  client_.PutWord(policy, 0xAB);
  ControlRpcClient::PutHandle(policy, 0);
  Bytes inserted = Call(48, policy, 80);
  ASSERT_EQ(inserted.size(), 4u + 28 + 20 + 4) << ControlRpcClient::Hex(inserted);
  const std::uint32_t entry = handle_at(inserted, inserted.size() - 4);
  // Drain the ring, then the first packet asks for an SA: a 36-byte big-endian event reply.
  for (int i = 0; i < 200 && Call(80, handles({events}), 56).size() > 4; ++i) {
  }
  const Bytes frame = UdpFrame();
  driver_->Send(frame.data(), static_cast<UINT>(frame.size()));
  EXPECT_TRUE(driver_->Sent().empty());
  Bytes acquire;
  for (int i = 0; i < 200; ++i) {
    Bytes event = Call(80, handles({events}), 56);
    if (event.size() <= 4) break;
    if (client_.Word32(event, 4) == ENGINE_EVENT_SA_ACQUIRE) {
      acquire = event;
      break;
    }
  }
  ASSERT_EQ(acquire.size(), 36u) << ControlRpcClient::Hex(acquire);
  EXPECT_EQ(std::memcmp(acquire.data() + 16, kRemote, 4), 0);
  EXPECT_EQ(client_.Word32(acquire, 24), 17u);
  EXPECT_EQ(handle_at(acquire, 32), entry);

  Bytes sa = handles({sad});
  sa.push_back(1);
  const Bytes description = BeEspDescription(TunnelSa());
  ASSERT_EQ(description.size(), 193u);
  sa.insert(sa.end(), description.begin(), description.end());
  client_.PutWord(sa, 0xC0);
  ASSERT_EQ(sa.size(), 202u);
  Bytes sa_reply = Call(32, sa, 336);
  ASSERT_EQ(sa_reply.size(), 4u + 193 + 66 + 4) << ControlRpcClient::Hex(sa_reply);
  const std::uint32_t sa_handle = handle_at(sa_reply, sa_reply.size() - 4);

  Bytes bundle = handles({spd});
  bundle.push_back(1);
  ControlRpcClient::PutHandle(bundle, entry);
  bundle.insert(bundle.end(), selector.begin(), selector.end());
  ControlRpcClient::PutHandle(bundle, 0);
  client_.PutWord(bundle, 0xBB);
  client_.PutWord(bundle, 1);
  client_.PutWord(bundle, kSpi);
  bundle.insert(bundle.end(), kGateway, kGateway + 4);
  client_.PutWord(bundle, SA_TYPE_ESP);
  Bytes bundle_reply = Call(52, bundle, 200);
  ASSERT_EQ(bundle_reply.size(), 4u + 28 + 20 + 4 + 12) << ControlRpcClient::Hex(bundle_reply);
  const std::uint32_t bundle_handle = handle_at(bundle_reply, 4 + 28);

  driver_->Send(frame.data(), static_cast<UINT>(frame.size()));
  ASSERT_EQ(driver_->Sent().size(), 1u);
  const Bytes& esp = driver_->Sent()[0].bytes;
  ASSERT_GE(esp.size(), 14u + 20 + 8);
  EXPECT_EQ(esp[14 + 9], 50);
  EXPECT_EQ(ControlRpcClient::Be32(esp, 14 + 20), kSpi);
  driver_->Complete();

  // The statistics in their big-endian form: outbound ESP at reply offset 4 + 344.
  Bytes statistics = Call(73, [&] {
    Bytes b = handles({engine});
    client_.PutWord(b, 2);
    return b;
  }(), 1436);
  ASSERT_EQ(statistics.size(), 1436u);
  EXPECT_EQ(ControlRpcClient::Be64(statistics, 4 + 344), 1u);
  // The SA's packets processed in the walk's tail (after the 193-byte description).
  Bytes walked = Call(33, handles({sad, 0}), 336);
  ASSERT_EQ(walked.size(), sa_reply.size());
  EXPECT_EQ(ControlRpcClient::Be64(walked, 4 + 193 + 24), 1u);

  EXPECT_EQ(Call(36, handles({sad, sa_handle}), 4), Bytes(4, 0));
  EXPECT_EQ(Call(55, handles({spd, bundle_handle}), 4), Bytes(4, 0));
  EXPECT_EQ(Call(50, handles({spd, entry}), 4), Bytes(4, 0));
  EXPECT_EQ(Call(35, handles({sad, sa_handle}), 4), Bytes(4, 0));
  EXPECT_EQ(Call(33, handles({sad, 0}), 336), (Bytes{0xE0, 0, 0, 4}));
  EXPECT_EQ(Call(58, handles({spd, entry}), 80), (Bytes{0xE0, 0, 0, 4}));
}

// A request the handler refuses closes the connection; a bad handle is a 4-byte refusal on an
// open connection.
TEST_F(RpcEndToEndTest, RefusalsOverTheWire) {
  ASSERT_TRUE(client_.Handshake());
  EXPECT_EQ(Call(36, ControlRpcClient::Le32s({0x1234, 0x5678}), 4), ControlRpcClient::Le32s({0xE0000005u}));
  Bytes bundle(83, 0);
  bundle[56] = 2;
  ASSERT_TRUE(client_.SendRequest(52, bundle, 200));
  EXPECT_TRUE(client_.ClosedByServer());
}

}  // namespace
