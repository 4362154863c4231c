// The ASN.1 reader and the name operations over arbitrary bytes: a walk through every nested
// element with each typed read tried on it, and the name checks, text forms and comparisons of the
// input taken as a distinguished name and as general names. A read must never claim more bytes
// than its view holds, and a status is 0 or negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "mlib/asn1reader/asn1names.h"
#include "mlib/asn1reader/asn1reader.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Every typed read on a fresh reader over the bytes.
void TypedReads(const ConstByteArray& bytes) {
  {
    ASN1Reader r(bytes);
    OIDArcs arcs;
    r.ReadOID(arcs);
    TDynamicString text;
    if (!r.IsDead()) Check(OIDToText(text, arcs) >= 0);
  }
  { ASN1Reader r(bytes); r.ReadTime(); }
  { ASN1Reader r(bytes); r.ReadBoolean(false); }
  { ASN1Reader r(bytes); r.ReadSmallInteger(); }
  { ASN1Reader r(bytes); Check(r.ReadIntegerBytes().Size() <= bytes.Size()); }
  { ASN1Reader r(bytes); uint8_t pad = 0; Check(r.ReadBitString(pad).Size() <= bytes.Size()); }
  { ASN1Reader r(bytes); TDynamicString text; r.ReadString(text); }
  { ASN1Reader r(bytes); r.ReadKnownOID(false); }
}

void Walk(ASN1Reader& reader, int depth) {
  while (!reader.IsDead() && reader.GetLength() > 0) {
    uint32_t before = reader.GetLength();
    ConstByteArray rest = reader.GetBytes();
    TypedReads(rest);
    reader.ReadTagNumber(ASN1_CLASS_ANY);
    ASN1Reader child = reader.ReadElement();
    Check(child.GetLength() <= before);
    if (depth < 16) Walk(child, depth + 1);
    Check(reader.IsDead() || reader.GetLength() < before);
  }
  Check(reader.GetStatus() <= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ConstByteArray bytes(data, static_cast<uint32_t>(size));
  {
    ASN1Reader top(bytes);
    Walk(top, 0);
  }
  Check(X500Name::Validate(bytes) <= 0);
  Check(GeneralName::Validate(bytes) <= 0);
  TDynamicString text;
  DistinguishedNameToString(text, bytes);
  text.Clear();
  GeneralNamesToString(text, bytes);
  bool valid = X500Name::Validate(bytes) == MSUCCESS;
  // A well-formed name with at least one attribute is contained in itself.
  bool self = X500Name::Compare(bytes, bytes, false);
  if (self) Check(valid);
  GeneralName::Compare(bytes, bytes, true);
  return 0;
}
