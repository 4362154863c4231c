// Digest and HMAC objects. Final writes exactly the digest's size and stores it; the caller's
// length word is an output only.
//
// HMAC (RFC 2104) is made here on the digests' own block functions: a key's two pads are
// absorbed once into digest states, which a message then starts from by a plain copy, so that a
// MAC object made for every packet costs no allocation, no lookup and no key set-up once its
// key's pads are kept (cache.cpp). The digests are OpenSSL's, through their direct calls (which
// OpenSSL 3 marks deprecated in favour of EVP, whose contexts cannot be copied without an
// allocation).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstring>
#include <new>

#include "internal.h"

namespace {

constexpr const char* kSourceFile = cryptocme::BaseName(__FILE__);

using cryptocme::DigestState;
using cryptocme::MacState;

// HMAC takes an empty key only through a non-null pointer.
constexpr unsigned char kNoKeyByte = 0;
constexpr unsigned int kHmacBlock = 64;  // of MD5 and SHA-1 alike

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

struct MacPads {
  bool sha1 = true;
  union State {
    SHA_CTX sha;
    MD5_CTX md5;
  } inner{}, outer{}, work{};

  void Start() { work = inner; }
  bool Update(const unsigned char* data, std::size_t len) {
    return sha1 ? SHA1_Update(&work.sha, data, len) == 1 : MD5_Update(&work.md5, data, len) == 1;
  }
  // The MAC into out (20 or 16 bytes).
  bool Finish(unsigned char* out) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    const std::size_t size = sha1 ? SHA_DIGEST_LENGTH : MD5_DIGEST_LENGTH;
    bool ok = sha1 ? SHA1_Final(digest, &work.sha) == 1 : MD5_Final(digest, &work.md5) == 1;
    work = outer;
    ok = ok && Update(digest, size);
    ok = ok && (sha1 ? SHA1_Final(out, &work.sha) == 1 : MD5_Final(out, &work.md5) == 1);
    Wipe(digest, sizeof digest);
    Wipe(&work, sizeof work);
    return ok;
  }
};

namespace {

// The pads of a key: the key (hashed first when longer than a block) padded to a block, with the
// inner and outer pad bytes, each absorbed into a digest state.
MacPads* MakePads(bool sha1, const unsigned char* key, unsigned int keyLength) {
  auto* pads = new (std::nothrow) MacPads;
  if (pads == nullptr) return nullptr;
  pads->sha1 = sha1;
  unsigned char block[kHmacBlock] = {};
  bool ok = true;
  if (keyLength > kHmacBlock) {
    ok = sha1 ? SHA1(key, keyLength, block) != nullptr : MD5(key, keyLength, block) != nullptr;
  } else if (keyLength != 0) {
    std::memcpy(block, key, keyLength);
  }
  unsigned char pad[kHmacBlock];
  for (int which = 0; which < 2 && ok; ++which) {
    const unsigned char fill = which == 0 ? 0x36 : 0x5c;
    for (unsigned int i = 0; i < kHmacBlock; ++i) pad[i] = block[i] ^ fill;
    MacPads::State& state = which == 0 ? pads->inner : pads->outer;
    ok = sha1 ? SHA1_Init(&state.sha) == 1 && SHA1_Update(&state.sha, pad, kHmacBlock) == 1
              : MD5_Init(&state.md5) == 1 && MD5_Update(&state.md5, pad, kHmacBlock) == 1;
  }
  OPENSSL_cleanse(block, sizeof block);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) {
    FreeMacPads(pads);
    return nullptr;
  }
  return pads;
}

}  // namespace

void FreeMacPads(MacPads* pads) {
  if (pads == nullptr) return;
  OPENSSL_cleanse(pads, sizeof *pads);
  delete pads;
}

DigestState::~DigestState() { EVP_MD_CTX_free(evp); }

MacState::~MacState() { ReleaseContext(); }

void MacState::ReleaseContext() {
  if (pads == nullptr) return;
  GiveMacPads(pads, keptId);  // freeing wipes them
  pads = nullptr;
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
  // The pads of a key used before, on this thread, are taken back as they are.
  mac->ReleaseContext();
  std::uint64_t id = 0;
  cryptocme::MacPads* pads = cryptocme::TakeMacPads(obj->ctx->lib, mac->macTemplate, keyBytes,
                                                    key->bytes.Size(), &id);
  if (pads == nullptr) {
    pads = cryptocme::MakePads(mac->size == SHA_DIGEST_LENGTH, keyBytes, key->bytes.Size());
    if (pads == nullptr) return KV_FAIL(obj, __func__, R_ERROR_ALLOC_FAILURE, "no memory for the MAC");
  }
  pads->Start();
  mac->pads = pads;
  mac->keptId = id;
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
  if (len != 0 && !mac->pads->Update(data, len)) {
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
  // Exactly the MAC's size: the caller's buffer holds that much and no more.
  if (!mac->pads->Finish(out)) {
    return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "MAC final failed");
  }
  *outLen = mac->size;
  return R_ERROR_NONE;
}

}  // extern "C"
