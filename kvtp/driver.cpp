// Interface-driver registration, the slots of the engine table, the engine start and stop, and
// the tick thread.
#include "kvtp/driver.h"

#include <atomic>
#include <cstddef>
#include <mutex>

#include "coredll/coredll.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_road.h"

namespace {

// Written at the start of each record and zeroed just before it is freed, so RecordOf can tell a
// live registration from other memory. kAdapterTag does the same for adapter contexts.
constexpr std::uint32_t kDriverTag = ipsec_tag("KVen");
constexpr std::uint32_t kAdapterTag = ipsec_tag("KVif");

// One constant table serves every registration. The initialisers are positional, so their order
// must stay that of the fields in KVIPSecEngineTable; a swapped pair would send drivers to the
// wrong slot.
constexpr KVIPSecEngineTable kEngineTable = {
    driver_deregister,           driver_create_adapter_context,    driver_destroy_adapter_context,
    driver_receive_from_adapter, driver_indicate_receive_complete, driver_send_from_stack,
    driver_send_down_complete,
};

// Module state. The driver list has its spin lock, the adapter list (walked by the tick and the
// address watch) its read-write lock; no two of these are held at once.
struct DriverModule {
  // Changed only under g_lifecycle. The step from 0 to 1 builds the module and the step from 1 to
  // 0 takes it down.
  LONG volatile references;
  NDIS_SPIN_LOCK driver_lock;
  InterfaceDriverRecord* drivers;
  NDIS_RW_LOCK adapter_lock;
  InterfaceAdapterContext* adapters;
  HANDLE tick_thread;
};
DriverModule g_module;
std::atomic<bool> g_tickStop{false};
// Grows only on passes that found an adapter, and is not reset when the engine stops and starts
// again, so compare two readings rather than one absolute value.
std::atomic<std::uint64_t> g_tickPasses{0};
// Serialises start and stop, so no caller uses the module while another is still building or
// taking it down.
std::mutex g_lifecycle;

// The records and adapter contexts this module made and has not freed yet, so that the handle and
// context a driver passes with each packet are known without probing their pages. A pointer not
// found here (the set is full, or it is not ours) gets the page probe as before.
constexpr std::uint32_t kKnownSlots = 64;
// Each record and each adapter context takes one slot: a driver with three adapters uses four of
// the 64. A null slot is free.
std::atomic<const void*> g_known[kKnownSlots];

// Claims the first empty slot by compare-and-exchange, so two threads adding at once cannot take
// the same one. With all slots taken it returns without storing, and the block is then checked by
// the page probe.
void Know(const void* block) {
  for (auto& slot : g_known) {
    const void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, block, std::memory_order_release)) return;
  }
}

// Must run before the block is freed. A stale entry would let Writable skip the probe, and the tag
// would then be read from freed memory. A block that never got a slot is simply not found.
void Forget(const void* block) {
  for (auto& slot : g_known) {
    const void* seen = block;
    if (slot.compare_exchange_strong(seen, nullptr, std::memory_order_release)) return;
  }
}

// Must not be called with null: an empty slot holds null and would match.
bool Known(const void* block) {
  for (const auto& slot : g_known)
    if (slot.load(std::memory_order_acquire) == block) return true;
  return false;
}

// The cheap set lookup comes first, so the probe costs nothing for blocks the set holds.
bool Writable(const void* block, std::uint32_t n) { return Known(block) || os_check_write(block, n) != 0; }

// The handle is the address of the engine_table field inside the record, so subtracting the
// field's offset gives the record. If the field lay 0x20 bytes in, handle 0x1020 would give record
// 0x1000. The memory check comes before the tag is read, since the handle may point anywhere.
InterfaceDriverRecord* RecordOf(KVIPSecEngineHandle handle) {
  if (handle == nullptr) return nullptr;
  auto address = reinterpret_cast<std::uintptr_t>(handle) - offsetof(InterfaceDriverRecord, engine_table);
  auto* record = reinterpret_cast<InterfaceDriverRecord*>(address);
  if (!Writable(record, sizeof *record) || record->tag != kDriverTag) return nullptr;
  return record;
}

// Accepts a null record, so the slots can pass RecordOf's result straight in. Beyond the tag, the
// adapter must belong to this very record: one driver's handle cannot be used with another
// driver's adapter.
InterfaceAdapterContext* AdapterOf(InterfaceDriverRecord* record, InterfaceAdapterContext* adapter) {
  if (record == nullptr || adapter == nullptr || !Writable(adapter, sizeof *adapter) || adapter->tag != kAdapterTag ||
      adapter->driver != record)
    return nullptr;
  return adapter;
}

DWORD driver_tick_thread(void* /*parameter*/) {
  while (!g_tickStop.load()) {
    LOCK_STATE state{};
    // Shared access (FALSE) is held for the whole pass. DestroyAdapter needs the lock exclusively
    // to unlink, so it waits until no tick is using the adapter.
    NdisAcquireReadWriteLock(&g_module.adapter_lock, FALSE, &state);
    if (g_module.adapters != nullptr) {
      // Read once per pass, so every adapter is ticked with the same time.
      std::uint64_t now = os_get_time();
      for (InterfaceAdapterContext* adapter = g_module.adapters; adapter != nullptr; adapter = adapter->module_next)
        IPSecEngine_tick(adapter->engine, now);  // the tick's result only matters to its own parts
      g_tickPasses.fetch_add(1);
    }
    NdisReleaseReadWriteLock(&g_module.adapter_lock, &state);
    // The wait comes after the lock is released, so adapters can be added and removed meanwhile.
    // The deadline is counted from the end of the pass: a pass of 5 ms gives about 55 ms between
    // starts, and missed ticks are not made up.
    ndis::Clock& clock = os_clock();
    clock.WaitUntil(clock.NowMs() + kTickMilliseconds, g_tickStop);
  }
  return 0;
}

}  // namespace

// The visitor runs with the lock held, so it must not create or destroy an adapter: both take the
// same lock for writing and would wait on this walk.
void driver_for_each_adapter(void (*visit)(InterfaceAdapterContext* adapter, void* data), void* data) {
  LOCK_STATE state{};
  NdisAcquireReadWriteLock(&g_module.adapter_lock, FALSE, &state);
  for (InterfaceAdapterContext* adapter = g_module.adapters; adapter != nullptr; adapter = adapter->module_next)
    visit(adapter, data);
  NdisReleaseReadWriteLock(&g_module.adapter_lock, &state);
}

namespace {

// Slot 2's work on a checked adapter context.
void DestroyAdapter(InterfaceAdapterContext* adapter) {
  LOCK_STATE state{};
  // The module list goes first. Once the write lock has been held and released, neither the tick
  // nor driver_for_each_adapter can reach the adapter, and only then may its engine pointer be
  // cleared.
  NdisAcquireReadWriteLock(&g_module.adapter_lock, TRUE, &state);
  for (InterfaceAdapterContext** link = &g_module.adapters; *link != nullptr; link = &(*link)->module_next) {
    if (*link == adapter) {
      *link = adapter->module_next;
      break;
    }
  }
  NdisReleaseReadWriteLock(&g_module.adapter_lock, &state);
  // The engine context outlives its adapter on the spare list.
  IPSecEngine_unlink_context(adapter->engine);
  adapter->engine = nullptr;
  InterfaceDriverRecord* record = adapter->driver;
  // Taken after the module lock is released, never inside it. FreeRecord relies on this removal to
  // reach the end of its loop.
  NdisAcquireSpinLock(&record->lock);
  for (InterfaceAdapterContext** link = &record->adapters; *link != nullptr; link = &(*link)->driver_next) {
    if (*link == adapter) {
      *link = adapter->driver_next;
      break;
    }
  }
  NdisReleaseSpinLock(&record->lock);
  NdisFreeSpinLock(&adapter->lock);
  // The order matters: out of the known set first, then the tag cleared, then the memory freed.
  Forget(adapter);
  adapter->tag = 0;
  NdisFreeMemory(adapter, 0, 0);
}

// Slot 0's work on a record already off the driver list: every adapter goes, then the record.
void FreeRecord(InterfaceDriverRecord* record) {
  // Takes the head afresh each round and drops the lock before destroying it, because
  // DestroyAdapter takes the same lock. Each round removes one adapter, so three adapters need
  // four rounds, the last finding the list empty.
  for (;;) {
    NdisAcquireSpinLock(&record->lock);
    InterfaceAdapterContext* adapter = record->adapters;
    NdisReleaseSpinLock(&record->lock);
    if (adapter == nullptr) break;
    DestroyAdapter(adapter);
  }
  NdisFreeSpinLock(&record->lock);
  Forget(record);
  record->tag = 0;
  NdisFreeMemory(record, 0, 0);
}

// The engine's own copy of a frame that the driver must have back at once.
NDIS_STATUS CopyPacket(IPSecEngineContext* engine, PNDIS_PACKET packet, PNDIS_PACKET* copy) {
  *copy = nullptr;
  // The new packet stays local until it is complete, so on failure the caller sees null in *copy
  // and has nothing to free.
  PNDIS_PACKET made = nullptr;
  NDIS_STATUS status = shim_allocate_packet(engine, &made);
  if (status != NDIS_STATUS_SUCCESS) return status;
  UINT total = 0;
  // The total length over all the packet's buffers. The copy holds the frame in one buffer of that
  // size, however many pieces the original had.
  NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);
  PNDIS_BUFFER buffer = nullptr;
  status = shim_allocate_buffer(engine, &buffer, total);
  if (status != NDIS_STATUS_SUCCESS) {
    shim_free_packet(engine, made);
    return status;
  }
  NdisChainBufferAtBack(made, buffer);
  // The original carries NDIS_STATUS_RESOURCES when the receive slot calls this. The copy belongs
  // to the engine and need not be given back at once, so it gets its own status.
  NDIS_SET_PACKET_STATUS(made, NDIS_STATUS_SUCCESS);
  // The copy names itself as its original, so this field does not lead back to the driver's
  // packet, which the driver may reuse once the receive call returns.
  NDIS_PER_PACKET_INFO_FROM_PACKET(made, OriginalPacketInfo) = made;
  UINT copied = 0;
  NdisCopyFromPacketToPacket(made, 0, total, packet, 0, &copied);
  NDIS_SET_PACKET_HEADER_SIZE(made, NDIS_GET_PACKET_HEADER_SIZE(packet));
  // Two 8-byte time fields stand at the front of the out-of-band data, 8 + 8 = 16. Copying more
  // would run into the header size and the status, and overwrite the success status set above.
  NdisMoveMemory(NDIS_OOB_DATA_FROM_PACKET(made), NDIS_OOB_DATA_FROM_PACKET(packet), 16);  // the time stamps
  NdisSetPacketFlags(made, NdisGetPacketFlags(packet));
  *copy = made;
  return NDIS_STATUS_SUCCESS;
}

// Runs under g_lifecycle with the count at 1. Each failure undoes the finished steps in reverse
// order, so a later start begins from nothing.
std::uint32_t StartFirst() {
  os_global_lock_init();
  if (IPSecEngine_module_initialize() != IPSEC_SUCCESS) {
    os_global_lock_free();
    return 0xC0000001u;
  }
  NdisAllocateSpinLock(&g_module.driver_lock);
  g_module.drivers = nullptr;
  NdisInitializeReadWriteLock(&g_module.adapter_lock);
  g_module.adapters = nullptr;
  // Must be cleared before the thread is created: after an earlier stop the flag is still true,
  // and the new thread would end at once.
  g_tickStop.store(false);
  // Created last, because the thread takes the adapter lock and reads the list straight away.
  g_module.tick_thread = CreateThread(nullptr, 0, driver_tick_thread, nullptr, 0, nullptr);
  if (g_module.tick_thread == nullptr) {
    ndis::FreeReadWriteLock(&g_module.adapter_lock);
    NdisFreeSpinLock(&g_module.driver_lock);
    IPSecEngine_module_terminate();
    os_global_lock_free();
    return 0xC0000001u;
  }
  return IPSEC_SUCCESS;
}

void StopLast() {
  // The tick thread ends at its flag; nothing is terminated by force.
  g_tickStop.store(true);
  // Follows the setting of the flag, so the thread leaves its wait now instead of at the next
  // deadline.
  os_clock().WakeAll();
  // Nothing below may run before the thread has ended, since it uses the adapter lock and the
  // engine contexts. The wait has no limit, so the last reference must not be given back from the
  // tick thread itself.
  WaitForSingleObject(g_module.tick_thread, INFINITE);
  CloseHandle(g_module.tick_thread);
  g_module.tick_thread = nullptr;
  // Drivers still registered lose their registration without giving a reference back: the
  // count is already 0.
  for (;;) {
    // Each record is taken off the list under the lock and freed outside it, because FreeRecord
    // takes the record and adapter locks.
    NdisAcquireSpinLock(&g_module.driver_lock);
    InterfaceDriverRecord* record = g_module.drivers;
    if (record != nullptr) g_module.drivers = record->next;
    NdisReleaseSpinLock(&g_module.driver_lock);
    if (record == nullptr) break;
    FreeRecord(record);
  }
  NdisFreeSpinLock(&g_module.driver_lock);
  ndis::FreeReadWriteLock(&g_module.adapter_lock);
  IPSecEngine_module_terminate();
  os_global_lock_free();
}

}  // namespace

std::uint32_t driver_engine_start() {
  std::lock_guard<std::mutex> guard(g_lifecycle);
  LONG references = InterlockedIncrement(&g_module.references);
  // Only a count that was negative before gets here, since 0 becomes 1. The increment is taken
  // back and the start refused.
  if (references < 1) {
    InterlockedDecrement(&g_module.references);
    return 0xC0000001u;
  }
  // The module is already complete here: the mutex kept this caller out until the first start had
  // finished or failed.
  if (references > 1) return IPSEC_SUCCESS;
  std::uint32_t status = StartFirst();
  if (status != IPSEC_SUCCESS) InterlockedDecrement(&g_module.references);  // a failed start holds no reference
  return status;
}

void driver_engine_stop() {
  std::lock_guard<std::mutex> guard(g_lifecycle);
  // Only a reference that was taken is given back, so the count never goes below 0 (a negative
  // count would refuse every later start).
  LONG references = g_module.references;
  for (;;) {
    if (references <= 0) return;
    // Stores the lower count only if it is still the value read; otherwise the loop goes round
    // with the value seen. From 2 it leaves 1 and the module stays; from 1 it leaves 0 and
    // StopLast runs.
    LONG seen = InterlockedCompareExchange(&g_module.references, references - 1, references);
    if (seen == references) break;
    references = seen;
  }
  if (references - 1 == 0) StopLast();
}

// Exchanging 0 for 0 changes nothing and serves as an atomic read. It does not take g_lifecycle,
// so the count may have moved on by the time the caller uses it.
std::int32_t driver_engine_references() { return InterlockedCompareExchange(&g_module.references, 0, 0); }

std::uint64_t driver_tick_passes() { return g_tickPasses.load(); }

extern "C" KVTP_API std::uint32_t KVIPSecRegisterInterfaceDriver(const KVIPSecInterfaceDriverDescriptor* descriptor,
                                                                 KVIPSecEngineHandle* handle, UINT* engine_version) {
  if (descriptor == nullptr || handle == nullptr || engine_version == nullptr) return 0xC0010015u;
  // Every registration holds one engine reference. Each failure path below gives it back, and on
  // success driver_deregister does so.
  std::uint32_t status = driver_engine_start();
  if (status != IPSEC_SUCCESS) return status;

  PVOID memory = nullptr;
  NDIS_STATUS allocation = NdisAllocateMemoryWithTag(&memory, sizeof(InterfaceDriverRecord), kDriverTag);
  if (allocation != NDIS_STATUS_SUCCESS) {
    driver_engine_stop();
    *handle = nullptr;
    *engine_version = KVIPSEC_ENGINE_VERSION;
    return static_cast<std::uint32_t>(allocation);
  }
  auto* record = static_cast<InterfaceDriverRecord*>(memory);
  NdisZeroMemory(record, sizeof *record);
  record->tag = kDriverTag;
  record->engine_table = &kEngineTable;
  record->adapters = nullptr;

  if (descriptor->major_version != 1 || descriptor->minor_version != 0) {
    status = static_cast<std::uint32_t>(NDIS_STATUS_BAD_VERSION);
  } else {
    // The descriptor is copied before its callbacks are checked, so the checked pointers are the
    // ones used later, and the engine does not depend on the caller's structure staying alive.
    record->descriptor = *descriptor;
    // On this host a code pointer is good when it is not null.
    const void* callbacks[] = {
        reinterpret_cast<const void*>(record->descriptor.AllocatePacket),
        reinterpret_cast<const void*>(record->descriptor.FreePacket),
        reinterpret_cast<const void*>(record->descriptor.AllocateBuffer),
        reinterpret_cast<const void*>(record->descriptor.FreeBuffer),
        reinterpret_cast<const void*>(record->descriptor.QueryInformation),
        reinterpret_cast<const void*>(record->descriptor.IndicateStatus),
        reinterpret_cast<const void*>(record->descriptor.IndicateReceive),
        reinterpret_cast<const void*>(record->descriptor.ReturnPacket),
        reinterpret_cast<const void*>(record->descriptor.SendPacket),
        reinterpret_cast<const void*>(record->descriptor.SendComplete),
    };
    for (const void* callback : callbacks) {
      if (callback == nullptr) {
        status = static_cast<std::uint32_t>(NDIS_STATUS_BAD_CHARACTERISTICS);
        break;
      }
    }
  }
  // Both rejections end here. The record has no lock, no known slot and no place on a list yet, so
  // clearing and freeing it is enough. The caller still learns the engine version, which helps
  // after NDIS_STATUS_BAD_VERSION.
  if (status != IPSEC_SUCCESS) {
    record->tag = 0;
    NdisFreeMemory(record, 0, 0);
    driver_engine_stop();
    *handle = nullptr;
    *engine_version = KVIPSEC_ENGINE_VERSION;
    return status;
  }

  NdisAllocateSpinLock(&record->lock);
  // Comes before the handle is given out, so the driver's first call already finds the record in
  // the set.
  Know(record);
  NdisAcquireSpinLock(&g_module.driver_lock);
  // New records are appended at the tail, so the list keeps the order of registration.
  InterfaceDriverRecord** link = &g_module.drivers;
  while (*link != nullptr) link = &(*link)->next;
  *link = record;
  NdisReleaseSpinLock(&g_module.driver_lock);
  *handle = &record->engine_table;
  *engine_version = KVIPSEC_ENGINE_VERSION;
  return IPSEC_SUCCESS;
}

std::uint32_t driver_deregister(KVIPSecEngineHandle handle) {
  InterfaceDriverRecord* record = RecordOf(handle);
  if (record == nullptr) return static_cast<std::uint32_t>(NDIS_STATUS_INVALID_DATA);
  // Whoever takes the record off the list owns freeing it. A record that is no longer listed, for
  // instance one StopLast has taken, is refused, so it is not freed and its reference not given
  // back twice.
  bool listed = false;
  NdisAcquireSpinLock(&g_module.driver_lock);
  for (InterfaceDriverRecord** link = &g_module.drivers; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      listed = true;
      break;
    }
  }
  NdisReleaseSpinLock(&g_module.driver_lock);
  if (!listed) return static_cast<std::uint32_t>(NDIS_STATUS_INVALID_DATA);
  // The record goes before the reference. If this was the last one, driver_engine_stop frees the
  // adapter lock and the engine module, which destroying the adapters still needs.
  FreeRecord(record);
  driver_engine_stop();
  return IPSEC_SUCCESS;
}

std::uint32_t driver_create_adapter_context(KVIPSecEngineHandle handle, std::uint32_t medium_kind,
                                            const NDIS_STRING* adapter_name, NDIS_HANDLE driver_adapter,
                                            InterfaceAdapterContext** context) {
  InterfaceDriverRecord* record = RecordOf(handle);
  // An empty name may have a null Buffer; a null Buffer with a non-zero Length is refused.
  if (record == nullptr || context == nullptr || adapter_name == nullptr ||
      (adapter_name->Buffer == nullptr && adapter_name->Length != 0))
    return static_cast<std::uint32_t>(NDIS_STATUS_INVALID_DATA);
  // Length counts bytes, not characters: 12 bytes of UTF-16 are 6 characters, which take 6 bytes
  // in the 8-bit copy plus one for the terminator.
  std::uint32_t characters = adapter_name->Length / sizeof(WCHAR);
  PVOID memory = nullptr;
  // Context and name share one block, so the single free in DestroyAdapter releases both.
  NDIS_STATUS status =
      NdisAllocateMemoryWithTag(&memory, static_cast<UINT>(sizeof(InterfaceAdapterContext) + characters + 1), kAdapterTag);
  if (status != NDIS_STATUS_SUCCESS) return static_cast<std::uint32_t>(status);
  auto* adapter = static_cast<InterfaceAdapterContext*>(memory);
  // Clears the name bytes too; the one past the last character stays zero and ends the string
  // handed to IPSecEngine_initialize.
  NdisZeroMemory(adapter, sizeof *adapter + characters + 1);
  adapter->tag = kAdapterTag;
  adapter->driver = record;
  NdisAllocateSpinLock(&adapter->lock);
  adapter->medium_kind = medium_kind;
  adapter->driver_adapter = driver_adapter;
  adapter->name.text = reinterpret_cast<char*>(adapter + 1);
  adapter->name.length = static_cast<std::uint16_t>(characters);
  adapter->name.capacity = static_cast<std::uint16_t>(characters + 1);
  for (std::uint32_t i = 0; i < characters; ++i)
    adapter->name.text[i] = static_cast<char>(adapter_name->Buffer[i] & 0xFF);

  // Valid only while the adapter is on no list and not in the known set. A failure added after
  // those steps would have to undo them as well.
  auto fail = [adapter](std::uint32_t result) {
    NdisFreeSpinLock(&adapter->lock);
    adapter->tag = 0;
    NdisFreeMemory(adapter, 0, 0);
    return result;
  };
  // Comes before the engine is initialised, which takes adapter_info and the WAN choice derived
  // from it.
  status = shim_get_adapter_properties(adapter);
  // NDIS_STATUS is signed and its error and warning codes are negative, so only those abandon the
  // adapter; success and informational codes go on.
  if (status < 0) return fail(static_cast<std::uint32_t>(status));
  std::uint32_t wan = adapter->adapter_info.medium_code == MEDIUM_CODE_WAN ? 1 : 0;
  if (IPSecEngine_initialize(&adapter->engine, shim_send_down, shim_indicate_up, shim_send_complete,
                             shim_return_packet, shim_get_adapter_id, adapter, wan, wan, kPathMtuLifetime,
                             &adapter->adapter_info, adapter->name.text) != IPSEC_SUCCESS)
    return fail(0xC0000001u);

  // The adapter becomes visible only now, with its engine in place: the tick uses adapter->engine
  // without testing it for null.
  Know(adapter);
  NdisAcquireSpinLock(&record->lock);
  InterfaceAdapterContext** link = &record->adapters;
  while (*link != nullptr) link = &(*link)->driver_next;
  *link = adapter;
  NdisReleaseSpinLock(&record->lock);
  LOCK_STATE state{};
  // The record's lock has been released by now. The adapter joins the two lists one after the
  // other, so the two locks are never nested.
  NdisAcquireReadWriteLock(&g_module.adapter_lock, TRUE, &state);
  link = &g_module.adapters;
  while (*link != nullptr) link = &(*link)->module_next;
  *link = adapter;
  NdisReleaseReadWriteLock(&g_module.adapter_lock, &state);
  *context = adapter;
  return IPSEC_SUCCESS;
}

std::uint32_t driver_destroy_adapter_context(KVIPSecEngineHandle handle, InterfaceAdapterContext* context) {
  InterfaceAdapterContext* adapter = AdapterOf(RecordOf(handle), context);
  if (adapter == nullptr) return static_cast<std::uint32_t>(NDIS_STATUS_INVALID_DATA);
  DestroyAdapter(adapter);
  return IPSEC_SUCCESS;
}

std::uint32_t driver_receive_from_adapter(KVIPSecEngineHandle handle, InterfaceAdapterContext* context,
                                          PNDIS_PACKET packet, KVIPSecPacketContext receive_context) {
  InterfaceAdapterContext* adapter = AdapterOf(RecordOf(handle), context);
  if (adapter == nullptr || packet == nullptr) return static_cast<std::uint32_t>(NDIS_STATUS_INVALID_DATA);
  IPSecEngineContext* engine = adapter->engine;
  // With this status the driver takes its packet back when the call returns, so the engine may not
  // keep it.
  if (NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_RESOURCES) {
    // The driver must have its packet back at once: the road works on a copy, and owns that copy
    // on every path, so it is freed exactly once whatever happens to it.
    PNDIS_PACKET copy = nullptr;
    NDIS_STATUS status = CopyPacket(engine, packet, &copy);
    if (status != NDIS_STATUS_SUCCESS) return static_cast<std::uint32_t>(status);
    // The 1 marks the packet as the engine's own copy; the ordinary path passes 0. A consumed copy
    // needs no shim_return_packet, since the driver did not supply it.
    std::uint32_t result = IPSecEngine_receive_frame(engine, copy, 1, receive_context);
    return result == IPSEC_CONSUMED ? IPSEC_SUCCESS : result;
  }
  std::uint32_t result = IPSecEngine_receive_frame(engine, packet, 0, receive_context);
  // Consumed means the engine is done with the driver's packet, so it is returned here, before the
  // slot itself returns, and the driver sees plain success. Any other result is passed on
  // unchanged, with no return made here.
  if (result == IPSEC_CONSUMED) {
    shim_return_packet(adapter, packet);
    return IPSEC_SUCCESS;
  }
  return result;
}

// Has no result to give, so a bad handle, a foreign adapter or a null packet is dropped silently.
// driver_send_down_complete does the same.
void driver_indicate_receive_complete(KVIPSecEngineHandle handle, InterfaceAdapterContext* context,
                                      PNDIS_PACKET packet) {
  InterfaceAdapterContext* adapter = AdapterOf(RecordOf(handle), context);
  if (adapter == nullptr || packet == nullptr) return;
  IPSecEngine_indicate_complete(adapter->engine, packet);
}

std::uint32_t driver_send_from_stack(KVIPSecEngineHandle handle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                                     KVIPSecPacketContext send_context) {
  InterfaceAdapterContext* adapter = AdapterOf(RecordOf(handle), context);
  if (adapter == nullptr || packet == nullptr) return static_cast<std::uint32_t>(NDIS_STATUS_INVALID_DATA);
  std::uint32_t result = IPSecEngine_send_frame(adapter->engine, packet, 0, send_context);
  // A consumed packet is completed at once with success, so the completion comes before this slot
  // returns. A driver must be ready for that while still inside its send call. Other results make
  // no completion here.
  if (result == IPSEC_CONSUMED) {
    shim_send_complete(adapter, packet, NDIS_STATUS_SUCCESS);
    return IPSEC_SUCCESS;
  }
  return result;
}

// Reports the outcome of a send through the driver; the status is handed to the engine as it came,
// failures included.
void driver_send_down_complete(KVIPSecEngineHandle handle, InterfaceAdapterContext* context, PNDIS_PACKET packet,
                               NDIS_STATUS status) {
  InterfaceAdapterContext* adapter = AdapterOf(RecordOf(handle), context);
  if (adapter == nullptr || packet == nullptr) return;
  IPSecEngine_send_complete(adapter->engine, packet, status);
}
