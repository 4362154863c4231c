// ParseXMLDocument over arbitrary policy files, then the import of every object element. An
// object that imports must marshal to a record that reads back.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mlib/bytearraystream.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "q2ike/util/namedobject.h"

namespace {

bool EndsWith(const TConstString& name, const char* suffix) {
  const size_t length = std::strlen(suffix);
  return name.Length() >= length && strcasecmp(name.CStr() + name.Length() - length, suffix) == 0;
}

// Whether every element that holds an address (PeerGateway, Address, StartAddress, Mask, ...) holds
// digits and dots only, which the name service reads without a lookup.
bool OnlyDottedAddresses(const XMLNode& node) {
  if (EndsWith(node.Name(), "PeerGateway") || EndsWith(node.Name(), "Address") || EndsWith(node.Name(), "Mask")) {
    for (uint32_t i = 0; i < node.Value().Length(); ++i) {
      const char c = node.Value().CStr()[i];
      if ((c < '0' || c > '9') && c != '.') return false;
    }
  }
  for (auto it = node.Children().Begin(); it; ++it)
    if (!OnlyDottedAddresses(**it)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a 0-terminated text, as the import reads a whole file.
  std::string text(reinterpret_cast<const char*>(data), size);
  StatusCode status = 0;
  TRefPointer<XMLDocument> rpDocument;
  ParseXMLDocument(status, rpDocument, text.c_str());
  if (!rpDocument || status < 0) return 0;

  // Host names in address elements would go to the name service; the reader is what is fuzzed.
  if (!OnlyDottedAddresses(*rpDocument)) return 0;
  for (auto it = rpDocument->Children().Begin(); it; ++it) {
    TRefPointer<C_NamedObject> rpObject;
    ImportNamedObjectXML(status, rpObject, **it);
    if (status < 0 || !rpObject) continue;
    ExpandingByteArrayOutputStream out;
    rpObject->Marshal(status, out);
    if (status < 0) std::abort();
    ByteArrayInputStream in(out.GetByteArray());
    TRefPointer<C_NamedObject> rpRead;
    UnmarshalNamedObject(status, rpRead, in);
    if (status < 0 || !rpRead) std::abort();
  }
  return 0;
}
