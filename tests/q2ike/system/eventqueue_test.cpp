// The event queue: its ring of fixed capacity, the discard of the oldest event, drop mode and the
// refusal of unknown event types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "q2ike/util/policytest_support.h"
#include "q2ike/system/eventqueue.h"

// The array allocations of this program go through malloc, so that a test can make the nothrow
// form fail (the queue's storage is one such array).
namespace {
bool g_failNothrowArrays = false;
void* AllocateArray(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
}  // namespace
void* operator new[](std::size_t size) { return AllocateArray(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return g_failNothrowArrays ? nullptr : std::malloc(size == 0 ? 1 : size);
}
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }

namespace {

// An event of any type, numbered so the order can be checked.
class TestEvent : public C_IKEEvent {
 public:
  TestEvent(std::uint32_t type, std::uint32_t number) : C_IKEEvent(type, number, 0) {}
};

TRefPointer<C_IKEEvent> MakeEvent(std::uint32_t number, std::uint32_t type = 1) {
  return TRefPointer<C_IKEEvent>(new TestEvent(type, number));
}

std::vector<std::uint32_t> PopAll(EventQueue& queue) {
  std::vector<std::uint32_t> numbers;
  for (;;) {
    StatusCode status = 0;
    TRefPointer<C_IKEEvent> rpEvent;
    queue.Pop(status, rpEvent);
    if (status < 0) {
      EXPECT_EQ(status, MERR_NOT_FOUND);
      return numbers;
    }
    numbers.push_back(rpEvent->SequenceNumber());
  }
}

class EventQueueTest : public policytest::LoggedTest {};

TEST_F(EventQueueTest, FullQueueDiscardsTheOldestAndKeepsOrderAcrossTheWrap) {
  struct Case {
    std::int32_t capacity;
    std::uint32_t pushes;
  };
  for (Case c : {Case{500, 501}, Case{500, 1234}, Case{1, 3}, Case{7, 7}}) {
    SCOPED_TRACE(c.capacity);
    StatusCode status = 0;
    TRefPointer<EventQueue> rpQueue(new EventQueue(status, c.capacity));
    ASSERT_EQ(status, 0);
    for (std::uint32_t i = 1; i <= c.pushes; ++i) {
      rpQueue->Push(status, MakeEvent(i));
      ASSERT_EQ(status, 0);
    }
    std::uint32_t kept = std::min<std::uint32_t>(c.pushes, static_cast<std::uint32_t>(c.capacity));
    EXPECT_EQ(rpQueue->Count(), static_cast<std::int32_t>(kept));
    EventQueueStatistics statistics = rpQueue->GetStatistics();
    EXPECT_EQ(statistics.Queued, c.pushes);
    EXPECT_EQ(statistics.Discarded, c.pushes - kept);
    std::vector<std::uint32_t> expected;
    for (std::uint32_t i = c.pushes - kept + 1; i <= c.pushes; ++i) expected.push_back(i);
    EXPECT_EQ(PopAll(*rpQueue), expected);
    EXPECT_EQ(rpQueue->GetStatistics().HandedOut, kept);
  }
}

TEST_F(EventQueueTest, InterleavedPushAndPopWrapAroundTheSlots) {
  StatusCode status = 0;
  TRefPointer<EventQueue> rpQueue(new EventQueue(status, 3));
  std::vector<std::uint32_t> popped;
  std::uint32_t next = 1;
  for (int round = 0; round < 10; ++round) {
    rpQueue->Push(status, MakeEvent(next++));
    rpQueue->Push(status, MakeEvent(next++));
    TRefPointer<C_IKEEvent> rpEvent;
    rpQueue->Pop(status, rpEvent);
    ASSERT_EQ(status, 0);
    popped.push_back(rpEvent->SequenceNumber());
  }
  // Twenty pushes and ten pops through three slots: discarded events are missing, the rest come
  // out in the order they went in.
  for (std::size_t i = 1; i < popped.size(); ++i) EXPECT_LT(popped[i - 1], popped[i]);
  std::vector<std::uint32_t> rest = PopAll(*rpQueue);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), next - 1);
  EventQueueStatistics statistics = rpQueue->GetStatistics();
  EXPECT_EQ(statistics.Queued, 20u);
  EXPECT_EQ(statistics.Queued, statistics.Discarded + statistics.HandedOut);
}

TEST_F(EventQueueTest, PopOfAnEmptyQueueLeavesTheReferenceAndCounters) {
  StatusCode status = 0;
  TRefPointer<EventQueue> rpQueue(new EventQueue(status, 5));
  TRefPointer<C_IKEEvent> rpHeld = MakeEvent(42);
  rpQueue->Pop(status, rpHeld);
  EXPECT_EQ(status, MERR_NOT_FOUND);
  ASSERT_TRUE(rpHeld);
  EXPECT_EQ(rpHeld->SequenceNumber(), 42u);
  EXPECT_EQ(rpQueue->GetStatistics().HandedOut, 0u);
}

TEST_F(EventQueueTest, DropModeQueuesNothingAndMovesNoCounter) {
  StatusCode status = 0;
  TRefPointer<EventQueue> rpQueue(new EventQueue(status, 5));
  rpQueue->Push(status, MakeEvent(1));
  rpQueue->SetDropEvents(1);
  EXPECT_EQ(rpQueue->GetDropEvents(), 1);
  for (std::uint32_t i = 2; i < 10; ++i) {
    rpQueue->Push(status, MakeEvent(i));
    EXPECT_EQ(status, 0);
  }
  EXPECT_EQ(rpQueue->GetStatistics().Queued, 1u);
  EXPECT_EQ(rpQueue->GetStatistics().Discarded, 0u);
  rpQueue->SetDropEvents(0);
  rpQueue->Push(status, MakeEvent(10));
  EXPECT_EQ(PopAll(*rpQueue), (std::vector<std::uint32_t>{1, 10}));
}

TEST_F(EventQueueTest, UnknownTypesAreRefusedAndNullIsIgnored) {
  StatusCode status = 0;
  TRefPointer<EventQueue> rpQueue(new EventQueue(status, 5));
  for (std::uint32_t type : {0u, 8u, 0xFFFFFFFFu}) {
    Mark();
    TRefPointer<C_IKEEvent> rpEvent = MakeEvent(1, type);
    rpQueue->Push(status, rpEvent);
    EXPECT_EQ(status, MERR_INVALID_ARGUMENT);
    EXPECT_EQ(rpEvent->RefCount(), 1);  // the queue kept no reference
    EXPECT_EQ(CountLogged("Invalid event type: " + std::to_string(static_cast<int>(type))), 1);
  }
  // Refused even in drop mode: the type is checked first.
  rpQueue->SetDropEvents(1);
  rpQueue->Push(status, MakeEvent(1, 9));
  EXPECT_EQ(status, MERR_INVALID_ARGUMENT);
  rpQueue->Push(status, nullptr);
  EXPECT_EQ(status, 0);
  for (std::uint32_t type = 1; type <= 7; ++type) {
    rpQueue->SetDropEvents(0);
    rpQueue->Push(status, MakeEvent(type, type));
    EXPECT_EQ(status, 0) << type;
  }
  EXPECT_EQ(rpQueue->GetStatistics().Queued, 5u + 2u);
  EXPECT_EQ(rpQueue->GetStatistics().Discarded, 2u);
}

// The storage's two lines carry the numbers its owner gives: the event queue's, or 0 for an owner
// that gives none (the thread pool).
TEST_F(EventQueueTest, StorageLinesCarryTheOwnersMessageNumbers) {
  StatusCode status = 0;
  g_failNothrowArrays = true;
  TRefPointer<EventQueue> rpQueue(new EventQueue(status, 500));
  g_failNothrowArrays = false;
  EXPECT_EQ(status, MERR_NO_MEMORY);
  EXPECT_EQ(CountLogged("Msg: 82887645 TSimpleFixedSizeQueue::Failed to allocated data for 500, " +
                        std::to_string(sizeof(TRefPointer<C_IKEEvent>)) + " size objects"),
            1);

  struct Case {
    FixedSizeQueueMessages messages;
    const char* number;
  };
  for (const Case& c : {Case{kEventQueueStorageMessages, "82775667"}, Case{{}, "00000000"}}) {
    SCOPED_TRACE(c.number);
    Mark();
    status = 0;
    TFixedSizeQueue<C_IKEEvent> storage(status, 1, c.messages);
    ASSERT_EQ(storage.Push(MakeEvent(1).Get()), MSUCCESS);
    EXPECT_EQ(storage.Push(MakeEvent(2).Get()), MERR_TOO_LARGE);
    EXPECT_EQ(CountLogged(std::string("Msg: ") + c.number + " TFixedSizeQueue::Push() Queue full with 1 items"), 1);
  }
}

TEST_F(EventQueueTest, DestructionReleasesQueuedEvents) {
  TRefPointer<C_IKEEvent> rpEvent = MakeEvent(1);
  {
    StatusCode status = 0;
    TRefPointer<EventQueue> rpQueue(new EventQueue(status, 2));
    rpQueue->Push(status, rpEvent);
    EXPECT_EQ(rpEvent->RefCount(), 2);
  }
  EXPECT_EQ(rpEvent->RefCount(), 1);
}

}  // namespace
