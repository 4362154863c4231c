// The virtual WAN miniport under the host's NDISWAN stand-in: its OIDs, its send and receive
// paths, its pools, and the TAPI line that carries the VPN call as the engine starts and releases
// the virtual adapter.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "coredll/registry.h"
#include "engine_fixture.h"
#include "kvtp/engine_context.h"
#include "kvtp/interface_driver.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/device/virtual_adapter.h"
#include "kvtp/device/wan_miniport.h"
#include "road_fixture.h"
#include "support/engine_contexts.h"
#include "tools/kvdevhost/wan_host.h"

namespace {

using roadtest::Bytes;

// Drives the WAN miniport from both of its sides in one process: host_ calls it as the NDIS and
// TAPI layers above would, while the engine context from Virtual() and the callbacks in its driver
// descriptor stand for the engine below. The fixture loads and initialises the driver for each of
// its tests, and Dial brings the line up in the order provider, open, call. Until then a send
// finds no link. What a test claims from the engine or takes from the pools it gives back before
// Halt and Unload, after which no send may be outstanding.
int g_activations = 0;
// Counts each activation, refused ones included, and hands out a marker handle for one key alone.
// The key is turned into a string so that its characters are compared, not the pointer.
HANDLE CountActivation(LPCWSTR key, DWORD /*info*/) {
  ++g_activations;
  return std::u16string(key) == u"Comm\\KVIPSEC" ? reinterpret_cast<HANDLE>(0x1234) : nullptr;
}

// A DHCP discover of the stack, from 0.0.0.0:68 to the broadcast address's port 67.
Bytes DhcpDiscover() {
  // The fixed BOOTP part ends at byte 236 and the cookie fills 236 to 239, so the options start at
  // 240: type 53 with length 1 and value 1 (discover), then the end mark 255. The other fields
  // stay zero.
  Bytes bootp(240 + 4);
  bootp[0] = 1;
  bootp[1] = 1;
  bootp[2] = 6;
  const UCHAR cookie[4] = {99, 130, 83, 99};
  std::memcpy(bootp.data() + 236, cookie, 4);
  bootp[240] = 53;
  bootp[241] = 1;
  bootp[242] = 1;
  bootp[243] = 255;
  // The UDP length covers its own header: 244 + 8 = 252, sent high byte first as 0, 252. A
  // checksum of zero means that none was computed, which IPv4 allows.
  Bytes udp = {0, 68, 0, 67, static_cast<UCHAR>((bootp.size() + 8) >> 8), static_cast<UCHAR>(bootp.size() + 8), 0, 0};
  udp.insert(udp.end(), bootp.begin(), bootp.end());
  return roadtest::Ip({0, 0, 0, 0}, {255, 255, 255, 255}, 17, udp);
}

class WanMiniportTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Initialize fails without its configuration key, so the key has to exist first; the handle is
    // not needed afterwards.
    HKEY key = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Comm\\KVTP\\Parms", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    RegCloseKey(key);
    g_activations = 0;
    // A stream device remembered from an earlier test must be gone, or the count of one activation
    // in the line test would not hold.
    driver_forget_stream_device();
    coredll::SetDeviceManager(CountActivation);
    ASSERT_EQ(DriverEntry(host_.DriverObject(), nullptr), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(host_.Registered());
    ASSERT_EQ(host_.Initialize(u"Comm\\KVTP\\Parms"), NDIS_STATUS_SUCCESS);
  }
  void TearDown() override {
    host_.Halt();
    host_.Unload();
    EXPECT_EQ(host_.SendsOutstanding(), 0u);
    coredll::SetDeviceManager(nullptr);
    driver_forget_stream_device();
    EngineTest::TearDown();
  }
  static IPSecEngineContext* Virtual() { return kvtest::WanContext(); }
  // Dials the line: provider, open, call (line up).
  void Dial() {
    ASSERT_EQ(host_.ProviderInitialize(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host_.Open(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(host_.MakeCall(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(host_.LinkUp());
  }
  std::vector<ULONG> CallStates() {
    std::vector<ULONG> states;
    for (const NDIS_TAPI_EVENT& e : host_.Events())
      if (e.ulMsg == LINE_CALLSTATE) states.push_back(static_cast<ULONG>(e.ulParam1));
    return states;
  }

  kvdevhost::WanHost host_;
};

TEST_F(WanMiniportTest, GeneralOidAnswers) {
  struct Case {
    NDIS_OID oid;
    Bytes answer;
  };
  auto word = [](std::uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
  };
  // The terminating NUL belongs to the answer: 18 characters and one NUL make the 19 bytes.
  const Bytes description(reinterpret_cast<const UCHAR*>("Kestrova IPSEC VPN"),
                          reinterpret_cast<const UCHAR*>("Kestrova IPSEC VPN") + 19);
  const Case cases[] = {
      {0x00010102u, word(0)},     {0x00010103u, word(3)},    {0x00010104u, word(3)},    {0x04010105u, word(3)},
      {0x00010105u, word(1532)},  {0x00010108u, word(1532)}, {0x00010109u, word(1532)}, {0x0001010Au, word(1532)},
      {0x0001010Bu, word(1532)},  {0x0001010Fu, word(1532)}, {0x00010111u, word(1532)}, {0x00010106u, word(1500)},
      {0x00010107u, word(57600)}, {0x0001010Cu, {'V', 'O', 'R', 0}},                    {0x0001010Du, description},
      {0x00010110u, {0x00, 0x04}}, {0x00010113u, word(14)},  {0x04010101u, {0, 2, 0, 0, 0, 0}},
      {0x04010102u, {0, 2, 0, 0, 0, 0}},
  };
  for (const Case& test : cases) {
    // The buffer is larger than the longest answer, 19 bytes, and is cut to the reported length,
    // so an answer of the wrong size fails the comparison just as a wrong value does.
    UCHAR buffer[64] = {};
    ULONG written = 0;
    ULONG needed = 0;
    ASSERT_EQ(host_.Query(test.oid, buffer, sizeof buffer, &written, &needed), NDIS_STATUS_SUCCESS) << std::hex << test.oid;
    EXPECT_EQ(Bytes(buffer, buffer + written), test.answer) << std::hex << test.oid;
  }
  NDIS_WAN_INFO info{};
  ULONG written = 0;
  ULONG needed = 0;
  ASSERT_EQ(host_.Query(0x04010107u, &info, sizeof info, &written, &needed), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(info.MaxFrameSize, 1500u);
  EXPECT_EQ(info.HeaderPadding, 14u);
  EXPECT_EQ(info.FramingBits, 0x80001000u);

  // One byte less than the description takes, so the query is refused and 19 is asked for.
  UCHAR small[18];
  EXPECT_EQ(host_.Query(0x0001010Du, small, sizeof small, &written, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, 19u);
  EXPECT_EQ(host_.Query(0x00020101u, small, sizeof small, &written, &needed), NDIS_STATUS_INVALID_OID);
  // needed still held 19 from the query before, so a sum of zero shows that it was cleared on the
  // refusal.
  EXPECT_EQ(written + needed, 0u);
  EXPECT_EQ(host_.Query(0x07030105u, small, sizeof small, &written, &needed), NDIS_STATUS_INVALID_OID)
      << "a TAPI query the line does not answer";

  // The zeroed record has a null link handle. The length is judged before the contents: four bytes
  // short gives the length error, and only the full size gets as far as the handle.
  NDIS_WAN_SET_LINK_INFO link{};
  ULONG read = 0;
  EXPECT_EQ(host_.Set(0x04010108u, &link, sizeof link - 4, &read, &needed), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(needed, sizeof link);
  EXPECT_EQ(host_.Set(0x04010108u, &link, sizeof link, &read, &needed), NDIS_STATUS_INVALID_DATA) << "null link";
  ULONG lookahead = 100;
  EXPECT_EQ(host_.Set(0x0001010Fu, &lookahead, 4, &read, &needed), NDIS_STATUS_SUCCESS);
}

TEST_F(WanMiniportTest, LineCarriesTheCallWhileTheVirtualAdapterIsStarted) {
  Dial();
  EXPECT_EQ(g_activations, 1) << "provider initialise activates the stream device";
  ASSERT_EQ(host_.ProviderInitialize(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(g_activations, 1) << "only once";
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_PROCEEDING);
  EXPECT_EQ(host_.Open(), NdisStatus(0xC001201Bu)) << "second open";

  FakeDriver lan;
  ASSERT_EQ(lan.Register(), 0u);
  FakeAdapter* physical = lan.AddAdapter(KVIPSEC_MEDIUM_802_3, roadtest::kDeviceMac);
  ASSERT_EQ(lan.CreateContext(physical, KVIPSEC_MEDIUM_802_3, u"eth0"), 0u);
  IPSecEngineContext* claimed = nullptr;
  ASSERT_EQ(IPSecEngine_claim_unused_virtual_adapter(nullptr, &claimed), 0u);
  // The claimed context must be the miniport's own; otherwise starting and releasing it would not
  // move this line's call.
  ASSERT_EQ(claimed, Virtual());
  ASSERT_EQ(VirtualAdapter_bind_to_physical_adapter(claimed, EngineOf(physical->context)), 0u);
  ASSERT_EQ(VirtualAdapter_start(claimed), 0u);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_CONNECTED);
  ASSERT_EQ(VirtualAdapter_release(claimed), 0u);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_DISCONNECTED);
  EXPECT_FALSE(host_.LinkUp()) << "line down with the release";
  // DIALTONE is not among the supported call states, so it is not reported.
  EXPECT_EQ(CallStates(), (std::vector<ULONG>{LINECALLSTATE_DIALING, LINECALLSTATE_PROCEEDING,
                                              LINECALLSTATE_CONNECTED, LINECALLSTATE_DISCONNECTED}));

  // Redial while the engine's last word was a release: the call waits at PROCEEDING. Once the
  // adapter starts again before the call is made, MAKE_CALL connects at once.
  ASSERT_EQ(host_.CloseCall(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(IPSecEngine_claim_unused_virtual_adapter(nullptr, &claimed), 0u);
  ASSERT_EQ(VirtualAdapter_bind_to_physical_adapter(claimed, EngineOf(physical->context)), 0u);
  ASSERT_EQ(VirtualAdapter_start(claimed), 0u);
  ASSERT_EQ(host_.MakeCall(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_CONNECTED);
  // The adapter is still started here: the drop ends the call and takes the link down without the
  // engine's release, which follows only after the line is closed.
  ASSERT_EQ(host_.Drop(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_DISCONNECTED);
  EXPECT_FALSE(host_.LinkUp());
  ASSERT_EQ(host_.Close(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host_.CallState(), LINECALLSTATE_IDLE);
  ASSERT_EQ(VirtualAdapter_release(claimed), 0u);
  lan.Deregister();
}

TEST_F(WanMiniportTest, SendTakesUpTo1532BytesAndFramesGoUpOnlyWithALink) {
  Bytes frame(1532, 0x45);
  EXPECT_EQ(host_.Send(frame.data(), frame.size()), NDIS_STATUS_NOT_ACCEPTED) << "no link yet";
  Dial();
  EXPECT_EQ(host_.Send(frame.data(), frame.size()), NDIS_STATUS_PENDING);
  Bytes too_long(1533, 0x45);
  EXPECT_EQ(host_.Send(too_long.data(), too_long.size()), NDIS_STATUS_FAILURE);
  EXPECT_EQ(host_.Send(frame.data(), 0), NDIS_STATUS_FAILURE);
  EXPECT_EQ(host_.SendsOutstanding(), 0u) << "the engine dropped the frame (no partner) and completed it";

  // A DHCP discover of the stack is answered by the engine's server, up through the link.
  std::vector<Bytes> received;
  host_.SetReceiver([&](const std::uint8_t* block, std::size_t length) { received.emplace_back(block, block + length); });
  Bytes ip = DhcpDiscover();
  EXPECT_EQ(host_.Send(ip.data(), ip.size()), NDIS_STATUS_PENDING);
  // The count is read straight after Send with no wait, so the answer has to come up before Send
  // returns.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0][0], 0x45) << "the block starts with the IP header, the link header left off";
  EXPECT_EQ(received[0][9], 17);

  ASSERT_EQ(host_.Drop(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host_.Send(ip.data(), ip.size()), NDIS_STATUS_NOT_ACCEPTED);
}

// Beyond the frame's length, a send is refused when the frame cannot be wrapped safely: a link
// handle that is not the adapter's line, no WAN packet, or less than the 14 bytes of header room
// in front of the frame that become its Ethernet header.
TEST_F(WanMiniportTest, SendRefusesAFrameItCannotWrapSafely) {
  Dial();
  NDIS_HANDLE adapter = host_.AdapterContext();
  NDIS_HANDLE line = Virtual()->adapter->driver_adapter;
  struct Case {
    const char* name;
    bool own_line;
    bool packet;
    std::size_t room;
    NDIS_STATUS status;
  };
  // Each refused case breaks one condition only, and the last row, which breaks none, shows that
  // 14 bytes are enough.
  const Case cases[] = {{"another link handle", false, true, 14, NDIS_STATUS_FAILURE},
                        {"no WAN packet", true, false, 14, NDIS_STATUS_FAILURE},
                        {"13 bytes of header room", true, true, 13, NDIS_STATUS_FAILURE},
                        {"14 bytes of header room", true, true, 14, NDIS_STATUS_PENDING}};
  for (const Case& c : cases) {
    Bytes storage(14 + 100, 0x45);
    NDIS_WAN_PACKET wan{};
    // The frame begins at offset 14 in every case; only the claimed start of the buffer moves. For
    // a room of 13 it is storage + 1, for 14 it is the start of storage.
    wan.StartBuffer = storage.data() + 14 - c.room;
    wan.CurrentBuffer = storage.data() + 14;
    wan.CurrentLength = 100;
    wan.EndBuffer = storage.data() + storage.size();
    Bytes other_line(64);
    NDIS_HANDLE link = c.own_line ? line : other_line.data();
    EXPECT_EQ(WanMiniport_Send(adapter, link, c.packet ? &wan : nullptr), c.status) << c.name;
    // A header written in front of the frame overwrites storage[0], which was 0x45. The byte must
    // therefore survive exactly when the send is refused.
    EXPECT_EQ(storage[0] == 0x45, c.status != NDIS_STATUS_PENDING) << c.name << ": an Ethernet header only when taken";
    // The frame and the WAN packet are locals of this round, so nothing may still refer to them
    // when it ends.
    EXPECT_EQ(WanMiniport_send_packets_in_use(adapter), 0u) << c.name;
  }
  host_.Drop();
}

TEST_F(WanMiniportTest, EnginePoolExhaustionIsRefusedAndRecovers) {
  InterfaceAdapterContext* adapter = Virtual()->adapter;
  NDIS_HANDLE line = adapter->driver_adapter;
  const KVIPSecInterfaceDriverDescriptor& callbacks = adapter->driver->descriptor;
  std::vector<PNDIS_PACKET> taken;
  for (;;) {
    PNDIS_PACKET packet = nullptr;
    if (callbacks.AllocatePacket(line, &packet) != NDIS_STATUS_SUCCESS) break;
    taken.push_back(packet);
  }
  EXPECT_EQ(taken.size(), 2 * kWanPoolPackets) << "descriptors and overflow descriptors";
  std::vector<PNDIS_BUFFER> buffers;
  for (;;) {
    PNDIS_BUFFER buffer = nullptr;
    if (callbacks.AllocateBuffer(line, 100, &buffer) != NDIS_STATUS_SUCCESS) break;
    buffers.push_back(buffer);
  }
  EXPECT_EQ(buffers.size(), kWanPoolBuffers);
  // With the pools empty a DHCP answer cannot be built: the discover is swallowed, nothing leaks.
  Dial();
  std::size_t received = 0;
  host_.SetReceiver([&](const std::uint8_t*, std::size_t) { ++received; });
  Bytes ip = DhcpDiscover();
  // The send is still reported as taken: the lack of an answer is not passed to the sender as an
  // error.
  EXPECT_EQ(host_.Send(ip.data(), ip.size()), NDIS_STATUS_PENDING);
  EXPECT_EQ(received, 0u);
  for (PNDIS_BUFFER buffer : buffers) callbacks.FreeBuffer(line, buffer);
  for (PNDIS_PACKET packet : taken) callbacks.FreePacket(line, packet);
  EXPECT_EQ(host_.Send(ip.data(), ip.size()), NDIS_STATUS_PENDING);
  // One answer in total, not two: the swallowed discover was not kept for later.
  EXPECT_EQ(received, 1u) << "answered again once the pools are back";
  EXPECT_EQ(callbacks.SendPacket(line, nullptr, nullptr), NDIS_STATUS_NOT_ACCEPTED) << "no adapter below";
  host_.Drop();
}

// Initialize without its configuration key is refused with the error-log entry NDIS keeps.
TEST_F(EngineTest, WanMiniportInitializeWithoutItsConfigurationKey) {
  // A host of its own on the plain engine fixture, since WanMiniportTest would already have
  // initialised an adapter with a key that exists.
  kvdevhost::WanHost host;
  ASSERT_EQ(DriverEntry(host.DriverObject(), nullptr), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(host.Initialize(u"Comm\\Missing\\Parms"), NDIS_STATUS_FAILURE) << "no configuration key";
  auto log = host.ErrorLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0][0], 0xC0001391u);
  EXPECT_EQ(log[0].back(), 395u);
  // No Halt comes before Unload, as no adapter was initialised. The failed attempt must not keep a
  // reference to the engine, which is checked once the driver is gone.
  host.Unload();
  EXPECT_EQ(driver_engine_references(), 0);
}

}  // namespace
