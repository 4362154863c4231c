/*
 * Converts IKE phase 1 payloads between wire bytes and values, and computes and compares the keyed
 * hash that authenticates the exchange. The functions keep no state of their own: results go to
 * references supplied by the caller, and failures come back as a StatusCode. The readers check
 * sizes before they use the contents. The Decrypt functions first run DecryptPayload into the
 * caller's buffer and then check or parse the plaintext. In the other direction a body is built
 * first, and AppendPayload then adds it to the message.
 */
#include "q2ike/engine/phase1/phase1payloads.h"

#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/bytearraystream.h"
#include "mlib/log.h"

bool IsSupportedCertificateType(std::uint32_t type) {
  return type == std::uint32_t{CERT_ENCODING_PKCS7} || type == std::uint32_t{CERT_ENCODING_X509_SIGNATURE} ||
         type == std::uint32_t{CERT_ENCODING_X509_KEY_EXCHANGE};
}

StatusCode ParseIDPayload(const ByteArray& view, TRefPointer<C_Identity>& rpIdentity, bool hasGenericHeader) {
  // Cleared first, so a failure never leaves the caller with an identity from an earlier call.
  rpIdentity.Reset();
  // A view without the generic header may be shorter by exactly that header, so both forms demand
  // the same minimum body.
  const std::uint32_t minimum = hasGenericHeader ? kIDPayloadMinimum : kIDPayloadMinimum - kPayloadHeaderSize;
  if (view.Size() < minimum) {
    LogError(GetGlobalLog(), 0, "Size of ID payload is invalid %d minimum=%d", static_cast<int>(view.Size()),
             static_cast<int>(minimum));
    return MERR_MALFORMED;
  }
  const std::uint32_t offset = hasGenericHeader ? kPayloadHeaderSize : 0;
  // A 12-byte payload with its header gives an 8-byte body, of which Unmarshal is told that 4
  // bytes are identification data.
  ConstByteArray body(view.Data() + offset, view.Size() - offset);
  ByteArrayInputStream in(body);
  StatusCode status = MSUCCESS;
  // The identification data: what follows type, protocol and port.
  C_Identity::Unmarshal(status, rpIdentity, in, body.Size() - 4);
  if (status < 0) {
    rpIdentity.Reset();
    // Memory shortage keeps its own code; other parse failures are put down to the peer's bytes
    // and reported as malformed.
    return status == MERR_NO_MEMORY ? status : StatusCode(MERR_MALFORMED);
  }
  return MSUCCESS;
}

StatusCode BuildIDBody(const C_Identity& identity, DynamicByteArray& body) {
  body.SetSize(0, false);
  // The 16-bit payload length bounds the body.
  ExpandingByteArrayOutputStream out(body, 0xFFFF - kPayloadHeaderSize);
  StatusCode status = MSUCCESS;
  identity.MarshalIDPayload(status, out);
  if (status < 0) {
    LogError(GetGlobalLog(), 0, "ID payload of identity type %d cannot be written (%d)",
             static_cast<int>(identity.IdentityType()), static_cast<int>(status));
    // The stream stops at 65535 - 4 = 65531 bytes, so a failure other than memory shortage is
    // reported as too large.
    return status == MERR_NO_MEMORY ? status : StatusCode(MERR_TOO_LARGE);
  }
  return MSUCCESS;
}

StatusCode AppendIDPayload(std::uint8_t nextPayload, const C_Identity& identity, DynamicByteArray& message) {
  DynamicByteArray body;
  StatusCode status = BuildIDBody(identity, body);
  if (status < 0) return status;
  return AppendPayload(nextPayload, body, message);
}

// The array reference fixes the buffer at kNonceBufferSize bytes, which is what makes the first
// check a bound for the copy. Both checks come before any write, so a refused nonce leaves buffer
// and length as they were.
StatusCode ReadNonce(const ByteArray& body, std::uint8_t (&nonce)[kNonceBufferSize], std::uint32_t& length) {
  if (body.Size() > kNonceBufferSize) {
    LogInfo(GetGlobalLog(), 0, "Nonce array too large. nonceDataArray.Size()=%d. m_Nr size=%d.",
            static_cast<int>(body.Size()), static_cast<int>(kNonceBufferSize));
    return MERR_MALFORMED;
  }
  // RFC 2409 section 5: a nonce is 8 to 256 bytes.
  if (body.Size() < kNonceMinimumSize) {
    LogInfo(GetGlobalLog(), 0, "Nonce array too small. nonceDataArray.Size()=%d. minimum size=%d.",
            static_cast<int>(body.Size()), static_cast<int>(kNonceMinimumSize));
    return MERR_MALFORMED;
  }
  // Bytes past the new length are not cleared: a 20-byte nonce replaces only the first 20, so
  // users must go by length.
  std::memcpy(nonce, body.Data(), body.Size());
  length = body.Size();
  return MSUCCESS;
}

StatusCode ReadCertPayload(const ByteArray& payload, std::uint32_t& encoding, ConstByteArray& certificate) {
  // One byte after the header is enough for the encoding, so an empty certificate passes this
  // check.
  if (payload.Size() < kPayloadHeaderSize + 1) {
    LogError(GetGlobalLog(), 0, "Size of CERT payload is invalid %d minimum=%d", static_cast<int>(payload.Size()),
             static_cast<int>(kPayloadHeaderSize + 1));
    return MERR_MALFORMED;
  }
  // In a 105-byte payload the encoding is byte 4 and the certificate is the 100 bytes from offset
  // 5.
  encoding = payload.Data()[4];
  certificate = ConstByteArray(payload.Data() + 5, payload.Size() - 5);
  return MSUCCESS;
}

// A request for an unsupported type is not an error: it returns MSUCCESS with requested false and
// type untouched. Callers must test requested, not just the status.
StatusCode ReadCertRequestPayload(const ByteArray& payload, std::uint32_t& type, bool& requested) {
  requested = false;
  if (payload.Size() < kPayloadHeaderSize + 1) {
    LogError(GetGlobalLog(), 0, "Size of CR payload is invalid %d minimum=%d", static_cast<int>(payload.Size()),
             static_cast<int>(kPayloadHeaderSize + 1));
    return MERR_MALFORMED;
  }
  const std::uint32_t asked = payload.Data()[4];
  if (!IsSupportedCertificateType(asked)) {
    LogWarning(GetGlobalLog(), 0, "Peer requests Cert of type %d. We do not support that cert type.",
               static_cast<int>(asked));
    return MSUCCESS;
  }
  type = asked;
  requested = true;
  return MSUCCESS;
}

StatusCode DecryptKEPayload(C_SessionCipher& cipher, const ByteArray& payload, DynamicByteArray& decrypted,
                            ConstByteArray& value) {
  StatusCode status = DecryptPayload(cipher, decrypted, payload);
  if (status < 0) return status;
  // The value starts inside decrypted, which belongs to the caller; keep that buffer unchanged
  // while the value is in use.
  value = ConstByteArray(decrypted.Data() + kPayloadHeaderSize, decrypted.Size() - kPayloadHeaderSize);
  // Only public values of 768, 1024 or 1536 bits are accepted, counted without the generic header.
  if (value.Size() != 96 && value.Size() != 128 && value.Size() != 192) {
    LogError(GetGlobalLog(), 0, "Size of decrypted KE payload is invalid %d", static_cast<int>(value.Size()));
    return MERR_MALFORMED;
  }
  return MSUCCESS;
}

StatusCode DecryptCertPayload(C_SessionCipher& cipher, const ByteArray& payload, DynamicByteArray& decrypted,
                              std::uint32_t& encoding, ConstByteArray& certificate) {
  StatusCode status = DecryptPayload(cipher, decrypted, payload);
  if (status < 0) return status;
  return ReadCertPayload(decrypted, encoding, certificate);
}

StatusCode DecryptIDPayload(C_SessionCipher& cipher, const ByteArray& payload, DynamicByteArray& decrypted,
                            TRefPointer<C_Identity>& rpIdentity) {
  StatusCode status = DecryptPayload(cipher, decrypted, payload);
  if (status < 0) return status;
  // The plaintext still begins with a generic header, so the parser is told to skip it.
  return ParseIDPayload(decrypted, rpIdentity, true);
}

StatusCode ReadDecryptedNonce(const ByteArray& nonce, std::uint8_t (&buffer)[kNonceBufferSize], std::uint32_t& length) {
  // ReadNonce repeats this check; making it here first logs an oversized decrypted nonce as an
  // error. The lower bound is left to ReadNonce.
  if (nonce.Size() > kNonceBufferSize) {
    LogError(GetGlobalLog(), 0, "Nonce size invalid. decryptedNonceArray.Size()=%d. m_Nr size=%d.",
             static_cast<int>(nonce.Size()), static_cast<int>(kNonceBufferSize));
    return MERR_MALFORMED;
  }
  return ReadNonce(nonce, buffer, length);
}

StatusCode ReadSignaturePayload(const C_ReceivedMessage& message, ConstByteArray& signature) {
  ConstByteArray payload;
  StatusCode status = message.FindPayload(NEXT_PAYLOAD_SIG, payload);
  if (status < 0) return status;
  signature = PayloadBody(payload);
  return MSUCCESS;
}

// Writes the layout that ReadCertPayload reads: the encoding byte, then the certificate.
StatusCode BuildCertBody(std::uint8_t encoding, const ByteArray& certificate, DynamicByteArray& body) {
  StatusCode status = body.SetSize(0, false);
  if (status < 0) return status;
  status = body.AppendByte(encoding);
  if (status < 0) return status;
  return body.Append(certificate);
}

StatusCode AppendCertPayload(std::uint8_t nextPayload, std::uint8_t encoding, const ByteArray& certificate,
                             DynamicByteArray& message) {
  DynamicByteArray body;
  StatusCode status = BuildCertBody(encoding, certificate, body);
  if (status < 0) return status;
  return AppendPayload(nextPayload, body, message);
}

StatusCode AppendCertRequestPayload(std::uint8_t nextPayload, std::uint8_t type, DynamicByteArray& message) {
  // The body is the single type byte, with no authority name after it.
  return AppendPayload(nextPayload, ConstByteArray(&type, 1), message);
}

// The prf runs over the pieces in the order given, so the caller decides between HASH_I and HASH_R
// by how it orders public values and cookies.
StatusCode ComputePhase1Hash(const mCrypto::HMACKeySetup& skeyid, const ByteArray& first, const ByteArray& second,
                             const std::uint8_t* cookie1, const std::uint8_t* cookie2, const ByteArray& saib,
                             const ByteArray& idBody, std::uint8_t (&digest)[20], std::uint32_t& digestSize) {
  TAutoPointer<mCrypto::HashEngine> apPrf;
  StatusCode status = skeyid.CreateEngine(apPrf);
  if (status < 0) return status;
  if (apPrf.Get() == nullptr) return MERR_NO_MEMORY;
  const ConstByteArray pieces[] = {first, second, ConstByteArray(cookie1, 8), ConstByteArray(cookie2, 8), saib, idBody};
  for (const ConstByteArray& piece : pieces) {
    // An empty piece adds nothing to the concatenated prf input, so skipping it leaves the hash
    // unchanged.
    if (piece.Size() == 0) continue;
    status = apPrf->Write(piece);
    if (status < 0) return status;
  }
  status = apPrf->Complete();
  if (status < 0) return status;
  const ByteArray& result = apPrf->GetDigest();
  // Guards the copy into the 20-byte array. A 16-byte digest fits and leaves the last 4 bytes
  // unset, so digestSize must be honoured.
  if (result.Size() > sizeof digest) return MERR_TOO_LARGE;
  std::memcpy(digest, result.Data(), result.Size());
  digestSize = result.Size();
  return MSUCCESS;
}

// The received hash may be longer than hashSize, and then only its first hashSize bytes count; the
// computed one must match that size exactly. The comparison takes constant time so that its
// duration does not reveal how many bytes agreed.
bool Phase1HashMatches(const ByteArray& received, const ByteArray& computed, std::uint32_t hashSize) {
  if (received.Size() < hashSize || computed.Size() != hashSize) return false;
  return mCrypto::CryptoLib::EqualInConstantTime(ConstByteArray(received.Data(), hashSize), computed);
}
