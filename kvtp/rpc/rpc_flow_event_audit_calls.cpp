// The flow-control, event-engine and audit calls of the control server, native form: the audit
// queue and its mask (16 to 18), the event ring and its mask (80 to 83), and the parameters of
// the fix-up chain's modules (96, 97).
#include "kvtp/db/audit_engine.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/rpc/rpc_session.h"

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


// Calls 16 and 80: the next record of the queue of an engine handle.
template <typename Engine, typename Record>
std::uint32_t NextRecordCall(const char* name, Engine* (*engine_of)(std::uint32_t),
                             std::uint32_t (*operation)(Engine*, Record*), const std::uint8_t* input,
                             std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                             std::uint32_t* reply_length) {
  if (!rpc_native_sizes_are(name, input_length, 4, max_output, kRecordAt + sizeof(Record))) return 0;
  Record record;
  std::uint32_t status = operation(engine_of(rpc_load32(input + 0)), &record);
  rpc_store32(output + 4, 0);
  os_memcpy(output + kRecordAt, &record, sizeof record);
  return rpc_native_reply(output, status, kRecordAt + sizeof record, reply_length);
}

// Calls 17 and 81: the mask of an engine handle; the reply is the status and the mask.
template <typename Engine>
std::uint32_t GetMaskCall(const char* name, Engine* (*engine_of)(std::uint32_t),
                          std::uint32_t (*operation)(Engine*, std::uint32_t*), const std::uint8_t* input,
                          std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                          std::uint32_t* reply_length) {
  if (!rpc_native_sizes_are(name, input_length, 4, max_output, 8)) return 0;
  std::uint32_t mask = 0;
  std::uint32_t status = operation(engine_of(rpc_load32(input + 0)), &mask);
  rpc_store32(output + 4, mask);
  return rpc_native_reply(output, status, 8, reply_length);
}

// Calls 18 and 82: an engine handle and the new mask; the reply is the status.
template <typename Engine>
std::uint32_t SetMaskCall(const char* name, Engine* (*engine_of)(std::uint32_t),
                          std::uint32_t (*operation)(Engine*, std::uint32_t), const std::uint8_t* input,
                          std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                          std::uint32_t* reply_length) {
  if (!rpc_native_sizes_are(name, input_length, 8, max_output, 4)) return 0;
  std::uint32_t status = operation(engine_of(rpc_load32(input + 0)), rpc_load32(input + 4));
  return rpc_native_reply(output, status, 4, reply_length);
}

}  // namespace

std::uint32_t AuditEngine_fetch_next_entry_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                      std::uint32_t input_length, std::uint8_t* output,
                                                      std::uint32_t max_output, std::uint32_t* reply_length) {
  return NextRecordCall("AuditEngine_fetch_next_entry_unmarshall()", rpc_audit_of,
                        session->ops.f_AuditEngine_fetch_next_entry, input, input_length, output, max_output,
                        reply_length);
}

std::uint32_t AuditEngine_get_mask_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return GetMaskCall("AuditEngine_get_mask_unmarshall()", rpc_audit_of, session->ops.f_AuditEngine_get_mask, input,
                     input_length, output, max_output, reply_length);
}

std::uint32_t AuditEngine_set_mask_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return SetMaskCall("AuditEngine_set_mask_unmarshall()", rpc_audit_of, session->ops.f_AuditEngine_set_mask, input,
                     input_length, output, max_output, reply_length);
}

std::uint32_t EventEngine_get_next_event_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                    std::uint32_t input_length, std::uint8_t* output,
                                                    std::uint32_t max_output, std::uint32_t* reply_length) {
  return NextRecordCall("EventEngine_get_next_event_unmarshall()", rpc_events_of,
                        session->ops.f_EventEngine_get_next_event, input, input_length, output, max_output,
                        reply_length);
}

std::uint32_t EventEngine_get_mask_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return GetMaskCall("EventEngine_get_mask_unmarshall()", rpc_events_of, session->ops.f_EventEngine_get_mask, input,
                     input_length, output, max_output, reply_length);
}

std::uint32_t EventEngine_set_mask_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return SetMaskCall("EventEngine_set_mask_unmarshall()", rpc_events_of, session->ops.f_EventEngine_set_mask, input,
                     input_length, output, max_output, reply_length);
}

std::uint32_t EventEngine_add_event_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                               std::uint32_t input_length, std::uint8_t* output,
                                               std::uint32_t max_output, std::uint32_t* reply_length) {
  static const char kName[] = "EventEngine_add_event_unmarshall()";
  if (!rpc_native_sizes_are(kName, input_length, kAddEventInput, max_output, 4))
    return 0;
  EngineEvent event;
  os_memcpy(&event, input + kRecordAt, sizeof event);
  std::uint32_t status = session->ops.f_EventEngine_add_event(rpc_events_of(rpc_load32(input + 0)), &event);
  return rpc_native_reply(output, status, 4, reply_length);
}

std::uint32_t IPFlowControl_set_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                     std::uint32_t input_length, std::uint8_t* output,
                                                     std::uint32_t max_output, std::uint32_t* reply_length) {
  if (input_length < kParameterHead) return 0;
  // The log line of this refusal has always named the get handler; operators grep for it.
  if (!rpc_native_output_fits("IPFlowControl_get_parameter_unmarshall()", max_output, 4)) return 0;
  IPFixupChain* chain = rpc_flow_control_of(rpc_load32(input + 0));
  std::uint32_t status = chain == nullptr ? IPSEC_BAD_ARGUMENT
                                          : session->ops.f_IPFlowControl_set_parameter(
                                                chain, rpc_load32(input + 4), rpc_load32(input + 8),
                                                input + kParameterHead, input_length - kParameterHead);
  return rpc_native_reply(output, status, 4, reply_length);
}

std::uint32_t IPFlowControl_get_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                     std::uint32_t input_length, std::uint8_t* output,
                                                     std::uint32_t max_output, std::uint32_t* reply_length) {
  if (!rpc_native_input_is("IPFlowControl_get_parameter_unmarshall()", input_length, kParameterHead) || max_output < 4)
    return 0;
  IPFixupChain* chain = rpc_flow_control_of(rpc_load32(input + 0));
  const std::uint32_t capacity = max_output - 4;
  std::uint32_t length = 0;
  std::uint32_t status = chain == nullptr
                             ? IPSEC_BAD_ARGUMENT
                             : session->ops.f_IPFlowControl_get_parameter(
                                   chain, rpc_load32(input + 4), rpc_load32(input + 8), output + 4, &length, capacity);
  if (ipsec_negative(status)) length = 0;
  // A module that reports more than it was given room for is not believed.
  if (length > capacity) return 0;
  return rpc_native_reply(output, status, 4 + length, reply_length);
}
