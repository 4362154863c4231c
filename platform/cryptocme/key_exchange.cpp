// Diffie-Hellman: key contexts and key objects holding the group and private value, and the
// key-exchange object's two phases. Both exponentiations are constant-time in the private value,
// and every value written out is left zero-padded to the prime's length.
#include <openssl/dh.h>

#include <new>

#include "internal.h"

namespace {

// Runs finite-field Diffie-Hellman: a key collects prime, generator and private value as raw
// bytes, init turns them into numbers and a Montgomery context inside the object's
// KeyExchangeState, and the phases raise first the generator, then the peer's value, to the
// private value. The required order is the three set_info calls, init, then the phases, which
// refuse to run until init has succeeded. Init copies what it needs, so a later change to the key
// takes effect only through another init. Both phases borrow temporaries from the state's one
// BN_CTX, so calls on the same object must not overlap.
constexpr const char* kSourceFile = cryptocme::BaseName(__FILE__);

using cryptocme::KeyExchangeState;

// Larger groups are refused, as OpenSSL's own DH code does.
constexpr int kMaxPrimeBits = OPENSSL_DH_MAX_MODULUS_BITS;
// Bound on the byte strings of a key before they become numbers (whose lengths are int).
constexpr unsigned int kMaxItemBytes = 64 * 1024;

// Reads the bytes as an unsigned big-endian number, so 01 00 becomes 256. The caller owns the
// result and must have checked the size against kMaxItemBytes first, or the cast to int could
// overflow. Null means out of memory.
BIGNUM* ToNumber(const cryptocme::SecretBytes& bytes) {
  return BN_bin2bn(bytes.Data(), static_cast<int>(bytes.Size()), nullptr);
}

// y in 1 < y < p-1.
bool InOpenRange(const BIGNUM* y, const BIGNUM* primeMinusOne) {
  // Both ends are excluded: for p = 23, primeMinusOne is 22 and the values 2 to 21 pass. Init
  // applies the same test to the generator.
  return BN_cmp(y, BN_value_one()) > 0 && BN_cmp(y, primeMinusOne) < 0;
}

// Gate shared by the two phases. The caller checks obj for null beforehand and uses dh only when
// R_ERROR_NONE comes back; fn carries the caller's name, so the failure is recorded under the
// public function.
int ReadyExchange(R_CR* obj, const char* fn, KeyExchangeState*& dh) {
  dh = std::get_if<KeyExchangeState>(&obj->state);
  if (dh == nullptr) return KV_FAIL(obj, fn, R_ERROR_NOT_SUPPORTED, "not a key-exchange object");
  if (!dh->initialised) return KV_FAIL(obj, fn, R_ERROR_INIT_NOT_CALLED, "init not called");
  return R_ERROR_NONE;
}

}  // namespace

namespace cryptocme {

KeyExchangeState::~KeyExchangeState() { Release(); }

// Returns the state to empty. It works on a half-built state, because OpenSSL's free functions
// accept null, and can run repeatedly, because each pointer is nulled: the destructor calls it
// again after a failed init has done so.
void KeyExchangeState::Release() {
  BN_CTX_free(bn);  // clears what it pooled
  BN_MONT_CTX_free(mont);
  // The private value is overwritten before its memory goes back; the group's numbers are public
  // and need only a plain free.
  BN_clear_free(priv);
  BN_free(generator);
  BN_free(primeMinusOne);
  BN_free(prime);
  bn = nullptr;
  mont = nullptr;
  priv = generator = primeMinusOne = prime = nullptr;
  primeLength = 0;
  initialised = false;
}

}  // namespace cryptocme

extern "C" {

int R_PKEY_CTX_new(R_LIB_CTX* lib, int flags, int type, R_PKEY_CTX** ctx) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  if (lib == nullptr || ctx == nullptr) return R_ERROR_NULL_ARG;
  // The library is only checked for null, not stored: the new context remembers nothing but its
  // type.
  if (flags != 0 || type != R_CR_ID_DH) return R_ERROR_NOT_SUPPORTED;
  R_PKEY_CTX* created = new (std::nothrow) R_PKEY_CTX;
  if (created == nullptr) return R_ERROR_ALLOC_FAILURE;
  created->type = type;
  cryptocme::CountLive(1);
  *ctx = created;
  return R_ERROR_NONE;
}

int R_PKEY_CTX_free(R_PKEY_CTX* ctx) {
  const int injected = cryptocme::InjectedFault(__func__);  // reported; still released
  if (ctx == nullptr) return injected != 0 ? injected : R_ERROR_NULL_ARG;
  delete ctx;
  cryptocme::CountLive(-1);
  return injected;
}

// The key takes its type from the call, once that matches the context's, and keeps no pointer to
// the context.
int R_PKEY_new(R_PKEY_CTX* ctx, int type, R_PKEY** key) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  if (ctx == nullptr || key == nullptr) return R_ERROR_NULL_ARG;
  if (type != ctx->type) return R_ERROR_NOT_SUPPORTED;
  R_PKEY* created = new (std::nothrow) R_PKEY;
  if (created == nullptr) return R_ERROR_ALLOC_FAILURE;
  created->type = type;
  cryptocme::CountLive(1);
  *key = created;
  return R_ERROR_NONE;
}

int R_PKEY_free(R_PKEY* key) {
  const int injected = cryptocme::InjectedFault(__func__);  // reported; still wiped and released
  if (key == nullptr) return injected != 0 ? injected : R_ERROR_NULL_ARG;
  delete key;
  cryptocme::CountLive(-1);
  return injected;
}

// Hands the item's bytes to the key without judging them. An empty item is accepted here, even
// with null data, and is refused later by init's size checks.
int R_PKEY_set_info(R_PKEY* key, int id, const void* value) {
  if (const int injected = cryptocme::InjectedFault(__func__); injected != 0) return injected;
  const auto* item = static_cast<const R_ITEM*>(value);
  if (key == nullptr || item == nullptr || (item->data == nullptr && item->len != 0)) {
    return R_ERROR_NULL_ARG;
  }
  cryptocme::SecretBytes* target = nullptr;
  // An unknown id returns before anything is assigned, leaving the key as it was.
  switch (id) {
    case R_PKEY_INFO_ID_DH_PRIME: target = &key->prime; break;
    case R_PKEY_INFO_ID_DH_GENERATOR: target = &key->generator; break;
    case R_PKEY_INFO_ID_DH_PRIV_KEY: target = &key->priv; break;
    default: return R_ERROR_NOT_SUPPORTED;
  }
  return target->Assign(item->data, item->len) ? R_ERROR_NONE : R_ERROR_ALLOC_FAILURE;
}

int R_CR_key_exchange_init(R_CR* obj, R_PKEY* key) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  auto* dh = std::get_if<KeyExchangeState>(&obj->state);
  if (dh == nullptr) {
    return KV_FAIL(obj, __func__, R_ERROR_NOT_SUPPORTED, "not a key-exchange object");
  }
  if (key == nullptr) return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "key missing");
  // A missing key is refused above this point and leaves an earlier setup usable. From here on the
  // old setup is gone, so a failure leaves the phases refusing until an init succeeds.
  dh->Release();
  if (key->prime.Size() == 0 || key->generator.Size() == 0 || key->priv.Size() == 0) {
    return KV_FAIL(obj, __func__, R_ERROR_BAD_VALUE, "prime, generator or private value missing");
  }
  // These limits count bytes as given, leading zeros included; the prime's real size is judged
  // later by its bit count.
  if (key->prime.Size() > kMaxItemBytes || key->generator.Size() > kMaxItemBytes ||
      key->priv.Size() > kMaxItemBytes) {
    return KV_FAIL(obj, __func__, R_ERROR_BAD_VALUE, "prime, generator or private value too long");
  }
  // Every allocation first, so that a failure below is one clean-up.
  dh->prime = ToNumber(key->prime);
  dh->generator = ToNumber(key->generator);
  // Created empty and filled below, rather than through ToNumber, so that the private value goes
  // straight into OpenSSL's secure heap where one is set up. The secure BN_CTX does the same for
  // temporaries.
  dh->priv = BN_secure_new();
  dh->primeMinusOne = BN_new();
  dh->bn = BN_CTX_secure_new();
  dh->mont = BN_MONT_CTX_new();
  if (dh->prime == nullptr || dh->generator == nullptr || dh->priv == nullptr ||
      dh->primeMinusOne == nullptr || dh->bn == nullptr || dh->mont == nullptr) {
    dh->Release();
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_ALLOC_FAILURE, "out of memory");
  }
  // This can still fail although the number exists, since its digits are allocated only when it is
  // filled.
  if (BN_bin2bn(key->priv.Data(), static_cast<int>(key->priv.Size()), dh->priv) == nullptr) {
    dh->Release();
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_ALLOC_FAILURE, "out of memory");
  }
  BN_set_flags(dh->priv, BN_FLG_CONSTTIME);

  // The checks run in order and the first refusal wins. The subtraction has to come before the
  // generator's check, which compares against p-1.
  const char* refused = nullptr;
  // Three bits is the least that leaves room for a generator: p = 5 allows 2 and 3, while p = 3
  // has two bits and is refused.
  const int primeBits = BN_num_bits(dh->prime);
  // Montgomery arithmetic needs an odd modulus; 1 < g < p-1 needs p > 3.
  if (!BN_is_odd(dh->prime) || primeBits < 3 || primeBits > kMaxPrimeBits) {
    refused = "prime is not a usable odd modulus";
  } else if (BN_sub(dh->primeMinusOne, dh->prime, BN_value_one()) != 1) {
    dh->Release();
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "arithmetic failed");
  } else if (!InOpenRange(dh->generator, dh->primeMinusOne)) {
    refused = "generator is not in 1 < g < p-1";
  } else if (BN_is_zero(dh->priv) || BN_is_one(dh->priv)) {
    // With these exponents the public value would be 1 or the generator itself. There is no upper
    // limit, as the exponentiation accepts an exponent longer than the prime.
    refused = "private value is 0 or 1";
  }
  if (refused != nullptr) {
    dh->Release();
    return KV_FAIL(obj, __func__, R_ERROR_BAD_VALUE, refused);
  }
  // The Montgomery context depends on the prime alone, so this one setup serves every later phase
  // call.
  if (BN_MONT_CTX_set(dh->mont, dh->prime, dh->bn) != 1) {
    dh->Release();
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "Montgomery setup failed");
  }
  // Counted from the number, not from the bytes supplied: a prime given as 00 17 (23) has length
  // 1. The phases use it for buffer checks and padding.
  dh->primeLength = static_cast<unsigned int>(BN_num_bytes(dh->prime));
  // Set last, so that the phases never see a partly built state.
  dh->initialised = true;
  return R_ERROR_NONE;
}

// Writes g^x mod p. With p = 23, g = 5 and x = 6 the output is the single byte 8. On entry *outLen
// is the buffer's capacity, on success the length written. The state's numbers stay unchanged, so
// the call can be repeated, and phase 2 does not depend on it.
int R_CR_key_exchange_phase_1(R_CR* obj, unsigned char* out, unsigned int* outLen) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  KeyExchangeState* dh = nullptr;
  if (const int rc = ReadyExchange(obj, __func__, dh); rc != R_ERROR_NONE) return rc;
  if (out == nullptr || outLen == nullptr) {
    return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "output or output length missing");
  }
  if (*outLen < dh->primeLength) {
    return KV_FAIL(obj, __func__, R_ERROR_BUFFER_TOO_SMALL, "buffer shorter than the prime");
  }
  BN_CTX_start(dh->bn);
  BIGNUM* pub = BN_CTX_get(dh->bn);
  // Collected into one flag instead of returning early, because BN_CTX_end must follow
  // BN_CTX_start on every path. For a two-byte prime, a public value of 5 is written as 00 05.
  const bool ok = pub != nullptr &&
                  BN_mod_exp_mont_consttime(pub, dh->generator, dh->priv, dh->prime, dh->bn,
                                            dh->mont) == 1 &&
                  BN_bn2binpad(pub, out, static_cast<int>(dh->primeLength)) >= 0;
  BN_CTX_end(dh->bn);
  if (!ok) return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "public value failed");
  *outLen = dh->primeLength;
  return R_ERROR_NONE;
}

// Writes y^x mod p for the peer's y: with p = 23 and x = 6, a peer value of 19 gives 2. A shorter
// peer value is read as a number without needing padding, and an empty one reads as 0 and fails
// the range check. *outLen changes only on success.
int R_CR_key_exchange_phase_2(R_CR* obj, const unsigned char* peer, unsigned int peerLen,
                              unsigned char* out, unsigned int* outLen) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  KeyExchangeState* dh = nullptr;
  if (const int rc = ReadyExchange(obj, __func__, dh); rc != R_ERROR_NONE) return rc;
  if (peer == nullptr || out == nullptr || outLen == nullptr) {
    return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "peer value, output or length missing");
  }
  // A peer value is at most the prime's length, as it was given: longer is refused even when
  // the extra bytes are zeros.
  if (peerLen > dh->primeLength) {
    return KV_FAIL(obj, __func__, R_ERROR_BAD_DATA, "peer value longer than the prime");
  }
  if (*outLen < dh->primeLength) {
    return KV_FAIL(obj, __func__, R_ERROR_BUFFER_TOO_SMALL, "buffer shorter than the prime");
  }
  BN_CTX_start(dh->bn);
  BIGNUM* peerValue = BN_CTX_get(dh->bn);
  BIGNUM* shared = BN_CTX_get(dh->bn);
  int rc = R_ERROR_NONE;
  // Testing the second temporary covers both: once BN_CTX_get has failed, further calls before
  // BN_CTX_end fail too.
  if (shared == nullptr ||
      BN_bin2bn(peer, static_cast<int>(peerLen), peerValue) == nullptr) {
    rc = KV_FAIL_OPENSSL(obj, __func__, R_ERROR_ALLOC_FAILURE, "out of memory");
  } else if (!InOpenRange(peerValue, dh->primeMinusOne)) {
    // 0, 1, p-1 and anything from p on would give a shared value an attacker can predict.
    rc = KV_FAIL(obj, __func__, R_ERROR_BAD_DATA, "peer value is not in 1 < y < p-1");
  } else if (BN_mod_exp_mont_consttime(shared, peerValue, dh->priv, dh->prime, dh->bn,
                                       dh->mont) != 1 ||
             BN_bn2binpad(shared, out, static_cast<int>(dh->primeLength)) < 0) {
    rc = KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "shared value failed");
  }
  // Must happen before BN_CTX_end, after which the number belongs to the pool again. It also runs
  // on the failure paths; the peer's value is public and is not cleared.
  if (shared != nullptr) BN_clear(shared);  // the pool keeps its memory for the next call
  BN_CTX_end(dh->bn);
  if (rc != R_ERROR_NONE) return rc;
  *outLen = dh->primeLength;
  return R_ERROR_NONE;
}

}  // extern "C"
