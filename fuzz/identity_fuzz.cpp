// C_Identity::Unmarshal over arbitrary bytes, as the negotiation engine reads an identification
// payload and the RPC and the store read a nested identity. The first byte picks the form: 0 the
// marshalled form, any other value the payload form with that many value bytes. An identity that
// reads must write both forms in bytes that read back and write the same again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mlib/bytearraystream.h"
#include "q2ike/util/identity.h"

namespace {

bool Same(const ConstByteArray& a, const ConstByteArray& b) {
  return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

// Writes the identity in one form, reads it back and checks the second writing is the same.
void RoundTrip(const C_Identity& identity, bool idPayload) {
  StatusCode status = 0;
  ExpandingByteArrayOutputStream first;
  if (idPayload)
    identity.MarshalIDPayload(status, first);
  else
    identity.Marshal(status, first);
  if (status < 0) std::abort();
  ConstByteArray firstBytes = first.GetByteArray();

  std::uint32_t length = 0;
  if (idPayload && identity.IdentityType() >= IDENTITY_DER_ASN1_DN) {
    length = firstBytes.Size() - 4;
    if (length == 0) return;  // an empty value has no payload-form length
  }
  ByteArrayInputStream in(firstBytes);
  TRefPointer<C_Identity> rpAgain;
  C_Identity::Unmarshal(status, rpAgain, in, length);
  if (status < 0 || !rpAgain || in.GetPosition() != firstBytes.Size()) std::abort();
  ExpandingByteArrayOutputStream second;
  if (idPayload)
    rpAgain->MarshalIDPayload(status, second);
  else
    rpAgain->Marshal(status, second);
  if (status < 0 || !Same(second.GetByteArray(), firstBytes)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteArrayInputStream in(ConstByteArray(data + 1, static_cast<uint32_t>(size - 1)));
  StatusCode status = 0;
  TRefPointer<C_Identity> rpIdentity;
  C_Identity::Unmarshal(status, rpIdentity, in, data[0]);
  if (status < 0) {
    if (rpIdentity) std::abort();  // a failed read hands nothing out
    return 0;
  }
  if (!rpIdentity) std::abort();
  RoundTrip(*rpIdentity, false);
  RoundTrip(*rpIdentity, true);
  return 0;
}
