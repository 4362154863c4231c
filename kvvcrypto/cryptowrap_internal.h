// What the parts of kvvcrypto share inside the library: the context layouts, the callback
// installation, the diagnostic path and the allocator.
#pragma once

#include "cryptocme/cryptocme.h"
#include "kvvcrypto/cryptowrap.h"

#include <cstddef>

struct CryptoWrap_Lib_Ctx {
  R_LIB_CTX* pRSALibCtx;
  R_CR_CTX* pCryptoCtx;
};

struct CryptoWrap_Symm_Cipher_Ctx {
  CryptoWrap_Lib_Ctx* pLibCtx;
  R_CR_CIPHER_UPDATE_FN CipherUpdateFunc;
  R_CR_CIPHER_FINAL_FN CipherFinalFunc;
  R_CR* pCipherObj;
  int initialized;
};

struct CryptoWrap_Hash_Ctx {
  CryptoWrap_Lib_Ctx* pLibCtx;
  int objectClass;  // R_CR_TYPE_MAC or R_CR_TYPE_DIGEST: selects the mac or digest calls
  R_CR* pHashObj;
  int initialized;
};

struct CryptoWrap_KeyExchange_Ctx {
  CryptoWrap_Lib_Ctx* pLibCtx;
  unsigned int publicKeyLength;
  R_CR* pKeyObj;
};

// Log levels of the sink.
enum { CRYPTOWRAP_LOG_ERROR = 0, CRYPTOWRAP_LOG_WARNING = 1, CRYPTOWRAP_LOG_INFO = 2 };

// Longest message the error logger hands to the sink.
inline constexpr std::size_t kCryptoWrapMaxMessage = 1024;

CryptoWrapResult cryptowrap_set_rsa_callbacks();
void cryptowrap_clear_rsa_callbacks();
unsigned long cryptowrap_thread_id_callback();
int cryptowrap_lock_callback(unsigned int mode, int index);

CryptoWrapResult cryptowrap_get_error_details(R_CR* obj, char* pszDetails, unsigned int* puiCharacters);
void cryptowrap_log(int level, int reserved, const char* format, ...) __attribute__((format(printf, 3, 4)));
void cryptowrap_log_error(int level, int reserved, R_CR* obj, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// The terminate calls' release of their kit object: a missing object or a kit error is logged
// as "<caller>: *ERROR* <name> is NULL" or "<caller>: *ERROR* R_CR_free(<obj>) returned <n>".
void cryptowrap_free_object(const char* caller, const char* name, R_CR* obj);

// Every allocation of the library goes through here, so tests can make one fail.
void* cryptowrap_alloc(std::size_t size);
void cryptowrap_free(void* memory);

// Test seams: not exported from the shared library.
namespace cryptowrap_test {

// Receives every message of the log sink (level, text); null disconnects.
using LogHook = void (*)(int level, const char* message);
void SetLogHook(LogHook hook);
// The allocation after `skip` further successful ones fails; a negative value disarms.
void FailAllocation(int skip);
// The callback reference count and the number of locks in the lock array.
int CallbackReferences();
int LockCount();

}  // namespace cryptowrap_test
