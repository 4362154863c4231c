/*
 * Runs IKE for one IP interface: it picks the policy store endpoint that governs the interface,
 * starts and stops an engine network interface on its address, and decides which peers may
 * negotiate and under which rule. The constructor looks the endpoint up; StartIKELocked needs it,
 * and CreatePeer also needs the engine interface that a start has stored. m_mutex guards this
 * shared state but is released around the engine's create and remove calls, which may call back
 * here. m_generation then tells the returning code whether another start came between. Retire or
 * the destructor stops IKE before leaving the glue interface.
 */
#include "q2ike/manager/managerq2networkinterface.h"

#include <cstdio>
#include <new>

#include "mlib/bytearray.h"
#include "mlib/log.h"
#include "mlib/mtlist"
#include "mlib/syncobject.h"
#include "q2ike/database/policystore.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/manager/managerq2peer.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ike/saparameters.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/sarule.h"

namespace {

constexpr const char* kSource = "q2ike/manager/managerq2networkinterface";
constexpr std::uint32_t kMsgAllocationFailed = 0x80A30001;
constexpr std::uint32_t kMsgEndpointNotFound = 0x80A30002;
constexpr std::uint32_t kMsgValidationFailed = 0x80A30003;
constexpr std::uint32_t kMsgValidationUnknown = 0x80A30004;
constexpr std::uint32_t kMsgPassthrough = 0x80A30005;
constexpr std::uint32_t kMsgStopping = 0x80A30006;
constexpr std::uint32_t kMsgNoEndpoint = 0x80A30007;
constexpr std::uint32_t kMsgNoEngineInterface = 0x80A30008;
constexpr std::uint32_t kMsgPeerRejected = 0x80A30009;
constexpr std::uint32_t kMsgActionPerformed = 0x80A3000A;
constexpr std::uint32_t kMsgNoRule = 0x80A3000B;
constexpr std::uint32_t kMsgResponderOnly = 0x80A3000C;
constexpr std::uint32_t kMsgNoActions = 0x80A3000D;
constexpr std::uint32_t kMsgRuleRejects = 0x80A3000E;
constexpr const char* kAlternatePortName = "Caldrix/Pellamor/ManagerQ2/AlternateIKEPort";
constexpr std::uint32_t kIPProtocolUDP = 17;
constexpr std::uint32_t kLimitResponderOnly = 1;
// Given to each upgraded action as a constant, since UpgradeIKEAction reads no such value from the
// old one.
constexpr std::uint32_t kNATTraversalModeMapOfOlderActions = 524;

// Logs and hands back MERR_NO_MEMORY, so a caller can return in one statement. The caller passes
// __LINE__ itself; taken in here it would name this function's line.
StatusCode AllocationFailed(const char* what, int line) {
  LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", what, kSource, line);
  return MERR_NO_MEMORY;
}

// A lookup that succeeds but yields no object is turned into MERR_NOT_FOUND, so callers have one
// code to test before they fall back to another name. out is written on success alone. The cast is
// unchecked and relies on the container holding endpoints.
StatusCode FindEndpointByName(C_LocalPolicyStore& store, const char* name, TRefPointer<C_IPProtocolEndpoint>& out) {
  TRefPointer<C_NamedObject> rpObject;
  const StatusCode status = store.GetIPProtocolEndpointContainer().Find(rpObject, TStringRef(name));
  if (status < 0) return status;
  if (!rpObject) return MERR_NOT_FOUND;
  out = static_cast<C_IPProtocolEndpoint*>(rpObject.Get());
  return MSUCCESS;
}

// The medium is the first four bytes of the adapter description, in host byte order. They are
// copied out because a byte pointer need not be aligned for a 32-bit read.
std::uint32_t MediumOf(const C_Q2IPSecNetworkInterface& glue) {
  const std::uint8_t* d = glue.GetAdapterDescription();
  std::uint32_t medium = 0;
  std::memcpy(&medium, d, 4);
  return medium;
}

void LogActionPerformed(const C_SAAction& action) {
  if (!action.DoActionLogging()) return;
  LogAlways(GetGlobalLog(), kMsgActionPerformed, "SAAction performed - name = '%.*s' type = '%s'",
            static_cast<int>(action.ObjectName().Length()), action.ObjectName().CStr(),
            SAActionTypeName(static_cast<std::int32_t>(action.SAActionType())));
}

}  // namespace

// Builds the replacement completely before rpAction is touched, for two reasons: old refers into
// the object rpAction holds, and a failure must leave the caller's action as it was. Switches are
// carried over by type: V2 gets XAUTH, mode config and Contivity interop all false, V3 keeps the
// first two, V4 keeps all three. The cast requires an IKE negotiation action, which the caller
// checks by type.
StatusCode UpgradeIKEAction(TRefPointer<C_SAAction>& rpAction) {
  const auto& old = static_cast<const C_IKENegotiationAction&>(*rpAction);
  const std::uint32_t type = old.SAActionType();
  StatusCode status = 0;
  TRefPointer<C_SAAction> rpNew = new (std::nothrow) C_IKENegotiationAction5(
      status, old.ObjectName(), old.DoActionLogging(), old.DoPacketLogging(), old.MinLifetimeSeconds(),
      old.MinLifetimeKilobytes(), old.RefreshThresholdSeconds(), old.RefreshThresholdKilobytes(),
      old.IdleDurationSeconds(), old.Q2RetryCount(), old.Q2RetryTimeIntervalMilliseconds(), old.SAProposalList(),
      old.RefreshThresholdDerivedKeys(), old.ExchangeMode(), old.UseIKEIdentityType(), old.AggressiveModeGroupID(),
      old.SendCertRequestIfPeerCertIsNotFound(), type != SA_ACTION_IKE_V2 && old.XAUTHEnabled(),
      type != SA_ACTION_IKE_V2 && old.ModeConfigEnabled(), type == SA_ACTION_IKE_V4 && old.ContivityInteropEnabled(),
      false, kNATTraversalModeMapOfOlderActions, old.VendorPrivateData());
  if (!rpNew) return AllocationFailed("rpSAAction", __LINE__);
  if (status < 0) return status;
  rpAction = rpNew;
  return MSUCCESS;
}

StatusCode MakePeerIdentity(TRefPointer<C_Identity>& rpIdentity, const IPAddress& address, std::uint16_t port) {
  StatusCode status = 0;
  rpIdentity = new (std::nothrow) C_IdentityIPv4(status, address, kIPProtocolUDP, port);
  if (!rpIdentity) return AllocationFailed("rpID", __LINE__);
  // A half-built identity is dropped, so on failure the caller holds null.
  if (status < 0) rpIdentity.Reset();
  return status;
}

// m_mutex reports its own failure through status, so that is tested before anything else.
// Registering as observer comes last, because events may arrive from then on and must find the
// condition SPD and the endpoint in place.
C_ManagerQ2LocalNetworkInterface::C_ManagerQ2LocalNetworkInterface(StatusCode& status, C_ManagerQ2* manager,
                                                                   C_Q2IPSecNetworkInterface* ipsecInterface,
                                                                   C_Engine* engine, C_LocalPolicyStore* store,
                                                                   bool udpPortMapper, bool nt4DialupFixup)
    : m_mutex(status),
      m_pManager(manager),
      m_rpIPSecNetworkInterface(ipsecInterface),
      m_rpEngine(engine),
      m_rpPolicyStore(store),
      m_bUDPPortMapper(udpPortMapper ? 1 : 0) {
  if (status < 0) return;
  ipsecInterface->GetAddress(m_address);
  m_conditionSPD = std::unique_ptr<C_ManagerConditionSPD>(new (std::nothrow) C_ManagerConditionSPD(
      status, ipsecInterface, store, nt4DialupFixup && MediumOf(*ipsecInterface) == kMediumDialup));
  if (!m_conditionSPD) status = AllocationFailed("m_conditionSPD", __LINE__);
  if (status < 0) return;
  if (m_address != IPAddress(0, 0, 0, 0)) FindEndpoint(m_rpEndpoint, ipsecInterface->GetMACAddress());
  status = ipsecInterface->RegisterObserver(this);
  m_bObserving = status >= 0;
}

C_ManagerQ2LocalNetworkInterface::~C_ManagerQ2LocalNetworkInterface() {
  // A retired interface has done both already; the last reference may go on an engine thread.
  if (m_conditionSPD) StopIKELocked();
  // The flag is false when construction failed before registering or when Retire has already
  // deregistered.
  if (m_bObserving) m_rpIPSecNetworkInterface->DeregisterObserver(this);
  // It was built from the glue interface and the store, so it goes before the references to those
  // are released.
  m_conditionSPD.reset();
  m_rpEngineNetworkInterface.Reset();
  m_rpEndpoint.Reset();
  m_rpPolicyStore.Reset();
  m_rpEngine.Reset();
  m_rpIPSecNetworkInterface.Reset();
}

bool C_ManagerQ2LocalNetworkInterface::AllowPassthrough(std::uint32_t reason, const std::uint8_t*) const {
  return reason == 0 || reason == 1;
}

// The caller must have flushed the SPD first, since a flush afterwards would take these entries
// out again. The MAC address has no influence on the decision.
void C_ManagerQ2LocalNetworkInterface::Passthrough(std::uint32_t reason, const std::uint8_t* macAddress,
                                                   C_Q2IPSecSPD& spd) {
  if (!AllowPassthrough(reason, macAddress)) return;
  m_pManager->Count(18);
  LogInfo(GetGlobalLog(), kMsgPassthrough, "MgrNetInt: Policy allows passthrough in this case");
  InsertPassthroughEntries(spd);
}

// Tries the most specific name first: "dialup" for a dial-up medium, otherwise one made from the
// MAC, then "default" if that is not found. Having no endpoint at all returns MSUCCESS with
// rpEndpoint null and pass-through entries inserted, so callers must test the pointer and not just
// the status. Every failing exit leaves rpEndpoint null too.
StatusCode C_ManagerQ2LocalNetworkInterface::FindEndpoint(TRefPointer<C_IPProtocolEndpoint>& rpEndpoint,
                                                          const std::uint8_t* mac) {
  rpEndpoint.Reset();
  // The packet engine's own virtual adapters are never managed.
  if (mac[0] == 0x00 && mac[1] == 0x02 && mac[2] == 0 && mac[3] == 0 && mac[4] == 0) return MERR_NOT_FOUND;

  StatusCode status = 0;
  if (MediumOf(*m_rpIPSecNetworkInterface) == kMediumDialup) {
    status = FindEndpointByName(*m_rpPolicyStore, "dialup", rpEndpoint);
    if (status >= 0) m_pManager->Count(16);
  } else {
    char name[24];
    // For example 00:1A:2B:0C:0D:0E gives "mac_001A2B0C0D0E": upper-case hex without separators,
    // 16 characters plus the terminator, which fits in 24.
    std::snprintf(name, sizeof name, "mac_%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    status = FindEndpointByName(*m_rpPolicyStore, name, rpEndpoint);
  }
  if (status == MERR_NOT_FOUND) {
    m_pManager->Count(15);
    status = FindEndpointByName(*m_rpPolicyStore, "default", rpEndpoint);
  }
  // Any other store error leaves before the SAD and SPD are touched, so the traffic rules in force
  // stay as they are.
  if (status < 0 && status != MERR_NOT_FOUND) return status;

  TRefPointer<C_Q2IPSecSPD> rpSPD;
  TRefPointer<C_Q2IPSecSAD> rpSAD;
  StatusCode got = m_rpIPSecNetworkInterface->GetSPD(rpSPD);
  if (got >= 0) got = m_rpIPSecNetworkInterface->GetSAD(rpSAD);
  // Both tables are fetched before the outcome is handled, as most branches below flush them.
  // Without them the endpoint found is given up as well.
  if (got < 0) {
    rpEndpoint.Reset();
    return got;
  }
  if (status == MERR_NOT_FOUND) {
    m_pManager->Count(17);
    LogWarning(GetGlobalLog(), kMsgEndpointNotFound,
               "MgrNetInt: Endpoint for MAC=%02x:%02x:%02x:%02x:%02x:%02x not found in Policy Store", mac[0], mac[1],
               mac[2], mac[3], mac[4], mac[5]);
    // Old SAs and policy entries go first, then pass-through is inserted into the emptied SPD.
    rpSAD->Flush();
    rpSPD->Flush(q2control::kSPDBothDirections);
    Passthrough(0, mac, *rpSPD);
    return MSUCCESS;
  }

  const TConstString& name = rpEndpoint->ObjectName();
  // An endpoint with an empty name is validated as "(none)", so the store is not handed an empty
  // string.
  const E_PolicyStoreState state =
      m_rpPolicyStore->ValidateIPProtocolEndpoint(name.Length() != 0 ? name : TStringRef("(none)"));
  const std::uint32_t result = static_cast<std::uint32_t>(state);
  if (result == 0) return MSUCCESS;
  rpEndpoint.Reset();
  // Results 1 and 2 mean the endpoint cannot be used as configured; traffic is still passed
  // through, but the caller gets MERR_NOT_FOUND, unlike the case of no endpoint above.
  if (result == 1 || result == 2) {
    m_pManager->Count(20);
    LogWarning(GetGlobalLog(), kMsgValidationFailed, "MgrNetInt: Endpoint validation failed w/ result %s",
               result == 1 ? "MISSING_NAMED_OBJECT" : "INVALID_NAMED_OBJECT");
    rpSAD->Flush();
    rpSPD->Flush(q2control::kSPDBothDirections);
    Passthrough(1, mac, *rpSPD);
    return MERR_NOT_FOUND;
  }
  // An unknown result flushes both tables but inserts no pass-through entries, so it is stricter
  // than results 1 and 2.
  m_pManager->Count(21);
  m_pManager->Count(19);
  LogWarning(GetGlobalLog(), kMsgValidationUnknown, "MgrNetInt: Endpoint validation failed w/ unknown result %d",
             static_cast<int>(result));
  rpSAD->Flush();
  rpSPD->Flush(q2control::kSPDBothDirections);
  return MERR_NOT_FOUND;
}

// Looks the held endpoint up again by name, so edits in the store take effect without restarting
// IKE. The fresh object is adopted only if its IKE port is unchanged, because the start took its
// port from the held one: with 500 held and 600 in the store, the old object stays. A failed
// lookup keeps the old one too.
void C_ManagerQ2LocalNetworkInterface::GetEndpoint(TRefPointer<C_IPProtocolEndpoint>& rpEndpoint) {
  SyncLock lock(m_mutex);
  if (m_rpEndpoint) {
    TRefPointer<C_IPProtocolEndpoint> rpFresh;
    if (FindEndpointByName(*m_rpPolicyStore, m_rpEndpoint->ObjectName().CStr(), rpFresh) >= 0 &&
        rpFresh->IKEPort() == m_rpEndpoint->IKEPort())
      m_rpEndpoint = rpFresh;
  }
  rpEndpoint = m_rpEndpoint;
}

// Works in three steps: copy what the engine needs under the lock, create the engine interface
// without it, then lock again and store the result if it is still wanted. Everything used in the
// middle step is a local copy, since members may change meanwhile.
StatusCode C_ManagerQ2LocalNetworkInterface::StartIKELocked() {
  IPAddress address;
  std::uint16_t ikePort = 0;
  std::uint16_t nattPort = 0;
  std::uint16_t thirdPort = 0;
  std::uint64_t generation = 0;
  {
    SyncLock lock(m_mutex);
    if (!m_rpEndpoint || m_bRetired || m_rpEngineNetworkInterface) return MSUCCESS;
    // The SPD is rebuilt before the engine interface exists, so a failure here leaves nothing to
    // undo in the engine.
    StatusCode status = m_conditionSPD->Rebuild(m_rpEndpoint, m_address);
    if (status < 0) return status;
    ikePort = m_rpEndpoint->IKEPort();
    nattPort = m_rpEndpoint->IKENATTPort();
    thirdPort = m_rpEndpoint->ThirdPort();
    // With the port mapper on, an endpoint on port 500 is moved to the alternate port, 501 unless
    // the store gives another, and NAT-T to 4501 whatever the endpoint says.
    if (m_bUDPPortMapper != 0 && ikePort == 500) {
      std::uint32_t alternate = 501;
      // Set again on failure, so the default holds whatever the read left in the variable.
      if (ReadOtherInfoNumber(*m_rpPolicyStore, kAlternatePortName, 2, alternate) < 0) alternate = 501;
      // Two big-endian ports, the alternate and then 500: with 501 the bytes are 01 F5 01 F4.
      const std::uint8_t mapping[4] = {static_cast<std::uint8_t>(alternate >> 8), static_cast<std::uint8_t>(alternate),
                                       0x01, 0xF4};
      m_rpIPSecNetworkInterface->SetFlowControlParameter(7, 0, ConstByteArray(mapping, 4));
      ikePort = static_cast<std::uint16_t>(alternate);
      nattPort = 4501;
    }
    address = m_address;
    // Marks this start as the latest. If it gets 5 and a second start gets 6 while the engine is
    // busy, the first finds 5 != 6 and removes its own interface, while the second one's is kept.
    generation = ++m_generation;
  }
  TAutoPointer<C_ManagerInterface> apApproval(new (std::nothrow) C_ManagerQ2PeerApproval(this));
  if (!apApproval) return AllocationFailed("apNetworkInterface", __LINE__);
  TRefPointer<C_NetworkInterface> rpEngineInterface;
  const StatusCode status =
      m_rpEngine->CreateNetworkInterface(rpEngineInterface, apApproval, address, ikePort, nattPort, thirdPort);
  if (status < 0) return status;
  {
    SyncLock lock(m_mutex);
    if (generation == m_generation && !m_bRetired) {
      m_rpEngineNetworkInterface = rpEngineInterface;
      return MSUCCESS;
    }
  }
  // Stopped, retired or moved to another address while the engine made it.
  rpEngineInterface->Remove();
  return MSUCCESS;
}

// The local reference keeps the engine interface alive after the member is reset, so the caller
// can still call Remove on it once the lock is gone.
TRefPointer<C_NetworkInterface> C_ManagerQ2LocalNetworkInterface::TakeEngineNetworkInterface(std::uint64_t& generation) {
  TRefPointer<C_NetworkInterface> rpEngineInterface = m_rpEngineNetworkInterface;
  if (rpEngineInterface) {
    const std::uint8_t* a = m_address.Data();
    LogInfo(GetGlobalLog(), kMsgStopping, "MgrNetInt: stopping IKE on %d.%d.%d.%d:%d", a[0], a[1], a[2], a[3],
            m_rpEndpoint ? m_rpEndpoint->IKEPort() : 0);
    m_rpEngineNetworkInterface.Reset();
    ++m_generation;
  }
  generation = m_generation;
  return rpEngineInterface;
}

// The caller holds the lock. If a stop left generation 7 and a start made it 8 during the removal,
// that start has already rebuilt the SPD, and clearing now would wipe its entries.
void C_ManagerQ2LocalNetworkInterface::ClearAfterStop(std::uint64_t generation) {
  if (generation == m_generation) m_conditionSPD->Clear();
}

// Null stands for whichever engine interface is running, so a requested stop and one reported by
// the engine share one path.
StatusCode C_ManagerQ2LocalNetworkInterface::StopIKELocked() { return EngineNetworkInterfaceStopped(nullptr); }

// The member is emptied under the lock before Remove is called without it. Should Remove lead back
// here with the same pointer, the comparison fails against the emptied member and the nested call
// returns at once.
StatusCode C_ManagerQ2LocalNetworkInterface::EngineNetworkInterfaceStopped(const C_NetworkInterface* engineInterface) {
  std::uint64_t generation = 0;
  TRefPointer<C_NetworkInterface> rpEngineInterface;
  {
    SyncLock lock(m_mutex);
    if (engineInterface != nullptr && m_rpEngineNetworkInterface.Get() != engineInterface) return MSUCCESS;
    rpEngineInterface = TakeEngineNetworkInterface(generation);
    if (!rpEngineInterface) return MSUCCESS;
  }
  rpEngineInterface->Remove();
  SyncLock lock(m_mutex);
  ClearAfterStop(generation);
  return MSUCCESS;
}

// The flag is set before the stop: a start waiting on the engine then sees it and discards its
// result, and a later one returns early. In the opposite order a start could slip in between.
// Clearing m_bObserving keeps the destructor from deregistering a second time.
void C_ManagerQ2LocalNetworkInterface::Retire() {
  {
    SyncLock lock(m_mutex);
    m_bRetired = true;
  }
  StopIKELocked();
  if (m_bObserving) {
    m_rpIPSecNetworkInterface->DeregisterObserver(this);
    m_bObserving = false;
  }
}

StatusCode C_ManagerQ2LocalNetworkInterface::RebuildSPD() {
  // Held for the whole rebuild, so the endpoint and address used belong together.
  SyncLock lock(m_mutex);
  return m_conditionSPD->Rebuild(m_rpEndpoint, m_address);
}

// Returns a counted reference, so the interface stays valid for the caller even if a stop empties
// the member right afterwards. It may be null.
TRefPointer<C_NetworkInterface> C_ManagerQ2LocalNetworkInterface::GetEngineNetworkInterface() {
  SyncLock lock(m_mutex);
  return m_rpEngineNetworkInterface;
}

IPAddress C_ManagerQ2LocalNetworkInterface::GetAddress() {
  SyncLock lock(m_mutex);
  return m_address;
}

// Admits a peer unless a matching rule rejects it. A missing rule or a failed lookup does not
// refuse the peer here, whereas GetPeerIKEInfo fails in both cases.
StatusCode C_ManagerQ2LocalNetworkInterface::CreatePeer(TAutoPointer<C_ManagerPeer>& apPeer, const IPAddress& address,
                                                        std::uint16_t port) {
  SyncLock lock(m_mutex);
  // Cleared first, so every early return leaves the caller without a peer.
  apPeer = nullptr;
  TRefPointer<C_IPProtocolEndpoint> rpEndpoint;
  // GetEndpoint takes m_mutex again while it is held here, so the mutex must allow the same thread
  // to lock it twice.
  GetEndpoint(rpEndpoint);
  if (!rpEndpoint) {
    LogWarning(GetGlobalLog(), kMsgNoEndpoint, "MgrNetInt: AllowCreationOfNewPeer - Endpoint not found");
    return MERR_NOT_FOUND;
  }
  if (!m_rpEngineNetworkInterface) {
    LogWarning(GetGlobalLog(), kMsgNoEngineInterface, "MgrNetInt: AllowCreationOfNewPeer - EngineNetworkInterface not found");
    return MERR_NOT_FOUND;
  }
  TRefPointer<C_Identity> rpIdentity;
  StatusCode status = MakePeerIdentity(rpIdentity, address, port);
  if (status < 0) return status;

  TRefPointer<C_SARule> rpRule;
  TRefPointer<C_IPSecPolicyGroup> rpGroup;
  TRefPointer<C_SACondition> rpCondition;
  // Kept apart from status, so that a failed rule lookup does not become this method's result.
  StatusCode found = 0;
  m_rpPolicyStore->FindIKERule(found, rpRule, rpEndpoint, rpIdentity, SA_CONDITION_BIDIRECTIONAL, rpGroup, rpCondition);
  if (found >= 0 && rpRule) {
    mTList<C_SAAction> actions;
    status = 0;
    m_rpPolicyStore->ResolveSAActionList(status, actions, rpRule);
    if (status < 0) return status;
    // Just the first action counts: a list that begins with a negotiation and has a reject further
    // on still admits the peer. An empty list admits it too.
    if (actions.Begin() && (*actions.Begin())->SAActionType() == SA_ACTION_IKE_REJECT) {
      m_pManager->Count(1);
      const std::uint8_t* a = address.Data();
      LogInfo(GetGlobalLog(), kMsgPeerRejected, "MgrNetInt: peer %d.%d.%d.%d:%d is rejected", a[0], a[1], a[2], a[3],
              port);
      LogActionPerformed(**actions.Begin());
      return MERR_NOT_FOUND;
    }
  }
  status = 0;
  auto* peer = new (std::nothrow) C_ManagerQ2Peer(status, this, address, port);
  if (peer == nullptr) return AllocationFailed("apPeer", __LINE__);
  // apPeer takes the object before the status is examined, so a peer whose constructor failed is
  // released by the reset that follows.
  apPeer = peer;
  if (status < 0) apPeer = nullptr;
  return status;
}

// Finds the rule for a peer that the manager contacts itself, so it asks for the outgoing
// direction and needs a usable action. rpInfo is assigned after all checks have passed, and
// earlier exits leave it alone. rpGroup is a copy: the caller sees the group used through rpInfo
// and not through its own reference.
StatusCode C_ManagerQ2LocalNetworkInterface::GetPeerIKEInfo(TRefPointer<C_IKEInfo>& rpInfo, const IPAddress& address,
                                                            std::uint16_t port,
                                                            TRefPointer<C_IPSecPolicyGroup> rpGroup) {
  SyncLock lock(m_mutex);
  TRefPointer<C_Identity> rpIdentity;
  StatusCode status = MakePeerIdentity(rpIdentity, address, port);
  if (status < 0) return status;
  const std::uint8_t* a = address.Data();
  TRefPointer<C_SARule> rpRule;
  TRefPointer<C_SACondition> rpCondition;
  status = 0;
  m_rpPolicyStore->FindIKERule(status, rpRule, m_rpEndpoint, rpIdentity, SA_CONDITION_OUTGOING, rpGroup, rpCondition);
  // A lookup that succeeds without a rule is treated like a failed one, as rpRule is dereferenced
  // below.
  if (status >= 0 && !rpRule) status = MERR_NOT_FOUND;
  if (status < 0) {
    m_pManager->Count(11);
    LogInfo(GetGlobalLog(), kMsgNoRule, "Could not find Rule for peer %d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], port);
    return status;
  }
  // Such a rule forbids starting a negotiation, so its actions are not even resolved.
  if (rpRule->LimitNegotiation() == kLimitResponderOnly) {
    m_pManager->Count(12);
    LogInfo(GetGlobalLog(), kMsgResponderOnly, "Rule for peer %d.%d.%d.%d:%d limits negotiation to reponder only", a[0],
            a[1], a[2], a[3], port);
    return MERR_FAILED;
  }
  mTList<C_SAAction> actions;
  m_rpPolicyStore->ResolveSAActionList(status, actions, rpRule);
  if (status < 0) return status;
  if (!actions.Begin()) {
    m_pManager->Count(13);
    LogError(GetGlobalLog(), kMsgNoActions, "GetPeerIKEInfo() : saActionList.Empty()");
    return MERR_FAILED;
  }
  // A counted reference of its own, so the upgrade below replaces this variable and leaves the
  // list's entry unchanged.
  TRefPointer<C_SAAction> rpAction = *actions.Begin();
  switch (rpAction->SAActionType()) {
    case SA_ACTION_IKE_REJECT:
      m_pManager->Count(14);
      LogInfo(GetGlobalLog(), kMsgRuleRejects, "IKE Rule Rejects peer %d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], port);
      LogActionPerformed(*rpAction);
      return MERR_FAILED;
    // These three older types are converted, so the action stored in rpInfo is a
    // C_IKENegotiationAction5 for them; any other type passes through unchanged.
    case SA_ACTION_IKE_V2:
    case SA_ACTION_IKE_V3:
    case SA_ACTION_IKE_V4:
      status = UpgradeIKEAction(rpAction);
      if (status < 0) return status;
      break;
    default: break;
  }
  rpInfo = new (std::nothrow) C_IKEInfo();
  if (!rpInfo) return AllocationFailed("rpIKEInfo", __LINE__);
  rpInfo->m_peerAddress = address;
  rpInfo->m_peerPort = port;
  rpInfo->m_rpPolicyGroup = rpGroup;
  rpInfo->m_rpRule = rpRule;
  rpInfo->m_rpAction = rpAction;
  rpInfo->m_rpCondition = rpCondition;
  return MSUCCESS;
}
