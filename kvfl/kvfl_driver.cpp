// kvfl's frame: loading and unloading, binding to LAN adapters, the virtual miniport's
// initialize and halt, and its power event.
#include "kvfl/kvfl_driver.h"

#include "kvfw/filter/packet_filter.h"

using kvfw::ImAdapter;
using kvfw::ImDriver;

namespace {

const kvfw::ImDriverNames kNames = {u"KVFL", u"KVFL\\", NdisTag('K', 'v', 'F', 'l'), nullptr};
// Adapters kvfl leaves alone: its own virtual miniports and the WAN and special adapters.
const char16_t* const kRefusedPrefixes[] = {u"L2TP", u"PPTP", u"ASYNCMAC", u"IRSIR", u"PPPOE", u"WWAN", u"RNDISFN"};
const NDIS_MEDIUM kMedia[] = {NdisMedium802_3, NdisMedium802_5, NdisMediumFddi};

void DestroyEngineContext(ImAdapter* adapter) {
  if (adapter->engine_context == nullptr) return;
  kvfw::EngineTable()->driver_destroy_adapter_context(ImDriver().engine, adapter->engine_context);
  adapter->engine_context = nullptr;
}

// Everything a binding holds once its lower binding is open, given back (bind failure, unbind
// without a virtual miniport, halt): WZC values, the binding, the engine context, the pools.
NDIS_STATUS ReleaseBinding(ImAdapter* adapter) {
  const NDIS_STATUS status = kvfw::ImDriver_CloseLowerBinding(adapter);
  DestroyEngineContext(adapter);
  kvfw::ImDriver_FreePools(adapter);
  return status;
}

KVIPSecInterfaceDriverDescriptor Descriptor() {
  KVIPSecInterfaceDriverDescriptor descriptor{};
  descriptor.major_version = 1;
  descriptor.minor_version = 0;
  descriptor.AllocatePacket = KvFl_AllocatePacket;
  descriptor.FreePacket = InterfaceDriver_FreePacket;
  descriptor.AllocateBuffer = KvFl_AllocateBuffer;
  descriptor.FreeBuffer = InterfaceDriver_FreeBuffer;
  descriptor.QueryInformation = kvfw::ImDriver_QueryInformation;
  descriptor.IndicateStatus = kvfw::ImDriver_IndicateStatus;
  descriptor.IndicateReceive = KvFl_IndicateReceive;
  descriptor.ReturnPacket = KvFl_ReturnPacket;
  descriptor.SendPacket = KvFl_SendPacket;
  descriptor.SendComplete = KvFl_SendComplete;
  return descriptor;
}

}  // namespace

extern "C" NDIS_STATUS DriverEntry(PVOID driver_object, PNDIS_STRING registry_path) {
  NDIS_MINIPORT_CHARACTERISTICS miniport{};
  miniport.InitializeHandler = KvFl_MiniportInitialize;
  miniport.HaltHandler = KvFl_MiniportHalt;
  miniport.SendHandler = KvFl_MiniportSend;
  miniport.ReturnPacket = KvFl_MiniportReturnPacket;
  NDIS_PROTOCOL_CHARACTERISTICS protocol{};
  protocol.SendCompleteHandler = KvFl_ProtocolSendComplete;
  protocol.TransferDataCompleteHandler = KvFl_TransferDataComplete;
  protocol.ReceiveHandler = KvFl_Receive;
  protocol.ReceivePacketHandler = KvFl_ReceivePacket;
  protocol.BindAdapterHandler = KvFl_BindAdapter;
  protocol.UnbindAdapterHandler = KvFl_UnbindAdapter;
  protocol.PnPEventHandler = KvFl_PnPEvent;
  return kvfw::ImDriver_Load(driver_object, registry_path, &kNames, KvFl_Unload, miniport, Descriptor(), protocol);
}

void KvFl_Unload(PVOID /*driver_object*/) { kvfw::ImDriver_Unload(kvfw::UnloadOrder::EngineFirst); }

void KvFl_BindAdapter(PNDIS_STATUS status, NDIS_HANDLE /*bind_context*/, PNDIS_STRING adapter_name, PVOID, PVOID) {
  kvfw::ImDriverState& driver = ImDriver();
  *status = NDIS_STATUS_NOT_ACCEPTED;
  if (adapter_name == nullptr || kvfw::ImDriver_ContainsString(adapter_name, kNames.prefix)) return;
  for (const char16_t* refused : kRefusedPrefixes)
    if (kvfw::ImDriver_StartsWith(adapter_name, refused)) return;
  ImAdapter* adapter = kvfw::ImDriver_OpenLowerBinding(status, adapter_name, kMedia, /*indicate=*/true);
  if (adapter == nullptr) return;
  NDIS_STATUS result = NDIS_STATUS_SUCCESS;
  auto fail = [&](NDIS_STATUS why) {
    ReleaseBinding(adapter);
    kvfw::ImDriver_FreeAdapter(adapter);
    *status = why;
  };
  kvfw::ImDriver_QueryInformation(adapter, OID_GEN_PHYSICAL_MEDIUM, &adapter->physical_medium, 4, nullptr, nullptr);
  result = kvfw::ImDriver_QueryInformation(adapter, OID_GEN_MAC_OPTIONS, &adapter->mac_options, 4, nullptr, nullptr);
  if (result != NDIS_STATUS_SUCCESS) return fail(result);
  result = kvfw::ImDriver_ScheduleRebind(kNames.driver, adapter_name, kNames.prefix);
  if (result != NDIS_STATUS_SUCCESS) return fail(result);
  kvfw::ImDriver_SetWirelessFlag(adapter_name, adapter->lower_medium, adapter->physical_medium);
  const auto kind = static_cast<std::uint32_t>(adapter->lower_medium);
  result = static_cast<NDIS_STATUS>(kvfw::EngineTable()->driver_create_adapter_context(
      driver.engine, kind, &adapter->device_name, adapter, &adapter->engine_context));
  if (result != NDIS_STATUS_SUCCESS) {
    adapter->engine_context = nullptr;
    return fail(result);
  }
  result = kvfw::ImDriver_InitializeDeviceInstance(adapter);
  if (result != NDIS_STATUS_SUCCESS) return fail(result);
  *status = NDIS_STATUS_SUCCESS;
}

NDIS_STATUS KvFl_MiniportInitialize(PNDIS_STATUS /*open_error*/, PUINT selected, NDIS_MEDIUM* media, UINT count,
                                    NDIS_HANDLE miniport, NDIS_HANDLE /*configuration*/) {
  return kvfw::ImDriver_MiniportInitialize(selected, media, count, miniport);
}

void KvFl_UnbindAdapter(PNDIS_STATUS status, NDIS_HANDLE context, NDIS_HANDLE /*unbind_context*/) {
  kvfw::ImDriver_UnbindAdapter(status, static_cast<ImAdapter*>(context), ReleaseBinding);
}

void KvFl_MiniportHalt(NDIS_HANDLE context) {
  kvfw::ImDriver_MiniportHalt(static_cast<ImAdapter*>(context), ReleaseBinding);
}

NDIS_STATUS KvFl_PnPEvent(NDIS_HANDLE context, PNET_PNP_EVENT event) {
  auto* adapter = static_cast<ImAdapter*>(context);
  if (event == nullptr) return NDIS_STATUS_SUCCESS;
  if (event->NetEvent == NetEventSetPower) {
    ULONG state = NdisDeviceStateUnspecified;
    if (event->Buffer != nullptr && event->BufferLength >= 4) std::memcpy(&state, event->Buffer, 4);
    const bool full = state == NdisDeviceStateD0 || state == NdisDeviceStateUnspecified;
    if (full && adapter != nullptr && adapter->miniport != nullptr) NdisMRebindProtocolsToAdapter(adapter->miniport);
    // Answered as not supported, so the lower power stays D0 and relays are never deferred.
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  if (event->NetEvent == NetEventReconfigure && adapter == nullptr) {
    NdisReEnumerateProtocolBindings(ImDriver().protocol);
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_SUCCESS;
}

namespace kvfl::testing {
kvfw::ImAdapter* Adapters() { return ImDriver().adapters; }
}  // namespace kvfl::testing
