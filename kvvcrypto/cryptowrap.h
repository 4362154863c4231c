/* kvvcrypto: the one interface through which every module reaches ciphers, digests, HMACs,
 * Diffie-Hellman and random numbers. Every call that reports a result returns 0 on success or a
 * nonzero error number; callers test results only through cryptowrap_is_error. */
#ifndef KVVCRYPTO_CRYPTOWRAP_H
#define KVVCRYPTO_CRYPTOWRAP_H

#include <stdint.h>

#if defined(KVVCRYPTO_BUILD)
#define KVVCRYPTO_API __attribute__((visibility("default")))
#else
#define KVVCRYPTO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t CryptoWrapResult;

/* Results the wrapper produces itself; any other nonzero value is the crypto kit's own. */
#define CRYPTOWRAP_ERR_FAILED 10001
#define CRYPTOWRAP_ERR_ALLOC_FAILURE 10005
#define CRYPTOWRAP_ERR_BUFFER_TOO_SMALL 10016
#define CRYPTOWRAP_ERR_NULL_ARG 10017
#define CRYPTOWRAP_ERR_BAD_VALUE 10018
#define CRYPTOWRAP_ERR_INIT_NOT_CALLED 10077

typedef enum {
  CRYPTOWRAP_SYMM_CIPHER_DES_CBC = 0,
  CRYPTOWRAP_SYMM_CIPHER_3DES_EDE_CBC = 1,
  CRYPTOWRAP_SYMM_CIPHER_AES128_CBC = 2,
  CRYPTOWRAP_SYMM_CIPHER_AES192_CBC = 3,
  CRYPTOWRAP_SYMM_CIPHER_AES256_CBC = 4
} CRYPTOWRAP_SYMM_CIPHER_TYPE;

typedef enum {
  CRYPTOWRAP_HASH_HMAC_MD5 = 0,
  CRYPTOWRAP_HASH_HMAC_SHA1 = 1,
  CRYPTOWRAP_HASH_MD5 = 2,
  CRYPTOWRAP_HASH_SHA1 = 3
} CRYPTOWRAP_HASH_TYPE;

/* Cipher direction: 0 encrypts, any other value decrypts. */
#define CRYPTOWRAP_ENCRYPT 0
#define CRYPTOWRAP_DECRYPT 1

typedef struct CryptoWrap_Lib_Ctx CryptoWrap_Lib_Ctx;
typedef struct CryptoWrap_Symm_Cipher_Ctx CryptoWrap_Symm_Cipher_Ctx;
typedef struct CryptoWrap_Hash_Ctx CryptoWrap_Hash_Ctx;
typedef struct CryptoWrap_KeyExchange_Ctx CryptoWrap_KeyExchange_Ctx;

KVVCRYPTO_API CryptoWrapResult cryptowrap_lib_initialize(CryptoWrap_Lib_Ctx** out);
KVVCRYPTO_API void cryptowrap_lib_free(CryptoWrap_Lib_Ctx* ctx);
KVVCRYPTO_API int cryptowrap_is_error(CryptoWrapResult result);

KVVCRYPTO_API CryptoWrapResult cryptowrap_random_seed(CryptoWrap_Lib_Ctx* lib, const unsigned char* seed,
                                                      unsigned int seedLen);
KVVCRYPTO_API CryptoWrapResult cryptowrap_random_generate(CryptoWrap_Lib_Ctx* lib, unsigned char* out,
                                                          unsigned int len);

KVVCRYPTO_API CryptoWrapResult cryptowrap_symm_cipher_initialize(
    CryptoWrap_Lib_Ctx* lib, CRYPTOWRAP_SYMM_CIPHER_TYPE type, int direction, int padding,
    const unsigned char* key, unsigned int keyLen, const unsigned char* iv, unsigned int ivLen,
    CryptoWrap_Symm_Cipher_Ctx** out);
KVVCRYPTO_API CryptoWrapResult cryptowrap_symm_cipher_process_block(CryptoWrap_Symm_Cipher_Ctx* ctx,
                                                                    const unsigned char* in,
                                                                    unsigned int inLen,
                                                                    unsigned char* out,
                                                                    unsigned int* outLen);
KVVCRYPTO_API CryptoWrapResult cryptowrap_symm_cipher_complete(CryptoWrap_Symm_Cipher_Ctx* ctx,
                                                               unsigned char* out,
                                                               unsigned int* outLen);
KVVCRYPTO_API void cryptowrap_symm_cipher_terminate(CryptoWrap_Symm_Cipher_Ctx* ctx);

/* The key is ignored for the unkeyed types MD5 and SHA-1. */
KVVCRYPTO_API CryptoWrapResult cryptowrap_hash_initialize(CryptoWrap_Lib_Ctx* lib, CRYPTOWRAP_HASH_TYPE type,
                                                          const unsigned char* key, unsigned int keyLen,
                                                          CryptoWrap_Hash_Ctx** out);
KVVCRYPTO_API CryptoWrapResult cryptowrap_hash_process_block(CryptoWrap_Hash_Ctx* ctx,
                                                             const unsigned char* data,
                                                             unsigned int len);
/* Writes the 16-byte (MD5, HMAC-MD5) or 20-byte (SHA-1, HMAC-SHA1) digest; *outLen is output only. */
KVVCRYPTO_API CryptoWrapResult cryptowrap_hash_complete(CryptoWrap_Hash_Ctx* ctx, unsigned char* out,
                                                        unsigned int* outLen);
KVVCRYPTO_API void cryptowrap_hash_terminate(CryptoWrap_Hash_Ctx* ctx);

/* Diffie-Hellman over unsigned big-endian numbers. *publicKeyLen and *sharedKeyLen hold the
 * buffer's size on entry and the bytes written on return (the prime's length). */
KVVCRYPTO_API CryptoWrapResult cryptowrap_key_exchange_phase1(
    CryptoWrap_Lib_Ctx* lib, const unsigned char* prime, unsigned int primeLen,
    const unsigned char* generator, unsigned int generatorLen, unsigned int privateValueLen,
    CryptoWrap_KeyExchange_Ctx** out, unsigned char* publicKey, unsigned int* publicKeyLen);
KVVCRYPTO_API CryptoWrapResult cryptowrap_key_exchange_phase2(CryptoWrap_KeyExchange_Ctx* ctx,
                                                              const unsigned char* peerPublicKey,
                                                              unsigned int peerPublicKeyLen,
                                                              unsigned char* sharedKey,
                                                              unsigned int* sharedKeyLen);
KVVCRYPTO_API void cryptowrap_key_exchange_terminate(CryptoWrap_KeyExchange_Ctx* ctx);

#ifdef __cplusplus
}
#endif

#endif /* KVVCRYPTO_CRYPTOWRAP_H */
