/*
 * Encrypts and decrypts whole ISAKMP messages and single payload bodies with cipher engines
 * supplied by a C_SessionCipher. Each cipher function checks its sizes against the session's block
 * size, gets an engine bound to an output stream and drives it through RunCipher. The last cipher
 * block then becomes the next IV, held by the caller for messages and by the session for payloads.
 * An engine must therefore be created before the IV it starts from is replaced.
 * DetermineUnpaddedSize is used after message decryption and finds where the payloads end and the
 * zero padding starts.
 */
#include "q2ike/engine/messagecipher.h"

#include <cstring>

#include "mlib/bytearraystream.h"
#include "mlib/log.h"
#include "q2ike/engine/isakmpmessage.h"

namespace {

// Runs the bytes through a fresh engine into a new array.
StatusCode RunCipher(TAutoPointer<mCrypto::CipherEngine>& engine, const ByteArray& input) {
  // An empty pointer is refused here, so the callers test just the status of the session's Create
  // call.
  if (engine.Get() == nullptr) return MERR_WRONG_STATE;
  StatusCode status = engine->Write(input);
  if (status < 0) return status;
  // The end of input is signalled after the write; callers then compare the output size with the
  // input size.
  return engine->Complete();
}

}  // namespace

StatusCode EncryptMessage(C_SessionCipher& session, DynamicByteArray& message, DynamicByteArray& iv, bool charge) {
  const std::uint32_t block = session.BlockSize();
  if (block == 0 || message.Size() < kISAKMPHeaderSize) return MERR_WRONG_STATE;
  // Byte 19 holds the header flags. The header stays in clear, so the receiver can read this bit
  // before it decrypts anything.
  message.Data()[19] |= ISAKMP_FLAG_ENCRYPTION;
  std::uint32_t body = message.Size() - kISAKMPHeaderSize;
  // With 8-byte blocks a body of 20 bytes gets 4 zeros and becomes 24, while a body of 24 is left
  // alone. The header's length field is not touched here.
  if (body % block != 0) {
    const std::uint32_t pad = block - body % block;
    const std::uint32_t old = message.Size();
    StatusCode status = message.SetSize(old + pad, true);
    if (status < 0) return status;
    std::memset(message.Data() + old, 0, pad);
    body += pad;
  }
  // A message of nothing but a header has no last cipher block to chain from.
  if (body == 0) return MERR_WRONG_STATE;
  // The cipher text is gathered in its own array, so the body stays plain if the engine fails half
  // way.
  DynamicByteArray cipher;
  ExpandingByteArrayOutputStream out(cipher);
  TAutoPointer<mCrypto::CipherEngine> engine;
  StatusCode status = session.CreateEncryptor(engine, iv, out);
  if (status < 0) return status;
  status = RunCipher(engine, ConstByteArray(message.Data() + kISAKMPHeaderSize, body));
  if (status < 0) return status;
  // A shorter result would make the copy below read past the cipher text.
  if (cipher.Size() != body) return MERR_FAILED;
  std::memcpy(message.Data() + kISAKMPHeaderSize, cipher.Data(), body);
  // The body is at least one block here, so the offset cannot underflow: for 24 bytes and 8-byte
  // blocks it is bytes 16 to 23.
  status = iv.Assign(ConstByteArray(cipher.Data() + body - block, block), true);
  if (status < 0) return status;
  // The charge comes last, so when it fails the message is already encrypted and the IV has moved
  // on.
  return session.ChargeBytes(body, charge);
}

StatusCode DecryptMessage(C_SessionCipher& session, OutputStream& output, const ByteArray& received,
                          const ByteArray& iv, DynamicByteArray& nextIV) {
  const std::uint32_t block = session.BlockSize();
  // The size is tested first because the flag is read from byte 19.
  if (received.Size() < kISAKMPHeaderSize || (received.Data()[19] & ISAKMP_FLAG_ENCRYPTION) == 0) {
    LogError(GetGlobalLog(), 0, "ISAKMP_FLAG_ENCRYPTION not set.");
    return MERR_MALFORMED;
  }
  const std::uint32_t body = received.Size() - kISAKMPHeaderSize;
  if (block == 0 || body == 0 || body % block != 0) {
    LogError(GetGlobalLog(), 0, "Encrypted body of %d bytes is not a whole number of %d-byte blocks",
             static_cast<int>(body), static_cast<int>(block));
    return MERR_MALFORMED;
  }
  TAutoPointer<mCrypto::CipherEngine> engine;
  StatusCode status = session.CreateDecryptor(engine, iv, output);
  if (status < 0) return status;
  // The next IV comes from the received cipher text, not from the output. It is already set when
  // the decryption below fails.
  status = nextIV.Assign(ConstByteArray(received.Data() + received.Size() - block, block), true);
  if (status < 0) return status;
  status = RunCipher(engine, ConstByteArray(received.Data() + kISAKMPHeaderSize, body));
  if (status < 0) return status;
  return session.ChargeBytes(body, true);
}

// Follows the chain from the next-payload byte in the header. Payloads of 20 and 12 bytes give 28
// + 20 + 12 = 60, so a decrypted message of 64 bytes has 4 bytes of padding. Without payloads the
// size is 28.
StatusCode DetermineUnpaddedSize(const ByteArray& decrypted, std::uint32_t& size) {
  if (decrypted.Size() < kISAKMPHeaderSize) {
    LogError(GetGlobalLog(), 0, "Invalid Payload Length in DetermineUnpaddedSize() was %d min=%d",
             static_cast<int>(decrypted.Size()), static_cast<int>(kISAKMPHeaderSize));
    return MERR_MALFORMED;
  }
  std::uint32_t position = kISAKMPHeaderSize;
  std::uint8_t next = decrypted.Data()[16];
  while (next != NEXT_PAYLOAD_NONE) {
    // The view shrinks with each payload and a checked length stays within it, so the position
    // cannot pass the end. A chain that names another payload at the very end fails on the empty
    // view.
    const ConstByteArray rest(decrypted.Data() + position, decrypted.Size() - position);
    std::uint32_t length = 0;
    StatusCode status = CheckPayloadHeader(rest, length);
    if (status < 0) return status;
    next = rest.Data()[0];
    position += length;
  }
  size = position;
  return MSUCCESS;
}

StatusCode EncryptPayloadBody(C_SessionCipher& session, DynamicByteArray& out, const ByteArray& body) {
  const std::uint32_t block = session.BlockSize();
  // The last padding byte stores up to block - 1, which fits one byte for blocks of at most 256.
  if (block == 0 || block > 256) return MERR_WRONG_STATE;
  // There is at least one padding byte. With 8-byte blocks a body of 13 gets 3 (0, 0, 2), and a
  // body of 16 gets a whole block ending in 7.
  const std::uint32_t pad = block - body.Size() % block;
  if (body.Size() > 0xFFFFFFFFu - pad) return MERR_TOO_LARGE;
  DynamicByteArray plain(true);
  StatusCode status = plain.SetSize(body.Size() + pad, false);
  if (status < 0) return status;
  std::memset(plain.Data(), 0, plain.Size());
  if (body.Size() > 0) std::memcpy(plain.Data(), body.Data(), body.Size());
  plain.Data()[plain.Size() - 1] = static_cast<std::uint8_t>(pad - 1);
  status = out.SetSize(0, false);
  if (status < 0) return status;
  ExpandingByteArrayOutputStream stream(out);
  TAutoPointer<mCrypto::CipherEngine> engine;
  status = session.CreatePayloadEncryptor(engine, stream);
  if (status < 0) return status;
  status = RunCipher(engine, plain);
  if (status < 0) return status;
  if (out.Size() != plain.Size()) return MERR_FAILED;
  // The engine above started from the previous payload IV; this block is stored for the next
  // payload.
  return session.SetPayloadIV(ConstByteArray(out.Data() + out.Size() - block, block));
}

StatusCode DecryptPayload(C_SessionCipher& session, DynamicByteArray& out, const ByteArray& payload) {
  const std::uint32_t block = session.BlockSize();
  const std::uint32_t size = payload.Size();
  // The length field is read when four bytes are there; a shorter payload shows as 0 in the log.
  const std::uint32_t headerLength = size >= kPayloadHeaderSize ? ReadU16(payload.Data() + 2) : 0;
  if (size < kPayloadHeaderSize || headerLength != size) {
    LogError(GetGlobalLog(), 0, "Payload size mismatch. Size in header=%d. Actual Size=%d.", static_cast<int>(headerLength),
             static_cast<int>(size));
    return MERR_MALFORMED;
  }
  const std::uint32_t body = size - kPayloadHeaderSize;
  // A body of no blocks or of a partial one cannot hold the padding count.
  if (block == 0 || body == 0 || body % block != 0) {
    LogError(GetGlobalLog(), 0, "Encrypted payload body of %d bytes is not a whole number of %d-byte blocks",
             static_cast<int>(body), static_cast<int>(block));
    return MERR_MALFORMED;
  }
  StatusCode status = out.SetSize(0, false);
  if (status < 0) return status;
  ExpandingByteArrayOutputStream stream(out);
  // The clear header goes in first, so offsets in the output equal those in the payload.
  status = stream.Write(ConstByteArray(payload.Data(), kPayloadHeaderSize));
  if (status < 0) return status;
  TAutoPointer<mCrypto::CipherEngine> engine;
  status = session.CreatePayloadDecryptor(engine, stream);
  if (status < 0) return status;
  // This follows the creation of the decryptor, which needs the old IV for the first block.
  status = session.SetPeerPayloadIV(ConstByteArray(payload.Data() + size - block, block));
  if (status < 0) return status;
  status = RunCipher(engine, ConstByteArray(payload.Data() + kPayloadHeaderSize, body));
  if (status < 0) return status;
  if (out.Size() != size) return MERR_FAILED;
  // With 8-byte blocks, a size of 20 and a last byte of 2, bytes 17 and 18 must be zero and the
  // output is cut to 17: 4 header bytes and 13 of body.
  const std::uint32_t g = out.Data()[size - 1];
  if (g > block - 1) {
    LogWarning(GetGlobalLog(), 0, "Number of padding bytes (%d) is greater than block size minus one (%d)",
               static_cast<int>(g), static_cast<int>(block - 1));
    return MERR_MALFORMED;
  }
  // g < block <= body, so the padding lies within the body.
  for (std::uint32_t i = size - 1 - g; i < size - 1; ++i) {
    if (out.Data()[i] != 0) {
      LogWarning(GetGlobalLog(), 0, "A non-zero padding byte was found at position %d", static_cast<int>(i));
      Log::HexDump(GetGlobalLog(), 0x30, 0, out, "Decrypted payload (with illegal padding)");
      return MERR_MALFORMED;
    }
  }
  out.Truncate(size - g - 1);
  return MSUCCESS;
}
