// Keys, digests and buffered plaintext are wiped before their memory goes back. This program
// replaces the allocation functions to look at each block at the moment it is freed.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "mcrypto/cbcengine.h"
#include "mcrypto/cipherkey.h"
#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"
#include "support/freed_blocks.h"

KVTEST_WATCH_FREED_BLOCKS();

namespace {

using Bytes = std::vector<unsigned char>;

class WipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    lib_ = mCrypto::CryptoLib::m_grpInstance;
  }
  void TearDown() override {
    kvtest::WatchFrees(nullptr);
    lib_.Reset();
    mCrypto::CryptoLib::Terminate();
  }
  // Whether some block freed while watching still held the bytes.
  bool FreedStillHolds(const Bytes& secret) const { return kvtest::FreedStillHolds(freed_, secret); }

  TRefPointer<mCrypto::CryptoLib> lib_;
  std::vector<Bytes> freed_;
};

class NullStream : public OutputStream {
 public:
  StatusCode Write(const ByteArray&) override { return MSUCCESS; }
};

TEST_F(WipeTest, ControlSeesWhatAPlainBufferLeaves) {
  const Bytes secret = {0x5E, 0xC2, 0xE7, 0x01, 0x02, 0x03, 0x04, 0x05};
  kvtest::WatchFrees(&freed_);
  { Bytes copy = secret; }
  kvtest::WatchFrees(nullptr);
  EXPECT_TRUE(FreedStillHolds(secret));
}

TEST_F(WipeTest, KeysAreWipedWhenTheyGo) {
  const Bytes des = {0x3B, 0x38, 0x98, 0x37, 0x15, 0x20, 0xF7, 0x5E};
  Bytes aes(32);
  for (std::size_t i = 0; i < aes.size(); ++i) aes[i] = static_cast<unsigned char>(0xA0 + i);
  const std::vector<std::pair<int, Bytes>> keys = {{mCrypto::kCipherDES, des}, {mCrypto::kCipherAES, aes}};
  kvtest::WatchFrees(&freed_);
  for (const auto& [algorithm, key] : keys) {
    TRefPointer<mCrypto::CipherKey> rpKey;
    ASSERT_EQ(lib_->CreateCipherKey(rpKey, algorithm, ConstByteArray(key.data(), static_cast<uint32_t>(key.size()))),
              MSUCCESS);
    // An engine holds the key too, and has a copy of it in the wrapper's context.
    NullStream target;
    TAutoPointer<mCrypto::CipherEngine> apEngine;
    const Bytes iv(algorithm == mCrypto::kCipherDES ? 8 : 16, 0);
    ASSERT_EQ(rpKey->CreateEncryptionEngine(apEngine, ConstByteArray(iv.data(), static_cast<uint32_t>(iv.size())), target),
              MSUCCESS);
  }
  kvtest::WatchFrees(nullptr);
  EXPECT_FALSE(FreedStillHolds(des));
  EXPECT_FALSE(FreedStillHolds(Bytes(aes.begin(), aes.begin() + 8)));
  EXPECT_FALSE(FreedStillHolds(Bytes(aes.end() - 8, aes.end())));
  EXPECT_FALSE(freed_.empty());
}

TEST_F(WipeTest, DigestsAndBufferedPlaintextAreWiped) {
  Bytes digest;
  const Bytes plaintext = {0x50, 0x4C, 0x41, 0x49, 0x4E, 0x54, 0x58, 0x54, 0x21, 0x21, 0x21};  // 11 bytes
  kvtest::WatchFrees(&freed_);
  {
    TAutoPointer<mCrypto::HashEngine> apHash;
    ASSERT_EQ(lib_->CreateHash(apHash, mCrypto::kHashSHA1), MSUCCESS);
    ASSERT_EQ(apHash->Write(ConstByteArray("secret", 6)), MSUCCESS);
    ASSERT_EQ(apHash->Complete(), MSUCCESS);
    kvtest::WatchFrees(nullptr);
    digest.assign(apHash->GetDigest().Data(), apHash->GetDigest().Data() + 20);
    kvtest::WatchFrees(&freed_);
  }
  {
    TRefPointer<mCrypto::CipherKey> rpKey;
    const Bytes key(16, 0x11), iv(16, 0);
    ASSERT_EQ(lib_->CreateCipherKey(rpKey, mCrypto::kCipherAES, ConstByteArray(key.data(), 16)), MSUCCESS);
    NullStream target;
    TAutoPointer<mCrypto::CipherEngine> apEngine;
    ASSERT_EQ(rpKey->CreateEncryptionEngine(apEngine, ConstByteArray(iv.data(), 16), target), MSUCCESS);
    // A partial block waits in the engine's buffer; the engine goes without completing.
    ASSERT_EQ(apEngine->Write(ConstByteArray(plaintext.data(), static_cast<uint32_t>(plaintext.size()))), MSUCCESS);
  }
  kvtest::WatchFrees(nullptr);
  EXPECT_FALSE(FreedStillHolds(digest));
  EXPECT_FALSE(FreedStillHolds(plaintext));
}

}  // namespace
