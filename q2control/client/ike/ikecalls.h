// The engine control calls that only the IKE service makes: the SPD, SA-bundle and SAD calls,
// the event and audit reads, the callback registrations, the engine's version and parameters.
// Each call checks its handles and out-parameters, sends the engine's record in the native form
// through the context's transport, judges the reply by its size and status, and turns an entry
// that the engine returns into a client handle. Results are Q2ControlStatus values.
//
// Entry handles. A call that receives an entry makes a handle on the heap and gives the caller a
// pointer to the copy of the entry inside it; the tag and the server handle sit at fixed places
// around that pointer:
//   Q2SPDEntryHandle  "RCSP", server handle, SPDEntryInfo            -> the SPDEntryInfo
//   Q2SABundleHandle  "RCSB", server handle, SABundleInfo, SAIndex[] -> the SABundleInfo
//   Q2SAEntryHandle   "RCSA", reserved, SAEntryInfo, server handle   -> the SAEntryInfo
// A handle holds one engine reference and is the caller's until it is given back by the delete or
// release call of its kind.
#pragma once

#include <cstdint>

#include "q2control/client/control_client.h"
#include "q2control/client/ike/ikecallrecords.h"

namespace q2control {

using Q2ControlStatus = std::uint32_t;

// Tags: four letters in memory order, printed as the little-endian word.
inline constexpr std::uint32_t kTagContext = 0x4C434352;     // "RCCL"
inline constexpr std::uint32_t kTagEngine = 0x4E454352;      // "RCEN"
inline constexpr std::uint32_t kTagSPDEntry = 0x50534352;    // "RCSP"
inline constexpr std::uint32_t kTagSABundle = 0x42534352;    // "RCSB"
inline constexpr std::uint32_t kTagSAEntry = 0x41534352;     // "RCSA"

// Statuses these calls give besides the engine's own.
inline constexpr Q2ControlStatus kQ2Success = 0;
inline constexpr Q2ControlStatus kQ2Failure = 0xE0000001u;       // transport failed, wrong reply size
inline constexpr Q2ControlStatus kQ2NoMemory = 0xE0000003u;
inline constexpr Q2ControlStatus kQ2NotFound = 0xE0000004u;      // no such entry, no more entries
inline constexpr Q2ControlStatus kQ2BadHandle = 0xE0000005u;     // a check failed, or the engine refused
inline constexpr Q2ControlStatus kQ2TooManySAs = 0xE0000006u;    // a bundle of more than 100 SAs
inline constexpr Q2ControlStatus kQ2RpcNotOn = 0xE0000009u;

inline bool Q2ControlFailed(Q2ControlStatus status) { return static_cast<std::int32_t>(status) < 0; }

struct Q2SPDEntryHandle {
  std::uint32_t tag;
  std::uint32_t server_handle;
  SPDEntryInfo entry;
};
static_assert(offsetof(Q2SPDEntryHandle, entry) == 8);

struct Q2SABundleHandle {
  std::uint32_t tag;
  std::uint32_t server_handle;
  SABundleInfo bundle;
  SAIndex sa[1];  // sa_count of them; the block is allocated to size
};
static_assert(offsetof(Q2SABundleHandle, bundle) == 8 && offsetof(Q2SABundleHandle, sa) == 72);

struct Q2SAEntryHandle {
  std::uint32_t tag;
  std::uint32_t reserved;
  SAEntryInfo sa;
  std::uint32_t server_handle;
};
static_assert(offsetof(Q2SAEntryHandle, sa) == 8 && offsetof(Q2SAEntryHandle, server_handle) == 328);

// ---- SPD and SA bundles ----

// A new entry in the direction's list, after insert_after or at the head; with out, a new handle.
Q2ControlStatus SPD_insert(Q2EngineHandle* engine, std::uint32_t direction, const SPDSelector* selector,
                           std::uint32_t action, std::uint32_t context, const SPDEntryInfo* insert_after,
                           SPDEntryInfo** out);
// The first entry of the direction (no previous) or the one after previous; 0xE0000004 at the end.
Q2ControlStatus SPD_enumerate(SPDEntryInfo** out, Q2EngineHandle* engine, std::uint32_t direction,
                              const SPDEntryInfo* previous);
Q2ControlStatus SPD_get_by_handle(SPDEntryInfo** out, Q2EngineHandle* engine, std::uint32_t server_handle);
// Removes the entry with its bundles and frees the handle (also when the engine refuses).
Q2ControlStatus SPD_delete(Q2EngineHandle* engine, SPDEntryInfo* entry);
// Gives the handle's reference back and frees it; the entry stays.
Q2ControlStatus SPDEntry_release(Q2EngineHandle* engine, SPDEntryInfo* entry);
Q2ControlStatus SPDEntry_reset_event(Q2EngineHandle* engine, const SPDEntryInfo* entry);
// Deletes every entry of direction 0, 1, or of both (2).
Q2ControlStatus SPD_flush(Q2EngineHandle* engine, std::uint32_t direction);

Q2ControlStatus SABundle_insert(Q2EngineHandle* engine, const SPDEntryInfo* entry, const SPDSelector* selector,
                                const SAIndex* sa_list, std::uint32_t sa_count, std::uint32_t context,
                                const SABundleInfo* insert_after, SABundleInfo** out);
Q2ControlStatus SABundle_enumerate(SABundleInfo** out, Q2EngineHandle* engine, const SPDEntryInfo* entry,
                                   const SABundleInfo* previous);
Q2ControlStatus SABundle_delete(Q2EngineHandle* engine, SABundleInfo* bundle);
Q2ControlStatus SABundleEntry_release(Q2EngineHandle* engine, SABundleInfo* bundle);
Q2ControlStatus SABundleEntry_reset_event(Q2EngineHandle* engine, const SABundleInfo* bundle);

// ---- SAD ----

Q2ControlStatus SAD_insert_sa(Q2EngineHandle* engine, const SADescription* description, std::uint32_t context,
                              SAEntryInfo** out);
Q2ControlStatus SAD_enumerate(SAEntryInfo** out, Q2EngineHandle* engine, const SAEntryInfo* previous);
Q2ControlStatus SAD_lookup(SAEntryInfo** out, Q2EngineHandle* engine, const SAIndex* index);
Q2ControlStatus SAD_delete(Q2EngineHandle* engine, SAEntryInfo* sa);
Q2ControlStatus SADEntry_release(Q2EngineHandle* engine, SAEntryInfo* sa);
Q2ControlStatus SADEntry_reset_event(Q2EngineHandle* engine, const SAEntryInfo* sa);
Q2ControlStatus SAD_flush(Q2EngineHandle* engine);

// ---- events, audit records, callbacks, version and parameters ----

Q2ControlStatus IPSecEngine_get_version(Q2ControlRPCClientContext* context, IPSecEngineVersion* version);
// Parameter type 0 is the engine's next log line, 1 its log level, 3 a 32-bit value.
Q2ControlStatus IPSec_get_parameter(Q2ControlRPCClientContext* context, std::uint32_t type, void* buffer,
                                    std::uint32_t* length, std::uint32_t size);
Q2ControlStatus IPSec_get_log_message(Q2ControlRPCClientContext* context, void* buffer, std::uint32_t* length,
                                      std::uint32_t size);
Q2ControlStatus EventEngine_set_mask(Q2EngineHandle* engine, std::uint32_t mask);
Q2ControlStatus EventEngine_get_next_event(Q2EngineHandle* engine, EngineEvent* event);
Q2ControlStatus AuditEngine_fetch_next_entry(Q2EngineHandle* engine, AuditRecord* record);

// Registered callbacks run on the control client's socket event thread about every 100 ms.
using IPSecCallback = void (*)(Q2ControlRPCClientContext* context, void* user_data, std::uint32_t value);
using EngineCallback = void (*)(Q2EngineHandle* engine, void* user_data, std::uint32_t flag);
// Flag 0 registers (a null callback unregisters); flag 1 acts only for the registration's own user
// data; any other flag changes nothing. All return 0 once past the handle checks.
Q2ControlStatus IPSec_register_callback(Q2ControlRPCClientContext* context, IPSecCallback callback,
                                        void* user_data, std::uint32_t value);
Q2ControlStatus EventEngine_register_callback(Q2EngineHandle* engine, EngineCallback callback, void* user_data,
                                              std::uint32_t flag);
Q2ControlStatus AuditEngine_register_callback(Q2EngineHandle* engine, EngineCallback callback, void* user_data,
                                              std::uint32_t flag);

// The context's callback helper: a node per registration key, called by the socket event thread
// as entry(user data, value). Add links a node at the head (0xE0000003 without memory); remove
// unlinks the node of the key, or logs that there was none.
Q2ControlStatus CallbackHelper_add(Q2CallbackDispatcher* helper, Q2EventRegistration* key,
                                   Q2EngineChangeCallback entry, void* user_data, std::uint32_t value);
void CallbackHelper_remove(Q2CallbackDispatcher* helper, Q2EventRegistration* key);

}  // namespace q2control
