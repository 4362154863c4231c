// The clock under the layer's timers and up-time. The system clock is monotonic; tests put a
// manual clock in its place and move time on themselves, so no test waits for real time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace ndis {

class Clock {
 public:
  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  virtual ~Clock() = default;

  // Milliseconds since an arbitrary start; never goes back.
  virtual std::uint64_t NowMs() = 0;
  // Blocks until NowMs() reaches the deadline or `wake` is true. A thread that sets `wake` calls
  // WakeAll afterwards.
  virtual void WaitUntil(std::uint64_t deadlineMs, const std::atomic<bool>& wake) = 0;
  virtual void WakeAll() = 0;
};

// The host's monotonic clock.
Clock& SystemClock();

// A clock that moves only when told. Waiters wake when time reaches their deadline.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t startMs = 0) : now_(startMs) {}

  std::uint64_t NowMs() override;
  void WaitUntil(std::uint64_t deadlineMs, const std::atomic<bool>& wake) override;
  void WakeAll() override;

  void Advance(std::uint64_t ms);
  // Blocks until at least `count` threads wait on this clock with their deadline still ahead and
  // no wake-up pending: after Advance, the threads it woke have done their work and sleep again.
  void WaitForSleepers(std::size_t count);

 private:
  struct Sleeper {
    std::uint64_t deadline;
    const std::atomic<bool>* wake;
  };
  std::size_t IdleSleepers() const;

  std::mutex lock_;
  std::condition_variable changed_;
  std::uint64_t now_;
  std::vector<const Sleeper*> sleepers_;
};

// The clock of the layer's timers and of NdisGetSystemUpTime; null restores the system clock.
// Returns once no thread of the layer waits on the clock it replaces.
void SetClock(Clock* clock);
Clock& CurrentClock();

}  // namespace ndis
