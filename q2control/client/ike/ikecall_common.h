// What every IKE-service engine control call shares: the handle and memory checks, the exchange,
// the judging of a reply by its kind (D: data, S: status, B: bundle) and the entry handles.
#pragma once

#include <cstdint>

#include "q2control/client/ike/ikecalls.h"

namespace q2control::ikecall {

// Log levels of these calls.
inline constexpr std::uint32_t kLevelException = 0x10;
inline constexpr std::uint32_t kLevelError = 0x20;
inline constexpr std::uint32_t kLevelWarning = 0x30;
inline constexpr std::uint32_t kLevelInfo = 0x40;

// A message number that stands for "the rpc failed line is not written".
inline constexpr std::uint32_t kNotLogged = 0xFFFFFFFFu;

// Reply layout of an entry: the copy at 8, the server handle after it.
inline constexpr std::uint32_t kReplyCopyAt = 8;
inline constexpr std::uint32_t kEntryReplySize = 80;     // SPD entry and bundle without SAs
inline constexpr std::uint32_t kEntryServerHandleAt = 72;
inline constexpr std::uint32_t kBundleSAsAt = 76;
inline constexpr std::uint32_t kBundleCountAt = kReplyCopyAt + 52;
inline constexpr std::uint32_t kSAReplySize = 336;
inline constexpr std::uint32_t kSAServerHandleAt = 328;
inline constexpr std::uint32_t kBundleReplyCapacity = 1280;
inline constexpr std::uint32_t kSAIndexSize = sizeof(SAIndex);

// Step 1 and 2 for a call on an engine handle: readable, "RCEN", the owning context's rpc on.
bool CheckEngine(const char* name, Q2EngineHandle* engine, Q2ControlStatus& status);
// The same for a call on the context itself ("RCCL").
bool CheckContext(const char* name, Q2ControlRPCClientContext* context, Q2ControlStatus& status);
// A record readable over size and carrying the wanted tag at its start; a wrong tag is logged.
bool CheckTagged(const char* name, const void* record, std::uint32_t size, std::uint32_t wanted);
// An out-parameter: writable over size, then zeroed.
bool CheckOut(void* out, std::uint32_t size);
bool CheckIn(const void* in, std::uint32_t size);

// The client handles around a caller's entry pointer; null when the pointer is null or the handle
// fails its memory or tag check (the tag line is logged then).
Q2SPDEntryHandle* SPDEntryHandleOf(const char* name, const SPDEntryInfo* entry);
Q2SABundleHandle* SABundleHandleOf(const char* name, const SABundleInfo* bundle);
Q2SAEntryHandle* SAEntryHandleOf(const char* name, const SAEntryInfo* sa);

Q2ControlRPCClientContext* ContextOf(Q2EngineHandle* engine);
// The owning context's rpc-on flag (the engine handle has passed its check).
bool LinkUp(Q2EngineHandle* engine);
std::uint32_t SpdOf(Q2EngineHandle* engine);
std::uint32_t SadOf(Q2EngineHandle* engine);
std::uint32_t EventEngineOf(Q2EngineHandle* engine);
std::uint32_t AuditEngineOf(Q2EngineHandle* engine);

// One exchange through the context's transport; the transport's status.
Q2ControlStatus Exchange(Q2ControlRPCClientContext* context, std::uint32_t call, const void* request,
                         std::uint32_t request_length, void* reply, std::uint32_t capacity,
                         std::uint32_t& reply_length);

// The word at an offset of a reply (native byte order).
std::uint32_t Word(const std::uint8_t* bytes, std::uint32_t at);

// Judging. Each returns true when the reply carries what the call asked for (the caller then
// copies it and returns the reply's status); otherwise status holds what the call returns.
bool JudgeData(const char* name, Q2ControlStatus transport, const std::uint8_t* reply, std::uint32_t length,
               std::uint32_t expected, std::uint32_t message, Q2ControlStatus& status);
// Kind S: the status the call returns.
Q2ControlStatus JudgeStatus(const char* name, Q2ControlStatus transport, const std::uint8_t* reply,
                            std::uint32_t length, std::uint32_t message);
bool JudgeBundle(const char* name, Q2ControlStatus transport, const std::uint8_t* reply, std::uint32_t length,
                 std::uint32_t message, Q2ControlStatus& status);

// New handles from a reply judged good; null without memory.
SPDEntryInfo* MakeSPDEntryHandle(const std::uint8_t* reply);
SABundleInfo* MakeSABundleHandle(const std::uint8_t* reply);
SAEntryInfo* MakeSAEntryHandle(const std::uint8_t* reply);

// Frees a handle, its tag cleared first.
void FreeHandle(void* handle);

// An engine call that names one entry by its server handle ({list, server handle}) and answers a
// 4-byte status (kind S). answered tells whether the reply was that status (a give-back call then
// frees its handle, whatever the status says).
Q2ControlStatus HandleCall(const char* name, Q2EngineHandle* engine, std::uint32_t call, std::uint32_t list,
                           std::uint32_t server_handle, std::uint32_t message, bool* answered = nullptr);

// The delete and release calls: a null handle is no work; the handle is freed once the engine
// answered with its status, whatever the status says. When the link is down (before the call, or
// lost during it) the handle is freed as well: the engine gives a connection's references back as
// the connection closes, and no call can reach the engine again through this context.
template <typename Info, typename Handle>
Q2ControlStatus GiveBack(const char* name, Q2EngineHandle* engine, Info* info,
                         Handle* (*handle_of)(const char*, const Info*), std::uint32_t list_of(Q2EngineHandle*),
                         std::uint32_t call, std::uint32_t message) {
  Q2ControlStatus status;
  const bool on = CheckEngine(name, engine, status);
  if (!on && status != kQ2RpcNotOn) return status;
  if (info == nullptr) return on ? kQ2Success : status;
  Handle* handle = handle_of(name, info);
  if (handle == nullptr) return on ? kQ2BadHandle : status;
  bool answered = false;
  if (on) status = HandleCall(name, engine, call, list_of(engine), handle->server_handle, message, &answered);
  if (answered || !LinkUp(engine)) FreeHandle(handle);
  return status;
}

}  // namespace q2control::ikecall
