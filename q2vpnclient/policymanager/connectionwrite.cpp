// Writing one connection as its graph of policy objects and its attribute values.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "mlib/bytearraystream.h"
#include "mlib/debuglog.h"
#include "q2vpnclient/policymanager/graphnames.h"
#include "q2vpnclient/policymanager/policymanager.h"

using namespace graphnames;

namespace {

// Protocol 17 is UDP and port 500 is the IKE port; every identity built in step 10 carries this
// pair.
constexpr std::uint8_t kIdentityProtocol = 17;
constexpr std::uint16_t kIdentityPort = 500;
// An address and a mask in dotted form need at most 15 + 1 + 15 = 31 characters, so this limit
// leaves ample room.
constexpr std::uint32_t kMaxSubnetText = 63;

bool IsContiguousMask(const IPAddress& mask) {
  const std::uint8_t* m = mask.Data();
  // The bytes are widened to unsigned before the shift, because a first byte of 128 or more would
  // otherwise reach the sign bit of an int.
  const std::uint32_t bits = (std::uint32_t{m[0]} << 24) | (std::uint32_t{m[1]} << 16) | (std::uint32_t{m[2]} << 8) | m[3];
  const std::uint32_t hostBits = ~bits;
  return (hostBits & (hostBits + 1)) == 0;
}

IPAddress Masked(const IPAddress& address, const IPAddress& mask) {
  IPAddress masked;
  for (int i = 0; i < 4; ++i) masked.Data()[i] = static_cast<std::uint8_t>(address.Data()[i] & mask.Data()[i]);
  return masked;
}

bool IsHostMask(const IPAddress& mask) {
  const std::uint8_t* m = mask.Data();
  return m[0] == 255 && m[1] == 255 && m[2] == 255 && m[3] == 255;
}

// Builds the object (the construction's status in built) and inserts it; the first failure is
// returned.
StatusCode Insert(C_NamedObjectContainer& container, C_NamedObject* object, StatusCode built) {
  // The reference is taken before any test, so an early return releases the object.
  TRefPointer<C_NamedObject> rpObject = object;
  // Null comes first, because when the nothrow new returns null no constructor has run and built
  // tells nothing about this object.
  if (!rpObject) return MERR_NO_MEMORY;
  if (built < 0) return built;
  return container.Insert(rpObject);
}

// The template of that name, when it is of the class the caller needs.
template <class T>
StatusCode FindTemplate(C_NamedObjectContainer& container, const TConstString& name, TRefPointer<T>& rpTemplate,
                        bool (*isKind)(const C_NamedObject&)) {
  TRefPointer<C_NamedObject> rpObject;
  StatusCode status = container.Find(rpObject, name);
  // A missing name passes through with Find's own status, which FindTemplateWithFallBack compares
  // with MERR_NOT_FOUND.
  if (status < 0) return status;
  if (!rpObject || !isKind(*rpObject)) {
    DebugLogPrintf(0x20, 0, "Template %s is not of the kind the connection needs", name.CStr());
    // A wrong kind gets a different status from a missing template, so it stops the write and does
    // not lead to the shared one.
    return MERR_MALFORMED;
  }
  // The cast rests on isKind, so T and the predicate given by the caller must belong together.
  rpTemplate = static_cast<T*>(rpObject.Get());
  return MSUCCESS;
}

bool IsESPTransform(const C_NamedObject& o) {
  // The object type is tested first in all these predicates, because the cast that reads the
  // subtype is valid only for that type.
  return o.Type() == NAMED_OBJECT_SA_TRANSFORM && static_cast<const C_SATransform&>(o).SATransformType() == SA_TRANSFORM_ESP;
}
bool IsIPCompTransform(const C_NamedObject& o) {
  return o.Type() == NAMED_OBJECT_SA_TRANSFORM &&
         static_cast<const C_SATransform&>(o).SATransformType() == SA_TRANSFORM_IPCOMP;
}
bool IsIKEProposal(const C_NamedObject& o) {
  return o.Type() == NAMED_OBJECT_SA_PROPOSAL && static_cast<const C_SAProposal&>(o).SAProposalType() == SA_PROPOSAL_IKE;
}
bool IsIKEAction(const C_NamedObject& o) {
  if (o.Type() != NAMED_OBJECT_SA_ACTION) return false;
  const std::uint32_t type = static_cast<const C_SAAction&>(o).SAActionType();
  return type == SA_ACTION_IKE_V2 || type == SA_ACTION_IKE_V3 || type == SA_ACTION_IKE_V4 || type == SA_ACTION_IKE_V5;
}
bool IsTunnelAction(const C_NamedObject& o) {
  return o.Type() == NAMED_OBJECT_SA_ACTION && static_cast<const C_SAAction&>(o).SAActionType() == SA_ACTION_IPSEC_TUNNEL;
}

// Template prefix + suffix, then the shared suffix when fallBack is set and the first is missing.
template <class T>
StatusCode FindTemplateWithFallBack(C_NamedObjectContainer& container, const TConstString& prefix, const char* suffix,
                                    bool fallBack, TRefPointer<T>& rpTemplate, bool (*isKind)(const C_NamedObject&)) {
  TDynamicString name;
  StatusCode status = name.Assign(prefix);
  if (status >= 0) status = name.Append(TStringRef(suffix));
  if (status < 0) return status;
  status = FindTemplate(container, name, rpTemplate, isKind);
  // With an empty prefix the first lookup has already used the bare suffix, so a second would only
  // repeat it. With the prefix "office_", a missing "office_" + suffix leads to suffix alone.
  if (status == MERR_NOT_FOUND && fallBack && prefix.Length() != 0)
    status = FindTemplate(container, TStringRef(suffix), rpTemplate, isKind);
  return status;
}

// Erases name + k for k = first, first + 1, ... until an erase fails.
void EraseNumberedFrom(C_PolicyStoreBase& store, std::uint32_t type, const TConstString& connection, const char* suffix,
                       std::uint32_t first) {
  // This relies on numbers without gaps, as the write assigns them. If five entries were stored
  // and three are now wanted, first is 4: numbers 4 and 5 are erased and the failure at 6 ends the
  // loop.
  for (std::uint32_t k = first;; ++k) {
    TDynamicString name;
    if (ObjectName(name, connection, suffix, k) < 0) return;
    if (EraseNamedObject(store, type, name) < 0) return;
  }
}

}  // namespace

// Splits "address:mask" at the first colon and resolves both halves. The outputs are assigned only
// when every check has passed, so a caller's values survive a failure. Host bits in the address
// are accepted and kept; the graph writer clears them.
StatusCode ParseTunnelSubnet(const TConstString& text, IPAddress& address, IPAddress& mask) {
  const void* colon = std::memchr(text.GetBuffer(), ':', text.Length());
  // The length limit ensures that either half fits the fixed buffers below.
  if (text.Length() > kMaxSubnetText || colon == nullptr) {
    DebugLogPrintf(0x20, 0, "Secured subnet \"%.63s\" is not an address, a colon and a mask", text.CStr());
    return MERR_MALFORMED;
  }
  const auto split = static_cast<std::uint32_t>(static_cast<const char*>(colon) - text.GetBuffer());
  TStaticString<kMaxSubnetText + 1> addressText;
  TStaticString<kMaxSubnetText + 1> maskText;
  addressText.Assign(text.GetBuffer(), split);
  maskText.Assign(text.GetBuffer() + split + 1, text.Length() - split - 1);
  IPAddress resolvedAddress, resolvedMask;
  if (resolvedAddress.ResolveName(addressText.CStr()) < 0 || resolvedMask.ResolveName(maskText.CStr()) < 0) {
    DebugLogPrintf(0x20, 0, "Secured subnet \"%s\": the address or the mask does not resolve", text.CStr());
    return MERR_MALFORMED;
  }
  if (!IsContiguousMask(resolvedMask)) {
    DebugLogPrintf(0x20, 0, "Secured subnet \"%s\": the mask is not contiguous", text.CStr());
    return MERR_MALFORMED;
  }
  address = resolvedAddress;
  mask = resolvedMask;
  return MSUCCESS;
}

// The graph is stored object by object, so a bad connection name or subnet is refused here, before
// the first insert. One invalid subnet refuses the whole connection.
StatusCode PolicyManager::WriteToPolicyStore(StatusCode& status, PolicyGuiData& data) {
  status = ValidateConnectionName(data.GetConnectionName());
  if (status < 0) return status;
  const MStringList& subnets = data.GetTunnelSubnets();
  for (MStringList::ConstIterator it = subnets.Begin(); !(it == subnets.End()); ++it) {
    IPAddress address, mask;
    // The parsed values are dropped; this pass only checks, and WriteConnectionGraph parses each
    // text again.
    status = ParseTunnelSubnet(*it, address, mask);
    if (status < 0) {
      DebugLogPrintf(0x20, 0, "Secure connection %s not written: a secured subnet is not valid",
                     data.GetConnectionName().CStr());
      return status;
    }
  }
  return WriteConnectionGraph(status, data);
}

// Expects a name and subnets that WriteToPolicyStore has checked. Objects refer to each other by
// name, and they are stored from the leaves up: entries, conditions, transforms, proposals,
// actions, rules, then the group. What data does not hold, such as lifetimes and retry counts, is
// copied from a template, which is the connection's earlier object or a shared one. Leftovers are
// erased only after the new graph is in, and an earlier name is deleted last. The first failure
// ends the write and is returned both ways.
StatusCode PolicyManager::WriteConnectionGraph(StatusCode& status, PolicyGuiData& data) {
  C_PolicyStoreBase& store = Store();
  const TConstString& c = data.GetConnectionName();
  StatusCode built = MSUCCESS;
  TDynamicString name;

  // 1. The template prefix.
  TDynamicString prefix;
  // Without an original name the prefix stays empty and lookups go straight to the shared
  // templates. With the original name "office" the prefix is "office_", also when the connection
  // is being renamed, because its earlier objects still bear that name.
  bool renamed = false;
  if (data.GetOriginalName().Length() != 0) {
    renamed = data.IsRenamed();
    status = prefix.Assign(data.GetOriginalName());
    if (status >= 0) status = prefix.AppendChar('_');
    if (status < 0) return status;
  }

  // 2. The filter entries of the gateway, the tunnel source and the virtual subnet.
  C_NamedObjectContainer& entries = store.GetFilterEntryContainer();
  // This name has its own variable because name is reused for each object, while the conditions in
  // step 5 need the source entry again.
  TDynamicString sourceEntryName;
  if ((status = ObjectName(name, c, kIKEFilterEntry)) < 0) return status;
  if ((status = Insert(entries, new (std::nothrow) C_FilterEntryIPv4Address(built, name, false, true, data.GetGatewayAddress(), 0), built)) < 0)
    return status;
  if ((status = ObjectName(sourceEntryName, c, kTunnelSourceFilterEntry)) < 0) return status;
  // With the adapter off, loopback stands in as the tunnel source. The configured address is kept
  // in an attribute in step 11.
  const IPAddress source = data.GetVirtualAdapterEnabled() ? data.GetVirtualAdapterAddress() : IPAddress(127, 0, 0, 1);
  if ((status = Insert(entries, new (std::nothrow) C_FilterEntryIPv4Address(built, sourceEntryName, false, false, source, 0), built)) < 0)
    return status;
  if ((status = ObjectName(name, c, kVirtualSubnetFilterEntry)) < 0) return status;
  const IPAddress& vmask = data.GetVirtualAdapterSubnetMask();
  // The virtual subnet entry is stored even with the adapter off, so the enabled attribute has to
  // record the actual state.
  if ((status = Insert(entries,
                       new (std::nothrow) C_FilterEntryIPv4Subnet(built, name, false, true,
                                                                  Masked(data.GetVirtualAdapterAddress(), vmask), vmask, 0),
                       built)) < 0)
    return status;

  // 3. One entry per secured subnet, numbered from 1.
  std::uint32_t n = 0;
  const MStringList& subnets = data.GetTunnelSubnets();
  for (MStringList::ConstIterator it = subnets.Begin(); !(it == subnets.End()); ++it) {
    IPAddress address, mask;
    // The number is raised only after a successful parse, which keeps the entry names free of gaps
    // for EraseNumberedFrom.
    if (ParseTunnelSubnet(*it, address, mask) < 0) continue;  // refused before the write began
    ++n;
    if ((status = ObjectName(name, c, kSplitTunnelFilterEntry, n)) < 0) return status;
    // A full host mask gives an address entry and any other mask a subnet entry. The cast to the
    // base class gives both branches of the conditional one type.
    C_NamedObject* entry =
        IsHostMask(mask) ? static_cast<C_NamedObject*>(new (std::nothrow) C_FilterEntryIPv4Address(built, name, false, true, address, 0))
                         : new (std::nothrow) C_FilterEntryIPv4Subnet(built, name, false, true, Masked(address, mask), mask, 0);
    if ((status = Insert(entries, entry, built)) < 0) return status;
  }
  // 4. The entries of an earlier, longer list.
  EraseNumberedFrom(store, NAMED_OBJECT_FILTER_ENTRY, c, kSplitTunnelFilterEntry, n + 1);

  // 5. The conditions.
  C_NamedObjectContainer& conditions = store.GetSAConditionContainer();
  MStringList none;
  MStringList entryList;
  if ((status = ObjectName(name, c, kIKEFilterEntry)) < 0 || (status = entryList.Add(name)) < 0) return status;
  if ((status = ObjectName(name, c, kIKESACondition)) < 0) return status;
  if ((status = Insert(conditions, new (std::nothrow) C_SACondition(built, name, 3, entryList, none, 0), built)) < 0)
    return status;
  // Collects the names of the tunnel conditions made below; the tunnel rule in step 9 lists them.
  MStringList tunnelConditions;
  // With criteria 1 each subnet gets its own condition, pairing the source entry with that subnet:
  // two subnets give conditions 1 and 2, and no subnets give none. Any other value makes a single
  // condition on the source entry alone.
  if (data.GetTunnelCriteria() == 1) {
    for (std::uint32_t v = 1; v <= n; ++v) {
      MStringList pair;
      if ((status = pair.Add(sourceEntryName)) < 0) return status;
      if ((status = ObjectName(name, c, kSplitTunnelFilterEntry, v)) < 0 || (status = pair.Add(name)) < 0) return status;
      if ((status = ObjectName(name, c, kSplitTunnelCondition, v)) < 0) return status;
      if ((status = Insert(conditions, new (std::nothrow) C_SACondition(built, name, 3, pair, none, 0), built)) < 0)
        return status;
      if ((status = tunnelConditions.Add(name)) < 0) return status;
    }
  } else {
    MStringList single;
    if ((status = single.Add(sourceEntryName)) < 0) return status;
    if ((status = ObjectName(name, c, kTunnelCondition)) < 0) return status;
    if ((status = Insert(conditions, new (std::nothrow) C_SACondition(built, name, 3, single, none, 0), built)) < 0)
      return status;
    if ((status = tunnelConditions.Add(name)) < 0) return status;
  }

  // 6. The transforms, from the connection's own earlier ones or the shared templates.
  C_NamedObjectContainer& transforms = store.GetSATransformContainer();
  MStringList transformList;
  TRefPointer<C_ESPTransform> rpESP;
  // The template is fetched before the insert because, on an edit without a rename, it bears the
  // very name the new transform will use. The reference keeps it usable while its lifetimes and
  // replay settings are copied.
  if ((status = FindTemplateWithFallBack(transforms, prefix, kESPTransform, true, rpESP, IsESPTransform)) < 0)
    return status;
  if ((status = ObjectName(name, c, kESPTransform)) < 0) return status;
  if ((status = Insert(transforms,
                       new (std::nothrow) C_ESPTransform(
                           built, name, rpESP->MaxLifetimeSeconds(), rpESP->MaxLifetimeKilobytes(), 0,
                           data.GetIPSecHash(), data.GetIPSecEncryption(), rpESP->UseReplayPrevention(),
                           rpESP->ReplayPreventionWindowSize(),
                           static_cast<std::uint16_t>(data.GetIPSecEncryptionKeyLength()), rpESP->CipherKeyRounds(), 0),
                       built)) < 0)
    return status;
  if ((status = transformList.Add(name)) < 0) return status;
  // The IPComp transform exists only while compression is on, and the read takes its presence as
  // the setting.
  if (data.GetIPSecCompressionEnabled()) {
    TRefPointer<C_IPCompTransform> rpIPComp;
    if ((status = FindTemplateWithFallBack(transforms, prefix, kIPCompTransform, true, rpIPComp, IsIPCompTransform)) < 0)
      return status;
    if ((status = ObjectName(name, c, kIPCompTransform)) < 0) return status;
    if ((status = Insert(transforms,
                         new (std::nothrow) C_IPCompTransform(built, name, rpIPComp->MaxLifetimeSeconds(),
                                                              rpIPComp->MaxLifetimeKilobytes(), 0,
                                                              data.GetIPSecCompression(), rpIPComp->DictionarySize(), 0),
                         built)) < 0)
      return status;
    if ((status = transformList.Add(name)) < 0) return status;
  } else if (!data.IsRenamed()) {
    // A transform left by an earlier write would make the next read turn compression on again. The
    // result is not checked, since there may be nothing to erase. After a rename this is not
    // needed, as the whole earlier graph is deleted at the end.
    if ((status = ObjectName(name, c, kIPCompTransform)) < 0) return status;
    EraseNamedObject(store, NAMED_OBJECT_SA_TRANSFORM, name);
  }

  // 7. The proposals; an edited connection must still have its own IKE proposal.
  C_NamedObjectContainer& proposals = store.GetSAProposalContainer();
  TRefPointer<C_IKEProposal> rpIKEProposal;
  // Passing false does not shut out new connections: their prefix is empty, so this lookup finds
  // the shared proposal directly.
  if ((status = FindTemplateWithFallBack(proposals, prefix, kIKEProposal, false, rpIKEProposal, IsIKEProposal)) < 0)
    return status;
  TDynamicString ikeProposalName;
  if ((status = ObjectName(ikeProposalName, c, kIKEProposal)) < 0) return status;
  if ((status = Insert(proposals,
                       new (std::nothrow) C_IKEProposal(
                           built, ikeProposalName, rpIKEProposal->MaxLifetimeSeconds(),
                           rpIKEProposal->MaxLifetimeKilobytes(), rpIKEProposal->LifetimeDerivedKeys(),
                           data.GetIKEEncryption(), static_cast<std::uint16_t>(data.GetIKEEncryptionKeyLength()),
                           data.GetIKEHash(), data.GetIKEDHGroup(), rpIKEProposal->AuthenticationMethod(),
                           rpIKEProposal->Q2DHExponentBitCount(), rpIKEProposal->Q2MinimumNonceSize(), 0),
                       built)) < 0)
    return status;
  TDynamicString ipsecProposalName;
  if ((status = ObjectName(ipsecProposalName, c, kIPSecProposal)) < 0) return status;
  // The proposal lists the ESP transform first and the IPComp transform after it when compression
  // is on.
  if ((status = Insert(proposals, new (std::nothrow) C_IPSecProposal(built, ipsecProposalName, transformList, 0), built)) < 0)
    return status;

  // 8. The actions.
  C_NamedObjectContainer& actions = store.GetSAActionContainer();
  TRefPointer<C_IKENegotiationAction> rpIKEAction;
  if ((status = FindTemplateWithFallBack(actions, prefix, kIKENegotiationAction, false, rpIKEAction, IsIKEAction)) < 0)
    return status;
  // The template may be any of the four versions IsIKEAction accepts, while CopyIKEv5Action needs
  // a version 5 action as its source.
  if ((status = ToIKEv5Action(rpIKEAction, __LINE__)) < 0) return status;
  MStringList ikeProposalList;
  if ((status = ikeProposalList.Add(ikeProposalName)) < 0) return status;
  TDynamicString ikeActionName;
  if ((status = ObjectName(ikeActionName, c, kIKENegotiationAction)) < 0) return status;
  // In IKE, exchange type 2 is main mode and 4 is aggressive mode. With a pre-shared key, main
  // mode can select the key only by the peer's address, so identities given as names or key IDs
  // use aggressive mode.
  const std::uint32_t exchangeMode = data.GetIdentityType() == IDENTITY_IPV4_ADDR ? 2 : 4;
  TRefPointer<C_NamedObject> rpIKEActionCopy;
  // Vendor data, the keepalive setting and the NAT traversal map come from the template; the
  // exchange mode, identity, group and extension switches follow data.
  if ((status = CopyIKEv5Action(rpIKEActionCopy, *rpIKEAction, ikeActionName, rpIKEAction->VendorPrivateData(),
                                ikeProposalList, exchangeMode, data.GetIdentityType(), data.GetIKEDHGroup(),
                                data.GetXAuthEnabled(), data.GetModeConfigEnabled(), data.GetNortelGW(),
                                rpIKEAction->ContivityKeepalivesEnabled(), rpIKEAction->NATTraversalModeMap())) < 0)
    return status;
  if ((status = actions.Insert(rpIKEActionCopy)) < 0) return status;

  TRefPointer<C_IPSecTunnelNegotiationAction> rpTunnel;
  if ((status = FindTemplateWithFallBack(actions, prefix, kTunnelAction, false, rpTunnel, IsTunnelAction)) < 0)
    return status;
  MStringList ipsecProposalList;
  if ((status = ipsecProposalList.Add(ipsecProposalName)) < 0) return status;
  TDynamicString tunnelActionName;
  if ((status = ObjectName(tunnelActionName, c, kTunnelAction)) < 0) return status;
  // From data come the PFS switch, the PFS group and the gateway address, and the proposal list is
  // the new one. The remaining settings are carried over from the template.
  if ((status = Insert(actions,
                       new (std::nothrow) C_IPSecTunnelNegotiationAction(
                           built, tunnelActionName, rpTunnel->DoActionLogging(), rpTunnel->DoPacketLogging(),
                           rpTunnel->MinLifetimeSeconds(), rpTunnel->MinLifetimeKilobytes(),
                           rpTunnel->RefreshThresholdSeconds(), rpTunnel->RefreshThresholdKilobytes(),
                           rpTunnel->IdleDurationSeconds(), rpTunnel->Q2RetryCount(),
                           rpTunnel->Q2RetryTimeIntervalMilliseconds(), ipsecProposalList, data.GetIKEPFSEnabled(),
                           rpTunnel->UseIKEGroupID(), data.GetPFSDHGroup(), rpTunnel->Granularity(),
                           rpTunnel->Q2DHExponentBitCount(), rpTunnel->Q2MinimumNonceSize(), rpTunnel->Q2UseTwoByteCPI(),
                           rpTunnel->Q2UseFixedCPI(), rpTunnel->Q2DeadPeerDetectionTimeInSeconds(),
                           data.GetGatewayAddress(), rpTunnel->DFHandling(), 0),
                       built)) < 0)
    return status;

  // 9. The rules.
  TDynamicString identityContext;
  // The context is the connection's name part followed by the gateway address. The IKE rule here
  // and the identity in step 10 are given the same string, so both must use this one variable.
  if ((status = ObjectName(identityContext, c, kIdentityContext)) < 0 ||
      (status = AppendDotted(identityContext, data.GetGatewayAddress())) < 0)
    return status;
  TRefPointer<C_NamedObject> rpPeerCondition;
  // The shared peer condition is optional: if it is not found, the rule lists the connection's own
  // condition alone.
  const bool hasPeerCondition = conditions.Find(rpPeerCondition, TStringRef(kPeerIDFQDNCondition)) >= 0;
  MStringList ikeConditionList;
  if ((status = ObjectName(name, c, kIKESACondition)) < 0 || (status = ikeConditionList.Add(name)) < 0) return status;
  if (hasPeerCondition && (status = ikeConditionList.Add(TStringRef(kPeerIDFQDNCondition))) < 0) return status;
  MStringList ikeActionList;
  // In an automatic style the rule names a shared action chosen by identity type and group. The
  // connection's own action has been stored all the same, because the next edit looks it up as its
  // template without a fallback.
  status = data.IsAutoSetupStyle()
               ? ikeActionList.Add(TStringRef(AutoIKEActionName(data.GetIdentityType(), data.GetAggrModeDHGroup())))
               : ikeActionList.Add(ikeActionName);
  if (status < 0) return status;
  C_NamedObjectContainer& rules = store.GetSARuleContainer();
  TDynamicString ikeRuleName;
  if ((status = ObjectName(ikeRuleName, c, kIKESARule)) < 0) return status;
  if ((status = Insert(rules,
                       new (std::nothrow) C_IKESARule(built, ikeRuleName, 0, ikeConditionList, ikeActionList,
                                                      identityContext, 0),
                       built)) < 0)
    return status;
  MStringList tunnelActionList;
  // The casts give both branches one type. The temporary TStringRef lives until the end of the
  // full expression, so it is still valid while Add runs.
  status = tunnelActionList.Add(data.IsAutoSetupStyle() ? static_cast<const TConstString&>(TStringRef(kTunnelActionAuto))
                                                        : static_cast<const TConstString&>(tunnelActionName));
  if (status < 0) return status;
  TDynamicString tunnelRuleName;
  if ((status = ObjectName(tunnelRuleName, c, kTunnelRule)) < 0) return status;
  if ((status = Insert(rules,
                       new (std::nothrow) C_IPSecSARule(built, tunnelRuleName, 2, tunnelConditions, tunnelActionList, 0),
                       built)) < 0)
    return status;

  // 10. The policy group, the pre-shared key and the identity.
  MStringList ikeRules, ipsecRules;
  if ((status = ikeRules.Add(ikeRuleName)) < 0) return status;
  // The group's list starts with the three port bypass rules, then comes the tunnel rule, and last
  // a rule chosen by split tunnelling: the general bypass when it is on, the DNS bypass when it is
  // off. The bypass rules are shared and only named here.
  for (const char* rule : {kIKEPortBypassRule, kNATTPortBypassRule, kCESNATTPortBypassRule})
    if ((status = ipsecRules.Add(TStringRef(rule))) < 0) return status;
  if ((status = ipsecRules.Add(tunnelRuleName)) < 0) return status;
  if ((status = ipsecRules.Add(TStringRef(data.GetSplitTunnel() ? kBypassRule : kDNSPortBypassRule))) < 0) return status;
  if ((status = ObjectName(name, c, kPolicyGroup)) < 0) return status;
  if ((status = Insert(store.GetPolicyGroupContainer(),
                       new (std::nothrow) C_IPSecPolicyGroup(built, name, ikeRules, ipsecRules, 0), built)) < 0)
    return status;

  // Because the gateway address is part of the name, a changed gateway stores a second credential
  // instead of reusing the first name. The clean-up further down removes the earlier one.
  TDynamicString credentialName;
  if ((status = ObjectName(credentialName, c, kSharedSecretCredential)) < 0 ||
      (status = AppendDotted(credentialName, data.GetGatewayAddress())) < 0)
    return status;
  const TConstString& secret = data.GetSharedSecret();
  if ((status = Insert(store.GetCredentialContainer(),
                       new (std::nothrow) C_SharedSecretCredential(
                           built, credentialName,
                           ConstByteArray(reinterpret_cast<const std::uint8_t*>(secret.GetBuffer()), secret.Length()), 0),
                       built)) < 0)
    return status;

  TRefPointer<C_Identity> rpIdentity;
  // Reset so that the test after the switch concerns the identity alone.
  built = MSUCCESS;
  switch (data.GetIdentityType()) {
    case IDENTITY_IPV4_ADDR:
      // An address identity carries the loopback address and ignores the user identity, so that
      // text is not stored for this type.
      rpIdentity = new (std::nothrow) C_IdentityIPv4(built, IPAddress(127, 0, 0, 1), kIdentityProtocol, kIdentityPort);
      break;
    case IDENTITY_USER_FQDN:
      rpIdentity = new (std::nothrow) C_IdentityUserFQDN(built, data.GetUserIdentity(), kIdentityProtocol, kIdentityPort);
      break;
    case IDENTITY_KEY_ID:
      rpIdentity = new (std::nothrow) C_IdentityKeyID(built, data.GetUserIdentity(), kIdentityProtocol, kIdentityPort);
      break;
    default:
      // Every type without a case of its own is stored as an FQDN and will be read back as one.
      rpIdentity = new (std::nothrow) C_IdentityFQDN(built, data.GetUserIdentity(), kIdentityProtocol, kIdentityPort);
      break;
  }
  if (!rpIdentity) return status = MERR_NO_MEMORY;
  if (built < 0) return status = built;
  MStringList credentialList;
  if ((status = credentialList.Add(credentialName)) < 0) return status;
  if ((status = ObjectName(name, c, kIKEIdentity)) < 0) return status;
  if ((status = Insert(store.GetIKEIdentityContainer(),
                       new (std::nothrow) C_IKEIdentity(built, name, rpIdentity, identityContext, credentialList, 0),
                       built)) < 0)
    return status;

  // Objects an earlier write stored under names this one no longer produces: conditions above
  // the count, the tunnel condition of the other criteria, credentials of earlier gateways.
  if (data.GetTunnelCriteria() == 1) {
    // Going from four subnets to two erases conditions 3 and 4. The tunnel rule has already been
    // stored with its new list, so it no longer names them.
    EraseNumberedFrom(store, NAMED_OBJECT_SA_CONDITION, c, kSplitTunnelCondition, n + 1);
    if ((status = ObjectName(name, c, kTunnelCondition)) < 0) return status;
    EraseNamedObject(store, NAMED_OBJECT_SA_CONDITION, name);
  } else {
    // Without per-subnet conditions none of the numbered ones is wanted, so erasing starts at 1.
    EraseNumberedFrom(store, NAMED_OBJECT_SA_CONDITION, c, kSplitTunnelCondition, 1);
  }
  {
    TDynamicString credentialPrefix;
    if ((status = ObjectName(credentialPrefix, c, kSharedSecretCredential)) < 0) return status;
    // Names are collected first and erased afterwards, because the walk continues from the current
    // object and erasing it on the way would take away its starting point. They are copied into
    // strings so that they outlast the objects.
    std::vector<std::string> stale;
    if (m_pImportNames != nullptr) {
      // While m_pImportNames is set, the stale names come from StaleImportCredentials and the
      // store's credentials are not walked.
      if ((status = StaleImportCredentials(credentialPrefix, credentialName, stale)) < 0) return status;
    } else {
      TRefPointer<C_NamedObject> rpCurrent;
      for (;;) {
        TRefPointer<C_NamedObject> rpNext;
        if (GetNextNamedObject(store, rpNext, NAMED_OBJECT_CREDENTIAL, rpCurrent.Get()) < 0 || !rpNext) break;
        // The credential stored a moment ago shares the prefix, so it has to be excluded by its
        // full name.
        if (BeginsWith(rpNext->ObjectName(), credentialPrefix) && !rpNext->ObjectName().Equals(credentialName))
          stale.emplace_back(rpNext->ObjectName().CStr(), rpNext->ObjectName().Length());
        rpCurrent = rpNext;
      }
    }
    for (const std::string& old : stale)
      EraseNamedObject(store, NAMED_OBJECT_CREDENTIAL, TStringRef(old.c_str(), static_cast<std::uint32_t>(old.size())));
    if (m_pImportNames != nullptr) {
      if ((status = ObjectName(name, c, kIKEIdentity)) < 0) return status;
      // The note is made after the erasing and passes on the identity, its current credential and
      // the names just dropped.
      if ((status = NoteImportWrite(name, credentialName, stale)) < 0) return status;
    }
  }

  // 11. The attributes.
  C_NamedObjectContainer& infos = store.GetOtherInfoContainer();
  TDynamicString attribute;
  // An attribute's full name is this prefix, the connection name, a slash and the attribute's own
  // name. AttributeName must yield the same text in the read, or the value is not found.
  if ((status = attribute.Assign(TStringRef(kVPNClientInfoPrefix))) < 0 || (status = attribute.Append(c)) < 0)
    return status;
  ExpandingByteArrayOutputStream byteStream;
  auto storeByte = [&](const char* attributeName, std::uint8_t value) -> StatusCode {
    // The stream is shared by all byte attributes; going back to the start makes each value
    // overwrite the last one instead of following it.
    StatusCode written = byteStream.SetPosition(0);
    if (written >= 0) written = byteStream.WriteByte(value);
    if (written < 0) return written;
    TDynamicString suffix;
    suffix.AppendChar('/');
    suffix.Append(TStringRef(attributeName));
    return StoreAttribute(written, infos, attribute, suffix, byteStream.GetByteArray());
  };
  auto storeBytes = [&](const char* attributeName, const ByteArray& value) -> StatusCode {
    TDynamicString suffix;
    suffix.AppendChar('/');
    suffix.Append(TStringRef(attributeName));
    StatusCode written = MSUCCESS;
    return StoreAttribute(written, infos, attribute, suffix, value);
  };
  auto textBytes = [](const TConstString& text) {
    // The length is passed explicitly, so no terminator is stored and empty text gives a value of
    // no bytes.
    return ConstByteArray(reinterpret_cast<const std::uint8_t*>(text.GetBuffer()), text.Length());
  };
  // Flags are stored as 1 or 0, and the read takes any nonzero first byte as on.
  if ((status = storeByte(kAttrVirtualAdapterEnabled, data.GetVirtualAdapterEnabled() ? 1 : 0)) < 0) return status;
  if ((status = storeByte(kAttrTunnelCriteria, static_cast<std::uint8_t>(data.GetTunnelCriteria()))) < 0) return status;
  if ((status = storeByte(kAttrSplitTunnel, data.GetSplitTunnel() ? 1 : 0)) < 0) return status;
  // Stored even when the adapter is off, as the source entry then holds only loopback and this is
  // the one place that keeps the address.
  if ((status = storeBytes(kAttrVirtualAdapterAddress, data.GetVirtualAdapterAddress())) < 0) return status;
  if ((status = storeByte(kAttrReadOnly, data.GetReadOnly() ? 1 : 0)) < 0) return status;
  if ((status = storeByte(kAttrSetupStyle, static_cast<std::uint8_t>(data.GetAutoSetupStyle()))) < 0) return status;
  if ((status = storeByte(kAttrXAuthType, static_cast<std::uint8_t>(data.GetXAuthType()))) < 0) return status;
  if ((status = storeBytes(kAttrXAuthUserName, textBytes(data.GetXAuthUserName()))) < 0) return status;
  if ((status = storeBytes(kAttrXAuthPassword, textBytes(data.GetXAuthPassword()))) < 0) return status;

  // 12, 13. The dump, and the graph under the earlier name goes once the new one stands.
  DebugLogPrintf(0x50, 0, "Post PolicyManager::WriteToPolicyStore");
  data.Dump(0x50);
  // The earlier graph served as template until now, so it cannot go sooner. A write that fails
  // returns before this point and leaves it in the store. The outcome of the deletion does not
  // change the result, since the new connection is complete.
  if (renamed) {
    StatusCode ignored = MSUCCESS;
    DeleteConnection(ignored, data.GetOriginalName());
  }
  return status = MSUCCESS;
}
