// Internal to coredll: the registry's tree of keys and values, and the rules for their names.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coredll/registry.h"

namespace coredll {

// Names compare without regard to ASCII case; the folded form is the lookup key.
std::u16string FoldName(std::u16string_view name);

// Components of 256 characters or more are refused, as on the device.
inline constexpr std::size_t kMaxKeyNameLength = 255;

// Keys nest at most this many levels below HKEY_LOCAL_MACHINE: a deeper key is refused when it
// would be made, and a file that holds one is damaged.
inline constexpr std::size_t kMaxKeyDepth = 512;

// A key name may not be empty, hold "..", "/" or NUL, nor be longer than kMaxKeyNameLength
// (a "\" is the path separator and so never part of a name).
bool IsValidKeyName(std::u16string_view name);
// A value name may be empty (the key's default value) but may not hold "..", "/" or NUL.
bool IsValidValueName(std::u16string_view name);

struct RegistryValue {
  std::u16string name;  // as first spelled
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct RegistryKey {
  std::u16string name;  // as first spelled; empty for the root
  std::map<std::u16string, RegistryValue> values;                // by folded name
  std::map<std::u16string, std::unique_ptr<RegistryKey>> subkeys;  // by folded name

  RegistryKey* FindSubkey(std::u16string_view name) const;
  // The subkey of that name, created when missing (`created` tells which).
  RegistryKey& CreateSubkey(std::u16string_view name, bool& created);
  RegistryValue* FindValue(std::u16string_view name);
};

// The key at `path` below `root`, or null.
RegistryKey* FindKey(RegistryKey& root, const std::vector<std::u16string>& path);

}  // namespace coredll
