// The validation of the whole policy store: the walk from every IP protocol endpoint down to
// filter entries, transforms and credentials, the parse of every certificate and key credential,
// and the report of every object no walk reached. The first failure ends it.
#include "mlib/log.h"
#include "mlib/mstringlist"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/database/policystore.h"

// The names the walk reached, per kind, each time it reached them.
struct C_PolicyStore::ReferencedNames {
  MStringList policyGroups, identities, rules, conditions, actions, filterEntries, proposals, transforms, credentials,
      services;

  MStringList* For(E_NamedObjectType type) {
    switch (type) {
      case NAMED_OBJECT_IPSEC_POLICY_GROUP: return &policyGroups;
      case NAMED_OBJECT_IKE_IDENTITY: return &identities;
      case NAMED_OBJECT_SA_RULE: return &rules;
      case NAMED_OBJECT_SA_CONDITION: return &conditions;
      case NAMED_OBJECT_SA_ACTION: return &actions;
      case NAMED_OBJECT_FILTER_ENTRY: return &filterEntries;
      case NAMED_OBJECT_SA_PROPOSAL: return &proposals;
      case NAMED_OBJECT_SA_TRANSFORM: return &transforms;
      case NAMED_OBJECT_CREDENTIAL: return &credentials;
      case NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE: return &services;
      default: return nullptr;
    }
  }
};

namespace {

// A failed step: the line that names it, and state 2.
void LogInvalid(std::uint32_t messageNumber) { LogError(GetGlobalLog(), messageNumber, " **** Policy Store is Invalid ****"); }

// One level of the walk: notes each object's name in `reached`, then `descend` resolves and checks
// what the object names; the first negative status ends it. A whole walk empties the list.
template <class T, class Descend>
StatusCode WalkList(MStringList& reached, mTList<T>& objects, Descend&& descend) {
  for (auto it = objects.Begin(); it; ++it) {
    const TRefPointer<T>& rpObject = *it;
    StatusCode status = reached.Add(rpObject->ObjectName());
    if (status < 0) return status;
    if ((status = descend(rpObject)) < 0) return status;
  }
  objects.RemoveAll();
  return MSUCCESS;
}

// A level whose objects name nothing further.
template <class T>
StatusCode NameOnly(const TRefPointer<T>&) {
  return MSUCCESS;
}

}  // namespace

StatusCode C_PolicyStore::ValidatePolicyStoreConfiguration(StatusCode& status, E_PolicyStoreState& state) {
  status = MSUCCESS;
  state = POLICY_STORE_VALID;
  LogInfo(GetGlobalLog(), 246210, "Beginning Policy Store Validation");

  const C_NamedObjectContainerBase* loaded[] = {
      &m_apFilterEntryContainer->Base(),       &m_apPolicyGroupContainer->Base(),
      &m_apSAActionContainer->Base(),          &m_apSAConditionContainer->Base(),
      &m_apSAProposalContainer->Base(),        &m_apSARuleContainer->Base(),
      &m_apSATransformContainer->Base(),       &m_apIPProtcolEndpointContainer->Base(),
      &m_apIKEIdentityContainer->Base(),       &m_apCredentialContainer->Base(),
      &m_apOtherInfoContainer->Base(),
  };
  for (const C_NamedObjectContainerBase* container : loaded) {
    if (!container->LoadedIntact()) {
      LogError(GetGlobalLog(), 0, " **** Policy Store is Invalid ****");
      LogError(GetGlobalLog(), 0, " Unmarshaling of the Secure Store failed.");
      state = POLICY_STORE_NOT_LOADED;
      return status;
    }
  }

  ReferencedNames names;
  StatusCode step = MSUCCESS;
  TRefPointer<C_IPProtocolEndpoint> rpEndpoint;
  for (m_apIPProtcolEndpointContainer->Next(step, rpEndpoint, nullptr); step >= 0 && rpEndpoint;
       m_apIPProtcolEndpointContainer->Next(step, rpEndpoint, rpEndpoint.Get())) {
    mTList<C_IKEIdentity> identities;
    mTList<C_IPSecPolicyGroup> groups;
    std::uint32_t failedAt = 0;
    StatusCode result = MSUCCESS;
    if (ResolveIKEIdentityList(result, identities, rpEndpoint) < 0)
      failedAt = 7712721;
    else if (ValidateIKEIdentityList(names, identities) < 0)
      failedAt = 7712998;
    else if (ResolveIPSecPolicyGroupList(result, groups, rpEndpoint) < 0)
      failedAt = 7713306;
    else if (ValidatePolicyGroupList(names, groups) < 0)
      failedAt = 7713582;
    if (failedAt != 0) {
      LogInvalid(failedAt);
      state = INVALID_NAMED_OBJECT;
      return status;
    }
  }

  TRefPointer<C_CredentialManagementService> rpService;
  for (m_apCredentialManagementServiceContainer->Next(step, rpService, nullptr); step >= 0 && rpService;
       m_apCredentialManagementServiceContainer->Next(step, rpService, rpService.Get())) {
    mTList<C_Credential> credentials;
    StatusCode result = MSUCCESS;
    std::uint32_t failedAt = 0;
    if (ResolveCMSCredentialList(result, credentials, rpService) < 0)
      failedAt = 7714486;
    else if (ParseCredentials(names, credentials, rpService->ObjectName(), false) < 0)
      failedAt = 7714771;
    if (failedAt != 0) {
      LogInvalid(failedAt);
      state = INVALID_NAMED_OBJECT;
      return status;
    }
  }

  const struct {
    E_NamedObjectType type;
    E_ConfigurationError code;
  } unreferenced[] = {
      {NAMED_OBJECT_IKE_IDENTITY, CONFIG_UNREFERENCED_IKE_IDENTITY},
      {NAMED_OBJECT_IPSEC_POLICY_GROUP, CONFIG_UNREFERENCED_POLICY_GROUP},
      {NAMED_OBJECT_SA_RULE, CONFIG_UNREFERENCED_SA_RULE},
      {NAMED_OBJECT_SA_CONDITION, CONFIG_UNREFERENCED_SA_CONDITION},
      {NAMED_OBJECT_SA_ACTION, CONFIG_UNREFERENCED_SA_ACTION},
      {NAMED_OBJECT_FILTER_ENTRY, CONFIG_UNREFERENCED_FILTER_ENTRY},
      {NAMED_OBJECT_SA_PROPOSAL, CONFIG_UNREFERENCED_SA_PROPOSAL},
      {NAMED_OBJECT_SA_TRANSFORM, CONFIG_UNREFERENCED_SA_TRANSFORM},
      {NAMED_OBJECT_CREDENTIAL, CONFIG_UNREFERENCED_CREDENTIAL},
      {NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE, CONFIG_UNREFERENCED_CREDENTIAL_MANAGEMENT_SERVICE},
  };
  for (const auto& kind : unreferenced) {
    if (ReportUnreferencedObjects(names, kind.type, kind.code) < 0) {
      LogInvalid(0);
      state = INVALID_NAMED_OBJECT;
      return status;
    }
  }

  LogInfo(GetGlobalLog(), 42659885, "Policy Store is Valid");
  return status;
}

E_PolicyStoreState C_PolicyStore::ValidateIPProtocolEndpoint(const TConstString& endpointName) {
  StatusCode status = MSUCCESS;
  TRefPointer<C_IPProtocolEndpoint> rpEndpoint;
  m_apIPProtcolEndpointContainer->Find(status, rpEndpoint, endpointName);
  if (status < 0 || !rpEndpoint) return POLICY_STORE_VALID;
  ReferencedNames names;
  mTList<C_IKEIdentity> identities;
  mTList<C_IPSecPolicyGroup> groups;
  if (ResolveIKEIdentityList(status, identities, rpEndpoint) < 0 || ValidateIKEIdentityList(names, identities) < 0 ||
      ResolveIPSecPolicyGroupList(status, groups, rpEndpoint) < 0 || ValidatePolicyGroupList(names, groups) < 0) {
    LogError(GetGlobalLog(), 0, " **** Policy Store is Invalid ****");
    return INVALID_NAMED_OBJECT;
  }
  return POLICY_STORE_VALID;
}

StatusCode C_PolicyStore::ValidateIKEIdentityList(ReferencedNames& names, mTList<C_IKEIdentity>& identities) {
  return WalkList(names.identities, identities, [&](const TRefPointer<C_IKEIdentity>& rpIdentity) {
    StatusCode status = MSUCCESS;
    mTList<C_Credential> credentials;
    if (ResolveIdentityCredentialList(status, credentials, rpIdentity) < 0) return status;
    return ParseCredentials(names, credentials, rpIdentity->ObjectName(), true);
  });
}

StatusCode C_PolicyStore::ParseCredentials(ReferencedNames& names, mTList<C_Credential>& credentials,
                                           const TConstString& ownerName, bool identity) {
  TRefPointer<C_CredentialProcessor> rpProcessor;
  StatusCode status = C_CredentialProcessor::Create(rpProcessor);
  if (status < 0) return status;
  // An identity's credentials carry their private key (or are a shared secret); a service's are
  // the public halves it accepts.
  const std::uint32_t certificateType =
      identity ? CREDENTIAL_PUBLIC_KEY_CERTIFICATE_WITH_PRIVATE_KEY : CREDENTIAL_PUBLIC_KEY_CERTIFICATE;
  const std::uint32_t keyType = identity ? CREDENTIAL_UNSIGNED_PUBLIC_KEY_WITH_PRIVATE_KEY : CREDENTIAL_UNSIGNED_PUBLIC_KEY;
  PublicKeyContainerList certificates;
  for (auto it = credentials.Begin(); it; ++it) {
    const C_Credential& credential = **it;
    if ((status = names.credentials.Add(credential.ObjectName())) < 0) return status;
    const std::uint32_t type = credential.CredentialType();
    if (identity && type == CREDENTIAL_SHARED_SECRET) continue;
    if (type == certificateType) {
      const auto& certificate = static_cast<const C_CertificateCredential&>(credential);
      const StatusCode parsed =
          identity ? rpProcessor->ParseCertificatesWithKey(certificates, CERT_ENCODING_X509_SIGNATURE,
                                                           certificate.Certificate(), true)
                   : rpProcessor->ParseCertificates(certificates, CERT_ENCODING_X509_SIGNATURE,
                                                    certificate.Certificate(), false);
      if (parsed < 0) {
        LogWarning(GetGlobalLog(), identity ? 59905765 : 37724460,
                   identity ? "Credential %s: Cannot parse X.509 Certificate and Private Key data"
                            : "Credential %s: Cannot parse X.509 Certificate data",
                   credential.ObjectName().CStr());
        PostConfigurationError(CONFIG_CREDENTIAL_NOT_PARSED, credential.ObjectName(), ownerName);
        return MERR_NOT_FOUND;
      }
    } else if (type == keyType) {
      const auto& key = static_cast<const C_KeyCredential&>(credential);
      TRefPointer<C_PublicKeyContainer> rpContainer;
      if (rpProcessor->CreatePublicKeyContainer(rpContainer, key.KeyData(), identity) < 0) {
        LogWarning(GetGlobalLog(), identity ? 3573892 : 76946746,
                   identity ? "Credential %s: Cannot parse Unsigned Public Key and Private Key data"
                            : "Credential %s: Cannot parse Unsigned Public Key data",
                   credential.ObjectName().CStr());
        PostConfigurationError(CONFIG_CREDENTIAL_NOT_PARSED, credential.ObjectName(), ownerName);
        return MERR_NOT_FOUND;
      }
    } else {
      LogWarning(GetGlobalLog(), identity ? 72646635 : 56398095,
                 identity ? "Invalid type %d attached to Identity. Name='%s'"
                          : "Invalid type %d attached to Credential Management Service. Name='%s'",
                 static_cast<int>(type), credential.ObjectName().CStr());
      PostConfigurationError(identity ? CONFIG_IDENTITY_CREDENTIAL_TYPE : CONFIG_CMS_CREDENTIAL_TYPE,
                             credential.ObjectName(), ownerName);
      return MERR_NOT_FOUND;
    }
  }
  return MSUCCESS;
}

StatusCode C_PolicyStore::ValidatePolicyGroupList(ReferencedNames& names, mTList<C_IPSecPolicyGroup>& groups) {
  return WalkList(names.policyGroups, groups, [&](const TRefPointer<C_IPSecPolicyGroup>& rpGroup) {
    StatusCode status = MSUCCESS;
    mTList<C_SARule> ikeRules;
    if (ResolveIKESARuleList(status, ikeRules, rpGroup) < 0) return status;
    if ((status = ValidateSARuleList(names, ikeRules, 0)) < 0) return status;
    mTList<C_SARule> ipsecRules;
    if (ResolveIPSecSARuleList(status, ipsecRules, rpGroup) < 0) return status;
    return ValidateSARuleList(names, ipsecRules, 1);
  });
}

StatusCode C_PolicyStore::ValidateSARuleList(ReferencedNames& names, mTList<C_SARule>& rules, std::uint8_t mode) {
  return WalkList(names.rules, rules, [&](const TRefPointer<C_SARule>& rpRule) {
    StatusCode status = MSUCCESS;
    mTList<C_SACondition> conditions;
    if (ResolveSAConditionList(status, conditions, rpRule) < 0) return status;
    if ((status = ValidateSAConditionList(names, conditions, mode)) < 0) return status;
    mTList<C_SAAction> actions;
    if (ResolveSAActionList(status, actions, rpRule) < 0) return status;
    return ValidateSAActionList(names, actions);
  });
}

StatusCode C_PolicyStore::ValidateSAConditionList(ReferencedNames& names, mTList<C_SACondition>& conditions,
                                                  std::uint8_t mode) {
  return WalkList(names.conditions, conditions, [&](const TRefPointer<C_SACondition>& rpCondition) {
    StatusCode status = MSUCCESS;
    mTList<C_FilterEntry> entries;
    if (ResolveSAFilterEntryList(status, entries, rpCondition, mode) < 0) return status;
    if ((status = WalkList(names.filterEntries, entries, NameOnly<C_FilterEntry>)) < 0) return status;
    mTList<C_CredentialManagementService> services;
    if (ResolveAcceptCredentialsFromList(status, services, rpCondition) < 0) return status;
    return WalkList(names.services, services, NameOnly<C_CredentialManagementService>);
  });
}

StatusCode C_PolicyStore::ValidateSAActionList(ReferencedNames& names, mTList<C_SAAction>& actions) {
  return WalkList(names.actions, actions, [&](const TRefPointer<C_SAAction>& rpAction) {
    StatusCode status = MSUCCESS;
    const std::uint32_t type = rpAction->SAActionType();
    const bool negotiation = type == SA_ACTION_IPSEC_TRANSPORT || type == SA_ACTION_IPSEC_TUNNEL ||
                             (type >= SA_ACTION_IKE_V2 && type <= SA_ACTION_IKE_V5);
    if (!negotiation) return status;
    mTList<C_SAProposal> proposals;
    if (ResolveSAProposalList(status, proposals, rpAction) < 0) return status;
    return ValidateSAProposalList(names, proposals);
  });
}

StatusCode C_PolicyStore::ValidateSAProposalList(ReferencedNames& names, mTList<C_SAProposal>& proposals) {
  return WalkList(names.proposals, proposals, [&](const TRefPointer<C_SAProposal>& rpProposal) {
    StatusCode status = MSUCCESS;
    if (rpProposal->SAProposalType() == SA_PROPOSAL_IKE) return status;
    mTList<C_SATransform> transforms;
    if (ResolveSATransformList(status, transforms, rpProposal) < 0) return status;
    return WalkList(names.transforms, transforms, NameOnly<C_SATransform>);
  });
}

StatusCode C_PolicyStore::ReportUnreferencedObjects(ReferencedNames& names, E_NamedObjectType type,
                                                    E_ConfigurationError code) {
  const MStringList* referenced = names.For(type);
  if (referenced == nullptr) return MERR_INVALID_ARGUMENT;
  TRefPointer<C_NamedObject> rpObject;
  for (GetNextNamedObject(*this, rpObject, type, nullptr); rpObject;) {
    if (!ContainsName(*referenced, rpObject->ObjectName()))
      PostConfigurationError(code, rpObject->ObjectName(), TStringRef(kParentMissing));
    TRefPointer<C_NamedObject> rpNext;
    if (GetNextNamedObject(*this, rpNext, type, rpObject.Get()) < 0) break;
    rpObject = rpNext;
  }
  return MSUCCESS;
}

bool C_PolicyStore::ContainsName(const MStringList& list, const TConstString& name) {
  return !(list.Find(name) == list.End());
}
