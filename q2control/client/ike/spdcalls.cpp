// The SPD and SA-bundle calls of the IKE service: insert, walk, fetch by handle, re-arm the
// engine's one-shot reports, delete and release entries and bundles, and flush a list.
#include <cstring>

#include "q2control/client/ike/ikecall_common.h"

namespace q2control {

using namespace ikecall;

namespace {

// Requests on policy entries and their SA bundles are checked, packed and exchanged with the
// engine here. A call first validates its pointers and maps client handles to server handles, and
// only then sends anything. Replies that carry an entry or a bundle pass through EntryCall or
// BundleCall, which make a new client handle; delete and release share GiveBack, and the event
// re-arms share ResetEvent. Walks are driven by the caller, who names the previous handle at each
// step and must hold it until the next one has arrived.
constexpr std::uint32_t kCallSPDInsert = 48;
constexpr std::uint32_t kCallSPDEnumerate = 49;
constexpr std::uint32_t kCallSPDDelete = 50;
constexpr std::uint32_t kCallSPDEntryRelease = 51;
constexpr std::uint32_t kCallSABundleInsert = 52;
constexpr std::uint32_t kCallSABundleEnumerate = 53;
constexpr std::uint32_t kCallSABundleDelete = 54;
constexpr std::uint32_t kCallSABundleEntryRelease = 55;
constexpr std::uint32_t kCallSPDGetByHandle = 58;
constexpr std::uint32_t kCallSPDEntryResetEvent = 60;
constexpr std::uint32_t kCallSABundleEntryResetEvent = 61;

// An out-parameter that is given must be writable; it is zeroed.
bool CheckOptionalOut(void* out, std::uint32_t size) { return out == nullptr || CheckOut(out, size); }

// The exchange of a call that returns an SPD entry (kind D, 80 bytes).
Q2ControlStatus EntryCall(const char* name, Q2EngineHandle* engine, std::uint32_t call, const void* request,
                          std::uint32_t request_length, std::uint32_t message, SPDEntryInfo** out) {
  std::uint8_t reply[kEntryReplySize];
  std::uint32_t length = 0;
  Q2ControlStatus transport = Exchange(ContextOf(engine), call, request, request_length, reply, sizeof reply, length);
  Q2ControlStatus status;
  // JudgeData must run before the handle is made, since the buffer holds nothing usable when the
  // exchange failed or the size is wrong. In that case *out keeps the zero that CheckOut put
  // there.
  if (!JudgeData(name, transport, reply, length, kEntryReplySize, message, status)) return status;
  SPDEntryInfo* made = MakeSPDEntryHandle(reply);
  if (made == nullptr) return kQ2NoMemory;
  *out = made;
  return status;
}

// The exchange of a call that returns a bundle (kind B, up to 1280 bytes).
Q2ControlStatus BundleCall(const char* name, Q2EngineHandle* engine, std::uint32_t call, const void* request,
                           std::uint32_t request_length, std::uint32_t message, SABundleInfo** out) {
  // A bundle's length varies with its number of SAs, so the buffer has the largest size and
  // JudgeBundle gets the received length with no single expected size to compare it with.
  std::uint8_t reply[kBundleReplyCapacity];
  std::uint32_t length = 0;
  Q2ControlStatus transport = Exchange(ContextOf(engine), call, request, request_length, reply, sizeof reply, length);
  Q2ControlStatus status;
  if (!JudgeBundle(name, transport, reply, length, message, status)) return status;
  SABundleInfo* made = MakeSABundleHandle(reply);
  if (made == nullptr) return kQ2NoMemory;
  *out = made;
  return status;
}

// Info and Handle are deduced from the lookup function passed in, so one body serves both entries
// and bundles. Unlike GiveBack, this leaves the client handle alive, and the caller still has to
// give it back.
template <typename Info, typename Handle>
Q2ControlStatus ResetEvent(const char* name, Q2EngineHandle* engine, const Info* info,
                           Handle* (*handle_of)(const char*, const Info*), std::uint32_t call, std::uint32_t message) {
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  Handle* handle = handle_of(name, info);
  if (handle == nullptr) return kQ2BadHandle;
  return HandleCall(name, engine, call, SpdOf(engine), handle->server_handle, message);
}

}  // namespace

Q2ControlStatus SPD_insert(Q2EngineHandle* engine, std::uint32_t direction, const SPDSelector* selector,
                           std::uint32_t action, std::uint32_t context, const SPDEntryInfo* insert_after,
                           SPDEntryInfo** out) {
  const char* name = "SPD_insert()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  // A null out is allowed and means that the caller wants no handle; the entry is then inserted
  // and only a status comes back.
  if (!CheckOptionalOut(out, sizeof *out)) return kQ2BadHandle;
  if (!CheckIn(selector, sizeof *selector)) return kQ2BadHandle;
  Q2SPDEntryHandle* after = nullptr;
  // The engine does not know client pointers, so the neighbour is checked here and later sent as
  // its server handle. A pointer that is not an entry handle ends the call before anything is
  // sent.
  if (insert_after != nullptr && (after = SPDEntryHandleOf(name, insert_after)) == nullptr) return kQ2BadHandle;

  // The braces zero the record, so a field that is not set below goes out as 0 and not as leftover
  // stack content.
  SPDInsertInfo request{};
  request.spd = SpdOf(engine);
  request.return_entry = out != nullptr ? 1 : 0;
  request.direction = direction;
  request.selector = *selector;
  request.action = action;
  request.context = context;
  // 0 means no neighbour, which puts the new entry at the head of the direction's list.
  request.insert_after = after != nullptr ? after->server_handle : 0;
  // This choice has to follow return_entry above: an entry reply would not fit the 4-byte buffer
  // used below.
  if (out != nullptr) return EntryCall(name, engine, kCallSPDInsert, &request, sizeof request, 1291, out);
  std::uint8_t reply[4];
  std::uint32_t length = 0;
  Q2ControlStatus transport =
      Exchange(ContextOf(engine), kCallSPDInsert, &request, sizeof request, reply, sizeof reply, length);
  return JudgeStatus(name, transport, reply, length, 1292);
}

// Each successful step makes a new handle and leaves previous untouched, so a caller that walks
// the list must release or delete every handle it receives. The direction is sent with each step
// and should stay the same throughout a walk.
Q2ControlStatus SPD_enumerate(SPDEntryInfo** out, Q2EngineHandle* engine, std::uint32_t direction,
                              const SPDEntryInfo* previous) {
  const char* name = "SPD_enumerate()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  if (!CheckOut(out, sizeof *out)) return kQ2BadHandle;
  Q2SPDEntryHandle* before = nullptr;
  if (previous != nullptr && (before = SPDEntryHandleOf(name, previous)) == nullptr) return kQ2BadHandle;
  const std::uint32_t request[3] = {SpdOf(engine), before != nullptr ? before->server_handle : 0, direction};
  return EntryCall(name, engine, kCallSPDEnumerate, request, sizeof request, 1295, out);
}

// The server handle is a plain number that is passed on unchecked; whether it names an entry is
// for the engine to decide. Success gives a separate client handle with its own release, even if
// the caller already holds one for the same entry.
Q2ControlStatus SPD_get_by_handle(SPDEntryInfo** out, Q2EngineHandle* engine, std::uint32_t server_handle) {
  const char* name = "SPD_get_by_handle()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  if (!CheckOut(out, sizeof *out)) return kQ2BadHandle;
  const std::uint32_t request[2] = {SpdOf(engine), server_handle};
  return EntryCall(name, engine, kCallSPDGetByHandle, request, sizeof request, 1305, out);
}

// This differs from SPDEntry_release only in the call and message numbers. In both cases the entry
// pointer must not be used afterwards.
Q2ControlStatus SPD_delete(Q2EngineHandle* engine, SPDEntryInfo* entry) {
  return GiveBack("SPD_delete()", engine, entry, SPDEntryHandleOf, SpdOf, kCallSPDDelete, 1297);
}

Q2ControlStatus SPDEntry_release(Q2EngineHandle* engine, SPDEntryInfo* entry) {
  return GiveBack("SPDEntry_release()", engine, entry, SPDEntryHandleOf, SpdOf, kCallSPDEntryRelease, 1299);
}

Q2ControlStatus SPDEntry_reset_event(Q2EngineHandle* engine, const SPDEntryInfo* entry) {
  return ResetEvent("SPDEntry_reset_event()", engine, entry, SPDEntryHandleOf, kCallSPDEntryResetEvent, 1301);
}

Q2ControlStatus SPD_flush(Q2EngineHandle* engine, std::uint32_t direction) {
  if (direction == kSPDBothDirections) {
    Q2ControlStatus inbound = SPD_flush(engine, kSPDInbound);
    Q2ControlStatus outbound = SPD_flush(engine, kSPDOutbound);
    // Both lists are flushed even if the first flush fails. The inbound failure is reported first:
    // inbound kQ2Failure with outbound kQ2Success gives kQ2Failure, and an outbound failure shows
    // only when inbound succeeded.
    return Q2ControlFailed(inbound) ? inbound : outbound;
  }
  SPDEntryInfo* current = nullptr;
  Q2ControlStatus status = SPD_enumerate(&current, engine, direction, nullptr);
  // The next entry is fetched before the current one goes, so the walk never names a deleted
  // entry as its previous one.
  while (!Q2ControlFailed(status) && current != nullptr) {
    // next starts as null so that a failed fetch ends the loop, after the current entry has still
    // been deleted. With entries A and B, the first pass fetches B and deletes A; the second gets
    // kQ2NotFound, deletes B and stops.
    SPDEntryInfo* next = nullptr;
    status = SPD_enumerate(&next, engine, direction, current);
    SPD_delete(engine, current);
    current = next;
  }
  // kQ2NotFound has its top bit set and so counts as failed; it is tested by name because it is
  // how a complete walk ends. A refused delete does not change the result.
  return status == kQ2NotFound || !Q2ControlFailed(status) ? kQ2Success : status;
}

Q2ControlStatus SABundle_insert(Q2EngineHandle* engine, const SPDEntryInfo* entry, const SPDSelector* selector,
                                const SAIndex* sa_list, std::uint32_t sa_count, std::uint32_t context,
                                const SABundleInfo* insert_after, SABundleInfo** out) {
  const char* name = "SABundle_insert()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  if (!CheckOptionalOut(out, sizeof *out)) return kQ2BadHandle;
  if (!CheckIn(selector, sizeof *selector)) return kQ2BadHandle;
  Q2SPDEntryHandle* owner = SPDEntryHandleOf(name, entry);
  if (owner == nullptr) return kQ2BadHandle;
  Q2SABundleHandle* after = nullptr;
  if (insert_after != nullptr && (after = SABundleHandleOf(name, insert_after)) == nullptr) return kQ2BadHandle;
  // This check has to come before the count is multiplied or used for copying: it keeps the byte
  // size from wrapping and the list within the request buffer. A count of 100 passes, 101 is
  // turned down.
  if (sa_count > kMaxBundleSAs) return kQ2TooManySAs;
  // With no SAs the list pointer is not looked at and may be null.
  if (sa_count != 0 && !CheckIn(sa_list, sa_count * sizeof(SAIndex))) return kQ2BadHandle;

  std::uint8_t request[sizeof(SABundleInsertInfo) + kMaxBundleSAs * sizeof(SAIndex)];
  SABundleInsertInfo head{};
  head.spd = SpdOf(engine);
  head.return_entry = out != nullptr ? 1 : 0;
  head.spd_entry = owner->server_handle;
  head.selector = *selector;
  head.insert_after = after != nullptr ? after->server_handle : 0;
  head.context = context;
  head.sa_count = sa_count;
  std::memcpy(request, &head, sizeof head);
  if (sa_count != 0) std::memcpy(request + sizeof head, sa_list, sa_count * sizeof(SAIndex));
  // Only the part of the buffer that was filled is sent. For sa_count 2 that is the head plus two
  // SAIndex records; the rest of the array is uninitialized and must not go out.
  const std::uint32_t length = static_cast<std::uint32_t>(sizeof head + sa_count * sizeof(SAIndex));
  if (out != nullptr) return BundleCall(name, engine, kCallSABundleInsert, request, length, 1293, out);
  std::uint8_t reply[4];
  std::uint32_t reply_length = 0;
  Q2ControlStatus transport =
      Exchange(ContextOf(engine), kCallSABundleInsert, request, length, reply, sizeof reply, reply_length);
  return JudgeStatus(name, transport, reply, reply_length, 1294);
}

Q2ControlStatus SABundle_enumerate(SABundleInfo** out, Q2EngineHandle* engine, const SPDEntryInfo* entry,
                                   const SABundleInfo* previous) {
  const char* name = "SABundle_enumerate()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  if (!CheckOut(out, sizeof *out)) return kQ2BadHandle;
  Q2SPDEntryHandle* owner = nullptr;
  // entry may be null here, unlike in SABundle_insert, and is then sent as 0. A pointer that is
  // given must still pass the handle check.
  if (entry != nullptr && (owner = SPDEntryHandleOf(name, entry)) == nullptr) return kQ2BadHandle;
  Q2SABundleHandle* before = nullptr;
  if (previous != nullptr && (before = SABundleHandleOf(name, previous)) == nullptr) return kQ2BadHandle;
  const std::uint32_t request[3] = {SpdOf(engine), owner != nullptr ? owner->server_handle : 0,
                                    before != nullptr ? before->server_handle : 0};
  return BundleCall(name, engine, kCallSABundleEnumerate, request, sizeof request, 1296, out);
}

Q2ControlStatus SABundle_delete(Q2EngineHandle* engine, SABundleInfo* bundle) {
  return GiveBack("SABundle_delete()", engine, bundle, SABundleHandleOf, SpdOf, kCallSABundleDelete, 1298);
}

Q2ControlStatus SABundleEntry_release(Q2EngineHandle* engine, SABundleInfo* bundle) {
  return GiveBack("SABundleEntry_release()", engine, bundle, SABundleHandleOf, SpdOf, kCallSABundleEntryRelease, 1300);
}

// The SPD number from SpdOf goes along with the bundle's handle, because bundles belong to the SPD
// and have no database number of their own in these requests.
Q2ControlStatus SABundleEntry_reset_event(Q2EngineHandle* engine, const SABundleInfo* bundle) {
  return ResetEvent("SABundleEntry_reset_event()", engine, bundle, SABundleHandleOf, kCallSABundleEntryResetEvent,
                    1302);
}

}  // namespace q2control
