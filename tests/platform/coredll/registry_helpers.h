// Shared by the registry tests: short forms of the registry calls (and the temporary device root).
#pragma once

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "support/temporary_device_root.h"

namespace kvtest {

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

using Bytes = std::vector<BYTE>;

// REG_SZ data: the text's UTF-16LE units and the terminator.
inline Bytes Utf16(std::u16string_view text) {
  Bytes bytes;
  for (const char16_t unit : std::u16string(text) + u'\0') {
    bytes.push_back(static_cast<BYTE>(unit & 0xFF));
    bytes.push_back(static_cast<BYTE>(unit >> 8));
  }
  return bytes;
}

inline Bytes Dword(DWORD value) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &value, 4);
  return bytes;
}

// The key at `path`, created when missing; null (and a test failure) when that fails.
inline HKEY CreateKey(std::u16string path, REGSAM access = KEY_ALL_ACCESS, HKEY parent = HKEY_LOCAL_MACHINE) {
  HKEY key = nullptr;
  const LONG status = RegCreateKeyExW(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                                      &key, nullptr);
  EXPECT_EQ(status, ERROR_SUCCESS);
  return key;
}

inline LONG SetValue(HKEY key, const char16_t* name, DWORD type, const Bytes& data) {
  return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

struct Stored {
  DWORD type;
  Bytes data;
  bool operator==(const Stored&) const = default;
};

inline std::optional<Stored> GetValue(HKEY key, const char16_t* name) {
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  Bytes data(size);
  if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return std::nullopt;
  data.resize(size);
  return Stored{type, data};
}

}  // namespace kvtest
