// Diffie-Hellman on the IKE groups 1, 2 and 5: agreement, independent computation, refusals.
#include "kvvcrypto/known_answers.h"
#include "wrapper_fixture.h"

#include <openssl/bn.h>

#include <memory>

namespace {

using kvvcrypto_known_answers::Bytes;
using kvvcrypto_known_answers::FromHex;
using kvvcrypto_known_answers::ToHex;

// The primes as RFC 2409 (groups 1 and 2) and RFC 3526 (group 5) print them.
struct Group {
  int number;
  const char* prime;
  BIGNUM* (*openssl)(BIGNUM*);
};
const Group kGroups[] = {
    {1,
     "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD "
     "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A63A3620 FFFFFFFF FFFFFFFF",
     BN_get_rfc2409_prime_768},
    {2,
     "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD "
     "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
     "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE65381 FFFFFFFF FFFFFFFF",
     BN_get_rfc2409_prime_1024},
    {5,
     "FFFFFFFF FFFFFFFF C90FDAA2 2168C234 C4C6628B 80DC1CD1 29024E08 8A67CC74 020BBEA6 3B139B22 514A0879 8E3404DD "
     "EF9519B3 CD3A431B 302B0A6D F25F1437 4FE1356D 6D51C245 E485B576 625E7EC6 F44C42E9 A637ED6B 0BFF5CB6 F406B7ED "
     "EE386BFB 5A899FA5 AE9F2411 7C4B1FE6 49286651 ECE45B3D C2007CB8 A163BF05 98DA4836 1C55D39A 69163FA8 FD24CF5F "
     "83655D23 DCA3AD96 1C62F356 208552BB 9ED52907 7096966D 670C354E 4ABC9804 F1746C08 CA237327 FFFFFFFF FFFFFFFF",
     BN_get_rfc3526_prime_1536},
};
const unsigned char kGenerator = 2;

using BigNumber = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
BigNumber FromBytes(const Bytes& bytes) {
  return BigNumber(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr), BN_clear_free);
}
Bytes ToBytes(const BIGNUM* n, std::size_t size) {
  Bytes bytes(size);
  BN_bn2binpad(n, bytes.data(), static_cast<int>(size));
  return bytes;
}

class KeyExchange : public WrapperTest {
 protected:
  // Phase 1 on a group; the public value lands in `publicValue`.
  CryptoWrap_KeyExchange_Ctx* Start(const Bytes& prime, Bytes& publicValue, unsigned privateLength = 32) {
    CryptoWrap_KeyExchange_Ctx* ctx = nullptr;
    publicValue.assign(prime.size() + 8, 0);
    unsigned length = static_cast<unsigned>(publicValue.size());
    EXPECT_EQ(cryptowrap_key_exchange_phase1(lib_, prime.data(), prime.size(), &kGenerator, 1, privateLength, &ctx,
                                             publicValue.data(), &length),
              0);
    EXPECT_EQ(length, prime.size());
    publicValue.resize(length);
    return ctx;
  }
  Bytes Finish(CryptoWrap_KeyExchange_Ctx* ctx, const Bytes& peer, CryptoWrapResult expected = 0) {
    Bytes shared(peer.size() + 8, 0);
    unsigned length = static_cast<unsigned>(shared.size());
    EXPECT_EQ(cryptowrap_key_exchange_phase2(ctx, peer.data(), peer.size(), shared.data(), &length) != 0,
              expected != 0);
    shared.resize(expected == 0 ? length : 0);
    return shared;
  }
};

TEST_F(KeyExchange, GroupPrimesAreThePublishedOnes) {
  for (const Group& group : kGroups) {
    BigNumber published(group.openssl(nullptr), BN_free);
    const Bytes ours = FromHex(group.prime);
    EXPECT_EQ(ToHex(ours.data(), ours.size()), ToHex(ToBytes(published.get(), ours.size()).data(), ours.size()))
        << "group " << group.number;
  }
}

TEST_F(KeyExchange, TwoContextsAgreeAndMatchAnIndependentComputation) {
  for (const Group& group : kGroups) {
    SCOPED_TRACE("group " + std::to_string(group.number));
    const Bytes prime = FromHex(group.prime);
    Bytes publicA, publicB;
    CryptoWrap_KeyExchange_Ctx* a = Start(prime, publicA);
    CryptoWrap_KeyExchange_Ctx* b = Start(prime, publicB);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const Bytes sharedA = Finish(a, publicB);
    EXPECT_EQ(sharedA.size(), prime.size());
    EXPECT_EQ(ToHex(sharedA.data(), sharedA.size()), ToHex(Finish(b, publicA).data(), prime.size()));

    // A third party computed with OpenSSL alone: c chosen here, C = g^c mod p.
    // The wrapper's (C)^a must equal OpenSSL's (A)^c.
    BN_CTX* bn = BN_CTX_new();
    BigNumber p = FromBytes(prime), g = FromBytes(Bytes{kGenerator}), c(BN_new(), BN_clear_free),
              bigC(BN_new(), BN_clear_free), expected(BN_new(), BN_clear_free);
    ASSERT_TRUE(BN_rand(c.get(), 256, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY));
    ASSERT_TRUE(BN_mod_exp(bigC.get(), g.get(), c.get(), p.get(), bn));
    ASSERT_TRUE(BN_mod_exp(expected.get(), FromBytes(publicA).get(), c.get(), p.get(), bn));
    BN_CTX_free(bn);
    const Bytes sharedWithC = Finish(a, ToBytes(bigC.get(), prime.size()));
    EXPECT_EQ(ToHex(sharedWithC.data(), sharedWithC.size()),
              ToHex(ToBytes(expected.get(), prime.size()).data(), prime.size()));

    // The peer value g itself gives back our own public value: g^a.
    const Bytes echo = Finish(a, ToBytes(g.get(), prime.size()));
    EXPECT_EQ(ToHex(echo.data(), echo.size()), ToHex(publicA.data(), publicA.size()));

    cryptowrap_key_exchange_terminate(a);
    cryptowrap_key_exchange_terminate(b);
  }
}

TEST_F(KeyExchange, BadPeerValuesAreRefused) {
  const Bytes prime = FromHex(kGroups[1].prime);
  Bytes publicA;
  CryptoWrap_KeyExchange_Ctx* a = Start(prime, publicA);
  ASSERT_NE(a, nullptr);
  BigNumber p = FromBytes(prime);
  BigNumber pMinusOne(BN_dup(p.get()), BN_clear_free);
  BN_sub_word(pMinusOne.get(), 1);
  Bytes longer(prime.size() + 1, 0);
  longer.back() = 2;
  const struct {
    const char* name;
    Bytes peer;
  } cases[] = {
      {"zero", Bytes(prime.size(), 0)},
      {"one", ToBytes(BN_value_one(), prime.size())},
      {"p - 1", ToBytes(pMinusOne.get(), prime.size())},
      {"p", prime},
      {"all ones", Bytes(prime.size(), 0xFF)},
      {"longer than the prime", longer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Finish(a, c.peer, 1);
  }
  cryptowrap_key_exchange_terminate(a);
}

TEST_F(KeyExchange, BufferAndParameterChecks) {
  const Bytes prime = FromHex(kGroups[1].prime);
  const unsigned primeLen = static_cast<unsigned>(prime.size());
  Bytes out(primeLen + 1);
  CryptoWrap_KeyExchange_Ctx* ctx = nullptr;

  // A public-key buffer one byte short fails before any kit work: an armed kit fault stays unused.
  cryptocme_test::FailCall("R_CR_new", 0, 4242);
  unsigned length = primeLen - 1;
  EXPECT_EQ(cryptowrap_key_exchange_phase1(lib_, prime.data(), primeLen, &kGenerator, 1, 32, &ctx, out.data(), &length),
            CRYPTOWRAP_ERR_BAD_VALUE);
  length = primeLen;
  EXPECT_EQ(cryptowrap_key_exchange_phase1(lib_, prime.data(), primeLen, &kGenerator, 0, 32, &ctx, out.data(), &length),
            CRYPTOWRAP_ERR_BAD_VALUE);
  EXPECT_EQ(cryptowrap_key_exchange_phase1(lib_, prime.data(), 0, &kGenerator, 1, 32, &ctx, out.data(), &length),
            CRYPTOWRAP_ERR_BAD_VALUE);
  EXPECT_EQ(cryptowrap_key_exchange_phase1(nullptr, prime.data(), primeLen, &kGenerator, 1, 32, &ctx, out.data(), &length),
            CRYPTOWRAP_ERR_BAD_VALUE);
  EXPECT_EQ(ctx, nullptr);
  cryptocme_test::ClearFaults();

  Bytes publicA;
  ctx = Start(prime, publicA);
  ASSERT_NE(ctx, nullptr);
  // A peer value one byte short is accepted after a warning.
  Bytes shortPeer(publicA.begin() + 1, publicA.end());
  shortPeer.back() |= 1;  // keep it above one
  CapturedLog::Clear();
  EXPECT_EQ(Finish(ctx, shortPeer).size(), primeLen);
  EXPECT_TRUE(CapturedLog::Contains("peer's public key shorter than local public key of 128 bytes")) << CapturedLog::All();
  // A shared-key buffer one byte short is refused.
  length = primeLen - 1;
  EXPECT_EQ(cryptowrap_key_exchange_phase2(ctx, publicA.data(), primeLen, out.data(), &length), CRYPTOWRAP_ERR_BAD_VALUE);
  cryptowrap_key_exchange_terminate(ctx);
}

}  // namespace
