// The crypto glue of the engine: one crypto library handle per engine context over the crypto
// wrapper, streaming cipher and hash contexts, the tables that map an SA's ESP transform and
// authentication algorithm onto the glue's cipher and digest numbers, and the algorithm catalogue
// the engine reports as its capabilities. A cipher or hash context belongs to one packet and one
// thread; the library handle is shared by every packet of an engine context.
#pragma once

#include <cstdint>

struct CryptoLib;

// 0, or 0xE0000001 when the wrapper fails (logged).
std::uint32_t crypto_lib_initialize(CryptoLib** library);
void crypto_lib_free(CryptoLib* library);
std::uint32_t crypto_lib_random_seed(CryptoLib* library, const std::uint8_t* bytes, std::uint32_t length);
std::uint32_t crypto_lib_random_generate_data(CryptoLib* library, std::uint8_t* bytes, std::uint32_t length);

// Glue cipher numbers.
inline constexpr std::uint32_t CRYPTO_CIPHER_NONE = 0;
inline constexpr std::uint32_t CRYPTO_CIPHER_XOR = 1;  // for tests
inline constexpr std::uint32_t CRYPTO_CIPHER_DES_CBC = 2;
inline constexpr std::uint32_t CRYPTO_CIPHER_BLOWFISH = 4;  // not supported
inline constexpr std::uint32_t CRYPTO_CIPHER_3DES_CBC = 6;
inline constexpr std::uint32_t CRYPTO_CIPHER_AES_CBC = 8;

// Cipher directions.
inline constexpr std::uint32_t CRYPTO_ENCRYPT = 0;
inline constexpr std::uint32_t CRYPTO_DECRYPT = 1;

// Glue digest numbers, and the hash modes.
inline constexpr std::uint32_t CRYPTO_DIGEST_CHECKSUM32 = 1;  // for tests; plain only
inline constexpr std::uint32_t CRYPTO_DIGEST_MD5 = 2;
inline constexpr std::uint32_t CRYPTO_DIGEST_SHA1 = 3;
inline constexpr std::uint32_t CRYPTO_HASH_PLAIN = 0;
inline constexpr std::uint32_t CRYPTO_HASH_MAC = 1;

// Receives the cipher's output, run by run, in order; a nonzero status stops the cipher.
using CryptoWriteFn = std::uint32_t (*)(void* data, const std::uint8_t* bytes, std::uint32_t length);

inline constexpr std::uint32_t kCryptoMaxBlock = 16;

struct CryptoLibCipherContextLocal;
using CryptoCipherProcessFn = std::uint32_t (*)(CryptoLibCipherContextLocal* context, const std::uint8_t* bytes,
                                                std::uint32_t length);
using CryptoCipherCompleteFn = std::uint32_t (*)(CryptoLibCipherContextLocal* context);
using CryptoCipherFreeFn = void (*)(CryptoLibCipherContextLocal* context);

// One packet's cipher in one direction, owned by the caller until crypto_cipher_free.
struct CryptoLibCipherContextLocal {
  CryptoWriteFn f_write;
  void* write_data;
  std::uint8_t held[kCryptoMaxBlock];  // a partial block between calls
  std::uint32_t held_count;
  std::uint32_t direction;
  std::uint32_t cipher;
  std::uint32_t block_size;
  void* cipher_context;  // the wrapper's cipher context, or the one-byte XOR key
  CryptoCipherProcessFn f_process_block;
  CryptoCipherCompleteFn f_complete;
  CryptoCipherFreeFn f_free;
  std::uint32_t in_place;  // 1 in the caller's storage, which crypto_cipher_free leaves to the caller
};

struct CryptoLibHashContextLocal;
using CryptoHashProcessFn = std::uint32_t (*)(CryptoLibHashContextLocal* context, const std::uint8_t* bytes,
                                              std::uint32_t length);
using CryptoHashCompleteFn = std::uint32_t (*)(CryptoLibHashContextLocal* context, std::uint8_t* out);
using CryptoHashFreeFn = void (*)(CryptoLibHashContextLocal* context);

// One packet's digest or MAC.
struct CryptoLibHashContextLocal {
  void* hash_context;  // the wrapper's hash context, or the local checksum's state
  std::uint32_t digest_length;  // 4, 16 or 20
  std::uint32_t local;  // 1 for a hash of the glue's own
  CryptoHashProcessFn f_process;
  CryptoHashCompleteFn f_complete;
  CryptoHashFreeFn f_free;
  std::uint32_t in_place;  // 1 in the caller's storage, which crypto_hash_free leaves to the caller
};

// 0; 0xE0000003 without memory; 0xE0000008 for a cipher that is not supported (3, 4, 5, 7);
// 0xE0000001 for an unknown cipher, a bad key length or direction, or a wrapper failure. On
// failure nothing is left allocated. The IV is used only by the CBC ciphers.
std::uint32_t crypto_cipher_initialize(CryptoLibCipherContextLocal** context, CryptoLib* library,
                                       std::uint32_t cipher, std::uint32_t direction, CryptoWriteFn writer,
                                       void* writer_data, const std::uint8_t* key, std::uint32_t key_length,
                                       const std::uint8_t* iv, std::uint32_t iv_length);
// The same in the caller's storage (a packet's own, so the road allocates no record per packet);
// on failure the storage holds nothing to free. crypto_cipher_free ends it without freeing it.
std::uint32_t crypto_cipher_initialize_in(CryptoLibCipherContextLocal* storage, CryptoLib* library,
                                          std::uint32_t cipher, std::uint32_t direction, CryptoWriteFn writer,
                                          void* writer_data, const std::uint8_t* key, std::uint32_t key_length,
                                          const std::uint8_t* iv, std::uint32_t iv_length);
// Feeds bytes; whole blocks go to the writer, a partial block is held for the next call.
std::uint32_t crypto_cipher_process_block(CryptoLibCipherContextLocal* context, const std::uint8_t* bytes,
                                          std::uint32_t length);
// Runs whole blocks in place in one pass, without the writer: the bytes become the cipher's output.
// 0xE0000006 when the length is not a multiple of the block or a partial block is held; the
// stream may go on with either call after it.
std::uint32_t crypto_cipher_process_in_place(CryptoLibCipherContextLocal* context, std::uint8_t* bytes,
                                             std::uint32_t length);
// The same from `in` into `out`, which are the same bytes or do not overlap at all.
std::uint32_t crypto_cipher_process_to(CryptoLibCipherContextLocal* context, const std::uint8_t* in,
                                       std::uint8_t* out, std::uint32_t length);
// 0, or 0xE0000006 when a partial block is still held.
std::uint32_t crypto_cipher_complete(CryptoLibCipherContextLocal* context);
void crypto_cipher_free(CryptoLibCipherContextLocal* context);

// mode 0 plain digest, 1 MAC with the key. 0; 0xE0000003 without memory; 0xE0000008 for a plain
// digest that is not supported; 0xE0000001 otherwise.
std::uint32_t crypto_hash_initialize(CryptoLibHashContextLocal** context, CryptoLib* library, std::uint32_t mode,
                                     std::uint32_t digest, const std::uint8_t* key, std::uint32_t key_length);
// The same in the caller's storage; crypto_hash_free ends it without freeing it.
std::uint32_t crypto_hash_initialize_in(CryptoLibHashContextLocal* storage, CryptoLib* library, std::uint32_t mode,
                                        std::uint32_t digest, const std::uint8_t* key, std::uint32_t key_length);
std::uint32_t crypto_hash_process_block(CryptoLibHashContextLocal* context, const std::uint8_t* bytes,
                                        std::uint32_t length);
// Writes the first `length` bytes of the digest (HMAC-96 is the first 12); 0xE0000006 when the
// digest is shorter than that.
std::uint32_t crypto_hash_complete(CryptoLibHashContextLocal* context, std::uint8_t* out, std::uint32_t length);
void crypto_hash_free(CryptoLibHashContextLocal* context);

// An SA's authentication algorithm: ICV length, MAC mode and glue digest; 0 or 0xE0000008.
std::uint32_t IPSec_map_auth_algorithm(std::uint32_t algorithm, std::uint32_t* icv_length, std::uint32_t* mac_mode,
                                       std::uint32_t* digest);
// An SA's ESP transform: the glue cipher, and the IV length (set to 0 for NULL encryption, else
// left as the SA's own); 0 or 0xE0000008.
std::uint32_t ESP_map_transform(std::uint32_t transform, std::uint32_t* iv_length, std::uint32_t* cipher);

// Algorithm classes of the catalogue.
inline constexpr std::uint32_t CATALOGUE_COMPRESSION = 1;
inline constexpr std::uint32_t CATALOGUE_ENCRYPTION = 2;
inline constexpr std::uint32_t CATALOGUE_AUTHENTICATION = 3;
inline constexpr std::uint32_t CATALOGUE_FIXUP = 4;

struct AlgorithmDescriptor {
  std::uint32_t algorithm_class;
  std::uint32_t transform;
  std::uint32_t identifier;
  const char* name;
};

// The twelve descriptors, in the order they are reported.
const AlgorithmDescriptor* crypto_algorithm_catalogue(std::uint32_t* count);
