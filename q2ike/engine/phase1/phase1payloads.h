// The phase-1 payload codecs that stand apart from the session: the ID payload in both
// directions, the nonce, CERT and CR readers, the writers of CERT and CR, and HASH_I / HASH_R
// (RFC 2409 section 5).
//
// ID payload:   0 next | 1 0 | 2-3 length | 4 ID type | 5 protocol | 6-7 port | 8.. identification
// CERT payload: 0 next | 1 0 | 2-3 length | 4 encoding | 5.. certificate
// CR payload:   0 next | 1 0 | 2-3 length (5) | 4 certificate type (no authority)
#pragma once

#include <cstdint>

#include "mcrypto/ike/thmachashengine.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/engine/isakmpmessage.h"
#include "q2ike/engine/messagecipher.h"
#include "q2ike/util/identity.h"

inline constexpr std::uint32_t kIDPayloadMinimum = 8;
inline constexpr std::uint32_t kNonceBufferSize = 256;
inline constexpr std::uint32_t kNonceMinimumSize = 8;
// The certificate encodings (RFC 2408 3.9) that this engine sends and accepts in a CR are the
// credential processor's CERT_ENCODING_PKCS7, _X509_SIGNATURE and _X509_KEY_EXCHANGE.
bool IsSupportedCertificateType(std::uint32_t type);

// An identity from an ID payload (the view starts with the generic header) or from a bare ID body.
// A view shorter than the minimum: "Size of ID payload is invalid %d minimum=%d", -13; an ID type
// without a kind: -13.
StatusCode ParseIDPayload(const ByteArray& view, TRefPointer<C_Identity>& rpIdentity, bool hasGenericHeader);

// The ID payload of the identity. The body is built in a stream that grows, so an identity of any
// size is written whole; one whose body does not fit the 16-bit payload length is refused with
// -4 and nothing appended.
StatusCode AppendIDPayload(std::uint8_t nextPayload, const C_Identity& identity, DynamicByteArray& message);
// The ID body alone (type, protocol, port, identification data).
StatusCode BuildIDBody(const C_Identity& identity, DynamicByteArray& body);

// The nonce of a NONCE body: at most 256 bytes ("Nonce array too large. ...", -13).
StatusCode ReadNonce(const ByteArray& body, std::uint8_t (&nonce)[kNonceBufferSize], std::uint32_t& length);

// A received CERT payload: the encoding byte and the certificate bytes. A payload without its
// encoding byte: "Size of CERT payload is invalid %d minimum=%d", -13.
StatusCode ReadCertPayload(const ByteArray& payload, std::uint32_t& encoding, ConstByteArray& certificate);
// A received CR payload: requested is set and type takes its value when it asks for 1, 4 or 5;
// another type is logged and ignored (0). A payload without its type byte:
// "Size of CR payload is invalid %d minimum=%d", -13.
StatusCode ReadCertRequestPayload(const ByteArray& payload, std::uint32_t& type, bool& requested);

// The revised RSA-encryption payloads, decrypted with the peer's payload cipher (DecryptPayload:
// -13 on a length mismatch, an empty or partial block, or bad padding); decrypted holds the
// generic header and the plain body.
// KE: the public value of Oakley group 1, 2 or 5 (96, 128 or 192 bytes), else
// "Size of decrypted KE payload is invalid %d", -13.
StatusCode DecryptKEPayload(C_SessionCipher& cipher, const ByteArray& payload, DynamicByteArray& decrypted,
                            ConstByteArray& value);
// CERT: as ReadCertPayload over the decrypted payload (an empty body is a 4-byte CERT payload).
StatusCode DecryptCertPayload(C_SessionCipher& cipher, const ByteArray& payload, DynamicByteArray& decrypted,
                              std::uint32_t& encoding, ConstByteArray& certificate);
// ID: as ParseIDPayload over the decrypted payload.
StatusCode DecryptIDPayload(C_SessionCipher& cipher, const ByteArray& payload, DynamicByteArray& decrypted,
                            TRefPointer<C_Identity>& rpIdentity);
// A nonce decrypted with our private key: above 256 bytes "Nonce size invalid.
// decryptedNonceArray.Size()=%d. m_Nr size=%d.", -13; then the bounds of ReadNonce.
StatusCode ReadDecryptedNonce(const ByteArray& nonce, std::uint8_t (&buffer)[kNonceBufferSize], std::uint32_t& length);
// The signature of the SIG payload (its body); -5 without one.
StatusCode ReadSignaturePayload(const C_ReceivedMessage& message, ConstByteArray& signature);

StatusCode BuildCertBody(std::uint8_t encoding, const ByteArray& certificate, DynamicByteArray& body);
StatusCode AppendCertPayload(std::uint8_t nextPayload, std::uint8_t encoding, const ByteArray& certificate,
                             DynamicByteArray& message);
StatusCode AppendCertRequestPayload(std::uint8_t nextPayload, std::uint8_t type, DynamicByteArray& message);

// prf(SKEYID, first | second | cookie1 | cookie2 | SAi_b | ID body) into the digest:
//   HASH_I = prf(SKEYID, g^xi | g^xr | CKY-I | CKY-R | SAi_b | IDii_b)
//   HASH_R = prf(SKEYID, g^xr | g^xi | CKY-R | CKY-I | SAi_b | IDir_b)
StatusCode ComputePhase1Hash(const mCrypto::HMACKeySetup& skeyid, const ByteArray& first, const ByteArray& second,
                             const std::uint8_t* cookie1, const std::uint8_t* cookie2, const ByteArray& saib,
                             const ByteArray& idBody, std::uint8_t (&digest)[20], std::uint32_t& digestSize);

// Whether the first hashSize bytes of the received hash equal the computed hash, in time that does
// not depend on where they differ. A received hash shorter than hashSize never matches.
bool Phase1HashMatches(const ByteArray& received, const ByteArray& computed, std::uint32_t hashSize);
