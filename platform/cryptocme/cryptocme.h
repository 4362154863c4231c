// The crypto kit: library and crypto contexts, cipher, digest, MAC, random and key-exchange
// objects, symmetric and key objects, lock and thread-id callbacks and error texts, built on
// OpenSSL libcrypto. Every call returns 0 on success or one of the kit's error numbers.
#pragma once

#include <cstdint>

extern "C" {

// Error numbers.
enum {
  R_ERROR_NONE = 0,
  R_ERROR_FAILED = 10001,
  R_ERROR_ALLOC_FAILURE = 10005,
  R_ERROR_NOT_SUPPORTED = 10006,
  R_ERROR_NOT_FOUND = 10007,
  R_ERROR_BAD_DATA = 10010,
  R_ERROR_BAD_LENGTH = 10011,
  R_ERROR_BAD_KEY = 10012,
  R_ERROR_BAD_STATE = 10013,
  R_ERROR_BUFFER_TOO_SMALL = 10016,
  R_ERROR_NULL_ARG = 10017,
  R_ERROR_BAD_VALUE = 10018,
  R_ERROR_INIT_NOT_CALLED = 10077,
};

// Object classes, identifiers and sub-identifiers for R_CR_new.
enum {
  R_CR_TYPE_CIPHER = 2,
  R_CR_TYPE_DIGEST = 3,
  R_CR_TYPE_RANDOM = 4,
  R_CR_TYPE_KEY_EXCHANGE = 5,
  R_CR_TYPE_MAC = 7,
};
enum {
  R_CR_ID_DES_CBC = 31,
  R_CR_ID_DES_EDE3_CBC = 44,
  R_CR_ID_AES_128_CBC = 142,
  R_CR_ID_AES_192_CBC = 146,
  R_CR_ID_AES_256_CBC = 150,
  R_CR_ID_MD5 = 4,
  R_CR_ID_SHA1 = 64,
  R_CR_ID_HMAC_MD5 = 4097,
  R_CR_ID_HMAC_SHA1 = 4098,
  R_CR_ID_RANDOM_GLOBAL = 4108,
  R_CR_ID_DH = 28,
};
enum {
  R_CR_SUB_NONE = 0,
  R_CR_SUB_MAC_HMAC = 128,
};

// Settings for R_CR_set_info; the value points to an int.
enum { R_CR_INFO_ID_BLOCK_PADDING = 1 };

// Items for R_PKEY_set_info; the value points to an R_ITEM.
enum {
  R_PKEY_INFO_ID_DH_PRIME = 1,
  R_PKEY_INFO_ID_DH_GENERATOR = 2,
  R_PKEY_INFO_ID_DH_PRIV_KEY = 3,
};

// Library information items.
enum {
  R_LIB_INFO_VERSION = 1,
  R_LIB_INFO_DATE,
  R_LIB_INFO_FLAGS,
  R_LIB_INFO_PLATFORM,
  R_LIB_INFO_BUILD_ID,
  R_LIB_INFO_TAG,
  R_LIB_INFO_FIPS140,
};

// Lock callback modes: bit 0 set takes the lock, clear releases it.
enum { R_LOCK_LOCK = 1, R_LOCK_UNLOCK = 2 };
// The kit's locks, in index order.
enum { R_LOCK_RANDOM = 0, R_LOCK_LIBRARY = 1, R_LOCK_COUNT = 2 };

// Key flag for R_SKEY_new: the key object takes its own copy of the key bytes.
enum { R_SKEY_FLAG_COPY = 1 };

struct R_ITEM {
  unsigned int len;
  const unsigned char* data;
};

struct R_RES_LIST;
struct R_LIB_CTX;
struct R_CR_CTX;
struct R_CR;
struct R_SKEY;
struct R_PKEY_CTX;
struct R_PKEY;

using R_THREAD_ID_CB = unsigned long (*)(void);
using R_LOCK_CB = int (*)(unsigned int mode, int index);

// Library.
const R_RES_LIST* CRYPTOC_ME_default_resource_list(void);
int CRYPTOC_ME_library_new(const R_RES_LIST* resources, int flags, R_LIB_CTX** lib);
// Refused with R_ERROR_BAD_STATE while a crypto context made from it is alive.
int CRYPTOC_ME_library_free(R_LIB_CTX* lib);
// One item of library information; *text may be left null.
int CRYPTOC_ME_library_info(int item, const char** text);

// Callbacks. Both return a value greater than 0 on success. A null lock callback removes it.
// The kit calls the lock callback around its shared state, never holding two locks at once, and
// releases a lock through the callback it took it with. Installing or removing a lock callback
// waits until no lock is held through the previous one: once R_lock_set_cb has returned, the
// previous callback is not called again. The thread-id callback is asked when an error is
// recorded in an object. A null thread-id callback removes it too.
int R_lock_num(void);
int R_thread_id_set_cb(R_THREAD_ID_CB cb);
int R_lock_set_cb(R_LOCK_CB cb);

// Crypto contexts and objects.
int R_CR_CTX_new(R_LIB_CTX* lib, int flags, R_CR_CTX** ctx);
// Refused with R_ERROR_BAD_STATE while an object made from it is alive.
int R_CR_CTX_free(R_CR_CTX* ctx);
int R_CR_new(R_CR_CTX* ctx, int type, int id, int sub, R_CR** obj);
int R_CR_free(R_CR* obj);
int R_CR_set_info(R_CR* obj, int id, const void* value);

// Error texts of the last failure of an object; a text may be null or empty.
int R_CR_get_error_string(R_CR* obj, const char** text);
int R_CR_get_reason_string(R_CR* obj, const char** text);
int R_CR_get_detail_string(R_CR* obj, const char** text);
int R_CR_get_function_string(R_CR* obj, const char** text);
int R_CR_get_file(R_CR* obj, const char** text);
int R_CR_get_line(R_CR* obj, int* line);

// Random numbers: every random object draws from one generator per process, seeded from the
// operating system; seeds are mixed in on top.
int R_CR_random_seed(R_CR* obj, const unsigned char* seed, unsigned int len);
int R_CR_random_bytes(R_CR* obj, unsigned int count, unsigned char* out, unsigned int* outLen);

// Symmetric keys.
int R_SKEY_new(R_LIB_CTX* lib, int flags, const R_ITEM* key, R_SKEY** skey);
int R_SKEY_free(R_SKEY* skey);

// CBC ciphers. Update keeps the chain across calls and may work in place (out == in).
using R_CR_CIPHER_INIT_FN = int (*)(R_CR* obj, R_SKEY* key, const R_ITEM* iv);
using R_CR_CIPHER_UPDATE_FN = int (*)(R_CR* obj, const unsigned char* in, unsigned int inLen,
                                      unsigned char* out, unsigned int* outLen);
using R_CR_CIPHER_FINAL_FN = int (*)(R_CR* obj, unsigned char* out, unsigned int* outLen);
int R_CR_encrypt_init(R_CR* obj, R_SKEY* key, const R_ITEM* iv);
int R_CR_encrypt_update(R_CR* obj, const unsigned char* in, unsigned int inLen, unsigned char* out,
                        unsigned int* outLen);
int R_CR_encrypt_final(R_CR* obj, unsigned char* out, unsigned int* outLen);
int R_CR_decrypt_init(R_CR* obj, R_SKEY* key, const R_ITEM* iv);
int R_CR_decrypt_update(R_CR* obj, const unsigned char* in, unsigned int inLen, unsigned char* out,
                        unsigned int* outLen);
int R_CR_decrypt_final(R_CR* obj, unsigned char* out, unsigned int* outLen);

// Digests and HMACs. Final writes exactly the digest's size (16 or 20 bytes).
int R_CR_digest_init(R_CR* obj);
int R_CR_digest_update(R_CR* obj, const unsigned char* data, unsigned int len);
int R_CR_digest_final(R_CR* obj, unsigned char* out, unsigned int* outLen);
int R_CR_mac_init(R_CR* obj, R_SKEY* key);
int R_CR_mac_update(R_CR* obj, const unsigned char* data, unsigned int len);
int R_CR_mac_final(R_CR* obj, unsigned char* out, unsigned int* outLen);

// Diffie-Hellman. Public values and shared secrets are written at the prime's length.
int R_PKEY_CTX_new(R_LIB_CTX* lib, int flags, int type, R_PKEY_CTX** ctx);
int R_PKEY_CTX_free(R_PKEY_CTX* ctx);
int R_PKEY_new(R_PKEY_CTX* ctx, int type, R_PKEY** key);
int R_PKEY_free(R_PKEY* key);
int R_PKEY_set_info(R_PKEY* key, int id, const void* value);
int R_CR_key_exchange_init(R_CR* obj, R_PKEY* key);
// In: *outLen is the buffer's size; out: bytes written.
int R_CR_key_exchange_phase_1(R_CR* obj, unsigned char* out, unsigned int* outLen);
int R_CR_key_exchange_phase_2(R_CR* obj, const unsigned char* peer, unsigned int peerLen,
                              unsigned char* out, unsigned int* outLen);

}  // extern "C"

// Test seams of the kit; not part of the kit's interface to system code.
namespace cryptocme_test {

// The next call of the named kit operation (its function name, such as "R_CR_new"), after
// `skip` further successful calls of it, fails with `error`. An empty name clears every fault.
// Arming a name again replaces its fault. The callback setters fail by returning 0, whatever the
// error; any other function armed with error 0 fails with R_ERROR_FAILED. A failing free still
// releases what it was given (its callers never retry). R_lock_num and
// CRYPTOC_ME_default_resource_list cannot fail and take no fault.
void FailCall(const char* operation, int skip, int error);
void ClearFaults();
// Objects of any kind (library and crypto contexts, objects, keys) that are alive.
long LiveObjects();
// How often the kit has called the installed lock callback to take a lock.
long LockCallbackTakes();
// Moves the clock of the threads' context stores on (their entries expire by it).
void AdvanceCacheClock(long milliseconds);
// Keys that threads' context stores hold contexts for, all threads together.
long CachedKeys();

}  // namespace cryptocme_test
