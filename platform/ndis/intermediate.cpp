// The intermediate-driver and protocol calls of the layer, passed on to the host that loaded the
// driver.
#include "ndis/intermediate.h"

#include <time.h>

#include <atomic>

namespace {

// The host of this module's driver, kept for the calls that name no handle of it.
std::atomic<NdisImHost*> g_host{nullptr};

// Finds the host from any handle it gave out, whether driver, miniport, protocol or binding. The
// cast takes the handle on trust as starting with a NdisMiniportHandleHead; only null is caught,
// and the calls below turn that into a failure status, a null result or no action.
NdisImHost* HostOf(NDIS_HANDLE handle) {
  if (handle == nullptr) return nullptr;
  // Every host handle starts with the head; its host is the NdisWanHost inside an NdisImHost.
  return reinterpret_cast<NdisImHost*>(static_cast<NdisMiniportHandleHead*>(handle)->Host);
}

}  // namespace

void NdisInitializeEvent(PNDIS_EVENT event) {
  pthread_mutex_init(&event->Lock, nullptr);
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  // The condition variable must use the same clock as the deadline in NdisWaitEvent. With the
  // default real-time clock that deadline would mean another moment, and setting the wall clock
  // would shift waits.
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&event->Changed, &attributes);
  pthread_condattr_destroy(&attributes);
  event->Signalled = FALSE;
}

void NdisSetEvent(PNDIS_EVENT event) {
  pthread_mutex_lock(&event->Lock);
  event->Signalled = TRUE;
  // Wakes every waiter, not just one, because the event stays set until NdisResetEvent. The flag
  // changes under the lock, so a waiter cannot miss it between its check and its sleep.
  pthread_cond_broadcast(&event->Changed);
  pthread_mutex_unlock(&event->Lock);
}

void NdisResetEvent(PNDIS_EVENT event) {
  pthread_mutex_lock(&event->Lock);
  event->Signalled = FALSE;
  pthread_mutex_unlock(&event->Lock);
}

// Returns whether the event is set; a wait of 0 milliseconds has no time limit. The event is not
// reset by a successful wait, so later waits return at once until NdisResetEvent is called.
BOOLEAN NdisWaitEvent(PNDIS_EVENT event, UINT milliseconds) {
  timespec deadline{};
  // The deadline is absolute and worked out once, so a spurious wake-up in the loop does not
  // stretch the total wait.
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += milliseconds / 1000;
  deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1'000'000;
  // The nanoseconds must stay below one second or the timed wait rejects the deadline. For 2500 ms
  // starting at 10.7 s, the sums are 12 s and 1,200,000,000 ns, which carry over to 13 s and
  // 200,000,000 ns.
  if (deadline.tv_nsec >= 1'000'000'000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1'000'000'000;
  }
  pthread_mutex_lock(&event->Lock);
  while (!event->Signalled) {
    if (milliseconds == 0) {
      pthread_cond_wait(&event->Changed, &event->Lock);
    } else if (pthread_cond_timedwait(&event->Changed, &event->Lock, &deadline) != 0) {
      break;
    }
  }
  // Read again under the lock, so an event set just as the time ran out still counts as set.
  const BOOLEAN set = event->Signalled;
  pthread_mutex_unlock(&event->Lock);
  return set;
}

// No thread may still be waiting on the event or use it afterwards; it needs NdisInitializeEvent
// before it can serve again.
void NdisFreeEvent(PNDIS_EVENT event) {
  pthread_cond_destroy(&event->Changed);
  pthread_mutex_destroy(&event->Lock);
}

NDIS_STATUS NdisIMRegisterLayeredMiniport(NDIS_HANDLE ndisWrapperHandle,
                                          const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                          UINT characteristicsLength, PNDIS_HANDLE driverHandle) {
  // The wrapper handle is the host itself, not a handle with a head, so HostOf must not be used on
  // it.
  auto* host = static_cast<NdisImHost*>(ndisWrapperHandle);
  if (host == nullptr || host->RegisterLayeredMiniport == nullptr || characteristics == nullptr)
    return NDIS_STATUS_FAILURE;
  // Stored before the call, so the host is already known to the calls without a handle if they are
  // made during registration. A later registration with another host replaces it.
  g_host.store(host);
  return host->RegisterLayeredMiniport(host, characteristics, characteristicsLength, driverHandle);
}

void NdisIMDeregisterLayeredMiniport(NDIS_HANDLE driverHandle) {
  // As in the other calls here that return nothing, a null handle is ignored without a report.
  if (NdisImHost* host = HostOf(driverHandle)) host->DeregisterLayeredMiniport(driverHandle);
}

void NdisIMAssociateMiniport(NDIS_HANDLE driverHandle, NDIS_HANDLE protocolHandle) {
  if (NdisImHost* host = HostOf(driverHandle)) host->AssociateMiniport(driverHandle, protocolHandle);
}

NDIS_STATUS NdisIMInitializeDeviceInstanceEx(NDIS_HANDLE driverHandle, PNDIS_STRING deviceInstance,
                                             NDIS_HANDLE deviceContext) {
  NdisImHost* host = HostOf(driverHandle);
  // The host's own status goes back unchanged; NDIS_STATUS_FAILURE from this layer means that the
  // driver handle was null.
  return host != nullptr ? host->InitializeDeviceInstance(driverHandle, deviceInstance, deviceContext)
                         : NDIS_STATUS_FAILURE;
}

NDIS_STATUS NdisIMCancelInitializeDeviceInstance(NDIS_HANDLE driverHandle, PNDIS_STRING deviceInstance) {
  NdisImHost* host = HostOf(driverHandle);
  return host != nullptr ? host->CancelInitializeDeviceInstance(driverHandle, deviceInstance) : NDIS_STATUS_FAILURE;
}

NDIS_STATUS NdisIMDeInitializeDeviceInstance(NDIS_HANDLE miniportHandle) {
  NdisImHost* host = HostOf(miniportHandle);
  return host != nullptr ? host->DeInitializeDeviceInstance(miniportHandle) : NDIS_STATUS_FAILURE;
}

NDIS_HANDLE NdisIMGetDeviceContext(NDIS_HANDLE miniportHandle) {
  NdisImHost* host = HostOf(miniportHandle);
  return host != nullptr ? host->GetDeviceContext(miniportHandle) : nullptr;
}

void NdisMIndicateReceivePacket(NDIS_HANDLE miniportHandle, PNDIS_PACKET* packets, UINT count) {
  // The array and count go to the host as they are; nothing here copies the packets or looks at
  // them.
  if (NdisImHost* host = HostOf(miniportHandle)) host->IndicateReceivePacket(miniportHandle, packets, count);
}

void NdisMSendComplete(NDIS_HANDLE miniportHandle, PNDIS_PACKET packet, NDIS_STATUS status) {
  if (NdisImHost* host = HostOf(miniportHandle)) host->SendComplete(miniportHandle, packet, status);
}

void NdisMQueryInformationComplete(NDIS_HANDLE miniportHandle, NDIS_STATUS status) {
  if (NdisImHost* host = HostOf(miniportHandle)) host->QueryInformationComplete(miniportHandle, status);
}

void NdisMSetInformationComplete(NDIS_HANDLE miniportHandle, NDIS_STATUS status) {
  if (NdisImHost* host = HostOf(miniportHandle)) host->SetInformationComplete(miniportHandle, status);
}

void NdisMRebindProtocolsToAdapter(NDIS_HANDLE miniportHandle) {
  // Goes by the miniport's handle, while NdisRebindProtocolsToAdapter below names the adapter and
  // uses the stored host.
  if (NdisImHost* host = HostOf(miniportHandle)) host->RebindProtocolsToMiniport(miniportHandle);
}

void NdisRegisterProtocol(PNDIS_STATUS status, PNDIS_HANDLE protocolHandle,
                          const NDIS_PROTOCOL_CHARACTERISTICS* characteristics, UINT characteristicsLength) {
  // There is no handle to find a host from, so a protocol can register only after
  // NdisIMRegisterLayeredMiniport has stored one. Before that the call fails and leaves
  // protocolHandle unwritten.
  NdisImHost* host = g_host.load();
  *status = host != nullptr && characteristics != nullptr
                ? host->RegisterProtocol(host, characteristics, characteristicsLength, protocolHandle)
                : NDIS_STATUS_FAILURE;
}

void NdisDeregisterProtocol(PNDIS_STATUS status, NDIS_HANDLE protocolHandle) {
  NdisImHost* host = HostOf(protocolHandle);
  // The status set below depends only on the host pointer fetched earlier, so the handle is not
  // touched again once the host has deregistered it.
  if (host != nullptr) host->DeregisterProtocol(protocolHandle);
  *status = host != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void NdisReEnumerateProtocolBindings(NDIS_HANDLE protocolHandle) {
  if (NdisImHost* host = HostOf(protocolHandle)) host->ReEnumerateProtocolBindings(protocolHandle);
}

void NdisOpenAdapter(PNDIS_STATUS status, PNDIS_STATUS openErrorStatus, PNDIS_HANDLE bindingHandle,
                     PUINT selectedMediumIndex, const NDIS_MEDIUM* mediumArray, UINT mediumArraySize,
                     NDIS_HANDLE protocolHandle, NDIS_HANDLE protocolBindingContext, PNDIS_STRING adapterName,
                     UINT /*openOptions*/, PVOID /*addressingInformation*/) {
  // The host comes from the protocol handle, as the binding handle is only an output here. The
  // open options and addressing information are not passed on.
  NdisImHost* host = HostOf(protocolHandle);
  // Set to success whatever the outcome, so a caller learns of a failed open from status alone.
  if (openErrorStatus != nullptr) *openErrorStatus = NDIS_STATUS_SUCCESS;
  *status = host != nullptr ? host->OpenAdapter(protocolHandle, bindingHandle, selectedMediumIndex, mediumArray,
                                                mediumArraySize, protocolBindingContext, adapterName)
                            : NDIS_STATUS_FAILURE;
}

void NdisCloseAdapter(PNDIS_STATUS status, NDIS_HANDLE bindingHandle) {
  // Calls on a binding find their host through the binding handle that NdisOpenAdapter gave out,
  // not through the stored host.
  NdisImHost* host = HostOf(bindingHandle);
  *status = host != nullptr ? host->CloseAdapter(bindingHandle) : NDIS_STATUS_FAILURE;
}

void NdisRequest(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, PNDIS_REQUEST request) {
  NdisImHost* host = HostOf(bindingHandle);
  *status = host != nullptr ? host->Request(bindingHandle, request) : NDIS_STATUS_FAILURE;
}

void NdisSend(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, PNDIS_PACKET packet) {
  NdisImHost* host = HostOf(bindingHandle);
  *status = host != nullptr ? host->Send(bindingHandle, packet) : NDIS_STATUS_FAILURE;
}

void NdisWanSend(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, NDIS_HANDLE linkHandle, PNDIS_WAN_PACKET packet) {
  // WanSend is checked for null, so a host may leave this entry out and the send then fails. The
  // ordinary send above makes no such check and needs its entry filled in.
  NdisImHost* host = HostOf(bindingHandle);
  *status = host != nullptr && host->WanSend != nullptr ? host->WanSend(bindingHandle, linkHandle, packet)
                                                         : NDIS_STATUS_FAILURE;
}

void NdisTransferData(PNDIS_STATUS status, NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext, UINT byteOffset,
                      UINT bytesToTransfer, PNDIS_PACKET packet, PUINT bytesTransferred) {
  // With a null binding handle, bytesTransferred is left as it was, so read it only after looking
  // at status.
  NdisImHost* host = HostOf(bindingHandle);
  *status = host != nullptr ? host->TransferData(bindingHandle, receiveContext, byteOffset, bytesToTransfer, packet,
                                                 bytesTransferred)
                            : NDIS_STATUS_FAILURE;
}

void NdisReturnPackets(PNDIS_PACKET* packets, UINT count) {
  // Packets come back without a handle, so they go to the stored host; with none stored the call
  // does nothing.
  if (NdisImHost* host = g_host.load()) host->ReturnPackets(host, packets, count);
}

PNDIS_PACKET NdisGetReceivedPacket(NDIS_HANDLE bindingHandle, NDIS_HANDLE receiveContext) {
  NdisImHost* host = HostOf(bindingHandle);
  // A null result can come from a null binding handle or from the host itself.
  return host != nullptr ? host->GetReceivedPacket(bindingHandle, receiveContext) : nullptr;
}

void NdisUnbindProtocolsFromAdapter(PNDIS_STATUS status, PNDIS_STRING adapterName) {
  // An adapter name holds no handle head, so this call and the rebind below rely on the stored
  // host and fail until a layered miniport has registered.
  NdisImHost* host = g_host.load();
  *status = host != nullptr ? host->UnbindProtocolsFromAdapter(host, adapterName) : NDIS_STATUS_FAILURE;
}

void NdisRebindProtocolsToAdapter(PNDIS_STATUS status, PNDIS_STRING adapterName) {
  NdisImHost* host = g_host.load();
  *status = host != nullptr ? host->RebindProtocolsToAdapter(host, adapterName) : NDIS_STATUS_FAILURE;
}

void NdisIMCopySendPerPacketInfo(PNDIS_PACKET destination, PNDIS_PACKET source) {
  // Overwrites every slot of the destination, including those that are unset in the source. Both
  // packets must be non-null.
  for (UINT i = 0; i < MaxPerPacketInfo; ++i) destination->PerPacketInfo[i] = source->PerPacketInfo[i];
}

void NdisIMCopySendCompletePerPacketInfo(PNDIS_PACKET destination, PNDIS_PACKET source) {
  // Completion uses the same copy of all slots; only the packets the caller names as destination
  // and source differ.
  NdisIMCopySendPerPacketInfo(destination, source);
}
