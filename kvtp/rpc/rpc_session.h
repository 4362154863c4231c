// A session of the engine's control server and what every call handler shares: the table of the
// engine operations a session calls, the handler signature, the dispatch table of the call
// numbers, the checks of the native form, and the wire handles of engine contexts and their
// sub-contexts.
//
// A handler takes (session, input, input length, output area, maximum output length, out reply
// length) and returns 1 (send the reply of *reply_length bytes), 0 (close the connection) or, for
// a big-endian request too short to parse, 0xE0000001 (an empty reply). The connection thread
// has checked both lengths against kRPCAreaSize; the output area always holds kRPCAreaSize bytes.
#pragma once

#include <cstdint>

#include "kvtp/db/audit_engine.h"
#include "kvtp/engine_context.h"
#include "kvtp/db/engine_records.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/device/route_table.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"

// Status codes of the control protocol: the engine's (engine_status.h).
using Q2ControlStatus = std::uint32_t;

// The input area and the output area of a connection, each.
inline constexpr std::uint32_t kRPCAreaSize = 0x10000;

// The engine operations a session reaches, one slot per operation, in the order of the wire's
// operation table. The built-in table holds the engine's own functions; a test may give its own.
struct IPSecEngineRPCOps {
  std::uint32_t (*f_AuditEngine_fetch_next_entry)(AuditEngine* engine, AuditRecord* record);      // 16
  std::uint32_t (*f_AuditEngine_get_mask)(AuditEngine* engine, std::uint32_t* mask);               // 17
  std::uint32_t (*f_AuditEngine_set_mask)(AuditEngine* engine, std::uint32_t mask);                // 18
  std::uint32_t (*f_SAD_insert_sa)(SAD* sad, const SADescription* description, std::uint32_t owner_cookie,
                                   SADEntry** entry);                                              // 32
  std::uint32_t (*f_SAD_enumerate)(SADEntry** entry, SAD* sad, SADEntry* previous);                // 33
  std::uint32_t (*f_SAD_lookup)(SADEntry** entry, SAD* sad, const sa_index* index);                // 34
  std::uint32_t (*f_SAD_delete)(SAD* sad, SADEntry* entry);                                        // 35
  std::uint32_t (*f_SADEntry_release)(SAD* sad, SADEntry* entry);                                  // 36
  std::uint32_t (*f_SADEntry_reset_event)(SAD* sad, SADEntry* entry);                              // 37
  std::uint32_t (*f_SPD_insert)(SPD* spd, std::uint32_t direction, const Selector* selector, std::uint32_t action,
                                std::uint32_t owner_cookie, SPDEntry* after, SPDEntry** entry);    // 48
  std::uint32_t (*f_SPD_enumerate)(SPDEntry** entry, SPD* spd, std::uint32_t direction,
                                   SPDEntry* previous);                                            // 49
  std::uint32_t (*f_SPD_delete)(SPD* spd, SPDEntry* entry);                                        // 50
  std::uint32_t (*f_SPDEntry_release)(SPD* spd, SPDEntry* entry);                                  // 51
  std::uint32_t (*f_SPDEntry_reset_event)(SPD* spd, SPDEntry* entry);                              // 60
  std::uint32_t (*f_SABundle_insert)(SPD* spd, SPDEntry* entry, const Selector* selector,
                                     const sa_index* references, std::uint32_t count, std::uint32_t owner_cookie,
                                     SABundleEntry* after, SABundleEntry** bundle);                // 52
  std::uint32_t (*f_SABundle_enumerate)(SABundleEntry** bundle, SPD* spd, SPDEntry* entry,
                                        SABundleEntry* previous);                                  // 53
  std::uint32_t (*f_SABundle_delete)(SPD* spd, SABundleEntry* bundle);                             // 54
  std::uint32_t (*f_SABundleEntry_release)(SPD* spd, SABundleEntry* bundle);                       // 55
  std::uint32_t (*f_SABundleEntry_reset_event)(SPD* spd, SABundleEntry* bundle);                   // 61
  std::uint32_t (*f_SPD_get_global_policy_value)(SPD* spd, std::uint32_t index, void* value, std::uint32_t* length,
                                                 std::uint32_t capacity);                          // 56
  std::uint32_t (*f_SPD_set_global_policy_value)(SPD* spd, std::uint32_t index, const void* value,
                                                 std::uint32_t length);                            // 57
  std::uint32_t (*f_SPD_get_by_handle)(SPDEntry** entry, SPD* spd, std::uint32_t handle);          // 58
  std::uint32_t (*f_SABundle_get_by_handle)(SABundleEntry** bundle, SPD* spd, SPDEntry* entry,
                                            std::uint32_t handle);                                 // 59
  std::uint32_t (*f_IPSecEngine_get_sub_contexts)(IPSecEngineContext* context, SAD** sad, SPD** spd,
                                                  AuditEngine** audit, IPFixupChain** fixup,
                                                  EventEngine** events);                           // 64
  std::uint32_t (*f_IPSecEngine_get_version)(void* session, IPSecEngineVersion* version);          // 67
  std::uint32_t (*f_IPSecEngine_enumerate_contexts)(void* session, IPSecEngineContext** context,
                                                    IPSecEngineIPInfo* ip_info, IPSecEngineAdapterInfo* adapter_info,
                                                    IPSecEngineContext* previous);                 // 69
  std::uint32_t (*f_IPSecEngine_get_capabilites)(void* session, std::uint8_t* buffer, std::uint32_t length,
                                                 std::uint32_t* used);                             // 70
  std::uint32_t (*f_IPSecEngine_claim_unused_virtual_adapter)(void* session,
                                                              IPSecEngineContext** context);       // 72
  std::uint32_t (*f_IPSecEngine_get_parameter)(IPSecEngineContext* context, std::uint32_t type, void* value,
                                               std::uint32_t* length, std::uint32_t capacity);     // 73
  std::uint32_t (*f_IPSecEngine_set_parameter)(IPSecEngineContext* context, std::uint32_t type, const void* value,
                                               std::uint32_t length);                              // 74
  std::uint32_t (*f_IPSec_get_parameter)(void* session, std::uint32_t type, void* value, std::uint32_t* length,
                                         std::uint32_t capacity);                                  // 144
  std::uint32_t (*f_IPSec_set_parameter)(void* session, std::uint32_t type, const void* value,
                                         std::uint32_t length);                                    // 145
  std::uint32_t (*f_EventEngine_get_next_event)(EventEngine* engine, EngineEvent* event);          // 80
  std::uint32_t (*f_EventEngine_get_mask)(EventEngine* engine, std::uint32_t* mask);               // 81
  std::uint32_t (*f_EventEngine_set_mask)(EventEngine* engine, std::uint32_t mask);                // 82
  std::uint32_t (*f_EventEngine_add_event)(EventEngine* engine, const EngineEvent* event);         // 83
  std::uint32_t (*f_IPFlowControl_set_parameter)(IPFixupChain* chain, std::uint32_t kind, std::uint32_t parameter,
                                                 const void* value, std::uint32_t length);         // 96
  std::uint32_t (*f_IPFlowControl_get_parameter)(IPFixupChain* chain, std::uint32_t kind, std::uint32_t parameter,
                                                 void* value, std::uint32_t* length,
                                                 std::uint32_t capacity);                          // 97
  std::uint32_t (*f_VirtualAdapter_bind_to_physical_adapter)(IPSecEngineContext* virtual_context,
                                                             IPSecEngineContext* physical_context); // 112
  std::uint32_t (*f_VirtualAdapter_start)(IPSecEngineContext* virtual_context);                    // 113
  std::uint32_t (*f_VirtualAdapter_release)(IPSecEngineContext* virtual_context);                  // 114
  std::uint32_t (*f_RouteTable_get_route_table)(IPSecEngineContext* context, RouteTableEntry* entries,
                                                std::uint32_t* count, std::uint32_t capacity);     // 128
  std::uint32_t (*f_RouteTable_get_complete_route_table)(void* session, CompleteRouteTableEntry* entries,
                                                         std::uint32_t* count, std::uint32_t capacity); // 132
  std::uint32_t (*f_RouteTable_update_route_table_entry)(IPSecEngineContext* context,
                                                         const RouteTableEntry* old_entry,
                                                         const RouteTableEntry* new_entry);        // 129
  std::uint32_t (*f_RouteTable_add_route_table_entry)(IPSecEngineContext* context,
                                                      const RouteTableEntry* entry);               // 130
  std::uint32_t (*f_RouteTable_delete_route_table_entry)(IPSecEngineContext* context,
                                                         const RouteTableEntry* entry);            // 131
};
inline constexpr std::uint32_t kEngineRPCOperations = 46;
static_assert(sizeof(IPSecEngineRPCOps) == kEngineRPCOperations * sizeof(void*));

// The engine's own operations, in slot order.
const IPSecEngineRPCOps& IPSecEngineRPCOps_builtin();

// The kinds of database record whose references a connection holds.
enum class RpcHeldKind : std::uint32_t { kSA = 0, kPolicyEntry = 1, kBundle = 2 };

// A record the connection holds references to: its kind, the wire handle of its database (the
// SAD or SPD handle the requests name), its own handle, and how many of the references handed
// out over the connection are still the connection's.
struct RpcHeldRecord {
  std::uint32_t kind;
  std::uint32_t database;
  std::uint32_t record;
  std::uint32_t count;
};

// One session per connection.
struct Q2ControlRPCSession {
  std::uint32_t context_value;  // the server's; the first argument of operations that take one
  IPSecEngineRPCOps ops;
  std::uint32_t big_endian;  // the mode flag: 0 native, 1 big-endian
  // The records the connection holds references to, ordered by kind, database and record. A
  // release or a delete is served only for a record the connection holds; the end of the session
  // gives back every reference still held.
  RpcHeldRecord* held;
  std::uint32_t held_records;
  std::uint32_t held_capacity;
};

// Counts one more reference the connection holds; false without memory (nothing counted).
bool rpc_session_hold(Q2ControlRPCSession* session, RpcHeldKind kind, std::uint32_t database, std::uint32_t record);
// Whether the connection holds at least one reference to the record.
bool rpc_session_holds(const Q2ControlRPCSession* session, RpcHeldKind kind, std::uint32_t database,
                       std::uint32_t record);
// One reference fewer; the record leaves the list with its last one.
void rpc_session_drop(Q2ControlRPCSession* session, RpcHeldKind kind, std::uint32_t database, std::uint32_t record);

// The session's context value as the operations take it.
inline void* rpc_session_context(const Q2ControlRPCSession* session) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(session->context_value));
}

// A copy of the given table, or the built-in table when none is given. 0, 0xE0000003 without
// memory (the out argument then null), 0xE0000005 for a null out argument.
std::uint32_t Q2ControlRPCServer_session_initialize(Q2ControlRPCSession** session, std::uint32_t context_value,
                                                    const IPSecEngineRPCOps* ops, std::uint32_t big_endian);
// Gives back, through the session's table, every reference the connection still holds (those of
// a database that has gone are left), then frees the session.
void Q2ControlRPCServer_session_terminate(Q2ControlRPCSession* session);

// The handler of a call: see the top of this file.
using Q2ControlRPCHandler = std::uint32_t (*)(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length);

// The handler of the call number's row, or 0 (close the connection) for a number without one.
std::uint32_t Q2ControlRPCServer_process(Q2ControlRPCSession* session, std::uint32_t call, const std::uint8_t* input,
                                         std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                         std::uint32_t* reply_length);

// The dispatch table: one row per call number, in number order.
struct Q2ControlRPCCall {
  std::uint32_t number;
  const char* name;  // the handler's name, as its log lines print it (without the "()")
  Q2ControlRPCHandler handler;
};
inline constexpr std::uint32_t kQ2ControlRPCCalls = 47;
extern const Q2ControlRPCCall kQ2ControlRPCCallTable[kQ2ControlRPCCalls];
// The row of a call number; null for a number without a handler.
const Q2ControlRPCCall* Q2ControlRPC_find_call(std::uint32_t number);

// Checks of the native form. Each logs "%s rpc arrived with wrong input data size. Received %d
// wanted %d" (level 0x10) with the name and "()" when it fails; the handler then returns 0.
// The input length is exactly `wanted`.
bool rpc_native_input_is(const char* name, std::uint32_t input_length, std::uint32_t wanted);
// The maximum output is at least `wanted`.
bool rpc_native_output_fits(const char* name, std::uint32_t max_output, std::uint32_t wanted);
// Both at once, the input checked first: the input length is exactly `input_wanted` and the
// maximum output at least `output_wanted`.
bool rpc_native_sizes_are(const char* name, std::uint32_t input_length, std::uint32_t input_wanted,
                          std::uint32_t max_output, std::uint32_t output_wanted);
// The line itself, for the checks that do not fit the two above.
void rpc_log_wrong_size(const char* name, std::uint32_t received, std::uint32_t wanted);
// Ends a native reply: the status at offset 0 (little-endian), the reply length 4 for a negative
// status and `size` otherwise. Returns 1.
std::uint32_t rpc_native_reply(std::uint8_t* output, Q2ControlStatus status, std::uint32_t size,
                               std::uint32_t* reply_length);

// Little-endian words of the native form, at any alignment.
std::uint32_t rpc_load32(const std::uint8_t* bytes);
void rpc_store32(std::uint8_t* bytes, std::uint32_t value);

// Wire handles of engine contexts and of their sub-contexts: each is checked on every call. The
// object of a handle of the named kind, or null for 0, a stale handle or a handle of another kind.
IPSecEngineContext* rpc_context_of(std::uint32_t handle);
SAD* rpc_sad_of(std::uint32_t handle);
SPD* rpc_spd_of(std::uint32_t handle);
AuditEngine* rpc_audit_of(std::uint32_t handle);
IPFixupChain* rpc_flow_control_of(std::uint32_t handle);
EventEngine* rpc_events_of(std::uint32_t handle);
// The wire handle of a context (0 for null).
std::uint32_t rpc_handle_of(const IPSecEngineContext* context);

// The handlers, one per call number.
std::uint32_t rpc_get_version_unmarshall(Q2ControlRPCSession*, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                         std::uint32_t, std::uint32_t*);  // 0
#define KV_RPC_HANDLER(name)                                                                                        \
  std::uint32_t name##_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input, std::uint32_t input_length, \
                                  std::uint8_t* output, std::uint32_t max_output, std::uint32_t* reply_length)
// Audit engine, event engine and flow control (rpc_flow_event_audit_calls.cpp).
KV_RPC_HANDLER(AuditEngine_fetch_next_entry);     // 16
KV_RPC_HANDLER(AuditEngine_get_mask);             // 17
KV_RPC_HANDLER(AuditEngine_set_mask);             // 18
KV_RPC_HANDLER(EventEngine_get_next_event);       // 80
KV_RPC_HANDLER(EventEngine_get_mask);             // 81
KV_RPC_HANDLER(EventEngine_set_mask);             // 82
KV_RPC_HANDLER(EventEngine_add_event);            // 83
KV_RPC_HANDLER(IPFlowControl_set_parameter);      // 96
KV_RPC_HANDLER(IPFlowControl_get_parameter);      // 97
// SAD (rpc_sad_calls.cpp).
KV_RPC_HANDLER(SAD_insert_sa);                    // 32
KV_RPC_HANDLER(SAD_enumerate);                    // 33
KV_RPC_HANDLER(SAD_lookup);                       // 34
KV_RPC_HANDLER(SAD_delete);                       // 35
KV_RPC_HANDLER(SADEntry_release);                 // 36
KV_RPC_HANDLER(SADEntry_reset_event);             // 37
// SPD and SA bundles (rpc_spd_bundle_calls.cpp).
KV_RPC_HANDLER(SPD_insert);                       // 48
KV_RPC_HANDLER(SPD_enumerate);                    // 49
KV_RPC_HANDLER(SPD_delete);                       // 50
KV_RPC_HANDLER(SPDEntry_release);                 // 51
KV_RPC_HANDLER(SABundle_insert);                  // 52
KV_RPC_HANDLER(SABundle_enumerate);               // 53
KV_RPC_HANDLER(SABundle_delete);                  // 54
KV_RPC_HANDLER(SABundleEntry_release);            // 55
KV_RPC_HANDLER(SPD_get_global_policy_value);      // 56
KV_RPC_HANDLER(SPD_set_global_policy_value);      // 57
KV_RPC_HANDLER(SPD_get_by_handle);                // 58
KV_RPC_HANDLER(SABundle_get_by_handle);           // 59
KV_RPC_HANDLER(SPDEntry_reset_event);             // 60
KV_RPC_HANDLER(SABundleEntry_reset_event);        // 61
// Engine, parameters, virtual adapter and route table (rpc_engine_calls.cpp).
KV_RPC_HANDLER(IPSecEngine_get_sub_contexts);     // 64
KV_RPC_HANDLER(IPSecEngine_get_version);          // 67
KV_RPC_HANDLER(IPSecEngine_enumerate_contexts);   // 69
KV_RPC_HANDLER(IPSecEngine_get_capabilites);      // 70
KV_RPC_HANDLER(IPSecEngine_claim_unused_virtual_adapter);  // 72
KV_RPC_HANDLER(IPSecEngine_get_parameter);        // 73
KV_RPC_HANDLER(IPSecEngine_set_parameter);        // 74
KV_RPC_HANDLER(VirtualAdapter_bind_to_physical_adapter);   // 112
KV_RPC_HANDLER(VirtualAdapter_start);             // 113
KV_RPC_HANDLER(VirtualAdapter_release);           // 114
KV_RPC_HANDLER(RouteTable_get_route_table);       // 128
KV_RPC_HANDLER(RouteTable_update_route_table_entry);       // 129
KV_RPC_HANDLER(RouteTable_add_route_table_entry); // 130
KV_RPC_HANDLER(RouteTable_delete_route_table_entry);       // 131
KV_RPC_HANDLER(RouteTable_get_complete_route_table);       // 132
KV_RPC_HANDLER(IPSec_get_parameter);              // 144
KV_RPC_HANDLER(IPSec_set_parameter);              // 145
#undef KV_RPC_HANDLER
