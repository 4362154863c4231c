// What the threads' stores leave in freed memory: every block given back while a key leaves a
// store (by expiry, or with its thread) and while a random block is dropped (by a seed, or with
// its thread) is looked through for the key and for bytes of the block not yet handed out.
// OpenSSL's allocations go through the same watch as the program's own. The random bytes come
// from a known stream, so that the test knows what a block holds.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "kit_work.h"
#include "support/freed_blocks.h"

KVTEST_WATCH_FREED_BLOCKS();

namespace {

void* WatchedMalloc(std::size_t size, const char*, int) { return kvtest::AllocateWatched(size); }
void WatchedFree(void* pointer, const char*, int) { kvtest::FreeWatched(pointer); }
void* WatchedRealloc(void* pointer, std::size_t size, const char*, int) {
  void* block = kvtest::AllocateWatched(size);
  if (block != nullptr && pointer != nullptr) {
    const std::size_t old = *reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
    std::memcpy(block, pointer, std::min(old, size));
    kvtest::FreeWatched(pointer);
  }
  return block;
}

// Before OpenSSL allocates anything.
const bool g_openSslWatched = CRYPTO_set_mem_functions(WatchedMalloc, WatchedRealloc, WatchedFree);

std::uint64_t g_position = 0;
unsigned char StreamByte(std::uint64_t n) { return static_cast<unsigned char>((n * 167 + (n >> 8) * 13 + 5) & 0xFF); }
kvtest::KitBytes Stream(std::uint64_t from, std::size_t n) {
  kvtest::KitBytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = StreamByte(from + i);
  return bytes;
}

}  // namespace

extern "C" int RAND_priv_bytes_ex(OSSL_LIB_CTX*, unsigned char* out, size_t count, unsigned int) {
  for (size_t i = 0; i < count; ++i) out[i] = StreamByte(g_position++);
  return 1;
}

namespace {

using kvtest::KitBytes;

KitBytes Pattern(std::size_t n, unsigned seed) {
  KitBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(0x40 + seed * 17 + i * 29);
  return b;
}

// Runs each step on one thread of its own (so that its store is its own) while nothing else runs,
// and then lets that thread end.
class StoreThread {
 public:
  StoreThread() : thread_([this] { Loop(); }) {}
  void Run(std::function<void()> step) {
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    {
      std::lock_guard<std::mutex> hold(lock_);
      step_ = [&] {
        step();
        done.set_value();
      };
    }
    changed_.notify_all();
    finished.wait();
  }
  void End() {
    {
      std::lock_guard<std::mutex> hold(lock_);
      end_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> step;
      {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [&] { return end_ || step_ != nullptr; });
        if (step_ == nullptr) return;
        step.swap(step_);
      }
      step();
    }
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::function<void()> step_;
  bool end_ = false;
  std::thread thread_;
};

TEST(KitStoreWipe, NoKeyOrRandomBlockOutlivesItsEvictionUnwiped) {
  ASSERT_TRUE(g_openSslWatched) << "OpenSSL allocated before its allocations could be watched";
  R_LIB_CTX* lib = nullptr;
  R_CR_CTX* ctx = nullptr;
  ASSERT_EQ(CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 0, &lib), 0);
  ASSERT_EQ(R_CR_CTX_new(lib, 0, &ctx), 0);
  const KitBytes cipherKey = Pattern(16, 1);
  const KitBytes macKey = Pattern(20, 2);
  const KitBytes laterKey = Pattern(16, 3);
  const KitBytes iv = Pattern(16, 4);
  const KitBytes data = Pattern(64, 5);
  std::vector<kvtest::FreedBlock> freed;
  auto drawn = [&](unsigned int n) {
    R_CR* random = nullptr;
    unsigned char out[64];
    unsigned int outLen = 0;
    EXPECT_EQ(R_CR_new(ctx, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, R_CR_SUB_NONE, &random), 0);
    EXPECT_EQ(R_CR_random_bytes(random, n, out, &outLen), 0);
    EXPECT_EQ(R_CR_free(random), 0);
    return KitBytes(out, out + n);
  };

  StoreThread thread;
  std::uint64_t blockStart = 0;
  thread.Run([&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(kvtest::KitCipher(lib, ctx, cipherKey, iv, data, true), kvtest::EvpCipher(cipherKey, iv, data, true));
      ASSERT_EQ(kvtest::KitCipher(lib, ctx, cipherKey, iv, data, false), kvtest::EvpCipher(cipherKey, iv, data, false));
      ASSERT_EQ(kvtest::KitMac(lib, ctx, macKey, data), kvtest::EvpMac(macKey, data));
    }
    blockStart = g_position;
    EXPECT_EQ(drawn(16), Stream(blockStart, 16));  // the first 16 bytes of a block of the stream
  });
  ASSERT_EQ(cryptocme_test::CachedKeys(), 3);

  // Expiry: the contexts of the keys not used for a while are freed at the thread's next use.
  cryptocme_test::AdvanceCacheClock(5000);
  kvtest::WatchFrees(&freed);
  thread.Run([&] { EXPECT_EQ(kvtest::KitCipher(lib, ctx, laterKey, iv, data, true).size(), data.size()); });
  kvtest::WatchFrees(nullptr);
  EXPECT_EQ(cryptocme_test::CachedKeys(), 1);
  EXPECT_GE(freed.size(), 3u);
  EXPECT_FALSE(kvtest::FreedStillHolds(freed, cipherKey)) << "an expired cipher context kept its key schedule";
  EXPECT_FALSE(kvtest::FreedStillHolds(freed, macKey)) << "an expired MAC context kept its key";

  // A seed drops the thread's block; what it had not handed out is wiped first.
  freed.clear();
  kvtest::WatchFrees(&freed);
  thread.Run([&] {
    R_CR* random = nullptr;
    ASSERT_EQ(R_CR_new(ctx, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, R_CR_SUB_NONE, &random), 0);
    const unsigned char seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(R_CR_random_seed(random, seed, sizeof seed), 0);
    EXPECT_EQ(R_CR_free(random), 0);
  });
  kvtest::WatchFrees(nullptr);
  EXPECT_FALSE(freed.empty());
  EXPECT_FALSE(kvtest::FreedStillHolds(freed, Stream(blockStart + 16, 32))) << "a dropped random block was not wiped";
  std::uint64_t nextBlock = 0;
  thread.Run([&] {
    nextBlock = g_position;
    EXPECT_EQ(drawn(16), Stream(nextBlock, 16)) << "a draw after the seed came from the old block";
  });
  EXPECT_GT(nextBlock, blockStart);

  // The thread's end takes its store: the key still kept there and the rest of its block.
  freed.clear();
  kvtest::WatchFrees(&freed);
  thread.End();
  kvtest::WatchFrees(nullptr);
  EXPECT_EQ(cryptocme_test::CachedKeys(), 0);
  EXPECT_FALSE(freed.empty());
  EXPECT_FALSE(kvtest::FreedStillHolds(freed, laterKey)) << "a thread's store left a key behind";
  EXPECT_FALSE(kvtest::FreedStillHolds(freed, Stream(nextBlock + 16, 32))) << "a thread's random block was not wiped";

  EXPECT_EQ(R_CR_CTX_free(ctx), 0);
  EXPECT_EQ(CRYPTOC_ME_library_free(lib), 0);
}

}  // namespace
