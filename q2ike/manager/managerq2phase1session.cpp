/*
 * Runs the manager's side of one phase-1 negotiation: it picks the policy rule for a peer, offers
 * and chooses proposals, supplies this side's identity and pre-shared key, and creates phase-2
 * sessions. Rule, group, condition and action come from the constructor or from LookupRule, and
 * the settings methods read the action through IKEAction. ValidatePeerIdentity confirms that the
 * identity the peer shows leads to the same rule, or lets a responder without a rule find one.
 * LookupRule and GetProposalListLocked take no lock themselves; their callers here hold m_mutex.
 */
#include "q2ike/manager/managerq2phase1session.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "mlib/log.h"
#include "mlib/mtlist"
#include "q2ike/database/policystore.h"
#include "q2ike/util/credential.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ikeidentity.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/util/saproposal.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/manager/managerq2phase2session.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/ike/saparameters.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/sarule.h"

namespace {

constexpr std::uint32_t kMsgActionPerformed = 0x80A50001;
constexpr std::uint32_t kMsgPhase2Expired = 0x80A50002;
constexpr std::uint32_t kMsgPhase2Limit = 0x80A50003;
constexpr std::uint32_t kMsgNoRule = 0x80A50005;
constexpr std::uint32_t kMsgRejects = 0x80A50006;
constexpr std::uint32_t kMsgNotIKE = 0x80A50007;
constexpr std::uint32_t kMsgLimits = 0x80A50008;
constexpr std::uint32_t kMsgCannotFind = 0x80A50009;
constexpr std::uint32_t kMsgMismatch = 0x80A5000A;
constexpr std::uint32_t kMsgNoIdentity = 0x80A5000B;
constexpr std::uint32_t kMsgNoSecret = 0x80A5000C;
constexpr std::uint32_t kMsgAllocationFailed = 0x80A5000D;
constexpr std::uint32_t kCredentialSharedSecret = 3;
// A rule's limit names the one role this side may take in the negotiation, or either of them.
// NegotiationAllowed compares against these values.
constexpr std::uint32_t kLimitInitiatorOnly = 0;
constexpr std::uint32_t kLimitResponderOnly = 1;
constexpr std::uint32_t kLimitEither = 2;
constexpr std::uint32_t kExchangeInformational = 5;
constexpr std::uint32_t kExchangeTransaction = 6;
constexpr std::uint32_t kDefaultRetryIntervalMs = 5000;
// Keeps bits 0 to 9 and bit 11 of the action's map; bit 10 and everything above bit 11 are
// dropped. For example, 0xC01 becomes 0x801.
constexpr std::uint32_t kVendorIDMask = 0xBFF;

// A range test, so it relies on the IKE action types from V2 to V5 having consecutive values with
// no other type among them.
bool IsIKENegotiation(std::uint32_t type) { return type >= SA_ACTION_IKE_V2 && type <= SA_ACTION_IKE_V5; }

void LogActionPerformed(const C_SAAction& action) {
  LogAlways(GetGlobalLog(), kMsgActionPerformed, "SAAction performed - name = '%.*s' type = '%s'",
            static_cast<int>(action.ObjectName().Length()), action.ObjectName().CStr(),
            SAActionTypeName(static_cast<std::int32_t>(action.SAActionType())));
}

}  // namespace

// Failures are reported through status, which the creator must test before using the object. With
// info the policy objects are taken over ready-made; without it they stay empty until LookupRule
// or ValidatePeerIdentity finds them.
C_ManagerQ2Phase1Session::C_ManagerQ2Phase1Session(StatusCode& status, C_ManagerQ2LocalNetworkInterface* localInterface,
                                                   C_IKEInfo* info)
    : m_mutex(status), m_rpLocalNetworkInterface(localInterface) {
  // The mutex reports its own creation through status, so this must be tested before status is
  // overwritten by the next step.
  if (status < 0) return;
  status = C_CredentialProcessor::Create(m_rpCredentialProcessor);
  if (status < 0) return;
  m_rpLocalNetworkInterface->GetManager()->Count(23);
  if (info == nullptr) return;
  m_rpPolicyGroup = info->m_rpPolicyGroup;
  m_rpRule = info->m_rpRule;
  m_rpAction = info->m_rpAction;
  m_rpCondition = info->m_rpCondition;
  if (m_rpAction && m_rpAction->DoActionLogging())
    LogAlways(GetGlobalLog(), kMsgActionPerformed, "SAAction performed - name = '%.*s' type = '%s'",
              static_cast<int>(m_rpAction->ObjectName().Length()), m_rpAction->ObjectName().CStr(),
              SAActionTypeName(static_cast<std::int32_t>(m_rpAction->SAActionType())));
}

// Expires the session even if the engine never did so. m_rpLocalNetworkInterface must still be set
// at this point, as both steps count through its manager.
C_ManagerQ2Phase1Session::~C_ManagerQ2Phase1Session() {
  SessionExpired();
  m_rpLocalNetworkInterface->GetManager()->Count(24);
}

// A session of another type gives null. The role then comes from m_bInitiator, the phase-2 limit
// is not applied and LookupRule sets no session name.
void C_ManagerQ2Phase1Session::SetPhase1Session(C_Phase1SessionBase* session) {
  m_pEngineSession = dynamic_cast<C_Phase1Session*>(session);
}

// The engine session's role has priority; the stored flag counts only while no engine session is
// attached.
bool C_ManagerQ2Phase1Session::IsInitiator() const {
  return m_pEngineSession != nullptr ? m_pEngineSession->IsInitiator() : m_bInitiator;
}

// Gives log messages a C string for the peer identity. snprintf ends the text with a zero and cuts
// whatever would not fit.
void C_ManagerQ2Phase1Session::IdentityText(char (&text)[128]) const {
  TStaticString<120> value;
  if (m_rpPeerIdentity) m_rpPeerIdentity->ToString(value);
  std::snprintf(text, sizeof text, "%.*s", static_cast<int>(value.Length()), value.CStr());
}

// Tells whether the rule lets this side take its present role. The limit is set aside when the
// engine peer has the name given by the session's reason text.
bool C_ManagerQ2Phase1Session::NegotiationAllowed(const C_SARule& rule) {
  const std::uint32_t limit = rule.LimitNegotiation();
  if (limit == kLimitEither) return true;
  if (m_pEngineSession != nullptr && m_pEngineSession->GetPeer() != nullptr &&
      m_pEngineSession->GetPeer()->HasName(m_pEngineSession->GetReasonText()))
    return true;
  // With limit 1 an initiator is refused and a responder accepted; with limit 0 it is the other
  // way round.
  return IsInitiator() ? limit != kLimitResponderOnly : limit != kLimitInitiatorOnly;
}

// Finds the rule for the current peer identity and role, takes the rule's first action and stores
// group, rule and action for the rest of the negotiation. A rule that rejects, is not of IKE type
// or does not allow this role gives MERR_NOT_FOUND, just like a missing rule; only the counters
// and log entries tell them apart. The caller holds m_mutex.
StatusCode C_ManagerQ2Phase1Session::LookupRule() {
  C_ManagerQ2* manager = m_rpLocalNetworkInterface->GetManager();
  manager->Count(29);
  // Before the peer has shown an identity, one made from its address and port stands in for the
  // search. ValidatePeerIdentity replaces it later.
  if (!m_rpPeerIdentity) {
    manager->Count(30);
    C_Peer* peer = m_pEngineSession != nullptr ? m_pEngineSession->GetPeer() : nullptr;
    if (peer == nullptr) return MERR_NOT_FOUND;
    const StatusCode made = MakePeerIdentity(m_rpPeerIdentity, peer->GetAddress(), peer->GetPort());
    if (made < 0) return made;
  }
  const bool initiator = IsInitiator();
  char id[128];
  IdentityText(id);
  TRefPointer<C_IPProtocolEndpoint> rpEndpoint;
  m_rpLocalNetworkInterface->GetEndpoint(rpEndpoint);
  TRefPointer<C_SARule> rpRule;
  TRefPointer<C_IPSecPolicyGroup> rpGroup;
  StatusCode status = 0;
  // Without an endpoint the store is not searched, and the test below treats that like a search
  // that found no rule.
  if (rpEndpoint)
    m_rpLocalNetworkInterface->GetPolicyStore()->FindIKERule(status, rpRule, rpEndpoint, m_rpPeerIdentity,
                                                             initiator ? SA_CONDITION_OUTGOING : SA_CONDITION_INCOMING,
                                                             rpGroup, m_rpCondition);
  if (!rpEndpoint || status < 0 || !rpRule) {
    manager->Count(31);
    LogInfo(GetGlobalLog(), kMsgNoRule, "Can not find rule for ID=%s Init=%d", id, initiator ? 1 : 0);
    return MERR_NOT_FOUND;
  }
  mTList<C_SAAction> actions;
  m_rpLocalNetworkInterface->GetPolicyStore()->ResolveSAActionList(status, actions, rpRule);
  if (status < 0) return status;
  if (!actions.Begin()) return MERR_NOT_FOUND;
  // Only the first action counts; further actions of the rule are not looked at.
  TRefPointer<C_SAAction> rpAction = *actions.Begin();
  const std::uint32_t type = rpAction->SAActionType();
  // A rule was found here, but it says no. It is logged as performed if the action asks for that,
  // since rejecting is what it does.
  if (type == SA_ACTION_IKE_REJECT) {
    manager->Count(33);
    if (rpAction->DoActionLogging()) LogActionPerformed(*rpAction);
    LogInfo(GetGlobalLog(), kMsgRejects, "IKE Rule Rejects ID=%s", id);
    return MERR_NOT_FOUND;
  }
  if (!IsIKENegotiation(type)) {
    LogInfo(GetGlobalLog(), kMsgNotIKE, "Rule is not of IKE type ID=%s", id);
    return MERR_NOT_FOUND;
  }
  if (rpAction->DoActionLogging()) LogActionPerformed(*rpAction);
  // Stored only after the action has proved to be of IKE type, so a rejecting or foreign rule does
  // not become the session's rule.
  m_rpPolicyGroup = rpGroup;
  m_rpRule = rpRule;
  // A V5 action is used as it is. The older types V2 to V4 first go through UpgradeIKEAction, and
  // m_rpAction receives the result; if that fails, m_rpAction is left as it was.
  if (type != SA_ACTION_IKE_V5) {
    status = UpgradeIKEAction(rpAction);
    if (status < 0) return status;
  }
  m_rpAction = rpAction;
  if (m_pEngineSession != nullptr) {
    // The engine session is named after group and rule, so group Office and rule Gateway give
    // Office:Gateway. Each step runs only if the one before it succeeded.
    TDynamicString name;
    status = name.Append(m_rpPolicyGroup->ObjectName());
    if (status >= 0) status = name.AppendChar(':');
    if (status >= 0) status = name.Append(m_rpRule->ObjectName());
    if (status >= 0) status = m_pEngineSession->SetName(name);
    if (status < 0) return status;
  }
  if (!NegotiationAllowed(*m_rpRule)) {
    manager->Count(32);
    LogInfo(GetGlobalLog(), kMsgLimits,
            initiator ? "Rule for ID=%s Limits negotiation to responder" : "Rule for ID=%s Limits negotiation to initiator",
            id);
    return MERR_NOT_FOUND;
  }
  manager->Count(34);
  return MSUCCESS;
}

// Takes the identity the peer has shown and searches the policy again with it. An initiator, or a
// responder that already has a rule, must arrive at that same rule; a responder without one finds
// it now through LookupRule.
StatusCode C_ManagerQ2Phase1Session::ValidatePeerIdentity(C_Identity* identity) {
  SyncLock lock(m_mutex);
  C_ManagerQ2* manager = m_rpLocalNetworkInterface->GetManager();
  // Stored before the search, since both the lookup and the log text read it from the member.
  m_rpPeerIdentity = identity;
  const bool initiator = IsInitiator();
  if (initiator || m_rpRule) {
    char id[128];
    IdentityText(id);
    TRefPointer<C_SARule> rpRule;
    StatusCode status = 0;
    const std::uint32_t direction = initiator ? SA_CONDITION_OUTGOING : SA_CONDITION_INCOMING;
    C_LocalPolicyStore* store = m_rpLocalNetworkInterface->GetPolicyStore();
    // If the group is known the search stays inside it, so the identity cannot lead to a rule of
    // another group.
    if (m_rpPolicyGroup) {
      store->FindIKERuleInPolicyGroup(status, rpRule, m_rpPolicyGroup, m_rpPeerIdentity, direction, m_rpCondition);
    } else {
      TRefPointer<C_IPProtocolEndpoint> rpEndpoint;
      m_rpLocalNetworkInterface->GetEndpoint(rpEndpoint);
      store->FindIKERule(status, rpRule, rpEndpoint, m_rpPeerIdentity, direction, m_rpPolicyGroup, m_rpCondition);
    }
    if (status >= 0 && !rpRule) status = MERR_NOT_FOUND;
    if (status < 0) {
      manager->Count(31);
      LogInfo(GetGlobalLog(), kMsgCannotFind, "MgrP1Sess: Cannot find rule for ID=%s", id);
      return status;
    }
    // Compares the objects, not their contents: a different rule with equal settings is a
    // mismatch. An initiator that has no rule yet also fails here.
    if (rpRule.Get() != m_rpRule.Get()) {
      manager->Count(35);
      LogInfo(GetGlobalLog(), kMsgMismatch, "MgrP1Sess: Rule found for ID=%s did not match expected rule", id);
      return MERR_NOT_FOUND;
    }
  } else {
    const StatusCode status = LookupRule();
    if (status < 0) return status;
  }
  manager->Count(36);
  return MSUCCESS;
}

// The type test guards the static cast. Callers must handle null, which means there is no action
// yet or it is not an IKE one, and they answer with false, 0 or a default.
const C_IKENegotiationAction* C_ManagerQ2Phase1Session::IKEAction() const {
  if (!m_rpAction || !IsIKENegotiation(m_rpAction->SAActionType())) return nullptr;
  return static_cast<const C_IKENegotiationAction*>(m_rpAction.Get());
}

// Closes the session for new phase-2 sessions and drops the cached proposals. It may run more than
// once, as the destructor calls it again.
StatusCode C_ManagerQ2Phase1Session::SessionExpired() {
  SyncLock lock(m_mutex);
  m_bExpired = 1;
  m_rpLocalNetworkInterface->GetManager()->Count(25);
  m_proposals.RemoveAll();
  return MSUCCESS;
}

// Creates the manager's part of a phase-2 session under this phase-1 session. It is refused once
// the session has expired or when the engine already has MaxPhase2Sessions; a limit of 0 means no
// limit.
StatusCode C_ManagerQ2Phase1Session::AllowCreationOfNewPhase2Session(C_NegotiationRequest* request,
                                                                     TAutoPointer<C_ManagerPhase2Session>& apSession) {
  SyncLock lock(m_mutex);
  C_ManagerQ2* manager = m_rpLocalNetworkInterface->GetManager();
  manager->Count(26);
  if (m_bExpired != 0) {
    manager->Count(27);
    LogWarning(GetGlobalLog(), kMsgPhase2Expired,
               "MgrP1Sess: AllowCreationOfNewPhase2Session - phase 1 session already expired");
    return MERR_WRONG_STATE;
  }
  const std::uint32_t limit = MaxPhase2Sessions;
  if (limit != 0 && m_pEngineSession != nullptr && m_pEngineSession->GetPhase2SessionCount() >= limit) {
    manager->Count(28);
    LogWarning(GetGlobalLog(), kMsgPhase2Limit, "MgrP1Sess: AllowCreationOfNewPhase2Session - disallowed by limit %d",
               static_cast<int>(limit));
    return MERR_TOO_LARGE;
  }
  TRefPointer<C_IPInfo> rpInfo;
  // A request of another type carries no IP info for the manager, and the phase-2 session is then
  // created with a null one.
  if (auto* ours = dynamic_cast<C_ManagerQ2NegotiationRequest*>(request)) rpInfo = ours->m_rpIPInfo;
  StatusCode status = 0;
  apSession = new (std::nothrow)
      C_ManagerQ2Phase2Session(status, m_rpLocalNetworkInterface.Get(), m_rpPolicyGroup.Get(), rpInfo.Get(),
                               ContivityInteropEnabled());
  // The pointer is tested before status, because after a failed allocation no constructor has run
  // and status still reads 0.
  if (!apSession) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "apPhase2Session",
             "q2ike/manager/managerq2phase1session", __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) {
    apSession = static_cast<C_ManagerPhase2Session*>(nullptr);
    return status;
  }
  return MSUCCESS;
}

// Informational and transaction exchanges have fixed counts whatever the policy says. For the
// others the action decides, and without an action nothing is sent again.
std::uint32_t C_ManagerQ2Phase1Session::GetRetransmitCount(std::uint32_t exchangeType) {
  if (exchangeType == kExchangeInformational) return 0;
  if (exchangeType == kExchangeTransaction) return 7;
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr ? action->Q2RetryCount() : 0;
}

std::uint32_t C_ManagerQ2Phase1Session::GetRetransmitInterval() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr ? action->Q2RetryTimeIntervalMilliseconds() : kDefaultRetryIntervalMs;
}

bool C_ManagerQ2Phase1Session::SendCertRequestIfPeerCertIsNotFound() {
  const C_IKENegotiationAction* action = IKEAction();
  if (action == nullptr || !action->SendCertRequestIfPeerCertIsNotFound()) return false;
  m_rpLocalNetworkInterface->GetManager()->Count(49);
  return true;
}

bool C_ManagerQ2Phase1Session::XAUTHEnabled() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr && action->XAUTHEnabled();
}

bool C_ManagerQ2Phase1Session::ContivityInteropEnabled() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr && action->ContivityInteropEnabled();
}

bool C_ManagerQ2Phase1Session::ModeConfigEnabled() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr && action->ModeConfigEnabled();
}

std::uint32_t C_ManagerQ2Phase1Session::NATTraversalModeMap() {
  const C_IKENegotiationAction* action = IKEAction();
  return action != nullptr ? (action->NATTraversalModeMap() & kVendorIDMask) : 0;
}

// Yields a field of fixed size, not a string cut to its length. The text has 39 characters and the
// buffer starts zeroed, so bytes copied beyond the text are zeros. kVersionTextSize must not
// exceed the 64 bytes of the buffer.
StatusCode C_ManagerQ2Phase1Session::GetClientVersionText(DynamicByteArray& text) {
  char buffer[64] = {};
  std::snprintf(buffer, sizeof buffer, "%s, Release v%d.%d.%d, Build %d", "Kestrova VPN", 2, 3, 0, 193);
  StatusCode status = text.SetSize(kVersionTextSize, false);
  if (status < 0) return status;
  std::memcpy(text.Data(), buffer, kVersionTextSize);
  return MSUCCESS;
}

// Finds the identity this side presents and keeps it after the first success. With a rule and an
// IKE action, the rule's identity contexts and the action's identity type select it; otherwise the
// first name in the endpoint's identity list is used.
StatusCode C_ManagerQ2Phase1Session::FindMyIKEIdentity() {
  SyncLock lock(m_mutex);
  if (m_rpMyIKEIdentity) return MSUCCESS;
  C_LocalPolicyStore* store = m_rpLocalNetworkInterface->GetPolicyStore();
  TRefPointer<C_IPProtocolEndpoint> rpEndpoint;
  m_rpLocalNetworkInterface->GetEndpoint(rpEndpoint);
  StatusCode status = 0;
  const C_IKENegotiationAction* action = IKEAction();
  const bool ruled = m_rpRule && action != nullptr;
  if (!rpEndpoint) {
    status = MERR_NOT_FOUND;
  } else if (ruled) {
    store->FindIKEIdentity(status, m_rpMyIKEIdentity, rpEndpoint,
                           static_cast<const C_IKESARule&>(*m_rpRule).IdentityContexts(),
                           static_cast<E_IdentityType>(action->UseIKEIdentityType()));
  } else {
    const MStringList& names = rpEndpoint->IKE_IdentityList();
    TRefPointer<C_NamedObject> rpObject;
    // Preset so that an empty name list ends as not found without a search.
    status = MERR_NOT_FOUND;
    if (!(names.Begin() == names.End())) status = store->GetIKEIdentityContainer().Find(rpObject, *names.Begin());
    if (status >= 0 && rpObject) m_rpMyIKEIdentity = static_cast<C_IKEIdentity*>(rpObject.Get());
  }
  if (status >= 0 && !m_rpMyIKEIdentity) status = MERR_NOT_FOUND;
  if (status < 0) {
    const TConstString& contexts =
        ruled ? static_cast<const TConstString&>(static_cast<const C_IKESARule&>(*m_rpRule).IdentityContexts())
              : static_cast<const TConstString&>(TStringRef(""));
    LogWarning(GetGlobalLog(), kMsgNoIdentity, "Failed To Find My Identity with context %.*s of type %d",
               static_cast<int>(contexts.Length()), contexts.CStr(),
               action != nullptr ? static_cast<int>(action->UseIKEIdentityType()) : 0);
    m_rpLocalNetworkInterface->GetManager()->Count(39);
    // Left empty after a failure, so the next call searches again instead of returning a
    // half-found identity.
    m_rpMyIKEIdentity.Reset();
  }
  return status;
}

// Gives the first credential of the wanted type in the order the store lists them. rpCredential is
// left untouched on failure, so a caller can try another type with the same pointer.
StatusCode C_ManagerQ2Phase1Session::FindMyCredential(std::uint32_t type, TRefPointer<C_Credential>& rpCredential) {
  StatusCode status = FindMyIKEIdentity();
  if (status < 0) return status;
  mTList<C_Credential> credentials;
  m_rpLocalNetworkInterface->GetPolicyStore()->ResolveIdentityCredentialList(status, credentials, m_rpMyIKEIdentity);
  if (status < 0) return status;
  for (auto it = credentials.Begin(); it; ++it) {
    if ((*it)->CredentialType() == type) {
      rpCredential = *it;
      return MSUCCESS;
    }
  }
  return MERR_NOT_FOUND;
}

StatusCode C_ManagerQ2Phase1Session::GetOwnIdentity(TRefPointer<C_Identity>& rpIdentity) {
  // The result is ignored on purpose: without a configured identity, the interface address serves
  // as the identity below.
  FindMyIKEIdentity();
  const IPAddress local = m_rpLocalNetworkInterface->GetAddress();
  TRefPointer<C_Identity> configured = m_rpMyIKEIdentity ? m_rpMyIKEIdentity->Identity() : TRefPointer<C_Identity>();
  // UDP and the IKE port, used when no identity is configured.
  std::uint8_t protocol = 17;
  std::uint16_t port = 500;
  bool useLocal = !configured;
  // A configured loopback address stands for this host's real address. It is replaced by the
  // interface address, while its protocol and port are kept.
  if (configured && configured->IdentityType() == IDENTITY_IPV4_ADDR &&
      static_cast<const C_IdentityIPv4&>(*configured).Address() == IPAddress(127, 0, 0, 1)) {
    useLocal = true;
    protocol = configured->Protocol();
    port = configured->Port();
  }
  if (!useLocal) {
    rpIdentity = configured;
    return MSUCCESS;
  }
  StatusCode status = 0;
  rpIdentity = new (std::nothrow) C_IdentityIPv4(status, local, protocol, port);
  if (!rpIdentity) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "rpID",
             "q2ike/manager/managerq2phase1session", __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) rpIdentity.Reset();
  return status;
}

// Every failure to find the secret, including a missing IKE identity, is reported as
// MERR_NOT_FOUND. Counter 38 is raised only once the secret has been assigned to key.
StatusCode C_ManagerQ2Phase1Session::GetPreSharedKey(DynamicByteArray& key) {
  TRefPointer<C_Credential> rpCredential;
  if (FindMyCredential(kCredentialSharedSecret, rpCredential) < 0) {
    LogWarning(GetGlobalLog(), kMsgNoSecret, "Failed To Find Shared Secret Credential when looking for it");
    m_rpLocalNetworkInterface->GetManager()->Count(37);
    return MERR_NOT_FOUND;
  }
  const StatusCode status = key.Assign(static_cast<const C_SharedSecretCredential&>(*rpCredential).Secret(), true);
  if (status < 0) return status;
  m_rpLocalNetworkInterface->GetManager()->Count(38);
  return MSUCCESS;
}

namespace {

constexpr std::uint32_t kMsgNonIKEProposal = 0x80A5000E;
constexpr std::uint32_t kMsgNoRuleForProposal = 0x80A5000F;
constexpr std::uint32_t kMsgNoMatch = 0x80A50010;
constexpr std::uint32_t kExchangeAggressive = 4;
constexpr std::int32_t kNotifyNoProposalChosen = 14;

// Maps a plain authentication method to its XAUTH form, which differs by role: method 1 becomes
// 65001 for the initiator and 65002 for the responder. A method not listed, such as 2, is passed
// through unchanged.
std::uint32_t XAUTHMethod(std::uint32_t method, bool initiator) {
  switch (method) {
    case 1: return initiator ? 65001 : 65002;
    case 3: return initiator ? 65005 : 65006;
    case 4: return initiator ? 65007 : 65008;
    case 5: return initiator ? 65009 : 65010;
    default: return method;
  }
}

}  // namespace

StatusCode BuildIKEProposalRecord(C_SAParameters& record, const C_IKEProposal& proposal,
                                  const C_IKENegotiationAction& action, bool initiator) {
  // Starts from a clean record, since the lifetime flags below are only added with OR and old ones
  // would otherwise remain.
  record = C_SAParameters();
  SetSAType(record, SA_TYPE_ISAKMP);
  SetISAKMPEncryptionAlgorithm(record, proposal.CipherAlgorithm());
  SetISAKMPKeyLength(record, proposal.CipherKeyLength());
  SetISAKMPHashAlgorithm(record, proposal.HashAlgorithm());
  record.HasGroupDescription = 1;
  // In aggressive mode the first message already carries the key exchange data, so the group
  // cannot be negotiated and one group from the action applies to all proposals.
  record.GroupDescription =
      action.ExchangeMode() == kExchangeAggressive ? action.AggressiveModeGroupID() : proposal.GroupID();
  std::uint32_t method = proposal.AuthenticationMethod();
  // With Contivity interoperation on, the plain method number is kept even though XAUTH is
  // enabled.
  if (action.XAUTHEnabled() && !action.ContivityInteropEnabled()) method = XAUTHMethod(method, initiator);
  SetISAKMPAuthenticationMethod(record, method);
  record.DHExponentBits = proposal.Q2DHExponentBitCount();
  record.NonceSize = proposal.Q2MinimumNonceSize();
  SADescription& d = record.Description;
  d.idle_time = action.IdleDurationSeconds();
  // The flag speaks of seconds, but the record holds milliseconds. A lifetime of 0 sets neither
  // flag nor limit, and so no soft limit either.
  const std::uint64_t ms = std::uint64_t{proposal.MaxLifetimeSeconds()} * 1000u;
  if (ms != 0) {
    d.hard_flags |= SA_LIFETIME_SECONDS;
    d.hard_time = ms;
    if (action.RefreshThresholdSeconds() != 0) {
      d.soft_flags |= SA_LIFETIME_SECONDS;
      // The threshold is a percentage: 3600 s at 80 percent gives a hard limit of 3600000 ms and a
      // soft one of 2880000 ms.
      d.soft_time = ms * action.RefreshThresholdSeconds() / 100u;
    }
  }
  // A kilobyte counts as 1000 bytes here, not 1024.
  const std::uint64_t bytes = std::uint64_t{proposal.MaxLifetimeKilobytes()} * 1000u;
  if (bytes != 0) {
    d.hard_flags |= SA_LIFETIME_KILOBYTES;
    d.hard_bytes = bytes;
    if (action.RefreshThresholdKilobytes() != 0) {
      d.soft_flags |= SA_LIFETIME_KILOBYTES;
      d.soft_bytes = bytes * action.RefreshThresholdKilobytes() / 100u;
    }
  }
  // The number of phase-2 keys the engine may derive from the IKE SA (0: no limit) and the count
  // that rekeys it; the product is taken in 64 bits, so a large limit does not wrap.
  d.hard_packets = proposal.LifetimeDerivedKeys();
  // The division rounds down: 50 keys at 75 percent give 37. No flag goes with these counts.
  d.soft_packets = std::uint64_t{proposal.LifetimeDerivedKeys()} * action.RefreshThresholdDerivedKeys() / 100u;
  return MSUCCESS;
}

// Takes the lock for outside callers. ChooseProposal already holds it and therefore calls the
// Locked method directly.
StatusCode C_ManagerQ2Phase1Session::GetProposalList(std::int32_t&, C_ProposalList& proposals) {
  SyncLock lock(m_mutex);
  return GetProposalListLocked(proposals);
}

// Builds this side's proposals from policy on first use, keeps them in m_proposals until the
// session expires, and copies them to the caller. The caller holds m_mutex.
StatusCode C_ManagerQ2Phase1Session::GetProposalListLocked(C_ProposalList& out) {
  // An initiator may come here before a rule was looked up. A responder without one is served by
  // ChooseProposal, which does the lookup itself.
  if (IsInitiator() && !m_rpRule && LookupRule() < 0) {
    LogInfo(GetGlobalLog(), kMsgNoRuleForProposal, "Manager Could not find IKE Rule so no proposal chosen");
    return MERR_NOT_FOUND;
  }
  const C_IKENegotiationAction* action = IKEAction();
  if (action == nullptr) return MERR_NOT_FOUND;
  if (m_proposals.IsEmpty()) {
    StatusCode status = 0;
    mTList<C_SAProposal> list;
    m_rpLocalNetworkInterface->GetPolicyStore()->ResolveSAProposalList(status, list, m_rpAction);
    if (status < 0) return status;
    for (auto it = list.Begin(); it; ++it) {
      // A proposal that is not for IKE is logged and skipped, so the remaining ones can still be
      // offered.
      if ((*it)->SAProposalType() != 1) {
        LogError(GetGlobalLog(), kMsgNonIKEProposal, "MgrP1Sess: GetProposalListLocked - Non-IKE proposal encountered");
        continue;
      }
      C_SAParameters record;
      BuildIKEProposalRecord(record, static_cast<const C_IKEProposal&>(**it), *action, IsInitiator());
      // Each policy proposal becomes a list with a single record, so each stands as an alternative
      // of its own.
      C_SAParametersList one;
      one.Append(status, record);
      if (status >= 0) m_proposals.Append(status, one);
      if (status < 0) return status;
    }
  }
  // Also reached when the policy had proposals but all were skipped.
  if (m_proposals.IsEmpty()) return MERR_NOT_FOUND;
  out.RemoveAll();
  StatusCode status = 0;
  for (auto it = m_proposals.Begin(); it; ++it) {
    out.Append(status, *it);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

// Picks a proposal common to the peer's list and this side's, then settles the lifetimes. If no
// rule or no match is found, notifyType is set to 14 for the reply to the peer.
StatusCode C_ManagerQ2Phase1Session::ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen,
                                                    std::int32_t& notifyType) {
  SyncLock lock(m_mutex);
  if (!m_rpRule && LookupRule() < 0) {
    LogInfo(GetGlobalLog(), kMsgNoRuleForProposal, "Manager Could not find IKE Rule so no proposal chosen");
    notifyType = kNotifyNoProposalChosen;
    return MERR_NOT_FOUND;
  }
  C_ProposalList ours;
  StatusCode status = GetProposalListLocked(ours);
  if (status < 0) return status;
  const C_SAParametersList* match = FindFirstCommonProposal(peers, ours);
  if (match == nullptr) {
    LogInfo(GetGlobalLog(), kMsgNoMatch, "Manager Could not find Matching proposal so no proposal chosen");
    notifyType = kNotifyNoProposalChosen;
    return MERR_NOT_FOUND;
  }
  // Copied because match refers to an entry of a list, while chosen is changed by the lifetime
  // negotiation below.
  status = chosen.Assign(*match);
  if (status < 0) return status;
  // Fetches the peer's own form of the chosen proposal, as its lifetimes may differ from ours.
  const C_SAParametersList* peer = FindMatchingProposal(peers, chosen);
  if (peer == nullptr) return MERR_NOT_FOUND;
  // Not null here, since GetProposalListLocked has already failed without an IKE action.
  const C_IKENegotiationAction* action = IKEAction();
  // The policy minimums are brought to the units of the record, bytes and milliseconds: a minimum
  // of 60 s is passed as 60000.
  return NegotiateLifetimes(chosen, *peer, std::uint64_t{action->MinLifetimeKilobytes()} * 1000u,
                            std::uint64_t{action->MinLifetimeSeconds()} * 1000u, notifyType);
}
