#include "mlib/bytearraystream.h"

#include <cstring>

#include "mlib/log.h"

namespace {

constexpr const char* kPastMaximum = "Trying to expand past set maximum in ExpandingByteArrayOutputStream";

StatusCode EndOfByteArrayInput() {
  LogInfo(GetGlobalLog(), 0, "ByteArrayInputStream::Read() End of stream reached");
  return MERR_END_OF_DATA;
}

StatusCode PastFixedOutputEnd() {
  LogWarning(GetGlobalLog(), 0, "Trying to write data end of ByteArrayOutputStream");
  return MERR_IO;
}

StatusCode PositionPastInputEnd() {
  LogWarning(GetGlobalLog(), 0, "Trying to set position past end of Byte Array Input Stream");
  return MERR_IO;
}

StatusCode PositionPastOutputEnd() {
  LogWarning(GetGlobalLog(), 0, "Trying to setp position past end of ByteArrayOutputStream");
  return MERR_IO;
}

StatusCode PastMaximum() {
  LogWarning(GetGlobalLog(), 0, "%s", kPastMaximum);
  return MERR_END_OF_DATA;
}

}  // namespace

StatusCode ByteArrayInputStream::SetPosition(uint32_t position) {
  if (position > m_view.Size()) return PositionPastInputEnd();
  m_position = position;
  return MSUCCESS;
}

StatusCode ByteArrayInputStream::Read(const ByteArray& view, uint32_t& count) {
  if (m_position >= m_view.Size()) return EndOfByteArrayInput();
  uint32_t left = m_view.Size() - m_position;
  count = view.Size() < left ? view.Size() : left;
  if (count > 0) std::memcpy(view.Data(), m_view.Data() + m_position, count);
  m_position += count;
  return MSUCCESS;
}

StatusCode ByteArrayInputStream::ReadByte(uint8_t& value) {
  if (m_position >= m_view.Size()) return EndOfByteArrayInput();
  value = m_view.Data()[m_position++];
  return MSUCCESS;
}

StatusCode ByteArrayInputStream::Skip(uint32_t count) {
  if (count > m_view.Size() - m_position) return PositionPastInputEnd();
  return SetPosition(m_position + count);
}

StatusCode ByteArrayOutputStream::Write(const ByteArray& view) {
  if (view.Size() > m_buffer.Size() - m_position) return PastFixedOutputEnd();
  if (view.Size() > 0) std::memmove(m_buffer.Data() + m_position, view.Data(), view.Size());
  m_position += view.Size();
  return MSUCCESS;
}

StatusCode ByteArrayOutputStream::WriteByte(uint8_t value) {
  if (m_position >= m_buffer.Size()) return PastFixedOutputEnd();
  m_buffer.Data()[m_position++] = value;
  return MSUCCESS;
}

StatusCode ByteArrayOutputStream::SetPosition(uint32_t position) {
  if (position > m_buffer.Size()) return PositionPastOutputEnd();
  m_position = position;
  return MSUCCESS;
}

StatusCode ByteArrayOutputStream::WriteZero(uint32_t count) {
  uint32_t start = m_position;
  if (count > m_buffer.Size() - start) return PositionPastOutputEnd();
  m_position = start + count;
  if (count > 0) std::memset(m_buffer.Data() + start, 0, count);
  return MSUCCESS;
}

ExpandingByteArrayOutputStream::ExpandingByteArrayOutputStream(bool wipe)
    : m_maximum(0), m_ownArray(wipe), m_array(&m_ownArray) {}

ExpandingByteArrayOutputStream::ExpandingByteArrayOutputStream(StatusCode& status, uint32_t initialCapacity,
                                                               uint32_t maximum, bool wipe)
    : m_maximum(maximum), m_ownArray(status, initialCapacity, wipe), m_array(&m_ownArray) {
  if (status >= 0) m_ownArray.SetSize(0, false);
}

ExpandingByteArrayOutputStream::ExpandingByteArrayOutputStream(DynamicByteArray& target, uint32_t maximum)
    : m_maximum(maximum), m_ownArray(false), m_array(&target) {}

StatusCode ExpandingByteArrayOutputStream::Write(const ByteArray& view) {
  if (!IsOpen()) {
    LogError(GetGlobalLog(), 0, "Write attempted on closed stream.");
    return MERR_WRONG_STATE;
  }
  uint32_t length = m_array->Size();
  uint32_t count = view.Size();
  bool cut = false;
  if (m_maximum != 0 && count > (length < m_maximum ? m_maximum - length : 0)) {
    count = length < m_maximum ? m_maximum - length : 0;
    cut = true;
  }
  if (count > 0) {
    StatusCode status = m_array->Append(ConstByteArray(view, count));
    if (status < 0) return status;
  }
  return cut ? PastMaximum() : StatusCode(MSUCCESS);
}

StatusCode ExpandingByteArrayOutputStream::WriteByte(uint8_t value) {
  if (!IsOpen()) {
    LogError(GetGlobalLog(), 0, "Write attempted on closed stream.");
    return MERR_WRONG_STATE;
  }
  if (m_maximum != 0 && m_array->Size() >= m_maximum) return PastMaximum();
  return m_array->AppendByte(value);
}

StatusCode ExpandingByteArrayOutputStream::SetPosition(uint32_t position) {
  if (!IsOpen()) {
    LogError(GetGlobalLog(), 0, "SetPosition attempted on closed stream.");
    return MERR_WRONG_STATE;
  }
  // The maximum itself is a length Write reaches, so it is a position too.
  if (m_maximum != 0 && position > m_maximum) return PastMaximum();
  return m_array->SetSize(position, true);
}

StatusCode ExpandingByteArrayOutputStream::WriteZero(uint32_t count) {
  if (!IsOpen()) {
    LogError(GetGlobalLog(), 0, "WriteZero attempted on closed stream.");
    return MERR_WRONG_STATE;
  }
  uint32_t start = m_array->Size();
  if (count > 0xFFFFFFFFu - start) return PastMaximum();
  StatusCode status = SetPosition(start + count);
  if (status < 0) return status;
  if (count > 0) std::memset(m_array->Data() + start, 0, count);
  return MSUCCESS;
}
