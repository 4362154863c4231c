// UnmarshalNamedObject over arbitrary records, as the IKE service reads an insert call or a stored
// record. A record that reads must marshal to bytes that read back and marshal the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "marshal_back.h"
#include "mlib/bytearraystream.h"
#include "q2ike/util/namedobject.h"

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

  const auto read = [](StatusCode& readStatus, TRefPointer<C_NamedObject>& rpRead, ByteArrayInputStream& from) {
    UnmarshalNamedObject(readStatus, rpRead, from);
  };
  // An endpoint's last word (ThirdPort) is written but never read.
  const uint32_t unread = rpObject->Type() == NAMED_OBJECT_IP_PROTOCOL_ENDPOINT ? 2 : 0;
  kvfuzz::CheckMarshalsBack(*rpObject, read, unread);
  return 0;
}
