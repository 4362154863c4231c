// The twelve exports: each request's frame (argument checks, the busy flag under the library's
// lock, admission by the library state), its own steps, and the states it leaves.
#include "kvvpnctl/kvvpnctl.h"

#include <mutex>

#include "kvvpnctl/controlcore.h"
#include "kvvpnctl/librarystate.h"
#include "kvvpnctl/statusthread.h"
#include "mlib/debuglog.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

namespace {

// The library's lock and the busy flag it guards; the lock exists from the first KVInitialize
// until the library is unloaded.
std::once_flag g_lockOnce;
CRITICAL_SECTION g_csLibrary;
std::atomic<bool> g_bLockCreated{false};
bool g_bBusy = false;

void CreateLibraryLock() {
  std::call_once(g_lockOnce, [] {
    InitializeCriticalSection(&g_csLibrary);
    g_bLockCreated.store(true);
  });
}

// Sets the busy flag: KV_OK, KV_ERR_BUSY (logged with the line given, when there is one) or
// KV_ERR_NOT_INITIALIZED before the lock exists.
KVResult EnterRequest(const char* busyLine) {
  if (!g_bLockCreated.load()) return KV_ERR_NOT_INITIALIZED;
  EnterCriticalSection(&g_csLibrary);
  const bool busy = g_bBusy;
  g_bBusy = true;
  LeaveCriticalSection(&g_csLibrary);
  if (!busy) return KV_OK;
  if (busyLine != nullptr) DebugLogPrintf(0x20, 0, "%s", busyLine);
  return KV_ERR_BUSY;
}

KVResult LeaveRequest(KVResult result) {
  EnterCriticalSection(&g_csLibrary);
  g_bBusy = false;
  LeaveCriticalSection(&g_csLibrary);
  return result;
}

// One export's start and end lines.
class Frame {
 public:
  Frame(const char* start, const char* end) : end_(end) { DebugLogPrintf(0x60, 0, "%s", start); }
  ~Frame() { DebugLogPrintf(0x60, 0, "%s", end_); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

 private:
  const char* end_;
};

// The states after a request that ended the connection.
void Disconnected() {
  g_libraryState.store(KV_LIB_LOGGED_IN);
  g_connectionState.store(KV_CONN_IDLE);
}

KVResult Connect(int kind, const char16_t* connection, const char16_t* user, const char16_t* password) {
  const bool xauth = kind == KV_REQUEST_CONNECT_XAUTH;
  KVResult result = CheckParameters(kind, connection, user, password);
  if (result != KV_OK) return result;
  result = EnterRequest(xauth ? "KVConnectToTunnelXAUTH, error, a request is currently being processed."
                              : "KVConnectToTunnel, error, a request is currently being processed.");
  if (result != KV_OK) return result;
  if ((result = CheckLibraryState(kind, g_libraryState.load())) != KV_OK) return LeaveRequest(result);
  int status = 0;
  {
    // The status thread sees the connect whole: its states and its new set-up together.
    TunnelLock hold;
    g_libraryState.store(KV_LIB_CONNECT_PENDING);
    g_connectionState.store(KV_CONN_REQUESTED);
    status = xauth ? ConnectToTunnelXAUTH(connection, user, password) : ConnectToTunnel(connection);
    if (status != 0) {
      DebugLogPrintf(0x20, 0, xauth ? "KVConnectToTunnelXAUTH: system error %d on connect attempt."
                                    : "KVConnectToTunnel: system error %d on connect attempt.",
                     status);
      g_connectionState.store(KV_CONN_FAILED);
      g_libraryState.store(KV_LIB_TUNNEL_DOWN);
    }
  }
  return LeaveRequest(status != 0 ? KV_ERR_SYSTEM : KV_OK);
}

// A statistics request that found the engine client closed (the library ended meanwhile) or could
// not read the engine.
KVResult StatisticsFailure(const char* name, int read) {
  if (read == -1) {
    DebugLogPrintf(0x20, 0, "%s: error, lib is not initialized.", name);
    return KV_ERR_NOT_INITIALIZED;
  }
  DebugLogPrintf(0x20, 0, "%s: system error %d on reading the engine statistics.", name, read);
  return KV_ERR_SYSTEM;
}

}  // namespace

// Called by the library's unload.
void DeleteLibraryLock() {
  if (g_bLockCreated.exchange(false)) DeleteCriticalSection(&g_csLibrary);
}

extern "C" {

KVVPNCTL_API KVResult KVInitialize(void) {
  Frame frame("KVInitialize: start.", "KVInitialize: end.");
  CreateLibraryLock();
  KVResult result = EnterRequest("KVInitialize: error, a request is being processed.");
  if (result != KV_OK) return result;
  if ((result = CheckLibraryState(KV_REQUEST_INITIALIZE, g_libraryState.load())) != KV_OK) return LeaveRequest(result);
  bool onlyInstance = false;
  const int checked = CheckOnlyInstance(onlyInstance);
  if (checked != 0) {
    DebugLogPrintf(0x20, 0, "KVInitialize: error %d on instance check.", checked);
    return LeaveRequest(KV_ERR_SYSTEM);
  }
  if (!onlyInstance) {
    DebugLogPrintf(0x20, 0, "KVInitialize: error, DLL is already loaded.");
    return LeaveRequest(KV_ERR_SYSTEM);
  }
  const int started = Inititialize();
  if (started != 0) {
    DebugLogPrintf(0x20, 0, "KVInitialize: system error %d on initialize.", started);
    return LeaveRequest(KV_ERR_SYSTEM);
  }
  const int thread = InitStatusThread();
  if (thread != 0) {
    DebugLogPrintf(0x20, 0, "InitLibrary, error %d on status thread init.", thread);
    TerminateControlCore();
    return LeaveRequest(KV_ERR_SYSTEM);
  }
  g_libraryState.store(KV_LIB_INITIALIZED);
  g_connectionState.store(KV_CONN_IDLE);
  return LeaveRequest(KV_OK);
}

KVVPNCTL_API KVResult KVUninitialize(void) {
  Frame frame("KVUninitialize: start.", "KVUninitialize: end.");
  KVResult result = EnterRequest(nullptr);
  if (result != KV_OK) return result;
  const std::int32_t state = g_libraryState.load();
  result = CheckLibraryState(KV_REQUEST_UNINITIALIZE, state);
  if (result == KV_ERR_LOGGED_IN) {
    DebugLogPrintf(0x30, 0, "KVUninitialize: called when still logged into Policy Store, attempting logout");
    {
      // The status thread sees the disconnect whole, and nothing of it is reported.
      TunnelLock hold;
      DisconnectTunnel();
      Disconnected();
    }
    LogoutPolicyStore();
  } else if (result != KV_OK) {
    DebugLogPrintf(0x20, 0, "KVUninitialize: State not conducive to unitializing, not doing it");
    return LeaveRequest(result);
  } else if (state == KV_LIB_LOGIN_ATTEMPTED) {
    // A log-on that failed after the service started left it running: it stops with the library.
    LogoutPolicyStore();
  }
  UninitStatusThread();
  TerminateControlCore();
  g_libraryState.store(KV_LIB_NOT_INITIALIZED);
  g_connectionState.store(KV_CONN_IDLE);
  return LeaveRequest(KV_OK);
}

KVVPNCTL_API KVResult KVLoginPolicyStore(const char16_t* user, const char16_t* password) {
  Frame frame("KVLoginPolicyStore: start.", "KVLoginPolicyStore: end.");
  KVResult result = CheckParameters(KV_REQUEST_LOGIN, user, password);
  if (result != KV_OK) return result;
  if ((result = EnterRequest("KVLoginPolicyStore, error, a request is currently being processed.")) != KV_OK)
    return result;
  if ((result = CheckLibraryState(KV_REQUEST_LOGIN, g_libraryState.load())) != KV_OK) return LeaveRequest(result);
  g_libraryState.store(KV_LIB_LOGIN_ATTEMPTED);
  const int status = LoginPolicyStore(user, password);
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "KVLoginPolicyStore, system error %d on login.", status);
    return LeaveRequest(KV_ERR_SYSTEM);
  }
  g_libraryState.store(KV_LIB_LOGGED_IN);
  return LeaveRequest(KV_OK);
}

KVVPNCTL_API KVResult KVLogoutPolicyStore(void) {
  Frame frame("KVLogoutPolicyStore: start.", "KVLogoutPolicyStore: end.");
  KVResult result = EnterRequest("KVLogoutPolicyStore, error, a request is currently being processed.");
  if (result != KV_OK) return result;
  result = CheckLibraryState(KV_REQUEST_LOGOUT, g_libraryState.load());
  if (result == KV_ERR_CONNECTED) {
    DebugLogPrintf(0x40, 0, "KVLogoutPolicyStore: Tunnel connected.  Disconnecting");
    TunnelLock hold;
    const int status = DisconnectTunnel();
    if (status != 0) {
      DebugLogPrintf(0x20, 0, "KVLogoutPolicyStore: system error %d on disconnect attempt.", status);
      return LeaveRequest(KV_ERR_SYSTEM);
    }
    Disconnected();
    return LeaveRequest(KV_ERR_CONNECTED);
  }
  if (result != KV_OK) return LeaveRequest(result);
  const int status = LogoutPolicyStore();
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "KVLogoutPolicyStore: system error %d on policy store logout.", status);
    return LeaveRequest(KV_ERR_SYSTEM);
  }
  return LeaveRequest(KV_OK);
}

KVVPNCTL_API KVResult KVConnectToTunnel(const char16_t* connection) {
  Frame frame("KVConnectToTunnel: start.", "KVConnectToTunnel: end.");
  return Connect(KV_REQUEST_CONNECT, connection, nullptr, nullptr);
}

KVVPNCTL_API KVResult KVConnectToTunnelXAUTH(const char16_t* connection, const char16_t* xauthUser,
                                             const char16_t* xauthPassword) {
  Frame frame("KVConnectToTunnelXAUTH: start.", "KVConnectToTunnelXAUTH: end.");
  return Connect(KV_REQUEST_CONNECT_XAUTH, connection, xauthUser, xauthPassword);
}

KVVPNCTL_API KVResult KVDisconnect(void) {
  Frame frame("KVDisconnect: start.", "KVDisconnect: end.");
  KVResult result = EnterRequest("KVDisconnect, error, a request is currently being processed.");
  if (result != KV_OK) return result;
  if ((result = CheckLibraryState(KV_REQUEST_DISCONNECT, g_libraryState.load())) != KV_OK) return LeaveRequest(result);
  // The status thread sees the disconnect whole: the set-up gone and the idle states together.
  TunnelLock hold;
  const int status = DisconnectTunnel();
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "KVDisconnect: system error %d on disconnect attempt.", status);
    return LeaveRequest(KV_ERR_SYSTEM);
  }
  Disconnected();
  return LeaveRequest(KV_OK);
}

KVVPNCTL_API KVResult KVPolicyStoreSessionStatus(KVSessionStatus* status) {
  Frame frame("KVPolicyStoreSessionStatus: start.", "KVPolicyStoreSessionStatus: end.");
  if (status == nullptr) {
    DebugLogPrintf(0x20, 0, "KVPolicyStoreSessionStatus: error, null parameter.");
    return KV_ERR_NULL_PARAMETER;
  }
  switch (g_libraryState.load()) {
    case KV_LIB_NOT_INITIALIZED:
    case KV_LIB_INITIALIZED:
      *status = KV_SESSION_NONE;
      break;
    case KV_LIB_LOGIN_ATTEMPTED:
      *status = KV_SESSION_LOGGING_ON;
      break;
    case 4:  // never stored
      *status = 3;
      break;
    default:
      *status = KV_SESSION_LOGGED_ON;
      break;
  }
  return KV_OK;
}

KVVPNCTL_API KVResult KVConnectionStatus(KVConnectionState* state) {
  Frame frame("KVConnectionStatus: start.", "KVConnectionStatus: end.");
  if (state == nullptr) return KV_ERR_NULL_PARAMETER;
  *state = g_connectionState.load();
  return KV_OK;
}

KVVPNCTL_API KVResult KVRegisterConnectionCallback(KVConnectionCallback callback) {
  Frame frame("KVRegisterConnectionCallback: start.", "KVRegisterConnectionCallback: end.");
  g_connectionCallback.store(callback);
  return KV_OK;
}

KVVPNCTL_API KVResult KVGetStatistics(uint64_t* secureIncoming, uint64_t* secureOutgoing, uint64_t* unsecureIncoming,
                                      uint64_t* unsecureOutgoing) {
  Frame frame("KVGetStatistics: start.", "GetStatistics: end.");
  KVResult result = CheckLibraryState(KV_REQUEST_GET_STATISTICS, g_libraryState.load());
  if (result != KV_OK) return result;
  if (secureIncoming == nullptr || secureOutgoing == nullptr || unsecureIncoming == nullptr ||
      unsecureOutgoing == nullptr)
    return KV_ERR_NULL_PARAMETER;
  std::uint64_t counts[4] = {};
  const int read = ReadStatistics(counts);
  if (read != 0) return StatisticsFailure("KVGetStatistics", read);
  *secureIncoming = counts[0];
  *secureOutgoing = counts[1];
  *unsecureIncoming = counts[2];
  *unsecureOutgoing = counts[3];
  return KV_OK;
}

KVVPNCTL_API KVResult KVResetStatistics(void) {
  Frame frame("ResetStatistics: start.", "ResetStatistics: end.");
  KVResult result = CheckLibraryState(KV_REQUEST_RESET_STATISTICS, g_libraryState.load());
  if (result != KV_OK) return result;
  const int read = ResetStatistics();
  return read != 0 ? StatisticsFailure("ResetStatistics", read) : KV_OK;
}

}  // extern "C"
