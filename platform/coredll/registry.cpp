// The registry calls (HKEY_LOCAL_MACHINE only).
//
// A handle remembers the path of its key and the access it was opened with, never the key
// itself: every call looks the path up again in the current tree, so a handle stays good when
// another process rewrites the registry file, and tells ERROR_KEY_DELETED once its key is gone.
#include "coredll/registry.h"

#include <cstring>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "coredll/registry_store.h"
#include "coredll/registry_tree.h"

using coredll::RegistryKey;
using coredll::RegistryValue;

struct RegistryKeyHandle {
  std::vector<std::u16string> path;  // folded names below HKEY_LOCAL_MACHINE
  REGSAM access = 0;
  // Where the last value enumeration of this handle stood: the index it read and the folded
  // name found there, so that the next index is found from there, not from the first value.
  std::optional<DWORD> enumIndex;
  std::u16string enumName;
};

namespace {

struct Registry {
  std::mutex lock;  // one registry call at a time in this process
  std::unordered_set<HKEY> handles;
  coredll::RegistryStore store;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: may be used while exiting
  return *registry;
}

// What a handle names; HKEY_LOCAL_MACHINE allows everything. Nothing for a bad handle.
std::optional<RegistryKeyHandle> Resolve(const Registry& registry, HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return RegistryKeyHandle{{}, KEY_ALL_ACCESS, std::nullopt, {}};
  if (key == nullptr || !registry.handles.contains(key)) return std::nullopt;
  return *key;
}

// The names of a subkey path; nothing when one of them is refused. No path (or an empty one)
// names the key itself.
std::optional<std::vector<std::u16string>> SplitSubKey(LPCWSTR subKey) {
  std::vector<std::u16string> names;
  if (subKey == nullptr || *subKey == 0) return names;
  std::u16string_view rest(subKey);
  for (;;) {
    const std::size_t separator = rest.find(u'\\');
    const std::u16string_view name = rest.substr(0, separator);
    if (!coredll::IsValidKeyName(name)) return std::nullopt;
    names.emplace_back(name);
    if (separator == std::u16string_view::npos) return names;
    rest.remove_prefix(separator + 1);
  }
}

std::optional<std::u16string> ValueName(LPCWSTR valueName) {
  std::u16string name = valueName != nullptr ? valueName : u"";
  if (!coredll::IsValidValueName(name)) return std::nullopt;
  return name;
}

// The value at `index` of a key. The next index after the one a handle read last (or that one
// again) is found from that value's name, so that an enumeration in order does not walk the
// values from the first at each step; any other index is counted from the first value.
std::map<std::u16string, RegistryValue>::iterator ValueAt(RegistryKey& key, const RegistryKeyHandle& handle,
                                                          DWORD index) {
  if (handle.enumIndex && index == *handle.enumIndex + 1) return key.values.upper_bound(handle.enumName);
  if (handle.enumIndex && index == *handle.enumIndex) return key.values.lower_bound(handle.enumName);
  if (index >= key.values.size()) return key.values.end();
  return std::next(key.values.begin(), index);
}

// Runs `work` on the key (never null) of a handle's path in the current tree, for reading or for writing; a
// key that another caller or process has deleted meanwhile gives ERROR_KEY_DELETED.
template <class Work>
LONG OnKey(Registry& registry, const std::vector<std::u16string>& path, Work work) {
  return registry.store.Read([&](RegistryKey& root, bool&) {
    RegistryKey* key = coredll::FindKey(root, path);
    return key == nullptr ? ERROR_KEY_DELETED : work(key);
  });
}
template <class Work>
LONG OnKeyForWrite(Registry& registry, const std::vector<std::u16string>& path, Work work) {
  return registry.store.Write([&](RegistryKey& root, bool& changed) {
    RegistryKey* key = coredll::FindKey(root, path);
    return key == nullptr ? ERROR_KEY_DELETED : work(key, changed);
  });
}

HKEY NewHandle(Registry& registry, std::vector<std::u16string> base, const std::vector<std::u16string>& names,
               REGSAM access) {
  for (const std::u16string& name : names) base.push_back(coredll::FoldName(name));
  HKEY handle = new RegistryKeyHandle{std::move(base), access, std::nullopt, {}};
  registry.handles.insert(handle);
  return handle;
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD /*options*/, REGSAM access, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto parent = Resolve(registry, key);
  if (!parent) return ERROR_INVALID_HANDLE;
  const auto names = SplitSubKey(subKey);
  if (!names) return ERROR_INVALID_PARAMETER;

  const LONG status = OnKey(registry, parent->path, [&](RegistryKey* base) {
    return coredll::FindKey(*base, *names) != nullptr ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
  if (status == ERROR_SUCCESS) *result = NewHandle(registry, parent->path, *names, access);
  return status;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD /*reserved*/, LPWSTR /*keyClass*/, DWORD /*options*/,
                     REGSAM access, void* /*security*/, HKEY* result, DWORD* disposition) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto parent = Resolve(registry, key);
  if (!parent) return ERROR_INVALID_HANDLE;
  const auto names = SplitSubKey(subKey);
  if (!names || parent->path.size() + names->size() > coredll::kMaxKeyDepth) return ERROR_INVALID_PARAMETER;
  if ((parent->access & KEY_CREATE_SUB_KEY) == 0) return ERROR_ACCESS_DENIED;

  bool createdLast = false;
  const LONG status = OnKeyForWrite(registry, parent->path, [&](RegistryKey* level, bool& changed) {
    for (const std::u16string& name : *names) {
      level = &level->CreateSubkey(name, createdLast);
      changed = changed || createdLast;
    }
    return ERROR_SUCCESS;
  });
  if (status != ERROR_SUCCESS) return status;
  *result = NewHandle(registry, parent->path, *names, access);
  if (disposition != nullptr) *disposition = createdLast ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  if (key == nullptr || registry.handles.erase(key) == 0) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                      DWORD* dataSize) {
  if (data != nullptr && dataSize == nullptr) return ERROR_INVALID_PARAMETER;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto target = Resolve(registry, key);
  if (!target) return ERROR_INVALID_HANDLE;
  const auto name = ValueName(valueName);
  if (!name) return ERROR_INVALID_PARAMETER;

  return OnKey(registry, target->path, [&](RegistryKey* found) {
    const RegistryValue* value = found->FindValue(*name);
    if (value == nullptr) return ERROR_FILE_NOT_FOUND;
    if (type != nullptr) *type = value->type;
    if (dataSize == nullptr) return ERROR_SUCCESS;
    const auto size = static_cast<DWORD>(value->data.size());
    const bool fits = *dataSize >= size;
    *dataSize = size;
    if (data == nullptr) return ERROR_SUCCESS;
    if (!fits) return ERROR_MORE_DATA;
    if (size != 0) std::memcpy(data, value->data.data(), size);
    return ERROR_SUCCESS;
  });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* /*reserved*/, LPWSTR /*keyClass*/,
                   DWORD* /*classLength*/, FILETIME* /*lastWriteTime*/) {
  if (name == nullptr || nameLength == nullptr) return ERROR_INVALID_PARAMETER;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto target = Resolve(registry, key);
  if (!target) return ERROR_INVALID_HANDLE;
  return OnKey(registry, target->path, [&](RegistryKey* found) {
    if (index >= found->subkeys.size()) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
    auto it = found->subkeys.begin();
    std::advance(it, index);
    const std::u16string& spelled = it->second->name;
    if (*nameLength <= spelled.size()) {
      *nameLength = static_cast<DWORD>(spelled.size() + 1);
      return static_cast<LONG>(ERROR_MORE_DATA);
    }
    std::copy(spelled.begin(), spelled.end(), name);
    name[spelled.size()] = 0;
    *nameLength = static_cast<DWORD>(spelled.size());
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD* /*reserved*/, DWORD* type,
                   BYTE* data, DWORD* dataSize) {
  if (valueName == nullptr || valueNameLength == nullptr || (data != nullptr && dataSize == nullptr))
    return ERROR_INVALID_PARAMETER;
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto target = Resolve(registry, key);
  if (!target) return ERROR_INVALID_HANDLE;
  return OnKey(registry, target->path, [&](RegistryKey* found) {
    const auto it = ValueAt(*found, *target, index);
    if (it == found->values.end()) return static_cast<LONG>(ERROR_NO_MORE_ITEMS);
    if (key != HKEY_LOCAL_MACHINE) {
      key->enumIndex = index;
      key->enumName = it->first;
    }
    const RegistryValue& value = it->second;
    const std::u16string& spelled = value.name;
    if (*valueNameLength <= spelled.size()) {
      *valueNameLength = static_cast<DWORD>(spelled.size() + 1);
      return static_cast<LONG>(ERROR_MORE_DATA);
    }
    const auto size = static_cast<DWORD>(value.data.size());
    if (data != nullptr && *dataSize < size) {
      *dataSize = size;
      return static_cast<LONG>(ERROR_MORE_DATA);
    }
    std::copy(spelled.begin(), spelled.end(), valueName);
    valueName[spelled.size()] = 0;
    *valueNameLength = static_cast<DWORD>(spelled.size());
    if (type != nullptr) *type = value.type;
    if (dataSize != nullptr) *dataSize = size;
    if (data != nullptr && size != 0) std::memcpy(data, value.data.data(), size);
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD /*reserved*/, DWORD type, const BYTE* data,
                    DWORD dataSize) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto target = Resolve(registry, key);
  if (!target) return ERROR_INVALID_HANDLE;
  const auto name = ValueName(valueName);
  if (!name || (data == nullptr && dataSize != 0) || (type == REG_DWORD && dataSize != 4)) {
    return ERROR_INVALID_PARAMETER;
  }
  if ((target->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;

  std::vector<BYTE> bytes(data, data + dataSize);
  return OnKeyForWrite(registry, target->path, [&](RegistryKey* found, bool& changed) {
    RegistryValue* value = found->FindValue(*name);
    if (value == nullptr) {
      found->values.emplace(coredll::FoldName(*name), RegistryValue{*name, type, std::move(bytes)});
      changed = true;
    } else if (value->type != type || value->data != bytes) {
      value->type = type;  // the name keeps its first spelling
      value->data = std::move(bytes);
      changed = true;
    }
    return ERROR_SUCCESS;
  });
}

LONG RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto target = Resolve(registry, key);
  if (!target) return ERROR_INVALID_HANDLE;
  const auto name = ValueName(valueName);
  if (!name) return ERROR_INVALID_PARAMETER;
  if ((target->access & KEY_SET_VALUE) == 0) return ERROR_ACCESS_DENIED;

  return OnKeyForWrite(registry, target->path, [&](RegistryKey* found, bool& changed) {
    changed = found->values.erase(coredll::FoldName(*name)) != 0;
    return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  const auto target = Resolve(registry, key);
  if (!target) return ERROR_INVALID_HANDLE;
  // A subkey must be named: a missing name would otherwise take the whole key with it.
  const auto names = SplitSubKey(subKey);
  if (!names || names->empty()) return ERROR_INVALID_PARAMETER;

  return OnKeyForWrite(registry, target->path, [&](RegistryKey* base, bool& changed) {
    const std::vector<std::u16string> parentNames(names->begin(), names->end() - 1);
    RegistryKey* parent = coredll::FindKey(*base, parentNames);
    changed = parent != nullptr && parent->subkeys.erase(coredll::FoldName(names->back())) != 0;
    return changed ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  });
}

namespace coredll {

void UseInMemoryRegistry() {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.store.UseMemory();
}

void UseFileRegistry() {
  Registry& registry = TheRegistry();
  std::lock_guard guard(registry.lock);
  registry.store.UseFile();
}

}  // namespace coredll
