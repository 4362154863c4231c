// Packets of one SA from several threads at once against its anti-replay window: every number is
// committed at most once, the window never moves backwards, and the drops add up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "kvtp/anti_replay.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"

namespace {

TEST(AntiReplayConcurrency, EachNumberIsCommittedOnceAndTheWindowOnlyMovesUp) {
  constexpr std::uint32_t kWindow = 32;
  constexpr std::uint32_t kNumbers = 20000;
  constexpr int kThreads = 4;

  // Every number three times, locally shuffled so that copies and near neighbours meet.
  std::vector<std::uint32_t> traffic;
  for (std::uint32_t n = 1; n <= kNumbers; ++n)
    for (int copy = 0; copy < 3; ++copy) traffic.push_back(n);
  std::mt19937 random(11);
  for (std::size_t at = 0; at + 96 <= traffic.size(); at += 48)
    std::shuffle(traffic.begin() + static_cast<std::ptrdiff_t>(at),
                 traffic.begin() + static_cast<std::ptrdiff_t>(at + 96), random);

  auto* context = new IPSecEngineContext{};
  os_spinlock lock;
  os_spinlock_init(&lock);
  std::uint32_t bottom = 0;
  AntiReplayBitmap bitmap;
  const AntiReplayWindow window{1, kWindow, &bottom, bitmap};
  ASSERT_EQ(AntiReplay_initialize(&window), 0u);

  std::vector<std::atomic<std::uint32_t>> committed(kNumbers + 1);
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint32_t> drops{0};
  std::atomic<bool> went_back{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::uint32_t seen_bottom = 0;
      for (std::size_t at; (at = next.fetch_add(1)) < traffic.size();) {
        const std::uint32_t sequence = traffic[at];
        std::uint32_t status = AntiReplay_check(context, &lock, &window, sequence);
        if (status == IPSEC_SUCCESS) status = AntiReplay_update(context, &lock, &window, sequence);
        if (status == IPSEC_SUCCESS) {
          committed[sequence].fetch_add(1);
        } else {
          EXPECT_EQ(status, IPSEC_CONSUMED);
          drops.fetch_add(1);
        }
        os_spinlock_acquire(&lock);
        const std::uint32_t now = bottom;
        os_spinlock_release(&lock);
        if (now < seen_bottom) went_back = true;
        seen_bottom = now;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::uint32_t accepted = 0;
  for (std::uint32_t n = 1; n <= kNumbers; ++n) {
    ASSERT_LE(committed[n].load(), 1u) << "number " << n << " committed twice";
    accepted += committed[n].load();
  }
  EXPECT_FALSE(went_back);
  EXPECT_EQ(committed[kNumbers].load(), 1u);  // the highest number can never fall below the window
  EXPECT_EQ(bottom, kNumbers - kWindow + 1);
  EXPECT_EQ(accepted + drops.load(), traffic.size());
  const IPSecEngineCounters& counters = context->counters;
  EXPECT_EQ(std::uint64_t{counters.replay_below_window} + counters.replay_seen, drops.load());
  os_spinlock_free(&lock);
  delete context;
}

}  // namespace
