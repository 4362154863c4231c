#include "mlib/generalname.h"

#include "mlib/asn1stream.h"
#include "mlib/ipaddress.h"
#include "mlib/oidtable.h"
#include "mlib/socket/resolvename.h"

const ASN1NameTableEntry g_GeneralNameTypeTable[] = {
    {"Email", GENERAL_NAME_RFC822_NAME},
    {"E", GENERAL_NAME_RFC822_NAME},
    {"EmailAddress", GENERAL_NAME_RFC822_NAME},
    {"RFC822Name", GENERAL_NAME_RFC822_NAME},
    {"DNS", GENERAL_NAME_DNS_NAME},
    {"DNSName", GENERAL_NAME_DNS_NAME},
    {"DN", GENERAL_NAME_DIRECTORY_NAME},
    {"DirectoryName", GENERAL_NAME_DIRECTORY_NAME},
    {"URI", GENERAL_NAME_URI},
    {"UniversalResourceIdentifier", GENERAL_NAME_URI},
    {"IP", GENERAL_NAME_IP_ADDRESS},
    {"IPAddress", GENERAL_NAME_IP_ADDRESS},
    {"OID", GENERAL_NAME_REGISTERED_ID},
    {"RID", GENERAL_NAME_REGISTERED_ID},
    {"RegisteredID", GENERAL_NAME_REGISTERED_ID},
    {nullptr, 0},
};

namespace {

ConstByteArray TextBytes(const TConstString& text) { return ConstByteArray(text.GetBuffer(), text.Length()); }

// One entry of a type from the table. Stored identities and the decoder rely on these exact forms,
// the constructed identifiers of the text types and of the IP address included.
StatusCode WriteGeneralName(ASN1Stream& out, uint32_t type, const TConstString& value) {
  if (type == GENERAL_NAME_IP_ADDRESS) {
    IPAddress address;
    StatusCode status = address.ResolveName(value.CStr());
    if (status < 0) return status;
    out.WriteElement(ASN1RawElement(address), GENERAL_NAME_IP_ADDRESS, ASN1_CLASS_CONTEXT);
  } else if (type == GENERAL_NAME_REGISTERED_ID) {
    OIDArcs arcs;
    StatusCode status = ParseDottedOID(value, arcs);
    if (status < 0) return status;
    out.WriteOID(arcs, GENERAL_NAME_REGISTERED_ID, ASN1_CLASS_CONTEXT);
  } else {
    out.WriteElement(ASN1RawElement(TextBytes(value)), type, ASN1_CLASS_CONTEXT);
  }
  return out.GetStatus();
}

// An other-name: [0] { SEQUENCE { OID, [0] { the value's text bytes } } }.
void WriteOtherName(ASN1Stream& out, const OIDArcs& arcs, const TConstString& value) {
  ASN1Stream content;
  content.WriteOID(arcs, ASN1_TAG_OID, ASN1_CLASS_UNIVERSAL);
  content.WriteElement(ASN1RawElement(TextBytes(value)), GENERAL_NAME_OTHER_NAME, ASN1_CLASS_CONTEXT);
  ASN1Stream sequence;
  sequence.WriteElement(content, ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  out.WriteElement(sequence, GENERAL_NAME_OTHER_NAME, ASN1_CLASS_CONTEXT);
}

}  // namespace

StatusCode EncodeGeneralNames(DynamicByteArray& target, const TConstString& text) {
  StatusCode status = MSUCCESS;
  TDynamicString work(status, text);
  if (status < 0) return status;
  ASN1Stream names;
  TDynamicString type;
  TDynamicString value;
  while (NextNameValuePair(work, type, value, status)) {
    uint32_t tag = FindNameTableEntry(g_GeneralNameTypeTable, type);
    if (tag != 0) {
      status = WriteGeneralName(names, tag, value);
      if (status < 0) return status;
      continue;
    }
    OIDArcs arcs;
    status = ParseDottedOID(type, arcs);
    if (status < 0) return status;
    // A list WriteOID refuses stays in the stream and fails the final write.
    WriteOtherName(names, arcs, value);
  }
  if (status < 0) return status;
  ASN1Stream out = ASN1Stream::InitOnBuffer(target);
  out.WriteElement(names, ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  return out.GetStatus();
}
