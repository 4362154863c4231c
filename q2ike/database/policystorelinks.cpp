// The link operations of the policy store: each resolves one name list of one object into the
// objects it names, under the store lock, checking every reference on the way. A broken rule
// posts its configuration error and ends the operation at the offending name.
#include <new>

#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/database/policystore.h"

namespace {

// Returned for a null source by ResolveAcceptCredentialsFromList alone; the other operations here
// answer MERR_INVALID_ARGUMENT, so a caller can see the difference.
constexpr std::int32_t kNullSource = -23;

// What a check of one found object says: pass, a configuration error, or a kind the operation
// does not take (-12, already logged).
struct Verdict {
  bool broken = false;
  // Has meaning only while broken is set; the default is a filler that is not posted.
  E_ConfigurationError code = CONFIG_MISSING_POLICY_GROUP;
  StatusCode status = MSUCCESS;

  static Verdict Pass() { return {}; }
  static Verdict Error(E_ConfigurationError c) { return {true, c, MSUCCESS}; }
  // ResolveNames tests the status before broken, so this verdict ends the walk with
  // MERR_INVALID_ARGUMENT and posts no configuration error.
  static Verdict Unsupported() { return {false, CONFIG_MISSING_POLICY_GROUP, MERR_INVALID_ARGUMENT}; }
};

bool IsIPSecNegotiationAction(std::uint32_t type) {
  return type == SA_ACTION_IPSEC_TRANSPORT || type == SA_ACTION_IPSEC_TUNNEL;
}
// Both ends count: 7 and 10 pass, 6 and 11 do not. ResolveSAProposalList casts to
// C_SANegotiationAction on the strength of this test, so a type added to the range must belong to
// a class derived from it.
bool IsIKENegotiationAction(std::uint32_t type) { return type >= 7 && type <= 10; }

// Also guards the unchecked cast to C_FilterEntryDirectional in AppliesToDestination, so each type
// listed here must belong to a class derived from that one.
bool IsAddressEntry(std::uint32_t type) {
  return type == FILTER_ENTRY_IPV4_ADDRESS || type == FILTER_ENTRY_IPV4_RANGE || type == FILTER_ENTRY_IPV4_SUBNET ||
         type == FILTER_ENTRY_IPV4_RANGE_V2 || type == FILTER_ENTRY_IPV4_SUBNET_V2;
}

// The direction flag of the kinds that have one; the others count as set.
bool AppliesToDestination(const C_FilterEntry& entry) {
  const std::uint32_t type = entry.FilterEntryType();
  if (IsAddressEntry(type)) return static_cast<const C_FilterEntryDirectional&>(entry).ApplyToDestination();
  if (type == FILTER_ENTRY_UDP || type == FILTER_ENTRY_TCP)
    return static_cast<const C_FilterEntryPortRange&>(entry).ApplyToDestination();
  return true;
}

}  // namespace

// The common walk: for each name, find it (a missing one posts missingCode), run the check, and
// append. Posted events name the object and the source as its parent.
template <class Target, class Check>
StatusCode ResolveNames(C_PolicyStore& store, TNamedObjectContainer<Target>& container, mTList<Target>& result,
                        const MStringList& names, const TConstString& sourceName, E_ConfigurationError missingCode,
                        Check&& check, void (C_PolicyStore::*post)(E_ConfigurationError, const TConstString&,
                                                                   const TConstString&)) {
  // Names are taken in list order and each found object is checked once, which the checks that
  // remember earlier entries depend on. An empty list succeeds and adds nothing, so an operation
  // that needs at least one name has to test the count before it gets here.
  for (auto it = names.Begin(); !(it == names.End()); ++it) {
    const TStringRef name = *it;
    StatusCode status = MSUCCESS;
    TRefPointer<Target> rpFound;
    container.Find(status, rpFound, name);
    // A failed lookup and one that yields no object are treated alike: the container's own status
    // is dropped and the caller sees MERR_NOT_FOUND.
    if (status < 0 || !rpFound) {
      (store.*post)(missingCode, name, sourceName);
      return MERR_NOT_FOUND;
    }
    const Verdict verdict = check(*rpFound);
    // Comes before the broken test because an unsupported kind has already been logged and carries
    // no usable configuration error.
    if (verdict.status < 0) return verdict.status;
    if (verdict.broken) {
      (store.*post)(verdict.code, name, sourceName);
      return MERR_NOT_FOUND;
    }
    // Objects appended for earlier names stay in the result when a later one fails. With names A,
    // B, C and B missing, the result holds A, C is not looked up, and MERR_NOT_FOUND is returned,
    // so the list is complete only on success.
    if ((status = result.Append(rpFound)) < 0) return status;
  }
  return MSUCCESS;
}

namespace {

// The check for lists where it is enough that the named object exists.
template <class T>
Verdict AnyKind(const T&) {
  return Verdict::Pass();
}

}  // namespace

// Relies on the calling method having locals or parameters called result and source; source must
// have an ObjectName, which is posted as the parent of each offending name.
#define KV_RESOLVE(container, list, code, check) \
  ResolveNames(*this, *container, result, list, source.ObjectName(), code, check, &C_PolicyStore::PostConfigurationError)

// Sets the pattern for the operations below: the lock is held until return, so the whole list is
// resolved, and errors are posted, without giving it up in between. The outcome is both stored in
// status and returned, and the two are the same. A group list with no names is a success here.
StatusCode C_PolicyStore::ResolveIPSecPolicyGroupList(StatusCode& status, mTList<C_IPSecPolicyGroup>& result,
                                                      const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint) {
  // Taken before anything is read from the source or the containers; an errand that needs this
  // lock on another thread waits until the walk is over.
  SyncLock lock(m_storeLock);
  if (!rpEndpoint) return status = MERR_INVALID_ARGUMENT;
  const C_IPProtocolEndpoint& source = *rpEndpoint;
  return status = KV_RESOLVE(m_apPolicyGroupContainer, source.IPSecPolicyGroupList(), CONFIG_MISSING_POLICY_GROUP,
                             AnyKind<C_IPSecPolicyGroup>);
}

StatusCode C_PolicyStore::ResolveIKEIdentityList(StatusCode& status, mTList<C_IKEIdentity>& result,
                                                 const TRefPointer<C_IPProtocolEndpoint>& rpEndpoint) {
  SyncLock lock(m_storeLock);
  if (!rpEndpoint) return status = MERR_INVALID_ARGUMENT;
  const C_IPProtocolEndpoint& source = *rpEndpoint;
  return status = KV_RESOLVE(m_apIKEIdentityContainer, source.IKE_IdentityList(), CONFIG_MISSING_IKE_IDENTITY,
                             AnyKind<C_IKEIdentity>);
}

// IKE and IPsec rules live in one container and are told apart by their type alone, so a name can
// be found and still be refused for standing on the wrong list. An empty list is accepted.
StatusCode C_PolicyStore::ResolveIKESARuleList(StatusCode& status, mTList<C_SARule>& result,
                                               const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup) {
  SyncLock lock(m_storeLock);
  if (!rpPolicyGroup) return status = MERR_INVALID_ARGUMENT;
  const C_IPSecPolicyGroup& source = *rpPolicyGroup;
  return status = KV_RESOLVE(m_apSARuleContainer, source.IKE_SARule_List(), CONFIG_MISSING_SA_RULE,
                             [](const C_SARule& rule) {
                               return rule.SARuleType() == SA_RULE_IKE
                                          ? Verdict::Pass()
                                          : Verdict::Error(CONFIG_INVALID_IKE_RULE_ON_IKE_LIST);
                             });
}

// The mirror of ResolveIKESARuleList: same container, the group's other list, and the opposite
// rule type. A rule of type SA_RULE_IKE named here posts CONFIG_INVALID_IPSEC_RULE_ON_IPSEC_LIST
// and stops the walk.
StatusCode C_PolicyStore::ResolveIPSecSARuleList(StatusCode& status, mTList<C_SARule>& result,
                                                 const TRefPointer<C_IPSecPolicyGroup>& rpPolicyGroup) {
  SyncLock lock(m_storeLock);
  if (!rpPolicyGroup) return status = MERR_INVALID_ARGUMENT;
  const C_IPSecPolicyGroup& source = *rpPolicyGroup;
  return status = KV_RESOLVE(m_apSARuleContainer, source.IPSec_SARule_List(), CONFIG_MISSING_SA_RULE,
                             [](const C_SARule& rule) {
                               return rule.SARuleType() == SA_RULE_IPSEC
                                          ? Verdict::Pass()
                                          : Verdict::Error(CONFIG_INVALID_IPSEC_RULE_ON_IPSEC_LIST);
                             });
}

StatusCode C_PolicyStore::ResolveSAProposalList(StatusCode& status, mTList<C_SAProposal>& result,
                                                const TRefPointer<C_SAAction>& rpAction) {
  SyncLock lock(m_storeLock);
  if (!rpAction) return status = MERR_INVALID_ARGUMENT;
  const std::uint32_t actionType = rpAction->SAActionType();
  const bool ipsec = IsIPSecNegotiationAction(actionType);
  // Must precede the cast below: only negotiation actions carry a proposal list. A bypass, discard
  // or reject action ends here with a log entry and no configuration error.
  if (!ipsec && !IsIKENegotiationAction(actionType)) {
    LogCritical(GetGlobalLog(), 20837122,
                "C_SAAction is not a concrete types derived from C_SANegotiationAction. SAActionType() returns %d",
                static_cast<int>(actionType));
    return status = MERR_INVALID_ARGUMENT;
  }
  const auto& source = static_cast<const C_SANegotiationAction&>(*rpAction);
  // The action itself is at fault rather than a name on its list, so the error names the action as
  // the object.
  if (source.SAProposalList().Count() == 0) {
    PostConfigurationError(CONFIG_NO_SA_PROPOSALS, source.ObjectName(), TStringRef(""));
    return status = MERR_NOT_FOUND;
  }
  // The action's kind is settled once and applied to each proposal, so one list cannot mix IPsec
  // and IKE proposals.
  return status = KV_RESOLVE(m_apSAProposalContainer, source.SAProposalList(), CONFIG_MISSING_SA_PROPOSAL,
                             [ipsec](const C_SAProposal& proposal) {
                               if (ipsec)
                                 return proposal.SAProposalType() == SA_PROPOSAL_IPSEC
                                            ? Verdict::Pass()
                                            : Verdict::Error(CONFIG_INVALID_IPSEC_PROPOSAL);
                               return proposal.SAProposalType() == SA_PROPOSAL_IKE
                                          ? Verdict::Pass()
                                          : Verdict::Error(CONFIG_INVALID_IKE_PROPOSAL);
                             });
}

// Resolves the filter entries of a condition and checks them as a set, not just one by one. A mode
// of 0 applies the IKE rules and any other value the IPsec rules. The entry check first records
// what the entry covers and catches duplicates and protocol clashes, then applies the rules of the
// mode, so a duplicate is reported ahead of a mode error.
StatusCode C_PolicyStore::ResolveSAFilterEntryList(StatusCode& status, mTList<C_FilterEntry>& result,
                                                   const TRefPointer<C_SACondition>& rpCondition, std::uint8_t mode) {
  SyncLock lock(m_storeLock);
  if (!rpCondition) return status = MERR_INVALID_ARGUMENT;
  const C_SACondition& source = *rpCondition;
  if (source.SAFilterEntryList().Count() == 0) {
    PostConfigurationError(CONFIG_NO_FILTER_ENTRIES, source.ObjectName(), TStringRef(""));
    return status = MERR_NOT_FOUND;
  }
  // Memory of one walk, shared by the calls of the check through its reference capture and
  // starting afresh with each operation.
  struct Seen {
    bool sourceAddress = false, destinationAddress = false, sourcePort = false, destinationPort = false;
    bool protocol = false, peerID = false;
    // Zero means that no protocol has been fixed yet, which is why the comparisons below skip it.
    std::uint8_t protocolValue = 0;
  } seen;
  const bool ipsecMode = mode != 0;
  auto check = [&seen, ipsecMode](const C_FilterEntry& entry) {
    const std::uint32_t type = entry.FilterEntryType();
    // Stays true for entries without a direction, so that the destination test of the IKE rules
    // lets a peer ID entry through.
    bool direction = true;
    if (IsAddressEntry(type)) {
      direction = AppliesToDestination(entry);
      // Each direction has its own flag, so one source and one destination address can stand
      // together, while a second of either is a duplicate even if one is a range and the other a
      // subnet.
      bool& flag = direction ? seen.destinationAddress : seen.sourceAddress;
      if (flag)
        return Verdict::Error(direction ? CONFIG_DUPLICATE_DESTINATION_ADDRESS : CONFIG_DUPLICATE_SOURCE_ADDRESS);
      flag = true;
    } else if (type == FILTER_ENTRY_PROTOCOL) {
      const std::uint8_t protocol = static_cast<const C_FilterEntryProtocol&>(entry).Protocol();
      // Kept apart from protocolValue because port entries set that value too. A TCP port entry
      // followed by a protocol entry of 6 is accepted, but a second protocol entry is a duplicate
      // even when its value agrees.
      if (seen.protocol) return Verdict::Error(CONFIG_DUPLICATE_PROTOCOL);
      if (seen.protocolValue != 0 && seen.protocolValue != protocol) return Verdict::Error(CONFIG_PROTOCOL_MISMATCH);
      seen.protocolValue = protocol;
      seen.protocol = true;
    } else if (type == FILTER_ENTRY_UDP || type == FILTER_ENTRY_TCP) {
      const auto& ports = static_cast<const C_FilterEntryPortRange&>(entry);
      direction = ports.ApplyToDestination();
      bool& flag = direction ? seen.destinationPort : seen.sourcePort;
      if (flag) return Verdict::Error(direction ? CONFIG_DUPLICATE_DESTINATION_PORT : CONFIG_DUPLICATE_SOURCE_PORT);
      flag = true;
      // IPsec filters take single ports only: 500 to 500 passes, 500 to 510 does not. With the IKE
      // rules a port entry is refused further down because of its type.
      if (ipsecMode && ports.StartPort() != ports.EndPort()) return Verdict::Error(CONFIG_IPSEC_PORT_RANGE);
      // Ports and protocol must agree whichever comes first. A protocol entry of 17 (UDP) followed
      // by a TCP port entry, whose protocol is 6, is a mismatch, and so is a UDP source port
      // beside a TCP destination port.
      if (seen.protocolValue != 0 && seen.protocolValue != ports.Protocol())
        return Verdict::Error(CONFIG_PROTOCOL_MISMATCH);
      seen.protocolValue = ports.Protocol();
    } else if (type == FILTER_ENTRY_PEER_ID_PAYLOAD) {
      if (seen.peerID) return Verdict::Error(CONFIG_DUPLICATE_PEER_ID);
      seen.peerID = true;
    } else {
      LogCritical(GetGlobalLog(), 27650580, "Unsupported FilterEntryType Type %d", static_cast<int>(type));
      return Verdict::Unsupported();
    }
    if (!ipsecMode) {
      if (type != FILTER_ENTRY_IPV4_ADDRESS && type != FILTER_ENTRY_IPV4_RANGE && type != FILTER_ENTRY_IPV4_SUBNET &&
          type != FILTER_ENTRY_PEER_ID_PAYLOAD && type != FILTER_ENTRY_IPV4_RANGE_V2)
        return Verdict::Error(CONFIG_IKE_ENTRY_INVALID_TYPE);
      if (!direction) return Verdict::Error(CONFIG_IKE_ENTRY_NOT_DESTINATION);
      // Both flags are set before this point, so the clash is found in either order and posted
      // against the later of the two entries.
      if (seen.destinationAddress && seen.peerID) return Verdict::Error(CONFIG_IKE_ENTRY_CONFLICT);
    } else {
      // A peer ID is recognised above, so it is a configuration error here rather than an
      // unsupported kind.
      if (type == FILTER_ENTRY_PEER_ID_PAYLOAD) return Verdict::Error(CONFIG_IPSEC_ENTRY_INVALID_TYPE);
      if (entry.IsNegated()) return Verdict::Error(CONFIG_IPSEC_ENTRY_NEGATED);
    }
    return Verdict::Pass();
  };
  return status = KV_RESOLVE(m_apFilterEntryContainer, source.SAFilterEntryList(), CONFIG_MISSING_FILTER_ENTRY, check);
}

StatusCode C_PolicyStore::ResolveSATransformList(StatusCode& status, mTList<C_SATransform>& result,
                                                 const TRefPointer<C_SAProposal>& rpProposal) {
  SyncLock lock(m_storeLock);
  if (!rpProposal) return status = MERR_INVALID_ARGUMENT;
  // Only an IPsec proposal has a transform list, so the type has to be confirmed before the cast
  // below.
  if (rpProposal->SAProposalType() != SA_PROPOSAL_IPSEC) {
    LogCritical(GetGlobalLog(), 6308346, "C_SAProposal must be a C_IPSecProposal. SAProposalType() returns %d",
                static_cast<int>(rpProposal->SAProposalType()));
    return status = MERR_INVALID_ARGUMENT;
  }
  const auto& source = static_cast<const C_IPSecProposal&>(*rpProposal);
  const std::uint32_t count = source.SATransformList().Count();
  // There are three kinds of transform and each may appear once, so a valid list has one to three
  // names. Four names could not pass the check below and are refused before any lookup.
  if (count == 0 || count > 3) {
    PostConfigurationError(CONFIG_TRANSFORM_COUNT, source.ObjectName(), TStringRef(""));
    return status = MERR_NOT_FOUND;
  }
  bool ah = false, esp = false, ipcomp = false;
  auto check = [&](const C_SATransform& transform) {
    const std::uint32_t type = transform.SATransformType();
    // Points at the flag of the transform's kind. It is set on each path that reaches the test
    // below, since an unknown kind returns first.
    bool* seen = nullptr;
    // The starting value serves the ESP branch, which therefore sets only the flag.
    E_ConfigurationError code = CONFIG_MULTIPLE_ESP_TRANSFORMS;
    if (type == SA_TRANSFORM_AH) {
      seen = &ah;
      code = CONFIG_MULTIPLE_AH_TRANSFORMS;
    } else if (type == SA_TRANSFORM_ESP) {
      seen = &esp;
    } else if (type == SA_TRANSFORM_IPCOMP) {
      seen = &ipcomp;
      code = CONFIG_MULTIPLE_IPCOMP_TRANSFORMS;
    } else {
      LogCritical(GetGlobalLog(), 79458443, "Unsupported SATransmform Type %d", static_cast<int>(type));
      return Verdict::Unsupported();
    }
    // AH, ESP and IPComp together pass; ESP, AH, ESP stops at the third name with
    // CONFIG_MULTIPLE_ESP_TRANSFORMS.
    if (*seen) return Verdict::Error(code);
    *seen = true;
    return Verdict::Pass();
  };
  return status = KV_RESOLVE(m_apSATransformContainer, source.SATransformList(), CONFIG_MISSING_SA_TRANSFORM, check);
}

StatusCode C_PolicyStore::ResolveSAActionList(StatusCode& status, mTList<C_SAAction>& result,
                                              const TRefPointer<C_SARule>& rpRule) {
  SyncLock lock(m_storeLock);
  if (!rpRule) return status = MERR_INVALID_ARGUMENT;
  const C_SARule& source = *rpRule;
  // A rule has exactly one action, so none and two are the same error. The test counts names, not
  // objects found; a single name that is missing is reported by the walk instead.
  if (source.SAActionList().Count() != 1) {
    PostConfigurationError(CONFIG_NOT_ONE_SA_ACTION, source.ObjectName(), TStringRef(""));
    return status = MERR_NOT_FOUND;
  }
  // Any rule type other than SA_RULE_IKE is held to the IPsec actions.
  const bool ikeRule = source.SARuleType() == SA_RULE_IKE;
  return status = KV_RESOLVE(m_apSAActionContainer, source.SAActionList(), CONFIG_MISSING_SA_ACTION,
                             [ikeRule](const C_SAAction& action) {
                               // Besides negotiating, an IKE rule may only reject, while an IPsec
                               // rule may bypass or discard. An IKE reject action on an IPsec rule
                               // is therefore a configuration error.
                               const std::uint32_t type = action.SAActionType();
                               if (ikeRule)
                                 return type == SA_ACTION_IKE_REJECT || IsIKENegotiationAction(type)
                                            ? Verdict::Pass()
                                            : Verdict::Error(CONFIG_INVALID_IKE_RULE_ACTION);
                               return type == SA_ACTION_IPSEC_BYPASS || type == SA_ACTION_IPSEC_DISCARD ||
                                              IsIPSecNegotiationAction(type)
                                          ? Verdict::Pass()
                                          : Verdict::Error(CONFIG_INVALID_IPSEC_RULE_ACTION);
                             });
}

StatusCode C_PolicyStore::ResolveSAConditionList(StatusCode& status, mTList<C_SACondition>& result,
                                                 const TRefPointer<C_SARule>& rpRule) {
  SyncLock lock(m_storeLock);
  if (!rpRule) return status = MERR_INVALID_ARGUMENT;
  const C_SARule& source = *rpRule;
  // A rule without conditions is refused, unlike a policy group with an empty rule list, which
  // resolves to nothing.
  if (source.SAConditionList().Count() == 0) {
    PostConfigurationError(CONFIG_NO_SA_CONDITIONS, source.ObjectName(), TStringRef(""));
    return status = MERR_NOT_FOUND;
  }
  return status = KV_RESOLVE(m_apSAConditionContainer, source.SAConditionList(), CONFIG_MISSING_SA_CONDITION,
                             AnyKind<C_SACondition>);
}

// Shares the credential container with ResolveIdentityCredentialList but accepts an empty list: a
// service with no credential names resolves to nothing and succeeds.
StatusCode C_PolicyStore::ResolveCMSCredentialList(StatusCode& status, mTList<C_Credential>& result,
                                                   const TRefPointer<C_CredentialManagementService>& rpService) {
  SyncLock lock(m_storeLock);
  if (!rpService) return status = MERR_INVALID_ARGUMENT;
  const C_CredentialManagementService& source = *rpService;
  return status = KV_RESOLVE(m_apCredentialContainer, source.CredentialNameList(), CONFIG_MISSING_CREDENTIAL,
                             AnyKind<C_Credential>);
}

StatusCode C_PolicyStore::ResolveIdentityCredentialList(StatusCode& status, mTList<C_Credential>& result,
                                                        const TRefPointer<C_IKEIdentity>& rpIdentity) {
  SyncLock lock(m_storeLock);
  if (!rpIdentity) return status = MERR_INVALID_ARGUMENT;
  const C_IKEIdentity& source = *rpIdentity;
  // An identity must name at least one credential, so the empty list that the walk would accept is
  // turned into an error first.
  if (source.CredentialList().Count() == 0) {
    PostConfigurationError(CONFIG_NO_CREDENTIALS, source.ObjectName(), TStringRef(""));
    return status = MERR_NOT_FOUND;
  }
  return status = KV_RESOLVE(m_apCredentialContainer, source.CredentialList(), CONFIG_MISSING_CREDENTIAL,
                             AnyKind<C_Credential>);
}

StatusCode C_PolicyStore::ResolveAcceptCredentialsFromList(StatusCode& status,
                                                           mTList<C_CredentialManagementService>& result,
                                                           const TRefPointer<C_SACondition>& rpCondition) {
  SyncLock lock(m_storeLock);
  // A caller that compares against MERR_INVALID_ARGUMENT does not match this status; it is
  // negative like the others, so a test for less than zero catches both.
  if (!rpCondition) return status = kNullSource;
  const C_SACondition& source = *rpCondition;
  // An empty list succeeds with nothing added, so a caller has to tell that case from a failure by
  // the status and not by the count.
  return status = KV_RESOLVE(m_apCredentialManagementServiceContainer, source.AcceptCredentialsFromList(),
                             CONFIG_MISSING_CREDENTIAL_MANAGEMENT_SERVICE, AnyKind<C_CredentialManagementService>);
}

#undef KV_RESOLVE
