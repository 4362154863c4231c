// The event sequence counter: a fresh process numbers its first events 0, 1 and 2, and events
// built at once on four threads all get numbers of their own, with none skipped. One test only,
// so the process is fresh when it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "engine_fakes.h"
#include "q2ike/util/ike/ikeeventbuilders.h"

namespace {

TEST(EventSequenceConcurrencyTest, FreshProcessThenFourThreads) {
  TRefPointer<C_NetworkInterface> rpNetworkInterface = new C_NetworkInterface(1);
  TRefPointer<C_Peer> rpPeer = new C_Peer(2);
  TRefPointer<C_Phase1Session> rpPhase1Session = new C_Phase1Session(3);
  TRefPointer<C_Phase2Session> rpPhase2Session = new C_Phase2Session(4);

  std::vector<std::uint32_t> first;
  for (int i = 0; i < 3; ++i) {
    TRefPointer<C_IKEEvent> rpEvent = new C_Phase1SessionCompleteEvent(rpNetworkInterface, rpPeer, rpPhase1Session);
    first.push_back(rpEvent->SequenceNumber());
  }
  EXPECT_EQ(first, (std::vector<std::uint32_t>{0, 1, 2}));

  constexpr int kThreads = 4;
  constexpr int kEventsPerThread = 5000;
  std::vector<std::vector<std::uint32_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        TRefPointer<C_IKEEvent> rpEvent =
            t % 2 == 0 ? static_cast<C_IKEEvent*>(new C_XAuthCompleteEvent(rpNetworkInterface, rpPeer, rpPhase1Session))
                       : new C_Phase2SessionCompleteEvent(rpNetworkInterface, rpPeer, rpPhase1Session, rpPhase2Session);
        numbers[t].push_back(rpEvent->SequenceNumber());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::uint32_t> all;
  for (const auto& list : numbers) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));  // each thread sees its numbers rise
    all.insert(all.end(), list.begin(), list.end());
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEventsPerThread));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], 3 + i) << "numbers are distinct and none is skipped";
}

}  // namespace
