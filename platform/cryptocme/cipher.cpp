// CBC cipher objects: block padding setting, encrypt and decrypt init, update and final.
//
// Update is the packet engine's hot path: it checks its arguments and hands the bytes straight to
// the cipher context made at R_CR_new, with no allocation and no lookup.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "internal.h"

namespace {

constexpr const char* kSourceFile = cryptocme::BaseName(__FILE__);

using cryptocme::CipherMode;
using cryptocme::CipherState;

// Largest piece handed to OpenSSL at once (its lengths are int); a whole number of any block.
constexpr unsigned int kMaxPiece = 1U << 30;

int CipherInit(R_CR* obj, R_SKEY* key, const R_ITEM* iv, CipherMode mode, const char* fn) {
  KV_CHECK_FAULT(obj, fn);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  auto* cipher = std::get_if<CipherState>(&obj->state);
  if (cipher == nullptr) return KV_FAIL(obj, fn, R_ERROR_NOT_SUPPORTED, "not a cipher object");
  if (key == nullptr || iv == nullptr || (iv->data == nullptr && iv->len != 0)) {
    return KV_FAIL(obj, fn, R_ERROR_NULL_ARG, "key or IV missing");
  }
  // A failed init leaves the object uninitialised, whatever it was before.
  cipher->mode = CipherMode::kNone;
  const auto keyLength = static_cast<unsigned int>(EVP_CIPHER_get_key_length(cipher->cipher));
  const auto ivLength = static_cast<unsigned int>(EVP_CIPHER_get_iv_length(cipher->cipher));
  if (key->bytes.Size() != keyLength) {
    return KV_FAIL(obj, fn, R_ERROR_BAD_KEY, "key length does not match the cipher");
  }
  if (iv->len != ivLength) {
    return KV_FAIL(obj, fn, R_ERROR_BAD_LENGTH, "IV length does not match the cipher");
  }
  const int encrypt = mode == CipherMode::kEncrypt ? 1 : 0;
  // A context keyed for this key before, on this thread, needs at most its IV.
  cipher->ReleaseContext();
  std::uint64_t id = 0;
  unsigned int chainLength = 0;
  EVP_CIPHER_CTX* evp = cryptocme::TakeCipherContext(obj->ctx->lib, cipher->cipher, encrypt != 0,
                                                     cipher->padding, key->bytes.Data(),
                                                     key->bytes.Size(), &id, cipher->chain,
                                                     &chainLength);
  const unsigned int block = cipher->blockSize;
  const bool follow = !cipher->padding && ivLength == block && block <= sizeof cipher->chain;
  cipher->adjustPending = false;
  cipher->chainLength = 0;
  bool ok = false;
  if (evp != nullptr && follow && chainLength == block) {
    for (unsigned int i = 0; i < block; ++i) cipher->adjust[i] = iv->data[i] ^ cipher->chain[i];
    cipher->adjustPending = true;
    cipher->chainLength = block;
    ok = true;
  } else {
    if (evp != nullptr) {
      ok = EVP_CipherInit_ex2(evp, nullptr, nullptr, iv->data, encrypt, nullptr) == 1;
    } else {
      evp = EVP_CIPHER_CTX_new();
      if (evp == nullptr) return KV_FAIL(obj, fn, R_ERROR_ALLOC_FAILURE, "no memory for the cipher");
      ok = EVP_CipherInit_ex2(evp, cipher->cipher, key->bytes.Data(), iv->data, encrypt, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(evp, cipher->padding ? 1 : 0) == 1;
    }
    if (ok && follow) {
      std::memcpy(cipher->chain, iv->data, block);
      cipher->chainLength = block;
    }
  }
  cipher->evp = evp;
  cipher->keptPadding = cipher->padding;
  // A context that failed its init is never kept.
  cipher->keptId = ok ? id : 0;
  if (!ok) return KV_FAIL_OPENSSL(obj, fn, R_ERROR_FAILED, "cipher initialisation failed");
  cipher->mode = mode;
  return R_ERROR_NONE;
}

// Finds the cipher state of obj ready for `mode`, or records why not.
int ReadyCipher(R_CR* obj, CipherMode mode, const char* fn, CipherState*& cipher) {
  cipher = std::get_if<CipherState>(&obj->state);
  if (cipher == nullptr) return KV_FAIL(obj, fn, R_ERROR_NOT_SUPPORTED, "not a cipher object");
  if (cipher->mode == CipherMode::kNone) {
    return KV_FAIL(obj, fn, R_ERROR_INIT_NOT_CALLED, "cipher not initialised");
  }
  if (cipher->mode != mode) {
    return KV_FAIL(obj, fn, R_ERROR_BAD_STATE,
                   mode == CipherMode::kEncrypt ? "cipher initialised for decryption"
                                                : "cipher initialised for encryption");
  }
  return R_ERROR_NONE;
}

int CipherUpdate(R_CR* obj, CipherMode mode, const unsigned char* in, unsigned int inLen,
                 unsigned char* out, unsigned int* outLen, const char* fn) {
  KV_CHECK_FAULT(obj, fn);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  CipherState* cipher = nullptr;
  if (const int rc = ReadyCipher(obj, mode, fn, cipher); rc != R_ERROR_NONE) return rc;
  if (outLen == nullptr || (inLen != 0 && (in == nullptr || out == nullptr))) {
    return KV_FAIL(obj, fn, R_ERROR_NULL_ARG, "input, output or output length missing");
  }
  // Without padding a tail would only be buffered and lost at final: refuse it up front.
  if (!cipher->padding && inLen % cipher->blockSize != 0) {
    return KV_FAIL(obj, fn, R_ERROR_BAD_LENGTH, "input is not a whole number of blocks");
  }
  const unsigned int block = cipher->blockSize;
  const bool follow = cipher->chainLength == block && inLen >= block;
  unsigned char lastIn[EVP_MAX_BLOCK_LENGTH];
  if (follow && mode == CipherMode::kDecrypt) std::memcpy(lastIn, in + inLen - block, block);
  unsigned int consumed = 0;
  unsigned int written = 0;
  if (cipher->adjustPending && mode == CipherMode::kEncrypt && inLen >= block) {
    // The first block, corrected for the chaining block the context holds.
    unsigned char first[EVP_MAX_BLOCK_LENGTH];
    for (unsigned int i = 0; i < block; ++i) first[i] = in[i] ^ cipher->adjust[i];
    int firstOut = 0;
    const bool ok = EVP_CipherUpdate(cipher->evp, out, &firstOut, first, static_cast<int>(block)) == 1;
    cryptocme::Wipe(first, sizeof first);
    if (!ok) {
      cipher->chainLength = 0;
      return KV_FAIL_OPENSSL(obj, fn, R_ERROR_FAILED, "cipher update failed");
    }
    cipher->adjustPending = false;
    consumed = block;
    written = static_cast<unsigned int>(firstOut);
  }
  while (consumed < inLen) {
    const unsigned int piece = std::min(inLen - consumed, kMaxPiece);
    int pieceOut = 0;
    if (EVP_CipherUpdate(cipher->evp, out + written, &pieceOut, in + consumed,
                         static_cast<int>(piece)) != 1) {
      cipher->chainLength = 0;  // where the chain stands is not known any more
      return KV_FAIL_OPENSSL(obj, fn, R_ERROR_FAILED, "cipher update failed");
    }
    consumed += piece;
    written += static_cast<unsigned int>(pieceOut);
  }
  if (cipher->adjustPending && mode == CipherMode::kDecrypt && inLen >= block) {
    for (unsigned int i = 0; i < block; ++i) out[i] ^= cipher->adjust[i];
    cipher->adjustPending = false;
  }
  if (follow) std::memcpy(cipher->chain, mode == CipherMode::kEncrypt ? out + written - block : lastIn, block);
  *outLen = written;
  return R_ERROR_NONE;
}

int CipherFinal(R_CR* obj, CipherMode mode, unsigned char* out, unsigned int* outLen,
                const char* fn) {
  KV_CHECK_FAULT(obj, fn);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  CipherState* cipher = nullptr;
  if (const int rc = ReadyCipher(obj, mode, fn, cipher); rc != R_ERROR_NONE) return rc;
  if (outLen == nullptr || (cipher->padding && out == nullptr)) {
    return KV_FAIL(obj, fn, R_ERROR_NULL_ARG, "output or output length missing");
  }
  // The message ends here either way; a new one needs a new init.
  cipher->mode = CipherMode::kNone;
  if (!cipher->padding) {
    // Update took whole blocks only, so nothing is pending.
    *outLen = 0;
    return R_ERROR_NONE;
  }
  int written = 0;
  if (EVP_CipherFinal_ex(cipher->evp, out, &written) != 1) {
    return mode == CipherMode::kDecrypt
               ? KV_FAIL_OPENSSL(obj, fn, R_ERROR_BAD_DATA, "bad padding or length")
               : KV_FAIL_OPENSSL(obj, fn, R_ERROR_FAILED, "cipher final failed");
  }
  *outLen = static_cast<unsigned int>(written);
  return R_ERROR_NONE;
}

}  // namespace

namespace cryptocme {

CipherState::~CipherState() { ReleaseContext(); }

void CipherState::ReleaseContext() {
  if (evp == nullptr) return;
  // A padding changed after init no longer matches the key it is kept under.
  GiveCipherContext(evp, padding == keptPadding ? keptId : 0, chain, padding ? 0 : chainLength);
  evp = nullptr;
  keptId = 0;
  chainLength = 0;
  adjustPending = false;
  Wipe(adjust, sizeof adjust);
}

// The OpenSSL context comes at the first init, keyed (from this thread's store when it can).
int CreateCipherState(R_CR& obj, const EVP_CIPHER* cipher) {
  CipherState& state = obj.state.emplace<CipherState>();
  state.cipher = cipher;
  state.blockSize = static_cast<unsigned int>(EVP_CIPHER_get_block_size(cipher));
  return R_ERROR_NONE;
}

}  // namespace cryptocme

extern "C" {

int R_CR_set_info(R_CR* obj, int id, const void* value) {
  KV_CHECK_FAULT(obj, __func__);
  if (obj == nullptr) return R_ERROR_NULL_ARG;
  if (value == nullptr) return KV_FAIL(obj, __func__, R_ERROR_NULL_ARG, "value missing");
  auto* cipher = std::get_if<CipherState>(&obj->state);
  if (id != R_CR_INFO_ID_BLOCK_PADDING || cipher == nullptr) {
    return KV_FAIL(obj, __func__, R_ERROR_NOT_SUPPORTED, "setting not offered by this object");
  }
  const bool padding = *static_cast<const int*>(value) != 0;
  // Meant before init; after it the running context follows too, from its real IV.
  if (cipher->mode != CipherMode::kNone && cipher->evp != nullptr) {
    bool ok = true;
    if (cipher->adjustPending) {
      unsigned char iv[EVP_MAX_BLOCK_LENGTH];
      for (unsigned int i = 0; i < cipher->blockSize; ++i) iv[i] = cipher->adjust[i] ^ cipher->chain[i];
      ok = EVP_CipherInit_ex2(cipher->evp, nullptr, nullptr, iv, -1, nullptr) == 1;
      OPENSSL_cleanse(iv, sizeof iv);
      cipher->adjustPending = false;
    }
    if (padding) cipher->chainLength = 0;  // padding holds blocks back: the chain is not followed
    if (!ok || EVP_CIPHER_CTX_set_padding(cipher->evp, padding ? 1 : 0) != 1) {
      cipher->chainLength = 0;
      return KV_FAIL_OPENSSL(obj, __func__, R_ERROR_FAILED, "padding setting failed");
    }
  }
  cipher->padding = padding;
  return R_ERROR_NONE;
}

int R_CR_encrypt_init(R_CR* obj, R_SKEY* key, const R_ITEM* iv) {
  return CipherInit(obj, key, iv, CipherMode::kEncrypt, __func__);
}

int R_CR_encrypt_update(R_CR* obj, const unsigned char* in, unsigned int inLen, unsigned char* out,
                        unsigned int* outLen) {
  return CipherUpdate(obj, CipherMode::kEncrypt, in, inLen, out, outLen, __func__);
}

int R_CR_encrypt_final(R_CR* obj, unsigned char* out, unsigned int* outLen) {
  return CipherFinal(obj, CipherMode::kEncrypt, out, outLen, __func__);
}

int R_CR_decrypt_init(R_CR* obj, R_SKEY* key, const R_ITEM* iv) {
  return CipherInit(obj, key, iv, CipherMode::kDecrypt, __func__);
}

int R_CR_decrypt_update(R_CR* obj, const unsigned char* in, unsigned int inLen, unsigned char* out,
                        unsigned int* outLen) {
  return CipherUpdate(obj, CipherMode::kDecrypt, in, inLen, out, outLen, __func__);
}

int R_CR_decrypt_final(R_CR* obj, unsigned char* out, unsigned int* outLen) {
  return CipherFinal(obj, CipherMode::kDecrypt, out, outLen, __func__);
}

}  // extern "C"
