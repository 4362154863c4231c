// ParseXMLDocument over arbitrary policy files, then the import of every object element. An
// object that imports must marshal to a record that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mlib/bytearraystream.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "q2ike/util/namedobject.h"
#include "winsock/winsock.h"

namespace {

// Host names in address elements (and IP general names) never reach a real name server: every
// lookup fails at once, as it would for an unknown name. The reader is what is fuzzed.
int NoHost(const char*, std::uint8_t*) { return winsock::WSAHOST_NOT_FOUND; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  winsock::SetHostLookup(NoHost);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a 0-terminated text, as the import reads a whole file.
  std::string text(reinterpret_cast<const char*>(data), size);
  StatusCode status = 0;
  TRefPointer<XMLDocument> rpDocument;
  ParseXMLDocument(status, rpDocument, text.c_str());
  if (!rpDocument || status < 0) return 0;

  for (auto it = rpDocument->Children().Begin(); it; ++it) {
    TRefPointer<C_NamedObject> rpObject;
    ImportNamedObjectXML(status, rpObject, **it);
    if (status < 0 || !rpObject) continue;
    ExpandingByteArrayOutputStream out;
    rpObject->Marshal(status, out);
    // Only a name too long for the readers is refused by the writer.
    if (status == MERR_TOO_LARGE) continue;
    if (status < 0) std::abort();
    ByteArrayInputStream in(out.GetByteArray());
    TRefPointer<C_NamedObject> rpRead;
    UnmarshalNamedObject(status, rpRead, in);
    if (status < 0 || !rpRead) std::abort();
  }
  return 0;
}
