// ParseXMLDocument over arbitrary policy files, then the import of every object element. An
// object that imports must marshal to a record that reads back.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mlib/bytearraystream.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "q2ike/util/namedobject.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a 0-terminated text, as the import reads a whole file.
  std::string text(reinterpret_cast<const char*>(data), size);
  StatusCode status = 0;
  TRefPointer<XMLDocument> rpDocument;
  ParseXMLDocument(status, rpDocument, text.c_str());
  if (!rpDocument || status < 0) return 0;

  // Host names in address elements would go to the name service; the reader is what is fuzzed.
  if (strcasestr(text.c_str(), "PeerGateway") != nullptr) return 0;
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
