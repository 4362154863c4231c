// The read-back step of the fuzz targets whose parser has a marshaller: what read must marshal to
// bytes that read back in full and marshal the same again. Any fault aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mlib/bytearraystream.h"

namespace kvfuzz {

template <class Object>
bool MarshalTo(const Object& object, ExpandingByteArrayOutputStream& out) {
  StatusCode status = 0;
  object.Marshal(status, out);
  return status >= 0;
}

// Marshals the object, reads the bytes back with read(status, result, stream) and marshals that
// again. The second read must stop `unread` bytes short of the end (bytes written but never read).
// Gives the length of the marshalled form.
template <class Object, class Read>
uint32_t CheckMarshalsBack(const Object& object, Read read, uint32_t unread = 0) {
  ExpandingByteArrayOutputStream first;
  if (!MarshalTo(object, first)) std::abort();
  ConstByteArray firstBytes = first.GetByteArray();
  ByteArrayInputStream again(firstBytes);
  StatusCode status = 0;
  TRefPointer<Object> rpAgain;
  read(status, rpAgain, again);
  if (status < 0 || !rpAgain || again.GetPosition() + unread != firstBytes.Size()) std::abort();
  ExpandingByteArrayOutputStream second;
  if (!MarshalTo(*rpAgain, second)) std::abort();
  ConstByteArray secondBytes = second.GetByteArray();
  if (secondBytes.Size() != firstBytes.Size() ||
      std::memcmp(secondBytes.Data(), firstBytes.Data(), firstBytes.Size()) != 0) {
    std::abort();
  }
  return firstBytes.Size();
}

}  // namespace kvfuzz
