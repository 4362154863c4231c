// Sessions, the dispatch table of the call numbers, the version handshake (call 0), the checks
// of the native form and the wire handles of contexts and sub-contexts.
#include "kvtp/rpc/rpc_session.h"

#include "kvtp/os/os_layer.h"
#include "kvtp/device/virtual_adapter.h"

namespace {

// The protocol version the server speaks, and its build.
constexpr std::uint8_t kProtocolMajor = 14;
// The major version has to match exactly, while a client's minor version may be anything up to
// this one.
constexpr std::uint8_t kProtocolMinor = 0;
// Reported in the reply to call 0; no client value is compared with it.
constexpr std::uint16_t kProtocolBuild = 1;
// 20 characters and the terminator, 21 bytes in all, which fit behind the 8 bytes that precede
// them in the 40-byte reply.
constexpr char kServerBuildDate[] = "Feb 22 2006 18:35:43";

// Call 0's records, the same in both modes.
constexpr std::uint32_t kVersionInputSize = 36;
// The least max_output call 0 accepts, and the size of its reply with the status word counted in.
constexpr std::uint32_t kVersionOutputSize = 40;

// Filled in by position, so the order has to follow the members of IPSecEngineRPCOps. Two swapped
// functions of the same type would still compile and each would answer for the other. This order
// is not that of the call numbers.
const IPSecEngineRPCOps kBuiltinOps = {
    AuditEngine_fetch_next_entry,
    AuditEngine_get_mask,
    AuditEngine_set_mask,
    SAD_insert_sa,
    SAD_enumerate,
    SAD_lookup,
    SAD_delete,
    SADEntry_release,
    SADEntry_reset_event,
    SPD_insert,
    SPD_enumerate,
    SPD_delete,
    SPDEntry_release,
    SPDEntry_reset_event,
    SABundle_insert,
    SABundle_enumerate,
    SABundle_delete,
    SABundleEntry_release,
    SABundleEntry_reset_event,
    SPD_get_global_policy_value,
    SPD_set_global_policy_value,
    SPD_get_by_handle,
    SABundle_get_by_handle,
    IPSecEngine_get_sub_contexts,
    IPSecEngine_get_version,
    IPSecEngine_enumerate_contexts,
    IPSecEngine_get_capabilites,
    IPSecEngine_claim_unused_virtual_adapter,
    IPSecEngine_get_parameter,
    IPSecEngine_set_parameter,
    IPSec_get_parameter,
    IPSec_set_parameter,
    EventEngine_get_next_event,
    EventEngine_get_mask,
    EventEngine_set_mask,
    EventEngine_add_event,
    IPFlowControl_set_parameter,
    IPFlowControl_get_parameter,
    VirtualAdapter_bind_to_physical_adapter,
    VirtualAdapter_start,
    VirtualAdapter_release,
    RouteTable_get_route_table,
    RouteTable_get_complete_route_table,
    RouteTable_update_route_table_entry,
    RouteTable_add_route_table_entry,
    RouteTable_delete_route_table_entry,
};

// The held records are ordered by kind, database and record: the place of a key, found or not.
bool Before(const RpcHeldRecord& held, std::uint32_t kind, std::uint32_t database, std::uint32_t record) {
  // The first field that differs decides. For a key with database 2 and record 5, a held record of
  // the same kind with database 1 and record 9 comes before it, one with database 2 and record 7
  // does not.
  if (held.kind != kind) return held.kind < kind;
  if (held.database != database) return held.database < database;
  return held.record < record;
}

// Finds the first place whose record does not come before the key, from 0 to held_records. With
// records 3, 5 and 9 of one kind and database, 5 gives place 1, 6 gives 2 and 10 gives 3, the end.
// A missing key thus gets the place where it belongs.
std::uint32_t PlaceOf(const Q2ControlRPCSession* session, RpcHeldKind kind, std::uint32_t database,
                      std::uint32_t record) {
  std::uint32_t low = 0;
  std::uint32_t high = session->held_records;
  while (low < high) {
    std::uint32_t middle = low + (high - low) / 2;
    if (Before(session->held[middle], static_cast<std::uint32_t>(kind), database, record))
      low = middle + 1;
    else
      high = middle;
  }
  return low;
}

bool IsAt(const Q2ControlRPCSession* session, std::uint32_t place, RpcHeldKind kind, std::uint32_t database,
          std::uint32_t record) {
  // PlaceOf can answer the end of the list, where there is no record to compare.
  if (place >= session->held_records) return false;
  const RpcHeldRecord& held = session->held[place];
  return held.kind == static_cast<std::uint32_t>(kind) && held.database == database && held.record == record;
}

// Gives back `count` references of the record through the session's table; the handler reaches
// the record through one reference of its own. A database or record that has gone meanwhile (its
// engine context, and with it every record, was destroyed) has nothing left to give back.
template <typename Database, typename Record>
void GiveBack(Database* database, std::uint32_t handle, std::uint32_t count,
              std::uint32_t (*hold)(Record**, Database*, std::uint32_t), std::uint32_t (*release)(Database*, Record*),
              std::uint32_t (*give_back)(Database*, Record*)) {
  Record* record = nullptr;
  // The reference taken here keeps the record alive while the session's own references are given
  // back, even when the last of them goes in the loop.
  if (database == nullptr || hold(&record, database, handle) != IPSEC_SUCCESS) return;
  for (std::uint32_t i = 0; i < count; ++i) give_back(database, record);
  // The own reference goes back through the function passed in directly, so the session's table
  // sees exactly `count` releases.
  release(database, record);
}

// Leaves the list itself unchanged; the session is expected to go right after.
void GiveBackAll(Q2ControlRPCSession* session) {
  for (std::uint32_t i = 0; i < session->held_records; ++i) {
    const RpcHeldRecord& held = session->held[i];
    switch (static_cast<RpcHeldKind>(held.kind)) {
      case RpcHeldKind::kSA:
        // The database is kept as a wire handle and looked up again here, so one that no longer
        // resolves comes back as null and GiveBack skips it.
        GiveBack(rpc_sad_of(held.database), held.record, held.count, SAD_entry_by_handle, SADEntry_release,
                 session->ops.f_SADEntry_release);
        break;
      case RpcHeldKind::kPolicyEntry:
        GiveBack(rpc_spd_of(held.database), held.record, held.count, SPD_entry_by_handle, SPDEntry_release,
                 session->ops.f_SPDEntry_release);
        break;
      case RpcHeldKind::kBundle:
        // Bundles are reached through the policy database, so their handle is resolved in the same
        // way as a policy entry's.
        GiveBack(rpc_spd_of(held.database), held.record, held.count, SPD_bundle_by_handle, SABundleEntry_release,
                 session->ops.f_SABundleEntry_release);
        break;
    }
  }
}

// The handle is resolved to its engine context for the given kind, then the member pointer picks
// the part of that context. A handle that does not resolve gives null, which callers have to
// expect.
template <typename T>
T* SubContextOf(std::uint32_t handle, EngineHandleKind kind, T* IPSecEngineContext::*member) {
  IPSecEngineContext* context = IPSecEngine_context_from_handle(handle, kind);
  return context != nullptr ? context->*member : nullptr;
}

}  // namespace

// One name yields both the log name and the handler: row 33 with SAD_enumerate becomes
// "SAD_enumerate_unmarshall" and the function SAD_enumerate_unmarshall.
#define KV_RPC_ROW(number, name) {number, #name "_unmarshall", name##_unmarshall}
// The rows have to stay in rising number order, or the binary search of Q2ControlRPC_find_call
// misses some. The row count has to equal kQ2ControlRPCCalls as well: missing rows would be
// zero-filled at the end and break that order.
const Q2ControlRPCCall kQ2ControlRPCCallTable[kQ2ControlRPCCalls] = {
    {0, "rpc_get_version_unmarshall", rpc_get_version_unmarshall},
    KV_RPC_ROW(16, AuditEngine_fetch_next_entry),
    KV_RPC_ROW(17, AuditEngine_get_mask),
    KV_RPC_ROW(18, AuditEngine_set_mask),
    KV_RPC_ROW(32, SAD_insert_sa),
    KV_RPC_ROW(33, SAD_enumerate),
    KV_RPC_ROW(34, SAD_lookup),
    KV_RPC_ROW(35, SAD_delete),
    KV_RPC_ROW(36, SADEntry_release),
    KV_RPC_ROW(37, SADEntry_reset_event),
    KV_RPC_ROW(48, SPD_insert),
    KV_RPC_ROW(49, SPD_enumerate),
    KV_RPC_ROW(50, SPD_delete),
    KV_RPC_ROW(51, SPDEntry_release),
    KV_RPC_ROW(52, SABundle_insert),
    KV_RPC_ROW(53, SABundle_enumerate),
    KV_RPC_ROW(54, SABundle_delete),
    KV_RPC_ROW(55, SABundleEntry_release),
    KV_RPC_ROW(56, SPD_get_global_policy_value),
    KV_RPC_ROW(57, SPD_set_global_policy_value),
    KV_RPC_ROW(58, SPD_get_by_handle),
    KV_RPC_ROW(59, SABundle_get_by_handle),
    KV_RPC_ROW(60, SPDEntry_reset_event),
    KV_RPC_ROW(61, SABundleEntry_reset_event),
    KV_RPC_ROW(64, IPSecEngine_get_sub_contexts),
    KV_RPC_ROW(67, IPSecEngine_get_version),
    KV_RPC_ROW(69, IPSecEngine_enumerate_contexts),
    KV_RPC_ROW(70, IPSecEngine_get_capabilites),
    KV_RPC_ROW(72, IPSecEngine_claim_unused_virtual_adapter),
    KV_RPC_ROW(73, IPSecEngine_get_parameter),
    KV_RPC_ROW(74, IPSecEngine_set_parameter),
    KV_RPC_ROW(80, EventEngine_get_next_event),
    KV_RPC_ROW(81, EventEngine_get_mask),
    KV_RPC_ROW(82, EventEngine_set_mask),
    KV_RPC_ROW(83, EventEngine_add_event),
    KV_RPC_ROW(96, IPFlowControl_set_parameter),
    KV_RPC_ROW(97, IPFlowControl_get_parameter),
    KV_RPC_ROW(112, VirtualAdapter_bind_to_physical_adapter),
    KV_RPC_ROW(113, VirtualAdapter_start),
    KV_RPC_ROW(114, VirtualAdapter_release),
    KV_RPC_ROW(128, RouteTable_get_route_table),
    KV_RPC_ROW(129, RouteTable_update_route_table_entry),
    KV_RPC_ROW(130, RouteTable_add_route_table_entry),
    KV_RPC_ROW(131, RouteTable_delete_route_table_entry),
    KV_RPC_ROW(132, RouteTable_get_complete_route_table),
    KV_RPC_ROW(144, IPSec_get_parameter),
    KV_RPC_ROW(145, IPSec_set_parameter),
};
#undef KV_RPC_ROW

// Gives the shared constant table; a caller that wants to replace single functions starts from a
// copy of it.
const IPSecEngineRPCOps& IPSecEngineRPCOps_builtin() { return kBuiltinOps; }

// Apart from a null `session`, a failure leaves null in *session. A session handed out is ended by
// Q2ControlRPCServer_session_terminate.
std::uint32_t Q2ControlRPCServer_session_initialize(Q2ControlRPCSession** session, std::uint32_t context_value,
                                                    const IPSecEngineRPCOps* ops, std::uint32_t big_endian) {
  if (session == nullptr) return IPSEC_BAD_ARGUMENT;
  *session = nullptr;
  // The memory comes raw, with no constructor run, so a field added to the session also has to be
  // set here.
  auto* made = static_cast<Q2ControlRPCSession*>(os_malloc(sizeof(Q2ControlRPCSession)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  made->context_value = context_value;
  // The session keeps its own copy of the table, so later changes to the caller's do not reach it.
  made->ops = ops != nullptr ? *ops : kBuiltinOps;
  made->big_endian = big_endian != 0 ? 1 : 0;
  // No list is allocated until the first rpc_session_hold.
  made->held = nullptr;
  made->held_records = 0;
  made->held_capacity = 0;
  *session = made;
  return IPSEC_SUCCESS;
}

void Q2ControlRPCServer_session_terminate(Q2ControlRPCSession* session) {
  if (session == nullptr) return;
  // Has to come before the list is freed, as it walks the list; this is what returns the
  // references of a client that left without releasing them.
  GiveBackAll(session);
  os_free(session->held);
  os_free(session);
}

// Notes one more reference of the record for the session. It does not take the reference itself,
// and a false result leaves the list as it was.
bool rpc_session_hold(Q2ControlRPCSession* session, RpcHeldKind kind, std::uint32_t database, std::uint32_t record) {
  const std::uint32_t place = PlaceOf(session, kind, database, record);
  // A record has one entry however often it is held; a second hold raises its count from 1 to 2.
  if (IsAt(session, place, kind, database, record)) {
    RpcHeldRecord& held = session->held[place];
    // One more would wrap the count to 0, and the references would no longer be given back.
    if (held.count == 0xFFFFFFFFu) return false;
    ++held.count;
    return true;
  }
  if (session->held_records == session->held_capacity) {
    // The capacity goes 16, 32, 64 and so on, so most new entries need no allocation.
    const std::uint32_t capacity = session->held_capacity == 0 ? 16 : 2 * session->held_capacity;
    // The size in bytes is computed in 32 bits; without this check a large capacity would wrap to
    // a small allocation.
    if (capacity > 0xFFFFFFFFu / sizeof(RpcHeldRecord)) return false;
    auto* grown = static_cast<RpcHeldRecord*>(os_malloc(capacity * static_cast<std::uint32_t>(sizeof(RpcHeldRecord))));
    if (grown == nullptr) return false;
    if (session->held_records != 0)
      os_memcpy(grown, session->held, session->held_records * static_cast<std::uint32_t>(sizeof(RpcHeldRecord)));
    // The old list goes after the new one holds all its entries, so a failed allocation above
    // loses nothing. Growing moves no entry to another index, so `place` still holds.
    os_free(session->held);
    session->held = grown;
    session->held_capacity = capacity;
  }
  // Moves from the end downwards, so that no entry is overwritten before it has been moved.
  // Putting 6 into 3, 5, 9 shifts 9 to index 3 and then writes 6 at index 2.
  for (std::uint32_t i = session->held_records; i > place; --i) session->held[i] = session->held[i - 1];
  session->held[place] = RpcHeldRecord{static_cast<std::uint32_t>(kind), database, record, 1};
  ++session->held_records;
  return true;
}

// The search just tells where the record would stand; the comparison at that place tells whether
// it is there.
bool rpc_session_holds(const Q2ControlRPCSession* session, RpcHeldKind kind, std::uint32_t database,
                       std::uint32_t record) {
  return IsAt(session, PlaceOf(session, kind, database, record), kind, database, record);
}

// Takes back one rpc_session_hold in the list and does not release the record itself. A record
// that the session does not hold is ignored.
void rpc_session_drop(Q2ControlRPCSession* session, RpcHeldKind kind, std::uint32_t database, std::uint32_t record) {
  const std::uint32_t place = PlaceOf(session, kind, database, record);
  if (!IsAt(session, place, kind, database, record)) return;
  // The entry stays while references are left, so an entry on the list has a count of at least 1.
  if (--session->held[place].count != 0) return;
  // Closes the gap from the front upwards and so keeps the order that PlaceOf relies on; the
  // capacity is not reduced.
  for (std::uint32_t i = place + 1; i < session->held_records; ++i) session->held[i - 1] = session->held[i];
  --session->held_records;
}

const Q2ControlRPCCall* Q2ControlRPC_find_call(std::uint32_t number) {
  // The rows are in number order: a binary search.
  std::uint32_t low = 0;
  // The search covers low up to but not including high. A number in a gap, such as 65 between 64
  // and 67, ends with the two equal and gives null.
  std::uint32_t high = kQ2ControlRPCCalls;
  while (low < high) {
    std::uint32_t middle = low + (high - low) / 2;
    if (kQ2ControlRPCCallTable[middle].number == number) return &kQ2ControlRPCCallTable[middle];
    if (kQ2ControlRPCCallTable[middle].number < number)
      low = middle + 1;
    else
      high = middle;
  }
  return nullptr;
}

std::uint32_t Q2ControlRPCServer_process(Q2ControlRPCSession* session, std::uint32_t call, const std::uint8_t* input,
                                         std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                         std::uint32_t* reply_length) {
  const Q2ControlRPCCall* row = Q2ControlRPC_find_call(call);
  // 0 makes the request loop close the connection without a reply, so an unknown call costs the
  // client its connection.
  if (row == nullptr) return 0;
  return row->handler(session, input, input_length, output, max_output, reply_length);
}

// Serves output sizes as well; there "received" is the client's max_output, not bytes that
// arrived.
void rpc_log_wrong_size(const char* name, std::uint32_t received, std::uint32_t wanted) {
  os_log_printf(OS_LOG_EXCEPTION, 0, "%s rpc arrived with wrong input data size. Received %d wanted %d", name,
                static_cast<int>(received), static_cast<int>(wanted));
}

// The length has to match exactly: a longer input is refused like a shorter one.
bool rpc_native_input_is(const char* name, std::uint32_t input_length, std::uint32_t wanted) {
  if (input_length == wanted) return true;
  rpc_log_wrong_size(name, input_length, wanted);
  return false;
}

// Here more room than needed is fine; the reply still has its own size.
bool rpc_native_output_fits(const char* name, std::uint32_t max_output, std::uint32_t wanted) {
  if (max_output >= wanted) return true;
  rpc_log_wrong_size(name, max_output, wanted);
  return false;
}

bool rpc_native_sizes_are(const char* name, std::uint32_t input_length, std::uint32_t input_wanted,
                          std::uint32_t max_output, std::uint32_t output_wanted) {
  // The output is looked at just when the input was right, so a bad request logs one line, not
  // two.
  return rpc_native_input_is(name, input_length, input_wanted) &&
         rpc_native_output_fits(name, max_output, output_wanted);
}

// Copies in the host's byte order, unlike the header's words, and works at any alignment, which a
// pointer cast would not.
std::uint32_t rpc_load32(const std::uint8_t* bytes) {
  std::uint32_t value;
  os_memcpy(&value, bytes, sizeof value);
  return value;
}

void rpc_store32(std::uint8_t* bytes, std::uint32_t value) { os_memcpy(bytes, &value, sizeof value); }

// Ends a native handler. `size` counts the status word, so the handler's own data starts at byte 4
// and anything in the first four bytes is overwritten here.
std::uint32_t rpc_native_reply(std::uint8_t* output, Q2ControlStatus status, std::uint32_t size,
                               std::uint32_t* reply_length) {
  // A negative status sends just these four bytes: a handler with a 40-byte record replies with 40
  // bytes on success and 4 on failure. The result is 1 either way, because the request was
  // answered and the connection stays open.
  rpc_store32(output, status);
  *reply_length = ipsec_negative(status) ? 4 : size;
  return 1;
}

// Null when the handle does not resolve, as SubContextOf also relies on.
IPSecEngineContext* rpc_context_of(std::uint32_t handle) {
  return IPSecEngine_context_from_handle(handle, EngineHandleKind::kContext);
}
SAD* rpc_sad_of(std::uint32_t handle) { return SubContextOf(handle, EngineHandleKind::kSAD, &IPSecEngineContext::sad); }
SPD* rpc_spd_of(std::uint32_t handle) { return SubContextOf(handle, EngineHandleKind::kSPD, &IPSecEngineContext::spd); }
AuditEngine* rpc_audit_of(std::uint32_t handle) {
  return SubContextOf(handle, EngineHandleKind::kAudit, &IPSecEngineContext::audit);
}
// The flow control handle leads to the context's fixup chain.
IPFixupChain* rpc_flow_control_of(std::uint32_t handle) {
  return SubContextOf(handle, EngineHandleKind::kFlowControl, &IPSecEngineContext::fixup);
}
EventEngine* rpc_events_of(std::uint32_t handle) {
  return SubContextOf(handle, EngineHandleKind::kEvents, &IPSecEngineContext::events);
}
// The way back from rpc_context_of: the handle that stands for the context on the wire.
std::uint32_t rpc_handle_of(const IPSecEngineContext* context) {
  return IPSecEngine_handle(context, EngineHandleKind::kContext);
}

// Call 0: the same records in both modes; the session's mode is not looked at.
std::uint32_t rpc_get_version_unmarshall(Q2ControlRPCSession* /*session*/, const std::uint8_t* input,
                                         std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                         std::uint32_t* reply_length) {
  const char* name = "rpc_get_version_unmarshall()";
  // Each refusal in this handler returns 0, so a client with the wrong sizes or version gets no
  // reply and its connection is closed.
  if (!rpc_native_input_is(name, input_length, kVersionInputSize)) return 0;
  if (!rpc_native_output_fits(name, max_output, kVersionOutputSize)) return 0;
  if (input[0] != kProtocolMajor) {
    os_log_printf(OS_LOG_WARNING, 1187,
                  "Client with major version number %d tried to connect (accepting only major version %d)", input[0],
                  kProtocolMajor);
    return 0;
  }
  // With the minor version at 0, a client that sends 1 is already refused.
  if (input[1] > kProtocolMinor) {
    os_log_printf(OS_LOG_WARNING, 1188,
                  "Client with minor version number %d tried to connect (accepting at most minor version %d)",
                  input[1], kProtocolMinor);
    return 0;
  }
  // Clears the whole record, so the bytes that are not set below go out as zeros and not as
  // leftovers of an earlier reply.
  os_memzero(output, kVersionOutputSize);
  output[4] = kProtocolMajor;
  output[5] = kProtocolMinor;
  // Two bytes at 6 and 7 in the host's byte order, for a big-endian session too.
  os_memcpy(output + 6, &kProtocolBuild, sizeof kProtocolBuild);
  // Fills bytes 8 to 28, the terminator included; 29 to 39 stay zero.
  os_memcpy(output + 8, kServerBuildDate, sizeof kServerBuildDate);
  // Puts the status into bytes 0 to 3, which were left free for it, and sets the reply length to
  // the full record.
  return rpc_native_reply(output, IPSEC_SUCCESS, kVersionOutputSize, reply_length);
}
