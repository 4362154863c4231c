// LZS contexts from several threads: each holds the engine's one LZS lock from its creation to
// its free, so a second context waits for the first, and packets compressed at the same time
// run one after the other (ThreadSanitizer sees the plain counter they share).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/ipcomp.h"

namespace {

struct Sink {
  std::vector<std::uint8_t> bytes;
};
// Appends, so a Sink ends up with the whole output however many calls deliver it. The Sink must
// outlive the context that points at it.
std::uint32_t Collect(void* data, const std::uint8_t* bytes, std::uint32_t length) {
  auto* sink = static_cast<Sink*>(data);
  sink->bytes.insert(sink->bytes.end(), bytes, bytes + length);
  return IPSEC_SUCCESS;
}

const std::uint8_t kParameters[2] = {3, 0};

class LzsLock : public ::testing::Test {
 protected:
  void SetUp() override { os_global_lock_init(); }
  void TearDown() override { os_global_lock_free(); }
};

TEST_F(LzsLock, ASecondContextWaitsForTheFirstToBeFreed) {
  Sink first_sink;
  IPCompContext* first = nullptr;
  ASSERT_EQ(IPCompContext_create(&first, IPCOMP_LZS, IPCOMP_COMPRESS, Collect, &first_sink, kParameters, 2), 0u);
  std::atomic<bool> second_made{false};
  // Needs a thread of its own: made on the main thread, which still holds the first context, this
  // creation would never return.
  std::thread second_thread([&] {
    Sink sink;
    IPCompContext* second = nullptr;
    EXPECT_EQ(IPCompContext_create(&second, IPCOMP_LZS, IPCOMP_DECOMPRESS, Collect, &sink, kParameters, 2), 0u);
    second_made = true;
    IPCompContext_free(second);
  });
  // Gives the other thread time to reach its creation. If it starts later than this, the check
  // below passes without having tested the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_made.load()) << "the second LZS context did not wait for the lock";
  // The free has to come before the join, because the thread is still waiting for this lock.
  IPCompContext_free(first);
  second_thread.join();
  EXPECT_TRUE(second_made.load());

  // DEFLATE contexts take no lock.
  IPCompContext* held = nullptr;
  // Held for the whole life of the DEFLATE context; if that one took the lock, the join below
  // would hang rather than fail a check.
  ASSERT_EQ(IPCompContext_create(&held, IPCOMP_LZS, IPCOMP_COMPRESS, Collect, &first_sink, kParameters, 2), 0u);
  std::thread deflate_thread([] {
    Sink sink;
    IPCompContext* deflate = nullptr;
    std::uint8_t level = 6;
    EXPECT_EQ(IPCompContext_create(&deflate, IPCOMP_DEFLATE, IPCOMP_COMPRESS, Collect, &sink, &level, 1), 0u);
    IPCompContext_free(deflate);
  });
  deflate_thread.join();
  IPCompContext_free(held);
}

TEST_F(LzsLock, PacketsAtOnceRunOneAfterTheOther) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 40;
  std::vector<std::uint8_t> payload;
  for (int i = 0; i < 3000; ++i) payload.push_back(static_cast<std::uint8_t>("kestrova datagram "[i % 18] + i / 500));
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  long shared_work = 0;  // touched only under the lock
  std::vector<std::thread> threads;
  std::vector<std::vector<std::uint8_t>> outputs(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPackets; ++n) {
        Sink sink;
        IPCompContext* context = nullptr;
        ASSERT_EQ(IPCompContext_create(&context, IPCOMP_LZS, IPCOMP_COMPRESS, Collect, &sink, kParameters, 2), 0u);
        // fetch_add returns the count before it, so anything but 0 means another thread is inside
        // too. The fetch_sub must stay ahead of the free, or the next holder could still see a 1.
        if (inside.fetch_add(1) != 0) ++overlaps;
        shared_work += 1;
        EXPECT_EQ(IPCompContext_process(context, payload.data(), static_cast<std::uint32_t>(payload.size())), 0u);
        EXPECT_EQ(IPCompContext_finish(context), 0u);
        shared_work += static_cast<long>(sink.bytes.size());
        inside.fetch_sub(1);
        IPCompContext_free(context);
        // The first packet of each thread sets what its other 39 must equal.
        if (n == 0) outputs[t] = sink.bytes;
        else EXPECT_EQ(sink.bytes, outputs[t]) << "a packet's history leaked into another";
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overlaps.load(), 0);
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(outputs[t], outputs[0]);
  // Each of the 4 * 40 = 160 packets added 1 and its output size, so a lost update would show here
  // as a smaller sum.
  EXPECT_EQ(shared_work, static_cast<long>(kThreads * kPackets * (1 + outputs[0].size())));
}

}  // namespace
