// Activating a connection (the endpoint "default" and the global values), deactivating it, and
// deleting a connection's objects and attributes.
#include <new>

#include "mlib/bytearraystream.h"
#include "mlib/debuglog.h"
#include "q2vpnclient/policymanager/graphnames.h"
#include "q2vpnclient/policymanager/policymanager.h"

using namespace graphnames;

namespace {

// The constructor reports failure through `built`, so two checks are needed: a null pointer means
// the allocation failed, and a negative `built` means the object exists but must not be inserted.
StatusCode InsertInfo(C_NamedObjectContainer& container, const char* name, const ByteArray& value) {
  StatusCode built = MSUCCESS;
  TRefPointer<C_NamedObject> rpInfo = new (std::nothrow) C_OtherInfo(built, TStringRef(name), value, 0);
  if (!rpInfo) return MERR_NO_MEMORY;
  if (built < 0) return built;
  return container.Insert(rpInfo);
}

// Erases name + 1, + 2, ... until an erase fails.
void EraseNumbered(C_PolicyStoreBase& store, std::uint32_t type, const TConstString& connection, const char* suffix) {
  // Relies on the numbers running from 1 without a gap: if erasing number 3 fails, number 4 is not
  // tried. The failure that ends the run is the normal way out and is not reported.
  for (std::uint32_t k = 1;; ++k) {
    TDynamicString name;
    if (ObjectName(name, connection, suffix, k) < 0) return;
    if (EraseNamedObject(store, type, name) < 0) return;
  }
}

}  // namespace

// Publishes the connection's values first, then fits the shared auto-style actions, and replaces
// the endpoint last. An early return leaves the endpoint as it was, but values and actions already
// inserted stay in the store. The result is given both in `status` and as the return value.
StatusCode PolicyManager::ActivateConnection(StatusCode& status, const TConstString& name) {
  C_PolicyStoreBase& store = Store();
  PolicyGuiData data(name);
  StatusCode ignored = MSUCCESS;
  // The status of the read does not stop the activation; the record already holds the defaults its
  // constructor set.
  ReadFromPolicyStore(ignored, data);
  data.Dump(0x40);

  C_NamedObjectContainer& infos = store.GetOtherInfoContainer();
  if ((status = InsertInfo(infos, kGlobalPeerAddress, data.GetGatewayAddress())) < 0) return status;
  // Address and mask are published only when the virtual adapter is on. DeactivateConnection
  // erases both without asking whether they were written.
  if (data.GetVirtualAdapterEnabled()) {
    if ((status = InsertInfo(infos, kGlobalVirtualAddress, data.GetVirtualAdapterAddress())) < 0) return status;
    if ((status = InsertInfo(infos, kGlobalVirtualMask, data.GetVirtualAdapterSubnetMask())) < 0) return status;
  }
  ExpandingByteArrayOutputStream mode;
  // One byte: 2 for an IPv4 address identity, 4 for every other identity type. The same test
  // decides below whether the stored aggressive-mode group is looked up.
  if ((status = mode.WriteByte(data.GetIdentityType() == IDENTITY_IPV4_ADDR ? 2 : 4)) < 0) return status;

  C_NamedObjectContainer& actions = store.GetSAActionContainer();
  TRefPointer<C_NamedObject> rpTunnelAuto;
  // Looked up before the phase 1 mode is written, so a missing action ends the call first. For
  // other styles the short circuit skips the lookup and the pointer stays null, which is why each
  // later use sits under the same style test.
  if (data.IsAutoSetupStyle() && (status = actions.Find(rpTunnelAuto, TStringRef(kTunnelActionAuto))) < 0)
    return status;
  if ((status = InsertInfo(infos, kGlobalPhase1Mode, mode.GetByteArray())) < 0) return status;

  if (data.IsAutoSetupStyle()) {
    // The shared auto-style actions take this connection's gateway and IKE flags.
    if (rpTunnelAuto->Type() != NAMED_OBJECT_SA_ACTION ||
        static_cast<C_SAAction&>(*rpTunnelAuto).SAActionType() != SA_ACTION_IPSEC_TUNNEL) {
      DebugLogPrintf(0x20, 0, "%s is not a tunnel action", kTunnelActionAuto);
      return status = MERR_MALFORMED;
    }
    // static_cast checks nothing at run time, so the cast depends on both tests above: the object
    // is an SA action, and its action type is the tunnel kind.
    const auto& t = static_cast<const C_IPSecTunnelNegotiationAction&>(*rpTunnelAuto);
    StatusCode built = MSUCCESS;
    // A new object under the same name that takes over the settings of the found one, except for
    // the peer gateway, which comes from this connection. rpTunnelAuto keeps the old object alive
    // while `t` is read.
    TRefPointer<C_NamedObject> rpFitted = new (std::nothrow) C_IPSecTunnelNegotiationAction(
        built, t.ObjectName(), t.DoActionLogging(), t.DoPacketLogging(), t.MinLifetimeSeconds(),
        t.MinLifetimeKilobytes(), t.RefreshThresholdSeconds(), t.RefreshThresholdKilobytes(), t.IdleDurationSeconds(),
        t.Q2RetryCount(), t.Q2RetryTimeIntervalMilliseconds(), t.SAProposalList(), t.UsePFS(), t.UseIKEGroupID(),
        t.GroupID(), t.Granularity(), t.Q2DHExponentBitCount(), t.Q2MinimumNonceSize(), t.Q2UseTwoByteCPI(),
        t.Q2UseFixedCPI(), t.Q2DeadPeerDetectionTimeInSeconds(), data.GetGatewayAddress(), t.DFHandling(), 0);
    if (!rpFitted) return status = MERR_NO_MEMORY;
    if (built < 0) return status = built;
    if ((status = actions.Insert(rpFitted)) < 0) return status;

    // Group 2 holds for an IPv4 address identity and whenever the stored value is missing or
    // empty. Otherwise its first byte is the group, so a stored byte 5 selects group 5.
    std::int32_t aggrGroup = 2;
    if (data.GetIdentityType() != IDENTITY_IPV4_ADDR) {
      TRefPointer<C_OtherInfo> rpGroup;
      if (FindInfo(store, TStringRef(kGlobalAggrModeDHGroup), rpGroup) && rpGroup->Info().Size() > 0)
        aggrGroup = rpGroup->Info().Data()[0];
    }
    const char* actionName = AutoIKEActionName(data.GetIdentityType(), aggrGroup);
    TRefPointer<C_NamedObject> rpFound;
    if ((status = actions.Find(rpFound, TStringRef(actionName))) < 0) return status;
    // An object that is not an SA action is not cast; it gets type 0 instead.
    const std::uint32_t type =
        rpFound->Type() == NAMED_OBJECT_SA_ACTION ? static_cast<C_SAAction&>(*rpFound).SAActionType() : 0;
    // Accepts every type from V2 to V5, so the test depends on these constants staying in
    // sequence.
    if (type < SA_ACTION_IKE_V2 || type > SA_ACTION_IKE_V5) {
      DebugLogPrintf(0x20, 0, "%s is not an IKE negotiation action", actionName);
      return status = MERR_MALFORMED;
    }
    TRefPointer<C_IKENegotiationAction> rpAction = static_cast<C_IKENegotiationAction*>(rpFound.Get());
    if ((status = ToIKEv5Action(rpAction, __LINE__)) < 0) return status;
    // Bound only after ToIKEv5Action, so that it refers to the action rpAction holds after the
    // conversion.
    const C_IKENegotiationAction& a = *rpAction;
    TRefPointer<C_NamedObject> rpCopy;
    // Identity type, extended authentication, mode-config and the Nortel flag come from the
    // connection; the name, proposals, exchange mode and the rest come from the shared action.
    if ((status = CopyIKEv5Action(rpCopy, a, a.ObjectName(), a.VendorPrivateData(), a.SAProposalList(),
                                  a.ExchangeMode(), data.GetIdentityType(), a.AggressiveModeGroupID(),
                                  data.GetXAuthEnabled(), data.GetModeConfigEnabled(), data.GetNortelGW(),
                                  a.ContivityKeepalivesEnabled(), a.NATTraversalModeMap())) < 0)
      return status;
    if ((status = actions.Insert(rpCopy)) < 0) return status;
  }

  // The endpoint refers to the policy group and the identity by object name. For a connection
  // "office" both names start with "office_".
  MStringList groups, identities;
  TDynamicString objectName;
  if ((status = ObjectName(objectName, name, kPolicyGroup)) < 0 || (status = groups.Add(objectName)) < 0) return status;
  if ((status = ObjectName(objectName, name, kIKEIdentity)) < 0 || (status = identities.Add(objectName)) < 0)
    return status;
  StatusCode built = MSUCCESS;
  TRefPointer<C_NamedObject> rpEndpoint = new (std::nothrow) C_IPProtocolEndpoint(
      built, TStringRef(kDefaultEndpoint), kDefaultIKEPort, kDefaultIKENATTPort, kDefaultThirdPort, groups, identities, 0);
  if (!rpEndpoint) return status = MERR_NO_MEMORY;
  if (built < 0) return status = built;
  C_NamedObjectContainer& endpoints = store.GetIPProtocolEndpointContainer();
  // Cleared only after the new endpoint was built, so a failed allocation or construction leaves
  // the previous one in place. Clearing first means that one endpoint at most remains.
  endpoints.Clear();
  return status = endpoints.Insert(rpEndpoint);
}

// Does nothing without a policy store and still succeeds. The erase results are dropped, so
// calling it with no active connection is no error. The phase 1 mode and the fitted auto-style
// actions are not erased here.
StatusCode PolicyManager::DeactivateConnection(StatusCode& status) {
  if (m_rpPolicyStore) {
    C_PolicyStoreBase& store = Store();
    EraseNamedObject(store, NAMED_OBJECT_IP_PROTOCOL_ENDPOINT, TStringRef(kDefaultEndpoint));
    EraseNamedObject(store, NAMED_OBJECT_OTHER_INFO, TStringRef(kGlobalVirtualAddress));
    EraseNamedObject(store, NAMED_OBJECT_OTHER_INFO, TStringRef(kGlobalVirtualMask));
    EraseNamedObject(store, NAMED_OBJECT_OTHER_INFO, TStringRef(kGlobalPeerAddress));
  }
  return status = MSUCCESS;
}

StatusCode PolicyManager::DeleteConnection(StatusCode& status, const TConstString& name) {
  C_PolicyStoreBase& store = Store();
  status = MSUCCESS;
  TDynamicString c(status, name);
  if (status < 0) return status;

  // 1. The active connection is deactivated first.
  TDynamicString active;
  // Comes first because the active endpoint names the policy group and the identity that are
  // erased further down.
  if (GetActiveConnectionName(active).Equals(c)) {
    StatusCode ignored = MSUCCESS;
    DeactivateConnection(ignored);
  }

  // 2. The attributes.
  TDynamicString objectName;
  for (const char* attribute : {kAttrVirtualAdapterEnabled, kAttrTunnelCriteria, kAttrSplitTunnel,
                                kAttrVirtualAdapterAddress, kAttrReadOnly, kAttrAutoSetup, kAttrSetupStyle,
                                kAttrXAuthType, kAttrXAuthUserName, kAttrXAuthPassword}) {
    if ((status = AttributeName(objectName, c, attribute)) < 0) return status;
    // The result is ignored, so an attribute the connection never had does not stop the deletion.
    // Only a failure to build a name ends the method early, and what was erased by then stays
    // erased.
    EraseNamedObject(store, NAMED_OBJECT_OTHER_INFO, objectName);
  }

  // 3, 4. The identity, every identity of the earlier form and every pre-shared key the
  // connection was written with (one per gateway address).
  if ((status = ObjectName(objectName, c, kIKEIdentity)) < 0) return status;
  EraseNamedObject(store, NAMED_OBJECT_IKE_IDENTITY, objectName);
  if ((status = ObjectName(objectName, c, kIdentityContext)) < 0) return status;
  // A connection name may not hold '_', so the prefix cannot reach into another connection:
  // "office_" does not match the objects of "office2".
  EraseAllWithPrefix(store, NAMED_OBJECT_IKE_IDENTITY, objectName);
  if ((status = ObjectName(objectName, c, kSharedSecretCredential)) < 0) return status;
  EraseAllWithPrefix(store, NAMED_OBJECT_CREDENTIAL, objectName);

  // 5. Referring objects before the objects they refer to.
  static const struct {
    // The order of the rows is the order of erasing. Actions hold a proposal list, for example, so
    // they stand before the proposals; a new row belongs ahead of everything it refers to.
    const char* suffix;
    std::uint32_t type;
  } kObjects[] = {{kPolicyGroup, NAMED_OBJECT_IPSEC_POLICY_GROUP},
                  {kIKESARule, NAMED_OBJECT_SA_RULE},
                  {kTunnelRule, NAMED_OBJECT_SA_RULE},
                  {kIKENegotiationAction, NAMED_OBJECT_SA_ACTION},
                  {kTunnelAction, NAMED_OBJECT_SA_ACTION},
                  {kIKEProposal, NAMED_OBJECT_SA_PROPOSAL},
                  {kIPSecProposal, NAMED_OBJECT_SA_PROPOSAL},
                  {kESPTransform, NAMED_OBJECT_SA_TRANSFORM},
                  {kIPCompTransform, NAMED_OBJECT_SA_TRANSFORM},
                  {kIKESACondition, NAMED_OBJECT_SA_CONDITION},
                  {kTunnelCondition, NAMED_OBJECT_SA_CONDITION}};
  for (const auto& object : kObjects) {
    if ((status = ObjectName(objectName, c, object.suffix)) < 0) return status;
    // Missing objects are passed over, such as the compression transform of a connection that has
    // none.
    EraseNamedObject(store, object.type, objectName);
  }
  // 6.
  EraseNumbered(store, NAMED_OBJECT_SA_CONDITION, c, kSplitTunnelCondition);
  // The Nortel conditions have their own numbering from 1, so they need a run of their own.
  EraseNumbered(store, NAMED_OBJECT_SA_CONDITION, c, kNortelSplitTunnelCondition);
  // 7.
  for (const char* suffix : {kIKEFilterEntry, kTunnelFilterEntry, kTunnelSourceFilterEntry, kVirtualSubnetFilterEntry}) {
    if ((status = ObjectName(objectName, c, suffix)) < 0) return status;
    EraseNamedObject(store, NAMED_OBJECT_FILTER_ENTRY, objectName);
  }
  // 8.
  EraseNumbered(store, NAMED_OBJECT_FILTER_ENTRY, c, kSplitTunnelFilterEntry);
  // With two entries stored, numbers 1 and 2 are erased and the failed attempt at 3 ends the run.
  EraseNumbered(store, NAMED_OBJECT_FILTER_ENTRY, c, kNortelSplitTunnelFilterEntry);
  // Success means that each name could be built, not that every object was found.
  return status = MSUCCESS;
}
