// The threads' stores under many threads: contexts made and freed for a changing set of keys
// (some freed on another thread than the one that made them), stores swept by other threads and
// emptied by a library going away, and seeds from one thread while others draw IVs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "kit_work.h"

namespace {

using kvtest::KitBytes;

KitBytes Pattern(std::size_t n, unsigned seed) {
  KitBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 37 + i * 11 + 1);
  return b;
}

// A library and a context of it for each test, and the count of live objects before the test.
class KitStoreConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 0, &lib), 0);
    ASSERT_EQ(R_CR_CTX_new(lib, 0, &ctx), 0);
    liveBefore = cryptocme_test::LiveObjects();
  }
  R_LIB_CTX* lib = nullptr;
  R_CR_CTX* ctx = nullptr;
  long liveBefore = 0;
};

// The counts of live objects stay exact while more threads count at once than have a slot of
// their own, while threads end and later ones take their slots over, and when an object made on
// one thread is freed on another.
TEST_F(KitStoreConcurrency, LiveCountsStayExactAsThreadsComeAndGo) {

  constexpr int kThreads = 80;  // more than have a slot each at once
  constexpr int kKept = 2;      // objects each thread of the first wave leaves to the second
  std::atomic<int> failures{0};
  std::mutex kept_lock;
  std::vector<R_CR*> kept;
  const KitBytes key = Pattern(16, 5);
  const R_ITEM keyItem{static_cast<unsigned int>(key.size()), key.data()};

  {
    std::latch allCounting(kThreads);
    std::vector<std::thread> wave;
    for (int t = 0; t < kThreads; ++t) {
      wave.emplace_back([&] {
        R_CR* first = nullptr;
        if (R_CR_new(ctx, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, R_CR_SUB_NONE, &first) != 0) ++failures;
        allCounting.arrive_and_wait();  // every thread of the wave has counted and is still running
        for (int round = 0; round < 50; ++round) {
          R_CR* obj = nullptr;
          R_SKEY* skey = nullptr;
          if (R_CR_new(ctx, R_CR_TYPE_CIPHER, R_CR_ID_AES_128_CBC, R_CR_SUB_NONE, &obj) != 0 ||
              R_SKEY_new(lib, R_SKEY_FLAG_COPY, &keyItem, &skey) != 0)
            ++failures;
          if (skey != nullptr) R_SKEY_free(skey);
          if (obj != nullptr) R_CR_free(obj);
        }
        for (int k = 0; k < kKept; ++k) {
          R_CR* obj = nullptr;
          if (R_CR_new(ctx, R_CR_TYPE_MAC, R_CR_ID_HMAC_SHA1, R_CR_SUB_MAC_HMAC, &obj) != 0) {
            ++failures;
            continue;
          }
          std::lock_guard<std::mutex> hold(kept_lock);
          kept.push_back(obj);
        }
        if (first != nullptr) R_CR_free(first);
      });
    }
    for (std::thread& thread : wave) thread.join();
  }
  ASSERT_EQ(failures.load(), 0);
  ASSERT_EQ(kept.size(), static_cast<std::size_t>(kThreads * kKept));
  EXPECT_EQ(cryptocme_test::LiveObjects(), liveBefore + kThreads * kKept);
  EXPECT_EQ(R_CR_CTX_free(ctx), R_ERROR_BAD_STATE) << "objects of the context are still live";

  // A second wave, on the slots the first left, frees what the first made.
  {
    std::vector<std::thread> wave;
    for (int t = 0; t < kThreads; ++t) {
      wave.emplace_back([&, t] {
        for (int k = 0; k < kKept; ++k) {
          if (R_CR_free(kept[static_cast<std::size_t>(t * kKept + k)]) != 0) ++failures;
        }
      });
    }
    for (std::thread& thread : wave) thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cryptocme_test::LiveObjects(), liveBefore);
  EXPECT_EQ(R_CR_CTX_free(ctx), 0);
  EXPECT_EQ(CRYPTOC_ME_library_free(lib), 0);
}

TEST_F(KitStoreConcurrency, ContextsKeysSeedsAndDrawsFromManyThreads) {

  constexpr int kWorkers = 6;
  constexpr int kRounds = 300;
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::atomic<bool> stop{false};
  // Objects left mid-message by one thread, freed by another.
  std::mutex handed_lock;
  std::deque<R_CR*> handed;

  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        // The set of keys moves on as the rounds go, so that keys come, are shared and go.
        const unsigned k = static_cast<unsigned>((round / 20 + t) % 24);
        const KitBytes key = Pattern(k % 3 == 0 ? 32 : 16, k);
        const KitBytes iv = Pattern(16, static_cast<unsigned>(round));
        const KitBytes data = Pattern(16 * (1 + round % 5), static_cast<unsigned>(t));
        const bool encrypt = (round + t) % 2 == 0;
        if (kvtest::KitCipher(lib, ctx, key, iv, data, encrypt) != kvtest::EvpCipher(key, iv, data, encrypt))
          ++mismatches;
        if (kvtest::KitMac(lib, ctx, Pattern(20, k), data) != kvtest::EvpMac(Pattern(20, k), data)) ++mismatches;
        if (round % 7 == 0) {
          R_CR* obj = nullptr;
          R_SKEY* skey = nullptr;
          const R_ITEM keyItem{static_cast<unsigned int>(key.size()), key.data()};
          const R_ITEM ivItem{16, iv.data()};
          if (R_CR_new(ctx, R_CR_TYPE_CIPHER, key.size() == 16 ? R_CR_ID_AES_128_CBC : R_CR_ID_AES_256_CBC,
                       R_CR_SUB_NONE, &obj) != 0 ||
              R_SKEY_new(lib, R_SKEY_FLAG_COPY, &keyItem, &skey) != 0 || R_CR_encrypt_init(obj, skey, &ivItem) != 0) {
            ++failures;
          }
          if (skey != nullptr) R_SKEY_free(skey);
          if (obj != nullptr) {
            std::lock_guard<std::mutex> hold(handed_lock);
            handed.push_back(obj);
          }
        }
        R_CR* other = nullptr;
        {
          std::lock_guard<std::mutex> hold(handed_lock);
          if (!handed.empty() && round % 3 == 0) {
            other = handed.front();
            handed.pop_front();
          }
        }
        if (other != nullptr) R_CR_free(other);
      }
    });
  }
  // IVs drawn while another thread seeds; a failed draw, or one that repeats the last, fails.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      R_CR* random = nullptr;
      if (R_CR_new(ctx, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, R_CR_SUB_NONE, &random) != 0) {
        ++failures;
        return;
      }
      unsigned char last[16] = {};
      while (!stop.load()) {
        unsigned char iv[16];
        unsigned int n = 0;
        if (R_CR_random_bytes(random, sizeof iv, iv, &n) != 0 || n != sizeof iv) ++failures;
        if (std::memcmp(iv, last, sizeof iv) == 0) ++mismatches;
        std::memcpy(last, iv, sizeof iv);
      }
      R_CR_free(random);
    });
  }
  threads.emplace_back([&] {
    R_CR* random = nullptr;
    if (R_CR_new(ctx, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, R_CR_SUB_NONE, &random) != 0) {
      ++failures;
      return;
    }
    for (unsigned i = 0; !stop.load(); ++i) {
      const unsigned char seed[4] = {static_cast<unsigned char>(i), 1, 2, 3};
      if (R_CR_random_seed(random, seed, sizeof seed) != 0) ++failures;
      // Moves every store's clock on: the next use of the kit sweeps the other threads' stores.
      if (i % 8 == 0) cryptocme_test::AdvanceCacheClock(300);
      std::this_thread::yield();
    }
    R_CR_free(random);
  });
  // A library of its own comes and goes, its keys leaving every thread's store.
  threads.emplace_back([&] {
    while (!stop.load()) {
      R_LIB_CTX* other = nullptr;
      R_CR_CTX* otherCtx = nullptr;
      if (CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 0, &other) != 0 ||
          R_CR_CTX_new(other, 0, &otherCtx) != 0) {
        ++failures;
        return;
      }
      const KitBytes key = Pattern(16, 1);
      if (kvtest::KitCipher(other, otherCtx, key, key, key, true) != kvtest::EvpCipher(key, key, key, true)) ++mismatches;
      if (R_CR_CTX_free(otherCtx) != 0 || CRYPTOC_ME_library_free(other) != 0) ++failures;
      (void)cryptocme_test::CachedKeys();
    }
  });
  for (int t = 0; t < kWorkers; ++t) threads[static_cast<std::size_t>(t)].join();
  stop.store(true);
  for (std::size_t t = kWorkers; t < threads.size(); ++t) threads[t].join();
  for (R_CR* obj : handed) R_CR_free(obj);

  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(cryptocme_test::LiveObjects(), liveBefore);
  EXPECT_EQ(R_CR_CTX_free(ctx), 0);
  EXPECT_EQ(CRYPTOC_ME_library_free(lib), 0);
  // The workers have ended, and with them their stores; the library's keys went with it.
  EXPECT_EQ(cryptocme_test::CachedKeys(), 0);
}

}  // namespace
