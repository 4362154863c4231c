// Digests (MD5, SHA-1) and HMACs (HMAC-MD5, HMAC-SHA1).
#include "kvvcrypto/cryptowrap_internal.h"

namespace {

// The three numbers that R_CR_new needs to create one kind of hash object. The class also decides
// later whether the mac or the digest calls are used.
struct HashKind {
  int objectClass;
  int identifier;
  int subIdentifier;
};
// Indexed by CRYPTOWRAP_HASH_TYPE, so the rows must keep the enum's order: type 1 gives HMAC-SHA1,
// and type 2 gives plain MD5 with no sub-identifier.
constexpr HashKind kHashKinds[] = {
    {R_CR_TYPE_MAC, R_CR_ID_HMAC_MD5, R_CR_SUB_MAC_HMAC},
    {R_CR_TYPE_MAC, R_CR_ID_HMAC_SHA1, R_CR_SUB_MAC_HMAC},
    {R_CR_TYPE_DIGEST, R_CR_ID_MD5, R_CR_SUB_NONE},
    {R_CR_TYPE_DIGEST, R_CR_ID_SHA1, R_CR_SUB_NONE},
};
// Four rows, so types 0 to 3 pass the range check in initialize.
constexpr unsigned kHashTypes = sizeof kHashKinds / sizeof kHashKinds[0];

// Shared by process and complete; the caller's name is passed in so that the log shows which
// public call was refused.
CryptoWrapResult CheckUsable(const CryptoWrap_Hash_Ctx* ctx, const char* caller) {
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "%s: *ERROR* pHashCtx = %p", caller, static_cast<const void*>(ctx));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  // True after a successful complete too, so a finished hash cannot be extended or completed again
  // without a new context.
  if (!ctx->initialized) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "%s: *ERROR* hash context has not been initialized, or has been deinitialized",
                   caller);
    return CRYPTOWRAP_ERR_INIT_NOT_CALLED;
  }
  return 0;
}

// Keys the MAC object; the object keeps its own copy of the key.
int InitMac(CryptoWrap_Hash_Ctx* ctx, const unsigned char* key, unsigned int keyLen) {
  R_SKEY* keyObj = nullptr;
  const R_ITEM keyItem{keyLen, key};
  int result = R_SKEY_new(ctx->pLibCtx->pRSALibCtx, R_SKEY_FLAG_COPY, &keyItem, &keyObj);
  // Returns before the release below, since there is no key object to use or free.
  if (result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_hash_initialize: *ERROR* R_SKEY_new() returned %d", result);
    return result;
  }
  result = R_CR_mac_init(ctx->pHashObj, keyObj);
  if (result != 0)
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pHashObj, "cryptowrap_hash_initialize: *ERROR* R_CR_mac_init() returned %d, ",
                         result);
  // The key object is released whether or not the MAC took it. A failure here is only a warning:
  // the function still returns the result of R_CR_mac_init.
  if (int freed = R_SKEY_free(keyObj); freed != 0)
    cryptowrap_log(CRYPTOWRAP_LOG_WARNING, 0, "cryptowrap_hash_initialize: *WARNING* R_SKEY_free(%p) returned %d",
                   static_cast<void*>(keyObj), freed);
  return result;
}

}  // namespace

// Creates a context ready for data. As with the ciphers, *out is written only on success and each
// failure releases what was built so far, so the caller terminates only a context it was given.
extern "C" CryptoWrapResult cryptowrap_hash_initialize(CryptoWrap_Lib_Ctx* lib, CRYPTOWRAP_HASH_TYPE type,
                                                       const unsigned char* key, unsigned int keyLen,
                                                       CryptoWrap_Hash_Ctx** out) {
  if (lib == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_hash_initialize: *ERROR* pLibCtx = %p", static_cast<void*>(lib));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  // As unsigned, a negative type becomes a huge number and fails the same test as a type of 4 or
  // more.
  if (static_cast<unsigned>(type) >= kHashTypes) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_hash_initialize: *ERROR* CRYPTOWRAP_HASH_TYPE %d is out of range",
                   static_cast<int>(type));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  if (out == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_hash_initialize: *ERROR* no place for the new context");
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }

  auto* ctx = static_cast<CryptoWrap_Hash_Ctx*>(cryptowrap_alloc(sizeof(CryptoWrap_Hash_Ctx)));
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_hash_initialize: *ERROR* failed to allocate CryptoWrap_Hash_Ctx");
    return CRYPTOWRAP_ERR_ALLOC_FAILURE;
  }
  ctx->pLibCtx = lib;
  const HashKind& kind = kHashKinds[type];
  // Kept in the context because process and complete must choose the same family of calls as the
  // init below, and the type itself is not stored.
  ctx->objectClass = kind.objectClass;

  int result = R_CR_new(lib->pCryptoCtx, kind.objectClass, kind.identifier, kind.subIdentifier, &ctx->pHashObj);
  // No kit object exists yet, so only the context is freed.
  if (result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_hash_initialize: *ERROR* R_CR_new(local %d = RSA %d-%d-%d) returned %d",
                   static_cast<int>(type), kind.objectClass, kind.identifier, kind.subIdentifier, result);
    cryptowrap_free(ctx);
    return result;
  }

  // Only a MAC reads the key; for a plain digest key and keyLen are never used, so they may be
  // null and 0.
  if (kind.objectClass == R_CR_TYPE_MAC) {
    result = InitMac(ctx, key, keyLen);
  } else if (result = R_CR_digest_init(ctx->pHashObj); result != 0) {
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pHashObj,
                         "cryptowrap_hash_initialize: *ERROR* R_CR_digest_init() returned %d, ", result);
  }
  // Both branches leave their outcome in result, so one cleanup serves a failed MAC and a failed
  // digest. The kit object is freed before the context that holds its pointer.
  if (result != 0) {
    R_CR_free(ctx->pHashObj);
    cryptowrap_free(ctx);
    return result;
  }
  // From here on CheckUsable accepts the context, until complete succeeds.
  ctx->initialized = 1;
  *out = ctx;
  return 0;
}

// Adds data to the running hash. Calls build up, so hashing "ab" and then "c" gives the same
// digest as hashing "abc" at once.
extern "C" CryptoWrapResult cryptowrap_hash_process_block(CryptoWrap_Hash_Ctx* ctx, const unsigned char* data,
                                                          unsigned int len) {
  if (CryptoWrapResult result = CheckUsable(ctx, "cryptowrap_hash_process_block"); result != 0) return result;
  // An empty piece does not change a digest, so it is logged and reported as success without
  // reaching the kit.
  if (len == 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_WARNING, 0, "cryptowrap_hash_process_block: *WARNING* ignoring process request for 0-byte block");
    return 0;
  }
  // The object was created and started as one class, so its updates must come from the same
  // family.
  const bool mac = ctx->objectClass == R_CR_TYPE_MAC;
  int result = mac ? R_CR_mac_update(ctx->pHashObj, data, len) : R_CR_digest_update(ctx->pHashObj, data, len);
  if (result != 0)
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pHashObj, "cryptowrap_hash_process_block: *ERROR* %s() returned %d, ",
                         mac ? "R_CR_mac_update" : "R_CR_digest_update", result);
  return result;
}

// Ends the hash and writes the digest. There is no size check on out: the caller must provide 16
// bytes for the MD5 types or 20 for the SHA-1 types, whatever *outLen holds on entry.
extern "C" CryptoWrapResult cryptowrap_hash_complete(CryptoWrap_Hash_Ctx* ctx, unsigned char* out, unsigned int* outLen) {
  if (CryptoWrapResult result = CheckUsable(ctx, "cryptowrap_hash_complete"); result != 0) return result;
  // The kit writes exactly the digest's size (16 or 20 bytes) and no more.
  const bool mac = ctx->objectClass == R_CR_TYPE_MAC;
  int result = mac ? R_CR_mac_final(ctx->pHashObj, out, outLen) : R_CR_digest_final(ctx->pHashObj, out, outLen);
  if (result != 0) {
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pHashObj, "cryptowrap_hash_complete: *ERROR* %s() returned %d, ",
                         mac ? "R_CR_mac_final" : "R_CR_digest_final", result);
    return result;
  }
  // Reached only when the digest was written; after a kit error the context stays marked as
  // initialized. Either way it still has to be terminated.
  ctx->initialized = 0;
  return 0;
}

// Works at any stage, including before complete, because it does not test the initialized flag.
// The context must not be used afterwards.
extern "C" void cryptowrap_hash_terminate(CryptoWrap_Hash_Ctx* ctx) {
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_hash_terminate: *ERROR* pHashCtx = %p", static_cast<void*>(ctx));
    return;
  }
  cryptowrap_free_object("cryptowrap_hash_terminate", "pHashObj", ctx->pHashObj);
  cryptowrap_free(ctx);
}
