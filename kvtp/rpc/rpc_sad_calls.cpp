// The SAD calls of the control server (32 to 37), both forms: insert an SA, walk the SAs, look
// one up by its index, delete one, give back a client's reference, re-arm the first-use event.
// SA entries cross the wire by their handles, the ids of the SAD's handle table; an entry
// image in a reply carries no key bytes.
#include <cstddef>

#include "kvtp/rpc/rpc_wire.h"
#include "kvtp/db/sad.h"

namespace {

// SADInsertInfo: SAD handle, return-entry flag, SA description, owner cookie, padding.
constexpr std::uint32_t kInsertInput = 232;
constexpr std::uint32_t kInsertDescription = 8;
constexpr std::uint32_t kInsertCookie = 224;
// The entry reply: status, padding, the entry's image, its handle, padding.
constexpr std::uint32_t kEntryReply = 336;
constexpr std::uint32_t kEntryReplyImage = 8;
constexpr std::uint32_t kEntryReplyHandle = 328;
static_assert(kEntryReplyImage + kSAEntryWireSize == kEntryReplyHandle);
static_assert(kInsertDescription + sizeof(SADescription) == kInsertCookie);

constexpr std::uint32_t kAuthenticationKey =
    offsetof(SADescription, ipsec) + offsetof(SAProtectionInfo, authentication_key);
constexpr std::uint32_t kCipherKey = offsetof(SADescription, ipsec) + offsetof(SAProtectionInfo, cipher_key);

// The entry's wire image as a client may see it: copied under the lock of the SA's per-packet
// state, with its key bytes zeroed.
void Image(SAD* sad, const SADEntry* entry, std::uint8_t* image) {
  os_spinlock* lock = SAD_state_lock(sad);
  os_spinlock_acquire(lock);
  os_memcpy(image, entry, kSAEntryWireSize);
  os_spinlock_release(lock);
  std::uint32_t type = entry->description.index.sa_type;
  if (type == SA_TYPE_AH || type == SA_TYPE_ESP) {
    os_memzero(image + kAuthenticationKey, kSAKeyMax);
    os_memzero(image + kCipherKey, kSAKeyMax);
  }
}

// The reply of an operation that may hand out an entry (with the client's reference): the entry
// reply when one came back, else the status alone (rpc_hand_out).
std::uint32_t EntryReply(Q2ControlRPCSession* session, std::uint32_t sad_handle, SAD* sad, std::uint32_t status,
                         SADEntry* entry, RpcWriter& writer, std::uint32_t* reply_length) {
  auto encode = [sad, entry](RpcWriter& out) {
    std::uint8_t image[kSAEntryWireSize];
    Image(sad, entry, image);
    out.Pad(4);
    out.SAEntry(image);
    out.Handle(entry->handle);
    out.Pad(4);
    os_memzero(image, sizeof image);
  };
  return rpc_hand_out(session, RpcHeldKind::kSA, sad_handle, sad, status, entry, session->ops.f_SADEntry_release,
                      writer, encode, reply_length);
}

}  // namespace

std::uint32_t SAD_insert_sa_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                       std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                       std::uint32_t* reply_length) {
  static const char kName[] = "SAD_insert_sa_unmarshall()";
  if (!session->big_endian) {
    if (!rpc_native_input_is(kName, input_length, kInsertInput)) return 0;
    if (!rpc_native_output_fits(kName, max_output, rpc_load32(input + 4) != 0 ? kEntryReply : 4)) return 0;
  }
  RpcReader reader(session, kName, input, input_length);
  std::uint32_t sad_handle = 0;
  std::uint32_t return_entry = 0;
  std::uint32_t owner_cookie = 0;
  SADescription description;
  const bool read = reader.Handle(&sad_handle) && reader.Narrow(&return_entry) && reader.Description(&description) &&
                    reader.U32(&owner_cookie);
  if (!read) {
    os_memzero(&description, sizeof description);  // the keys
    return reader.Failed(reply_length);
  }
  SAD* sad = rpc_sad_of(sad_handle);
  SADEntry* entry = nullptr;
  std::uint32_t status =
      session->ops.f_SAD_insert_sa(sad, &description, owner_cookie, return_entry != 0 ? &entry : nullptr);
  os_memzero(&description, sizeof description);
  RpcWriter writer(session, output, max_output);
  return EntryReply(session, sad_handle, sad, status, entry, writer, reply_length);
}

std::uint32_t SAD_enumerate_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                       std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                       std::uint32_t* reply_length) {
  static const char kName[] = "SAD_enumerate_unmarshall()";
  if (!rpc_native_checks(session, kName, input_length, 8, max_output, kEntryReply)) return 0;
  RpcReader reader(session, kName, input, input_length);
  std::uint32_t sad_handle = 0;
  std::uint32_t previous_handle = 0;
  if (!reader.Handle(&sad_handle) || !reader.Handle(&previous_handle)) return reader.Failed(reply_length);
  SAD* sad = rpc_sad_of(sad_handle);
  RpcWriter writer(session, output, max_output);
  SADEntry* previous = nullptr;
  if (previous_handle != 0) {
    std::uint32_t status = SAD_entry_by_handle(&previous, sad, previous_handle);
    if (status != IPSEC_SUCCESS) {
      writer.Status(status);
      return writer.Finish(reply_length);
    }
  }
  SADEntry* entry = nullptr;
  std::uint32_t status = session->ops.f_SAD_enumerate(&entry, sad, previous);
  SADEntry_release(sad, previous);
  return EntryReply(session, sad_handle, sad, status, entry, writer, reply_length);
}

std::uint32_t SAD_lookup_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input, std::uint32_t input_length,
                                    std::uint8_t* output, std::uint32_t max_output, std::uint32_t* reply_length) {
  static const char kName[] = "SAD_lookup_unmarshall()";
  if (!rpc_native_checks(session, kName, input_length, 4 + sizeof(sa_index), max_output, kEntryReply)) return 0;
  RpcReader reader(session, kName, input, input_length);
  std::uint32_t sad_handle = 0;
  sa_index index{};
  if (!reader.Handle(&sad_handle) || !reader.Index(&index)) return reader.Failed(reply_length);
  SAD* sad = rpc_sad_of(sad_handle);
  SADEntry* entry = nullptr;
  std::uint32_t status = session->ops.f_SAD_lookup(&entry, sad, &index);
  RpcWriter writer(session, output, max_output);
  return EntryReply(session, sad_handle, sad, status, entry, writer, reply_length);
}

// The delete gives up the SAD's reference and the connection's own.
std::uint32_t SAD_delete_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                    std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                    std::uint32_t* reply_length) {
  return rpc_give_back_call(session, RpcHeldKind::kSA, "SAD_delete_unmarshall()", rpc_sad_of, SAD_entry_by_handle,
                            SADEntry_release, session->ops.f_SAD_delete, input, input_length, output, max_output,
                            reply_length);
}

std::uint32_t SADEntry_release_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                          std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                          std::uint32_t* reply_length) {
  return rpc_give_back_call(session, RpcHeldKind::kSA, "SADEntry_release_unmarshall()", rpc_sad_of,
                            SAD_entry_by_handle, SADEntry_release, session->ops.f_SADEntry_release, input,
                            input_length, output, max_output, reply_length);
}

std::uint32_t SADEntry_reset_event_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return rpc_held_record_call(session, "SADEntry_reset_event_unmarshall()", rpc_sad_of, SAD_entry_by_handle, SADEntry_release,
                              session->ops.f_SADEntry_reset_event, input, input_length, output, max_output,
                              reply_length);
}
