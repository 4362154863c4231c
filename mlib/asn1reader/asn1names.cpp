#include "mlib/asn1reader/asn1names.h"

#include <cstdio>
#include <cstring>

#include "mlib/asn1stream.h"
#include "mlib/distinguishedname.h"
#include "mlib/generalname.h"
#include "mlib/log.h"

namespace {

char LowerAscii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool EqualIgnoringCase(const TConstString& a, const TConstString& b) {
  if (a.Length() != b.Length()) return false;
  for (uint32_t i = 0; i < a.Length(); ++i)
    if (LowerAscii(a.GetBuffer()[i]) != LowerAscii(b.GetBuffer()[i])) return false;
  return true;
}

bool EqualArcs(const OIDArcs& a, const OIDArcs& b) {
  if (a.Count() != b.Count()) return false;
  for (uint32_t i = 0; i < a.Count(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The first negative status of the readers; kills the reader handed in with it.
StatusCode FirstFailure(ASN1Reader& reader, const ASN1Reader& a, const ASN1Reader& b) {
  StatusCode status = a.GetStatus() < 0 ? a.GetStatus() : b.GetStatus();
  if (status < 0) reader.SetStatus(status);
  return reader.GetStatus();
}

StatusCode AppendHex(TString& text, const uint8_t* bytes, uint32_t count, bool groups) {
  char digits[8];
  for (uint32_t i = 0; i < count; ++i) {
    const char* separator = groups && i > 0 && i % 2 == 0 ? ":" : "";
    int n = std::snprintf(digits, sizeof digits, "%s%02x", separator, bytes[i]);
    StatusCode status = text.Append(digits, static_cast<uint32_t>(n));
    if (status < 0) return status;
  }
  return MSUCCESS;
}

StatusCode AddressText(TDynamicString& value, const ConstByteArray& content) {
  const uint8_t* b = content.Data();
  if (content.Size() == 4) {
    char dotted[20];
    int n = std::snprintf(dotted, sizeof dotted, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return value.Assign(dotted, static_cast<uint32_t>(n));
  }
  // Never the dotted form: an IPv4 identity must not match a longer or shorter address entry.
  value.Clear();
  if (content.Size() == 16) return AppendHex(value, b, 16, true);
  StatusCode status = value.AppendChar('#');
  return status < 0 ? status : AppendHex(value, b, content.Size(), false);
}

// One entry as read by either reader.
struct NameEntry {
  uint32_t id = 0;  // OID id of an attribute, tag of a general name
  OIDArcs arcs;
  TDynamicString value;
};

using EntryReader = StatusCode (*)(ASN1Reader&, NameEntry&);

StatusCode ReadAttributeEntry(ASN1Reader& reader, NameEntry& entry) {
  entry.arcs.Clear();
  return ReadNameAttribute(reader, entry.id, entry.arcs, entry.value);
}

StatusCode ReadGeneralEntry(ASN1Reader& reader, NameEntry& entry) {
  entry.arcs.Clear();
  return ReadGeneralNameEntry(reader, entry.id, entry.arcs, entry.value);
}

bool AttributesMatch(const NameEntry& x, const NameEntry& y) {
  bool sameType = x.id == 0 ? (y.id == 0 && EqualArcs(x.arcs, y.arcs)) : x.id == y.id;
  return sameType && EqualIgnoringCase(x.value, y.value);
}

bool GeneralNamesMatch(const NameEntry& x, const NameEntry& y) {
  if (x.id != y.id) return false;
  if (x.id == GENERAL_NAME_OTHER_NAME && !EqualArcs(x.arcs, y.arcs)) return false;
  return EqualIgnoringCase(x.value, y.value);
}

bool CompareNames(const ByteArray& a, const ByteArray& b, bool resultIfBEmpty, EntryReader read,
                  bool (*match)(const NameEntry&, const NameEntry&)) {
  if (a.Size() == 0) return false;
  if (b.Size() == 0) return resultIfBEmpty;
  ASN1Reader topA(a);
  bool any = false;
  {
    ASN1Reader entriesA = topA.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    NameEntry x;
    NameEntry y;
    while (!entriesA.IsDead() && entriesA.GetLength() > 0) {
      if (read(entriesA, x) < 0) return false;
      any = true;
      ASN1Reader topB(b);
      ASN1Reader entriesB = topB.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
      if (entriesB.IsDead() || topB.IsDead()) return false;
      bool matched = entriesB.GetLength() == 0 ? resultIfBEmpty : false;
      while (!matched && entriesB.GetLength() > 0) {
        if (read(entriesB, y) < 0) return false;
        matched = match(x, y);
      }
      if (!matched) return false;
    }
    if (entriesA.IsDead()) return false;
  }
  return any && topA.GetStatus() >= 0;
}

StatusCode ValidateNames(const ByteArray& name, EntryReader read) {
  ASN1Reader top(name);
  {
    ASN1Reader entries = top.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    NameEntry entry;
    while (!entries.IsDead() && entries.GetLength() > 0) {
      StatusCode status = read(entries, entry);
      if (status < 0) return status;
    }
    if (entries.IsDead()) return entries.GetStatus();
  }
  return top.GetStatus();
}

StatusCode InvalidOIDSize() {
  LogError(GetGlobalLog(), 0, "Invalid oid size. oid.Size() = 0.");
  return MERR_MALFORMED;
}

// The label of an entry: a row of the attribute table, or the OID's dotted text.
StatusCode AttributeLabel(const NameEntry& entry, TDynamicString& label) {
  label.Clear();
  if (entry.id != 0) {
    for (const ASN1NameTableEntry* row = g_DistinguishedNameAttributeTable; row->name != nullptr; ++row)
      if (row->number == entry.id) return label.Assign(row->name, static_cast<uint32_t>(std::strlen(row->name)));
  }
  if (entry.arcs.Count() == 0) return InvalidOIDSize();
  return OIDToText(label, entry.arcs);
}

StatusCode GeneralNameLabel(const NameEntry& entry, TDynamicString& label) {
  label.Clear();
  if (entry.id == GENERAL_NAME_OTHER_NAME) {
    if (entry.arcs.Count() == 0) return InvalidOIDSize();
    return OIDToText(label, entry.arcs);
  }
  for (const ASN1NameTableEntry* row = g_GeneralNameTypeTable; row->name != nullptr; ++row)
    if (row->number == entry.id) return label.Assign(row->name, static_cast<uint32_t>(std::strlen(row->name)));
  return InvalidOIDSize();
}

StatusCode NamesToString(TString& text, const ByteArray& name, EntryReader read,
                         StatusCode (*labelOf)(const NameEntry&, TDynamicString&)) {
  ASN1Reader top(name);
  {
    ASN1Reader entries = top.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    const char* separator = "";
    NameEntry entry;
    TDynamicString label;
    while (!entries.IsDead() && entries.GetLength() > 0) {
      StatusCode status = read(entries, entry);
      if (status >= 0) status = labelOf(entry, label);
      if (status >= 0) status = text.Append(separator, static_cast<uint32_t>(std::strlen(separator)));
      if (status >= 0) status = text.Append(label);
      if (status >= 0) status = text.AppendChar('=');
      if (status >= 0) status = text.Append(entry.value);
      if (status < 0) return status;
      // A value holding ";" before any "," or "/" is followed by "/", so the pairs stay apart.
      separator = ";";
      for (uint32_t i = 0; i < entry.value.Length(); ++i) {
        char ch = entry.value.GetBuffer()[i];
        if (ch == ',' || ch == '/' || ch == ';') {
          if (ch == ';') separator = "/";
          break;
        }
      }
    }
    if (entries.IsDead()) return entries.GetStatus();
  }
  return top.GetStatus();
}

}  // namespace

StatusCode ReadNameAttribute(ASN1Reader& reader, uint32_t& id, OIDArcs& arcs, TDynamicString& value) {
  id = 0;
  value.Clear();
  ASN1Reader set = reader.ReadExpected(ASN1_TAG_SET, ASN1_READ_UNIVERSAL);
  ASN1Reader sequence = set.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
  sequence.ReadOID(arcs);
  if (!sequence.IsDead()) FindOIDId(arcs, id);
  sequence.ReadString(value);
  return FirstFailure(reader, set, sequence);
}

StatusCode ReadGeneralNameEntry(ASN1Reader& reader, uint32_t& tag, OIDArcs& arcs, TDynamicString& value) {
  value.Clear();
  ASN1Reader content = reader.ReadContextElement(tag);
  if (reader.IsDead()) return reader.GetStatus();
  ConstByteArray bytes = content.GetBytes();
  StatusCode status = MSUCCESS;
  switch (tag) {
    case GENERAL_NAME_IP_ADDRESS:
      status = AddressText(value, bytes);
      break;
    case GENERAL_NAME_REGISTERED_ID: {
      OIDArcs registered;
      content.ReadOIDContent(bytes.Size(), registered);
      if (!content.IsDead()) status = OIDToText(value, registered);
      break;
    }
    case GENERAL_NAME_OTHER_NAME: {
      ASN1Reader sequence = content.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
      sequence.ReadOID(arcs);
      ASN1Reader inner = sequence.ReadExpected(0, ASN1_READ_CONTEXT);
      if (FirstFailure(content, sequence, inner) >= 0) status = value.AppendBytes(inner.GetBytes());
      break;
    }
    default:
      status = value.AppendBytes(bytes);
  }
  if (status < 0) reader.SetStatus(status);
  if (content.IsDead()) reader.SetStatus(content.GetStatus());
  return reader.GetStatus();
}

bool X500Name::Compare(const ByteArray& a, const ByteArray& b, bool resultIfBEmpty) {
  return CompareNames(a, b, resultIfBEmpty, ReadAttributeEntry, AttributesMatch);
}

StatusCode X500Name::Validate(const ByteArray& name) { return ValidateNames(name, ReadAttributeEntry); }

bool GeneralName::Compare(const ByteArray& a, const ByteArray& b, bool resultIfBEmpty) {
  return CompareNames(a, b, resultIfBEmpty, ReadGeneralEntry, GeneralNamesMatch);
}

StatusCode GeneralName::Validate(const ByteArray& names) { return ValidateNames(names, ReadGeneralEntry); }

StatusCode DistinguishedNameToString(TString& text, const ByteArray& name) {
  return NamesToString(text, name, ReadAttributeEntry, AttributeLabel);
}

StatusCode GeneralNamesToString(TString& text, const ByteArray& names) {
  return NamesToString(text, names, ReadGeneralEntry, GeneralNameLabel);
}

StatusCode BuildGeneralNames(DynamicByteArray& target, uint32_t tag, const ByteArray& bytes) {
  ASN1Stream entry;
  entry.WriteElement(ASN1RawElement(bytes), tag, ASN1_CLASS_CONTEXT);
  ASN1Stream out = ASN1Stream::InitOnBuffer(target);
  out.WriteElement(entry, ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  return out.GetStatus();
}

bool MatchNameWithWildcard(const char* name, uint32_t nameLength, const char* pattern, uint32_t patternLength) {
  const void* star = patternLength == 0 ? nullptr : std::memchr(pattern, '*', patternLength);
  if (star == nullptr) return nameLength == patternLength && (nameLength == 0 || std::memcmp(name, pattern, nameLength) == 0);
  auto prefix = static_cast<uint32_t>(static_cast<const char*>(star) - pattern);
  uint32_t suffix = patternLength - prefix - 1;
  // The "*" stands for text of its own: the prefix and the suffix never share a character.
  if (nameLength < prefix || nameLength - prefix < suffix) return false;
  if (prefix > 0 && std::memcmp(name, pattern, prefix) != 0) return false;
  return suffix == 0 || std::memcmp(name + nameLength - suffix, pattern + prefix + 1, suffix) == 0;
}
