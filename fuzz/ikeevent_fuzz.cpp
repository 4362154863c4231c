// IKE events over arbitrary bytes, as a client reads the reply of GetNextEvent and the service
// reads an answer posted back. An event that reads must marshal to the bytes it was read from,
// except that flag bytes and boolean bytes other than 0 and 1 are written back as 1.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "marshal_back.h"
#include "mlib/bytearraystream.h"
#include "q2ike/util/ikeevent.h"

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

  const auto read = [](StatusCode& readStatus, TRefPointer<C_IKEEvent>& rpRead, ByteArrayInputStream& from) {
    C_IKEEvent::Unmarshal(readStatus, rpRead, from);
  };
  if (kvfuzz::CheckMarshalsBack(*rpEvent, read) != in.GetPosition()) std::abort();
  return 0;
}
