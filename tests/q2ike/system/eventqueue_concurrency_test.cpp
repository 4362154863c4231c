// The event queue shared by pushing and popping threads while another switches drop mode: no
// event is lost or handed out twice, and every counter adds up.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "q2ike/system/eventqueue.h"

namespace {

class TestEvent : public C_IKEEvent {
 public:
  explicit TestEvent(std::uint32_t number) : C_IKEEvent(2, number, 0) {}
};

TEST(EventQueueConcurrency, PushersPoppersAndModeSwitchesAgree) {
  StatusCode status = 0;
  TRefPointer<EventQueue> rpQueue(new EventQueue(status, 64));
  ASSERT_EQ(status, 0);
  constexpr std::uint32_t kPushers = 3;
  constexpr std::uint32_t kPerPusher = 3000;
  std::atomic<bool> done{false};
  std::vector<std::uint32_t> seen;
  std::thread popper([&] {
    for (;;) {
      StatusCode popped = 0;
      TRefPointer<C_IKEEvent> rpEvent;
      rpQueue->Pop(popped, rpEvent);
      if (popped >= 0)
        seen.push_back(rpEvent->SequenceNumber());
      else if (done.load())
        return;
    }
  });
  std::thread switcher([&] {
    for (int i = 0; !done.load(); ++i) rpQueue->SetDropEvents(i % 2);
  });
  std::vector<std::thread> pushers;
  for (std::uint32_t p = 0; p < kPushers; ++p)
    pushers.emplace_back([&, p] {
      for (std::uint32_t i = 0; i < kPerPusher; ++i) {
        StatusCode pushed = 0;
        rpQueue->Push(pushed, TRefPointer<C_IKEEvent>(new TestEvent(p * kPerPusher + i)));
        EXPECT_EQ(pushed, 0);
      }
    });
  for (auto& t : pushers) t.join();
  done = true;
  switcher.join();
  popper.join();
  std::vector<std::uint32_t> rest;
  for (;;) {
    TRefPointer<C_IKEEvent> rpEvent;
    rpQueue->Pop(status, rpEvent);
    if (status < 0) break;
    seen.push_back(rpEvent->SequenceNumber());
  }
  EXPECT_EQ(std::set<std::uint32_t>(seen.begin(), seen.end()).size(), seen.size());
  EventQueueStatistics statistics = rpQueue->GetStatistics();
  EXPECT_LE(statistics.Queued, kPushers * kPerPusher);
  EXPECT_EQ(statistics.Queued, statistics.Discarded + statistics.HandedOut);
  EXPECT_EQ(statistics.HandedOut, seen.size());
}

}  // namespace
