// The kit's test seam: injected failures, the count of live allocations and of lock takes.
// The fault table is library-wide state, guarded by R_LOCK_LIBRARY; the live count is a spread
// atomic counter, since every object's creation and release counts it.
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
std::atomic<int> g_nextSlot{0};

}  // namespace

int SpreadCount::Slot() {
  KV_THREAD_LOCAL const int slot = g_nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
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
