#include "q2ike/util/sarule.h"

#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {

const NamedObjectSubKind kSARuleSubKinds[] = {
    {SA_RULE_IKE, CreateFromStream<C_IKESARule>},
    {SA_RULE_IPSEC, CreateFromStream<C_IPSecSARule>},
};

}  // namespace

const NamedObjectKind kSARuleKind = {NAMED_OBJECT_SA_RULE,   "Unmarshal SA Rule Types dont match %d!=%d",
                                     "Unsupported Rule Type %d", "q2ike/util/sarule",
                                     kSARuleSubKinds,        2};

C_SARule::C_SARule(StatusCode& result, const TConstString& objectName, std::uint32_t saRuleType,
                   std::uint32_t limitNegotiation, const MStringList& saConditionList,
                   const MStringList& saActionList, std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_SA_RULE, objectName, vendorPrivateData),
      m_saRuleType(saRuleType),
      m_limitNegotiation(limitNegotiation) {
  CopyNameList(result, m_saConditionList, saConditionList);
  CopyNameList(result, m_saActionList, saActionList);
}

C_SARule::C_SARule(StatusCode& result, InputStream& in, std::uint32_t saRuleType)
    : C_NamedObject(result, NAMED_OBJECT_SA_RULE, in), m_saRuleType(saRuleType) {
  FieldReader(in, result).U8(m_limitNegotiation).NameList(m_saConditionList).NameList(m_saActionList);
}

void C_SARule::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, m_saRuleType);
  FieldWriter(out, result).U8(m_limitNegotiation).NameList(m_saConditionList).NameList(m_saActionList);
}

void C_SARule::Unmarshal(StatusCode& result, TRefPointer<C_SARule>& object, InputStream& in, bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kSARuleKind);
}

C_IKESARule::C_IKESARule(StatusCode& result, const TConstString& objectName, std::uint32_t limitNegotiation,
                         const MStringList& saConditionList, const MStringList& saActionList,
                         const TConstString& identityContexts, std::uint32_t vendorPrivateData)
    : C_SARule(result, objectName, SA_RULE_IKE, limitNegotiation, saConditionList, saActionList,
               vendorPrivateData) {
  if (result >= 0) result = m_identityContexts.Assign(identityContexts);
}

C_IKESARule::C_IKESARule(StatusCode& result, InputStream& in) : C_SARule(result, in, SA_RULE_IKE) {
  FieldReader(in, result).Text(m_identityContexts);
}

void C_IKESARule::Marshal(StatusCode& result, OutputStream& out) const {
  C_SARule::Marshal(result, out);
  FieldWriter(out, result).Text(m_identityContexts);
}

C_IPSecSARule::C_IPSecSARule(StatusCode& result, const TConstString& objectName, std::uint32_t limitNegotiation,
                             const MStringList& saConditionList, const MStringList& saActionList,
                             std::uint32_t vendorPrivateData)
    : C_SARule(result, objectName, SA_RULE_IPSEC, limitNegotiation, saConditionList, saActionList,
               vendorPrivateData) {}

C_IPSecSARule::C_IPSecSARule(StatusCode& result, InputStream& in) : C_SARule(result, in, SA_RULE_IPSEC) {}
