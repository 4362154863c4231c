// The SPD and SA-bundle calls of the control server (48 to 61), both forms: policy entries and
// the SA bundles of a policy entry (insert, walk, delete, find by handle, release, re-arm the
// match event) and the SPD's two global policy values. Entries and bundles cross the wire by
// their handles, the ids of the SPD's handle tables; a record a request names is held by the
// handler while the operation runs.
#include "kvtp/os/os_layer.h"
#include "kvtp/rpc/rpc_wire.h"
#include "kvtp/db/spd.h"

namespace {

// SPDInsertInfo: SPD handle, return-entry flag, direction, selector, action, owner cookie, the
// handle of the entry after which the new one goes.
constexpr std::uint32_t kInsertInput = 60;
// SABundleInsertInfo: SPD handle, return-entry flag, policy entry handle, selector, the handle of
// the bundle after which the new one goes, owner cookie, n, then n SA references.
constexpr std::uint32_t kBundleInsertFixed = 60;
constexpr std::uint32_t kSelectorAt = 12;
static_assert(kSelectorAt + sizeof(Selector) == 48);
// The entry and bundle replies: status, padding, the record's image, its handle, then (bundles)
// the references and 4 bytes of padding.
constexpr std::uint32_t kRecordReply = 80;
constexpr std::uint32_t kReplyImage = 8;
constexpr std::uint32_t kReplyHandle = 72;
constexpr std::uint32_t kReplyReferences = 76;
static_assert(kReplyImage + kSPDEntryWireSize == kReplyHandle && kReplyImage + kSABundleWireSize == kReplyHandle &&
              kReplyHandle + 4 == kReplyReferences);
// The bundle walk and find ask for room for ten references whatever the bundle holds.
constexpr std::uint32_t kBundleOutputMinimum = 200;
// The room a big-endian global value read offers the operation.
constexpr std::uint32_t kGlobalValueArea = 60;

// The entry or bundle of a handle, held for the call; handle 0 holds nothing (and succeeds).
std::uint32_t HoldEntry(SPD* spd, std::uint32_t handle, SPDEntry** entry) {
  *entry = nullptr;
  return handle == 0 ? IPSEC_SUCCESS : SPD_entry_by_handle(entry, spd, handle);
}
std::uint32_t HoldBundle(SPD* spd, std::uint32_t handle, SABundleEntry** bundle) {
  *bundle = nullptr;
  return handle == 0 ? IPSEC_SUCCESS : SPD_bundle_by_handle(bundle, spd, handle);
}

// The reply of an operation that may hand out an entry (with the client's reference; rpc_hand_out).
std::uint32_t EntryReply(Q2ControlRPCSession* session, std::uint32_t spd_handle, SPD* spd, std::uint32_t status,
                         SPDEntry* entry, RpcWriter& writer, std::uint32_t* reply_length) {
  auto encode = [spd, entry](RpcWriter& out) {
    std::uint8_t image[kSPDEntryWireSize];
    SPD_copy_entry_image(spd, entry, image);
    out.Pad(4);
    out.PolicyEntry(image);
    out.Handle(entry->handle);
    out.Pad(4);
  };
  return rpc_hand_out(session, RpcHeldKind::kPolicyEntry, spd_handle, spd, status, entry,
                      session->ops.f_SPDEntry_release, writer, encode, reply_length);
}

// The same for a bundle, its handle and its references; a bundle whose reply does not fit the
// maximum output is given back and the request refused (0), in both forms.
std::uint32_t BundleReply(Q2ControlRPCSession* session, std::uint32_t spd_handle, SPD* spd, std::uint32_t status,
                          SABundleEntry* bundle, RpcWriter& writer, std::uint32_t* reply_length) {
  auto encode = [spd, bundle](RpcWriter& out) {
    std::uint8_t image[kSABundleWireSize];
    SPD_copy_bundle_image(spd, bundle, image);
    out.Pad(4);
    out.Bundle(image);
    out.Handle(bundle->handle);
    for (std::uint32_t i = 0; i < bundle->reference_count && out.ok(); ++i) out.Index(bundle->references[i]);
    out.Pad(4);
  };
  return rpc_hand_out(session, RpcHeldKind::kBundle, spd_handle, spd, status, bundle,
                      session->ops.f_SABundleEntry_release, writer, encode, reply_length);
}

// Reads the handles of a request into `handles`, in order.
bool ReadHandles(RpcReader& reader, std::uint32_t* handles, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (!reader.Handle(&handles[i])) return false;
  return true;
}

}  // namespace

std::uint32_t SPD_insert_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input, std::uint32_t input_length,
                                    std::uint8_t* output, std::uint32_t max_output, std::uint32_t* reply_length) {
  static const char kName[] = "SPD_insert_unmarshall()";
  if (!session->big_endian) {
    if (!rpc_native_input_is(kName, input_length, kInsertInput)) return 0;
    if (!rpc_native_output_fits(kName, max_output, rpc_load32(input + 4) != 0 ? kRecordReply : 4)) return 0;
  }
  RpcReader reader(session, kName, input, input_length);
  std::uint32_t spd_handle = 0;
  std::uint32_t return_entry = 0;
  std::uint32_t direction = 0;
  Selector selector{};
  std::uint32_t action = 0;
  std::uint32_t owner_cookie = 0;
  std::uint32_t after_handle = 0;
  if (!reader.Handle(&spd_handle) || !reader.Narrow(&return_entry) || !reader.U32(&direction) ||
      !reader.SelectorRecord(&selector) || !reader.U32(&action) || !reader.U32(&owner_cookie) ||
      !reader.Handle(&after_handle))
    return reader.Failed(reply_length);
  SPD* spd = rpc_spd_of(spd_handle);
  RpcWriter writer(session, output, max_output);
  SPDEntry* after = nullptr;
  std::uint32_t status = HoldEntry(spd, after_handle, &after);
  SPDEntry* entry = nullptr;
  if (status == IPSEC_SUCCESS) {
    status = session->ops.f_SPD_insert(spd, direction, &selector, action, owner_cookie, after,
                                       return_entry != 0 ? &entry : nullptr);
    SPDEntry_release(spd, after);
  }
  return EntryReply(session, spd_handle, spd, status, entry, writer, reply_length);
}

std::uint32_t SPD_enumerate_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                       std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                       std::uint32_t* reply_length) {
  static const char kName[] = "SPD_enumerate_unmarshall()";
  if (!rpc_native_checks(session, kName, input_length, 12, max_output, kRecordReply)) return 0;
  RpcReader reader(session, kName, input, input_length);
  std::uint32_t handles[2] = {};
  std::uint32_t direction = 0;
  if (!ReadHandles(reader, handles, 2) || !reader.U32(&direction)) return reader.Failed(reply_length);
  const std::uint32_t spd_handle = handles[0];
  SPD* spd = rpc_spd_of(spd_handle);
  RpcWriter writer(session, output, max_output);
  SPDEntry* previous = nullptr;
  std::uint32_t status = HoldEntry(spd, handles[1], &previous);
  SPDEntry* entry = nullptr;
  if (status == IPSEC_SUCCESS) {
    status = session->ops.f_SPD_enumerate(&entry, spd, direction, previous);
    SPDEntry_release(spd, previous);
  }
  return EntryReply(session, spd_handle, spd, status, entry, writer, reply_length);
}

// The deletes give up the SPD's references and the connection's own.
std::uint32_t SPD_delete_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                    std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                    std::uint32_t* reply_length) {
  return rpc_give_back_call(session, RpcHeldKind::kPolicyEntry, "SPD_delete_unmarshall()", rpc_spd_of,
                            SPD_entry_by_handle, SPDEntry_release, session->ops.f_SPD_delete, input, input_length,
                            output, max_output, reply_length);
}

std::uint32_t SPDEntry_release_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                          std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                          std::uint32_t* reply_length) {
  return rpc_give_back_call(session, RpcHeldKind::kPolicyEntry, "SPDEntry_release_unmarshall()", rpc_spd_of,
                            SPD_entry_by_handle, SPDEntry_release, session->ops.f_SPDEntry_release, input,
                            input_length, output, max_output, reply_length);
}

std::uint32_t SABundle_insert_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                         std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                         std::uint32_t* reply_length) {
  static const char kName[] = "SABundle_insert_unmarshall()";
  if (!session->big_endian) {
    // The input is exactly the fixed part and its n references; n is read only once the fixed
    // part is there, and the length is compared in 64 bits.
    if (input_length < kBundleInsertFixed) return 0;
    const std::uint32_t count = rpc_load32(input + 56);
    if (std::uint64_t{input_length} != kBundleInsertFixed + std::uint64_t{count} * sizeof(sa_index)) return 0;
    if (rpc_load32(input + 4) != 0 ? max_output < kRecordReply : !rpc_native_output_fits(kName, max_output, 4))
      return 0;
  }
  RpcReader reader(session, kName, input, input_length);
  std::uint32_t spd_handle = 0;
  std::uint32_t return_bundle = 0;
  std::uint32_t entry_handle = 0;
  Selector selector{};
  std::uint32_t after_handle = 0;
  std::uint32_t owner_cookie = 0;
  std::uint32_t count = 0;
  if (!reader.Handle(&spd_handle) || !reader.Narrow(&return_bundle) || !reader.Handle(&entry_handle) ||
      !reader.SelectorRecord(&selector) || !reader.Handle(&after_handle) || !reader.U32(&owner_cookie) ||
      !reader.U32(&count))
    return reader.Failed(reply_length);
  // Native references are used in place; big-endian ones are read into a table of 8, and a
  // larger count is refused.
  sa_index table[kRPCBundleReferencesMax];
  const sa_index* references = table;
  if (!reader.big_endian()) {
    std::uint32_t rest = 0;
    references = reinterpret_cast<const sa_index*>(reader.Rest(&rest));
  } else if (count > kRPCBundleReferencesMax) {
    os_log_printf(OS_LOG_WARNING, 0, "%s %d SA references, at most %d", kName, static_cast<int>(count),
                  static_cast<int>(kRPCBundleReferencesMax));
    return 0;
  } else {
    for (std::uint32_t i = 0; i < count; ++i)
      if (!reader.Index(&table[i])) return reader.Failed(reply_length);
  }
  SPD* spd = rpc_spd_of(spd_handle);
  SPDEntry* entry = nullptr;
  SABundleEntry* after = nullptr;
  std::uint32_t status = HoldEntry(spd, entry_handle, &entry);
  if (status == IPSEC_SUCCESS) status = HoldBundle(spd, after_handle, &after);
  SABundleEntry* bundle = nullptr;
  if (status == IPSEC_SUCCESS)
    status = session->ops.f_SABundle_insert(spd, entry, &selector, references, count, owner_cookie, after,
                                            return_bundle != 0 ? &bundle : nullptr);
  SABundleEntry_release(spd, after);
  SPDEntry_release(spd, entry);
  RpcWriter writer(session, output, max_output);
  return BundleReply(session, spd_handle, spd, status, bundle, writer, reply_length);
}

std::uint32_t SABundle_enumerate_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                            std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                            std::uint32_t* reply_length) {
  if (!rpc_native_checks(session, "SABundle_enumerate_unmarshall()", input_length, 12, max_output,
                         kBundleOutputMinimum))
    return 0;
  // The big-endian parse error of this call has always named the policy-entry walk.
  RpcReader reader(session, "SPD_enumerate_unmarshall()", input, input_length);
  std::uint32_t handles[3] = {};
  if (!ReadHandles(reader, handles, 3)) return reader.Failed(reply_length);
  const std::uint32_t spd_handle = handles[0];
  SPD* spd = rpc_spd_of(spd_handle);
  // A walk that names a previous bundle continues from it, whatever entry the request names.
  SPDEntry* entry = nullptr;
  SABundleEntry* previous = nullptr;
  std::uint32_t status = handles[2] != 0 ? HoldBundle(spd, handles[2], &previous) : HoldEntry(spd, handles[1], &entry);
  SABundleEntry* bundle = nullptr;
  if (status == IPSEC_SUCCESS) status = session->ops.f_SABundle_enumerate(&bundle, spd, entry, previous);
  SABundleEntry_release(spd, previous);
  SPDEntry_release(spd, entry);
  RpcWriter writer(session, output, max_output);
  return BundleReply(session, spd_handle, spd, status, bundle, writer, reply_length);
}

std::uint32_t SABundle_delete_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                         std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                         std::uint32_t* reply_length) {
  return rpc_give_back_call(session, RpcHeldKind::kBundle, "SABundle_delete_unmarshall()", rpc_spd_of,
                            SPD_bundle_by_handle, SABundleEntry_release, session->ops.f_SABundle_delete, input,
                            input_length, output, max_output, reply_length);
}

std::uint32_t SABundleEntry_release_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                               std::uint32_t input_length, std::uint8_t* output,
                                               std::uint32_t max_output, std::uint32_t* reply_length) {
  return rpc_give_back_call(session, RpcHeldKind::kBundle, "SABundleEntry_release_unmarshall()", rpc_spd_of,
                            SPD_bundle_by_handle, SABundleEntry_release, session->ops.f_SABundleEntry_release, input,
                            input_length, output, max_output, reply_length);
}

std::uint32_t SPD_get_global_policy_value_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                     std::uint32_t input_length, std::uint8_t* output,
                                                     std::uint32_t max_output, std::uint32_t* reply_length) {
  static const char kName[] = "SPD_get_global_policy_value_unmarshall()";
  if (!session->big_endian && (!rpc_native_input_is(kName, input_length, 8) || max_output < 4)) return 0;
  RpcReader reader(session, kName, input, input_length);
  std::uint32_t spd_handle = 0;
  std::uint32_t index = 0;
  if (!reader.Handle(&spd_handle) || !reader.U32(&index)) return reader.Failed(reply_length);
  // Native values go straight behind the status; big-endian ones through a 60-byte area.
  std::uint8_t area[kGlobalValueArea];
  std::uint8_t* value = reader.big_endian() ? area : output + 4;
  const std::uint32_t capacity = reader.big_endian() ? kGlobalValueArea : max_output - 4;
  std::uint32_t length = 0;
  std::uint32_t status = session->ops.f_SPD_get_global_policy_value(rpc_spd_of(spd_handle), index, value, &length,
                                                                    capacity);
  if (length > capacity) return 0;
  RpcWriter writer(session, output, max_output);
  writer.Status(status);
  if (!reader.big_endian())
    writer.Placed(length);
  else if (index <= 1 && length == 4)
    writer.U32(rpc_load32(area));
  else
    writer.Raw(area, length);
  return writer.Finish(reply_length);
}

std::uint32_t SPD_set_global_policy_value_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                     std::uint32_t input_length, std::uint8_t* output,
                                                     std::uint32_t max_output, std::uint32_t* reply_length) {
  if (!session->big_endian && input_length < 8) return 0;
  RpcReader reader(session, "SPD_set_global_policy_value_unmarshall()", input, input_length);
  std::uint32_t spd_handle = 0;
  std::uint32_t index = 0;
  if (!reader.Handle(&spd_handle) || !reader.U32(&index)) return reader.Failed(reply_length);
  std::uint8_t word[4];
  const std::uint8_t* value = word;
  std::uint32_t length = 4;
  if (reader.big_endian() && index <= 1) {
    std::uint32_t number = 0;
    if (!reader.U32(&number)) return reader.Failed(reply_length);
    rpc_store32(word, number);
  } else {
    value = reader.Rest(&length);
    if (reader.big_endian() && length > 4) return 0;
  }
  std::uint32_t status = session->ops.f_SPD_set_global_policy_value(rpc_spd_of(spd_handle), index, value, length);
  // The native reply is the status whatever the maximum output says.
  RpcWriter writer(session, output, reader.big_endian() ? max_output : 4);
  writer.Status(status);
  return writer.Finish(reply_length);
}

std::uint32_t SPD_get_by_handle_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                           std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                           std::uint32_t* reply_length) {
  static const char kName[] = "SPD_get_by_handle_unmarshall()";
  if (!rpc_native_checks(session, kName, input_length, 8, max_output, kRecordReply)) return 0;
  RpcReader reader(session, kName, input, input_length);
  std::uint32_t handles[2] = {};
  if (!ReadHandles(reader, handles, 2)) return reader.Failed(reply_length);
  SPD* spd = rpc_spd_of(handles[0]);
  SPDEntry* entry = nullptr;
  std::uint32_t status = session->ops.f_SPD_get_by_handle(&entry, spd, handles[1]);
  RpcWriter writer(session, output, max_output);
  return EntryReply(session, handles[0], spd, status, entry, writer, reply_length);
}

std::uint32_t SABundle_get_by_handle_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                std::uint32_t input_length, std::uint8_t* output,
                                                std::uint32_t max_output, std::uint32_t* reply_length) {
  static const char kName[] = "SABundle_get_by_handle_unmarshall()";
  if (!rpc_native_checks(session, kName, input_length, 12, max_output, kBundleOutputMinimum)) return 0;
  RpcReader reader(session, kName, input, input_length);
  std::uint32_t handles[3] = {};
  if (!ReadHandles(reader, handles, 3)) return reader.Failed(reply_length);
  SPD* spd = rpc_spd_of(handles[0]);
  SPDEntry* entry = nullptr;
  std::uint32_t status = HoldEntry(spd, handles[1], &entry);
  SABundleEntry* bundle = nullptr;
  if (status == IPSEC_SUCCESS) status = session->ops.f_SABundle_get_by_handle(&bundle, spd, entry, handles[2]);
  SPDEntry_release(spd, entry);
  RpcWriter writer(session, output, max_output);
  return BundleReply(session, handles[0], spd, status, bundle, writer, reply_length);
}

std::uint32_t SPDEntry_reset_event_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return rpc_held_record_call(session, "SPDEntry_reset_event_unmarshall()", rpc_spd_of, SPD_entry_by_handle,
                              SPDEntry_release, session->ops.f_SPDEntry_reset_event, input, input_length, output,
                              max_output, reply_length);
}

std::uint32_t SABundleEntry_reset_event_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                   std::uint32_t input_length, std::uint8_t* output,
                                                   std::uint32_t max_output, std::uint32_t* reply_length) {
  return rpc_held_record_call(session, "SABundleEntry_reset_event_unmarshall()", rpc_spd_of, SPD_bundle_by_handle,
                              SABundleEntry_release, session->ops.f_SABundleEntry_reset_event, input, input_length,
                              output, max_output, reply_length);
}
