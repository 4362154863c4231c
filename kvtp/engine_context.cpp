// Engine contexts: module state, building and re-use, unlinking and freeing, the IP information,
// the tick, and the engine operations of the control server.
#include "kvtp/engine_context.h"

#include <atomic>
#include <cstddef>
#include <cstring>

#include "kvtp/road/crypto_glue.h"
#include "kvtp/db/handle_table.h"
#include "kvtp/road/packet_fifo.h"
#include "kvtp/road/packet_road.h"
#include "mlib/mstring.h"

namespace {

// Bytes asked of PacketFifo_create for the one message queue that all contexts share.
constexpr std::uint32_t kMessageQueueBytes = 65536;
// The stack side has this fixed time; the FragmentTimeout of the configuration reaches only the
// adapter-side reassembly.
constexpr std::uint32_t kStackFragmentTimeout = 50;
constexpr std::uint32_t kMinimumMtu = 576;
// Compared with the first five bytes of an adapter's MAC, so the last byte is free:
// 00:02:00:00:00:07 matches, 00:02:00:00:01:07 does not.
const std::uint8_t kVirtualMacPrefix[5] = {0x00, 0x02, 0x00, 0x00, 0x00};

// The active list as an array, for readers without the engine-list lock.
struct ActiveCopy {
  std::uint32_t count;
  // Declared with one element but allocated for the real number, so sizeof(ActiveCopy) says
  // nothing about the size of a copy.
  IPSecEngineContext* contexts[1];  // count of them
};

// Module state: the engine-list lock guards both lists, the message queue and the handle table.
struct EngineModule {
  // Taken before a context's own lock wherever both are held. Taking them the other way round
  // could deadlock with initialization or enumeration.
  os_spinlock lock;
  IPSecEngineContext* active;
  // Contexts whose adapter has gone, kept with their policies, components and handles until an
  // adapter of the same name returns. Both lists chain through the same next field, so a context
  // can be on only one of them.
  IPSecEngineContext* spare;
  PacketFifo* messages;
  HandleTable handles;  // wire handles of the contexts and their sub-contexts
  // Remade under the lock whenever the active list changes; an old copy is freed once the
  // readers that may hold it have left. Null when no copy could be made: readers then walk the
  // list under the lock.
  ActiveCopy* active_copy;
  // Readers enter this domain before they load active_copy, and PublishActive waits on it before
  // it frees the copy it replaced.
  os_read_domain readers;
};
EngineModule g_module;

// Starting values only: IPSecEngine_initialize lays the module-wide key over them and then the
// adapter's own key.
const EngineConfiguration kDefaults = {
    1000,     // FragmentTimeout
    0,        // LowerMaximumTransferUnitShrink
    1200000,  // ARPTimeout
    100,      // ARPRequestTimeout
    3,        // ARPRequestRetry
    20,       // MaxAuditEntries
    20,       // MaxEventEntries
};

// Reads each value of the configuration that the key holds (4 bytes each).
void ReadConfigurationKey(const char* subKey, EngineConfiguration& configuration) {
  os_registry_key key = nullptr;
  // A key that does not open is no error: the configuration keeps what it had.
  if (os_registry_open_key(&key, subKey) != IPSEC_SUCCESS) return;
  struct Value {
    const char* name;
    std::uint32_t* field;
  } values[] = {
      {"FragmentTimeout", &configuration.fragment_timeout},
      {"LowerMaximumTransferUnitShrink", &configuration.lower_mtu_shrink},
      {"ARPTimeout", &configuration.arp_timeout},
      {"ARPRequestTimeout", &configuration.arp_request_timeout},
      {"ARPRequestRetry", &configuration.arp_request_retry},
      {"MaxAuditEntries", &configuration.max_audit_entries},
      {"MaxEventEntries", &configuration.max_event_entries},
  };
  for (const Value& value : values) {
    // Read into a local first, so that a missing value or a failed read leaves the earlier setting
    // in place.
    std::uint32_t read = 0;
    if (os_registry_read_value(key, value.name, &read, sizeof read) == IPSEC_SUCCESS) *value.field = read;
  }
  os_registry_close_key(key);
}

// Clears the block and puts the reset marker in its leading bytes. RefreshAdapterId asks the
// adapter only for a block whose first byte is 0, so the content left here decides whether the
// next enumeration queries it.
void ResetAdapterIdBlock(std::uint8_t* block) {
  os_memzero(block, kAdapterIdBlockSize);
  std::uint32_t reset = kAdapterIdBlockReset;
  os_memcpy(block, &reset, sizeof reset);
}

// Unlinks a context from a list; true when it was there. Under the engine-list lock.
bool Unlink(IPSecEngineContext*& head, IPSecEngineContext* context) {
  // Walks the links rather than the contexts, so removing the head needs no case of its own: link
  // then points at the list head itself.
  for (IPSecEngineContext** link = &head; *link != nullptr; link = &(*link)->next) {
    if (*link == context) {
      *link = context->next;
      // The removed context no longer leads anywhere, so a caller that is walking the list must
      // stop after this or have saved the next pointer.
      context->next = nullptr;
      return true;
    }
  }
  return false;
}

// Publishes a copy of the active list. Under the engine-list lock; on return no reader holds a
// context that has left the list.
void PublishActive() {
  // Counting and filling are two walks; they agree because the caller holds the lock throughout.
  std::uint32_t count = 0;
  for (IPSecEngineContext* context = g_module.active; context != nullptr; context = context->next) ++count;
  // One slot more than needed, so an empty list still gets a real copy with count 0. That differs
  // from a null copy, which sends readers to the locked walk.
  auto* made = static_cast<ActiveCopy*>(
      os_malloc(static_cast<std::uint32_t>(offsetof(ActiveCopy, contexts) + sizeof(IPSecEngineContext*) * (count + 1))));
  if (made != nullptr) {
    made->count = 0;
    for (IPSecEngineContext* context = g_module.active; context != nullptr; context = context->next)
      made->contexts[made->count++] = context;
  }
  // The new copy, or null after a failed allocation, must be visible before the wait begins: a
  // reader that enters later then cannot pick up the old one.
  ActiveCopy* old = std::atomic_ref<ActiveCopy*>(g_module.active_copy).exchange(made, std::memory_order_acq_rel);
  // This waits while the engine-list lock is held, so code inside a read section must never wait
  // for that lock. The wait also happens when there is no old copy, because callers rely on it
  // before they let an adapter go.
  os_read_synchronize(&g_module.readers);
  if (old != nullptr) os_free(old);
}

// Compares addresses only and never reads through context, so the pointer asked about may belong
// to a context that has left the list. Needs the engine-list lock.
bool OnList(const IPSecEngineContext* head, const IPSecEngineContext* context) {
  for (; head != nullptr; head = head->next)
    if (head == context) return true;
  return false;
}

// Destroys the components of a context in the reverse order of their making (null ones skipped).
void DestroyComponents(IPSecEngineContext* context) {
  // The order follows the dependencies set up in CreateComponents: the SAD was given the crypto
  // library, the audit engine and the event engine, and the audit engine was given the event
  // engine, so each user goes before what it uses.
  IPFixup_destroy_chain(context->fixup);
  if (context->spd != nullptr) SPD_destroy(context->spd);
  if (context->sad != nullptr) SAD_destroy(context->sad);
  AuditEngine_destroy(context->audit);
  EventEngine_destroy(context->events);
  if (context->crypto != nullptr) crypto_lib_free(context->crypto);
  ARP_destroy(context->arp);
  IPFrag_destroy(context->stack_fragments);
  IPFrag_destroy(context->adapter_fragments);
}

// Gives every wire handle of a context a slot of the module's table; false without memory (the
// handles given so far are released by ReleaseHandles). Chunks of the table are made outside the
// engine-list lock.
bool AssignHandles(IPSecEngineContext* context) {
  for (std::uint32_t kind = 0; kind < kEngineHandleKinds; ++kind) {
    EngineHandleRecord& record = context->handles[kind];
    // The table keeps the address of this record, which lies inside the context, so a context must
    // not be moved or copied to another address while it has handles.
    record.context = context;
    record.kind = static_cast<EngineHandleKind>(kind);
    os_spinlock_acquire(&g_module.lock);
    // Room is tested again after each chunk is added, because the lock was dropped meanwhile and
    // other contexts may have taken slots. The loop ends with the lock held and a slot free, so
    // the assignment below belongs to the same locked stretch.
    while (!handle_table_has_room(&g_module.handles)) {
      bool can_grow = handle_table_can_grow(&g_module.handles);
      os_spinlock_release(&g_module.lock);
      HandleChunk* chunk = can_grow ? handle_chunk_make() : nullptr;
      if (chunk == nullptr) return false;
      os_spinlock_acquire(&g_module.lock);
      handle_table_add_chunk(&g_module.handles, chunk);
    }
    record.handle = handle_assign(&g_module.handles, &record);
    os_spinlock_release(&g_module.lock);
  }
  return true;
}

// Works on a half-filled set as well: 0 means no handle, and a zeroed context starts with 0
// throughout. Setting 0 again makes a second call do nothing. It takes the engine-list lock
// itself, so the caller must not hold it.
void ReleaseHandles(IPSecEngineContext* context) {
  os_spinlock_acquire(&g_module.lock);
  for (EngineHandleRecord& record : context->handles) {
    if (record.handle != 0) handle_release(&g_module.handles, record.handle);
    record.handle = 0;
  }
  os_spinlock_release(&g_module.lock);
}

// Frees a context that is on no list any more.
void FreeUnlinked(IPSecEngineContext* context) {
  // Handles go first, so that no wire handle resolves to the context while its components are
  // being destroyed.
  ReleaseHandles(context);
  os_spinlock_free(&context->lock);
  os_spinlock_free(&context->virtual_lock);
  DestroyComponents(context);
  // IPSecEngine_context_ok tests this tag, so it is withdrawn before the memory is given back.
  context->tag = 0;
  os_free(context);
}

// Makes the components in dependency order and stops at the first failure, leaving those already
// made in the context for the caller to destroy with DestroyComponents. The context must be zeroed
// beforehand, with adapter_info and virtual_state already filled in, since both are read here.
std::uint32_t CreateComponents(IPSecEngineContext* context, const EngineConfiguration& configuration,
                               std::uint32_t adapter_mtu, std::uint32_t arp_flag) {
  std::uint32_t frame_size = context->adapter_info.frame_size;
  // The two fragment components mirror each other. This one passes packets down and continues
  // inbound, with the configured timeout and the shrunk MTU; the stack one passes packets up and
  // continues outbound, with the fixed timeout and the full frame size.
  std::uint32_t status = IPFrag_create(&context->adapter_fragments, configuration.fragment_timeout, adapter_mtu, 1,
                                       IPSecEngine_pass_down, IPSecEngine_inbound_continue,
                                       IPSecEngine_complete_to_stack, IPSecEngine_complete_to_adapter,
                                       IPSecEngine_reassembly_timeout_to_adapter, context);
  if (status != IPSEC_SUCCESS) return status;
  status = IPFrag_create(&context->stack_fragments, kStackFragmentTimeout, frame_size, 0, IPSecEngine_pass_up,
                         IPSecEngine_outbound_continue, IPSecEngine_complete_to_adapter,
                         IPSecEngine_complete_to_stack, IPSecEngine_reassembly_timeout_to_stack, context);
  if (status != IPSEC_SUCCESS) return status;
  bool isVirtual = context->virtual_state != 0;
  // A virtual context gets the flags 1 and 0 whatever arp_flag says; any other gets arp_flag in
  // both places.
  status = ARP_create(&context->arp, configuration.arp_timeout, configuration.arp_request_timeout,
                      configuration.arp_request_retry, context, isVirtual ? 1 : arp_flag, isVirtual ? 0 : arp_flag);
  if (status != IPSEC_SUCCESS) return status;
  status = crypto_lib_initialize(&context->crypto);
  if (status != IPSEC_SUCCESS) return status;
  std::uint64_t now = os_get_time();
  std::uint8_t seed[sizeof now];
  os_memcpy(seed, &now, sizeof now);
  status = crypto_lib_random_seed(context->crypto, seed, sizeof seed);
  if (status != IPSEC_SUCCESS) return status;
  status = EventEngine_create(&context->events, configuration.max_event_entries);
  if (status != IPSEC_SUCCESS) return status;
  // The audit engine takes the event engine made just above, and the SAD below takes both, so
  // these steps cannot change places.
  status = AuditEngine_create(&context->audit, configuration.max_audit_entries, context->events);
  if (status != IPSEC_SUCCESS) return status;
  status = SAD_create(&context->sad, context->crypto, context->audit, context->events);
  if (status != IPSEC_SUCCESS) return status;
  status = SPD_create(&context->spd);
  if (status != IPSEC_SUCCESS) return status;
  status = IPFixup_create_chain(&context->fixup, context, IPSecEngine_apply_policy, IPSecEngine_fragment_to_stack);
  if (status != IPSEC_SUCCESS) return status;
  // Every new context passes everything in both directions until policies are inserted ahead of these.
  Selector everything{};
  status = SPD_insert(context->spd, SPD_INBOUND, &everything, SPD_ACTION_BYPASS, 0, nullptr, nullptr);
  if (status != IPSEC_SUCCESS) return status;
  return SPD_insert(context->spd, SPD_OUTBOUND, &everything, SPD_ACTION_BYPASS, 0, nullptr, nullptr);
}

// Refills an adapter-id block that starts with 0 through the adapter; a failure is only logged.
// Under the engine-list lock, so the adapter cannot go meanwhile (its context leaves the active
// list under that lock before the adapter is freed).
void RefreshAdapterId(IPSecEngineContext* context, const char* caller) {
  // The block and the IP information are copied out so that the call into the adapter runs without
  // the context's lock; the engine-list lock stays held by the caller.
  std::uint8_t block[kAdapterIdBlockSize];
  os_spinlock_acquire(&context->lock);
  os_memcpy(block, context->adapter_info.adapter_id_block, sizeof block);
  IPSecEngineIPInfo ip_info = context->ip_info;
  os_spinlock_release(&context->lock);
  // A block whose first byte is not 0 is left alone, so the adapter is not asked again at each
  // enumeration. A context on the spare list has a null adapter and is skipped too.
  if (!os_bytes_equal(block, 0, 1) || context->adapter == nullptr || context->get_adapter_id == nullptr) return;
  NDIS_STATUS status =
      context->get_adapter_id(context->adapter, context->adapter_info.mac, &ip_info, block, kAdapterIdBlockSize);
  if (status != NDIS_STATUS_SUCCESS) {
    os_log_printf(OS_LOG_WARNING, 0, "%s: f_get_adapter_id returned 0x%x", caller, static_cast<unsigned>(status));
    return;
  }
  os_spinlock_acquire(&context->lock);
  os_memcpy(context->adapter_info.adapter_id_block, block, sizeof block);
  // From here IPSecEngine_interface_index reports the leading four bytes of the block as known;
  // IPSecEngine_set_ip_info and re-use by a new adapter withdraw that.
  context->interface_index_known = 1;
  os_spinlock_release(&context->lock);
}

// The event starts zeroed, so data bytes beyond length are 0. The length must not exceed
// event.data, as nothing here limits it; with null data it is ignored.
void AddEvent(IPSecEngineContext* context, std::uint32_t type, const void* data, std::uint32_t length) {
  EngineEvent event{};
  event.type = type;
  if (data != nullptr) os_memcpy(event.data, data, length);
  EventEngine_add_event(context->events, &event);
}

// The statistics event of a tick: the increases of the two counters, added while they move and
// once more after they stop.
void StatisticsEvent(IPSecEngineContext* context, std::uint64_t now) {
  std::uint32_t interval = std::atomic_ref<std::uint32_t>(context->statistics_interval).load();
  // An interval of 0 turns the event off. More than the interval must have passed: with interval
  // 1000 and the last event time at 5000, a tick at 6000 does nothing and one at 6001 goes on.
  if (interval == 0 || now - context->last_interval <= interval) return;
  // This and the saved counters are plain fields used without a lock, so two ticks of one context
  // must not overlap.
  context->last_interval = now;
  std::uint64_t inbound = engine_total(context, &IPSecEngineCounters::inbound_protected_accepted);
  std::uint64_t outbound = engine_total(context, &IPSecEngineCounters::outbound_bundles_completed);
  std::uint32_t increases[2] = {0, 0};  // outbound, then inbound
  bool moved = false;
  if (inbound > context->saved_inbound_accepted) {
    increases[1] = static_cast<std::uint32_t>(inbound - context->saved_inbound_accepted);
    context->saved_inbound_accepted = inbound;
    moved = true;
  }
  if (outbound > context->saved_outbound_completed) {
    increases[0] = static_cast<std::uint32_t>(outbound - context->saved_outbound_completed);
    context->saved_outbound_completed = outbound;
    moved = true;
  }
  // With 100 saved and 130 inbound now, the event carries 30. If nothing moves in the next
  // interval, counters_moved is still 1, so one event with two zeros follows and tells the
  // receiver that traffic stopped. After that there are none until a counter rises again.
  if (moved || context->counters_moved) AddEvent(context, ENGINE_EVENT_STATISTICS, increases, sizeof increases);
  context->counters_moved = moved ? 1 : 0;
}

}  // namespace

// Calls visit for the active contexts until it returns true, from the published copy when there is
// one and otherwise under the engine-list lock. On either path visit must not take that lock: in
// the first PublishActive may hold it while waiting for this reader, in the second this thread
// holds it already.
void IPSecEngine_visit_active(EngineVisitFn visit, void* data) {
  // Must come before the load below; otherwise PublishActive could free the copy between the load
  // and the entry.
  const std::uint32_t token = os_read_enter(&g_module.readers);
  const ActiveCopy* copy = std::atomic_ref<ActiveCopy*>(g_module.active_copy).load(std::memory_order_acquire);
  if (copy != nullptr) {
    for (std::uint32_t k = 0; k < copy->count; ++k)
      if (visit(copy->contexts[k], data)) break;
    os_read_leave(&g_module.readers, token);
    return;
  }
  // The read section ends before the lock is asked for. A holder of the lock may be in
  // PublishActive, waiting for this very reader to leave.
  os_read_leave(&g_module.readers, token);
  os_spinlock_acquire(&g_module.lock);
  for (IPSecEngineContext* context = g_module.active; context != nullptr; context = context->next)
    if (visit(context, data)) break;
  os_spinlock_release(&g_module.lock);
}

// Reads the one-word mirror of ip_info instead of taking the context's lock.
// IPSecEngine_set_ip_info stores the word in a single step, so a reader sees the old information
// or the new, never an address of one with the rest of the other. This needs IPSecEngineIPInfo to
// fit in 64 bits.
IPSecEngineIPInfo IPSecEngine_ip_info_unlocked(const IPSecEngineContext* context) {
  const std::uint64_t word =
      std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(context->ip_info_word)).load(std::memory_order_acquire);
  IPSecEngineIPInfo info{};
  os_memcpy(&info, &word, sizeof info);
  return info;
}

// Moves the first active context found in state from to state to and hands it out. The list is
// searched from its head, where contexts are linked in, so the latest one comes first. With no
// match *out is null and the status is IPSEC_NOT_FOUND.
std::uint32_t IPSecEngine_claim_context_in_state(std::uint32_t from, std::uint32_t to, IPSecEngineContext** out) {
  *out = nullptr;
  std::uint32_t status = IPSEC_NOT_FOUND;
  os_spinlock_acquire(&g_module.lock);
  for (IPSecEngineContext* context = g_module.active; context != nullptr; context = context->next) {
    std::atomic_ref<std::uint32_t> state(context->virtual_state);
    // Set afresh for each context, because a failed exchange overwrites expected with the state it
    // found.
    std::uint32_t expected = from;
    // Test and change are one step, so a context cannot be claimed twice even by code that changes
    // the state without the engine-list lock.
    if (state.compare_exchange_strong(expected, to)) {
      *out = context;
      status = IPSEC_SUCCESS;
      break;
    }
  }
  os_spinlock_release(&g_module.lock);
  return status;
}

std::uint32_t IPSecEngine_interface_index(IPSecEngineContext* context, std::uint32_t* index) {
  *index = 0;
  os_spinlock_acquire(&context->lock);
  std::uint32_t known = context->interface_index_known;
  // Copied even when the index is not known, so the status must be checked first: with
  // IPSEC_NOT_INITIALISED these are just the leading bytes of a reset or cleared block.
  os_memcpy(index, context->adapter_info.adapter_id_block, sizeof *index);
  os_spinlock_release(&context->lock);
  return known != 0 ? IPSEC_SUCCESS : IPSEC_NOT_INITIALISED;
}

// Needs no lock: handles are given before a context is first linked and stay the same until it is
// freed, also while it is on the spare list. 0 stands for no handle.
std::uint32_t IPSecEngine_handle(const IPSecEngineContext* context, EngineHandleKind kind) {
  auto index = static_cast<std::uint32_t>(kind);
  if (context == nullptr || index >= kEngineHandleKinds) return 0;
  return context->handles[index].handle;
}

IPSecEngineContext* IPSecEngine_context_from_handle(std::uint32_t handle, EngineHandleKind kind) {
  if (handle == 0) return nullptr;
  os_spinlock_acquire(&g_module.lock);
  const auto* record = static_cast<const EngineHandleRecord*>(handle_resolve(&g_module.handles, handle));
  // All the handles of a context lead to records that name the same context, so the kind must
  // match as well; otherwise a handle of one sub-context would be accepted as another's.
  IPSecEngineContext* context = record != nullptr && record->kind == kind ? record->context : nullptr;
  // The lock covers the lookup alone. The pointer returned is good only until the context is
  // freed, and it may be on the spare list, since handles are released only at freeing.
  os_spinlock_release(&g_module.lock);
  return context;
}

// The order of the tests matters: the tag is read only once the memory is known to be readable.
// Contexts on the spare list pass too, as they keep their tag.
bool IPSecEngine_context_ok(const IPSecEngineContext* context) {
  return context != nullptr && os_check_read(context, sizeof *context) && context->tag == kEngineContextTag;
}

// For the two listed media, frame 1500 with shrink 100 gives 1400; with shrink 1000 the shrink is
// cut to 924 and the result is 576; frame 500 with shrink 100 stays 500.
std::uint32_t IPSecEngine_adapter_mtu(std::uint32_t medium_code, std::uint32_t frame_size, std::uint32_t shrink) {
  if (medium_code == MEDIUM_CODE_802_3 || medium_code == MEDIUM_CODE_WAN) {
    // The shrink leaves at least 576 bytes, and a frame size below 576 is kept whole.
    if (frame_size < shrink + kMinimumMtu) shrink = frame_size > kMinimumMtu ? frame_size - kMinimumMtu : 0;
  }
  // Other media have no floor: frame 1500 with shrink 1600 gives 0 here instead of wrapping round
  // in the unsigned subtraction.
  return shrink < frame_size ? frame_size - shrink : 0;
}

// Must run before any other call on the module. Zeroing gives two empty lists and no active copy,
// so visitors take the locked path until the first context is published. It is also the only
// set-up the reader domain gets here.
std::uint32_t IPSecEngine_module_initialize() {
  os_memzero(&g_module, sizeof g_module);
  os_spinlock_init(&g_module.lock);
  handle_table_init(&g_module.handles);
  // Without a queue the module runs all the same; reading it then reports 0xE0000009.
  if (PacketFifo_create(&g_module.messages, kMessageQueueBytes) != 0) g_module.messages = nullptr;
  return IPSEC_SUCCESS;
}

// Frees the spare contexts and then the shared state. Contexts on the active list are not freed,
// so they must have been unlinked before, and no other call may still be running, because the lock
// itself goes at the end.
void IPSecEngine_module_terminate() {
  os_spinlock_acquire(&g_module.lock);
  IPSecEngineContext* spare = g_module.spare;
  // The whole list is taken off at once and freed outside the lock, because FreeUnlinked takes the
  // same lock to release handles.
  g_module.spare = nullptr;
  os_spinlock_release(&g_module.lock);
  while (spare != nullptr) {
    // Saved first, since the context is gone after the next call.
    IPSecEngineContext* next = spare->next;
    FreeUnlinked(spare);
    spare = next;
  }
  os_spinlock_acquire(&g_module.lock);
  PacketFifo* messages = g_module.messages;
  g_module.messages = nullptr;
  if (messages != nullptr) PacketFifo_destroy(messages);
  // Comes after the spare contexts have given their handles back, which they do through this
  // table.
  handle_table_free(&g_module.handles);
  ActiveCopy* copy = std::atomic_ref<ActiveCopy*>(g_module.active_copy).exchange(nullptr);
  // A reader may still be walking the copy just withdrawn; it is freed only after this wait.
  os_read_synchronize(&g_module.readers);
  os_spinlock_release(&g_module.lock);
  if (copy != nullptr) os_free(copy);
  os_spinlock_free(&g_module.lock);
}

// Re-uses the spare context with the adapter's name, or builds a new one and links it. *out is
// written only on success. A new context is linked only when complete, so no other thread meets a
// half-built one.
std::uint32_t IPSecEngine_initialize(IPSecEngineContext** out, EngineSendDownFn send_down,
                                     EngineIndicateUpFn indicate_up, EngineSendCompleteFn send_complete,
                                     EngineReturnPacketFn return_packet, EngineGetAdapterIdFn get_adapter_id,
                                     InterfaceAdapterContext* adapter, std::uint32_t arp_flag, std::uint32_t wan_flag,
                                     std::uint32_t path_mtu_lifetime, const IPSecEngineAdapterInfo* adapter_info,
                                     const char* adapter_name) {
  os_log_printf(OS_LOG_TRACE, 0, "IPSecEngine_initialize: adapter=%s p_context=%p, adapter_info=%p",
                adapter_name != nullptr ? adapter_name : "NULL", static_cast<void*>(out),
                static_cast<const void*>(adapter_info));
  if (out == nullptr || adapter_info == nullptr) return IPSEC_BAD_ARGUMENT;
  // The name by which the spare list is searched, cut to its longest.
  char name[kAdapterNameMax + 1] = {};
  if (adapter_name != nullptr) CopyString(name, adapter_name);
  // Null for an adapter without a name, which can only take over a spare context that has none
  // either. Names that agree up to kAdapterNameMax characters count as the same.
  const char* key = adapter_name != nullptr ? name : nullptr;

  os_spinlock_acquire(&g_module.lock);
  for (IPSecEngineContext* spare = g_module.spare; spare != nullptr; spare = spare->next) {
    if (key == nullptr ? spare->has_name != 0 : (spare->has_name == 0 || std::strcmp(spare->adapter_name, key) != 0))
      continue;
    // This clears spare->next, which does no harm because the loop never continues after a match.
    Unlink(g_module.spare, spare);
    os_spinlock_acquire(&spare->lock);
    // Re-use renews the adapter information and the adapter pointer only. The callbacks, flags,
    // MTU, policies, IP information and handles stay as first made, and the matching arguments of
    // this call are not applied.
    spare->adapter_info = *adapter_info;
    ResetAdapterIdBlock(spare->adapter_info.adapter_id_block);
    spare->interface_index_known = 0;
    os_spinlock_release(&spare->lock);
    // Stored before PublishActive, whose release exchange makes it visible to a reader that finds
    // the context in the new copy.
    std::atomic_ref<InterfaceAdapterContext*>(spare->adapter).store(adapter, std::memory_order_relaxed);
    spare->next = g_module.active;
    g_module.active = spare;
    PublishActive();
    os_spinlock_release(&g_module.lock);
    os_log_printf(OS_LOG_INFO, 0, "Found Adapter context for re-initialize adapter %s", key != nullptr ? key : "NULL");
    *out = spare;
    return IPSEC_SUCCESS;
  }
  os_spinlock_release(&g_module.lock);

  // Later readings win: if the module-wide key sets ARPTimeout and the adapter's key sets it too,
  // the adapter's value is used. Without a name both calls read the same key.
  EngineConfiguration configuration = kDefaults;
  ReadConfigurationKey(nullptr, configuration);
  ReadConfigurationKey(key, configuration);
  std::uint32_t adapter_mtu =
      IPSecEngine_adapter_mtu(adapter_info->medium_code, adapter_info->frame_size, configuration.lower_mtu_shrink);
  os_log_printf(OS_LOG_TRACE, 0, "IPSec Engine Configuration :");
  os_log_printf(OS_LOG_TRACE, 0, "FragmentTimeout=%d LowerMaximumTransferUnit=%d",
                static_cast<int>(configuration.fragment_timeout), static_cast<int>(adapter_mtu));
  os_log_printf(OS_LOG_TRACE, 0, "ARPTimeout=%d ARPRequestTimeout=%d ARPRequestRetry=%d",
                static_cast<int>(configuration.arp_timeout), static_cast<int>(configuration.arp_request_timeout),
                static_cast<int>(configuration.arp_request_retry));
  os_log_printf(OS_LOG_TRACE, 0, "MaxAuditEntries=%d MaxEventEntries=%d",
                static_cast<int>(configuration.max_audit_entries), static_cast<int>(configuration.max_event_entries));

  auto* context = static_cast<IPSecEngineContext*>(os_malloc(sizeof(IPSecEngineContext)));
  if (context == nullptr) return IPSEC_OUT_OF_MEMORY;
  // Error handling depends on this zeroing: DestroyComponents skips null components, and
  // ReleaseHandles skips handles that are 0.
  os_memzero(context, sizeof *context);
  context->adapter = adapter;
  context->send_down = send_down;
  context->indicate_up = indicate_up;
  context->send_complete = send_complete;
  context->return_packet = return_packet;
  context->get_adapter_id = get_adapter_id;
  context->wan = wan_flag;
  context->path_mtu_lifetime = path_mtu_lifetime;
  context->engine_enabled = 1;
  CopyString(context->adapter_name, name);
  context->has_name = key != nullptr ? 1 : 0;
  context->adapter_info = *adapter_info;
  ResetAdapterIdBlock(context->adapter_info.adapter_id_block);
  // 1 when the MAC starts with the virtual prefix, otherwise 0. It must be set before
  // CreateComponents, which picks the ARP flags by it, and it makes IPSecEngine_set_parameter
  // refuse to switch the engine on or off.
  context->virtual_state = os_memcmp(adapter_info->mac, kVirtualMacPrefix, sizeof kVirtualMacPrefix) == 0 ? 1 : 0;
  os_spinlock_init(&context->lock);
  os_spinlock_init(&context->virtual_lock);

  std::uint32_t status = CreateComponents(context, configuration, adapter_mtu, arp_flag);
  if (status == IPSEC_SUCCESS && !AssignHandles(context)) status = IPSEC_OUT_OF_MEMORY;
  if (status != IPSEC_SUCCESS) {
    // The context was never linked, so it needs no unlinking or waiting for readers. Both calls
    // cope with a context that is only partly built.
    ReleaseHandles(context);
    DestroyComponents(context);
    os_spinlock_free(&context->lock);
    os_spinlock_free(&context->virtual_lock);
    os_free(context);
    return status;
  }

  // Set before linking, so that a context found on the active list already passes
  // IPSecEngine_context_ok.
  context->tag = kEngineContextTag;
  os_spinlock_acquire(&g_module.lock);
  context->next = g_module.active;
  g_module.active = context;
  PublishActive();
  os_spinlock_release(&g_module.lock);
  *out = context;
  return IPSEC_SUCCESS;
}

void IPSecEngine_unlink_context(IPSecEngineContext* context) {
  // Held fragments and packets waiting for ARP are the adapter's driver's: they go back while
  // the adapter is still there.
  IPFrag_flush(context->adapter_fragments);
  IPFrag_flush(context->stack_fragments);
  ARP_flush(context->arp);
  os_spinlock_acquire(&g_module.lock);
  // A context that is not active is left where it is, so a second call only repeats the flushes.
  if (Unlink(g_module.active, context)) {
    // Cleared under the engine-list lock, which RefreshAdapterId's callers hold during their call
    // into the adapter. Together with the wait in PublishActive, this means that on return neither
    // a refresh nor a visitor of the active list is still using the context through it, and the
    // caller may free the adapter.
    std::atomic_ref<InterfaceAdapterContext*>(context->adapter).store(nullptr, std::memory_order_relaxed);
    context->next = g_module.spare;
    g_module.spare = context;
    PublishActive();
  }
  os_spinlock_release(&g_module.lock);
}

// The context must have left the active list through IPSecEngine_unlink_context, since only the
// spare list is searched here. Being on neither list is fine, as Unlink then changes nothing.
void IPSecEngine_free_context(IPSecEngineContext* context) {
  if (!IPSecEngine_context_ok(context)) return;
  os_spinlock_acquire(&g_module.lock);
  Unlink(g_module.spare, context);
  // Given back before FreeUnlinked, which takes it again to release the handles.
  os_spinlock_release(&g_module.lock);
  FreeUnlinked(context);
}

// Stores or clears the address of a context, then tells ARP and the event engine, but only when
// something changed. Even an unchanged address makes the interface index unknown and renews the
// adapter-id block.
std::uint32_t IPSecEngine_set_ip_info(IPSecEngineContext* context, const IPSecEngineIPInfo* ip_info) {
  if (!IPSecEngine_context_ok(context)) return IPSEC_BAD_ARGUMENT;
  const std::uint8_t* mac = context->adapter_info.mac;
  bool none = ip_info == nullptr || os_bytes_equal(ip_info->address, 0, 4) || os_bytes_equal(ip_info->address, 0xFF, 4);

  os_spinlock_acquire(&context->lock);
  IPSecEngineIPInfo stored = context->ip_info;
  context->interface_index_known = 0;
  if (none) {
    ResetAdapterIdBlock(context->adapter_info.adapter_id_block);
    // Clearing what is already clear stops here, so repeated calls neither reset ARP nor add
    // another removal event.
    if (os_bytes_equal(&stored, 0, sizeof stored)) {
      os_spinlock_release(&context->lock);
      return IPSEC_SUCCESS;
    }
    os_memzero(&context->ip_info, sizeof context->ip_info);
    // The word is changed under the same lock as ip_info, so that locked and unlocked readers are
    // given the same address.
    std::atomic_ref<std::uint64_t>(context->ip_info_word).store(0, std::memory_order_release);
  } else {
    os_memzero(context->adapter_info.adapter_id_block, kAdapterIdBlockSize);  // the next enumeration refills it
    if (os_memcmp(&stored, ip_info, sizeof stored) == 0) {
      os_spinlock_release(&context->lock);
      return IPSEC_SUCCESS;
    }
    context->ip_info = *ip_info;
    // Zeroed first, so any bytes that the structure does not fill have a fixed value.
    std::uint64_t word = 0;
    os_memcpy(&word, ip_info, sizeof *ip_info);
    std::atomic_ref<std::uint64_t>(context->ip_info_word).store(word, std::memory_order_release);
  }
  // ARP_reset and the event come after the context's lock is released, so neither runs inside it.
  os_spinlock_release(&context->lock);

  if (none) {
    os_log_printf(OS_LOG_TRACE, 0, "Reset IP Info for adapter %02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2],
                  mac[3], mac[4], mac[5]);
    ARP_reset(context->arp, nullptr);
    AddEvent(context, ENGINE_EVENT_ADDRESS_REMOVED, nullptr, 0);
  } else {
    const std::uint8_t* address = ip_info->address;
    os_log_printf(OS_LOG_TRACE, 0, "Set new IP Info for adapter %02X:%02X:%02X:%02X:%02X:%02X ip=%d.%d.%d.%d",
                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5], address[0], address[1], address[2], address[3]);
    ARP_reset(context->arp, ip_info);
    AddEvent(context, ENGINE_EVENT_ADDRESS_SET, ip_info, sizeof *ip_info);
  }
  return IPSEC_SUCCESS;
}

// Runs each part even when an earlier one failed, and returns the first failure. If ARP_tick and
// SAD_tick both fail, the ARP status is returned and SPD_age has still run.
std::uint32_t IPSecEngine_tick(IPSecEngineContext* context, std::uint64_t now) {
  StatisticsEvent(context, now);
  std::uint32_t first = IPSEC_SUCCESS;
  auto keep = [&first](std::uint32_t status) {
    if (first == IPSEC_SUCCESS && status != IPSEC_SUCCESS) first = status;
  };
  keep(ARP_tick(context->arp, now));
  IPFixup_tick(context->fixup, now);
  keep(IPFrag_tick(context->adapter_fragments, now));
  keep(IPFrag_tick(context->stack_fragments, now));
  keep(SAD_tick(context->sad, now));
  keep(SPD_age(context->spd, now));
  return first;
}

// Start with a null previous, then pass the context returned last. IPSEC_NOT_FOUND means the end
// of the list, and also that previous has left the active list, in which case the enumeration has
// to start again. Contexts linked during a walk go to the head and are not seen by it.
std::uint32_t IPSecEngine_enumerate_contexts(void* /*session*/, IPSecEngineContext** out, IPSecEngineIPInfo* ip_info,
                                             IPSecEngineAdapterInfo* adapter_info, IPSecEngineContext* previous) {
  if (out == nullptr) return IPSEC_BAD_ARGUMENT;
  *out = nullptr;
  // The walk runs under the engine-list lock: a context that moves to the spare list meanwhile
  // must not lead the walk into that list.
  os_spinlock_acquire(&g_module.lock);
  IPSecEngineContext* context = nullptr;
  if (previous == nullptr)
    context = g_module.active;
  else if (OnList(g_module.active, previous))
    context = previous->next;
  if (context == nullptr) {
    os_spinlock_release(&g_module.lock);
    return IPSEC_NOT_FOUND;
  }
  // Done before the copies below, so that adapter_info carries the refilled block. It needs the
  // engine-list lock, which is held since the lookup.
  RefreshAdapterId(context, "IPSecEngine_enumerate_contexts");
  // Both structures are copied in one locked stretch, so they belong to the same moment.
  os_spinlock_acquire(&context->lock);
  if (ip_info != nullptr) *ip_info = context->ip_info;
  if (adapter_info != nullptr) *adapter_info = context->adapter_info;
  os_spinlock_release(&context->lock);
  os_spinlock_release(&g_module.lock);
  *out = context;
  return IPSEC_SUCCESS;
}

// Any output may be null when it is not wanted. The context keeps ownership: the pointers are good
// until it is freed and must not be destroyed by the caller.
std::uint32_t IPSecEngine_get_sub_contexts(IPSecEngineContext* context, SAD** sad, SPD** spd, AuditEngine** audit,
                                           IPFixupChain** fixup, EventEngine** events) {
  if (!IPSecEngine_context_ok(context)) return IPSEC_BAD_ARGUMENT;
  if (sad != nullptr) *sad = context->sad;
  if (spd != nullptr) *spd = context->spd;
  if (audit != nullptr) *audit = context->audit;
  if (fixup != nullptr) *fixup = context->fixup;
  if (events != nullptr) *events = context->events;
  return IPSEC_SUCCESS;
}

std::uint32_t IPSecEngine_get_version(void* /*session*/, IPSecEngineVersion* version) {
  if (version == nullptr) return IPSEC_BAD_ARGUMENT;
  // Cleared first, so bytes that are not set below go out as 0.
  os_memzero(version, sizeof *version);
  version->major = 3;
  version->minor = 2;
  version->build = 193;
  CopyString(version->date, "Feb 22 2006 18:35:52");
  return IPSEC_SUCCESS;
}

// Writes one entry per algorithm: four 32-bit words (class, transform, identifier, name length),
// then the name without a terminator. *used gets the full size even when the buffer is too small,
// so the caller can come back with enough room.
std::uint32_t IPSecEngine_get_capabilites(void* /*session*/, std::uint8_t* buffer, std::uint32_t length,
                                          std::uint32_t* used) {
  if (used == nullptr || !os_check_write(used, sizeof *used) || (length != 0 && buffer == nullptr) ||
      !os_check_write(buffer, length))
    return IPSEC_BAD_ARGUMENT;
  std::uint32_t count = 0;
  const AlgorithmDescriptor* catalogue = crypto_algorithm_catalogue(&count);
  std::uint32_t needed = 0;
  bool fits = true;  // entries go back to back: once one does not fit, none after it is written
  // Copies bytes rather than storing words, because entries are not aligned: after a name of 3
  // characters the next entry starts at offset 19.
  auto put = [&](const void* bytes, std::uint32_t size, std::uint32_t at) { os_memcpy(buffer + at, bytes, size); };
  for (std::uint32_t i = 0; i < count; ++i) {
    auto name_length = static_cast<std::uint32_t>(std::strlen(catalogue[i].name));
    std::uint32_t entry = 16 + name_length;
    fits = fits && needed + entry <= length;
    if (fits) {
      std::uint32_t words[4] = {catalogue[i].algorithm_class, catalogue[i].transform, catalogue[i].identifier,
                                name_length};
      put(words, sizeof words, needed);
      put(catalogue[i].name, name_length, needed + 16);
    }
    // Counted whether or not the entry was written. Names of 3 and 4 characters need 19 + 20 + 4 =
    // 43 bytes; a buffer of 40 gets both entries but no terminator, and the call returns
    // IPSEC_BUFFER_TOO_SMALL with 43.
    needed += entry;
  }
  // A zero word where the class of a further entry would stand ends the list.
  std::uint32_t terminator = 0;
  fits = fits && needed + 4 <= length;
  if (fits) put(&terminator, 4, needed);
  needed += 4;
  *used = needed;
  return fits ? IPSEC_SUCCESS : IPSEC_BUFFER_TOO_SMALL;
}

std::uint32_t IPSecEngine_get_current_info(IPSecEngineContext* context, IPSecEngineIPInfo* ip_info) {
  if (!IPSecEngine_context_ok(context) || ip_info == nullptr || !os_check_write(ip_info, sizeof *ip_info))
    return IPSEC_BAD_ARGUMENT;
  // RefreshAdapterId needs this lock to keep the adapter in place. The refresh changes the
  // adapter-id block, not the IP information copied afterwards.
  os_spinlock_acquire(&g_module.lock);
  RefreshAdapterId(context, "IPSecEngine_get_current_info");
  os_spinlock_release(&g_module.lock);
  os_spinlock_acquire(&context->lock);
  *ip_info = context->ip_info;
  os_spinlock_release(&context->lock);
  return IPSEC_SUCCESS;
}

std::uint32_t IPSecEngine_get_statistics(IPSecEngineContext* context, IPSecEngineStatistics* statistics) {
  if (!IPSecEngine_context_ok(context) || statistics == nullptr) return IPSEC_BAD_ARGUMENT;
  // The figures are gathered in a separate block and copied out at the end, so a failed call
  // leaves the caller's structure untouched.
  auto* snapshot = static_cast<IPSecEngineStatistics*>(os_malloc(sizeof(IPSecEngineStatistics)));
  if (snapshot == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(snapshot, sizeof *snapshot);
  // Each counter is the sum of its shards, each read whole; the block as a whole is not one instant.
  auto* to = reinterpret_cast<std::uint8_t*>(&snapshot->counters);
  for (std::size_t at = 0; at < sizeof(IPSecEngineCounters);) {
    // Counters from hard_byte_events up to udp_esp_sent are 32 bits wide and the others 64, and
    // the step follows the width. A new 32-bit counter must go inside this range: elsewhere it
    // would be read together with its neighbour as one 64-bit value.
    if (at >= offsetof(IPSecEngineCounters, hard_byte_events) && at < offsetof(IPSecEngineCounters, udp_esp_sent)) {
      std::uint32_t value = 0;
      for (EngineCounterShard& shard : context->counter_shards)
        value += engine_read(*reinterpret_cast<std::uint32_t*>(reinterpret_cast<std::uint8_t*>(&shard.counters) + at));
      os_memcpy(to + at, &value, sizeof value);
      at += sizeof value;
    } else {
      std::uint64_t value = 0;
      for (EngineCounterShard& shard : context->counter_shards)
        value += engine_read(*reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::uint8_t*>(&shard.counters) + at));
      os_memcpy(to + at, &value, sizeof value);
      at += sizeof value;
    }
  }
  ARP_get_statistics(context->arp, &snapshot->arp);
  IPFrag_get_statistics(context->stack_fragments, &snapshot->stack_fragments);
  IPFrag_get_statistics(context->adapter_fragments, &snapshot->adapter_fragments);
  IPFixup_get_statistics(context->fixup, &snapshot->fixup);
  AuditEngine_get_statistics(context->audit, &snapshot->audit);
  SPD_get_statistics(context->spd, &snapshot->spd);
  SAD_get_statistics(context->sad, &snapshot->sad);
  EventEngine_get_statistics(context->events, &snapshot->events);
  snapshot->time = os_get_time();
  os_memcpy(statistics, snapshot, sizeof *statistics);
  os_free(snapshot);
  return IPSEC_SUCCESS;
}

// Types 0 and 3 are single words, 1 is the IP information and 2 the statistics. The capacity may
// be larger than needed. *length becomes the size only on success or when the buffer is missing or
// too small; an unknown type leaves it 0, which tells the two IPSEC_BAD_ARGUMENT cases apart.
std::uint32_t IPSecEngine_get_parameter(IPSecEngineContext* context, std::uint32_t type, void* value,
                                        std::uint32_t* length, std::uint32_t capacity) {
  if (!IPSecEngine_context_ok(context) || length == nullptr) return IPSEC_BAD_ARGUMENT;
  *length = 0;
  std::uint32_t needed = 0;
  switch (type) {
    case 0:
    case 3:
      needed = 4;
      break;
    case 1:
      needed = sizeof(IPSecEngineIPInfo);
      break;
    case 2:
      needed = sizeof(IPSecEngineStatistics);
      break;
    default:
      return IPSEC_BAD_ARGUMENT;
  }
  if (capacity < needed || value == nullptr) {
    *length = needed;
    return IPSEC_BAD_ARGUMENT;
  }
  std::uint32_t status = IPSEC_SUCCESS;
  if (type == 0 || type == 3) {
    std::uint32_t word = std::atomic_ref<std::uint32_t>(type == 0 ? context->engine_enabled
                                                                  : context->statistics_interval)
                             .load();
    os_memcpy(value, &word, sizeof word);
  } else if (type == 1) {
    IPSecEngineIPInfo ip_info;
    status = IPSecEngine_get_current_info(context, &ip_info);
    if (status == IPSEC_SUCCESS) os_memcpy(value, &ip_info, sizeof ip_info);
  } else {
    status = IPSecEngine_get_statistics(context, static_cast<IPSecEngineStatistics*>(value));
  }
  if (status == IPSEC_SUCCESS) *length = needed;
  return status;
}

// Only types 0 and 3 can be set, each with exactly 4 bytes. Type 0 is refused with
// IPSEC_BAD_ARGUMENT while virtual_state is not 0. A new statistics interval counts from the next
// tick, and 0 stops the events.
std::uint32_t IPSecEngine_set_parameter(IPSecEngineContext* context, std::uint32_t type, const void* value,
                                        std::uint32_t length) {
  if (!IPSecEngine_context_ok(context) || value == nullptr || length != 4) return IPSEC_BAD_ARGUMENT;
  std::uint32_t word;
  os_memcpy(&word, value, sizeof word);
  if (type == 0 && std::atomic_ref<std::uint32_t>(context->virtual_state).load() == 0) {
    std::atomic_ref<std::uint32_t>(context->engine_enabled).store(word);
    return IPSEC_SUCCESS;
  }
  if (type == 3) {
    std::atomic_ref<std::uint32_t>(context->statistics_interval).store(word);
    return IPSEC_SUCCESS;
  }
  return IPSEC_BAD_ARGUMENT;
}

std::uint32_t IPSecEngine_read_message(void* value, std::uint32_t capacity, std::uint32_t* length) {
  *length = 0;
  os_spinlock_acquire(&g_module.lock);
  std::uint32_t status = IPSEC_NOT_INITIALISED;
  if (g_module.messages != nullptr) {
    std::uint32_t record_length = 0;
    const std::uint8_t* record = PacketFifo_get(g_module.messages, &record_length);
    if (record == nullptr) {
      status = IPSEC_NOT_FOUND;
    } else {
      // A record of 100 bytes with a capacity of 64 gives 64 bytes and IPSEC_SUCCESS: *length is
      // the number copied, not the record's size. The copy is made under the lock because record
      // points at memory obtained from the queue.
      std::uint32_t copied = record_length < capacity ? record_length : capacity;
      if (copied != 0 && value != nullptr) os_memcpy(value, record, copied);
      *length = copied;
      status = IPSEC_SUCCESS;
    }
  }
  os_spinlock_release(&g_module.lock);
  return status;
}

// Type 0 takes a record from the message queue, 1 reads the log level and 3 the reserved word.
// None of them belongs to a context.
std::uint32_t IPSec_get_parameter(void* /*session*/, std::uint32_t type, void* value, std::uint32_t* length,
                                  std::uint32_t capacity) {
  if (length == nullptr) return IPSEC_BAD_ARGUMENT;
  *length = 0;
  if (type == 0) return IPSecEngine_read_message(value, capacity, length);
  if (type != 1 && type != 3) return IPSEC_BAD_ARGUMENT;
  // The capacity must be exactly 4 here, whereas IPSecEngine_get_parameter also accepts more.
  // *length then tells the size to use.
  if (capacity != 4 || value == nullptr) {
    *length = 4;
    return IPSEC_BAD_ARGUMENT;
  }
  std::uint32_t word = type == 1 ? os_get_log_level() : os_reserved_get();
  os_memcpy(value, &word, sizeof word);
  *length = 4;
  return IPSEC_SUCCESS;
}

// Takes the two word types of IPSec_get_parameter; type 0, the message queue, can only be read.
// The values hold for the whole module, not for one session.
std::uint32_t IPSec_set_parameter(void* /*session*/, std::uint32_t type, const void* value, std::uint32_t length) {
  if ((type != 1 && type != 3) || length != 4 || value == nullptr) return IPSEC_BAD_ARGUMENT;
  std::uint32_t word;
  os_memcpy(&word, value, sizeof word);
  if (type == 1)
    os_set_log_level(word);
  else
    os_reserved_set(word);
  return IPSEC_SUCCESS;
}
