// Encryption of ISAKMP messages and of single payload bodies. A message is encrypted after its
// 28-byte header with the phase-1 session's cipher in CBC mode, zero-padded to whole blocks, and
// the IV chains from message to message: the last cipher block of one message is the IV of the
// next. Revised RSA-encryption authentication encrypts single payload bodies with padding of its
// own (the last byte counts the padding bytes before it) under a payload cipher per direction.
#pragma once

#include <cstdint>

#include "mcrypto/cbcengine.h"
#include "mcrypto/cryptolib.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/stream.h"

// What the message cipher needs of a phase-1 session: the negotiated cipher's block size and its
// engines, the payload cipher of each direction with its IV, and the charge of processed bytes
// against the session's volume lifetime.
class C_SessionCipher {
 public:
  virtual ~C_SessionCipher() = default;
  virtual std::uint32_t BlockSize() const = 0;
  virtual StatusCode CreateEncryptor(TAutoPointer<mCrypto::CipherEngine>& engine, const ByteArray& iv,
                                     OutputStream& target) = 0;
  virtual StatusCode CreateDecryptor(TAutoPointer<mCrypto::CipherEngine>& engine, const ByteArray& iv,
                                     OutputStream& target) = 0;
  // Our payload cipher from our payload IV, and the peer's from the peer's payload IV.
  virtual StatusCode CreatePayloadEncryptor(TAutoPointer<mCrypto::CipherEngine>& engine, OutputStream& target) = 0;
  virtual StatusCode CreatePayloadDecryptor(TAutoPointer<mCrypto::CipherEngine>& engine, OutputStream& target) = 0;
  virtual StatusCode SetPayloadIV(const ByteArray& iv) = 0;
  virtual StatusCode SetPeerPayloadIV(const ByteArray& iv) = 0;
  // Counts the protected bytes; a failed expiry at the kilobyte limit is the status.
  virtual StatusCode ChargeBytes(std::uint32_t bytes, bool charge) = 0;
};

// Sets the encryption flag, pads the body with zeros to whole blocks (none when it already is),
// encrypts it in place from the IV and leaves the last cipher block in the IV. The protected
// bytes are charged to the session; a failed charge is the status.
StatusCode EncryptMessage(C_SessionCipher& session, DynamicByteArray& message, DynamicByteArray& iv, bool charge);
// Decrypts the body of a received message into the output, after the 28 header bytes the caller
// has written there; the next IV is the message's last cipher block. -13 without the encryption
// flag or when the body is not a whole number of blocks; a failed charge of the protected bytes is
// the status.
StatusCode DecryptMessage(C_SessionCipher& session, OutputStream& output, const ByteArray& received,
                          const ByteArray& iv, DynamicByteArray& nextIV);
// The length of a decrypted message up to the end of its last payload: the padding after it is
// not counted.
StatusCode DetermineUnpaddedSize(const ByteArray& decrypted, std::uint32_t& size);
// A payload body padded (1 to B bytes, the last holding their count less one) and encrypted with
// our payload cipher; our payload IV becomes the last cipher block.
StatusCode EncryptPayloadBody(C_SessionCipher& session, DynamicByteArray& out, const ByteArray& body);
// A whole payload (generic header included) decrypted with the peer's payload cipher: the output
// is the 4 header bytes and the plain body without its padding. -13 on a length mismatch or bad
// padding.
StatusCode DecryptPayload(C_SessionCipher& session, DynamicByteArray& out, const ByteArray& payload);
