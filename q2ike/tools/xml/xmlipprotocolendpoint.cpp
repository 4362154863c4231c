#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/ipprotocolendpoint.h"

// The element has no ObjectType and no ThirdPort: an imported endpoint uses 4502.
void ImportIPProtocolEndpointXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  TDynamicString name;
  MStringList policyGroups;
  MStringList identities;
  std::uint32_t ikePort = 0, ikeNATTPort = 0, vendorPrivateData = 0;
  result = MSUCCESS;
  XMLFieldReader(element, result)
      .RequiredAttribute("ObjectName", name)
      .NameList("IPSecPolicyGroupList", "IPSecPolicyGroup", policyGroups)
      .NameList("IKE_IdentityList", "IKE_Identity", identities)
      .U16("IKEPort", ikePort, kDefaultIKEPort)
      .U16("IKENATTPort", ikeNATTPort, kDefaultIKENATTPort)
      .U32("VendorPrivateData", vendorPrivateData, 0);
  if (result < 0) return;
  StatusCode constructed = MSUCCESS;
  auto* rpObj = new (std::nothrow)
      C_IPProtocolEndpoint(constructed, name, static_cast<std::uint16_t>(ikePort),
                           static_cast<std::uint16_t>(ikeNATTPort), kDefaultThirdPort, policyGroups, identities,
                           vendorPrivateData);
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlipprotocolendpoint", __LINE__);
}
