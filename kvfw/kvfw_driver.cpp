// kvfw's frame: loading and unloading, binding to the PPP adapters of ASYNCMAC, the virtual
// miniport's initialize and halt, the power event, and the engine callbacks that serve a line.
// The PPP roads (WAN send and receive, the TAPI and WAN request bookkeeping, the lines) are the
// driver's other part; until a line is opened the roads have nothing to carry.
#include "kvfw/kvfw_driver.h"

#include <tuple>

#include "kvfw/filter/packet_filter.h"

using kvfw::ImAdapter;
using kvfw::ImDriver;

namespace {

const kvfw::ImDriverNames kNames = {u"KVFW", u"KVFW\\", NdisTag('K', 'v', 'F', 'w')};
const NDIS_MEDIUM kMedia[] = {NdisMediumWan, NdisMedium802_3, NdisMedium802_3};
constexpr ULONG kAttributes = NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT | NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT |
                              NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER | NDIS_ATTRIBUTE_DESERIALIZE |
                              NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND;

ImAdapter* AdapterOfLine(NDIS_HANDLE line) { return static_cast<KvFwLine*>(line)->adapter; }

NDIS_STATUS MiniportTransferData(PNDIS_PACKET, PUINT, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT) {
  return NDIS_STATUS_FAILURE;
}
// No line is open before the PPP roads open one: nothing to send or receive on.
NDIS_STATUS MiniportWanSend(NDIS_HANDLE, NDIS_HANDLE, PNDIS_WAN_PACKET) { return NDIS_STATUS_FAILURE; }
NDIS_STATUS NoLineReceive(NDIS_HANDLE, NDIS_HANDLE, PVOID, UINT, PVOID, UINT, UINT) { return NDIS_STATUS_NOT_ACCEPTED; }
void NoLineSendComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS) {}
NDIS_STATUS NoLineIndicate(NDIS_HANDLE, PNDIS_PACKET, KVIPSecPacketContext) { return NDIS_STATUS_FAILURE; }
void NoLineReturn(NDIS_HANDLE, PNDIS_PACKET) {}
NDIS_STATUS NoLineSend(NDIS_HANDLE, PNDIS_PACKET, KVIPSecPacketContext) { return NDIS_STATUS_FAILURE; }
void NothingComplete(NDIS_HANDLE, NDIS_STATUS) {}
void NothingTransferComplete(NDIS_HANDLE, PNDIS_PACKET, NDIS_STATUS, UINT) {}
void NothingReceiveComplete(NDIS_HANDLE) {}
void NothingUnload() {}

void FreeBufferCallback(NDIS_HANDLE, PNDIS_BUFFER buffer) {
  PVOID memory = nullptr;
  UINT length = 0;
  NdisQueryBuffer(buffer, &memory, &length);
  if (memory != nullptr) NdisFreeMemory(memory, length == 0 ? 1 : length, 0);
  NdisFreeBuffer(buffer);
}

void FreePacketCallback(NDIS_HANDLE line, PNDIS_PACKET packet) {
  PNDIS_BUFFER buffer = nullptr;
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
    FreeBufferCallback(line, buffer);
  NdisFreePacket(packet);
}

NDIS_STATUS ReleaseBinding(ImAdapter* adapter) {
  NDIS_STRING adapter_name = adapter->device_name;
  adapter_name.Buffer += 5;
  adapter_name.Length = static_cast<USHORT>(adapter_name.Length - 5 * sizeof(WCHAR));
  kvfw::ImDriver_RestoreWzcValues(kNames.driver, &adapter_name, kNames.prefix);
  const NDIS_STATUS status = adapter->binding != nullptr ? kvfw::ImDriver_CloseBinding(adapter) : NDIS_STATUS_SUCCESS;
  kvfw::ImDriver_FreePools(adapter);
  return status;
}

}  // namespace

extern "C" NDIS_STATUS DriverEntry(PVOID driver_object, PNDIS_STRING registry_path) {
  kvfw::ImDriverState& driver = ImDriver();
  driver.names = &kNames;
  NdisMInitializeWrapper(&driver.wrapper, driver_object, registry_path, nullptr);
  NdisMRegisterUnloadHandler(driver.wrapper, KvFw_Unload);
  NDIS_MINIPORT_CHARACTERISTICS miniport{};
  miniport.MajorNdisVersion = 4;
  miniport.Reserved = NDIS_USE_WAN_WRAPPER;
  miniport.InitializeHandler = KvFw_MiniportInitialize;
  miniport.HaltHandler = KvFw_MiniportHalt;
  miniport.QueryInformationHandler = kvfw::ImDriver_MiniportQueryInformation;
  miniport.SetInformationHandler = kvfw::ImDriver_MiniportSetInformation;
  miniport.ResetHandler = kvfw::ImDriver_MiniportReset;
  miniport.WanSendHandler = MiniportWanSend;
  miniport.TransferDataHandler = MiniportTransferData;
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
  KVIPSecInterfaceDriverDescriptor descriptor{};
  descriptor.major_version = 1;
  descriptor.AllocatePacket = KvFw_AllocatePacket;
  descriptor.FreePacket = FreePacketCallback;
  descriptor.AllocateBuffer = KvFw_AllocateBuffer;
  descriptor.FreeBuffer = FreeBufferCallback;
  descriptor.QueryInformation = KvFw_QueryInformation;
  descriptor.IndicateStatus = kvfw::ImDriver_IndicateStatus;
  descriptor.IndicateReceive = NoLineIndicate;
  descriptor.ReturnPacket = NoLineReturn;
  descriptor.SendPacket = NoLineSend;
  descriptor.SendComplete = NoLineSendComplete;
  status = kvfw::ImDriver_BindEngine(&descriptor, &driver.engine, &driver.reserved_size);
  if (status == NDIS_STATUS_FILE_NOT_FOUND)
    status = kvfw::ImDriver_LocalEngineRegister(&descriptor, &driver.engine, &driver.reserved_size);
  if (status != NDIS_STATUS_SUCCESS) {
    driver.engine = nullptr;
    kvfw::ImDriver_DeactivateDevice(driver.filter_state);
    driver.filter_state = nullptr;
    undo_miniport();
    return status;
  }
  NDIS_PROTOCOL_CHARACTERISTICS protocol{};
  protocol.MajorNdisVersion = 4;
  protocol.OpenAdapterCompleteHandler = kvfw::ImDriver_OpenAdapterComplete;
  protocol.CloseAdapterCompleteHandler = kvfw::ImDriver_CloseAdapterComplete;
  protocol.SendCompleteHandler = NoLineSendComplete;
  protocol.TransferDataCompleteHandler = NothingTransferComplete;
  protocol.ResetCompleteHandler = NothingComplete;
  protocol.RequestCompleteHandler = kvfw::ImDriver_RequestComplete;
  protocol.ReceiveHandler = NoLineReceive;
  protocol.ReceiveCompleteHandler = NothingReceiveComplete;
  protocol.StatusHandler = kvfw::ImDriver_Status;
  protocol.StatusCompleteHandler = kvfw::ImDriver_StatusComplete;
  NdisInitUnicodeString(&protocol.Name, reinterpret_cast<const WCHAR*>(kNames.driver));
  protocol.BindAdapterHandler = KvFw_BindAdapter;
  protocol.UnbindAdapterHandler = KvFw_UnbindAdapter;
  protocol.PnPEventHandler = KvFw_PnPEvent;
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

void KvFw_Unload(PVOID /*driver_object*/) {
  kvfw::ImDriverState& driver = ImDriver();
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (driver.protocol != nullptr) {
    NdisDeregisterProtocol(&status, driver.protocol);
    driver.protocol = nullptr;
  }
  if (driver.filter_state != nullptr) {
    kvfw::ImDriver_DeactivateDevice(driver.filter_state);
    driver.filter_state = nullptr;
  }
  if (driver.engine != nullptr) {
    kvfw::ImDriver_UnbindEngine(driver.engine);
    driver.engine = nullptr;
  }
  if (driver.driver_handle != nullptr) {
    if (driver.locks_made) NdisFreeSpinLock(&driver.adapter_lock);
    driver.locks_made = false;
    NdisIMDeregisterLayeredMiniport(driver.driver_handle);
    driver.driver_handle = nullptr;
  }
}

void KvFw_BindAdapter(PNDIS_STATUS status, NDIS_HANDLE /*bind_context*/, PNDIS_STRING adapter_name, PVOID, PVOID) {
  kvfw::ImDriverState& driver = ImDriver();
  *status = NDIS_STATUS_NOT_ACCEPTED;
  if (adapter_name == nullptr || kvfw::ImDriver_ContainsString(adapter_name, kNames.prefix)) return;
  if (!kvfw::ImDriver_StartsWith(adapter_name, u"ASYNCMAC")) return;
  ImAdapter* adapter = kvfw::ImDriver_AllocateAdapter(adapter_name);
  if (adapter == nullptr) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  NDIS_STATUS result = kvfw::ImDriver_AllocatePools(adapter, /*indicate=*/false);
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
  result = kvfw::ImDriver_ScheduleRebind(kNames.driver, adapter_name, kNames.prefix);
  if (result != NDIS_STATUS_SUCCESS) return fail(result);
  kvfw::ImDriver_SetWirelessFlag(adapter_name, adapter->lower_medium, adapter->physical_medium);
  for (auto [oid, buffer, length] : {std::tuple{OID_GEN_MAC_OPTIONS, static_cast<PVOID>(&adapter->mac_options), 4u},
                                     std::tuple{OID_WAN_GET_INFO, static_cast<PVOID>(adapter->wan_info), 40u},
                                     std::tuple{OID_WAN_CURRENT_ADDRESS, static_cast<PVOID>(adapter->wan_address), 6u}}) {
    result = kvfw::ImDriver_QueryInformation(adapter, oid, buffer, length, nullptr, nullptr);
    if (result != NDIS_STATUS_SUCCESS) return fail(result);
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

NDIS_STATUS KvFw_MiniportInitialize(PNDIS_STATUS /*open_error*/, PUINT selected, NDIS_MEDIUM* media, UINT count,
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

void KvFw_UnbindAdapter(PNDIS_STATUS status, NDIS_HANDLE context, NDIS_HANDLE /*unbind_context*/) {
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

void KvFw_MiniportHalt(NDIS_HANDLE context) {
  auto* adapter = static_cast<ImAdapter*>(context);
  ReleaseBinding(adapter);
  kvfw::ImDriver_RemoveAdapter(adapter);
  kvfw::ImDriver_FreeAdapter(adapter);
}

NDIS_STATUS KvFw_PnPEvent(NDIS_HANDLE context, PNET_PNP_EVENT event) {
  auto* adapter = static_cast<ImAdapter*>(context);
  if (event == nullptr) return NDIS_STATUS_SUCCESS;
  if (event->NetEvent == NetEventSetPower && adapter != nullptr) return kvfw::ImDriver_SetLowerPower(adapter, event);
  if (event->NetEvent == NetEventReconfigure && adapter == nullptr) {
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

NDIS_STATUS KvFw_AllocateBuffer(NDIS_HANDLE line, UINT length, PNDIS_BUFFER* buffer) {
  *buffer = nullptr;
  PVOID memory = nullptr;
  const UINT room = length == 0 ? 1 : length;
  NDIS_STATUS status = NdisAllocateMemoryWithTag(&memory, room, kNames.tag);
  if (status != NDIS_STATUS_SUCCESS) return status;
  NdisAllocateBuffer(&status, buffer, AdapterOfLine(line)->engine_buffer_pool, memory, length);
  if (status != NDIS_STATUS_SUCCESS) NdisFreeMemory(memory, room, 0);
  return status;
}

NDIS_STATUS KvFw_QueryInformation(NDIS_HANDLE line, NDIS_OID oid, PVOID buffer, UINT length, UINT* bytes_written,
                                  UINT* bytes_needed) {
  return kvfw::ImDriver_QueryInformation(AdapterOfLine(line), oid, buffer, length, bytes_written, bytes_needed);
}

namespace kvfw::testing {
kvfw::ImAdapter* KvFwAdapters() { return ImDriver().adapters; }
}  // namespace kvfw::testing
