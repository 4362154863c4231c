// The control core: the libraries the client core needs, the IKE service on a thread of the host
// application, the log-on with the default and start-up files, and the tunnel's connect and
// disconnect.
#include "kvvpnctl/controlcore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <new>

#include "coredll/fileapi.h"
#include "kvike/kvike.h"
#include "kvvpnctl/librarystate.h"
#include "kvvpnctl/statusthread.h"
#include "mcrypto/cryptolib.h"
#include "mlib/bytearray.h"
#include "mlib/debuglog.h"
#include "mlib/mlibinit.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"

PolicyManager* g_pPolicyManager = nullptr;

namespace {

// Signalled while no IKE service runs.
HANDLE IKESystemDown = nullptr;
// The running (or last) service thread.
HANDLE g_hServiceThread = nullptr;

// The service's credentials, owned here until its thread has ended.
struct ServiceCredentials {
  std::string userName;
  std::string password;
};
ServiceCredentials* g_pServiceCredentials = nullptr;

// The engine control client's lock: its start and end, and every statistics read and reset, hold
// it; the client is open between a successful start and the end.
std::mutex g_engineClientLock;
bool g_engineClientOpen = false;
// The engine totals at the last reset, under the engine client's lock.
std::uint64_t g_statisticsBaseline[4] = {};

int g_logonAttempts = 299;
DWORD g_logonPauseMilliseconds = 100;
constexpr DWORD kServiceStopMilliseconds = 20000;
constexpr std::size_t kMaxPolicyFileBytes = 4u << 20;

void Wipe(std::string& text) {
  SecureZero(text.data(), text.size());
  text.clear();
}

void WipeWide(WCHAR* text, std::size_t chars) { SecureZero(text, chars * sizeof(WCHAR)); }

// The platform's multibyte form (UTF-8) of a wide text; false for a text without one.
bool Narrow(const WCHAR* text, std::string& out) {
  out.clear();
  for (const WCHAR* c = text; c != nullptr && *c != 0; ++c) {
    char32_t code = *c;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (c[1] < 0xDC00 || c[1] > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (c[1] - 0xDC00);
      ++c;
    } else if (code >= 0xDC00 && code <= 0xDFFF) {
      return false;
    }
    coredll::AppendUtf8(out, code);
  }
  return true;
}

// The status's sentence for a log line.
std::string StatusText(StatusCode status) {
  std::string text;
  if (!Narrow(GetStatusText(status), text)) text.clear();
  return text;
}

bool ServiceThreadRunning() {
  DWORD code = 0;
  return g_hServiceThread != nullptr && GetExitCodeThread(g_hServiceThread, &code) && code == STILL_ACTIVE;
}

// Frees the credentials once their thread has ended (they stay otherwise, for it to read).
void ReleaseEndedServiceThread() {
  if (g_hServiceThread == nullptr || ServiceThreadRunning()) return;
  CloseHandle(g_hServiceThread);
  g_hServiceThread = nullptr;
  if (g_pServiceCredentials != nullptr) {
    Wipe(g_pServiceCredentials->userName);
    Wipe(g_pServiceCredentials->password);
    delete g_pServiceCredentials;
    g_pServiceCredentials = nullptr;
  }
}

DWORD IKEServiceStart(void* parameter) {
  DebugLogPrintf(0x60, 0, "IKEServiceStart: start.");
  const auto* credentials = static_cast<const ServiceCredentials*>(parameter);
  if (IKESystemDown != nullptr) ResetEvent(IKESystemDown);
  DebugLogPrintf(0x40, 0, "IKEServiceStart: Starting IKE service for %s.", credentials->userName.c_str());
  Q2ServiceRun("Q2ServiceCE", credentials->userName.c_str(), credentials->password.c_str(), nullptr);
  DebugLogPrintf(0x40, 0, "IKEServiceStart: IKE service has stopped.");
  if (IKESystemDown != nullptr) SetEvent(IKESystemDown);
  DebugLogPrintf(0x40, 0, "IKEServiceStart: exiting.");
  DebugLogPrintf(0x60, 0, "IKEServiceStart: end.");
  return static_cast<DWORD>(-1);
}

void ShutdownIKEService() {
  DebugLogPrintf(0x60, 0, "ShutdownIKEService: start.");
  if (IKESystemDown == nullptr) {
    Q2ServiceStop();
    DebugLogPrintf(0x20, 0, "ShutdownIKEService: Object IKESystemDown is NULL.");
  } else {
    // A stop that reaches the service before its run has begun is forgotten by the run, so the
    // stop is asked for again each second until the service is down (20 seconds at most).
    for (DWORD waited = 0; waited < kServiceStopMilliseconds; waited += 1000) {
      Q2ServiceStop();
      if (WaitForSingleObject(IKESystemDown, 1000) != WAIT_TIMEOUT) break;
    }
    // The thread's last steps after the event are its log lines: it ends moments later.
    if (g_hServiceThread != nullptr && WaitForSingleObject(IKESystemDown, 0) == WAIT_OBJECT_0)
      WaitForSingleObject(g_hServiceThread, 2000);
  }
  ReleaseEndedServiceThread();
  DebugLogPrintf(0x60, 0, "ShutdownIKEService: end.");
}

bool LoggedOnPolicyManager() { return g_pPolicyManager != nullptr && g_pPolicyManager->IsLoggedOn(); }

void DestroyPolicyManager() {
  delete g_pPolicyManager;
  g_pPolicyManager = nullptr;
}

// The failed states of a connect that got past its first step, reported to the callback.
int ConnectFailed(int result) {
  g_connectionState.store(KV_CONN_FAILED);
  g_libraryState.store(KV_LIB_TUNNEL_DOWN);
  NotifyTunnelStateChange(KV_CONN_FAILED);
  return result;
}

void CopyXAuth(WCHAR* buffer, const WCHAR* text) {
  WipeWide(buffer, kApiXAuthBufferLength);
  for (std::uint32_t i = 0; text != nullptr && text[i] != 0 && i + 1 < kApiXAuthBufferLength; ++i) buffer[i] = text[i];
}

int Connect(const WCHAR* name, const WCHAR* xauthUser, const WCHAR* xauthPassword) {
  DebugLogPrintf(0x60, 0, "TunnelConnect: start.");
  TunnelLock hold;
  const Q2TunnelState state = GetTunnelState();
  const bool running = IsTunnelSetupRunning();
  if (state != TUNNEL_FAILED && !(state == TUNNEL_CONNECTING && !running)) {
    DebugLogPrintf(0x20, 0, "TunnelConnect, error, a tunnel set-up is still running (tunnel state %u).",
                   static_cast<unsigned>(state));
    return -1;
  }
  // The set-up of an earlier connect has ended: it goes, so that StartTunnel makes a new one.
  StatusCode status = MSUCCESS;
  StopTunnel(status);
  // No set-up runs now: the answers for the next one.
  CopyXAuth(g_szApiXAuthUserName, xauthUser);
  CopyXAuth(g_szApiXAuthPassword, xauthPassword);

  std::string narrow;
  if (!Narrow(name, narrow)) narrow.clear();
  if (!LoggedOnPolicyManager()) {
    DebugLogPrintf(0x20, 0, "TunnelConnect, error, no policy manager. ");
    return ConnectFailed(-3);
  }
  DebugLogPrintf(0x40, 0, "TunnelConnect: policy = %s", narrow.c_str());
  const TStringRef connection(narrow.c_str(), static_cast<std::uint32_t>(narrow.size()));
  if (!g_pPolicyManager->ConnectionExists(connection)) {
    DebugLogPrintf(0x20, 0, "TunnelConnect, error, policy isn't present.");
    return ConnectFailed(-4);
  }
  if (g_pPolicyManager->ActivateConnection(status, connection) < 0) {
    DebugLogPrintf(0x20, 0, "TunnelConnect, error activating policy [%d].", static_cast<int>(status));
    return ConnectFailed(-5);
  }
  g_pPolicyManager->RescanPolicy(status);
  StartTunnel(status, g_pPolicyManager->IsVirtualAdapterEnabled(connection), *g_pPolicyManager->GetSystemInterface());
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "TunnelConnect, error enabling connection.");
    return ConnectFailed(-6);
  }
  RenewStatusCountdowns();
  StartStatusPolling();
  DebugLogPrintf(0x60, 0, "TunnelConnect: end.");
  return 0;
}

}  // namespace

int Inititialize() {
  DebugLogPrintf(0x40, 0, "Initializing mLib...");
  for (int i = 0; i < 2; ++i) {
    const StatusCode status = mLib::Initialize();
    if (status < 0) {
      DebugLogPrintf(0x20, 0, "KVInitialize: failed to initialize mLib [%d: %s].", static_cast<int>(status),
                     StatusText(status).c_str());
      return status;
    }
  }
  DebugLogPrintf(0x40, 0, "Initializing mCrypto...");
  StatusCode status = mCrypto::CryptoLib::Initialize();
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "Failed to initialize mCrypto [%d: %s].", static_cast<int>(status),
                   StatusText(status).c_str());
  } else {
    DebugLogPrintf(0x40, 0, "Initializing Q2ConnectionInit()...");
    {
      std::lock_guard<std::mutex> engine(g_engineClientLock);
      TunnelLock hold;
      Q2ConnectionInit(status);
      g_engineClientOpen = status >= 0;
    }
    if (status < 0) {
      DebugLogPrintf(0x40, 0, "Failed Q2ConnectionInit() [%d: %s].", static_cast<int>(status),
                     StatusText(status).c_str());
    } else if (IKESystemDown == nullptr &&
               (IKESystemDown = CreateEventW(nullptr, TRUE, TRUE, nullptr)) == nullptr) {
      DebugLogPrintf(0x20, 0, "Inititialize, error %d on event create.", static_cast<int>(GetLastError()));
      status = -2;
    }
  }
  // The core keeps no crypto object: the start only had to succeed.
  mCrypto::CryptoLib::Terminate();
  return status < 0 ? static_cast<int>(status) : 0;
}

void TerminateControlCore() {
  DebugLogPrintf(0x40, 0, "Terminating mLib...");
  mLib::Terminate();
  DebugLogPrintf(0x40, 0, "Terminating Q2ConnectionTerm()...");
  {
    // A statistics read in progress ends first; one that comes later finds the client closed.
    std::lock_guard<std::mutex> engine(g_engineClientLock);
    g_engineClientOpen = false;
    TunnelLock hold;
    Q2ConnectionTerm();
  }
  WipeWide(g_szApiXAuthUserName, kApiXAuthBufferLength);
  WipeWide(g_szApiXAuthPassword, kApiXAuthBufferLength);
  // A service still running keeps its event; it is closed once the service is down.
  if (IKESystemDown != nullptr && !ServiceThreadRunning()) {
    CloseHandle(IKESystemDown);
    IKESystemDown = nullptr;
  }
}

namespace {

// The engine's totals in the order of the counters, under the engine client's lock.
int ReadEngineTotals(std::uint64_t totals[4]) {
  if (!g_engineClientOpen) return -1;
  EngineStatistics sums{};
  if (GetEngineStatistics(&sums) != 0) return -2;
  totals[0] = sums.secureIncoming;
  totals[1] = sums.secureOutgoing;
  totals[2] = sums.unsecureIncoming;
  totals[3] = sums.unsecureOutgoing;
  return 0;
}

}  // namespace

int ReadStatistics(std::uint64_t counts[4]) {
  std::lock_guard<std::mutex> engine(g_engineClientLock);
  std::uint64_t totals[4] = {};
  const int read = ReadEngineTotals(totals);
  if (read != 0) return read;
  for (int i = 0; i < 4; ++i)
    counts[i] = totals[i] >= g_statisticsBaseline[i] ? totals[i] - g_statisticsBaseline[i] : totals[i];
  return 0;
}

int ResetStatistics() {
  std::lock_guard<std::mutex> engine(g_engineClientLock);
  std::uint64_t totals[4] = {};
  const int read = ReadEngineTotals(totals);
  if (read != 0) return read;
  for (int i = 0; i < 4; ++i) g_statisticsBaseline[i] = totals[i];
  return 0;
}

int LoginPolicyStore(const WCHAR* userName, const WCHAR* password) {
  DebugLogPrintf(0x60, 0, "LoginPolicyStore: start.");
  // An earlier log-on that failed after the service started left it running: it stops first,
  // and its policy manager goes with it.
  if (ServiceThreadRunning()) {
    ShutdownIKEService();
    DestroyPolicyManager();
  }
  ReleaseEndedServiceThread();
  if (ServiceThreadRunning()) {
    DebugLogPrintf(0x20, 0, "LoginPolicyStore: error, the earlier IKE service does not stop.");
    return -5;
  }
  auto* credentials = new (std::nothrow) ServiceCredentials;
  if (credentials == nullptr || !Narrow(userName, credentials->userName) ||
      !Narrow(password, credentials->password)) {
    delete credentials;
    DebugLogPrintf(0x20, 0, "LoginPolicyStore: error creating policy manager.");
    return -3;
  }
  g_pServiceCredentials = credentials;
  if (g_pPolicyManager == nullptr) g_pPolicyManager = new (std::nothrow) PolicyManager;
  if (g_pPolicyManager == nullptr) {
    DebugLogPrintf(0x20, 0, "LoginPolicyStore: error creating policy manager.");
    return -3;
  }
  DebugLogPrintf(0x40, 0, "LoginPolicyStore: starting IKE service.");
  if (IKESystemDown != nullptr) ResetEvent(IKESystemDown);
  g_hServiceThread = CreateThread(nullptr, 0, IKEServiceStart, credentials, 0, nullptr);
  if (g_hServiceThread == nullptr && IKESystemDown != nullptr) SetEvent(IKESystemDown);

  const TStringRef user(credentials->userName.c_str(), static_cast<std::uint32_t>(credentials->userName.size()));
  const TStringRef secret(credentials->password.c_str(), static_cast<std::uint32_t>(credentials->password.size()));
  bool loggedOn = false;
  for (int attempt = 0; attempt < g_logonAttempts && !loggedOn; ++attempt) {
    StatusCode status = MSUCCESS;
    if (ServiceThreadRunning() && g_pPolicyManager->Logon(status, user, secret) >= 0) {
      loggedOn = true;
    } else {
      Sleep(g_logonPauseMilliseconds);
    }
  }
  if (!loggedOn) {
    ShutdownIKEService();
    DebugLogPrintf(0x20, 0, "LoginPolicyStore: Timed out waiting for IKE service to start.");
    return -5;
  }
  DebugLogPrintf(0x40, 0, "LoginPolicyStore: Login successful.");
  StatusCode status = MSUCCESS;
  if (g_pPolicyManager->ValidateConfiguration(status) < 0) {
    DebugLogPrintf(0x20, 0, "LoginPolicyStore: error, policy store invalid [%d: %s].", static_cast<int>(status),
                   StatusText(status).c_str());
    return -4;
  }
  DebugLogPrintf(0x40, 0, "LoginPolicyStore: Policy store is valid.");

  const std::string folder = HostProgramFolder();
  if (!g_pPolicyManager->HasDefaultBypassRules()) {
    std::string text;
    int read = ReadTrustedPolicyFile(folder + kDefaultPolicyFileName, text);
    if (read >= 0) {
      read = g_pPolicyManager->ImportPolicyStoreXMLText(
          status, ConstByteArray(reinterpret_cast<const std::uint8_t*>(text.data()),
                                 static_cast<std::uint32_t>(text.size())));
    }
    if (read < 0) {
      DebugLogPrintf(0x40, 0, "LoginPolicyStore: error loading default policy [%d: %s].", read,
                     StatusText(read).c_str());
      return -6;
    }
  }
  std::string text;
  int read = ReadTrustedPolicyFile(folder + kStartupPolicyFileName, text);
  if (read == MERR_NOT_FOUND) {
    read = g_pPolicyManager->ImportStartupXMLText(status, nullptr);
  } else if (read >= 0) {
    const ConstByteArray bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                               static_cast<std::uint32_t>(text.size()));
    read = g_pPolicyManager->ImportStartupXMLText(status, &bytes);
  }
  Wipe(text);  // the start-up file may hold a group key
  if (read < 0) {
    DebugLogPrintf(0x40, 0, "LoginPolicyStore: error loading the start-up connections [%d: %s].", read,
                   StatusText(read).c_str());
    return -7;
  }
  DebugLogPrintf(0x60, 0, "LoginPolicyStore: end.");
  return 0;
}

int LogoutPolicyStore() {
  DebugLogPrintf(0x60, 0, "LogoutPolicyStore: start.");
  DebugLogPrintf(0x40, 0, "LogoutPolicyStore: stopping the IKE service");
  ShutdownIKEService();
  DestroyPolicyManager();
  g_libraryState.store(KV_LIB_INITIALIZED);
  DebugLogPrintf(0x60, 0, "LogoutPolicyStore: end.");
  return 0;
}

int ConnectToTunnel(const WCHAR* name) { return Connect(name, nullptr, nullptr); }

int ConnectToTunnelXAUTH(const WCHAR* name, const WCHAR* user, const WCHAR* password) {
  return Connect(name, user, password);
}

int TunnelConnect(const WCHAR* name) { return Connect(name, nullptr, nullptr); }

int DisconnectTunnel() {
  DebugLogPrintf(0x60, 0, "DisconnectTunnel: start.");
  TunnelLock hold;
  StatusCode status = MSUCCESS;
  StopTunnel(status);
  WipeWide(g_szApiXAuthUserName, kApiXAuthBufferLength);
  WipeWide(g_szApiXAuthPassword, kApiXAuthBufferLength);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "DisconnectTunnel, error disabling connection [%d]", static_cast<int>(status));
    return -1;
  }
  if (!LoggedOnPolicyManager()) {
    DebugLogPrintf(0x20, 0, "DisconnectTunnel, error, no policy manager.");
    return -2;
  }
  g_pPolicyManager->DeactivateConnection(status);
  g_pPolicyManager->RescanPolicy(status);
  DebugLogPrintf(0x60, 0, "DisconnectTunnel: end.");
  return 0;
}

int ReadTrustedPolicyFile(const std::string& path, std::string& text) {
  text.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? MERR_NOT_FOUND : MERR_FAILED;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return MERR_FAILED;
  }
  const uid_t caller = geteuid();
  if (!S_ISREG(info.st_mode) || (info.st_uid != 0 && info.st_uid != caller) || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    DebugLogPrintf(0x20, 0,
                   "LoginPolicyStore: not importing %s: owner %u, mode %03o (it must be a file of root or of "
                   "user %u that only its owner may write)",
                   path.c_str(), static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777),
                   static_cast<unsigned>(caller));
    close(fd);
    return kPolicyFileRefused;
  }
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      close(fd);
      Wipe(text);
      return MERR_FAILED;
    }
    if (text.size() + static_cast<std::size_t>(got) > kMaxPolicyFileBytes) {
      DebugLogPrintf(0x20, 0, "LoginPolicyStore: not importing %s: larger than %zu bytes", path.c_str(),
                     kMaxPolicyFileBytes);
      close(fd);
      Wipe(text);
      return MERR_TOO_LARGE;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  return 0;
}

std::string HostProgramFolder() {
  char target[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return "./";
  std::string path(target, static_cast<std::size_t>(length));
  return path.substr(0, path.rfind('/') + 1);
}

void SetLogonAttempts(int attempts, DWORD pauseMilliseconds) {
  g_logonAttempts = attempts;
  g_logonPauseMilliseconds = pauseMilliseconds;
}
