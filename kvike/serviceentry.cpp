#include "kvike/kvike.h"

#include <atomic>
#include <mutex>

#include "coredll/coredll.h"
#include "coredll/registry.h"
#include "mcrypto/cryptolib.h"
#include "mlib/mlibinit.h"
#include "q2ike/ipsec/q2ipsecglue/controlstatus.h"
#include "q2ike/ipsec/q2ipsecglue/q2ipsecsystem.h"
#include "q2ike/system/administratorlogon.h"
#include "q2ike/system/ikesystem.h"

namespace {

// The running IKE system, holding one reference while it is published. Q2ServiceStop and the end
// of Q2ServiceRun each take it out in one exchange, so exactly one of them releases it.
std::atomic<C_IKESystem*> m_grpIKESystem{nullptr};

void Publish(C_IKESystem* system) {
  system->AddRef();
  if (C_IKESystem* previous = m_grpIKESystem.exchange(system); previous != nullptr) previous->Release();
}

// The published system, no longer published; the caller's reference is the one it held.
TRefPointer<C_IKESystem> Unpublish() {
  C_IKESystem* system = m_grpIKESystem.exchange(nullptr);
  TRefPointer<C_IKESystem> rpSystem(system);
  if (system != nullptr) system->Release();
  return rpSystem;
}

// Held by Q2ServiceStop while it stops the system and gives back the reference it took out, and
// by the end of Q2ServiceRun before it gives back its own: the system is then always destroyed
// by Q2ServiceRun, before it ends the libraries the system's destruction still uses, never by a
// stop that the host asked for from another thread.
std::mutex g_stopLock;

// A system still published when the library goes is released once.
struct PublishedAtUnload {
  ~PublishedAtUnload() { Unpublish(); }
} g_publishedAtUnload;

constexpr const char16_t* kInitKey = u"init";
constexpr const char16_t* kLaunchValue = u"Launch123";
constexpr const char16_t* kDependValue = u"Depend123";
constexpr char16_t kLaunchProgram[] = u"Q2ServiceCE.exe";
// The entry that must run first: launch number 50, little-endian.
constexpr BYTE kDependency[2] = {0x32, 0x00};

// The unwinding of a start-up: each stage undoes itself and every one before it.
std::int32_t Unwind(int stage, StatusCode status) {
  if (stage >= 3) {
    q2ikesystem::ClearAdministratorState();
    DestroyIPSecSystem();
  }
  if (stage >= 2) mCrypto::CryptoLib::Terminate();
  mLib::Terminate();
  return status;
}

}  // namespace

C_IKESystem* PublishedIKESystemForTests() { return m_grpIKESystem.load(); }

extern "C" KVIKE_API std::int32_t Q2ServiceRun(const char* /*serviceName*/, const char* userName, const char* password,
                                               const char* newPassword) {
  // A stop asked for during an earlier run is not this run's.
  m_bStopRequested.store(0);
  StatusCode status = mLib::Initialize();
  if (status < 0) return Unwind(1, status);
  if ((status = mCrypto::CryptoLib::Initialize()) < 0) return Unwind(2, status);
  if ((status = CreateIPSecSystem()) < 0) return Unwind(3, status);
  if ((status = q2ikesystem::AdministratorLogon(userName, password, newPassword)) < 0) return Unwind(3, status);
  TRefPointer<C_IKESystem> rpSystem;
  if ((status = CreateIKESystem(rpSystem, m_grpIPSecSystem.Get())) < 0) {
    rpSystem.Reset();
    return Unwind(3, status);
  }
  rpSystem->WatchStopRequest(&m_bStopRequested);
  Publish(rpSystem);
  // A stop asked for after the control connection stood reached no step so far: it is honoured
  // here, and the system's Run sees one that comes while it makes the server.
  if (m_bStopRequested.load() == 0) status = rpSystem->Run();
  rpSystem->Stop();
  {
    std::lock_guard<std::mutex> lock(g_stopLock);
    Unpublish();
  }
  rpSystem.Reset();
  return Unwind(3, status < 0 ? status : StatusCode(MSUCCESS));
}

extern "C" KVIKE_API void Q2ServiceStop() {
  m_bStopRequested.store(1);
  std::lock_guard<std::mutex> lock(g_stopLock);
  if (TRefPointer<C_IKESystem> rpSystem = Unpublish()) rpSystem->Stop();
}

extern "C" KVIKE_API std::int32_t Q2InstallService() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kInitKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return MERR_CREATE_FAILED;
  if (RegSetValueExW(key, kLaunchValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(kLaunchProgram),
                     sizeof kLaunchProgram) != ERROR_SUCCESS) {
    RegCloseKey(key);
    return MERR_CREATE_FAILED;
  }
  const LONG result = RegSetValueExW(key, kDependValue, 0, REG_BINARY, kDependency, sizeof kDependency);
  RegCloseKey(key);
  return result == ERROR_SUCCESS ? MSUCCESS : MERR_CREATE_FAILED;
}

extern "C" KVIKE_API std::int32_t Q2UninstallService() {
  Q2ServiceStop();
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kInitKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return MERR_NOT_FOUND;
  const LONG launch = RegDeleteValueW(key, kLaunchValue);
  const LONG depend = RegDeleteValueW(key, kDependValue);
  RegCloseKey(key);
  return launch == ERROR_SUCCESS && depend == ERROR_SUCCESS ? MSUCCESS : MERR_NOT_FOUND;
}
