// Diffie-Hellman on the RFC 2409 second Oakley group: agreement, values checked against an
// independent BN_mod_exp, padding to the prime's length, and the values that are refused.
#include <openssl/bn.h>

#include <cstdint>
#include <memory>

#include "kit_fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::FromHex;
using kvtest::Item;
using kvtest::ToHex;

// Exercises the key exchange from both ends and compares it with arithmetic done outside the kit.
// Exchange loads a prime, a generator and a private value into a key object and initialises an
// exchange from it; Party does so for the valid group. Public then runs phase 1 and Shared phase
// 2, while Reference computes the same powers with OpenSSL directly. Private values come from a
// fixed sequence, so a failure repeats from run to run.
const char kGroup2Prime[] =
    "ffffffffffffffffc90fdaa22168c234c4c6628b80dc1cd129024e088a67cc74020bbea63b139b22514a0879"
    "8e3404ddef9519b3cd3a431b302b0a6df25f14374fe1356d6d51c245e485b576625e7ec6f44c42e9a637ed6b"
    "0bff5cb6f406b7edee386bfb5a899fa5ae9f24117c4b1fe649286651ece65381ffffffffffffffff";
// The 256 hex digits above as bytes. Buffers and expected lengths follow from it, so it must
// change together with the prime.
constexpr unsigned int kPrimeLength = 128;

// Lets Bn own a BIGNUM, so the temporaries that Reference passes along are freed without further
// code.
struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// Reads the bytes as an unsigned number, most significant byte first. The null third argument
// makes OpenSSL allocate the number, and the returned Bn then owns it.
Bn ToBn(const Bytes& bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// g^x mod p with OpenSSL's plain exponentiation, as the test's own reference.
Bytes Reference(const Bytes& base, const Bytes& exponent, const Bytes& prime) {
  Bn result(BN_new());
  BN_CTX* bn = BN_CTX_new();
  // The ToBn temporaries live until the end of the full expression that contains the call, so the
  // raw pointers stay valid while it runs.
  EXPECT_EQ(BN_mod_exp(result.get(), ToBn(base).get(), ToBn(exponent).get(), ToBn(prime).get(), bn),
            1);
  BN_CTX_free(bn);
  Bytes out(prime.size());
  // Pads with leading zeros to the prime's length, the form in which both phases write their
  // results. It returns that length, or -1 if the number does not fit.
  EXPECT_EQ(BN_bn2binpad(result.get(), out.data(), static_cast<int>(out.size())),
            static_cast<int>(out.size()));
  return out;
}

// A deterministic private value of `len` bytes, different for each n.
Bytes PrivateValue(unsigned int n, std::size_t len = 32) {
  Bytes out(len);
  std::uint32_t state = 2166136261U ^ n;
  for (unsigned char& byte : out) {
    // Unsigned arithmetic wraps at 32 bits by definition. The top byte is taken because the low
    // bits of such a sequence repeat after few steps.
    state = state * 1664525U + 1013904223U;
    byte = static_cast<unsigned char>(state >> 24);
  }
  // Setting the top bit keeps the value at its full length and rules out 0 and 1, which init
  // refuses. It needs a len of at least 1.
  out[0] |= 0x80;
  return out;
}

class KitKeyExchangeTest : public kvtest::KitTest {
 protected:
  // The exchange objects were made from ctx_, so they go before the base class cleans up.
  void TearDown() override {
    for (R_CR* obj : exchanges_) EXPECT_EQ(R_CR_free(obj), 0);
    KitTest::TearDown();
  }

  // A key object with the given values (an empty one is left unset), handed to a new exchange
  // object; the key and its context are freed at once, as the wrapper does.
  int Exchange(const Bytes& prime, const Bytes& generator, const Bytes& priv, R_CR** out) {
    R_PKEY_CTX* pctx = nullptr;
    R_PKEY* key = nullptr;
    EXPECT_EQ(R_PKEY_CTX_new(lib_, 0, R_CR_ID_DH, &pctx), 0);
    EXPECT_EQ(R_PKEY_new(pctx, R_CR_ID_DH, &key), 0);
    const std::pair<int, const Bytes*> items[] = {{R_PKEY_INFO_ID_DH_PRIME, &prime},
                                                  {R_PKEY_INFO_ID_DH_GENERATOR, &generator},
                                                  {R_PKEY_INFO_ID_DH_PRIV_KEY, &priv}};
    for (const auto& [id, bytes] : items) {
      if (bytes->empty()) continue;
      const R_ITEM item = Item(*bytes);
      EXPECT_EQ(R_PKEY_set_info(key, id, &item), 0);
    }
    R_CR* obj = nullptr;
    EXPECT_EQ(R_CR_new(ctx_, R_CR_TYPE_KEY_EXCHANGE, R_CR_ID_DH, R_CR_SUB_NONE, &obj), 0);
    // Recorded before init, so that an object whose init is refused is freed as well.
    exchanges_.push_back(obj);
    const int rc = R_CR_key_exchange_init(obj, key);
    // The key goes away before any phase runs, so the exchange object must hold on to the values
    // it needs.
    EXPECT_EQ(R_PKEY_free(key), 0);
    EXPECT_EQ(R_PKEY_CTX_free(pctx), 0);
    *out = obj;
    return rc;
  }

  R_CR* Party(const Bytes& priv) {
    R_CR* obj = nullptr;
    EXPECT_EQ(Exchange(prime_, generator_, priv, &obj), 0);
    return obj;
  }

  static Bytes Public(R_CR* obj) {
    // The four extra bytes are offered as room too. Phase 1 must still report 128 and leave them
    // untouched.
    Bytes out(kPrimeLength + 4, 0xEE);
    unsigned int outLen = static_cast<unsigned int>(out.size());
    EXPECT_EQ(R_CR_key_exchange_phase_1(obj, out.data(), &outLen), 0);
    EXPECT_EQ(outLen, kPrimeLength);
    EXPECT_EQ(Bytes(out.begin() + kPrimeLength, out.end()), Bytes(4, 0xEE));
    out.resize(kPrimeLength);
    return out;
  }

  static Bytes Shared(R_CR* obj, const Bytes& peer) {
    // Exactly the prime's length, the least room that phase 2 accepts. The peer value may be
    // shorter.
    Bytes out(kPrimeLength);
    unsigned int outLen = kPrimeLength;
    EXPECT_EQ(R_CR_key_exchange_phase_2(obj, peer.data(), static_cast<unsigned int>(peer.size()),
                                        out.data(), &outLen),
              0);
    EXPECT_EQ(outLen, kPrimeLength);
    return out;
  }

  const Bytes prime_ = FromHex(kGroup2Prime);
  const Bytes generator_ = {2};

 private:
  std::vector<R_CR*> exchanges_;
};

TEST_F(KitKeyExchangeTest, TwoPartiesAgreeOnTheReferenceValues) {
  const Bytes xa = PrivateValue(1);
  // One private value has 32 bytes and the other is as long as the prime, so both sizes of
  // exponent are covered.
  const Bytes xb = PrivateValue(2, kPrimeLength);
  R_CR* a = Party(xa);
  R_CR* b = Party(xb);
  const Bytes ya = Public(a);
  const Bytes yb = Public(b);
  EXPECT_EQ(ToHex(ya), ToHex(Reference(generator_, xa, prime_)));
  EXPECT_EQ(ToHex(yb), ToHex(Reference(generator_, xb, prime_)));

  const Bytes sharedA = Shared(a, yb);
  EXPECT_EQ(ToHex(sharedA), ToHex(Shared(b, ya)));
  // Agreement alone would not reveal an error that both ends share, hence the check against the
  // outside result.
  EXPECT_EQ(ToHex(sharedA), ToHex(Reference(yb, xa, prime_)));
  // Phase 2 leaves the object as it was: the same peer gives the same secret again.
  EXPECT_EQ(ToHex(Shared(a, yb)), ToHex(sharedA));
}

TEST_F(KitKeyExchangeTest, ValuesArePaddedToThePrimeLength) {
  // A public value whose first byte is zero, found by trying private values.
  Bytes priv;
  Bytes reference;
  // About one public value in 256 starts with a zero byte, so 5000 candidates are ample. The loop
  // ends as soon as priv is set, which leaves reference holding the value that belongs to it.
  for (unsigned int n = 100; n < 5100 && priv.empty(); ++n) {
    const Bytes candidate = PrivateValue(n);
    reference = Reference(generator_, candidate, prime_);
    if (reference[0] == 0) priv = candidate;
  }
  ASSERT_FALSE(priv.empty());
  R_CR* a = Party(priv);
  const Bytes ya = Public(a);
  EXPECT_EQ(ToHex(ya), ToHex(reference));

  // A small private value gives a public value of one byte: 2^3 = 8, written at full length.
  R_CR* small = Party({3});
  Bytes expected(kPrimeLength, 0);
  expected.back() = 8;
  EXPECT_EQ(ToHex(Public(small)), ToHex(expected));

  // A peer value given short (its leading zeros left off) is the same number.
  const Bytes shortPeer(ya.begin() + 1, ya.end());
  R_CR* b = Party(PrivateValue(7));
  // Here ya starts with a zero byte, so the short form has 127 bytes and stands for the same
  // number.
  EXPECT_EQ(ToHex(Shared(b, shortPeer)), ToHex(Shared(b, ya)));
}

// Accepted peer values run from 2 to p-2. The values 1 and p-1 are left out because their powers
// are only 1 and p-1, which would make the secret guessable.
TEST_F(KitKeyExchangeTest, PeerValuesOutsideTheGroupAreRefused) {
  R_CR* a = Party(PrivateValue(3));
  Bytes primeMinusOne = prime_;
  // The prime ends in 0xff, so taking one off the last byte needs no borrow.
  primeMinusOne.back() -= 1;
  Bytes longer = Public(Party(PrivateValue(4)));
  longer.insert(longer.begin(), 0);  // a valid value, but one byte longer than the prime
  struct Case {
    const char* name;
    Bytes peer;
  };
  const Case cases[] = {
      {"empty", {}},
      {"zero", Bytes(kPrimeLength, 0)},
      {"one", {1}},
      {"p-1", primeMinusOne},
      {"p", prime_},
      {"all ones", Bytes(kPrimeLength, 0xff)},
      {"longer than p", longer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(kPrimeLength + 8, 0xEE);
    unsigned int outLen = static_cast<unsigned int>(out.size());
    // An empty vector may return a null data pointer. A real address keeps the empty case about
    // the length alone.
    const unsigned char none = 0;
    EXPECT_EQ(R_CR_key_exchange_phase_2(a, c.peer.empty() ? &none : c.peer.data(),
                                        static_cast<unsigned int>(c.peer.size()), out.data(),
                                        &outLen),
              R_ERROR_BAD_DATA);
    EXPECT_EQ(out, Bytes(kPrimeLength + 8, 0xEE));
    EXPECT_EQ(ErrorText(a), "BAD_DATA");
  }
}

TEST_F(KitKeyExchangeTest, BuffersShorterThanThePrime) {
  R_CR* a = Party(PrivateValue(5));
  Bytes out(kPrimeLength - 1, 0xEE);
  // One byte less than needed, the closest size that has to fail.
  unsigned int outLen = kPrimeLength - 1;
  EXPECT_EQ(R_CR_key_exchange_phase_1(a, out.data(), &outLen), R_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(outLen, kPrimeLength - 1);
  const Bytes peer = Public(Party(PrivateValue(6)));
  // The first refusal left outLen at 127, so it serves here again without being reset.
  EXPECT_EQ(R_CR_key_exchange_phase_2(a, peer.data(), kPrimeLength, out.data(), &outLen),
            R_ERROR_BUFFER_TOO_SMALL);
  EXPECT_EQ(out, Bytes(kPrimeLength - 1, 0xEE));
  EXPECT_EQ(ErrorText(a), "BUFFER_TOO_SMALL");
}

TEST_F(KitKeyExchangeTest, KeysThatAreRefusedAtInit) {
  Bytes primeMinusOne = prime_;
  primeMinusOne.back() -= 1;
  Bytes evenPrime = prime_;
  // The same number as primeMinusOne, this time in the role of the modulus.
  evenPrime.back() = 0xfe;
  struct Case {
    const char* name;
    Bytes prime;
    Bytes generator;
    Bytes priv;
  };
  const Bytes x = PrivateValue(9);
  // The value {0, 1} shows that the number counts and not its length. Modulus 3 leaves no valid
  // generator, since the range from 2 to p-2 is empty, and the 2 given is p-1.
  const Case cases[] = {
      {"no prime", {}, {2}, x},
      {"no generator", prime_, {}, x},
      {"no private value", prime_, {2}, {}},
      {"private value 0", prime_, {2}, {0, 0}},
      {"private value 1", prime_, {2}, {0, 1}},
      {"generator 0", prime_, {0}, x},
      {"generator 1", prime_, {1}, x},
      {"generator p-1", prime_, primeMinusOne, x},
      {"generator p", prime_, prime_, x},
      {"even modulus", evenPrime, {2}, x},
      {"modulus 3", {3}, {2}, x},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    R_CR* obj = nullptr;
    EXPECT_EQ(Exchange(c.prime, c.generator, c.priv, &obj), R_ERROR_BAD_VALUE);
    // Exchange hands back the object even when init fails, so its error record can be read here.
    EXPECT_EQ(ErrorText(obj), "BAD_VALUE");
    EXPECT_EQ(FunctionText(obj), "R_CR_key_exchange_init");
    unsigned char out[kPrimeLength];
    unsigned int outLen = kPrimeLength;
    EXPECT_EQ(R_CR_key_exchange_phase_1(obj, out, &outLen), R_ERROR_INIT_NOT_CALLED);
  }
}

TEST_F(KitKeyExchangeTest, KeyObjectsCheckTheirArguments) {
  R_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(R_PKEY_CTX_new(lib_, 0, 99, &pctx), R_ERROR_NOT_SUPPORTED);
  ASSERT_EQ(R_PKEY_CTX_new(lib_, 0, R_CR_ID_DH, &pctx), 0);
  R_PKEY* key = nullptr;
  EXPECT_EQ(R_PKEY_new(pctx, 99, &key), R_ERROR_NOT_SUPPORTED);
  ASSERT_EQ(R_PKEY_new(pctx, R_CR_ID_DH, &key), 0);
  const R_ITEM item = Item(prime_);
  EXPECT_EQ(R_PKEY_set_info(key, 77, &item), R_ERROR_NOT_SUPPORTED);
  // The id is a known one this time, so it is the null item that gets refused.
  EXPECT_EQ(R_PKEY_set_info(key, R_PKEY_INFO_ID_DH_PRIME, nullptr), R_ERROR_NULL_ARG);
  EXPECT_EQ(R_PKEY_free(key), 0);
  EXPECT_EQ(R_PKEY_CTX_free(pctx), 0);
}

}  // namespace
