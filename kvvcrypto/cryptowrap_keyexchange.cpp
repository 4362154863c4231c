// Diffie-Hellman key exchange in two phases.
#include "kvvcrypto/cryptowrap_internal.h"

namespace {

// What phase 1 builds on its way; released in reverse order on every exit.
struct PhaseOneWork {
  // Non-null means that this struct owns the memory and must wipe and free it.
  unsigned char* privateValue = nullptr;
  // Sets how many bytes are wiped, so it must match the size of the allocation.
  unsigned int privateLength = 0;
  R_PKEY_CTX* keyCtx = nullptr;
  R_PKEY* key = nullptr;

  // Can be called early and again by the destructor: the pointer is set to null after the release,
  // which makes the second call do nothing.
  void ReleasePrivateValue() {
    if (privateValue == nullptr) return;
    // The private value is secret: wipe it before the memory goes back.
    volatile unsigned char* p = privateValue;
    // Writing through a volatile pointer keeps the compiler from dropping the stores as useless
    // just before the free.
    for (unsigned int i = 0; i < privateLength; ++i) p[i] = 0;
    cryptowrap_free(privateValue);
    privateValue = nullptr;
  }
  // The key is freed before the key context it was created from. Both pointers are then cleared,
  // so the destructor does not free them again after an early release.
  void ReleaseKey() {
    if (key != nullptr) R_PKEY_free(key);
    if (keyCtx != nullptr) R_PKEY_CTX_free(keyCtx);
    key = nullptr;
    keyCtx = nullptr;
  }
  // Covers the early returns of phase 1, so the error paths there need not mention the key or the
  // private value.
  ~PhaseOneWork() {
    ReleasePrivateValue();
    ReleaseKey();
  }
};

// Stores one number in the key object and logs a failure under the given name. The result is
// passed back so that the caller can stop at the first item that fails.
int SetKeyItem(R_PKEY* key, int id, const char* name, const unsigned char* data, unsigned int len) {
  const R_ITEM item{len, data};
  int result = R_PKEY_set_info(key, id, &item);
  if (result != 0)
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_key_exchange_phase1: *ERROR* R_PKEY_set_info(%s) returned %d", name,
                   result);
  return result;
}

}  // namespace

// Makes a random private value, loads it with the prime and generator into a key object, and lets
// the kit compute the public key. The returned context keeps the kit object that holds the private
// side, so phase 2 needs only the peer's public key. *out and *publicKeyLen are written only on
// success.
extern "C" CryptoWrapResult cryptowrap_key_exchange_phase1(CryptoWrap_Lib_Ctx* lib, const unsigned char* prime,
                                                           unsigned int primeLen, const unsigned char* generator,
                                                           unsigned int generatorLen, unsigned int privateValueLen,
                                                           CryptoWrap_KeyExchange_Ctx** out, unsigned char* publicKey,
                                                           unsigned int* publicKeyLen) {
  if (lib == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_key_exchange_phase1: *ERROR* pLibCtx = %p", static_cast<void*>(lib));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  if (prime == nullptr || primeLen == 0 || generator == nullptr || generatorLen == 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_key_exchange_phase1: *ERROR* missing key exchange parameter(s)");
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  // The public key can be as long as the prime, so the buffer must have at least that size: a
  // 128-byte prime with *publicKeyLen at 127 is refused. A short buffer gives 10018, the same code
  // as a null pointer.
  if (out == nullptr || publicKey == nullptr || publicKeyLen == nullptr || *publicKeyLen < primeLen) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "cryptowrap_key_exchange_phase1: *ERROR* output buffer not large enough to hold public key");
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }

  auto* ctx = static_cast<CryptoWrap_KeyExchange_Ctx*>(cryptowrap_alloc(sizeof(CryptoWrap_KeyExchange_Ctx)));
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "cryptowrap_key_exchange_phase1: *ERROR* failed to allocate CryptoWrap_KeyExchange_Ctx");
    return CRYPTOWRAP_ERR_ALLOC_FAILURE;
  }
  ctx->pLibCtx = lib;
  // The expected length for now; it is corrected below if the kit produces another one. Phase 2
  // measures its buffers against it.
  ctx->publicKeyLength = primeLen;

  PhaseOneWork work;
  int result = 0;
  // Releases the context and passes the error code through. What work owns is left to its
  // destructor, which runs on the return that follows. Exits before R_CR_new also test pKeyObj, so
  // the allocation has to hand it over as null.
  const auto fail = [&](int failure) {
    if (ctx->pKeyObj != nullptr) R_CR_free(ctx->pKeyObj);
    cryptowrap_free(ctx);
    return failure;
  };

  work.privateValue = static_cast<unsigned char*>(cryptowrap_alloc(privateValueLen));
  if (work.privateValue == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_key_exchange_phase1: *ERROR* failed to allocate private key of %u bytes",
                   privateValueLen);
    return fail(CRYPTOWRAP_ERR_ALLOC_FAILURE);
  }
  // Set only once the memory exists, and before it is filled, so that a failed random call still
  // has the whole buffer wiped.
  work.privateLength = privateValueLen;
  if (result = cryptowrap_random_generate(lib, work.privateValue, privateValueLen); result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "cryptowrap_key_exchange_phase1: *ERROR* failed to generate random private key of %u bytes",
                   privateValueLen);
    return fail(result);
  }

  // The key context comes first because R_PKEY_new creates the key from it.
  if (result = R_PKEY_CTX_new(lib->pRSALibCtx, 0, R_CR_ID_DH, &work.keyCtx); result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_key_exchange_phase1: *ERROR* R_PKEY_CTX_new() returned %d", result);
    return fail(result);
  }
  if (result = R_PKEY_new(work.keyCtx, R_CR_ID_DH, &work.key); result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_key_exchange_phase1: *ERROR* R_PKEY_new() returned %d", result);
    return fail(result);
  }
  // The || chain stops at the first item that fails, with its error left in result.
  if ((result = SetKeyItem(work.key, R_PKEY_INFO_ID_DH_PRIME, "PRIME", prime, primeLen)) != 0 ||
      (result = SetKeyItem(work.key, R_PKEY_INFO_ID_DH_GENERATOR, "GENERATOR", generator, generatorLen)) != 0 ||
      (result = SetKeyItem(work.key, R_PKEY_INFO_ID_DH_PRIV_KEY, "PRIV_KEY", work.privateValue, privateValueLen)) != 0)
    return fail(result);
  // No later step reads this buffer, so the secret is wiped now and does not stay in memory until
  // the function returns.
  work.ReleasePrivateValue();

  if (result = R_CR_new(lib->pCryptoCtx, R_CR_TYPE_KEY_EXCHANGE, R_CR_ID_DH, R_CR_SUB_NONE, &ctx->pKeyObj); result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_key_exchange_phase1: *ERROR* R_CR_new() returned %d", result);
    return fail(result);
  }
  // The kit object must have the key with all three numbers before phase 1 can compute anything.
  if (result = R_CR_key_exchange_init(ctx->pKeyObj, work.key); result != 0) {
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pKeyObj,
                         "cryptowrap_key_exchange_phase1: *ERROR* R_CR_key_exchange_init() returned %d", result);
    return fail(result);
  }
  // The calls below work on ctx->pKeyObj alone, so the key and its context can go here.
  work.ReleaseKey();

  // A local copy goes to the kit, so the caller's length stays unchanged if the call fails.
  unsigned int produced = *publicKeyLen;
  if (result = R_CR_key_exchange_phase_1(ctx->pKeyObj, publicKey, &produced); result != 0) {
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pKeyObj,
                         "cryptowrap_key_exchange_phase1: *ERROR* R_CR_key_exchange_phase_1() returned %d", result);
    return fail(result);
  }
  // Another length is only a warning, and the real one is recorded. If 127 bytes come out for a
  // 128-byte prime, phase 2 then asks for a shared key buffer of 127 bytes.
  if (produced != primeLen) {
    cryptowrap_log(CRYPTOWRAP_LOG_WARNING, 0,
                   "cryptowrap_key_exchange_phase1: *WARNING* expected public key of %u bytes, but generated %u bytes",
                   primeLen, produced);
    ctx->publicKeyLength = produced;
  }
  *publicKeyLen = produced;
  *out = ctx;
  return 0;
}

// Combines the peer's public key with the private side kept from phase 1. The context stays
// allocated on success and on failure, so the caller terminates it in both cases.
extern "C" CryptoWrapResult cryptowrap_key_exchange_phase2(CryptoWrap_KeyExchange_Ctx* ctx, const unsigned char* peerPublicKey,
                                                           unsigned int peerPublicKeyLen, unsigned char* sharedKey,
                                                           unsigned int* sharedKeyLen) {
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_key_exchange_phase2: *ERROR* pKeyExchangeCtx = %p",
                   static_cast<void*>(ctx));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  // Not an error: the keys are unsigned big-endian numbers, so one sent without its leading zero
  // bytes is shorter but has the same value.
  if (peerPublicKeyLen < ctx->publicKeyLength)
    cryptowrap_log(CRYPTOWRAP_LOG_WARNING, 0,
                   "cryptowrap_key_exchange_phase2: *WARNING* peer's public key shorter than local public key of %u bytes",
                   ctx->publicKeyLength);
  // The required size is the length recorded in phase 1, not the length of the peer's key.
  if (sharedKey == nullptr || sharedKeyLen == nullptr || *sharedKeyLen < ctx->publicKeyLength) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "cryptowrap_key_exchange_phase2: *ERROR* output buffer not large enough to hold shared key");
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  // sharedKeyLen goes straight to the kit: it carries the buffer size in and the written length
  // out.
  int result = R_CR_key_exchange_phase_2(ctx->pKeyObj, peerPublicKey, peerPublicKeyLen, sharedKey, sharedKeyLen);
  if (result != 0)
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pKeyObj,
                         "cryptowrap_key_exchange_phase2: *ERROR* R_CR_key_exchange_phase_2() returned %d", result);
  return result;
}

// Ends an exchange after either phase. The context must not be used afterwards; the library
// context stays with the caller.
extern "C" void cryptowrap_key_exchange_terminate(CryptoWrap_KeyExchange_Ctx* ctx) {
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_key_exchange_terminate: *ERROR* pKeyExchangeCtx = %p",
                   static_cast<void*>(ctx));
    return;
  }
  // Comes before the context is freed, because pKeyObj is read from it.
  cryptowrap_free_object("cryptowrap_key_exchange_terminate", "pKeyObj", ctx->pKeyObj);
  cryptowrap_free(ctx);
}
