// The stream family through which every wire and store format is written and read. Multi-byte
// integers are big-endian on every stream. Streams are not thread-safe.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"

class Stream {
 public:
  Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  virtual ~Stream() = default;

  virtual bool IsOpen() const { return !m_closed; }
  // Only sets the closed flag; each kind says whether it heeds it.
  virtual void Close() { m_closed = true; }

 private:
  bool m_closed = false;
};

class InputStream : public Stream {
 public:
  // Reads at most the view's length into the view (at least one byte on success) and stores the
  // count read.
  virtual StatusCode Read(const ByteArray& view, uint32_t& count) = 0;
  virtual StatusCode ReadByte(uint8_t& value);
  virtual StatusCode Skip(uint32_t count);

  // Fills the whole view; the first failure is returned.
  StatusCode ReadFully(const ByteArray& view);
  // One byte; any nonzero value is true.
  StatusCode ReadBool(bool& value);
  StatusCode ReadU16BE(std::uint16_t& value);
  StatusCode ReadU32BE(uint32_t& value);
  StatusCode ReadU64BE(std::uint64_t& value);
};

class OutputStream : public Stream {
 public:
  // Writes every byte of the view or fails.
  virtual StatusCode Write(const ByteArray& view) = 0;
  virtual StatusCode WriteByte(uint8_t value);
  virtual StatusCode Flush();
  virtual StatusCode WriteZero(uint32_t count);

  StatusCode WriteU8(uint8_t value) { return WriteByte(value); }
  StatusCode WriteBool(bool value) { return WriteByte(value ? 1 : 0); }
  StatusCode WriteU16BE(std::uint16_t value);
  StatusCode WriteU32BE(uint32_t value);
  StatusCode WriteU64BE(std::uint64_t value);
};
