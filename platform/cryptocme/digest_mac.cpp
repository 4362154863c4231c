// Digest and HMAC objects. Final writes exactly the digest's size and stores it; the caller's
// length word is an output only.
#include "internal.h"

namespace {

constexpr const char* kSourceFile = cryptocme::BaseName(__FILE__);

using cryptocme::DigestState;
using cryptocme::MacState;

// HMAC takes an empty key only through a non-null pointer.
constexpr unsigned char kNoKeyByte = 0;

template <typename State>
State* ReadyState(R_CR* obj, const char* fn, const char* wrongKind, int& rc) {
  auto* state = std::get_if<State>(&obj->state);
  if (state == nullptr) {
    rc = KV_FAIL(obj, fn, R_ERROR_NOT_SUPPORTED, wrongKind);
  } else if (!state->initialised) {
    rc = KV_FAIL(obj, fn, R_ERROR_INIT_NOT_CALLED, "init not called");
    state = nullptr;
  }
  return state;
}

}  // namespace

namespace cryptocme {

DigestState::~DigestState() { EVP_MD_CTX_free(evp); }

MacState::~MacState() { ReleaseContext(); }

void MacState::ReleaseContext() {
  if (evp == nullptr) return;
  GiveMacContext(evp, keptId);  // freeing wipes the pads
  evp = nullptr;
  keptId = 0;
}

int CreateDigestState(R_CR& obj, const EVP_MD* md) {
  DigestState& state = obj.state.emplace<DigestState>();
  state.md = md;
  state.size = static_cast<unsigned int>(EVP_MD_get_size(md));
  state.evp = EVP_MD_CTX_new();
  return state.evp != nullptr ? R_ERROR_NONE : R_ERROR_ALLOC_FAILURE;
}

int CreateMacState(R_CR& obj, const EVP_MAC_CTX* macTemplate, unsigned int size) {
  // The OpenSSL context comes at the first init, keyed (from this thread's store when it can).
  MacState& state = obj.state.emplace<MacState>();
  state.size = size;
  state.macTemplate = macTemplate;
  return R_ERROR_NONE;
}

}  // namespace cryptocme

extern "C" {

int R_CR_digest_init(R_CR* obj) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  auto* digest = std::get_if<DigestState>(&obj->state);
  if (digest == nullptr) return KV_FAIL(obj, __func__, R_ERROR_NOT_SUPPORTED, "not a digest object");
  digest->initialised = false;
  if (EVP_DigestInit_ex2(digest->evp, digest->md, nullptr) != 1) {
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "digest initialisation failed");
  }
  digest->initialised = true;
  return R_ERROR_NONE;
}

int R_CR_digest_update(R_CR* obj, const unsigned char* data, unsigned int len) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  int rc = R_ERROR_NONE;
  DigestState* digest = ReadyState<DigestState>(obj, __func__, "not a digest object", rc);
  if (digest == nullptr) return rc;
  if (data == nullptr && len != 0) return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "data missing");
  if (len != 0 && EVP_DigestUpdate(digest->evp, data, len) != 1) {
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "digest update failed");
  }
  return R_ERROR_NONE;
}

int R_CR_digest_final(R_CR* obj, unsigned char* out, unsigned int* outLen) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  int rc = R_ERROR_NONE;
  DigestState* digest = ReadyState<DigestState>(obj, __func__, "not a digest object", rc);
  if (digest == nullptr) return rc;
  if (out == nullptr || outLen == nullptr) {
    return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "output or output length missing");
  }
  digest->initialised = false;
  unsigned int written = 0;
  if (EVP_DigestFinal_ex(digest->evp, out, &written) != 1) {
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "digest final failed");
  }
  *outLen = written;
  return R_ERROR_NONE;
}

int R_CR_mac_init(R_CR* obj, R_SKEY* key) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  auto* mac = std::get_if<MacState>(&obj->state);
  if (mac == nullptr) return KV_FAIL(obj, __func__, R_ERROR_NOT_SUPPORTED, "not a MAC object");
  if (key == nullptr) return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "key missing");
  mac->initialised = false;
  // Any length: HMAC hashes a key longer than the digest's block.
  const unsigned char* keyBytes = key->bytes.Size() != 0 ? key->bytes.Data() : &kNoKeyByte;
  // A context keyed with this key before, on this thread, restarts from its absorbed pads.
  mac->ReleaseContext();
  std::uint64_t id = 0;
  EVP_MAC_CTX* evp = cryptocme::TakeMacContext(obj->ctx->lib, mac->macTemplate, keyBytes,
                                               key->bytes.Size(), &id);
  bool ok = false;
  if (evp != nullptr) {
    ok = EVP_MAC_init(evp, nullptr, 0, nullptr) == 1;
  } else {
    evp = EVP_MAC_CTX_dup(mac->macTemplate);
    if (evp == nullptr) return KV_FAIL(obj, __func__, R_ERROR_ALLOC_FAILURE, "no memory for the MAC");
    ok = EVP_MAC_init(evp, keyBytes, key->bytes.Size(), nullptr) == 1;
  }
  mac->evp = evp;
  mac->keptId = ok ? id : 0;  // a context that failed its init is never kept
  if (!ok) return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "MAC initialisation failed");
  mac->initialised = true;
  return R_ERROR_NONE;
}

int R_CR_mac_update(R_CR* obj, const unsigned char* data, unsigned int len) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  int rc = R_ERROR_NONE;
  MacState* mac = ReadyState<MacState>(obj, __func__, "not a MAC object", rc);
  if (mac == nullptr) return rc;
  if (data == nullptr && len != 0) return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "data missing");
  if (len != 0 && EVP_MAC_update(mac->evp, data, len) != 1) {
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "MAC update failed");
  }
  return R_ERROR_NONE;
}

int R_CR_mac_final(R_CR* obj, unsigned char* out, unsigned int* outLen) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  int rc = R_ERROR_NONE;
  MacState* mac = ReadyState<MacState>(obj, __func__, "not a MAC object", rc);
  if (mac == nullptr) return rc;
  if (out == nullptr || outLen == nullptr) {
    return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "output or output length missing");
  }
  mac->initialised = false;
  std::size_t written = 0;
  // The room given is exactly the MAC's size: the caller's buffer holds that much and no more.
  if (EVP_MAC_final(mac->evp, out, &written, mac->size) != 1) {
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "MAC final failed");
  }
  *outLen = static_cast<unsigned int>(written);
  return R_ERROR_NONE;
}

}  // extern "C"
