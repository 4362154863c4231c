// The library's process-wide state, shared by the exports, the status thread and the control
// core: the library and connection states and the callback (each read and written atomically, by
// the status thread too), the request kinds and their admission, the checks of the string
// arguments, and the tunnel's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "coredll/coredll.h"
#include "kvvpnctl/kvvpnctl.h"

// KVLibraryState: 0 not initialised, 2 initialised, 3 log-on attempted (running or failed), 5 logged
// on, 6 connect pending, 7 the tunnel went down or failed after a connect, 8 connected. 1 and 4 are
// never stored.
enum KVLibraryState : std::int32_t {
  KV_LIB_NOT_INITIALIZED = 0,
  KV_LIB_INITIALIZED = 2,
  KV_LIB_LOGIN_ATTEMPTED = 3,
  KV_LIB_LOGGED_IN = 5,
  KV_LIB_CONNECT_PENDING = 6,
  KV_LIB_TUNNEL_DOWN = 7,
  KV_LIB_CONNECTED = 8,
};

// The request kinds of the admission table.
enum KVRequestKind : int {
  KV_REQUEST_INITIALIZE = 1,
  KV_REQUEST_UNINITIALIZE = 2,
  KV_REQUEST_LOGIN = 3,
  KV_REQUEST_LOGOUT = 4,
  KV_REQUEST_CONNECT = 6,
  KV_REQUEST_CONNECT_XAUTH = 7,
  KV_REQUEST_DISCONNECT = 8,
  KV_REQUEST_GET_STATISTICS = 9,
  KV_REQUEST_RESET_STATISTICS = 10,
};

extern std::atomic<std::int32_t> g_libraryState;
extern std::atomic<std::int32_t> g_connectionState;
extern std::atomic<KVConnectionCallback> g_connectionCallback;

// The result of a request of the kind in the library state (0 admits it); a refusal is logged.
KVResult CheckLibraryState(int kind, std::int32_t state);

// CheckSzParam's results.
enum SzParamResult : int { SZ_VALID = 0, SZ_NULL = 1, SZ_EMPTY = 2, SZ_TOO_LONG = 3, SZ_FORBIDDEN = 4 };
// Tested in the order null, length, forbidden character, empty; reads at most longest + 1
// characters of the text.
int CheckSzParam(const char16_t* text, std::uint32_t longest, const char16_t* forbidden);
// The checks of a request's strings, in the order of its arguments; the first failure decides
// and is logged. The log-on user name and password are also refused when their UTF-8 form is
// longer than the store's 64 bytes, or has no UTF-8 form (a lone surrogate). A connection name
// takes the policy store's rule for connection names instead of the forbidden characters: at
// most 64 bytes of UTF-8, no control character, ':' or '_'.
KVResult CheckParameters(int kind, const char16_t* first, const char16_t* second = nullptr,
                         const char16_t* third = nullptr);

// The tunnel's lock (recursive): held around every call of the tunnel set-up's utility layer and
// the state changes that follow it, so that a poll of the status thread sees a connect or a
// disconnect either before it began or after it ended.
class TunnelLock {
 public:
  TunnelLock();
  ~TunnelLock();
  // Whether a thread other than the caller holds the lock now; never waits.
  static bool HeldByAnotherThread();
  TunnelLock(const TunnelLock&) = delete;
  TunnelLock& operator=(const TunnelLock&) = delete;
};
