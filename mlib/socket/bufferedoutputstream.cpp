#include "mlib/socket/bufferedoutputstream.h"

#include <cstring>

#include "mlib/log.h"

BufferedOutputStream::BufferedOutputStream(StatusCode& status, OutputStream& target)
    : m_target(target), m_buffer(status, kBufferSize) {}

BufferedOutputStream::~BufferedOutputStream() { FlushBuffer(); }

StatusCode BufferedOutputStream::FlushBuffer() {
  if (m_count == 0) return MSUCCESS;
  uint32_t held = m_count;
  m_count = 0;
  return m_target.Write(ConstByteArray(m_buffer.Data(), held));
}

StatusCode BufferedOutputStream::WriteByte(uint8_t value) {
  if (!IsOpen()) {
    LogError(GetGlobalLog(), 0, "Write attempted on closed stream.");
    return MERR_WRONG_STATE;
  }
  // Without its buffer (its allocation failed) the stream passes bytes straight on.
  if (m_buffer.Size() == 0) return m_target.Write(ConstByteArray(&value, 1));
  m_buffer.Data()[m_count++] = value;
  if (m_count == m_buffer.Size()) return FlushBuffer();
  return MSUCCESS;
}

StatusCode BufferedOutputStream::Write(const ByteArray& view) {
  if (!IsOpen()) {
    LogError(GetGlobalLog(), 0, "Write attempted on closed stream.");
    return MERR_WRONG_STATE;
  }
  const uint32_t size = m_buffer.Size();
  const uint32_t n = view.Size();
  if (n == 0) return MSUCCESS;
  if (n >= size) {
    // After a failed flush the held bytes are gone; the view must not follow them on the wire
    // as if nothing were missing.
    StatusCode status = FlushBuffer();
    if (status < 0) return status;
    return m_target.Write(view);
  }
  const uint32_t room = size - m_count;
  if (n < room) {
    std::memcpy(m_buffer.Data() + m_count, view.Data(), n);
    m_count += n;
    return MSUCCESS;
  }
  std::memcpy(m_buffer.Data() + m_count, view.Data(), room);
  m_count = size;
  StatusCode status = FlushBuffer();
  if (status < 0) return status;
  std::memcpy(m_buffer.Data(), view.Data() + room, n - room);
  m_count = n - room;
  return MSUCCESS;
}

StatusCode BufferedOutputStream::Flush() {
  StatusCode status = FlushBuffer();
  if (status < 0) return status;
  return m_target.Flush();
}

StatusCode BufferedOutputStream::WriteZero(uint32_t count) {
  StatusCode status = FlushBuffer();
  if (status < 0) return status;
  return m_target.WriteZero(count);
}
