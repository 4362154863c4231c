#include "q2ike/util/otherinfo.h"

#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {
const NamedObjectSubKind kOtherInfoSubKinds[] = {
    {OTHER_INFO_OTHER_INFO, CreateFromStream<C_OtherInfo>},
};
}  // namespace

const NamedObjectKind kOtherInfoKind = {NAMED_OBJECT_OTHER_INFO,  "Unmarshal OtherInfo Types don't match %d!=%d",
                                        "Unsupported OtherInfo Type %d", "q2ike/util/otherinfo",
                                        kOtherInfoSubKinds,       1};

C_OtherInfo::C_OtherInfo(StatusCode& result, const TConstString& objectName, const ByteArray& info,
                         std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_OTHER_INFO, objectName, vendorPrivateData) {
  if (result >= 0) result = m_info.Assign(info, true);
}

C_OtherInfo::C_OtherInfo(StatusCode& result, InputStream& in) : C_NamedObject(result, NAMED_OBJECT_OTHER_INFO, in) {
  FieldReader(in, result).Bytes(m_info);
}

void C_OtherInfo::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, OtherInfoType());
  FieldWriter(out, result).Bytes(m_info);
}

void C_OtherInfo::Unmarshal(StatusCode& result, TRefPointer<C_OtherInfo>& object, InputStream& in, bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kOtherInfoKind);
}
