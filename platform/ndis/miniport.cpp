// The miniport calls of the layer, passed on to the host that loaded the miniport.
#include "ndis/miniport.h"

#include <cstdarg>
#include <vector>

namespace {

// Reads the host pointer from the front of the handle, which works because every adapter handle
// begins with NdisMiniportHandleHead. A null handle yields null, which callers take as having no
// host. A wrapper handle must not come here: it is the host itself, not a record that points to
// one.
NdisWanHost* HostOf(NDIS_HANDLE miniportAdapterHandle) {
  if (miniportAdapterHandle == nullptr) return nullptr;
  return static_cast<NdisMiniportHandleHead*>(miniportAdapterHandle)->Host;
}

}  // namespace

// The wrapper handle is the first system argument unchanged, so registration and unload calls cast
// it straight back to NdisWanHost. Nothing is allocated here, which leaves NdisTerminateWrapper
// nothing to release.
void NdisMInitializeWrapper(PNDIS_HANDLE ndisWrapperHandle, PVOID systemSpecific1, PVOID /*systemSpecific2*/,
                            PVOID /*systemSpecific3*/) {
  *ndisWrapperHandle = systemSpecific1;
}

void NdisTerminateWrapper(NDIS_HANDLE /*ndisWrapperHandle*/, PVOID /*systemSpecific*/) {}

NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE ndisWrapperHandle, const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                  UINT characteristicsLength) {
  auto* host = static_cast<NdisWanHost*>(ndisWrapperHandle);
  // The characteristics length goes to the host as given; only null pointers are turned away here.
  if (host == nullptr || host->RegisterMiniport == nullptr || characteristics == nullptr)
    return NDIS_STATUS_FAILURE;
  return host->RegisterMiniport(host, characteristics, characteristicsLength);
}

void NdisMSetAttributesEx(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE miniportAdapterContext,
                          UINT /*checkForHangTimeInSeconds*/, ULONG attributeFlags, UINT /*adapterType*/) {
  NdisWanHost* host = HostOf(miniportAdapterHandle);
  // This slot is optional: a host that leaves it null simply gets no attributes. The hang-check
  // time and adapter type are not passed on.
  if (host != nullptr && host->SetAttributes != nullptr)
    host->SetAttributes(miniportAdapterHandle, miniportAdapterContext, attributeFlags);
}

void NdisMRegisterUnloadHandler(NDIS_HANDLE ndisWrapperHandle, void (*unloadHandler)(PVOID driverObject)) {
  auto* host = static_cast<NdisWanHost*>(ndisWrapperHandle);
  if (host != nullptr && host->RegisterUnload != nullptr) host->RegisterUnload(host, unloadHandler);
}

void NdisMIndicateStatus(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS generalStatus, PVOID statusBuffer,
                         UINT statusBufferSize) {
  // Only the handle is tested for a host; the indication and send-complete slots are called
  // directly, so a host must fill them.
  if (NdisWanHost* host = HostOf(miniportAdapterHandle))
    host->IndicateStatus(miniportAdapterHandle, generalStatus, statusBuffer, statusBufferSize);
}

void NdisMIndicateStatusComplete(NDIS_HANDLE miniportAdapterHandle) {
  if (NdisWanHost* host = HostOf(miniportAdapterHandle)) host->IndicateStatusComplete(miniportAdapterHandle);
}

void NdisMWanIndicateReceive(PNDIS_STATUS status, NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE ndisLinkContext,
                             PUCHAR packet, ULONG packetSize) {
  NdisWanHost* host = HostOf(miniportAdapterHandle);
  // The result travels only through the status pointer, so the null-handle path has to write it
  // before returning.
  if (host == nullptr) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  host->WanIndicateReceive(status, miniportAdapterHandle, ndisLinkContext, packet, packetSize);
}

void NdisMWanIndicateReceiveComplete(NDIS_HANDLE miniportAdapterHandle, NDIS_HANDLE ndisLinkContext) {
  if (NdisWanHost* host = HostOf(miniportAdapterHandle))
    host->WanIndicateReceiveComplete(miniportAdapterHandle, ndisLinkContext);
}

void NdisMWanSendComplete(NDIS_HANDLE miniportAdapterHandle, PNDIS_WAN_PACKET packet, NDIS_STATUS status) {
  if (NdisWanHost* host = HostOf(miniportAdapterHandle)) host->WanSendComplete(miniportAdapterHandle, packet, status);
}

void NdisWriteErrorLogEntry(NDIS_HANDLE miniportAdapterHandle, NDIS_STATUS errorCode, ULONG numberOfErrorValues, ...) {
  // The host slot takes a count and an array, so the variable arguments are gathered first. Each
  // must be passed as a ULONG: a count of 2 followed by 7 and 9 gives the array {7, 9}. With a
  // count of 0 no argument is read and the data pointer may be null, so the host must go by the
  // count. The array lasts only for the call.
  std::vector<ULONG> values(numberOfErrorValues);
  va_list arguments;
  va_start(arguments, numberOfErrorValues);
  for (ULONG i = 0; i < numberOfErrorValues; ++i) values[i] = va_arg(arguments, ULONG);
  va_end(arguments);
  NdisWanHost* host = HostOf(miniportAdapterHandle);
  if (host != nullptr && host->WriteErrorLogEntry != nullptr)
    host->WriteErrorLogEntry(miniportAdapterHandle, errorCode, numberOfErrorValues, values.data());
}
