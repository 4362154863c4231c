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
    else if (ParseCMSCredentials(names, credentials, rpService->ObjectName()) < 0)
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
  StatusCode status = MSUCCESS;
  for (auto it = identities.Begin(); it; ++it) {
    const TRefPointer<C_IKEIdentity>& rpIdentity = *it;
    if ((status = names.identities.Add(rpIdentity->ObjectName())) < 0) return status;
    mTList<C_Credential> credentials;
    if (ResolveIdentityCredentialList(status, credentials, rpIdentity) < 0) return status;
    if ((status = ParseIdentityCredentials(names, credentials, rpIdentity->ObjectName())) < 0) return status;
  }
  identities.RemoveAll();
  return MSUCCESS;
}

StatusCode C_PolicyStore::ParseIdentityCredentials(ReferencedNames& names, mTList<C_Credential>& credentials,
                                                   const TConstString& identityName) {
  TRefPointer<C_CredentialProcessor> rpProcessor;
  StatusCode status = C_CredentialProcessor::Create(rpProcessor);
  if (status < 0) return status;
  PublicKeyContainerList certificates;
  for (auto it = credentials.Begin(); it; ++it) {
    const C_Credential& credential = **it;
    if ((status = names.credentials.Add(credential.ObjectName())) < 0) return status;
    const std::uint32_t type = credential.CredentialType();
    if (type == CREDENTIAL_SHARED_SECRET) continue;
    if (type == CREDENTIAL_PUBLIC_KEY_CERTIFICATE_WITH_PRIVATE_KEY) {
      const auto& certificate = static_cast<const C_CertificateCredential&>(credential);
      if (rpProcessor->ParseCertificatesWithKey(certificates, CERT_ENCODING_X509_SIGNATURE, certificate.Certificate(),
                                                true) < 0) {
        LogWarning(GetGlobalLog(), 59905765, "Credential %s: Cannot parse X.509 Certificate and Private Key data",
                   credential.ObjectName().CStr());
        PostConfigurationError(CONFIG_CREDENTIAL_NOT_PARSED, credential.ObjectName(), identityName);
        return MERR_NOT_FOUND;
      }
    } else if (type == CREDENTIAL_UNSIGNED_PUBLIC_KEY_WITH_PRIVATE_KEY) {
      const auto& key = static_cast<const C_KeyCredential&>(credential);
      TRefPointer<C_PublicKeyContainer> rpContainer;
      if (rpProcessor->CreatePublicKeyContainer(rpContainer, key.KeyData(), true) < 0) {
        LogWarning(GetGlobalLog(), 3573892, "Credential %s: Cannot parse Unsigned Public Key and Private Key data",
                   credential.ObjectName().CStr());
        PostConfigurationError(CONFIG_CREDENTIAL_NOT_PARSED, credential.ObjectName(), identityName);
        return MERR_NOT_FOUND;
      }
    } else {
      LogWarning(GetGlobalLog(), 72646635, "Invalid type %d attached to Identity. Name='%s'", static_cast<int>(type),
                 credential.ObjectName().CStr());
      PostConfigurationError(CONFIG_IDENTITY_CREDENTIAL_TYPE, credential.ObjectName(), identityName);
      return MERR_NOT_FOUND;
    }
  }
  return MSUCCESS;
}

StatusCode C_PolicyStore::ValidatePolicyGroupList(ReferencedNames& names, mTList<C_IPSecPolicyGroup>& groups) {
  StatusCode status = MSUCCESS;
  for (auto it = groups.Begin(); it; ++it) {
    const TRefPointer<C_IPSecPolicyGroup>& rpGroup = *it;
    if ((status = names.policyGroups.Add(rpGroup->ObjectName())) < 0) return status;
    mTList<C_SARule> ikeRules;
    if (ResolveIKESARuleList(status, ikeRules, rpGroup) < 0) return status;
    if ((status = ValidateSARuleList(names, ikeRules, 0)) < 0) return status;
    mTList<C_SARule> ipsecRules;
    if (ResolveIPSecSARuleList(status, ipsecRules, rpGroup) < 0) return status;
    if ((status = ValidateSARuleList(names, ipsecRules, 1)) < 0) return status;
  }
  groups.RemoveAll();
  return MSUCCESS;
}

StatusCode C_PolicyStore::ValidateSARuleList(ReferencedNames& names, mTList<C_SARule>& rules, std::uint8_t mode) {
  StatusCode status = MSUCCESS;
  for (auto it = rules.Begin(); it; ++it) {
    const TRefPointer<C_SARule>& rpRule = *it;
    if ((status = names.rules.Add(rpRule->ObjectName())) < 0) return status;
    mTList<C_SACondition> conditions;
    if (ResolveSAConditionList(status, conditions, rpRule) < 0) return status;
    if ((status = ValidateSAConditionList(names, conditions, mode)) < 0) return status;
    mTList<C_SAAction> actions;
    if (ResolveSAActionList(status, actions, rpRule) < 0) return status;
    if ((status = ValidateSAActionList(names, actions)) < 0) return status;
  }
  rules.RemoveAll();
  return MSUCCESS;
}

StatusCode C_PolicyStore::ValidateSAConditionList(ReferencedNames& names, mTList<C_SACondition>& conditions,
                                                  std::uint8_t mode) {
  StatusCode status = MSUCCESS;
  for (auto it = conditions.Begin(); it; ++it) {
    const TRefPointer<C_SACondition>& rpCondition = *it;
    if ((status = names.conditions.Add(rpCondition->ObjectName())) < 0) return status;
    mTList<C_FilterEntry> entries;
    if (ResolveSAFilterEntryList(status, entries, rpCondition, mode) < 0) return status;
    if ((status = CollectFilterEntryNames(names, entries)) < 0) return status;
    mTList<C_CredentialManagementService> services;
    if (ResolveAcceptCredentialsFromList(status, services, rpCondition) < 0) return status;
    if ((status = CollectCMSNames(names, services)) < 0) return status;
  }
  conditions.RemoveAll();
  return MSUCCESS;
}

StatusCode C_PolicyStore::ValidateSAActionList(ReferencedNames& names, mTList<C_SAAction>& actions) {
  StatusCode status = MSUCCESS;
  for (auto it = actions.Begin(); it; ++it) {
    const TRefPointer<C_SAAction>& rpAction = *it;
    if ((status = names.actions.Add(rpAction->ObjectName())) < 0) return status;
    const std::uint32_t type = rpAction->SAActionType();
    const bool negotiation = type == SA_ACTION_IPSEC_TRANSPORT || type == SA_ACTION_IPSEC_TUNNEL ||
                             (type >= SA_ACTION_IKE_V2 && type <= SA_ACTION_IKE_V5);
    if (!negotiation) continue;
    mTList<C_SAProposal> proposals;
    if (ResolveSAProposalList(status, proposals, rpAction) < 0) return status;
    if ((status = ValidateSAProposalList(names, proposals)) < 0) return status;
  }
  actions.RemoveAll();
  return MSUCCESS;
}

StatusCode C_PolicyStore::CollectFilterEntryNames(ReferencedNames& names, mTList<C_FilterEntry>& entries) {
  StatusCode status = MSUCCESS;
  for (auto it = entries.Begin(); status >= 0 && it; ++it) status = names.filterEntries.Add((*it)->ObjectName());
  entries.RemoveAll();
  return status;
}

StatusCode C_PolicyStore::ValidateSAProposalList(ReferencedNames& names, mTList<C_SAProposal>& proposals) {
  StatusCode status = MSUCCESS;
  for (auto it = proposals.Begin(); it; ++it) {
    const TRefPointer<C_SAProposal>& rpProposal = *it;
    if ((status = names.proposals.Add(rpProposal->ObjectName())) < 0) return status;
    if (rpProposal->SAProposalType() == SA_PROPOSAL_IKE) continue;
    mTList<C_SATransform> transforms;
    if (ResolveSATransformList(status, transforms, rpProposal) < 0) return status;
    if ((status = CollectSATransformNames(names, transforms)) < 0) return status;
  }
  proposals.RemoveAll();
  return MSUCCESS;
}

StatusCode C_PolicyStore::CollectSATransformNames(ReferencedNames& names, mTList<C_SATransform>& transforms) {
  StatusCode status = MSUCCESS;
  for (auto it = transforms.Begin(); status >= 0 && it; ++it) status = names.transforms.Add((*it)->ObjectName());
  transforms.RemoveAll();
  return status;
}

StatusCode C_PolicyStore::CollectCMSNames(ReferencedNames& names, mTList<C_CredentialManagementService>& services) {
  StatusCode status = MSUCCESS;
  for (auto it = services.Begin(); status >= 0 && it; ++it) status = names.services.Add((*it)->ObjectName());
  services.RemoveAll();
  return status;
}

StatusCode C_PolicyStore::ParseCMSCredentials(ReferencedNames& names, mTList<C_Credential>& credentials,
                                              const TConstString& serviceName) {
  TRefPointer<C_CredentialProcessor> rpProcessor;
  StatusCode status = C_CredentialProcessor::Create(rpProcessor);
  if (status < 0) return status;
  PublicKeyContainerList certificates;
  for (auto it = credentials.Begin(); it; ++it) {
    const C_Credential& credential = **it;
    if ((status = names.credentials.Add(credential.ObjectName())) < 0) return status;
    const std::uint32_t type = credential.CredentialType();
    if (type == CREDENTIAL_PUBLIC_KEY_CERTIFICATE) {
      const auto& certificate = static_cast<const C_CertificateCredential&>(credential);
      if (rpProcessor->ParseCertificates(certificates, CERT_ENCODING_X509_SIGNATURE, certificate.Certificate(), false) <
          0) {
        LogWarning(GetGlobalLog(), 37724460, "Credential %s: Cannot parse X.509 Certificate data",
                   credential.ObjectName().CStr());
        PostConfigurationError(CONFIG_CREDENTIAL_NOT_PARSED, credential.ObjectName(), serviceName);
        return MERR_NOT_FOUND;
      }
    } else if (type == CREDENTIAL_UNSIGNED_PUBLIC_KEY) {
      const auto& key = static_cast<const C_KeyCredential&>(credential);
      TRefPointer<C_PublicKeyContainer> rpContainer;
      if (rpProcessor->CreatePublicKeyContainer(rpContainer, key.KeyData(), false) < 0) {
        LogWarning(GetGlobalLog(), 76946746, "Credential %s: Cannot parse Unsigned Public Key data",
                   credential.ObjectName().CStr());
        PostConfigurationError(CONFIG_CREDENTIAL_NOT_PARSED, credential.ObjectName(), serviceName);
        return MERR_NOT_FOUND;
      }
    } else {
      LogWarning(GetGlobalLog(), 56398095, "Invalid type %d attached to Credential Management Service. Name='%s'",
                 static_cast<int>(type), credential.ObjectName().CStr());
      PostConfigurationError(CONFIG_CMS_CREDENTIAL_TYPE, credential.ObjectName(), serviceName);
      return MERR_NOT_FOUND;
    }
  }
  return MSUCCESS;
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
