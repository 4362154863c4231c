// The SPD and SA-bundle calls of the control server (48 to 61), native form: policy entries and
// the SA bundles of a policy entry (insert, walk, delete, find by handle, release, re-arm the
// match event) and the SPD's two global policy values. Entries and bundles cross the wire by
// their handles, the ids of the SPD's handle tables; a record a request names is held by the
// handler while the operation runs.
#include "kvtp/rpc/rpc_session.h"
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
static_assert(kReplyImage + kSPDEntryWireSize == kReplyHandle && kReplyImage + kSABundleWireSize == kReplyHandle);
// The bundle walk and find ask for room for ten references whatever the bundle holds.
constexpr std::uint32_t kBundleOutputMinimum = 200;

Selector SelectorAt(const std::uint8_t* input) {
  Selector selector;
  os_memcpy(&selector, input + kSelectorAt, sizeof selector);
  return selector;
}

// The entry or bundle of a handle, held for the call; handle 0 holds nothing (and succeeds).
std::uint32_t HoldEntry(SPD* spd, std::uint32_t handle, SPDEntry** entry) {
  *entry = nullptr;
  return handle == 0 ? IPSEC_SUCCESS : SPD_entry_by_handle(entry, spd, handle);
}
std::uint32_t HoldBundle(SPD* spd, std::uint32_t handle, SABundleEntry** bundle) {
  *bundle = nullptr;
  return handle == 0 ? IPSEC_SUCCESS : SPD_bundle_by_handle(bundle, spd, handle);
}

// The reply of an operation that may hand out an entry (with the client's reference, counted as
// the connection's; without memory to count it, it is given back and the reply is 0xE0000003).
std::uint32_t EntryReply(Q2ControlRPCSession* session, std::uint32_t spd_handle, SPD* spd, std::uint32_t status,
                         SPDEntry* entry, std::uint8_t* output, std::uint32_t* reply_length) {
  if (ipsec_negative(status) || entry == nullptr) return rpc_native_reply(output, status, 4, reply_length);
  if (!rpc_session_hold(session, RpcHeldKind::kPolicyEntry, spd_handle, entry->handle)) {
    session->ops.f_SPDEntry_release(spd, entry);
    return rpc_native_reply(output, IPSEC_OUT_OF_MEMORY, 4, reply_length);
  }
  os_memzero(output, kRecordReply);
  SPD_copy_entry_image(spd, entry, output + kReplyImage);
  rpc_store32(output + kReplyHandle, entry->handle);
  return rpc_native_reply(output, status, kRecordReply, reply_length);
}

// The same for a bundle; a bundle whose reply does not fit the maximum output is given back and
// the request refused (0).
std::uint32_t BundleReply(Q2ControlRPCSession* session, std::uint32_t spd_handle, SPD* spd, std::uint32_t status,
                          SABundleEntry* bundle, std::uint8_t* output, std::uint32_t max_output,
                          std::uint32_t* reply_length) {
  if (ipsec_negative(status) || bundle == nullptr) return rpc_native_reply(output, status, 4, reply_length);
  const std::uint64_t references = std::uint64_t{bundle->reference_count} * sizeof(sa_index);
  const std::uint64_t size = kRecordReply + references;
  if (size > max_output) {
    session->ops.f_SABundleEntry_release(spd, bundle);
    return 0;
  }
  if (!rpc_session_hold(session, RpcHeldKind::kBundle, spd_handle, bundle->handle)) {
    session->ops.f_SABundleEntry_release(spd, bundle);
    return rpc_native_reply(output, IPSEC_OUT_OF_MEMORY, 4, reply_length);
  }
  os_memzero(output, static_cast<std::uint32_t>(size));
  SPD_copy_bundle_image(spd, bundle, output + kReplyImage);
  rpc_store32(output + kReplyHandle, bundle->handle);
  if (references != 0) os_memcpy(output + kReplyReferences, bundle->references, static_cast<std::uint32_t>(references));
  return rpc_native_reply(output, status, static_cast<std::uint32_t>(size), reply_length);
}

}  // namespace

std::uint32_t SPD_insert_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input, std::uint32_t input_length,
                                    std::uint8_t* output, std::uint32_t max_output, std::uint32_t* reply_length) {
  static const char kName[] = "SPD_insert_unmarshall()";
  if (!rpc_native_input_is(kName, input_length, kInsertInput)) return 0;
  const bool return_entry = rpc_load32(input + 4) != 0;
  if (!rpc_native_output_fits(kName, max_output, return_entry ? kRecordReply : 4)) return 0;
  const std::uint32_t spd_handle = rpc_load32(input + 0);
  SPD* spd = rpc_spd_of(spd_handle);
  SPDEntry* after = nullptr;
  std::uint32_t status = HoldEntry(spd, rpc_load32(input + 56), &after);
  if (status != IPSEC_SUCCESS) return rpc_native_reply(output, status, 4, reply_length);
  const Selector selector = SelectorAt(input);
  SPDEntry* entry = nullptr;
  status = session->ops.f_SPD_insert(spd, rpc_load32(input + 8), &selector, rpc_load32(input + 48),
                                     rpc_load32(input + 52), after, return_entry ? &entry : nullptr);
  SPDEntry_release(spd, after);
  return EntryReply(session, spd_handle, spd, status, entry, output, reply_length);
}

std::uint32_t SPD_enumerate_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                       std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                       std::uint32_t* reply_length) {
  static const char kName[] = "SPD_enumerate_unmarshall()";
  if (!rpc_native_sizes_are(kName, input_length, 12, max_output, kRecordReply))
    return 0;
  const std::uint32_t spd_handle = rpc_load32(input + 0);
  SPD* spd = rpc_spd_of(spd_handle);
  SPDEntry* previous = nullptr;
  std::uint32_t status = HoldEntry(spd, rpc_load32(input + 4), &previous);
  if (status != IPSEC_SUCCESS) return rpc_native_reply(output, status, 4, reply_length);
  SPDEntry* entry = nullptr;
  status = session->ops.f_SPD_enumerate(&entry, spd, rpc_load32(input + 8), previous);
  SPDEntry_release(spd, previous);
  return EntryReply(session, spd_handle, spd, status, entry, output, reply_length);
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
  // The input is exactly the fixed part and its n references; n is read only once the fixed part
  // is there, and the length is compared in 64 bits.
  if (input_length < kBundleInsertFixed) return 0;
  const std::uint32_t count = rpc_load32(input + 56);
  if (std::uint64_t{input_length} != kBundleInsertFixed + std::uint64_t{count} * sizeof(sa_index)) return 0;
  const bool return_bundle = rpc_load32(input + 4) != 0;
  if (return_bundle ? max_output < kRecordReply
                    : !rpc_native_output_fits("SABundle_insert_unmarshall()", max_output, 4))
    return 0;
  const std::uint32_t spd_handle = rpc_load32(input + 0);
  SPD* spd = rpc_spd_of(spd_handle);
  SPDEntry* entry = nullptr;
  SABundleEntry* after = nullptr;
  std::uint32_t status = HoldEntry(spd, rpc_load32(input + 8), &entry);
  if (status == IPSEC_SUCCESS) status = HoldBundle(spd, rpc_load32(input + 48), &after);
  SABundleEntry* bundle = nullptr;
  if (status == IPSEC_SUCCESS) {
    const Selector selector = SelectorAt(input);
    status = session->ops.f_SABundle_insert(spd, entry, &selector,
                                            reinterpret_cast<const sa_index*>(input + kBundleInsertFixed), count,
                                            rpc_load32(input + 52), after, return_bundle ? &bundle : nullptr);
  }
  SABundleEntry_release(spd, after);
  SPDEntry_release(spd, entry);
  return BundleReply(session, spd_handle, spd, status, bundle, output, max_output, reply_length);
}

std::uint32_t SABundle_enumerate_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                            std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                            std::uint32_t* reply_length) {
  static const char kName[] = "SABundle_enumerate_unmarshall()";
  if (!rpc_native_sizes_are(kName, input_length, 12, max_output, kBundleOutputMinimum))
    return 0;
  const std::uint32_t spd_handle = rpc_load32(input + 0);
  SPD* spd = rpc_spd_of(spd_handle);
  // A walk that names a previous bundle continues from it, whatever entry the request names.
  SPDEntry* entry = nullptr;
  SABundleEntry* previous = nullptr;
  const std::uint32_t previous_handle = rpc_load32(input + 8);
  std::uint32_t status = previous_handle != 0 ? HoldBundle(spd, previous_handle, &previous)
                                              : HoldEntry(spd, rpc_load32(input + 4), &entry);
  SABundleEntry* bundle = nullptr;
  if (status == IPSEC_SUCCESS) status = session->ops.f_SABundle_enumerate(&bundle, spd, entry, previous);
  SABundleEntry_release(spd, previous);
  SPDEntry_release(spd, entry);
  return BundleReply(session, spd_handle, spd, status, bundle, output, max_output, reply_length);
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
  if (!rpc_native_input_is("SPD_get_global_policy_value_unmarshall()", input_length, 8) || max_output < 4) return 0;
  SPD* spd = rpc_spd_of(rpc_load32(input + 0));
  std::uint32_t length = 0;
  std::uint32_t status =
      session->ops.f_SPD_get_global_policy_value(spd, rpc_load32(input + 4), output + 4, &length, max_output - 4);
  if (length > max_output - 4) return 0;
  return rpc_native_reply(output, status, 4 + length, reply_length);
}

std::uint32_t SPD_set_global_policy_value_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                     std::uint32_t input_length, std::uint8_t* output,
                                                     std::uint32_t /*max_output*/, std::uint32_t* reply_length) {
  if (input_length < 8) return 0;
  SPD* spd = rpc_spd_of(rpc_load32(input + 0));
  std::uint32_t status =
      session->ops.f_SPD_set_global_policy_value(spd, rpc_load32(input + 4), input + 8, input_length - 8);
  return rpc_native_reply(output, status, 4, reply_length);
}

std::uint32_t SPD_get_by_handle_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                           std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                                           std::uint32_t* reply_length) {
  static const char kName[] = "SPD_get_by_handle_unmarshall()";
  if (!rpc_native_sizes_are(kName, input_length, 8, max_output, kRecordReply))
    return 0;
  const std::uint32_t spd_handle = rpc_load32(input + 0);
  SPD* spd = rpc_spd_of(spd_handle);
  SPDEntry* entry = nullptr;
  std::uint32_t status = session->ops.f_SPD_get_by_handle(&entry, spd, rpc_load32(input + 4));
  return EntryReply(session, spd_handle, spd, status, entry, output, reply_length);
}

std::uint32_t SABundle_get_by_handle_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                std::uint32_t input_length, std::uint8_t* output,
                                                std::uint32_t max_output, std::uint32_t* reply_length) {
  static const char kName[] = "SABundle_get_by_handle_unmarshall()";
  if (!rpc_native_sizes_are(kName, input_length, 12, max_output, kBundleOutputMinimum))
    return 0;
  const std::uint32_t spd_handle = rpc_load32(input + 0);
  SPD* spd = rpc_spd_of(spd_handle);
  SPDEntry* entry = nullptr;
  std::uint32_t status = HoldEntry(spd, rpc_load32(input + 4), &entry);
  SABundleEntry* bundle = nullptr;
  if (status == IPSEC_SUCCESS)
    status = session->ops.f_SABundle_get_by_handle(&bundle, spd, entry, rpc_load32(input + 8));
  SPDEntry_release(spd, entry);
  return BundleReply(session, spd_handle, spd, status, bundle, output, max_output, reply_length);
}

std::uint32_t SPDEntry_reset_event_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                              std::uint32_t input_length, std::uint8_t* output,
                                              std::uint32_t max_output, std::uint32_t* reply_length) {
  return rpc_held_record_call("SPDEntry_reset_event_unmarshall()", rpc_spd_of, SPD_entry_by_handle, SPDEntry_release,
                              session->ops.f_SPDEntry_reset_event, input, input_length, output, max_output,
                              reply_length);
}

std::uint32_t SABundleEntry_reset_event_unmarshall(Q2ControlRPCSession* session, const std::uint8_t* input,
                                                   std::uint32_t input_length, std::uint8_t* output,
                                                   std::uint32_t max_output, std::uint32_t* reply_length) {
  return rpc_held_record_call("SABundleEntry_reset_event_unmarshall()", rpc_spd_of, SPD_bundle_by_handle,
                              SABundleEntry_release, session->ops.f_SABundleEntry_reset_event, input, input_length,
                              output, max_output, reply_length);
}
