// Other info: a named byte string, a configuration value that the client and the IKE service keep
// in the policy store under a slash-separated name. The bytes are not interpreted here.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "q2ike/util/namedobject.h"

class C_OtherInfo : public C_NamedObject {
 public:
  C_OtherInfo(StatusCode& result, const TConstString& objectName, const ByteArray& info,
              std::uint32_t vendorPrivateData);
  C_OtherInfo(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_OtherInfo>& object, InputStream& in, bool checkType);

  std::uint32_t OtherInfoType() const { return OTHER_INFO_OTHER_INFO; }
  const DynamicByteArray& Info() const { return m_info; }

 private:
  DynamicByteArray m_info;
};
