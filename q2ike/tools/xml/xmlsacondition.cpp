#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/sacondition.h"

void ImportSAConditionXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  std::int32_t direction = 0;
  MStringList filterEntries;
  MStringList acceptCredentialsFrom;
  TDynamicString name;
  std::uint32_t vendorPrivateData = 0;
  result = MSUCCESS;
  XMLFieldReader(element, result)
      .Enumeration("SAConditionDirection", direction, SAConditionDirectionFromName, 0)
      .NameList("SAFilterEntryList", "SAFilterEntry", filterEntries)
      .NameList("AcceptCredentialsFromList", "AcceptCredentialsFrom", acceptCredentialsFrom)
      .RequiredAttribute("ObjectName", name)
      .U32("VendorPrivateData", vendorPrivateData, 0);
  if (result < 0) return;
  StatusCode constructed = MSUCCESS;
  auto* rpObj = new (std::nothrow) C_SACondition(constructed, name, static_cast<std::uint32_t>(direction),
                                                 filterEntries, acceptCredentialsFrom, vendorPrivateData);
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlsacondition", __LINE__);
}
