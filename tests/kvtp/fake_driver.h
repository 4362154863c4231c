// A fake interface driver for the engine's tests: pools of the NDIS layer with a fixed capacity,
// OID answers that a test sets, and a record of every callback the engine makes.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kvtp/interface_driver.h"
#include "ndis/ndis.h"

class FakeDriver;

// One adapter of the driver; its address is the driver's adapter handle.
struct FakeAdapter {
  FakeDriver* driver = nullptr;
  std::map<NDIS_OID, std::vector<UCHAR>> answers;
  std::set<NDIS_OID> failing;  // queries that fail with NDIS_STATUS_FAILURE
  InterfaceAdapterContext* context = nullptr;
};

class FakeDriver {
 public:
  struct Completion {
    PNDIS_PACKET packet;
    NDIS_STATUS status;
  };
  struct Handed {
    PNDIS_PACKET packet;
    PVOID context;
    UINT header_size;
    std::vector<UCHAR> bytes;  // the frame as handed over
  };

  explicit FakeDriver(UINT packets = 16, UINT buffers = 32);
  ~FakeDriver();
  FakeDriver(const FakeDriver&) = delete;
  FakeDriver& operator=(const FakeDriver&) = delete;

  static KVIPSecInterfaceDriverDescriptor Descriptor();

  // Registers through the engine linked in (fake_driver_register.cpp), or through the given
  // registration function (the loaded library's).
  std::uint32_t Register();
  using RegisterFunction = std::uint32_t (*)(const KVIPSecInterfaceDriverDescriptor*, KVIPSecEngineHandle*, UINT*);
  std::uint32_t RegisterWith(RegisterFunction registration);
  std::uint32_t Deregister();
  // An adapter with answers for its description, frame size and the MAC query of its medium kind.
  FakeAdapter* AddAdapter(std::uint32_t medium_kind, const UCHAR mac[6], UINT frame_size = 1500,
                          const char* description = "Fake NIC");
  std::uint32_t CreateContext(FakeAdapter* adapter, std::uint32_t medium_kind, const std::u16string& name);
  std::uint32_t DestroyContext(FakeAdapter* adapter);

  // A packet of the driver's pool holding the frame, in buffers of the given sizes (one buffer
  // when none are given).
  PNDIS_PACKET MakeFrame(const std::vector<UCHAR>& frame, std::vector<UINT> pieces = {});
  // The frame bytes of a packet.
  static std::vector<UCHAR> Bytes(PNDIS_PACKET packet);
  // Frees a packet with its buffers, as callback 2 does.
  void Free(PNDIS_PACKET packet);

  const KVIPSecEngineTable* Table() const { return *handle_; }
  KVIPSecEngineHandle Handle() const { return handle_; }
  UINT Version() const { return version_; }

  // Results of the driver's own callbacks.
  NDIS_STATUS indicate_result = NDIS_STATUS_SUCCESS;
  NDIS_STATUS send_result = NDIS_STATUS_SUCCESS;
  bool fail_buffers = false;
  // The adapter completes every send before SendPacket returns (slot 6 from inside callback 9).
  bool complete_inline = false;

  std::vector<Handed> Indicated();
  std::vector<Handed> Sent();
  std::vector<PNDIS_PACKET> Returned();
  std::vector<Completion> Completed();
  std::vector<NDIS_STATUS> Statuses();
  // How often callback 2 freed the packet, and freed any packet.
  int FreedCount(PNDIS_PACKET packet);
  int TotalFrees();
  UINT PacketsInUse() { return NdisPacketPoolUsage(packets_); }
  UINT BuffersInUse() { return ndis::BufferPoolUsage(buffers_); }

 private:
  static FakeAdapter* AdapterOf(NDIS_HANDLE handle) { return static_cast<FakeAdapter*>(handle); }
  static NDIS_STATUS AllocatePacket(NDIS_HANDLE adapter, PNDIS_PACKET* packet);
  static void FreePacket(NDIS_HANDLE adapter, PNDIS_PACKET packet);
  static NDIS_STATUS AllocateBuffer(NDIS_HANDLE adapter, UINT length, PNDIS_BUFFER* buffer);
  static void FreeBuffer(NDIS_HANDLE adapter, PNDIS_BUFFER buffer);
  static NDIS_STATUS QueryInformation(NDIS_HANDLE adapter, NDIS_OID oid, PVOID buffer, UINT length, UINT* written,
                                      UINT* needed);
  static void IndicateStatus(NDIS_HANDLE adapter, NDIS_STATUS status, PVOID buffer, UINT length);
  static NDIS_STATUS IndicateReceive(NDIS_HANDLE adapter, PNDIS_PACKET packet, PVOID context);
  static void ReturnPacket(NDIS_HANDLE adapter, PNDIS_PACKET packet);
  static NDIS_STATUS SendPacket(NDIS_HANDLE adapter, PNDIS_PACKET packet, PVOID context);
  static void SendComplete(NDIS_HANDLE adapter, PNDIS_PACKET packet, NDIS_STATUS status);

  PNDIS_BUFFER NewBuffer(UINT length);
  void ReleaseBuffer(PNDIS_BUFFER buffer);

  NDIS_HANDLE packets_ = nullptr;
  NDIS_HANDLE buffers_ = nullptr;
  KVIPSecEngineHandle handle_ = nullptr;
  UINT version_ = 0;
  std::vector<FakeAdapter*> adapters_;
  std::mutex lock_;
  std::vector<Handed> indicated_;
  std::vector<Handed> sent_;
  std::vector<PNDIS_PACKET> returned_;
  std::vector<Completion> completed_;
  std::vector<NDIS_STATUS> statuses_;
  std::map<PNDIS_PACKET, int> freed_;
};
