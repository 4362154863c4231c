#include "mlib/datastream.h"

#include <cstdio>

#include "mlib/log.h"

StatusCode DataInputStream::Read(const ByteArray& view, uint32_t& count) {
  if (m_source == nullptr) return MERR_INVALID_ARGUMENT;
  return m_source->Read(view, count);
}

StatusCode DataInputStream::ReadString(TString& text, bool strict) {
  if (m_lengthEncoding != STRING_LENGTH_TERMINATED) {
    LogWarning(GetGlobalLog(), 0, "Invalid string length encoding %d", m_lengthEncoding);
    return MERR_UNSUPPORTED;
  }
  if (m_source == nullptr) return MERR_INVALID_ARGUMENT;
  bool any = false;
  for (;;) {
    uint8_t character = 0;
    if (m_hasPushedBack) {
      character = m_pushedBack;
      m_hasPushedBack = false;
    } else if (m_charEncoding != STRING_ENCODING_8BIT) {
      LogWarning(GetGlobalLog(), 0, "Invalid string encoding %d", m_charEncoding);
      return MERR_UNSUPPORTED;
    } else {
      StatusCode status = m_source->ReadByte(character);
      if (status < 0) {
        if (status == MERR_END_OF_DATA && any && !strict) return MSUCCESS;
        return status;
      }
    }
    if (character == 0) return MSUCCESS;
    StatusCode status = text.AppendChar(static_cast<char>(character));
    if (status < 0) return status;
    any = true;
  }
}

StatusCode DataOutputStream::Write(const ByteArray& view) {
  if (m_target == nullptr) return MERR_INVALID_ARGUMENT;
  return m_target->Write(view);
}

StatusCode DataOutputStream::Flush() {
  if (m_target == nullptr) return MERR_INVALID_ARGUMENT;
  return m_target->Flush();
}

StatusCode DataOutputStream::WriteString(const TConstString& text, uint32_t maximum) {
  uint32_t count = text.Length() < maximum ? text.Length() : maximum;
  if (m_charEncoding == STRING_ENCODING_8BIT) {
    StatusCode status = Write(ConstByteArray(text.GetBuffer(), count));
    if (status < 0) return status;
  } else {
    for (uint32_t i = 0; i < count; ++i) {
      StatusCode status = WriteChar(static_cast<unsigned char>(text.GetBuffer()[i]));
      if (status < 0) return status;
    }
  }
  if (m_lengthEncoding == STRING_LENGTH_TERMINATED) return WriteChar(0);
  return MSUCCESS;
}

StatusCode DataOutputStream::WriteChar(uint32_t character) {
  switch (m_charEncoding) {
    case STRING_ENCODING_8BIT: return WriteByte(static_cast<uint8_t>(character));
    case STRING_ENCODING_UTF16: return WriteU16BE(static_cast<std::uint16_t>(character));
    case STRING_ENCODING_UTF32: return WriteU32BE(character);
    case STRING_ENCODING_UTF8: return WriteUtf8(character);
    default:
      LogWarning(GetGlobalLog(), 0, "Invalid string encoding %d", m_charEncoding);
      return MERR_WRONG_STATE;
  }
}

StatusCode DataOutputStream::WriteUtf8(uint32_t c) {
  if (c >= 0x80000000u) {
    LogError(GetGlobalLog(), 0, "Invalid character: %x", c);
    return MERR_INVALID_ARGUMENT;
  }
  // The lead byte's marker and the number of continuation bytes for each range.
  uint8_t lead;
  int continuations;
  if (c < 0x80) {
    return WriteByte(static_cast<uint8_t>(c));
  } else if (c < 0x800) {
    lead = 0xC0;
    continuations = 1;
  } else if (c < 0x10000) {
    lead = 0xE0;
    continuations = 2;
  } else if (c < 0x200000) {
    lead = 0xF0;
    continuations = 3;
  } else if (c < 0x4000000) {
    lead = 0xF8;
    continuations = 4;
  } else {
    lead = 0xFC;
    continuations = 5;
  }
  StatusCode status = WriteByte(static_cast<uint8_t>(lead + (c >> (6 * continuations))));
  for (int k = continuations - 1; k >= 0 && status >= 0; --k)
    status = WriteByte(static_cast<uint8_t>(0x80 + ((c >> (6 * k)) & 0x3F)));
  return status;
}

StatusCode DataOutputStream::WriteDecimal(uint32_t value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, "%u", value);
  return WriteString(TStringRef(digits));
}
