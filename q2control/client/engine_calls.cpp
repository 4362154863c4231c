// The engine control calls, in both byte orders: one function per call, whose request and reply
// follow the context's form.
#include "q2control/client/engine_calls.h"

#include <cstring>

namespace q2control {

namespace {

// The status-only reply. The reply sizes below count this leading 4-byte status too, so the 24
// bytes of the sub-context reply are the status plus five 4-byte handles.
constexpr std::uint32_t kStatusReply = 4;
constexpr std::uint32_t kSubContextsReply = 24;
constexpr std::uint32_t kEnumerateReply = 8 + kContextInformationSize + kContextAddressSize;
constexpr std::uint32_t kClaimReply = 8;
// The status and the row count, which come before the rows in a native route-table reply.
constexpr std::uint32_t kRouteListHeader = 8;
// ReplyBuffer keeps up to this many bytes on the stack. A parameter read adds 4 bytes for the
// status, so a 252-byte value still fits and a 253-byte value goes to the heap.
constexpr std::uint32_t kStackBuffer = 256;
// The most contexts the claim's walk looks at (an engine has one per adapter).
constexpr std::uint32_t kMaxContextWalk = 256;
static_assert(kEnumerateReply == 228);

// Messages of "%s rpc failed %08x".
constexpr std::uint32_t kFailedClaim = 1266;
constexpr std::uint32_t kFailedParameter = 1270;
constexpr std::uint32_t kFailedBind = 1274;
constexpr std::uint32_t kFailedStart = 1275;
constexpr std::uint32_t kFailedRelease = 1276;
constexpr std::uint32_t kFailedRouteRead = 1277;
constexpr std::uint32_t kFailedRouteUpdate = 1278;
constexpr std::uint32_t kFailedRouteAdd = 1279;
constexpr std::uint32_t kFailedRouteDelete = 1280;
constexpr std::uint32_t kFailedFlowSet = 1282;
constexpr std::uint32_t kFailedFlowGet = 1283;

// Copies through memcpy because the byte buffers have no alignment guarantee. The value keeps host
// order, which suits native numbers and lets a raw handle go back with Store32 as the same four
// bytes.
std::uint32_t Load32(const std::uint8_t* bytes) {
  std::uint32_t value;
  std::memcpy(&value, bytes, 4);
  return value;
}

void Store32(std::uint8_t* bytes, std::uint32_t value) { std::memcpy(bytes, &value, 4); }

// The memory is probed before the tag is read, so a null or unreadable pointer gives false and a
// log line with tag 0 instead of a fault.
bool HandleOk(const char* name, const Q2EngineHandle* handle) {
  const bool readable = handle != nullptr && os_is_readable(handle, sizeof *handle) != 0;
  if (readable && handle->tag == kEngineHandleTag) return true;
  os_log(Q2_LOG_ERROR, 0, "%s data tag invalid was %08X wanted %08X", name, readable ? handle->tag : 0u,
         kEngineHandleTag);
  return false;
}

bool ContextOk(const char* name, const Q2ControlRPCClientContext* context) {
  const bool readable = context != nullptr && os_is_readable(context, sizeof *context) != 0;
  if (readable && context->tag == kClientContextTag) return true;
  os_log(Q2_LOG_ERROR, 0, "%s data tag invalid was %08X wanted %08X", name, readable ? context->tag : 0u,
         kClientContextTag);
  return false;
}

// Tests only the link flag and reads the context directly, so callers check the context or handle
// first.
bool LinkUp(const char* name, const Q2ControlRPCClientContext* context) {
  if (context->rpc_on.load() != 0) return true;
  os_log(Q2_LOG_ERROR, 0, "%s rpc is not on", name);
  return false;
}

bool BigEndian(const Q2ControlRPCClientContext* context) { return Q2ControlRPCClient_big_endian(context); }

// A number of a request in the context's form (handles are stored raw with Store32).
void StoreWord(std::uint8_t* bytes, std::uint32_t value, bool big_endian) {
  // The native form is a plain copy. The loop below puts the highest byte first: 0x01020304
  // becomes 01 02 03 04, since i = 0 shifts by 24 and i = 3 by 0.
  if (!big_endian) return Store32(bytes, value);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

// A big-endian reply, read field by field. A reply that ends before a field logs "%s rpc parse
// error was %d wanted at least %d" with the reply's length and the length the field needed, and
// every later read fails.
class BeReply {
 public:
  // Keeps pointers to the name and the reply without copying them, so both must outlive the
  // reader.
  BeReply(const char* name, const std::uint8_t* reply, std::uint32_t length)
      : m_name(name), m_reply(reply), m_length(length) {}
  // The status first: false for a parse error (the result is then 0xE0000001) and for a
  // negative status (the result is the status).
  bool Status(std::uint32_t* result) {
    // Moves past the status, so the next read starts at reply byte 4. A non-negative status other
    // than 0 also counts as success and stays in the result for the caller to return.
    if (!U32(result)) {
      *result = Q2_FAILURE;
      return false;
    }
    return !Q2Failed(*result);
  }
  // The base of the other reads. A failed read leaves both the output and the position unchanged,
  // and a read of 0 bytes succeeds even at the end of the reply.
  bool Raw(void* out, std::uint32_t n) {
    // The position never passes the length, so the subtraction cannot wrap, whereas adding n to
    // the position could. With length 10 and position 8, a read of 4 fails because 4 > 2.
    if (m_failed || n > m_length - m_at) {
      if (!m_failed)
        os_log(Q2_LOG_WARNING, 0, "%s rpc parse error was %d wanted at least %d", m_name, static_cast<int>(m_length),
               static_cast<int>(std::uint64_t{m_at} + n));
      // Sticky, so one truncated reply gives a single log line and a later, shorter read cannot
      // succeed on bytes that belong to the field that failed.
      m_failed = true;
      return false;
    }
    os_memcpy(out, m_reply + m_at, n);
    m_at += n;
    return true;
  }
  // On failure the value is left as it was, so callers set it beforehand or return at once.
  bool U32(std::uint32_t* value) {
    std::uint8_t bytes[4];
    if (!Raw(bytes, 4)) return false;
    *value = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
             bytes[3];
    return true;
  }
  // A big-endian number of `width` bytes (4 or 8) stored little-endian at `out`.
  bool Number(std::uint8_t* out, std::uint32_t width) {
    // Room for the widest field; a width above 8 would overrun it. Reversing the bytes turns the
    // wire's 00 00 01 02 into 02 01 00 00, which is 258 on a little-endian host.
    std::uint8_t bytes[8];
    if (!Raw(bytes, width)) return false;
    for (std::uint32_t i = 0; i < width; ++i) out[i] = bytes[width - 1 - i];
    return true;
  }
  // Bytes not yet read. A failed read does not change this number, because the position only moves
  // on success.
  std::uint32_t remaining() const { return m_length - m_at; }

 private:
  const char* m_name;
  const std::uint8_t* m_reply;
  std::uint32_t m_length;
  // Offset of the next unread byte, never above the length.
  std::uint32_t m_at = 0;
  bool m_failed = false;
};

// The reply capacity of the status-only calls in big-endian form.
constexpr std::uint32_t kBeStatusCapacity = 1024;
// The reply capacity of the big-endian route-table read, and the largest big-endian flow-control
// set request.
constexpr std::uint32_t kBeRouteCapacity = 10240;
constexpr std::uint32_t kBeFlowSetMax = 264;
// The big-endian context enumeration: status, handle, information (210), address value.
constexpr std::uint32_t kBeEnumerateReply = 226;
// Two bytes fewer than the 212-byte record. The enumeration decodes into a zeroed buffer, so the
// last two information bytes read as zero in big-endian form.
constexpr std::uint32_t kBeInformationCarried = 210;
static_assert(kBeEnumerateReply == 8 + kBeInformationCarried + kContextAddressSize);

// The statistics record in big-endian order: runs of fields of one width at record offsets.
struct Run {
  // Byte offset in the record in memory, not in the reply. The place in the reply follows from the
  // sizes of the runs listed before it.
  std::uint16_t offset;
  std::uint8_t count;
  std::uint8_t width;
};
// The list order is the wire order, since the reader takes the runs in sequence and cannot seek.
// It is not sorted by offset: the run at 1456 is read before the one at 1376. Sorting the table
// would put values into the wrong fields.
constexpr Run kStatisticsRuns[] = {
    {0, 1, 8},    {8, 55, 8},   {448, 8, 4},  {480, 3, 8},  {504, 2, 4},  {512, 8, 8},  {576, 2, 4},
    {584, 11, 8}, {672, 2, 4},  {680, 11, 8}, {768, 6, 8},  {824, 6, 8},  {880, 19, 8}, {1032, 3, 4},
    {1048, 2, 8}, {1064, 1, 4}, {1072, 3, 8}, {1096, 3, 4}, {1112, 7, 8}, {1168, 3, 4}, {1184, 5, 8},
    {1224, 3, 4}, {1240, 1, 4}, {1248, 2, 8}, {1264, 2, 4}, {1272, 1, 8}, {1280, 3, 8}, {1304, 16, 4},
    {1368, 1, 8}, {1456, 6, 4}, {1376, 3, 8}, {1400, 3, 4}, {1416, 3, 8}, {1440, 3, 4},
};
// The number of bytes the runs take from the reply. It is smaller than the span of the record,
// because the gaps between runs are not sent: the run at 768 ends at 816 and the next starts at
// 824.
constexpr std::uint32_t StatisticsBytes() {
  std::uint32_t total = 0;
  for (const Run& run : kStatisticsRuns) total += std::uint32_t{run.count} * run.width;
  return total;
}
// Stops the build when a run is added, dropped or resized so that the total changes. A wrong
// offset or a swapped order keeps the total and passes unnoticed.
static_assert(StatisticsBytes() == 1432);

// The checks every call makes of its handle and link; 0 when the call may go on.
std::uint32_t CheckHandle(const char* name, const Q2EngineHandle* handle) {
  // The handle has to pass first, because the link test reads the context through the handle's
  // owner pointer.
  if (!HandleOk(name, handle)) return Q2_BAD_HANDLE;
  if (!LinkUp(name, handle->owner)) return Q2_WRONG_STATE;
  return Q2_SUCCESS;
}

std::uint32_t CheckContext(const char* name, const Q2ControlRPCClientContext* context) {
  if (!ContextOk(name, context)) return Q2_BAD_HANDLE;
  if (!LinkUp(name, context)) return Q2_WRONG_STATE;
  return Q2_SUCCESS;
}

// A null pointer is refused even for 0 bytes, so callers that accept an empty buffer test the
// length before they call this.
bool Writable(const void* at, std::uint32_t n) { return at != nullptr && os_is_writable(at, n) != 0; }
bool Readable(const void* at, std::uint32_t n) { return at != nullptr && os_is_readable(at, n) != 0; }

// Sends one request and logs a transport failure under the caller's message number. The return
// value is only the transport's status; the engine's own status is in the first reply bytes and is
// still to be decoded.
std::uint32_t Exchange(Q2ControlRPCClientContext* context, const char* name, std::uint32_t message,
                       std::uint32_t call, const void* request, std::uint32_t request_length, void* reply,
                       std::uint32_t capacity, std::uint32_t* reply_length) {
  *reply_length = 0;
  std::uint32_t status = Q2ControlRPCClient_call(context, call, request, request_length, reply, capacity, reply_length);
  if (status != Q2_SUCCESS) {
    // Call 64 has its own wording and a fixed message number, so the number passed in is not used
    // for it.
    if (call == 64)
      os_log(Q2_LOG_ERROR, 1249, "%s rpc function failed %08x", name, static_cast<unsigned>(status));
    else
      os_log(Q2_LOG_EXCEPTION, message, "%s rpc failed %08x", name, static_cast<unsigned>(status));
  }
  return status;
}

// A native reply of an exact size: a status-only failure reply returns its status, any other
// length 0xE0000001 (logged for the calls that report it), a negative status is returned.
// Q2_SUCCESS when the fields after the status may be read.
std::uint32_t CheckExactReply(const char* name, const std::uint8_t* reply, std::uint32_t length, std::uint32_t exact,
                              bool reports, std::uint32_t* status) {
  *status = length >= 4 ? Load32(reply) : Q2_FAILURE;
  // A failed call may answer with the status alone whatever size was expected, so this comes
  // before the size test. Otherwise the engine's reason would be replaced by the general failure.
  // Not-found is returned without a log line even for calls that report.
  if (length == 4 && Q2Failed(*status)) {
    if (reports && *status != Q2_NOT_FOUND)
      os_log(Q2_LOG_WARNING, 0, "%s rpc returned error %08X", name, static_cast<unsigned>(*status));
    return *status;
  }
  // A 4-byte reply with a good status also ends here when fields were expected: for the
  // enumeration 4 is not 228, so the result is a failure and the missing fields are never read.
  if (length != exact) {
    if (reports)
      os_log(Q2_LOG_EXCEPTION, 0, "%s rpc returned wrong data size. Received %d wanted %d", name,
             static_cast<int>(length), static_cast<int>(exact));
    *status = Q2_FAILURE;
    return Q2_FAILURE;
  }
  // A reply of full size can still carry a negative status; its other fields are then ignored.
  if (Q2Failed(*status)) {
    if (reports && *status != Q2_NOT_FOUND)
      os_log(Q2_LOG_WARNING, 0, "%s rpc returned error %08X", name, static_cast<unsigned>(*status));
    return *status;
  }
  // Says only that the fields may be read. The status written out can still be a positive value,
  // which callers pass on as their result.
  return Q2_SUCCESS;
}

// A call whose request is handles and entries and whose native reply is the status alone.
// In big-endian form the calls other than 96 offer a reply of 1024 bytes, and some log under
// the number of a neighbouring call.
std::uint32_t StatusCall(const char* name, std::uint32_t message, Q2EngineHandle* handle, std::uint32_t call,
                         const std::uint8_t* request, std::uint32_t request_length) {
  const bool big_endian = BigEndian(handle->owner);
  // Sized for the larger of the two forms. The capacity below tells the transport how much of it
  // to offer, so a native reply is still limited to 4 bytes.
  std::uint8_t reply[kBeStatusCapacity] = {};
  const std::uint32_t capacity = big_endian && call != 96 ? kBeStatusCapacity : kStatusReply;
  if (big_endian) {
    if (call == 113 || call == 114) message = kFailedBind;
    if (call == 130 || call == 131) message = kFailedRouteUpdate;
    if (call == 96) message = kFailedParameter;
  }
  std::uint32_t length = 0;
  std::uint32_t status = Exchange(handle->owner, name, message, call, request, request_length, reply, capacity, &length);
  // A transport failure is returned as it is, because there is then no engine status to decode.
  if (status != Q2_SUCCESS) return status;
  std::uint32_t result = 0;
  // The return values of both decoders can be ignored, since each leaves the right outcome in the
  // result: the status received, or a general failure for a reply of the wrong form. The
  // big-endian branch accepts bytes after the status; the native one wants exactly 4.
  if (big_endian)
    BeReply(name, reply, length).Status(&result);
  else
    CheckExactReply(name, reply, length, kStatusReply, false, &result);
  return result;
}

// Builds the request for the three calls that change routes: the engine handle, then one or two
// entries. A null second entry means a request with one entry.
std::uint32_t RouteEntryCall(const char* name, std::uint32_t message, std::uint32_t call, Q2EngineHandle* handle,
                             const RouteTableEntry* first, const RouteTableEntry* second) {
  std::uint32_t status = CheckHandle(name, handle);
  if (status != Q2_SUCCESS) return status;
  // A null first entry is refused here. A null second one is not, so a call that needs both has to
  // test the second itself.
  if (!Readable(first, sizeof *first) || (second != nullptr && !Readable(second, sizeof *second))) return Q2_BAD_HANDLE;
  // The addresses raw, the metric in the context's form.
  const bool big_endian = BigEndian(handle->owner);
  std::uint8_t request[4 + 2 * sizeof(RouteTableEntry)];
  Store32(request, handle->engine_handle);
  std::uint32_t length = 4;
  // The order in the request is the argument order, so for an update the existing entry comes
  // before its replacement.
  for (const RouteTableEntry* entry : {first, second}) {
    if (entry == nullptr) continue;
    // The first 12 bytes of an entry are addresses already in wire order. Converting them would
    // reverse them, so only the metric at offset 12 goes through StoreWord.
    std::memcpy(request + length, entry, 12);
    StoreWord(request + length + 12, entry->metric, big_endian);
    length += sizeof *entry;
  }
  return StatusCall(name, message, handle, call, request, length);
}

// A configuration whose counts pass its slots is never sent: the engine would read past it.
bool CountsFit(const void* data, std::uint32_t length) {
  if (length < sizeof(VirtualAdapterConfiguration)) return true;  // the engine refuses the size itself
  VirtualAdapterConfiguration configuration;
  // The caller's data may lie at any address, so it is copied into a properly aligned record
  // before the counts are read.
  std::memcpy(&configuration, data, sizeof configuration);
  return configuration.dns_count <= kMaxDnsServers && configuration.wins_count <= kMaxWinsServers;
}

// Selects the values that are encoded and decoded field by field in big-endian form. Both
// configuration parameters share one record layout.
bool IsConfiguration(std::uint32_t module, std::uint32_t parameter) {
  return module == kModuleVirtualAdapter &&
         (parameter == kVirtualAdapterConfiguration || parameter == kVirtualAdapterSecondConfiguration);
}

// The big-endian form of a configuration whose counts fit its slots (the caller has checked):
// address, mask and gateway raw, the DNS count and that many addresses, the domain name, the
// WINS count and that many addresses, the scope. Returns its length.
std::uint32_t EncodeConfiguration(const VirtualAdapterConfiguration& configuration, std::uint8_t* out) {
  // The output needs room for at most one whole record: each field is written once and unused
  // server slots are left out, so the encoded form is never longer than the structure.
  std::uint32_t at = 0;
  auto raw = [&](const void* bytes, std::uint32_t n) {
    os_memcpy(out + at, bytes, n);
    at += n;
  };
  raw(configuration.address, 4);
  raw(configuration.mask, 4);
  raw(configuration.gateway, 4);
  StoreWord(out + at, configuration.dns_count, true);
  at += 4;
  // Only the used slots are sent, so later fields have no fixed offset. With one DNS server the
  // addresses and the count fill bytes 0 to 15, the server 16 to 19, and the domain name starts at
  // 20; with two it starts at 24.
  raw(configuration.dns, 4 * configuration.dns_count);
  raw(configuration.domain_name, sizeof configuration.domain_name);
  StoreWord(out + at, configuration.wins_count, true);
  at += 4;
  raw(configuration.wins, 4 * configuration.wins_count);
  raw(configuration.netbios_scope, sizeof configuration.netbios_scope);
  return at;
}

// Decodes a big-endian configuration; the unused slots stay zero. Counts over the record's slots
// are refused (0xE0000001), never written past.
std::uint32_t DecodeConfiguration(BeReply& be, VirtualAdapterConfiguration* configuration) {
  // Zeroed first, so slots beyond the received counts have a defined value when the whole record
  // is copied to the caller.
  os_memzero(configuration, sizeof *configuration);
  if (!be.Raw(configuration->address, 4) || !be.Raw(configuration->mask, 4) || !be.Raw(configuration->gateway, 4) ||
      !be.U32(&configuration->dns_count))
    return Q2_FAILURE;
  // Must come before the read below, because the count from the reply decides how many bytes are
  // written into the fixed array of slots.
  if (configuration->dns_count > kMaxDnsServers) {
    os_log(Q2_LOG_WARNING, 0, "configuration with %u DNS servers refused, at most %u",
           static_cast<unsigned>(configuration->dns_count), static_cast<unsigned>(kMaxDnsServers));
    os_memzero(configuration, sizeof *configuration);
    return Q2_FAILURE;
  }
  // The byte count comes from the count just checked, and the domain name is read directly after
  // the last server sent. A reply that ends here leaves the record partly filled; the caller
  // decodes into a local copy and drops it on failure.
  if (!be.Raw(configuration->dns, 4 * configuration->dns_count) ||
      !be.Raw(configuration->domain_name, sizeof configuration->domain_name) || !be.U32(&configuration->wins_count))
    return Q2_FAILURE;
  if (configuration->wins_count > kMaxWinsServers) {
    os_log(Q2_LOG_WARNING, 0, "configuration with %u WINS servers refused, at most %u",
           static_cast<unsigned>(configuration->wins_count), static_cast<unsigned>(kMaxWinsServers));
    os_memzero(configuration, sizeof *configuration);
    return Q2_FAILURE;
  }
  if (!be.Raw(configuration->wins, 4 * configuration->wins_count) ||
      !be.Raw(configuration->netbios_scope, sizeof configuration->netbios_scope))
    return Q2_FAILURE;
  return Q2_SUCCESS;
}

// A buffer of n bytes: the stack's when it fits, else the heap's (freed with the holder).
class ReplyBuffer {
 public:
  // A failed heap allocation shows only as a null data(), so users test that before the exchange.
  // The stack bytes are not cleared.
  explicit ReplyBuffer(std::uint32_t n) : m_data(n <= kStackBuffer ? m_stack : static_cast<std::uint8_t*>(os_malloc(n))) {}
  ~ReplyBuffer() {
    if (m_data != m_stack) os_free(m_data);
  }
  // Copying is ruled out because the pointer may refer to the object's own stack array, or to a
  // heap block that two holders would both free.
  ReplyBuffer(const ReplyBuffer&) = delete;
  ReplyBuffer& operator=(const ReplyBuffer&) = delete;
  std::uint8_t* data() { return m_data; }

 private:
  std::uint8_t m_stack[kStackBuffer];
  std::uint8_t* m_data;
};

// A native parameter reply of 4 to capacity + 4 bytes: the value after the status is copied when
// the status is not negative.
std::uint32_t ParameterReply(const std::uint8_t* reply, std::uint32_t length, std::uint32_t capacity, void* buffer,
                             std::uint32_t* out_length) {
  // The callers have already refused capacities above 0xFFFFFFFF - 4, so the addition cannot wrap.
  // A reply longer than the status plus the caller's buffer is a failure and nothing is copied.
  if (length < 4 || length > capacity + 4) return Q2_FAILURE;
  const std::uint32_t status = Load32(reply);
  // A good reply of exactly 4 bytes has no value: the buffer stays zeroed, the length stays 0 and
  // the status is still returned as success. A 12-byte reply would copy 8 bytes and report 8.
  if (length > 4 && !Q2Failed(status)) {
    os_memcpy(buffer, reply + 4, length - 4);
    if (out_length != nullptr) *out_length = length - 4;
  }
  return status;
}

}  // namespace

// Fetches the five sub-context ids of an engine once and keeps them in the handle. Each non-null
// output receives the same handle pointer, because one record holds all the ids. Calls that send
// the flow-control handle depend on this having run.
std::uint32_t IPSecEngine_get_sub_contexts(Q2EngineHandle* handle, Q2EngineHandle** sad, Q2EngineHandle** spd,
                                           Q2EngineHandle** audit, Q2EngineHandle** flow_control,
                                           Q2EngineHandle** events) {
  const char* name = "IPSecEngine_get_sub_contexts()";
  std::uint32_t status = CheckHandle(name, handle);
  if (status != Q2_SUCCESS) return status;
  Q2EngineHandle** outs[5] = {sad, spd, audit, flow_control, events};
  // Null outputs are skipped, so a caller can pass only nulls just to have the ids loaded. The
  // others are cleared first, so they stay null if a later step fails.
  for (Q2EngineHandle** out : outs) {
    if (out == nullptr) continue;
    if (!Writable(out, sizeof *out)) return Q2_BAD_HANDLE;
    *out = nullptr;
  }
  auto give = [&] {
    for (Q2EngineHandle** out : outs)
      if (out != nullptr) *out = handle;
  };
  // Already loaded: answered from the handle without an exchange and without registering the
  // events again.
  if (handle->sub_contexts != 0) {
    give();
    return Q2_SUCCESS;
  }
  std::uint8_t request[4];
  Store32(request, handle->engine_handle);
  std::uint8_t reply[kSubContextsReply] = {};
  std::uint32_t length = 0;
  status = Exchange(handle->owner, name, 1249, 64, request, sizeof request, reply, sizeof reply, &length);
  if (status != Q2_SUCCESS) return status;
  std::uint32_t result = 0;
  if (BigEndian(handle->owner)) {
    // The status, then the five handles raw.
    BeReply be(name, reply, length);
    std::uint8_t handles[20];
    // The status is still 0 when the reply breaks off inside the handles, so a general failure
    // replaces it; a negative status from the engine is kept.
    if (!be.Status(&result) || !be.Raw(handles, sizeof handles)) return Q2Failed(result) ? result : Q2_FAILURE;
    os_memcpy(reply + 4, handles, sizeof handles);
  } else if (CheckExactReply(name, reply, length, kSubContextsReply, true, &result) != Q2_SUCCESS) {
    return result;
  }
  // Copied as raw bytes, since these ids are only sent back to the engine. If an event below
  // cannot be made they stay in the handle, but the flag is still 0, so the next call fetches them
  // again.
  handle->sad_handle = Load32(reply + 4);
  handle->spd_handle = Load32(reply + 8);
  handle->audit_handle = Load32(reply + 12);
  handle->flow_control_handle = Load32(reply + 16);
  handle->event_engine_handle = Load32(reply + 20);
  Q2ControlRPCClientContext* context = handle->owner;
  // Goes through the context's function pointers, so this code does not depend on the transport.
  // The audit id is the value registered for the event.
  status = context->create_event(context, &handle->audit_registration, handle->audit_handle);
  if (status != Q2_SUCCESS) {
    os_log(Q2_LOG_ERROR, 1250, "IPSecEngine_get_sub_contexts() failed to create event 1 %08x",
           static_cast<unsigned>(status));
    return status;
  }
  status = context->create_event(context, &handle->event_registration, handle->event_engine_handle);
  if (status != Q2_SUCCESS) {
    os_log(Q2_LOG_ERROR, 1251, "IPSecEngine_get_sub_contexts() failed to create event 2 %08x",
           static_cast<unsigned>(status));
    // Undoes the first registration, so a failed call leaves neither behind and a retry starts
    // from a null pointer.
    context->destroy_event(context, handle->audit_registration);
    handle->audit_registration = nullptr;
    return status;
  }
  // Set last, once the ids and both registrations are in place, because a non-zero value makes
  // later calls skip all of the steps above.
  handle->sub_contexts = 1;
  give();
  return result;
}

// One step of a walk over the engine's contexts: pass null to start, then the handle returned
// last. The result points to a record in the context's list, not to a copy, and a context met
// again gives the same pointer.
std::uint32_t IPSecEngine_enumerate_contexts(Q2ControlRPCClientContext* context, Q2EngineHandle** handle,
                                             std::uint8_t* address, std::uint8_t* information,
                                             Q2EngineHandle* previous) {
  const char* name = "IPSecEngine_enumerate_contexts()";
  std::uint32_t status = CheckContext(name, context);
  if (status != Q2_SUCCESS) return status;
  if (previous != nullptr && !HandleOk(name, previous)) return Q2_BAD_HANDLE;
  if (!Writable(handle, sizeof *handle) || (address != nullptr && !Writable(address, kContextAddressSize)) ||
      (information != nullptr && !Writable(information, kContextInformationSize)))
    return Q2_BAD_HANDLE;
  *handle = nullptr;
  if (address != nullptr) os_memzero(address, kContextAddressSize);
  if (information != nullptr) os_memzero(information, kContextInformationSize);

  std::uint8_t request[4];
  // An id of 0 asks for the first context.
  Store32(request, previous != nullptr ? previous->engine_handle : 0);
  std::uint8_t reply[kEnumerateReply] = {};
  std::uint32_t length = 0;
  // Message number 0: a transport failure here is logged without a number of its own.
  status = Exchange(context, name, 0, 69, request, sizeof request, reply, sizeof reply, &length);
  if (status != Q2_SUCCESS) return status;
  std::uint32_t result = 0;
  // Holds the big-endian reply in native order: the address value in bytes 0 to 7 and the
  // information from byte 8. The wire has them the other way round.
  std::uint8_t rebuilt[kContextAddressSize + kContextInformationSize] = {};
  // As the server lays the native reply out: the address value (address and mask) before the
  // information.
  const std::uint8_t* reply_address = reply + 8;
  const std::uint8_t* reply_information = reply + 8 + kContextAddressSize;
  if (BigEndian(context)) {
    // Status, handle, the information's medium and frame size big-endian, its MAC, description
    // and adapter-id block raw (information bytes 8 to 209), then the address value.
    BeReply be(name, reply, length);
    std::uint8_t* rebuilt_information = rebuilt + kContextAddressSize;
    std::uint8_t handle_bytes[4];
    // The reads must follow the wire order. The information takes 4 + 4 + 202 = 210 bytes and the
    // address value comes after it, although it is stored in front.
    if (!be.Status(&result) || !be.Raw(handle_bytes, 4) || !be.Number(rebuilt_information, 4) ||
        !be.Number(rebuilt_information + 4, 4) || !be.Raw(rebuilt_information + 8, kBeInformationCarried - 8) ||
        !be.Raw(rebuilt, kContextAddressSize))
      return Q2Failed(result) ? result : Q2_FAILURE;
    os_memcpy(reply + 4, handle_bytes, 4);
    reply_address = rebuilt;
    reply_information = rebuilt_information;
  } else if (CheckExactReply(name, reply, length, kEnumerateReply, true, &result) != Q2_SUCCESS) {
    return result;
  }
  const std::uint32_t engine_handle = Load32(reply + 4);

  // The search and the insertion share one lock, so two threads enumerating the same context
  // cannot both add a record for one id.
  os_global_lock();
  Q2EngineHandle* found = context->handles;
  while (found != nullptr && found->engine_handle != engine_handle) found = found->next;
  if (found == nullptr) {
    found = static_cast<Q2EngineHandle*>(os_malloc(sizeof(Q2EngineHandle)));
    if (found == nullptr) {
      os_global_unlock();
      return Q2_NO_MEMORY;
    }
    // Zeroing leaves the sub-context flag at 0 and both registrations null, so the sub-contexts
    // are fetched when they are first asked for.
    os_memzero(found, sizeof *found);
    found->tag = kEngineHandleTag;
    found->engine_handle = engine_handle;
    found->owner = context;
    found->next = context->handles;
    context->handles = found;
  }
  // Done for known records too, so a handle kept from an earlier walk shows the values of the
  // latest enumeration.
  os_memcpy(found->information, reply_information, kContextInformationSize);
  os_memcpy(found->address, reply_address, kContextAddressSize);
  os_global_unlock();

  *handle = found;
  // Copied from this call's own reply and not from the shared record, so the lock is no longer
  // needed.
  if (address != nullptr) os_memcpy(address, reply_address, kContextAddressSize);
  if (information != nullptr) os_memcpy(information, reply_information, kContextInformationSize);
  return result;
}

// The claim's reply has only an engine id. The matching client handle is found by enumerating the
// contexts, which also adds records for those passed on the way.
std::uint32_t IPSecEngine_claim_unused_virtual_adapter(Q2ControlRPCClientContext* context, Q2EngineHandle** handle) {
  const char* name = "IPSecEngine_claim_unused_virtual_adapter()";
  std::uint32_t status = CheckContext(name, context);
  if (status != Q2_SUCCESS) return status;
  if (!Writable(handle, sizeof *handle)) return Q2_BAD_HANDLE;
  *handle = nullptr;
  std::uint8_t reply[kClaimReply] = {};
  std::uint32_t length = 0;
  // The request has no input. The engine has answered the claim before the walk starts, so a
  // failure later on does not mean that nothing was claimed.
  status = Exchange(context, name, kFailedClaim, 72, nullptr, 0, reply, sizeof reply, &length);
  if (status != Q2_SUCCESS) return status;
  std::uint32_t result = 0;
  if (BigEndian(context)) {
    BeReply be(name, reply, length);
    std::uint8_t handle_bytes[4];
    if (!be.Status(&result) || !be.Raw(handle_bytes, 4)) return Q2Failed(result) ? result : Q2_FAILURE;
    os_memcpy(reply + 4, handle_bytes, 4);
  } else if (CheckExactReply(name, reply, length, kClaimReply, true, &result) != Q2_SUCCESS) {
    return result;
  }
  const std::uint32_t claimed = Load32(reply + 4);
  os_log(Q2_LOG_TRACE, 1267, "%s looking for context %08X", name, static_cast<unsigned>(claimed));
  // A server that keeps naming contexts (or names one again and again) cannot hold the walk.
  Q2EngineHandle* walk = nullptr;
  // The walk variable is both output and previous handle. That works because the previous handle
  // is passed by value, so clearing the output inside the call does not lose the position. Any
  // status other than plain success ends the walk.
  for (std::uint32_t step = 0;
       step < kMaxContextWalk &&
       IPSecEngine_enumerate_contexts(context, &walk, nullptr, nullptr, walk) == Q2_SUCCESS && walk != nullptr;
       ++step) {
    // Both ids were loaded the same way from raw bytes, so they compare equal in either byte
    // order.
    if (walk->engine_handle == claimed) {
      os_log(Q2_LOG_TRACE, 1268, "%s end rv=%d", name, static_cast<int>(result));
      *handle = walk;
      return result;
    }
  }
  // Reached when the enumeration ends or after 256 steps. The output is still null.
  os_log(Q2_LOG_TRACE, 1269, "%s could not find context", name);
  return Q2_FAILURE;
}

std::uint32_t VirtualAdapter_bind_to_physical_adapter(Q2EngineHandle* virtual_adapter, Q2EngineHandle* physical) {
  const char* name = "VirtualAdapter_bind_to_physical_adapter()";
  std::uint32_t status = CheckHandle(name, virtual_adapter);
  if (status != Q2_SUCCESS) return status;
  // Only the tag of the physical adapter is checked, because the request travels over the virtual
  // adapter's context.
  if (!HandleOk(name, physical)) return Q2_BAD_HANDLE;
  std::uint8_t request[8];
  // The order of the two ids tells the engine which is which: virtual adapter first, physical
  // adapter second.
  Store32(request, virtual_adapter->engine_handle);
  Store32(request + 4, physical->engine_handle);
  return StatusCall(name, kFailedBind, virtual_adapter, 112, request, sizeof request);
}

// The handle alone is the whole request; the result is the engine's status, or the transport's
// when the exchange fails.
std::uint32_t VirtualAdapter_start(Q2EngineHandle* virtual_adapter) {
  const char* name = "VirtualAdapter_start()";
  std::uint32_t status = CheckHandle(name, virtual_adapter);
  if (status != Q2_SUCCESS) return status;
  std::uint8_t request[4];
  Store32(request, virtual_adapter->engine_handle);
  return StatusCall(name, kFailedStart, virtual_adapter, 113, request, sizeof request);
}

// Asks the engine to release the adapter. The client's own handle record stays in the context's
// list and is not freed here.
std::uint32_t VirtualAdapter_release(Q2EngineHandle* virtual_adapter) {
  const char* name = "VirtualAdapter_release()";
  std::uint32_t status = CheckHandle(name, virtual_adapter);
  if (status != Q2_SUCCESS) return status;
  std::uint8_t request[4];
  Store32(request, virtual_adapter->engine_handle);
  return StatusCall(name, kFailedRelease, virtual_adapter, 114, request, sizeof request);
}

// Reads the routes into the caller's array. When the array is too small, the count returns the
// number of rows the engine reports, so a caller can ask with capacity 0 and call again with
// enough room.
std::uint32_t RouteTable_get_route_table(Q2EngineHandle* handle, RouteTableEntry* entries, std::uint32_t* count,
                                         std::uint32_t capacity) {
  const char* name = "RouteTable_get_route_table()";
  std::uint32_t status = CheckHandle(name, handle);
  if (status != Q2_SUCCESS) return status;
  // The reply must fit the largest reply the transport can describe.
  if (capacity > (0xFFFFFFFFu - kRouteListHeader) / sizeof(RouteTableEntry)) return Q2_BAD_HANDLE;
  // Cannot overflow, because the capacity was limited just before. The limit also leaves room for
  // the 8-byte header added below.
  const std::uint32_t entry_bytes = capacity * static_cast<std::uint32_t>(sizeof(RouteTableEntry));
  if (!Writable(count, sizeof *count) || (capacity != 0 && !Writable(entries, entry_bytes))) return Q2_BAD_HANDLE;
  *count = 0;
  // Cleared in advance, so the entries beyond the returned rows are zero.
  if (capacity != 0) os_memzero(entries, entry_bytes);

  // Native: the capacity follows from the reply's room; big-endian: the request names it.
  const bool big_endian = BigEndian(handle->owner);
  // The big-endian reply buffer has a fixed size whatever the capacity, so that form always uses
  // the heap. The native one is exactly as large as the rows asked for.
  const std::uint32_t reply_capacity = big_endian ? kBeRouteCapacity : kRouteListHeader + entry_bytes;
  ReplyBuffer reply(reply_capacity);
  if (reply.data() == nullptr) return Q2_NO_MEMORY;
  std::uint8_t request[8];
  Store32(request, handle->engine_handle);
  StoreWord(request + 4, capacity, big_endian);
  std::uint32_t length = 0;
  // Both request words are prepared, but the native form sends only the first 4 bytes, the handle.
  status = Exchange(handle->owner, name, kFailedRouteRead, 128, request, big_endian ? 8 : 4, reply.data(),
                    reply_capacity, &length);
  if (status != Q2_SUCCESS) return status;
  if (big_endian) {
    BeReply be(name, reply.data(), length);
    std::uint32_t result = 0;
    std::uint32_t rows = 0;
    if (!be.Status(&result)) {
      // The one failure that carries data: the row count follows the status. With any other
      // negative status the count stays 0.
      if (result == Q2_BUFFER_TOO_SMALL && be.remaining() >= 4) be.U32(count);
      return result;
    }
    if (!be.U32(&rows)) return Q2_FAILURE;
    // Checked before the loop, which would otherwise write past the caller's array.
    if (rows > capacity) return Q2_FAILURE;
    for (std::uint32_t i = 0; i < rows; ++i) {
      RouteTableEntry& entry = entries[i];
      // The addresses are taken raw and only the metric is converted, mirroring how RouteEntryCall
      // writes an entry.
      if (!be.Raw(&entry, 12) || !be.U32(&entry.metric)) {
        // A reply that breaks off in the middle leaves no partial table: the rows already stored
        // are wiped and the count is still 0.
        os_memzero(entries, entry_bytes);
        return Q2_FAILURE;
      }
    }
    *count = rows;
    return result;
  }
  if (length < 4) return Q2_FAILURE;
  const std::uint32_t result = Load32(reply.data());
  // Tested before the general failure check, which would refuse this reply for being longer than 4
  // bytes.
  if (result == Q2_BUFFER_TOO_SMALL && length >= kRouteListHeader) {
    *count = Load32(reply.data() + 4);
    return result;
  }
  // A failure is expected to be the status alone; one with extra bytes is treated as a malformed
  // reply and its status is not passed on.
  if (Q2Failed(result)) return length == 4 ? result : Q2_FAILURE;
  if (length < kRouteListHeader) return Q2_FAILURE;
  const std::uint32_t rows = Load32(reply.data() + 4);
  // The length must match the row count exactly, so a count that promises more rows than arrived
  // is refused before the copy.
  if (rows > capacity || length != kRouteListHeader + rows * sizeof(RouteTableEntry)) return Q2_FAILURE;
  os_memcpy(entries, reply.data() + kRouteListHeader, rows * static_cast<std::uint32_t>(sizeof(RouteTableEntry)));
  *count = rows;
  return result;
}

std::uint32_t RouteTable_update_route_table_entry(Q2EngineHandle* handle, const RouteTableEntry* existing,
                                                  const RouteTableEntry* replacement) {
  // RouteEntryCall reads a null second entry as a request with one entry, so a missing replacement
  // has to be stopped here or call 129 would go out with only the existing route.
  if (replacement == nullptr) return Q2_BAD_HANDLE;
  return RouteEntryCall("RouteTable_update_route_table_entry()", kFailedRouteUpdate, 129, handle, existing, replacement);
}

std::uint32_t RouteTable_add_route_table_entry(Q2EngineHandle* handle, const RouteTableEntry* entry) {
  return RouteEntryCall("RouteTable_add_route_table_entry()", kFailedRouteAdd, 130, handle, entry, nullptr);
}

std::uint32_t RouteTable_delete_route_table_entry(Q2EngineHandle* handle, const RouteTableEntry* entry) {
  return RouteEntryCall("RouteTable_delete_route_table_entry()", kFailedRouteDelete, 131, handle, entry, nullptr);
}

// The handle's sub-contexts must have been loaded before, since the request is addressed to the
// flow-control id that IPSecEngine_get_sub_contexts stores.
std::uint32_t IPFlowControl_set_parameter(Q2EngineHandle* handle, std::uint32_t module, std::uint32_t parameter,
                                          const void* data, std::uint32_t length) {
  const char* name = "IPFlowControl_set_parameter()";
  std::uint32_t status = CheckHandle(name, handle);
  if (status != Q2_SUCCESS) return status;
  // The request starts with 12 bytes of handle, module and parameter, so a value may have at most
  // 4096 - 12 = 4084 bytes. This also keeps 12 + length from wrapping further down.
  if (length > kMaxRequestInput - 12) {
    // More than one request carries; refused before the value is looked at or copied.
    os_log(Q2_LOG_EXCEPTION, 1248, "Request of %llu bytes is too long, at most %d are sent", 12ull + length,
           static_cast<int>(kMaxRequestInput));
    return Q2_FAILURE;
  }
  // An empty value may come with a null pointer.
  if (length != 0 && !Readable(data, length)) return Q2_BAD_HANDLE;
  // The count test runs for both byte orders, and before the encoder, which uses the counts as
  // copy lengths.
  if (module == kModuleVirtualAdapter &&
      (parameter == kVirtualAdapterConfiguration || parameter == kVirtualAdapterSecondConfiguration) &&
      !CountsFit(data, length)) {
    os_log(Q2_LOG_EXCEPTION, 0, "%s configuration holds more than %d DNS or %d WINS servers", name,
           static_cast<int>(kMaxDnsServers), static_cast<int>(kMaxWinsServers));
    return Q2_BAD_HANDLE;
  }
  const bool big_endian = BigEndian(handle->owner);
  // Sized for the unencoded value, which is enough for the big-endian form too because encoding
  // never makes a configuration longer.
  ReplyBuffer request(12 + length);
  if (request.data() == nullptr) return Q2_NO_MEMORY;
  Store32(request.data(), handle->flow_control_handle);
  StoreWord(request.data() + 4, module, big_endian);
  StoreWord(request.data() + 8, parameter, big_endian);
  std::uint32_t request_length = 12 + length;
  // Only a value of exactly the record's size can be taken apart into fields. One of another size
  // is sent unchanged and left to the engine.
  if (big_endian && IsConfiguration(module, parameter) && length == sizeof(VirtualAdapterConfiguration)) {
    VirtualAdapterConfiguration configuration;
    std::memcpy(&configuration, data, sizeof configuration);
    request_length = 12 + EncodeConfiguration(configuration, request.data() + 12);
  } else {
    // The port mapper's two halves and every other value go unchanged.
    os_memcpy(request.data() + 12, data, length);
  }
  // Measured after encoding, because dropping unused server slots can bring a configuration under
  // the limit. Other values may have at most 264 - 12 = 252 bytes in this form.
  if (big_endian && request_length > kBeFlowSetMax) {
    os_log(Q2_LOG_WARNING, 0, "Input buffer of %d bytes is too small", static_cast<int>(kBeFlowSetMax));
    return Q2_FAILURE;
  }
  return StatusCall(name, kFailedFlowSet, handle, 96, request.data(), request_length);
}

// Reads one value through the flow-control id, so the sub-contexts must be loaded first here too.
// The length output is optional and stays 0 unless a value was delivered.
std::uint32_t IPFlowControl_get_parameter(Q2EngineHandle* handle, std::uint32_t module, std::uint32_t parameter,
                                          void* buffer, std::uint32_t* out_length, std::uint32_t length) {
  const char* name = "IPFlowControl_get_parameter()";
  std::uint32_t status = CheckHandle(name, handle);
  if (status != Q2_SUCCESS) return status;
  if ((length != 0 && !Writable(buffer, length)) || (out_length != nullptr && !Writable(out_length, 4)) ||
      length > 0xFFFFFFFFu - 4)
    return Q2_BAD_HANDLE;
  os_memzero(buffer, length);
  if (out_length != nullptr) *out_length = 0;
  // The extra 4 bytes hold the status in front of the value.
  ReplyBuffer reply(length + 4);
  if (reply.data() == nullptr) return Q2_NO_MEMORY;
  std::uint8_t request[12];
  Store32(request, handle->flow_control_handle);
  Store32(request + 4, module);
  Store32(request + 8, parameter);
  const bool big_endian = BigEndian(handle->owner);
  StoreWord(request + 4, module, big_endian);
  StoreWord(request + 8, parameter, big_endian);
  std::uint32_t reply_length = 0;
  status = Exchange(handle->owner, name, big_endian ? kFailedParameter : kFailedFlowGet, 97, request, sizeof request,
                    reply.data(), length + 4, &reply_length);
  if (status != Q2_SUCCESS) return status;
  // The native value is already in the caller's layout and is copied whole. The code below is only
  // for the big-endian form, where the parameter decides how the bytes are read.
  if (!big_endian) return ParameterReply(reply.data(), reply_length, length, buffer, out_length);
  BeReply be(name, reply.data(), reply_length);
  std::uint32_t result = 0;
  if (!be.Status(&result)) return result;
  std::uint32_t value_length = 0;
  if (IsConfiguration(module, parameter)) {
    value_length = sizeof(VirtualAdapterConfiguration);
    // Compared with the size of the record in memory, not with the shorter encoded form that
    // arrived.
    if (length < value_length) return Q2_BUFFER_TOO_SMALL;
    VirtualAdapterConfiguration configuration;
    status = DecodeConfiguration(be, &configuration);
    if (status != Q2_SUCCESS) return status;
    // The caller's buffer is written only after the whole configuration has decoded, so a refused
    // one leaves it zeroed.
    os_memcpy(buffer, &configuration, sizeof configuration);
  } else if (module == kModuleVirtualAdapter && parameter == kVirtualAdapterState) {
    std::uint32_t state = 0;
    if (!be.U32(&state)) return Q2_FAILURE;
    value_length = 4;
    if (length < 4) return Q2_BUFFER_TOO_SMALL;
    os_memcpy(buffer, &state, 4);
  } else if (module == kModuleUdpPortMapper) {
    // Four raw bytes: the two halves are each in wire order already, and converting them as one
    // number would swap them.
    std::uint8_t halves[4];
    if (!be.Raw(halves, 4)) return Q2_FAILURE;
    value_length = 4;
    if (length < 4) return Q2_BUFFER_TOO_SMALL;
    os_memcpy(buffer, halves, 4);
  } else {
    // A value with no known structure is handed over as it came, and its length is whatever
    // follows the status.
    value_length = be.remaining();
    if (length < value_length) return Q2_BUFFER_TOO_SMALL;
    be.Raw(buffer, value_length);
  }
  if (out_length != nullptr) *out_length = value_length;
  return result;
}

std::uint32_t VirtualAdapter_set_configuration(Q2EngineHandle* handle, const VirtualAdapterConfiguration* configuration) {
  // Called with null outputs only to fill in the flow-control id that the next call sends. After
  // the first success it costs no exchange.
  std::uint32_t status = IPSecEngine_get_sub_contexts(handle, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status != Q2_SUCCESS) return status;
  return IPFlowControl_set_parameter(handle, kModuleVirtualAdapter, kVirtualAdapterConfiguration, configuration,
                                     sizeof *configuration);
}

std::uint32_t VirtualAdapter_get_state(Q2EngineHandle* handle, std::uint32_t* state) {
  // Loads the flow-control id first, as above. The caller gets the state as a 4-byte number in
  // host order.
  std::uint32_t status = IPSecEngine_get_sub_contexts(handle, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (status != Q2_SUCCESS) return status;
  return IPFlowControl_get_parameter(handle, kModuleVirtualAdapter, kVirtualAdapterState, state, nullptr, 4);
}

// Reads a value of the engine context itself, so unlike the flow-control calls it needs no
// sub-contexts.
std::uint32_t IPSecEngine_get_parameter(Q2EngineHandle* handle, std::uint32_t parameter, void* buffer,
                                        std::uint32_t* out_length, std::uint32_t buffer_length) {
  const char* name = "IPSecEngine_get_parameter()";
  std::uint32_t status = CheckHandle(name, handle);
  if (status != Q2_SUCCESS) return status;
  // The length output is required here, and a null one is refused. Limiting the buffer length
  // keeps the addition of the 4 status bytes from wrapping.
  if (!Writable(out_length, 4) || (buffer_length != 0 && !Writable(buffer, buffer_length)) ||
      buffer_length > 0xFFFFFFFFu - 4)
    return Q2_BAD_HANDLE;
  *out_length = 0;
  os_memzero(buffer, buffer_length);
  ReplyBuffer reply(buffer_length + 4);
  if (reply.data() == nullptr) return Q2_NO_MEMORY;
  const bool big_endian = BigEndian(handle->owner);
  std::uint8_t request[8];
  Store32(request, handle->engine_handle);
  StoreWord(request + 4, parameter, big_endian);
  std::uint32_t reply_length = 0;
  status = Exchange(handle->owner, name, kFailedParameter, 73, request, sizeof request, reply.data(),
                    buffer_length + 4, &reply_length);
  if (status != Q2_SUCCESS) return status;
  if (!big_endian) return ParameterReply(reply.data(), reply_length, buffer_length, buffer, out_length);
  BeReply be(name, reply.data(), reply_length);
  std::uint32_t result = 0;
  if (!be.Status(&result)) return result;
  auto* value = static_cast<std::uint8_t*>(buffer);
  // Big-endian values are decoded by parameter. The cases with a fixed size report it even when
  // the buffer is too small, so the caller learns how much room to provide.
  switch (parameter) {
    case kParameterSwitch: {
      *out_length = 4;
      if (buffer_length < 4) return Q2_BUFFER_TOO_SMALL;
      // The switch is a single byte on the wire but a 4-byte host number for the caller, so a
      // received 01 is stored as the number 1.
      std::uint8_t byte = 0;
      if (!be.Raw(&byte, 1)) return Q2_FAILURE;
      const std::uint32_t widened = byte;
      os_memcpy(value, &widened, 4);
      return result;
    }
    case kParameterAddress:
      *out_length = 8;
      if (buffer_length < 8) return Q2_BUFFER_TOO_SMALL;
      // Two raw 4-byte parts that stay in network order and are not converted.
      if (!be.Raw(value, 4) || !be.Raw(value + 4, 4)) return Q2_FAILURE;
      return result;
    case kParameterStatistics:
      *out_length = sizeof(IPSecEngineStatistics);
      if (buffer_length < sizeof(IPSecEngineStatistics)) return Q2_BUFFER_TOO_SMALL;
      // The gaps between the runs are never written by the loop, so they are set to zero here.
      os_memzero(value, sizeof(IPSecEngineStatistics));
      // Wire bytes are used up in table order while the target follows from the run: in the run at
      // 448 with width 4, the entry with i = 2 goes to offset 448 + 2 * 4 = 456.
      for (const Run& run : kStatisticsRuns)
        for (std::uint32_t i = 0; i < run.count; ++i)
          if (!be.Number(value + run.offset + i * run.width, run.width)) {
            // A reply that ends early wipes the fields already decoded, so the caller never sees a
            // mix of received and zero counters.
            os_memzero(value, sizeof(IPSecEngineStatistics));
            return Q2_FAILURE;
          }
      return result;
    case kParameterStatisticsInterval: {
      std::uint32_t interval = 0;
      // Read before the buffer size is looked at, so a short reply is reported as a failure even
      // when the buffer is too small as well.
      if (!be.U32(&interval)) return Q2_FAILURE;
      *out_length = 4;
      if (buffer_length < 4) return Q2_BUFFER_TOO_SMALL;
      os_memcpy(value, &interval, 4);
      return result;
    }
    default:
      // The engine's status is returned with a length of 0 and a zeroed buffer, so for an unknown
      // parameter a success does not mean that a value was delivered.
      return result;  // nothing is decoded
  }
}

std::uint32_t IPSecEngine_fetch_statistics(Q2EngineHandle* handle, IPSecEngineStatistics* statistics) {
  std::uint32_t length = 0;
  std::uint32_t status = IPSecEngine_get_parameter(handle, kParameterStatistics, statistics, &length, sizeof *statistics);
  // A native reply may succeed with another size, for example a status alone with length 0. A
  // partly filled record would look like real counters, so it is wiped and reported as a failure.
  if (!Q2Failed(status) && length != sizeof *statistics) {
    os_memzero(statistics, sizeof *statistics);
    return Q2_FAILURE;
  }
  return status;
}

}  // namespace q2control
