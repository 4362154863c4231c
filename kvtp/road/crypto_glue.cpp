// The crypto library handle, the cipher and hash contexts over the crypto wrapper, the SA
// algorithm tables and the algorithm catalogue.
#include "kvtp/road/crypto_glue.h"

#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "kvvcrypto/cryptowrap.h"

// The engine's handle is the wrapper's library context.
struct CryptoLib;

namespace {

// CryptoLib is never defined here; the pointer is the wrapper's context under another type, so
// this cast is valid only for handles made by crypto_lib_initialize.
CryptoWrap_Lib_Ctx* Wrapped(CryptoLib* library) { return reinterpret_cast<CryptoWrap_Lib_Ctx*>(library); }
// Valid only for the CBC ciphers. The XOR cipher keeps its one-byte key behind the same
// cipher_context field and cipher none leaves it null, so the cipher has to be known before this
// is called.
CryptoWrap_Symm_Cipher_Ctx* WrappedCipher(CryptoLibCipherContextLocal* context) {
  return static_cast<CryptoWrap_Symm_Cipher_Ctx*>(context->cipher_context);
}
// Valid only while context->local is 0. The local checksum keeps a plain 32-bit sum behind the
// same hash_context field.
CryptoWrap_Hash_Ctx* WrappedHash(CryptoLibHashContextLocal* context) {
  return static_cast<CryptoWrap_Hash_Ctx*>(context->hash_context);
}

// Zeroes a work buffer on every way out of the function that owns it.
class Wiped {
 public:
  // Stores the pointer, not a copy. Declare it after the buffer it covers: locals are destroyed in
  // reverse order, so the wipe then runs while the buffer still exists.
  Wiped(void* buffer, std::uint32_t size) : buffer_(buffer), size_(size) {}
  ~Wiped() { os_memzero(buffer_, size_); }
  // Not copyable, so one buffer has one owner for its wipe and a copy cannot clear it early when a
  // shorter scope ends.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  void* buffer_;
  std::uint32_t size_;
};

// An SA's authentication algorithm.
struct AuthAlgorithm {
  // The number an SA carries; IPSec_map_auth_algorithm searches the table by this field.
  std::uint32_t algorithm;
  // Keyed MAC or plain digest; the same digest number leads to a different wrapper hash under each
  // mode in crypto_hash_initialize_in.
  std::uint32_t mac_mode;
  std::uint32_t digest;
  // Bytes of the digest that are kept, which may be fewer than the hash produces: HMAC-MD5-96
  // keeps 12 of 16 bytes, and 12 * 8 = 96 bits.
  std::uint32_t icv_length;
};
// Values 4 and 1002 name plain digests that do not exist: such an SA fails at its first packet.
constexpr AuthAlgorithm kAuthAlgorithms[] = {
    {2, CRYPTO_HASH_MAC, CRYPTO_DIGEST_MD5, 12},   // HMAC-MD5-96
    {3, CRYPTO_HASH_MAC, CRYPTO_DIGEST_SHA1, 12},  // HMAC-SHA1-96
    {4, CRYPTO_HASH_PLAIN, 7, 8},
    {1000, CRYPTO_HASH_PLAIN, 0, 0},  // no authentication
    {1001, CRYPTO_HASH_PLAIN, CRYPTO_DIGEST_CHECKSUM32, 4},
    {1002, CRYPTO_HASH_PLAIN, 8, 8},
};

// An SA's ESP transform (RFC 2407 numbers, and 1000 for tests).
struct EspTransform {
  // The lookup key of ESP_map_transform. Several transforms may share one cipher, as 1 and 2 both
  // do with DES-CBC.
  std::uint32_t transform;
  std::uint32_t cipher;
};
// Named because ESP_map_transform treats this transform specially: it is the one that forces the
// IV length to 0.
constexpr std::uint32_t kEspNull = 11;
constexpr EspTransform kEspTransforms[] = {
    {1, CRYPTO_CIPHER_DES_CBC},       // DES with a 64-bit IV
    {2, CRYPTO_CIPHER_DES_CBC},       // DES
    {3, CRYPTO_CIPHER_3DES_CBC},      // triple DES
    {7, CRYPTO_CIPHER_BLOWFISH},      // Blowfish: fails at the first packet
    {kEspNull, CRYPTO_CIPHER_NONE},   // NULL encryption
    {12, CRYPTO_CIPHER_AES_CBC},      // AES
    {1000, CRYPTO_CIPHER_XOR},        // XOR
};

// Cipher 0: the data passes unchanged.
std::uint32_t CipherNoneProcess(CryptoLibCipherContextLocal* context, const std::uint8_t* bytes, std::uint32_t length) {
  // The caller's own pointer goes to the writer without a copy. The writer is called even for a
  // length of 0, and its status is the result.
  return context->f_write(context->write_data, bytes, length);
}

// Cipher 1: XOR with one key byte.
constexpr std::uint32_t kXorRun = 256;

std::uint32_t CipherXorProcess(CryptoLibCipherContextLocal* context, const std::uint8_t* bytes, std::uint32_t length) {
  // cipher_context is the single key byte that CipherXorInitialize allocated. XOR undoes itself,
  // so encryption and decryption share this function and the direction is not looked at.
  const std::uint8_t key = *static_cast<const std::uint8_t*>(context->cipher_context);
  // The input is const, so the result is built in a fixed stack buffer and sent on in runs. 600
  // bytes reach the writer as 256, 256 and 88; a length of 0 never calls it.
  std::uint8_t run[kXorRun];
  Wiped wipe(run, sizeof run);
  while (length > 0) {
    const std::uint32_t n = length < kXorRun ? length : kXorRun;
    for (std::uint32_t k = 0; k < n; ++k) run[k] = static_cast<std::uint8_t>(bytes[k] ^ key);
    // A writer failure stops the loop at once. Runs written before it have already been delivered
    // and are not taken back.
    if (std::uint32_t status = context->f_write(context->write_data, run, n); status != IPSEC_SUCCESS) return status;
    bytes += n;
    length -= n;
  }
  return IPSEC_SUCCESS;
}

void CipherXorFree(CryptoLibCipherContextLocal* context) {
  // The key byte has to be cleared before os_free, because the memory may not be touched
  // afterwards.
  os_memzero(context->cipher_context, 1);
  os_free(context->cipher_context);
  context->cipher_context = nullptr;
}

std::uint32_t CipherXorInitialize(CryptoLibCipherContextLocal* context, const std::uint8_t* key,
                                  std::uint32_t key_length) {
  // Just the first key byte is used, so a longer key is accepted and its remaining bytes have no
  // effect. An empty key is refused because there would be no byte to read.
  if (key == nullptr || key_length == 0) {
    os_log_printf(OS_LOG_ERROR, 0, "cipher_xor_initialize: *ERROR* no key byte");
    return IPSEC_FAILURE;
  }
  auto* key_byte = static_cast<std::uint8_t*>(os_malloc(1));
  if (key_byte == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0, "cipher_xor_initialize: *ERROR* failed to allocate XOR CipherContext");
    return IPSEC_OUT_OF_MEMORY;
  }
  *key_byte = key[0];
  context->cipher_context = key_byte;
  // A block size of 1 lets crypto_cipher_process_to accept any length. f_complete stays null,
  // which crypto_cipher_complete takes as nothing to finish.
  context->block_size = 1;
  context->f_process_block = CipherXorProcess;
  context->f_free = CipherXorFree;
  return IPSEC_SUCCESS;
}

// Ciphers 2, 6 and 8: CBC through the wrapper, whole blocks only.
std::uint32_t CipherCbcProcess(CryptoLibCipherContextLocal* context, const std::uint8_t* bytes, std::uint32_t length) {
  const std::uint32_t block = context->block_size;
  // Still short of a block: the bytes are just collected and the writer is not called, so success
  // here does not mean that output was produced.
  if (context->held_count + length < block) {
    os_memcpy(context->held + context->held_count, bytes, length);
    context->held_count += length;
    return IPSEC_SUCCESS;
  }

  std::uint8_t out[kCryptoMaxBlock];
  Wiped wipe(out, sizeof out);
  // One block through the wrapper and on to the writer.
  const auto run = [&](const std::uint8_t* in, const char* what) -> std::uint32_t {
    // Goes in as the room in out and comes back as the number of bytes written, so it has to be
    // set again for each block.
    unsigned int produced = sizeof out;
    CryptoWrapResult result = cryptowrap_symm_cipher_process_block(WrappedCipher(context), in, block, out, &produced);
    if (cryptowrap_is_error(result)) {
      os_log_printf(OS_LOG_ERROR, 0,
                    "cipher_cbc_process_block: *ERROR* cryptowrap_symm_cipher_process_block(%s) returned %d", what,
                    result);
      return IPSEC_FAILURE;
    }
    // An unexpected count is logged but does not stop the stream; the writer gets the number of
    // bytes reported. The limit below keeps it from reading past the end of out.
    if (produced != block) {
      os_log_printf(OS_LOG_WARNING, 0,
                    "cipher_cbc_process_block: *WARNING* cryptowrap_symm_cipher_process_block() returned %u bytes for "
                    "a %u-byte block",
                    produced, block);
      if (produced > sizeof out) produced = sizeof out;
    }
    if (std::uint32_t status = context->f_write(context->write_data, out, produced); status != IPSEC_SUCCESS) {
      os_log_printf(OS_LOG_ERROR, 0, "cipher_cbc_process_block: *ERROR* f_write(%s) failed", what);
      return status;
    }
    return IPSEC_SUCCESS;
  };

  // Held bytes came first in the stream, and CBC chains each block to the one before, so they must
  // be completed and run before any block is taken from the new input. The early return above
  // guarantees that length is at least fill.
  if (context->held_count > 0) {
    const std::uint32_t fill = block - context->held_count;
    os_memcpy(context->held + context->held_count, bytes, fill);
    bytes += fill;
    length -= fill;
    // Cleared before the run, so a failing block is not left in held to be joined with later
    // input.
    context->held_count = 0;
    if (std::uint32_t status = run(context->held, "buffer"); status != IPSEC_SUCCESS) return status;
  }
  // Full blocks are read straight from the caller's buffer without passing through held.
  while (length >= block) {
    if (std::uint32_t status = run(bytes, "data_in"); status != IPSEC_SUCCESS) return status;
    bytes += block;
    length -= block;
  }
  // Fewer than block bytes remain here and held is empty, so the tail is stored from the start.
  // After an exact multiple this stores 0 bytes.
  os_memcpy(context->held, bytes, length);
  context->held_count = length;
  return IPSEC_SUCCESS;
}

// Ends the stream without padding it. Bytes still held mean that the total length was not a
// multiple of the block size, and that is an error; the caller has to supply any padding as
// ordinary data.
std::uint32_t CipherCbcComplete(CryptoLibCipherContextLocal* context) {
  if (context->held_count != 0) {
    os_log_printf(OS_LOG_ERROR, 0, "cipher_cbc_complete: *ERROR* still have %u bytes in the last block",
                  context->held_count);
    return IPSEC_TOO_LARGE;
  }
  std::uint8_t out[kCryptoMaxBlock];
  Wiped wipe(out, sizeof out);
  unsigned int produced = sizeof out;
  CryptoWrapResult result = cryptowrap_symm_cipher_complete(WrappedCipher(context), out, &produced);
  // By now every whole block has gone to the writer, so a failure or extra output from the
  // wrapper's last step is logged and the result stays success. Anything left in out is dropped
  // and wiped.
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_WARNING, 0, "cipher_cbc_complete: *WARNING* cryptowrap_symm_cipher_complete() returned %d",
                  result);
  } else if (produced != 0) {
    os_log_printf(OS_LOG_WARNING, 0,
                  "cipher_cbc_complete: *WARNING* cryptowrap_symm_cipher_complete() returned %u bytes", produced);
  }
  return IPSEC_SUCCESS;
}

void CipherCbcFree(CryptoLibCipherContextLocal* context) {
  // The wrapper's context is ended by the wrapper, not by os_free; the pointer is then cleared so
  // that it does not outlive what it named.
  cryptowrap_symm_cipher_terminate(WrappedCipher(context));
  context->cipher_context = nullptr;
}

// Checks the key length and direction first, then creates the wrapper context, and fills in the
// callbacks last. A failure at any point therefore leaves no wrapper context for the caller to
// release.
std::uint32_t CipherCbcInitialize(CryptoLibCipherContextLocal* context, CryptoLib* library, const std::uint8_t* key,
                                  std::uint32_t key_length, const std::uint8_t* iv, std::uint32_t iv_length) {
  CRYPTOWRAP_SYMM_CIPHER_TYPE type;
  switch (context->cipher) {
    case CRYPTO_CIPHER_DES_CBC:
    case CRYPTO_CIPHER_3DES_CBC: {
      // DES takes 8 key bytes, parity bits included, and triple DES takes three such keys, 24
      // bytes. A 16-byte two-key form is refused.
      const std::uint32_t wanted = context->cipher == CRYPTO_CIPHER_DES_CBC ? 8 : 24;
      if (key_length != wanted) {
        os_log_printf(OS_LOG_ERROR, 0, "cipher_cbc_initialize: *ERROR* invalid DES key length %u", key_length);
        return IPSEC_FAILURE;
      }
      type = context->cipher == CRYPTO_CIPHER_DES_CBC ? CRYPTOWRAP_SYMM_CIPHER_DES_CBC
                                                      : CRYPTOWRAP_SYMM_CIPHER_3DES_EDE_CBC;
      context->block_size = 8;
      break;
    }
    case CRYPTO_CIPHER_AES_CBC:
      // The key length alone selects the AES variant: 16, 24 or 32 bytes for 128, 192 or 256 bits.
      // The block stays 16 bytes for all three.
      if (key_length == 16) {
        type = CRYPTOWRAP_SYMM_CIPHER_AES128_CBC;
      } else if (key_length == 24) {
        type = CRYPTOWRAP_SYMM_CIPHER_AES192_CBC;
      } else if (key_length == 32) {
        type = CRYPTOWRAP_SYMM_CIPHER_AES256_CBC;
      } else {
        os_log_printf(OS_LOG_ERROR, 0, "cipher_cbc_initialize: *ERROR* invalid AES key length %u", key_length);
        return IPSEC_FAILURE;
      }
      context->block_size = 16;
      break;
    default:
      os_log_printf(OS_LOG_ERROR, 0, "cipher_cbc_initialize: *ERROR* type %d is not a valid CBC cipher",
                    static_cast<int>(context->cipher));
      return IPSEC_FAILURE;
  }
  // A mismatch is only logged. The IV goes to the wrapper with the length the caller gave, and the
  // wrapper's own result decides whether the context is made.
  if (iv_length != context->block_size)
    os_log_printf(OS_LOG_WARNING, 0, "cipher_cbc_initialize: *WARNING* block_size = %u, but iv_size= %u",
                  context->block_size, iv_length);
  // Tested here because the next selection treats everything other than CRYPTO_DECRYPT as
  // encryption; an unknown value would otherwise encrypt.
  if (context->direction != CRYPTO_ENCRYPT && context->direction != CRYPTO_DECRYPT) {
    os_log_printf(OS_LOG_ERROR, 0, "cipher_cbc_initialize: *ERROR* type %d is not a valid CBC encipher direction",
                  static_cast<int>(context->direction));
    return IPSEC_FAILURE;
  }
  CryptoWrap_Symm_Cipher_Ctx* wrapped = nullptr;
  // Holds one of the wrapper's two direction constants, not a truth value.
  const int decrypt = context->direction == CRYPTO_DECRYPT ? CRYPTOWRAP_DECRYPT : CRYPTOWRAP_ENCRYPT;
  CryptoWrapResult result =
      cryptowrap_symm_cipher_initialize(Wrapped(library), type, decrypt, 0, key, key_length, iv, iv_length, &wrapped);
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_ERROR, 0, "cipher_cbc_initialize: *ERROR* cryptowrap_symm_cipher_initialize(%d, %d) returned %d",
                  static_cast<int>(type), decrypt, result);
    return IPSEC_FAILURE;
  }
  // Stored only after the wrapper has succeeded. From here on the context owns it, and
  // CipherCbcFree gives it back.
  context->cipher_context = wrapped;
  context->f_process_block = CipherCbcProcess;
  context->f_complete = CipherCbcComplete;
  context->f_free = CipherCbcFree;
  return IPSEC_SUCCESS;
}

// Digest 1: the byte sum, 32 bits, wrapping.
std::uint32_t Checksum32Process(CryptoLibHashContextLocal* context, const std::uint8_t* bytes, std::uint32_t length) {
  // The running sum lives in the heap cell made by Checksum32Initialize, so the data may arrive in
  // any number of pieces with the same result.
  auto* sum = static_cast<std::uint32_t*>(context->hash_context);
  for (std::uint32_t k = 0; k < length; ++k) *sum += bytes[k];
  return IPSEC_SUCCESS;
}

// The sum's four bytes in memory order, least significant first.
std::uint32_t Checksum32Complete(CryptoLibHashContextLocal* context, std::uint8_t* out) {
  const std::uint32_t sum = *static_cast<const std::uint32_t*>(context->hash_context);
  // Shifting fixes the byte order whatever the host's own order is. Bytes FF and 01 sum to 0x100,
  // which is written as 00 01 00 00.
  for (std::uint32_t k = 0; k < 4; ++k) out[k] = static_cast<std::uint8_t>(sum >> (8 * k));
  return IPSEC_SUCCESS;
}

void Checksum32Free(CryptoLibHashContextLocal* context) {
  // The sum is derived from the data, so it is cleared before the memory is returned.
  os_memzero(context->hash_context, sizeof(std::uint32_t));
  os_free(context->hash_context);
  context->hash_context = nullptr;
}

std::uint32_t Checksum32Initialize(CryptoLibHashContextLocal* context) {
  auto* sum = static_cast<std::uint32_t*>(os_malloc(sizeof(std::uint32_t)));
  if (sum == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0, "hash_checksum32_initialize: *ERROR* failed to allocate checksum32 HashContext");
    return IPSEC_OUT_OF_MEMORY;
  }
  *sum = 0;
  context->hash_context = sum;
  // Replaces the default of 20 that crypto_hash_initialize_in set, so crypto_hash_complete refuses
  // a request for more than these 4 bytes.
  context->digest_length = 4;
  // Routes processing, completion and freeing to the callbacks below instead of the wrapper.
  // Without it the sum's address would be handed to the wrapper as a hash context.
  context->local = 1;
  context->f_process = Checksum32Process;
  context->f_complete = Checksum32Complete;
  context->f_free = Checksum32Free;
  return IPSEC_SUCCESS;
}

// The longest digest supported here, SHA-1's 20 bytes; MD5 gives 16 and the checksum 4.
// crypto_hash_complete relies on no digest_length being larger, so a longer hash needs this raised
// too.
constexpr std::uint32_t kHashWork = 20;

// Handed out whole by crypto_algorithm_catalogue, with the count taken from the array's size.
// Nothing here links a row to the SA tables above, so adding an algorithm to one does not add it
// to the other.
constexpr AlgorithmDescriptor kCatalogue[] = {
    {CATALOGUE_AUTHENTICATION, 0, 1, "HMAC MD5-96 RFC 2403 Compliant"},
    {CATALOGUE_AUTHENTICATION, 0, 2, "HMAC SHA1-96 RFC 2404 Compliant"},
    {CATALOGUE_AUTHENTICATION, 0, 0, "32-bit checksum - for test purposes only"},
    {CATALOGUE_ENCRYPTION, 0, 0, "CBC-DES RFC 2405 Compliant"},
    {CATALOGUE_ENCRYPTION, 0, 1, "CBC-Triple-DES RFC 2405 Compliant"},
    {CATALOGUE_ENCRYPTION, 0, 4, "AES Rijndael Algorithm 128-bit, 192-bit, 256-bit key lenghts"},
    {CATALOGUE_ENCRYPTION, 0, 2, "XOR encryption - for test purposes only"},
    {CATALOGUE_COMPRESSION, 2, 0, "Deflate IPComp Algorithm"},
    {CATALOGUE_COMPRESSION, 3, 1, "LZS IPComp Algorithm"},
    {CATALOGUE_FIXUP, 0, 6, "Fixup UDP and TCP inbound checksums to support some NAT devices"},
    {CATALOGUE_FIXUP, 0, 7, "Maps UDP Packets from one port to another. Helpful to get around W2K built-in IKE"},
    {CATALOGUE_FIXUP, 0, 9, "Encapsulate ESP packets in UDP packets for NAT traversal."},
};

}  // namespace

// The handle is stored only on success; after a failure *library keeps its earlier value. A
// successful handle is given back through crypto_lib_free.
std::uint32_t crypto_lib_initialize(CryptoLib** library) {
  CryptoWrap_Lib_Ctx* context = nullptr;
  CryptoWrapResult result = cryptowrap_lib_initialize(&context);
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_lib_initialize: *ERROR* cryptowrap_lib_initialize() returned %d", result);
    return IPSEC_FAILURE;
  }
  *library = reinterpret_cast<CryptoLib*>(context);
  return IPSEC_SUCCESS;
}

void crypto_lib_free(CryptoLib* library) { cryptowrap_lib_free(Wrapped(library)); }

// Stirs the caller's bytes into the generator of this library context, the one
// crypto_lib_random_generate_data draws from.
std::uint32_t crypto_lib_random_seed(CryptoLib* library, const std::uint8_t* bytes, std::uint32_t length) {
  CryptoWrapResult result = cryptowrap_random_seed(Wrapped(library), bytes, length);
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_lib_random_seed: *ERROR* cryptowrap_random_seed() returned %d", result);
    return IPSEC_FAILURE;
  }
  return IPSEC_SUCCESS;
}

// The caller must check the result before using bytes: on failure nothing here clears or fills the
// buffer.
std::uint32_t crypto_lib_random_generate_data(CryptoLib* library, std::uint8_t* bytes, std::uint32_t length) {
  CryptoWrapResult result = cryptowrap_random_generate(Wrapped(library), bytes, length);
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_lib_random_generate_data: *ERROR* cryptowrap_random_generate() returned %d",
                  result);
    return IPSEC_FAILURE;
  }
  return IPSEC_SUCCESS;
}

// Sets up a cipher in storage the caller provides. The chosen cipher installs its callbacks, and a
// callback left null means that step has nothing to do. For a cipher without key or IV those
// arguments are not read.
std::uint32_t crypto_cipher_initialize_in(CryptoLibCipherContextLocal* made, CryptoLib* library, std::uint32_t cipher,
                                          std::uint32_t direction, CryptoWriteFn writer, void* writer_data,
                                          const std::uint8_t* key, std::uint32_t key_length, const std::uint8_t* iv,
                                          std::uint32_t iv_length) {
  // The storage may hold anything on entry. Null callbacks, a null cipher_context and held_count 0
  // are what the later functions rely on.
  os_memzero(made, sizeof *made);
  // Tells crypto_cipher_free to leave the storage itself alone; crypto_cipher_initialize resets
  // this for contexts it allocated.
  made->in_place = 1;
  made->f_write = writer;
  made->write_data = writer_data;
  made->direction = direction;
  made->cipher = cipher;
  // The default for ciphers without blocks; it also keeps the remainder in
  // crypto_cipher_process_to from dividing by zero.
  made->block_size = 1;

  std::uint32_t status = IPSEC_SUCCESS;
  // Numbers beyond the last known cipher fail as unrecognized, while known numbers without an
  // implementation, such as Blowfish, reach the last branch and return IPSEC_UNSUPPORTED.
  if (cipher > CRYPTO_CIPHER_AES_CBC) {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_cipher_initialize: *ERROR* cipher %d is not recognized",
                  static_cast<int>(cipher));
    status = IPSEC_FAILURE;
  } else if (cipher == CRYPTO_CIPHER_NONE) {
    made->f_process_block = CipherNoneProcess;
  } else if (cipher == CRYPTO_CIPHER_XOR) {
    status = CipherXorInitialize(made, key, key_length);
    if (status != IPSEC_SUCCESS)
      os_log_printf(OS_LOG_ERROR, 0, "crypto_cipher_initialize: *ERROR* cipher_xor_initialize() failed");
  } else if (cipher == CRYPTO_CIPHER_DES_CBC || cipher == CRYPTO_CIPHER_3DES_CBC || cipher == CRYPTO_CIPHER_AES_CBC) {
    status = CipherCbcInitialize(made, library, key, key_length, iv, iv_length);
    if (status != IPSEC_SUCCESS)
      os_log_printf(OS_LOG_ERROR, 0, "crypto_cipher_initialize: *ERROR* cipher_cbc_initialize() failed");
  } else {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_cipher_initialize: *ERROR* cipher %d is not supported",
                  static_cast<int>(cipher));
    status = IPSEC_UNSUPPORTED;
  }
  // The initializers store cipher_context only once nothing can fail any more, so clearing loses
  // no resource. A failed context is simply dropped: crypto_cipher_free is for contexts that were
  // initialized, since it reads in_place 0 as heap storage.
  if (status != IPSEC_SUCCESS) os_memzero(made, sizeof *made);
  return status;
}

// The heap form of crypto_cipher_initialize_in. *context is written only on success, and the
// caller then owns the result until crypto_cipher_free.
std::uint32_t crypto_cipher_initialize(CryptoLibCipherContextLocal** context, CryptoLib* library,
                                       std::uint32_t cipher, std::uint32_t direction, CryptoWriteFn writer,
                                       void* writer_data, const std::uint8_t* key, std::uint32_t key_length,
                                       const std::uint8_t* iv, std::uint32_t iv_length) {
  auto* made = static_cast<CryptoLibCipherContextLocal*>(os_malloc(sizeof(CryptoLibCipherContextLocal)));
  if (made == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0,
                  "crypto_cipher_initialize: *ERROR* failed to allocate CryptoLibCipherContextLocal instance");
    return IPSEC_OUT_OF_MEMORY;
  }
  std::uint32_t status =
      crypto_cipher_initialize_in(made, library, cipher, direction, writer, writer_data, key, key_length, iv, iv_length);
  if (status != IPSEC_SUCCESS) {
    os_free(made);
    return status;
  }
  // The shared setup marked the storage as the caller's. This turns it into heap storage; without
  // it crypto_cipher_free would never release the allocation.
  made->in_place = 0;
  *context = made;
  return IPSEC_SUCCESS;
}

// The streaming way in: results go to the writer given at initialization, and a CBC cipher may
// hold back the last bytes until more arrive. Follow the last piece with crypto_cipher_complete,
// which detects an unfinished block.
std::uint32_t crypto_cipher_process_block(CryptoLibCipherContextLocal* context, const std::uint8_t* bytes,
                                          std::uint32_t length) {
  if (context->f_process_block == nullptr) return IPSEC_SUCCESS;
  std::uint32_t status = context->f_process_block(context, bytes, length);
  if (status != IPSEC_SUCCESS)
    os_log_printf(OS_LOG_ERROR, 0, "crypto_cipher_process_block: *ERROR* f_process_block() returned %d",
                  static_cast<int>(status));
  return status;
}

// The direct way: output goes to out and the writer is not used. It works on the same cipher
// context as the streaming way, so CBC chaining continues from one call to the next. out needs
// room for length bytes and may be the same buffer as in.
std::uint32_t crypto_cipher_process_to(CryptoLibCipherContextLocal* context, const std::uint8_t* in,
                                       std::uint8_t* out, std::uint32_t length) {
  // Held bytes from the streaming way belong before this input and have no place in out, so they
  // are refused along with partial blocks. With 16-byte blocks 48 bytes pass and 50 fail; cipher
  // none and XOR have a block of 1 and take any length.
  if (context->held_count != 0 || length % context->block_size != 0) {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_cipher_process_in_place: *ERROR* %u bytes are not whole blocks of %u",
                  length + context->held_count, context->block_size);
    return IPSEC_TOO_LARGE;
  }
  if (length == 0) return IPSEC_SUCCESS;
  switch (context->cipher) {
    case CRYPTO_CIPHER_NONE:
      // In place there is nothing to move, and a memory copy onto itself is avoided.
      if (in != out) os_memcpy(out, in, length);
      return IPSEC_SUCCESS;
    case CRYPTO_CIPHER_XOR: {
      const std::uint8_t key = *static_cast<const std::uint8_t*>(context->cipher_context);
      for (std::uint32_t k = 0; k < length; ++k) out[k] = static_cast<std::uint8_t>(in[k] ^ key);
      return IPSEC_SUCCESS;
    }
    default:
      break;
  }
  // All blocks go to the wrapper in one call, unlike the block-by-block streaming way. This gives
  // it the room in out and comes back as the count written.
  unsigned int produced = length;
  CryptoWrapResult result = cryptowrap_symm_cipher_process_block(WrappedCipher(context), in, length, out, &produced);
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_ERROR, 0,
                  "crypto_cipher_process_in_place: *ERROR* cryptowrap_symm_cipher_process_block() returned %d", result);
    return IPSEC_FAILURE;
  }
  // Stricter than the streaming way, which passes on the reported count: this caller has no other
  // way to learn the count and takes all length bytes as valid, so a difference is a failure.
  if (produced != length) {
    os_log_printf(OS_LOG_ERROR, 0,
                  "crypto_cipher_process_in_place: *ERROR* cryptowrap_symm_cipher_process_block() returned %u bytes "
                  "for %u",
                  produced, length);
    return IPSEC_FAILURE;
  }
  return IPSEC_SUCCESS;
}

std::uint32_t crypto_cipher_process_in_place(CryptoLibCipherContextLocal* context, std::uint8_t* bytes,
                                             std::uint32_t length) {
  return crypto_cipher_process_to(context, bytes, bytes, length);
}

// Cipher none and XOR install no completion and succeed at once; for CBC this is where leftover
// bytes are reported.
std::uint32_t crypto_cipher_complete(CryptoLibCipherContextLocal* context) {
  if (context->f_complete == nullptr) return IPSEC_SUCCESS;
  std::uint32_t status = context->f_complete(context);
  if (status != IPSEC_SUCCESS)
    os_log_printf(OS_LOG_ERROR, 0, "crypto_cipher_complete: *ERROR* f_complete() returned %d", static_cast<int>(status));
  return status;
}

// Accepts null. The cipher's own state goes first because its callback still needs the context,
// then the held input bytes are wiped, and the storage is released only if
// crypto_cipher_initialize allocated it.
void crypto_cipher_free(CryptoLibCipherContextLocal* context) {
  if (context == nullptr) return;
  if (context->f_free != nullptr) context->f_free(context);
  os_memzero(context->held, sizeof context->held);
  if (context->in_place == 0) os_free(context);
}

// Either creates a wrapper hash or installs the local checksum in storage the caller provides. The
// branches only choose a wrapper type, so the wrapper is called in one place below.
std::uint32_t crypto_hash_initialize_in(CryptoLibHashContextLocal* made, CryptoLib* library, std::uint32_t mode,
                                        std::uint32_t digest, const std::uint8_t* key, std::uint32_t key_length) {
  os_memzero(made, sizeof *made);
  made->in_place = 1;
  // A preliminary value: 16 for MD5 and 20 otherwise. It is right for SHA-1, and the checksum
  // replaces it with 4.
  made->digest_length = digest == CRYPTO_DIGEST_MD5 ? 16 : 20;

  std::uint32_t status = IPSEC_SUCCESS;
  // Stays -1 for the local checksum and for every failure, which is how the wrapper step below
  // knows to do nothing.
  int wrapper_type = -1;
  if (mode == CRYPTO_HASH_MAC) {
    if (digest > 8) {
      os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_initialize: *ERROR* MAC %d is not recognized", static_cast<int>(digest));
      status = IPSEC_FAILURE;
    } else if (digest == CRYPTO_DIGEST_MD5 || digest == CRYPTO_DIGEST_SHA1) {
      // The same digest numbers serve both modes; here they select the keyed HMAC variants, and in
      // the plain branch the bare hashes.
      wrapper_type = digest == CRYPTO_DIGEST_MD5 ? CRYPTOWRAP_HASH_HMAC_MD5 : CRYPTOWRAP_HASH_HMAC_SHA1;
    } else {
      os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_initialize: *ERROR* hash_type %d is not a valid MAC hash",
                    static_cast<int>(digest));
      status = IPSEC_FAILURE;
    }
  } else if (mode == CRYPTO_HASH_PLAIN) {
    if (digest > 8) {
      os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_initialize: *ERROR* digest %d is not recognized",
                    static_cast<int>(digest));
      status = IPSEC_FAILURE;
    } else if (digest == CRYPTO_DIGEST_CHECKSUM32) {
      status = Checksum32Initialize(made);
      if (status != IPSEC_SUCCESS)
        os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_initialize: *ERROR* hash_checksum32_initialize() failed");
    } else if (digest == CRYPTO_DIGEST_MD5 || digest == CRYPTO_DIGEST_SHA1) {
      wrapper_type = digest == CRYPTO_DIGEST_MD5 ? CRYPTOWRAP_HASH_MD5 : CRYPTOWRAP_HASH_SHA1;
    } else {
      // The digests 7 and 8 from the SA table end here: within the known range, but with nothing
      // behind them.
      os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_initialize: *ERROR* digest %d is not supported",
                    static_cast<int>(digest));
      status = IPSEC_UNSUPPORTED;
    }
  } else {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_initialize: *ERROR* mode_type %d is not recognized",
                  static_cast<int>(mode));
    status = IPSEC_FAILURE;
  }

  if (status == IPSEC_SUCCESS && wrapper_type >= 0) {
    CryptoWrap_Hash_Ctx* wrapped = nullptr;
    // The key is passed on for plain hashes as well, exactly as the caller gave it.
    CryptoWrapResult result = cryptowrap_hash_initialize(
        Wrapped(library), static_cast<CRYPTOWRAP_HASH_TYPE>(wrapper_type), key, key_length, &wrapped);
    if (cryptowrap_is_error(result)) {
      os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_initialize: *ERROR* cryptowrap_hash_initialize(%d) returned %d",
                    wrapper_type, result);
      status = IPSEC_FAILURE;
    } else {
      made->hash_context = wrapped;
    }
  }
  // On failure no hash object is held: the wrapper's is stored only on success, and a failed
  // checksum allocation stores nothing. The caller drops the context and does not call
  // crypto_hash_free on it.
  if (status != IPSEC_SUCCESS) os_memzero(made, sizeof *made);
  return status;
}

std::uint32_t crypto_hash_initialize(CryptoLibHashContextLocal** context, CryptoLib* library, std::uint32_t mode,
                                     std::uint32_t digest, const std::uint8_t* key, std::uint32_t key_length) {
  auto* made = static_cast<CryptoLibHashContextLocal*>(os_malloc(sizeof(CryptoLibHashContextLocal)));
  if (made == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0,
                  "crypto_hash_initialize: *ERROR* failed to allocate CryptoLibHashContextLocal instance");
    return IPSEC_OUT_OF_MEMORY;
  }
  std::uint32_t status = crypto_hash_initialize_in(made, library, mode, digest, key, key_length);
  if (status != IPSEC_SUCCESS) {
    os_free(made);
    return status;
  }
  // Marks the storage as heap memory for crypto_hash_free, undoing the mark set by the shared
  // setup.
  made->in_place = 0;
  *context = made;
  return IPSEC_SUCCESS;
}

// May be called any number of times before crypto_hash_complete. The local flag, not the digest
// number, decides whether the callback or the wrapper receives the bytes.
std::uint32_t crypto_hash_process_block(CryptoLibHashContextLocal* context, const std::uint8_t* bytes,
                                        std::uint32_t length) {
  if (context->local != 0) {
    std::uint32_t status = context->f_process(context, bytes, length);
    if (status != IPSEC_SUCCESS)
      os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_process_block: *ERROR* local hash's f_process() returned %d",
                    static_cast<int>(status));
    return status;
  }
  CryptoWrapResult result = cryptowrap_hash_process_block(WrappedHash(context), bytes, length);
  if (cryptowrap_is_error(result)) {
    os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_process_block: *ERROR* cryptowrap_hash_process_block() returned %d",
                  result);
    return IPSEC_FAILURE;
  }
  return IPSEC_SUCCESS;
}

// Writes the first length bytes of the digest, which is how a shortened ICV is made: asking an
// HMAC-SHA1 context for 12 bytes gives the leading 12 of its 20. The context still has to be
// released with crypto_hash_free.
std::uint32_t crypto_hash_complete(CryptoLibHashContextLocal* context, std::uint8_t* out, std::uint32_t length) {
  // Checked before anything is finished, so a request that is too long leaves the hash state as it
  // was. It also bounds the final copy, because digest_length is at most kHashWork.
  if (length > context->digest_length) {
    os_log_printf(OS_LOG_ERROR, 0,
                  "crypto_hash_complete: *ERROR* requested %u bytes from a hash that only generates %u bytes", length,
                  context->digest_length);
    return IPSEC_TOO_LARGE;
  }
  // The full digest is produced here first, as out may have room for only length bytes. The part
  // that is cut off is wiped with the rest on every return.
  std::uint8_t work[kHashWork] = {};
  Wiped wipe(work, sizeof work);
  if (context->local != 0) {
    std::uint32_t status = context->f_complete(context, work);
    if (status != IPSEC_SUCCESS) {
      os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_complete: *ERROR* local hash's f_complete() returned %d",
                    static_cast<int>(status));
      return status;
    }
  } else {
    unsigned int produced = sizeof work;
    CryptoWrapResult result = cryptowrap_hash_complete(WrappedHash(context), work, &produced);
    if (cryptowrap_is_error(result)) {
      os_log_printf(OS_LOG_ERROR, 0, "crypto_hash_complete: *ERROR* cryptowrap_hash_complete() returned %d", result);
      return IPSEC_FAILURE;
    }
    // A shortened digest is logged but allowed, since 96-bit ICVs depend on it.
    if (produced != length)
      os_log_printf(OS_LOG_WARNING, 0,
                    "crypto_hash_complete: *WARNING* only requested %u bytes from a hash that generated %u bytes",
                    length, produced);
  }
  os_memcpy(out, work, length);
  return IPSEC_SUCCESS;
}

// Accepts null. A local hash releases its own heap cell and a wrapper hash is ended by the
// wrapper; only then may the context that points to them be freed.
void crypto_hash_free(CryptoLibHashContextLocal* context) {
  if (context == nullptr) return;
  if (context->local != 0) {
    if (context->f_free != nullptr) context->f_free(context);
  } else if (context->hash_context != nullptr) {
    cryptowrap_hash_terminate(WrappedHash(context));
  }
  if (context->in_place == 0) os_free(context);
}

// The three outputs are written together on a match and left untouched for an unknown algorithm.
// Algorithm 3, for example, gives an ICV of 12 bytes, MAC mode and SHA-1.
std::uint32_t IPSec_map_auth_algorithm(std::uint32_t algorithm, std::uint32_t* icv_length, std::uint32_t* mac_mode,
                                       std::uint32_t* digest) {
  for (const AuthAlgorithm& row : kAuthAlgorithms) {
    if (row.algorithm != algorithm) continue;
    *icv_length = row.icv_length;
    *mac_mode = row.mac_mode;
    *digest = row.digest;
    return IPSEC_SUCCESS;
  }
  return IPSEC_UNSUPPORTED;
}

// *iv_length is both input and output: the caller sets it beforehand, and only NULL encryption
// changes it. For transform 12 an IV length of 16 stays 16, while transform 11 turns it into 0.
std::uint32_t ESP_map_transform(std::uint32_t transform, std::uint32_t* iv_length, std::uint32_t* cipher) {
  for (const EspTransform& row : kEspTransforms) {
    if (row.transform != transform) continue;
    *cipher = row.cipher;
    // NULL encryption has no IV in the packet, so a length left over from the SA would shift where
    // the payload is taken to begin.
    if (transform == kEspNull) *iv_length = 0;
    return IPSEC_SUCCESS;
  }
  // Neither output has been changed when this is reached.
  return IPSEC_UNSUPPORTED;
}

const AlgorithmDescriptor* crypto_algorithm_catalogue(std::uint32_t* count) {
  *count = static_cast<std::uint32_t>(sizeof kCatalogue / sizeof kCatalogue[0]);
  // Points to constant static data: it stays valid for the life of the program and is not to be
  // freed.
  return kCatalogue;
}
