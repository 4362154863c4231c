// The crypto library shared by threads: random bytes, the factories and one key serving engines
// on several threads at once. Also run under ThreadSanitizer.
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcrypto/cbcengine.h"
#include "mcrypto/cipherkey.h"
#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"

namespace {

class Collect : public OutputStream {
 public:
  StatusCode Write(const ByteArray& view) override {
    bytes.insert(bytes.end(), view.Data(), view.Data() + view.Size());
    return MSUCCESS;
  }
  std::vector<uint8_t> bytes;
};

TEST(CryptoLibConcurrencyTest, ThreadsShareTheInstanceAndAKey) {
  ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  const uint8_t keyBytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  TRefPointer<mCrypto::CipherKey> rpKey;
  ASSERT_EQ(lib->CreateCipherKey(rpKey, mCrypto::kCipherAES, ConstByteArray(keyBytes, 16)), MSUCCESS);

  constexpr int kThreads = 8;
  constexpr int kRounds = 50;
  std::vector<std::vector<uint8_t>> ciphertexts(kThreads), randoms(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const uint8_t iv[16] = {};
      const uint8_t message[40] = {0x42};
      for (int round = 0; round < kRounds; ++round) {
        uint8_t random[16];
        ASSERT_EQ(lib->GetRandomBytes(MutableByteArray(random, 16)), MSUCCESS);
        randoms[t].assign(random, random + 16);

        TAutoPointer<mCrypto::HashEngine> apHash;
        ASSERT_EQ(lib->CreateHash(apHash, mCrypto::kHashSHA1), MSUCCESS);
        ASSERT_EQ(apHash->Write(ConstByteArray(random, 16)), MSUCCESS);
        ASSERT_EQ(apHash->Complete(), MSUCCESS);

        Collect target;
        TAutoPointer<mCrypto::CipherEngine> apEngine;
        ASSERT_EQ(rpKey->CreateEncryptionEngine(apEngine, ConstByteArray(iv, 16), target), MSUCCESS);
        ASSERT_EQ(apEngine->Write(ConstByteArray(message, 40)), MSUCCESS);
        ASSERT_EQ(apEngine->Complete(), MSUCCESS);
        ciphertexts[t] = target.bytes;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::vector<uint8_t>> distinct(randoms.begin(), randoms.end());
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
  for (const auto& ciphertext : ciphertexts) EXPECT_EQ(ciphertext, ciphertexts[0]);
  EXPECT_EQ(ciphertexts[0].size(), 48u);

  rpKey.Reset();
  lib.Reset();
  mCrypto::CryptoLib::Terminate();
}

}  // namespace
