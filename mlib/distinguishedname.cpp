#include "mlib/distinguishedname.h"

#include "mlib/asn1stream.h"
#include "mlib/log.h"
#include "mlib/oidtable.h"

const ASN1NameTableEntry g_DistinguishedNameAttributeTable[] = {
    {"C", OID_COUNTRY_NAME},
    {"CountryName", OID_COUNTRY_NAME},
    {"L", OID_LOCALITY_NAME},
    {"LocalityName", OID_LOCALITY_NAME},
    {"ST", OID_STATE_OR_PROVINCE_NAME},
    {"S", OID_STATE_OR_PROVINCE_NAME},
    {"StateOrProvinceName", OID_STATE_OR_PROVINCE_NAME},
    {"O", OID_ORGANIZATION_NAME},
    {"OrganizationName", OID_ORGANIZATION_NAME},
    {"OU", OID_ORGANIZATIONAL_UNIT_NAME},
    {"OrganizationalUnitName", OID_ORGANIZATIONAL_UNIT_NAME},
    {"CN", OID_COMMON_NAME},
    {"CommonName", OID_COMMON_NAME},
    {"E", OID_EMAIL_ADDRESS},
    {"Email", OID_EMAIL_ADDRESS},
    {"EmailAddress", OID_EMAIL_ADDRESS},
    {nullptr, 0},
};

namespace {

char LowerAscii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool IsPairSeparator(char ch) { return ch == ',' || ch == '/' || ch == ';'; }

// Drops trailing spaces.
void TrimTrailingSpaces(TString& text) {
  uint32_t length = text.Length();
  while (length > 0 && text.GetBuffer()[length - 1] == ' ') --length;
  text.SetLength(length);
}

// Finds ch from position from on; npos when it is absent.
uint32_t Find(const TConstString& text, char ch, uint32_t from) {
  for (uint32_t i = from; i < text.Length(); ++i)
    if (text.GetBuffer()[i] == ch) return i;
  return TConstString::npos;
}

// Sets the status to -13 with the message, and ends the walk.
bool Malformed(StatusCode& status, const char* message) {
  LogError(GetGlobalLog(), 0, "%s", message);
  status = MERR_MALFORMED;
  return false;
}

// One relative distinguished name holding one attribute: SET { SEQUENCE { OID, value } }. The
// attribute's OID comes from the table (id) or from dotted text (arcs).
void WriteNameAttribute(ASN1Stream& out, uint32_t id, const OIDArcs* arcs, const TConstString& value) {
  ASN1Stream attribute;
  if (arcs == nullptr) attribute.WriteKnownOID(id);
  else attribute.WriteOID(*arcs, ASN1_TAG_OID, ASN1_CLASS_UNIVERSAL);
  attribute.WriteString(value);
  ASN1Stream sequence;
  sequence.WriteElement(attribute, ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  out.WriteElement(sequence, ASN1_TAG_SET, ASN1_CLASS_UNIVERSAL);
}

}  // namespace

uint32_t FindNameTableEntry(const ASN1NameTableEntry* table, const TConstString& name) {
  for (; table->name != nullptr; ++table) {
    const char* entry = table->name;
    uint32_t i = 0;
    while (i < name.Length() && entry[i] != '\0' && LowerAscii(entry[i]) == LowerAscii(name.GetBuffer()[i])) ++i;
    if (i == name.Length() && entry[i] == '\0') return table->number;
  }
  return 0;
}

bool NextNameValuePair(TString& text, TString& name, TString& value, StatusCode& status) {
  const char* chars = text.GetBuffer();
  uint32_t start = 0;
  while (start < text.Length() && (chars[start] == ' ' || IsPairSeparator(chars[start]))) ++start;
  StatusCode result = text.AssignRange(text, start, TConstString::npos);
  if (result < 0) {
    status = result;
    return false;
  }
  if (text.Length() == 0) return false;

  uint32_t equals = Find(text, '=', 0);
  if (equals == TConstString::npos) return Malformed(status, "no '=' tag found in source string.");
  result = name.AssignRange(text, 0, equals);
  if (result < 0) {
    status = result;
    return false;
  }
  TrimTrailingSpaces(name);

  uint32_t valueStart = equals + 1;
  while (valueStart < text.Length() && chars[valueStart] == ' ') ++valueStart;
  text.AssignRange(text, valueStart, TConstString::npos);  // moves within the buffer: cannot fail
  chars = text.GetBuffer();

  uint32_t next = Find(text, '=', 0);
  uint32_t valueEnd = text.Length();
  if (next == 0) return Malformed(status, "Expected token not found.");
  if (next != TConstString::npos) {
    // The value ends at the last separator before the next name.
    valueEnd = next - 1;
    while (valueEnd > 0 && !IsPairSeparator(chars[valueEnd])) --valueEnd;
    if (valueEnd == 0) return Malformed(status, "Expected token not found.");
  }
  result = value.AssignRange(text, 0, valueEnd);
  if (result < 0) {
    status = result;
    return false;
  }
  TrimTrailingSpaces(value);
  text.AssignRange(text, valueEnd, TConstString::npos);  // the separator stays for the next call
  return true;
}

StatusCode EncodeDistinguishedName(DynamicByteArray& target, const TConstString& text) {
  StatusCode status = MSUCCESS;
  TDynamicString work(status, text);
  if (status < 0) return status;
  ASN1Stream names;
  TDynamicString name;
  TDynamicString value;
  while (NextNameValuePair(work, name, value, status)) {
    uint32_t id = FindNameTableEntry(g_DistinguishedNameAttributeTable, name);
    if (id != 0) {
      WriteNameAttribute(names, id, nullptr, value);
      if (names.GetStatus() < 0) return names.GetStatus();
      continue;
    }
    OIDArcs arcs;
    status = ParseDottedOID(name, arcs);
    if (status < 0) return status;
    // A list WriteOID refuses stays in the stream and fails the final write.
    WriteNameAttribute(names, 0, &arcs, value);
  }
  if (status < 0) return status;
  ASN1Stream out = ASN1Stream::InitOnBuffer(target);
  out.WriteElement(names, ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  return out.GetStatus();
}
