#include "mlib/asn1reader/asn1reader.h"

#include <cstdarg>
#include <cstdio>

#include "mlib/asn1stream.h"
#include "mlib/bytearraystream.h"
#include "mlib/log.h"

namespace {

// Indefinite lengths nest by recursion; deeper input is refused before the stack runs out.
constexpr uint32_t kMaxIndefiniteDepth = 64;

bool IsDigit(uint8_t ch) { return ch >= '0' && ch <= '9'; }

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t DaysFromCivil(std::int64_t year, std::int64_t month, std::int64_t day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

void ASN1Reader::Fail(const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  LogInfo(GetGlobalLog(), 0, "%s", line);
  SetStatus(MERR_MALFORMED);
}

uint8_t ASN1Reader::ReadByte() {
  if (IsDead()) return 0;
  if (GetLength() == 0) {
    Fail("Invalid ASN.1 data: end of data reached");
    return 0;
  }
  return m_bytes.Data()[m_position++];
}

ConstByteArray ASN1Reader::ReadBytes(uint32_t n) {
  if (IsDead()) return ConstByteArray();
  uint32_t remaining = GetLength();
  if (n > remaining) {
    Fail("Invalid ASN.1 data: length %d > data length %d", static_cast<int>(n), static_cast<int>(remaining));
    return ConstByteArray();
  }
  ConstByteArray view(n == 0 ? nullptr : At(), n);
  m_position += n;
  return view;
}

uint32_t ASN1Reader::ReadTagNumber(uint8_t cls) {
  if (IsDead()) return 0;
  uint8_t b = ReadByte();
  if (IsDead()) return 0;
  if (cls != ASN1_CLASS_ANY && cls != (b & 0xC0)) {
    Fail("Invalid ASN.1 data: expected class %d actual was %d", cls, b & 0xC0);
    return 0;
  }
  if ((b & 0x1F) != 0x1F) return b & 0x1Fu;
  uint32_t limit = 5;
  return ReadBase128(limit);
}

void ASN1Reader::ExpectTag(uint32_t tag, uint8_t cls) {
  if (IsDead()) return;
  uint32_t actual = ReadTagNumber(cls);
  if (IsDead()) return;
  if (actual != tag) Fail("Invalid ASN.1 data: expected tag %d actual was %d", static_cast<int>(tag), static_cast<int>(actual));
}

std::int32_t ASN1Reader::ReadLength(bool allowIndefinite) {
  bool indefinite = false;
  return ReadLength(allowIndefinite, indefinite);
}

std::int32_t ASN1Reader::ReadLength(bool allowIndefinite, bool& indefinite) {
  indefinite = false;
  if (IsDead()) return 0;
  uint8_t b = ReadByte();
  if (IsDead()) return 0;
  if (b < 0x80) return b;
  if (b == 0x80 && allowIndefinite) {
    indefinite = true;
    return -1;
  }
  return static_cast<std::int32_t>(ReadInteger(b & 0x7Fu, false));
}

uint32_t ASN1Reader::ReadInteger(uint32_t n, bool isSigned) {
  if (IsDead()) return 0;
  if (n == 0 || n > 4) {
    Fail("Invalid ASN.1 data: INTEGER of length %d", static_cast<int>(n));
    return 0;
  }
  uint8_t first = ReadByte();
  uint32_t value = isSigned ? static_cast<uint32_t>(static_cast<std::int32_t>(static_cast<int8_t>(first))) : first;
  for (uint32_t i = 1; i < n && !IsDead(); ++i) value = (value << 8) | ReadByte();
  return IsDead() ? 0 : value;
}

uint32_t ASN1Reader::ReadBase128(uint32_t& limit) {
  uint32_t value = 0;
  while (limit != 0 && !IsDead()) {
    --limit;
    uint8_t b = ReadByte();
    value = (value << 7) | (b & 0x7Fu);
    if ((b & 0x80) == 0) return IsDead() ? 0 : value;
  }
  if (!IsDead()) Fail("Invalid ASN.1 data: unterminated tag or OID");
  return 0;
}

ASN1Reader ASN1Reader::ReadElement() { return ReadElement(0); }

ASN1Reader ASN1Reader::ReadElement(uint32_t depth) {
  bool indefinite = false;
  std::int32_t length = ReadLength(true, indefinite);
  if (IsDead()) return ASN1Reader(ConstByteArray(), *this);
  if (!indefinite) return ASN1Reader(ReadBytes(static_cast<uint32_t>(length)), *this);

  if (depth >= kMaxIndefiniteDepth) {
    Fail("Invalid ASN.1 data: indefinite lengths nested deeper than %d", static_cast<int>(kMaxIndefiniteDepth));
    return ASN1Reader(ConstByteArray(), *this);
  }
  uint32_t start = m_position;
  uint32_t end = start;
  while (!IsDead()) {
    uint8_t cls = PeekClass();
    uint32_t tag = ReadTagNumber(ASN1_CLASS_ANY);
    if (IsDead() || (cls == 0 && tag == 0)) break;
    ReadElement(depth + 1);  // the nested element is dropped; its reads fail this reader
    end = m_position;
  }
  if (IsDead()) return ASN1Reader(ConstByteArray(), *this);
  std::int32_t eoc = ReadLength(false);
  if (!IsDead() && eoc != 0) Fail("Invalid ASN.1 data: EOC with length %d", static_cast<int>(eoc));
  if (IsDead()) return ASN1Reader(ConstByteArray(), *this);
  return ASN1Reader(ConstByteArray(m_bytes.Data() + start, end - start), *this);
}

ASN1Reader ASN1Reader::ReadExpected(uint32_t tag, uint8_t cls) {
  ExpectTag(tag, cls);
  return ReadElement();
}

ASN1Reader ASN1Reader::ReadContextElement(uint32_t& tag) {
  tag = ReadTagNumber(ASN1_READ_CONTEXT);
  return ReadElement();
}

void ASN1Reader::ReadOIDContent(uint32_t length, OIDArcs& arcs) {
  if (IsDead()) return;
  if (length == 0) {
    Fail("Invalid ASN.1 data: OBJECT of length zero");
    return;
  }
  if (length > GetLength()) {
    ReadBytes(length);  // fails with the lengths
    return;
  }
  uint8_t first = ReadByte();
  uint32_t remaining = length - 1;
  StatusCode status = arcs.Append(first / 40u);
  if (status >= 0) status = arcs.Append(first % 40u);
  while (status >= 0 && remaining != 0 && !IsDead()) {
    uint32_t arc = ReadBase128(remaining);
    if (!IsDead()) status = arcs.Append(arc);
  }
  if (status < 0) SetStatus(status);
}

void ASN1Reader::ReadOID(OIDArcs& arcs) {
  ExpectTag(ASN1_TAG_OID, ASN1_READ_UNIVERSAL);
  std::int32_t length = ReadLength(false);
  ReadOIDContent(static_cast<uint32_t>(length), arcs);
}

uint32_t ASN1Reader::ReadKnownOID(bool acceptOthers) {
  OIDArcs arcs;
  ReadOID(arcs);
  if (IsDead()) return 0;
  uint32_t id = 0;
  if (FindOIDId(arcs, id) || acceptOthers) return id;
  LogInfo(GetGlobalLog(), 0, "Invalid ASN.1 data: unknown object: count=%d", static_cast<int>(arcs.Count()));
  if (arcs.Count() > 0)
    LogInfo(GetGlobalLog(), 0, "    value = %d ... %d", static_cast<int>(arcs[0]), static_cast<int>(arcs[arcs.Count() - 1]));
  SetStatus(MERR_MALFORMED);
  return 0;
}

std::int64_t ASN1Reader::ReadTime() {
  if (IsDead()) return 0;
  uint32_t tag = ReadTagNumber(ASN1_READ_UNIVERSAL);
  if (IsDead()) return 0;
  if (tag != 23 && tag != 24) {
    Fail("Invalid ASN.1 data: expected UTC/GeneralizedTime tag actual was %d", static_cast<int>(tag));
    return 0;
  }
  ConstByteArray content = ReadBytes(static_cast<uint32_t>(ReadLength(false)));
  if (IsDead()) return 0;

  ASN1Reader chars(content, *this);
  auto field = [&chars]() -> std::int64_t {
    uint8_t high = chars.ReadByte();
    if (chars.IsDead()) return 0;
    if (!IsDigit(high)) {
      chars.Fail("Invalid ASN.1 data: invalid UTC digit 0x%x", high);
      return 0;
    }
    uint8_t low = chars.ReadByte();
    if (chars.IsDead()) return 0;
    if (!IsDigit(low)) {
      chars.Fail("Invalid ASN.1 data: invalid UTC digit 0x%x", low);
      return 0;
    }
    return (high - '0') * 10 + (low - '0');
  };

  std::int64_t year = 0;
  if (tag == 24) {
    std::int64_t century = field();
    year = century * 100 + field();
  } else {
    std::int64_t yy = field();
    year = yy < 50 ? 2000 + yy : 1900 + yy;
  }
  std::int64_t month = field();
  std::int64_t day = field();
  std::int64_t hour = field();
  std::int64_t minute = field();
  std::int64_t second = 0;
  if (!chars.IsDead() && chars.GetLength() > 0 && IsDigit(chars.GetBytes().Data()[0])) second = field();

  std::int64_t differential = 0;
  bool valid = false;
  uint8_t terminator = chars.ReadByte();
  if (!chars.IsDead()) {
    if (terminator == 'Z') {
      valid = true;
    } else if (terminator == '+' || terminator == '-') {
      std::int64_t hh = field();
      std::int64_t mm = field();
      differential = hh * 60 + mm;
      if (terminator == '-') differential = -differential;
      valid = !chars.IsDead();
    }
  }
  if (!chars.IsDead() && (!valid || chars.GetLength() != 0)) chars.Fail("Invalid ASN.1 data: invalid UTC time");
  if (chars.IsDead()) {
    SetStatus(chars.GetStatus());
    return 0;
  }
  return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - differential * 60;
}

bool ASN1Reader::ReadBoolean(bool defaultValue) {
  if (IsDead() || PeekTag() != 1) return defaultValue;
  ExpectTag(1, ASN1_READ_UNIVERSAL);
  std::int32_t length = ReadLength(false);
  if (IsDead()) return defaultValue;
  if (length == 0) return false;
  if (length == 1) return ReadByte() != 0;
  Fail("Invalid ASN.1 data: BOOLEAN of length %d", static_cast<int>(length));
  return defaultValue;
}

std::int32_t ASN1Reader::ReadSmallInteger() {
  ExpectTag(2, ASN1_READ_UNIVERSAL);
  std::int32_t length = ReadLength(false);
  return static_cast<std::int32_t>(ReadInteger(static_cast<uint32_t>(length), true));
}

ConstByteArray ASN1Reader::ReadIntegerBytes() {
  ExpectTag(2, ASN1_READ_UNIVERSAL);
  std::int32_t length = ReadLength(false);
  return ReadBytes(static_cast<uint32_t>(length));
}

ConstByteArray ASN1Reader::ReadOctetString() {
  ExpectTag(4, ASN1_READ_UNIVERSAL);
  std::int32_t length = ReadLength(false);
  return ReadBytes(static_cast<uint32_t>(length));
}

ConstByteArray ASN1Reader::ReadBitString(uint8_t& padBits) {
  padBits = 0;
  ExpectTag(3, ASN1_READ_UNIVERSAL);
  std::int32_t length = ReadLength(false);
  if (IsDead()) return ConstByteArray();
  if (length == 0) {
    Fail("Invalid ASN.1 data: BIT_STRING of length zero");
    return ConstByteArray();
  }
  ConstByteArray content = ReadBytes(static_cast<uint32_t>(length));
  if (IsDead()) return ConstByteArray();
  padBits = content.Data()[0];
  return ConstByteArray(content.Size() > 1 ? content.Data() + 1 : nullptr, content.Size() - 1);
}

ConstByteArray ASN1Reader::ReadBitStringBytes() {
  uint8_t padBits = 0;
  ConstByteArray bytes = ReadBitString(padBits);
  if (IsDead()) return ConstByteArray();
  if (padBits != 0) {
    Fail("Invalid ASN.1 data: BIT_STRING with unused bits");
    return ConstByteArray();
  }
  return bytes;
}

void ASN1Reader::ReadString(TString& text) {
  if (IsDead()) return;
  uint32_t tag = ReadTagNumber(ASN1_READ_UNIVERSAL);
  ConstByteArray content = ReadBytes(static_cast<uint32_t>(ReadLength(false)));
  if (IsDead()) return;
  text.Clear();
  const uint8_t* bytes = content.Data();
  uint32_t size = content.Size();
  switch (tag) {
    case 12: {  // UTF8String
      ByteArrayInputStream in(content);
      for (;;) {
        uint32_t codePoint = 0;
        StatusCode status = ReadUTF8Character(in, codePoint);
        if (status == MERR_END_OF_DATA) break;
        if (status >= 0) status = text.AppendChar(static_cast<char>(codePoint & 0xFF));
        if (status < 0) {
          LogError(GetGlobalLog(), 0, "UTF8String error. status = %d.", static_cast<int>(status));
          SetStatus(MERR_MALFORMED);
          return;
        }
      }
      return;
    }
    case 18:  // NumericString
    case 19:  // PrintableString
    case 20:  // TeletexString
    case 22:  // IA5String
    case 26: {  // VisibleString
      uint32_t length = 0;
      while (length < size && bytes[length] != 0) ++length;
      StatusCode status = text.Assign(reinterpret_cast<const char*>(bytes), length);
      if (status < 0) {
        LogError(GetGlobalLog(), 0, "TeletexString error. s.Assign returned %d.", static_cast<int>(status));
        SetStatus(MERR_MALFORMED);
      }
      return;
    }
    case 28:  // UniversalString
    case 30: {  // BMPString
      uint32_t width = tag == 28 ? 4 : 2;
      for (uint32_t i = width - 1; i < size; i += width) {
        StatusCode status = text.AppendChar(static_cast<char>(bytes[i]));
        if (status < 0) {
          if (tag == 28)
            LogError(GetGlobalLog(), 0, "UniversalString error. s.Append returned= %d.", static_cast<int>(status));
          else
            LogError(GetGlobalLog(), 0, "BMPString error. s.Append returned= %d.", static_cast<int>(status));
          SetStatus(MERR_MALFORMED);
          return;
        }
      }
      return;
    }
    default:
      Fail("Invalid ASN.1 data: expected string tag actual was %d", static_cast<int>(tag));
  }
}

uint32_t ASN1Reader::PeekTag() const {
  if (IsDead()) return 0;
  uint32_t remaining = GetLength();
  if (remaining == 0) return 0;
  const uint8_t* p = At();
  if ((p[0] & 0x1F) != 0x1F) return p[0] & 0x1Fu;
  uint32_t value = 0;
  for (uint32_t i = 1; i < remaining && i <= 5; ++i) {
    value = (value << 7) | (p[i] & 0x7Fu);
    if ((p[i] & 0x80) == 0) return value;
  }
  return 0;
}

uint8_t ASN1Reader::PeekClass() const {
  if (GetLength() == 0) return 255;
  return static_cast<uint8_t>(At()[0] & 0xC0);
}

bool FindOIDId(const OIDArcs& arcs, uint32_t& id) {
  id = 0;
  for (uint32_t row = 0; row < kOIDTableSize; ++row) {
    const OIDTableRow& entry = GetOIDTableRow(row);
    if (entry.status < 0 || entry.arcs.Count() != arcs.Count()) continue;
    uint32_t i = 0;
    while (i < arcs.Count() && entry.arcs[i] == arcs[i]) ++i;
    if (i == arcs.Count()) {
      id = entry.id;
      return true;
    }
  }
  return false;
}

StatusCode OIDToText(TString& text, const OIDArcs& arcs) {
  for (uint32_t i = 0; i < arcs.Count(); ++i) {
    char number[16];
    int n = std::snprintf(number, sizeof number, "%s%lu", text.Length() == 0 ? "" : ".", static_cast<unsigned long>(arcs[i]));
    StatusCode status = text.Append(number, static_cast<uint32_t>(n));
    if (status < 0) return status;
  }
  return MSUCCESS;
}

StatusCode ReadUTF8Character(InputStream& in, uint32_t& codePoint) {
  uint8_t b = 0;
  StatusCode status = in.ReadByte(b);
  if (status < 0) return status;
  if (b < 0x80) {
    codePoint = b;
    return MSUCCESS;
  }
  if (b <= 0xBF || b == 0xFF) {
    LogError(GetGlobalLog(), 0, "Invalid character: %x", b);
    return MERR_INVALID_ARGUMENT;
  }
  uint32_t count = 0;
  uint32_t value = 0;
  if (b <= 0xDF) count = 1, value = b - 0xC0u;
  else if (b <= 0xEF) count = 2, value = b - 0xE0u;
  else if (b <= 0xF7) count = 3, value = b - 0xF0u;
  else if (b <= 0xFB) count = 4, value = b - 0xF8u;
  else if (b <= 0xFD) count = 5, value = b - 0xFCu;
  else count = 6, value = b;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t next = 0;
    status = in.ReadByte(next);
    if (status < 0) return status;
    if ((next & 0xC0) != 0x80) {
      LogError(GetGlobalLog(), 0, "Invalid character: %x", value);
      return MERR_INVALID_ARGUMENT;
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  codePoint = value;
  return MSUCCESS;
}
