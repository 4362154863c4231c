// The layer's timer thread and worker thread.
#include "ndis/timer.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "ndis/clock.h"
#include "ndis/timer_queue.h"

namespace {

using ndis::Clock;

// Owns the timer thread and the worker thread with the state they share. lock_ guards the armed
// list, the work queue and the running markers, and is released around callbacks and clock waits.
// changed_ serves several kinds of waiters, each with its own condition, so it is signalled with
// notify_all.
class LayerThreads {
 public:
  static LayerThreads& Get() {
    static LayerThreads threads;
    return threads;
  }
  LayerThreads(const LayerThreads&) = delete;
  LayerThreads& operator=(const LayerThreads&) = delete;

  // The lock is dropped before joining because both threads need it to notice stop_ and leave.
  ~LayerThreads() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stop_ = true;
      WakeTimerThread();
      changed_.notify_all();
    }
    if (timerThread_.joinable()) timerThread_.join();
    if (workThread_.joinable()) workThread_.join();
  }

  void Arm(PNDIS_TIMER timer, UINT milliseconds, UINT period) {
    std::lock_guard<std::mutex> guard(lock_);
    timer->DueMs = ndis::CurrentClock().NowMs() + milliseconds;
    timer->PeriodMs = period;
    // A timer that is already armed stays in its place in the list and only gets a new due time;
    // linking it twice would corrupt the list.
    if (!timer->Armed) {
      timer->Next = armed_;
      armed_ = timer;
      timer->Armed = TRUE;
    }
    StartThreads();
    WakeTimerThread();
  }

  BOOLEAN Disarm(PNDIS_TIMER timer, bool waitForFunction) {
    std::unique_lock<std::mutex> guard(lock_);
    BOOLEAN wasArmed = timer->Armed;
    if (wasArmed) Unlink(timer);
    // Waiting matters even when the timer was not armed: a one-shot timer is unlinked before its
    // function runs. On the timer thread itself the wait is skipped, since a function waiting for
    // its own end would never return.
    if (waitForFunction && std::this_thread::get_id() != timerThreadId_)
      changed_.wait(guard, [&] { return running_ != timer; });
    return wasArmed;
  }

  NDIS_STATUS Schedule(PNDIS_WORK_ITEM item) {
    std::lock_guard<std::mutex> guard(lock_);
    // Queued is cleared before the routine runs, so a routine may schedule its own item again,
    // while an item still in the queue is refused.
    if (item->Queued || stop_) return NDIS_STATUS_FAILURE;
    if (!StartThreads()) return NDIS_STATUS_RESOURCES;
    item->Queued = TRUE;
    item->Next = nullptr;
    if (workTail_ == nullptr)
      workHead_ = item;
    else
      workTail_->Next = item;
    workTail_ = item;
    changed_.notify_all();
    return NDIS_STATUS_SUCCESS;
  }

  void WaitForWorkItems() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return workHead_ == nullptr && !workRunning_; });
  }

  // Returns once the timer thread is not waiting on the old clock. The current clock has to be
  // switched first: TimerLoop reads it afresh on each pass and would otherwise go back to the old
  // one.
  void MoveOff(Clock& old) {
    std::unique_lock<std::mutex> guard(lock_);
    if (waitingOn_ != &old) return;
    WakeTimerThread();
    changed_.wait(guard, [&] { return waitingOn_ != &old; });
  }

 private:
  // The system clock is made first, so it is destroyed after the threads have stopped.
  LayerThreads() { (void)ndis::SystemClock(); }

  // Under lock_. False when the threads cannot be made.
  bool StartThreads() {
    if (started_) return true;
    try {
      timerThread_ = std::thread([this] { TimerLoop(); });
      workThread_ = std::thread([this] { WorkLoop(); });
    } catch (const std::system_error&) {
      stop_ = true;  // a half-made pair is ended by the destructor
      return false;
    }
    // The caller still holds lock_, which TimerLoop needs first, so the id is set before any timer
    // function can run and be compared with it in Disarm.
    timerThreadId_ = timerThread_.get_id();
    started_ = true;
    return true;
  }

  // Under lock_.
  void WakeTimerThread() {
    // The flag is set as well as waking the clock, so a change made after TimerLoop has released
    // the lock but before it really waits is not lost.
    timersChanged_.store(true);
    if (waitingOn_ != nullptr) waitingOn_->WakeAll();
  }

  void Unlink(PNDIS_TIMER timer) {
    // Walks the links rather than the timers, so removing the first one needs no special case.
    for (PNDIS_TIMER* link = &armed_; *link != nullptr; link = &(*link)->Next) {
      if (*link == timer) {
        *link = timer->Next;
        break;
      }
    }
    timer->Next = nullptr;
    timer->Armed = FALSE;
  }

  void TimerLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stop_) {
      // Cleared under the lock before the list is read, so any later change sets it again and the
      // coming wait can see it.
      timersChanged_.store(false);
      Clock& clock = ndis::CurrentClock();
      std::uint64_t now = clock.NowMs();
      PNDIS_TIMER earliest = nullptr;
      for (PNDIS_TIMER timer = armed_; timer != nullptr; timer = timer->Next)
        if (earliest == nullptr || timer->DueMs < earliest->DueMs) earliest = timer;

      if (earliest != nullptr && earliest->DueMs <= now) {
        // The next due time counts from now, so missed periods are not made up: a 50 ms timer due
        // at 100 but handled at 130 is next due at 180. It is set before the function runs, so the
        // function can still cancel or re-arm the timer.
        if (earliest->PeriodMs != 0)
          earliest->DueMs = now + earliest->PeriodMs;
        else
          Unlink(earliest);
        // Set under the same lock as the unlinking, so Disarm finds the timer either armed or
        // running, with no gap between.
        running_ = earliest;
        PNDIS_TIMER_FUNCTION function = earliest->Function;
        PVOID context = earliest->FunctionContext;
        guard.unlock();
        // Runs without the lock, so the function may set and cancel timers or schedule work items.
        function(nullptr, context, nullptr, nullptr);
        guard.lock();
        running_ = nullptr;
        changed_.notify_all();
        continue;
      }

      // With no timer armed, the largest possible deadline leaves the wait to be ended by
      // WakeTimerThread.
      std::uint64_t deadline = earliest != nullptr ? earliest->DueMs : std::numeric_limits<std::uint64_t>::max();
      waitingOn_ = &clock;
      guard.unlock();
      clock.WaitUntil(deadline, timersChanged_);
      guard.lock();
      waitingOn_ = nullptr;
      changed_.notify_all();
    }
  }

  void WorkLoop() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [&] { return stop_ || workHead_ != nullptr; });
      // Stopping comes before queued items, which are then left unrun.
      if (stop_) return;
      PNDIS_WORK_ITEM item = workHead_;
      workHead_ = item->Next;
      if (workHead_ == nullptr) workTail_ = nullptr;
      item->Next = nullptr;
      item->Queued = FALSE;
      // Set before the lock is released, so WaitForWorkItems does not take the emptied queue for
      // finished work.
      workRunning_ = true;
      NDIS_PROC routine = item->Routine;
      PVOID context = item->Context;
      guard.unlock();
      routine(item, context);  // may free or reschedule the item
      guard.lock();
      workRunning_ = false;
      changed_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  PNDIS_TIMER armed_ = nullptr;
  PNDIS_TIMER running_ = nullptr;
  PNDIS_WORK_ITEM workHead_ = nullptr;
  PNDIS_WORK_ITEM workTail_ = nullptr;
  bool workRunning_ = false;
  std::atomic<bool> timersChanged_{false};
  Clock* waitingOn_ = nullptr;
  bool started_ = false;
  bool stop_ = false;
  std::thread timerThread_;
  std::thread workThread_;
  std::thread::id timerThreadId_;
};

}  // namespace

// Not for an armed timer: zeroing Next would cut off the timers linked behind it.
void NdisInitializeTimer(PNDIS_TIMER timer, PNDIS_TIMER_FUNCTION function, PVOID functionContext) {
  NdisZeroMemory(timer, sizeof *timer);
  timer->Function = function;
  timer->FunctionContext = functionContext;
}

void NdisSetTimer(PNDIS_TIMER timer, UINT milliseconds) { LayerThreads::Get().Arm(timer, milliseconds, 0); }

void NdisCancelTimer(PNDIS_TIMER timer, PBOOLEAN cancelled) {
  BOOLEAN wasArmed = LayerThreads::Get().Disarm(timer, true);
  if (cancelled != nullptr) *cancelled = wasArmed;
}

void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER timer, NDIS_HANDLE /*miniportAdapterHandle*/,
                          PNDIS_TIMER_FUNCTION function, PVOID functionContext) {
  NdisInitializeTimer(timer, function, functionContext);
}

void NdisMSetTimer(PNDIS_MINIPORT_TIMER timer, UINT milliseconds) { NdisSetTimer(timer, milliseconds); }

void NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER timer, UINT milliseconds) {
  // A period of 0 would mean a one-shot timer, so 0 milliseconds becomes a period of 1; the first
  // run is still due at once.
  LayerThreads::Get().Arm(timer, milliseconds, milliseconds == 0 ? 1 : milliseconds);
}

void NdisMCancelTimer(PNDIS_MINIPORT_TIMER timer, PBOOLEAN cancelled) { NdisCancelTimer(timer, cancelled); }

// Not for a queued item: zeroing its link would lose the items behind it.
void NdisInitializeWorkItem(PNDIS_WORK_ITEM workItem, NDIS_PROC routine, PVOID context) {
  NdisZeroMemory(workItem, sizeof *workItem);
  workItem->Routine = routine;
  workItem->Context = context;
}

NDIS_STATUS NdisScheduleWorkItem(PNDIS_WORK_ITEM workItem) { return LayerThreads::Get().Schedule(workItem); }

void NdisMSleep(ULONG microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); }

void NdisGetSystemUpTime(PULONG milliseconds) {
  *milliseconds = static_cast<ULONG>(ndis::CurrentClock().NowMs());
}

namespace ndis {

BOOLEAN DisarmTimer(PNDIS_TIMER timer) { return LayerThreads::Get().Disarm(timer, false); }

void WaitForWorkItems() { LayerThreads::Get().WaitForWorkItems(); }

void MoveTimerThreadOff(Clock& old) { LayerThreads::Get().MoveOff(old); }

}  // namespace ndis
