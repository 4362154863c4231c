// The SAD calls of the IKE service: install, walk and look up SAs, re-arm an SA's event, delete
// and release SAs, and flush the SAD. The SA copies the engine sends back carry no key bytes.
#include <cstring>

#include "q2control/client/ike/ikecall_common.h"

namespace q2control {

using namespace ikecall;

namespace {

// Each call turns client handles into the engine's own numbers, sends a small request record and
// turns the reply into a status or a new SA handle. Calls that return an SA share SACall, while
// delete and release go through GiveBack. A walk keeps no state here: the caller passes the
// previous handle to reach the next SA, so it must still hold that handle. SAD_flush is built from
// the enumerate and delete calls.
constexpr std::uint32_t kCallSADInsert = 32;
constexpr std::uint32_t kCallSADEnumerate = 33;
constexpr std::uint32_t kCallSADLookup = 34;
constexpr std::uint32_t kCallSADDelete = 35;
constexpr std::uint32_t kCallSADEntryRelease = 36;
constexpr std::uint32_t kCallSADEntryResetEvent = 37;

// The exchange of a call that returns an SA (kind D, 336 bytes).
Q2ControlStatus SACall(const char* name, Q2EngineHandle* engine, std::uint32_t call, const void* request,
                       std::uint32_t request_length, std::uint32_t message, SAEntryInfo** out) {
  std::uint8_t reply[kSAReplySize];
  std::uint32_t length = 0;
  Q2ControlStatus transport = Exchange(ContextOf(engine), call, request, request_length, reply, sizeof reply, length);
  Q2ControlStatus status;
  // The reply is used only once JudgeData has accepted it, so after a refusal *out stays zero from
  // the caller's CheckOut.
  if (!JudgeData(name, transport, reply, length, kSAReplySize, message, status)) return status;
  SAEntryInfo* made = MakeSAEntryHandle(reply);
  if (made == nullptr) return kQ2NoMemory;
  *out = made;
  return status;
}

}  // namespace

Q2ControlStatus SAD_insert_sa(Q2EngineHandle* engine, const SADescription* description, std::uint32_t context,
                              SAEntryInfo** out) {
  const char* name = "SAD_insert_sa()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  if (!CheckIn(description, sizeof *description)) return kQ2BadHandle;
  if (out != nullptr && !CheckOut(out, sizeof *out)) return kQ2BadHandle;

  SADInsertInfo request{};
  request.sad = SadOf(engine);
  request.return_entry = out != nullptr ? 1 : 0;
  request.description = *description;
  request.context = context;
  // The reply buffer must match return_entry: with out the engine answers with a whole SA, without
  // it with a 4-byte status.
  if (out != nullptr) {
    status = SACall(name, engine, kCallSADInsert, &request, sizeof request, 1285, out);
  } else {
    std::uint8_t reply[4];
    std::uint32_t length = 0;
    Q2ControlStatus transport =
        Exchange(ContextOf(engine), kCallSADInsert, &request, sizeof request, reply, sizeof reply, length);
    status = JudgeStatus(name, transport, reply, length, 1286);
  }
  // The request carried the SA's keys; none stay behind on this stack.
  volatile std::uint8_t* wipe = reinterpret_cast<volatile std::uint8_t*>(&request);
  // Both branches above fall through to this loop, so a return added after the description is
  // copied would skip the wipe. The writes are volatile because a plain memset of a buffer that is
  // not read again may be optimized away.
  for (std::size_t i = 0; i < sizeof request; ++i) wipe[i] = 0;
  return status;
}

Q2ControlStatus SAD_enumerate(SAEntryInfo** out, Q2EngineHandle* engine, const SAEntryInfo* previous) {
  const char* name = "SAD_enumerate()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  if (!CheckOut(out, sizeof *out)) return kQ2BadHandle;
  Q2SAEntryHandle* before = nullptr;
  if (previous != nullptr && (before = SAEntryHandleOf(name, previous)) == nullptr) return kQ2BadHandle;
  // Server handle 0 stands for no previous SA and starts the walk.
  const std::uint32_t request[2] = {SadOf(engine), before != nullptr ? before->server_handle : 0};
  return SACall(name, engine, kCallSADEnumerate, request, sizeof request, 1287, out);
}

Q2ControlStatus SAD_lookup(SAEntryInfo** out, Q2EngineHandle* engine, const SAIndex* index) {
  const char* name = "SAD_lookup()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  if (!CheckOut(out, sizeof *out)) return kQ2BadHandle;
  if (!CheckIn(index, sizeof *index)) return kQ2BadHandle;
  // The index follows the SAD number directly at byte 4; memcpy is used because a byte array
  // promises no alignment.
  std::uint8_t request[4 + sizeof(SAIndex)];
  const std::uint32_t sad = SadOf(engine);
  std::memcpy(request, &sad, 4);
  std::memcpy(request + 4, index, sizeof *index);
  return SACall(name, engine, kCallSADLookup, request, sizeof request, 1290, out);
}

Q2ControlStatus SAD_delete(Q2EngineHandle* engine, SAEntryInfo* sa) {
  return GiveBack("SAD_delete()", engine, sa, SAEntryHandleOf, SadOf, kCallSADDelete, 1284);
}

Q2ControlStatus SADEntry_release(Q2EngineHandle* engine, SAEntryInfo* sa) {
  return GiveBack("SADEntry_release()", engine, sa, SAEntryHandleOf, SadOf, kCallSADEntryRelease, 1289);
}

Q2ControlStatus SADEntry_reset_event(Q2EngineHandle* engine, const SAEntryInfo* sa) {
  const char* name = "SADEntry_reset_event()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  Q2SAEntryHandle* handle = SAEntryHandleOf(name, sa);
  if (handle == nullptr) return kQ2BadHandle;
  return HandleCall(name, engine, kCallSADEntryResetEvent, SadOf(engine), handle->server_handle, 1288);
}

Q2ControlStatus SAD_flush(Q2EngineHandle* engine) {
  SAEntryInfo* current = nullptr;
  Q2ControlStatus status = SAD_enumerate(&current, engine, nullptr);
  while (!Q2ControlFailed(status) && current != nullptr) {
    SAEntryInfo* next = nullptr;
    // With two SAs, the second pass gets kQ2NotFound here and leaves next null, yet still deletes
    // the second SA before the loop ends.
    status = SAD_enumerate(&next, engine, current);
    SAD_delete(engine, current);
    current = next;
  }
  // kQ2NotFound also counts as failed, so it is named first as the normal end of the walk, an
  // empty SAD included. The results of the single deletes do not show in this status.
  return status == kQ2NotFound || !Q2ControlFailed(status) ? kQ2Success : status;
}

}  // namespace q2control
