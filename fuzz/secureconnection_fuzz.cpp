// The secure-connection files over arbitrary text: the element import of every "SecureConnection"
// into a settings record, then its export. A record that exports must parse again, and its
// second import must give the same file text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mlib/bytearraystream.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "q2vpnclient/policymanager/policymanager.h"
#include "winsock/winsock.h"

namespace {

int NoHost(const char*, std::uint8_t*) { return winsock::WSAHOST_NOT_FOUND; }

// The element's export, or false when the record cannot be written exactly.
bool Export(const PolicyGuiData& data, std::string& text) {
  ExpandingByteArrayOutputStream out;
  if (ExportSecureConnectionXML(data, out, true) < 0) return false;
  text.assign(reinterpret_cast<const char*>(out.GetByteArray().Data()), out.GetByteArray().Size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  winsock::SetHostLookup(NoHost);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  StatusCode status = 0;
  TRefPointer<XMLDocument> rpDocument;
  ParseXMLDocument(status, rpDocument, text.c_str());
  if (!rpDocument || status < 0) return 0;
  for (auto it = rpDocument->Children().Begin(); it; ++it) {
    PolicyGuiData record(TStringRef(""));
    if (C_PolicyGuiData::ImportXML(record, **it) < 0) continue;
    // An element without its general section keeps the empty name, which no write accepts.
    if (ValidateConnectionName(record.GetConnectionName()) < 0) continue;
    std::string first;
    if (!Export(record, first)) continue;
    TRefPointer<XMLDocument> rpAgain;
    ParseXMLDocument(status, rpAgain, first.c_str());
    if (status < 0 || !rpAgain) std::abort();
    // Texts the import trimmed and checked read back as written; an unknown enumeration text is
    // written as the unknown mark, which the second import refuses or maps alike.
    PolicyGuiData again(TStringRef(""));
    if (C_PolicyGuiData::ImportXML(again, *rpAgain) < 0) {
      if (first.find("***Unknown***") == std::string::npos) std::abort();
      continue;
    }
    std::string second;
    if (!Export(again, second)) std::abort();
    if (second != first && first.find("***Unknown***") == std::string::npos) std::abort();
  }
  return 0;
}
