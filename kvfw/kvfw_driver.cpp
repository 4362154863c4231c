// kvfw's frame: loading and unloading, binding to the PPP adapters of ASYNCMAC, the virtual
// miniport's initialize and halt, the power event, and the engine callbacks that serve a line.
// The PPP roads (WAN send and receive, the TAPI and WAN request bookkeeping, the lines) are the
// driver's other part (kvfw/ppp/).
#include "kvfw/kvfw_driver.h"

#include <tuple>

#include "kvfw/filter/packet_filter.h"

using kvfw::ImAdapter;
using kvfw::ImDriver;

namespace {

// The prefix ends in a backslash because the path builders join it directly to the adapter name.
// The relay finds this driver's hooks through this record, which must therefore last as long as
// the driver.
const kvfw::ImDriverNames kNames = {u"KVFW", u"KVFW\\", NdisTag('K', 'v', 'F', 'w'), &kKvFwRelayHooks};
const NDIS_MEDIUM kMedia[] = {NdisMediumWan, NdisMedium802_3, NdisMedium802_3};

// The engine hands each callback the line it was given when the line's context was made; pools and
// binding belong to the adapter behind it.
ImAdapter* AdapterOfLine(NDIS_HANDLE line) { return static_cast<KvFwLine*>(line)->adapter; }

void NothingTransferComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS, UINT) {}

// The engine passes a line handle first, which the shared free functions do not take; these two
// wrappers drop it.
void FreeBufferCallback(NDIS_HANDLE, PNDIS_BUFFER buffer) { kvfw::ImDriver_FreeBuffer(buffer); }
void FreePacketCallback(NDIS_HANDLE, PNDIS_PACKET packet) { kvfw::ImDriver_FreePacket(packet); }

// The lines go first: each destroys its engine context, which may still hold pool packets.
NDIS_STATUS ReleaseBinding(ImAdapter* adapter) {
  // The binding closes before lines and pools go, so completions that arrive during the close
  // still find them. A failed close does not stop the rest; its status is what the caller gets.
  const NDIS_STATUS status = kvfw::ImDriver_CloseLowerBinding(adapter);
  ImDriver_FreeLines(adapter);
  kvfw::ImDriver_FreePools(adapter);
  return status;
}

}  // namespace

// Fills in the handlers that are kvfw's own and leaves registration to ImDriver_Load. Both tables
// start zeroed, so a handler not named here is null when it is passed on.
extern "C" NDIS_STATUS DriverEntry(PVOID driver_object, PNDIS_STRING registry_path) {
  NDIS_MINIPORT_CHARACTERISTICS miniport{};
  // Tells NDIS that the miniport works under the WAN wrapper, which goes with the WAN send handler
  // set below.
  miniport.Reserved = NDIS_USE_WAN_WRAPPER;
  miniport.InitializeHandler = KvFw_MiniportInitialize;
  miniport.HaltHandler = KvFw_MiniportHalt;
  miniport.WanSendHandler = KvFw_MiniportWanSend;
  NDIS_PROTOCOL_CHARACTERISTICS protocol{};
  protocol.TransferDataCompleteHandler = NothingTransferComplete;
  protocol.WanReceiveHandler = KvFw_ReceivePPP;
  protocol.WanReceiveCompleteHandler = KvFw_ReceiveComplete;
  protocol.WanSendCompleteHandler = KvFw_WanSendComplete;
  protocol.BindAdapterHandler = KvFw_BindAdapter;
  protocol.UnbindAdapterHandler = KvFw_UnbindAdapter;
  protocol.PnPEventHandler = KvFw_PnPEvent;
  return kvfw::ImDriver_Load(driver_object, registry_path, &kNames, KvFw_Unload, miniport, KvFw_Descriptor(), protocol);
}

// Builds the callback table the engine uses to reach the driver. The value-initialized descriptor
// leaves callbacks not assigned here null.
KVIPSecInterfaceDriverDescriptor KvFw_Descriptor() {
  KVIPSecInterfaceDriverDescriptor descriptor{};
  descriptor.major_version = 1;
  descriptor.AllocatePacket = KvFw_AllocatePacket;
  descriptor.FreePacket = FreePacketCallback;
  descriptor.AllocateBuffer = KvFw_AllocateBuffer;
  descriptor.FreeBuffer = FreeBufferCallback;
  descriptor.QueryInformation = KvFw_QueryInformation;
  descriptor.IndicateStatus = kvfw::ImDriver_IndicateStatus;
  descriptor.IndicateReceive = KvFw_IndicateReceive;
  descriptor.ReturnPacket = KvFw_ReturnPacket;
  descriptor.SendPacket = KvFw_SendPacket;
  descriptor.SendComplete = KvFw_SendComplete;
  return descriptor;
}

void KvFw_Unload(PVOID /*driver_object*/) { kvfw::ImDriver_Unload(kvfw::UnloadOrder::DeviceFirst); }

// Takes an adapter in two rounds. The first offer moves its bindings in the registry, is refused,
// and leaves a rebind queued; the offer that follows finds the move done, reads the adapter's WAN
// data and starts the virtual miniport.
void KvFw_BindAdapter(PNDIS_STATUS status, NDIS_HANDLE /*bind_context*/, PNDIS_STRING adapter_name, PVOID, PVOID) {
  *status = NDIS_STATUS_NOT_ACCEPTED;
  // A name with the driver's prefix is one of its own virtual adapters; binding to it would stack
  // the driver on itself.
  if (adapter_name == nullptr || kvfw::ImDriver_ContainsString(adapter_name, kNames.prefix)) return;
  if (!kvfw::ImDriver_StartsWith(adapter_name, u"ASYNCMAC")) return;
  ImAdapter* adapter = kvfw::ImDriver_OpenLowerBinding(status, adapter_name, kMedia, /*indicate=*/false);
  if (adapter == nullptr) return;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  // Undoes the open after a later step has failed. The adapter is gone afterwards, so each use
  // returns at once.
  auto fail = [&](NDIS_STATUS why) {
    ReleaseBinding(adapter);
    kvfw::ImDriver_FreeAdapter(adapter);
    *status = why;
  };
  // The result is ignored: an adapter that does not know this query is still bound, and
  // ImDriver_SetWirelessFlag then works with the value already in the field.
  kvfw::ImDriver_QueryInformation(adapter, OID_GEN_PHYSICAL_MEDIUM, &adapter->physical_medium, 4, nullptr, nullptr);
  result = kvfw::ImDriver_ScheduleRebind(kNames.driver, adapter_name, kNames.prefix);
  // On the first offer this is the expected way out: NDIS_STATUS_NOT_ACCEPTED closes the adapter
  // again so that the queued worker can rebind it.
  if (result != NDIS_STATUS_SUCCESS) return fail(result);
  kvfw::ImDriver_SetWirelessFlag(adapter_name, adapter->lower_medium, adapter->physical_medium);
  // These three are required, and one failure gives up the adapter. The lengths are those of the
  // targets: 40 is NDIS_WAN_INFO, with eight ULONGs and an 8-byte physical address, and 6 is a MAC
  // address.
  for (auto [oid, buffer, length] : {std::tuple{OID_GEN_MAC_OPTIONS, static_cast<PVOID>(&adapter->mac_options), 4u},
                                     std::tuple{OID_WAN_GET_INFO, static_cast<PVOID>(&adapter->wan_info), 40u},
                                     std::tuple{OID_WAN_CURRENT_ADDRESS, static_cast<PVOID>(adapter->wan_address), 6u}}) {
    result = kvfw::ImDriver_QueryInformation(adapter, oid, buffer, length, nullptr, nullptr);
    if (result != NDIS_STATUS_SUCCESS) return fail(result);
  }
  // Comes last, when the adapter's options, WAN data and address have been read, so the virtual
  // miniport does not start on a half-filled adapter.
  result = kvfw::ImDriver_InitializeDeviceInstance(adapter);
  if (result != NDIS_STATUS_SUCCESS) return fail(result);
  *status = NDIS_STATUS_SUCCESS;
}

NDIS_STATUS KvFw_MiniportInitialize(PNDIS_STATUS /*open_error*/, PUINT selected, NDIS_MEDIUM* media, UINT count,
                                    NDIS_HANDLE miniport, NDIS_HANDLE /*configuration*/) {
  return kvfw::ImDriver_MiniportInitialize(selected, media, count, miniport);
}

// Unbind and halt both pass ReleaseBinding, so whichever of them tears the adapter down does it in
// the same order.
void KvFw_UnbindAdapter(PNDIS_STATUS status, NDIS_HANDLE context, NDIS_HANDLE /*unbind_context*/) {
  kvfw::ImDriver_UnbindAdapter(status, static_cast<ImAdapter*>(context), ReleaseBinding);
}

void KvFw_MiniportHalt(NDIS_HANDLE context) {
  kvfw::ImDriver_MiniportHalt(static_cast<ImAdapter*>(context), ReleaseBinding);
}

// A null context means the event concerns the protocol as a whole and not one binding. Events not
// handled here return success, so the driver does not object to them.
NDIS_STATUS KvFw_PnPEvent(NDIS_HANDLE context, PNET_PNP_EVENT event) {
  auto* adapter = static_cast<ImAdapter*>(context);
  if (event == nullptr) return NDIS_STATUS_SUCCESS;
  if (event->NetEvent == NetEventSetPower && adapter != nullptr) return kvfw::ImDriver_SetLowerPower(adapter, event);
  if (event->NetEvent == NetEventReconfigure && adapter == nullptr) {
    // A reconfigure without a binding makes NDIS offer adapters again, which leads back to
    // KvFw_BindAdapter.
    NdisReEnumerateProtocolBindings(ImDriver().protocol);
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS KvFw_AllocatePacket(NDIS_HANDLE line, PNDIS_PACKET* packet) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NdisAllocatePacket(&status, packet, AdapterOfLine(line)->engine_pool);
  return status;
}

// A buffer is a memory block plus an NDIS descriptor for it. On failure the block is returned and
// the caller gets the error.
NDIS_STATUS KvFw_AllocateBuffer(NDIS_HANDLE line, UINT length, PNDIS_BUFFER* buffer) {
  *buffer = nullptr;
  PVOID memory = nullptr;
  // A request for 0 bytes still allocates 1, so the descriptor has real memory behind it, while
  // its length stays 0.
  const UINT room = length == 0 ? 1 : length;
  NDIS_STATUS status = NdisAllocateMemoryWithTag(&memory, room, kNames.tag);
  if (status != NDIS_STATUS_SUCCESS) return status;
  NdisAllocateBuffer(&status, buffer, AdapterOfLine(line)->engine_buffer_pool, memory, length);
  if (status != NDIS_STATUS_SUCCESS) NdisFreeMemory(memory, room, 0);
  return status;
}

// Can block until the adapter answers, so the engine must call it where waiting is allowed.
NDIS_STATUS KvFw_QueryInformation(NDIS_HANDLE line, NDIS_OID oid, PVOID buffer, UINT length, UINT* bytes_written,
                                  UINT* bytes_needed) {
  return kvfw::ImDriver_QueryInformation(AdapterOfLine(line), oid, buffer, length, bytes_written, bytes_needed);
}

namespace kvfw::testing {
kvfw::ImAdapter* KvFwAdapters() { return ImDriver().adapters; }
}  // namespace kvfw::testing
