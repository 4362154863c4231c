#include "q2ike/util/fieldcodec.h"

#include "mlib/bytearraystream.h"
#include "mlib/log.h"

FieldWriter& FieldWriter::U8(std::uint32_t value) {
  if (Ok()) m_status = m_out.WriteByte(static_cast<std::uint8_t>(value));
  return *this;
}

FieldWriter& FieldWriter::Bool(bool value) {
  if (Ok()) m_status = m_out.WriteBool(value);
  return *this;
}

FieldWriter& FieldWriter::U16(std::uint32_t value) {
  if (Ok()) m_status = m_out.WriteU16BE(static_cast<std::uint16_t>(value));
  return *this;
}

FieldWriter& FieldWriter::U32(std::uint32_t value) {
  if (Ok()) m_status = m_out.WriteU32BE(value);
  return *this;
}

FieldWriter& FieldWriter::Text(const TConstString& text) {
  if (Ok()) m_status = m_out.Write(ConstByteArray(text.GetBuffer(), text.Length()));
  return U8(0);
}

FieldWriter& FieldWriter::NameList(const MStringList& list) {
  // A name the reader's buffer cannot hold would make a record that never reads back.
  for (MStringList::ConstIterator it = list.Begin(); Ok() && !(it == list.End()); ++it) {
    if ((*it).Length() >= kNameListItemBuffer) {
      LogError(GetGlobalLog(), 0, "Name list entry of %u characters is longer than %u: '%.40s...'",
               (*it).Length(), kNameListItemBuffer - 1, (*it).CStr());
      m_status = MERR_TOO_LARGE;
    }
  }
  U32(list.Count());
  for (MStringList::ConstIterator it = list.Begin(); Ok() && !(it == list.End()); ++it) Text(*it);
  return *this;
}

FieldWriter& FieldWriter::Bytes(const ByteArray& bytes) {
  U32(bytes.Size());
  if (Ok() && bytes.Size() > 0) m_status = m_out.Write(bytes);
  return *this;
}

FieldWriter& FieldWriter::Address(const IPAddress& address) {
  if (Ok()) m_status = m_out.Write(address);
  return *this;
}

FieldReader& FieldReader::U8(std::uint8_t& value) {
  if (Ok()) m_status = m_in.ReadByte(value);
  return *this;
}

FieldReader& FieldReader::U8(std::uint32_t& value) {
  std::uint8_t byte = 0;
  U8(byte);
  if (Ok()) value = byte;
  return *this;
}

FieldReader& FieldReader::U8(std::int32_t& value) {
  std::uint8_t byte = 0;
  U8(byte);
  if (Ok()) value = byte;
  return *this;
}

FieldReader& FieldReader::Bool(bool& value) {
  if (Ok()) m_status = m_in.ReadBool(value);
  return *this;
}

FieldReader& FieldReader::U16(std::uint16_t& value) {
  if (Ok()) m_status = m_in.ReadU16BE(value);
  return *this;
}

FieldReader& FieldReader::U16(std::uint32_t& value) {
  std::uint16_t word = 0;
  U16(word);
  if (Ok()) value = word;
  return *this;
}

FieldReader& FieldReader::U32(std::uint32_t& value) {
  if (Ok()) m_status = m_in.ReadU32BE(value);
  return *this;
}

FieldReader& FieldReader::Text(TString& text) {
  char piece[256];
  std::uint32_t length = 0;
  while (Ok()) {
    std::uint8_t character = 0;
    m_status = m_in.ReadByte(character);
    if (!Ok()) break;
    if (character == 0 || length == sizeof piece) {
      m_status = AppendGrowing(text, piece, length);
      length = 0;
      if (character == 0) break;
    }
    if (Ok()) piece[length++] = static_cast<char>(character);
  }
  return *this;
}

FieldReader& FieldReader::NameList(MStringList& list) {
  std::uint32_t count = 0;
  U32(count);
  // Each name takes at least its 0 byte.
  if (!Ok() || !CheckClaim(count, 1)) return *this;
  for (std::uint32_t i = 0; Ok() && i < count; ++i) {
    TStaticString<kNameListItemBuffer> name;
    Text(name);
    if (Ok()) m_status = list.Add(name);
  }
  return *this;
}

FieldReader& FieldReader::Bytes(DynamicByteArray& bytes) {
  std::uint32_t length = 0;
  U32(length);
  return Bytes(bytes, length);
}

FieldReader& FieldReader::Bytes(DynamicByteArray& bytes, std::uint32_t length) {
  if (!Ok() || !CheckClaim(length, 1)) return *this;
  // The length alone never sizes the array: it grows by what actually arrived.
  std::uint8_t chunk[1024];
  // Whatever the target, the bytes that passed through here are wiped on the way out.
  ZeroizingByteArray wipe(chunk, sizeof chunk);
  while (Ok() && length > 0) {
    std::uint32_t piece = length < sizeof chunk ? length : static_cast<std::uint32_t>(sizeof chunk);
    m_status = m_in.ReadFully(MutableByteArray(chunk, piece));
    if (Ok()) m_status = bytes.Append(ConstByteArray(chunk, piece));
    length -= piece;
  }
  return *this;
}

FieldReader& FieldReader::Address(IPAddress& address) {
  std::uint8_t octets[4] = {};
  if (Ok()) m_status = m_in.ReadFully(MutableByteArray(octets, 4));
  if (Ok()) address = IPAddress(octets);
  return *this;
}

bool FieldReader::CheckClaim(std::uint32_t count, std::uint32_t minimum) {
  const auto* source = dynamic_cast<const ByteArrayInputStream*>(&m_in);
  if (source == nullptr) return true;
  if (static_cast<std::uint64_t>(count) * minimum > source->Remaining()) {
    m_status = MERR_END_OF_DATA;
    return false;
  }
  return true;
}

void CopyNameList(StatusCode& status, MStringList& target, const MStringList& source) {
  for (MStringList::ConstIterator it = source.Begin(); status >= 0 && !(it == source.End()); ++it)
    status = target.Add(*it);
}

StatusCode AppendGrowing(TString& text, const char* chars, std::uint32_t count) {
  const std::uint64_t needed = static_cast<std::uint64_t>(text.Length()) + count + 1;
  if (needed > text.Capacity() && dynamic_cast<TDynamicString*>(&text) != nullptr) {
    std::uint64_t doubled = static_cast<std::uint64_t>(text.Capacity()) * 2;
    std::uint64_t capacity = doubled > needed ? doubled : needed;
    if (capacity < 0xFFFFFFFFull) {
      StatusCode status = text.EnsureSize(static_cast<std::uint32_t>(capacity));
      if (status < 0) return status;
    }
  }
  return text.Append(chars, count);
}
