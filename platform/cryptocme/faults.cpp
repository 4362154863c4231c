// The kit's test seam: injected failures, the count of live allocations and of lock takes.
// The fault table is library-wide state, guarded by R_LOCK_LIBRARY; the live count is a spread
// counter, since every object's creation and release counts it.
#include <bit>
#include <string>
#include <vector>

#include "internal.h"

namespace cryptocme {

std::atomic<bool> g_faultsArmed{false};

namespace {

struct Fault {
  std::string function;
  int skip;
  int error;
};

std::vector<Fault> g_faults;  // guarded by R_LOCK_LIBRARY
SpreadCount g_live;

}  // namespace

KV_THREAD_LOCAL int t_countSlot = -1;

namespace {

// Which owned slots a running thread holds, one bit each.
std::atomic<std::uint64_t> g_claimedSlots{0};
static_assert(SpreadCount::kOwned == 64);

// Gives the thread's slot back when it ends; counts made after that go to the shared slot.
struct SlotOwner {
  int slot = -1;
  ~SlotOwner() {
    t_countSlot = SpreadCount::kOwned;
    if (slot >= 0) g_claimedSlots.fetch_and(~(std::uint64_t{1} << slot), std::memory_order_release);
  }
};
thread_local SlotOwner t_slotOwner;

}  // namespace

int SpreadCount::ClaimSlot() {
  std::uint64_t claimed = g_claimedSlots.load(std::memory_order_relaxed);
  while (claimed != ~std::uint64_t{0}) {
    const int slot = std::countr_zero(~claimed);
    // Acquire: the counts the slot's last thread left in it are seen before adding to them.
    if (g_claimedSlots.compare_exchange_weak(claimed, claimed | (std::uint64_t{1} << slot), std::memory_order_acquire,
                                             std::memory_order_relaxed)) {
      t_slotOwner.slot = slot;
      t_countSlot = slot;
      return slot;
    }
  }
  t_countSlot = kOwned;
  return kOwned;
}

bool TakeFault(const char* function, int* error) {
  KitLock lock(R_LOCK_LIBRARY);
  for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
    if (it->function != function) continue;
    if (it->skip > 0) {
      --it->skip;
      return false;
    }
    *error = it->error;
    g_faults.erase(it);
    if (g_faults.empty()) g_faultsArmed.store(false);
    return true;
  }
  return false;
}

void CountLive(long delta) { g_live.Add(delta); }

}  // namespace cryptocme

namespace cryptocme_test {

void FailCall(const char* operation, int skip, int error) {
  if (operation == nullptr || *operation == '\0') {
    ClearFaults();
    return;
  }
  using cryptocme::g_faults;
  cryptocme::KitLock lock(R_LOCK_LIBRARY);
  for (auto it = g_faults.begin(); it != g_faults.end(); ++it) {
    if (it->function == operation) {
      g_faults.erase(it);
      break;
    }
  }
  g_faults.push_back({operation, skip > 0 ? skip : 0, error});
  cryptocme::g_faultsArmed.store(!g_faults.empty());
}

void ClearFaults() {
  cryptocme::KitLock lock(R_LOCK_LIBRARY);
  cryptocme::g_faults.clear();
  cryptocme::g_faultsArmed.store(false);
}

long LiveObjects() { return cryptocme::g_live.Sum(); }

long LockCallbackTakes() { return cryptocme::CallbackLockTakes(); }

}  // namespace cryptocme_test
