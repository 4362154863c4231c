// The crypto library object: start-up and shut-down, random numbers, the factories' refusals and
// the Diffie-Hellman group constants.
#include <openssl/bn.h>

#include <chrono>
#include <memory>

#include "mcrypto/cipherkey.h"
#include "mcrypto/hashengine.h"
#include "mcrypto_test_support.h"

namespace {

using mCrypto::CryptoLib;
using mcryptotest::Bytes;
using mcryptotest::CryptoLibTest;
using mcryptotest::Hex;
using mcryptotest::View;

// ---- Start-up and shut-down ----

class CryptoLibLifecycleTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog();
  }
  void TearDown() override {
    wrapfaults::Clear();
    CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }
};

TEST_F(CryptoLibLifecycleTest, TerminateWithoutInitializeDoesNothing) {
  CryptoLib::Terminate();
  EXPECT_EQ(CryptoLib::m_grpInstance.Get(), nullptr);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CryptoLibLifecycleTest, InitializeOpensAndTerminateReleases) {
  ASSERT_EQ(CryptoLib::Initialize(), MSUCCESS);
  TRefPointer<CryptoLib> held = CryptoLib::m_grpInstance;
  ASSERT_NE(held.Get(), nullptr);
  EXPECT_NE(held->GetLibraryContext(), nullptr);
  EXPECT_EQ(held->RefCount(), 2);

  CryptoLib::Terminate();
  EXPECT_EQ(CryptoLib::m_grpInstance.Get(), nullptr);
  // A holder keeps the object, but its wrapper context is gone.
  EXPECT_EQ(held->RefCount(), 1);
  EXPECT_EQ(held->GetLibraryContext(), nullptr);
}

TEST_F(CryptoLibLifecycleTest, SecondInitializeReplacesTheInstance) {
  ASSERT_EQ(CryptoLib::Initialize(), MSUCCESS);
  TRefPointer<CryptoLib> first = CryptoLib::m_grpInstance;
  TAutoPointer<mCrypto::HashEngine> apHash;
  ASSERT_EQ(first->CreateHash(apHash, mCrypto::kHashSHA1), MSUCCESS);

  ASSERT_EQ(CryptoLib::Initialize(), MSUCCESS);
  EXPECT_NE(CryptoLib::m_grpInstance.Get(), first.Get());
  // The older instance still serves what was made from it.
  ASSERT_EQ(apHash->Write(ConstByteArray("abc", 3)), MSUCCESS);
  ASSERT_EQ(apHash->Complete(), MSUCCESS);
  EXPECT_EQ(Hex(apHash->GetDigest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
  // Its context goes with its last user (a leak here fails the sanitizer build).
  apHash = nullptr;
  first.Reset();
}

TEST_F(CryptoLibLifecycleTest, WrapperFailureGivesMinus3AndKeepsTheInstance) {
  wrapfaults::FailNext("cryptowrap_lib_initialize", CRYPTOWRAP_ERR_ALLOC_FAILURE);
  EXPECT_EQ(CryptoLib::Initialize(), MERR_CREATE_FAILED);
  EXPECT_TRUE(Logged("Level: 20 Msg: 00000000 mCrypto::CryptoLib::Initialize: *ERROR* cryptowrap_lib_initialize() returned 10005"));
  ASSERT_NE(CryptoLib::m_grpInstance.Get(), nullptr);
  EXPECT_EQ(CryptoLib::m_grpInstance->GetLibraryContext(), nullptr);
}

TEST_F(CryptoLibLifecycleTest, SeedingFailureIsReturned) {
  wrapfaults::FailNext("cryptowrap_random_seed", CRYPTOWRAP_ERR_FAILED);
  EXPECT_EQ(CryptoLib::Initialize(), MERR_CREATE_FAILED);
  EXPECT_TRUE(Logged("Level: 30 Msg: 00000000 mCrypto::CryptoLib::SeedRandomNumberGenerator: *WARNING* "
                     "cryptowrap_random_seed() returned 10001"));
  // The context is open, so Terminate still has it to free.
  ASSERT_NE(CryptoLib::m_grpInstance.Get(), nullptr);
  EXPECT_NE(CryptoLib::m_grpInstance->GetLibraryContext(), nullptr);

  // Seeding again reports failures of its own digest as well.
  wrapfaults::FailNext("cryptowrap_hash_process_block", CRYPTOWRAP_ERR_FAILED);
  EXPECT_EQ(CryptoLib::m_grpInstance->SeedRandomNumberGenerator(), MERR_FAILED);
  EXPECT_EQ(CryptoLib::m_grpInstance->SeedRandomNumberGenerator(), MSUCCESS);
}

TEST_F(CryptoLibLifecycleTest, SeedingDoesNotWaitForTheClock) {
  // Waiting for the second to change would cost up to a second per start-up; three start-ups
  // would then take at least two seconds.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CryptoLib::Initialize(), MSUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// ---- Random numbers ----

TEST_F(CryptoLibTest, RandomBytesFillExactlyTheView) {
  Bytes buffer(4 + 64 + 4, 0);
  const MutableByteArray view(buffer.data() + 4, 64);
  ASSERT_EQ(lib_->GetRandomBytes(view), MSUCCESS);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), Bytes(4, 0));
  EXPECT_EQ(Bytes(buffer.end() - 4, buffer.end()), Bytes(4, 0));
  const Bytes first(buffer.begin() + 4, buffer.end() - 4);
  EXPECT_NE(first, Bytes(64, 0));
  ASSERT_EQ(lib_->GetRandomBytes(view), MSUCCESS);
  EXPECT_NE(Bytes(buffer.begin() + 4, buffer.end() - 4), first);
}

TEST_F(CryptoLibTest, EmptyViewWritesNothing) {
  uint8_t byte = 0x5A;
  EXPECT_EQ(lib_->GetRandomBytes(MutableByteArray(&byte, 0)), MSUCCESS);
  EXPECT_EQ(byte, 0x5A);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(CryptoLibTest, GeneratorFailureIsReturned) {
  Bytes bytes(16, 0);
  wrapfaults::FailNext("cryptowrap_random_generate", CRYPTOWRAP_ERR_FAILED);
  EXPECT_EQ(lib_->GetRandomBytes(MutableByteArray(bytes.data(), 16)), MERR_FAILED);
  EXPECT_TRUE(Logged("Level: 30 Msg: 00000000 mCrypto::CryptoLib::GetRandomBytes: *WARNING* "
                     "cryptowrap_random_generate() returned 10001"));

  // An instance whose context was never opened fails the same way.
  StatusCode status = MSUCCESS;
  TRefPointer<CryptoLib> closed = new CryptoLib(status);
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(closed->GetRandomBytes(MutableByteArray(bytes.data(), 16)), MERR_FAILED);
  EXPECT_LT(closed->SeedRandomNumberGenerator(), 0);
}

// ---- Factories ----

TEST_F(CryptoLibTest, UnsupportedAlgorithmsLeaveTheTargetUntouched) {
  TAutoPointer<mCrypto::HashEngine> apHash;
  ASSERT_EQ(lib_->CreateHash(apHash, mCrypto::kHashMD5), MSUCCESS);
  mCrypto::HashEngine* const engine = apHash.Get();
  for (int algorithm : {0, 1, 2, 5, -1}) {
    SCOPED_TRACE(algorithm);
    EXPECT_EQ(lib_->CreateHash(apHash, algorithm), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(apHash.Get(), engine);
    EXPECT_TRUE(LoggedAs(0x20, 79238838, "MCrypto does not support HASH algorithm " + std::to_string(algorithm)));
  }

  TRefPointer<mCrypto::CipherKey> rpKey;
  const Bytes key = mcryptotest::FromHex("00112233445566778899aabbccddeeff");
  ASSERT_EQ(lib_->CreateCipherKey(rpKey, mCrypto::kCipherAES, View(key)), MSUCCESS);
  mCrypto::CipherKey* const kept = rpKey.Get();
  for (int algorithm : {0, 4, 5, -1}) {
    SCOPED_TRACE(algorithm);
    EXPECT_EQ(lib_->CreateCipherKey(rpKey, algorithm, View(key)), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(rpKey.Get(), kept);
    EXPECT_TRUE(LoggedAs(0x20, 6783930, "MCrypto does not support Encryption algorithm " + std::to_string(algorithm)));
  }
}

TEST_F(CryptoLibTest, FactoryObjectsKeepTheInstanceAlive) {
  const int32_t before = lib_->RefCount();
  TAutoPointer<mCrypto::HashEngine> apHash;
  TRefPointer<mCrypto::CipherKey> rpKey;
  const Bytes key = mcryptotest::FromHex("0123456789abcdef");
  ASSERT_EQ(lib_->CreateHash(apHash, mCrypto::kHashSHA1), MSUCCESS);
  ASSERT_EQ(lib_->CreateCipherKey(rpKey, mCrypto::kCipherDES, View(key)), MSUCCESS);
  EXPECT_GT(lib_->RefCount(), before + 1);
  apHash = nullptr;
  rpKey.Reset();
  EXPECT_EQ(lib_->RefCount(), before);
}

// ---- Diffie-Hellman groups ----

using BigNum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

Bytes BytesOf(const BIGNUM* number, int size) {
  Bytes bytes(static_cast<std::size_t>(size));
  EXPECT_EQ(BN_bn2binpad(number, bytes.data(), size), size);
  return bytes;
}

Bytes Read(const BNBigNumber& number, uint32_t size) {
  Bytes bytes(size);
  EXPECT_EQ(number.GetBytes(MutableByteArray(bytes.data(), size)), MSUCCESS);
  return bytes;
}

struct Group {
  int number;
  uint32_t length;
  BIGNUM* (*published)(BIGNUM*);
};
const Group kGroups[] = {
    {1, 96, BN_get_rfc2409_prime_768},
    {2, 128, BN_get_rfc2409_prime_1024},
    {5, 192, BN_get_rfc3526_prime_1536},
};

TEST_F(CryptoLibTest, GroupPrimesAreThePublishedOnes) {
  TRefPointer<BNBigNumber> rpGenerator;
  ASSERT_EQ(lib_->GetDHGenerator(rpGenerator), MSUCCESS);
  EXPECT_EQ(rpGenerator->GetLength(), 1u);
  EXPECT_EQ(Hex(Read(*rpGenerator, 1)), "02");
  for (const Group& group : kGroups) {
    SCOPED_TRACE(group.number);
    TRefPointer<BNBigNumber> rpPrime;
    ASSERT_EQ(lib_->GetDHPrime(rpPrime, group.number), MSUCCESS);
    EXPECT_EQ(rpPrime->GetLength(), group.length);
    BigNum published(group.published(nullptr), BN_free);
    ASSERT_NE(published, nullptr);
    EXPECT_EQ(Hex(Read(*rpPrime, group.length)), Hex(BytesOf(published.get(), static_cast<int>(group.length))));
  }
}

TEST_F(CryptoLibTest, UnknownGroupIsRefused) {
  TRefPointer<BNBigNumber> rpPrime;
  ASSERT_EQ(lib_->GetDHPrime(rpPrime, 2), MSUCCESS);
  BNBigNumber* const kept = rpPrime.Get();
  for (int group : {0, 3, 4, 14}) {
    EXPECT_EQ(lib_->GetDHPrime(rpPrime, group), MERR_INVALID_ARGUMENT);
    EXPECT_EQ(rpPrime.Get(), kept);
    EXPECT_TRUE(LoggedAs(0x20, 72381868, "Invalid group number: " + std::to_string(group) + "."));
  }
}

// One side of an exchange over the library's group constants and its wrapper context, as the
// IKE service's Diffie-Hellman engine does it.
class Party {
 public:
  Party(CryptoLib& lib, int group, unsigned int exponentBytes) {
    TRefPointer<BNBigNumber> rpPrime, rpGenerator;
    EXPECT_EQ(lib.GetDHPrime(rpPrime, group), MSUCCESS);
    EXPECT_EQ(lib.GetDHGenerator(rpGenerator), MSUCCESS);
    length_ = rpPrime->GetLength();
    const Bytes prime = Read(*rpPrime, length_);
    const Bytes generator = Read(*rpGenerator, rpGenerator->GetLength());
    publicValue_.resize(length_);
    unsigned int produced = length_;
    EXPECT_EQ(cryptowrap_key_exchange_phase1(lib.GetLibraryContext(), prime.data(), length_, generator.data(),
                                             static_cast<unsigned>(generator.size()), exponentBytes, &ctx_,
                                             publicValue_.data(), &produced),
              0);
    EXPECT_EQ(produced, length_);
  }
  ~Party() {
    if (ctx_ != nullptr) cryptowrap_key_exchange_terminate(ctx_);
  }
  Party(const Party&) = delete;
  Party& operator=(const Party&) = delete;

  const Bytes& PublicValue() const { return publicValue_; }
  Bytes SharedKey(const Bytes& peer) const {
    Bytes shared(length_);
    unsigned int produced = length_;
    EXPECT_EQ(cryptowrap_key_exchange_phase2(ctx_, peer.data(), static_cast<unsigned>(peer.size()), shared.data(),
                                             &produced),
              0);
    EXPECT_EQ(produced, length_);
    return shared;
  }

 private:
  uint32_t length_ = 0;
  Bytes publicValue_;
  CryptoWrap_KeyExchange_Ctx* ctx_ = nullptr;
};

TEST_F(CryptoLibTest, ExchangesOnEveryGroupAgree) {
  for (const Group& group : kGroups) {
    SCOPED_TRACE(group.number);
    Party alice(*lib_, group.number, group.length);
    Party bob(*lib_, group.number, 32);
    const Bytes shared = alice.SharedKey(bob.PublicValue());
    EXPECT_EQ(shared.size(), group.length);
    EXPECT_EQ(Hex(shared), Hex(bob.SharedKey(alice.PublicValue())));
    EXPECT_NE(alice.PublicValue(), bob.PublicValue());

    // And with a peer that does its arithmetic in OpenSSL over the published prime.
    BigNum prime(group.published(nullptr), BN_free);
    BigNum exponent(BN_new(), BN_free), peerPublic(BN_new(), BN_free), generator(BN_new(), BN_free),
        alicePublic(BN_new(), BN_free), peerShared(BN_new(), BN_free);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bn(BN_CTX_new(), BN_CTX_free);
    ASSERT_TRUE(BN_rand(exponent.get(), 256, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
    ASSERT_TRUE(BN_set_word(generator.get(), 2));
    ASSERT_TRUE(BN_mod_exp(peerPublic.get(), generator.get(), exponent.get(), prime.get(), bn.get()));
    ASSERT_TRUE(BN_bin2bn(alice.PublicValue().data(), static_cast<int>(group.length), alicePublic.get()));
    ASSERT_TRUE(BN_mod_exp(peerShared.get(), alicePublic.get(), exponent.get(), prime.get(), bn.get()));
    const int size = static_cast<int>(group.length);
    EXPECT_EQ(Hex(alice.SharedKey(BytesOf(peerPublic.get(), size))), Hex(BytesOf(peerShared.get(), size)));
  }
}

}  // namespace
