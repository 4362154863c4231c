/*
 * Supplies the time that the layer's timers and up-time run on, and lets another source be swapped
 * in while it runs. CurrentClock falls back to the host's steady clock while the global pointer is
 * null. Both clocks block a waiter on a condition variable until its deadline passes or its wake
 * flag is set, so whoever sets a flag must call WakeAll next. The manual clock also lists its
 * sleepers, which lets a test Advance it and then WaitForSleepers.
 */
#include "ndis/clock.h"

#include <algorithm>
#include <chrono>

#include "ndis/timer_queue.h"

namespace ndis {

namespace {

class HostClock final : public Clock {
 public:
  std::uint64_t NowMs() override {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  }

  void WaitUntil(std::uint64_t deadlineMs, const std::atomic<bool>& wake) override {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      if (wake.load()) return;
      std::uint64_t now = NowMs();
      if (now >= deadlineMs) return;
      // Bounded steps keep a far deadline from overflowing the host's time arithmetic.
      std::uint64_t step = std::min<std::uint64_t>(deadlineMs - now, 60000);
      changed_.wait_for(guard, std::chrono::milliseconds(step));
    }
  }

  void WakeAll() override {
    // The lock keeps this notification from falling between a waiter's look at its flag and its
    // sleep, where it would be lost.
    std::lock_guard<std::mutex> guard(lock_);
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
};

std::atomic<Clock*> g_clock{nullptr};

}  // namespace

Clock& SystemClock() {
  static HostClock clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* clock = g_clock.load();
  return clock != nullptr ? *clock : SystemClock();
}

void SetClock(Clock* clock) {
  Clock& old = CurrentClock();
  // Stored before the move, so a thread that leaves the old clock finds the new one through
  // CurrentClock.
  g_clock.store(clock);
  MoveTimerThreadOff(old);
}

std::uint64_t ManualClock::NowMs() {
  std::lock_guard<std::mutex> guard(lock_);
  return now_;
}

void ManualClock::WaitUntil(std::uint64_t deadlineMs, const std::atomic<bool>& wake) {
  std::unique_lock<std::mutex> guard(lock_);
  Sleeper self{deadlineMs, &wake};
  // The entry points into this stack frame, so it must be erased before the return. The
  // notifications around the wait let WaitForSleepers count again.
  sleepers_.push_back(&self);
  changed_.notify_all();
  changed_.wait(guard, [&] { return wake.load() || now_ >= deadlineMs; });
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), &self));
  changed_.notify_all();
}

void ManualClock::WakeAll() {
  std::lock_guard<std::mutex> guard(lock_);
  changed_.notify_all();
}

void ManualClock::Advance(std::uint64_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  now_ += ms;
  changed_.notify_all();
}

// Reads the sleeper list and the time without locking; the caller must hold lock_.
std::size_t ManualClock::IdleSleepers() const {
  std::size_t idle = 0;
  for (const Sleeper* sleeper : sleepers_)
    if (sleeper->deadline > now_ && !sleeper->wake->load()) ++idle;
  return idle;
}

void ManualClock::WaitForSleepers(std::size_t count) {
  std::unique_lock<std::mutex> guard(lock_);
  // A wake flag is set outside the clock's lock, so look again now and then as well.
  while (IdleSleepers() < count) changed_.wait_for(guard, std::chrono::milliseconds(1));
}

}  // namespace ndis
