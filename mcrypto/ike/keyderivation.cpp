// Password-based key derivation, AES key wrap and constant-time comparison over OpenSSL, for the
// administrator's stored password verifier and wrapped master key.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"

namespace mCrypto {

namespace {

const EVP_CIPHER* WrapCipher(uint32_t keyLength) {
  switch (keyLength) {
    case 16: return EVP_aes_128_wrap_pad();
    case 24: return EVP_aes_192_wrap_pad();
    case 32: return EVP_aes_256_wrap_pad();
    default: return nullptr;
  }
}

// One pass of the wrap cipher in the direction, through a buffer of its own (the cipher may write
// a whole block more than the result); the output view's length becomes the result's.
StatusCode RunWrap(bool encrypt, const ByteArray& kek, const ByteArray& input, ByteArray& output) {
  constexpr uint32_t kMaxInput = 1024;
  const EVP_CIPHER* cipher = WrapCipher(kek.Size());
  if (cipher == nullptr || input.Size() == 0 || input.Size() > kMaxInput) return MERR_INVALID_ARGUMENT;
  uint8_t buffer[kMaxInput + 16];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return MERR_NO_MEMORY;
  EVP_CIPHER_CTX_set_flags(ctx, EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  StatusCode status = MSUCCESS;
  int written = 0;
  int last = 0;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, kek.Data(), nullptr, encrypt ? 1 : 0) != 1) {
    status = MERR_FAILED;
  } else if (EVP_CipherUpdate(ctx, buffer, &written, input.Data(), static_cast<int>(input.Size())) != 1 ||
             written < 0 || EVP_CipherFinal_ex(ctx, buffer + written, &last) != 1) {
    status = encrypt ? MERR_FAILED : MERR_MALFORMED;
  }
  EVP_CIPHER_CTX_free(ctx);
  const uint32_t produced = status < 0 ? 0 : static_cast<uint32_t>(written + last);
  if (status >= 0 && produced > output.Size()) status = MERR_TOO_LARGE;
  if (status >= 0) {
    std::memcpy(output.Data(), buffer, produced);
    output.Truncate(produced);
  }
  SecureZero(buffer, sizeof buffer);
  return status;
}

}  // namespace

StatusCode CryptoLib::DeriveKeyPBKDF2SHA256(const ByteArray& password, const ByteArray& salt, uint32_t iterations,
                                            const ByteArray& key) {
  if (salt.Size() == 0 || key.Size() == 0 || iterations == 0 || iterations > 0x7FFFFFFFu) return MERR_INVALID_ARGUMENT;
  static const char kEmpty = '\0';
  const char* text = password.Size() != 0 ? reinterpret_cast<const char*>(password.Data()) : &kEmpty;
  if (PKCS5_PBKDF2_HMAC(text, static_cast<int>(password.Size()), salt.Data(), static_cast<int>(salt.Size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.Size()), key.Data()) != 1) {
    LogWarning(GetGlobalLog(), 0, "mCrypto::CryptoLib::DeriveKeyPBKDF2SHA256: *WARNING* PKCS5_PBKDF2_HMAC() failed");
    return MERR_FAILED;
  }
  return MSUCCESS;
}

StatusCode CryptoLib::WrapKeyWithPadding(const ByteArray& kek, const ByteArray& data, ByteArray& wrapped) {
  return RunWrap(true, kek, data, wrapped);
}

StatusCode CryptoLib::UnwrapKeyWithPadding(const ByteArray& kek, const ByteArray& wrapped, ByteArray& data) {
  return RunWrap(false, kek, wrapped, data);
}

bool CryptoLib::EqualInConstantTime(const ByteArray& a, const ByteArray& b) {
  if (a.Size() != b.Size()) return false;
  if (a.Size() == 0) return true;
  return CRYPTO_memcmp(a.Data(), b.Data(), a.Size()) == 0;
}

}  // namespace mCrypto
