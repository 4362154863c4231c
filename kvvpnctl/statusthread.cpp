// The single-instance check, the status thread and the notification of the callback.
#include "kvvpnctl/statusthread.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>

#include "coredll/devroot.h"
#include "kvvpnctl/librarystate.h"
#include "mlib/debuglog.h"

namespace {

// The instance lock's descriptor, open and locked until the process ends.
std::mutex g_instanceLock;
int g_instanceFd = -1;

// The events of the running status thread: the poll event, set while the tunnel is watched, and
// the shutdown event. The thread owns them and closes them when it ends; the library forgets them
// when it asks the thread to end (UninitStatusThread), so it never touches a closed one.
std::atomic<HANDLE> g_hPollEvent{nullptr};
std::atomic<HANDLE> g_hShutdownEvent{nullptr};

// The countdowns; only the status thread counts them down, a connect renews them.
std::atomic<int> g_graceCount{kGraceCount};
std::atomic<int> g_endCount{kEndCount};

std::atomic<DWORD> g_pollMilliseconds{kStatusPollMilliseconds};

TunnelObservation UtilityLayerObservation() { return {GetTunnelState(), IsTunnelSetupRunning()}; }
std::atomic<TunnelObserver> g_observer{&UtilityLayerObservation};

struct StatusThreadEvents {
  HANDLE shutdown;
  HANDLE poll;
};

// Ends the thread's own use of the events.
DWORD EndStatusThread(StatusThreadEvents* events, DWORD code) {
  CloseHandle(events->poll);
  CloseHandle(events->shutdown);
  delete events;
  return code;
}

DWORD StatusThreadFunc(void* parameter) {
  DebugLogPrintf(0x60, 0, "StatusThreadFunc: start.");
  auto* events = static_cast<StatusThreadEvents*>(parameter);
  const HANDLE both[2] = {events->shutdown, events->poll};
  for (;;) {
    const DWORD woken = WaitForMultipleObjects(2, both, FALSE, INFINITE);
    if (woken == WAIT_OBJECT_0) {
      DebugLogPrintf(0x60, 0, "StatusThreadFunc: endthreadex.");
      return EndStatusThread(events, 0);
    }
    if (woken != WAIT_OBJECT_0 + 1) {
      DebugLogPrintf(0x20, 0, "StatusThreadFunc, error %d on waiting for events.", static_cast<int>(GetLastError()));
      return EndStatusThread(events, static_cast<DWORD>(-2));
    }
    const DWORD slept = WaitForSingleObject(events->shutdown, g_pollMilliseconds.load());
    if (slept == WAIT_OBJECT_0) {
      DebugLogPrintf(0x60, 0, "StatusThreadFunc: endthreadex:1.");
      return EndStatusThread(events, 0);
    }
    if (slept != WAIT_TIMEOUT) {
      DebugLogPrintf(0x20, 0, "StatusThreadFunc, error %d on waiting for event.", static_cast<int>(GetLastError()));
      return EndStatusThread(events, static_cast<DWORD>(-1));
    }
    CheckTunnelStatus();
  }
}

DWORD TunnelStatusCallbackThreadFunc(void* parameter) {
  DebugLogPrintf(0x60, 0, "TunnelStatusCallbackThreadFunc: start.");
  int* state = static_cast<int*>(parameter);
  // The callback as it is now: it may have been replaced or removed since the change.
  if (KVConnectionCallback callback = g_connectionCallback.load()) callback(*state);
  delete state;
  DebugLogPrintf(0x60, 0, "TunnelStatusCallbackThreadFunc: end.");
  return 0;
}

}  // namespace

int CheckOnlyInstance(bool& onlyInstance) {
  std::lock_guard<std::mutex> hold(g_instanceLock);
  onlyInstance = false;
  if (g_instanceFd < 0) {
    const std::optional<std::string> path = coredll::DevicePathToHost(std::string("\\") + kInstanceLockName);
    const int fd = path ? open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
    if (fd < 0) {
      DebugLogPrintf(0x20, 0, "CheckOnlyInstance, error %d creating mutex.", path ? errno : ERROR_PATH_NOT_FOUND);
      return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      close(fd);
      if (error == EWOULDBLOCK) return 0;  // another process holds it
      DebugLogPrintf(0x20, 0, "CheckOnlyInstance, error %d waiting for mutex.", error);
      return -2;
    }
    g_instanceFd = fd;
  }
  onlyInstance = true;
  return 0;
}

int InitStatusThread() {
  DebugLogPrintf(0x60, 0, "InitStatusThread: start.");
  HANDLE poll = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (poll == nullptr) {
    DebugLogPrintf(0x20, 0, "InitStatusThread, error %d on event create.", static_cast<int>(GetLastError()));
    return -1;
  }
  HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (shutdown == nullptr) {
    DebugLogPrintf(0x20, 0, "InitStatusThread, error %d on event create.", static_cast<int>(GetLastError()));
    CloseHandle(poll);
    return -2;
  }
  auto* events = new StatusThreadEvents{shutdown, poll};
  g_hPollEvent.store(poll);
  g_hShutdownEvent.store(shutdown);
  HANDLE thread = CreateThread(nullptr, 0, StatusThreadFunc, events, 0, nullptr);
  if (thread == nullptr) {
    DebugLogPrintf(0x20, 0, "InitStatusThread, error %d on thread start.", static_cast<int>(GetLastError()));
    g_hPollEvent.store(nullptr);
    g_hShutdownEvent.store(nullptr);
    delete events;
    CloseHandle(poll);
    CloseHandle(shutdown);
    return -3;
  }
  CloseHandle(thread);
  DebugLogPrintf(0x60, 0, "InitStatusThread: end.");
  return 0;
}

void UninitStatusThread() {
  DebugLogPrintf(0x60, 0, "UninitStatusThread: start.");
  g_hPollEvent.store(nullptr);
  HANDLE shutdown = g_hShutdownEvent.exchange(nullptr);
  if (shutdown == nullptr || !SetEvent(shutdown))
    DebugLogPrintf(0x30, 0, "UninitStatusThread: Can not set Shutdown Status Event");
  DebugLogPrintf(0x60, 0, "UninitStatusThread: end.");
}

void StartStatusPolling() {
  if (HANDLE poll = g_hPollEvent.load()) SetEvent(poll);
}

void RenewStatusCountdowns() {
  g_graceCount.store(kGraceCount);
  g_endCount.store(kEndCount);
}

void SetTunnelObserver(TunnelObserver observer) {
  g_observer.store(observer != nullptr ? observer : &UtilityLayerObservation);
}

TunnelObservation ObserveTunnel() { return g_observer.load()(); }

void SetStatusPollMilliseconds(DWORD milliseconds) { g_pollMilliseconds.store(milliseconds); }

void CheckTunnelStatus() {
  DebugLogPrintf(0x60, 0, "CheckTunnelStatus: start.");
  // A connect or a disconnect happens wholly before or after this poll.
  TunnelLock hold;
  const std::int32_t libraryState = g_libraryState.load();
  if (libraryState != KV_LIB_CONNECT_PENDING && libraryState != KV_LIB_CONNECTED &&
      libraryState != KV_LIB_TUNNEL_DOWN) {
    // Disconnected or logged out since the connect: its set-up is gone on purpose, nothing to report.
    if (HANDLE poll = g_hPollEvent.load()) ResetEvent(poll);
    DebugLogPrintf(0x60, 0, "CheckTunnelStatus: no connect to follow (library state %d).", libraryState);
    return;
  }
  const TunnelObservation tunnel = ObserveTunnel();
  if (libraryState == KV_LIB_CONNECT_PENDING && tunnel.state == TUNNEL_FAILED && g_graceCount.load() > 0) {
    // The set-up may not have a state yet.
    g_graceCount.fetch_sub(1);
    DebugLogPrintf(0x60, 0, "CheckTunnelStatus: end.");
    return;
  }
  g_graceCount.store(kGraceCount);
  const std::int32_t mapped = MapTunnelStatus(tunnel.state, tunnel.setupRunning);
  const std::int32_t previous = g_connectionState.load();
  if (mapped != previous) {
    DebugLogPrintf(0x40, 0, "CheckTunnelStatus: New State (new=%d old=%d).", mapped, previous);
    if (mapped == KV_CONN_IDLE || mapped == KV_CONN_FAILED) g_libraryState.store(KV_LIB_TUNNEL_DOWN);
    else if (mapped == KV_CONN_CONNECTED) g_libraryState.store(KV_LIB_CONNECTED);
    g_connectionState.store(mapped);
    NotifyTunnelStateChange(mapped);
  }
  if (mapped == KV_CONN_IDLE || mapped == KV_CONN_FAILED) {
    if (g_endCount.load() <= 0) {
      if (HANDLE poll = g_hPollEvent.load()) ResetEvent(poll);
    }
    g_endCount.fetch_sub(1);
  }
  DebugLogPrintf(0x60, 0, "CheckTunnelStatus: end.");
}

std::int32_t MapTunnelStatus(std::uint32_t tunnelState, bool setupRunning) {
  DebugLogPrintf(0x60, 0, "MapTunnelStatus: start (%d).", static_cast<int>(tunnelState));
  std::int32_t state = KV_CONN_IDLE;
  switch (tunnelState) {
    case TUNNEL_FAILED: state = KV_CONN_FAILED; break;
    case TUNNEL_CONNECTED: state = KV_CONN_CONNECTED; break;
    // A set-up that runs and has not begun its first step is a connect still requested; one that
    // ended without a step is idle.
    case TUNNEL_CONNECTING: state = setupRunning ? KV_CONN_REQUESTED : KV_CONN_IDLE; break;
    case TUNNEL_IKE_PHASE1: state = KV_CONN_IKE_PHASE1; break;
    case TUNNEL_WAIT_XAUTH: state = KV_CONN_WAIT_XAUTH; break;
    case TUNNEL_WAIT_ADDRESS: state = KV_CONN_WAIT_ADDRESS; break;
    case TUNNEL_XAUTH: state = KV_CONN_XAUTH; break;
    case TUNNEL_CLAIM_VNIC: state = KV_CONN_CLAIM_VNIC; break;
    case TUNNEL_BIND_VNIC: state = KV_CONN_BIND_VNIC; break;
    case TUNNEL_SET_VNIC_INFO: state = KV_CONN_SET_VNIC_INFO; break;
    case TUNNEL_START_VNIC: state = KV_CONN_START_VNIC; break;
    case TUNNEL_FIX_ROUTES: state = KV_CONN_FIX_ROUTES; break;
    case TUNNEL_IKE_PHASE2: state = KV_CONN_IKE_PHASE2; break;
    default: break;
  }
  DebugLogPrintf(0x60, 0, "MapTunnelStatus: end (%d).", state);
  return state;
}

int NotifyTunnelStateChange(std::int32_t state) {
  DebugLogPrintf(0x60, 0, "NotifyTunnelStateChange: start.");
  if (g_connectionCallback.load() != nullptr) {
    int* parameter = new int(state);
    HANDLE thread = CreateThread(nullptr, 0, TunnelStatusCallbackThreadFunc, parameter, 0, nullptr);
    if (thread == nullptr) {
      DebugLogPrintf(0x20, 0, "NotifyTunnelStateChange, error %d on callback thread create.",
                     static_cast<int>(GetLastError()));
      delete parameter;
      return -1;
    }
    CloseHandle(thread);
  }
  DebugLogPrintf(0x60, 0, "NotifyTunnelStateChange: end.");
  return 0;
}
