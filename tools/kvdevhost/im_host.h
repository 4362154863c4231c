// NDIS's intermediate-driver side for one filter driver: the physical adapters below it (each a
// miniport of the host that answers requests, takes frames to send and indicates received frames
// by one of the receive roads), the driver's protocol bound to them by their upper bindings, the
// virtual miniports the driver makes, and the stack bound above those. The stack and the
// adapters' wire are callbacks, so that the device host puts a TAP device and an AF_PACKET
// socket behind them and the tests put their own checks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ndis/asyncmac.h"
#include "ndis/ndis.h"

namespace kvdevhost {

class WanHost;

class ImHost {
 public:
  using Frame = std::vector<std::uint8_t>;

  // How a received frame reaches the driver's protocol.
  enum class Road {
    Packet,            // the receive-packet handler, with the adapter's packet
    PacketResources,   // the same, the packet marked for copying at once
    IndicatedPacket,   // the receive handler, the packet behind it (NdisGetReceivedPacket)
    Lookahead,         // the receive handler with the whole frame as lookahead
    ShortLookahead,    // the receive handler with `lookahead` bytes; the rest by transfer-data
  };

  struct AdapterConfig {
    std::u16string name;
    NDIS_MEDIUM medium = NdisMedium802_3;
    std::uint8_t mac[6] = {0x02, 0, 0, 0, 0, 1};
    ULONG mac_options = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA | NDIS_MAC_OPTION_NO_LOOPBACK;
    bool answers_physical_medium = false;
    ULONG physical_medium = 0;
    bool pend_requests = false;  // requests complete only with CompletePendingRequests
    bool pend_opens = false;     // opens and closes complete through the completion handlers
    std::function<void(const Frame&)> on_send;  // the wire
    // A WAN adapter (the simulated ASYNCMAC): it answers the requests, takes the WAN sends and
    // indicates to the protocol bound to it.
    ndis::AsyncMac* wan = nullptr;
  };

  ImHost();
  ~ImHost();
  ImHost(const ImHost&) = delete;
  ImHost& operator=(const ImHost&) = delete;

  // The driver object to hand the driver's DriverEntry.
  PVOID DriverObject();
  bool Registered() const { return protocol_ != nullptr && driver_ != nullptr; }

  // Adds an adapter and offers it to the protocols its upper binding names; its index.
  int AddAdapter(const AdapterConfig& config);
  // A frame from the wire.
  void Receive(int adapter, const Frame& frame, Road road, UINT lookahead = 0);
  // The adapter's media or other status.
  void AdapterStatus(int adapter, NDIS_STATUS status);
  // The set-power event of the adapter's binding; the driver's answer.
  NDIS_STATUS SetAdapterPower(int adapter, ULONG state);
  void CompletePendingRequests();
  std::size_t PendingRequests();

  // The stack above: frames the virtual miniports indicate, statuses they indicate.
  std::function<void(int adapter, const Frame&)> on_stack_receive;
  // Holds indicated packets until ReturnHeld (else each goes back when the indication is done).
  bool stack_holds = false;
  void ReturnHeld();
  // A frame of the stack sent through the virtual miniport of the adapter; the send's status
  // (pending while the driver has it).
  NDIS_STATUS StackSend(int adapter, const Frame& frame);
  // A request of the stack to the virtual miniport, waiting for its completion.
  NDIS_STATUS StackQuery(int adapter, NDIS_OID oid, void* buffer, ULONG length, ULONG* written = nullptr);
  NDIS_STATUS StackSet(int adapter, NDIS_OID oid, void* buffer, ULONG length, ULONG* read = nullptr);
  // Starts a query and returns at once: its status, and (for a pending one) whether it is done.
  NDIS_STATUS StackQueryStart(int adapter, NDIS_OID oid, void* buffer, ULONG length);
  bool StackQueryDone(int adapter, NDIS_STATUS* status);

  // What happened.
  bool VirtualUp(int adapter);
  bool StackBound(int adapter);           // the stack is bound to the virtual miniport
  bool StackBoundDirectly(int adapter);   // the stack is bound to the adapter itself
  bool DriverBound(int adapter);
  std::vector<NDIS_STATUS> StackStatuses(int adapter);
  std::size_t AdapterPacketsOut();   // adapter packets the protocol still holds
  std::size_t StackSendsOut();       // stack packets not yet completed
  std::size_t StackPacketsHeld();
  std::size_t RebindsDone() const { return rebinds_.load(); }
  std::size_t StackRebinds() const { return stack_rebinds_.load(); }

  // Statuses of the stack's requests that completed later, in order.
  std::vector<NDIS_STATUS> LateCompletions() {
    std::lock_guard<std::mutex> hold(held_lock_);
    return late_;
  }
  // The driver's answer to the last offer of an adapter.
  NDIS_STATUS LastBindStatus() const { return last_bind_.load(); }
  // Test hooks: each packet indicated to the stack, each packet a transfer-data fills.
  std::function<void(int adapter, PNDIS_PACKET)> on_stack_packet;
  std::function<void(PNDIS_PACKET)> on_transfer;

  // NDISWAN above the virtual miniport of a WAN adapter: the RAS stand-in drives its handlers and
  // gets its indications. False while the virtual miniport is not there.
  bool AttachWan(int adapter, WanHost* upper);

  // Unbinds every binding (halting the virtual miniports) and runs the driver's unload routine.
  void Unload();

 private:
  struct Handle;
  struct Adapter;
  struct Virtual;

  static ImHost* Self(NDIS_HANDLE handle);
  Adapter* AdapterOf(NDIS_HANDLE binding);
  Virtual* VirtualOf(NDIS_HANDLE miniport);
  void Offer(int adapter);
  void BindStack(int adapter);
  void UnbindDriver(Adapter& adapter);
  PNDIS_PACKET MakePacket(const Frame& frame, UINT reserved);
  void FreePacket(PNDIS_PACKET packet);
  static Frame Bytes(PNDIS_PACKET packet);
  static void BytesInto(PNDIS_PACKET packet, Frame& bytes);
  // Hands `use` the packet's bytes in storage the calling thread keeps for its next frame; a call
  // made from inside `use` (a frame handed on while another is) gets storage of its own.
  template <typename Use>
  static void WithBytes(PNDIS_PACKET packet, Use&& use) {
    thread_local Frame scratch;
    thread_local bool busy = false;
    if (busy) {
      const Frame bytes = Bytes(packet);
      use(bytes);
      return;
    }
    struct Release {
      bool& flag;
      ~Release() { flag = false; }
    } release{busy};
    busy = true;
    BytesInto(packet, scratch);
    use(scratch);
  }
  void ReturnFinished();

  // The host record's functions.
  static NDIS_STATUS RegisterLayeredMiniport(NdisImHost* host, const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                             UINT length, PNDIS_HANDLE driver_handle);
  static void DeregisterLayeredMiniport(NDIS_HANDLE driver_handle);
  static void AssociateMiniport(NDIS_HANDLE driver_handle, NDIS_HANDLE protocol_handle);
  static NDIS_STATUS InitializeDeviceInstance(NDIS_HANDLE driver_handle, const NDIS_STRING* name, NDIS_HANDLE context);
  static NDIS_STATUS CancelInitializeDeviceInstance(NDIS_HANDLE driver_handle, const NDIS_STRING* name);
  static NDIS_STATUS DeInitializeDeviceInstance(NDIS_HANDLE miniport);
  static NDIS_HANDLE GetDeviceContext(NDIS_HANDLE miniport);
  static void IndicateReceivePacket(NDIS_HANDLE miniport, PNDIS_PACKET* packets, UINT count);
  static void SendComplete(NDIS_HANDLE miniport, PNDIS_PACKET packet, NDIS_STATUS status);
  static void QueryInformationComplete(NDIS_HANDLE miniport, NDIS_STATUS status);
  static void SetInformationComplete(NDIS_HANDLE miniport, NDIS_STATUS status);
  static void RebindProtocolsToMiniport(NDIS_HANDLE miniport);
  static NDIS_STATUS RegisterProtocol(NdisImHost* host, const NDIS_PROTOCOL_CHARACTERISTICS* characteristics,
                                      UINT length, PNDIS_HANDLE protocol_handle);
  static void DeregisterProtocol(NDIS_HANDLE protocol_handle);
  static void ReEnumerateProtocolBindings(NDIS_HANDLE protocol_handle);
  static NDIS_STATUS OpenAdapter(NDIS_HANDLE protocol_handle, PNDIS_HANDLE binding, PUINT selected,
                                 const NDIS_MEDIUM* media, UINT count, NDIS_HANDLE context, const NDIS_STRING* name);
  static NDIS_STATUS CloseAdapter(NDIS_HANDLE binding);
  static NDIS_STATUS Request(NDIS_HANDLE binding, PNDIS_REQUEST request);
  static NDIS_STATUS Send(NDIS_HANDLE binding, PNDIS_PACKET packet);
  static NDIS_STATUS TransferData(NDIS_HANDLE binding, NDIS_HANDLE receive_context, UINT offset, UINT bytes,
                                  PNDIS_PACKET packet, PUINT transferred);
  static void ReturnPackets(NdisImHost* host, PNDIS_PACKET* packets, UINT count);
  static PNDIS_PACKET GetReceivedPacket(NDIS_HANDLE binding, NDIS_HANDLE receive_context);
  static NDIS_STATUS UnbindProtocolsFromAdapter(NdisImHost* host, const NDIS_STRING* name);
  static NDIS_STATUS RebindProtocolsToAdapter(NdisImHost* host, const NDIS_STRING* name);
  static void IndicateStatus(NDIS_HANDLE miniport, NDIS_STATUS status, PVOID buffer, UINT length);
  static void IndicateStatusComplete(NDIS_HANDLE miniport);
  static void WanIndicateReceive(PNDIS_STATUS status, NDIS_HANDLE miniport, NDIS_HANDLE link, PUCHAR packet,
                                 ULONG size);
  static void WanIndicateReceiveComplete(NDIS_HANDLE miniport, NDIS_HANDLE link);
  static void WanSendComplete(NDIS_HANDLE miniport, PNDIS_WAN_PACKET packet, NDIS_STATUS status);
  static NDIS_STATUS WanSend(NDIS_HANDLE binding, NDIS_HANDLE link, PNDIS_WAN_PACKET packet);
  void ConnectWan(Adapter& adapter);
  static void SetAttributes(NDIS_HANDLE miniport, NDIS_HANDLE context, ULONG flags);
  static void RegisterUnload(NdisWanHost* host, void (*unload)(PVOID driver_object));

  NdisImHost host_{};
  std::unique_ptr<Handle> driver_handle_;
  std::unique_ptr<Handle> protocol_handle_;
  NDIS_MINIPORT_CHARACTERISTICS miniport_{};
  NDIS_PROTOCOL_CHARACTERISTICS protocol_chars_{};
  const NDIS_MINIPORT_CHARACTERISTICS* driver_ = nullptr;
  const NDIS_PROTOCOL_CHARACTERISTICS* protocol_ = nullptr;
  std::u16string protocol_name_;
  void (*unload_)(PVOID) = nullptr;
  std::recursive_mutex lock_;  // the adapter list and each adapter's state
  std::vector<std::unique_ptr<Adapter>> adapters_;
  NDIS_HANDLE packets_ = nullptr;
  NDIS_HANDLE buffers_ = nullptr;
  std::mutex held_lock_;
  std::vector<std::pair<int, PNDIS_PACKET>> held_;      // indicated packets the stack holds
  std::vector<std::pair<int, PNDIS_PACKET>> finished_;  // indicated packets to give back
  std::vector<NDIS_STATUS> late_;
  std::atomic<std::size_t> adapter_packets_out_{0};
  std::atomic<std::size_t> stack_sends_out_{0};
  std::atomic<std::size_t> rebinds_{0};
  std::atomic<std::size_t> stack_rebinds_{0};
  std::atomic<NDIS_STATUS> last_bind_{NDIS_STATUS_SUCCESS};
};

}  // namespace kvdevhost
