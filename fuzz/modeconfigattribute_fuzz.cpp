// Mode-config attributes from outside input in both forms: an attribute payload as a gateway sends
// it, walked as the negotiation engine walks it, and the marshalled form inside IKE events. An
// attribute that reads must write back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mlib/bytearraystream.h"
#include "q2ike/util/modeconfigattribute.h"

namespace {

void Same(const ByteArray& written, const uint8_t* data, uint32_t size) {
  if (written.Size() != size || (size > 0 && std::memcmp(written.Data(), data, size) != 0)) std::abort();
}

void WalkPayload(const uint8_t* data, uint32_t size) {
  uint32_t offset = 0;
  while (offset < size) {
    StatusCode status = 0;
    TRefPointer<C_ModeConfigAttribute> rpAttribute;
    C_ModeConfigAttribute::CreateFromPayload(status, rpAttribute, ConstByteArray(data + offset, size - offset));
    if (status < 0) {
      if (rpAttribute) std::abort();
      return;
    }
    const uint32_t length = rpAttribute->GetPayloadLength();
    if (length < 4 || length > size - offset) std::abort();
    // A basic type read from a payload never has its top bit, so the attribute writes back as read.
    DynamicByteArray payload;
    rpAttribute->AppendToPayload(status, payload);
    if (status < 0) std::abort();
    Same(payload, data + offset, length);
    offset += length;
  }
}

void ReadMarshalled(const uint8_t* data, uint32_t size) {
  ByteArrayInputStream in(ConstByteArray(data, size));
  StatusCode status = 0;
  TRefPointer<C_ModeConfigAttribute> rpAttribute;
  C_ModeConfigAttribute::Unmarshal(status, rpAttribute, in);
  if (status < 0) {
    if (rpAttribute) std::abort();
    return;
  }
  ExpandingByteArrayOutputStream out;
  rpAttribute->Marshal(status, out);
  if (status < 0) std::abort();
  Same(out.GetByteArray(), data, in.GetPosition());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto count = static_cast<uint32_t>(size);
  WalkPayload(data, count);
  ReadMarshalled(data, count);
  return 0;
}
