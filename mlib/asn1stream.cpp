#include "mlib/asn1stream.h"

#include <cstring>

#include "mlib/log.h"

namespace {

// The slack added on each growth, so a series of small writes does not reallocate each time.
constexpr uint32_t kGrowthSlack = 128;

bool IsPrintableStringChar(uint8_t ch) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  return std::strchr(" ()+,-./:=?", ch) != nullptr && ch != '\0';
}

}  // namespace

ASN1Stream::ASN1Stream() : m_target(&m_ownBytes) {}

ASN1Stream::ASN1Stream(DynamicByteArray& target) : m_target(&target) {}

ASN1Stream::~ASN1Stream() {
  // Shrinking never allocates, so this cannot fail.
  m_target->SetSize(m_position, true);
}

ConstByteArray ASN1Stream::GetBytes() const { return ConstByteArray(m_target->Data(), m_position); }

bool ASN1Stream::Reserve(uint32_t n) {
  if (m_status < 0) return false;
  if (n > 0xFFFFFFFFu - kGrowthSlack - m_position) {
    SetStatus(MERR_NO_MEMORY);
    return false;
  }
  if (m_position + n <= m_target->Size()) return true;
  StatusCode status = m_target->SetSize(m_position + n + kGrowthSlack, true);
  if (status < 0) {
    SetStatus(status);
    return false;
  }
  return true;
}

void ASN1Stream::WriteByte(uint8_t b) {
  if (!Reserve(1)) return;
  m_target->Data()[m_position++] = b;
}

void ASN1Stream::WriteBytes(const ByteArray& bytes) {
  uint32_t n = bytes.Size();
  if (m_status < 0 || n == 0) return;
  // The bytes may lie in the target itself, whose buffer moves when it grows.
  const uint8_t* from = bytes.Data();
  const uint8_t* base = m_target->Data();
  bool inside = base != nullptr && from >= base && from < base + m_target->Capacity();
  std::size_t offset = inside ? static_cast<std::size_t>(from - base) : 0;
  if (!Reserve(n)) return;
  std::memmove(m_target->Data() + m_position, inside ? m_target->Data() + offset : from, n);
  m_position += n;
}

void ASN1Stream::WriteBase128(uint32_t value) {
  uint8_t groups[5];
  int count = 0;
  do {
    groups[count++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  } while (value != 0);
  while (count > 1) WriteByte(static_cast<uint8_t>(0x80 | groups[--count]));
  WriteByte(groups[0]);
}

void ASN1Stream::WriteIdentifier(uint32_t tag, bool constructed, uint8_t cls) {
  auto c = static_cast<uint8_t>(cls | (constructed ? 0x20 : 0x00));
  if (tag <= 30) {
    WriteByte(static_cast<uint8_t>(c | tag));
    return;
  }
  WriteByte(static_cast<uint8_t>(c | 0x1F));
  WriteBase128(tag);
}

void ASN1Stream::WriteLength(uint32_t n) {
  if (n < 0x80) {
    WriteByte(static_cast<uint8_t>(n));
    return;
  }
  int k = 1;
  while (k < 4 && (n >> (8 * k)) != 0) ++k;
  WriteByte(static_cast<uint8_t>(0x80 + k));
  while (k > 0) WriteByte(static_cast<uint8_t>(n >> (8 * --k)));
}

void ASN1Stream::WriteTaggedBytes(const TConstString& text, uint32_t tag) {
  WriteIdentifier(tag, false, ASN1_CLASS_UNIVERSAL);
  WriteLength(text.Length());
  WriteBytes(ConstByteArray(text.GetBuffer(), text.Length()));
}

void ASN1Stream::WriteElement(const ASN1Element& child, uint32_t tag, uint8_t cls) {
  if (m_status < 0) return;
  if (child.GetStatus() < 0) {
    SetStatus(child.GetStatus());
    return;
  }
  WriteIdentifier(tag, true, cls);
  WriteLength(child.GetLength());
  WriteBytes(child.GetBytes());
}

void ASN1Stream::WriteOID(const OIDArcs& arcs, uint32_t tag, uint8_t cls) {
  if (m_status < 0) return;
  // X.660 has only the roots 0, 1 and 2, and DER has no form for a first arc above 2: any byte
  // written for one would read back elsewhere as a different 2.x identifier.
  if (arcs.Count() < 2 || arcs[0] > 2 || arcs[1] > 39) {
    LogInfo(GetGlobalLog(), 0, "Invalid ASN.1 data: invalid Object Identifier: len=%d", static_cast<int>(arcs.Count()));
    SetStatus(MERR_MALFORMED);
    return;
  }
  // The content goes to a scratch stream first: its length comes before it.
  ASN1Stream content;
  content.WriteByte(static_cast<uint8_t>(40 * arcs[0] + arcs[1]));
  for (uint32_t i = 2; i < arcs.Count(); ++i) content.WriteBase128(arcs[i]);
  if (content.GetStatus() < 0) {
    SetStatus(content.GetStatus());
    return;
  }
  WriteIdentifier(tag, false, cls);
  WriteLength(content.GetLength());
  WriteBytes(content.GetBytes());
}

void ASN1Stream::WriteKnownOID(uint32_t id) {
  if (m_status < 0) return;
  OIDArcs arcs;
  StatusCode status = GetOID(id, arcs);
  // An id that is not in the table leaves the list empty, which WriteOID refuses.
  if (status == MERR_NO_MEMORY) {
    SetStatus(status);
    return;
  }
  WriteOID(arcs, ASN1_TAG_OID, ASN1_CLASS_UNIVERSAL);
}

void ASN1Stream::WriteString(const TConstString& text) {
  if (m_status < 0) return;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.GetBuffer());
  uint32_t length = text.Length();
  bool printable = true;
  uint32_t high = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] >= 0x80) ++high;
    else if (!IsPrintableStringChar(bytes[i])) printable = false;
  }
  if (high == 0) {
    WriteTaggedBytes(text, printable ? ASN1_TAG_PRINTABLE_STRING : ASN1_TAG_UTF8_STRING);
    return;
  }
  if (length > 0xFFFFFFFFu - high) {
    SetStatus(MERR_NO_MEMORY);
    return;
  }
  WriteIdentifier(ASN1_TAG_UTF8_STRING, false, ASN1_CLASS_UNIVERSAL);
  WriteLength(length + high);
  if (!Reserve(length + high)) return;
  for (uint32_t i = 0; i < length; ++i) {
    if (bytes[i] < 0x80) {
      WriteByte(bytes[i]);
    } else {
      WriteByte(static_cast<uint8_t>(0xC0 + (bytes[i] >> 6)));
      WriteByte(static_cast<uint8_t>(0x80 + (bytes[i] & 0x3F)));
    }
  }
}

StatusCode ASN1Stream::GetOID(uint32_t id, OIDArcs& arcs) {
  arcs.Clear();
  if (id < 1 || id > kOIDTableSize) {
    LogWarning(GetGlobalLog(), 0, "ASN1Stream::GetOID not found");
    return MERR_NOT_FOUND;
  }
  const OIDTableRow& row = GetOIDTableRow(id - 1);
  // A row that could not be built at load time holds only part of its arcs.
  if (row.status < 0) return row.status;
  for (uint32_t i = 0; i < row.arcs.Count(); ++i) {
    StatusCode status = arcs.Append(row.arcs[i]);
    if (status < 0) {
      // Never half a list: it would be written as a different identifier.
      arcs.Clear();
      return status;
    }
  }
  return MSUCCESS;
}
