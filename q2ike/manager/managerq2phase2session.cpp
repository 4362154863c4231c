/*
 * Carries the manager's side of one phase-2 negotiation from policy to installed SAs. The rule,
 * action, condition and selectors come from the info given at construction or, for a responder,
 * from ValidateIdentities, which looks them up by the exchanged identities. The action's
 * transforms then become proposals that are offered or matched against the peer's, and CommitSA
 * installs the negotiated SAs in the SAD and ties them to SPD entries through bundles. The bundle
 * UIDs recorded there are what SessionExpired later uses to take everything down. Methods that
 * change this state hold m_mutex, and GetProposalListLocked expects its caller to hold it.
 */
#include "q2ike/manager/managerq2phase2session.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "mlib/bytearray.h"
#include "mlib/log.h"
#include "mlib/mtlist"
#include "mlib/syncobject.h"
#include "q2ike/database/policystore.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/engine/phase2/proposalmatch.h"
#include "q2ike/engine/phase2/sapayload.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/saproposal.h"
#include "q2ike/util/sarule.h"
#include "q2ike/util/satransform.h"

namespace {

constexpr const char* kSource = "q2ike/manager/managerq2phase2session";
constexpr std::uint32_t kMsgAllocationFailed = 0x80A70001;
constexpr std::uint32_t kMsgNoRule = 0x80A70002;
constexpr std::uint32_t kMsgFilterEntries = 0x80A70003;
constexpr std::uint32_t kMsgActionPerformed = 0x80A70004;
constexpr std::uint32_t kMsgRuleMismatch = 0x80A70005;
constexpr std::uint32_t kMsgNoAction = 0x80A70006;
constexpr std::uint32_t kMsgWrongAction = 0x80A70007;
constexpr std::uint32_t kMsgNoSPDEntry = 0x80A70008;
constexpr std::uint32_t kMsgLimitValidate = 0x80A70009;
constexpr std::uint32_t kMsgInvalidSelector = 0x80A7000A;
constexpr std::uint32_t kMsgLimitProposal = 0x80A7000B;
constexpr std::uint32_t kMsgNotTunnelOrTransport = 0x80A7000C;
constexpr std::uint32_t kMsgNotIPSecProposal = 0x80A7000D;
constexpr std::uint32_t kMsgUnsupportedHash = 0x80A7000E;
constexpr std::uint32_t kMsgInvalidTransform = 0x80A7000F;
constexpr std::uint32_t kMsgEmptyProposal = 0x80A70010;
constexpr std::uint32_t kMsgNoMatch = 0x80A70011;
constexpr std::uint32_t kMsgSPICollision = 0x80A70012;
constexpr std::uint32_t kMsgEntryNotFound = 0x80A70013;
constexpr std::uint32_t kMsgInboundFailed = 0x80A70014;
constexpr std::uint32_t kMsgInboundInserted = 0x80A70015;
constexpr std::uint32_t kMsgOutboundFailed = 0x80A70016;
constexpr std::uint32_t kMsgOutboundInserted = 0x80A70017;
// Values of a rule's LimitNegotiation. NegotiationAllowed only rejects on 0 or 1, so a value
// outside this set acts like kLimitEither.
constexpr std::uint32_t kLimitInitiatorOnly = 0;
constexpr std::uint32_t kLimitResponderOnly = 1;
constexpr std::uint32_t kLimitEither = 2;
constexpr std::uint32_t kExchangeInformational = 5;
// The retry defaults apply while the session has no IPSec action, as a responder has none until
// ValidateIdentities picks one.
constexpr std::uint32_t kDefaultRetryCount = 3;
constexpr std::uint32_t kDefaultRetryIntervalMs = 5000;
// ISAKMP notify type NO-PROPOSAL-CHOSEN, reported when the action is not an IPSec one or when no
// offer matches.
constexpr std::int32_t kNotifyNoProposalChosen = 14;
constexpr std::uint32_t kReplayWindowDefault = 64;
constexpr std::uint32_t kReplayWindowMaximum = 256;

// The name is printed with an explicit length, so the output stops at Length() characters.
void LogActionPerformed(const C_SAAction& action) {
  LogAlways(GetGlobalLog(), kMsgActionPerformed, "SAAction performed - name = '%.*s' type = '%s'",
            static_cast<int>(action.ObjectName().Length()), action.ObjectName().CStr(),
            SAActionTypeName(static_cast<std::int32_t>(action.SAActionType())));
}

// Guards the static_cast in IPSecAction and the responder's choice of action; a new negotiating
// action type has to be added here to be accepted by either.
bool IsIPSecNegotiation(std::uint32_t type) {
  return type == SA_ACTION_IPSEC_TRANSPORT || type == SA_ACTION_IPSEC_TUNNEL;
}

// Resetting first drops any port, mask or range end left from earlier, so a caller that needs a
// port must set it after this call.
void SetSingle(C_SelectorAddress& end, const IPAddress& address) {
  end = C_SelectorAddress();
  end.SelectorType = SELECTOR_ADDRESS_SINGLE;
  end.FirstAddress = address;
}

// Converts the engine's index type to the driver interface's by raw copy. The static_assert
// compares sizes only, so the field order of the two structures must be kept the same by hand.
q2control::SAIndex IndexOf(const SADescription& description) {
  q2control::SAIndex index{};
  static_assert(sizeof(index) == sizeof(description.index));
  std::memcpy(&index, &description.index, sizeof(index));
  return index;
}

// The replay fields of an AH or ESP record with authentication.
void SetReplay(SAProtectionInfo& info, bool use, std::uint32_t window) {
  info.anti_replay = use ? 1 : 0;
  // Without replay prevention the window is 64 whatever was configured. With it the configured
  // size is capped: 32 stays 32, while 1000 becomes 256.
  info.replay_window = !use ? kReplayWindowDefault : (window > kReplayWindowMaximum ? kReplayWindowMaximum : window);
}

}  // namespace

// Builds the selector in a local and copies it out at the end, so on false (a null identity or a
// type that is not an IPv4 address, subnet or range) neither output has changed.
// ValidateIdentities relies on that result to fall back to the plain host addresses.
bool IdentityToSelectorAddress(const C_Identity* identity, C_SelectorAddress& end, std::uint8_t& protocol) {
  if (identity == nullptr) return false;
  C_SelectorAddress result;
  switch (identity->IdentityType()) {
    case IDENTITY_IPV4_ADDR:
      result.SelectorType = SELECTOR_ADDRESS_SINGLE;
      result.FirstAddress = static_cast<const C_IdentityIPv4&>(*identity).Address();
      break;
    case IDENTITY_IPV4_ADDR_SUBNET:
      result.SelectorType = SELECTOR_ADDRESS_SUBNET;
      result.FirstAddress = static_cast<const C_IdentityIPv4Subnet&>(*identity).Address();
      result.SecondAddress = static_cast<const C_IdentityIPv4Subnet&>(*identity).Mask();
      break;
    case IDENTITY_IPV4_ADDR_RANGE:
      result.SelectorType = SELECTOR_ADDRESS_RANGE;
      result.FirstAddress = static_cast<const C_IdentityIPv4Range&>(*identity).Low();
      result.SecondAddress = static_cast<const C_IdentityIPv4Range&>(*identity).High();
      break;
    default:
      return false;
  }
  // Port and protocol come from the identity in every accepted case; the protocol goes out
  // separately because a selector address has no place for it and the five-tuple holds one for
  // both ends.
  result.Port = identity->Port();
  end = result;
  protocol = identity->Protocol();
  return true;
}

// The reverse of IdentityToSelectorAddress, used by the initiator to put its selectors into
// identities. rpIdentity is reset first, so it is null after any failure.
StatusCode IPAddressToIdentity(TRefPointer<C_Identity>& rpIdentity, const C_SelectorAddress& end, std::uint8_t protocol) {
  rpIdentity.Reset();
  StatusCode status = 0;
  C_Identity* made = nullptr;
  switch (end.SelectorType) {
    case SELECTOR_ADDRESS_ANY:
      made = new (std::nothrow) C_IdentityIPv4Subnet(status, IPAddress(0, 0, 0, 0), IPAddress(0, 0, 0, 0), protocol, end.Port);
      break;
    case SELECTOR_ADDRESS_SINGLE:
      made = new (std::nothrow) C_IdentityIPv4(status, end.FirstAddress, protocol, end.Port);
      break;
    case SELECTOR_ADDRESS_RANGE:
      made = new (std::nothrow) C_IdentityIPv4Range(status, end.FirstAddress, end.SecondAddress, protocol, end.Port);
      break;
    case SELECTOR_ADDRESS_SUBNET:
      made = new (std::nothrow) C_IdentityIPv4Subnet(status, end.FirstAddress, end.SecondAddress, protocol, end.Port);
      break;
    default:
      LogError(GetGlobalLog(), kMsgInvalidSelector, "IPAddressToIdentity: invalid FIVE_TUPLE_SELECTOR_TYPE specified: %d",
               static_cast<int>(end.SelectorType));
      return MERR_INVALID_ARGUMENT;
  }
  // The holder takes the new object before the constructor's status is looked at, so the
  // failed-status return below releases it.
  TRefPointer<C_Identity> held = made;
  if (!held) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "rpID", kSource,
             __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) return status;
  rpIdentity = held;
  return MSUCCESS;
}

// Picks the encapsulation mode from the action type and the NAT traversal version: versions 0 to 3
// use the draft UDP values, later ones the final UDP values, and none the plain modes. Version 2
// with a tunnel action gives ENCAPSULATION_UDP_TUNNEL_DRAFT, for example. An unknown version or
// action type gives 0.
std::uint32_t EncapsulationMode(std::uint32_t actionType, std::int32_t version) {
  if (actionType == SA_ACTION_IPSEC_TRANSPORT) {
    if (version >= 0 && version <= 3) return ENCAPSULATION_UDP_TRANSPORT_DRAFT;
    if (version >= 4 && version <= 11) return ENCAPSULATION_UDP_TRANSPORT;
    if (version == NATT_VERSION_NONE) return ENCAPSULATION_TRANSPORT;
    return 0;
  }
  if (actionType == SA_ACTION_IPSEC_TUNNEL) {
    if (version >= 0 && version <= 3) return ENCAPSULATION_UDP_TUNNEL_DRAFT;
    // Tunnel mode takes a narrower range than transport mode above, since the two Nortel versions
    // must fall through to plain tunnel encapsulation on the next test.
    if ((version >= 4 && version <= 8) || version == NATT_VERSION_RFC3947) return ENCAPSULATION_UDP_TUNNEL;
    if (version == NATT_VERSION_NORTEL_CES || version == NATT_VERSION_NORTEL_CES_NPS || version == NATT_VERSION_NONE)
      return ENCAPSULATION_TUNNEL;
  }
  return 0;
}

// Turns one policy proposal into engine records, one per transform and in the policy's order. Only
// hard lifetimes are filled in; the caller adds the soft ones. The list is appended to, not
// cleared, so the caller passes an empty one, and on failure it may hold the records built so far.
StatusCode BuildIPSecProposal(C_SAParametersList& out, C_LocalPolicyStore& store, const TRefPointer<C_SAProposal>& rpProposal,
                              const C_IPSecNegotiationAction& action, std::uint32_t encapsulation, std::uint32_t dfHandling,
                              std::uint32_t groupID) {
  StatusCode status = 0;
  mTList<C_SATransform> transforms;
  store.ResolveSATransformList(status, transforms, rpProposal);
  if (status < 0) return status;
  for (auto it = transforms.Begin(); it; ++it) {
    const C_SATransform& transform = **it;
    C_SAParameters record;
    // The group number is written even when PFS is off; HasGroupDescription is what tells whether
    // it counts.
    record.HasGroupDescription = action.UsePFS() ? 1 : 0;
    record.GroupDescription = groupID;
    record.DHExponentBits = action.Q2DHExponentBitCount();
    record.NonceSize = action.Q2MinimumNonceSize();
    SADescription& d = record.Description;
    d.idle_time = action.IdleDurationSeconds();
    d.flags = transform.Q2IPFixupFlag();
    // Seconds become milliseconds in 64 bits, because a 32-bit product would overflow above
    // 4294967 seconds, about 49 days. 28800 seconds gives 28800000. A zero lifetime sets no flag,
    // which leaves the record without a time limit.
    const std::uint64_t ms = std::uint64_t{transform.MaxLifetimeSeconds()} * 1000u;
    if (ms != 0) {
      d.hard_flags |= SA_LIFETIME_SECONDS;
      d.hard_time = ms;
    }
    // A kilobyte counts as 1000 bytes here. The product needs 64 bits too: 5000000 kilobytes is
    // 5000000000 bytes, more than 32 bits hold.
    const std::uint64_t bytes = std::uint64_t{transform.MaxLifetimeKilobytes()} * 1000u;
    if (bytes != 0) {
      d.hard_flags |= SA_LIFETIME_KILOBYTES;
      d.hard_bytes = bytes;
    }
    d.mode = encapsulation;
    d.dont_fragment_mode = dfHandling;
    switch (transform.SATransformType()) {
      case SA_TRANSFORM_AH: {
        const auto& ah = static_cast<const C_AHTransform&>(transform);
        SetSAType(record, SA_TYPE_AH);
        // The AH transform id goes into the record unchanged, unlike the ESP integrity id below,
        // which is translated.
        d.ipsec.authentication_algorithm = static_cast<std::uint32_t>(ah.AHTransformId());
        SetReplay(d.ipsec, ah.UseReplayPrevention(), ah.ReplayPreventionWindowSize());
        break;
      }
      case SA_TRANSFORM_ESP: {
        const auto& esp = static_cast<const C_ESPTransform&>(transform);
        SetSAType(record, SA_TYPE_ESP);
        // The policy's integrity ids and the record's algorithm numbers are separate sets, so each
        // is mapped by hand. An id not listed fails the whole proposal instead of dropping the one
        // transform.
        switch (esp.IntegrityTransformId()) {
          case IPSEC_AUTHENTICATION_NONE: d.ipsec.authentication_algorithm = SA_AUTHENTICATION_NONE; break;
          case IPSEC_AUTHENTICATION_HMAC_MD5: d.ipsec.authentication_algorithm = 2; break;
          case IPSEC_AUTHENTICATION_HMAC_SHA1: d.ipsec.authentication_algorithm = 3; break;
          case IPSEC_AUTHENTICATION_DES_MAC: d.ipsec.authentication_algorithm = 4; break;
          default:
            LogError(GetGlobalLog(), kMsgUnsupportedHash, "Unsupported IPSec ESP HASH Algorithm option %d",
                     static_cast<int>(esp.IntegrityTransformId()));
            return MERR_INVALID_ARGUMENT;
        }
        d.ipsec.cipher = static_cast<std::uint32_t>(esp.CipherTransformId());
        d.ipsec.cipher_key_length = esp.CipherKeyLength();
        // Replay prevention depends on an authenticated sequence number, so ESP without integrity
        // has it switched off even if the policy asks for it.
        if (d.ipsec.authentication_algorithm == SA_AUTHENTICATION_NONE) {
          SetReplay(d.ipsec, false, 0);
        } else {
          SetReplay(d.ipsec, esp.UseReplayPrevention(), esp.ReplayPreventionWindowSize());
        }
        break;
      }
      case SA_TRANSFORM_IPCOMP:
        SetSAType(record, SA_TYPE_IPCOMP);
        d.compression_info.algorithm = static_cast<std::uint32_t>(static_cast<const C_IPCompTransform&>(transform).Algorithm());
        break;
      default:
        LogCritical(GetGlobalLog(), kMsgInvalidTransform, "Invalid Transform Type - should be AH/ESP/IPCOMP");
        return MERR_INVALID_ARGUMENT;
    }
    out.Append(status, record);
    if (status < 0) return status;
  }
  // A proposal with no transforms is an error, so an empty one never gets into the list offered to
  // the peer.
  if (out.IsEmpty()) {
    LogError(GetGlobalLog(), kMsgEmptyProposal, "Propsal Empty - no transforms specified");
    return MERR_NOT_FOUND;
  }
  return MSUCCESS;
}

// localInterface must not be null, since it is used at once and again in the destructor. Status is
// set by the mutex alone.
C_ManagerQ2Phase2Session::C_ManagerQ2Phase2Session(StatusCode& status, C_ManagerQ2LocalNetworkInterface* localInterface,
                                                   C_IPSecPolicyGroup* policyGroup, C_IPInfo* info, bool contivityInterop)
    : m_mutex(status),
      m_rpLocalNetworkInterface(localInterface),
      m_rpPolicyGroup(policyGroup),
      m_bContivityInterop(contivityInterop ? 1 : 0) {
  m_rpLocalNetworkInterface->GetManager()->Count(54);
  // Without info the session starts with no rule, action or SPD entry; ValidateIdentities fills
  // them in for a responder. With info, the fields read here are the ones CreateRekeyInfo writes,
  // so both must change together.
  if (info == nullptr) return;
  m_rpRule = info->m_rpRule;
  m_rpAction = info->m_rpAction;
  m_rpCondition = info->m_rpCondition;
  m_spdEntryUID = info->m_uid;
  m_localSelector = info->m_selector.Source;
  m_remoteSelector = info->m_selector.Destination;
  m_protocol = info->m_selector.Protocol;
}

// SessionExpired runs first because it needs the local interface, and it can safely repeat: after
// an earlier expiry m_bCommitted is 0 and no bundle is removed twice.
C_ManagerQ2Phase2Session::~C_ManagerQ2Phase2Session() {
  SessionExpired();
  m_rpLocalNetworkInterface->GetManager()->Count(55);
}

// A session that is not a quick-mode one, or null, leaves the pointer null. IsInitiator is then
// false and the methods that need the engine return MERR_WRONG_STATE.
void C_ManagerQ2Phase2Session::SetPhase2Session(C_Phase2Session* session) {
  m_pEngineSession = dynamic_cast<C_QuickModeSession*>(session);
}

bool C_ManagerQ2Phase2Session::IsInitiator() const { return m_pEngineSession != nullptr && m_pEngineSession->m_initiator; }

// Null means no action yet or one that is neither transport nor tunnel. The type check is what
// makes the downcast valid, so callers go through here and test for null.
const C_IPSecNegotiationAction* C_ManagerQ2Phase2Session::IPSecAction() const {
  if (!m_rpAction || !IsIPSecNegotiation(m_rpAction->SAActionType())) return nullptr;
  return static_cast<const C_IPSecNegotiationAction*>(m_rpAction.Get());
}

// Tells whether the rule's limit lets this side take the given role. With limit 1 (responder only)
// an initiator gets false and a responder true; with limit 0 it is the other way round.
bool C_ManagerQ2Phase2Session::NegotiationAllowed(const C_SARule& rule, bool initiator) {
  const std::uint32_t limit = rule.LimitNegotiation();
  if (limit == kLimitEither) return true;
  C_Phase1Session* phase1 = m_pEngineSession != nullptr ? m_pEngineSession->m_rpPhase1 : nullptr;
  // A peer that has the name held in the phase-1 session's reason text is exempt from the limit in
  // both roles.
  if (phase1 != nullptr && phase1->GetPeer() != nullptr && phase1->GetPeer()->HasName(phase1->GetReasonText())) return true;
  return initiator ? limit != kLimitResponderOnly : limit != kLimitInitiatorOnly;
}

C_FiveTupleSelector C_ManagerQ2Phase2Session::GetSelector() {
  SyncLock lock(m_mutex);
  C_FiveTupleSelector selector;
  selector.Source = m_localSelector;
  selector.Destination = m_remoteSelector;
  selector.Protocol = m_protocol;
  return selector;
}

std::uint32_t C_ManagerQ2Phase2Session::GetBundleUIDCount() {
  SyncLock lock(m_mutex);
  return m_bundleUIDs.Count();
}

// An index past the end gives 0 instead of failing, because the list can shrink between a caller's
// GetBundleUIDCount and this call; the lock is released in between.
std::uint32_t C_ManagerQ2Phase2Session::GetBundleUID(std::uint32_t index) {
  SyncLock lock(m_mutex);
  return index < m_bundleUIDs.Count() ? m_bundleUIDs[index] : 0;
}

// Checks the negotiated identities against policy. Both roles look the rule up again from the
// resulting selectors: the initiator only confirms that it is the rule it started with, whereas
// the responder adopts the rule, its first action and the matching SPD entry.
StatusCode C_ManagerQ2Phase2Session::ValidateIdentities(C_Identity* idci, C_Identity* idcr) {
  SyncLock lock(m_mutex);
  C_ManagerQ2* manager = m_rpLocalNetworkInterface->GetManager();
  if (m_pEngineSession == nullptr || m_pEngineSession->m_rpPhase1 == nullptr) return MERR_WRONG_STATE;
  C_Peer* peer = m_pEngineSession->m_rpPhase1->GetPeer();
  if (peer == nullptr || peer->GetNetworkInterface() == nullptr) return MERR_WRONG_STATE;
  const bool initiator = IsInitiator();
  // idci and idcr name the exchange's initiator and responder, so which one is ours depends on the
  // role. From here on, local and remote are seen from this side.
  const C_Identity* own = initiator ? idci : idcr;
  const C_Identity* other = initiator ? idcr : idci;

  C_SelectorAddress local;
  C_SelectorAddress remote;
  std::uint8_t ownProtocol = 0;
  std::uint8_t peerProtocol = 0;
  // The address IKE runs on, the engine network interface's (fixed for its life, read without a
  // lock). The glue interface's lock may not be taken here, under the phase-1 session's lock: the
  // glue's event thread holds it while it starts a negotiation on this phase-1 session; nor the
  // manager interface's, held around this session's rekey information.
  IPAddress localAddress;
  StatusCode status = peer->GetNetworkInterface()->GetAddress(localAddress);
  if (status < 0) return status;
  const bool ownGiven = IdentityToSelectorAddress(own, local, ownProtocol);
  // When an identity is missing or not an IPv4 address form, that end becomes the single host
  // address IKE runs on.
  if (!ownGiven) SetSingle(local, localAddress);
  const bool peerGiven = IdentityToSelectorAddress(other, remote, peerProtocol);
  if (!peerGiven) SetSingle(remote, peer->GetAddress());
  // The peer's protocol wins over ours when both identities are usable; with neither, 0 is used.
  std::uint8_t protocol = peerGiven ? peerProtocol : (ownGiven ? ownProtocol : 0);

  C_LocalPolicyStore* store = m_rpLocalNetworkInterface->GetPolicyStore();
  C_FiveTupleSelector selector;
  selector.Source = local;
  selector.Destination = remote;
  selector.Protocol = protocol;
  TRefPointer<C_SARule> rpRule;
  TRefPointer<C_SACondition> rpCondition;
  status = 0;
  store->FindIPSecRule(status, rpRule, m_rpPolicyGroup, selector, initiator ? SA_CONDITION_OUTGOING : SA_CONDITION_INCOMING,
                       localAddress, rpCondition);
  // A success that lacks a rule or condition is turned into not-found, as both are used further
  // down.
  if (status >= 0 && (!rpRule || !rpCondition)) status = MERR_NOT_FOUND;
  if (status < 0) {
    manager->Count(58);
    LogWarning(GetGlobalLog(), kMsgNoRule, "Could not find IPSec Rule");
    return MERR_NOT_FOUND;
  }
  mTList<C_FilterEntry> entries;
  store->ResolveSAFilterEntryList(status, entries, rpCondition, 1);
  if (status < 0) {
    LogCritical(GetGlobalLog(), kMsgFilterEntries, "FilterEntryList failed. mstatus = %d", static_cast<int>(status));
    return MERR_NOT_FOUND;
  }
  // An entry that requires a single destination address with action 1 narrows the remote end to
  // the peer's own address. This comes after the rule lookup, so the lookup still sees the wider
  // selector.
  for (auto it = entries.Begin(); it; ++it) {
    if ((*it)->FilterEntryType() != FILTER_ENTRY_IPV4_RANGE_V2) continue;
    const auto& range = static_cast<const C_FilterEntryIPv4RangeV2&>(**it);
    if (!range.RequireSingleDstIp() || range.SingleDstIpAction() != 1) continue;
    SetSingle(remote, peer->GetAddress());
    // SetSingle has just cleared the port, so it is set again here. Port and protocol are taken
    // from idci in both roles.
    remote.Port = idci != nullptr ? idci->Port() : 0;
    protocol = idci != nullptr ? idci->Protocol() : 0;
  }

  if (initiator) {
    if (m_rpAction && m_rpAction->DoActionLogging()) LogActionPerformed(*m_rpAction);
    // Rules are compared by name, so a lookup that returns another object for the same rule still
    // passes. An initiator without a rule of its own is rejected.
    if (!m_rpRule || !rpRule->ObjectName().Equals(m_rpRule->ObjectName())) {
      manager->Count(59);
      LogError(GetGlobalLog(), kMsgRuleMismatch, "Peer Send back ID's that didn't match our rule");
      return MERR_NOT_FOUND;
    }
  } else {
    mTList<C_SAAction> actions;
    store->ResolveSAActionList(status, actions, rpRule);
    if (status < 0) return status;
    if (!actions.Begin()) {
      manager->Count(61);
      LogWarning(GetGlobalLog(), kMsgNoAction, "MgrP2Sess: ValidateIdentity - IPSec action not found");
      return MERR_NOT_FOUND;
    }
    // Only the rule's first action is considered; if it is not transport or tunnel, the
    // negotiation is refused without trying the next.
    const TRefPointer<C_SAAction> rpAction = *actions.Begin();
    if (rpAction->DoActionLogging()) LogActionPerformed(*rpAction);
    if (!IsIPSecNegotiation(rpAction->SAActionType())) {
      manager->Count(62);
      LogWarning(GetGlobalLog(), kMsgWrongAction,
                 "MgrP2Sess: ValidateIdentity - Rejected IPSec action because it was not tunnel or transport mode");
      return MERR_NOT_FOUND;
    }
    // The entry is searched by rule and condition together. Its UID is needed by CommitSA, which
    // finds the entry again through it, so a rule without an SPD entry is refused here already.
    TRefPointer<C_CondSPDEntry> rpEntry;
    if (m_rpLocalNetworkInterface->GetConditionSPD().FindSPDEntry(rpEntry, rpRule.Get(), rpCondition.Get()) < 0) {
      manager->Count(63);
      LogWarning(GetGlobalLog(), kMsgNoSPDEntry, "MgrP2Sess: ValidateIdentity - Could not find SPD Entry by rule");
      return MERR_NOT_FOUND;
    }
    m_spdEntryUID = rpEntry->m_uid;
    m_rpAction = rpAction;
    m_rpRule = rpRule;
    m_rpCondition = rpCondition;
    m_localSelector = local;
    m_remoteSelector = remote;
    m_protocol = protocol;
    char name[16];
    // The engine session is named after the SPD entry in hex: UID 26 gives "0x1a". The longest
    // 32-bit value takes 10 characters and fits the buffer.
    const int n = std::snprintf(name, sizeof name, "0x%x", m_spdEntryUID);
    TDynamicString text;
    status = text.Append(name, static_cast<std::uint32_t>(n));
    if (status >= 0) status = m_pEngineSession->SetName(text);
    C_FiveTupleSelector traffic;
    traffic.Source = local;
    traffic.Destination = remote;
    traffic.Protocol = protocol;
    if (status >= 0) status = m_pEngineSession->SetSelector(traffic);
    if (status < 0) return status;
    // This branch is the responder's, hence false. The initiator's limit is checked in
    // GetProposalListLocked.
    if (!NegotiationAllowed(*rpRule, false)) {
      manager->Count(60);
      LogWarning(GetGlobalLog(), kMsgLimitValidate,
                 "MgrP2Sess: ValidateIdentity - Rejected IPSec rule because of Negotiation Limit");
      return MERR_NOT_FOUND;
    }
  }
  manager->Count(57);
  // For the initiator this is where the selectors from construction give way to the negotiated
  // ones; the responder stored the same values above. CommitSA and CreateRekeyInfo read them
  // later.
  m_localSelector = local;
  m_remoteSelector = remote;
  m_protocol = protocol;
  return MSUCCESS;
}

// A responder hands back the identities the engine session already has. An initiator builds them
// from its selectors, with the local end as idci.
StatusCode C_ManagerQ2Phase2Session::GetIdentities(TRefPointer<C_Identity>& idci, TRefPointer<C_Identity>& idcr) {
  SyncLock lock(m_mutex);
  if (m_pEngineSession == nullptr) return MERR_WRONG_STATE;
  if (!IsInitiator()) {
    idci = m_pEngineSession->InitiatorIdentity();
    idcr = m_pEngineSession->ResponderIdentity();
    return MSUCCESS;
  }
  StatusCode status = IPAddressToIdentity(idci, m_localSelector, m_protocol);
  if (status < 0) return status;
  status = IPAddressToIdentity(idcr, m_remoteSelector, m_protocol);
  // Both identities are returned or neither, so a failure on the second drops the first.
  if (status < 0) idci.Reset();
  return status;
}

StatusCode C_ManagerQ2Phase2Session::GetProposalList(std::int32_t& notifyType, C_ProposalList& proposals) {
  SyncLock lock(m_mutex);
  return GetProposalListLocked(notifyType, proposals);
}

// Builds the proposals from the action, keeps them in m_proposals and copies them to out. The
// caller must hold m_mutex. Out is not touched until every proposal has been built, so an error
// before the copy leaves it as it was.
StatusCode C_ManagerQ2Phase2Session::GetProposalListLocked(std::int32_t& notifyType, C_ProposalList& out) {
  const bool initiator = IsInitiator();
  // Only an initiator is turned away here; a responder's limit was already applied in
  // ValidateIdentities. notifyType is left alone on this path.
  if (m_rpRule && !NegotiationAllowed(*m_rpRule, initiator) && initiator) {
    LogWarning(GetGlobalLog(), kMsgLimitProposal, "MgrP2Sess: GetProposalList - Rejected IPSec rule because of Negotiation Limit");
    return MERR_NOT_FOUND;
  }
  // Without an engine session no NAT traversal is assumed, which gives the plain transport or
  // tunnel mode.
  const std::int32_t version = m_pEngineSession != nullptr ? m_pEngineSession->GetNATTraversalVersion() : NATT_VERSION_NONE;
  const C_IPSecNegotiationAction* action = IPSecAction();
  if (action == nullptr) {
    LogCritical(GetGlobalLog(), kMsgNotTunnelOrTransport, "GetProposalList - IPSEC Action is not Tunnel or transport mode");
    notifyType = kNotifyNoProposalChosen;
    return MERR_NOT_FOUND;
  }
  const std::uint32_t type = action->SAActionType();
  const std::uint32_t mode = EncapsulationMode(type, version);
  // Only a tunnel action has DFHandling, so the type is checked before the cast; transport mode
  // gets a fixed 1.
  const std::uint32_t df =
      type == SA_ACTION_IPSEC_TUNNEL ? static_cast<const C_IPSecTunnelNegotiationAction*>(action)->DFHandling() : 1;
  std::uint32_t group = action->GroupID();
  // The action can ask for the group phase 1 settled on in place of its own. That needs a live
  // phase-1 session, so its absence is an error and not a reason to fall back to GroupID().
  if (action->UseIKEGroupID()) {
    if (m_pEngineSession == nullptr || m_pEngineSession->m_rpPhase1 == nullptr) return MERR_WRONG_STATE;
    SessionInfo info;
    const StatusCode status = m_pEngineSession->m_rpPhase1->GetInfo(info);
    if (status < 0) return status;
    group = info.GroupDescription;
  }
  C_LocalPolicyStore* store = m_rpLocalNetworkInterface->GetPolicyStore();
  StatusCode status = 0;
  mTList<C_SAProposal> list;
  store->ResolveSAProposalList(status, list, m_rpAction);
  if (status < 0) return status;
  // The list is rebuilt on each call, so repeated calls do not pile up duplicates.
  m_proposals.RemoveAll();
  for (auto it = list.Begin(); it; ++it) {
    if ((*it)->SAProposalType() != SA_PROPOSAL_IPSEC) {
      LogCritical(GetGlobalLog(), kMsgNotIPSecProposal, "Invalid Proposal Type - should be IPSEC");
      return MERR_WRONG_STATE;
    }
    C_SAParametersList proposal;
    status = BuildIPSecProposal(proposal, *store, *it, *action, mode, df, group);
    // The leading :: is needed, because inside this class the plain name finds the member
    // function, which takes a whole proposal list and locks the mutex. The thresholds go in as
    // kilobytes first, then seconds.
    if (status >= 0) status = ::SetSoftLifetimes(proposal, action->RefreshThresholdKilobytes(), action->RefreshThresholdSeconds());
    if (status >= 0) m_proposals.Append(status, proposal);
    if (status < 0) return status;
  }
  out.RemoveAll();
  for (auto it = m_proposals.Begin(); it; ++it) {
    out.Append(status, *it);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

// Applies the action's refresh thresholds to a caller's list in place. On an error the proposals
// before the failing one have already been changed.
StatusCode C_ManagerQ2Phase2Session::SetSoftLifetimes(C_ProposalList& proposals) {
  SyncLock lock(m_mutex);
  const C_IPSecNegotiationAction* action = IPSecAction();
  if (action == nullptr) return MERR_NOT_FOUND;
  for (auto it = proposals.Begin(); it; ++it) {
    const StatusCode status =
        ::SetSoftLifetimes(*it, action->RefreshThresholdKilobytes(), action->RefreshThresholdSeconds());
    if (status < 0) return status;
  }
  return MSUCCESS;
}

// Picks the first proposal common to the peer's offer and our policy, then settles its lifetimes.
// Our own list is rebuilt under the same lock, so the match reflects the action in force now.
StatusCode C_ManagerQ2Phase2Session::ChooseProposal(const C_ProposalList& offered, C_SAParametersList& chosen,
                                                    std::int32_t& notifyType) {
  SyncLock lock(m_mutex);
  C_ProposalList ours;
  std::int32_t ignored = 0;
  // The result is not tested: without an IPSec action the list stays empty and there is no common
  // proposal, which ends in the no-match answer below. For the same reason the action is not null
  // once a match exists.
  GetProposalListLocked(ignored, ours);
  const C_SAParametersList* match = FindFirstCommonProposal(offered, ours);
  if (match == nullptr) {
    LogInfo(GetGlobalLog(), kMsgNoMatch, "Manager Could not find matching Phase 2 Proposal");
    notifyType = kNotifyNoProposalChosen;
    return MERR_NOT_FOUND;
  }
  StatusCode status = chosen.Assign(*match);
  if (status < 0) return status;
  // The peer's own entry for the chosen proposal is looked up because its lifetimes are needed for
  // the negotiation that follows.
  const C_SAParametersList* peer = FindMatchingProposal(offered, chosen);
  if (peer == nullptr) return MERR_NOT_FOUND;
  const C_IPSecNegotiationAction* action = IPSecAction();
  // The policy minimums are scaled like the record's lifetimes, to bytes and milliseconds: a
  // minimum of 300 seconds is passed as 300000.
  status = NegotiateLifetimes(chosen, *peer, std::uint64_t{action->MinLifetimeKilobytes()} * 1000u,
                              std::uint64_t{action->MinLifetimeSeconds()} * 1000u, notifyType);
  if (status < 0) return status;
  // The soft lifetimes follow the hard ones the peer settled.
  return ::SetSoftLifetimes(chosen, action->RefreshThresholdKilobytes(), action->RefreshThresholdSeconds());
}

std::uint32_t C_ManagerQ2Phase2Session::GetRetransmitCount(std::uint32_t exchangeType) {
  // An informational exchange is never retransmitted, whatever the action says.
  if (exchangeType == kExchangeInformational) return 0;
  const C_IPSecNegotiationAction* action = IPSecAction();
  return action != nullptr ? action->Q2RetryCount() : kDefaultRetryCount;
}

std::uint32_t C_ManagerQ2Phase2Session::GetRetransmitInterval() {
  const C_IPSecNegotiationAction* action = IPSecAction();
  return action != nullptr ? action->Q2RetryTimeIntervalMilliseconds() : kDefaultRetryIntervalMs;
}

// True without an action, while UseFixedCPI below defaults to false.
bool C_ManagerQ2Phase2Session::UseTwoByteCPI() {
  const C_IPSecNegotiationAction* action = IPSecAction();
  return action == nullptr || action->Q2UseTwoByteCPI();
}

bool C_ManagerQ2Phase2Session::UseFixedCPI() {
  const C_IPSecNegotiationAction* action = IPSecAction();
  return action != nullptr && action->Q2UseFixedCPI();
}

// 0 when there is no IPSec action.
std::uint32_t C_ManagerQ2Phase2Session::DeadPeerDetectionTimeInSeconds() {
  const C_IPSecNegotiationAction* action = IPSecAction();
  return action != nullptr ? action->Q2DeadPeerDetectionTimeInSeconds() : 0;
}

// Moves a proposed inbound SPI on until neither an ESP nor an AH SA to the local address uses it,
// and writes the result back into spi. An SPI that is free at once is left unchanged.
StatusCode C_ManagerQ2Phase2Session::CheckSPICollision(std::uint8_t (&spi)[4]) {
  if (m_pEngineSession == nullptr || m_pEngineSession->m_rpPhase1 == nullptr ||
      m_pEngineSession->m_rpPhase1->GetPeer() == nullptr)
    return MERR_WRONG_STATE;
  C_NetworkInterface* engineInterface = m_pEngineSession->m_rpPhase1->GetPeer()->GetNetworkInterface();
  if (engineInterface == nullptr) return MERR_WRONG_STATE;
  IPAddress local;
  StatusCode status = engineInterface->GetAddress(local);
  if (status < 0) return status;
  TRefPointer<C_Q2IPSecSAD> rpSAD;
  status = m_rpLocalNetworkInterface->GetIPSecNetworkInterface()->GetSAD(rpSAD);
  if (status < 0) return status;
  // The first byte is the lowest: bytes 01 02 03 04 make 0x04030201. The write-back below must use
  // the same order, or the next SPI tested would not be the one returned.
  std::uint32_t value = std::uint32_t{spi[0]} | (std::uint32_t{spi[1]} << 8) | (std::uint32_t{spi[2]} << 16) |
                        (std::uint32_t{spi[3]} << 24);
  for (;;) {
    bool found = false;
    // Both types are tried because the SAD key includes the type, so a hit under either one counts
    // as a collision.
    for (std::uint32_t type : {q2control::kSATypeESP, q2control::kSATypeAH}) {
      q2control::SAIndex key{};
      key.spi = value;
      std::memcpy(key.destination, local.Data(), 4);
      key.sa_type = type;
      TRefPointer<C_Q2IPSecSADEntry> rpEntry;
      status = rpSAD->Lookup(rpEntry, key);
      if (status >= 0) {
        found = true;
        break;
      }
      // Only not-found means the SPI is free for this type. Any other error ends the search, so a
      // failing lookup is not taken for a free SPI.
      if (status != MERR_NOT_FOUND) return status;
    }
    if (!found) return MSUCCESS;
    m_rpLocalNetworkInterface->GetManager()->Count(64);
    LogWarning(GetGlobalLog(), kMsgSPICollision, "SPI Collision at %x", value);
    ++value;
    // All four bytes are written since the increment can carry: FF 00 00 00 becomes 00 01 00 00.
    // The loop then tests the new value for both types again.
    for (int i = 0; i < 4; ++i) spi[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Removes what CommitSA installed and forgets the proposals. The rule, action and selectors stay.
// A second call finds nothing committed and removes nothing.
StatusCode C_ManagerQ2Phase2Session::SessionExpired() {
  SyncLock lock(m_mutex);
  m_rpLocalNetworkInterface->GetManager()->Count(56);
  if (m_bCommitted != 0) {
    C_ManagerConditionSPD& spd = m_rpLocalNetworkInterface->GetConditionSPD();
    for (std::uint32_t i = 0; i < m_bundleUIDs.Count(); ++i) spd.RemoveSABundle(m_bundleUIDs[i]);
    m_bundleUIDs.Clear();
    m_bCommitted = 0;
  }
  m_proposals.RemoveAll();
  // An SPI of 0 is how RefreshCounters knows there is no SA to look up.
  m_inboundSA.spi = 0;
  m_outboundSA.spi = 0;
  return MSUCCESS;
}

// Packs the session's rule, action, condition, selectors and SPD entry UID so that a replacement
// session can be constructed from them. The lock keeps the fields consistent with each other while
// they are copied.
StatusCode C_ManagerQ2Phase2Session::CreateRekeyInfo(TRefPointer<C_IPInfo>& rpInfo) {
  SyncLock lock(m_mutex);
  rpInfo = new (std::nothrow) C_IPInfo();
  if (!rpInfo) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "rpIPInfo", kSource,
             __LINE__);
    return MERR_NO_MEMORY;
  }
  rpInfo->m_rpRule = m_rpRule;
  rpInfo->m_rpAction = m_rpAction;
  rpInfo->m_rpCondition = m_rpCondition;
  rpInfo->m_selector.Source = m_localSelector;
  rpInfo->m_selector.Destination = m_remoteSelector;
  rpInfo->m_selector.Protocol = m_protocol;
  rpInfo->m_uid = m_spdEntryUID;
  return MSUCCESS;
}

// Installs the inbound and outbound SA of each record and returns their keys. Inbound keys keep
// the record order and outbound keys are reversed: with count 2, record 0 goes to inbound[0] and
// outbound[1]. Count must not exceed kMaximumRecords, the size of the callers' arrays and half
// that of the list of inserted entries. m_pEngineSession must be set.
StatusCode C_ManagerQ2Phase2Session::InsertSAs(C_Q2IPSecSAD& sad, std::uint32_t context, std::uint32_t count,
                                               q2control::SAIndex* inbound, q2control::SAIndex* outbound) {
  // What this commit inserted, for the removal when an AH or ESP SA cannot be installed.
  TRefPointer<C_Q2IPSecSADEntry> inserted[2 * C_QuickModeSession::kMaximumRecords];
  std::uint32_t made = 0;
  StatusCode result = MSUCCESS;
  for (std::uint32_t i = 0; i < count && result >= 0; ++i) {
    for (int direction = 0; direction < 2 && result >= 0; ++direction) {
      const bool in = direction == 0;
      SADescription record{};
      StatusCode status = in ? m_pEngineSession->GetInboundSA(record, i) : m_pEngineSession->GetOutboundSA(record, i);
      if (status < 0) {
        result = status;
        break;
      }
      // The key is taken before the record is wiped, as it is still needed for the logs and the
      // output arrays.
      const q2control::SAIndex key = IndexOf(record);
      q2control::SADescription description;
      static_assert(sizeof(description) == sizeof(record));
      std::memcpy(&description, &record, sizeof(description));
      // The record and its copy are cleared as soon as they have been used, so keying material
      // does not linger on the stack.
      SecureZero(&record, sizeof(record));
      TRefPointer<C_Q2IPSecSADEntry> rpEntry;
      status = sad.InsertSA(rpEntry, description, context);
      SecureZero(&description, sizeof(description));
      const std::uint8_t* a = key.destination;
      if (status < 0) {
        // Failing to insert an IPComp SA does not stop the commit: its key is still passed on, but
        // there is no entry to remember for a rollback. A failed AH or ESP insertion ends both
        // loops.
        if (key.sa_type != q2control::kSATypeIPComp) {
          LogWarning(GetGlobalLog(), in ? kMsgInboundFailed : kMsgOutboundFailed,
                     in ? "Failed to insert Inbound SA index = %.8x %d.%d.%d.%d %d"
                        : "Failed to insert Outbound SA index = %.8x %d.%d.%d.%d %d",
                     key.spi, a[0], a[1], a[2], a[3], static_cast<int>(key.sa_type));
          result = status;
          break;
        }
      } else {
        inserted[made++] = rpEntry;
      }
      (in ? inbound[i] : outbound[count - 1 - i]) = key;
      LogInfo(GetGlobalLog(), in ? kMsgInboundInserted : kMsgOutboundInserted,
              in ? "Insert Inbound SPI=%.8x IP=%d.%d.%d.%d SAType=%d" : "Insert Outbound SPI=%.8x IP=%d.%d.%d.%d SAType=%d",
              key.spi, a[0], a[1], a[2], a[3], static_cast<int>(key.sa_type));
    }
  }
  if (result < 0) {
    // All or nothing for AH and ESP: one failure deletes the SAs inserted so far, in both
    // directions.
    for (std::uint32_t i = 0; i < made; ++i) inserted[i]->Delete();
  }
  return result;
}

// Installs the negotiated SAs and attaches them to the SPD. The order matters: the SPD entries are
// collected first, so a missing one fails before the previous SAs are touched; then the old SAs
// go, and only then are the new ones inserted.
StatusCode C_ManagerQ2Phase2Session::CommitSA() {
  SyncLock lock(m_mutex);
  if (m_pEngineSession == nullptr) return MERR_WRONG_STATE;
  C_ManagerConditionSPD& spd = m_rpLocalNetworkInterface->GetConditionSPD();
  TVector<TRefPointer<C_CondSPDEntry>> entries;
  StatusCode status = MSUCCESS;
  // In Contivity interop mode the SAs serve every tunnel entry in the SPD that is not incoming,
  // instead of the one entry this session was negotiated for.
  if (m_bContivityInterop != 0) {
    TRefPointer<C_CondSPDEntry> rpEntry;
    // rpEntry is both the cursor and the result: it starts null, and a failure from NextEntry ends
    // the walk.
    while (spd.NextEntry(rpEntry, rpEntry.Get()) >= 0) {
      if (rpEntry->m_rpCondition->SAConditionDirection() == SA_CONDITION_INCOMING ||
          rpEntry->m_rpAction->SAActionType() != SA_ACTION_IPSEC_TUNNEL)
        continue;
      status = entries.Append(rpEntry);
      if (status < 0) return status;
    }
  } else {
    TRefPointer<C_CondSPDEntry> rpEntry;
    status = spd.FindEntryByUID(rpEntry, m_spdEntryUID);
    if (status < 0) {
      LogError(GetGlobalLog(), kMsgEntryNotFound, "SPD Entry not found for unique id %x.  SA Insertion failed",
               m_spdEntryUID);
      return status;
    }
    status = entries.Append(rpEntry);
    if (status < 0) return status;
  }
  // A repeated commit replaces the previous one, so the SAs of the old bundles are removed and
  // their UIDs dropped. A bundle that is already gone is skipped.
  if (m_bCommitted != 0) {
    for (std::uint32_t i = 0; i < m_bundleUIDs.Count(); ++i) {
      TRefPointer<C_CondSPDBundle> rpBundle;
      if (spd.FindSABundle(rpBundle, m_bundleUIDs[i]) < 0) continue;
      m_bCommitted = 0;
      rpBundle->RemoveSAs();
    }
    m_bundleUIDs.Clear();
  }
  std::uint32_t n = m_pEngineSession->GetSACount();
  // The key arrays here and the list in InsertSAs have fixed sizes, so a larger count from the
  // engine is cut to what they hold.
  if (n > C_QuickModeSession::kMaximumRecords) n = C_QuickModeSession::kMaximumRecords;
  TRefPointer<C_Q2IPSecSAD> rpSAD;
  status = m_rpLocalNetworkInterface->GetIPSecNetworkInterface()->GetSAD(rpSAD);
  if (status < 0) return status;
  q2control::SAIndex inbound[C_QuickModeSession::kMaximumRecords] = {};
  q2control::SAIndex outbound[C_QuickModeSession::kMaximumRecords] = {};
  C_FiveTupleSelector selector;
  selector.Source = m_localSelector;
  selector.Destination = m_remoteSelector;
  selector.Protocol = m_protocol;
  for (std::uint32_t e = 0; e < entries.Count(); ++e) {
    TRefPointer<C_CondSPDBundle> rpBundle;
    status = spd.AddSABundle(rpBundle, entries[e].Get(), m_pEngineSession);
    if (status < 0) return status;
    // SessionExpired finds bundles only through this list, so a bundle whose UID cannot be
    // recorded has to be removed on the spot.
    status = m_bundleUIDs.Append(rpBundle->m_uid);
    if (status < 0) {
      spd.RemoveSABundle(rpBundle->m_uid);
      return status;
    }
    // Set as soon as one bundle is recorded, so that if a later step fails and returns,
    // SessionExpired still cleans up the bundles added so far.
    m_bCommitted = 1;
    // The SAs are inserted once, with the first bundle's UID as their context. Further entries
    // reuse the keys in inbound and outbound; inserting again for each would repeat the same SAs.
    if (e == 0) {
      status = InsertSAs(*rpSAD, rpBundle->m_uid, n, inbound, outbound);
      if (status < 0) {
        // Nothing of this commit stays: the SAs inserted are gone, the bundle is dropped.
        spd.RemoveSABundle(rpBundle->m_uid);
        // Clearing the whole list is right because this is the first entry, so it holds only the
        // bundle just removed.
        m_bundleUIDs.Clear();
        m_bCommitted = 0;
        return status;
      }
    }
    status = entries[e]->InsertSABundles(rpBundle.Get(), selector, n, inbound, outbound, spd.NT4DialupFixup());
    if (status < 0) return status;
  }
  m_inboundSA = inbound[0];
  // Outbound keys are stored in reverse, so the last one belongs to record 0, the same record as
  // inbound[0]. With n = 2 that is outbound[1]. With n = 0 both saved keys are zero, which
  // RefreshCounters reads as no SA.
  m_outboundSA = n != 0 ? outbound[n - 1] : q2control::SAIndex{};
  return MSUCCESS;
}

// Reads the counters of the two SAs saved by CommitSA: x1 to x3 from the outbound one, x4 to x6
// from the inbound one. An SA that is absent or no longer in the SAD leaves its three fields as
// the caller had them, and the call still succeeds.
StatusCode C_ManagerQ2Phase2Session::RefreshCounters(Phase2SessionCounters& counters) {
  SyncLock lock(m_mutex);
  C_Q2IPSecNetworkInterface* glue = m_rpLocalNetworkInterface->GetIPSecNetworkInterface();
  std::uint64_t now = 0;
  // The engine's clock is only asked for when there is an SA whose age has to be worked out.
  if (m_inboundSA.spi != 0 || m_outboundSA.spi != 0) {
    q2control::IPSecEngineStatistics statistics{};
    if (glue->GetEngineStatistics(statistics) >= 0) now = statistics.time_ms;
  }
  TRefPointer<C_Q2IPSecSAD> rpSAD;
  const StatusCode status = glue->GetSAD(rpSAD);
  if (status < 0) return status;
  TRefPointer<C_Q2IPSecSADEntry> rpEntry;
  if (m_outboundSA.spi != 0 && rpSAD->Lookup(rpEntry, m_outboundSA) >= 0 && rpEntry->GetInfo() != nullptr) {
    const q2control::SAEntryInfo& info = *rpEntry->GetInfo();
    counters.x1 = info.counter232;
    counters.x2 = static_cast<std::uint32_t>(info.counter240);
    // The SA's age on the engine's millisecond clock: created at 5000 and read at 65000 gives
    // 60000.
    counters.x3 = now - info.creation_time;
  }
  if (m_inboundSA.spi != 0 && rpSAD->Lookup(rpEntry, m_inboundSA) >= 0 && rpEntry->GetInfo() != nullptr) {
    const q2control::SAEntryInfo& info = *rpEntry->GetInfo();
    counters.x4 = info.counter232;
    counters.x5 = static_cast<std::uint32_t>(info.counter240);
    counters.x6 = now - info.creation_time;
  }
  return MSUCCESS;
}
