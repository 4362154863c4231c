// The kit's locks and the lock and thread-id callbacks.
//
// The kit guards its shared state (the random generator, the library-wide bookkeeping) through
// the lock callback its user installs. Until one is installed, and after it is removed, an
// internal mutex per lock stands in. Installing or removing a callback waits until no lock is
// held through either, so that a lock is never held twice at once across the switch and a removed
// callback is never called again once R_lock_set_cb has returned (its user may then delete the
// locks behind it).
#include <functional>
#include <mutex>
#include <thread>

#include "internal.h"

namespace cryptocme {
namespace {

std::atomic<R_LOCK_CB> g_lockCallback{nullptr};
std::atomic<R_THREAD_ID_CB> g_threadIdCallback{nullptr};
// Locks being taken or held through a callback right now.
std::atomic<long> g_callbackHolders{0};
std::atomic<long> g_callbackTakes{0};
std::mutex g_internalLocks[R_LOCK_COUNT];
std::mutex g_installMutex;  // one installation at a time

}  // namespace

KitLock::KitLock(int index) : index_(index) {
  for (;;) {
    // Count ourselves before looking at the callback, so that an installer that has swapped it
    // out waits for us.
    g_callbackHolders.fetch_add(1);
    const R_LOCK_CB callback = g_lockCallback.load();
    if (callback != nullptr) {
      callback_ = callback;
      g_callbackTakes.fetch_add(1, std::memory_order_relaxed);
      // A lock callback cannot refuse: its result is not looked at.
      callback(R_LOCK_LOCK, index_);
      return;
    }
    g_callbackHolders.fetch_sub(1);
    g_internalLocks[index_].lock();
    // An installer holds every internal lock while it switches, so what we see now is stable.
    if (g_lockCallback.load() == nullptr) return;
    g_internalLocks[index_].unlock();
  }
}

KitLock::~KitLock() {
  if (callback_ != nullptr) {
    callback_(R_LOCK_UNLOCK, index_);
    g_callbackHolders.fetch_sub(1);
  } else {
    g_internalLocks[index_].unlock();
  }
}

unsigned long CurrentThreadId() {
  if (const R_THREAD_ID_CB callback = g_threadIdCallback.load(); callback != nullptr) {
    return callback();
  }
  return static_cast<unsigned long>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

long CallbackLockTakes() { return g_callbackTakes.load(); }

}  // namespace cryptocme

extern "C" {

int R_lock_num(void) { return R_LOCK_COUNT; }

int R_thread_id_set_cb(R_THREAD_ID_CB cb) {
  // These two report success as a value above 0, so an injected fault, whatever its error,
  // shows as 0.
  int error = 0;
  if (cryptocme::FaultFires(__func__, &error)) return 0;
  cryptocme::g_threadIdCallback.store(cb);
  return 1;
}

int R_lock_set_cb(R_LOCK_CB cb) {
  int error = 0;
  if (cryptocme::FaultFires(__func__, &error)) return 0;
  using cryptocme::g_callbackHolders;
  using cryptocme::g_internalLocks;
  using cryptocme::g_lockCallback;
  std::lock_guard<std::mutex> install(cryptocme::g_installMutex);
  // Shut out the internal path, then send new takers there (where they wait) while the holders
  // of the old callback finish; only then let everyone through to the new one.
  for (std::mutex& lock : g_internalLocks) lock.lock();
  g_lockCallback.store(nullptr);
  while (g_callbackHolders.load() != 0) std::this_thread::yield();
  g_lockCallback.store(cb);
  // Random bytes buffered under the old locks are drawn again under the new ones.
  cryptocme::MarkRandomStale();
  for (int i = R_LOCK_COUNT - 1; i >= 0; --i) g_internalLocks[i].unlock();
  return 1;
}

}  // extern "C"
