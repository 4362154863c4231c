// Spin locks, the global lock, the event stubs and the interlocked counters.
#include "coredll/coredll.h"
#include "kvtp/os/os_layer.h"

#include <sched.h>

#include <atomic>

namespace {

NDIS_SPIN_LOCK g_globalLock;
thread_local std::uint64_t t_spinlocks = 0;

std::atomic_ref<std::uint32_t> Word(std::uint32_t& word) { return std::atomic_ref<std::uint32_t>(word); }

}  // namespace

std::uint32_t os_spinlock_init(os_spinlock* lock) {
  NdisAllocateSpinLock(lock);
  return 0;
}
void os_spinlock_free(os_spinlock* lock) { NdisFreeSpinLock(lock); }
std::uint32_t os_spinlock_acquire(os_spinlock* lock) {
  ++t_spinlocks;
  NdisAcquireSpinLock(lock);
  return 0;
}
std::uint32_t os_spinlock_release(os_spinlock* lock) {
  NdisReleaseSpinLock(lock);
  return 0;
}

std::uint64_t os_spinlock_thread_count() { return t_spinlocks; }

void os_read_domain_init(os_read_domain* domain) {
  Word(domain->epoch).store(0, std::memory_order_relaxed);
  for (os_read_domain::Slot& slot : domain->slots) {
    Word(slot.readers[0]).store(0, std::memory_order_relaxed);
    Word(slot.readers[1]).store(0, std::memory_order_relaxed);
  }
}

std::uint32_t os_thread_number_first() {
  static std::atomic<std::uint32_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The calling thread's slot in every domain.
std::uint32_t ThreadSlot() { return os_thread_number() % kOsReadSlots; }

}  // namespace

// The token names the slot and the count: slot * 2 + the epoch's low bit.
std::uint32_t os_read_enter(os_read_domain* domain) {
  const std::uint32_t slot = ThreadSlot();
  std::uint32_t* readers = domain->slots[slot].readers;
  for (;;) {
    std::uint32_t epoch = Word(domain->epoch).load(std::memory_order_seq_cst);
    std::uint32_t parity = epoch & 1u;
    // Counted before the epoch is read again: a synchronize that moved the epoch after this
    // check waits for the count, one that moved it before is seen here and the reader counts
    // itself anew.
    Word(readers[parity]).fetch_add(1, std::memory_order_seq_cst);
    if (Word(domain->epoch).load(std::memory_order_seq_cst) == epoch) return slot * 2 + parity;
    Word(readers[parity]).fetch_sub(1, std::memory_order_release);
  }
}

void os_read_leave(os_read_domain* domain, std::uint32_t token) {
  Word(domain->slots[(token / 2) % kOsReadSlots].readers[token & 1u]).fetch_sub(1, std::memory_order_release);
}

void os_read_synchronize(os_read_domain* domain) {
  std::uint32_t epoch = Word(domain->epoch).fetch_add(1, std::memory_order_seq_cst);
  // The previous synchronize drained the other counts, so the readers that may still see what
  // was unlinked are those counted under the old epoch. A slot's count under it only falls once
  // the epoch moved (a reader that comes later takes its count back at once), so each slot is
  // waited for in turn.
  std::uint32_t spins = 0;
  for (os_read_domain::Slot& slot : domain->slots) {
    while (Word(slot.readers[epoch & 1u]).load(std::memory_order_acquire) != 0) {
      if (++spins % 64 == 0) sched_yield();
    }
  }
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
