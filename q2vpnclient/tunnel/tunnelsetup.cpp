// The tunnel set-up object, the process's current set-up with its thread, and the client utility
// layer over them.
#include "q2vpnclient/tunnel/tunnelsetup.h"

#include <cstring>
#include <new>

#include "mlib/debuglog.h"
#include "mlib/log.h"
#include "mlib/threadpool.h"
#include "q2control/client/os_port.h"
#include "q2vpnclient/clientutil.h"

// Runs one tunnel set-up at a time on a thread of its own and lets the rest of the program start,
// poll and stop it. StartTunnel has the registered factory build the set-up object and hands it to
// a pool thread; the polling calls then read the object's state or the thread's result. The
// process-wide pointers and the started flag below are the state these functions share. The order
// is a registered factory and Q2ConnectionInit, then StartTunnel, StopTunnel and finally
// Q2ConnectionTerm.
q2control::Q2ControlRPCClientContext* g_engineClient = nullptr;
Q2TunnelSetup* g_pTunnelSetup = nullptr;

namespace {

TRefPointer<Thread> g_rpTunnelThread;
TRefPointer<ThreadPool> g_rpTunnelThreadPool;
// Stays set after the run ends by itself, so a new tunnel starts only once StopTunnel has cleared
// it.
bool g_bTunnelStarted = false;
TunnelSetupFactory g_factory = nullptr;

// The service through the log-on's system proxy.
class C_RPCTunnelSystem final : public C_TunnelSystem {
 public:
  explicit C_RPCTunnelSystem(const TRefPointer<C_RPCSystem>& rpSystem) : m_rpSystem(rpSystem) {}
  StatusCode GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent) override { return m_rpSystem->GetNextEvent(rpEvent); }
  StatusCode PostEvent(const TRefPointer<C_IKEEvent>& rpEvent) override { return m_rpSystem->PostEvent(rpEvent); }
  void GetManager(TRefPointer<C_RPCManager>& rpManager) override { m_rpSystem->GetManager(rpManager); }
  // The proxy fills a pointer of its own store type, which can't bind to the base-class reference,
  // hence the local. It keeps the store referenced until the caller's pointer holds it.
  void GetPolicyStore(TRefPointer<C_PolicyStoreBase>& rpPolicyStore) override {
    TRefPointer<C_RPCPolicyStore> rpStore;
    m_rpSystem->GetPolicyStore(rpStore);
    rpPolicyStore = TRefPointer<C_PolicyStoreBase>(rpStore.Get());
  }

 private:
  TRefPointer<C_RPCSystem> m_rpSystem;
};

}  // namespace

StatusCode CreateTunnelSystem(TRefPointer<C_TunnelSystem>& rpTunnelSystem, const TRefPointer<C_RPCSystem>& rpSystem) {
  // Cleared first, so a failed call never leaves the caller with an earlier system.
  rpTunnelSystem.Reset();
  if (!rpSystem) return -12;
  auto* system = new (std::nothrow) C_RPCTunnelSystem(rpSystem);
  if (system == nullptr) return -2;
  rpTunnelSystem = TRefPointer<C_TunnelSystem>(system);
  return 0;
}

// The engine client is borrowed, not owned: it must outlive the run, while the system is kept by
// reference count.
Q2TunnelSetup::Q2TunnelSetup(bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                             const TRefPointer<C_TunnelSystem>& rpSystem)
    : m_rpSystem(rpSystem), m_pEngineClient(engineClient), m_bVNICEnabled(vnicEnabled) {}

Q2TunnelSetup::~Q2TunnelSetup() = default;

void Q2TunnelSetup::Stop() { Runnable::Stop(); }

void SetTunnelSetupFactory(TunnelSetupFactory factory) { g_factory = factory; }

void InitializeTunnelSetup(StatusCode& status, bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                           const TRefPointer<C_TunnelSystem>& rpSystem) {
  DebugLogPrintf(0x40, 0, "InitializeTunnelSetup: Entering");
  // A missing factory and a factory that returns null both end as -3, before any global has
  // changed.
  Q2TunnelSetup* setup = g_factory != nullptr ? g_factory(vnicEnabled, engineClient, rpSystem) : nullptr;
  if (setup == nullptr) {
    status = -3;
    return;
  }
  // Published before the thread starts, so the state can be polled from the run's first moment.
  // Each failure path below has to clear it again, as the object does not survive a failed start.
  g_pTunnelSetup = setup;
  TAutoPointer<Runnable> apRunnable(setup);
  status = SimpleThreadPool::Create(g_rpTunnelThreadPool);
  if (status < 0) {
    g_pTunnelSetup = nullptr;  // apRunnable destroys the set-up
    return;
  }
  status = g_rpTunnelThreadPool->NewThread(g_rpTunnelThread, apRunnable);
  if (status < 0) {
    g_rpTunnelThread.Reset();
    g_rpTunnelThreadPool.Reset();
    g_pTunnelSetup = nullptr;
    return;
  }
  DebugLogPrintf(0x40, 0, "InitializeTunnelSetup: Starting TunnelSetup thread...");
  status = g_rpTunnelThread->Start();
  if (status < 0) {
    g_rpTunnelThread.Reset();
    g_rpTunnelThreadPool.Reset();
    g_pTunnelSetup = nullptr;
    DebugLogPrintf(0x20, 0, "InitializeTunnelSetup: Failed to start TunnelSetup thread, error: %x",
                   static_cast<unsigned>(status));
    return;
  }
  DebugLogPrintf(0x40, 0, "InitializeTunnelSetup: Leaving");
  status = 0;
}

void StopTunnelSetup() {
  if (!g_rpTunnelThread) return;
  // Stop only drops the running flag. Without it the Join below would wait for as long as the
  // tunnel stays up.
  if (Runnable* runnable = g_rpTunnelThread->GetRunnable()) runnable->Stop();
  // The thread must be finished before its references go and before Q2ConnectionTerm closes the
  // engine client the run uses.
  g_rpTunnelThread->Join(INFINITE);
  g_rpTunnelThread.Reset();
  g_rpTunnelThreadPool.Reset();
  g_pTunnelSetup = nullptr;
}

Q2TunnelState GetTunnelSetupState() {
  return g_pTunnelSetup != nullptr ? g_pTunnelSetup->State() : TUNNEL_CONNECTING;
}

bool GetTunnelSetupResult(StatusCode& status) {
  if (!g_rpTunnelThread) return false;
  // Gives a run that is just ending up to 20 x 100 ms, about 2 seconds, to finish. On false the
  // caller's status is left untouched.
  for (int i = 0; i < 20 && g_rpTunnelThread->GetState() != Thread::kFinished; ++i) ThreadSleep(100);
  if (g_rpTunnelThread->GetState() != Thread::kFinished) return false;
  status = g_rpTunnelThread->GetResult();
  return true;
}

// With the connection "Office" and the suffix "/XAuth User Name" the name looked up is
// "Kestrova/KestrovaVPN/VPNClient/Office/XAuth User Name". If building the name fails, the
// container is not searched.
void ReadConnectionAttribute(Q2TunnelSetup& setup, StatusCode& status, C_NamedObjectContainer& container,
                             TRefPointer<C_NamedObject>& rpObject, const char* suffix, std::int32_t suffixLength) {
  TDynamicString name;
  const std::uint32_t length =
      suffixLength < 0 ? static_cast<std::uint32_t>(std::strlen(suffix)) : static_cast<std::uint32_t>(suffixLength);
  status = name.Assign(TStringRef(kVPNClientObjectPrefix));
  if (status >= 0) status = name.Append(setup.m_sConnectionName);
  if (status >= 0) status = name.Append(suffix, length);
  if (status < 0) return;
  status = container.Find(rpObject, name);
}

StatusCode GetEngineContextName(q2control::Q2ControlRPCClientContext* engineClient, q2control::Q2EngineHandle* handle,
                                TString& name) {
  q2control::Q2EngineHandle* walk = nullptr;
  std::uint8_t information[q2control::kContextInformationSize];
  // The last handle goes back in as the position to continue from, and null starts the list. Any
  // non-zero status ends the walk, so a failed call also gives -5.
  while (q2control::IPSecEngine_enumerate_contexts(engineClient, &walk, nullptr, information, walk) == 0) {
    if (walk != handle) continue;
    const char* text = reinterpret_cast<const char*>(information + 18);
    // The length is capped at the bytes left after offset 18, so a name without a NUL can't be
    // read past the buffer.
    return name.Assign(text, static_cast<std::uint32_t>(strnlen(text, sizeof information - 18)));
  }
  return -5;
}

void Q2ConnectionInit(StatusCode& status) {
  char path[512];
  GetProgramPath(path, sizeof path);
  status = static_cast<StatusCode>(q2control::Q2ControlLib_initialize("Q2Connect2IPSec", path));
  // Engine statuses are tested against 0 rather than for a negative value, since a positive one is
  // a failure too.
  if (status != 0) {
    LogCritical(GetGlobalLog(), 0, "Q2ControlLib_initialize() failed error=%x", static_cast<unsigned>(status));
    return;
  }
  q2control::Q2ControlRPCVersion client{};
  q2control::Q2ControlRPCVersion server{};
  status = static_cast<StatusCode>(q2control::Q2ControlRPCClient_initialize(
      &g_engineClient, q2control::kModeLocal, &client, &server, 14, 0, 1, nullptr, nullptr, 0));
  if (status != 0) {
    LogCritical(GetGlobalLog(), 0, "Q2ControlRPCClient_initialize() failed error=%x", static_cast<unsigned>(status));
    return;
  }
  status = 0;
}

// Takes things down in the reverse order of their set-up: the run, the client it calls through,
// then the library.
void Q2ConnectionTerm() {
  StopTunnelSetup();
  q2control::Q2ControlRPCClient_terminate(g_engineClient);
  g_engineClient = nullptr;
  q2control::Q2ControlLib_terminate();
}

void StartTunnel(StatusCode& status, bool vnicEnabled, const TRefPointer<C_TunnelSystem>& rpSystem) {
  if (g_bTunnelStarted) {
    status = 0;
    return;
  }
  InitializeTunnelSetup(status, vnicEnabled, g_engineClient, rpSystem);
  // Set only on success, so a failed start can be tried again without StopTunnel.
  if (status >= 0) g_bTunnelStarted = true;
}

void StartTunnel(StatusCode& status, bool vnicEnabled, const TRefPointer<C_RPCSystem>& rpSystem) {
  // Tested here as well, so that a repeated start returns 0 without building a system, even when
  // the proxy is empty.
  if (g_bTunnelStarted) {
    status = 0;
    return;
  }
  TRefPointer<C_TunnelSystem> rpTunnelSystem;
  status = CreateTunnelSystem(rpTunnelSystem, rpSystem);
  if (status < 0) return;
  StartTunnel(status, vnicEnabled, rpTunnelSystem);
}

void StopTunnel(StatusCode& status) {
  StopTunnelSetup();
  g_bTunnelStarted = false;
  status = 0;
}

// Before a start and after StopTunnel this reports TUNNEL_FAILED, not the TUNNEL_CONNECTING that
// GetTunnelSetupState gives when there is no set-up.
Q2TunnelState GetTunnelState() { return g_bTunnelStarted ? GetTunnelSetupState() : TUNNEL_FAILED; }

bool GetTunnelResult(StatusCode& status) { return GetTunnelSetupResult(status); }

bool IsTunnelSetupRunning() {
  if (!g_rpTunnelThread) return false;
  const int state = g_rpTunnelThread->GetState();
  // A finished thread gives false although its pointer is kept for GetTunnelResult until the stop.
  return state == Thread::kNew || state == Thread::kRunning;
}

int GetEngineStatistics(EngineStatistics* statistics) {
  if (statistics == nullptr) return -1;
  *statistics = EngineStatistics{};
  q2control::Q2EngineHandle* walk = nullptr;
  std::uint32_t walked = 0;
  while ((walked = q2control::IPSecEngine_enumerate_contexts(g_engineClient, &walk, nullptr, nullptr, walk)) == 0) {
    q2control::IPSecEngineStatistics record{};
    // A context whose counters can't be read is left out and the walk goes on: with 10 and 5
    // secure incoming packets and a third context failing, the sum is 15 and the result still 0.
    if (q2control::IPSecEngine_fetch_statistics(walk, &record) != 0) continue;
    statistics->unsecureIncoming += q2control::UnsecureIncoming(record);
    statistics->secureIncoming += q2control::SecureIncoming(record);
    statistics->unsecureOutgoing += q2control::UnsecureOutgoing(record);
    statistics->secureOutgoing += q2control::SecureOutgoing(record);
  }
  // Only the end of the list ends a walk that reached the engine (no client, a lost link: -2).
  if (walked != q2control::Q2_NOT_FOUND) {
    *statistics = EngineStatistics{};
    return -2;
  }
  return 0;
}
