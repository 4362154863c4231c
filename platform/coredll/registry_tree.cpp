// The registry's tree of keys and values.
#include "coredll/registry_tree.h"

namespace coredll {

std::u16string FoldName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return folded;
}

namespace {

bool HoldsForbidden(std::u16string_view name) {
  return name.find(u"..") != std::u16string_view::npos || name.find(u'/') != std::u16string_view::npos ||
         name.find(u'\0') != std::u16string_view::npos;
}

}  // namespace

bool IsValidKeyName(std::u16string_view name) {
  return !name.empty() && name.size() <= kMaxKeyNameLength && !HoldsForbidden(name) &&
         name.find(u'\\') == std::u16string_view::npos;
}

bool IsValidValueName(std::u16string_view name) { return !HoldsForbidden(name); }

RegistryKey* RegistryKey::FindSubkey(std::u16string_view subkeyName) const {
  const auto found = subkeys.find(FoldName(subkeyName));
  return found != subkeys.end() ? found->second.get() : nullptr;
}

RegistryKey& RegistryKey::CreateSubkey(std::u16string_view subkeyName, bool& created) {
  auto [slot, inserted] = subkeys.try_emplace(FoldName(subkeyName));
  if (inserted) {
    slot->second = std::make_unique<RegistryKey>();
    slot->second->name = subkeyName;
  }
  created = inserted;
  return *slot->second;
}

RegistryValue* RegistryKey::FindValue(std::u16string_view valueName) {
  const auto found = values.find(FoldName(valueName));
  return found != values.end() ? &found->second : nullptr;
}

RegistryKey* FindKey(RegistryKey& root, const std::vector<std::u16string>& path) {
  RegistryKey* key = &root;
  for (const std::u16string& component : path) {
    key = key->FindSubkey(component);
    if (key == nullptr) return nullptr;
  }
  return key;
}

}  // namespace coredll
