#include <new>

#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlidentity.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/ikeidentity.h"

// The identity first; the imported identity is released on every failure with its holder.
void ImportIKEIdentityXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  TRefPointer<C_Identity> rpIdentity;
  ImportXML(result, rpIdentity, element.FindChild("Identity"));
  if (result < 0) return;

  TDynamicString name;
  TDynamicString contexts;
  std::uint32_t vendorPrivateData = 0;
  MStringList credentials;
  XMLFieldReader(element, result)
      .RequiredAttribute("ObjectName", name)
      .Text("IKEIdentityContexts", contexts, "")
      .U32("VendorPrivateData", vendorPrivateData, 0)
      .NameList("CredentialList", "Credential", credentials);
  if (result < 0) return;

  StatusCode constructed = MSUCCESS;
  auto* rpObj = new (std::nothrow) C_IKEIdentity(constructed, name, rpIdentity, contexts, credentials,
                                                 vendorPrivateData);
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlikeidentity", __LINE__);
}
