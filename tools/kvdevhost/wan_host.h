// The device's NDIS and NDISWAN as a WAN miniport meets them: registration, the adapter's
// initialisation and halt, its requests, the frames of the stack handed to its send as NDIS WAN
// packets, the blocks it indicates up, its status indications, and a RAS stand-in that drives its
// TAPI line (provider initialise, open, make call, accept, answer, status messages, GET_ID, drop,
// close; other requests through Query and Set).
//
// The host and the miniport meet only through the plain records of ndis/miniport.h, so the
// miniport may come from a library of its own with its own copy of the NDIS layer.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ndis/miniport.h"
#include "ndis/config.h"
#include "ndis/wan.h"

namespace kvdevhost {

class WanHost {
 public:
  using Receiver = std::function<void(const std::uint8_t* block, std::size_t length)>;
  using CallStateListener = std::function<void(ULONG state)>;

  WanHost();
  ~WanHost();
  WanHost(const WanHost&) = delete;
  WanHost& operator=(const WanHost&) = delete;

  // The driver object to hand the miniport's DriverEntry.
  PVOID DriverObject() { return &host_; }
  // Meets a miniport that another host made (a filter driver's virtual miniport above a WAN
  // adapter): its handlers and context, with the indications passed on through Record and MiniportHandle.
  // Its requests may pend; Query and Set then wait for RequestComplete.
  void Attach(const NDIS_MINIPORT_CHARACTERISTICS& characteristics, NDIS_HANDLE context);
  NdisWanHost* Record() { return &host_; }
  NDIS_HANDLE MiniportHandle() { return &handle_; }
  void RequestComplete(NDIS_STATUS status);
  bool Registered() const { return registered_; }
  // The miniport's context of its adapter, as its handlers take it.
  NDIS_HANDLE AdapterContext() const { return context_; }
  // The miniport's initialize handler with the WAN medium and the configuration key (below
  // HKEY_LOCAL_MACHINE).
  NDIS_STATUS Initialize(const std::u16string& parameters_key);
  void Halt();
  // The driver's unload routine, when it registered one.
  void Unload();

  NDIS_STATUS Query(NDIS_OID oid, void* buffer, ULONG length, ULONG* written, ULONG* needed);
  NDIS_STATUS Set(NDIS_OID oid, void* buffer, ULONG length, ULONG* read, ULONG* needed);
  // A frame of the stack (an IP datagram) to the miniport's send, on the link that line up gave.
  // NDIS_STATUS_PENDING when the miniport took it; the packet is freed when it completes.
  NDIS_STATUS Send(const std::uint8_t* frame, std::size_t length);
  // Send without a copy: a pooled packet whose buffer takes a frame of up to kSendRoom bytes
  // behind kSendHeadroom bytes of room (an Ethernet header read with it fits there), handed to
  // the miniport by SendTaken with the frame's length (as Send), or back by GiveBack unsent.
  static constexpr std::size_t kSendHeadroom = 14;
  static constexpr std::size_t kSendRoom = 2048;
  PNDIS_WAN_PACKET TakeSendPacket();
  NDIS_STATUS SendTaken(PNDIS_WAN_PACKET packet, std::size_t length);
  void GiveBack(PNDIS_WAN_PACKET packet);
  std::size_t SendsOutstanding();

  void SetReceiver(Receiver receiver);
  void SetCallStateListener(CallStateListener listener);

  // The RAS stand-in.
  NDIS_STATUS ProviderInitialize(ULONG device_id_base = 0);
  NDIS_STATUS Open(ULONG device_id = 0);
  // GET_DEV_CAPS of the device with room for a name of `room` bytes; the line name on success.
  NDIS_STATUS GetDevCaps(ULONG device_id, std::u16string* name, ULONG room = 512);
  NDIS_STATUS GetInfo(NDIS_WAN_INFO* info);
  NDIS_STATUS MakeCall(const std::string& destination = "VPN");
  NDIS_STATUS Drop();
  NDIS_STATUS CloseCall();
  NDIS_STATUS Close();
  NDIS_STATUS ProviderShutdown();
  NDIS_STATUS Accept();
  NDIS_STATUS Answer();
  NDIS_STATUS SetStatusMessages(ULONG line_states, ULONG address_states);
  // GET_ID of the select (1 line, 2 address, 4 call) and class; the 4-byte value on success.
  NDIS_STATUS GetId(ULONG select, const std::u16string& device_class, ULONG* value);

  // A line-device state raised inside the miniport (RINGING: the incoming-call path, which
  // nothing in the system raises). The miniport's entry for it, given by whoever loaded it.
  using DeviceStateRaiser = void (*)(NDIS_HANDLE adapter, ULONG state);
  void SetDeviceStateRaiser(DeviceStateRaiser raiser) { raiser_ = raiser; }
  void RaiseDeviceState(ULONG state);

  bool LinkUp();
  ULONG CallState();
  std::vector<NDIS_TAPI_EVENT> Events();
  std::vector<NDIS_STATUS> Statuses();
  // The error words of the fragment indications, in order.
  std::vector<ULONG> FragmentErrors();
  std::vector<std::vector<ULONG>> ErrorLog();
  // Waits (real time) until the call reaches the state; false after the time-out.
  bool WaitForCallState(ULONG state, int milliseconds);

 private:
  struct Handle {
    NdisMiniportHandleHead head;
    WanHost* owner;
  };
  static WanHost* Of(NDIS_HANDLE handle) { return static_cast<Handle*>(handle)->owner; }
  // Query and Set of one fixed-size TAPI request, its byte counts not kept.
  template <typename Request>
  NDIS_STATUS QueryRequest(NDIS_OID oid, Request& request) {
    ULONG written = 0;
    ULONG needed = 0;
    return Query(oid, &request, sizeof request, &written, &needed);
  }
  template <typename Request>
  NDIS_STATUS SetRequest(NDIS_OID oid, Request& request) {
    ULONG read = 0;
    ULONG needed = 0;
    return Set(oid, &request, sizeof request, &read, &needed);
  }
  HDRV_LINE CurrentLine();
  HDRV_CALL CurrentCall();
  static NDIS_STATUS RegisterMiniport(NdisWanHost* host, const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                      UINT length);
  static void IndicateStatus(NDIS_HANDLE handle, NDIS_STATUS status, PVOID buffer, UINT length);
  static void IndicateStatusComplete(NDIS_HANDLE handle);
  static void WanIndicateReceive(PNDIS_STATUS status, NDIS_HANDLE handle, NDIS_HANDLE link, PUCHAR packet, ULONG size);
  static void WanIndicateReceiveComplete(NDIS_HANDLE handle, NDIS_HANDLE link);
  static void WanSendComplete(NDIS_HANDLE handle, PNDIS_WAN_PACKET packet, NDIS_STATUS status);
  static void WriteErrorLogEntry(NDIS_HANDLE handle, NDIS_STATUS code, ULONG count, const ULONG* values);
  static void SetAttributes(NDIS_HANDLE handle, NDIS_HANDLE context, ULONG flags);
  static void RegisterUnload(NdisWanHost* host, void (*unload)(PVOID));
  void Free(PNDIS_WAN_PACKET packet);
  PNDIS_WAN_PACKET MakePacket(std::size_t room, bool pooled);
  // Under lock_: a pooled packet goes to the spares while there is room (true), else it is
  // forgotten for its caller to delete.
  bool KeepLocked(PNDIS_WAN_PACKET packet);

  NdisWanHost host_{};
  Handle handle_{};
  NDIS_MINIPORT_CHARACTERISTICS characteristics_{};
  bool registered_ = false;
  void (*unload_)(PVOID) = nullptr;
  NDIS_HANDLE context_ = nullptr;  // the miniport's adapter context
  bool initialized_ = false;
  bool attached_ = false;
  bool request_done_ = false;
  NDIS_STATUS request_status_ = NDIS_STATUS_SUCCESS;
  NDIS_STATUS Wait(NDIS_STATUS status);

  std::mutex lock_;
  std::condition_variable changed_;
  NDIS_HANDLE link_handle_ = nullptr;  // the miniport's line, from line up
  NDIS_HANDLE link_context_ = nullptr;  // ours, given at line up
  HDRV_LINE hd_line_ = nullptr;
  HDRV_CALL hd_call_ = nullptr;
  ULONG call_state_ = 0;
  std::vector<NDIS_TAPI_EVENT> events_;
  std::vector<NDIS_STATUS> statuses_;
  std::vector<ULONG> fragment_errors_;
  std::vector<std::vector<ULONG>> error_log_;
  std::set<PNDIS_WAN_PACKET> packets_;  // every send packet made, outstanding or spare
  std::vector<PNDIS_WAN_PACKET> spare_;  // completed, for the next frames
  std::size_t outstanding_ = 0;
  Receiver receiver_;
  CallStateListener listener_;
  DeviceStateRaiser raiser_ = nullptr;
};

}  // namespace kvdevhost
