// The request relay of the virtual miniport to the lower binding, one at a time, with the power
// states of both sides and the adapter's status indications passed up.
#include "kvfw/im_driver/im_driver.h"

namespace kvfw {
namespace {

// A synchronous query of the driver's own: told apart from the relay request by its address.
struct QueryBlock {
  // Must stay the first member: ImDriver_RequestComplete casts the request pointer it receives
  // back to the whole block.
  NDIS_REQUEST request;
  NDIS_EVENT event;
  // Written before the event is set, so the waiting query reads a finished value.
  NDIS_STATUS status;
};

ImAdapter* AdapterOf(NDIS_HANDLE context) { return static_cast<ImAdapter*>(context); }

// Null when no names are registered or the names carry no hooks. Single hooks may be null too, so
// callers test both levels.
const ImDriverRelayHooks* Hooks() {
  const ImDriverNames* names = ImDriver().names;
  return names != nullptr ? names->hooks : nullptr;
}

// Device states count upwards as power goes down: D0 is 1 and D3 is 4, so D3 gives true. The
// unspecified state, 0, does not count as below.
bool Below(ULONG power) { return power > NdisDeviceStateD0; }

// Sends the relay request down; a request that does not pend completes here.
void SendRelay(ImAdapter* adapter) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NdisRequest(&status, adapter->binding, &adapter->request);
  // An immediate result takes the same way as a late one, so NDIS may be told of the completion
  // before this function returns. Callers must therefore report the request as pending.
  if (status != NDIS_STATUS_PENDING) ImDriver_RequestComplete(adapter, &adapter->request, status);
}

// Loads the adapter's single relay request. The two count pointers are kept because they are
// filled at completion, after the miniport handler may have returned.
void FillRelay(ImAdapter* adapter, NDIS_REQUEST_TYPE type, NDIS_OID oid, PVOID buffer, ULONG length, PULONG done,
               PULONG needed) {
  adapter->request.RequestType = type;
  adapter->request.DATA.Oid = oid;
  adapter->request.DATA.InformationBuffer = buffer;
  adapter->request.DATA.InformationBufferLength = length;
  // Cleared so that a request failing without setting the counts does not report those of the
  // request before it.
  adapter->request.DATA.BytesWrittenOrRead = 0;
  adapter->request.DATA.BytesNeeded = 0;
  adapter->request_done = done;
  adapter->request_needed = needed;
  // Set last, once the request is complete in memory. ImDriver_SetLowerPower waits on this flag
  // before it lets the adapter lose power.
  adapter->request_outstanding.store(true);
}

// Handles the virtual miniport's own power change, which is not relayed to the adapter. Leaving D0
// raises standing_by and returning to D0 clears it; a media change that was held back meanwhile is
// then passed up.
NDIS_STATUS SetMiniportPower(ImAdapter* adapter, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  auto answer = [&](NDIS_STATUS status, ULONG bytes_read) {
    if (read != nullptr) *read = bytes_read;
    if (needed != nullptr) *needed = 4;
    return status;
  };
  if (length < 4 || buffer == nullptr) return answer(NDIS_STATUS_INVALID_LENGTH, 0);
  ULONG state = 0;
  std::memcpy(&state, buffer, 4);
  const ULONG current = adapter->miniport_power.load();
  // From a low state the one way out is D0: a change from D3 to D2 fails and leaves the state as
  // it was.
  if (Below(current) && state != NdisDeviceStateD0) return answer(NDIS_STATUS_FAILURE, 0);
  if (!Below(current) && Below(state)) adapter->standing_by.store(true);
  if (Below(current) && state == NdisDeviceStateD0) adapter->standing_by.store(false);
  adapter->miniport_power.store(state);
  if (!adapter->standing_by.load()) {
    // last_media_status is what the upper side was told, latest_media_status what arrived while
    // the adapter was not ready. If the last was connect and a disconnect came during standby,
    // they differ here, the disconnect is indicated, and both agree again.
    const NDIS_STATUS latest = adapter->latest_media_status.load();
    if (latest != adapter->last_media_status.load() && adapter->miniport != nullptr) {
      NdisMIndicateStatus(adapter->miniport, latest, nullptr, 0);
      NdisMIndicateStatusComplete(adapter->miniport);
      adapter->last_media_status.store(latest);
    }
  } else {
    // Going into standby makes the two equal, so a difference on waking can come from a change
    // during standby and not from an older value.
    adapter->latest_media_status.store(adapter->last_media_status.load());
  }
  return answer(NDIS_STATUS_SUCCESS, 4);
}

}  // namespace

// Both sides must be at D0 and the miniport must exist; the status handlers drop indications until
// then.
bool ImDriver_Ready(const ImAdapter* adapter) {
  return adapter->miniport != nullptr && adapter->miniport_power.load() == NdisDeviceStateD0 &&
         adapter->lower_power.load() == NdisDeviceStateD0;
}

// Queries the adapter synchronously, outside the relay slot, so it can run while a relay is
// outstanding. It may wait without limit, so the caller must be at an IRQL that allows waiting.
// The block can live on the stack because the function does not return before the completion.
NDIS_STATUS ImDriver_QueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, UINT length,
                                      UINT* bytes_written, UINT* bytes_needed) {
  ImAdapter* adapter = AdapterOf(context);
  if (adapter == nullptr || adapter->binding == nullptr) return NDIS_STATUS_FAILURE;
  QueryBlock block{};
  NdisInitializeEvent(&block.event);
  block.request.RequestType = NdisRequestQueryInformation;
  block.request.DATA.Oid = oid;
  block.request.DATA.InformationBuffer = buffer;
  block.request.DATA.InformationBufferLength = length;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NdisRequest(&status, adapter->binding, &block.request);
  // The block's status is filled by the completion handler, which runs for a pended request;
  // otherwise the result is the one NdisRequest returned.
  if (status == NDIS_STATUS_PENDING) {
    NdisWaitEvent(&block.event, 0);
    status = block.status;
  }
  // The counts are handed out on failure too, so a caller with too small a buffer can learn the
  // size needed.
  if (bytes_written != nullptr) *bytes_written = block.request.DATA.BytesWrittenOrRead;
  if (bytes_needed != nullptr) *bytes_needed = block.request.DATA.BytesNeeded;
  NdisFreeEvent(&block.event);
  return status;
}

// Answers some queries here and relays the rest. A relayed query is reported as pending, and its
// result reaches NDIS through ImDriver_RequestComplete.
NDIS_STATUS ImDriver_MiniportQueryInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                              PULONG bytes_written, PULONG bytes_needed) {
  ImAdapter* adapter = AdapterOf(context);
  if (oid == OID_PNP_CAPABILITIES || oid == OID_GEN_SUPPORTED_GUIDS || oid == OID_TCP_TASK_OFFLOAD)
    return NDIS_STATUS_NOT_SUPPORTED;
  // Answered ahead of the power test, so the reply is success in low power as well.
  if (oid == OID_PNP_QUERY_POWER) return NDIS_STATUS_SUCCESS;
  if (Below(adapter->miniport_power.load()) || adapter->standing_by.load()) return NDIS_STATUS_FAILURE;
  if (const ImDriverRelayHooks* hooks = Hooks(); hooks != nullptr && hooks->query_before != nullptr) {
    // The hook runs before the relay slot is filled, so a refusal leaves nothing to undo.
    const NDIS_STATUS status = hooks->query_before(adapter, oid, buffer, length);
    if (status != NDIS_STATUS_SUCCESS) return status;
  }
  FillRelay(adapter, NdisRequestQueryInformation, oid, buffer, length, bytes_written, bytes_needed);
  if (Below(adapter->lower_power.load())) {
    // The request is parked while the adapter sleeps. ImDriver_SetLowerPower sends it on the
    // return to D0, or ImDriver_FailDeferredRequest completes it with a failure.
    adapter->request_deferred.store(true);
    return NDIS_STATUS_PENDING;
  }
  SendRelay(adapter);
  // Right even if the request has already finished: its result went up through
  // NdisMQueryInformationComplete, and returning it here as well would complete it twice.
  return NDIS_STATUS_PENDING;
}

NDIS_STATUS ImDriver_MiniportSetInformation(NDIS_HANDLE context, NDIS_OID oid, PVOID buffer, ULONG length,
                                            PULONG bytes_read, PULONG bytes_needed) {
  ImAdapter* adapter = AdapterOf(context);
  // Must precede the power test: the request that brings the miniport back to D0 arrives while it
  // is in a low state.
  if (oid == OID_PNP_SET_POWER) return SetMiniportPower(adapter, buffer, length, bytes_read, bytes_needed);
  if (Below(adapter->miniport_power.load()) || adapter->standing_by.load()) return NDIS_STATUS_FAILURE;
  FillRelay(adapter, NdisRequestSetInformation, oid, buffer, length, bytes_read, bytes_needed);
  if (Below(adapter->lower_power.load())) {
    adapter->request_deferred.store(true);
    return NDIS_STATUS_PENDING;
  }
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NdisRequest(&status, adapter->binding, &adapter->request);
  // A set that finishes at once returns its status directly, unlike a query, so it does not go
  // through SendRelay, which would also call NdisMSetInformationComplete.
  if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_PENDING;
  if (status == NDIS_STATUS_SUCCESS) {
    if (bytes_read != nullptr) *bytes_read = adapter->request.DATA.BytesWrittenOrRead;
    if (bytes_needed != nullptr) *bytes_needed = adapter->request.DATA.BytesNeeded;
  }
  // A set the adapter finished at once gets the same bookkeeping as one that completes later.
  if (const ImDriverRelayHooks* hooks = Hooks(); hooks != nullptr && hooks->request_complete != nullptr)
    hooks->request_complete(adapter, &adapter->request, status);
  adapter->request_outstanding.store(false);
  return status;
}

NDIS_STATUS ImDriver_MiniportReset(PBOOLEAN addressing_reset, NDIS_HANDLE /*context*/) {
  // FALSE tells NDIS that it need not set the addressing information again after the reset.
  if (addressing_reset != nullptr) *addressing_reset = FALSE;
  return NDIS_STATUS_SUCCESS;
}

// Completion for both kinds of request. Anything but the adapter's own relay request is taken for
// a QueryBlock, so no other requests may be sent on this binding.
void ImDriver_RequestComplete(NDIS_HANDLE context, PNDIS_REQUEST request, NDIS_STATUS status) {
  ImAdapter* adapter = AdapterOf(context);
  if (request != &adapter->request) {
    auto* block = reinterpret_cast<QueryBlock*>(request);
    block->status = status;
    // Once the event is set, the waiting query may return and its stack block vanish, so this is
    // the last access to the block.
    NdisSetEvent(&block->event);
    return;
  }
  // Cleared before NDIS is told: the completion call can bring the next request down at once, and
  // clearing the flag afterwards would wipe out that request's mark.
  adapter->request_outstanding.store(false);
  const UINT done = request->DATA.BytesWrittenOrRead;
  if (adapter->request_done != nullptr) *adapter->request_done = done;
  if (adapter->request_needed != nullptr) *adapter->request_needed = request->DATA.BytesNeeded;
  const ImDriverRelayHooks* hooks = Hooks();
  if (request->RequestType == NdisRequestSetInformation) {
    // The hook runs before the completion because the buffer goes back to its requester with it.
    if (hooks != nullptr && hooks->request_complete != nullptr) hooks->request_complete(adapter, request, status);
    NdisMSetInformationComplete(adapter->miniport, status);
  } else if (request->RequestType == NdisRequestQueryInformation) {
    if (request->DATA.Oid == OID_GEN_MAC_OPTIONS && status == NDIS_STATUS_SUCCESS &&
        request->DATA.InformationBuffer != nullptr && request->DATA.InformationBufferLength >= 4) {
      ULONG options = 0;
      std::memcpy(&options, request->DATA.InformationBuffer, 4);
      // The answer is edited in the requester's buffer, so the upper side sees the adapter's
      // options without the no-loopback bit. The other bits pass unchanged.
      options &= ~NDIS_MAC_OPTION_NO_LOOPBACK;
      std::memcpy(request->DATA.InformationBuffer, &options, 4);
    }
    if (hooks != nullptr && hooks->request_complete != nullptr) hooks->request_complete(adapter, request, status);
    NdisMQueryInformationComplete(adapter->miniport, status);
  }
}

// Follows the adapter's power. Going down, it waits until sends and the active relay have drained;
// coming up, it releases a parked relay. An event without a usable 4-byte state counts as D0.
NDIS_STATUS ImDriver_SetLowerPower(ImAdapter* adapter, const NET_PNP_EVENT* event) {
  ULONG state = NdisDeviceStateD0;
  if (event->Buffer != nullptr && event->BufferLength >= 4) std::memcpy(&state, event->Buffer, 4);
  // The new state is published before the waits below, so requests arriving from now on are parked
  // instead of sent.
  const ULONG previous = adapter->lower_power.exchange(state);
  if (Below(state)) {
    if (!Below(previous)) adapter->standing_by.store(true);
    while (adapter->outstanding_sends.load() != 0) NdisMSleep(2);
    // A deferred relay stays deferred (it goes down on D0): waiting for it here would never end.
    while (adapter->request_outstanding.load() && !adapter->request_deferred.load()) NdisMSleep(2);
    return NDIS_STATUS_SUCCESS;
  }
  // The exchange takes the parked request exactly once, even if ImDriver_FailDeferredRequest runs
  // at the same time. lower_power already reads D0 here, so the adapter can take it.
  if (adapter->request_deferred.exchange(false)) SendRelay(adapter);
  if (Below(previous)) adapter->standing_by.store(false);
  return NDIS_STATUS_SUCCESS;
}

// Ends a parked relay that will not be sent, so that the requester gets its completion. Does
// nothing when no relay is parked.
void ImDriver_FailDeferredRequest(ImAdapter* adapter) {
  if (adapter->request_deferred.exchange(false)) ImDriver_RequestComplete(adapter, &adapter->request, NDIS_STATUS_FAILURE);
}

void ImDriver_Status(NDIS_HANDLE context, NDIS_STATUS status, PVOID buffer, UINT size) {
  ImAdapter* adapter = AdapterOf(context);
  if (status == NDIS_STATUS_MEDIA_CONNECT || status == NDIS_STATUS_MEDIA_DISCONNECT) {
    // A media change is recorded even when it cannot be passed up; SetMiniportPower later compares
    // the two fields and indicates what was missed. Other statuses that arrive while not ready are
    // dropped.
    if (ImDriver_Ready(adapter))
      adapter->last_media_status.store(status);
    else if (adapter->miniport != nullptr)
      adapter->latest_media_status.store(status);
  }
  if (!ImDriver_Ready(adapter)) return;
  const ImDriverRelayHooks* hooks = Hooks();
  // The hooks enclose the indication because the upper side can write into the buffer during it:
  // one sees the record as the adapter sent it, the other as the upper side left it.
  if (hooks != nullptr && hooks->status_before != nullptr) hooks->status_before(adapter, status, buffer, size);
  NdisMIndicateStatus(adapter->miniport, status, buffer, size);
  if (hooks != nullptr && hooks->status_after != nullptr) hooks->status_after(adapter, status, buffer, size);
}

void ImDriver_StatusComplete(NDIS_HANDLE context) {
  ImAdapter* adapter = AdapterOf(context);
  if (ImDriver_Ready(adapter)) NdisMIndicateStatusComplete(adapter->miniport);
}

// Opening and closing share one event and one status field, so they must not overlap on the same
// adapter. The status is stored before the waiter is woken.
void ImDriver_OpenAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status, NDIS_STATUS /*open_error*/) {
  ImAdapter* adapter = AdapterOf(context);
  adapter->completion_status = status;
  NdisSetEvent(&adapter->event);
}

void ImDriver_CloseAdapterComplete(NDIS_HANDLE context, NDIS_STATUS status) {
  ImAdapter* adapter = AdapterOf(context);
  adapter->completion_status = status;
  NdisSetEvent(&adapter->event);
}

NDIS_STATUS ImDriver_CloseBinding(ImAdapter* adapter) {
  if (adapter->binding == nullptr) return NDIS_STATUS_FAILURE;
  // The event may still be set from the open. Without the reset, the wait below would return at
  // once with the status of the open.
  NdisResetEvent(&adapter->event);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NdisCloseAdapter(&status, adapter->binding);
  if (status == NDIS_STATUS_PENDING) {
    NdisWaitEvent(&adapter->event, 0);
    status = adapter->completion_status;
  }
  // Cleared whatever the status, so a second close returns failure without touching the old
  // handle.
  adapter->binding = nullptr;
  return status;
}

}  // namespace kvfw
