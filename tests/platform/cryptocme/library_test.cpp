// Library and crypto contexts, information texts, what R_CR_new offers, error records, and the
// lock and thread-id callbacks.
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "kit_fixture.h"

namespace {

using kvtest::Bytes;

class KitLibraryTest : public kvtest::KitTest {};

TEST_F(KitLibraryTest, InformationTexts) {
  const int items[] = {R_LIB_INFO_VERSION,  R_LIB_INFO_DATE, R_LIB_INFO_FLAGS,  R_LIB_INFO_PLATFORM,
                       R_LIB_INFO_BUILD_ID, R_LIB_INFO_TAG,  R_LIB_INFO_FIPS140};
  for (const int item : items) {
    const char* text = nullptr;
    EXPECT_EQ(CRYPTOC_ME_library_info(item, &text), 0) << item;
    // Text turns null into an empty string, so a call that succeeds without setting the pointer
    // fails here too.
    EXPECT_FALSE(Text(text).empty()) << item;
  }
  const char* version = nullptr;
  ASSERT_EQ(CRYPTOC_ME_library_info(R_LIB_INFO_VERSION, &version), 0);
  // rfind with position 0 can match only at the start, so this is a prefix test and whatever
  // follows the OpenSSL major version is free to change.
  EXPECT_EQ(Text(version).rfind("KV crypto kit 1.0 on OpenSSL 3", 0), 0U) << version;
  const char* text = nullptr;
  EXPECT_EQ(CRYPTOC_ME_library_info(99, &text), R_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CRYPTOC_ME_library_info(R_LIB_INFO_VERSION, nullptr), R_ERROR_NULL_ARG);
  // LockBook and CheckingLock size their arrays by R_LOCK_COUNT, so the number the kit reports has
  // to agree with it.
  EXPECT_EQ(R_lock_num(), R_LOCK_COUNT);
}

TEST_F(KitLibraryTest, WhatObjectsAreOffered) {
  struct Case {
    int type;
    int id;
    int sub;
    int expected;
  };
  // The rows expecting 0 are the supported combinations. The others break one part each: a missing
  // or unwanted subtype, an id of another type, or an unknown id or type.
  const Case cases[] = {
      {R_CR_TYPE_CIPHER, R_CR_ID_DES_CBC, 0, 0},
      {R_CR_TYPE_CIPHER, R_CR_ID_DES_EDE3_CBC, 0, 0},
      {R_CR_TYPE_CIPHER, R_CR_ID_AES_128_CBC, 0, 0},
      {R_CR_TYPE_CIPHER, R_CR_ID_AES_192_CBC, 0, 0},
      {R_CR_TYPE_CIPHER, R_CR_ID_AES_256_CBC, 0, 0},
      {R_CR_TYPE_DIGEST, R_CR_ID_MD5, 0, 0},
      {R_CR_TYPE_DIGEST, R_CR_ID_SHA1, 0, 0},
      {R_CR_TYPE_MAC, R_CR_ID_HMAC_MD5, R_CR_SUB_MAC_HMAC, 0},
      {R_CR_TYPE_MAC, R_CR_ID_HMAC_SHA1, R_CR_SUB_MAC_HMAC, 0},
      {R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, 0, 0},
      {R_CR_TYPE_KEY_EXCHANGE, R_CR_ID_DH, 0, 0},
      {R_CR_TYPE_MAC, R_CR_ID_HMAC_SHA1, 0, R_ERROR_NOT_SUPPORTED},
      {R_CR_TYPE_CIPHER, R_CR_ID_SHA1, 0, R_ERROR_NOT_SUPPORTED},
      {R_CR_TYPE_DIGEST, R_CR_ID_AES_128_CBC, 0, R_ERROR_NOT_SUPPORTED},
      {R_CR_TYPE_CIPHER, R_CR_ID_AES_128_CBC, 1, R_ERROR_NOT_SUPPORTED},
      {R_CR_TYPE_KEY_EXCHANGE, 29, 0, R_ERROR_NOT_SUPPORTED},
      {6, R_CR_ID_DH, 0, R_ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    R_CR* obj = nullptr;
    EXPECT_EQ(R_CR_new(ctx_, c.type, c.id, c.sub, &obj), c.expected)
        << c.type << "/" << c.id << "/" << c.sub;
    // Freed at once, since these objects bypass NewObject and would otherwise keep TearDown from
    // freeing the contexts.
    if (obj != nullptr) {
      EXPECT_EQ(R_CR_free(obj), 0);
    }
  }
  R_CR* obj = nullptr;
  EXPECT_EQ(R_CR_new(nullptr, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, 0, &obj), R_ERROR_NULL_ARG);
  EXPECT_EQ(R_CR_new(ctx_, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, 0, nullptr), R_ERROR_NULL_ARG);
}

TEST_F(KitLibraryTest, ContextsOutliveWhatWasMadeFromThem) {
  R_CR* obj = nullptr;
  ASSERT_EQ(R_CR_new(ctx_, R_CR_TYPE_DIGEST, R_CR_ID_SHA1, 0, &obj), 0);
  EXPECT_EQ(cryptocme_test::LiveObjects(), 3);  // library context, crypto context, object
  // A refused free must change nothing: the count stays at 3 and both handles remain valid for
  // TearDown, which frees them for real.
  EXPECT_EQ(R_CR_CTX_free(ctx_), R_ERROR_BAD_STATE);
  EXPECT_EQ(CRYPTOC_ME_library_free(lib_), R_ERROR_BAD_STATE);
  EXPECT_EQ(cryptocme_test::LiveObjects(), 3);
  ASSERT_EQ(R_CR_free(obj), 0);
  // Several library contexts at once, each with its own algorithms.
  R_LIB_CTX* second = nullptr;
  ASSERT_EQ(CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 0, &second), 0);
  EXPECT_EQ(CRYPTOC_ME_library_free(second), 0);

  R_LIB_CTX* lib = nullptr;
  EXPECT_EQ(CRYPTOC_ME_library_new(nullptr, 0, &lib), R_ERROR_NULL_ARG);
  EXPECT_EQ(CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 1, &lib),
            R_ERROR_NOT_SUPPORTED);
  EXPECT_EQ(CRYPTOC_ME_library_free(nullptr), R_ERROR_NULL_ARG);
  EXPECT_EQ(R_CR_CTX_free(nullptr), R_ERROR_NULL_ARG);
  EXPECT_EQ(R_CR_free(nullptr), R_ERROR_NULL_ARG);
}

TEST_F(KitLibraryTest, ErrorRecordIsEmptyUntilSomethingFails) {
  R_CR* obj = NewObject(R_CR_TYPE_DIGEST, R_CR_ID_MD5);
  EXPECT_EQ(ErrorText(obj), "");
  EXPECT_EQ(DetailText(obj), "");
  // Starts at -1 so that the 0 expected below proves the call wrote it.
  int line = -1;
  EXPECT_EQ(R_CR_get_line(obj, &line), 0);
  EXPECT_EQ(line, 0);
  // Fails because no init came first, which fills the record read by the next checks.
  EXPECT_EQ(R_CR_digest_update(obj, nullptr, 0), R_ERROR_INIT_NOT_CALLED);
  EXPECT_EQ(ErrorText(obj), "INIT_NOT_CALLED");
  EXPECT_EQ(FunctionText(obj), "R_CR_digest_update");
  EXPECT_FALSE(ReasonText(obj).empty());
  EXPECT_EQ(DetailText(obj), "");  // OpenSSL had no part in it
  // A later success keeps the record of the last failure.
  ASSERT_EQ(R_CR_digest_init(obj), 0);
  EXPECT_EQ(FunctionText(obj), "R_CR_digest_update");
  const char* text = nullptr;
  EXPECT_EQ(R_CR_get_error_string(nullptr, &text), R_ERROR_NULL_ARG);
  EXPECT_EQ(R_CR_get_error_string(obj, nullptr), R_ERROR_NULL_ARG);
}

// ---- Callbacks ----

// A lock callback over real mutexes that counts its takes and checks that no lock is ever held
// twice, across callbacks too.
struct LockBook {
  // One flag per lock index, shared by all CheckingLock callbacks although each has its own
  // mutexes. That is what exposes a lock held through two callbacks at once.
  std::array<std::atomic<bool>, R_LOCK_COUNT> held{};
  // Running totals that are not reset between tests, so compare differences rather than absolute
  // values.
  std::array<std::atomic<long>, R_LOCK_COUNT> takes{};
  std::atomic<long> overlaps{0};
  std::atomic<long> badCalls{0};
  std::atomic<R_LOCK_CB> forbidden{nullptr};  // a removed callback that must not be called
};
LockBook g_book;

// Each kWhich is a separate function with its own address and its own static mutexes, so two
// values give two distinct callbacks to switch between.
template <int kWhich>
int CheckingLock(unsigned int mode, int index) {
  static std::array<std::mutex, R_LOCK_COUNT> mutexes;
  if (index < 0 || index >= R_LOCK_COUNT) {
    g_book.badCalls.fetch_add(1);
    return 0;
  }
  // Counted, but still served, so that a fault shows as a failure rather than a hang.
  if (g_book.forbidden.load() == &CheckingLock<kWhich>) g_book.badCalls.fetch_add(1);
  if ((mode & R_LOCK_LOCK) != 0) {
    mutexes[static_cast<std::size_t>(index)].lock();
    // Done with the mutex held, so an old value of true means another callback still holds this
    // index.
    if (g_book.held[static_cast<std::size_t>(index)].exchange(true)) g_book.overlaps.fetch_add(1);
    g_book.takes[static_cast<std::size_t>(index)].fetch_add(1);
  } else {
    // Cleared before the unlock. The other way round, the next taker could find the old true and
    // count a false overlap, or have its own mark wiped.
    g_book.held[static_cast<std::size_t>(index)].store(false);
    mutexes[static_cast<std::size_t>(index)].unlock();
  }
  return 1;
}

class KitCallbackTest : public kvtest::KitTest {
 protected:
  void TearDown() override {
    // The callbacks go before the base cleanup, so the kit's last frees run without them and the
    // next test starts with none installed. These setters return 1 on success, unlike the calls
    // that return 0.
    EXPECT_EQ(R_lock_set_cb(nullptr), 1);
    EXPECT_EQ(R_thread_id_set_cb(nullptr), 1);
    g_book.forbidden.store(nullptr);
    KitTest::TearDown();
  }
};

TEST_F(KitCallbackTest, LockCallbackGuardsRandomAndLibraryState) {
  ASSERT_EQ(R_lock_set_cb(&CheckingLock<0>), 1);
  const long takesBefore = cryptocme_test::LockCallbackTakes();
  const long randomBefore = g_book.takes[R_LOCK_RANDOM].load();
  const long libraryBefore = g_book.takes[R_LOCK_LIBRARY].load();

  R_CR* random = NewObject(R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL);
  unsigned char out[16];
  unsigned int outLen = 0;
  ASSERT_EQ(R_CR_random_bytes(random, sizeof out, out, &outLen), 0);
  ASSERT_EQ(R_CR_random_seed(random, out, sizeof out), 0);
  cryptocme_test::ClearFaults();  // the fault table: library lock

  // One take for the bytes and one for the seed. With the single library take the total is 3, so
  // creating the object took no lock through the callback, nor did anything else here.
  EXPECT_EQ(g_book.takes[R_LOCK_RANDOM].load() - randomBefore, 2);
  EXPECT_EQ(g_book.takes[R_LOCK_LIBRARY].load() - libraryBefore, 1);
  EXPECT_EQ(cryptocme_test::LockCallbackTakes() - takesBefore, 3);
  EXPECT_FALSE(g_book.held[R_LOCK_RANDOM].load());
  EXPECT_FALSE(g_book.held[R_LOCK_LIBRARY].load());

  // Removed: the kit falls back to its own locks and never calls it again.
  ASSERT_EQ(R_lock_set_cb(nullptr), 1);
  // Set only after the removal, because a call before that would be legitimate yet counted as bad.
  g_book.forbidden.store(&CheckingLock<0>);
  const long takesAfter = cryptocme_test::LockCallbackTakes();
  ASSERT_EQ(R_CR_random_bytes(random, sizeof out, out, &outLen), 0);
  EXPECT_EQ(cryptocme_test::LockCallbackTakes(), takesAfter);
  EXPECT_EQ(g_book.badCalls.load(), 0);
}

TEST_F(KitCallbackTest, CallbacksCanBeSwitchedWhileThreadsUseTheKit) {
  std::atomic<bool> stop{false};
  std::atomic<long> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      unsigned char out[16];
      unsigned int outLen = 0;
      // The workers end after 300 rounds or at stop, whichever comes first.
      for (int i = 0; i < 300 && !stop.load(); ++i) {
        R_CR* random = nullptr;
        if (R_CR_new(ctx_, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, 0, &random) != 0 ||
            R_CR_random_bytes(random, sizeof out, out, &outLen) != 0 || R_CR_free(random) != 0) {
          failures.fetch_add(1);
        }
      }
    });
  }
  // Covers callback to callback, callback to none and none to callback. The last entry equals the
  // first, so each new round also installs the callback that is already set.
  const R_LOCK_CB order[] = {&CheckingLock<0>, &CheckingLock<1>, nullptr, &CheckingLock<1>,
                             nullptr, &CheckingLock<0>};
  R_LOCK_CB previous = nullptr;
  for (int round = 0; round < 4; ++round) {
    for (const R_LOCK_CB next : order) {
      // The next callback must be allowed before it is installed, or a worker's proper call to it
      // would count as bad.
      if (g_book.forbidden.load() == next) g_book.forbidden.store(nullptr);
      ASSERT_EQ(R_lock_set_cb(next), 1);
      // Forbidden only once R_lock_set_cb has returned, so the test demands that no thread enters
      // the old callback after that, not even to release a lock. From 0 to 1 this forbids 0; from
      // none to 1 there is nothing to forbid.
      if (previous != next && previous != nullptr) g_book.forbidden.store(previous);
      previous = next;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }
  stop.store(true);
  // Joined before the counters are read, so that no worker can still add to them.
  for (std::thread& worker : workers) worker.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(g_book.overlaps.load(), 0);
  EXPECT_EQ(g_book.badCalls.load(), 0);
}

// Returns how often it has been called, this call included, so a test that calls it to read the
// count also raises it by one.
unsigned long CountingThreadId() {
  static std::atomic<unsigned long> calls{0};
  return calls.fetch_add(1) + 1;
}

TEST_F(KitCallbackTest, ThreadIdIsAskedWhenAnErrorIsRecorded) {
  ASSERT_EQ(R_thread_id_set_cb(&CountingThreadId), 1);
  const unsigned long before = CountingThreadId();
  R_CR* digest = NewObject(R_CR_TYPE_DIGEST, R_CR_ID_SHA1);
  ASSERT_EQ(R_CR_digest_init(digest), 0);
  EXPECT_EQ(CountingThreadId(), before + 1);  // no error, no question
  unsigned int outLen = 0;
  EXPECT_EQ(R_CR_digest_final(digest, nullptr, &outLen), R_ERROR_NULL_ARG);
  // If before was 5, the check above got 6, the recorded error took 7 and this call gets 8. The
  // kit therefore asked exactly once.
  EXPECT_EQ(CountingThreadId(), before + 3);
}

}  // namespace
