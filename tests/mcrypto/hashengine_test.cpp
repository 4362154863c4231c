// Hash engines: published digests through the crypto library's factory, the stream writers, the
// engine's states and the wrapper's failures.
#include "mcrypto/hashengine.h"
#include "mcrypto_test_support.h"

namespace {

using kvvcrypto_known_answers::HashVector;
using kvvcrypto_known_answers::HashVectors;
using mCrypto::HashEngine;
using mcryptotest::Bytes;
using mcryptotest::CryptoLibTest;
using mcryptotest::FromHex;
using mcryptotest::Hex;
using mcryptotest::View;

class HashEngineTest : public CryptoLibTest {
 protected:
  TAutoPointer<HashEngine> Make(int algorithm) {
    TAutoPointer<HashEngine> apHash;
    EXPECT_EQ(lib_->CreateHash(apHash, algorithm), MSUCCESS);
    return apHash;
  }
  // The digest of the message written in pieces of the given size (0: all at once).
  std::string Digest(int algorithm, const Bytes& message, std::size_t piece) {
    TAutoPointer<HashEngine> apHash = Make(algorithm);
    if (!apHash) return "no engine";
    const std::size_t step = piece == 0 ? message.size() : piece;
    for (std::size_t done = 0; done < message.size(); done += step) {
      const std::size_t count = std::min(step, message.size() - done);
      if (apHash->Write(ConstByteArray(message.data() + done, static_cast<uint32_t>(count))) != MSUCCESS)
        return "write failed";
    }
    if (apHash->Complete() != MSUCCESS) return "complete failed";
    return Hex(apHash->GetDigest());
  }
};

int AlgorithmOf(const HashVector& v) {
  switch (v.type) {
    case CRYPTOWRAP_HASH_MD5: return mCrypto::kHashMD5;
    case CRYPTOWRAP_HASH_SHA1: return mCrypto::kHashSHA1;
    default: return 0;  // keyed: not an engine of the factory
  }
}

TEST_F(HashEngineTest, PublishedDigestsWholeAndInPieces) {
  int checked = 0;
  for (const HashVector& v : HashVectors()) {
    const int algorithm = AlgorithmOf(v);
    if (algorithm == 0) continue;
    SCOPED_TRACE(v.name);
    const Bytes message = FromHex(v.message);
    EXPECT_EQ(Digest(algorithm, message, 0), v.digest);
    // Byte by byte where that stays quick; the million-byte message goes in odd-sized pieces.
    EXPECT_EQ(Digest(algorithm, message, message.size() <= 1000 ? 1 : 4093), v.digest);
    ++checked;
  }
  EXPECT_GE(checked, 10);  // the table's MD5 and SHA-1 vectors, the empty message among them
}

TEST_F(HashEngineTest, DigestLengthsFollowTheAlgorithm) {
  EXPECT_EQ(Make(mCrypto::kHashMD5)->GetDigest().Size(), 16u);
  EXPECT_EQ(Make(mCrypto::kHashSHA1)->GetDigest().Size(), 20u);
}

TEST_F(HashEngineTest, StreamWritersDigestTheirBytes) {
  // Zero runs, big-endian words and single bytes reach the digest as the bytes they stand for.
  TAutoPointer<HashEngine> apHash = Make(mCrypto::kHashSHA1);
  ASSERT_EQ(apHash->WriteZero(300), MSUCCESS);
  ASSERT_EQ(apHash->WriteU32BE(0x01020304), MSUCCESS);
  ASSERT_EQ(apHash->WriteByte('z'), MSUCCESS);
  ASSERT_EQ(apHash->Flush(), MSUCCESS);
  ASSERT_EQ(apHash->Complete(), MSUCCESS);
  Bytes same(300, 0);
  for (int byte : {0x01, 0x02, 0x03, 0x04, int{'z'}}) same.push_back(static_cast<uint8_t>(byte));
  EXPECT_EQ(Hex(apHash->GetDigest()), Digest(mCrypto::kHashSHA1, same, 0));
}

TEST_F(HashEngineTest, SpentEngineAnswersMinus10AndKeepsItsDigest) {
  TAutoPointer<HashEngine> apHash = Make(mCrypto::kHashMD5);
  ASSERT_EQ(apHash->Write(ConstByteArray("abc", 3)), MSUCCESS);
  ASSERT_EQ(apHash->Complete(), MSUCCESS);
  EXPECT_EQ(apHash->Complete(), MERR_WRONG_STATE);
  EXPECT_TRUE(Logged("Level: 20 Msg: 00000000 mCrypto::CryptoWrapMD5::Complete: *ERROR* hash not initialized"));
  EXPECT_EQ(apHash->Write(ConstByteArray("d", 1)), MERR_WRONG_STATE);
  EXPECT_TRUE(Logged("Level: 20 Msg: 00000000 mCrypto::CryptoWrapMD5::Write: *ERROR* hash not initialized"));
  EXPECT_EQ(Hex(apHash->GetDigest()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST_F(HashEngineTest, ClosedEngineStillDigests) {
  TAutoPointer<HashEngine> apHash = Make(mCrypto::kHashSHA1);
  apHash->Close();
  EXPECT_FALSE(apHash->IsOpen());
  ASSERT_EQ(apHash->Write(ConstByteArray("abc", 3)), MSUCCESS);
  ASSERT_EQ(apHash->Complete(), MSUCCESS);
  EXPECT_EQ(Hex(apHash->GetDigest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(HashEngineTest, WrapperFailures) {
  // A context that could not be made: the factory still hands out the engine, which refuses.
  wrapfaults::FailNext("cryptowrap_hash_initialize", CRYPTOWRAP_ERR_ALLOC_FAILURE);
  TAutoPointer<HashEngine> apBroken = Make(mCrypto::kHashMD5);
  ASSERT_TRUE(apBroken.Get() != nullptr);
  EXPECT_TRUE(Logged("Level: 20 Msg: 00000000 mCrypto::CryptoWrapMD5::<ctor>: *ERROR* cryptowrap_hash_initialize() returned 10005"));
  EXPECT_EQ(apBroken->Write(ConstByteArray("abc", 3)), MERR_WRONG_STATE);
  EXPECT_EQ(apBroken->Complete(), MERR_WRONG_STATE);

  TAutoPointer<HashEngine> apHash = Make(mCrypto::kHashSHA1);
  wrapfaults::FailNext("cryptowrap_hash_process_block", CRYPTOWRAP_ERR_INIT_NOT_CALLED);
  EXPECT_EQ(apHash->Write(ConstByteArray("xyz", 3)), MERR_FAILED);
  EXPECT_TRUE(Logged("mCrypto::CryptoWrapSHA1::Write: *ERROR* cryptowrap_hash_process_block() returned 10077"));
  ASSERT_EQ(apHash->Write(ConstByteArray("abc", 3)), MSUCCESS);
  // A failed completion leaves the context open, so a second one can still finish the message.
  wrapfaults::FailNext("cryptowrap_hash_complete", CRYPTOWRAP_ERR_FAILED);
  EXPECT_EQ(apHash->Complete(), MERR_FAILED);
  EXPECT_TRUE(Logged("mCrypto::CryptoWrapSHA1::Complete: *ERROR* cryptowrap_hash_complete() returned 10001"));
  ASSERT_EQ(apHash->Complete(), MSUCCESS);
  EXPECT_EQ(Hex(apHash->GetDigest()), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(HashEngineTest, KeyedMembersComputeHmacs) {
  // The members in keyed mode are the building blocks of the HMAC engines.
  int checked = 0;
  for (const HashVector& v : HashVectors()) {
    if (v.type != CRYPTOWRAP_HASH_HMAC_MD5 && v.type != CRYPTOWRAP_HASH_HMAC_SHA1) continue;
    SCOPED_TRACE(v.name);
    const Bytes key = FromHex(v.key);
    const Bytes message = FromHex(v.message);
    uint8_t digest[20] = {};
    const uint32_t size = v.type == CRYPTOWRAP_HASH_HMAC_MD5 ? 16 : 20;
    StatusCode written = MSUCCESS, completed = MSUCCESS;
    if (v.type == CRYPTOWRAP_HASH_HMAC_MD5) {
      mCrypto::CryptoWrapMD5 hmac(lib_, mCrypto::kHashModeKeyed, key.data(), static_cast<uint32_t>(key.size()));
      written = hmac.Write(View(message));
      completed = hmac.Complete(MutableByteArray(digest, size));
    } else {
      mCrypto::CryptoWrapSHA1 hmac(lib_, mCrypto::kHashModeKeyed, key.data(), static_cast<uint32_t>(key.size()));
      written = hmac.Write(View(message));
      completed = hmac.Complete(MutableByteArray(digest, size));
    }
    EXPECT_EQ(written, MSUCCESS);
    EXPECT_EQ(completed, MSUCCESS);
    EXPECT_EQ(Hex(Bytes(digest, digest + size)), v.digest);
    ++checked;
  }
  EXPECT_GE(checked, 14);
}

TEST_F(HashEngineTest, MemberRefusesAShortDestination) {
  mCrypto::CryptoWrapSHA1 hash(lib_, mCrypto::kHashModePlain, nullptr, 0);
  uint8_t digest[20] = {};
  EXPECT_EQ(hash.Complete(MutableByteArray(digest, 16)), MERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(Bytes(digest, digest + 20), Bytes(20, 0));
  EXPECT_EQ(hash.Complete(MutableByteArray(digest, 20)), MSUCCESS);
  EXPECT_EQ(Hex(Bytes(digest, digest + 20)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST(CopyByteArrayTest, CopiesAsManyBytesAsBothHold) {
  const Bytes digest = FromHex("000102030405060708090a0b0c0d0e0f10111213");
  Bytes small(16, 0xEE), large(32, 0xEE);
  EXPECT_EQ(CopyByteArray(MutableByteArray(small.data(), 16), View(digest)), 16u);
  EXPECT_EQ(small, Bytes(digest.begin(), digest.begin() + 16));
  EXPECT_EQ(CopyByteArray(MutableByteArray(large.data(), 32), View(digest)), 20u);
  EXPECT_EQ(Bytes(large.begin(), large.begin() + 20), digest);
  EXPECT_EQ(Bytes(large.begin() + 20, large.end()), Bytes(12, 0xEE));
}

}  // namespace
