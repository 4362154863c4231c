// Distinguished names written as text ("CN=John Smith, O=Acme") encoded as a DER Name (X.501), and
// the name=value text reading that the general-name encoder shares.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"

// A row of a name table: a name known case-insensitively and its number. A table ends with a
// row without name and number 0.
struct ASN1NameTableEntry {
  const char* name;
  uint32_t number;
};

// Attribute names of distinguished names and their OID ids. The first row with an id is the name
// a distinguished name shows in its text form.
extern const ASN1NameTableEntry g_DistinguishedNameAttributeTable[];

// The number of the row whose name equals the text without regard to ASCII case; 0 when none does.
uint32_t FindNameTableEntry(const ASN1NameTableEntry* table, const TConstString& name);

// Takes the next name=value pair off the front of text (a working copy that shrinks with each
// call). Pairs are divided by any mix of space , / ; with at least one of , / ; among them; a value
// runs up to the last such separator before the next name=, so it may hold spaces and separators
// but no "=". False at the end of the text (status unchanged) or on an error (status -13).
bool NextNameValuePair(TString& text, TString& name, TString& value, StatusCode& status);

// Replaces the content of target with the DER Name of the text: one relative distinguished name
// per pair, in the order of the text; a name that is not in the attribute table must be a dotted
// OID. Callers discard the target on failure.
StatusCode EncodeDistinguishedName(DynamicByteArray& target, const TConstString& text);
