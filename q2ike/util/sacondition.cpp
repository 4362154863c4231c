#include "q2ike/util/sacondition.h"

#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {
const NamedObjectSubKind kSAConditionSubKinds[] = {{kSAConditionType, CreateFromStream<C_SACondition>}};
}  // namespace

const NamedObjectKind kSAConditionKind = {NAMED_OBJECT_SA_CONDITION,
                                          "Unmarshal SA Condition Types dont match %d!=%d",
                                          "Unsupported Condition Type %d",
                                          "q2ike/util/sacondition",
                                          kSAConditionSubKinds,
                                          1};

C_SACondition::C_SACondition(StatusCode& result, const TConstString& objectName, std::uint32_t saConditionDirection,
                             const MStringList& saFilterEntryList, const MStringList& acceptCredentialsFromList,
                             std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_SA_CONDITION, objectName, vendorPrivateData),
      m_saConditionDirection(saConditionDirection) {
  CopyNameList(result, m_saFilterEntryList, saFilterEntryList);
  CopyNameList(result, m_acceptCredentialsFromList, acceptCredentialsFromList);
}

C_SACondition::C_SACondition(StatusCode& result, InputStream& in)
    : C_NamedObject(result, NAMED_OBJECT_SA_CONDITION, in) {
  // The direction is kept as read; only the XML import checks its range.
  FieldReader(in, result).U8(m_saConditionDirection).NameList(m_saFilterEntryList).NameList(m_acceptCredentialsFromList);
}

void C_SACondition::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, kSAConditionType);
  FieldWriter(out, result).U8(m_saConditionDirection).NameList(m_saFilterEntryList).NameList(m_acceptCredentialsFromList);
}

void C_SACondition::Unmarshal(StatusCode& result, TRefPointer<C_SACondition>& object, InputStream& in,
                              bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kSAConditionKind);
}
