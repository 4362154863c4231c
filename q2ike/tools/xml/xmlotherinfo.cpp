#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/otherinfo.h"

void ImportOtherInfoXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  std::int32_t kind = 0;
  result = ReadObjectType(element, OtherInfoTypeFromName, kind);
  if (result < 0) return;
  if (kind != OTHER_INFO_OTHER_INFO) return RejectObjectType(result, "E_OtherInfoType", kind);

  TDynamicString name;
  DynamicByteArray info;
  std::uint32_t vendorPrivateData = 0;
  XMLFieldReader fields(element, result);
  fields.RequiredAttribute("ObjectName", name);
  if (fields.Ok()) result = element.GetChildByteArray("Info", info);
  fields.U32("VendorPrivateData", vendorPrivateData, 0);
  if (!fields.Ok()) return;
  StatusCode constructed = MSUCCESS;
  auto* rpObj = new (std::nothrow) C_OtherInfo(constructed, name, info, vendorPrivateData);
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlotherinfo", __LINE__);
}
