// The test seam: every kit function fails on request under its own name, after the calls it was
// told to let pass, and frees still release what they were given.
#include <functional>
#include <string>

#include "kit_fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::Item;

// Arms faults by function name through cryptocme_test::FailCall, with a number of calls to let
// pass and an error to return, and checks what the kit does next. The fixture prepares the objects
// that the calls act on, with buf_ and len_ as shared scratch space. Faults are not tied to any
// object, so an armed one waits until a matching call uses it up or ClearFaults removes it.
// Besides the table of functions, the tests cover the callback setters, the skip count and
// rearming, and the frees.
constexpr int kInjected = R_ERROR_NOT_FOUND;  // returned by no call of these tests otherwise

class KitFaultTest : public kvtest::KitTest {
 protected:
  // The base class goes first, because the calls below depend on its lib_ and its helpers. The key
  // in pkey_ is deliberately left without values, as no test here needs a working key exchange.
  void SetUp() override {
    KitTest::SetUp();
    cipher_ = NewObject(R_CR_TYPE_CIPHER, R_CR_ID_AES_128_CBC);
    const int padding = 0;
    ASSERT_EQ(R_CR_set_info(cipher_, R_CR_INFO_ID_BLOCK_PADDING, &padding), 0);
    key16_ = NewKey(Bytes(16, 7));
    digest_ = NewObject(R_CR_TYPE_DIGEST, R_CR_ID_SHA1);
    mac_ = NewObject(R_CR_TYPE_MAC, R_CR_ID_HMAC_SHA1, R_CR_SUB_MAC_HMAC);
    random_ = NewObject(R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL);
    dh_ = NewObject(R_CR_TYPE_KEY_EXCHANGE, R_CR_ID_DH);
    ASSERT_EQ(R_PKEY_CTX_new(lib_, 0, R_CR_ID_DH, &pctx_), 0);
    ASSERT_EQ(R_PKEY_new(pctx_, R_CR_ID_DH, &pkey_), 0);
  }
  // Faults are cleared first, since one still armed on a free would make the checks below fail.
  // The key is then freed before its context, and both before the base class takes down the
  // library they came from.
  void TearDown() override {
    cryptocme_test::ClearFaults();
    EXPECT_EQ(R_PKEY_free(pkey_), 0);
    EXPECT_EQ(R_PKEY_CTX_free(pctx_), 0);
    KitTest::TearDown();
  }

  R_CR* cipher_ = nullptr;
  R_CR* digest_ = nullptr;
  R_CR* mac_ = nullptr;
  R_CR* random_ = nullptr;
  R_CR* dh_ = nullptr;
  R_SKEY* key16_ = nullptr;
  R_PKEY_CTX* pctx_ = nullptr;
  R_PKEY* pkey_ = nullptr;
  const Bytes iv_ = Bytes(16, 9);
  unsigned char buf_[256] = {};
  // Starts as the full room in buf_. It is not reset between calls, so within a test it may hold
  // whatever the last call wrote.
  unsigned int len_ = sizeof buf_;
};

// Every case runs twice: once with the fault armed, when it must return kInjected, and once for
// real.
TEST_F(KitFaultTest, EveryFunctionFailsUnderItsOwnName) {
  const R_ITEM iv = Item(iv_);
  const R_ITEM prime = {1, buf_};
  const int padding = 0;
  const char* text = nullptr;
  int line = 0;
  R_LIB_CTX* lib = nullptr;
  R_CR_CTX* ctx = nullptr;
  R_CR* obj = nullptr;
  R_SKEY* skey = nullptr;
  R_PKEY_CTX* pctx = nullptr;
  R_PKEY* pkey = nullptr;
  struct Case {
    const char* name;
    R_CR* records;  // the object whose error record shows the failure, if any
    std::function<int()> call;
  };
  // The real second call need not succeed; it only has to return something other than kInjected.
  // The key exchange init, for one, gets a key with no generator. The string, file and line
  // getters take cipher_ but name no record, so only their return value is checked.
  const Case cases[] = {
      {"CRYPTOC_ME_library_new", nullptr,
       [&] { return CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 0, &lib); }},
      {"CRYPTOC_ME_library_info", nullptr,
       [&] { return CRYPTOC_ME_library_info(R_LIB_INFO_VERSION, &text); }},
      {"R_CR_CTX_new", nullptr, [&] { return R_CR_CTX_new(lib_, 0, &ctx); }},
      {"R_CR_new", nullptr,
       [&] { return R_CR_new(ctx_, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, 0, &obj); }},
      {"R_CR_set_info", cipher_,
       [&] { return R_CR_set_info(cipher_, R_CR_INFO_ID_BLOCK_PADDING, &padding); }},
      {"R_CR_get_error_string", nullptr, [&] { return R_CR_get_error_string(cipher_, &text); }},
      {"R_CR_get_reason_string", nullptr, [&] { return R_CR_get_reason_string(cipher_, &text); }},
      {"R_CR_get_detail_string", nullptr, [&] { return R_CR_get_detail_string(cipher_, &text); }},
      {"R_CR_get_function_string", nullptr,
       [&] { return R_CR_get_function_string(cipher_, &text); }},
      {"R_CR_get_file", nullptr, [&] { return R_CR_get_file(cipher_, &text); }},
      {"R_CR_get_line", nullptr, [&] { return R_CR_get_line(cipher_, &line); }},
      {"R_SKEY_new", nullptr,
       [&] { return R_SKEY_new(lib_, R_SKEY_FLAG_COPY, &iv, &skey); }},
      {"R_CR_encrypt_init", cipher_, [&] { return R_CR_encrypt_init(cipher_, key16_, &iv); }},
      {"R_CR_encrypt_update", cipher_,
       [&] { return R_CR_encrypt_update(cipher_, buf_, 16, buf_, &len_); }},
      {"R_CR_encrypt_final", cipher_, [&] { return R_CR_encrypt_final(cipher_, buf_, &len_); }},
      {"R_CR_decrypt_init", cipher_, [&] { return R_CR_decrypt_init(cipher_, key16_, &iv); }},
      {"R_CR_decrypt_update", cipher_,
       [&] { return R_CR_decrypt_update(cipher_, buf_, 16, buf_, &len_); }},
      {"R_CR_decrypt_final", cipher_, [&] { return R_CR_decrypt_final(cipher_, buf_, &len_); }},
      {"R_CR_digest_init", digest_, [&] { return R_CR_digest_init(digest_); }},
      {"R_CR_digest_update", digest_, [&] { return R_CR_digest_update(digest_, buf_, 4); }},
      {"R_CR_digest_final", digest_, [&] { return R_CR_digest_final(digest_, buf_, &len_); }},
      {"R_CR_mac_init", mac_, [&] { return R_CR_mac_init(mac_, key16_); }},
      {"R_CR_mac_update", mac_, [&] { return R_CR_mac_update(mac_, buf_, 4); }},
      {"R_CR_mac_final", mac_, [&] { return R_CR_mac_final(mac_, buf_, &len_); }},
      {"R_CR_random_seed", random_, [&] { return R_CR_random_seed(random_, buf_, 4); }},
      {"R_CR_random_bytes", random_, [&] { return R_CR_random_bytes(random_, 4, buf_, &len_); }},
      {"R_PKEY_CTX_new", nullptr, [&] { return R_PKEY_CTX_new(lib_, 0, R_CR_ID_DH, &pctx); }},
      {"R_PKEY_new", nullptr, [&] { return R_PKEY_new(pctx_, R_CR_ID_DH, &pkey); }},
      {"R_PKEY_set_info", nullptr,
       [&] { return R_PKEY_set_info(pkey_, R_PKEY_INFO_ID_DH_PRIME, &prime); }},
      {"R_CR_key_exchange_init", dh_, [&] { return R_CR_key_exchange_init(dh_, pkey_); }},
      {"R_CR_key_exchange_phase_1", dh_,
       [&] { return R_CR_key_exchange_phase_1(dh_, buf_, &len_); }},
      {"R_CR_key_exchange_phase_2", dh_,
       [&] { return R_CR_key_exchange_phase_2(dh_, buf_, 1, buf_, &len_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A skip of 0 makes the very next call fail. The name must match the function exactly, or the
    // call would go through for real and miss kInjected.
    cryptocme_test::FailCall(c.name, 0, kInjected);
    EXPECT_EQ(c.call(), kInjected);
    if (c.records != nullptr) {
      EXPECT_EQ(FunctionText(c.records), c.name);
      EXPECT_EQ(ReasonText(c.records), "injected fault");
    }
    // Fired once: the next call is the real one again.
    EXPECT_NE(c.call(), kInjected);
  }
  // Whatever the real second calls made.
  if (lib != nullptr) {
    EXPECT_EQ(CRYPTOC_ME_library_free(lib), 0);
  }
  // This context was made from the fixture's lib_ and not from the library just freed, so the
  // order of these frees does not matter.
  if (ctx != nullptr) {
    EXPECT_EQ(R_CR_CTX_free(ctx), 0);
  }
  if (obj != nullptr) {
    EXPECT_EQ(R_CR_free(obj), 0);
  }
  if (skey != nullptr) {
    EXPECT_EQ(R_SKEY_free(skey), 0);
  }
  if (pkey != nullptr) {
    EXPECT_EQ(R_PKEY_free(pkey), 0);
  }
  if (pctx != nullptr) {
    EXPECT_EQ(R_PKEY_CTX_free(pctx), 0);
  }
}

// Does no locking, which is enough while a single thread runs the test.
int FakeLock(unsigned int, int) { return 1; }
unsigned long FakeThreadId() { return 1; }

// The setters return 1 for success and 0 for failure, the reverse of the kit's error numbers. A
// fault therefore shows as 0 whatever error it was armed with.
TEST_F(KitFaultTest, CallbackSettersReportFailureAsZero) {
  unsigned int outLen = 0;
  cryptocme_test::FailCall("R_lock_set_cb", 0, kInjected);
  EXPECT_EQ(R_lock_set_cb(&FakeLock), 0);
  // Only the difference from this count matters. R_CR_random_bytes serves as the probe, because
  // one call takes the lock callback once when it is installed.
  long takes = cryptocme_test::LockCallbackTakes();
  ASSERT_EQ(R_CR_random_bytes(random_, 4, buf_, &outLen), 0);
  EXPECT_EQ(cryptocme_test::LockCallbackTakes(), takes);  // the refused callback is not in use

  // A refused removal, armed with error 0: the callback stays in use.
  ASSERT_EQ(R_lock_set_cb(&FakeLock), 1);
  cryptocme_test::FailCall("R_lock_set_cb", 0, 0);
  EXPECT_EQ(R_lock_set_cb(nullptr), 0);
  takes = cryptocme_test::LockCallbackTakes();
  ASSERT_EQ(R_CR_random_bytes(random_, 4, buf_, &outLen), 0);
  EXPECT_EQ(cryptocme_test::LockCallbackTakes(), takes + 1);
  // The fault is used up, so this removal works, and FakeLock does not stay installed for later
  // tests.
  EXPECT_EQ(R_lock_set_cb(nullptr), 1);

  cryptocme_test::FailCall("R_thread_id_set_cb", 0, kInjected);
  EXPECT_EQ(R_thread_id_set_cb(&FakeThreadId), 0);
  EXPECT_EQ(R_thread_id_set_cb(nullptr), 1);
}

// With a skip of 2 the first two calls are real, the third fails and the fourth is real again.
TEST_F(KitFaultTest, SkipCountsCallsBeforeTheFailure) {
  cryptocme_test::FailCall("R_CR_digest_init", 2, kInjected);
  EXPECT_EQ(R_CR_digest_init(digest_), 0);
  EXPECT_EQ(R_CR_digest_init(digest_), 0);
  EXPECT_EQ(R_CR_digest_init(digest_), kInjected);
  EXPECT_EQ(R_CR_digest_init(digest_), 0);

  // Other functions are not touched; a cleared fault does not fire.
  cryptocme_test::FailCall("R_CR_digest_update", 0, kInjected);
  EXPECT_EQ(R_CR_digest_final(digest_, buf_, &len_), 0);
  cryptocme_test::ClearFaults();
  // The final above ended the digest. Without a new init the update would return INIT_NOT_CALLED,
  // and the test could not show that the fault is gone.
  ASSERT_EQ(R_CR_digest_init(digest_), 0);
  EXPECT_EQ(R_CR_digest_update(digest_, buf_, 4), 0);
  cryptocme_test::FailCall("R_CR_digest_update", 0, kInjected);
  cryptocme_test::FailCall("", 0, 0);  // an empty name clears every fault
  EXPECT_EQ(R_CR_digest_update(digest_, buf_, 4), 0);

  // Armed with error 0, a call that returns an error number still fails.
  cryptocme_test::FailCall("R_CR_digest_update", 0, 0);
  // Zero means success for this function, so R_ERROR_FAILED takes its place.
  EXPECT_EQ(R_CR_digest_update(digest_, buf_, 4), R_ERROR_FAILED);
  // Arming again replaces the fault.
  cryptocme_test::FailCall("R_CR_digest_update", 5, kInjected);
  // If the earlier count of 5 survived, the next update would be a real one and return 0.
  cryptocme_test::FailCall("R_CR_digest_update", 0, R_ERROR_BAD_DATA);
  EXPECT_EQ(R_CR_digest_update(digest_, buf_, 4), R_ERROR_BAD_DATA);
}

TEST_F(KitFaultTest, FailedFreesStillRelease) {
  // The fixture's own objects are already alive, so all counts are taken relative to this one.
  const long live = cryptocme_test::LiveObjects();
  R_LIB_CTX* lib = nullptr;
  ASSERT_EQ(CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 0, &lib), 0);
  R_CR_CTX* ctx = nullptr;
  ASSERT_EQ(R_CR_CTX_new(lib, 0, &ctx), 0);
  R_CR* obj = nullptr;
  ASSERT_EQ(R_CR_new(ctx, R_CR_TYPE_DIGEST, R_CR_ID_MD5, 0, &obj), 0);
  R_SKEY* skey = nullptr;
  const R_ITEM item = {4, buf_};
  ASSERT_EQ(R_SKEY_new(lib, R_SKEY_FLAG_COPY, &item, &skey), 0);
  R_PKEY_CTX* pctx = nullptr;
  ASSERT_EQ(R_PKEY_CTX_new(lib, 0, R_CR_ID_DH, &pctx), 0);
  R_PKEY* pkey = nullptr;
  ASSERT_EQ(R_PKEY_new(pctx, R_CR_ID_DH, &pkey), 0);
  // The six are the library, the object context, the digest, the secret key, the key context and
  // the key.
  EXPECT_EQ(cryptocme_test::LiveObjects(), live + 6);

  // Whatever was made from something else is freed before it: the key before its context, the
  // digest before its context, and the library last.
  const std::pair<const char*, std::function<int()>> frees[] = {
      {"R_PKEY_free", [&] { return R_PKEY_free(pkey); }},
      {"R_PKEY_CTX_free", [&] { return R_PKEY_CTX_free(pctx); }},
      {"R_SKEY_free", [&] { return R_SKEY_free(skey); }},
      {"R_CR_free", [&] { return R_CR_free(obj); }},
      {"R_CR_CTX_free", [&] { return R_CR_CTX_free(ctx); }},
      {"CRYPTOC_ME_library_free", [&] { return CRYPTOC_ME_library_free(lib); }},
  };
  long expected = live + 6;
  for (const auto& [name, call] : frees) {
    SCOPED_TRACE(name);
    cryptocme_test::FailCall(name, 0, kInjected);
    EXPECT_EQ(call(), kInjected);
    // The object is gone although the call reported an error, so a caller must not free it again.
    // The count falls by one each time and ends at the starting value.
    EXPECT_EQ(cryptocme_test::LiveObjects(), --expected);
  }
}

}  // namespace
