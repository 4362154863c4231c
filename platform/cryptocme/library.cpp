// Library and crypto contexts, and the library information texts.
//
// A library context owns an OpenSSL library context of its own with the default and legacy
// providers, and fetches every algorithm the kit offers once, when it is made: objects only take
// references to these, so no call after this does a lookup.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include <new>
#include <string>

#include "internal.h"

namespace {

constexpr const char* kSourceFile = cryptocme::BaseName(__FILE__);

constexpr R_RES_LIST kDefaultResources{1};

constexpr const char* kCipherNames[cryptocme::kCipherCount] = {
    "DES-CBC", "DES-EDE3-CBC", "AES-128-CBC", "AES-192-CBC", "AES-256-CBC"};
constexpr const char* kDigestNames[cryptocme::kDigestCount] = {"MD5", "SHA1"};

int LoadAlgorithms(R_LIB_CTX& lib) {
  lib.ossl = OSSL_LIB_CTX_new();
  if (lib.ossl == nullptr) return R_ERROR_ALLOC_FAILURE;
  lib.defaultProvider = OSSL_PROVIDER_load(lib.ossl, "default");
  if (lib.defaultProvider == nullptr) return R_ERROR_FAILED;
  // Single DES lives in the legacy provider; without it the kit still offers everything else.
  lib.legacyProvider = OSSL_PROVIDER_load(lib.ossl, "legacy");

  for (int i = 0; i < cryptocme::kCipherCount; ++i) {
    lib.ciphers[i] = EVP_CIPHER_fetch(lib.ossl, kCipherNames[i], nullptr);
    if (lib.ciphers[i] == nullptr && i != cryptocme::kDesCbc) return R_ERROR_FAILED;
  }
  lib.hmac = EVP_MAC_fetch(lib.ossl, "HMAC", nullptr);
  if (lib.hmac == nullptr) return R_ERROR_FAILED;
  for (int i = 0; i < cryptocme::kDigestCount; ++i) {
    lib.digests[i] = EVP_MD_fetch(lib.ossl, kDigestNames[i], nullptr);
    if (lib.digests[i] == nullptr) return R_ERROR_FAILED;
    lib.digestSizes[i] = static_cast<unsigned int>(EVP_MD_get_size(lib.digests[i]));
    // The MAC templates carry their digest already, so a new MAC object is a copy plus its key.
    lib.hmacTemplates[i] = EVP_MAC_CTX_new(lib.hmac);
    if (lib.hmacTemplates[i] == nullptr) return R_ERROR_ALLOC_FAILURE;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST,
                                         const_cast<char*>(kDigestNames[i]), 0),
        OSSL_PARAM_construct_end()};
    if (EVP_MAC_CTX_set_params(lib.hmacTemplates[i], params) != 1) return R_ERROR_FAILED;
  }
  return R_ERROR_NONE;
}

const char* PlatformText() {
#if defined(__x86_64__)
  return "Linux x86_64";
#elif defined(__aarch64__)
  return "Linux aarch64";
#elif defined(__i386__)
  return "Linux x86";
#elif defined(__arm__)
  return "Linux arm";
#else
  return "Linux";
#endif
}

}  // namespace

R_LIB_CTX::~R_LIB_CTX() {
  for (EVP_MAC_CTX* macTemplate : hmacTemplates) EVP_MAC_CTX_free(macTemplate);
  for (EVP_MD* md : digests) EVP_MD_free(md);
  EVP_MAC_free(hmac);
  for (EVP_CIPHER* cipher : ciphers) EVP_CIPHER_free(cipher);
  if (legacyProvider != nullptr) OSSL_PROVIDER_unload(legacyProvider);
  if (defaultProvider != nullptr) OSSL_PROVIDER_unload(defaultProvider);
  OSSL_LIB_CTX_free(ossl);
}

extern "C" {

const R_RES_LIST* CRYPTOC_ME_default_resource_list(void) { return &kDefaultResources; }

int CRYPTOC_ME_library_new(const R_RES_LIST* resources, int flags, R_LIB_CTX** lib) {
  KV_CHECK_FAULT(nullptr, __func__);
  if (resources == nullptr || lib == nullptr) return R_ERROR_NULL_ARG;
  if (resources != &kDefaultResources || flags != 0) return R_ERROR_NOT_SUPPORTED;
  // OpenSSL stays set up until the process is gone: its clean-up at exit would leave the
  // per-thread state of threads still ending then (pool workers) unfreed.
  static const bool initialized = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  if (!initialized) return R_ERROR_FAILED;
  R_LIB_CTX* created = new (std::nothrow) R_LIB_CTX;
  if (created == nullptr) return R_ERROR_ALLOC_FAILURE;
  const int rc = LoadAlgorithms(*created);
  // Loading leaves notes in OpenSSL's queue even when it succeeds (a missing legacy module).
  ERR_clear_error();
  if (rc != R_ERROR_NONE) {
    delete created;
    return rc;
  }
  cryptocme::CountLive(1);
  *lib = created;
  return R_ERROR_NONE;
}

int CRYPTOC_ME_library_free(R_LIB_CTX* lib) {
  // A free is never retried by its caller, so an injected failure is reported but the context is
  // still released.
  const int injected = cryptocme::InjectedFault(__func__);
  if (lib == nullptr) return injected != 0 ? injected : R_ERROR_NULL_ARG;
  // Crypto contexts use the algorithms of this one: refuse rather than pull them from under them.
  if (lib->cryptoContexts.load() != 0) return injected != 0 ? injected : R_ERROR_BAD_STATE;
  cryptocme::ForgetLibrary(lib);  // the contexts threads keep use its algorithms
  delete lib;
  cryptocme::CountLive(-1);
  return injected;
}

int CRYPTOC_ME_library_info(int item, const char** text) {
  KV_CHECK_FAULT(nullptr, __func__);
  if (text == nullptr) return R_ERROR_NULL_ARG;
  switch (item) {
    case R_LIB_INFO_VERSION: {
      static const std::string version =
          std::string("KV crypto kit 1.0 on ") + OpenSSL_version(OPENSSL_VERSION);
      *text = version.c_str();
      return R_ERROR_NONE;
    }
    case R_LIB_INFO_DATE:
      *text = __DATE__;
      return R_ERROR_NONE;
    case R_LIB_INFO_FLAGS:
      *text = "providers default, legacy";
      return R_ERROR_NONE;
    case R_LIB_INFO_PLATFORM:
      *text = PlatformText();
      return R_ERROR_NONE;
    case R_LIB_INFO_BUILD_ID:
      *text = "1.0.0 (" __VERSION__ ")";
      return R_ERROR_NONE;
    case R_LIB_INFO_TAG:
#ifdef NDEBUG
      *text = "release";
#else
      *text = "debug";
#endif
      return R_ERROR_NONE;
    case R_LIB_INFO_FIPS140:
      *text = "not validated";
      return R_ERROR_NONE;
    default:
      return R_ERROR_NOT_SUPPORTED;
  }
}

int R_CR_CTX_new(R_LIB_CTX* lib, int flags, R_CR_CTX** ctx) {
  KV_CHECK_FAULT(nullptr, __func__);
  if (lib == nullptr || ctx == nullptr) return R_ERROR_NULL_ARG;
  if (flags != 0) return R_ERROR_NOT_SUPPORTED;
  R_CR_CTX* created = new (std::nothrow) R_CR_CTX;
  if (created == nullptr) return R_ERROR_ALLOC_FAILURE;
  created->lib = lib;
  lib->cryptoContexts.fetch_add(1);
  cryptocme::CountLive(1);
  *ctx = created;
  return R_ERROR_NONE;
}

int R_CR_CTX_free(R_CR_CTX* ctx) {
  const int injected = cryptocme::InjectedFault(__func__);  // reported, as for the library
  if (ctx == nullptr) return injected != 0 ? injected : R_ERROR_NULL_ARG;
  // Objects use this context's library: refuse rather than leave them dangling.
  if (ctx->objects.Sum() != 0) return injected != 0 ? injected : R_ERROR_BAD_STATE;
  ctx->lib->cryptoContexts.fetch_sub(1);
  delete ctx;
  cryptocme::CountLive(-1);
  return injected;
}

}  // extern "C"
