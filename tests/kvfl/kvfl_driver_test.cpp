// kvfl under the host's intermediate-driver side: binding with the registry work and the rebind,
// the three receive roads and the send road with every packet back to its owner, the request
// relay with power and media status, unbind and halt, and the engine binding.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "coredll/registry.h"
#include "kvfl/kvfl_driver.h"
#include "kvfw/filter/packet_filter.h"
#include "support/temporary_device_root.h"
#include "tests/kvfw/registry_key.h"
#include "tests/kvfw/rule_oracle.h"
#include "tools/kvdevhost/im_host.h"
#include "support/eventually.h"

namespace kvtest {
namespace {

using kvdevhost::ImHost;

// The value's strings joined by '|', or "-" when it is missing.
std::string Value(const std::u16string& path, const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return "no key";
  BYTE data[512] = {};
  DWORD size = sizeof data;
  DWORD type = 0;
  const LONG read = RegQueryValueExW(key, name, nullptr, &type, data, &size);
  RegCloseKey(key);
  if (read != ERROR_SUCCESS) return "-";
  if (type == REG_DWORD) return std::to_string(*reinterpret_cast<DWORD*>(data));
  std::string out;
  for (DWORD i = 0; i + 1 < size; i += 2) out.push_back(data[i] == 0 ? '|' : static_cast<char>(data[i]));
  while (!out.empty() && out.back() == '|') out.pop_back();
  return out;
}

ImHost::Frame UdpFrame(std::size_t payload, const std::uint8_t mac[6]) {
  FrameSpec spec{"", 17, {10, 0, 0, 1}, {10, 0, 0, 2}, 500, 500};
  ImHost::Frame frame = Frame(spec);
  std::memcpy(frame.data(), mac, 6);
  frame.resize(frame.size() + payload);
  for (std::size_t i = 0; i < payload; ++i) frame[frame.size() - payload + i] = static_cast<std::uint8_t>(i * 7 + 1);
  return frame;
}

class KvFlDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    coredll::UseInMemoryRegistry();
    kvfw::testing::ResetFilter();
    Key(u"Comm\\KVFL\\Parms", nullptr, u"");
    registry_path_text_ = u"Comm\\KVFL";
    NdisInitUnicodeString(&registry_path_, reinterpret_cast<const WCHAR*>(registry_path_text_.c_str()));
  }
  void TearDown() override {
    host_.reset();
    kvfw::testing::ResetFilter();
  }
  void Load() {
    host_ = std::make_unique<ImHost>();
    ASSERT_EQ(DriverEntry(host_->DriverObject(), &registry_path_), NDIS_STATUS_SUCCESS);
    const std::uint32_t permit_all = 3;
    ASSERT_TRUE(kvfw::ImDriver_XnfIOControl(kvfw::XNF_IOCTL_SET_PROFILE, reinterpret_cast<const BYTE*>(&permit_all),
                                            4, 0));
  }
  // An adapter set up before (its virtual adapter's key there): it binds at the first offer.
  int BoundAdapter(ImHost::AdapterConfig config) {
    Key(u"Comm\\" + config.name + u"\\Parms", u"UpperBind", u"KVFL");
    Key(u"Comm\\KVFL\\" + config.name + u"\\Parms", u"UpperBind", u"TCPIP");
    config.on_send = [this](const ImHost::Frame& frame) { wire_.push_back(frame); };
    const int index = host_->AddAdapter(config);
    EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(host_->StackBound(index));
    return index;
  }
  kvfw::ImAdapter* Bound() { return kvfl::testing::Adapters(); }
  // The lower adapter below D0 leaves the virtual miniport standing by until the stack tells it
  // a lower state and then D0 again.
  void ClearStandingBy(int index) {
    ULONG state = NdisDeviceStateD3;
    EXPECT_EQ(host_->StackSet(index, OID_PNP_SET_POWER, &state, 4), NDIS_STATUS_SUCCESS);
    state = NdisDeviceStateD0;
    EXPECT_EQ(host_->StackSet(index, OID_PNP_SET_POWER, &state, 4), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(Bound()->standing_by.load());
  }
  // Every pool of the binding is full again: no packet of the driver's is out.
  void ExpectPoolsFull(const char* when) {
    kvfw::ImAdapter* adapter = Bound();
    ASSERT_NE(adapter, nullptr) << when;
    const char* names[] = {"send", "indicate", "engine", "receive"};
    int i = 0;
    for (NDIS_HANDLE pool : {adapter->send_pool, adapter->indicate_pool, adapter->engine_pool, adapter->receive_pool})
      EXPECT_EQ(NdisPacketPoolUsage(pool), 0u) << when << ": " << names[i++] << " pool";
    for (NDIS_HANDLE pool : {adapter->send_buffer_pool, adapter->engine_buffer_pool, adapter->receive_buffer_pool})
      EXPECT_EQ(ndis::BufferPoolUsage(pool), 0u) << when;
    EXPECT_EQ(host_->AdapterPacketsOut(), 0u) << when;
    EXPECT_EQ(host_->StackSendsOut(), 0u) << when;
  }

  TemporaryDeviceRoot root_;
  std::u16string registry_path_text_;
  NDIS_STRING registry_path_{};
  std::unique_ptr<ImHost> host_;
  std::vector<ImHost::Frame> wire_;
};

// The first offer rewrites the registry and is refused; the rebind a second later binds, and the
// stack then sits on the virtual adapter only.
TEST_F(KvFlDriverTest, FirstOfferRefusedThenRebindAtLeastOneSecondLater) {
  struct Case {
    const char* name;
    const char16_t* value;  // the adapter's upper-binding value, or none
    std::string moved;      // what the virtual adapter's key holds afterwards
  };
  const Case cases[] = {{"UpperBind", u"UpperBind", "TCPIP"},
                        {"ProtocolsToBindTo", u"ProtocolsToBindTo", "TCPIP"},
                        {"neither", nullptr, "-"}};
  for (const Case& c : cases) {
    coredll::UseInMemoryRegistry();
    Key(u"Comm\\KVFL\\Parms", nullptr, u"");
    kvfw::testing::ResetFilter();
    Load();
    Key(u"Comm\\NE20001\\Parms", c.value, u"TCPIP");
    ImHost::AdapterConfig config;
    config.name = u"NE20001";
    const auto offered = std::chrono::steady_clock::now();
    const int index = host_->AddAdapter(config);
    EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_NOT_ACCEPTED) << c.name;
    EXPECT_FALSE(host_->VirtualUp(index)) << c.name;
    const char16_t* keyword = c.value != nullptr ? c.value : u"UpperBind";
    EXPECT_EQ(Value(u"Comm\\NE20001\\Parms", keyword), "KVFL") << c.name;
    EXPECT_EQ(Value(u"Comm\\KVFL\\NE20001\\Parms", keyword), c.moved) << c.name;
    EXPECT_EQ(Value(u"Comm\\KVFL\\NE20001\\Parms", u"BusNumber"), "0") << c.name;
    EXPECT_EQ(Value(u"Comm\\KVFL\\NE20001\\Parms", u"BusType"), "0") << c.name;
    while (host_->RebindsDone() == 0 && std::chrono::steady_clock::now() - offered < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The rebind timer counts whole milliseconds from when it was armed, so it may fire up to one
    // millisecond before a full second of this clock.
    EXPECT_GE(std::chrono::steady_clock::now() - offered, std::chrono::milliseconds(999)) << c.name;
    EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_TRUE(host_->VirtualUp(index)) << c.name;
    EXPECT_FALSE(host_->StackBoundDirectly(index)) << c.name;
    EXPECT_TRUE(host_->StackBound(index)) << c.name;
    host_->Unload();
    EXPECT_EQ(Bound(), nullptr) << c.name;
    host_.reset();
  }
}

TEST_F(KvFlDriverTest, RefusedAdaptersAndAMissingParametersKey) {
  Load();
  for (const char16_t* name : {u"PPTP1", u"WWAN1", u"RNDISFN1", u"ASYNCMAC1", u"KVFL\\NE20001", u"L2TP2"}) {
    ImHost::AdapterConfig config;
    config.name = name;
    host_->AddAdapter(config);
    EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(Value(u"Comm\\KVFL\\" + std::u16string(name) + u"\\Parms", u"BusType"), "no key");
  }
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Comm\\KVFL");
  ImHost::AdapterConfig config;
  config.name = u"NE20002";
  host_->AddAdapter(config);
  EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(Value(u"Comm\\KVFL\\NE20002\\Parms", u"BusType"), "no key");
}

// An adapter of a medium kvfl does not open is not bound; one whose virtual miniport cannot take
// its medium is given back whole.
TEST_F(KvFlDriverTest, AdapterOfAnotherMediumIsNotBound) {
  Load();
  ImHost::AdapterConfig config;
  config.name = u"TOKEN1";
  config.medium = NdisMediumWan;  // not in kvfl's list
  Key(u"Comm\\TOKEN1\\Parms", u"UpperBind", u"KVFL");
  Key(u"Comm\\KVFL\\TOKEN1\\Parms", u"UpperBind", u"TCPIP");
  const int index = host_->AddAdapter(config);
  EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_UNSUPPORTED_MEDIA);
  EXPECT_FALSE(host_->DriverBound(index));
  // An FDDI adapter opens, but the virtual miniport is offered no FDDI medium: its initialize
  // fails and the bind gives everything back.
  ImHost::AdapterConfig fddi;
  fddi.name = u"FDDI1";
  fddi.medium = NdisMediumFddi;
  Key(u"Comm\\FDDI1\\Parms", u"UpperBind", u"KVFL");
  Key(u"Comm\\KVFL\\FDDI1\\Parms", u"UpperBind", u"TCPIP");
  const std::size_t before = ndis::MemoryInUse();
  const int second = host_->AddAdapter(fddi);
  EXPECT_EQ(host_->LastBindStatus(), NDIS_STATUS_UNSUPPORTED_MEDIA);
  EXPECT_FALSE(host_->DriverBound(second));
  EXPECT_FALSE(host_->VirtualUp(second));
  EXPECT_EQ(Bound(), nullptr);
  EXPECT_EQ(ndis::MemoryInUse(), before);
}

// A powered wireless adapter gets the registry's wireless flag; its WZC values follow the
// virtual adapter's name on the first offer and come back at halt.
TEST_F(KvFlDriverTest, WirelessFlagAndWzcValues) {
  Load();
  const std::u16string wzc = u"SOFTWARE\\Microsoft\\WZCSVC\\Parameters\\Interfaces\\";
  Key(wzc + u"WL1", u"SSID", u"corp");
  coredll::SetDevicePower(u"{98C5250D-C29A-4985-AE5F-AFE5367E5006}\\WL1", 0);
  Key(u"Comm\\WL1\\Parms", u"UpperBind", u"TCPIP");
  Key(u"Comm\\NE20001\\Parms", u"UpperBind", u"TCPIP");
  ImHost::AdapterConfig wireless;
  wireless.name = u"WL1";
  wireless.answers_physical_medium = true;
  wireless.physical_medium = NdisPhysicalMediumWirelessLan;
  host_->AddAdapter(wireless);
  EXPECT_EQ(Value(wzc + u"KVFL\\WL1", u"SSID"), "corp");
  ImHost::AdapterConfig wired;
  wired.name = u"NE20001";
  wired.answers_physical_medium = true;
  host_->AddAdapter(wired);
  // The bind that follows the rebind sets the flag.
  kvtest::Eventually([&] { return host_->RebindsDone() >= 2; });
  EXPECT_EQ(Value(u"Comm\\WL1", u"Wireless"), "1");
  EXPECT_EQ(Value(u"Comm\\NE20001", u"Wireless"), "-");
  Key(wzc + u"KVFL\\WL1", u"SSID", u"changed");
  host_->Unload();
  EXPECT_EQ(Value(wzc + u"WL1", u"SSID"), "changed");
  coredll::SetDevicePower(u"{98C5250D-C29A-4985-AE5F-AFE5367E5006}\\WL1", -2);
}

struct RoadCase {
  const char* name;
  ImHost::Road road;
  ULONG mac_options;
  UINT lookahead;
  KvFl_PacketKind handed;     // what the engine was handed (seen as what goes up unchanged)
  KvFl_PacketKind indicated;  // what the stack is indicated
};

TEST_F(KvFlDriverTest, ReceiveRoadsBringTheWholeFrameUpAndEveryPacketBack) {
  Load();
  const RoadCase cases[] = {
      {"receive packet", ImHost::Road::Packet, 1, 0, KvFl_PacketKind::Foreign, KvFl_PacketKind::IndicateWrapper},
      {"receive packet marked resources", ImHost::Road::PacketResources, 1, 0, KvFl_PacketKind::Foreign,
       KvFl_PacketKind::IndicateWrapper},
      {"indicated packet", ImHost::Road::IndicatedPacket, 1, 0, KvFl_PacketKind::ReceiveWrapper,
       KvFl_PacketKind::ReceiveWrapper},
      {"whole lookahead, copied", ImHost::Road::Lookahead, 0, 0, KvFl_PacketKind::WholeCopy, KvFl_PacketKind::WholeCopy},
      {"whole lookahead, in place", ImHost::Road::Lookahead, 1, 0, KvFl_PacketKind::Other, KvFl_PacketKind::Other},
      {"short lookahead", ImHost::Road::ShortLookahead, 1, 40, KvFl_PacketKind::WholeCopy, KvFl_PacketKind::WholeCopy},
  };
  ImHost::AdapterConfig config;
  config.name = u"NE20001";
  config.mac_options = 0;
  const int index = BoundAdapter(config);
  kvfw::ImAdapter* adapter = Bound();
  for (const RoadCase& c : cases) {
    adapter->mac_options = c.mac_options;
    std::vector<ImHost::Frame> up;
    std::vector<KvFl_PacketKind> kinds;
    std::vector<KvFl_PacketKind> transfer_kinds;
    host_->on_stack_receive = [&](int, const ImHost::Frame& frame) { up.push_back(frame); };
    host_->on_stack_packet = [&](int, PNDIS_PACKET packet) { kinds.push_back(KvFl_KindOf(adapter, packet)); };
    host_->on_transfer = [&](PNDIS_PACKET packet) { transfer_kinds.push_back(KvFl_KindOf(adapter, packet)); };
    host_->stack_holds = true;
    const ImHost::Frame frame = UdpFrame(300, config.mac);
    host_->Receive(index, frame, c.road, c.lookahead);
    ASSERT_EQ(up.size(), 1u) << c.name;
    EXPECT_EQ(up[0], frame) << c.name;
    ASSERT_EQ(kinds.size(), 1u) << c.name;
    EXPECT_EQ(kinds[0], c.indicated) << c.name;
    if (c.road == ImHost::Road::ShortLookahead) {
      ASSERT_EQ(transfer_kinds.size(), 1u);
      EXPECT_EQ(transfer_kinds[0], KvFl_PacketKind::TransferCopy);
    }
    host_->ReturnHeld();
    ExpectPoolsFull(c.name);
  }
  EXPECT_EQ(ndis::BufferPoolUsage(adapter->receive_buffer_pool), 0u);
}

// A packet its adapter marks resources is only lent for the indication: the receive-packet
// handler never reports it kept, and everything it took for it is back when it returns.
TEST_F(KvFlDriverTest, APacketLentWithResourcesIsNeverKept) {
  Load();
  ImHost::AdapterConfig config;
  config.name = u"NE20001";
  BoundAdapter(config);
  kvfw::ImAdapter* adapter = Bound();
  host_->stack_holds = false;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NDIS_HANDLE packets = nullptr;
  NDIS_HANDLE buffers = nullptr;
  NdisAllocatePacketPool(&status, &packets, 1, 16);
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  NdisAllocateBufferPool(&status, &buffers, 1);
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  ImHost::Frame frame = UdpFrame(300, config.mac);
  PNDIS_PACKET packet = nullptr;
  NdisAllocatePacket(&status, &packet, packets);
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  PNDIS_BUFFER buffer = nullptr;
  NdisAllocateBuffer(&status, &buffer, buffers, frame.data(), static_cast<UINT>(frame.size()));
  ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
  NdisChainBufferAtBack(packet, buffer);
  NDIS_SET_PACKET_HEADER_SIZE(packet, 14);
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_RESOURCES);
  std::size_t up = 0;
  host_->on_stack_receive = [&](int, const ImHost::Frame& got) { up += got == frame ? 1 : 0; };
  EXPECT_EQ(KvFl_ReceivePacket(adapter, packet), 0);
  EXPECT_EQ(up, 1u);
  ExpectPoolsFull("after the lent packet");
  NdisUnchainBufferAtFront(packet, &buffer);
  NdisFreeBuffer(buffer);
  NdisFreePacket(packet);
  NdisFreeBufferPool(buffers);
  NdisFreePacketPool(packets);
}

// The stack's frames pass down unfiltered as light wrappers and every packet completes.
TEST_F(KvFlDriverTest, SendRoadWrapsAndCompletesEveryPacket) {
  Load();
  ImHost::AdapterConfig config;
  config.name = u"NE20001";
  const int index = BoundAdapter(config);
  const std::uint32_t deny_all = 0;
  kvfw::ImDriver_XnfIOControl(kvfw::XNF_IOCTL_SET_PROFILE, reinterpret_cast<const BYTE*>(&deny_all), 4, 0);
  std::vector<ImHost::Frame> sent;
  for (std::size_t payload : {0u, 100u, 1400u}) {
    const ImHost::Frame frame = UdpFrame(payload, config.mac);
    EXPECT_EQ(host_->StackSend(index, frame), NDIS_STATUS_PENDING);
    sent.push_back(frame);
  }
  EXPECT_EQ(wire_, sent);
  ExpectPoolsFull("after the sends");
  // Received traffic is filtered: profile 0 blocks every road, ARP still passes.
  std::size_t up = 0;
  host_->on_stack_receive = [&](int, const ImHost::Frame&) { ++up; };
  for (ImHost::Road road : {ImHost::Road::Packet, ImHost::Road::IndicatedPacket, ImHost::Road::Lookahead})
    host_->Receive(index, UdpFrame(10, config.mac), road);
  EXPECT_EQ(up, 0u);
  ImHost::Frame arp = UdpFrame(10, config.mac);
  arp[12] = 0x08;
  arp[13] = 0x06;
  host_->Receive(index, arp, ImHost::Road::Packet);
  EXPECT_EQ(up, 1u);
  ExpectPoolsFull("after the receives");
}

TEST_F(KvFlDriverTest, RequestRelayPowerAndMediaStatus) {
  Load();
  ImHost::AdapterConfig config;
  config.name = u"NE20001";
  config.mac_options = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_NO_LOOPBACK;
  const int index = BoundAdapter(config);
  kvfw::ImAdapter* adapter = Bound();
  ULONG value = 0;
  struct Local {
    NDIS_OID oid;
    NDIS_STATUS status;
  };
  for (const Local& l : {Local{OID_PNP_CAPABILITIES, NDIS_STATUS_NOT_SUPPORTED},
                         Local{OID_GEN_SUPPORTED_GUIDS, NDIS_STATUS_NOT_SUPPORTED},
                         Local{OID_TCP_TASK_OFFLOAD, NDIS_STATUS_NOT_SUPPORTED}, Local{OID_PNP_QUERY_POWER, 0}})
    EXPECT_EQ(host_->StackQuery(index, l.oid, &value, 4), l.status) << std::hex << l.oid;
  // Relayed: the MAC options reach the stack without the no-loopback bit.
  ULONG written = 0;
  EXPECT_EQ(host_->StackQuery(index, OID_GEN_MAC_OPTIONS, &value, 4, &written), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA);
  EXPECT_EQ(written, 4u);
  std::uint8_t mac[6] = {};
  EXPECT_EQ(host_->StackQuery(index, OID_802_3_CURRENT_ADDRESS, mac, 6), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(mac, config.mac, 6), 0);
  EXPECT_EQ(host_->StackSet(index, 0x0001010Eu, &value, 4), NDIS_STATUS_SUCCESS);  // the packet filter

  // The lower adapter in D3 holds the relay back; D0 sends it and it completes.
  ULONG d3 = NdisDeviceStateD3;
  ULONG d0 = NdisDeviceStateD0;
  NET_PNP_EVENT down{NetEventSetPower, &d3, 4};
  NET_PNP_EVENT up{NetEventSetPower, &d0, 4};
  EXPECT_EQ(kvfw::ImDriver_SetLowerPower(adapter, &down), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host_->StackQueryStart(index, OID_GEN_MAC_OPTIONS, &value, 4), NDIS_STATUS_FAILURE);  // standing by
  ClearStandingBy(index);
  value = 0;
  EXPECT_EQ(host_->StackQueryStart(index, OID_GEN_MAC_OPTIONS, &value, 4), NDIS_STATUS_PENDING);
  EXPECT_FALSE(host_->StackQueryDone(index, nullptr));
  EXPECT_TRUE(adapter->request_deferred.load());
  // A further Dx leaves the relay deferred and returns.
  ULONG d2 = NdisDeviceStateD2;
  NET_PNP_EVENT lower{NetEventSetPower, &d2, 4};
  EXPECT_EQ(kvfw::ImDriver_SetLowerPower(adapter, &lower), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(host_->StackQueryDone(index, nullptr));
  EXPECT_EQ(kvfw::ImDriver_SetLowerPower(adapter, &up), NDIS_STATUS_SUCCESS);
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  EXPECT_TRUE(host_->StackQueryDone(index, &status));
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(value, NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA);

  // kvfl answers the adapter's set-power events as not supported; D0 rebinds the stack.
  EXPECT_EQ(host_->SetAdapterPower(index, NdisDeviceStateD3), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(adapter->lower_power.load(), ULONG{NdisDeviceStateD0});
  EXPECT_EQ(host_->StackRebinds(), 0u);
  EXPECT_EQ(host_->SetAdapterPower(index, NdisDeviceStateD0), NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(host_->StackRebinds(), 1u);

  // The virtual miniport's own power: D3, then D2 fails; a media change while down is told on D0.
  ULONG state = NdisDeviceStateD3;
  EXPECT_EQ(host_->StackSet(index, OID_PNP_SET_POWER, &state, 2), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(host_->StackSet(index, OID_PNP_SET_POWER, &state, 4), NDIS_STATUS_SUCCESS);
  state = NdisDeviceStateD2;
  EXPECT_EQ(host_->StackSet(index, OID_PNP_SET_POWER, &state, 4), NDIS_STATUS_FAILURE);
  EXPECT_EQ(host_->StackQuery(index, OID_GEN_MAC_OPTIONS, &value, 4), NDIS_STATUS_FAILURE);
  host_->AdapterStatus(index, NDIS_STATUS_MEDIA_DISCONNECT);
  EXPECT_TRUE(host_->StackStatuses(index).empty());
  state = NdisDeviceStateD0;
  EXPECT_EQ(host_->StackSet(index, OID_PNP_SET_POWER, &state, 4), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host_->StackStatuses(index), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_DISCONNECT});
  host_->AdapterStatus(index, NDIS_STATUS_MEDIA_CONNECT);
  EXPECT_EQ(host_->StackStatuses(index).size(), 2u);
}

// Unbinding with a relay deferred completes it with a failure; halting closes the binding and
// gives back the engine context and the pools.
TEST_F(KvFlDriverTest, UnbindCompletesADeferredRelayAndHaltsTheInstance) {
  Load();
  ImHost::AdapterConfig config;
  config.name = u"NE20001";
  config.pend_opens = true;
  const int index = BoundAdapter(config);
  kvfw::ImAdapter* adapter = Bound();
  ULONG d3 = NdisDeviceStateD3;
  NET_PNP_EVENT down{NetEventSetPower, &d3, 4};
  kvfw::ImDriver_SetLowerPower(adapter, &down);
  ClearStandingBy(index);
  ULONG value = 0;
  ASSERT_EQ(host_->StackQueryStart(index, OID_GEN_MAC_OPTIONS, &value, 4), NDIS_STATUS_PENDING);
  NDIS_STRING name;
  std::u16string text = u"NE20001";
  NdisInitUnicodeString(&name, reinterpret_cast<const WCHAR*>(text.c_str()));
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NdisUnbindProtocolsFromAdapter(&status, &name);
  EXPECT_EQ(host_->LateCompletions(), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
  EXPECT_FALSE(host_->VirtualUp(index));
  EXPECT_FALSE(host_->DriverBound(index));
  EXPECT_EQ(Bound(), nullptr);
}

TEST_F(KvFlDriverTest, EngineBinding) {
  struct Case {
    const char* name;
    std::string dll;  // empty: no "Comm\KVIPSEC"
    NDIS_STATUS entry;
    UINT reserved;
  };
  const Case cases[] = {
      {"no engine installed", "", NDIS_STATUS_SUCCESS, 0},
      {"a library that is not there", "/nonexistent/libkvtp.so", NDIS_STATUS_SUCCESS, 0},
      {"a library without the export", KVFW_LIBRARY_PATH, NDIS_STATUS_NOT_SUPPORTED, 0},
      {"the engine", KVTP_LIBRARY_PATH, NDIS_STATUS_SUCCESS, 8},
  };
  for (const Case& c : cases) {
    coredll::UseInMemoryRegistry();
    kvfw::testing::ResetFilter();
    Key(u"Comm\\KVFL\\Parms", nullptr, u"");
    if (!c.dll.empty()) {
      HKEY key = nullptr;
      RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVIPSEC", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
      const std::u16string dll(c.dll.begin(), c.dll.end());
      RegSetValueExW(key, u"Dll", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                     static_cast<DWORD>((dll.size() + 1) * 2));
      RegCloseKey(key);
    }
    host_ = std::make_unique<ImHost>();
    EXPECT_EQ(DriverEntry(host_->DriverObject(), &registry_path_), c.entry) << c.name;
    if (c.entry == NDIS_STATUS_SUCCESS) {
      EXPECT_EQ(kvfw::ImDriver().reserved_size, c.reserved) << c.name;
      ImHost::AdapterConfig config;
      config.name = u"NE20001";
      const std::uint32_t permit_all = 3;
      kvfw::ImDriver_XnfIOControl(2, reinterpret_cast<const BYTE*>(&permit_all), 4, 0);
      const int index = BoundAdapter(config);
      EXPECT_NE(Bound()->engine_context, nullptr) << c.name;
      if (c.reserved == 0) {
        // The local table passes every frame through unchanged.
        std::vector<ImHost::Frame> up;
        host_->on_stack_receive = [&](int, const ImHost::Frame& frame) { up.push_back(frame); };
        const ImHost::Frame frame = UdpFrame(20, config.mac);
        host_->Receive(index, frame, ImHost::Road::Packet);
        EXPECT_EQ(up, std::vector<ImHost::Frame>{frame}) << c.name;
        EXPECT_EQ(kvfw::ImDriver_LocalEngineRegister(nullptr, nullptr, nullptr), NDIS_STATUS_FAILURE) << c.name;
      }
      host_->Unload();
      EXPECT_EQ(Bound(), nullptr) << c.name;
    }
    host_.reset();
    // After the unload the local table can be registered again.
    KVIPSecInterfaceDriverDescriptor descriptor{};
    KVIPSecEngineHandle handle = nullptr;
    UINT reserved = 9;
    ASSERT_EQ(kvfw::ImDriver_LocalEngineRegister(&descriptor, &handle, &reserved), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ((*handle)->driver_deregister(handle), 0u);
    int other = 0;
    EXPECT_EQ((*handle)->driver_deregister(reinterpret_cast<KVIPSecEngineHandle>(&other)),
              static_cast<std::uint32_t>(NDIS_STATUS_INVALID_DATA));
  }
}

}  // namespace
}  // namespace kvtest
