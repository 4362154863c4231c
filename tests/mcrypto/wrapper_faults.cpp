#include "wrapper_faults.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace wrapfaults {

namespace {

struct Armed {
  CryptoWrapResult error;
  int skip;
};

std::mutex g_mutex;
std::map<std::string, Armed>& Faults() {
  static std::map<std::string, Armed> faults;
  return faults;
}

// Whether this call fails; the error it fails with is stored.
bool Fires(const char* function, CryptoWrapResult& error) {
  std::lock_guard lock(g_mutex);
  auto it = Faults().find(function);
  if (it == Faults().end()) return false;
  if (it->second.skip > 0) {
    --it->second.skip;
    return false;
  }
  error = it->second.error;
  Faults().erase(it);
  return true;
}

template <class TFunction>
TFunction Real(const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  if (symbol == nullptr) std::abort();
  return reinterpret_cast<TFunction>(symbol);
}

}  // namespace

void FailNext(const char* function, CryptoWrapResult error, int skip) {
  std::lock_guard lock(g_mutex);
  Faults()[function] = Armed{error, skip};
}

void Clear() {
  std::lock_guard lock(g_mutex);
  Faults().clear();
}

}  // namespace wrapfaults

#define KV_WRAPPER_SEAM(name, params, args)                                        \
  extern "C" CryptoWrapResult name params {                                        \
    static const auto real = wrapfaults::Real<CryptoWrapResult(*) params>(#name); \
    CryptoWrapResult error = 0;                                                    \
    if (wrapfaults::Fires(#name, error)) return error;                             \
    return real args;                                                              \
  }

KV_WRAPPER_SEAM(cryptowrap_lib_initialize, (CryptoWrap_Lib_Ctx * *out), (out))
KV_WRAPPER_SEAM(cryptowrap_random_seed, (CryptoWrap_Lib_Ctx * lib, const unsigned char* seed, unsigned int seedLen),
                (lib, seed, seedLen))
KV_WRAPPER_SEAM(cryptowrap_random_generate, (CryptoWrap_Lib_Ctx * lib, unsigned char* out, unsigned int len),
                (lib, out, len))
KV_WRAPPER_SEAM(cryptowrap_hash_initialize,
                (CryptoWrap_Lib_Ctx * lib, CRYPTOWRAP_HASH_TYPE type, const unsigned char* key, unsigned int keyLen,
                 CryptoWrap_Hash_Ctx** out),
                (lib, type, key, keyLen, out))
KV_WRAPPER_SEAM(cryptowrap_hash_process_block, (CryptoWrap_Hash_Ctx * ctx, const unsigned char* data, unsigned int len),
                (ctx, data, len))
KV_WRAPPER_SEAM(cryptowrap_hash_complete, (CryptoWrap_Hash_Ctx * ctx, unsigned char* out, unsigned int* outLen),
                (ctx, out, outLen))
KV_WRAPPER_SEAM(cryptowrap_symm_cipher_process_block,
                (CryptoWrap_Symm_Cipher_Ctx * ctx, const unsigned char* in, unsigned int inLen, unsigned char* out,
                 unsigned int* outLen),
                (ctx, in, inLen, out, outLen))
KV_WRAPPER_SEAM(cryptowrap_symm_cipher_complete,
                (CryptoWrap_Symm_Cipher_Ctx * ctx, unsigned char* out, unsigned int* outLen), (ctx, out, outLen))
