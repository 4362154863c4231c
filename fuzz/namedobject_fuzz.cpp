// UnmarshalNamedObject over arbitrary records, as the IKE service reads an insert call or a stored
// record. A record that reads must marshal to bytes that read back and marshal the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mlib/bytearraystream.h"
#include "q2ike/util/namedobject.h"

namespace {

bool MarshalTo(const C_NamedObject& object, ExpandingByteArrayOutputStream& out) {
  StatusCode status = 0;
  object.Marshal(status, out);
  return status >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteArrayInputStream in(ConstByteArray(data, static_cast<uint32_t>(size)));
  StatusCode status = 0;
  TRefPointer<C_NamedObject> rpObject;
  UnmarshalNamedObject(status, rpObject, in);
  if (status < 0) {
    if (rpObject) std::abort();  // a failed read hands nothing out
    return 0;
  }
  if (!rpObject) std::abort();

  ExpandingByteArrayOutputStream first;
  if (!MarshalTo(*rpObject, first)) std::abort();
  ConstByteArray firstBytes = first.GetByteArray();
  ByteArrayInputStream again(firstBytes);
  TRefPointer<C_NamedObject> rpAgain;
  UnmarshalNamedObject(status, rpAgain, again);
  // An endpoint's last word (ThirdPort) is written but never read.
  const uint32_t unread = rpObject->Type() == NAMED_OBJECT_IP_PROTOCOL_ENDPOINT ? 2 : 0;
  if (status < 0 || !rpAgain || again.GetPosition() + unread != firstBytes.Size()) std::abort();
  ExpandingByteArrayOutputStream second;
  if (!MarshalTo(*rpAgain, second)) std::abort();
  ConstByteArray secondBytes = second.GetByteArray();
  if (secondBytes.Size() != firstBytes.Size() ||
      std::memcmp(secondBytes.Data(), firstBytes.Data(), firstBytes.Size()) != 0) {
    std::abort();
  }
  return 0;
}
