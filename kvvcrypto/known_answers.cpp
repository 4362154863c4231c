#include "kvvcrypto/known_answers.h"

#include <cstdio>
#include <stdexcept>

namespace kvvcrypto_known_answers {

namespace {

constexpr const char* kSp800_38aPlain =
    "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710";
constexpr const char* kSp800_38aIv = "000102030405060708090a0b0c0d0e0f";

const CipherVector kCipherVectors[] = {
    // NIST SP 800-38A F.2.1 to F.2.6.
    {"AES-128-CBC SP 800-38A F.2.1", CRYPTOWRAP_SYMM_CIPHER_AES128_CBC, "2b7e151628aed2a6abf7158809cf4f3c", kSp800_38aIv,
     kSp800_38aPlain,
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
    {"AES-192-CBC SP 800-38A F.2.3", CRYPTOWRAP_SYMM_CIPHER_AES192_CBC,
     "8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b", kSp800_38aIv, kSp800_38aPlain,
     "4f021db243bc633d7178183a9fa071e8 b4d9ada9ad7dedf4e5e738763f69145a"
     "571b242012fb7ae07fa9baac3df102e0 08b0e27988598881d920a9e64f5615cd"},
    {"AES-256-CBC SP 800-38A F.2.5", CRYPTOWRAP_SYMM_CIPHER_AES256_CBC,
     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", kSp800_38aIv, kSp800_38aPlain,
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6 9cfc4e967edb808d679f777bc6702c7d"
     "39f23369a9d9bacfa530e26304231461 b2eb05e2c39be9fcda6c19078c6a9d1b"},
    // FIPS 81 appendix C: "Now is the time for all ".
    {"DES-CBC FIPS 81", CRYPTOWRAP_SYMM_CIPHER_DES_CBC, "0123456789abcdef", "1234567890abcdef",
     "4e6f772069732074 68652074696d6520 666f7220616c6c20", "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
    // Three independent keys; "The quick brown fox jump".
    {"3DES-EDE-CBC three keys", CRYPTOWRAP_SYMM_CIPHER_3DES_EDE_CBC,
     "0123456789abcdef 23456789abcdef01 456789abcdef0123", "f69f2445df4f9b17",
     "54686520717569636b2062726f776e20666f78206a756d70", "63693c3d378a862f 8051ae7c2934a296 aa6c3102b6e5b79e"},
};

const HashVector kHashVectors[] = {
    // RFC 1321 appendix A.5.
    {"MD5 \"\"", CRYPTOWRAP_HASH_MD5, "", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"MD5 \"a\"", CRYPTOWRAP_HASH_MD5, "", "61", "0cc175b9c0f1b6a831c399e269772661"},
    {"MD5 \"abc\"", CRYPTOWRAP_HASH_MD5, "", "616263", "900150983cd24fb0d6963f7d28e17f72"},
    {"MD5 \"message digest\"", CRYPTOWRAP_HASH_MD5, "", "6d65737361676520646967657374", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"MD5 a..z", CRYPTOWRAP_HASH_MD5, "", "6162636465666768696a6b6c6d6e6f707172737475767778797a",
     "c3fcd3d76192e4007dfb496cca67e13b"},
    {"MD5 A..Za..z0..9", CRYPTOWRAP_HASH_MD5, "",
     "4142434445464748494a4b4c4d4e4f505152535455565758595a6162636465666768696a6b6c6d6e6f707172737475767778797a30313233343536373839",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"MD5 8 x 1234567890", CRYPTOWRAP_HASH_MD5, "", "31323334353637383930*8", "57edf4a22be3c955ac49da2e2107b67a"},
    // FIPS 180 examples.
    {"SHA-1 \"abc\"", CRYPTOWRAP_HASH_SHA1, "", "616263", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"SHA-1 448-bit message", CRYPTOWRAP_HASH_SHA1, "",
     "6162636462636465636465666465666765666768666768696768696a68696a6b696a6b6c6a6b6c6d6b6c6d6e6c6d6e6f6d6e6f706e6f7071",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"SHA-1 one million a", CRYPTOWRAP_HASH_SHA1, "", "61*1000000", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    // RFC 2202 section 2.
    {"HMAC-MD5 RFC 2202 case 1", CRYPTOWRAP_HASH_HMAC_MD5, "0b*16", "4869205468657265", "9294727a3638bb1c13f48ef8158bfc9d"},
    {"HMAC-MD5 RFC 2202 case 2", CRYPTOWRAP_HASH_HMAC_MD5, "4a656665",
     "7768617420646f2079612077616e7420666f72206e6f7468696e673f", "750c783e6ab0b503eaa86e310a5db738"},
    {"HMAC-MD5 RFC 2202 case 3", CRYPTOWRAP_HASH_HMAC_MD5, "aa*16", "dd*50", "56be34521d144c88dbb8c733f0e8b3f6"},
    {"HMAC-MD5 RFC 2202 case 4", CRYPTOWRAP_HASH_HMAC_MD5, "0102030405060708090a0b0c0d0e0f10111213141516171819", "cd*50",
     "697eaf0aca3a3aea3a75164746ffaa79"},
    {"HMAC-MD5 RFC 2202 case 5", CRYPTOWRAP_HASH_HMAC_MD5, "0c*16", "546573742057697468205472756e636174696f6e",
     "56461ef2342edc00f9bab995690efd4c"},
    {"HMAC-MD5 RFC 2202 case 6", CRYPTOWRAP_HASH_HMAC_MD5, "aa*80",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"HMAC-MD5 RFC 2202 case 7", CRYPTOWRAP_HASH_HMAC_MD5, "aa*80",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b657920616e64204c6172676572205468616e204f6e6520426c6f636b2d53697a652044617461",
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    {"HMAC-SHA1 RFC 2202 case 1", CRYPTOWRAP_HASH_HMAC_SHA1, "0b*20", "4869205468657265",
     "b617318655057264e28bc0b6fb378c8ef146be00"},
    {"HMAC-SHA1 RFC 2202 case 2", CRYPTOWRAP_HASH_HMAC_SHA1, "4a656665",
     "7768617420646f2079612077616e7420666f72206e6f7468696e673f", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {"HMAC-SHA1 RFC 2202 case 3", CRYPTOWRAP_HASH_HMAC_SHA1, "aa*20", "dd*50", "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {"HMAC-SHA1 RFC 2202 case 4", CRYPTOWRAP_HASH_HMAC_SHA1, "0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cd*50", "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {"HMAC-SHA1 RFC 2202 case 5", CRYPTOWRAP_HASH_HMAC_SHA1, "0c*20", "546573742057697468205472756e636174696f6e",
     "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
    {"HMAC-SHA1 RFC 2202 case 6", CRYPTOWRAP_HASH_HMAC_SHA1, "aa*80",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
     "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {"HMAC-SHA1 RFC 2202 case 7", CRYPTOWRAP_HASH_HMAC_SHA1, "aa*80",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b657920616e64204c6172676572205468616e204f6e6520426c6f636b2d53697a652044617461",
     "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

}  // namespace

Bytes FromHex(const std::string& hex) {
  Bytes pattern;
  std::size_t repeat = 1;
  int high = -1;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const char c = hex[i];
    if (c == ' ') continue;
    if (c == '*') {
      repeat = std::stoul(hex.substr(i + 1));
      break;
    }
    const int digit = HexDigit(c);
    if (high < 0) {
      high = digit;
    } else {
      pattern.push_back(static_cast<unsigned char>(high << 4 | digit));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits: " + hex);
  Bytes bytes;
  bytes.reserve(pattern.size() * repeat);
  for (std::size_t i = 0; i < repeat; ++i) bytes.insert(bytes.end(), pattern.begin(), pattern.end());
  return bytes;
}

std::string ToHex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 15]);
  }
  return hex;
}

std::span<const CipherVector> CipherVectors() { return kCipherVectors; }
std::span<const HashVector> HashVectors() { return kHashVectors; }

Bytes Encipher(CryptoWrap_Lib_Ctx* lib, const CipherVector& v, int direction) {
  const Bytes key = FromHex(v.key);
  const Bytes iv = FromHex(v.iv);
  const Bytes input = FromHex(direction == CRYPTOWRAP_ENCRYPT ? v.plaintext : v.ciphertext);
  CryptoWrap_Symm_Cipher_Ctx* ctx = nullptr;
  if (cryptowrap_is_error(cryptowrap_symm_cipher_initialize(lib, v.type, direction, 0, key.data(),
                                                            static_cast<unsigned>(key.size()), iv.data(),
                                                            static_cast<unsigned>(iv.size()), &ctx)))
    return {};
  Bytes output(input.size());
  unsigned int produced = 0;
  unsigned int tail = 0;
  const bool ok = !cryptowrap_is_error(cryptowrap_symm_cipher_process_block(
                      ctx, input.data(), static_cast<unsigned>(input.size()), output.data(), &produced)) &&
                  !cryptowrap_is_error(cryptowrap_symm_cipher_complete(ctx, output.data() + produced, &tail));
  cryptowrap_symm_cipher_terminate(ctx);
  if (!ok || produced + tail != input.size()) return {};
  return output;
}

Bytes Digest(CryptoWrap_Lib_Ctx* lib, const HashVector& v) {
  const Bytes key = FromHex(v.key);
  const Bytes message = FromHex(v.message);
  CryptoWrap_Hash_Ctx* ctx = nullptr;
  if (cryptowrap_is_error(
          cryptowrap_hash_initialize(lib, v.type, key.data(), static_cast<unsigned>(key.size()), &ctx)))
    return {};
  unsigned char digest[20] = {};
  unsigned int length = 0;
  const bool ok =
      !cryptowrap_is_error(cryptowrap_hash_process_block(ctx, message.data(), static_cast<unsigned>(message.size()))) &&
      !cryptowrap_is_error(cryptowrap_hash_complete(ctx, digest, &length));
  cryptowrap_hash_terminate(ctx);
  if (!ok) return {};
  return Bytes(digest, digest + length);
}

bool RunKnownAnswers(CryptoWrap_Lib_Ctx* lib, const Report& report) {
  bool all = true;
  const auto check = [&](const std::string& name, const Bytes& got, const char* expected) {
    const bool passed = got == FromHex(expected);
    all = all && passed;
    report(name, passed);
  };
  for (const CipherVector& v : CipherVectors()) {
    check(std::string(v.name) + " encrypt", Encipher(lib, v, CRYPTOWRAP_ENCRYPT), v.ciphertext);
    check(std::string(v.name) + " decrypt", Encipher(lib, v, CRYPTOWRAP_DECRYPT), v.plaintext);
  }
  for (const HashVector& v : HashVectors()) check(v.name, Digest(lib, v), v.digest);
  return all;
}

}  // namespace kvvcrypto_known_answers
