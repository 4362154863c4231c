// The flow-control, event-engine and audit calls of the control server, both forms: the audit
// queue and its mask (16 to 18), the event ring and its mask (80 to 83), and the parameters of
// the fix-up chain's modules (96, 97).
#include "kvtp/db/audit_engine.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/rpc/rpc_wire.h"

namespace {

// Replies of calls 16 and 80: status, padding, the record.
constexpr std::uint32_t kRecordAt = 8;
constexpr std::uint32_t kAuditReply = kRecordAt + sizeof(AuditRecord);
constexpr std::uint32_t kEventReply = kRecordAt + sizeof(EngineEvent);
static_assert(kAuditReply == 104 && kEventReply == 56);
// Call 83's input: event engine handle, padding, the event.
constexpr std::uint32_t kAddEventInput = kRecordAt + sizeof(EngineEvent);
// Calls 96 and 97: fix-up chain handle, module kind, parameter, then (96) the value.
constexpr std::uint32_t kParameterHead = 12;

// Writes a record of the queues: an audit record or an event.
void WriteRecord(RpcWriter& writer, const AuditRecord& record) { writer.Audit(record); }
void WriteRecord(RpcWriter& writer, const EngineEvent& event) { writer.Event(event); }

// Reads the engine handle of a request and finds its engine.
template <typename Engine>
bool ReadEngine(RpcReader& reader, Engine* (*engine_of)(std::uint32_t), Engine** engine) {
  std::uint32_t handle = 0;
  if (!reader.Handle(&handle)) return false;
  *engine = engine_of(handle);
  return true;
}

// Calls 16 and 80: the next record of the queue of an engine handle.
template <typename Engine, typename Record>
std::uint32_t NextRecordCall(Q2ControlRPCSession* session, const char* name, Engine* (*engine_of)(std::uint32_t),
                             std::uint32_t (*operation)(Engine*, Record*), const std::uint8_t* input,
                             std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                             std::uint32_t* reply_length) {
  if (!rpc_native_checks(session, name, input_length, 4, max_output, kRecordAt + sizeof(Record))) return 0;
  RpcReader reader(session, name, input, input_length);
  Engine* engine = nullptr;
  if (!ReadEngine(reader, engine_of, &engine)) return reader.Failed(reply_length);
  Record record{};
  RpcWriter writer(session, output, max_output);
  writer.Status(operation(engine, &record));
  writer.Pad(4);
  WriteRecord(writer, record);
  return writer.Finish(reply_length);
}

// Calls 17 and 81: the mask of an engine handle; the reply is the status and the mask.
template <typename Engine>
std::uint32_t GetMaskCall(Q2ControlRPCSession* session, const char* name, Engine* (*engine_of)(std::uint32_t),
                          std::uint32_t (*operation)(Engine*, std::uint32_t*), const std::uint8_t* input,
                          std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                          std::uint32_t* reply_length) {
  if (!rpc_native_checks(session, name, input_length, 4, max_output, 8)) return 0;
  RpcReader reader(session, name, input, input_length);
  Engine* engine = nullptr;
  if (!ReadEngine(reader, engine_of, &engine)) return reader.Failed(reply_length);
  std::uint32_t mask = 0;
  RpcWriter writer(session, output, max_output);
  writer.Status(operation(engine, &mask));
  writer.U32(mask);
  return writer.Finish(reply_length);
}

// Calls 18 and 82: an engine handle and the new mask; the reply is the status.
template <typename Engine>
std::uint32_t SetMaskCall(Q2ControlRPCSession* session, const char* name, Engine* (*engine_of)(std::uint32_t),
                          std::uint32_t (*operation)(Engine*, std::uint32_t), const std::uint8_t* input,
                          std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                          std::uint32_t* reply_length) {
  if (!rpc_native_checks(session, name, input_length, 8, max_output, 4)) return 0;
  RpcReader reader(session, name, input, input_length);
  Engine* engine = nullptr;
  std::uint32_t mask = 0;
  if (!ReadEngine(reader, engine_of, &engine) || !reader.U32(&mask)) return reader.Failed(reply_length);
  RpcWriter writer(session, output, max_output);
  writer.Status(operation(engine, mask));
  return writer.Finish(reply_length);
}

// Module kinds and parameters whose values have a big-endian form of their own.
constexpr std::uint32_t kKindVirtualAdapter = 4;
constexpr std::uint32_t kKindPortMapper = 7;
constexpr std::uint32_t kActiveConfiguration = 1;
constexpr std::uint32_t kVirtualState = 3;
constexpr std::uint32_t kDefaultConfiguration = 7;
bool IsConfiguration(std::uint32_t kind, std::uint32_t parameter) {
  return kind == kKindVirtualAdapter && (parameter == kActiveConfiguration || parameter == kDefaultConfiguration);
}
// The most raw value bytes a big-endian set takes, and the room a big-endian get offers.
constexpr std::uint32_t kRawValueMax = 256;
constexpr std::uint32_t kValueArea = 256;

}  // namespace

#define KV_ENGINE_CALL(shape, name, engine_of, operation)                                                   \
  shape(session, #name "_unmarshall()", engine_of, session->ops.f_##operation, input, input_length, output, \
        max_output, reply_length)

std::uint32_t AuditEngine_fetch_next_entry_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                      std::uint32_t input_length, std::uint8_t* output,
                                                      std::uint32_t max_output, std::uint32_t* reply_length) {
  return KV_ENGINE_CALL(NextRecordCall, AuditEngine_fetch_next_entry, rpc_audit_of, AuditEngine_fetch_next_entry);
}

std::uint32_t AuditEngine_get_mask_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return KV_ENGINE_CALL(GetMaskCall, AuditEngine_get_mask, rpc_audit_of, AuditEngine_get_mask);
}

std::uint32_t AuditEngine_set_mask_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return KV_ENGINE_CALL(SetMaskCall, AuditEngine_set_mask, rpc_audit_of, AuditEngine_set_mask);
}

std::uint32_t EventEngine_get_next_event_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                    std::uint32_t input_length, std::uint8_t* output,
                                                    std::uint32_t max_output, std::uint32_t* reply_length) {
  return KV_ENGINE_CALL(NextRecordCall, EventEngine_get_next_event, rpc_events_of, EventEngine_get_next_event);
}

std::uint32_t EventEngine_get_mask_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return KV_ENGINE_CALL(GetMaskCall, EventEngine_get_mask, rpc_events_of, EventEngine_get_mask);
}

std::uint32_t EventEngine_set_mask_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return KV_ENGINE_CALL(SetMaskCall, EventEngine_set_mask, rpc_events_of, EventEngine_set_mask);
}
#undef KV_ENGINE_CALL

std::uint32_t EventEngine_add_event_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                               std::uint32_t input_length, std::uint8_t* output,
                                               std::uint32_t max_output, std::uint32_t* reply_length) {
  static const char kName[] = "EventEngine_add_event_unmarshall()";
  if (!rpc_native_checks(session, kName, input_length, kAddEventInput, max_output, 4)) return 0;
  RpcReader reader(session, kName, input, input_length);
  EventEngine* engine = nullptr;
  EngineEvent event{};
  if (!ReadEngine(reader, rpc_events_of, &engine) || !reader.Skip(4) || !reader.Event(&event))
    return reader.Failed(reply_length);
  RpcWriter writer(session, output, max_output);
  writer.Status(session->ops.f_EventEngine_add_event(engine, &event));
  return writer.Finish(reply_length);
}

std::uint32_t IPFlowControl_set_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                     std::uint32_t input_length, std::uint8_t* output,
                                                     std::uint32_t max_output, std::uint32_t* reply_length) {
  if (!session->big_endian) {
    if (input_length < kParameterHead) return 0;
    // The log line of this refusal has always named the get handler; operators grep for it.
    if (!rpc_native_output_fits("IPFlowControl_get_parameter_unmarshall()", max_output, 4)) return 0;
  }
  RpcReader reader(session, "IPFlowControl_set_parameter_unmarshall()", input, input_length);
  IPFixupChain* chain = nullptr;
  std::uint32_t kind = 0;
  std::uint32_t parameter = 0;
  if (!ReadEngine(reader, rpc_flow_control_of, &chain) || !reader.U32(&kind) || !reader.U32(&parameter))
    return reader.Failed(reply_length);
  // The value: native bytes as they stand; big-endian ones by kind and parameter.
  VirtualAdapterConfiguration configuration;
  std::uint8_t word[4];
  const void* value = word;
  std::uint32_t length = 4;
  std::uint32_t status = IPSEC_SUCCESS;
  if (reader.big_endian() && IsConfiguration(kind, parameter)) {
    bool over = false;
    if (!reader.Configuration(&configuration, &over)) return reader.Failed(reply_length);
    value = &configuration;
    length = sizeof configuration;
    // The record holds 6 DNS and 2 WINS servers: more is refused, nothing stored.
    if (over) status = IPSEC_BAD_ARGUMENT;
  } else if (reader.big_endian() && kind == kKindVirtualAdapter && parameter == kVirtualState) {
    std::uint32_t state = 0;
    if (!reader.U32(&state)) return reader.Failed(reply_length);
    rpc_store32(word, state);
  } else if (reader.big_endian() && kind == kKindPortMapper) {
    if (!reader.Raw(word, 2) || !reader.Raw(word + 2, 2)) return reader.Failed(reply_length);
  } else {
    value = reader.Rest(&length);
    if (reader.big_endian() && length > kRawValueMax) return 0;
  }
  if (status == IPSEC_SUCCESS)
    status = chain == nullptr ? IPSEC_BAD_ARGUMENT
                              : session->ops.f_IPFlowControl_set_parameter(chain, kind, parameter, value, length);
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  return writer.Finish(reply_length);
}

std::uint32_t IPFlowControl_get_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                     std::uint32_t input_length, std::uint8_t* output,
                                                     std::uint32_t max_output, std::uint32_t* reply_length) {
  if (!session->big_endian &&
      (!rpc_native_input_is("IPFlowControl_get_parameter_unmarshall()", input_length, kParameterHead) ||
       max_output < 4))
    return 0;
  // The big-endian parse errors of this call have always named the set handler.
  RpcReader reader(session, "IPFlowControl_set_parameter_unmarshall()", input, input_length);
  IPFixupChain* chain = nullptr;
  std::uint32_t kind = 0;
  std::uint32_t parameter = 0;
  if (!ReadEngine(reader, rpc_flow_control_of, &chain) || !reader.U32(&kind) || !reader.U32(&parameter))
    return reader.Failed(reply_length);
  // Native values go straight behind the status; big-endian ones through a local area.
  alignas(8) std::uint8_t area[kValueArea];
  std::uint8_t* value = reader.big_endian() ? area : output + 4;
  const std::uint32_t capacity = reader.big_endian() ? kValueArea : max_output - 4;
  std::uint32_t length = 0;
  std::uint32_t status =
      chain == nullptr ? IPSEC_BAD_ARGUMENT
                       : session->ops.f_IPFlowControl_get_parameter(chain, kind, parameter, value, &length, capacity);
  if (ipsec_negative(status)) length = 0;
  // A module that reports more than it was given room for is not believed.
  if (length > capacity) return 0;
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  if (!reader.big_endian()) {
    writer.Placed(length);
  } else if (IsConfiguration(kind, parameter) && length == sizeof(VirtualAdapterConfiguration)) {
    VirtualAdapterConfiguration configuration;
    os_memcpy(&configuration, area, sizeof configuration);
    writer.Configuration(configuration);
  } else if (kind == kKindVirtualAdapter && parameter == kVirtualState && length == 4) {
    writer.U32(rpc_load32(area));
  } else if (kind == kKindPortMapper && length == 4) {
    writer.Raw(area, 2);
    writer.Raw(area + 2, 2);
  } else {
    writer.Raw(area, length);
  }
  return writer.Finish(reply_length);
}
