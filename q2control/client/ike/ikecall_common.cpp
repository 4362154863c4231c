// The shared steps of the IKE service's engine control calls.
#include "q2control/client/ike/ikecall_common.h"

#include <cstddef>
#include <cstring>

#include "q2control/client/ike/clientaccess.h"

namespace q2control::ikecall {

namespace {

// Gives the engine calls their common path: check the handle, exchange one request for one reply,
// judge the reply, and wrap a returned entry in a client handle. Callers see only a pointer to the
// entry inside that handle; the HandleOf functions step back from it to the handle and check its
// tag. The judging functions must pass a reply before a Make function reads it, because the Make
// functions do no length checks. FreeHandle ends a handle's life and clears its tag.
std::uint32_t TagAt(const void* record) {
  std::uint32_t tag;
  // The tag is the first word of every checked record, so it can be read without knowing the
  // record's type.
  std::memcpy(&tag, record, sizeof tag);
  return tag;
}

void LogBadTag(const char* name, std::uint32_t found, std::uint32_t wanted) {
  os_log(kLevelError, 0, "%s data tag invalid was %08X wanted %08X", name, found, wanted);
}

}  // namespace

bool CheckTagged(const char* name, const void* record, std::uint32_t size, std::uint32_t wanted) {
  // The order matters: the whole record must be readable before its tag is read. A null or
  // unreadable record fails without a log line, a wrong tag with one.
  if (record == nullptr || os_is_readable(record, size) == 0) return false;
  std::uint32_t found = TagAt(record);
  if (found != wanted) {
    LogBadTag(name, found, wanted);
    return false;
  }
  return true;
}

bool CheckEngine(const char* name, Q2EngineHandle* engine, Q2ControlStatus& status) {
  // Set in advance for the early returns below. It stays kQ2BadHandle when the check succeeds, so
  // a caller must go by the returned bool and set the status afterwards.
  status = kQ2BadHandle;
  if (!CheckTagged(name, engine, sizeof *engine, kTagEngine)) return false;
  Q2ControlRPCClientContext* context = ContextOf(engine);
  // The context comes out of the engine handle and must be readable before its rpc-on flag is
  // looked at.
  if (context == nullptr || os_is_readable(context, sizeof *context) == 0) return false;
  if (!access::RpcOn(context)) {
    os_log(kLevelError, 0, "%s rpc is not on", name);
    // A status of its own, because GiveBack must tell a link that is down, where it still frees
    // the handle, from a bad engine, where it does not.
    status = kQ2RpcNotOn;
    return false;
  }
  return true;
}

bool CheckContext(const char* name, Q2ControlRPCClientContext* context, Q2ControlStatus& status) {
  status = kQ2BadHandle;
  if (!CheckTagged(name, context, sizeof *context, kTagContext)) return false;
  if (!access::RpcOn(context)) {
    os_log(kLevelError, 0, "%s rpc is not on", name);
    status = kQ2RpcNotOn;
    return false;
  }
  return true;
}

bool CheckOut(void* out, std::uint32_t size) {
  if (out == nullptr || os_is_writable(out, size) == 0) return false;
  // Zeroing at the check means a call that fails later leaves zeros and not the caller's old
  // contents.
  std::memset(out, 0, size);
  return true;
}

bool CheckIn(const void* in, std::uint32_t size) { return in != nullptr && os_is_readable(in, size) != 0; }

Q2SPDEntryHandle* SPDEntryHandleOf(const char* name, const SPDEntryInfo* entry) {
  if (entry == nullptr) return nullptr;
  // Steps back from the entry to the start of the handle around it. The address is only computed
  // here; CheckTagged reads through it after testing the memory.
  auto* handle = reinterpret_cast<Q2SPDEntryHandle*>(reinterpret_cast<std::uintptr_t>(entry) -
                                                     offsetof(Q2SPDEntryHandle, entry));
  return CheckTagged(name, handle, sizeof *handle, kTagSPDEntry) ? handle : nullptr;
}

Q2SABundleHandle* SABundleHandleOf(const char* name, const SABundleInfo* bundle) {
  if (bundle == nullptr) return nullptr;
  auto* handle = reinterpret_cast<Q2SABundleHandle*>(reinterpret_cast<std::uintptr_t>(bundle) -
                                                     offsetof(Q2SABundleHandle, bundle));
  // Only the fixed part is checked at first: MakeSABundleHandle allocates just the SAs that exist,
  // so sizeof could reach past a small handle.
  if (!CheckTagged(name, handle, offsetof(Q2SABundleHandle, sa), kTagSABundle)) return nullptr;
  // The handle also reaches over its SAIndex copies; a count past the limit is no handle of ours.
  std::uint32_t count = handle->bundle.sa_count;
  // The count is bounded before it enters the size below; with 3 SAs the handle must be readable
  // for 36 bytes past the start of sa.
  if (count > kMaxBundleSAs) return nullptr;
  if (os_is_readable(handle, offsetof(Q2SABundleHandle, sa) + count * sizeof(SAIndex)) == 0) return nullptr;
  return handle;
}

Q2SAEntryHandle* SAEntryHandleOf(const char* name, const SAEntryInfo* sa) {
  if (sa == nullptr) return nullptr;
  auto* handle = reinterpret_cast<Q2SAEntryHandle*>(reinterpret_cast<std::uintptr_t>(sa) -
                                                    offsetof(Q2SAEntryHandle, sa));
  return CheckTagged(name, handle, sizeof *handle, kTagSAEntry) ? handle : nullptr;
}

// These accessors make no check of their own, so the engine handle must have passed its tag check
// before they are used.
Q2ControlRPCClientContext* ContextOf(Q2EngineHandle* engine) { return access::ContextOf(engine); }
bool LinkUp(Q2EngineHandle* engine) { return access::RpcOn(access::ContextOf(engine)); }
std::uint32_t SpdOf(Q2EngineHandle* engine) { return access::Spd(engine); }
std::uint32_t SadOf(Q2EngineHandle* engine) { return access::Sad(engine); }
std::uint32_t EventEngineOf(Q2EngineHandle* engine) { return access::EventEngine(engine); }
std::uint32_t AuditEngineOf(Q2EngineHandle* engine) { return access::AuditEngine(engine); }

Q2ControlStatus Exchange(Q2ControlRPCClientContext* context, std::uint32_t call, const void* request,
                         std::uint32_t request_length, void* reply, std::uint32_t capacity,
                         std::uint32_t& reply_length) {
  // Cleared first, so a transport that fails without writing a length leaves 0 and not a stale
  // value.
  reply_length = 0;
  return Q2ControlRPCClient_call(context, call, request, request_length, reply, capacity, &reply_length);
}

std::uint32_t Word(const std::uint8_t* bytes, std::uint32_t at) {
  std::uint32_t word;
  // Copied bytewise, so the offset needs no alignment; the caller must know that four bytes are
  // there.
  std::memcpy(&word, bytes + at, sizeof word);
  return word;
}

namespace {

// A negative transport status, logged unless the call is one that does not log it.
void LogTransportFailure(const char* name, Q2ControlStatus transport, std::uint32_t message) {
  if (message != kNotLogged) os_log(kLevelException, message, "%s rpc failed %08x", name, transport);
}

// A 4-byte reply, or one whose status is negative: the reply only carries a status.
bool StatusOnly(const std::uint8_t* reply, std::uint32_t length) {
  // The length test guards the read of the status. A reply of 0 to 3 bytes is not status-only and
  // is left to the callers' length checks.
  return length == 4 || (length >= 4 && Q2ControlFailed(Word(reply, 0)));
}

}  // namespace

bool JudgeData(const char* name, Q2ControlStatus transport, const std::uint8_t* reply, std::uint32_t length,
               std::uint32_t expected, std::uint32_t message, Q2ControlStatus& status) {
  if (Q2ControlFailed(transport)) {
    LogTransportFailure(name, transport, message);
    status = transport;
    return false;
  }
  // Tested before the length, so an engine error is passed on as it is and not turned into
  // kQ2Failure. A 4-byte reply with a good status also returns false: there is no data to copy,
  // though the call itself returns success.
  if (StatusOnly(reply, length)) {
    status = Word(reply, 0);
    // kQ2NotFound is passed on without a log line; other status-only replies are logged.
    if (status != kQ2NotFound) os_log(kLevelWarning, 0, "%s rpc returned error %08X", name, status);
    return false;
  }
  // The length must match exactly, longer replies included: with 104 expected, 103 and 105 both
  // fail.
  if (length != expected) {
    os_log(kLevelException, 0, "%s rpc returned wrong data size. Received %d wanted %d", name,
           static_cast<int>(length), static_cast<int>(expected));
    status = kQ2Failure;
    return false;
  }
  status = Word(reply, 0);
  return true;
}

Q2ControlStatus JudgeStatus(const char* name, Q2ControlStatus transport, const std::uint8_t* reply,
                            std::uint32_t length, std::uint32_t message) {
  if (Q2ControlFailed(transport)) {
    LogTransportFailure(name, transport, message);
    return transport;
  }
  // A status call has no data, so any length but 4 is a failure, even if the first word would read
  // as success.
  if (length != 4) return kQ2Failure;
  return Word(reply, 0);
}

bool JudgeBundle(const char* name, Q2ControlStatus transport, const std::uint8_t* reply, std::uint32_t length,
                 std::uint32_t message, Q2ControlStatus& status) {
  if (Q2ControlFailed(transport)) {
    LogTransportFailure(name, transport, message);
    status = transport;
    return false;
  }
  if (StatusOnly(reply, length)) {
    status = Word(reply, 0);
    return false;
  }
  status = kQ2Failure;
  // Makes sure that the count at byte 60 is within the reply before it is read.
  if (length < kEntryReplySize) return false;
  // The count is the engine's; it is bounded before the size is computed, so 80 + 12 x count
  // cannot wrap round to the length of a short reply.
  std::uint32_t count = Word(reply, kBundleCountAt);
  if (count > kMaxBundleSAs) return false;
  // Two SAs need 80 + 2 x 12 = 104 bytes. The limit of 100 gives 1280, which is
  // kBundleReplyCapacity.
  const std::uint32_t expected = kEntryReplySize + count * kSAIndexSize;
  if (length != expected) return false;
  status = Word(reply, 0);
  return true;
}

SPDEntryInfo* MakeSPDEntryHandle(const std::uint8_t* reply) {
  auto* handle = static_cast<Q2SPDEntryHandle*>(os_malloc(sizeof(Q2SPDEntryHandle)));
  if (handle == nullptr) return nullptr;
  handle->tag = kTagSPDEntry;
  // The server handle lies at 72, right behind the 64-byte copy that starts at 8; later calls name
  // the entry to the engine by it.
  handle->server_handle = Word(reply, kEntryServerHandleAt);
  std::memcpy(&handle->entry, reply + kReplyCopyAt, sizeof handle->entry);
  // The caller gets the inner entry, which is not the start of the allocation; it must be turned
  // back into the handle before it is freed.
  return &handle->entry;
}

SABundleInfo* MakeSABundleHandle(const std::uint8_t* reply) {
  std::uint32_t count = Word(reply, kBundleCountAt);  // judged: at most 100
  auto* handle = static_cast<Q2SABundleHandle*>(
      os_malloc(static_cast<std::uint32_t>(offsetof(Q2SABundleHandle, sa) + count * sizeof(SAIndex))));
  if (handle == nullptr) return nullptr;
  handle->tag = kTagSABundle;
  handle->server_handle = Word(reply, kEntryServerHandleAt);
  std::memcpy(&handle->bundle, reply + kReplyCopyAt, sizeof handle->bundle);
  // The SAs start at 76, after the server handle: two of them fill bytes 76 to 99 of a 104-byte
  // reply.
  if (count != 0) std::memcpy(handle->sa, reply + kBundleSAsAt, count * sizeof(SAIndex));
  // Must follow the copy of the bundle, which fills sa_list with the engine's own bytes. The
  // pointer leads into this same handle and ends with it.
  handle->bundle.sa_list = count != 0 ? handle->sa : nullptr;
  return &handle->bundle;
}

SAEntryInfo* MakeSAEntryHandle(const std::uint8_t* reply) {
  auto* handle = static_cast<Q2SAEntryHandle*>(os_malloc(sizeof(Q2SAEntryHandle)));
  if (handle == nullptr) return nullptr;
  handle->tag = kTagSAEntry;
  handle->reserved = 0;
  std::memcpy(&handle->sa, reply + kReplyCopyAt, sizeof handle->sa);
  // An SA's copy is 320 bytes, so its server handle comes at 8 + 320 = 328 and not at 72 as for
  // the other entries.
  handle->server_handle = Word(reply, kSAServerHandleAt);
  return &handle->sa;
}

// Takes the start of the handle, not the entry pointer that callers hold. The tag is the first
// word, so clearing it means the memory no longer carries a tag that CheckTagged accepts when it
// is released.
void FreeHandle(void* handle) {
  std::uint32_t cleared = 0;
  std::memcpy(handle, &cleared, sizeof cleared);
  os_free(handle);
}

Q2ControlStatus HandleCall(const char* name, Q2EngineHandle* engine, std::uint32_t call, std::uint32_t list,
                           std::uint32_t server_handle, std::uint32_t message, bool* answered) {
  const std::uint32_t request[2] = {list, server_handle};
  std::uint8_t reply[4];
  std::uint32_t length = 0;
  Q2ControlStatus transport = Exchange(ContextOf(engine), call, request, sizeof request, reply, sizeof reply, length);
  // True for any well-formed 4-byte answer, a negative status included. A failed transport or
  // another length gives false, and GiveBack then keeps the handle as long as the link is up, so
  // the call can be made again.
  if (answered != nullptr) *answered = !Q2ControlFailed(transport) && length == 4;
  return JudgeStatus(name, transport, reply, length, message);
}

}  // namespace q2control::ikecall
