// Seeding and drawing from the kit's process-wide random generator.
#include "kvvcrypto/cryptowrap_internal.h"

namespace {

// A random object on the global generator; it lives for one call.
CryptoWrapResult NewRandomObject(CryptoWrap_Lib_Ctx* lib, const char* caller, R_CR** obj) {
  int result = R_CR_new(lib->pCryptoCtx, R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, R_CR_SUB_NONE, obj);
  if (result != 0)
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "%s: *ERROR* R_CR_new(R_CR_TYPE_RANDOM, R_CR_ID_RANDOM_GLOBAL, R_CR_SUB_NONE) returned %d", caller,
                   result);
  return result;
}

void FreeRandomObject(R_CR* obj, const char* caller) {
  if (int result = R_CR_free(obj); result != 0)
    cryptowrap_log(CRYPTOWRAP_LOG_WARNING, 0, "%s: *ERROR* R_CR_free(%p) returned %d", caller, static_cast<void*>(obj),
                   result);
}

}  // namespace

extern "C" CryptoWrapResult cryptowrap_random_seed(CryptoWrap_Lib_Ctx* lib, const unsigned char* seed,
                                                   unsigned int seedLen) {
  static const char kCaller[] = "cryptowrap_random_seed";
  if (lib == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_random_seed: *ERROR* pLibCtx = %p", static_cast<void*>(lib));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  R_CR* obj = nullptr;
  if (CryptoWrapResult result = NewRandomObject(lib, kCaller, &obj); result != 0) return result;
  if (int result = R_CR_random_seed(obj, seed, seedLen); result != 0) {
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, obj, "cryptowrap_random_seed: *ERROR* R_CR_random_seed(%p, %u) failed, ",
                         static_cast<const void*>(seed), seedLen);
    FreeRandomObject(obj, kCaller);
    return result;
  }
  FreeRandomObject(obj, kCaller);
  return 0;
}

extern "C" CryptoWrapResult cryptowrap_random_generate(CryptoWrap_Lib_Ctx* lib, unsigned char* out, unsigned int len) {
  static const char kCaller[] = "cryptowrap_random_generate";
  if (lib == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_random_generate: *ERROR* pLibCtx = %p", static_cast<void*>(lib));
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  if (len == 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_WARNING, 0, "cryptowrap_random_generate: *WARNING* requested 0 bytes of random data");
    return 0;
  }
  if (out == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_random_generate: *ERROR* no buffer for %u bytes", len);
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  R_CR* obj = nullptr;
  if (CryptoWrapResult result = NewRandomObject(lib, kCaller, &obj); result != 0) return result;
  unsigned int produced = 0;
  int result = R_CR_random_bytes(obj, len, out, &produced);
  if (result == 0 && produced != len) {
    // A short fill is a failure of the generator, never a success over stale bytes.
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_random_generate: *ERROR* generator gave %u of %u bytes", produced,
                   len);
    result = CRYPTOWRAP_ERR_FAILED;
  } else if (result != 0) {
    cryptowrap_log_error(CRYPTOWRAP_LOG_ERROR, 0, obj, "cryptowrap_random_generate: *ERROR* R_CR_random_bytes(%p, %u) failed, ",
                         static_cast<void*>(out), len);
  }
  FreeRandomObject(obj, kCaller);
  return result;
}
