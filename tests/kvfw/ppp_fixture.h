// kvfw bound to the simulated ASYNCMAC adapter under the host's intermediate-driver side, with the
// RAS stand-in (WanHost) as NDISWAN above its virtual miniport, and an engine that records what
// reaches it before passing it on through the local pass-through table.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "coredll/registry.h"
#include "kvfw/filter/packet_filter.h"
#include "kvfw/kvfw_driver.h"
#include "ndis/asyncmac.h"
#include "support/temporary_device_root.h"
#include "tests/kvfw/registry_key.h"
#include "tools/kvdevhost/im_host.h"
#include "tools/kvdevhost/wan_host.h"

namespace kvtest {

using Bytes = std::vector<UCHAR>;

// Flattens the packet's buffer chain, from Private.Head along Next, into one vector, so that a
// frame split over several buffers compares as a single run of bytes. A packet without buffers
// gives an empty vector.
inline Bytes PacketBytes(PNDIS_PACKET packet) {
  Bytes bytes;
  for (PNDIS_BUFFER buffer = packet->Private.Head; buffer != nullptr; buffer = buffer->Next) {
    const auto* data = static_cast<const UCHAR*>(buffer->VirtualAddress);
    bytes.insert(bytes.end(), data, data + buffer->ByteCount);
  }
  return bytes;
}

// Adds the bytes as big-endian 16-bit words, an odd last byte counting as a high byte, folds the
// carries back in and returns the complement. FF FF 00 02 sums to 0x10001, folds to 0x0002 and
// gives 0xFFFD. A checksum field inside the range must still be zero when this is called.
inline std::uint16_t InternetChecksum(const UCHAR* bytes, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  if (n % 2 != 0) sum += bytes[n - 1] << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An ICMP echo (type 8) or echo reply (type 0) of 32 data bytes.
inline Bytes IcmpEcho(const UCHAR source[4], const UCHAR destination[4], UCHAR type, std::uint16_t sequence = 1) {
  // 20 bytes of IP header, 8 of ICMP header and 32 of data make 60, so the total length fits the
  // low byte at 3 and the high byte at 2 stays zero.
  Bytes ip(20 + 8 + 32, 0);
  ip[0] = 0x45;
  ip[3] = static_cast<UCHAR>(ip.size());
  ip[8] = 64;
  ip[9] = 1;
  std::memcpy(&ip[12], source, 4);
  std::memcpy(&ip[16], destination, 4);
  // Computed once the other header fields are filled in and while bytes 10 and 11 are still zero;
  // a header field changed after this would no longer match the sum.
  const std::uint16_t header = InternetChecksum(ip.data(), 20);
  ip[10] = static_cast<UCHAR>(header >> 8);
  ip[11] = static_cast<UCHAR>(header);
  ip[20] = type;
  ip[24] = 0x12;
  ip[25] = 0x34;
  ip[26] = static_cast<UCHAR>(sequence >> 8);
  ip[27] = static_cast<UCHAR>(sequence);
  for (std::size_t i = 28; i < ip.size(); ++i) ip[i] = static_cast<UCHAR>(i);
  // The ICMP sum runs from byte 20 to the end, so it has to follow the data fill, with bytes 22
  // and 23 still zero.
  const std::uint16_t icmp = InternetChecksum(ip.data() + 20, ip.size() - 20);
  ip[22] = static_cast<UCHAR>(icmp >> 8);
  ip[23] = static_cast<UCHAR>(icmp);
  return ip;
}

inline Bytes Framed(const Bytes& header, const Bytes& payload) {
  Bytes frame = header;
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

// The local pass-through table with a record of what reaches each operation.
class RecordingEngine {
 public:
  struct Created {
    std::uint32_t medium;
    std::u16string name;
    NDIS_HANDLE line;
  };

  // Takes the place of the driver's engine (the local table it registered).
  void Install() {
    // The table's functions find the recorder through self(), so it is set before the driver can
    // call them. local_ must be saved before word_ takes its place; installing the same recorder
    // twice would make local_ point at its own table, and each forwarded call would come back here
    // without end.
    self() = this;
    local_ = kvfw::ImDriver().engine;
    kvfw::ImDriver().engine = &word_;
  }
  ~RecordingEngine() {
    if (self() == this) self() = nullptr;
  }

  // When non-zero, Create returns this value at once: nothing is added to created and the local
  // table is not called.
  std::uint32_t refuse_create = 0;
  std::vector<Created> created;
  std::vector<NDIS_HANDLE> destroyed;
  std::vector<Bytes> received;  // frames from the adapter
  std::vector<Bytes> sent;      // frames from the stack
  std::mutex lock;              // the two lists, filled by the roads' threads

 private:
  // The operations are static functions that ignore the handle they are given, so this one pointer
  // is their way to the recorder, and only one recorder can be active at a time.
  static RecordingEngine*& self() {
    static RecordingEngine* engine = nullptr;
    return engine;
  }
  static const KVIPSecEngineTable* Local() { return *self()->local_; }
  static std::uint32_t Deregister(KVIPSecEngineHandle) { return Local()->driver_deregister(self()->local_); }
  static std::uint32_t Create(KVIPSecEngineHandle, std::uint32_t medium, const NDIS_STRING* name, NDIS_HANDLE line,
                              InterfaceAdapterContext** context) {
    RecordingEngine* engine = self();
    if (engine->refuse_create != 0) return engine->refuse_create;
    // Recorded before the call is passed on, so a creation that the local table then fails is
    // listed too.
    engine->created.push_back({medium, kvfw::ImDriver_Text(name), line});
    return Local()->driver_create_adapter_context(engine->local_, medium, name, line, context);
  }
  static std::uint32_t Destroy(KVIPSecEngineHandle, InterfaceAdapterContext* context) {
    // Only the pointer value is kept, for comparison; the context is handed on for destruction
    // right after.
    self()->destroyed.push_back(context);
    return Local()->driver_destroy_adapter_context(self()->local_, context);
  }
  static std::uint32_t Receive(KVIPSecEngineHandle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                               KVIPSecPacketContext record) {
    {
      // Held for the append alone and released before the forward, because the mutex is not
      // recursive and a forwarded call may lead back into Receive or Send on the same thread.
      std::lock_guard<std::mutex> hold(self()->lock);
      self()->received.push_back(PacketBytes(packet));
    }
    return Local()->driver_receive_from_adapter(self()->local_, context, packet, record);
  }
  static void IndicateComplete(KVIPSecEngineHandle, InterfaceAdapterContext* context, PNDIS_PACKET packet) {
    Local()->driver_indicate_receive_complete(self()->local_, context, packet);
  }
  static std::uint32_t Send(KVIPSecEngineHandle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                            KVIPSecPacketContext record) {
    {
      std::lock_guard<std::mutex> hold(self()->lock);
      self()->sent.push_back(PacketBytes(packet));
    }
    return Local()->driver_send_from_stack(self()->local_, context, packet, record);
  }
  static void SendDownComplete(KVIPSecEngineHandle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                               NDIS_STATUS status) {
    Local()->driver_send_down_complete(self()->local_, context, packet, status);
  }

  KVIPSecEngineHandle local_ = nullptr;
  // Filled by position, so the order here must follow the members of KVIPSecEngineTable.
  const KVIPSecEngineTable table_ = {Deregister, Create, Destroy, Receive, IndicateComplete, Send, SendDownComplete};
  // An engine handle points to a word that holds the table's address, which is why Install hands
  // out &word_ and Local() dereferences local_ once.
  const KVIPSecEngineTable* word_ = &table_;
};

// A test calls Bind, then Dial, then usually SetLinkInfo: Bind creates mac_, which the other two
// dereference, and finds adapter_, which Line searches. Frames going up end in stack_, while
// engine_ records what passes through the driver's engine in between.
class PppFixture : public ::testing::Test {
 protected:
  static constexpr UCHAR kAddress[6] = {0x00, 0x53, 0x45, 0x00, 0x00, 0x01};

  void SetUp() override {
    coredll::UseInMemoryRegistry();
    kvfw::testing::ResetFilter();
    Key(u"Comm\\KVFW\\Parms");
    Key(u"Comm\\KVFW\\ASYNCMAC1\\Parms");  // the bindings have moved already: the first offer binds
    path_text_ = u"Comm\\KVFW";
    // path_ refers to the characters of path_text_ and does not copy them, so both are members and
    // the text must not change while path_ is in use.
    NdisInitUnicodeString(&path_, reinterpret_cast<const WCHAR*>(path_text_.c_str()));
    host_ = std::make_unique<kvdevhost::ImHost>();
    ASSERT_EQ(DriverEntry(host_->DriverObject(), &path_), NDIS_STATUS_SUCCESS);
    // Has to follow DriverEntry, since Install saves the engine that is registered by then and
    // forwards to it.
    engine_.Install();
    const std::uint32_t permit = 3;
    ASSERT_TRUE(kvfw::ImDriver_XnfIOControl(2, reinterpret_cast<const BYTE*>(&permit), 4, 0));
    wan_.SetReceiver([this](const std::uint8_t* block, std::size_t length) {
      std::lock_guard<std::mutex> hold(lock_);
      stack_.emplace_back(block, block + length);
    });
  }
  void TearDown() override {
    // The host goes first, while the adapter, the WanHost and the recorder it works with still
    // exist.
    host_.reset();
    kvfw::testing::ResetFilter();
  }

  // kvfw bound to a simulated ASYNCMAC adapter, the RAS stand-in above it.
  void Bind(ndis::AsyncMac::Config config = {}) {
    // Overwrites any address the caller put in config, so each bound adapter carries kAddress.
    std::memcpy(config.address, kAddress, 6);
    mac_ = std::make_unique<ndis::AsyncMac>(std::move(config));
    kvdevhost::ImHost::AdapterConfig adapter;
    adapter.name = u"ASYNCMAC1";
    adapter.medium = NdisMediumWan;
    adapter.wan = mac_.get();
    index_ = host_->AddAdapter(adapter);
    // A failed ASSERT here leaves only Bind, not the test that called it.
    ASSERT_EQ(host_->LastBindStatus(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(host_->AttachWan(index_, &wan_));
    adapter_ = kvfw::testing::KvFwAdapters();
    ASSERT_NE(adapter_, nullptr);
  }

  // The dial-up sequence as RAS plays it, up to line up.
  void Dial() {
    ASSERT_EQ(wan_.ProviderInitialize(0), NDIS_STATUS_SUCCESS);
    std::u16string name;
    ASSERT_EQ(wan_.GetDevCaps(0, &name), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wan_.Open(0), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wan_.MakeCall(), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(mac_->Connect(), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(wan_.LinkUp());
  }

  // The link information NDISWAN sets once PPP has negotiated the link.
  NDIS_STATUS SetLinkInfo(ULONG send_framing, ULONG receive_framing, ULONG header_padding = 0) {
    NDIS_WAN_SET_LINK_INFO info{};
    info.NdisLinkHandle = mac_->LinkHandle(0);
    info.MaxSendFrameSize = info.MaxRecvFrameSize = 1500;
    info.HeaderPadding = header_padding;
    info.SendFramingBits = send_framing;
    info.RecvFramingBits = receive_framing;
    // All 32 bits set: each control character below 0x20 is to be escaped in both directions.
    info.SendACCM = info.RecvACCM = 0xFFFFFFFFu;
    ULONG read = 0;
    ULONG needed = 0;
    return wan_.Set(OID_WAN_SET_LINK_INFO, &info, sizeof info, &read, &needed);
  }

  KvFwLine* Line(ULONG device = 0) {
    KvFwLine* line = nullptr;
    // The lookup's status is not looked at; line starts as null, so a lookup that stores nothing
    // gives the caller null.
    ImDriver_FindLine(adapter_, KvFwLineKey::DeviceId, device, &line);
    return line;
  }

  std::vector<Bytes> Stack() {
    // Returns a copy made under the lock the receiver takes, so a test can examine it while
    // further frames arrive.
    std::lock_guard<std::mutex> hold(lock_);
    return stack_;
  }

  TemporaryDeviceRoot root_;
  std::u16string path_text_;
  NDIS_STRING path_{};
  RecordingEngine engine_;
  kvdevhost::WanHost wan_;
  std::unique_ptr<ndis::AsyncMac> mac_;
  std::unique_ptr<kvdevhost::ImHost> host_;
  int index_ = -1;
  kvfw::ImAdapter* adapter_ = nullptr;
  std::mutex lock_;
  std::vector<Bytes> stack_;  // frames NDISWAN received from kvfw
};

}  // namespace kvtest
