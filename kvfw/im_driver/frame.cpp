// The frame both filter drivers run the same way: the load with its undoing on failure, opening
// the lower binding of an accepted adapter, the virtual miniport's initialize, unbind and halt,
// and freeing what the engine was given from the adapter's pools.
#include "kvfw/filter/packet_filter.h"
#include "kvfw/im_driver/im_driver.h"

namespace kvfw {
namespace {

// With NDIS_ATTRIBUTE_DESERIALIZE, NDIS does not serialise the miniport's handlers, so adapter
// state they share needs atomics or a lock.
constexpr ULONG kAttributes = NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT | NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT |
                              NDIS_ATTRIBUTE_INTERMEDIATE_DRIVER | NDIS_ATTRIBUTE_DESERIALIZE |
                              NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND;

NDIS_STATUS MiniportTransferData(PNDIS_PACKET, PUINT, NDIS_HANDLE, NDIS_HANDLE, UINT, UINT) {
  return NDIS_STATUS_FAILURE;
}
void NothingComplete(NDIS_HANDLE, NDIS_STATUS) {}
void NothingReceiveComplete(NDIS_HANDLE) {}
void NothingUnload() {}

}  // namespace

// Brings the driver up in steps that depend on each other: miniport, locks, filter profile,
// engine, protocol. A step that fails undoes the earlier ones in reverse and returns its own
// status. Both characteristics arrive by value, so the shared handlers are added to local copies.
NDIS_STATUS ImDriver_Load(PVOID driver_object, PNDIS_STRING registry_path, const ImDriverNames* names,
                          void (*unload)(PVOID), NDIS_MINIPORT_CHARACTERISTICS miniport,
                          const KVIPSecInterfaceDriverDescriptor& descriptor,
                          NDIS_PROTOCOL_CHARACTERISTICS protocol) {
  ImDriverState& driver = ImDriver();
  driver.names = names;
  NdisMInitializeWrapper(&driver.wrapper, driver_object, registry_path, nullptr);
  NdisMRegisterUnloadHandler(driver.wrapper, unload);
  miniport.MajorNdisVersion = 4;
  miniport.QueryInformationHandler = ImDriver_MiniportQueryInformation;
  miniport.SetInformationHandler = ImDriver_MiniportSetInformation;
  miniport.ResetHandler = ImDriver_MiniportReset;
  miniport.TransferDataHandler = MiniportTransferData;
  NDIS_STATUS status = NdisIMRegisterLayeredMiniport(driver.wrapper, &miniport, sizeof miniport, &driver.driver_handle);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisTerminateWrapper(driver.wrapper, nullptr);
    return status;
  }
  NdisAllocateSpinLock(&driver.adapter_lock);
  NdisAllocateSpinLock(&driver.line_list_lock);
  ImList_Init(&driver.lines);
  driver.locks_made = true;
  // For failures after the locks exist. The earlier failure of the miniport registration must not
  // use it, as there are no locks or driver handle to give back then.
  auto undo_miniport = [&] {
    NdisFreeSpinLock(&driver.adapter_lock);
    NdisFreeSpinLock(&driver.line_list_lock);
    driver.locks_made = false;
    NdisIMDeregisterLayeredMiniport(driver.driver_handle);
    driver.driver_handle = nullptr;
    NdisTerminateWrapper(driver.wrapper, nullptr);
  };
  const FilterStateRecord record{1, 0};
  status = ImDriver_ReadProfile(registry_path, &record, &driver.filter_state);
  if (status != NDIS_STATUS_SUCCESS) {
    undo_miniport();
    return status;
  }
  status = ImDriver_BindEngine(&descriptor, &driver.engine, &driver.reserved_size);
  // Only an engine that is not there leads to the local one. An engine that is present but
  // refuses, or lacks its export, fails the load.
  if (status == NDIS_STATUS_FILE_NOT_FOUND)
    status = ImDriver_LocalEngineRegister(&descriptor, &driver.engine, &driver.reserved_size);
  if (status != NDIS_STATUS_SUCCESS) {
    // A failed registration may have left something in the handle. Clearing it keeps
    // ImDriver_Unload from deregistering an engine that was never bound.
    driver.engine = nullptr;
    ImDriver_DeactivateDevice(driver.filter_state);
    driver.filter_state = nullptr;
    undo_miniport();
    return status;
  }
  protocol.MajorNdisVersion = 4;
  protocol.OpenAdapterCompleteHandler = ImDriver_OpenAdapterComplete;
  protocol.CloseAdapterCompleteHandler = ImDriver_CloseAdapterComplete;
  protocol.ResetCompleteHandler = NothingComplete;
  protocol.RequestCompleteHandler = ImDriver_RequestComplete;
  protocol.ReceiveCompleteHandler = NothingReceiveComplete;
  protocol.StatusHandler = ImDriver_Status;
  protocol.StatusCompleteHandler = ImDriver_StatusComplete;
  NdisInitUnicodeString(&protocol.Name, reinterpret_cast<const WCHAR*>(names->driver));
  protocol.UnloadHandler = NothingUnload;
  // Registered last, because NDIS may start binding adapters as soon as the protocol exists, and a
  // binding needs the engine's reserved size, the locks and the driver handle.
  NdisRegisterProtocol(&status, &driver.protocol, &protocol, sizeof protocol);
  if (status != NDIS_STATUS_SUCCESS) {
    ImDriver_UnbindEngine(driver.engine);
    driver.engine = nullptr;
    ImDriver_DeactivateDevice(driver.filter_state);
    driver.filter_state = nullptr;
    undo_miniport();
    return status;
  }
  NdisIMAssociateMiniport(driver.driver_handle, driver.protocol);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ImDriver_InitializeDeviceInstance(ImAdapter* adapter) {
  // Set before the call, since ImDriver_MiniportInitialize may run before it returns and clears
  // the flag and sets the event. Doing this afterwards would leave an initialized adapter marked
  // as pending.
  adapter->initialization_pending.store(true);
  NdisResetEvent(&adapter->event);
  NDIS_STATUS result = NdisIMInitializeDeviceInstanceEx(ImDriver().driver_handle, &adapter->device_name, adapter);
  if (result != NDIS_STATUS_SUCCESS) {
    adapter->initialization_pending.store(false);
    return result;
  }
  ImDriver_AddAdapter(adapter);
  return NDIS_STATUS_SUCCESS;
}

ImAdapter* ImDriver_OpenLowerBinding(PNDIS_STATUS status, PNDIS_STRING adapter_name, const NDIS_MEDIUM (&media)[3],
                                     bool indicate) {
  ImAdapter* adapter = ImDriver_AllocateAdapter(adapter_name);
  if (adapter == nullptr) {
    *status = NDIS_STATUS_RESOURCES;
    return nullptr;
  }
  NDIS_STATUS result = ImDriver_AllocatePools(adapter, indicate);
  if (result != NDIS_STATUS_SUCCESS) {
    ImDriver_FreeAdapter(adapter);
    *status = result;
    return nullptr;
  }
  // The event must be reset before the open, or a completion that arrives early would be wiped out
  // and the wait below would not end.
  NdisResetEvent(&adapter->event);
  UINT medium = 0;
  NDIS_STATUS open_error = NDIS_STATUS_SUCCESS;
  NdisOpenAdapter(&result, &open_error, &adapter->binding, &medium, media, 3, ImDriver().protocol, adapter,
                  adapter_name, 0, nullptr);
  // A timeout of 0 waits without limit. The final status of a pending open is in
  // completion_status, not in the result of the call.
  if (result == NDIS_STATUS_PENDING) {
    NdisWaitEvent(&adapter->event, 0);
    result = adapter->completion_status;
  }
  if (result != NDIS_STATUS_SUCCESS) {
    adapter->binding = nullptr;
    ImDriver_FreePools(adapter);
    ImDriver_FreeAdapter(adapter);
    *status = result;
    return nullptr;
  }
  // NDIS reports the medium as an index into the offered array: 2 picks the third entry, and an
  // index outside the array falls back to the first.
  adapter->lower_medium = media[medium < 3 ? medium : 0];
  return adapter;
}

NDIS_STATUS ImDriver_CloseLowerBinding(ImAdapter* adapter) {
  const ImDriverNames& names = *ImDriver().names;
  // Only the string's descriptor is copied. The characters still belong to the adapter's block, so
  // this has to run before ImDriver_FreeAdapter.
  NDIS_STRING adapter_name = adapter->device_name;
  // Skips the five prefix characters to get the bare adapter name: a Length of 30 bytes becomes
  // 20, with the buffer moved on by 5 characters.
  const USHORT prefix = 5 * sizeof(WCHAR);
  adapter_name.Buffer += 5;
  adapter_name.Length = static_cast<USHORT>(adapter_name.Length - prefix);
  ImDriver_RestoreWzcValues(names.driver, &adapter_name, names.prefix);
  return adapter->binding != nullptr ? ImDriver_CloseBinding(adapter) : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS ImDriver_MiniportInitialize(PUINT selected, NDIS_MEDIUM* media, UINT count, NDIS_HANDLE miniport) {
  auto* adapter = static_cast<ImAdapter*>(NdisIMGetDeviceContext(miniport));
  UINT index = 0;
  while (index < count && media[index] != adapter->lower_medium) ++index;
  // Without the lower adapter's medium among those offered, it fails before anything in the
  // adapter is changed.
  if (index == count) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  *selected = index;
  // The miniport handle is stored before the event is set, because ImDriver_UnbindAdapter reads it
  // right after its wait to choose how to take the adapter down.
  adapter->miniport = miniport;
  NdisMSetAttributesEx(miniport, adapter, 0, kAttributes, 0);
  adapter->last_media_status.store(NDIS_STATUS_MEDIA_CONNECT);
  adapter->miniport_power.store(NdisDeviceStateD0);
  adapter->lower_power.store(NdisDeviceStateD0);
  adapter->initialization_pending.store(false);
  NdisSetEvent(&adapter->event);
  return NDIS_STATUS_SUCCESS;
}

void ImDriver_UnbindAdapter(PNDIS_STATUS status, ImAdapter* adapter, NDIS_STATUS (*release)(ImAdapter*)) {
  // A deferred request is completed first, so that its caller is not left waiting on an adapter
  // that is going away.
  ImDriver_FailDeferredRequest(adapter);
  if (adapter->initialization_pending.load()) {
    // A successful cancel means that initialize will not run, so the flag is cleared here.
    // Otherwise it is already under way, and the wait lasts until ImDriver_MiniportInitialize sets
    // the event.
    if (NdisIMCancelInitializeDeviceInstance(ImDriver().driver_handle, &adapter->device_name) != NDIS_STATUS_SUCCESS)
      NdisWaitEvent(&adapter->event, 0);
    else
      adapter->initialization_pending.store(false);
  }
  // With a miniport present, NDIS halts it, and ImDriver_MiniportHalt releases and frees the
  // adapter. The adapter must therefore not be touched after this call.
  if (adapter->miniport != nullptr) {
    *status = NdisIMDeInitializeDeviceInstance(adapter->miniport) == NDIS_STATUS_SUCCESS ? NDIS_STATUS_SUCCESS
                                                                                          : NDIS_STATUS_FAILURE;
    return;
  }
  if (adapter->binding == nullptr) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  // With no miniport there is no halt to do the work. The adapter leaves the list before its
  // resources go, so a walk of the list cannot find it half released.
  ImDriver_RemoveAdapter(adapter);
  *status = release(adapter);
  ImDriver_FreeAdapter(adapter);
}

void ImDriver_MiniportHalt(ImAdapter* adapter, NDIS_STATUS (*release)(ImAdapter*)) {
  // The release callback still works on the adapter, so freeing the object comes last.
  release(adapter);
  ImDriver_RemoveAdapter(adapter);
  ImDriver_FreeAdapter(adapter);
}

void ImDriver_FreeBuffer(PNDIS_BUFFER buffer) {
  PVOID memory = nullptr;
  UINT length = 0;
  // Address and length are held by the descriptor, so they are read before it goes back to its
  // pool. The memory is a separate allocation that NdisFreeBuffer does not free.
  NdisQueryBuffer(buffer, &memory, &length);
  if (memory != nullptr) NdisFreeMemory(memory, length == 0 ? 1 : length, 0);
  NdisFreeBuffer(buffer);
}

void ImDriver_FreePacket(PNDIS_PACKET packet) {
  PNDIS_BUFFER buffer = nullptr;
  // Unchaining from the front yields null once the chain is empty, which ends the loop; a packet
  // without buffers goes straight to its pool.
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
    ImDriver_FreeBuffer(buffer);
  NdisFreePacket(packet);
}

// Can follow a load that failed or a previous unload: each handle is tested before use and cleared
// afterwards, so a step already undone is skipped.
void ImDriver_Unload(UnloadOrder order) {
  ImDriverState& driver = ImDriver();
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  if (driver.protocol != nullptr) {
    // Comes before the rest because ending the bindings still needs the engine and takes
    // adapter_lock in ImDriver_RemoveAdapter.
    NdisDeregisterProtocol(&status, driver.protocol);
    driver.protocol = nullptr;
  }
  auto unbindEngine = [&] {
    if (driver.engine == nullptr) return;
    ImDriver_UnbindEngine(driver.engine);
    driver.engine = nullptr;
  };
  auto deactivateDevice = [&] {
    if (driver.filter_state == nullptr) return;
    ImDriver_DeactivateDevice(driver.filter_state);
    driver.filter_state = nullptr;
  };
  if (order == UnloadOrder::EngineFirst) {
    unbindEngine();
    deactivateDevice();
  } else {
    deactivateDevice();
    unbindEngine();
  }
  if (driver.driver_handle != nullptr) {
    // The locks go only when they were made, and after the protocol, whose unbinding was the last
    // to need them here.
    if (driver.locks_made) {
      NdisFreeSpinLock(&driver.adapter_lock);
      NdisFreeSpinLock(&driver.line_list_lock);
    }
    driver.locks_made = false;
    NdisIMDeregisterLayeredMiniport(driver.driver_handle);
    driver.driver_handle = nullptr;
  }
}

}  // namespace kvfw
