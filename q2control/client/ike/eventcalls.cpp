// The IKE service's event, audit, callback, version and parameter calls of the engine control.
#include <cstring>
#include <map>
#include <mutex>

#include "q2control/client/ike/clientaccess.h"
#include "q2control/client/ike/ikecall_common.h"

namespace q2control {

using namespace ikecall;

namespace {

// Carries the event, audit, version and parameter requests of a client context to the engine and
// runs the callbacks registered on contexts and engine handles. A request checks its handle and
// its out-parameters, goes through Exchange, and has its reply judged before anything is copied
// out. A registration is kept in a slot map keyed by the record, while the dispatcher is given
// only a trampoline and the record's address. When the dispatcher fires, the trampoline looks the
// slot up again and calls what it holds at that moment. The three slot maps share one lock.
constexpr std::uint32_t kCallAuditFetchNext = 16;
constexpr std::uint32_t kCallGetVersion = 67;
constexpr std::uint32_t kCallEventGetNext = 80;
constexpr std::uint32_t kCallEventSetMask = 82;
constexpr std::uint32_t kCallGetParameter = 144;

// A version reply has its data right after the 4-byte status, so 4 + 36 = 40 bytes.
constexpr std::uint32_t kVersionReply = 4 + sizeof(IPSecEngineVersion);
// 8 + 96 = 104 bytes, the larger of the two queue replies (an event's is 8 + 48 = 56), so one
// buffer of this size serves both in NextRecord.
constexpr std::uint32_t kAuditReply = kReplyCopyAt + sizeof(AuditRecord);
// Parameter replies up to this size need no allocation: a caller's size of 252 still fits (252 + 4
// = 256), 253 goes to the heap.
constexpr std::uint32_t kParameterStackReply = 256;

// The registration slots of the contexts and engine handles: the control client's records have no
// room for them, so they are kept here, keyed by the record. A slot whose callback is cleared is
// forgotten; it then reads as a fresh one (all zero).
template <typename Callback>
struct Registration {
  Callback callback = nullptr;
  void* user_data = nullptr;
  std::uint32_t value = 0;  // the value of a context's, the flag of an engine handle's
};
template <typename Callback>
using Slots = std::map<const void*, Registration<Callback>>;

// Held only inside ReadSlot and StoreSlot and so not while a user's callback runs; a callback may
// therefore register or clear again without blocking on it.
std::mutex g_slotLock;
Slots<IPSecCallback> g_contextSlots;
// Events and audits need separate maps because the same engine handle is the key in both.
Slots<EngineCallback> g_eventSlots;
Slots<EngineCallback> g_auditSlots;

// Returns a copy, so the caller can go on using it after the lock is released, even if another
// thread changes or erases the slot.
template <typename Callback>
Registration<Callback> ReadSlot(Slots<Callback>& slots, const void* target) {
  std::lock_guard<std::mutex> hold(g_slotLock);
  auto found = slots.find(target);
  return found != slots.end() ? found->second : Registration<Callback>{};
}

template <typename Callback>
void StoreSlot(Slots<Callback>& slots, const void* target, const Registration<Callback>& registration) {
  std::lock_guard<std::mutex> hold(g_slotLock);
  if (registration.callback == nullptr)
    slots.erase(target);
  else
    slots[target] = registration;
}

// The dispatcher hands back the target given to Register as user_data. Its own value is ignored
// (Register adds the entry with 0); the callback gets the value kept in the slot.
void IPSec_callback_trampoline(void* user_data, std::uint32_t /*value*/) {
  auto* context = static_cast<Q2ControlRPCClientContext*>(user_data);
  Registration<IPSecCallback> slot = ReadSlot(g_contextSlots, context);
  // A slot cleared before the read above comes back with a null callback, and then nothing is
  // called.
  if (slot.callback != nullptr) slot.callback(context, slot.user_data, slot.value);
}

void RunEngineSlot(Slots<EngineCallback>& slots, void* user_data) {
  auto* engine = static_cast<Q2EngineHandle*>(user_data);
  Registration<EngineCallback> slot = ReadSlot(slots, engine);
  if (slot.callback != nullptr) slot.callback(engine, slot.user_data, slot.value);
}

void EventEngine_callback_trampoline(void* user_data, std::uint32_t /*value*/) { RunEngineSlot(g_eventSlots, user_data); }
void AuditEngine_callback_trampoline(void* user_data, std::uint32_t /*value*/) { RunEngineSlot(g_auditSlots, user_data); }

// The steps shared by the three registrations, once the target has passed its first check;
// conditional is false for the context's, which has no flag.
template <typename Callback>
Q2ControlStatus Register(const char* name, void* target, std::uint32_t size, std::uint32_t tag,
                         Q2ControlRPCClientContext* context, Q2EventRegistration* key, Slots<Callback>& slots,
                         Q2EngineChangeCallback trampoline, Callback callback, void* user_data, std::uint32_t value,
                         bool conditional) {
  // Read before any change: the flag rule compares with the present owner, and the old callback
  // tells whether the dispatcher holds an entry to remove.
  Registration<Callback> current = ReadSlot(slots, target);
  if (conditional) {
    // Flag 1 lets only the party that registered change the registration; other flags do nothing.
    if (value == 1 && user_data != current.user_data) return kQ2Success;
    // With flag 0 the change goes on for any caller. Flag 1 goes on only with the user_data
    // already stored, which is null for a fresh slot. Flag 2 ends here, and a refused change still
    // returns success, so the status does not tell the caller that nothing was done.
    if (value != 0 && value != 1) return kQ2Success;
  }
  Q2CallbackDispatcher* helper = access::Dispatcher(context);
  // The old entry goes first because the new one is added under the same key.
  if (current.callback != nullptr) CallbackHelper_remove(helper, key);
  if (!CheckTagged(name, target, size, tag)) return kQ2BadHandle;
  if (!access::RpcOn(context)) {
    os_log(kLevelError, 0, "%s rpc is not on", name);
    return kQ2RpcNotOn;
  }
  // Stored before the dispatcher entry is added, so a trampoline that fires at once already finds
  // its callback. A null callback erases the slot and adds no entry, which is how a registration
  // is withdrawn.
  StoreSlot(slots, target, Registration<Callback>{callback, user_data, value});
  if (callback != nullptr) CallbackHelper_add(helper, key, trampoline, target, 0);
  return kQ2Success;
}

// A record of the event or audit queue of an engine handle (kind D, not logged as failed).
Q2ControlStatus NextRecord(const char* name, Q2EngineHandle* engine, std::uint32_t call, bool audit, void* record,
                           std::uint32_t size) {
  Q2ControlStatus status;
  // The engine is checked before the record is touched: a bad handle leaves the caller's record as
  // it was, while any later failure leaves it zeroed.
  if (!CheckEngine(name, engine, status)) return status;
  if (!CheckOut(record, size)) return kQ2BadHandle;
  const std::uint32_t queue = audit ? AuditEngineOf(engine) : EventEngineOf(engine);
  std::uint8_t reply[kAuditReply];
  std::uint32_t length = 0;
  // The capacity is that of the wanted record and not of the buffer, so an event call accepts 56
  // bytes although 104 are there.
  Q2ControlStatus transport = Exchange(ContextOf(engine), call, &queue, sizeof queue, reply, kReplyCopyAt + size, length);
  // A reply that carries only a status, such as kQ2NotFound, ends here and its status goes to the
  // caller with the record still zeroed.
  if (!JudgeData(name, transport, reply, length, kReplyCopyAt + size, kNotLogged, status)) return status;
  std::memcpy(record, reply + kReplyCopyAt, size);
  return status;
}

}  // namespace

Q2ControlStatus CallbackHelper_add(Q2CallbackDispatcher* helper, Q2EventRegistration* key,
                                   Q2EngineChangeCallback entry, void* user_data, std::uint32_t value) {
  return Q2CallbackDispatcher_add(helper, key, entry, user_data, value);
}

void CallbackHelper_remove(Q2CallbackDispatcher* helper, Q2EventRegistration* key) {
  // The helper's mutex is recursive: the look and the removal are one step for other threads.
  os_mutex_lock(&helper->mutex);
  // The list is searched by key alone, and the dispatcher's removal is called only for a key that
  // is in it; a missing key costs a warning and nothing else. The warning shows the low 32 bits of
  // the key's address.
  bool found = false;
  for (Q2CallbackEntry* entry = helper->entries; entry != nullptr && !found; entry = entry->next)
    found = entry->key == key;
  if (found)
    Q2CallbackDispatcher_remove(helper, key);
  else
    os_log(kLevelWarning, 1781, "Could not removed callback %08x from callback helper",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(key)));
  os_mutex_unlock(&helper->mutex);
}

Q2ControlStatus IPSecEngine_get_version(Q2ControlRPCClientContext* context, IPSecEngineVersion* version) {
  const char* name = "IPSecEngine_get_version()";
  // The out-parameter is checked and zeroed before the context, so a bad context also leaves a
  // zeroed version behind.
  if (!CheckOut(version, sizeof *version)) return kQ2BadHandle;
  Q2ControlStatus status;
  if (!CheckContext(name, context, status)) return status;
  std::uint8_t reply[kVersionReply];
  std::uint32_t length = 0;
  Q2ControlStatus transport = Exchange(context, kCallGetVersion, nullptr, 0, reply, sizeof reply, length);
  if (!JudgeData(name, transport, reply, length, kVersionReply, kNotLogged, status)) return status;
  std::memcpy(version, reply + 4, sizeof *version);
  // One byte longer than the field (33 for 32) and zeroed, so a date that fills its field without
  // a terminator still ends properly in the log line.
  char date[sizeof version->date + 1] = {};
  std::memcpy(date, version->date, sizeof version->date);
  os_log(kLevelInfo, 1254, "Reported Pellamor Server Engine Version %d.%d.%d Build Date %s", version->major,
         version->minor, version->build, date);
  return status;
}

Q2ControlStatus IPSec_get_parameter(Q2ControlRPCClientContext* context, std::uint32_t type, void* buffer,
                                    std::uint32_t* length, std::uint32_t size) {
  const char* name = "IPSec_get_parameter()";
  // The length is zeroed here and set again only when data is copied, so it reads 0 after every
  // failure past this point.
  if (!CheckOut(length, sizeof *length)) return kQ2BadHandle;
  // A size of 0 allows a null buffer: the capacity is then 4, a longer reply is refused, and the
  // copy below is not reached.
  if (size != 0 && !CheckOut(buffer, size)) return kQ2BadHandle;
  // Keeps size + 4 from wrapping: 0xFFFFFFFB gives 0xFFFFFFFF, but 0xFFFFFFFC would give a
  // capacity of 0.
  if (size > 0xFFFFFFFFu - 4) return kQ2BadHandle;
  // The rpc-on flag is the transport's to judge here; the record itself must be a context.
  if (!CheckTagged(name, context, sizeof *context, kTagContext)) return kQ2BadHandle;

  const std::uint32_t capacity = size + 4;
  std::uint8_t stack_reply[kParameterStackReply];
  std::uint8_t* reply = stack_reply;
  if (capacity > sizeof stack_reply) {
    reply = static_cast<std::uint8_t*>(os_malloc(capacity));
    if (reply == nullptr) return kQ2NoMemory;
  }
  std::uint32_t reply_length = 0;
  Q2ControlStatus status = Exchange(context, kCallGetParameter, &type, sizeof type, reply, capacity, reply_length);
  if (Q2ControlFailed(status)) {
    // The reply must hold at least the status word and must not claim more than the capacity; the
    // upper bound is what keeps the copy within the caller's buffer.
    os_log(kLevelException, 1272, "%s rpc failed %08x", name, status);
  } else if (reply_length < 4 || reply_length > capacity) {
    status = kQ2Failure;
  } else {
    status = Word(reply, 0);
    // With a size of 100, a reply of 24 bytes copies 20 and sets the length to 20. A negative
    // status copies nothing, even if data follows it.
    if (reply_length > 4 && !Q2ControlFailed(status)) {
      std::memcpy(buffer, reply + 4, reply_length - 4);
      *length = reply_length - 4;
    }
  }
  // Every path after the allocation comes through here, so a new early return above would leak a
  // heap reply.
  if (reply != stack_reply) os_free(reply);
  return status;
}

Q2ControlStatus IPSec_get_log_message(Q2ControlRPCClientContext* context, void* buffer, std::uint32_t* length,
                                      std::uint32_t size) {
  return IPSec_get_parameter(context, 0, buffer, length, size);
}

Q2ControlStatus EventEngine_set_mask(Q2EngineHandle* engine, std::uint32_t mask) {
  const char* name = "EventEngine_set_mask()";
  Q2ControlStatus status;
  if (!CheckEngine(name, engine, status)) return status;
  // The order is fixed by the request: the event engine's own handle first, then the mask.
  const std::uint32_t request[2] = {EventEngineOf(engine), mask};
  std::uint8_t reply[4];
  std::uint32_t length = 0;
  Q2ControlStatus transport =
      Exchange(ContextOf(engine), kCallEventSetMask, request, sizeof request, reply, sizeof reply, length);
  return JudgeStatus(name, transport, reply, length, 1281);
}

Q2ControlStatus EventEngine_get_next_event(Q2EngineHandle* engine, EngineEvent* event) {
  return NextRecord("EventEngine_get_next_event()", engine, kCallEventGetNext, false, event, sizeof *event);
}

Q2ControlStatus AuditEngine_fetch_next_entry(Q2EngineHandle* engine, AuditRecord* record) {
  return NextRecord("AuditEngine_fetch_next_entry()", engine, kCallAuditFetchNext, true, record, sizeof *record);
}

Q2ControlStatus IPSec_register_callback(Q2ControlRPCClientContext* context, IPSecCallback callback,
                                        void* user_data, std::uint32_t value) {
  const char* name = "IPSec_register_callback()";
  // Checked here although Register checks again, because the key is taken from the context while
  // the arguments are built, before Register runs.
  if (!CheckTagged(name, context, sizeof *context, kTagContext)) return kQ2BadHandle;
  return Register(name, context, sizeof *context, kTagContext, context, access::EngineChangeKey(context),
                  g_contextSlots, IPSec_callback_trampoline, callback, user_data, value, false);
}

Q2ControlStatus EventEngine_register_callback(Q2EngineHandle* engine, EngineCallback callback, void* user_data,
                                              std::uint32_t flag) {
  const char* name = "EventEngine_register_callback()";
  // The engine must pass its check first, since both its context and its event key are read from
  // it for the call below.
  if (!CheckTagged(name, engine, sizeof *engine, kTagEngine)) return kQ2BadHandle;
  return Register(name, engine, sizeof *engine, kTagEngine, ContextOf(engine), access::EventKey(engine), g_eventSlots,
                  EventEngine_callback_trampoline, callback, user_data, flag, true);
}

Q2ControlStatus AuditEngine_register_callback(Q2EngineHandle* engine, EngineCallback callback, void* user_data,
                                              std::uint32_t flag) {
  const char* name = "AuditEngine_register_callback()";
  // The same early check as for events; the audit key and g_auditSlots keep this registration
  // independent of the event one on the same engine.
  if (!CheckTagged(name, engine, sizeof *engine, kTagEngine)) return kQ2BadHandle;
  return Register(name, engine, sizeof *engine, kTagEngine, ContextOf(engine), access::AuditKey(engine), g_auditSlots,
                  AuditEngine_callback_trampoline, callback, user_data, flag, true);
}

}  // namespace q2control
