// kvfl's frame: loading and unloading, binding to LAN adapters, the virtual miniport's
// initialize and halt, and its power event.
#include "kvfl/kvfl_driver.h"

#include "kvfw/filter/packet_filter.h"

using kvfw::ImAdapter;
using kvfw::ImDriver;

namespace {

const kvfw::ImDriverNames kNames = {u"KVFL", u"KVFL\\", NdisTag('K', 'v', 'F', 'l')};
// Adapters kvfl leaves alone: its own virtual miniports and the WAN and special adapters.
const char16_t* const kRefusedPrefixes[] = {u"L2TP", u"PPTP", u"ASYNCMAC", u"IRSIR", u"PPPOE", u"WWAN", u"RNDISFN"};
const NDIS_MEDIUM kMedia[] = {NdisMedium802_3, NdisMedium802_5, NdisMediumFddi};
constexpr ULONG kAttributes = NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT | NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT |
                              NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER | NDIS_ATTRIBUTE_DESERIALIZE |
                              NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND;

NDIS_STATUS MiniportTransferData(PNDIS_PACKET, PUINT, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT) {
  return NDIS_STATUS_FAILURE;
}

void NothingComplete(NDIS_HANDLE, NDIS_STATUS) {}
void NothingReceiveComplete(NDIS_HANDLE) {}
void NothingUnload() {}

void DestroyEngineContext(ImAdapter* adapter) {
  if (adapter->engine_context == nullptr) return;
  kvfw::EngineTable()->driver_destroy_adapter_context(ImDriver().engine, adapter->engine_context);
  adapter->engine_context = nullptr;
}

// Everything a binding holds once its lower binding is open, given back (bind failure, unbind
// without a virtual miniport, halt): WZC values, the binding, the engine context, the pools.
NDIS_STATUS ReleaseBinding(ImAdapter* adapter) {
  NDIS_STRING adapter_name = adapter->device_name;
  const USHORT prefix = 5 * sizeof(WCHAR);
  adapter_name.Buffer += 5;
  adapter_name.Length = static_cast<USHORT>(adapter_name.Length - prefix);
  kvfw::ImDriver_RestoreWzcValues(kNames.driver, &adapter_name, kNames.prefix);
  const NDIS_STATUS status = adapter->binding != nullptr ? kvfw::ImDriver_CloseBinding(adapter) : NDIS_STATUS_SUCCESS;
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
  kvfw::ImDriverState& driver = ImDriver();
  driver.names = &kNames;
  NdisMInitializeWrapper(&driver.wrapper, driver_object, registry_path, nullptr);
  NdisMRegisterUnloadHandler(driver.wrapper, KvFl_Unload);

  NDIS_MINIPORT_CHARACTERISTICS miniport{};
  miniport.MajorNdisVersion = 4;
  miniport.InitializeHandler = KvFl_MiniportInitialize;
  miniport.HaltHandler = KvFl_MiniportHalt;
  miniport.QueryInformationHandler = kvfw::ImDriver_MiniportQueryInformation;
  miniport.SetInformationHandler = kvfw::ImDriver_MiniportSetInformation;
  miniport.ResetHandler = kvfw::ImDriver_MiniportReset;
  miniport.SendHandler = KvFl_MiniportSend;
  miniport.TransferDataHandler = MiniportTransferData;
  miniport.ReturnPacket = KvFl_MiniportReturnPacket;
  NDIS_STATUS status = NdisIMRegisterLayeredMiniport(driver.wrapper, &miniport, sizeof miniport, &driver.driver_handle);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisTerminateWrapper(driver.wrapper, nullptr);
    return status;
  }
  NdisAllocateSpinLock(&driver.adapter_lock);
  driver.locks_made = true;
  auto undo_miniport = [&] {
    NdisFreeSpinLock(&driver.adapter_lock);
    driver.locks_made = false;
    NdisIMDeregisterLayeredMiniport(driver.driver_handle);
    driver.driver_handle = nullptr;
    NdisTerminateWrapper(driver.wrapper, nullptr);
  };
  const kvfw::FilterStateRecord record{1, 0};
  status = kvfw::ImDriver_ReadProfile(registry_path, &record, &driver.filter_state);
  if (status != NDIS_STATUS_SUCCESS) {
    undo_miniport();
    return status;
  }
  const KVIPSecInterfaceDriverDescriptor descriptor = Descriptor();
  status = kvfw::ImDriver_BindEngine(&descriptor, &driver.engine, &driver.reserved_size);
  if (status == NDIS_STATUS_FILE_NOT_FOUND)
    status = kvfw::ImDriver_LocalEngineRegister(&descriptor, &driver.engine, &driver.reserved_size);
  if (status != NDIS_STATUS_SUCCESS) {
    kvfw::ImDriver_DeactivateDevice(driver.filter_state);
    driver.filter_state = nullptr;
    driver.engine = nullptr;
    undo_miniport();
    return status;
  }
  NDIS_PROTOCOL_CHARACTERISTICS protocol{};
  protocol.MajorNdisVersion = 4;
  protocol.OpenAdapterCompleteHandler = kvfw::ImDriver_OpenAdapterComplete;
  protocol.CloseAdapterCompleteHandler = kvfw::ImDriver_CloseAdapterComplete;
  protocol.SendCompleteHandler = KvFl_ProtocolSendComplete;
  protocol.TransferDataCompleteHandler = KvFl_TransferDataComplete;
  protocol.ResetCompleteHandler = NothingComplete;
  protocol.RequestCompleteHandler = kvfw::ImDriver_RequestComplete;
  protocol.ReceiveHandler = KvFl_Receive;
  protocol.ReceiveCompleteHandler = NothingReceiveComplete;
  protocol.StatusHandler = kvfw::ImDriver_Status;
  protocol.StatusCompleteHandler = kvfw::ImDriver_StatusComplete;
  NdisInitUnicodeString(&protocol.Name, reinterpret_cast<const WCHAR*>(kNames.driver));
  protocol.ReceivePacketHandler = KvFl_ReceivePacket;
  protocol.BindAdapterHandler = KvFl_BindAdapter;
  protocol.UnbindAdapterHandler = KvFl_UnbindAdapter;
  protocol.PnPEventHandler = KvFl_PnPEvent;
  protocol.UnloadHandler = NothingUnload;
  NdisRegisterProtocol(&status, &driver.protocol, &protocol, sizeof protocol);
  if (status != NDIS_STATUS_SUCCESS) {
    kvfw::ImDriver_UnbindEngine(driver.engine);
    driver.engine = nullptr;
    kvfw::ImDriver_DeactivateDevice(driver.filter_state);
    driver.filter_state = nullptr;
    undo_miniport();
    return status;
  }
  NdisIMAssociateMiniport(driver.driver_handle, driver.protocol);
  return NDIS_STATUS_SUCCESS;
}

void KvFl_Unload(PVOID /*driver_object*/) {
  kvfw::ImDriverState& driver = ImDriver();
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (driver.protocol != nullptr) {
    NdisDeregisterProtocol(&status, driver.protocol);
    driver.protocol = nullptr;
  }
  if (driver.engine != nullptr) {
    kvfw::ImDriver_UnbindEngine(driver.engine);
    driver.engine = nullptr;
  }
  if (driver.filter_state != nullptr) {
    kvfw::ImDriver_DeactivateDevice(driver.filter_state);
    driver.filter_state = nullptr;
  }
  if (driver.driver_handle != nullptr) {
    if (driver.locks_made) NdisFreeSpinLock(&driver.adapter_lock);
    driver.locks_made = false;
    NdisIMDeregisterLayeredMiniport(driver.driver_handle);
    driver.driver_handle = nullptr;
  }
}

void KvFl_BindAdapter(PNDIS_STATUS status, NDIS_HANDLE /*bind_context*/, PNDIS_STRING adapter_name, PVOID, PVOID) {
  kvfw::ImDriverState& driver = ImDriver();
  *status = NDIS_STATUS_NOT_ACCEPTED;
  if (adapter_name == nullptr || kvfw::ImDriver_ContainsString(adapter_name, kNames.prefix)) return;
  for (const char16_t* refused : kRefusedPrefixes)
    if (kvfw::ImDriver_StartsWith(adapter_name, refused)) return;
  ImAdapter* adapter = kvfw::ImDriver_AllocateAdapter(adapter_name);
  if (adapter == nullptr) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  NDIS_STATUS result = kvfw::ImDriver_AllocatePools(adapter, /*indicate=*/true);
  if (result != NDIS_STATUS_SUCCESS) {
    kvfw::ImDriver_FreeAdapter(adapter);
    *status = result;
    return;
  }
  NdisResetEvent(&adapter->event);
  UINT medium = 0;
  NDIS_STATUS open_error = NDIS_STATUS_SUCCESS;
  NdisOpenAdapter(&result, &open_error, &adapter->binding, &medium, kMedia, 3, driver.protocol, adapter, adapter_name,
                  0, nullptr);
  if (result == NDIS_STATUS_PENDING) {
    NdisWaitEvent(&adapter->event, 0);
    result = adapter->completion_status;
  }
  if (result != NDIS_STATUS_SUCCESS) {
    adapter->binding = nullptr;
    kvfw::ImDriver_FreePools(adapter);
    kvfw::ImDriver_FreeAdapter(adapter);
    *status = result;
    return;
  }
  adapter->lower_medium = kMedia[medium < 3 ? medium : 0];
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
  adapter->initialization_pending.store(true);
  NdisResetEvent(&adapter->event);
  result = NdisIMInitializeDeviceInstanceEx(driver.driver_handle, &adapter->device_name, adapter);
  if (result != NDIS_STATUS_SUCCESS) {
    adapter->initialization_pending.store(false);
    return fail(result);
  }
  kvfw::ImDriver_AddAdapter(adapter);
  *status = NDIS_STATUS_SUCCESS;
}

NDIS_STATUS KvFl_MiniportInitialize(PNDIS_STATUS /*open_error*/, PUINT selected, NDIS_MEDIUM* media, UINT count,
                                    NDIS_HANDLE miniport, NDIS_HANDLE /*configuration*/) {
  auto* adapter = static_cast<ImAdapter*>(NdisIMGetDeviceContext(miniport));
  UINT index = 0;
  while (index < count && media[index] != adapter->lower_medium) ++index;
  if (index == count) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  *selected = index;
  adapter->miniport = miniport;
  NdisMSetAttributesEx(miniport, adapter, 0, kAttributes, 0);
  adapter->last_media_status.store(NDIS_STATUS_MEDIA_CONNECT);
  adapter->miniport_power.store(NdisDeviceStateD0);
  adapter->lower_power.store(NdisDeviceStateD0);
  adapter->initialization_pending.store(false);
  NdisSetEvent(&adapter->event);
  return NDIS_STATUS_SUCCESS;
}

void KvFl_UnbindAdapter(PNDIS_STATUS status, NDIS_HANDLE context, NDIS_HANDLE /*unbind_context*/) {
  auto* adapter = static_cast<ImAdapter*>(context);
  kvfw::ImDriver_FailDeferredRequest(adapter);
  if (adapter->initialization_pending.load()) {
    if (NdisIMCancelInitializeDeviceInstance(ImDriver().driver_handle, &adapter->device_name) != NDIS_STATUS_SUCCESS)
      NdisWaitEvent(&adapter->event, 0);
    else
      adapter->initialization_pending.store(false);
  }
  if (adapter->miniport != nullptr) {
    *status = NdisIMDeInitializeDeviceInstance(adapter->miniport) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS
                                                                                          : NDIS_STATUS_FAILURE;
    return;
  }
  if (adapter->binding == nullptr) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  kvfw::ImDriver_RemoveAdapter(adapter);
  *status = ReleaseBinding(adapter);
  kvfw::ImDriver_FreeAdapter(adapter);
}

void KvFl_MiniportHalt(NDIS_HANDLE context) {
  auto* adapter = static_cast<ImAdapter*>(context);
  ReleaseBinding(adapter);
  kvfw::ImDriver_RemoveAdapter(adapter);
  kvfw::ImDriver_FreeAdapter(adapter);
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
