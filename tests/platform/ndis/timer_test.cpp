#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "ndis/ndis.h"

namespace {

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ndis::SetClock(&clock_); }
  void TearDown() override { ndis::SetClock(nullptr); }

  // Moves time on and waits until the timer thread has run what fell due.
  void Advance(std::uint64_t ms) {
    clock_.Advance(ms);
    clock_.WaitForSleepers(1);
  }

  ndis::ManualClock clock_{1000};
};

// Timer functions record their context in order.
std::mutex g_firedLock;
std::vector<int> g_fired;

void Record(PVOID, PVOID context, PVOID, PVOID) {
  std::lock_guard<std::mutex> guard(g_firedLock);
  g_fired.push_back(*static_cast<int*>(context));
}

std::vector<int> Fired() {
  std::lock_guard<std::mutex> guard(g_firedLock);
  return g_fired;
}

void ClearFired() {
  std::lock_guard<std::mutex> guard(g_firedLock);
  g_fired.clear();
}

TEST_F(TimerTest, FiresOnceWhenItsTimeComesInDueOrder) {
  ClearFired();
  int one = 1, two = 2;
  NDIS_TIMER first, second;
  NdisInitializeTimer(&first, Record, &one);
  NdisMInitializeTimer(&second, nullptr, Record, &two);
  NdisSetTimer(&first, 100);
  NdisMSetTimer(&second, 40);
  clock_.WaitForSleepers(1);

  Advance(39);
  EXPECT_TRUE(Fired().empty());
  Advance(61);  // both fall due in one step: the earlier runs first
  EXPECT_EQ(Fired(), (std::vector<int>{2, 1}));
  Advance(1000);
  EXPECT_EQ(Fired().size(), 2u);

  BOOLEAN cancelled = TRUE;
  NdisCancelTimer(&first, &cancelled);
  EXPECT_FALSE(cancelled);  // it had run already
}

TEST_F(TimerTest, CancelledTimerDoesNotRunAndPeriodicTimerRepeats) {
  ClearFired();
  int one = 1, three = 3;
  NDIS_TIMER once, periodic;
  NdisInitializeTimer(&once, Record, &one);
  NdisMInitializeTimer(&periodic, nullptr, Record, &three);
  NdisSetTimer(&once, 50);
  NdisMSetPeriodicTimer(&periodic, 20);
  BOOLEAN cancelled = FALSE;
  NdisCancelTimer(&once, &cancelled);
  EXPECT_TRUE(cancelled);
  clock_.WaitForSleepers(1);

  for (int i = 0; i < 3; ++i) Advance(20);
  EXPECT_EQ(Fired(), (std::vector<int>{3, 3, 3}));
  NdisMCancelTimer(&periodic, &cancelled);
  EXPECT_TRUE(cancelled);
  Advance(100);
  EXPECT_EQ(Fired().size(), 3u);
}

TEST_F(TimerTest, CancelWaitsForARunningTimerFunctionAndDisarmDoesNot) {
  struct Gate {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
  } gate;
  NDIS_TIMER timer;
  NdisInitializeTimer(
      &timer,
      [](PVOID, PVOID context, PVOID, PVOID) {
        auto* g = static_cast<Gate*>(context);
        g->entered = true;
        while (!g->release) std::this_thread::yield();
      },
      &gate);
  NdisSetTimer(&timer, 10);
  clock_.WaitForSleepers(1);
  clock_.Advance(10);
  while (!gate.entered) std::this_thread::yield();

  std::atomic<bool> cancelReturned{false};
  std::thread canceller([&] {
    BOOLEAN cancelled = TRUE;
    NdisCancelTimer(&timer, &cancelled);
    EXPECT_FALSE(cancelled);
    cancelReturned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(cancelReturned);  // the function still runs
  // A disarm returns at once (a holder of a lock the function waits for may call it).
  std::future<BOOLEAN> disarmed = std::async(std::launch::async, [&] { return ndis::DisarmTimer(&timer); });
  EXPECT_EQ(disarmed.wait_for(std::chrono::seconds(1)), std::future_status::ready);
  gate.release = true;
  EXPECT_FALSE(disarmed.get()) << "the one-shot timer was no longer armed";
  canceller.join();
  EXPECT_TRUE(cancelReturned);

  // An armed timer that is disarmed does not run.
  NdisSetTimer(&timer, 10);
  EXPECT_TRUE(ndis::DisarmTimer(&timer));
  gate.entered = false;
  Advance(20);
  EXPECT_FALSE(gate.entered);
}

TEST_F(TimerTest, UpTimeReadsTheLayerClock) {
  ULONG upTime = 0;
  NdisGetSystemUpTime(&upTime);
  EXPECT_EQ(upTime, 1000u);
  clock_.Advance(5);
  NdisGetSystemUpTime(&upTime);
  EXPECT_EQ(upTime, 1005u);
}

TEST(WorkItem, RunInOrderAndMayRescheduleThemselves) {
  struct Item {
    NDIS_WORK_ITEM item;
    int id;
    int repeats;
    std::vector<int>* order;
  };
  std::vector<int> order;  // touched by the worker only until WaitForWorkItems returns
  auto routine = [](NDIS_WORK_ITEM* item, PVOID context) {
    auto* self = static_cast<Item*>(context);
    self->order->push_back(self->id);
    if (self->repeats-- > 0) {
      EXPECT_EQ(NdisScheduleWorkItem(item), NDIS_STATUS_SUCCESS);
    }
  };
  Item a{{}, 1, 2, &order}, b{{}, 2, 0, &order};
  NdisInitializeWorkItem(&a.item, routine, &a);
  NdisInitializeWorkItem(&b.item, routine, &b);
  // The worker waits behind a gate until both are queued.
  std::atomic<bool> release{false};
  NDIS_WORK_ITEM gate;
  NdisInitializeWorkItem(
      &gate,
      [](NDIS_WORK_ITEM*, PVOID context) {
        while (!*static_cast<std::atomic<bool>*>(context)) std::this_thread::yield();
      },
      &release);
  ASSERT_EQ(NdisScheduleWorkItem(&gate), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(NdisScheduleWorkItem(&a.item), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(NdisScheduleWorkItem(&b.item), NDIS_STATUS_SUCCESS);
  release = true;
  ndis::WaitForWorkItems();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 1}));
}

TEST(WorkItem, QueuedItemCannotBeQueuedTwice) {
  std::atomic<bool> release{false};
  NDIS_WORK_ITEM blocker, item;
  NdisInitializeWorkItem(
      &blocker,
      [](NDIS_WORK_ITEM*, PVOID context) {
        while (!*static_cast<std::atomic<bool>*>(context)) std::this_thread::yield();
      },
      &release);
  NdisInitializeWorkItem(&item, [](NDIS_WORK_ITEM*, PVOID) {}, nullptr);
  ASSERT_EQ(NdisScheduleWorkItem(&blocker), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(NdisScheduleWorkItem(&item), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(NdisScheduleWorkItem(&item), NDIS_STATUS_FAILURE);
  release = true;
  ndis::WaitForWorkItems();
  EXPECT_EQ(NdisScheduleWorkItem(&item), NDIS_STATUS_SUCCESS);  // it has run: free to queue again
  ndis::WaitForWorkItems();
}

}  // namespace
