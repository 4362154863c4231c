// Received ISAKMP datagrams as the engine reads them before any session sees them: the header
// checks, the payload chain, the lookup by type, the unpadded size of a decrypted message and the
// attribute payloads of mode config and XAUTH. Every payload view must lie inside the datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mcrypto/cryptolib.h"
#include "q2ike/engine/isakmpmessage.h"
#include "q2ike/engine/messagecipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = mCrypto::CryptoLib::Initialize() >= 0;
  (void)started;
  const ConstByteArray datagram(data, static_cast<uint32_t>(size));
  (void)CheckISAKMPHeader(datagram);

  std::uint32_t unpadded = 0;
  if (DetermineUnpaddedSize(datagram, unpadded) >= 0 && (unpadded < 28 || unpadded > size)) std::abort();

  StatusCode status = MSUCCESS;
  C_ReceivedMessage message(status, datagram);
  if (message.ParsePayloads() < 0) return 0;
  const TVector<C_PayloadEntry>& payloads = message.Payloads();
  for (std::uint32_t i = 0; i < payloads.Count(); ++i) {
    const ConstByteArray& payload = payloads[i].payload;
    if (payload.Size() < 4 || payload.Data() < data || payload.Data() + payload.Size() > data + size) std::abort();
    ConstByteArray found;
    if (message.FindPayload(payloads[i].type, found) < 0) std::abort();
    if (payloads[i].type == NEXT_PAYLOAD_ATTRIBUTE) {
      C_AttributePayload attributes(status, payload);
      (void)attributes;
    }
  }
  return 0;
}
