// A small interface driver for the packet road outside the unit tests (the fuzz target and the
// benchmark): one Ethernet adapter with its engine context, frames built from bytes, and the
// packets the engine hands the driver and the stack kept until Complete gives them back.
// Header-only; it uses no test framework.
#pragma once

#include <cstdint>
#include <cstring>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "coredll/registry.h"
#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/interface_driver.h"
#include "kvtp/db/sad.h"
#include "ndis/ndis.h"
#include "support/tunnel_esp_sa.h"

namespace kvroad {

// The IPv4 header checksum of `n` bytes.
inline std::uint16_t IPChecksum(const UCHAR* bytes, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An Ethernet frame (both addresses `mac`) with a UDP packet of `length` IP bytes from `source`
// to `destination`, port 9 to port 9, its payload bytes 0x5A.
inline std::vector<UCHAR> UdpFrame(const UCHAR mac[6], const UCHAR source[4], const UCHAR destination[4],
                                   std::size_t length) {
  std::vector<UCHAR> frame(14 + length, 0x5A);
  std::memcpy(frame.data(), mac, 6);
  std::memcpy(frame.data() + 6, mac, 6);
  frame[12] = 0x08;
  frame[13] = 0x00;
  UCHAR* ip = frame.data() + 14;
  std::memset(ip, 0, 28);
  ip[0] = 0x45;
  ip[2] = static_cast<UCHAR>(length >> 8);
  ip[3] = static_cast<UCHAR>(length);
  ip[8] = 64;
  ip[9] = 17;
  std::memcpy(ip + 12, source, 4);
  std::memcpy(ip + 16, destination, 4);
  const std::uint16_t sum = IPChecksum(ip, 20);
  ip[10] = static_cast<UCHAR>(sum >> 8);
  ip[11] = static_cast<UCHAR>(sum);
  ip[21] = 9;
  ip[23] = 9;
  const std::size_t udp = length - 20;
  ip[24] = static_cast<UCHAR>(udp >> 8);
  ip[25] = static_cast<UCHAR>(udp);
  return frame;
}

class RoadDriver {
 public:
  struct Handed {
    PNDIS_PACKET packet;
    std::vector<UCHAR> bytes;  // filled only while keep_bytes is set
  };

  // With `recycle`, a lean driver for the benchmark: the buffers given back are kept, each with
  // room for kSpareSize bytes, and handed out again, in place of a memory and a pool call each;
  // and each thread has lists and spare buffers of its own (its lane), so that threads sending
  // and receiving at once share nothing here: Sent, Indicated and Complete are then the calling
  // thread's, and what another thread was handed waits for that thread's Complete (or the
  // driver's end).
  explicit RoadDriver(const UCHAR mac[6], UINT packets = 64, UINT buffers = 512, bool recycle = false)
      : recycle_(recycle), lanes_on_(recycle) {
    self() = this;
    std::memcpy(mac_, mac, 6);
    NDIS_STATUS status;
    NdisAllocatePacketPoolEx(&status, &packets_, packets, 0, 24);
    NdisAllocateBufferPool(&status, &buffers_, buffers);
    coredll::UseInMemoryRegistry();
    KVIPSecInterfaceDriverDescriptor descriptor{};
    descriptor.major_version = 1;
    descriptor.AllocatePacket = AllocatePacket;
    descriptor.FreePacket = FreePacket;
    descriptor.AllocateBuffer = AllocateBuffer;
    descriptor.FreeBuffer = FreeBuffer;
    descriptor.QueryInformation = QueryInformation;
    descriptor.IndicateStatus = [](NDIS_HANDLE, NDIS_STATUS, PVOID, UINT) {};
    descriptor.IndicateReceive = IndicateReceive;
    descriptor.ReturnPacket = ReturnPacket;
    descriptor.SendPacket = SendPacket;
    descriptor.SendComplete = SendComplete;
    UINT version = 0;
    ok_ = KVIPSecRegisterInterfaceDriver(&descriptor, &handle_, &version) == 0;
    static const char16_t kName[] = u"eth0";
    NDIS_STRING name;
    name.Buffer = const_cast<WCHAR*>(reinterpret_cast<const WCHAR*>(kName));
    name.Length = 8;
    name.MaximumLength = 8;
    ok_ = ok_ && Table()->driver_create_adapter_context(handle_, KVIPSEC_MEDIUM_802_3, &name, this, &context_) == 0;
  }
  ~RoadDriver() {
    Complete();
    for (const std::unique_ptr<Lane>& lane : lanes_) CompleteLane(*lane);
    if (handle_ != nullptr) Table()->driver_deregister(handle_);
    recycle_ = false;
    for (PNDIS_BUFFER buffer : shared_.spare) FreeBuffer(nullptr, buffer);
    for (const std::unique_ptr<Lane>& lane : lanes_)
      for (PNDIS_BUFFER buffer : lane->spare) FreeBuffer(nullptr, buffer);
    NdisFreePacketPool(packets_);
    NdisFreeBufferPool(buffers_);
    self() = nullptr;
  }
  RoadDriver(const RoadDriver&) = delete;
  RoadDriver& operator=(const RoadDriver&) = delete;

  bool ok() const { return ok_; }
  IPSecEngineContext* Engine() { return context_->engine; }
  const KVIPSecEngineTable* Table() { return *handle_; }

  // A packet of the driver's pool holding the frame in one buffer; null when the pool is empty.
  PNDIS_PACKET MakeFrame(const UCHAR* frame, UINT length) {
    NDIS_STATUS status;
    PNDIS_PACKET packet = nullptr;
    NdisAllocatePacket(&status, &packet, packets_);
    if (status != NDIS_STATUS_SUCCESS) return nullptr;
    PNDIS_BUFFER buffer = NewBuffer(length);
    if (buffer == nullptr) {
      NdisFreePacket(packet);
      return nullptr;
    }
    if (length != 0) std::memcpy(buffer->VirtualAddress, frame, length);
    NdisChainBufferAtBack(packet, buffer);
    return packet;
  }
  // The frame comes from the adapter or from the stack; the given packet is freed once the engine
  // gives it back, or at once when the slot failed and left it with the driver.
  std::uint32_t Receive(const UCHAR* frame, UINT length) {
    PNDIS_PACKET packet = MakeFrame(frame, length);
    if (packet == nullptr) return 0xC000009Au;
    std::uint32_t status = Table()->driver_receive_from_adapter(handle_, context_, packet, nullptr);
    Settle(packet, status);
    return status;
  }
  std::uint32_t Send(const UCHAR* frame, UINT length) {
    PNDIS_PACKET packet = MakeFrame(frame, length);
    if (packet == nullptr) return 0xC000009Au;
    std::uint32_t status = Table()->driver_send_from_stack(handle_, context_, packet, nullptr);
    Settle(packet, status);
    return status;
  }
  // Completes every packet the engine handed over (in lean mode: over to the calling thread's
  // lane); safe from several threads at once, each completing what it took off the lists.
  void Complete() { CompleteLane(Mine()); }
  const std::vector<Handed>& Sent() { return Mine().sent; }
  const std::vector<Handed>& Indicated() { return Mine().indicated; }
  bool keep_bytes = true;
  std::atomic<std::size_t> given_back{0};  // given packets the engine returned or completed
  // Called with each frame the engine sends down, on the engine's thread (a test's peer).
  std::function<void(const std::vector<UCHAR>& frame)> on_send;

 private:
  static RoadDriver*& self() {
    static RoadDriver* driver = nullptr;
    return driver;
  }
  // The packets handed over and the spare buffers, of the driver or of one thread.
  struct alignas(64) Lane {
    std::mutex lock;  // the two lists, which the engine's threads and a test's peer may fill at once
    std::vector<Handed> sent;
    std::vector<Handed> indicated;
    std::mutex spare_lock;  // the spare buffers
    std::vector<PNDIS_BUFFER> spare;
  };
  // The calling thread's lane in lean mode, else the driver's one. A thread's lane is made on its
  // first use and lives as long as the driver; the thread finds it again by the driver's serial.
  Lane& Mine() {
    if (!lanes_on_) return shared_;
    struct Found {
      std::uint64_t serial = 0;
      Lane* lane = nullptr;
    };
    thread_local Found found;
    if (found.serial != serial_ || found.lane == nullptr) {
      std::lock_guard<std::mutex> hold(lanes_lock_);
      lanes_.push_back(std::make_unique<Lane>());
      found.lane = lanes_.back().get();
      found.serial = serial_;
    }
    return *found.lane;
  }
  void CompleteLane(Lane& lane) {
    std::vector<Handed> completing;
    std::vector<Handed> completing_up;
    {
      std::lock_guard<std::mutex> hold(lane.lock);
      completing.swap(lane.sent);
      completing_up.swap(lane.indicated);
    }
    for (Handed& h : completing) Table()->driver_send_down_complete(handle_, context_, h.packet, NDIS_STATUS_SUCCESS);
    for (Handed& h : completing_up) Table()->driver_indicate_receive_complete(handle_, context_, h.packet);
    // The lists' storage goes back for the next packets (the benchmark's lean mode).
    completing.clear();
    completing_up.clear();
    std::lock_guard<std::mutex> hold(lane.lock);
    if (lane.sent.empty()) lane.sent.swap(completing);
    if (lane.indicated.empty()) lane.indicated.swap(completing_up);
  }
  static std::uint64_t NextSerial() {
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
  }
  // A slot that failed leaves the given packet with the driver; one the engine kept comes back
  // through the return-packet or send-complete callback and is freed there.
  static void Settle(PNDIS_PACKET packet, std::uint32_t status) {
    if (static_cast<std::int32_t>(status) < 0) Release(packet);
  }
  static constexpr UINT kSpareSize = 2048;
  PNDIS_BUFFER NewBuffer(UINT length) {
    const bool spare = recycle_ && length <= kSpareSize;
    if (spare) {
      Lane& lane = Mine();
      std::lock_guard<std::mutex> hold(lane.spare_lock);
      if (!lane.spare.empty()) {
        PNDIS_BUFFER buffer = lane.spare.back();
        lane.spare.pop_back();
        buffer->Next = nullptr;
        buffer->ByteCount = length;
        return buffer;
      }
    }
    const UINT room = spare ? kSpareSize : (length == 0 ? 1 : length);
    PVOID memory = nullptr;
    if (NdisAllocateMemoryWithTag(&memory, room, NdisTag('R', 'o', 'a', 'd')) != NDIS_STATUS_SUCCESS) return nullptr;
    NDIS_STATUS status;
    PNDIS_BUFFER buffer = nullptr;
    NdisAllocateBuffer(&status, &buffer, buffers_, memory, length);
    if (status != NDIS_STATUS_SUCCESS) {
      NdisFreeMemory(memory, length == 0 ? 1 : length, 0);
      return nullptr;
    }
    return buffer;
  }
  static void Release(PNDIS_PACKET packet) {
    PNDIS_BUFFER buffer = nullptr;
    for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
      FreeBuffer(nullptr, buffer);
    NdisFreePacket(packet);
  }
  static std::vector<UCHAR> Bytes(PNDIS_PACKET packet) {
    std::vector<UCHAR> bytes;
    for (PNDIS_BUFFER buffer = packet->Private.Head; buffer != nullptr; buffer = buffer->Next) {
      auto* data = static_cast<const UCHAR*>(buffer->VirtualAddress);
      bytes.insert(bytes.end(), data, data + buffer->ByteCount);
    }
    return bytes;
  }

  static NDIS_STATUS AllocatePacket(NDIS_HANDLE, PNDIS_PACKET* packet) {
    NDIS_STATUS status;
    NdisAllocatePacket(&status, packet, self()->packets_);
    return status;
  }
  static void FreePacket(NDIS_HANDLE, PNDIS_PACKET packet) { Release(packet); }
  static NDIS_STATUS AllocateBuffer(NDIS_HANDLE, UINT length, PNDIS_BUFFER* buffer) {
    *buffer = self()->NewBuffer(length);
    return *buffer != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
  }
  // A buffer of at most kSpareSize bytes was made with that room while recycling.
  static void FreeBuffer(NDIS_HANDLE, PNDIS_BUFFER buffer) {
    RoadDriver* driver = self();
    if (driver != nullptr && driver->recycle_ && buffer->ByteCount <= kSpareSize) {
      Lane& lane = driver->Mine();
      std::lock_guard<std::mutex> hold(lane.spare_lock);
      lane.spare.push_back(buffer);
      return;
    }
    NdisFreeMemory(buffer->VirtualAddress, buffer->ByteCount == 0 ? 1 : buffer->ByteCount, 0);
    NdisFreeBuffer(buffer);
  }
  static NDIS_STATUS QueryInformation(NDIS_HANDLE, NDIS_OID oid, PVOID buffer, UINT length, UINT* written,
                                      UINT* needed) {
    static const char kDescription[] = "Road NIC";
    UINT frame_size = 1500;
    const void* answer = nullptr;
    UINT size = 0;
    if (oid == OID_GEN_VENDOR_DESCRIPTION) {
      answer = kDescription;
      size = sizeof kDescription;
    } else if (oid == OID_GEN_MAXIMUM_FRAME_SIZE) {
      answer = &frame_size;
      size = 4;
    } else if (oid == OID_802_3_CURRENT_ADDRESS) {
      answer = self()->mac_;
      size = 6;
    } else {
      return NDIS_STATUS_FAILURE;
    }
    UINT copied = size < length ? size : length;
    std::memcpy(buffer, answer, copied);
    if (written != nullptr) *written = copied;
    if (needed != nullptr) *needed = size;
    return NDIS_STATUS_SUCCESS;
  }
  static NDIS_STATUS IndicateReceive(NDIS_HANDLE, PNDIS_PACKET packet, PVOID) {
    RoadDriver* driver = self();
    Lane& lane = driver->Mine();
    std::lock_guard<std::mutex> hold(lane.lock);
    lane.indicated.push_back({packet, driver->keep_bytes ? Bytes(packet) : std::vector<UCHAR>{}});
    return NDIS_STATUS_SUCCESS;
  }
  static NDIS_STATUS SendPacket(NDIS_HANDLE, PNDIS_PACKET packet, PVOID) {
    RoadDriver* driver = self();
    if (driver->on_send) driver->on_send(Bytes(packet));
    Lane& lane = driver->Mine();
    std::lock_guard<std::mutex> hold(lane.lock);
    lane.sent.push_back({packet, driver->keep_bytes ? Bytes(packet) : std::vector<UCHAR>{}});
    return NDIS_STATUS_SUCCESS;
  }
  static void ReturnPacket(NDIS_HANDLE, PNDIS_PACKET packet) { self()->GivenBack(packet); }
  static void SendComplete(NDIS_HANDLE, PNDIS_PACKET packet, NDIS_STATUS) { self()->GivenBack(packet); }
  void GivenBack(PNDIS_PACKET packet) {
    given_back.fetch_add(1, std::memory_order_relaxed);
    Release(packet);
  }

  UCHAR mac_[6];
  NDIS_HANDLE packets_ = nullptr;
  NDIS_HANDLE buffers_ = nullptr;
  KVIPSecEngineHandle handle_ = nullptr;
  InterfaceAdapterContext* context_ = nullptr;
  bool ok_ = false;
  bool recycle_ = false;
  const bool lanes_on_;
  const std::uint64_t serial_ = NextSerial();
  Lane shared_;
  std::mutex lanes_lock_;  // the list of the threads' lanes
  std::vector<std::unique_ptr<Lane>> lanes_;
};

}  // namespace kvroad
