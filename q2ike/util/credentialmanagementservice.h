// Credential management services: groups of credentials by name, with the settings for checking
// a peer's certificate path. One kind exists, the default service.
//
// Marshalled form after the named-object header (type 12, CMS type 1):
//   name list of credentials | seven flag bytes
#pragma once

#include <cstdint>

#include "mlib/mstringlist"
#include "q2ike/util/namedobject.h"

class C_CredentialManagementService : public C_NamedObject {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_CredentialManagementService>& object, InputStream& in,
                        bool checkType);

  std::uint32_t CMSType() const { return m_cmsType; }
  const MStringList& CredentialNameList() const { return m_credentialNameList; }

 protected:
  // Copies the names.
  C_CredentialManagementService(StatusCode& result, const TConstString& objectName, std::uint32_t cmsType,
                                const MStringList& credentialNameList, std::uint32_t vendorPrivateData);
  C_CredentialManagementService(StatusCode& result, InputStream& in, std::uint32_t cmsType);

 private:
  std::uint32_t m_cmsType;
  MStringList m_credentialNameList;
};

class C_DefaultCredentialManagementService : public C_CredentialManagementService {
 public:
  C_DefaultCredentialManagementService(StatusCode& result, const TConstString& objectName,
                                       const MStringList& credentialNameList, bool skipPathValidation,
                                       bool ignoreValidityTimes, bool ignoreKeyUsage, bool ignoreExtKeyUsage,
                                       bool ignoreBasicContraints, bool ignoreCRLDistributionPoints,
                                       bool ignoreCriticalAttributes, std::uint32_t vendorPrivateData);
  C_DefaultCredentialManagementService(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  bool SkipPathValidation() const { return m_skipPathValidation; }
  bool IgnoreValidityTimes() const { return m_ignoreValidityTimes; }
  bool IgnoreKeyUsage() const { return m_ignoreKeyUsage; }
  bool IgnoreExtKeyUsage() const { return m_ignoreExtKeyUsage; }
  bool IgnoreBasicContraints() const { return m_ignoreBasicContraints; }
  bool IgnoreCRLDistributionPoints() const { return m_ignoreCRLDistributionPoints; }
  bool IgnoreCriticalAttributes() const { return m_ignoreCriticalAttributes; }

 private:
  bool m_skipPathValidation = false;
  bool m_ignoreValidityTimes = false;
  bool m_ignoreKeyUsage = false;
  bool m_ignoreExtKeyUsage = false;
  bool m_ignoreBasicContraints = false;
  bool m_ignoreCRLDistributionPoints = false;
  bool m_ignoreCriticalAttributes = false;
};
