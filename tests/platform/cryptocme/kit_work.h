// One message through a kit object made and freed for it, as the packet engine does for every
// packet, and the same through OpenSSL's one-shot EVP calls for comparison.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <vector>

#include "cryptocme/cryptocme.h"

namespace kvtest {

using KitBytes = std::vector<unsigned char>;

// AES-128/192/256-CBC by key length, into a buffer of its own or in place, in one update or a
// block at a time; nothing on failure.
inline KitBytes KitCipher(R_LIB_CTX* lib, R_CR_CTX* ctx, const KitBytes& key, const KitBytes& iv,
                          const KitBytes& in, bool encrypt, bool padding = false, bool inPlace = false,
                          bool blockwise = false) {
  // Any length other than 16 or 24 selects AES-256, which takes 32 bytes.
  const int id = key.size() == 16 ? R_CR_ID_AES_128_CBC : key.size() == 24 ? R_CR_ID_AES_192_CBC : R_CR_ID_AES_256_CBC;
  R_CR* obj = nullptr;
  R_SKEY* skey = nullptr;
  const R_ITEM keyItem{static_cast<unsigned int>(key.size()), key.data()};
  const R_ITEM ivItem{static_cast<unsigned int>(iv.size()), iv.data()};
  // One spare block for padding: 32 bytes encrypted with padding come out as 48.
  KitBytes out(in.size() + 16);
  if (inPlace) std::copy(in.begin(), in.end(), out.begin());
  // In place, source and destination are the same bytes of out, so out must keep its size until
  // the final call is done.
  const unsigned char* from = inPlace ? out.data() : in.data();
  unsigned int n = 0;
  unsigned int tail = 0;
  const int pad = padding ? 1 : 0;
  // Captures by reference because obj is still null here and is set by R_CR_new below. Input and
  // output use the same offset, which holds only while the output keeps pace with the input.
  auto update = [&](unsigned int at, unsigned int length, unsigned int* written) {
    return encrypt ? R_CR_encrypt_update(obj, from + at, length, out.data() + at, written)
                   : R_CR_decrypt_update(obj, from + at, length, out.data() + at, written);
  };
  // The chain stops at the first failure and leaves later handles null, which the cleanup relies
  // on. The padding choice is set before init starts the message.
  bool ok = R_CR_new(ctx, R_CR_TYPE_CIPHER, id, R_CR_SUB_NONE, &obj) == 0 &&
            R_CR_set_info(obj, R_CR_INFO_ID_BLOCK_PADDING, &pad) == 0 &&
            R_SKEY_new(lib, R_SKEY_FLAG_COPY, &keyItem, &skey) == 0 &&
            (encrypt ? R_CR_encrypt_init(obj, skey, &ivItem) : R_CR_decrypt_init(obj, skey, &ivItem)) == 0;
  // Each step passes a full 16 bytes, so the input must be whole blocks: 48 bytes go in at offsets
  // 0, 16 and 32. Padding takes the single update instead, as a padded decrypt has to hold back
  // its last block and its output would lag behind the offset.
  if (ok && blockwise && !padding) {
    for (unsigned int at = 0; ok && at < in.size(); at += 16) {
      unsigned int written = 0;
      ok = update(at, 16, &written) == 0;
      n += written;
    }
  } else if (ok) {
    ok = update(0, static_cast<unsigned int>(in.size()), &n) == 0;
  }
  // Skipped after a failed update. The tail goes right behind the n bytes already written.
  ok = ok && (encrypt ? R_CR_encrypt_final(obj, out.data() + n, &tail) : R_CR_decrypt_final(obj, out.data() + n, &tail)) == 0;
  // Runs on success and failure alike, before the early return, so a failed call leaves no live
  // object to upset a test's count.
  if (skey != nullptr) R_SKEY_free(skey);
  if (obj != nullptr) R_CR_free(obj);
  if (!ok) return {};
  out.resize(n + tail);
  return out;
}

// HMAC-SHA1 (or HMAC-MD5); nothing on failure.
inline KitBytes KitMac(R_LIB_CTX* lib, R_CR_CTX* ctx, const KitBytes& key, const KitBytes& in, bool sha1 = true) {
  R_CR* obj = nullptr;
  R_SKEY* skey = nullptr;
  const R_ITEM keyItem{static_cast<unsigned int>(key.size()), key.data()};
  // Room for the longer of the two results: SHA-1 gives 20 bytes and MD5 gives 16, and the resize
  // to n below cuts the rest.
  KitBytes out(20);
  unsigned int n = 0;
  // The HMAC subtype is required: without it R_CR_new answers R_ERROR_NOT_SUPPORTED.
  bool ok = R_CR_new(ctx, R_CR_TYPE_MAC, sha1 ? R_CR_ID_HMAC_SHA1 : R_CR_ID_HMAC_MD5, R_CR_SUB_MAC_HMAC, &obj) == 0 &&
            R_SKEY_new(lib, R_SKEY_FLAG_COPY, &keyItem, &skey) == 0 && R_CR_mac_init(obj, skey) == 0 &&
            R_CR_mac_update(obj, in.data(), static_cast<unsigned int>(in.size())) == 0 &&
            R_CR_mac_final(obj, out.data(), &n) == 0;
  if (skey != nullptr) R_SKEY_free(skey);
  if (obj != nullptr) R_CR_free(obj);
  if (!ok) return {};
  out.resize(n);
  return out;
}

// The reference result for KitCipher, with the same choice of cipher by key length and the same
// empty vector on failure.
inline KitBytes EvpCipher(const KitBytes& key, const KitBytes& iv, const KitBytes& in, bool encrypt,
                          bool padding = false) {
  const EVP_CIPHER* cipher = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* evp = EVP_CIPHER_CTX_new();
  KitBytes out(in.size() + 16);
  int n = 0;
  int tail = 0;
  // OpenSSL pads by default, so padding is set explicitly before any data goes in. With it off,
  // the final call fails if the input was not whole blocks.
  bool ok = EVP_CipherInit_ex(evp, cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(evp, padding ? 1 : 0) == 1 &&
            EVP_CipherUpdate(evp, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(evp, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(evp);
  if (!ok) return {};
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

inline KitBytes EvpMac(const KitBytes& key, const KitBytes& in, bool sha1 = true) {
  KitBytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // data() of an empty vector may be null. This gives HMAC a real address for an empty key, and
  // with length 0 the byte is not read.
  static const unsigned char kEmpty = 0;
  HMAC(sha1 ? EVP_sha1() : EVP_md5(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), in.data(),
       in.size(), out.data(), &n);
  out.resize(n);
  return out;
}

}  // namespace kvtest
