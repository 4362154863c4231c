// Registry set-up shared by the filter drivers' tests: a key under HKEY_LOCAL_MACHINE, with one
// multi-string value when a name is given.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "coredll/registry.h"

namespace kvtest {

inline void Key(const std::u16string& path, const char16_t* name = nullptr, const std::u16string& value = u"") {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  if (name != nullptr) {
    std::u16string data = value;
    data.push_back(0);
    data.push_back(0);
    RegSetValueExW(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size() * 2));
  }
  RegCloseKey(key);
}

}  // namespace kvtest
