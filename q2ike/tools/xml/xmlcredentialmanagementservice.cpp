#include <new>

#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/credentialmanagementservice.h"
#include "q2ike/util/enumerationnames.h"

void ImportCredentialManagementServiceXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject,
                                          const XMLNode& element) {
  std::int32_t kind = 0;
  result = ReadObjectType(element, CredentialManagementServiceTypeFromName, kind);
  if (result < 0) return;
  if (kind != CREDENTIAL_MANAGEMENT_SERVICE_DEFAULT)
    return RejectObjectType(result, "E_CredentialManagementServiceType", 0);

  MStringList credentials;
  TDynamicString name;
  bool skipPathValidation = false, ignoreValidityTimes = false, ignoreKeyUsage = false, ignoreExtKeyUsage = false;
  bool ignoreBasicContraints = false, ignoreCRLDistributionPoints = false, ignoreCriticalAttributes = false;
  std::uint32_t vendorPrivateData = 0;
  XMLFieldReader(element, result)
      .NameList("CredentialNameList", "Credential", credentials)
      .RequiredAttribute("ObjectName", name)
      .Bool("SkipPathValidation", skipPathValidation, false)
      .Bool("IgnoreValidityTimes", ignoreValidityTimes, false)
      .Bool("IgnoreKeyUsage", ignoreKeyUsage, false)
      .Bool("IgnoreExtKeyUsage", ignoreExtKeyUsage, false)
      .Bool("IgnoreBasicContraints", ignoreBasicContraints, false)
      .Bool("IgnoreCRLDistributionPoints", ignoreCRLDistributionPoints, false)
      .Bool("IgnoreCriticalAttributes", ignoreCriticalAttributes, false)
      .U32("VendorPrivateData", vendorPrivateData, 0);
  if (result < 0) return;

  StatusCode constructed = MSUCCESS;
  auto* rpObj = new (std::nothrow) C_DefaultCredentialManagementService(
      constructed, name, credentials, skipPathValidation, ignoreValidityTimes, ignoreKeyUsage, ignoreExtKeyUsage,
      ignoreBasicContraints, ignoreCRLDistributionPoints, ignoreCriticalAttributes, vendorPrivateData);
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlcredentialmanagementservice", __LINE__);
}
