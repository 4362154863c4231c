#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/policygroup.h"

void ImportIPSecPolicyGroupXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  MStringList ikeRules;
  MStringList ipsecRules;
  TDynamicString name;
  std::uint32_t vendorPrivateData = 0;
  result = MSUCCESS;
  XMLFieldReader(element, result)
      .NameList("IKE_SARule_List", "IKE_SARule", ikeRules)
      .NameList("IPSec_SARule_List", "IPSec_SARule", ipsecRules)
      .RequiredAttribute("ObjectName", name)
      .U32("VendorPrivateData", vendorPrivateData, 0);
  if (result < 0) return;
  StatusCode constructed = MSUCCESS;
  auto* rpObj = new (std::nothrow) C_IPSecPolicyGroup(constructed, name, ikeRules, ipsecRules, vendorPrivateData);
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlpolicygroup", __LINE__);
}
