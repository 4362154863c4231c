// The packet engine's per-packet pattern through the crypto wrapper (initialise, process one
// packet, complete, terminate), beside raw OpenSSL EVP doing the same work in the same run.
#include "kvvcrypto/cryptowrap.h"

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "bench_help.h"

namespace {

// HMAC input size, used unrounded because a MAC takes any length, whereas the cipher rows need
// whole blocks.
constexpr unsigned kPacket = 1400;
// 1400 bytes plus the two ESP trailer bytes make 1402, which rounds up to 88 blocks of 16, or
// 1408.
constexpr unsigned kCipherPacket = 1408;  // ESP pads the payload to whole AES blocks
// Shared by both algorithms: the AES rows pass a length of 16 and so use only the first 16 bytes,
// while the HMAC rows use all 20.
const unsigned char kKey[20] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7,
                                0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c, 0x01, 0x02, 0x03, 0x04};
// Fixed, so neither AES row includes the cost of drawing a random IV.
const unsigned char kIv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// The static initialiser runs once, on the first call. Callers fetch the handle before their timed
// loop, which keeps library start-up out of the per-packet figures.
CryptoWrap_Lib_Ctx* Library() {
  static CryptoWrap_Lib_Ctx* lib = [] {
    CryptoWrap_Lib_Ctx* l = nullptr;
    if (cryptowrap_lib_initialize(&l) != 0) std::abort();
    return l;
  }();
  return lib;
}

// Encrypts in place, so each round takes the previous round's ciphertext as its input; the length,
// and with it the work, stays the same.
void CryptoWrapAes128Cbc(benchmark::State& state) {
  std::vector<unsigned char> packet(kCipherPacket, 0xA5);
  CryptoWrap_Lib_Ctx* lib = Library();
  for (auto _ : state) {
    CryptoWrap_Symm_Cipher_Ctx* ctx = nullptr;
    unsigned produced = 0, tail = 0;
    if (cryptowrap_symm_cipher_initialize(lib, CRYPTOWRAP_SYMM_CIPHER_AES128_CBC, CRYPTOWRAP_ENCRYPT, 0, kKey, 16, kIv,
                                          16, &ctx) != 0 ||
        cryptowrap_symm_cipher_process_block(ctx, packet.data(), kCipherPacket, packet.data(), &produced) != 0 ||
        cryptowrap_symm_cipher_complete(ctx, packet.data() + produced, &tail) != 0)
      state.SkipWithError("wrapper failed");
    cryptowrap_symm_cipher_terminate(ctx);
    benchmark::DoNotOptimize(packet.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCipherPacket);
}

void EvpAes128Cbc(benchmark::State& state) {
  std::vector<unsigned char> packet(kCipherPacket, 0xA5);
  // Fetched once outside the loop, because the algorithm lookup is not per-packet work; the
  // context and key schedule are still made anew for each packet.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int produced = 0, tail = 0;
    // Padding is turned off after the init call and before any data. With it on, the final call
    // would add a 17-byte-short-of-nothing block: 16 more bytes written past the end of the
    // 1408-byte buffer.
    if (!EVP_EncryptInit_ex2(ctx, cipher, kKey, kIv, nullptr) || !EVP_CIPHER_CTX_set_padding(ctx, 0) ||
        !EVP_EncryptUpdate(ctx, packet.data(), &produced, packet.data(), kCipherPacket) ||
        !EVP_EncryptFinal_ex(ctx, packet.data() + produced, &tail))
      state.SkipWithError("EVP failed");
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(packet.data());
  }
  EVP_CIPHER_free(cipher);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCipherPacket);
}

void CryptoWrapHmacSha1(benchmark::State& state) {
  std::vector<unsigned char> packet(kPacket, 0x5A);
  unsigned char digest[20];
  CryptoWrap_Lib_Ctx* lib = Library();
  for (auto _ : state) {
    CryptoWrap_Hash_Ctx* ctx = nullptr;
    unsigned length = 0;
    if (cryptowrap_hash_initialize(lib, CRYPTOWRAP_HASH_HMAC_SHA1, kKey, 20, &ctx) != 0 ||
        cryptowrap_hash_process_block(ctx, packet.data(), kPacket) != 0 || cryptowrap_hash_complete(ctx, digest, &length) != 0)
      state.SkipWithError("wrapper failed");
    cryptowrap_hash_terminate(ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

void EvpHmacSha1(benchmark::State& state) {
  std::vector<unsigned char> packet(kPacket, 0x5A);
  unsigned char digest[20];
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digestName[] = "SHA1";
  // The parameter keeps a pointer to digestName, so that array must outlive the loop; length 0
  // means the string's length is measured, and the end entry terminates the list.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                               OSSL_PARAM_construct_end()};
  for (auto _ : state) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    size_t length = 0;
    // Passing the key on every round repeats the HMAC key set-up for each packet, as the wrapper
    // row does by initialising a new context.
    if (!EVP_MAC_init(ctx, kKey, 20, params) || !EVP_MAC_update(ctx, packet.data(), kPacket) ||
        !EVP_MAC_final(ctx, digest, &length, sizeof digest))
      state.SkipWithError("EVP failed");
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MAC_free(mac);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPacket);
}

BENCHMARK(CryptoWrapAes128Cbc);
BENCHMARK(EvpAes128Cbc);
BENCHMARK(CryptoWrapHmacSha1);
BENCHMARK(EvpHmacSha1);

}  // namespace

KV_BENCHMARK_MAIN(
    "usage: kvvcrypto_bench [benchmark flags]\n"
    "AES-128-CBC over 1408 bytes and HMAC-SHA1 over 1400 bytes, the packet engine's per-packet\n"
    "pattern, through the crypto wrapper and through OpenSSL's EVP in the same run.\n");
