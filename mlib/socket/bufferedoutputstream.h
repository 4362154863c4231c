// Collects small writes in a 1024-byte buffer in front of another output stream, so that a request
// marshalled from many small writes goes out in few sends. Writes of a whole buffer's length or
// more go to the target directly.
#pragma once

#include "mlib/bytearray.h"
#include "mlib/stream.h"

class BufferedOutputStream : public OutputStream {
 public:
  static constexpr uint32_t kBufferSize = 1024;

  // The target is not owned and must outlive the stream. -2 when the buffer cannot be allocated.
  BufferedOutputStream(StatusCode& status, OutputStream& target);
  // Flushes what it holds; the result is lost.
  ~BufferedOutputStream() override;

  StatusCode Write(const ByteArray& view) override;
  StatusCode WriteByte(uint8_t value) override;
  // The held bytes, then the target's own Flush.
  StatusCode Flush() override;
  StatusCode WriteZero(uint32_t count) override;

  // Bytes held and not yet written to the target.
  uint32_t HeldCount() const { return m_count; }

 private:
  // Hands the held bytes to the target in one Write; they are not kept when it fails.
  StatusCode FlushBuffer();

  OutputStream& m_target;
  DynamicByteArray m_buffer;
  uint32_t m_count = 0;
};
