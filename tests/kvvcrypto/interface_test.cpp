// Argument and state errors, callback installation and the rollback of every failed step.
#include "kvvcrypto/known_answers.h"
#include "wrapper_fixture.h"

#include <functional>

namespace {

using kvvcrypto_known_answers::Bytes;
using kvvcrypto_known_answers::FromHex;
using kvvcrypto_known_answers::ToHex;

const unsigned char kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const unsigned char kIv[16] = {};
constexpr CryptoWrapResult kInjected = 4242;  // a kit number the wrapper must pass through

class Interface : public WrapperTest {
 protected:
  CryptoWrap_Symm_Cipher_Ctx* NewCipher(int direction = CRYPTOWRAP_ENCRYPT) {
    CryptoWrap_Symm_Cipher_Ctx* ctx = nullptr;
    EXPECT_EQ(cryptowrap_symm_cipher_initialize(lib_, CRYPTOWRAP_SYMM_CIPHER_AES128_CBC, direction, 0, kKey, 16, kIv, 16,
                                                &ctx),
              0);
    return ctx;
  }
  CryptoWrap_Hash_Ctx* NewHash(CRYPTOWRAP_HASH_TYPE type) {
    CryptoWrap_Hash_Ctx* ctx = nullptr;
    EXPECT_EQ(cryptowrap_hash_initialize(lib_, type, kKey, 16, &ctx), 0);
    return ctx;
  }
};

TEST(CryptoWrapIsError, OnlyZeroIsSuccess) {
  EXPECT_EQ(cryptowrap_is_error(0), 0);
  EXPECT_EQ(cryptowrap_is_error(CRYPTOWRAP_ERR_BAD_VALUE), 1);
  EXPECT_EQ(cryptowrap_is_error(-1), 1);
  EXPECT_EQ(cryptowrap_is_error(INT32_MIN), 1);
}

TEST_F(Interface, ArgumentAndStateErrors) {
  unsigned char buffer[64] = {};
  unsigned length = 0;
  CryptoWrap_Symm_Cipher_Ctx* cipher = reinterpret_cast<CryptoWrap_Symm_Cipher_Ctx*>(0x1);  // must stay untouched
  CryptoWrap_Hash_Ctx* hash = reinterpret_cast<CryptoWrap_Hash_Ctx*>(0x1);

  CryptoWrap_Symm_Cipher_Ctx* spentCipher = NewCipher();
  ASSERT_EQ(cryptowrap_symm_cipher_complete(spentCipher, buffer, &length), 0);
  CryptoWrap_Hash_Ctx* spentHash = NewHash(CRYPTOWRAP_HASH_SHA1);
  ASSERT_EQ(cryptowrap_hash_complete(spentHash, buffer, &length), 0);

  const struct {
    const char* name;
    std::function<CryptoWrapResult()> call;
    CryptoWrapResult expected;
  } cases[] = {
      {"seed without library", [&] { return cryptowrap_random_seed(nullptr, buffer, 4); }, CRYPTOWRAP_ERR_BAD_VALUE},
      {"random without library", [&] { return cryptowrap_random_generate(nullptr, buffer, 4); }, CRYPTOWRAP_ERR_BAD_VALUE},
      {"cipher without library",
       [&] { return cryptowrap_symm_cipher_initialize(nullptr, CRYPTOWRAP_SYMM_CIPHER_AES128_CBC, 0, 0, kKey, 16, kIv, 16, &cipher); },
       CRYPTOWRAP_ERR_BAD_VALUE},
      {"cipher type 5",
       [&] { return cryptowrap_symm_cipher_initialize(lib_, CRYPTOWRAP_SYMM_CIPHER_TYPE(5), 0, 0, kKey, 16, kIv, 16, &cipher); },
       CRYPTOWRAP_ERR_BAD_VALUE},
      {"cipher type -1",
       [&] { return cryptowrap_symm_cipher_initialize(lib_, CRYPTOWRAP_SYMM_CIPHER_TYPE(-1), 0, 0, kKey, 16, kIv, 16, &cipher); },
       CRYPTOWRAP_ERR_BAD_VALUE},
      {"cipher key of the wrong length",
       [&] { return cryptowrap_symm_cipher_initialize(lib_, CRYPTOWRAP_SYMM_CIPHER_AES128_CBC, 0, 0, kKey, 15, kIv, 16, &cipher); },
       R_ERROR_BAD_KEY},
      {"process without context", [&] { return cryptowrap_symm_cipher_process_block(nullptr, buffer, 16, buffer, &length); },
       CRYPTOWRAP_ERR_BAD_VALUE},
      {"process after complete", [&] { return cryptowrap_symm_cipher_process_block(spentCipher, buffer, 16, buffer, &length); },
       CRYPTOWRAP_ERR_INIT_NOT_CALLED},
      {"complete without context", [&] { return cryptowrap_symm_cipher_complete(nullptr, buffer, &length); },
       CRYPTOWRAP_ERR_BAD_VALUE},
      {"complete twice", [&] { return cryptowrap_symm_cipher_complete(spentCipher, buffer, &length); },
       CRYPTOWRAP_ERR_INIT_NOT_CALLED},
      {"hash without library", [&] { return cryptowrap_hash_initialize(nullptr, CRYPTOWRAP_HASH_MD5, nullptr, 0, &hash); },
       CRYPTOWRAP_ERR_BAD_VALUE},
      {"hash type 4", [&] { return cryptowrap_hash_initialize(lib_, CRYPTOWRAP_HASH_TYPE(4), nullptr, 0, &hash); },
       CRYPTOWRAP_ERR_BAD_VALUE},
      {"hash process without context", [&] { return cryptowrap_hash_process_block(nullptr, buffer, 4); },
       CRYPTOWRAP_ERR_BAD_VALUE},
      {"hash process after complete", [&] { return cryptowrap_hash_process_block(spentHash, buffer, 4); },
       CRYPTOWRAP_ERR_INIT_NOT_CALLED},
      {"hash complete without context", [&] { return cryptowrap_hash_complete(nullptr, buffer, &length); },
       CRYPTOWRAP_ERR_BAD_VALUE},
      {"hash complete twice", [&] { return cryptowrap_hash_complete(spentHash, buffer, &length); },
       CRYPTOWRAP_ERR_INIT_NOT_CALLED},
      {"phase 2 without context", [&] { return cryptowrap_key_exchange_phase2(nullptr, buffer, 4, buffer, &length); },
       CRYPTOWRAP_ERR_BAD_VALUE},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.expected) << c.name;
  EXPECT_EQ(cipher, reinterpret_cast<CryptoWrap_Symm_Cipher_Ctx*>(0x1)) << "a failed initialise stored a context";
  EXPECT_EQ(hash, reinterpret_cast<CryptoWrap_Hash_Ctx*>(0x1)) << "a failed initialise stored a context";

  // Terminate frees a spent context; terminate without one only logs.
  cryptowrap_symm_cipher_terminate(spentCipher);
  cryptowrap_hash_terminate(spentHash);
  cryptowrap_symm_cipher_terminate(nullptr);
  cryptowrap_hash_terminate(nullptr);
  cryptowrap_key_exchange_terminate(nullptr);
  EXPECT_TRUE(CapturedLog::Contains("cryptowrap_key_exchange_terminate: *ERROR* pKeyExchangeCtx = "));
}

TEST_F(Interface, ZeroLengthRequestsLeaveOutputsAlone) {
  unsigned char buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), 0x5A);
  EXPECT_EQ(cryptowrap_random_generate(lib_, buffer, 0), 0);
  EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](unsigned char b) { return b == 0x5A; }));
  EXPECT_TRUE(CapturedLog::Contains("cryptowrap_random_generate: *WARNING* requested 0 bytes of random data"));

  CryptoWrap_Symm_Cipher_Ctx* cipher = NewCipher();
  unsigned length = 777;
  EXPECT_EQ(cryptowrap_symm_cipher_process_block(cipher, buffer, 0, buffer, &length), 0);
  EXPECT_EQ(length, 777u);
  cryptowrap_symm_cipher_terminate(cipher);

  CryptoWrap_Hash_Ctx* hash = NewHash(CRYPTOWRAP_HASH_MD5);
  EXPECT_EQ(cryptowrap_hash_process_block(hash, nullptr, 0), 0);
  cryptowrap_hash_terminate(hash);
}

TEST_F(Interface, AnyNonzeroDirectionDecrypts) {
  const auto& v = kvvcrypto_known_answers::CipherVectors()[0];
  EXPECT_EQ(ToHex(kvvcrypto_known_answers::Encipher(lib_, v, 7).data(), 64), ToHex(FromHex(v.plaintext).data(), 64));
}

TEST_F(Interface, DigestLengthsAndIgnoredKeys) {
  const struct {
    CRYPTOWRAP_HASH_TYPE type;
    unsigned length;
  } cases[] = {{CRYPTOWRAP_HASH_HMAC_MD5, 16}, {CRYPTOWRAP_HASH_HMAC_SHA1, 20}, {CRYPTOWRAP_HASH_MD5, 16},
               {CRYPTOWRAP_HASH_SHA1, 20}};
  for (const auto& c : cases) {
    CryptoWrap_Hash_Ctx* ctx = NewHash(c.type);
    unsigned char digest[20];
    unsigned length = 0;
    ASSERT_EQ(cryptowrap_hash_complete(ctx, digest, &length), 0);
    EXPECT_EQ(length, c.length) << "type " << c.type;
    cryptowrap_hash_terminate(ctx);
  }
  // The unkeyed types ignore whatever key they are given.
  CryptoWrap_Hash_Ctx* keyed = nullptr;
  CryptoWrap_Hash_Ctx* bare = nullptr;
  ASSERT_EQ(cryptowrap_hash_initialize(lib_, CRYPTOWRAP_HASH_SHA1, kKey, 32, &keyed), 0);
  ASSERT_EQ(cryptowrap_hash_initialize(lib_, CRYPTOWRAP_HASH_SHA1, nullptr, 0, &bare), 0);
  unsigned char a[20], b[20];
  unsigned la = 0, lb = 0;
  ASSERT_EQ(cryptowrap_hash_complete(keyed, a, &la), 0);
  ASSERT_EQ(cryptowrap_hash_complete(bare, b, &lb), 0);
  EXPECT_EQ(ToHex(a, la), ToHex(b, lb));
  cryptowrap_hash_terminate(keyed);
  cryptowrap_hash_terminate(bare);
}

TEST_F(Interface, RandomFailureReachesTheCaller) {
  unsigned char buffer[32] = {};
  cryptocme_test::FailCall("R_CR_random_bytes", 0, kInjected);
  EXPECT_EQ(cryptowrap_random_generate(lib_, buffer, sizeof buffer), kInjected);
  cryptocme_test::FailCall("R_CR_new", 0, kInjected);
  EXPECT_EQ(cryptowrap_random_generate(lib_, buffer, sizeof buffer), kInjected);
  cryptocme_test::FailCall("R_CR_random_seed", 0, kInjected);
  EXPECT_EQ(cryptowrap_random_seed(lib_, buffer, sizeof buffer), kInjected);
  EXPECT_EQ(cryptowrap_random_seed(lib_, nullptr, 0), 0);
  EXPECT_EQ(cryptowrap_random_generate(lib_, buffer, sizeof buffer), 0);
}

TEST_F(Interface, KitReallyTakesTheInstalledLocks) {
  const long before = cryptocme_test::LockCallbackTakes();
  unsigned char buffer[8];
  ASSERT_EQ(cryptowrap_random_generate(lib_, buffer, sizeof buffer), 0);
  EXPECT_GT(cryptocme_test::LockCallbackTakes(), before);
}

// Callback installation is counted by library context.
TEST(CryptoWrapCallbacks, InstalledOnceAndRemovedWithTheLastContext) {
  ASSERT_EQ(cryptowrap_test::CallbackReferences(), 0);
  CryptoWrap_Lib_Ctx* first = nullptr;
  CryptoWrap_Lib_Ctx* second = nullptr;
  ASSERT_EQ(cryptowrap_lib_initialize(&first), 0);
  ASSERT_EQ(cryptowrap_lib_initialize(&second), 0);
  EXPECT_EQ(cryptowrap_test::CallbackReferences(), 2);
  EXPECT_EQ(cryptowrap_test::LockCount(), R_lock_num());

  cryptowrap_lib_free(first);
  EXPECT_EQ(cryptowrap_test::CallbackReferences(), 1);
  EXPECT_EQ(cryptowrap_test::LockCount(), R_lock_num());

  cryptowrap_lib_free(nullptr);  // logged only; no reference dropped
  EXPECT_EQ(cryptowrap_test::CallbackReferences(), 1);

  cryptowrap_lib_free(second);
  EXPECT_EQ(cryptowrap_test::CallbackReferences(), 0);
  EXPECT_EQ(cryptowrap_test::LockCount(), 0);
}

TEST(CryptoWrapCallbacks, ArrayKeptWhenTheKitRefusesRemovalIsReused) {
  CryptoWrap_Lib_Ctx* lib = nullptr;
  ASSERT_EQ(cryptowrap_lib_initialize(&lib), 0);
  cryptocme_test::FailCall("R_lock_set_cb", 0, 0);
  cryptowrap_lib_free(lib);
  EXPECT_EQ(cryptowrap_test::CallbackReferences(), 0);
  EXPECT_EQ(cryptowrap_test::LockCount(), R_lock_num()) << "the array the kit still uses was freed";
  ASSERT_EQ(cryptowrap_lib_initialize(&lib), 0);
  unsigned char buffer[8];
  EXPECT_EQ(cryptowrap_random_generate(lib, buffer, sizeof buffer), 0);
  cryptowrap_lib_free(lib);
  EXPECT_EQ(cryptowrap_test::LockCount(), 0);
}

// Each step of an initialise made to fail in turn: the failure is reported as it arose, nothing
// is stored or leaked, and the next initialise works.
struct Fault {
  const char* operation;  // a kit operation, or "alloc" for the library's own allocation
  int skip;
  CryptoWrapResult expected;
};

void Arm(const Fault& fault) {
  if (std::string(fault.operation) == "alloc")
    cryptowrap_test::FailAllocation(fault.skip);
  else
    cryptocme_test::FailCall(fault.operation, fault.skip, kInjected);
}

void Disarm() {
  cryptocme_test::ClearFaults();
  cryptowrap_test::FailAllocation(-1);
}

TEST(CryptoWrapRollback, LibraryInitialise) {
  const Fault faults[] = {
      {"alloc", 0, CRYPTOWRAP_ERR_ALLOC_FAILURE},  // the lock array
      {"R_thread_id_set_cb", 0, CRYPTOWRAP_ERR_FAILED},
      {"R_lock_set_cb", 0, CRYPTOWRAP_ERR_FAILED},
      {"CRYPTOC_ME_library_new", 0, kInjected},
      {"R_CR_CTX_new", 0, kInjected},
      {"alloc", 1, CRYPTOWRAP_ERR_ALLOC_FAILURE},  // the library context
  };
  const long live = cryptocme_test::LiveObjects();
  for (const Fault& fault : faults) {
    SCOPED_TRACE(std::string(fault.operation) + " after " + std::to_string(fault.skip));
    CryptoWrap_Lib_Ctx* lib = reinterpret_cast<CryptoWrap_Lib_Ctx*>(0x1);
    Arm(fault);
    EXPECT_EQ(cryptowrap_lib_initialize(&lib), fault.expected);
    Disarm();
    EXPECT_EQ(lib, reinterpret_cast<CryptoWrap_Lib_Ctx*>(0x1));
    EXPECT_EQ(cryptowrap_test::CallbackReferences(), 0);
    EXPECT_EQ(cryptowrap_test::LockCount(), 0);
    EXPECT_EQ(cryptocme_test::LiveObjects(), live);
    ASSERT_EQ(cryptowrap_lib_initialize(&lib), 0);
    EXPECT_EQ(cryptowrap_test::CallbackReferences(), 1);
    cryptowrap_lib_free(lib);
  }
}

TEST(CryptoWrapRollback, LibraryInitialiseWithoutAPlaceTakesNothing) {
  const long live = cryptocme_test::LiveObjects();
  EXPECT_EQ(cryptowrap_lib_initialize(nullptr), CRYPTOWRAP_ERR_BAD_VALUE);
  EXPECT_EQ(cryptowrap_test::CallbackReferences(), 0);
  EXPECT_EQ(cryptowrap_test::LockCount(), 0);
  EXPECT_EQ(cryptocme_test::LiveObjects(), live);
}

class Rollback : public Interface {
 protected:
  void Check(const Fault& fault, const std::function<CryptoWrapResult()>& call) {
    SCOPED_TRACE(std::string(fault.operation) + " after " + std::to_string(fault.skip));
    const long live = cryptocme_test::LiveObjects();
    Arm(fault);
    EXPECT_EQ(call(), fault.expected);
    Disarm();
    EXPECT_EQ(cryptocme_test::LiveObjects(), live) << "kit objects left behind";
  }
};

TEST_F(Rollback, CipherInitialise) {
  const Fault faults[] = {
      {"alloc", 0, CRYPTOWRAP_ERR_ALLOC_FAILURE}, {"R_CR_new", 0, kInjected},          {"R_CR_set_info", 0, kInjected},
      {"R_SKEY_new", 0, kInjected},               {"R_CR_decrypt_init", 0, kInjected},
  };
  for (const Fault& fault : faults) {
    CryptoWrap_Symm_Cipher_Ctx* ctx = reinterpret_cast<CryptoWrap_Symm_Cipher_Ctx*>(0x1);
    Check(fault, [&] {
      return cryptowrap_symm_cipher_initialize(lib_, CRYPTOWRAP_SYMM_CIPHER_AES256_CBC, 1, 0, kKey, 32, kIv, 16, &ctx);
    });
    EXPECT_EQ(ctx, reinterpret_cast<CryptoWrap_Symm_Cipher_Ctx*>(0x1));
  }
}

TEST_F(Rollback, HashInitialise) {
  const struct {
    Fault fault;
    CRYPTOWRAP_HASH_TYPE type;
  } cases[] = {
      {{"alloc", 0, CRYPTOWRAP_ERR_ALLOC_FAILURE}, CRYPTOWRAP_HASH_HMAC_SHA1},
      {{"R_CR_new", 0, kInjected}, CRYPTOWRAP_HASH_HMAC_SHA1},
      {{"R_SKEY_new", 0, kInjected}, CRYPTOWRAP_HASH_HMAC_SHA1},
      {{"R_CR_mac_init", 0, kInjected}, CRYPTOWRAP_HASH_HMAC_MD5},
      {{"R_CR_digest_init", 0, kInjected}, CRYPTOWRAP_HASH_MD5},
  };
  for (const auto& c : cases) {
    CryptoWrap_Hash_Ctx* ctx = reinterpret_cast<CryptoWrap_Hash_Ctx*>(0x1);
    Check(c.fault, [&] { return cryptowrap_hash_initialize(lib_, c.type, kKey, 20, &ctx); });
    EXPECT_EQ(ctx, reinterpret_cast<CryptoWrap_Hash_Ctx*>(0x1));
  }
}

TEST_F(Rollback, CompleteFailureKeepsTheContextUsable) {
  CryptoWrap_Hash_Ctx* hash = NewHash(CRYPTOWRAP_HASH_HMAC_SHA1);
  unsigned char digest[20];
  unsigned length = 0;
  cryptocme_test::FailCall("R_CR_mac_final", 0, kInjected);
  EXPECT_EQ(cryptowrap_hash_complete(hash, digest, &length), kInjected);
  EXPECT_EQ(cryptowrap_hash_complete(hash, digest, &length), 0) << "a failed complete must leave the context initialised";
  cryptowrap_hash_terminate(hash);
}

TEST_F(Rollback, KeyExchangePhaseOne) {
  const Bytes prime = FromHex(
      "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A63A3620FFFFFFFFFFFFFFFF");
  const unsigned char generator = 2;
  const Fault faults[] = {
      {"alloc", 0, CRYPTOWRAP_ERR_ALLOC_FAILURE},  // the context
      {"alloc", 1, CRYPTOWRAP_ERR_ALLOC_FAILURE},  // the private value
      {"R_CR_random_bytes", 0, kInjected},
      {"R_PKEY_CTX_new", 0, kInjected},
      {"R_PKEY_new", 0, kInjected},
      {"R_PKEY_set_info", 0, kInjected},
      {"R_PKEY_set_info", 1, kInjected},
      {"R_PKEY_set_info", 2, kInjected},
      {"R_CR_new", 1, kInjected},  // the key-exchange object, after the random one
      {"R_CR_key_exchange_init", 0, kInjected},
      {"R_CR_key_exchange_phase_1", 0, kInjected},
  };
  for (const Fault& fault : faults) {
    CryptoWrap_KeyExchange_Ctx* ctx = reinterpret_cast<CryptoWrap_KeyExchange_Ctx*>(0x1);
    unsigned char publicValue[96];
    unsigned length = sizeof publicValue;
    Check(fault, [&] {
      return cryptowrap_key_exchange_phase1(lib_, prime.data(), prime.size(), &generator, 1, 32, &ctx, publicValue,
                                            &length);
    });
    EXPECT_EQ(ctx, reinterpret_cast<CryptoWrap_KeyExchange_Ctx*>(0x1));
  }
}

}  // namespace
