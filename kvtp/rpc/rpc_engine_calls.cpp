// The engine, parameter, virtual-adapter and route-table calls (64 to 74, 112 to 114, 128 to 132,
// 144, 145), native form. Every context handle that arrives is looked up in the engine's handle
// table; a handle that names no context gives 0xE0000005 without reaching the operation.
#include "kvtp/os/os_layer.h"
#include "kvtp/rpc/rpc_session.h"

namespace {

constexpr std::uint32_t kSubContextsOutput = 24;
constexpr std::uint32_t kVersionOutput = 4 + sizeof(IPSecEngineVersion);
constexpr std::uint32_t kEnumerateOutput = 16 + sizeof(IPSecEngineAdapterInfo);
constexpr std::uint32_t kListHeader = 8;  // status and the used length or count
constexpr std::uint32_t kHandleOutput = 8;
constexpr std::uint32_t kStatusOutput = 4;

static_assert(kVersionOutput == 40 && kEnumerateOutput == 228);

// The output's room for a list after the status and length word, or false when the maximum
// output cannot hold `capacity` entries of `entry_size` bytes (no arithmetic can wrap).
bool ListFits(std::uint32_t capacity, std::uint32_t entry_size, std::uint32_t max_output) {
  if (max_output < kListHeader) return false;
  return capacity <= (max_output - kListHeader) / entry_size;
}

// Both the reply status and what the call logs of its reply, for the variable-length lists.
std::uint32_t ListReply(const char* name, std::uint8_t* output, std::uint32_t status, std::uint32_t list_bytes,
                        std::uint32_t message, std::uint32_t* reply_length) {
  rpc_store32(output, status);
  if (status == IPSEC_SUCCESS)
    *reply_length = kListHeader + list_bytes;
  else if (status == IPSEC_BUFFER_TOO_SMALL)
    *reply_length = kListHeader;
  else
    *reply_length = kStatusOutput;
  os_log_printf(OS_LOG_TRACE, message, "%s returned e=%08X bytes_returned %d", name, status,
                static_cast<int>(*reply_length));
  return 1;
}

// A call whose input is one context handle and whose reply is the status.
template <typename Operation>
std::uint32_t ContextStatusCall(const char* name, Operation operation, const std::uint8_t* input,
                                std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                std::uint32_t* reply_length) {
  if (!rpc_native_sizes_are(name, input_length, 4, max_output, kStatusOutput)) return 0;
  IPSecEngineContext* context = rpc_context_of(rpc_load32(input));
  std::uint32_t status = context != nullptr ? operation(context) : IPSEC_BAD_ARGUMENT;
  return rpc_native_reply(output, status, kStatusOutput, reply_length);
}

// A route-table call: a context handle, then route entries; the reply is the status.
template <std::uint32_t kEntries, typename Operation>
std::uint32_t RouteEntryCall(const char* name, Operation operation, const std::uint8_t* input,
                             std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                             std::uint32_t* reply_length) {
  constexpr std::uint32_t kInput = 4 + kEntries * sizeof(RouteTableEntry);
  if (!rpc_native_sizes_are(name, input_length, kInput, max_output, kStatusOutput)) return 0;
  RouteTableEntry entries[kEntries];
  os_memcpy(entries, input + 4, sizeof entries);
  IPSecEngineContext* context = rpc_context_of(rpc_load32(input));
  std::uint32_t status = context != nullptr ? operation(context, entries) : IPSEC_BAD_ARGUMENT;
  return rpc_native_reply(output, status, kStatusOutput, reply_length);
}

// A route-table list call: the entries fill the output behind the status and the count word. A
// maximum output without room for those two logs `short_message` and refuses the call.
template <typename Entry, typename Operation>
std::uint32_t RouteListCall(const char* name, std::uint32_t short_message, Operation operation, std::uint8_t* output,
                            std::uint32_t max_output, std::uint32_t* reply_length) {
  if (max_output < kListHeader) {
    os_log_printf(OS_LOG_EXCEPTION, short_message, "%s rpc arrived with wrong input data size. Received %d wanted %d",
                  name, static_cast<int>(max_output), static_cast<int>(kListHeader));
    return 0;
  }
  constexpr std::uint32_t kEntry = sizeof(Entry);
  std::uint32_t capacity = (max_output - kListHeader) / kEntry;
  std::uint32_t count = 0;
  rpc_store32(output + 4, 0);
  // The output area is 4-byte aligned behind the length word, as the entries are.
  auto* entries = reinterpret_cast<Entry*>(output + kListHeader);
  std::uint32_t status = operation(entries, &count, capacity);
  if (status == IPSEC_SUCCESS && count > capacity) status = IPSEC_FAILURE;
  if (status == IPSEC_SUCCESS) rpc_store32(output + 4, count);
  return ListReply(name, output, status, status == IPSEC_SUCCESS ? count * kEntry : 0, 1198, reply_length);
}

// A parameter read: the value fills the output behind the status (a maximum output without room
// for the status refuses the call); an operation that reports more than it was given room for
// fails.
template <typename Operation>
std::uint32_t ParameterCall(Operation operation, std::uint8_t* output, std::uint32_t max_output,
                            std::uint32_t* reply_length) {
  if (max_output < kStatusOutput) return 0;
  std::uint32_t capacity = max_output - kStatusOutput;
  std::uint32_t length = 0;
  std::uint32_t status = operation(output + 4, &length, capacity);
  if (status == IPSEC_SUCCESS && length > capacity) status = IPSEC_FAILURE;
  return rpc_native_reply(output, status, kStatusOutput + length, reply_length);
}

}  // namespace

std::uint32_t IPSecEngine_get_sub_contexts_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                      std::uint32_t input_length, std::uint8_t* output,
                                                      std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "IPSecEngine_get_sub_contexts_unmarshall()";
  if (!rpc_native_sizes_are(name, input_length, 4, max_output, kSubContextsOutput)) return 0;
  IPSecEngineContext* context = rpc_context_of(rpc_load32(input));
  std::uint32_t status = IPSEC_BAD_ARGUMENT;
  if (context != nullptr) {
    SAD* sad = nullptr;
    SPD* spd = nullptr;
    AuditEngine* audit = nullptr;
    IPFixupChain* fixup = nullptr;
    EventEngine* events = nullptr;
    status = session->ops.f_IPSecEngine_get_sub_contexts(context, &sad, &spd, &audit, &fixup, &events);
    if (status == IPSEC_SUCCESS) {
      // The handles of the context's own sub-contexts, in the order of the reply.
      const EngineHandleKind kinds[5] = {EngineHandleKind::kSAD, EngineHandleKind::kSPD, EngineHandleKind::kAudit,
                                         EngineHandleKind::kFlowControl, EngineHandleKind::kEvents};
      for (std::uint32_t i = 0; i < 5; ++i) rpc_store32(output + 4 + 4 * i, IPSecEngine_handle(context, kinds[i]));
    }
  }
  return rpc_native_reply(output, status, kSubContextsOutput, reply_length);
}

std::uint32_t IPSecEngine_get_version_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* /*input*/,
                                                 std::uint32_t /*input_length*/, std::uint8_t* output,
                                                 std::uint32_t max_output, std::uint32_t* reply_length) {
  if (!rpc_native_output_fits("IPSecEngine_get_version_unmarshall()", max_output, kVersionOutput)) return 0;
  IPSecEngineVersion version{};
  std::uint32_t status = session->ops.f_IPSecEngine_get_version(rpc_session_context(session), &version);
  os_memcpy(output + 4, &version, sizeof version);
  return rpc_native_reply(output, status, kVersionOutput, reply_length);
}

std::uint32_t IPSecEngine_enumerate_contexts_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                        std::uint32_t input_length, std::uint8_t* output,
                                                        std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "IPSecEngine_enumerate_contexts_unmarshall()";
  if (!rpc_native_sizes_are(name, input_length, 4, max_output, kEnumerateOutput)) return 0;
  std::uint32_t previous_handle = rpc_load32(input);
  IPSecEngineContext* previous = previous_handle != 0 ? rpc_context_of(previous_handle) : nullptr;
  std::uint32_t status = IPSEC_BAD_ARGUMENT;
  if (previous_handle == 0 || previous != nullptr) {
    IPSecEngineContext* context = nullptr;
    IPSecEngineIPInfo ip_info{};
    IPSecEngineAdapterInfo adapter_info{};
    status = session->ops.f_IPSecEngine_enumerate_contexts(rpc_session_context(session), &context, &ip_info,
                                                           &adapter_info, previous);
    if (status == IPSEC_SUCCESS) {
      rpc_store32(output + 4, rpc_handle_of(context));
      os_memcpy(output + 8, &ip_info, sizeof ip_info);
      os_memcpy(output + 16, &adapter_info, sizeof adapter_info);
    }
  }
  return rpc_native_reply(output, status, kEnumerateOutput, reply_length);
}

std::uint32_t IPSecEngine_get_capabilites_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                     std::uint32_t input_length, std::uint8_t* output,
                                                     std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "IPSecEngine_get_capabilites_unmarshall()";
  if (!rpc_native_input_is(name, input_length, 4)) return 0;
  std::uint32_t capacity = rpc_load32(input);
  // capacity + 8 must fit the maximum output; a capacity near 2^32 is refused, never wrapped.
  if (!ListFits(capacity, 1, max_output)) {
    os_log_printf(OS_LOG_TRACE, 1195, "%s parameters not correct max_size %d out_size %d", name,
                  static_cast<int>(capacity), static_cast<int>(max_output));
    return 0;
  }
  std::uint32_t used = 0;
  std::uint32_t status =
      session->ops.f_IPSecEngine_get_capabilites(rpc_session_context(session), output + kListHeader, capacity, &used);
  if (status == IPSEC_SUCCESS && used > capacity) status = IPSEC_FAILURE;  // an operation that overran its list
  if (status == IPSEC_SUCCESS || status == IPSEC_BUFFER_TOO_SMALL) rpc_store32(output + 4, used);
  return ListReply(name, output, status, used, 1196, reply_length);
}

std::uint32_t IPSecEngine_claim_unused_virtual_adapter_unmarshall(Q2ControlRPCSession* session,
                                                                  const std::uint8_t* /*input*/,
                                                                  std::uint32_t /*input_length*/, std::uint8_t* output,
                                                                  std::uint32_t max_output,
                                                                  std::uint32_t* reply_length) {
  if (!rpc_native_output_fits("IPSecEngine_claim_unused_virtual_adapter_unmarshall()", max_output, kHandleOutput))
    return 0;
  IPSecEngineContext* context = nullptr;
  std::uint32_t status =
      session->ops.f_IPSecEngine_claim_unused_virtual_adapter(rpc_session_context(session), &context);
  if (status == IPSEC_SUCCESS) rpc_store32(output + 4, rpc_handle_of(context));
  return rpc_native_reply(output, status, kHandleOutput, reply_length);
}

std::uint32_t IPSecEngine_get_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                   std::uint32_t input_length, std::uint8_t* output,
                                                   std::uint32_t max_output, std::uint32_t* reply_length) {
  if (!rpc_native_input_is("IPSecEngine_get_parameter_unmarshall()", input_length, 8)) return 0;
  auto get = [session, input](std::uint8_t* value, std::uint32_t* length, std::uint32_t capacity) {
    IPSecEngineContext* context = rpc_context_of(rpc_load32(input));
    return context != nullptr
               ? session->ops.f_IPSecEngine_get_parameter(context, rpc_load32(input + 4), value, length, capacity)
               : IPSEC_BAD_ARGUMENT;
  };
  return ParameterCall(get, output, max_output, reply_length);
}

std::uint32_t IPSecEngine_set_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                   std::uint32_t input_length, std::uint8_t* output,
                                                   std::uint32_t /*max_output*/, std::uint32_t* reply_length) {
  if (input_length < 8) return 0;
  IPSecEngineContext* context = rpc_context_of(rpc_load32(input));
  std::uint32_t status = context != nullptr ? session->ops.f_IPSecEngine_set_parameter(
                                                  context, rpc_load32(input + 4), input + 8, input_length - 8)
                                            : IPSEC_BAD_ARGUMENT;
  return rpc_native_reply(output, status, kStatusOutput, reply_length);
}

std::uint32_t VirtualAdapter_bind_to_physical_adapter_unmarshall(Q2ControlRPCSession* session,
                                                                 const std::uint8_t* input, std::uint32_t input_length,
                                                                 std::uint8_t* output, std::uint32_t max_output,
                                                                 std::uint32_t* reply_length) {
  const char* name = "VirtualAdapter_bind_to_physical_adapter_unmarshall()";
  if (!rpc_native_sizes_are(name, input_length, 8, max_output, kStatusOutput)) return 0;
  IPSecEngineContext* virtual_context = rpc_context_of(rpc_load32(input));
  IPSecEngineContext* physical_context = rpc_context_of(rpc_load32(input + 4));
  std::uint32_t status = virtual_context != nullptr && physical_context != nullptr
                             ? session->ops.f_VirtualAdapter_bind_to_physical_adapter(virtual_context, physical_context)
                             : IPSEC_BAD_ARGUMENT;
  return rpc_native_reply(output, status, kStatusOutput, reply_length);
}

std::uint32_t VirtualAdapter_start_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return ContextStatusCall("VirtualAdapter_start_unmarshall()", session->ops.f_VirtualAdapter_start, input,
                           input_length, output, max_output, reply_length);
}

std::uint32_t VirtualAdapter_release_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                std::uint32_t input_length, std::uint8_t* output,
                                                std::uint32_t max_output, std::uint32_t* reply_length) {
  return ContextStatusCall("VirtualAdapter_release_unmarshall()", session->ops.f_VirtualAdapter_release, input,
                           input_length, output, max_output, reply_length);
}

std::uint32_t RouteTable_get_route_table_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                    std::uint32_t input_length, std::uint8_t* output,
                                                    std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "RouteTable_get_route_table_unmarshall()";
  if (!rpc_native_input_is(name, input_length, 4)) return 0;
  auto get = [session, input](RouteTableEntry* entries, std::uint32_t* count, std::uint32_t capacity) {
    IPSecEngineContext* context = rpc_context_of(rpc_load32(input));
    return context != nullptr ? session->ops.f_RouteTable_get_route_table(context, entries, count, capacity)
                              : IPSEC_BAD_ARGUMENT;
  };
  return RouteListCall<RouteTableEntry>(name, 1197, get, output, max_output, reply_length);
}

std::uint32_t RouteTable_get_complete_route_table_unmarshall(Q2ControlRPCSession* session,
                                                             const std::uint8_t* /*input*/,
                                                             std::uint32_t /*input_length*/, std::uint8_t* output,
                                                             std::uint32_t max_output, std::uint32_t* reply_length) {
  auto get = [session](CompleteRouteTableEntry* entries, std::uint32_t* count, std::uint32_t capacity) {
    return session->ops.f_RouteTable_get_complete_route_table(rpc_session_context(session), entries, count, capacity);
  };
  return RouteListCall<CompleteRouteTableEntry>("RouteTable_get_complete_route_table_unmarshall()", 1765, get, output,
                                                max_output, reply_length);
}

std::uint32_t RouteTable_update_route_table_entry_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                             std::uint32_t input_length, std::uint8_t* output,
                                                             std::uint32_t max_output, std::uint32_t* reply_length) {
  auto update = [session](IPSecEngineContext* context, const RouteTableEntry* entries) {
    return session->ops.f_RouteTable_update_route_table_entry(context, &entries[0], &entries[1]);
  };
  return RouteEntryCall<2>("RouteTable_update_route_table_entry_unmarshall()", update, input, input_length, output,
                           max_output, reply_length);
}

std::uint32_t RouteTable_add_route_table_entry_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                          std::uint32_t input_length, std::uint8_t* output,
                                                          std::uint32_t max_output, std::uint32_t* reply_length) {
  return RouteEntryCall<1>("RouteTable_add_route_table_entry_unmarshall()",
                           session->ops.f_RouteTable_add_route_table_entry, input, input_length, output, max_output,
                           reply_length);
}

std::uint32_t RouteTable_delete_route_table_entry_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                             std::uint32_t input_length, std::uint8_t* output,
                                                             std::uint32_t max_output, std::uint32_t* reply_length) {
  return RouteEntryCall<1>("RouteTable_delete_route_table_entry_unmarshall()",
                           session->ops.f_RouteTable_delete_route_table_entry, input, input_length, output, max_output,
                           reply_length);
}

std::uint32_t IPSec_get_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                             std::uint32_t input_length, std::uint8_t* output,
                                             std::uint32_t max_output, std::uint32_t* reply_length) {
  if (!rpc_native_input_is("IPSec_get_parameter_unmarshall()", input_length, 4)) return 0;
  auto get = [session, input](std::uint8_t* value, std::uint32_t* length, std::uint32_t capacity) {
    return session->ops.f_IPSec_get_parameter(rpc_session_context(session), rpc_load32(input), value, length, capacity);
  };
  return ParameterCall(get, output, max_output, reply_length);
}

std::uint32_t IPSec_set_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                             std::uint32_t input_length, std::uint8_t* output,
                                             std::uint32_t /*max_output*/, std::uint32_t* reply_length) {
  if (input_length < 4) return 0;
  std::uint32_t status = session->ops.f_IPSec_set_parameter(rpc_session_context(session), rpc_load32(input),
                                                            input + 4, input_length - 4);
  return rpc_native_reply(output, status, kStatusOutput, reply_length);
}
