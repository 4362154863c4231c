// Library context, the reference-counted installation of the kit's lock and thread-id callbacks,
// and the library's process attach and detach.
#include "kvvcrypto/cryptowrap_internal.h"

#include "coredll/coredll.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Library-wide state, guarded by g_libraryLock.
CRITICAL_SECTION g_libraryLock;
int g_callbackReferences = 0;
int g_lockCount = 0;
CRITICAL_SECTION* g_lockArray = nullptr;

std::atomic<int> g_failAllocationAfter{-1};

struct LibraryLockGuard {
  LibraryLockGuard() { EnterCriticalSection(&g_libraryLock); }
  ~LibraryLockGuard() { LeaveCriticalSection(&g_libraryLock); }
  LibraryLockGuard(const LibraryLockGuard&) = delete;
  LibraryLockGuard& operator=(const LibraryLockGuard&) = delete;
};

// Deletes the first `count` sections of the lock array and frees it.
void DestroyLockArray(int count) {
  for (int i = 0; i < count; ++i) DeleteCriticalSection(&g_lockArray[i]);
  cryptowrap_free(g_lockArray);
  g_lockArray = nullptr;
  g_lockCount = 0;
}

void LogLibraryInfo() {
  static const struct {
    int item;
    const char* name;
  } kInfo[] = {
      {R_LIB_INFO_VERSION, "Version"}, {R_LIB_INFO_DATE, "Date"},       {R_LIB_INFO_FLAGS, "Flags"},
      {R_LIB_INFO_PLATFORM, "Platform"}, {R_LIB_INFO_BUILD_ID, "BuildID"}, {R_LIB_INFO_TAG, "Tag"},
      {R_LIB_INFO_FIPS140, "FIPS140"},
  };
  for (const auto& info : kInfo) {
    const char* text = nullptr;
    if (CRYPTOC_ME_library_info(info.item, &text) != 0 || text == nullptr) text = "";
    cryptowrap_log(CRYPTOWRAP_LOG_INFO, 0, "cryptowrap_lib_initialize: %s = %s", info.name, text);
  }
}

}  // namespace

extern "C" BOOL DllMain(HINSTANCE instance, DWORD reason, void* /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    InitializeCriticalSection(&g_libraryLock);
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH) {
    DeleteCriticalSection(&g_libraryLock);
  }
  return TRUE;
}

// The loader's notifications: attach when the library is loaded, detach when it is unloaded.
__attribute__((constructor)) static void CryptoWrapProcessAttach() {
  DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}
__attribute__((destructor)) static void CryptoWrapProcessDetach() {
  DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}

void* cryptowrap_alloc(std::size_t size) {
  int after = g_failAllocationAfter.load(std::memory_order_relaxed);
  if (after >= 0) {
    // Armed: count down, and fail the allocation that finds the count at zero.
    while (after >= 0 && !g_failAllocationAfter.compare_exchange_weak(after, after - 1)) {
    }
    if (after == 0) return nullptr;
  }
  // Zeroed, through the C++ allocator (which a test program may replace to look at freed blocks).
  void* memory = ::operator new(size == 0 ? 1 : size, std::nothrow);
  if (memory != nullptr) std::memset(memory, 0, size == 0 ? 1 : size);
  return memory;
}

void cryptowrap_free(void* memory) { ::operator delete(memory); }

unsigned long cryptowrap_thread_id_callback() { return GetCurrentThreadId(); }

int cryptowrap_lock_callback(unsigned int mode, int index) {
  // Only the kit calls this, with an index below the count it asked for.
  if (index < 0 || index >= g_lockCount) return 0;
  if (mode & 1u)
    EnterCriticalSection(&g_lockArray[index]);
  else
    LeaveCriticalSection(&g_lockArray[index]);
  return 1;
}

CryptoWrapResult cryptowrap_set_rsa_callbacks() {
  LibraryLockGuard guard;
  if (g_callbackReferences++ != 0) return 0;

  CryptoWrapResult result = 0;
  const int count = R_lock_num();
  // An array kept because the kit refused to let go of the lock callback is still in use: the
  // installation takes it over rather than leaking it.
  const bool kept = g_lockArray != nullptr;
  int initialized = kept ? g_lockCount : 0;
  if (!kept)
    g_lockArray = static_cast<CRITICAL_SECTION*>(
        cryptowrap_alloc(sizeof(CRITICAL_SECTION) * static_cast<std::size_t>(count > 0 ? count : 0)));
  if (g_lockArray == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "cryptowrap_set_rsa_callbacks: *ERROR* could not allocate array of %d locks", count);
    result = CRYPTOWRAP_ERR_ALLOC_FAILURE;
  } else {
    for (; initialized < count; ++initialized) InitializeCriticalSection(&g_lockArray[initialized]);
    g_lockCount = count;
    if (R_thread_id_set_cb(cryptowrap_thread_id_callback) <= 0) {
      cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_set_rsa_callbacks: *ERROR* R_thread_id_set_cb() failed");
      result = CRYPTOWRAP_ERR_FAILED;
    } else if (R_lock_set_cb(cryptowrap_lock_callback) <= 0) {
      cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_set_rsa_callbacks: *ERROR* R_lock_set_cb() failed");
      result = CRYPTOWRAP_ERR_FAILED;
    }
  }
  if (result != 0) {
    // Leave nothing behind, so the next initialise tries the installation again (a kept array
    // stays with the callback that still uses it).
    if (g_lockArray != nullptr && !kept) DestroyLockArray(initialized);
    --g_callbackReferences;
  }
  return result;
}

void cryptowrap_clear_rsa_callbacks() {
  LibraryLockGuard guard;
  if (g_callbackReferences-- != 1) return;
  if (R_lock_set_cb(nullptr) > 0) {
    DestroyLockArray(g_lockCount);
  } else {
    // The installed callback still uses the array: keep it.
    cryptowrap_log(CRYPTOWRAP_LOG_WARNING, 0, "cryptowrap_clear_rsa_callbacks: *WARNING* R_lock_set_cb(0) failed");
  }
}

extern "C" CryptoWrapResult cryptowrap_lib_initialize(CryptoWrap_Lib_Ctx** out) {
  if (out == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_lib_initialize: *ERROR* no place for the new context");
    return CRYPTOWRAP_ERR_BAD_VALUE;
  }
  LogLibraryInfo();

  CryptoWrapResult result = cryptowrap_set_rsa_callbacks();
  if (result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0,
                   "cryptowrap_lib_initialize: *ERROR* cryptowrap_set_rsa_callbacks() returned %d", result);
    return result;
  }

  R_LIB_CTX* libCtx = nullptr;
  result = CRYPTOC_ME_library_new(CRYPTOC_ME_default_resource_list(), 0, &libCtx);
  if (result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_lib_initialize: *ERROR* CRYPTOC_ME_library_new() returned %d",
                   result);
    cryptowrap_clear_rsa_callbacks();
    return result;
  }

  R_CR_CTX* cryptoCtx = nullptr;
  result = R_CR_CTX_new(libCtx, 0, &cryptoCtx);
  if (result != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_lib_initialize: *ERROR* R_CR_CTX_new() returned %d", result);
    CRYPTOC_ME_library_free(libCtx);
    cryptowrap_clear_rsa_callbacks();
    return result;
  }

  auto* ctx = static_cast<CryptoWrap_Lib_Ctx*>(cryptowrap_alloc(sizeof(CryptoWrap_Lib_Ctx)));
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_lib_initialize: *ERROR* failed to allocate CryptoWrap_Lib_Ctx");
    R_CR_CTX_free(cryptoCtx);
    CRYPTOC_ME_library_free(libCtx);
    cryptowrap_clear_rsa_callbacks();
    return CRYPTOWRAP_ERR_ALLOC_FAILURE;
  }
  ctx->pRSALibCtx = libCtx;
  ctx->pCryptoCtx = cryptoCtx;
  *out = ctx;
  return 0;
}

extern "C" void cryptowrap_lib_free(CryptoWrap_Lib_Ctx* ctx) {
  if (ctx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_lib_free: *ERROR* pLibCtx = %p", static_cast<void*>(ctx));
    return;
  }
  if (ctx->pCryptoCtx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_lib_free: *ERROR* pCryptoCtx is NULL");
  } else if (int rc = R_CR_CTX_free(ctx->pCryptoCtx); rc != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_lib_free: *ERROR* R_CR_CTX_free(%p) returned %d",
                   static_cast<void*>(ctx->pCryptoCtx), rc);
  }
  if (ctx->pRSALibCtx == nullptr) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_lib_free: *ERROR* pRSALibCtx is NULL");
  } else if (int rc = CRYPTOC_ME_library_free(ctx->pRSALibCtx); rc != 0) {
    cryptowrap_log(CRYPTOWRAP_LOG_ERROR, 0, "cryptowrap_lib_free: *ERROR* CRYPTOC_ME_library_free(%p) returned %d",
                   static_cast<void*>(ctx->pRSALibCtx), rc);
  }
  cryptowrap_free(ctx);
  cryptowrap_clear_rsa_callbacks();
}

extern "C" int cryptowrap_is_error(CryptoWrapResult result) { return result != 0 ? 1 : 0; }

namespace cryptowrap_test {

void FailAllocation(int skip) { g_failAllocationAfter.store(skip < 0 ? -1 : skip); }

int CallbackReferences() {
  LibraryLockGuard guard;
  return g_callbackReferences;
}

int LockCount() {
  LibraryLockGuard guard;
  return g_lockCount;
}

}  // namespace cryptowrap_test
