#include "mlib/log.h"
#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/sarule.h"

namespace {

void ImportRule(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element, bool ike) {
  TDynamicString name;
  std::uint32_t vendorPrivateData = 0;
  std::int32_t limitNegotiation = 0;
  MStringList conditions;
  MStringList actions;
  TDynamicString identityContexts;
  result = MSUCCESS;
  XMLFieldReader fields(element, result);
  fields.RequiredAttribute("ObjectName", name)
      .U32("VendorPrivateData", vendorPrivateData, 0)
      .Enumeration("LimitNegotiation", limitNegotiation, LimitNegotiationFromName, -1)
      .NameList("SAConditionList", "SACondition", conditions)
      .NameList("SAActionList", "SAAction", actions);
  if (ike) fields.Text("IdentityContexts", identityContexts, "");
  if (!fields.Ok()) return;

  StatusCode constructed = MSUCCESS;
  const auto limit = static_cast<std::uint32_t>(limitNegotiation);
  C_SARule* rpObj = ike ? static_cast<C_SARule*>(new (std::nothrow) C_IKESARule(
                              constructed, name, limit, conditions, actions, identityContexts, vendorPrivateData))
                        : new (std::nothrow) C_IPSecSARule(constructed, name, limit, conditions, actions,
                                                            vendorPrivateData);
  HandOver(result, rpObject, rpObj, constructed, "q2ike/tools/xml/xmlsarule", __LINE__);
}

}  // namespace

void ImportIKESARuleXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  ImportRule(result, rpObject, element, true);
}

void ImportIPSecSARuleXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  ImportRule(result, rpObject, element, false);
}

void ImportSARuleXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  std::int32_t ruleType = 0;
  result = ReadObjectType(element, SARuleTypeFromName, ruleType);
  if (result < 0) return;
  switch (ruleType) {
    case SA_RULE_IKE: return ImportIKESARuleXML(result, rpObject, element);
    case SA_RULE_IPSEC: return ImportIPSecSARuleXML(result, rpObject, element);
    default: return RejectObjectType(result, "E_SARuleType", ruleType);
  }
}
