// The tunnel set-up run of both builds: connecting (the Internet connection, the interface loop,
// phase 1, XAUTH, mode config, the virtual adapter, the routes, phase 2), the monitoring loop and
// the common end.
#include "q2vpnclient/tunnel/tunnelrun.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>

#include "mlib/debuglog.h"
#include "mlib/socket/mdatagramsocket.h"
#include "mlib/thread.h"
#include "q2control/client/os_port.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "q2ike/util/otherinfo.h"
#include "q2ike/util/saaction.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/connmgr.h"

// Run drives one tunnel attempt and returns its status. Connect walks the network interfaces until
// phase 1 completes on one of them, then ConnectOverInterface carries that interface through the
// later stages without going back to another. The stages share one event queue, which is drained
// before connecting and then read with a deadline per wait, so events a stage does not want are
// dropped. Monitor runs only after a full connection, while End undoes the set-up after success,
// failure or a stop. The two derived classes differ in where XAUTH answers come from: stored or
// preset credentials, with or without a dialog.
char16_t g_szXAuthUserName[kXAuthCredentialLength] = {};
char16_t g_szXAuthPassword[kXAuthCredentialLength] = {};
// This pair is read by Q2ApiTunnelSetup and the pair above by Q2KvvpnTunnelSetup. An empty buffer
// means that the policy store is asked instead, and a filled one must be zero-terminated.
char16_t g_szApiXAuthUserName[kXAuthCredentialLength] = {};
char16_t g_szApiXAuthPassword[kXAuthCredentialLength] = {};

namespace {

constexpr std::uint32_t kInternetTimeoutMs = 90000;
// The time one stage waits for its deciding event. Each stage computes its own deadline from it,
// so a whole connection may take several times as long.
constexpr std::uint64_t kEventWaitMs = 30000;
constexpr std::uint32_t kEventPollMs = 250;
constexpr std::uint32_t kMonitorIdleMs = 1000;
constexpr std::uint32_t kPassPauseMs = 250;
constexpr int kClaimTries = 60;
constexpr std::uint32_t kClaimPauseMs = 250;
constexpr std::uint64_t kConnectWaitMs = 20000;
constexpr std::uint32_t kConnectPollMs = 100;
// The engine state ConfigureVNIC waits for. The state alone is not enough there: the address must
// be on the interface too.
constexpr std::uint32_t kVirtualAdapterConnected = 7;
constexpr std::uint32_t kDatagramSize = 32;

// A steady clock does not follow changes of the system time, so a clock correction cannot shorten
// or stretch a wait.
std::uint64_t SteadyNow() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::atomic<TunnelClock> g_clock{&SteadyNow};
// Not owned. Null is allowed and means that no dialog can be shown, which the dialog callers turn
// into a failure.
std::atomic<C_TunnelPrompts*> g_prompts{nullptr};

const char kPeerAddressName[] = "Kestrova/KestrovaVPN/VPNClient/PeerIPAddress";
const char kPeerPortName[] = "Kestrova/KestrovaVPN/VPNClient/PeerIKEPort";
const char kPhase1ModeName[] = "Kestrova/KestrovaVPN/VPNClient/IKEPhase1Mode";

// The value bytes of the other-info object of that name, or null (the holder keeps it alive).
const DynamicByteArray* OtherInfoValue(C_PolicyStoreBase& store, const TConstString& name,
                                       TRefPointer<C_NamedObject>& rpHolder) {
  // The object's type is checked before the cast below, since the container hands back a
  // C_NamedObject. The returned pointer refers into the object, so it is valid only as long as
  // rpHolder is neither reset nor reused for another lookup.
  if (store.GetOtherInfoContainer().Find(rpHolder, name) < 0 || !rpHolder) return nullptr;
  if (rpHolder->Type() != NAMED_OBJECT_OTHER_INFO) return nullptr;
  return &static_cast<const C_OtherInfo&>(*rpHolder).Info();
}

const char* Text(const TConstString& text) { return text.Length() > 0 ? text.GetBuffer() : ""; }

// Null and empty input both give an empty string, which the callers read as "not set". The cast
// relies on WCHAR being a 16-bit unit like char16_t.
void Assign16(const char16_t* text, TDynamicString& out) {
  out.Assign("", 0);
  if (text != nullptr && text[0] != 0) WideToTString(reinterpret_cast<const WCHAR*>(text), out);
}

// Whether the engine holds the virtual adapter's own address as the host's interface carries it
// (the host's DHCP client has put the lease there). Until then the engine knows no interface for
// the adapter's routes and refuses each one.
bool AddressOnInterface(const Q2TunnelSetup& setup) {
  q2control::Q2EngineHandle* walk = nullptr;
  std::uint8_t address[q2control::kContextAddressSize];
  // The handle of the last context is passed back in as the starting point of the next step, so
  // walk must start as null and must not be changed inside the loop.
  while (q2control::IPSecEngine_enumerate_contexts(setup.m_pEngineClient, &walk, address, nullptr, walk) == 0) {
    // The first context that matches settles the answer. Only the first four bytes of the engine's
    // address buffer are compared, which is the IPv4 address.
    if (walk == setup.m_vnicEngineContext) return std::memcmp(address, setup.m_ipVNICAddress.Data(), 4) == 0;
  }
  return false;
}

void LogExit(StatusCode status) {
  TDynamicString text;
  WideToTString(GetStatusText(status), text);
  DebugLogPrintf(0x40, 0, "Q2TunnelSetup::run..exiting, with error code : %X(%s)", static_cast<unsigned>(status),
                 Text(text));
}

}  // namespace

// Only the pointer is stored, so the object must outlive any run that may still use it. Null takes
// the prompts away.
void SetTunnelPrompts(C_TunnelPrompts* prompts) { g_prompts.store(prompts); }
C_TunnelPrompts* GetTunnelPrompts() { return g_prompts.load(); }

// Null puts the steady clock back. The former clock is returned so that a caller can restore it
// later. A change in the middle of a run affects deadlines already computed from the old clock.
TunnelClock SetTunnelClock(TunnelClock clock) { return g_clock.exchange(clock != nullptr ? clock : &SteadyNow); }
std::uint64_t TunnelNow() { return g_clock.load()(); }

Q2TunnelSetup* CreateKvvpnTunnelSetup(bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                                      const TRefPointer<C_TunnelSystem>& rpSystem) {
  // Returns null when memory runs out instead of throwing. The caller owns the object.
  return new (std::nothrow) Q2KvvpnTunnelSetup(vnicEnabled, engineClient, rpSystem);
}

Q2TunnelSetup* CreateApiTunnelSetup(bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                                    const TRefPointer<C_TunnelSystem>& rpSystem) {
  return new (std::nothrow) Q2ApiTunnelSetup(vnicEnabled, engineClient, rpSystem);
}

// ---- waits and helpers ----

Q2TunnelRun::WaitResult Q2TunnelRun::NextEvent(std::uint64_t deadline, std::uint32_t idleMs,
                                               TRefPointer<C_IKEEvent>& rpEvent, StatusCode& readStatus) {
  // A stop is checked first, then the deadline, then the queue, so an event that is queued but not
  // yet read when the deadline passes is not delivered. The result kEvent promises only a read
  // status of 0: rpEvent can still be null, and callers have to test it.
  for (;;) {
    if (!Running()) return WaitResult::kStopped;
    if (TunnelNow() >= deadline) return WaitResult::kTimedOut;
    rpEvent.Reset();
    readStatus = m_rpSystem->GetNextEvent(rpEvent);
    if (readStatus == MERR_NOT_FOUND) {
      // An empty queue is the one status that is waited out. The sleep is not cut to the time
      // left, so a timeout may be noticed up to about idleMs late.
      ThreadSleep(idleMs);
      continue;
    }
    if (readStatus != 0) return WaitResult::kFailed;
    return WaitResult::kEvent;
  }
}

// Events an earlier run left in the queue (an XAUTH failure among them) must not decide this one.
void Q2TunnelRun::DrainEvents() {
  TRefPointer<C_IKEEvent> rpEvent;
  while (Running()) {
    rpEvent.Reset();
    const StatusCode status = m_rpSystem->GetNextEvent(rpEvent);
    // An empty queue is the normal end. Another error is logged but does not end the run, because
    // the later waits read the same queue and report a lasting failure themselves.
    if (status != 0) {
      if (status != MERR_NOT_FOUND)
        DebugLogPrintf(0x20, 0, "Failed to retrieve an event, error: 0x%x", static_cast<unsigned>(status));
      return;
    }
    if (rpEvent)
      DebugLogPrintf(0x40, 0, "Discarding an earlier event, type: %d(%s)", static_cast<int>(rpEvent->GetType()),
                     IKEEventTypeName(static_cast<std::int32_t>(rpEvent->GetType())));
  }
}

// Leaves value empty when there is no store, no such attribute, an object of another type or no
// bytes, so the caller has one case to test for "not stored". The suffix selects the attribute of
// this connection.
void Q2TunnelRun::StoredCredential(const char* suffix, TDynamicString& value) {
  value.Assign("", 0);
  if (!m_rpPolicyStore) return;
  TRefPointer<C_NamedObject> rpObject;
  StatusCode status = 0;
  ReadConnectionAttribute(*this, status, m_rpPolicyStore->GetOtherInfoContainer(), rpObject, suffix, -1);
  if (status < 0 || !rpObject || rpObject->Type() != NAMED_OBJECT_OTHER_INFO) return;
  const DynamicByteArray& bytes = static_cast<const C_OtherInfo&>(*rpObject).Info();
  std::uint32_t length = bytes.Size();
  if (length == 0) return;
  // A value stored as text may carry its terminator.
  const void* nul = std::memchr(bytes.Data(), 0, length);
  if (nul != nullptr) length = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(nul) - bytes.Data());
  // The length is cut at the first zero byte. For example, the four bytes 'b', 'o', 'b', 0 give
  // "bob" with length 3, while three bytes without a terminator are taken whole. A leading zero
  // byte gives an empty value.
  value.Assign(reinterpret_cast<const char*>(bytes.Data()), length);
}

// The caller's text wins; the store is read only when that text is null or empty. User name and
// password are resolved separately, so one may come from the caller and the other from the store.
void Q2TunnelRun::CallerOrStoredCredential(const char16_t* callers, const char* suffix, TDynamicString& value) {
  Assign16(callers, value);
  if (value.Length() == 0) StoredCredential(suffix, value);
}

StatusCode Q2TunnelRun::ExportAndPost(const TRefPointer<C_AttributeListEvent>& rpEvent, bool reuse,
                                      bool reauthentication) {
  // The code tells the two phases apart: -61 while the tunnel is being connected, -63 when an
  // established one is asked to authenticate again.
  const StatusCode failure = reauthentication ? -63 : -61;
  // Must be set before ExportData, which runs on this object. The value is the one WaitForXAuth
  // read from the policy store, or the member's earlier value if none was stored.
  m_xauthData.m_nXAuthType = static_cast<std::int32_t>(m_nEarlyDraftXAuthType);
  // The answers are written into the event that carried the request, and that same object is
  // posted back below as the reply. The caller's event is therefore changed by this call.
  StatusCode status = m_xauthData.ExportData(rpEvent, reuse);
  if (status < 0) {
    if (reauthentication)
      DebugLogPrintf(0x20, 0, "X-Auth Processing Failed, ExportData() to attribute list failed, Error : %d",
                     static_cast<int>(status));
    else
      DebugLogPrintf(0x20, 0, "X-Auth Processing Failed, ExportData() to attribute list failed, Error : 0x%x",
                     static_cast<unsigned>(status));
    return failure;
  }
  DebugLogPrintf(0x40, 0, "Send AttributeListEvent to system");
  status = m_rpSystem->PostEvent(TRefPointer<C_IKEEvent>(rpEvent.Get()));
  if (status < 0) {
    if (reauthentication)
      DebugLogPrintf(0x20, 0, "X-Auth Processing Failed, Error : %d", static_cast<int>(status));
    else
      DebugLogPrintf(0x20, 0, "X-Auth Processing Failed, Error : 0x%x", static_cast<unsigned>(status));
    return failure;
  }
  return 0;
}

// ---- the run ----

StatusCode Q2TunnelRun::Run() {
  DebugLogPrintf(0x40, 0, "Q2TunnelSetup::run");
  TRefPointer<C_RPCManager> rpManager;
  if (m_rpSystem) m_rpSystem->GetManager(rpManager);
  DebugLogPrintf(0x20, 0, "Determine the running policy name");
  if (m_rpSystem) m_rpSystem->GetPolicyStore(m_rpPolicyStore);
  // Nothing has been set up yet, so this return and the ones for the endpoint below leave without
  // End.
  if (!m_rpSystem || !m_rpPolicyStore) return -10;

  TRefPointer<C_NamedObject> rpEndpoint;
  StatusCode status = m_rpPolicyStore->GetIPProtocolEndpointContainer().Find(rpEndpoint, TStringRef("default"));
  if (status < 0) return status;
  if (!rpEndpoint || rpEndpoint->Type() != NAMED_OBJECT_IP_PROTOCOL_ENDPOINT) return MERR_NOT_FOUND;
  const MStringList& identities = static_cast<const C_IPProtocolEndpoint&>(*rpEndpoint).IKE_IdentityList();
  // The connection name is the part of the first identity before its first underscore. "Office_IKE
  // Identity" gives "Office", from which ConnectOverInterface builds "Office_IKE Negotiation
  // Action". With no identity or no underscore the name keeps its earlier value. The search goes
  // by length, so it does not depend on a terminator.
  if (identities.Begin() != identities.End()) {
    const TStringRef first = *identities.Begin();
    const void* underscore = std::memchr(first.GetBuffer(), '_', first.Length());
    if (underscore != nullptr) {
      m_sConnectionName.Assign(first.GetBuffer(),
                               static_cast<std::uint32_t>(static_cast<const char*>(underscore) - first.GetBuffer()));
      DebugLogPrintf(0x40, 0, "Secure connection name: %s", m_sConnectionName.CStr());
    }
  }
  // The identity text belongs to the endpoint, so the endpoint is let go only after the name has
  // been copied out.
  rpEndpoint.Reset();

  // Neither failure ends the run: both are only logged and the interfaces are tried anyway. The
  // private network is provisioned only when the public connection came up.
  if (KvEstablishConnMgrPublicConnection(kInternetTimeoutMs) < 0) {
    DebugLogPrintf(0x40, 0, "Internet connection could not be established");
  } else if (KvProvisionConnMgrPrivateNetwork() < 0) {
    DebugLogPrintf(0x40, 0, "VPN network could not be provisioned");
  }
  DebugLogPrintf(0x40, 0, "Looking for a connection to the corporations");
  DrainEvents();

  bool connected = false;
  m_status = Connect(rpManager, connected);
  // Status 0 alone does not mean connected, because a stop during Connect can return 0 as well.
  // The flag keeps such a run out of the monitoring loop.
  if (m_status == 0 && connected) m_status = Monitor();
  // From the first connection attempt on, each outcome passes through here, so the stages can
  // return at once on failure without undoing their own work.
  End(m_status);
  return m_status;
}

StatusCode Q2TunnelRun::Connect(TRefPointer<C_RPCManager>& rpManager, bool& connected) {
  StatusCode S = 0;
  int passes = 0;
  StatusCode last = 0;
  bool triedAny = false;
  // The position in the interface list. It moves on with each interface that is skipped or tried,
  // which is why a plain continue after a failure leads to the next interface.
  TRefPointer<C_RPCNetworkInterface> rpPrevious;
  for (;;) {
    // A stop returns S, which is 0 unless a phase 1 wait has already failed. In both cases
    // connected stays false.
    if (!Running()) return S;
    m_eState = TUNNEL_CONNECTING;
    // IsPhysicalConnectionUp and AddressOnInterface look for these handles in the engine's list,
    // so one left from an earlier interface must not survive into the next attempt.
    m_vnicEngineContext = nullptr;
    m_physicalAdapterEngineContext = nullptr;
    // Runs before each attempt until the list has been walked to its end once, not just once per
    // run. A failure here gives up at once with -60, whatever interfaces remain.
    if (m_bVNICEnabled && passes == 0) {
      DebugLogPrintf(0x40, 0, "Release All virtual adapters");
      if (ReleaseAllVirtualAdapters() != 0) {
        DebugLogPrintf(0x20, 0, "Virtual adapter(s) in a bad state");
        return -60;
      }
    }
    m_rpInterface.Reset();

    TRefPointer<C_RPCNetworkInterface> rpNext;
    for (;;) {
      rpNext.Reset();
      // A missing manager is treated like the end of the list, so it ends in the ordinary "no
      // interface" result and not in a crash.
      const StatusCode listed = rpManager ? rpManager->GetNextNetworkInterface(rpNext, rpPrevious.Get()) : StatusCode(-10);
      if (listed != 0 || !rpNext) {
        rpNext.Reset();
        break;
      }
      if (!Running()) break;
      bool removed = false;
      // An interface that cannot say whether it was removed is skipped as if it had been.
      if (rpNext->IsRemoved(removed) != 0 || removed) {
        rpPrevious = rpNext;
        continue;
      }
      // Done before the check for earlier attempts, so an interface that is about to be skipped
      // loses its old sessions too.
      rpNext->ExpireAllSessions();
      if (m_triedInterfaces.Find(rpNext->GetUID()) != nullptr) {
        rpPrevious = rpNext;
        continue;
      }
      // The UID is recorded before the attempt, so an interface that fails is not tried a second
      // time.
      m_triedInterfaces.Insert(rpNext->GetUID());
      break;
    }
    if (!rpNext) {
      ++passes;
      ThreadSleep(kPassPauseMs);
      // The end of the list is accepted once, followed by a short pause and another look for
      // interfaces. Reaching it a second time ends the search.
      if (passes == 2) break;
      continue;
    }

    rpPrevious = rpNext;
    m_rpInterface = rpNext;
    triedAny = true;
    // The variable last keeps the most recent failure for the final status, while the loop moves
    // on to the next interface.
    last = m_rpInterface->GetAddress(m_ipPhysicalAdapter);
    if (last != 0) {
      DebugLogPrintf(0x40, 0, "Failed to Get IP Address for physical adapter, Error: 0x%x", static_cast<unsigned>(last));
      continue;
    }
    const std::uint8_t* a = m_ipPhysicalAdapter.Data();
    DebugLogPrintf(0x40, 0, "Trying Network Interface %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    last = FindPhysicalAdapterEngineContext(m_ipPhysicalAdapter);
    if (last != 0) {
      DebugLogPrintf(0x40, 0, "Failed to find IPSec engine context for the physical adapter, Error: 0x%x",
                     static_cast<unsigned>(last));
      continue;
    }

    TRefPointer<C_NamedObject> rpValue;
    const DynamicByteArray* value = OtherInfoValue(*m_rpPolicyStore, TStringRef(kPeerAddressName), rpValue);
    // The peer's address comes from the store and not from the interface, so another interface
    // would not help and the search ends here.
    if (value == nullptr || value->Size() < 4) {
      DebugLogPrintf(0x20, 0, "Could not find %s object in Policy Store", kPeerAddressName);
      return -57;
    }
    m_ipPeerAddress = IPAddress(value->Data());
    // 500 is the standard IKE port, used when the store holds no port or a value shorter than four
    // bytes.
    m_peerPort = 500;
    value = OtherInfoValue(*m_rpPolicyStore, TStringRef(kPeerPortName), rpValue);
    // The port is the low half of a four-byte big-endian number. The bytes 00 00 11 94 give (0x11
    // << 8) | 0x94 = 4500. The upper two bytes are ignored.
    if (value != nullptr && value->Size() >= 4)
      m_peerPort = static_cast<std::uint16_t>((value->Data()[2] << 8) | value->Data()[3]);
    // 4 is the ISAKMP exchange type for aggressive mode. A stored value replaces it with its first
    // byte, unchecked against the known modes.
    std::uint32_t mode = 4;
    value = OtherInfoValue(*m_rpPolicyStore, TStringRef(kPhase1ModeName), rpValue);
    if (value != nullptr && value->Size() >= 1) {
      mode = value->Data()[0];
    } else {
      DebugLogPrintf(0x20, 0, "Could not find %s object in Policy Store, defaulting to Agressive Mode!!!",
                     kPhase1ModeName);
    }
    rpValue.Reset();

    const std::uint8_t* p = m_ipPeerAddress.Data();
    DebugLogPrintf(0x40, 0, "Starting Phase 1 Negotiation, Mode: %d(%s), Peer: %d.%d.%d.%d:%d", static_cast<int>(mode),
                   ISAKMPExchangeTypeName(static_cast<std::int32_t>(mode)), p[0], p[1], p[2], p[3],
                   static_cast<int>(m_peerPort));
    m_eState = TUNNEL_IKE_PHASE1;
    // Status 0 means only that the negotiation was started. Its outcome arrives later as an event,
    // which WaitForPhase1 picks up.
    last = m_rpInterface->NegotiatePhase1SA(m_ipPeerAddress, m_peerPort, mode);
    if (last != 0) {
      DebugLogPrintf(0x30, 0, "NegotiatePhase1SA failed with error: 0x%x", static_cast<unsigned>(last));
      continue;
    }
    S = WaitForPhase1();
    last = S;
    if (S != 0) {
      DebugLogPrintf(0x20, 0, "Timed out negotiating IKE Phase 1 on interface %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
      continue;
    }
    // Once phase 1 is up the choice of interface is final: a failure in XAUTH, mode config, routes
    // or phase 2 is returned and no other interface is tried.
    S = ConnectOverInterface();
    connected = S == 0;
    return S;
  }

  DebugLogPrintf(0x20, 0, "Failed to establish a tunnel over any physical interface, Error: %d",
                 static_cast<int>(last));
  m_eState = TUNNEL_FAILED;
  // -57 says that at least one interface was tried and failed, -56 that there was none to try.
  return triedAny && last != 0 ? -57 : -56;
}

StatusCode Q2TunnelRun::ConnectOverInterface() {
  DebugLogPrintf(0x40, 0, "IKE Phase 1 session completed successfully");
  TDynamicString actionName;
  actionName.Assign(m_sConnectionName);
  actionName.Append(TStringRef("_IKE Negotiation Action"));
  TRefPointer<C_NamedObject> rpAction;
  // A missing action is not an error. It is logged, the flags below keep the values they had, and
  // the connection goes on with them.
  if (m_rpPolicyStore->GetSAActionContainer().Find(rpAction, actionName) < 0 || !rpAction ||
      rpAction->Type() != NAMED_OBJECT_SA_ACTION) {
    DebugLogPrintf(0x20, 0, "Failed to retrieve object: %s", actionName.CStr());
  } else {
    const auto& action = static_cast<const C_SAAction&>(*rpAction);
    const std::uint32_t type = action.SAActionType();
    // The action types are used as ascending versions of one format, each with more fields. The
    // first has none of these four flags, the next adds XAUTH and mode config, V4 adds the interop
    // flag and V5 the keepalives. A field is read only if the type has it; otherwise the flag
    // becomes false. The range check must come before the cast.
    if (type >= SA_ACTION_IKE_V2 && type <= SA_ACTION_IKE_V5) {
      const auto& ike = static_cast<const C_IKENegotiationAction&>(action);
      m_bXAuthEnabled = type != SA_ACTION_IKE_V2 && ike.XAUTHEnabled();
      m_bModeConfigEnabled = type != SA_ACTION_IKE_V2 && ike.ModeConfigEnabled();
      m_bContivityInterop = type >= SA_ACTION_IKE_V4 && ike.ContivityInteropEnabled();
      m_bContivityKeepalives = type >= SA_ACTION_IKE_V5 && ike.ContivityKeepalivesEnabled();
    } else {
      DebugLogPrintf(0x20, 0, "Failed to retrieve object: %s", actionName.CStr());
    }
  }
  rpAction.Reset();

  StatusCode S = 0;
  // XAUTH, when enabled, comes before mode config, and no trigger is sent after it. Without XAUTH
  // a datagram has to start the mode config exchange, except with Contivity interop, where the run
  // just waits for the event.
  if (m_bXAuthEnabled) {
    S = WaitForXAuth();
    if (S != 0) return S;
  } else if (m_bModeConfigEnabled && !m_bContivityInterop) {
    S = StartModeConfigWithoutXAuth();
    if (S != 0) return S;
  }
  if (m_bModeConfigEnabled) {
    S = WaitForModeConfig();
    if (S != 0) return S;
  }
  return BringUpRoutesAndPhase2();
}

StatusCode Q2TunnelRun::WaitForPhase1() {
  // One deadline covers the whole wait, so unrelated events do not prolong it.
  const std::uint64_t deadline = TunnelNow() + kEventWaitMs;
  TRefPointer<C_IKEEvent> rpEvent;
  StatusCode readStatus = 0;
  for (;;) {
    const WaitResult waited = NextEvent(deadline, kEventPollMs, rpEvent, readStatus);
    if (waited == WaitResult::kTimedOut) {
      const std::uint8_t* a = m_ipPhysicalAdapter.Data();
      DebugLogPrintf(0x20, 0, "Could not negotiate IKE Phase 1 session on interface %d.%d.%d.%d", a[0], a[1], a[2],
                     a[3]);
    }
    // A stop, a timeout and a failed read all give -57. After a stop, Connect notices it at the
    // top of its loop.
    if (waited != WaitResult::kEvent) return -57;
    if (!rpEvent) continue;
    const std::uint32_t type = rpEvent->GetType();
    if (type != IKE_EVENT_PHASE1_COMPLETE) {
      // Only the first unrelated event is logged. The flag is a member, so this holds across the
      // interfaces of the run and not just for this wait.
      if (!m_bLoggedOtherEvent) {
        m_bLoggedOtherEvent = true;
        DebugLogPrintf(0x30, 0, "Got a non IKE Phase 1 complete event, type: %d(%s)", static_cast<int>(type),
                       IKEEventTypeName(static_cast<std::int32_t>(type)));
      }
      continue;
    }
    const auto& completed = static_cast<const C_IKESessionEvent&>(*rpEvent);
    // A negotiation on an interface tried earlier may complete after its own wait has given up.
    // Such a late completion must not count for the current interface.
    if (completed.NetworkInterfaceUID() != m_rpInterface->GetUID()) {
      DebugLogPrintf(0x40, 0, "Received completion event for wrong interface was %d wanted %d",
                     static_cast<int>(completed.NetworkInterfaceUID()), static_cast<int>(m_rpInterface->GetUID()));
      continue;
    }
    TRefPointer<C_RPCPeer> rpPeer;
    TRefPointer<C_RPCPeer> rpPreviousPeer;
    StatusCode walked = 0;
    // The event carries only the peer's UID, so the interface's peers are walked until that UID
    // turns up, which gives access to the peer's address.
    while (Running()) {
      rpPeer.Reset();
      walked = m_rpInterface->GetNextPeer(rpPeer, rpPreviousPeer.Get());
      if (walked != 0 || !rpPeer) break;
      if (rpPeer->GetUID() == completed.PeerUID()) break;
      rpPreviousPeer = rpPeer;
    }
    // A peer that is no longer listed makes the event worthless but not fatal: the wait goes on
    // for another completion. Other walk errors end it.
    if (walked == MERR_NOT_FOUND || !Running()) continue;
    if (walked != 0) return -57;
    if (!rpPeer) continue;
    // The right interface is not enough. A session with some other address does not connect this
    // tunnel.
    if (!(rpPeer->Address() == m_ipPeerAddress)) {
      const std::uint8_t* w = rpPeer->Address().Data();
      const std::uint8_t* p = m_ipPeerAddress.Data();
      DebugLogPrintf(0x40, 0, "Received completion event for wrong peer was %d.%d.%d.%d wanted %d.%d.%d.%d", w[0], w[1],
                     w[2], w[3], p[0], p[1], p[2], p[3]);
      continue;
    }
    return 0;
  }
}

StatusCode Q2TunnelRun::WaitForXAuth() {
  m_eState = TUNNEL_WAIT_XAUTH;
  {
    TRefPointer<C_NamedObject> rpObject;
    StatusCode status = 0;
    ReadConnectionAttribute(*this, status, m_rpPolicyStore->GetOtherInfoContainer(), rpObject,
                            "/Early Draft XAuth Type", -1);
    // Only the first byte counts. Without a stored value the member stays as it is, and
    // ExportAndPost uses it for each reply.
    if (status >= 0 && rpObject && rpObject->Type() == NAMED_OBJECT_OTHER_INFO) {
      const DynamicByteArray& value = static_cast<const C_OtherInfo&>(*rpObject).Info();
      if (value.Size() >= 1) m_nEarlyDraftXAuthType = value.Data()[0];
    }
  }
  DebugLogPrintf(0x40, 0, "Waiting for X-Auth request...");
  StatusCode S = 0;
  std::uint64_t deadline = TunnelNow() + kEventWaitMs;
  TRefPointer<C_IKEEvent> rpEvent;
  StatusCode readStatus = 0;
  bool completed = false;
  while (!completed) {
    const WaitResult waited = NextEvent(deadline, kEventPollMs, rpEvent, readStatus);
    if (waited == WaitResult::kTimedOut) DebugLogPrintf(0x40, 0, "Did not get the X-Auth request");
    if (waited == WaitResult::kFailed)
      DebugLogPrintf(0x20, 0, "Failed to retrieve an event, error: 0x%x", static_cast<unsigned>(readStatus));
    if (waited != WaitResult::kEvent) break;
    if (!rpEvent) continue;
    // Inside this switch, continue goes back to waiting, while break leaves the switch and then
    // the loop through the break that follows it. A new case that should keep waiting must
    // therefore use continue.
    switch (rpEvent->GetType()) {
      case IKE_EVENT_XAUTH_ATTRIBUTE_LIST: {
        m_eState = TUNNEL_XAUTH;
        DebugLogPrintf(0x40, 0, "Received an XAUTH_ATTRIBUTE_LIST_EVENT event");
        TRefPointer<C_AttributeListEvent> rpList(static_cast<C_AttributeListEvent*>(rpEvent.Get()));
        // XAUTH requests and mode config messages arrive under the same event type and differ only
        // in this test. A mode config message that comes this early is dropped.
        if (!rpList->IsXAuthRequest()) {
          DebugLogPrintf(0x20, 0, "Waiting for XAuth event, got a mode config event");
          continue;
        }
        S = AnswerXAuthRequest(rpList);
        if (S != 0) break;
        // The gateway may ask again after an answer, and a dialog may have used up the old time,
        // so each answer starts a new full wait.
        deadline = TunnelNow() + kEventWaitMs;
        continue;
      }
      case IKE_EVENT_XAUTH_COMPLETE:
        DebugLogPrintf(0x40, 0, "Received an XAuth Completion event.");
        completed = true;
        continue;
      case IKE_EVENT_XAUTH_FAILED:
        DebugLogPrintf(0x40, 0, "Received an XAuth Failed event.");
        S = -61;
        break;
      default:
        continue;
    }
    break;
  }
  if (completed) return 0;
  DebugLogPrintf(0x20, 0, "Failed to complete extended authentication!!!");
  // A specific failure, such as -62 when the user cancels, is passed on. A timeout, a stop or a
  // failed read leaves S at 0 and becomes -61.
  return S < 0 ? S : StatusCode(-61);
}

StatusCode Q2TunnelRun::StartModeConfigWithoutXAuth() {
  StatusCode status = 0;
  AddTunnelSourceForModeConfig(*this, status, IPAddress(127, 0, 0, 1), IPAddress(255, 0, 0, 0));
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "Failed to update tunnel source for VNIC Mode config address, error: 0x%x",
                   static_cast<unsigned>(status));
    return status;
  }
  // Comes after the new source and before the trigger, so that the datagram does not meet a phase
  // 2 session negotiated under the earlier sources.
  status = m_rpInterface->ExpireAllPhase2Sessions();
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "RescanPolicy() failed, error: %d", static_cast<int>(status));
    return status;
  }
  // The socket is bound to the physical address because the virtual adapter is configured only
  // later, in AddRoutes.
  return SendPhase2Trigger(true);
}

StatusCode Q2TunnelRun::WaitForModeConfig() {
  m_eState = TUNNEL_WAIT_ADDRESS;
  DebugLogPrintf(0x40, 0, "Waiting for Mode config completion event...");
  StatusCode S = 0;
  const std::uint64_t deadline = TunnelNow() + kEventWaitMs;
  TRefPointer<C_IKEEvent> rpEvent;
  StatusCode readStatus = 0;
  for (;;) {
    const WaitResult waited = NextEvent(deadline, kEventPollMs, rpEvent, readStatus);
    if (waited == WaitResult::kTimedOut) DebugLogPrintf(0x40, 0, "Timed out waiting for Mode config event.");
    if (waited == WaitResult::kFailed)
      DebugLogPrintf(0x20, 0, "Failed to retrieve an event, error: %d", static_cast<int>(readStatus));
    if (waited != WaitResult::kEvent) break;
    if (!rpEvent) {
      DebugLogPrintf(0x40, 0, "Received a NULL event");
      continue;
    }
    const std::uint32_t type = rpEvent->GetType();
    if (type == IKE_EVENT_XAUTH_ATTRIBUTE_LIST) {
      DebugLogPrintf(0x40, 0, "Received an Attribute list event");
      TRefPointer<C_AttributeListEvent> rpList(static_cast<C_AttributeListEvent*>(rpEvent.Get()));
      // A request that arrives here is dropped without an answer, and the deadline keeps running.
      if (rpList->IsXAuthRequest()) {
        DebugLogPrintf(0x40, 0, "Got an XAuth event, while waiting for Mode Config event");
        continue;
      }
      DebugLogPrintf(0x40, 0, "Event is Mode Config event!");
      StatusCode status = 0;
      // The handler gets the whole setup, where the adapter steps later find the address and mask
      // they use. Any status but 0 ends the wait with -66.
      HandleModeConfigEvent(*this, status, m_rpInterface.Get(), rpList);
      if (status != 0) {
        DebugLogPrintf(0x20, 0, "Mode Config failed with error: %d", static_cast<int>(status));
        S = -66;
        break;
      }
      DebugLogPrintf(0x40, 0, "Mode Config successful!");
      return 0;
    }
    // The gateway can still reject the authentication at this stage, and waiting longer would not
    // bring an address.
    if (type == IKE_EVENT_XAUTH_FAILED) {
      DebugLogPrintf(0x40, 0, "Received an XAuth Failed event, while waiting for Mode config.");
      S = -66;
      break;
    }
    DebugLogPrintf(0x30, 0, "Got a non-attribute list event!");
  }
  DebugLogPrintf(0x20, 0, "Failed to complete Mode Config!!!");
  return S < 0 ? S : StatusCode(-66);
}

namespace {
// Atomic because the setter may be called from another thread than the run. A change takes effect
// with the next datagram.
std::atomic<std::uint16_t> g_phase2TriggerPort{kPhase2TriggerPort};
}  // namespace

void SetPhase2TriggerPort(std::uint16_t port) { g_phase2TriggerPort.store(port); }

// The datagram towards the phase-2 target: traffic under the tunnel policy for which no SAs
// exist yet, so the packet engine asks the service for phase 2. The socket is bound to the
// physical adapter's address or left unbound; it is closed on every path.
StatusCode Q2TunnelRun::SendPhase2Trigger(bool bound) {
  IPAddress target;
  // A failure to find a target keeps its own code, while socket and send failures are all reported
  // as -58.
  StatusCode status = FindPhase2PingTarget(target);
  if (status != 0) return status;
  if (!bound) DebugLogPrintf(0x40, 0, "Create a datagram socket");
  TAutoPointer<DatagramSocketImpl> apSocket;
  status = bound ? DatagramSocketImpl::CreateBound(apSocket, m_ipPhysicalAdapter, 0)
                 : DatagramSocketImpl::Create(apSocket, 0);
  if (status < 0 || !apSocket) {
    if (bound)
      DebugLogPrintf(0x20, 0, "Failed to create socket for sending ping data, Error: %d", static_cast<int>(status));
    else
      DebugLogPrintf(0x20, 0, "Failed to create socket for sending ping data, Error: 0x%x",
                     static_cast<unsigned>(status));
    return -58;
  }
  std::uint8_t bytes[kDatagramSize];
  // A fixed pattern that starts A5, A4, A7. The contents do not matter here, as no reply is read.
  for (std::uint32_t i = 0; i < kDatagramSize; ++i) bytes[i] = static_cast<std::uint8_t>(0xA5 ^ i);
  const std::uint16_t port = g_phase2TriggerPort.load();
  status = apSocket->SendTo(ConstByteArray(bytes, kDatagramSize), target, port);
  // Closed before the send status is looked at, so the failure path needs no close of its own.
  apSocket->Close();
  const std::uint8_t* t = target.Data();
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "Failed to send ping data to %d.%d.%d.%d, Error: %d", t[0], t[1], t[2], t[3],
                   static_cast<int>(status));
    return -58;
  }
  if (bound) {
    DebugLogPrintf(0x40, 0, "Sent random UDP data to %d.%d.%d.%d", t[0], t[1], t[2], t[3]);
  } else {
    DebugLogPrintf(0x40, 0, "Sent random UDP data to %d.%d.%d.%d:%d", t[0], t[1], t[2], t[3],
                   static_cast<int>(port));
  }
  return 0;
}

// Log texts only. They let connecting and rekeying share AddRoutes while their log lines stay
// distinct; the steps and status codes are the same for both.
struct TunnelRouteTexts {
  const char* configuring;
  const char* vnicFailed;
  const char* fixing;
  const char* fixFailed;
};

namespace {

const TunnelRouteTexts kConnectingRouteTexts = {"VNIC enabled, configuring...", "ConfigureVNIC failed with error",
                                                "Fixing up route table", "Routing table updation failed, error"};
const TunnelRouteTexts kReKeyRouteTexts = {"VNIC enabled, reconfiguring...", "Failed to reconfigure VNIC on rekeying, error",
                                           "Fixing up the route table", "Routing table updation on rekeying, error"};

}  // namespace

StatusCode Q2TunnelRun::AddRoutes(const TunnelRouteTexts& texts) {
  DebugLogPrintf(0x40, 0, "Adding peer host route ...");
  // The peer's own route goes in first, so that the encrypted packets to the gateway keep using
  // the physical network once the tunnel routes are in place.
  StatusCode status = AddVPNServerHostRouteEntry(m_ipPeerAddress);
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "AddVPNServerHostRouteEntry failed with error: %d", static_cast<int>(status));
    return status;
  }
  DebugLogPrintf(0x40, 0, "Peer host route added successfully.");
  if (m_bVNICEnabled) {
    DebugLogPrintf(0x40, 0, "%s", texts.configuring);
    // Runs before FixUpRouteTable, because the tunnel's routes need an adapter that is connected
    // and has its address. Its own codes are passed up unchanged.
    ConfigureVNIC(*this, status);
    if (status != 0) {
      DebugLogPrintf(0x20, 0, "%s: %d", texts.vnicFailed, static_cast<int>(status));
      return status;
    }
    DebugLogPrintf(0x40, 0, "VNIC configured successfully");
  }
  DebugLogPrintf(0x40, 0, "%s", texts.fixing);
  m_eState = TUNNEL_FIX_ROUTES;
  status = FixUpRouteTable();
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "%s: %d", texts.fixFailed, static_cast<int>(status));
    // Earlier steps are not undone here. End removes the routes and the adapter for connecting and
    // rekeying alike.
    return -55;
  }
  DebugLogPrintf(0x40, 0, "Route table fixed successfully");
  return 0;
}

StatusCode Q2TunnelRun::BringUpRoutesAndPhase2() {
  // Routes must be in place before the trigger, since the unbound datagram below leaves by
  // whatever route matches its target.
  StatusCode status = AddRoutes(kConnectingRouteTexts);
  if (status != 0) return status;

  m_eState = TUNNEL_IKE_PHASE2;
  DebugLogPrintf(0x40, 0, "Preparing to start IKE Phase 2 session");
  // With an unbound socket the host picks the source address from the route, so the packet can
  // leave with the virtual adapter's address and match the tunnel policy.
  status = SendPhase2Trigger(false);
  if (status != 0) return status;

  DebugLogPrintf(0x40, 0, "Waiting for the Phase 2 completion event");
  const std::uint64_t deadline = TunnelNow() + kEventWaitMs;
  TRefPointer<C_IKEEvent> rpEvent;
  StatusCode readStatus = 0;
  bool completed = false;
  for (;;) {
    const WaitResult waited = NextEvent(deadline, kEventPollMs, rpEvent, readStatus);
    if (waited == WaitResult::kTimedOut) {
      const std::uint8_t* a = m_ipPhysicalAdapter.Data();
      DebugLogPrintf(0x40, 0, "Timed out negotiating IKE Phase 2 session on interface %d.%d.%d.%d", a[0], a[1], a[2],
                     a[3]);
    }
    if (waited == WaitResult::kFailed)
      DebugLogPrintf(0x20, 0, "An error occurred while retrieving an event: 0x%x", static_cast<unsigned>(readStatus));
    if (waited != WaitResult::kEvent) break;
    // Other events are dropped, and they neither end nor extend the wait.
    if (rpEvent && rpEvent->GetType() == IKE_EVENT_PHASE2_COMPLETE) {
      DebugLogPrintf(0x40, 0, "A Phase 2 completion event is received!");
      completed = true;
      break;
    }
  }
  if (!completed) {
    DebugLogPrintf(0x20, 0, "IKE Phase 2 Negotiation Failed!");
    return -58;
  }
  DebugLogPrintf(0x40, 0, "Phase 2 negotiation completed successfully!");
  // Required, unlike the public connection and the private network in Run: if it fails, the
  // attempt fails although phase 2 is up.
  if (KvProvisionConnMgrInetNullProxy() < 0) {
    DebugLogPrintf(0x40, 0, "Internet NULL Proxy was not provisioned");
    return -58;
  }
  DebugLogPrintf(0x40, 0, "Moving to Tunnel Connected state");
  m_eState = TUNNEL_CONNECTED;
  return 0;
}

// ---- monitoring and end ----

StatusCode Q2TunnelRun::Monitor() {
  StatusCode S = 0;
  // Cleared so that a new connection shows its banner again, even if the text is the same as last
  // time.
  m_sBannerShown.Assign("", 0);
  TRefPointer<C_IKEEvent> rpEvent;
  while (Running()) {
    // Checked on each turn before anything else, so losing the adapter ends the loop even while
    // events are waiting.
    if (!IsPhysicalConnectionUp()) {
      DebugLogPrintf(0x20, 0, "Physical connection is dropped!!!");
      S = -64;
      break;
    }
    // Without XAUTH and mode config there is no event to act on, so the loop only watches the
    // adapter and leaves the queue unread.
    if (!m_bXAuthEnabled && !m_bModeConfigEnabled) {
      ThreadSleep(kMonitorIdleMs);
      continue;
    }
    // Comes before the read, so the first turn shows the banner from connecting, and one brought
    // by a rekey is shown on the following turn.
    S = ShowNewBanner();
    if (S != 0) break;
    rpEvent.Reset();
    // Read directly and not through NextEvent, since monitoring has no deadline. The pause applies
    // only to an empty queue; waiting events are handled one after another.
    const StatusCode readStatus = m_rpSystem->GetNextEvent(rpEvent);
    if (readStatus == MERR_NOT_FOUND) {
      ThreadSleep(kMonitorIdleMs);
      continue;
    }
    if (readStatus != 0) {
      DebugLogPrintf(0x20, 0, "Failed to retrieve an event, Error: %d", static_cast<int>(readStatus));
      S = -63;
      break;
    }
    if (!rpEvent) continue;
    const std::uint32_t type = rpEvent->GetType();
    if (type == IKE_EVENT_XAUTH_ATTRIBUTE_LIST) {
      DebugLogPrintf(0x40, 0, "Received an XAUTH_ATTRIBUTE_LIST_EVENT event");
      TRefPointer<C_AttributeListEvent> rpList(static_cast<C_AttributeListEvent*>(rpEvent.Get()));
      // The shared event type is split again: an XAUTH request means authenticating anew, anything
      // else is a new mode config.
      S = rpList->IsXAuthRequest() ? ReAuthenticate(rpList) : ReKey(rpList);
      if (S != 0) break;
    } else if (type == IKE_EVENT_XAUTH_COMPLETE) {
      XAuthCompletedWhileConnected();
      DebugLogPrintf(0x40, 0, "Received an XAuth Completion event.");
    } else if (type == IKE_EVENT_XAUTH_FAILED) {
      DebugLogPrintf(0x20, 0, "Received an XAuth Failed event.");
      S = -63;
      break;
    }
  }
  // Reached by a stop and by each failure, so the sessions are expired however the tunnel ends. S
  // is still 0 after a plain stop.
  if (m_rpInterface) m_rpInterface->ExpireAllSessions();
  DebugLogPrintf(0x40, 0, "Breaking out of wait for adapter to go away loop");
  m_eState = TUNNEL_CONNECTING;
  return S;
}

StatusCode Q2TunnelRun::ReKey(const TRefPointer<C_AttributeListEvent>& rpEvent) {
  DebugLogPrintf(0x40, 0, "Received a Mode Config event");
  DebugLogPrintf(0x40, 0, "Cleaning up the old routing table info");
  // The old routes and adapter are taken down first, while the setup still holds the values they
  // were made with and before the new event can change them.
  CleanUpRouteTable();
  StatusCode status = 0;
  if (m_bVNICEnabled) {
    DebugLogPrintf(0x40, 0, "Cleaning up the old VNIC info");
    CleanUpVNIC(*this, status);
  }
  DebugLogPrintf(0x40, 0, "Handle the Mode Config Event()");
  HandleModeConfigEvent(*this, status, m_rpInterface.Get(), rpEvent);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "HandleModeConfigEvent failed, error: %d", static_cast<int>(status));
    return -66;
  }
  // The adapter is claimed, bound and started again from the beginning, as on connecting. A
  // failure ends Monitor, and End cleans up what was rebuilt so far.
  status = AddRoutes(kReKeyRouteTexts);
  if (status != 0) return status;
  // CleanUpVNIC removed the proxy along with the old adapter, so it has to be provisioned again
  // before the tunnel counts as connected.
  if (KvProvisionConnMgrInetNullProxy() < 0) {
    DebugLogPrintf(0x40, 0, "Internet NULL Proxy was not provisioned");
    return -63;
  }
  // AddRoutes moved the state through its own stages, so it is set back here.
  m_eState = TUNNEL_CONNECTED;
  DebugLogPrintf(0x40, 0, "Mode config event handled successfully!");
  return 0;
}

// Takes things down from the inside out: routes, adapter, proxy, private connection and network,
// and the public connection last. It does not check how far the run got, so these calls are also
// made for steps that never happened.
void Q2TunnelRun::End(StatusCode status) {
  DebugLogPrintf(0x40, 0, "Cleaning up route table");
  CleanUpRouteTable();
  if (m_bVNICEnabled) {
    DebugLogPrintf(0x40, 0, "Cleaning up VNIC");
    // The clean-up result is kept apart so that it cannot replace the status the run ended with.
    StatusCode ignored = 0;
    CleanUpVNIC(*this, ignored);
  }
  KvRemoveConnMgrInetNullProxy();
  KvRemoveConnMgrPrivateConnection(m_sConnectionName.CStr());
  KvRemoveConnMgrPrivateNetwork();
  KvReleaseConnMgrPublicConnection();
  LogExit(status);
  m_rpInterface.Reset();
  // Status 0 here means that the run was stopped and did not fail, so the state goes back to its
  // starting value.
  m_eState = status == 0 ? TUNNEL_CONNECTING : TUNNEL_FAILED;
}

// The connection counts as up only if the engine still lists the adapter's context with the
// address the tunnel was built on. A vanished context, a changed address and a failed enumeration
// all count as down, and Monitor then ends with -64.
bool Q2TunnelSetup::IsPhysicalConnectionUp() {
  q2control::Q2EngineHandle* walk = nullptr;
  std::uint8_t address[q2control::kContextAddressSize];
  bool up = false;
  for (;;) {
    const std::uint32_t listed = q2control::IPSecEngine_enumerate_contexts(m_pEngineClient, &walk, address, nullptr,
                                                                            walk);
    if (listed != 0) {
      if (listed != q2control::Q2_NOT_FOUND)
        DebugLogPrintf(0x20, 0, "Q2TunnelSetup::IsPhysicalConnectionUp, IPSecEngine_enumerate_contexts failed, error: 0x%x",
                       listed);
      break;
    }
    // A null handle also marks the end of the list. Passing it in again would start the walk over.
    if (walk == nullptr) break;
    if (walk == m_physicalAdapterEngineContext) {
      up = std::memcmp(address, m_ipPhysicalAdapter.Data(), 4) == 0;
      break;
    }
  }
  if (!up) {
    const std::uint8_t* a = m_ipPhysicalAdapter.Data();
    DebugLogPrintf(0x20, 0, "Adapter %d.%d.%d.%d is NOT Active", a[0], a[1], a[2], a[3]);
  }
  return up;
}

// ---- the virtual adapter of the run ----

void ConfigureVNIC(Q2TunnelSetup& setup, StatusCode& status) {
  DebugLogPrintf(0x40, 0, "Claiming Virtual Adapter");
  setup.m_eState = TUNNEL_CLAIM_VNIC;
  // All virtual adapters may be busy for a moment, so claiming is retried.
  for (int failures = 0; setup.KeepRunning();) {
    if (q2control::IPSecEngine_claim_unused_virtual_adapter(setup.m_pEngineClient, &setup.m_vnicEngineContext) == 0)
      break;
    // The sixtieth failure returns before the pause, so there are 59 pauses of 250 ms, about 14.75
    // seconds besides the time of the calls.
    if (++failures == kClaimTries) {
      DebugLogPrintf(0x20, 0, "Failed to claim a virtual adapter");
      status = -50;
      return;
    }
    ThreadSleep(kClaimPauseMs);
  }
  DebugLogPrintf(0x40, 0, "Claimed Virtual Adapter successfully");
  // The claimed adapter is bound, described and started, each step with its state and texts.
  struct AdapterStep {
    Q2TunnelState state;
    StatusCode (Q2TunnelSetup::*run)();
    const char* failed;
    StatusCode failure;
    const char* done;
  };
  // The order of the table is the order of execution: the adapter is bound and described before it
  // is started.
  static const AdapterStep kSteps[] = {
      {TUNNEL_BIND_VNIC, &Q2TunnelSetup::BindToPhysicalAdapter, "Could not bind to physical adapter", -51,
       "Virtual Adapter Bound successfully to Physical adapter"},
      {TUNNEL_SET_VNIC_INFO, &Q2TunnelSetup::SetInfo, "Could not set virtual adapter info", -52,
       "Virtual Adapter Set Info completed"},
      {TUNNEL_START_VNIC, &Q2TunnelSetup::Start, "Could not start virtual adapter", -53,
       "Virtual Adapter Start completed"},
  };
  for (const AdapterStep& step : kSteps) {
    setup.m_eState = step.state;
    if (setup.KeepRunning() && (setup.*step.run)() != 0) {
      DebugLogPrintf(0x20, 0, "%s", step.failed);
      status = step.failure;
      return;
    }
    DebugLogPrintf(0x40, 0, "%s", step.done);
  }
  if (KvEstablishConnMgrPrivateConnection(setup.m_sConnectionName.CStr()) < 0) {
    DebugLogPrintf(0x40, 0, "VPN connection was not established");
    status = -54;
    return;
  }
  DebugLogPrintf(0x40, 0, "Adding VNIC network route ...");
  // Uses the address and mask held by the setup, so mode config must have been handled by now if
  // the address comes from there.
  status = setup.AddVNICNetworkRouteEntry(setup.m_ipVNICAddress, setup.m_ipVNICSubnetMask);
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "AddVNICNetworkRouteEntry failed with error: %d", static_cast<int>(status));
    return;
  }
  DebugLogPrintf(0x40, 0, "VNIC network route added successfully.");

  // Connected for the routes: the engine's state says so, and the adapter's address is on the
  // host's interface (the engine reports the state as soon as the adapter starts, before the
  // host's DHCP client has asked for the lease).
  auto connected = [&setup] {
    std::uint32_t state = 0;
    // A failed query counts as state 0, which is not connected, so a passing error only costs
    // another poll.
    if (q2control::VirtualAdapter_get_state(setup.m_vnicEngineContext, &state) != 0) state = 0;
    return state == kVirtualAdapterConnected && AddressOnInterface(setup);
  };
  const std::uint64_t start = TunnelNow();
  // Tested once before the loop, so an adapter that is already connected passes without a pause.
  bool up = connected();
  while (!up && setup.KeepRunning()) {
    // Time is measured as the difference from the start. With a poll every 100 ms, 20 seconds
    // allow at most about 200 checks.
    if (TunnelNow() - start >= kConnectWaitMs) {
      DebugLogPrintf(0x40, 0, "Virtual Adapter did not connect");
      break;
    }
    ThreadSleep(kConnectPollMs);
    up = connected();
  }
  if (up) {
    DebugLogPrintf(0x40, 0, "Virtual Adapter state changed to Connected");
    status = 0;
    return;
  }
  DebugLogPrintf(0x20, 0, "Virtual Adapter did not connect");
  // A timeout and a stop both end here, with the same code as a refused private connection.
  status = -54;
}

// The proxy and the private connection go before the adapter they run over is released. Results
// are not examined: status is set to 0 in any case, so callers cannot learn of a failure here.
void CleanUpVNIC(Q2TunnelSetup& setup, StatusCode& status) {
  KvRemoveConnMgrInetNullProxy();
  KvReleaseConnMgrPrivateConnection();
  KvDisconnectConnMgrPrivateConnection(setup.m_sConnectionName.CStr());
  setup.Release();
  status = 0;
}

// ---- kvvpn's build ----

StatusCode Q2KvvpnTunnelSetup::AnswerXAuthRequest(const TRefPointer<C_AttributeListEvent>& rpEvent) {
  StatusCode status = m_xauthData.ImportData(rpEvent);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "X-Auth ImportData Failed, Error : %d", static_cast<int>(status));
    return -61;
  }
  CallerOrStoredCredential(g_szXAuthUserName, "/XAuth User Name", m_sXAuthUser);
  CallerOrStoredCredential(g_szXAuthPassword, "/XAuth Password", m_sXAuthPwd);
  // Only values that were found replace what ImportData left, so with a known user name and no
  // password the dialog gets the name already filled in.
  if (m_sXAuthUser.Length() > 0) m_xauthData.m_sUserName.Assign(m_sXAuthUser);
  if (m_sXAuthPwd.Length() > 0) m_xauthData.m_sPassword.Assign(m_sXAuthPwd);
  // With both values known no dialog is needed, and later requests may be answered the same way.
  // Otherwise the dialog's data decides about automatic reauthentication.
  if (m_sXAuthUser.Length() > 0 && m_sXAuthPwd.Length() > 0) {
    m_xauthData.m_bAutoReauth = true;
  } else {
    if ((status = AskForXAuthAnswers()) != 0) return status;
    DebugLogPrintf(0x40, 0, "Auto Reauthentication = %s", m_xauthData.m_bAutoReauth ? "true" : "false");
  }
  return ExportAndPost(rpEvent, false, false);
}

StatusCode Q2KvvpnTunnelSetup::AskForXAuthAnswers() {
  C_TunnelPrompts* prompts = GetTunnelPrompts();
  // The starting value is the one tested as cancel below, so a dialog that returns without setting
  // a result counts as cancelled.
  int result = 2;
  if (prompts != nullptr) prompts->ShowMainWindow();
  const StatusCode status =
      prompts != nullptr ? prompts->RunXAuthDialog(m_xauthData, result, m_bContivityInterop) : StatusCode(-6);
  // Without prompts the status is -6, so a run that needs an answer and cannot ask for one fails
  // with -61. A user's cancel is kept apart as -62.
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "LaunchXAuthDlg() Failed, Error : %d", static_cast<int>(status));
    return -61;
  }
  if (result == 2) {
    DebugLogPrintf(0x20, 0, "Extended Authentication canceled by the user!!!");
    return -62;
  }
  return 0;
}

StatusCode Q2KvvpnTunnelSetup::ReAuthenticate(const TRefPointer<C_AttributeListEvent>& rpEvent) {
  bool ask = false;
  if (!m_xauthData.m_bAutoReauth) {
    DebugLogPrintf(0x40, 0, "Auto Reauthentication = false");
    ask = true;
  } else {
    // The request is read into a separate object so that the answers held in m_xauthData are not
    // overwritten before it is known whether they can be used again.
    C_XAuthGuiData request;
    const StatusCode status = request.ImportData(rpEvent);
    if (status < 0) {
      DebugLogPrintf(0x20, 0, "X-Auth ImportData Failed, Error : %d", static_cast<int>(status));
      return -63;
    }
    // The flag is set when the new request has the fields already answered; the stored answers
    // then serve without a dialog.
    if (request.m_bFirstRequest) {
      DebugLogPrintf(0x40, 0, "Auto Reauthentication = True, Same fields received");
    } else {
      DebugLogPrintf(0x40, 0, "Auto Reauthentication = True, Different fields received");
      ask = true;
    }
  }
  if (ask) {
    // Now the request goes into m_xauthData itself, since the dialog has to show the new fields
    // and fill in new answers.
    StatusCode status = m_xauthData.ImportData(rpEvent);
    if (status < 0) {
      DebugLogPrintf(0x20, 0, "X-Auth ImportData Failed, Error : %d", static_cast<int>(status));
      return -63;
    }
    if ((status = AskForXAuthAnswers()) != 0) return status;
  }
  // Old answers are reused exactly when nobody was asked.
  const StatusCode posted =
      ExportAndPost(rpEvent, !ask, true);
  if (posted != 0) return posted;
  DebugLogPrintf(0x40, 0, "Completed X-Auth request processing");
  return 0;
}

StatusCode Q2KvvpnTunnelSetup::ShowNewBanner() {
  const TDynamicString& banner = m_modeConfigData.Banner();
  // The text itself is compared, so a rekey that brings the same banner does not open the dialog
  // again, while a changed one does.
  if (banner.Length() == 0 || banner.Equals(m_sBannerShown)) return 0;
  C_TunnelPrompts* prompts = GetTunnelPrompts();
  int result = 2;
  const StatusCode status = prompts != nullptr ? prompts->RunBannerDialog(m_modeConfigData, result) : StatusCode(-6);
  if (status != 0) {
    DebugLogPrintf(0x20, 0, "LaunchModeConfigDlg() Failed, Error : 0x%x", static_cast<unsigned>(status));
    return -61;
  }
  // Recorded only after the dialog has run. The user's choice in it is not evaluated, so closing
  // the banner in any way keeps the tunnel up.
  m_sBannerShown.Assign(banner);
  return 0;
}

// Hides the window that AskForXAuthAnswers brought up. Without prompts there is nothing to do.
void Q2KvvpnTunnelSetup::XAuthCompletedWhileConnected() {
  if (C_TunnelPrompts* prompts = GetTunnelPrompts()) prompts->HideMainWindow();
}

// ---- kvvpnctl's build ----

StatusCode Q2ApiTunnelSetup::AnswerXAuthRequest(const TRefPointer<C_AttributeListEvent>& rpEvent) {
  const StatusCode status = m_xauthData.ImportData(rpEvent);
  if (status < 0) {
    DebugLogPrintf(0x20, 0, "X-Auth ImportData Failed, Error : %d", static_cast<int>(status));
    return -61;
  }
  CallerOrStoredCredential(g_szApiXAuthUserName, "/XAuth User Name", m_sXAuthUser);
  CallerOrStoredCredential(g_szApiXAuthPassword, "/XAuth Password", m_sXAuthPwd);
  // This class has no dialog to fall back on, so both values must be known before the request can
  // be answered.
  if (m_sXAuthUser.Length() == 0 || m_sXAuthPwd.Length() == 0) {
    DebugLogPrintf(0x40, 0, "Failure, XAUTH params aren't set.");
    return -61;
  }
  m_xauthData.m_bAutoReauth = true;
  m_xauthData.m_sUserName.Assign(m_sXAuthUser);
  m_xauthData.m_sPassword.Assign(m_sXAuthPwd);
  return ExportAndPost(rpEvent, false, false);
}

StatusCode Q2ApiTunnelSetup::ReAuthenticate(const TRefPointer<C_AttributeListEvent>& rpEvent) {
  bool reuse = false;
  if (m_xauthData.m_bAutoReauth) {
    C_XAuthGuiData request;
    const StatusCode status = request.ImportData(rpEvent);
    if (status < 0) {
      DebugLogPrintf(0x20, 0, "X-Auth ImportData Failed, Error : %d", static_cast<int>(status));
      return -63;
    }
    // Stored answers fit only the fields they were given for. With other fields and nobody to ask,
    // the tunnel is ended with -63.
    if (!request.m_bFirstRequest) {
      DebugLogPrintf(0x20, 0, "X-Auth reauthentication failed, different fields received");
      return -63;
    }
    DebugLogPrintf(0x40, 0, "Auto Reauthentication = True, Same fields received");
    reuse = true;
  } else {
    const StatusCode status = m_xauthData.ImportData(rpEvent);
    if (status < 0) {
      DebugLogPrintf(0x20, 0, "X-Auth ImportData Failed, Error : %d", static_cast<int>(status));
      return -63;
    }
  }
  const StatusCode posted =
      ExportAndPost(rpEvent, reuse, true);
  if (posted != 0) return posted;
  DebugLogPrintf(0x40, 0, "Completed X-Auth request processing");
  return 0;
}
