// The IKE service's crypto operations: keyed hashes against RFC 2202, the algorithm table, the
// one-shot digest, Diffie-Hellman agreement and refusal, the public-key factories that fail,
// PBKDF2 against RFC 7914, key wrap with padding against RFC 5649 and the constant-time compare.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcrypto/ike/diffiehellmanengine.h"
#include "mcrypto/ike/publickeyengine.h"
#include "mcrypto/ike/thmachashengine.h"
#include "mcrypto_test_support.h"

namespace {

using mcryptotest::Bytes;
using mcryptotest::FromHex;
using mcryptotest::Hex;
using mcryptotest::View;

class CryptoLibIkeTest : public mcryptotest::CryptoLibTest {};

TEST_F(CryptoLibIkeTest, KeyedHashesGiveTheRfc2202Digests) {
  int md5Cases = 0, sha1Cases = 0;
  for (const auto& v : kvvcrypto_known_answers::HashVectors()) {
    if (std::strstr(v.name, "RFC 2202") == nullptr) continue;
    const bool md5 = v.type == CRYPTOWRAP_HASH_HMAC_MD5;
    ASSERT_TRUE(md5 || v.type == CRYPTOWRAP_HASH_HMAC_SHA1) << v.name;
    (md5 ? md5Cases : sha1Cases)++;
    const Bytes key = FromHex(v.key);
    const Bytes message = FromHex(v.message);
    TRefPointer<mCrypto::HMACKeySetup> rpSetup;
    ASSERT_EQ(lib_->CreateKeyedHash(rpSetup, md5 ? mCrypto::kHashMD5 : mCrypto::kHashSHA1, mCrypto::kHashModeKeyed,
                                    View(key)),
              MSUCCESS)
        << v.name;
    EXPECT_EQ(rpSetup->GetAlgorithm(), md5 ? mCrypto::kHashMD5 : mCrypto::kHashSHA1);
    EXPECT_EQ(rpSetup->GetMode(), mCrypto::kHashModeKeyed);
    // One set-up serves one engine per message: the message whole, then in two writes.
    for (std::size_t split : {message.size(), message.size() / 2}) {
      TAutoPointer<mCrypto::HashEngine> apEngine;
      ASSERT_EQ(rpSetup->CreateEngine(apEngine), MSUCCESS);
      const ConstByteArray all = View(message);
      ASSERT_EQ(apEngine->Write(ConstByteArray(all, static_cast<uint32_t>(split))), MSUCCESS);
      ASSERT_EQ(apEngine->Write(ByteArrayTail(all, static_cast<uint32_t>(split))), MSUCCESS);
      ASSERT_EQ(apEngine->Complete(), MSUCCESS);
      EXPECT_EQ(Hex(apEngine->GetDigest()), v.digest) << v.name << " (key of " << key.size() << " bytes)";
    }
  }
  // All seven cases of each, the two with 80-byte keys among them.
  EXPECT_EQ(md5Cases, 7);
  EXPECT_EQ(sha1Cases, 7);
}

TEST_F(CryptoLibIkeTest, KeyedHashRefusesOtherModesFirstThenOtherAlgorithms) {
  const uint8_t key[4] = {1, 2, 3, 4};
  TRefPointer<mCrypto::HMACKeySetup> rpSetup;
  EXPECT_EQ(lib_->CreateKeyedHash(rpSetup, 99, 2, ConstByteArray(key, 4)), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(LoggedAs(LOG_LEVEL_ERROR, 64238127, "MCrypto does not support HASH Mode 2"));
  EXPECT_FALSE(Logged("MCrypto does not support HASH algorithm 99"));
  EXPECT_EQ(lib_->CreateKeyedHash(rpSetup, 1, mCrypto::kHashModeKeyed, ConstByteArray(key, 4)), MERR_INVALID_ARGUMENT);
  EXPECT_TRUE(LoggedAs(LOG_LEVEL_ERROR, 79238838, "MCrypto does not support HASH algorithm 1"));
  EXPECT_FALSE(rpSetup);
}

TEST_F(CryptoLibIkeTest, AlgorithmTable) {
  EXPECT_EQ(lib_->GetSupportedAlgorithms(nullptr), 8u);
  mCrypto::AlgorithmPair table[8] = {};
  ASSERT_EQ(lib_->GetSupportedAlgorithms(table), 8u);
  const std::uint32_t expected[8][2] = {{0, 1}, {0, 2}, {0, 3}, {1, 3}, {1, 4}, {2, 1}, {3, 1}, {3, 2}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(table[i].category, expected[i][0]) << i;
    EXPECT_EQ(table[i].algorithm, expected[i][1]) << i;
    EXPECT_EQ(table[i].reserved, 0u) << i;
  }
  struct Case {
    std::uint32_t algorithm;
    bool cipher, hash;
  };
  for (const Case c : {Case{1, true, false}, Case{2, true, false}, Case{3, true, true}, Case{4, false, true},
                       Case{0, false, false}, Case{5, false, false}}) {
    EXPECT_EQ(lib_->IsEncryptionAlgorithmSupported(c.algorithm), c.cipher) << c.algorithm;
    EXPECT_EQ(lib_->IsHashAlgorithmSupported(c.algorithm), c.hash) << c.algorithm;
  }
}

TEST_F(CryptoLibIkeTest, HashCopiesWhatTheViewHolds) {
  const char abc[] = "abc";  // FIPS 180-1, appendix A
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d";
  uint8_t buffer[32];
  ByteArray eight(buffer, 8);
  ASSERT_EQ(lib_->Hash(mCrypto::kHashSHA1, ConstByteArray(abc, 3), eight), MSUCCESS);
  EXPECT_EQ(eight.Size(), 8u);
  EXPECT_EQ(Hex(eight), sha1.substr(0, 16));
  ByteArray whole(buffer, sizeof buffer);
  ASSERT_EQ(lib_->Hash(mCrypto::kHashSHA1, ConstByteArray(abc, 3), whole), MSUCCESS);
  EXPECT_EQ(Hex(whole), sha1);
  ByteArray md5(buffer, sizeof buffer);
  ASSERT_EQ(lib_->Hash(mCrypto::kHashMD5, ConstByteArray(abc, 3), md5), MSUCCESS);
  EXPECT_EQ(Hex(md5), "900150983cd24fb0d6963f7d28e17f72");  // RFC 1321, appendix A.5
  EXPECT_EQ(lib_->Hash(7, ConstByteArray(abc, 3), md5), MERR_INVALID_ARGUMENT);
}

// A number's bytes in a buffer of the given length, leading zeros included.
Bytes NumberBytes(const BNBigNumber& number, std::size_t length) {
  Bytes bytes(length);
  EXPECT_EQ(number.GetBytes(MutableByteArray(bytes.data(), static_cast<uint32_t>(length))), MSUCCESS);
  return bytes;
}

class DiffieHellmanTest : public mcryptotest::CryptoLibTest {
 protected:
  TRefPointer<mCrypto::DiffieHellmanEngine> NewEngine(int group) {
    TRefPointer<BNBigNumber> rpGenerator, rpPrime;
    EXPECT_EQ(lib_->GetDHGenerator(rpGenerator), MSUCCESS);
    EXPECT_EQ(lib_->GetDHPrime(rpPrime, group), MSUCCESS);
    TRefPointer<mCrypto::DiffieHellmanEngine> rpDH;
    EXPECT_EQ(lib_->CreateDH(rpDH, rpGenerator, rpPrime), MSUCCESS);
    return rpDH;
  }
  TRefPointer<BNBigNumber> Number(const Bytes& bytes) {
    TRefPointer<BNBigNumber> rpNumber;
    EXPECT_EQ(lib_->CreateBigNumber(rpNumber, View(bytes)), MSUCCESS);
    return rpNumber;
  }
};

TEST_F(DiffieHellmanTest, GroupsOneTwoAndFiveAgree) {
  for (const auto& [group, primeLength] : {std::pair{1, 96u}, std::pair{2, 128u}, std::pair{5, 192u}}) {
    TRefPointer<mCrypto::DiffieHellmanEngine> rpA = NewEngine(group), rpB = NewEngine(group);
    ASSERT_EQ(rpA->GeneratePublicPrivateKeyPair(32), MSUCCESS);
    ASSERT_EQ(rpB->GeneratePublicPrivateKeyPair(32), MSUCCESS);
    const Bytes publicA = NumberBytes(rpA->GetPublicKey(), primeLength);
    const Bytes publicB = NumberBytes(rpB->GetPublicKey(), primeLength);
    EXPECT_NE(publicA, publicB) << group;
    ASSERT_EQ(rpA->CalculateSharedKey(Number(publicB)), MSUCCESS) << group;
    ASSERT_EQ(rpB->CalculateSharedKey(Number(publicA)), MSUCCESS) << group;
    const Bytes sharedA = NumberBytes(rpA->GetSharedKey(), primeLength);
    EXPECT_EQ(sharedA, NumberBytes(rpB->GetSharedKey(), primeLength)) << "group " << group;
    EXPECT_NE(sharedA, Bytes(primeLength, 0));
    // Phase 2 again gives the same key; a new phase 1 a new one.
    ASSERT_EQ(rpA->CalculateSharedKey(Number(publicB)), MSUCCESS);
    EXPECT_EQ(NumberBytes(rpA->GetSharedKey(), primeLength), sharedA);
    ASSERT_EQ(rpA->GeneratePublicPrivateKeyPair(32), MSUCCESS);
    EXPECT_NE(NumberBytes(rpA->GetPublicKey(), primeLength), publicA);
  }
}

TEST_F(DiffieHellmanTest, PeerValuesAnAttackerCouldPredictAreRefused) {
  TRefPointer<BNBigNumber> rpPrime;
  ASSERT_EQ(lib_->GetDHPrime(rpPrime, 2), MSUCCESS);
  const Bytes prime = NumberBytes(*rpPrime, 128);
  Bytes primeMinusOne = prime;
  primeMinusOne.back() -= 1;  // the prime is odd
  struct Case {
    const char* name;
    Bytes value;
  };
  const Case cases[] = {{"0", Bytes{0}}, {"1", Bytes{1}}, {"p-1", primeMinusOne}, {"p", prime}};
  TRefPointer<mCrypto::DiffieHellmanEngine> rpDH = NewEngine(2);
  ASSERT_EQ(rpDH->GeneratePublicPrivateKeyPair(32), MSUCCESS);
  for (const Case& c : cases) {
    EXPECT_EQ(rpDH->CalculateSharedKey(Number(c.value)), MERR_FAILED) << c.name;
    EXPECT_EQ(NumberBytes(rpDH->GetSharedKey(), 128), Bytes(128, 0)) << c.name;
  }
  int refusals = 0;
  for (const std::string& line : LogLines())
    if (line.find("mCrypto::BNDiffieHellmanEngine::CalculateSharedKey: *ERROR* cryptowrap_key_exchange_phase2() "
                  "returned") != std::string::npos)
      ++refusals;
  EXPECT_EQ(refusals, 4);
}

TEST_F(DiffieHellmanTest, OrderAndGroupErrors) {
  TRefPointer<mCrypto::DiffieHellmanEngine> rpDH = NewEngine(1);
  EXPECT_EQ(rpDH->CalculateSharedKey(Number(Bytes{2})), MERR_WRONG_STATE);
  EXPECT_TRUE(Logged(
      "mCrypto::BNDiffieHellmanEngine::CalculateSharedKey: *ERROR* phase 1 of key exchange not yet completed"));
  // A private value of no bytes is refused by the wrapper; the engine stays without a key.
  EXPECT_EQ(rpDH->GeneratePublicPrivateKeyPair(0), MERR_FAILED);
  EXPECT_EQ(rpDH->CalculateSharedKey(Number(Bytes{2})), MERR_WRONG_STATE);

  TRefPointer<BNBigNumber> rpPrime;
  EXPECT_EQ(lib_->GetDHPrime(rpPrime, 14), MERR_INVALID_ARGUMENT);
  EXPECT_FALSE(rpPrime);
  EXPECT_TRUE(LoggedAs(LOG_LEVEL_ERROR, 72381868, "Invalid group number: 14."));
}

TEST_F(CryptoLibIkeTest, PublicKeyOperationsAreNotImplemented) {
  TAutoPointer<mCrypto::PublicKeyEngine> apEngine;
  EXPECT_EQ(lib_->CreatePublicPrivateKeySignEngine(apEngine, 1), MERR_UNSUPPORTED);
  EXPECT_EQ(lib_->CreatePublicPrivateKeyVerifyEngine(apEngine, 1), MERR_UNSUPPORTED);
  EXPECT_EQ(lib_->CreatePublicPrivateKeyEncryptionEngine(apEngine, 1), MERR_UNSUPPORTED);
  EXPECT_EQ(lib_->CreatePublicPrivateKeyDecryptionEngine(apEngine, 1), MERR_UNSUPPORTED);
  EXPECT_FALSE(apEngine);
  for (const char* name : {"CreatePublicPrivateKeySignEngine", "CreatePublicPrivateKeyVerifyEngine",
                           "CreatePublicPrivateKeyEncryptionEngine", "CreatePublicPrivateKeyDecryptionEngine"})
    EXPECT_TRUE(Logged(std::string("mCrypto::CryptoLib::") + name + ": *ERROR* not implemented")) << name;

  uint8_t signature[16];
  std::memset(signature, 0x5A, sizeof signature);
  ByteArray out(signature, sizeof signature);
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(lib_->SignData(1, mCrypto::kHashSHA1, ConstByteArray(data, 3), ConstByteArray(data, 3), out, 0, 0),
            MERR_UNSUPPORTED);
  EXPECT_EQ(out.Size(), sizeof signature);
  std::string untouched;
  for (std::size_t i = 0; i < sizeof signature; ++i) untouched += "5a";
  EXPECT_EQ(Hex(out), untouched);
  bool matched = true;
  EXPECT_EQ(lib_->VerifySignature(matched, 1, mCrypto::kHashSHA1, ConstByteArray(data, 3), ConstByteArray(data, 3),
                                  out, 0, 0),
            MERR_UNSUPPORTED);
  EXPECT_TRUE(matched);
}

// PBKDF2-HMAC-SHA-256 against RFC 7914 section 11, and the refusals.
TEST_F(CryptoLibIkeTest, Pbkdf2GivesTheRfc7914Values) {
  struct Case {
    const char* password;
    const char* salt;
    uint32_t iterations;
    const char* expected;
  };
  const Case cases[] = {
      {"passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
      {"Password", "NaCl", 80000,
       "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
  };
  for (const Case& c : cases) {
    uint8_t key[64];
    ASSERT_EQ(lib_->DeriveKeyPBKDF2SHA256(ConstByteArray(c.password, static_cast<uint32_t>(std::strlen(c.password))),
                                          ConstByteArray(c.salt, static_cast<uint32_t>(std::strlen(c.salt))),
                                          c.iterations, ByteArray(key, sizeof key)),
              MSUCCESS);
    EXPECT_EQ(Hex(ByteArray(key, sizeof key)), c.expected);
  }
  uint8_t key[32];
  const uint8_t salt[4] = {1, 2, 3, 4};
  EXPECT_EQ(lib_->DeriveKeyPBKDF2SHA256(ConstByteArray("pw", 2), ConstByteArray(salt, 0), 1, ByteArray(key, 32)),
            MERR_INVALID_ARGUMENT);
  EXPECT_EQ(lib_->DeriveKeyPBKDF2SHA256(ConstByteArray("pw", 2), ConstByteArray(salt, 4), 0, ByteArray(key, 32)),
            MERR_INVALID_ARGUMENT);
}

// AES key wrap with padding against RFC 5649 section 6; a changed byte, a wrong key or a view
// too small are refused and give nothing.
TEST_F(CryptoLibIkeTest, KeyWrapWithPaddingGivesTheRfc5649Values) {
  const Bytes kek = FromHex("5840df6e29b02af1ab493b705bf16ea1ae8338f4dcc176a8");
  struct Case {
    const char* data;
    const char* wrapped;
  };
  const Case cases[] = {
      {"c37b7e6492584340bed12207808941155068f738", "138bdeaa9b8fa7fc61f97742e72248ee5ae6ae5360d1ae6a5f54f373fa543b6a"},
      {"466f7250617369", "afbeb0f07dfbf5419200f2ccb50bb24f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const Bytes data = FromHex(c.data);
    uint8_t out[64];
    ByteArray wrapped(out, sizeof out);
    ASSERT_EQ(lib_->WrapKeyWithPadding(View(kek), View(data), wrapped), MSUCCESS);
    EXPECT_EQ(Hex(wrapped), c.wrapped);
    Bytes expected = FromHex(c.wrapped);
    uint8_t back[64];
    ByteArray plain(back, sizeof back);
    ASSERT_EQ(lib_->UnwrapKeyWithPadding(View(kek), View(expected), plain), MSUCCESS);
    EXPECT_EQ(Hex(plain), c.data);
    for (std::size_t i : {std::size_t{0}, expected.size() - 1}) {
      Bytes changed = expected;
      changed[i] ^= 0x80;
      ByteArray again(back, sizeof back);
      EXPECT_EQ(lib_->UnwrapKeyWithPadding(View(kek), View(changed), again), MERR_MALFORMED);
    }
    Bytes otherKek = kek;
    otherKek[5] ^= 1;
    ByteArray again(back, sizeof back);
    EXPECT_EQ(lib_->UnwrapKeyWithPadding(View(otherKek), View(expected), again), MERR_MALFORMED);
    ByteArray small(out, static_cast<uint32_t>(expected.size() - 1));
    EXPECT_EQ(lib_->WrapKeyWithPadding(View(kek), View(data), small), MERR_TOO_LARGE);
  }
  uint8_t out[64];
  ByteArray wrapped(out, sizeof out);
  EXPECT_EQ(lib_->WrapKeyWithPadding(ConstByteArray(out, 20), ConstByteArray(out, 8), wrapped), MERR_INVALID_ARGUMENT);
}

TEST(CryptoLibCompare, EqualInConstantTime) {
  const uint8_t a[4] = {1, 2, 3, 4};
  const uint8_t b[4] = {1, 2, 3, 5};
  EXPECT_TRUE(mCrypto::CryptoLib::EqualInConstantTime(ConstByteArray(a, 4), ConstByteArray(a, 4)));
  EXPECT_FALSE(mCrypto::CryptoLib::EqualInConstantTime(ConstByteArray(a, 4), ConstByteArray(b, 4)));
  EXPECT_FALSE(mCrypto::CryptoLib::EqualInConstantTime(ConstByteArray(a, 3), ConstByteArray(a, 4)));
  EXPECT_TRUE(mCrypto::CryptoLib::EqualInConstantTime(ConstByteArray(a, 0), ConstByteArray(b, 0)));
}

}  // namespace
