// CBC block ciphers: DES, 3DES-EDE and AES-128/192/256.
#include "kvvcrypto/cryptowrap_internal.h"

namespace {

// Indexed by CRYPTOWRAP_SYMM_CIPHER_TYPE, so the order must follow that enum: type 2, AES128_CBC,
// picks R_CR_ID_AES_128_CBC. A new cipher type needs its entry at the matching position.
constexpr int kCipherIdentifiers[] = {R_CR_ID_DES_CBC, R_CR_ID_DES_EDE3_CBC, R_CR_ID_AES_128_CBC, R_CR_ID_AES_192_CBC,
                                      R_CR_ID_AES_256_CBC};
// Taken from the table, so the range check in initialize grows with it. With five entries, types 0
// to 4 pass.
constexpr unsigned kCipherTypes = sizeof kCipherIdentifiers / sizeof kCipherIdentifiers[0];

// The kit calls of one direction, kept together so that a context cannot mix an encrypting init
// with a decrypting update. Initialize calls init at once and stores the other two in the context
// for process and complete.
struct CipherFunctions {
  R_CR_CIPHER_INIT_FN init;
  R_CR_CIPHER_UPDATE_FN update;
  R_CR_CIPHER_FINAL_FN final;
};
constexpr CipherFunctions kEncrypt{R_CR_encrypt_init, R_CR_encrypt_update, R_CR_encrypt_final};
constexpr CipherFunctions kDecrypt{R_CR_decrypt_init, R_CR_decrypt_update, R_CR_decrypt_final};

// Process and complete share their checks of the context.
CryptoWrapResult CheckUsable(const CryptoWrap_Symm_Cipher_Ctx* ctx, const char* caller) {
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "%s: *ERROR* pCipherCtx = %p", caller, static_cast<const void*>(ctx));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  // The flag is set at the end of a successful initialize and cleared by a successful complete. A
  // second complete, or a process call after complete, therefore stops here with 10077.
  if (!ctx->initialized) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "%s: *ERROR* cipher context has not been initialized, or has been deinitialized", caller);
    return CRYPTOWRAP_ERR_INIT_NOT_CALLED;
  }
  return 0;
}

}  // namespace

// Builds a context in stages: check the arguments, allocate, create the kit object, then set
// padding, key and IV. *out is written only on success, so after an error the caller has nothing
// to terminate and its pointer is unchanged. A context that was handed out must go to
// cryptowrap_symm_cipher_terminate.
extern "C" CryptoWrapResult cryptowrap_symm_cipher_initialize(CryptoWrap_Lib_Ctx* lib, CRYPTOWRAP_SYMM_CIPHER_TYPE type,
                                                              int direction, int padding, const unsigned char* key,
                                                              unsigned int keyLen, const unsigned char* iv,
                                                              unsigned int ivLen, CryptoWrap_Symm_Cipher_Ctx** out) {
  if (lib == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_symm_cipher_initialize: *ERROR* pLibCtx = %p",
                   static_cast<void*>(lib));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  // The cast lets one comparison catch both ends of the range: -1 becomes 4294967295 and fails
  // just as 5 does.
  if (static_cast<unsigned>(type) >= kCipherTypes) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "cryptowrap_symm_cipher_initialize: *ERROR* CRYPTOWRAP_SYMM_CIPHER_TYPE %d is out of range",
                   static_cast<int>(type));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  if (out == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_symm_cipher_initialize: *ERROR* no place for the new context");
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }

  auto* ctx = static_cast<CryptoWrap_Symm_Cipher_Ctx*>(cryptowrap_alloc(sizeof(CryptoWrap_Symm_Cipher_Ctx)));
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "cryptowrap_symm_cipher_initialize: *ERROR* failed to allocate CryptoWrap_Symm_Cipher_Ctx");
    return CRYPTOWRAP_ERR_ALLOC_FAILURE;
  }
  ctx->pLibCtx = lib;
  // Zero encrypts and any other value decrypts, so a direction of 2 also selects kDecrypt.
  const CipherFunctions& functions = direction == CRYPTOWRAP_ENCRYPT ? kEncrypt : kDecrypt;
  ctx->CipherUpdateFunc = functions.update;
  ctx->CipherFinalFunc = functions.final;

  const int identifier = kCipherIdentifiers[type];
  // If this fails there is no kit object to free, so the error path below releases just the
  // context.
  int result = R_CR_new(lib->pCryptoCtx, R_CR_TYPE_CIPHER, identifier, R_CR_SUB_NONE, &ctx->pCipherObj);
  if (result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_symm_cipher_initialize: *ERROR* R_CR_new(local %d = RSA %d) returned %d",
                   static_cast<int>(type), identifier, result);
    cryptowrap_free(ctx);
    return result;
  }

  // Starts as null so that the release after the chain can tell whether a key object was made.
  R_SKEY* keyObj = nullptr;
  const R_ITEM keyItem{keyLen, key};
  const R_ITEM ivItem{ivLen, iv};
  // Each step of this chain runs only if the one before it succeeded, and result keeps the first
  // failure. Padding is set before the init call, and all paths meet below for the shared cleanup.
  if (result = R_CR_set_info(ctx->pCipherObj, R_CR_INFO_ID_BLOCK_PADDING, &padding); result != 0) {
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pCipherObj,
                         "cryptowrap_symm_cipher_initialize: *ERROR* R_CR_set_info(R_CR_INFO_ID_BLOCK_PADDING, %d) returned %d, ",
                         padding, result);
  } else if (result = R_SKEY_new(lib->pRSALibCtx, R_SKEY_FLAG_COPY, &keyItem, &keyObj); result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_symm_cipher_initialize: *ERROR* R_SKEY_new() returned %d", result);
  } else if (result = functions.init(ctx->pCipherObj, keyObj, &ivItem); result != 0) {
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pCipherObj,
                         "cryptowrap_symm_cipher_initialize: *ERROR* CipherInitFunc() returned %d, ", result);
  }
  // Reached on success and on failure alike, so the temporary key object does not outlive this
  // call. A failed release is logged as a warning and leaves result as it was.
  if (keyObj != nullptr) {
    // The cipher object keeps its own copy of the key.
    if (int freed = R_SKEY_free(keyObj); freed != 0)
      cryptowrap_log(CRYPTOWRAP_LOG_WARNING, 0, "cryptowrap_symm_cipher_initialize: *WARNING* R_SKEY_free(%p) returned %d",
                     static_cast<void*>(keyObj), freed);
  }
  // The kit object goes first, because its pointer is held in the context that is freed next.
  if (result != 0) {
    R_CR_free(ctx->pCipherObj);
    cryptowrap_free(ctx);
    return result;
  }
  // Set only now, when the cipher is keyed; CheckUsable turns away a context without it.
  ctx->initialized = 1;
  *out = ctx;
  return 0;
}

// Feeds the next piece of a message to the cipher; it can be called repeatedly until complete. The
// direction was fixed at initialize, so the stored function pointer is all it needs.
extern "C" CryptoWrapResult cryptowrap_symm_cipher_process_block(CryptoWrap_Symm_Cipher_Ctx* ctx, const unsigned char* in,
                                                                 unsigned int inLen, unsigned char* out,
                                                                 unsigned int* outLen) {
  if (CryptoWrapResult result = CheckUsable(ctx, "cryptowrap_symm_cipher_process_block"); result != 0) return result;
  // An empty piece counts as success, but neither out nor *outLen is touched. A caller that adds
  // up *outLen must not rely on it being set to 0 here.
  if (inLen == 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_WARNING, 0,
                   "cryptowrap_symm_cipher_process_block: *WARNING* ignoring process request for 0-byte block");
    return 0;
  }
  int result = ctx->CipherUpdateFunc(ctx->pCipherObj, in, inLen, out, outLen);
  if (result != 0)
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pCipherObj,
                         "cryptowrap_symm_cipher_process_block: *ERROR* CipherUpdateFunc() returned %d, ", result);
  // An error leaves the context marked as initialized; it still has to be terminated.
  return result;
}

// Ends the message and writes what the final call yields to out. It does not free the context,
// which still needs terminate.
extern "C" CryptoWrapResult cryptowrap_symm_cipher_complete(CryptoWrap_Symm_Cipher_Ctx* ctx, unsigned char* out,
                                                            unsigned int* outLen) {
  if (CryptoWrapResult result = CheckUsable(ctx, "cryptowrap_symm_cipher_complete"); result != 0) return result;
  int result = ctx->CipherFinalFunc(ctx->pCipherObj, out, outLen);
  if (result != 0) {
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, ctx->pCipherObj,
                         "cryptowrap_symm_cipher_complete: *ERROR* CipherFinalFunc() returned %d, ", result);
    return result;
  }
  // Cleared only after success: when the final call fails, the context stays open to further
  // calls.
  ctx->initialized = 0;
  return 0;
}

// Does not look at the initialized flag, so a context can be dropped in the middle of a message as
// well as after complete. The library context it points to is left alone, since it belongs to the
// caller.
extern "C" void cryptowrap_symm_cipher_terminate(CryptoWrap_Symm_Cipher_Ctx* ctx) {
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_symm_cipher_terminate: *ERROR* pCipherCtx = %p",
                   static_cast<void*>(ctx));
    return;
  }
  cryptowrap_free_object("cryptowrap_symm_cipher_terminate", "pCipherObj", ctx->pCipherObj);
  cryptowrap_free(ctx);
}
