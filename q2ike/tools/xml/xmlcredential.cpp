#include <new>

#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlidentity.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/credential.h"
#include "q2ike/util/enumerationnames.h"

namespace {

// A required element of hexadecimal digits.
void HexBytes(StatusCode& status, const XMLNode& element, const char* name, DynamicByteArray& bytes) {
  if (status >= 0) status = element.GetChildByteArray(name, bytes);
}

}  // namespace

void ImportCredentialXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  TDynamicString typeText;
  result = element.GetRequiredAttribute("ObjectType", typeText);
  if (result < 0) return;
  const std::int32_t kind = CredentialTypeFromName(typeText.CStr());

  // The secret, certificate or key bytes; wiped when dropped, like the credential's own copy.
  DynamicByteArray bytes(true);
  TDynamicString name;
  std::uint32_t vendorPrivateData = 0;
  std::uint32_t certificateType = 0;
  bool ignoreKeyUsage = false;
  XMLFieldReader fields(element, result);
  StatusCode constructed = MSUCCESS;
  C_Credential* rpObj = nullptr;
  switch (kind) {
    case CREDENTIAL_SHARED_SECRET:
      HexBytes(result, element, "Secret", bytes);
      fields.RequiredAttribute("ObjectName", name).U32("VendorPrivateData", vendorPrivateData, 0);
      if (result < 0) return;
      rpObj = new (std::nothrow) C_SharedSecretCredential(constructed, name, bytes, vendorPrivateData);
      break;
    case CREDENTIAL_PUBLIC_KEY_CERTIFICATE:
      HexBytes(result, element, "PublicKeyCertificate", bytes);
      fields.Enumeration("CertificateType", certificateType, CertificateTypeFromName, 0)
          .RequiredAttribute("ObjectName", name)
          .Bool("IgnoreKeyUsage", ignoreKeyUsage, false)
          .U32("VendorPrivateData", vendorPrivateData, 0);
      if (result < 0) return;
      rpObj = new (std::nothrow)
          C_PublicKeyCertificateCredential(constructed, name, certificateType, bytes, ignoreKeyUsage, vendorPrivateData);
      break;
    case CREDENTIAL_PUBLIC_KEY_CERTIFICATE_WITH_PRIVATE_KEY: {
      bool asInitiator = false, asResponder = false, certHash = false, encrypted = false, unencrypted = false;
      HexBytes(result, element, "PublicKeyCertificateWithPrivateKey", bytes);
      fields.Enumeration("CertificateType", certificateType, CertificateTypeFromName, 0)
          .RequiredAttribute("ObjectName", name)
          .Bool("IgnoreKeyUsage", ignoreKeyUsage, false)
          .Bool("SendCertInPayloadAsInitiator", asInitiator, false)
          .Bool("SendCertInPayloadAsResponder", asResponder, false)
          .Bool("SendCertHash", certHash, false)
          .Bool("AllowResponseToCertRequestWithEncryptedCert", encrypted, false)
          .Bool("AllowResponseToCertRequestWithUnencryptedCert", unencrypted, false)
          .U32("VendorPrivateData", vendorPrivateData, 0);
      if (result < 0) return;
      rpObj = new (std::nothrow) C_PublicKeyCertificateWithPrivateKeyCredential(
          constructed, name, certificateType, bytes, ignoreKeyUsage, asInitiator, asResponder, certHash, encrypted,
          unencrypted, vendorPrivateData);
      break;
    }
    case CREDENTIAL_UNSIGNED_PUBLIC_KEY_WITH_PRIVATE_KEY:
      HexBytes(result, element, "KeyData", bytes);
      fields.RequiredAttribute("ObjectName", name).U32("VendorPrivateData", vendorPrivateData, 0);
      if (result < 0) return;
      rpObj = new (std::nothrow) C_UnsignedPublicKeyWithPrivateKeyCredential(constructed, name, bytes,
                                                                             vendorPrivateData);
      break;
    case CREDENTIAL_UNSIGNED_PUBLIC_KEY: {
      // The identity element is found first and imported last.
      const XMLNode* identityNode = element.FindChild("Identity");
      HexBytes(result, element, "KeyData", bytes);
      fields.RequiredAttribute("ObjectName", name).U32("VendorPrivateData", vendorPrivateData, 0);
      if (result < 0) return;
      TRefPointer<C_Identity> rpIdentity;
      ImportXML(result, rpIdentity, identityNode);
      if (result < 0) return;
      rpObj = new (std::nothrow) C_UnsignedPublicKeyCredential(constructed, name, rpIdentity, bytes,
                                                               vendorPrivateData);
      break;
    }
    default:
      return RejectObjectType(result, "E_CredentialType", 0);
  }
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlcredential", __LINE__);
}
