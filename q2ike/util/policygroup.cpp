#include "q2ike/util/policygroup.h"

#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {
const NamedObjectSubKind kIPSecPolicyGroupSubKinds[] = {{kIPSecPolicyGroupType, CreateFromStream<C_IPSecPolicyGroup>}};
}  // namespace

const NamedObjectKind kIPSecPolicyGroupKind = {NAMED_OBJECT_IPSEC_POLICY_GROUP,
                                               "Unmarshal IPSec Policy Group Types dont match %d!=%d",
                                               "Unsupported IPSec Policy Group Type %d",
                                               "q2ike/util/policygroup",
                                               kIPSecPolicyGroupSubKinds,
                                               1};

C_IPSecPolicyGroup::C_IPSecPolicyGroup(StatusCode& result, const TConstString& objectName,
                                       const MStringList& ikeSARuleList, const MStringList& ipsecSARuleList,
                                       std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_IPSEC_POLICY_GROUP, objectName, vendorPrivateData) {
  CopyNameList(result, m_ikeSARuleList, ikeSARuleList);
  CopyNameList(result, m_ipsecSARuleList, ipsecSARuleList);
}

C_IPSecPolicyGroup::C_IPSecPolicyGroup(StatusCode& result, InputStream& in)
    : C_NamedObject(result, NAMED_OBJECT_IPSEC_POLICY_GROUP, in) {
  FieldReader(in, result).NameList(m_ikeSARuleList).NameList(m_ipsecSARuleList);
}

void C_IPSecPolicyGroup::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, kIPSecPolicyGroupType);
  FieldWriter(out, result).NameList(m_ikeSARuleList).NameList(m_ipsecSARuleList);
}

void C_IPSecPolicyGroup::Unmarshal(StatusCode& result, TRefPointer<C_IPSecPolicyGroup>& object, InputStream& in,
                                   bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kIPSecPolicyGroupKind);
}
