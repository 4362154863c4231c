// The engine, parameter, virtual-adapter and route-table calls (64 to 74, 112 to 114, 128 to 132,
// 144, 145), both forms. Every context handle that arrives is looked up in the engine's handle
// table; a handle that names no context gives 0xE0000005 without reaching the operation.
#include "kvtp/os/os_layer.h"
#include "kvtp/rpc/rpc_wire.h"

namespace {

// Status word plus five 4-byte handles: 4 + 5 * 4 = 24. The failure path of the sub-context call
// pads the same 20 bytes, so this sum and that padding have to change together.
constexpr std::uint32_t kSubContextsOutput = 24;
constexpr std::uint32_t kVersionOutput = 4 + sizeof(IPSecEngineVersion);
// The leading 16 bytes hold the status, the context handle and the IP information; the adapter
// information makes up the remaining 212 of the 228.
constexpr std::uint32_t kEnumerateOutput = 16 + sizeof(IPSecEngineAdapterInfo);
constexpr std::uint32_t kListHeader = 8;  // status and the used length or count
// Status word and one context handle.
constexpr std::uint32_t kHandleOutput = 8;
constexpr std::uint32_t kStatusOutput = 4;

// Pins the reply sizes at compile time: a change to either structure would alter what the peer
// receives, so it stops the build here.
static_assert(kVersionOutput == 40 && kEnumerateOutput == 228);

// The output's room for a list after the status and length word, or false when the maximum
// output cannot hold `capacity` entries of `entry_size` bytes (no arithmetic can wrap).
bool ListFits(std::uint32_t capacity, std::uint32_t entry_size, std::uint32_t max_output) {
  // Has to come before the subtraction below, which would wrap to a huge number for a maximum
  // output under 8.
  if (max_output < kListHeader) return false;
  // Dividing the room avoids multiplying the caller's capacity, which could overflow. With a
  // maximum output of 40 and 16-byte entries, (40 - 8) / 16 = 2, so a capacity of 2 fits and 3 is
  // refused.
  return capacity <= (max_output - kListHeader) / entry_size;
}

// Both the reply status and what the call logs of its reply, for the native variable-length lists.
std::uint32_t ListReply(const char* name, std::uint8_t* output, std::uint32_t status, std::uint32_t list_bytes,
                        std::uint32_t message, std::uint32_t* reply_length) {
  // Fills in the status word of a reply whose list already lies at output + 8. The word at output
  // + 4 is the caller's job and must be set before this for the two longer replies, success and
  // buffer-too-small. A 21-byte list gives a reply length of 29; buffer-too-small gives 8, so that
  // the second word still travels; any other status gives 4.
  rpc_store32(output, status);
  if (status == IPSEC_SUCCESS)
    *reply_length = kListHeader + list_bytes;
  else if (status == IPSEC_BUFFER_TOO_SMALL)
    *reply_length = kListHeader;
  else
    *reply_length = kStatusOutput;
  os_log_printf(OS_LOG_TRACE, message, "%s returned e=%08X bytes_returned %d", name, status,
                static_cast<int>(*reply_length));
  // 1 tells the dispatcher that a reply stands in the output. The handlers return 0 where they
  // refuse a call, and there they leave the reply length unset.
  return 1;
}

// A reply of the status alone.
std::uint32_t StatusReply(const Q2ControlRPCSession* session, std::uint32_t status, std::uint8_t* output,
                          std::uint32_t max_output, std::uint32_t* reply_length) {
  // Serves both forms, since the writer takes the byte order from the session. The parameter-set
  // calls pass their own maximum output for the native form.
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  return writer.Finish(reply_length);
}

// Reads a context handle and finds its context.
bool ReadContext(RpcReader& reader, IPSecEngineContext** context) {
  // False means that the input could not be read as a handle. A handle that reads well but names
  // no context still gives true, with a null context, so callers must test for null separately
  // before they use it.
  std::uint32_t handle = 0;
  if (!reader.Handle(&handle)) return false;
  *context = rpc_context_of(handle);
  return true;
}

// A call whose input is one context handle and whose reply is the status.
template <typename Operation>
std::uint32_t ContextStatusCall(Q2ControlRPCSession* session, const char* name, Operation operation,
                                const std::uint8_t* input, std::uint32_t input_length, std::uint8_t* output,
                                std::uint32_t max_output, std::uint32_t* reply_length) {
  // The 4 is the size of the one handle in the input. A refusal here ends the call without any
  // reply.
  if (!rpc_native_checks(session, name, input_length, 4, max_output, kStatusOutput)) return 0;
  RpcReader reader(session, name, input, input_length);
  IPSecEngineContext* context = nullptr;
  if (!ReadContext(reader, &context)) return reader.Failed(reply_length);
  // An unknown handle becomes an ordinary status reply, so the peer gets an answer and the
  // operation does not see a null context.
  return StatusReply(session, context != nullptr ? operation(context) : IPSEC_BAD_ARGUMENT, output, max_output,
                     reply_length);
}

// A route-table call: a context handle, then route entries; the reply is the status.
template <std::uint32_t kEntries, typename Operation>
std::uint32_t RouteEntryCall(Q2ControlRPCSession* session, const char* name, Operation operation,
                             const std::uint8_t* input, std::uint32_t input_length, std::uint8_t* output,
                             std::uint32_t max_output, std::uint32_t* reply_length) {
  // Handle plus entries of 16 bytes: 20 for the add and delete calls with one entry, 36 for the
  // update call with two.
  constexpr std::uint32_t kInput = 4 + kEntries * sizeof(RouteTableEntry);
  if (!rpc_native_checks(session, name, input_length, kInput, max_output, kStatusOutput)) return 0;
  RpcReader reader(session, name, input, input_length);
  IPSecEngineContext* context = nullptr;
  // Left uninitialised: the loop below fills each element, and a failed read leaves the function
  // before the operation could look at them.
  RouteTableEntry entries[kEntries];
  if (!ReadContext(reader, &context)) return reader.Failed(reply_length);
  // The entries are read in wire order, which fixes their meaning for the operation: element 0 is
  // the first one sent. They are read even when the context is null, so a malformed request is
  // reported as a parse failure rather than as a bad handle.
  for (RouteTableEntry& entry : entries)
    if (!reader.Route(&entry)) return reader.Failed(reply_length);
  // The array decays to a pointer to its first entry. A one-entry operation can therefore be
  // passed in directly, while the update call needs a wrapper that hands over both elements.
  return StatusReply(session, context != nullptr ? operation(context, entries) : IPSEC_BAD_ARGUMENT, output,
                     max_output, reply_length);
}

// This overload pair lets RouteListCall write either entry type through one name; a further entry
// type needs its own overload here.
void WriteRouteEntry(RpcWriter& writer, const RouteTableEntry& entry) { writer.Route(entry); }
void WriteRouteEntry(RpcWriter& writer, const CompleteRouteTableEntry& entry) { writer.CompleteRoute(entry); }

// A route-table list call. Native: the entries fill the output behind the status and the count
// word, as many as it holds (a maximum output without room for those two logs `short_message`
// and refuses the call). Big-endian: the request names the capacity in entries, which must fit
// the maximum output; the list is made in a working buffer and written entry by entry.
template <typename Entry, typename Operation>
std::uint32_t RouteListCall(Q2ControlRPCSession* session, const char* name, std::uint32_t short_message,
                            Operation operation, RpcReader& reader, std::uint8_t* output, std::uint32_t max_output,
                            std::uint32_t* reply_length) {
  // 16 bytes for the plain entry, 20 for the one with the interface address. It is also the
  // divisor for the capacity, so the entries must lie in the output without gaps.
  constexpr std::uint32_t kEntry = sizeof(Entry);
  // Starts at 0 because the big-endian reply sends the count with failure statuses too, and an
  // operation need not set it when it fails.
  std::uint32_t count = 0;
  if (!reader.big_endian()) {
    // Guards the subtraction that gives the capacity; below 8 it would wrap and the operation
    // would be offered far more room than there is.
    if (max_output < kListHeader) {
      os_log_printf(OS_LOG_EXCEPTION, short_message,
                    "%s rpc arrived with wrong input data size. Received %d wanted %d", name,
                    static_cast<int>(max_output), static_cast<int>(kListHeader));
      return 0;
    }
    // Rounded down to whole entries: a maximum output of 100 leaves 92 bytes, which is 5 plain
    // entries with 12 bytes unused, or 4 complete ones.
    std::uint32_t capacity = (max_output - kListHeader) / kEntry;
    // Cleared before the operation runs, since a buffer-too-small reply is 8 bytes long and would
    // otherwise carry whatever the output held in this word.
    rpc_store32(output + 4, 0);
    // The output area is 4-byte aligned behind the length word, as the entries are.
    auto* entries = reinterpret_cast<Entry*>(output + kListHeader);
    // The operation writes straight into the reply, so the native form needs no working buffer and
    // no copying.
    std::uint32_t status = operation(entries, &count, capacity);
    // A count above the capacity cannot describe entries that fit, and it would make the reply
    // length exceed the maximum output. Once it passes, count * kEntry is bounded by the room and
    // cannot overflow.
    if (status == IPSEC_SUCCESS && count > capacity) status = IPSEC_FAILURE;
    if (status == IPSEC_SUCCESS) rpc_store32(output + 4, count);
    // The list bytes are given as 0 on failure; ListReply uses them for the success length alone.
    return ListReply(name, output, status, status == IPSEC_SUCCESS ? count * kEntry : 0, 1198, reply_length);
  }
  // Next word of the request. The reader has already passed the context handle in the call that
  // has one, so this function must get that same reader and not a fresh one.
  std::uint32_t capacity = 0;
  if (!reader.U32(&capacity)) return reader.Failed(reply_length);
  // Besides guarding the output, this bounds capacity * kEntry by the maximum output, so the
  // allocation size below cannot wrap.
  if (!ListFits(capacity, kEntry, max_output)) {
    os_log_printf(OS_LOG_ERROR, 1197, "p_out_buffer too small , size: %d, required: %d", static_cast<int>(max_output),
                  static_cast<int>(std::uint64_t{capacity} * kEntry + kListHeader));
    // Unlike the native form, which refuses a short output without a reply, this form answers with
    // the status alone.
    return StatusReply(session, IPSEC_BUFFER_TOO_SMALL, output, max_output, reply_length);
  }
  // A capacity of 0 is a valid request: nothing is allocated, and the operation runs with a null
  // list and no room. That is why the memory check below looks at the capacity as well as at the
  // pointer.
  auto* entries = capacity != 0 ? static_cast<Entry*>(os_malloc(capacity * kEntry)) : nullptr;
  if (capacity != 0 && entries == nullptr) {
    os_log_printf(OS_LOG_ERROR, 1197,
                  "memory alloaction failed for max route table count : %d, greater than local route table structure",
                  static_cast<int>(capacity));
    return StatusReply(session, IPSEC_OUT_OF_MEMORY, output, max_output, reply_length);
  }
  std::uint32_t status = operation(entries, &count, capacity);
  // Needed before the loop below, which would otherwise read past the end of the working buffer.
  if (status == IPSEC_SUCCESS && count > capacity) status = IPSEC_FAILURE;
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  // Goes out whatever the status is, so a failed call in this form still has a status and a count,
  // where the native failure reply can end after the status.
  writer.U32(count);
  // A successful status implies count <= capacity here, so the index stays inside the buffer. The
  // loop also ends as soon as the writer reports that it can take no more.
  for (std::uint32_t i = 0; i < count && writer.ok() && status == IPSEC_SUCCESS; ++i) WriteRouteEntry(writer, entries[i]);
  os_free(entries);
  return writer.Finish(reply_length);
}

// A parameter read. Native: the value fills the output behind the status (a maximum output
// without room for the status refuses the call). Big-endian: the value is read into a working
// area of `area_size` bytes and `write` writes it. An operation that reports more than it was
// given room for fails.
template <typename Operation, typename Write>
std::uint32_t ParameterCall(const Q2ControlRPCSession* session, Operation operation, std::uint32_t area_size,
                            Write write, std::uint8_t* output, std::uint32_t max_output,
                            std::uint32_t* reply_length) {
  if (session->big_endian == 0) {
    // Keeps the subtraction in the next line from wrapping.
    if (max_output < kStatusOutput) return 0;
    // The room for the value: a maximum output of 40 leaves 36 bytes behind the status word.
    std::uint32_t capacity = max_output - kStatusOutput;
    std::uint32_t length = 0;
    // The value goes directly to its final place behind the status word, which is filled in when
    // the reply is made.
    std::uint32_t status = operation(output + 4, &length, capacity);
    if (status == IPSEC_SUCCESS && length > capacity) status = IPSEC_FAILURE;
    return rpc_native_reply(output, status, kStatusOutput + length, reply_length);
  }
  // The operation's room is this fixed area, independent of the maximum output, because the value
  // can have another size once the writer has converted it. From here on, the paths must release
  // the area before they return.
  auto* area = static_cast<std::uint8_t*>(os_malloc(area_size));
  if (area == nullptr) return StatusReply(session, IPSEC_OUT_OF_MEMORY, output, max_output, reply_length);
  // Bytes that the operation leaves unset are then zero rather than old heap contents, should they
  // reach the reply.
  os_memzero(area, area_size);
  std::uint32_t length = 0;
  std::uint32_t status = operation(area, &length, area_size);
  if (status == IPSEC_SUCCESS && length > area_size) status = IPSEC_FAILURE;
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  if (!ipsec_negative(status)) write(writer, area, length);
  os_free(area);
  return writer.Finish(reply_length);
}

// The working areas of the big-endian parameter reads.
constexpr std::uint32_t kEngineParameterArea = 1508;
constexpr std::uint32_t kIPSecParameterArea = 252;
// The most raw value bytes of the big-endian parameter sets.
constexpr std::uint32_t kEngineRawValueMax = 64;
// Applies to parameters that the set call does not convert itself; a longer value refuses the call
// without a reply. The engine's limit above is used in the same way.
constexpr std::uint32_t kIPSecRawValueMax = 4;

// The parameters of the engine context and of the IPsec log.
constexpr std::uint32_t kParameterEnabled = 0;
// Converted field by field on reads. The set call gives this number no special treatment and
// passes its value on as raw bytes.
constexpr std::uint32_t kParameterStatistics = 2;
// A 4-byte number that is converted in both directions.
constexpr std::uint32_t kParameterInterval = 3;

}  // namespace

// Answers with handles, not with the pointers that the operation delivers. The five pointers are
// received because the operation has parameters for them; success alone matters, and the handles
// are then derived from the context and each kind.
std::uint32_t IPSecEngine_get_sub_contexts_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                      std::uint32_t input_length, std::uint8_t* output,
                                                      std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "IPSecEngine_get_sub_contexts_unmarshall()";
  if (!rpc_native_checks(session, name, input_length, 4, max_output, kSubContextsOutput)) return 0;
  // Its big-endian parse error has always printed a blank after the name.
  RpcReader reader(session, "IPSecEngine_get_sub_contexts_unmarshall() ", input, input_length);
  IPSecEngineContext* context = nullptr;
  if (!ReadContext(reader, &context)) return reader.Failed(reply_length);
  // Stands as the answer when the handle named no context, as the operation is then skipped.
  std::uint32_t status = IPSEC_BAD_ARGUMENT;
  if (context != nullptr) {
    SAD* sad = nullptr;
    SPD* spd = nullptr;
    AuditEngine* audit = nullptr;
    IPFixupChain* fixup = nullptr;
    EventEngine* events = nullptr;
    status = session->ops.f_IPSecEngine_get_sub_contexts(context, &sad, &spd, &audit, &fixup, &events);
  }
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  // The handles of the context's own sub-contexts, in the order of the reply.
  const EngineHandleKind kinds[5] = {EngineHandleKind::kSAD, EngineHandleKind::kSPD, EngineHandleKind::kAudit,
                                     EngineHandleKind::kFlowControl, EngineHandleKind::kEvents};
  // Success can only come from the operation, which ran with a context that is not null, so the
  // context can be used for the handles here. Otherwise the padding takes the place of the five
  // handles and the reply keeps its layout of 24 bytes.
  if (status == IPSEC_SUCCESS)
    for (EngineHandleKind kind : kinds) writer.Handle(IPSecEngine_handle(context, kind));
  else
    writer.Pad(20);
  return writer.Finish(reply_length);
}

// Takes no input: the version is asked for with the session's own context, and the input is not
// looked at.
std::uint32_t IPSecEngine_get_version_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* /*input*/,
                                                 std::uint32_t /*input_length*/, std::uint8_t* output,
                                                 std::uint32_t max_output, std::uint32_t* reply_length) {
  if (!rpc_native_checks(session, "IPSecEngine_get_version_unmarshall()", 0, 0, max_output, kVersionOutput)) return 0;
  // Zeroed because the fields are written whatever the status is; a failed operation must not let
  // stack contents into the reply.
  IPSecEngineVersion version{};
  std::uint32_t status = session->ops.f_IPSecEngine_get_version(rpc_session_context(session), &version);
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  // Written field by field rather than as one block, since the build number is a multi-byte value
  // and depends on the byte order of the session, while the date is copied as it is.
  writer.Byte(version.major);
  writer.Byte(version.minor);
  writer.U16(version.build);
  writer.Raw(version.date, sizeof version.date);
  return writer.Finish(reply_length);
}

// One step of an enumeration that keeps no position on this side: the peer sends the handle it got
// last, or 0 to start, and receives the next context with its IP and adapter information.
std::uint32_t IPSecEngine_enumerate_contexts_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                        std::uint32_t input_length, std::uint8_t* output,
                                                        std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "IPSecEngine_enumerate_contexts_unmarshall()";
  if (!rpc_native_checks(session, name, input_length, 4, max_output, kEnumerateOutput)) return 0;
  RpcReader reader(session, name, input, input_length);
  std::uint32_t previous_handle = 0;
  if (!reader.Handle(&previous_handle)) return reader.Failed(reply_length);
  // A null pointer can now mean two things, the start of the enumeration or a handle that names
  // nothing. The raw handle has to be kept to tell them apart below.
  IPSecEngineContext* previous = previous_handle != 0 ? rpc_context_of(previous_handle) : nullptr;
  std::uint32_t status = IPSEC_BAD_ARGUMENT;
  IPSecEngineContext* context = nullptr;
  // Both records are sent with failure statuses too, so they start zeroed.
  IPSecEngineIPInfo ip_info{};
  IPSecEngineAdapterInfo adapter_info{};
  // Runs for a start (handle 0) or for a known previous context. Without this test a stale handle
  // would look like a null previous context and restart the enumeration from the beginning, and a
  // peer that loops until the end might not finish.
  if (previous_handle == 0 || previous != nullptr)
    status = session->ops.f_IPSecEngine_enumerate_contexts(rpc_session_context(session), &context, &ip_info,
                                                           &adapter_info, previous);
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  writer.Handle(rpc_handle_of(context));
  // Native: the IP information, then the adapter information; big-endian the other way round.
  if (!writer.big_endian()) writer.Raw(&ip_info, sizeof ip_info);
  // The adapter information has its own writer because it needs conversion by field; the IP
  // information is copied unconverted in both forms.
  writer.AdapterInfo(adapter_info);
  if (writer.big_endian()) writer.Raw(&ip_info, sizeof ip_info);
  return writer.Finish(reply_length);
}

// The request is a capacity in bytes, and the reply is a list of variable-length entries. The
// native form lets the operation fill the reply directly; the big-endian form collects the list in
// a buffer, checks its structure and then converts it entry by entry.
std::uint32_t IPSecEngine_get_capabilites_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                     std::uint32_t input_length, std::uint8_t* output,
                                                     std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "IPSecEngine_get_capabilites_unmarshall()";
  // The output size cannot be checked here, as it depends on the capacity that has yet to be read.
  if (!session->big_endian && !rpc_native_input_is(name, input_length, 4)) return 0;
  RpcReader reader(session, name, input, input_length);
  std::uint32_t capacity = 0;
  if (!reader.U32(&capacity)) return reader.Failed(reply_length);
  // capacity + 8 must fit the maximum output; a capacity near 2^32 is refused, never wrapped.
  if (!ListFits(capacity, 1, max_output)) {
    // The forms differ in how they turn down a capacity that is too large: native gets no reply,
    // big-endian a buffer-too-small status.
    if (!reader.big_endian()) {
      os_log_printf(OS_LOG_TRACE, 1195, "%s parameters not correct max_size %d out_size %d", name,
                    static_cast<int>(capacity), static_cast<int>(max_output));
      return 0;
    }
    os_log_printf(OS_LOG_ERROR, 1197, "p_out_buffer too small , size: %d, required: %d", static_cast<int>(max_output),
                  static_cast<int>(std::uint64_t{capacity} + kListHeader));
    return StatusReply(session, IPSEC_BUFFER_TOO_SMALL, output, max_output, reply_length);
  }
  std::uint32_t used = 0;
  if (!reader.big_endian()) {
    // The list begins behind the status and length words. ListFits has shown that 8 + capacity
    // stays within the maximum output.
    std::uint32_t status = session->ops.f_IPSecEngine_get_capabilites(rpc_session_context(session),
                                                                      output + kListHeader, capacity, &used);
    if (status == IPSEC_SUCCESS && used > capacity) status = IPSEC_FAILURE;  // an operation that overran its list
    // On buffer-too-small the length reported by the operation is passed on as well; the 8-byte
    // reply from ListReply includes this word.
    if (status == IPSEC_SUCCESS || status == IPSEC_BUFFER_TOO_SMALL) rpc_store32(output + 4, used);
    return ListReply(name, output, status, used, 1196, reply_length);
  }
  // As in the route lists, a capacity of 0 means no buffer and is not an out-of-memory case.
  auto* list = capacity != 0 ? static_cast<std::uint8_t*>(os_malloc(capacity)) : nullptr;
  if (capacity != 0 && list == nullptr) {
    os_log_printf(OS_LOG_ERROR, 1197,
                  "memory alloaction failed for max capability array : %d, greater than local route table structure",
                  static_cast<int>(capacity));
    return StatusReply(session, IPSEC_OUT_OF_MEMORY, output, max_output, reply_length);
  }
  std::uint32_t status = session->ops.f_IPSecEngine_get_capabilites(rpc_session_context(session), list, capacity, &used);
  // The walk below trusts `used` as the end of the list, so it must not exceed what was allocated.
  if (status == IPSEC_SUCCESS && used > capacity) status = IPSEC_FAILURE;
  RpcWriter writer(session, output, max_output);
  // Each entry: class, transform, identifier and name length, then the name; then a 0 word.
  std::uint32_t at = 0;
  // First of two passes. The whole list is checked before anything is written, because the status
  // comes first in the reply and could no longer be turned into a failure once entries had
  // followed it.
  if (status == IPSEC_SUCCESS) {
    // Four bytes or fewer left over count as the end, which leaves room for the closing 0 word.
    // Example: an entry with a 5-byte name takes 21 bytes, so with used = 25 the walk goes from 0
    // to 21, finds 4 bytes left and stops.
    while (used - at > 4) {
      // The order matters: the length at offset 12 may be read only when 16 bytes remain, and the
      // subtraction of 16 would wrap otherwise. In the example 25 - 16 = 9 bytes remain for the
      // name, so a length of 5 passes and 10 fails. This also keeps `at` from going beyond `used`.
      if (used - at < 16 || rpc_load32(list + at + 12) > used - at - 16) {
        status = IPSEC_FAILURE;  // a list that is not made of whole entries
        break;
      }
      at += 16 + rpc_load32(list + at + 12);
    }
  }
  writer.Status(status);
  // Sent for failures too, with the value that the operation reported.
  writer.U32(used);
  // Second pass over the same steps, now safe from overruns by the first one. The four header
  // words are converted to the session's byte order; the name is bytes and is copied unchanged.
  for (at = 0; status == IPSEC_SUCCESS && used - at > 4 && writer.ok();) {
    const std::uint32_t name_length = rpc_load32(list + at + 12);
    for (std::uint32_t word = 0; word < 4; ++word) writer.U32(rpc_load32(list + at + 4 * word));
    writer.Raw(list + at + 16, name_length);
    at += 16 + name_length;
  }
  // Closes the list, and is written on failure as well. In the 25-byte example the reply is 8 + 21
  // + 4 = 33 bytes, the same as the header plus `used`.
  writer.U32(0);
  os_free(list);
  return writer.Finish(reply_length);
}

// Needs no input; the session's context is the starting point, and the reply names the adapter's
// context by handle, the form in which the start, release and bind calls expect it.
std::uint32_t IPSecEngine_claim_unused_virtual_adapter_unmarshall(Q2ControlRPCSession* session,
                                                                  const std::uint8_t* /*input*/,
                                                                  std::uint32_t /*input_length*/, std::uint8_t* output,
                                                                  std::uint32_t max_output,
                                                                  std::uint32_t* reply_length) {
  if (!rpc_native_checks(session, "IPSecEngine_claim_unused_virtual_adapter_unmarshall()", 0, 0, max_output,
                         kHandleOutput))
    return 0;
  IPSecEngineContext* context = nullptr;
  std::uint32_t status =
      session->ops.f_IPSecEngine_claim_unused_virtual_adapter(rpc_session_context(session), &context);
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  writer.Handle(rpc_handle_of(context));
  return writer.Finish(reply_length);
}

// Reads one parameter of the context named in the request. The two lambdas split the work for
// ParameterCall: `get` fetches the value in either form, and `write` converts it for big-endian
// sessions.
std::uint32_t IPSecEngine_get_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                   std::uint32_t input_length, std::uint8_t* output,
                                                   std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "IPSecEngine_get_parameter_unmarshall()";
  // Handle and parameter number, 4 bytes each. The output is checked in ParameterCall, since the
  // size of the value is not known here.
  if (!session->big_endian && !rpc_native_input_is(name, input_length, 8)) return 0;
  RpcReader reader(session, name, input, input_length);
  IPSecEngineContext* context = nullptr;
  std::uint32_t parameter = 0;
  // The || keeps the wire order: the handle is read first, and the number only if that worked.
  if (!ReadContext(reader, &context) || !reader.U32(&parameter)) return reader.Failed(reply_length);
  // An unknown context is answered inside the lambda, so it takes the same reply path as a failing
  // operation. The length then stays at the 0 that ParameterCall gave it.
  auto get = [session, context, parameter](std::uint8_t* value, std::uint32_t* length, std::uint32_t capacity) {
    return context != nullptr ? session->ops.f_IPSecEngine_get_parameter(context, parameter, value, length, capacity)
                              : IPSEC_BAD_ARGUMENT;
  };
  auto write = [parameter](RpcWriter& writer, const std::uint8_t* value, std::uint32_t length) {
    // Both number and length must match before a value is converted; one of unexpected size falls
    // through to the raw copy instead of being read as something it is not.
    if (parameter == kParameterEnabled && length == 4) {
      writer.Byte(value[0]);  // the flag's low-order byte
    } else if (parameter == kParameterStatistics && length == sizeof(IPSecEngineStatistics)) {
      IPSecEngineStatistics statistics;
      // Copied into a real object because the area is a plain byte buffer; the fields are then
      // read with their proper type and alignment.
      os_memcpy(&statistics, value, sizeof statistics);
      writer.Statistics(statistics);
    } else if (parameter == kParameterInterval && length == 4) {
      writer.U32(rpc_load32(value));
    } else {
      writer.Raw(value, length);  // the IP information, and whatever else the engine gives
    }
  };
  return ParameterCall(session, get, kEngineParameterArea, write, output, max_output, reply_length);
}

// The counterpart of the read above. Whatever the form, the operation receives a pointer and a
// length in native layout.
std::uint32_t IPSecEngine_set_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                   std::uint32_t input_length, std::uint8_t* output,
                                                   std::uint32_t max_output, std::uint32_t* reply_length) {
  // A lower bound and not an exact size, because a value of any length follows the handle and the
  // parameter number.
  if (!session->big_endian && input_length < 8) return 0;
  RpcReader reader(session, "IPSecEngine_set_parameter_unmarshall()", input, input_length);
  IPSecEngineContext* context = nullptr;
  std::uint32_t parameter = 0;
  if (!ReadContext(reader, &context) || !reader.U32(&parameter)) return reader.Failed(reply_length);
  // Holds a converted number for the operation; `value` and `length` describe it unless the raw
  // path below replaces both.
  std::uint8_t word[4];
  const std::uint8_t* value = word;
  std::uint32_t length = 4;
  // These two are numbers whose bytes depend on the session's order, so they are read as numbers.
  // Native values are already in the right layout and go through the raw path, whatever the
  // parameter.
  if (reader.big_endian() && (parameter == kParameterEnabled || parameter == kParameterInterval)) {
    std::uint32_t number = 0;
    // The flag is read in its narrow wire form, matching the single byte that the read call writes
    // for it; the interval is a full word.
    if (parameter == kParameterEnabled ? !reader.Narrow(&number) : !reader.U32(&number))
      return reader.Failed(reply_length);
    // Stored back as a native 4-byte word, so the operation sees the same value that a native peer
    // would have sent.
    rpc_store32(word, number);
  } else {
    // Whatever follows the parameter number is the value: a native request of 12 bytes leaves 12 -
    // 8 = 4, and one of 8 bytes an empty value.
    value = reader.Rest(&length);
    if (reader.big_endian() && length > kEngineRawValueMax) return 0;
  }
  std::uint32_t status = context != nullptr ? session->ops.f_IPSecEngine_set_parameter(context, parameter, value, length)
                                            : IPSEC_BAD_ARGUMENT;
  // The native reply is the status whatever the maximum output says.
  return StatusReply(session, status, output, session->big_endian ? max_output : kStatusOutput, reply_length);
}

// Two handles, 4 bytes each, with the virtual adapter first; swapping the reads would swap the
// roles in the operation.
std::uint32_t VirtualAdapter_bind_to_physical_adapter_unmarshall(Q2ControlRPCSession* session,
                                                                 const std::uint8_t* input, std::uint32_t input_length,
                                                                 std::uint8_t* output, std::uint32_t max_output,
                                                                 std::uint32_t* reply_length) {
  const char* name = "VirtualAdapter_bind_to_physical_adapter_unmarshall()";
  if (!rpc_native_checks(session, name, input_length, 8, max_output, kStatusOutput)) return 0;
  RpcReader reader(session, name, input, input_length);
  IPSecEngineContext* virtual_context = nullptr;
  IPSecEngineContext* physical_context = nullptr;
  if (!ReadContext(reader, &virtual_context) || !ReadContext(reader, &physical_context))
    return reader.Failed(reply_length);
  // Both handles must name a context. If one does not, the reply is the bad-argument status and
  // the operation is not called.
  std::uint32_t status = virtual_context != nullptr && physical_context != nullptr
                             ? session->ops.f_VirtualAdapter_bind_to_physical_adapter(virtual_context, physical_context)
                             : IPSEC_BAD_ARGUMENT;
  return StatusReply(session, status, output, max_output, reply_length);
}

std::uint32_t VirtualAdapter_start_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  // The operation takes just a context, so its pointer from the session's table can be handed over
  // without a wrapper.
  return ContextStatusCall(session, "VirtualAdapter_start_unmarshall()", session->ops.f_VirtualAdapter_start, input,
                           input_length, output, max_output, reply_length);
}

std::uint32_t VirtualAdapter_release_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                std::uint32_t input_length, std::uint8_t* output,
                                                std::uint32_t max_output, std::uint32_t* reply_length) {
  return ContextStatusCall(session, "VirtualAdapter_release_unmarshall()", session->ops.f_VirtualAdapter_release,
                           input, input_length, output, max_output, reply_length);
}

std::uint32_t RouteTable_get_route_table_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                    std::uint32_t input_length, std::uint8_t* output,
                                                    std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "RouteTable_get_route_table_unmarshall()";
  // Covers the native input, which is the handle alone. In the big-endian form a capacity follows
  // the handle, and RouteListCall reads it from this same reader.
  if (!session->big_endian && !rpc_native_input_is(name, input_length, 4)) return 0;
  RpcReader reader(session, name, input, input_length);
  IPSecEngineContext* context = nullptr;
  if (!ReadContext(reader, &context)) return reader.Failed(reply_length);
  // Turns an unknown context into a status, so RouteListCall needs no knowledge of contexts and
  // can serve the call without a handle too.
  auto get = [session, context](RouteTableEntry* entries, std::uint32_t* count, std::uint32_t capacity) {
    return context != nullptr ? session->ops.f_RouteTable_get_route_table(context, entries, count, capacity)
                              : IPSEC_BAD_ARGUMENT;
  };
  return RouteListCall<RouteTableEntry>(session, name, 1197, get, reader, output, max_output, reply_length);
}

// Carries no context handle: the session's own context is used. A native request therefore has
// nothing to read, and a big-endian one begins directly with the capacity.
std::uint32_t RouteTable_get_complete_route_table_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                             std::uint32_t input_length, std::uint8_t* output,
                                                             std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "RouteTable_get_complete_route_table_unmarshall()";
  RpcReader reader(session, name, input, input_length);
  auto get = [session](CompleteRouteTableEntry* entries, std::uint32_t* count, std::uint32_t capacity) {
    return session->ops.f_RouteTable_get_complete_route_table(rpc_session_context(session), entries, count, capacity);
  };
  return RouteListCall<CompleteRouteTableEntry>(session, name, 1765, get, reader, output, max_output, reply_length);
}

std::uint32_t RouteTable_update_route_table_entry_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                             std::uint32_t input_length, std::uint8_t* output,
                                                             std::uint32_t max_output, std::uint32_t* reply_length) {
  // Splits the array into the two arguments of the operation: the first entry on the wire is the
  // old route, the second the new one.
  auto update = [session](IPSecEngineContext* context, const RouteTableEntry* entries) {
    return session->ops.f_RouteTable_update_route_table_entry(context, &entries[0], &entries[1]);
  };
  return RouteEntryCall<2>(session, "RouteTable_update_route_table_entry_unmarshall()", update, input, input_length,
                           output, max_output, reply_length);
}

std::uint32_t RouteTable_add_route_table_entry_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                          std::uint32_t input_length, std::uint8_t* output,
                                                          std::uint32_t max_output, std::uint32_t* reply_length) {
  // With one entry, the array pointer that RouteEntryCall passes already fits the operation's
  // signature.
  return RouteEntryCall<1>(session, "RouteTable_add_route_table_entry_unmarshall()",
                           session->ops.f_RouteTable_add_route_table_entry, input, input_length, output, max_output,
                           reply_length);
}

std::uint32_t RouteTable_delete_route_table_entry_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                             std::uint32_t input_length, std::uint8_t* output,
                                                             std::uint32_t max_output, std::uint32_t* reply_length) {
  return RouteEntryCall<1>(session, "RouteTable_delete_route_table_entry_unmarshall()",
                           session->ops.f_RouteTable_delete_route_table_entry, input, input_length, output, max_output,
                           reply_length);
}

// Like the engine's parameter read, but without a handle in the request: the parameter number is
// the whole input, and the session's context is used.
std::uint32_t IPSec_get_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                             std::uint32_t input_length, std::uint8_t* output,
                                             std::uint32_t max_output, std::uint32_t* reply_length) {
  const char* name = "IPSec_get_parameter_unmarshall()";
  if (!session->big_endian && !rpc_native_input_is(name, input_length, 4)) return 0;
  RpcReader reader(session, name, input, input_length);
  std::uint32_t parameter = 0;
  if (!reader.U32(&parameter)) return reader.Failed(reply_length);
  auto get = [session, parameter](std::uint8_t* value, std::uint32_t* length, std::uint32_t capacity) {
    return session->ops.f_IPSec_get_parameter(rpc_session_context(session), parameter, value, length, capacity);
  };
  auto write = [parameter](RpcWriter& writer, const std::uint8_t* value, std::uint32_t length) {
    // Numbers 1 and 2 travel as words and 3 as one byte, provided that the operation gave 4 bytes;
    // everything else is copied raw. The set call below must keep the same grouping.
    if ((parameter == 1 || parameter == 2) && length == 4)
      writer.U32(rpc_load32(value));
    else if (parameter == 3 && length == 4)
      writer.Byte(value[0]);  // the low-order byte
    else
      writer.Raw(value, length);
  };
  return ParameterCall(session, get, kIPSecParameterArea, write, output, max_output, reply_length);
}

std::uint32_t IPSec_set_parameter_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                             std::uint32_t input_length, std::uint8_t* output,
                                             std::uint32_t max_output, std::uint32_t* reply_length) {
  // The parameter number is the minimum; the value behind it may have any length, including none.
  if (!session->big_endian && input_length < 4) return 0;
  RpcReader reader(session, "IPSec_set_parameter_unmarshall()", input, input_length);
  std::uint32_t parameter = 0;
  if (!reader.U32(&parameter)) return reader.Failed(reply_length);
  std::uint8_t word[4];
  const std::uint8_t* value = word;
  std::uint32_t length = 4;
  // 1 to 3 are numbers and are converted; 3 is the narrow one, as in the read call. Other
  // big-endian parameters, and native ones of any number, take the raw path.
  if (reader.big_endian() && parameter >= 1 && parameter <= 3) {
    std::uint32_t number = 0;
    if (parameter == 3 ? !reader.Narrow(&number) : !reader.U32(&number)) return reader.Failed(reply_length);
    // Back into native layout, so that the operation gets a 4-byte value with `length` still at 4.
    rpc_store32(word, number);
  } else {
    value = reader.Rest(&length);
    // Refused without a reply. The bound concerns the big-endian form; a native value passes with
    // the length it came with.
    if (reader.big_endian() && length > kIPSecRawValueMax) return 0;
  }
  std::uint32_t status = session->ops.f_IPSec_set_parameter(rpc_session_context(session), parameter, value, length);
  // As in the engine's set call, the native reply does not depend on the maximum output, while the
  // big-endian one is bounded by it.
  return StatusReply(session, status, output, session->big_endian ? max_output : kStatusOutput, reply_length);
}
