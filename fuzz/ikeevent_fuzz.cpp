// IKE events over arbitrary bytes, as a client reads the reply of GetNextEvent and the service
// reads an answer posted back. An event that reads must marshal to the bytes it was read from,
// except that flag bytes and boolean bytes other than 0 and 1 are written back as 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mlib/bytearraystream.h"
#include "q2ike/util/ikeevent.h"

namespace {

bool MarshalTo(const C_IKEEvent& event, ExpandingByteArrayOutputStream& out) {
  StatusCode status = 0;
  event.Marshal(status, out);
  return status >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteArrayInputStream in(ConstByteArray(data, static_cast<uint32_t>(size)));
  StatusCode status = 0;
  TRefPointer<C_IKEEvent> rpEvent;
  C_IKEEvent::Unmarshal(status, rpEvent, in);
  if (status < 0) {
    if (rpEvent) std::abort();
    return 0;
  }
  if (!rpEvent) std::abort();

  ExpandingByteArrayOutputStream first;
  if (!MarshalTo(*rpEvent, first)) std::abort();
  ConstByteArray firstBytes = first.GetByteArray();
  if (firstBytes.Size() != in.GetPosition()) std::abort();
  ByteArrayInputStream again(firstBytes);
  TRefPointer<C_IKEEvent> rpAgain;
  C_IKEEvent::Unmarshal(status, rpAgain, again);
  if (status < 0 || !rpAgain || again.GetPosition() != firstBytes.Size()) std::abort();
  ExpandingByteArrayOutputStream second;
  if (!MarshalTo(*rpAgain, second)) std::abort();
  ConstByteArray secondBytes = second.GetByteArray();
  if (secondBytes.Size() != firstBytes.Size() ||
      std::memcmp(secondBytes.Data(), firstBytes.Data(), firstBytes.Size()) != 0) {
    std::abort();
  }
  return 0;
}
