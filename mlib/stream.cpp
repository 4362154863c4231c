#include "mlib/stream.h"

namespace {
constexpr uint32_t kPiece = 256;  // skips and zero fills go in pieces of this size
}

StatusCode InputStream::ReadByte(uint8_t& value) {
  uint32_t count = 0;
  return Read(MutableByteArray(&value, 1), count);
}

StatusCode InputStream::Skip(uint32_t count) {
  uint8_t scrap[kPiece];
  while (count > 0) {
    uint32_t piece = count > kPiece ? kPiece : count;
    StatusCode status = ReadFully(MutableByteArray(scrap, piece));
    if (status < 0) return status;
    count -= piece;
  }
  return MSUCCESS;
}

StatusCode InputStream::ReadFully(const ByteArray& view) {
  uint32_t done = 0;
  while (done < view.Size()) {
    uint32_t count = 0;
    StatusCode status = Read(ByteArray(view.Data() + done, view.Size() - done), count);
    if (status < 0) return status;
    // A read that brings nothing would loop for ever: treat it as the end of the data.
    if (count == 0) return MERR_END_OF_DATA;
    done += count;
  }
  return MSUCCESS;
}

StatusCode InputStream::ReadBool(bool& value) {
  uint8_t byte = 0;
  StatusCode status = ReadByte(byte);
  if (status >= 0) value = byte != 0;
  return status;
}

StatusCode InputStream::ReadU16BE(std::uint16_t& value) {
  uint8_t bytes[2];
  StatusCode status = ReadFully(MutableByteArray(bytes, 2));
  if (status >= 0) value = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
  return status;
}

StatusCode InputStream::ReadU32BE(uint32_t& value) {
  uint8_t bytes[4];
  StatusCode status = ReadFully(MutableByteArray(bytes, 4));
  if (status >= 0)
    value = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  return status;
}

StatusCode InputStream::ReadU64BE(std::uint64_t& value) {
  uint8_t bytes[8];
  StatusCode status = ReadFully(MutableByteArray(bytes, 8));
  if (status >= 0) {
    value = 0;
    for (uint8_t byte : bytes) value = (value << 8) | byte;
  }
  return status;
}

StatusCode OutputStream::WriteByte(uint8_t value) { return Write(ConstByteArray(&value, 1)); }

StatusCode OutputStream::Flush() { return MSUCCESS; }

StatusCode OutputStream::WriteZero(uint32_t count) {
  static const uint8_t kZeros[kPiece] = {};
  while (count > kPiece) {
    StatusCode status = Write(ConstByteArray(kZeros, kPiece));
    if (status < 0) return status;
    count -= kPiece;
  }
  return Write(ConstByteArray(kZeros, count));
}

StatusCode OutputStream::WriteU16BE(std::uint16_t value) {
  uint8_t bytes[2];
  StoreU16BE(value, bytes);
  return Write(ConstByteArray(bytes, 2));
}

StatusCode OutputStream::WriteU32BE(uint32_t value) {
  uint8_t bytes[4];
  StoreU32BE(value, bytes);
  return Write(ConstByteArray(bytes, 4));
}

StatusCode OutputStream::WriteU64BE(std::uint64_t value) {
  uint8_t bytes[8];
  StoreU32BE(static_cast<uint32_t>(value >> 32), bytes);
  StoreU32BE(static_cast<uint32_t>(value), bytes + 4);
  return Write(ConstByteArray(bytes, 8));
}
