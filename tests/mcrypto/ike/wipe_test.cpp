// HMAC key blocks and Diffie-Hellman shared keys are wiped before their memory goes back. This
// program replaces the allocation functions to look at each block at the moment it is freed.
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "mcrypto/cryptolib.h"
#include "mcrypto/ike/diffiehellmanengine.h"
#include "mcrypto/ike/thmachashengine.h"
#include "support/freed_blocks.h"

KVTEST_WATCH_FREED_BLOCKS();

namespace {

using Bytes = std::vector<unsigned char>;

class IkeWipeTest : public ::testing::Test {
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
  bool FreedStillHolds(const Bytes& secret) const { return kvtest::FreedStillHolds(freed_, secret); }

  TRefPointer<mCrypto::CryptoLib> lib_;
  std::vector<Bytes> freed_;
};

TEST_F(IkeWipeTest, KeySetupWipesItsKeyBlock) {
  for (int algorithm : {mCrypto::kHashMD5, mCrypto::kHashSHA1}) {
    freed_.clear();
    Bytes key(24);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xA0 + i);
    kvtest::WatchFrees(&freed_);
    {
      TRefPointer<mCrypto::HMACKeySetup> rpSetup;
      ASSERT_EQ(lib_->CreateKeyedHash(rpSetup, algorithm, mCrypto::kHashModeKeyed,
                                      ConstByteArray(key.data(), static_cast<uint32_t>(key.size()))),
                MSUCCESS);
      TAutoPointer<mCrypto::HashEngine> apEngine;
      ASSERT_EQ(rpSetup->CreateEngine(apEngine), MSUCCESS);
      ASSERT_EQ(apEngine->Write(ConstByteArray("m", 1)), MSUCCESS);
      ASSERT_EQ(apEngine->Complete(), MSUCCESS);
    }
    kvtest::WatchFrees(nullptr);
    EXPECT_FALSE(freed_.empty());
    EXPECT_FALSE(FreedStillHolds(key)) << algorithm;
  }
}

TEST_F(IkeWipeTest, SharedKeyBufferIsWiped) {
  TRefPointer<BNBigNumber> rpGenerator, rpPrime;
  ASSERT_EQ(lib_->GetDHGenerator(rpGenerator), MSUCCESS);
  ASSERT_EQ(lib_->GetDHPrime(rpPrime, 2), MSUCCESS);
  TRefPointer<mCrypto::DiffieHellmanEngine> rpA, rpB;
  ASSERT_EQ(lib_->CreateDH(rpA, rpGenerator, rpPrime), MSUCCESS);
  ASSERT_EQ(lib_->CreateDH(rpB, rpGenerator, rpPrime), MSUCCESS);
  ASSERT_EQ(rpA->GeneratePublicPrivateKeyPair(32), MSUCCESS);
  ASSERT_EQ(rpB->GeneratePublicPrivateKeyPair(32), MSUCCESS);
  Bytes publicB(128);
  ASSERT_EQ(rpB->GetPublicKey().GetBytes(MutableByteArray(publicB.data(), 128)), MSUCCESS);
  TRefPointer<BNBigNumber> rpPeer;
  ASSERT_EQ(lib_->CreateBigNumber(rpPeer, ConstByteArray(publicB.data(), 128)), MSUCCESS);
  kvtest::WatchFrees(&freed_);
  ASSERT_EQ(rpA->CalculateSharedKey(rpPeer), MSUCCESS);
  kvtest::WatchFrees(nullptr);
  Bytes shared(128);
  ASSERT_EQ(rpA->GetSharedKey().GetBytes(MutableByteArray(shared.data(), 128)), MSUCCESS);
  EXPECT_FALSE(freed_.empty());
  // A run of the key is enough: no freed block may hold any of it in the clear.
  EXPECT_FALSE(FreedStillHolds(Bytes(shared.begin() + 40, shared.begin() + 56)));
}

}  // namespace
