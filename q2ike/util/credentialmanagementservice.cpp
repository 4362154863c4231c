#include "q2ike/util/credentialmanagementservice.h"

#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {
const NamedObjectSubKind kCredentialManagementServiceSubKinds[] = {
    {CREDENTIAL_MANAGEMENT_SERVICE_DEFAULT, CreateFromStream<C_DefaultCredentialManagementService>},
};
}  // namespace

const NamedObjectKind kCredentialManagementServiceKind = {
    NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE,
    "Unmarshal C_CredentialManagementService Types dont match %d!=%d",
    "Unsupported CMS Type %d",
    "q2ike/util/credentialmanagementservice",
    kCredentialManagementServiceSubKinds,
    1};

C_CredentialManagementService::C_CredentialManagementService(StatusCode& result, const TConstString& objectName,
                                                             std::uint32_t cmsType,
                                                             const MStringList& credentialNameList,
                                                             std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE, objectName, vendorPrivateData),
      m_cmsType(cmsType) {
  CopyNameList(result, m_credentialNameList, credentialNameList);
}

C_CredentialManagementService::C_CredentialManagementService(StatusCode& result, InputStream& in,
                                                             std::uint32_t cmsType)
    : C_NamedObject(result, NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE, in), m_cmsType(cmsType) {
  FieldReader(in, result).NameList(m_credentialNameList);
}

void C_CredentialManagementService::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, m_cmsType);
  FieldWriter(out, result).NameList(m_credentialNameList);
}

void C_CredentialManagementService::Unmarshal(StatusCode& result, TRefPointer<C_CredentialManagementService>& object,
                                              InputStream& in, bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kCredentialManagementServiceKind);
}

C_DefaultCredentialManagementService::C_DefaultCredentialManagementService(
    StatusCode& result, const TConstString& objectName, const MStringList& credentialNameList,
    bool skipPathValidation, bool ignoreValidityTimes, bool ignoreKeyUsage, bool ignoreExtKeyUsage,
    bool ignoreBasicContraints, bool ignoreCRLDistributionPoints, bool ignoreCriticalAttributes,
    std::uint32_t vendorPrivateData)
    : C_CredentialManagementService(result, objectName, CREDENTIAL_MANAGEMENT_SERVICE_DEFAULT, credentialNameList,
                                    vendorPrivateData),
      m_skipPathValidation(skipPathValidation),
      m_ignoreValidityTimes(ignoreValidityTimes),
      m_ignoreKeyUsage(ignoreKeyUsage),
      m_ignoreExtKeyUsage(ignoreExtKeyUsage),
      m_ignoreBasicContraints(ignoreBasicContraints),
      m_ignoreCRLDistributionPoints(ignoreCRLDistributionPoints),
      m_ignoreCriticalAttributes(ignoreCriticalAttributes) {}

C_DefaultCredentialManagementService::C_DefaultCredentialManagementService(StatusCode& result, InputStream& in)
    : C_CredentialManagementService(result, in, CREDENTIAL_MANAGEMENT_SERVICE_DEFAULT) {
  FieldReader(in, result)
      .Bool(m_skipPathValidation)
      .Bool(m_ignoreValidityTimes)
      .Bool(m_ignoreKeyUsage)
      .Bool(m_ignoreExtKeyUsage)
      .Bool(m_ignoreBasicContraints)
      .Bool(m_ignoreCRLDistributionPoints)
      .Bool(m_ignoreCriticalAttributes);
}

void C_DefaultCredentialManagementService::Marshal(StatusCode& result, OutputStream& out) const {
  C_CredentialManagementService::Marshal(result, out);
  FieldWriter(out, result)
      .Bool(m_skipPathValidation)
      .Bool(m_ignoreValidityTimes)
      .Bool(m_ignoreKeyUsage)
      .Bool(m_ignoreExtKeyUsage)
      .Bool(m_ignoreBasicContraints)
      .Bool(m_ignoreCRLDistributionPoints)
      .Bool(m_ignoreCriticalAttributes);
}
