// The reader of a request and the writer of a reply, in the session's form. One handler body
// serves both forms: it reads the fields of its request in order and writes the fields of its
// reply in order, and the reader and writer make of each field what the session's form makes of
// it.
//
// Native form: numbers little-endian at the engine's widths, records byte for byte, padding
// present (Skip and Pad); the handler has checked the native sizes before it reads.
// Big-endian form: numbers big-endian, handles, addresses, ports, keys and texts raw, no padding
// (Skip and Pad do nothing), records in their big-endian forms, some of variable length.
//
// A big-endian read that finds the input too short logs "%s rpc parse error was %d wanted at least
// %d" (with the input length and the position just after the missing field) and the request is
// answered by the empty reply; a record whose type or algorithm cannot be read is refused and the
// connection closes. A big-endian write that finds no room logs "Input buffer of %d bytes is too
// small" and the connection closes. Once a read or a write has failed, every later one fails.
#pragma once

#include <cstdint>

#include "kvtp/adapter_info.h"
#include "kvtp/db/engine_records.h"
#include "kvtp/device/route_table.h"
#include "kvtp/engine_statistics.h"
#include "kvtp/rpc/rpc_session.h"

// The most SA references a big-endian bundle insert carries.
inline constexpr std::uint32_t kRPCBundleReferencesMax = 8;

class RpcReader {
 public:
  RpcReader(const Q2ControlRPCSession* session, const char* name, const std::uint8_t* input, std::uint32_t length)
      : big_endian_(session->big_endian != 0), name_(name), input_(input), length_(length) {}

  bool big_endian() const { return big_endian_; }
  bool ok() const { return state_ == State::kReading; }
  std::uint32_t position() const { return position_; }
  std::uint32_t remaining() const { return length_ - position_; }

  bool Raw(void* out, std::uint32_t size);
  bool U32(std::uint32_t* value);
  bool U64(std::uint64_t* value);
  bool Byte(std::uint8_t* value);
  bool Handle(std::uint32_t* value) { return Raw(value, 4); }
  // A flag or small value: a u32 in native form, one byte (widened) in big-endian form.
  bool Narrow(std::uint32_t* value);
  // Padding of the native form; nothing in big-endian form.
  bool Skip(std::uint32_t size);
  // The rest of the input, in place.
  const std::uint8_t* Rest(std::uint32_t* size);

  // Records (Part of the wire in engine_records.h): native byte for byte, else field by field.
  bool Index(sa_index* index);
  bool Description(SADescription* description);
  bool SelectorRecord(Selector* selector);
  bool Event(EngineEvent* event);
  bool Route(RouteTableEntry* entry);
  // The virtual-adapter configuration; in big-endian form more than 6 DNS or 2 WINS servers are
  // read past without being stored, and `over` tells so.
  bool Configuration(VirtualAdapterConfiguration* configuration, bool* over);

  // Refuses the request: the connection closes.
  void Refuse() { state_ = State::kRefused; }
  // The handler's result for a read that failed: the empty reply for a short big-endian input
  // (0xE0000001), else 0 (close).
  std::uint32_t Failed(std::uint32_t* reply_length) const;

 private:
  enum class State { kReading, kShort, kRefused };
  bool Take(std::uint32_t size, const std::uint8_t** at);
  bool Address(std::uint8_t* out) { return Raw(out, 4); }
  bool SelectorSide(std::uint32_t* kind, std::uint8_t* first, std::uint8_t* second);

  bool big_endian_;
  const char* name_;
  const std::uint8_t* input_;
  std::uint32_t length_;
  std::uint32_t position_ = 0;
  State state_ = State::kReading;
};

class RpcWriter {
 public:
  RpcWriter(const Q2ControlRPCSession* session, std::uint8_t* output, std::uint32_t max_output)
      : big_endian_(session->big_endian != 0), output_(output), max_output_(max_output) {}

  bool big_endian() const { return big_endian_; }
  bool ok() const { return !failed_; }
  // The status comes first; after a negative one every further field is left out.
  void Status(std::uint32_t status);
  // Starts the reply again (the status is written anew).
  void Restart() {
    length_ = 0;
    failed_ = false;
    negative_ = false;
  }

  void Raw(const void* bytes, std::uint32_t size);
  void U32(std::uint32_t value);
  void U64(std::uint64_t value);
  void U16(std::uint16_t value);
  void Byte(std::uint8_t value) { Raw(&value, 1); }
  void Handle(std::uint32_t value) { Raw(&value, 4); }
  // A u32 in native form, its low byte in big-endian form.
  void Narrow(std::uint32_t value);
  // Padding of the native form (zero bytes); nothing in big-endian form.
  void Pad(std::uint32_t size);
  // Bytes the operation has already put in place behind what is written.
  void Placed(std::uint32_t size) {
    if (!negative_ && Room(size)) length_ += size;
  }
  // Where the next field goes, and the room left for it.
  std::uint8_t* Next() const { return output_ + length_; }
  std::uint32_t Left() const { return failed_ ? 0 : max_output_ - length_; }

  // Records from their native images.
  void SAEntry(const std::uint8_t* image);       // 320 bytes
  void PolicyEntry(const std::uint8_t* image);   // 64 bytes
  void Bundle(const std::uint8_t* image);        // 64 bytes; the references follow apart
  void Index(const sa_index& index);
  void Event(const EngineEvent& event);
  void Audit(const AuditRecord& record);
  void Configuration(const VirtualAdapterConfiguration& configuration);
  void Statistics(const IPSecEngineStatistics& statistics);
  void AdapterInfo(const IPSecEngineAdapterInfo& info);
  void Route(const RouteTableEntry& entry);
  void CompleteRoute(const CompleteRouteTableEntry& entry);

  // Refuses the request: the connection closes.
  void Refuse() { failed_ = true; }
  // The handler's result: 0 (close) after a failed write, else 1 with the reply's length (4 for
  // a negative status).
  std::uint32_t Finish(std::uint32_t* reply_length) const;

 private:
  bool Room(std::uint32_t size);
  void Description(const std::uint8_t* image);
  void Selector(const std::uint8_t* image);

  bool big_endian_;
  std::uint8_t* output_;
  std::uint32_t max_output_;
  std::uint32_t length_ = 0;
  bool failed_ = false;
  bool negative_ = false;
};

// Hands a record out to the client: the reply's status and, when a record came back, `encode`
// writes it; the reference taken for the client is counted as the connection's. A reply that
// does not fit, or a reference that cannot be counted (0xE0000003), gives the reference back.
template <typename Database, typename Record, typename Encode>
std::uint32_t rpc_hand_out(Q2ControlRPCSession* session, RpcHeldKind kind, std::uint32_t database_handle,
                           Database* database, std::uint32_t status, Record* record,
                           std::uint32_t (*give_back)(Database*, Record*), RpcWriter& writer, Encode encode,
                           std::uint32_t* reply_length) {
  writer.Status(status);
  if (ipsec_negative(status) || record == nullptr) return writer.Finish(reply_length);
  encode(writer);
  if (!writer.ok()) {
    give_back(database, record);
    return 0;
  }
  if (!rpc_session_hold(session, kind, database_handle, record->handle)) {
    give_back(database, record);
    writer.Restart();
    writer.Status(IPSEC_OUT_OF_MEMORY);
  }
  return writer.Finish(reply_length);
}

// The native size checks of a call, made in native sessions only (a big-endian request is
// checked field by field as it is read).
inline bool rpc_native_checks(const Q2ControlRPCSession* session, const char* name, std::uint32_t input_length,
                              std::uint32_t input_wanted, std::uint32_t max_output, std::uint32_t output_wanted) {
  return session->big_endian != 0 ||
         rpc_native_sizes_are(name, input_length, input_wanted, max_output, output_wanted);
}

// The calls whose input is a database handle and a record handle and whose reply is the status:
// `operation(database handle, record handle)`.
template <typename Operation>
std::uint32_t rpc_record_handle_call(Q2ControlRPCSession* session, const char* name, Operation operation,
                                     const std::uint8_t* input, std::uint32_t input_length, std::uint8_t* output,
                                     std::uint32_t max_output, std::uint32_t* reply_length) {
  if (!rpc_native_checks(session, name, input_length, 8, max_output, 4)) return 0;
  RpcReader reader(session, name, input, input_length);
  std::uint32_t database_handle = 0;
  std::uint32_t handle = 0;
  if (!reader.Handle(&database_handle) || !reader.Handle(&handle)) return reader.Failed(reply_length);
  RpcWriter writer(session, output, max_output);
  writer.Status(operation(database_handle, handle));
  return writer.Finish(reply_length);
}

// The same for an operation on the record itself: the handler holds the record of the handle
// (`hold`) while the operation runs, then gives it back (`release`); handle 0 is the operation's
// null record.
template <typename Database, typename Record>
std::uint32_t rpc_held_record_call(Q2ControlRPCSession* session, const char* name,
                                   Database* (*database_of)(std::uint32_t),
                                   std::uint32_t (*hold)(Record**, Database*, std::uint32_t),
                                   std::uint32_t (*release)(Database*, Record*),
                                   std::uint32_t (*operation)(Database*, Record*), const std::uint8_t* input,
                                   std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                   std::uint32_t* reply_length) {
  auto on_record = [database_of, hold, release, operation](std::uint32_t database_handle, std::uint32_t handle) {
    Database* database = database_of(database_handle);
    if (handle == 0) return operation(database, nullptr);
    Record* record = nullptr;
    std::uint32_t status = hold(&record, database, handle);
    if (status != IPSEC_SUCCESS) return status;
    status = operation(database, record);
    release(database, record);
    return status;
  };
  return rpc_record_handle_call(session, name, on_record, input, input_length, output, max_output, reply_length);
}

// Calls 35, 36, 50, 51, 54 and 55: an operation that gives up the connection's reference to the
// record of the handle (a release; a delete, which also gives up the database's own). A record
// the connection holds no reference to is refused with 0xE0000005 and left as it is, so a client
// never gives back a reference that a packet or another client holds. The handler reaches the
// record through a reference of its own (`hold`, then `release`); handle 0 is the operation's
// null record.
template <typename Database, typename Record>
std::uint32_t rpc_give_back_call(Q2ControlRPCSession* session, RpcHeldKind kind, const char* name,
                                 Database* (*database_of)(std::uint32_t),
                                 std::uint32_t (*hold)(Record**, Database*, std::uint32_t),
                                 std::uint32_t (*release)(Database*, Record*),
                                 std::uint32_t (*operation)(Database*, Record*), const std::uint8_t* input,
                                 std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                 std::uint32_t* reply_length) {
  auto give_back = [session, kind, database_of, hold, release, operation](std::uint32_t database_handle,
                                                                          std::uint32_t handle) {
    Database* database = database_of(database_handle);
    if (handle == 0) return operation(database, nullptr);
    if (!rpc_session_holds(session, kind, database_handle, handle)) return IPSEC_BAD_ARGUMENT;
    Record* record = nullptr;
    std::uint32_t status = hold(&record, database, handle);
    if (status != IPSEC_SUCCESS) return status;
    status = operation(database, record);
    if (status == IPSEC_SUCCESS) rpc_session_drop(session, kind, database_handle, handle);
    release(database, record);
    return status;
  };
  return rpc_record_handle_call(session, name, give_back, input, input_length, output, max_output, reply_length);
}
