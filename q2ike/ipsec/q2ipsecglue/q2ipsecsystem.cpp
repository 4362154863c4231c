// The IPsec system glue: the engine control connection, the mirror of the engine's contexts, the
// engine's log lines and its version.
#include "q2ike/ipsec/q2ipsecglue/q2ipsecsystem.h"

#include <cstring>
#include <new>
#include <vector>

#include "mlib/log.h"
#include "mlib/registry.h"
#include "mlib/thread.h"
#include "q2control/client/engine_calls.h"
#include "q2control/client/os_port.h"
#include "q2ike/ipsec/q2ipsecglue/controlstatus.h"
#include "q2ike/ipsec/q2ipsecglue/observerlist.h"

using namespace q2control;

std::atomic<std::uint8_t> m_bStopRequested{0};
TRefPointer<C_Q2IPSecSystem> m_grpIPSecSystem;

namespace {

constexpr std::uint8_t kLoopback[4] = {127, 0, 0, 1};

// Connect reads this on every attempt, so a replacement made while it is retrying takes effect at
// the next attempt.
std::atomic<ControlClientInitialize> g_clientInitialize{Q2ControlRPCClient_initialize};

// Copies the packet engine's message lines into the service log, up to 101 every 100 ms.
class C_Q2IPSecEngineLogReader : public Runnable {
 public:
  // The reader holds a counted reference, so the system cannot be destroyed while the reader
  // exists. Whoever drops the system must therefore call StopLogReader first.
  explicit C_Q2IPSecEngineLogReader(C_Q2IPSecSystem* system) : m_rpSystem(system) {}

  StatusCode Run() override {
    // A stop is noticed only between rounds: the reader finishes its current batch and the 100 ms
    // wait before it ends.
    while (KeepRunning()) {
      // The limit makes the reader pause and look at its stop request even when the engine always
      // has another line. A failed fetch, no line left included, ends the round early.
      for (std::uint32_t i = 0; i < kLogReaderBatch; ++i) {
        std::uint32_t length = 0;
        if (Q2ControlFailed(IPSec_get_log_message(m_rpSystem->GetControlClient(), m_buffer, &length, kLogLineMax)))
          break;
        // The terminator's place is capped by the buffer of 512 characters: a length of 20 puts it
        // at index 20, while 511 or more puts it at index 511, the last one.
        m_buffer[length < kLogLineMax ? length : kLogLineMax] = '\0';
        LogAlways(GetGlobalLog(), 20892525, "%s", m_buffer);
      }
      ThreadSleep(kLogReaderRoundMs);
    }
    return MSUCCESS;
  }

 private:
  TRefPointer<C_Q2IPSecSystem> m_rpSystem;
  char m_buffer[kLogLineMax + 1] = {};
};

}  // namespace

// The steps build on each other: the thread pool is needed for the log reader, the control library
// for the connection, and the connection for the contexts. A failing step returns at once, and the
// destructor undoes what was reached.
C_Q2IPSecSystem::C_Q2IPSecSystem(StatusCode& status) : m_lock(status) {
  if (status < 0) return;
  status = SimpleThreadPool::Create(m_rpThreadPool);
  if (status < 0) return;

  std::uint32_t result = Q2ControlLib_initialize("IPSec", "");
  if (Q2ControlFailed(result)) {
    LogCritical(GetGlobalLog(), 48883420, "Q2ControlLib_initialize() failed error=%x", result);
    status = ControlStatusToStatusCode(result);
    return;
  }
  // Remembered so that the destructor terminates the library only when its initialization
  // succeeded.
  m_controlLibStarted = true;

  status = Connect();
  if (status < 0) return;
  status = MirrorContexts();
  if (status < 0) return;
  status = StartLogReader();
  if (status < 0) return;
  // Registered last because MirrorContexts appends to the interface list without the lock; an
  // EngineChanged on the socket event thread must not run beside it.
  IPSec_register_callback(m_pControlClient, OnEngineChange, this, 0);
  status = MSUCCESS;
}

StatusCode C_Q2IPSecSystem::Connect() {
  DWORD portValue = 0;
  const bool havePort = ReadRegistryDWORD(TStringRef(kControlRPCPortSetting), portValue) >= 0;
  // Only the low 16 bits count: a setting of 66036 (65536 + 500) gives port 500.
  const std::uint16_t port = static_cast<std::uint16_t>(portValue & 0xFFFF);
  TStaticString<kMaxControlRPCAddressText + 1> addressText;
  IPAddress address;
  // A text longer than 64 characters does not fit and counts as missing.
  const bool haveAddress = ReadRegistryString(TStringRef(kControlRPCAddressSetting), addressText) >= 0;
  if (haveAddress) address.ResolveName(addressText.CStr());  // unresolved: 0.0.0.0
  // One of the two settings is enough for the address mode; the one that is missing goes to the
  // client call as null.
  m_clientMode = havePort || haveAddress ? kModeAddress : kModeLocal;

  for (;;) {
    std::uint32_t result = g_clientInitialize.load()(
        &m_pControlClient, m_clientMode, &m_clientVersion, &m_serverVersion, kClientMajor, kClientMinor,
        kClientBuild, haveAddress ? address.Data() : nullptr, havePort ? &port : nullptr, 0);
    if (!Q2ControlFailed(result)) return MSUCCESS;
    // A context handed out with a failure (its change event could not be made) still holds a
    // connection and a thread: it goes before the next attempt.
    if (m_pControlClient != nullptr) {
      Q2ControlRPCClient_terminate(m_pControlClient);
      m_pControlClient = nullptr;
    }
    ThreadSleep(kControlRPCRetryMs);
    // Reading the request also clears it, so a stop ends one connection attempt loop and does not
    // end a later one at once. It is looked at only after a failed attempt and its 500 ms wait.
    if (m_bStopRequested.exchange(0) != 0) {
      LogCritical(GetGlobalLog(), 8617699, "Q2ControlRPCClient_initialize() service stop called returning");
      return MERR_FAILED;
    }
  }
}

StatusCode C_Q2IPSecSystem::MirrorContexts() {
  Q2EngineHandle* previous = nullptr;
  for (;;) {
    Q2EngineHandle* engine = nullptr;
    std::uint8_t address[kAddressRecordSize] = {};
    std::uint8_t description[kAdapterDescriptionSize] = {};
    // The last handle serves as the cursor: null asks for the first context, and each later call
    // for the one after it.
    std::uint32_t result = IPSecEngine_enumerate_contexts(m_pControlClient, &engine, address, description, previous);
    // Running out of contexts is the normal end, also when there are none at all; any other
    // failure fails the construction.
    if (result == kQ2NotFound) return MSUCCESS;
    if (Q2ControlFailed(result)) {
      LogCritical(GetGlobalLog(), 75509816, "IPSecEngine_enumerate_contexts() failed returned %x", result);
      return ControlStatusToStatusCode(result);
    }
    StatusCode status = MSUCCESS;
    TRefPointer<C_Q2IPSecNetworkInterface> rpInterface =
        new (std::nothrow) C_Q2IPSecNetworkInterface(status, this, engine, address, description);
    if (!rpInterface) {
      LogError(GetGlobalLog(), 12964203, "Failed to new C_Q2IPSecNetworkInterface");
      return MERR_NO_MEMORY;
    }
    // The counted pointer destroys the half-made interface on return, which also takes off any
    // pumps it had registered.
    if (status < 0) return status;
    status = m_interfaces.Append(std::move(rpInterface));
    if (status < 0) return status;
    previous = engine;
  }
}

StatusCode C_Q2IPSecSystem::StartLogReader() {
  TAutoPointer<Runnable> apReader(new (std::nothrow) C_Q2IPSecEngineLogReader(this));
  if (!apReader) return MERR_NO_MEMORY;
  TRefPointer<Thread> rpThread;
  StatusCode status = m_rpThreadPool->NewThread(rpThread, apReader);
  if (status < 0) return status;
  m_rpLogReaderThread = new (std::nothrow) RunningThread(rpThread);
  if (!m_rpLogReaderThread) {
    // The thread never started: dropping it drops the reader and its reference.
    return MERR_NO_MEMORY;
  }
  return MSUCCESS;
}

void C_Q2IPSecSystem::StopLogReader() {
  // Makes the call harmless when no reader was started or when it was already stopped.
  if (!m_rpLogReaderThread) return;
  Thread* thread = m_rpLogReaderThread->GetThread();
  // The stop request must come before the join: Run leaves its loop only when KeepRunning turns
  // false, and the join has no time limit.
  if (thread != nullptr && thread->GetRunnable() != nullptr) thread->GetRunnable()->Stop();
  if (thread != nullptr) thread->Join(INFINITE);
  m_rpLogReaderThread.Reset();
}

C_Q2IPSecSystem::~C_Q2IPSecSystem() {
  // The change callback goes first, so that EngineChanged is not started on a system being taken
  // apart. The interfaces follow while the connection is still open, because their destructors
  // deregister their pumps through it; then the connection ends, and the library last.
  if (m_pControlClient != nullptr) IPSec_register_callback(m_pControlClient, nullptr, this, 0);
  m_interfaces.RemoveAll();
  if (m_pControlClient != nullptr) Q2ControlRPCClient_terminate(m_pControlClient);
  m_pControlClient = nullptr;
  if (m_controlLibStarted) Q2ControlLib_terminate();
  m_rpThreadPool.Reset();
  m_rpLogReaderThread.Reset();
  m_observers.RemoveAll();
}

StatusCode C_Q2IPSecSystem::RegisterObserver(C_Q2IPSecSystemObserver* observer) {
  // Telling of the known interfaces and joining the list happen under one lock, so an interface
  // that EngineChanged adds meanwhile is neither missed nor reported twice.
  m_lock.Lock();
  for (auto it = m_interfaces.Begin(); it; ++it) observer->NetworkInterfaceAdded(*it);
  StatusCode status = m_observers.Append(observer);
  m_lock.Unlock();
  return status;
}

StatusCode C_Q2IPSecSystem::DeregisterObserver(C_Q2IPSecSystemObserver* observer) {
  m_lock.Lock();
  const StatusCode status = EraseObserver(m_observers, observer);
  if (status < 0) LogError(GetGlobalLog(), 21234571, "C_Q2IPSecSystem::DeregisterObserver Failed");
  m_lock.Unlock();
  return status;
}

StatusCode C_Q2IPSecSystem::GetVersion(IPSecEngineVersion& engineVersion, Q2ControlRPCVersion& clientVersion,
                                       Q2ControlRPCVersion& serverVersion) {
  // The two protocol versions were filled in when the connection was made; only the engine's
  // version is asked for on each call.
  clientVersion = m_clientVersion;
  serverVersion = m_serverVersion;
  return ControlStatusToStatusCode(IPSecEngine_get_version(m_pControlClient, &engineVersion));
}

std::uint32_t C_Q2IPSecSystem::GetInterfaceCount() {
  m_lock.Lock();
  std::uint32_t count = 0;
  for (auto it = m_interfaces.Begin(); it; ++it) ++count;
  m_lock.Unlock();
  return count;
}

void C_Q2IPSecSystem::OnEngineChange(Q2ControlRPCClientContext* /*context*/, void* userData, std::uint32_t /*value*/) {
  static_cast<C_Q2IPSecSystem*>(userData)->EngineChanged();
}

void C_Q2IPSecSystem::EngineChanged() {
  // Held for the whole comparison, including the observer calls and SetRemoved, which takes the
  // interface's own lock. The order is thus system lock first, interface lock second; taking them
  // the other way round elsewhere could deadlock.
  m_lock.Lock();
  // Plain pointers suffice, as the list keeps the interfaces alive under the lock. Entry i of
  // known and of seen belongs to node i of the list.
  std::vector<C_Q2IPSecNetworkInterface*> known;
  for (auto it = m_interfaces.Begin(); it; ++it) known.push_back(it->Get());
  std::vector<bool> seen(known.size(), false);

  Q2EngineHandle* previous = nullptr;
  for (;;) {
    Q2EngineHandle* engine = nullptr;
    std::uint8_t address[kAddressRecordSize] = {};
    std::uint8_t description[kAdapterDescriptionSize] = {};
    if (Q2ControlFailed(IPSecEngine_enumerate_contexts(m_pControlClient, &engine, address, description, previous)))
      break;
    // Moved on before the loopback test, since its continue would otherwise ask for the same
    // context again without end.
    previous = engine;
    // Loopback contexts get no interface here and mark none as seen, although MirrorContexts does
    // add one for them.
    if (std::memcmp(address, kLoopback, sizeof kLoopback) == 0) continue;
    bool matched = false;
    for (std::size_t i = 0; i < known.size(); ++i) {
      if (known[i]->GetEngineContext() == engine) {
        seen[i] = true;
        matched = true;
      }
    }
    // Also looks through the interfaces added in this pass, so a context listed twice gets only
    // one interface.
    for (auto it = m_interfaces.Begin(); it && !matched; ++it) matched = (*it)->GetEngineContext() == engine;
    if (matched) continue;

    StatusCode status = MSUCCESS;
    TRefPointer<C_Q2IPSecNetworkInterface> rpInterface =
        new (std::nothrow) C_Q2IPSecNetworkInterface(status, this, engine, address, description);
    if (!rpInterface || status < 0 || m_interfaces.Append(rpInterface) < 0) break;
    for (auto it = m_observers.Begin(); it; ++it) (*it)->NetworkInterfaceAdded(rpInterface);
  }

  // The first interfaces that no context answered to are gone (the loopback one among them).
  std::size_t index = 0;
  // New interfaces were appended behind the known ones, so the index still fits the nodes. With A
  // and B known and the engine listing B and C, seen is false, true: A is told and erased, B
  // stays, and the walk stops at index 2 before C.
  for (auto it = m_interfaces.Begin(); it && index < known.size(); ++index) {
    if (seen[index]) {
      ++it;
      continue;
    }
    (*it)->SetRemoved();
    it = m_interfaces.Erase(it);
  }
  m_lock.Unlock();
}

StatusCode CreateIPSecSystem() {
  StatusCode status = MSUCCESS;
  auto* system = new (std::nothrow) C_Q2IPSecSystem(status);
  if (system == nullptr) {
    LogAllocationFailure("m_grpIPSecSystem", "q2ike/ipsec/q2ipsecglue/q2ipsecsystem", 48);
    m_grpIPSecSystem.Reset();
    return MERR_NO_MEMORY;
  }
  // Owns the new system from here on, so the failure return below destroys it without further
  // steps.
  TRefPointer<C_Q2IPSecSystem> rpSystem = system;
  if (status < 0) {
    rpSystem->StopLogReader();
    // A failed creation also drops an earlier system, so callers find null rather than a stale
    // one.
    m_grpIPSecSystem.Reset();
    return status;
  }
  m_grpIPSecSystem = rpSystem;
  return MSUCCESS;
}

ControlClientInitialize SetControlClientInitializeForTests(ControlClientInitialize initialize) {
  return g_clientInitialize.exchange(initialize != nullptr ? initialize : Q2ControlRPCClient_initialize);
}

void DestroyIPSecSystem() {
  if (!m_grpIPSecSystem) return;
  // Must precede the reset: the reader's reference would otherwise keep the system, and with it
  // the engine connection, alive after the global pointer is gone.
  m_grpIPSecSystem->StopLogReader();
  m_grpIPSecSystem.Reset();
}
