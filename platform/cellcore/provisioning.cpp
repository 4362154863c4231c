// The configuration manager: DMProcessConfigXML reads the provisioning document with expat and
// hands each characteristic to its provider (CM_Networks, CM_ProxyEntries, CM_VPNEntries).
//
// A document is <wap-provisioningdoc>, holding provider characteristics, each holding object
// characteristics with their <parm name= value=/> (made, or replaced whole) and
// <nocharacteristic type=/> (removed). The whole document is applied to a copy of the model,
// which replaces the model only when every characteristic succeeded. A CM_VPNEntries object also makes its
// RAS entry (its name cut to RAS_MaxEntryName characters) with the dialling fields the provider
// takes: phone number, device type and name, framing and frame size; the entry's IP settings stay
// as RAS makes them (zero), for the caller to set through RAS.
#include <expat.h>

#include <bit>
#include <cstring>
#include <optional>

#include "cellcore/model.h"

namespace cellcore {

namespace {

// Bounds on what one document and the model may hold.
constexpr std::size_t kMaxObjectsPerDocument = 256;
constexpr std::size_t kMaxParmsPerObject = 64;
constexpr std::size_t kMaxObjectsPerProvider = 256;
constexpr std::size_t kMaxDocumentCharacters = 512 * 1024;

enum class Provider { kNetworks, kProxies, kVpns };

std::optional<Provider> ProviderOf(const std::string& type) {
  if (type == "CM_Networks") return Provider::kNetworks;
  if (type == "CM_ProxyEntries") return Provider::kProxies;
  if (type == "CM_VPNEntries") return Provider::kVpns;
  return std::nullopt;
}

struct Operation {
  Provider provider;
  bool remove = false;
  ProvisionedObject object;
};

// The walk of the document: the elements open, and the operations found.
struct Reader {
  XML_Parser parser = nullptr;
  HRESULT error = S_OK;
  std::vector<std::string> open;
  Provider provider = Provider::kNetworks;
  std::vector<Operation> operations;

  void Fail(HRESULT why) {
    if (error == S_OK) error = why;
    XML_StopParser(parser, XML_FALSE);
  }
};

// The element's attributes when they are exactly among `allowed`; nullopt otherwise.
std::optional<std::vector<std::pair<std::string, std::string>>> Attributes(const XML_Char** attributes,
                                                                            std::initializer_list<const char*> allowed) {
  std::vector<std::pair<std::string, std::string>> found;
  for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
    bool known = false;
    for (const char* name : allowed) known = known || std::strcmp(attributes[i], name) == 0;
    if (!known) return std::nullopt;
    found.emplace_back(attributes[i], attributes[i + 1]);
  }
  return found;
}

std::optional<std::string> Attribute(const std::vector<std::pair<std::string, std::string>>& attributes,
                                     const char* name) {
  for (const auto& [n, value] : attributes) {
    if (n == name) return value;
  }
  return std::nullopt;
}

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
  auto& r = *static_cast<Reader*>(data);
  const std::string element = name;
  const std::size_t depth = r.open.size();
  r.open.push_back(element);
  if (depth == 0) {
    if (element != "wap-provisioningdoc" || attributes[0] != nullptr) r.Fail(CONFIG_E_BAD_XML);
    return;
  }
  if (depth == 1) {
    auto found = Attributes(attributes, {"type"});
    std::optional<std::string> type = found ? Attribute(*found, "type") : std::nullopt;
    if (element != "characteristic" || !type) return r.Fail(CONFIG_E_BAD_XML);
    std::optional<Provider> provider = ProviderOf(*type);
    if (!provider) return r.Fail(E_NOTIMPL);
    r.provider = *provider;
    return;
  }
  if (depth == 2) {
    auto found = Attributes(attributes, {"type"});
    std::optional<std::string> type = found ? Attribute(*found, "type") : std::nullopt;
    if ((element != "characteristic" && element != "nocharacteristic") || !type || type->empty())
      return r.Fail(CONFIG_E_BAD_XML);
    if (r.operations.size() == kMaxObjectsPerDocument) return r.Fail(CONFIG_E_BAD_XML);
    r.operations.push_back(Operation{r.provider, element == "nocharacteristic", ProvisionedObject{*type, {}}});
    return;
  }
  if (depth == 3 && r.open[2] == "characteristic" && element == "parm") {
    auto found = Attributes(attributes, {"name", "value"});
    std::optional<std::string> parm = found ? Attribute(*found, "name") : std::nullopt;
    if (!parm || parm->empty()) return r.Fail(CONFIG_E_BAD_XML);
    auto& parms = r.operations.back().object.parms;
    if (parms.size() == kMaxParmsPerObject) return r.Fail(CONFIG_E_BAD_XML);
    parms.emplace_back(*parm, Attribute(*found, "value").value_or(""));
    return;
  }
  r.Fail(CONFIG_E_BAD_XML);
}

void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) { static_cast<Reader*>(data)->open.pop_back(); }

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  for (int i = 0; i < length; ++i) {
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n')
      return static_cast<Reader*>(data)->Fail(CONFIG_E_BAD_XML);
  }
}

// A provisioning document names no document type: no DTD, no entity of its own.
void XMLCALL OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Reader*>(data)->Fail(CONFIG_E_BAD_XML);
}
void XMLCALL OnEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  static_cast<Reader*>(data)->Fail(CONFIG_E_BAD_XML);
}

HRESULT Read(const std::u16string& document, std::vector<Operation>& operations) {
  Reader reader;
  reader.parser = XML_ParserCreate(std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE");
  if (reader.parser == nullptr) return E_OUTOFMEMORY;
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, &OnStart, &OnEnd);
  XML_SetCharacterDataHandler(reader.parser, &OnText);
  XML_SetStartDoctypeDeclHandler(reader.parser, &OnDoctype);
  XML_SetEntityDeclHandler(reader.parser, &OnEntity);
  const XML_Status status =
      XML_Parse(reader.parser, reinterpret_cast<const char*>(document.data()),
                static_cast<int>(document.size() * sizeof(char16_t)), XML_TRUE);
  XML_ParserFree(reader.parser);
  if (reader.error != S_OK) return reader.error;
  if (status != XML_STATUS_OK) return CONFIG_E_BAD_XML;
  operations = std::move(reader.operations);
  return S_OK;
}

ObjectList& ListOf(Provisioned& p, Provider provider) {
  switch (provider) {
    case Provider::kNetworks:
      return p.networks;
    case Provider::kProxies:
      return p.proxies;
    case Provider::kVpns:
      break;
  }
  return p.vpns;
}

DWORD NumberOf(const std::string& text) {
  DWORD value = 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > 0x0FFFFFFF) return 0;
    value = value * 10 + static_cast<DWORD>(c - '0');
  }
  return value;
}

// The RAS entry a VPN entry makes.
RASENTRY RasEntryOf(const ProvisionedObject& vpn) {
  RASENTRY entry{};
  entry.dwSize = sizeof(RASENTRY);
  SetField(entry.szLocalPhoneNumber, RAS_MaxPhoneNumber + 1, Utf16(vpn.Parm("Phone")));
  SetField(entry.szDeviceType, RAS_MaxDeviceType + 1, Utf16(vpn.Parm("DeviceType")));
  SetField(entry.szDeviceName, RAS_MaxDeviceName + 1, Utf16(vpn.Parm("DeviceName")));
  entry.dwFramingProtocol = NumberOf(vpn.Parm("Framing"));
  entry.dwFrameSize = NumberOf(vpn.Parm("FrameSize"));
  return entry;
}

HRESULT Apply(Provisioned& p, const Operation& op) {
  ObjectList& list = ListOf(p, op.provider);
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const ProvisionedObject& o) { return o.name == op.object.name; });
  const std::u16string ras_name = Utf16(op.object.name).substr(0, RAS_MaxEntryName);
  if (op.remove) {
    if (it == list.end()) return CONFIG_E_ENTRYNOTFOUND;
    list.erase(it);
    if (op.provider == Provider::kVpns) {
      p.ras_entries.erase(ras_name);
      p.dial_parameters.erase(ras_name);
    }
    return S_OK;
  }
  if (it != list.end()) {
    it->parms = op.object.parms;
  } else {
    if (list.size() == kMaxObjectsPerProvider) return E_OUTOFMEMORY;
    list.push_back(op.object);
  }
  if (op.provider == Provider::kVpns) {
    p.ras_entries[ras_name] = RasEntryOf(op.object);
    p.dial_parameters.erase(ras_name);
  }
  return S_OK;
}

}  // namespace

}  // namespace cellcore

HRESULT DMProcessConfigXML(LPCWSTR document, DWORD flags, LPWSTR* result) {
  using namespace cellcore;
  if (result != nullptr) *result = nullptr;
  if (document == nullptr || result == nullptr) return E_INVALIDARG;
  std::size_t length = 0;
  while (length <= kMaxDocumentCharacters && document[length] != 0) ++length;
  if (length > kMaxDocumentCharacters) return E_INVALIDARG;
  const std::u16string text(document, length);
  Model& m = TheModel();
  {
    std::lock_guard<std::mutex> hold(m.lock);
    Record(m, "DMProcessConfigXML flags " + std::to_string(flags));
    RecordDocument(m, text);
  }
  if (flags != CFGFLAG_PROCESS) return E_INVALIDARG;

  std::vector<Operation> operations;
  HRESULT read = Read(text, operations);
  if (FAILED(read)) return read;

  std::lock_guard<std::mutex> hold(m.lock);
  Provisioned changed = m.provisioned;
  for (const Operation& op : operations) {
    HRESULT applied = Apply(changed, op);
    if (FAILED(applied)) return applied;
  }
  auto* copy = static_cast<LPWSTR>(LocalAlloc(LPTR, (length + 1) * sizeof(WCHAR)));
  if (copy == nullptr) return E_OUTOFMEMORY;
  std::memcpy(copy, text.data(), length * sizeof(WCHAR));
  m.provisioned = std::move(changed);
  *result = copy;
  return S_OK;
}
