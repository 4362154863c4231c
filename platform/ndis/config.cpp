// Configuration access over the device registry.
#include "ndis/config.h"

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "coredll/registry.h"

namespace {

// Spelled out here under a name of its own, for RegistryType to return next to the REG_ names.
constexpr DWORD kRegMultiSz = 7;  // REG_MULTI_SZ

// One parameter returned by a read, with the bytes it points at.
struct ReadParameter {
  // For string and binary types this holds a pointer into data below, so the two must live and die
  // together.
  NDIS_CONFIGURATION_PARAMETER parameter{};
  std::vector<BYTE> data;
};

// What a configuration handle points at. The parameters are held by pointer so that an address
// given out by NdisReadConfiguration stays put when the vector grows.
struct Configuration {
  HKEY key = nullptr;
  std::vector<std::unique_ptr<ReadParameter>> parameters;
};

// Length counts bytes, so a Length of 8 gives four characters. The source need not end in a NUL;
// the copy does, which the registry calls need from c_str(). A null string or null buffer gives
// empty text.
std::u16string Text(const NDIS_STRING* string) {
  if (string == nullptr || string->Buffer == nullptr) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

// Opens an existing key and never creates one. On failure the handle stays null, which the read,
// write and close calls all accept.
void Open(PNDIS_STATUS status, PNDIS_HANDLE configurationHandle, const NDIS_STRING* path) {
  *configurationHandle = nullptr;
  auto* configuration = new (std::nothrow) Configuration;
  if (configuration == nullptr) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  std::u16string name = Text(path);
  if (path == nullptr ||
      RegOpenKeyExW(HKEY_LOCAL_MACHINE, name.c_str(), 0, KEY_ALL_ACCESS, &configuration->key) != ERROR_SUCCESS) {
    delete configuration;
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  *configurationHandle = configuration;
  *status = NDIS_STATUS_SUCCESS;
}

DWORD RegistryType(NDIS_PARAMETER_TYPE type) {
  switch (type) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
      return REG_DWORD;
    case NdisParameterString:
      return REG_SZ;
    case NdisParameterMultiString:
      return kRegMultiSz;
    case NdisParameterBinary:
      return REG_BINARY;
  }
  // Reached only by a number outside the enumeration, since each enumerator returns above.
  return REG_NONE;
}

}  // namespace

void NdisOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configurationHandle,
                           NDIS_HANDLE wrapperConfigurationContext) {
  auto* context = static_cast<const NDIS_WRAPPER_CONFIGURATION*>(wrapperConfigurationContext);
  // A null context becomes a null path, which Open answers with NDIS_STATUS_FAILURE.
  Open(status, configurationHandle, context != nullptr ? &context->RegistryPath : nullptr);
}

void NdisOpenProtocolConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configurationHandle,
                                   PNDIS_STRING protocolSection) {
  Open(status, configurationHandle, protocolSection);
}

void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameterValue,
                           NDIS_HANDLE configurationHandle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE parameterType) {
  *parameterValue = nullptr;
  *status = NDIS_STATUS_FAILURE;
  auto* configuration = static_cast<Configuration*>(configurationHandle);
  if (configuration == nullptr || keyword == nullptr) return;
  std::u16string name = Text(keyword);

  DWORD type = REG_NONE;
  DWORD size = 0;
  // The first query passes no buffer and gets just the type and size, so a value of the wrong type
  // is turned away before anything is allocated.
  if (RegQueryValueExW(configuration->key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
      type != RegistryType(parameterType))
    return;
  auto read = std::make_unique<ReadParameter>();
  // Room for the terminators a string value may lack.
  read->data.assign(size + 2 * sizeof(WCHAR), 0);
  if (RegQueryValueExW(configuration->key, name.c_str(), nullptr, &type, read->data.data(), &size) != ERROR_SUCCESS)
    return;

  NDIS_CONFIGURATION_PARAMETER& parameter = read->parameter;
  parameter.ParameterType = parameterType;
  switch (parameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
      // A REG_DWORD value that is not exactly four bytes long counts as a failed read; the copy
      // below always takes four.
      if (size != sizeof(ULONG)) return;
      NdisMoveMemory(&parameter.ParameterData.IntegerData, read->data.data(), sizeof(ULONG));
      break;
    case NdisParameterString:
    case NdisParameterMultiString: {
      auto* text = reinterpret_cast<WCHAR*>(read->data.data());
      // Worked example: a stored "AB" with its NUL has size 6, so 3 characters drop to 2, Length
      // is 4 and MaximumLength is 10, the buffer with its spare room.
      std::size_t characters = size / sizeof(WCHAR);
      // The length leaves out the final NUL of a string, and the extra one of a multi-string.
      if (characters > 0 && text[characters - 1] == 0) --characters;
      // For "A", NUL, "B", NUL, NUL the 5 characters drop to 4 above and to 3 here, so Length is 6
      // and the NUL between the strings stays.
      if (parameterType == NdisParameterMultiString && characters > 0 && text[characters - 1] == 0) --characters;
      parameter.ParameterData.StringData.Buffer = text;
      parameter.ParameterData.StringData.Length = static_cast<USHORT>(characters * sizeof(WCHAR));
      parameter.ParameterData.StringData.MaximumLength = static_cast<USHORT>(read->data.size());
      break;
    }
    case NdisParameterBinary:
      // Points into the entry's own buffer, which is never empty because of the spare room, so a
      // value of no bytes gives Length 0 with a non-null Buffer.
      parameter.ParameterData.BinaryData.Buffer = read->data.data();
      parameter.ParameterData.BinaryData.Length = static_cast<USHORT>(size);
      break;
  }
  *parameterValue = &parameter;
  // Moving the unique_ptr leaves the ReadParameter itself in place, so the pointer just handed out
  // still holds. Each successful read adds an entry, even for a repeated keyword, and none is
  // freed before the handle is closed.
  configuration->parameters.push_back(std::move(read));
  *status = NDIS_STATUS_SUCCESS;
}

void NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE configurationHandle, PNDIS_STRING keyword,
                            PNDIS_CONFIGURATION_PARAMETER parameterValue) {
  *status = NDIS_STATUS_FAILURE;
  auto* configuration = static_cast<Configuration*>(configurationHandle);
  if (configuration == nullptr || keyword == nullptr || parameterValue == nullptr) return;
  std::u16string name = Text(keyword);
  std::vector<BYTE> data;
  const auto& value = parameterValue->ParameterData;
  switch (parameterValue->ParameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger: {
      auto bytes = reinterpret_cast<const BYTE*>(&value.IntegerData);
      data.assign(bytes, bytes + sizeof(ULONG));
      break;
    }
    case NdisParameterString:
    case NdisParameterMultiString: {
      // The caller's Length leaves out the terminators, so they are added here: one for a string,
      // two for a multi-string. The 3 characters "A", NUL, "B" are written as 5, which a read
      // turns back into 3.
      std::u16string text = Text(&value.StringData);
      text.push_back(0);
      if (parameterValue->ParameterType == NdisParameterMultiString) text.push_back(0);
      auto bytes = reinterpret_cast<const BYTE*>(text.data());
      data.assign(bytes, bytes + text.size() * sizeof(WCHAR));
      break;
    }
    case NdisParameterBinary: {
      auto bytes = static_cast<const BYTE*>(value.BinaryData.Buffer);
      // A null buffer writes an empty value, whatever Length says.
      if (bytes != nullptr) data.assign(bytes, bytes + value.BinaryData.Length);
      break;
    }
  }
  if (RegSetValueExW(configuration->key, name.c_str(), 0, RegistryType(parameterValue->ParameterType), data.data(),
                     static_cast<DWORD>(data.size())) == ERROR_SUCCESS)
    *status = NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE configurationHandle) {
  auto* configuration = static_cast<Configuration*>(configurationHandle);
  if (configuration == nullptr) return;
  RegCloseKey(configuration->key);
  // Frees every parameter read through this handle too, so callers must be done with those
  // pointers and the strings inside them.
  delete configuration;
}
