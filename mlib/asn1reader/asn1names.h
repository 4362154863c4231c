// Reading DER distinguished names and general names: their entries, containment tests between
// two names, well-formedness checks, text forms, a one-entry general-name list from raw bytes, and
// the one-wildcard match of host names.
#pragma once

#include <cstdint>

#include "mlib/asn1reader/asn1reader.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/oidtable.h"

// The first attribute of the next relative distinguished name (reader inside a Name's SEQUENCE):
// its OID id (0 when not in the table), arcs and value. The first failure is returned and also
// kills the reader.
StatusCode ReadNameAttribute(ASN1Reader& reader, uint32_t& id, OIDArcs& arcs, TDynamicString& value);
// The next entry of a GeneralNames (reader inside its SEQUENCE): the context tag, the other-name
// OID (only for tag 0) and the value as text. An iPAddress of four bytes reads as dotted text,
// one of sixteen as eight colon-separated hex groups, any other length as "#" and hex digits.
StatusCode ReadGeneralNameEntry(ASN1Reader& reader, uint32_t& tag, OIDArcs& arcs, TDynamicString& value);

namespace X500Name {
// True when every attribute of a occurs in b (any order, values without regard to ASCII case).
// An empty a never matches; an empty b gives resultIfBEmpty. A read failure gives false.
bool Compare(const ByteArray& a, const ByteArray& b, bool resultIfBEmpty);
StatusCode Validate(const ByteArray& name);
}  // namespace X500Name

namespace GeneralName {
// The same over general-name entries: equal tags (and OIDs for other-names) and equal texts
// without regard to ASCII case. An address entry matches only an address entry.
bool Compare(const ByteArray& a, const ByteArray& b, bool resultIfBEmpty);
StatusCode Validate(const ByteArray& names);
}  // namespace GeneralName

// Appends label=value pairs ("C=US;O=Acme;CN=gw"); values are not escaped.
StatusCode DistinguishedNameToString(TString& text, const ByteArray& name);
// The same for general names ("DNS=gw;IP=10.1.2.3").
StatusCode GeneralNamesToString(TString& text, const ByteArray& names);

// Replaces target with SEQUENCE { [tag] constructed { bytes } }.
StatusCode BuildGeneralNames(DynamicByteArray& target, uint32_t tag, const ByteArray& bytes);

// The pattern may hold one "*" (the first; later ones are plain characters) standing for any text:
// the name must begin with the part before it and end with the part after it, and be at least as
// long as both parts together. Without "*", byte-wise equality. Case counts.
bool MatchNameWithWildcard(const char* name, uint32_t nameLength, const char* pattern, uint32_t patternLength);
