// The threads' stores of keyed contexts: a context taken back for a key gives what a fresh one
// gives, whatever the object before it left behind; keys near each other are told apart; the
// stores are bounded, expire unused keys and drop a library's keys when it goes.
#include <gtest/gtest.h>

#include "kit_fixture.h"
#include "kit_work.h"

namespace {

using kvtest::Bytes;
using kvtest::EvpCipher;
using kvtest::EvpMac;
using kvtest::KitCipher;
using kvtest::KitMac;

Bytes Pattern(std::size_t n, unsigned seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed * 31 + i * 7);
  return b;
}

// Key k of a numbered set: k's bytes, then a pattern.
Bytes Numbered(std::size_t n, unsigned k) {
  Bytes b = Pattern(n, 3);
  b[0] = static_cast<unsigned char>(k);
  b[1] = static_cast<unsigned char>(k >> 8);
  return b;
}

// The same key but its last byte: a store that compared fewer bytes would hand one the other's.
Bytes Neighbour(Bytes key) {
  key.back() ^= 1;
  return key;
}

class KitStoreTest : public kvtest::KitTest {};

TEST_F(KitStoreTest, KeptCipherContextsGiveWhatFreshOnesGive) {
  const Bytes k128 = Pattern(16, 1);
  const Bytes k256 = Pattern(32, 2);
  const Bytes keys[] = {k128, Neighbour(k128), k256, Neighbour(k256), Pattern(24, 3)};
  for (int round = 0; round < 3; ++round) {
    for (const Bytes& key : keys) {
      for (bool encrypt : {true, false}) {
        for (bool padding : {false, true}) {
          SCOPED_TRACE(testing::Message() << "round " << round << " key " << kvtest::ToHex(key) << " encrypt "
                                          << encrypt << " padding " << padding);
          const Bytes iv = Pattern(16, 10 + round);
          Bytes in = Pattern(64 + 16 * round, 20 + round);
          if (!encrypt && padding) in = EvpCipher(key, iv, Pattern(50, 5), true, true);  // valid padding
          const Bytes want = EvpCipher(key, iv, in, encrypt, padding);
          ASSERT_FALSE(want.empty());
          EXPECT_EQ(KitCipher(lib_, ctx_, key, iv, in, encrypt, padding), want);
          EXPECT_EQ(KitCipher(lib_, ctx_, key, iv, in, encrypt, padding, true), want) << "in place";
          EXPECT_EQ(KitCipher(lib_, ctx_, key, iv, in, encrypt, padding, true, true), want) << "a block at a time";
        }
      }
    }
  }
}

TEST_F(KitStoreTest, KeptMacContextsGiveWhatFreshOnesGive) {
  const Bytes key = Pattern(20, 4);
  const Bytes keys[] = {key, Neighbour(key), Bytes{}, Pattern(100, 6) /* longer than a block: not kept */,
                        Pattern(16, 7)};
  for (int round = 0; round < 3; ++round) {
    for (const Bytes& k : keys) {
      for (bool sha1 : {true, false}) {
        SCOPED_TRACE(testing::Message() << "round " << round << " key length " << k.size() << " sha1 " << sha1);
        const Bytes in = Pattern(40 + 13 * round, 30 + round);
        EXPECT_EQ(KitMac(lib_, ctx_, k, in, sha1), EvpMac(k, in, sha1));
      }
    }
  }
}

// Objects freed in the middle of a message leave their contexts mid-chain; the next message on
// the same key starts afresh all the same.
TEST_F(KitStoreTest, ObjectsFreedMidMessageLeaveNothingBehind) {
  const Bytes key = Pattern(16, 8);
  const Bytes iv = Pattern(16, 9);
  const Bytes in = Pattern(48, 10);
  R_SKEY* skey = NewKey(key);
  for (int i = 0; i < 3; ++i) {
    R_CR* cipher = nullptr;
    ASSERT_EQ(R_CR_new(ctx_, R_CR_TYPE_CIPHER, R_CR_ID_AES_128_CBC, R_CR_SUB_NONE, &cipher), 0);
    const int off = 0;
    ASSERT_EQ(R_CR_set_info(cipher, R_CR_INFO_ID_BLOCK_PADDING, &off), 0);
    const Bytes otherIv = Pattern(16, 50 + i);
    const R_ITEM ivItem = kvtest::Item(otherIv);
    ASSERT_EQ(R_CR_encrypt_init(cipher, skey, &ivItem), 0);
    Bytes out(32);
    unsigned int n = 0;
    ASSERT_EQ(R_CR_encrypt_update(cipher, in.data(), 32, out.data(), &n), 0);
    R_CR* mac = nullptr;
    ASSERT_EQ(R_CR_new(ctx_, R_CR_TYPE_MAC, R_CR_ID_HMAC_SHA1, R_CR_SUB_MAC_HMAC, &mac), 0);
    ASSERT_EQ(R_CR_mac_init(mac, skey), 0);
    ASSERT_EQ(R_CR_mac_update(mac, in.data(), 17), 0);
    ASSERT_EQ(R_CR_free(cipher), 0);
    ASSERT_EQ(R_CR_free(mac), 0);
  }
  EXPECT_EQ(KitCipher(lib_, ctx_, key, iv, in, true), EvpCipher(key, iv, in, true));
  EXPECT_EQ(KitMac(lib_, ctx_, key, in), EvpMac(key, in));
}

// A padding changed after init does not follow the context back under the key's old setting.
TEST_F(KitStoreTest, PaddingChangedAfterInitIsNotKeptUnderTheOldSetting) {
  const Bytes key = Pattern(16, 11);
  const Bytes iv = Pattern(16, 12);
  const Bytes in = Pattern(32, 13);
  ASSERT_EQ(KitCipher(lib_, ctx_, key, iv, in, true, false), EvpCipher(key, iv, in, true, false));
  {
    R_CR* obj = nullptr;
    ASSERT_EQ(R_CR_new(ctx_, R_CR_TYPE_CIPHER, R_CR_ID_AES_128_CBC, R_CR_SUB_NONE, &obj), 0);
    const int off = 0;
    const int on = 1;
    ASSERT_EQ(R_CR_set_info(obj, R_CR_INFO_ID_BLOCK_PADDING, &off), 0);
    const R_ITEM ivItem = kvtest::Item(iv);
    ASSERT_EQ(R_CR_encrypt_init(obj, NewKey(key), &ivItem), 0);
    ASSERT_EQ(R_CR_set_info(obj, R_CR_INFO_ID_BLOCK_PADDING, &on), 0);
    ASSERT_EQ(R_CR_free(obj), 0);
  }
  EXPECT_EQ(KitCipher(lib_, ctx_, key, iv, in, true, false), EvpCipher(key, iv, in, true, false));
  EXPECT_EQ(KitCipher(lib_, ctx_, key, iv, in, true, true), EvpCipher(key, iv, in, true, true));
}

// A thread's traffic over 64 SAs, a cipher and a MAC key each, keeps every key's context: each
// key is still there after the others were used (and its contexts are taken again, not made).
TEST_F(KitStoreTest, AThreadsKeysOfSixtyFourSAsAllStay) {
  const Bytes in = Pattern(32, 16);
  const Bytes iv = Pattern(16, 17);
  ASSERT_EQ(cryptocme_test::CachedKeys(), 0);
  for (int round = 0; round < 2; ++round) {
    for (unsigned sa = 0; sa < 64; ++sa) {
      ASSERT_EQ(KitCipher(lib_, ctx_, Numbered(16, sa), iv, in, true), EvpCipher(Numbered(16, sa), iv, in, true));
      ASSERT_EQ(KitMac(lib_, ctx_, Numbered(20, sa), in), EvpMac(Numbered(20, sa), in));
    }
    EXPECT_EQ(cryptocme_test::CachedKeys(), 128) << "round " << round;
  }
}

TEST_F(KitStoreTest, KeysAreBoundedExpireUnusedAndGoWithTheirLibrary) {
  const Bytes in = Pattern(32, 14);
  const Bytes iv = Pattern(16, 15);
  ASSERT_EQ(cryptocme_test::CachedKeys(), 0);
  for (unsigned k = 0; k < 1000; ++k) ASSERT_FALSE(KitCipher(lib_, ctx_, Numbered(16, k), iv, in, true).empty());
  const long kept = cryptocme_test::CachedKeys();
  EXPECT_LE(kept, 512);  // the bound of one thread's store
  EXPECT_GE(kept, 128);

  // Short of the limit nothing expires; past it every key not used since goes at the next sweep
  // of the store (each use sweeps it when a sweep is due). The coarse clock may tick while the
  // keys above go in, so "short" leaves room for that.
  cryptocme_test::AdvanceCacheClock(900);
  ASSERT_FALSE(KitCipher(lib_, ctx_, Numbered(16, 999), iv, in, true).empty());
  EXPECT_EQ(cryptocme_test::CachedKeys(), kept);
  cryptocme_test::AdvanceCacheClock(351);  // past the limit and the sweeps' pace
  ASSERT_FALSE(KitCipher(lib_, ctx_, Numbered(16, 999), iv, in, true).empty());
  EXPECT_EQ(cryptocme_test::CachedKeys(), 1);

  // Another library's keys go when it is freed; this one's stay.
  R_LIB_CTX* other = nullptr;
  R_CR_CTX* otherCtx = nullptr;
  ASSERT_EQ(CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 0, &other), 0);
  ASSERT_EQ(R_CR_CTX_new(other, 0, &otherCtx), 0);
  ASSERT_FALSE(KitCipher(other, otherCtx, Pattern(16, 119), iv, in, true).empty());
  ASSERT_FALSE(KitMac(other, otherCtx, Pattern(20, 1), in).empty());
  EXPECT_EQ(cryptocme_test::CachedKeys(), 3);
  ASSERT_EQ(R_CR_CTX_free(otherCtx), 0);
  ASSERT_EQ(CRYPTOC_ME_library_free(other), 0);
  EXPECT_EQ(cryptocme_test::CachedKeys(), 1);
}

}  // namespace
