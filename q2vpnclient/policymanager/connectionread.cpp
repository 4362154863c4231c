// Reading one connection back from its graph and its attribute values.
#include "mlib/debuglog.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policymanager/graphnames.h"
#include "q2vpnclient/policymanager/policymanager.h"

using namespace graphnames;

namespace {

// Walks every object of the type in the store's order until a step fails or visit returns false.
template <class Visit>
void Walk(C_PolicyStoreBase& store, std::uint32_t type, Visit visit) {
  // The cursor keeps a reference on the object last visited, and each step asks for the one after
  // it. It starts null, which asks for the first object of the type.
  TRefPointer<C_NamedObject> rpCurrent;
  for (;;) {
    TRefPointer<C_NamedObject> rpNext;
    // A failed step and the end of the list both end the walk without telling the caller. An
    // object that is never reached therefore leaves its fields in data as they were.
    if (GetNextNamedObject(store, rpNext, type, rpCurrent.Get()) < 0 || !rpNext) return;
    if (!visit(*rpNext)) return;
    rpCurrent = rpNext;
  }
}

// An empty value reads as 0, so a flag stored without bytes counts as off.
std::uint8_t FirstByte(const C_OtherInfo& info) { return info.Info().Size() > 0 ? info.Info().Data()[0] : 0; }

}  // namespace

// Data must already hold the connection name. Every object name is composed again from it and
// matched while walking one object type at a time, so an absent object is no error and its fields
// keep their earlier values. Compression and the subnet list are the exceptions, as both are set
// on every successful read. The attributes come last because some of them replace values taken
// from the filter entries.
StatusCode PolicyManager::ReadFromPolicyStore(StatusCode& status, PolicyGuiData& data) {
  C_PolicyStoreBase& store = Store();
  status = MSUCCESS;
  TDynamicString c(status, data.GetConnectionName());
  if (status < 0) return status;

  // 1, 2. The filter entries.
  TDynamicString ikeEntry, sourceEntry, subnetEntry, splitPrefix;
  if ((status = ObjectName(ikeEntry, c, kIKEFilterEntry)) < 0 ||
      (status = ObjectName(sourceEntry, c, kTunnelSourceFilterEntry)) < 0 ||
      (status = ObjectName(subnetEntry, c, kVirtualSubnetFilterEntry)) < 0 ||
      (status = ObjectName(splitPrefix, c, kSplitTunnelFilterEntry)) < 0)
    return status;
  MStringList subnets;
  // Walk returns nothing, so a text failure inside the visitor is carried out through this
  // variable.
  StatusCode textStatus = MSUCCESS;
  Walk(store, NAMED_OBJECT_FILTER_ENTRY, [&](const C_NamedObject& object) {
    const TConstString& name = object.ObjectName();
    const auto& entry = static_cast<const C_FilterEntry&>(object);
    // The name is matched before the kind. An entry with the right name but another kind is passed
    // over, because the cast below it would not fit.
    if (name.Equals(ikeEntry)) {
      if (entry.FilterEntryType() == FILTER_ENTRY_IPV4_ADDRESS)
        data.SetGatewayAddress(static_cast<const C_FilterEntryIPv4Address&>(entry).Address());
    } else if (name.Equals(sourceEntry)) {
      // When the adapter was off at the write, this entry holds 127.0.0.1. The address attribute
      // in step 9 then puts the real one back.
      if (entry.FilterEntryType() == FILTER_ENTRY_IPV4_ADDRESS)
        data.SetVirtualAdapterAddress(static_cast<const C_FilterEntryIPv4Address&>(entry).Address());
    } else if (name.Equals(subnetEntry)) {
      if (entry.FilterEntryType() == FILTER_ENTRY_IPV4_SUBNET) {
        // WriteConnectionGraph stores this entry whether the adapter is on or off, so its presence
        // gives only a first answer; the enabled attribute in step 9 decides.
        data.SetVirtualAdapterEnabled(true);
        // Only the mask is taken, since the address in this entry has already lost its host bits.
        data.SetVirtualAdapterSubnetMask(static_cast<const C_FilterEntryIPv4Subnet&>(entry).Mask());
      }
    } else if (BeginsWith(name, splitPrefix)) {
      TDynamicString text;
      if (entry.FilterEntryType() == FILTER_ENTRY_IPV4_SUBNET) {
        const auto& subnet = static_cast<const C_FilterEntryIPv4Subnet&>(entry);
        textStatus = AppendDotted(text, subnet.Address());
        if (textStatus >= 0) textStatus = text.AppendChar(':');
        if (textStatus >= 0) textStatus = AppendDotted(text, subnet.Mask());
      } else if (entry.FilterEntryType() == FILTER_ENTRY_IPV4_ADDRESS) {
        // The write turns a subnet with a full host mask into a plain address entry, so the mask
        // has to be put back as text here.
        textStatus = AppendDotted(text, static_cast<const C_FilterEntryIPv4Address&>(entry).Address());
        if (textStatus >= 0) textStatus = text.Append(TStringRef(":255.255.255.255"));
      } else {
        return true;
      }
      if (textStatus >= 0) textStatus = subnets.Add(text);
      if (textStatus < 0) return false;
    }
    return true;
  });
  // Leaving here keeps a partly built list out of data, although addresses met during the walk may
  // already be set.
  if (textStatus < 0) return status = textStatus;
  // 3.
  if ((status = data.SetTunnelSubnets(subnets)) < 0) return status;
  // No stored flag says whether compression is on; the presence of the IPComp transform does. It
  // is switched off first so that a connection without one reads as off.
  data.SetIPSecCompressionEnabled(false);

  // 4. The transforms.
  TDynamicString espName, ipcompName;
  if ((status = ObjectName(espName, c, kESPTransform)) < 0 || (status = ObjectName(ipcompName, c, kIPCompTransform)) < 0)
    return status;
  Walk(store, NAMED_OBJECT_SA_TRANSFORM, [&](const C_NamedObject& object) {
    const auto& transform = static_cast<const C_SATransform&>(object);
    if (object.ObjectName().Equals(espName) && transform.SATransformType() == SA_TRANSFORM_ESP) {
      const auto& esp = static_cast<const C_ESPTransform&>(transform);
      data.SetIPSecEncryption(esp.CipherTransformId());
      data.SetIPSecEncryptionKeyLength(esp.CipherKeyLength());
      data.SetIPSecHash(esp.IntegrityTransformId());
    } else if (object.ObjectName().Equals(ipcompName) && transform.SATransformType() == SA_TRANSFORM_IPCOMP) {
      data.SetIPSecCompressionEnabled(true);
      data.SetIPSecCompression(static_cast<const C_IPCompTransform&>(transform).Algorithm());
    }
    return true;
  });

  // 5. The IKE proposal.
  TDynamicString proposalName;
  if ((status = ObjectName(proposalName, c, kIKEProposal)) < 0) return status;
  Walk(store, NAMED_OBJECT_SA_PROPOSAL, [&](const C_NamedObject& object) {
    if (!object.ObjectName().Equals(proposalName)) return true;
    // The name alone ends the walk: a proposal of another kind under this name leaves the IKE
    // fields untouched, and no further object is looked at.
    if (static_cast<const C_SAProposal&>(object).SAProposalType() == SA_PROPOSAL_IKE) {
      const auto& proposal = static_cast<const C_IKEProposal&>(object);
      data.SetIKEEncryption(static_cast<std::int32_t>(proposal.CipherAlgorithm()));
      data.SetIKEEncryptionKeyLength(proposal.CipherKeyLength());
      data.SetIKEHash(static_cast<std::int32_t>(proposal.HashAlgorithm()));
      data.SetIKEDHGroup(static_cast<std::int32_t>(proposal.GroupID()));
    }
    return false;
  });

  // 6. The actions.
  TDynamicString tunnelName, ikeActionName;
  if ((status = ObjectName(tunnelName, c, kTunnelAction)) < 0 ||
      (status = ObjectName(ikeActionName, c, kIKENegotiationAction)) < 0)
    return status;
  Walk(store, NAMED_OBJECT_SA_ACTION, [&](const C_NamedObject& object) {
    const std::uint32_t type = static_cast<const C_SAAction&>(object).SAActionType();
    // The connection's own actions are stored even when its rules name the shared automatic ones,
    // so these settings can be read back in either setup style.
    if (object.ObjectName().Equals(tunnelName) && type == SA_ACTION_IPSEC_TUNNEL) {
      const auto& action = static_cast<const C_IPSecTunnelNegotiationAction&>(object);
      data.SetIKEPFSEnabled(action.UsePFS());
      data.SetPFSDHGroup(static_cast<std::int32_t>(action.GroupID()));
    } else if (object.ObjectName().Equals(ikeActionName) && type >= SA_ACTION_IKE_V2 && type <= SA_ACTION_IKE_V5) {
      const auto& action = static_cast<const C_IKENegotiationAction&>(object);
      data.SetXAuthEnabled(action.XAUTHEnabled());
      data.SetModeConfigEnabled(action.ModeConfigEnabled());
      data.SetNortelGW(action.ContivityInteropEnabled());
    }
    return true;
  });

  // 7. The first pre-shared key under the connection's prefix.
  TDynamicString credentialPrefix;
  if ((status = ObjectName(credentialPrefix, c, kSharedSecretCredential)) < 0) return status;
  Walk(store, NAMED_OBJECT_CREDENTIAL, [&](const C_NamedObject& object) {
    // The credential name ends in the gateway address, which is why a prefix is compared here and
    // not the whole name.
    if (!BeginsWith(object.ObjectName(), credentialPrefix)) return true;
    if (static_cast<const C_Credential&>(object).CredentialType() != CREDENTIAL_SHARED_SECRET) return true;
    TZeroizingString secret;
    BytesToTString(static_cast<const C_SharedSecretCredential&>(object).Secret(), secret);
    data.SetSharedSecret(secret);
    return false;
  });

  // 8. The identity.
  TDynamicString identityName;
  if ((status = ObjectName(identityName, c, kIKEIdentity)) < 0) return status;
  Walk(store, NAMED_OBJECT_IKE_IDENTITY, [&](const C_NamedObject& object) {
    if (!object.ObjectName().Equals(identityName)) return true;
    TRefPointer<C_Identity> rpIdentity = static_cast<const C_IKEIdentity&>(object).Identity();
    if (!rpIdentity) return true;
    const E_IdentityType type = rpIdentity->IdentityType();
    // The type is set for every kind of identity, but text is taken only from the FQDN, user FQDN
    // and key ID kinds. For an address identity the user identity in data stays as it was.
    data.SetIdentityType(type);
    if (type == IDENTITY_FQDN || type == IDENTITY_USER_FQDN) {
      data.SetUserIdentity(static_cast<const C_IdentityString&>(*rpIdentity).Text());
      return false;
    }
    if (type == IDENTITY_KEY_ID) {
      TDynamicString text;
      BytesToTString(static_cast<const C_IdentityBytes&>(*rpIdentity).Value(), text);
      data.SetUserIdentity(text);
      return false;
    }
    return true;
  });

  // 9. The attributes.
  struct Names {
    TDynamicString enabled, criteria, address, readOnly, style, split, xauthType, user, password, autoSetup;
  } n;
  if ((status = AttributeName(n.enabled, c, kAttrVirtualAdapterEnabled)) < 0 ||
      (status = AttributeName(n.criteria, c, kAttrTunnelCriteria)) < 0 ||
      (status = AttributeName(n.address, c, kAttrVirtualAdapterAddress)) < 0 ||
      (status = AttributeName(n.readOnly, c, kAttrReadOnly)) < 0 ||
      (status = AttributeName(n.style, c, kAttrSetupStyle)) < 0 ||
      (status = AttributeName(n.split, c, kAttrSplitTunnel)) < 0 ||
      (status = AttributeName(n.xauthType, c, kAttrXAuthType)) < 0 ||
      (status = AttributeName(n.user, c, kAttrXAuthUserName)) < 0 ||
      (status = AttributeName(n.password, c, kAttrXAuthPassword)) < 0 ||
      (status = AttributeName(n.autoSetup, c, kAttrAutoSetup)) < 0)
    return status;
  // This name is not composed from the connection, so one value serves all connections.
  // WriteConnectionGraph uses the group but does not store it.
  const TStringRef aggrGroup(kGlobalAggrModeDHGroup);
  Walk(store, NAMED_OBJECT_OTHER_INFO, [&](const C_NamedObject& object) {
    const auto& info = static_cast<const C_OtherInfo&>(object);
    const TConstString& name = object.ObjectName();
    if (name.Equals(n.enabled)) {
      data.SetVirtualAdapterEnabled(FirstByte(info) != 0);
    } else if (name.Equals(n.criteria)) {
      data.SetTunnelCriteria(FirstByte(info));
    } else if (name.Equals(n.address)) {
      // A value shorter than four bytes is ignored, which leaves the address from the tunnel
      // source entry in place.
      if (info.Info().Size() >= 4) data.SetVirtualAdapterAddress(IPAddress(info.Info()));
    } else if (name.Equals(n.readOnly)) {
      data.SetReadOnly(FirstByte(info) != 0);
    } else if (name.Equals(n.style)) {
      data.ApplyAutoSetupStyle(FirstByte(info));
    } else if (name.Equals(aggrGroup)) {
      data.SetAggrModeDHGroup(FirstByte(info));
    } else if (name.Equals(n.split)) {
      data.SetSplitTunnel(FirstByte(info) != 0);
    } else if (name.Equals(n.xauthType)) {
      data.SetXAuthType(FirstByte(info));
    } else if (name.Equals(n.user)) {
      TDynamicString text;
      BytesToTString(info.Info(), text);
      data.SetXAuthUserName(text);
    } else if (name.Equals(n.password)) {
      TZeroizingString text;
      BytesToTString(info.Info(), text);
      data.SetXAuthPassword(text);
    } else if (name.Equals(n.autoSetup)) {
      // This is a yes or no form of the setup style. WriteConnectionGraph stores only
      // kAttrSetupStyle; where both attributes exist, the one met later in the walk decides.
      data.ApplyAutoSetupStyle(FirstByte(info) != 0 ? AUTO_SETUP_STYLE_AUTO : AUTO_SETUP_STYLE_MANUAL);
    }
    return true;
  });

  DebugLogPrintf(0x70, 0, "Post PolicyManager::ReadFromPolicyStore");
  data.Dump(0x70);
  return status = MSUCCESS;
}
