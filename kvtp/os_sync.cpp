// Spin locks, the global lock, the event stubs and the interlocked counters.
#include "coredll/coredll.h"
#include "kvtp/os_layer.h"

namespace {

NDIS_SPIN_LOCK g_globalLock;

}  // namespace

std::uint32_t os_spinlock_init(os_spinlock* lock) {
  NdisAllocateSpinLock(lock);
  return 0;
}
void os_spinlock_free(os_spinlock* lock) { NdisFreeSpinLock(lock); }
std::uint32_t os_spinlock_acquire(os_spinlock* lock) {
  NdisAcquireSpinLock(lock);
  return 0;
}
std::uint32_t os_spinlock_release(os_spinlock* lock) {
  NdisReleaseSpinLock(lock);
  return 0;
}

void os_global_lock_init() { NdisAllocateSpinLock(&g_globalLock); }
void os_global_lock_free() { NdisFreeSpinLock(&g_globalLock); }
void os_global_lock_acquire() { NdisAcquireSpinLock(&g_globalLock); }
void os_global_lock_release() { NdisReleaseSpinLock(&g_globalLock); }

std::uint32_t os_event_create(os_event* event) {
  if (event != nullptr) *event = nullptr;
  return 0;
}
void os_event_destroy(os_event) {}
void os_event_set(os_event) {}
void os_event_reset(os_event) {}

std::uint32_t os_counter_increment(volatile std::uint32_t* counter) {
  return static_cast<std::uint32_t>(InterlockedIncrement(reinterpret_cast<volatile LONG*>(counter))) - 1u;
}

std::uint32_t os_counter_decrement(volatile std::uint32_t* counter) {
  return static_cast<std::uint32_t>(InterlockedDecrement(reinterpret_cast<volatile LONG*>(counter))) + 1u;
}
