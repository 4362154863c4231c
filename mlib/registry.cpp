/*
 * Reads and writes registry values named by paths with "/" between the parts: what precedes the
 * last slash names a key, what follows it the value. A RegistryKey remembers its root and path
 * besides its handle, so a key that could not be opened for reading can still be created when a
 * value is written. The free functions at the end work below the module's own key and open a fresh
 * RegistryKey for each access. Keys are reached one component at a time, each component being
 * checked just before it is used.
 */
#include "mlib/registry.h"

#include <cstring>

#include "mlib/chars.h"
#include "mlib/log.h"
#include "mlib/module.h"

namespace {

// Where the last "/" of a path is, or npos.
uint32_t LastSlash(const TConstString& path) {
  // Counts from the length down to 1 and looks at i - 1, so the unsigned index never passes below
  // 0. "a/b/c" gives 3, and an empty path gives npos.
  for (uint32_t i = path.Length(); i > 0; --i)
    if (path.GetBuffer()[i - 1] == '/') return i - 1;
  return TConstString::npos;
}

// Refuses an empty name, "." and "..", and a backslash or NUL inside. The backslash is the
// registry's own separator and would let one component span several keys; a NUL would end the name
// early in the C interfaces.
bool IsSafeComponent(const char* name, uint32_t length) {
  if (length == 0) return false;
  if ((length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.')) return false;
  for (uint32_t i = 0; i < length; ++i)
    if (name[i] == '\\' || name[i] == '\0') return false;
  return true;
}

// Walks the components of a key path, checking each: -12 for a refused one, -4 for one too long.
template <class Visit>
StatusCode ForEachComponent(const TConstString& path, int tooLongLevel, Visit visit) {
  const char* text = path.GetBuffer();
  uint32_t start = 0;
  // The bound includes the length itself so that a trailing slash is noticed: "a/" visits "a",
  // then finds an empty component at position 2 and is refused. An empty path is refused for the
  // same reason, so callers deal with it beforehand.
  while (start <= path.Length()) {
    uint32_t end = start;
    while (end < path.Length() && text[end] != '/') ++end;
    uint32_t length = end - start;
    if (!IsSafeComponent(text + start, length)) {
      LogError(GetGlobalLog(), 0, "Registry path '%s' refused", text);
      return MERR_INVALID_ARGUMENT;
    }
    // A length equal to the limit is already too long, because both local buffers need one place
    // for the NUL. The level passed in decides only how this is logged, not the status.
    if (length >= kMaxRegistryKeyName) {
      if (tooLongLevel == LOG_LEVEL_EXCEPTION)
        LogCritical(GetGlobalLog(), 0, "RegistryKey too Large was %d wanted at most %d", static_cast<int>(length),
                    static_cast<int>(kMaxRegistryKeyName));
      else
        LogError(GetGlobalLog(), 0, "RegistryKey too Large was %d wanted at most %d", static_cast<int>(length),
                 static_cast<int>(kMaxRegistryKeyName));
      return MERR_TOO_LARGE;
    }
    WCHAR wide[kMaxRegistryKeyName];
    char narrow[kMaxRegistryKeyName];
    std::memcpy(narrow, text + start, length);
    narrow[length] = '\0';
    NarrowToWide(wide, kMaxRegistryKeyName, narrow);
    StatusCode status = visit(narrow, wide);
    if (status < 0) return status;
    start = end + 1;
  }
  return MSUCCESS;
}

// Reaches the key of a path one component below the other from root: `step` opens (or makes) the
// next key below the current one. Each intermediate key is closed once the next is open, and the
// caller's root is never closed.
template <class Step>
StatusCode WalkKeys(HKEY root, const TConstString& path, int tooLongLevel, Step step, HKEY& reached) {
  HKEY current = root;
  StatusCode status = ForEachComponent(path, tooLongLevel, [&](const char* narrow, const WCHAR* wide) -> StatusCode {
    HKEY next = nullptr;
    StatusCode stepped = step(current, narrow, wide, next);
    if (stepped < 0) return stepped;
    // Closed only after the step has succeeded. When a step fails, current still names the last
    // key reached, and the cleanup after the walk closes it.
    if (current != root) RegCloseKey(current);
    current = next;
    return MSUCCESS;
  });
  if (status < 0) {
    if (current != root) RegCloseKey(current);
    return status;
  }
  reached = current;
  return MSUCCESS;
}

// The value name as UTF-16; -12 for a NUL inside, -4 when too long.
StatusCode ValueName(const TConstString& path, uint32_t slash, WCHAR (&wide)[kMaxRegistryKeyName]) {
  // Without a slash the whole path is the value name: "k/v" with slash 1 starts at 2, and "v" with
  // npos starts at 0.
  uint32_t start = slash == TConstString::npos ? 0 : slash + 1;
  uint32_t length = path.Length() - start;
  if (std::memchr(path.GetBuffer() + start, '\0', length) != nullptr) return MERR_INVALID_ARGUMENT;
  if (length >= kMaxRegistryKeyName) return MERR_TOO_LARGE;
  NarrowToWide(wide, kMaxRegistryKeyName, path.GetBuffer() + start);
  return MSUCCESS;
}

StatusCode KeyPartTooLarge(uint32_t length) {
  LogCritical(GetGlobalLog(), 0, "RegistryKey too Large was %d wanted at most %d", static_cast<int>(length),
              static_cast<int>(kMaxRegistryKeyName));
  return MERR_TOO_LARGE;
}

// The module key's path below HKEY_LOCAL_MACHINE.
StatusCode ModuleKeyPath(TString& path) {
  // Each step runs only if the one before it succeeded, so the first failure is the status
  // returned.
  StatusCode status = path.Assign(TStringRef(kProductKeyPath));
  if (status >= 0) status = path.AppendChar('/');
  if (status >= 0) status = path.Append(GetModuleName());
  return status;
}

StatusCode ReadModuleValue(const TConstString& path, DWORD type, RegistryValue& value) {
  TStaticString<kMaxRegistryKeyName + 1> keyPath;
  StatusCode status = ModuleKeyPath(keyPath);
  if (status < 0) return status;
  // The constructor reports no status. If the module key cannot be opened its handle stays null,
  // and ReadValue turns that into MERR_NOT_FOUND.
  RegistryKey key(HKEY_LOCAL_MACHINE, keyPath);
  return key.ReadValue(path, type, value);
}

StatusCode WriteModuleValue(const TConstString& path, const RegistryValue& value) {
  TStaticString<kMaxRegistryKeyName + 1> keyPath;
  StatusCode status = ModuleKeyPath(keyPath);
  if (status < 0) return status;
  // A module key that does not exist yet is no obstacle here: the object has kept its path, and
  // WriteValue creates the key from it.
  RegistryKey key(HKEY_LOCAL_MACHINE, keyPath);
  return key.WriteValue(path, value);
}

}  // namespace

// The root handle is borrowed: it serves as the current key but is not closed by this object.
RegistryKey::RegistryKey(HKEY root) : m_handle(root), m_root(root) {}

RegistryKey::RegistryKey(HKEY root, const TConstString& path) : m_root(root) { Open(root, path); }

RegistryKey::~RegistryKey() { CloseHandle(); }

void RegistryKey::CloseHandle() {
  // Only a handle this object opened is closed. Clearing both fields afterwards makes a second
  // call harmless, which the destructor relies on after an explicit close.
  if (m_ownsHandle && m_handle != nullptr) RegCloseKey(m_handle);
  m_handle = nullptr;
  m_ownsHandle = false;
}

StatusCode RegistryKey::Open(HKEY root, const TConstString& path) {
  CloseHandle();
  m_root = root;
  m_path.Clear();
  if (path.Length() > kMaxRegistryKeyName) return KeyPartTooLarge(path.Length());
  // Stored before the keys are walked, so that after MERR_NOT_FOUND CreateForWrite still knows
  // which path to make.
  m_path.Assign(path);
  // An empty path means the root itself, used without ownership; the walk would refuse it as an
  // empty component.
  if (path.Length() == 0) {
    m_handle = root;
    return MSUCCESS;
  }
  HKEY current = nullptr;
  StatusCode status = WalkKeys(
      root, path, LOG_LEVEL_ERROR,
      [](HKEY parent, const char* narrow, const WCHAR* wide, HKEY& next) -> StatusCode {
        LONG result = RegOpenKeyExW(parent, wide, 0, KEY_READ, &next);
        if (result == ERROR_SUCCESS) return MSUCCESS;
        LogInfo(GetGlobalLog(), 0, "RegOpenKeyEx for '%s' failed error=%d", narrow, static_cast<int>(result));
        return MERR_NOT_FOUND;
      },
      current);
  if (status < 0) return status;
  m_handle = current;
  m_ownsHandle = true;
  return MSUCCESS;
}

StatusCode RegistryKey::OpenSubKey(const TConstString& path, RegistryKey& subKey) const {
  TStaticString<kMaxRegistryKeyName + 1> full;
  StatusCode status = MSUCCESS;
  // The 1 stands for the joining slash and is counted even when this key's path is empty. A path
  // of 3 characters and a subpath of 4 need 8.
  if (m_path.Length() + 1 + path.Length() > kMaxRegistryKeyName) return KeyPartTooLarge(m_path.Length() + 1 + path.Length());
  status = full.Assign(m_path);
  if (status >= 0 && m_path.Length() > 0) status = full.AppendChar('/');
  if (status >= 0) status = full.Append(path);
  if (status < 0) return status;
  // The walk starts at the root and not at this key's handle, so it does not matter whether this
  // key is open. The subkey ends up with the full path as its own.
  return subKey.Open(m_root, full);
}

StatusCode RegistryKey::ReadValue(const TConstString& path, DWORD wantedType, RegistryValue& value) const {
  uint32_t slash = LastSlash(path);
  RegistryKey subKey(m_root);
  const RegistryKey* key = this;
  if (slash != TConstString::npos) {
    if (slash >= kMaxRegistryKeyName) return KeyPartTooLarge(slash);
    StatusCode status = OpenSubKey(TStringRef(path.GetBuffer(), slash), subKey);
    // These two must end the call here: when OpenSubKey gives up before calling Open, subKey still
    // holds the root handle, and the value would be looked up directly under the root. A missing
    // key needs no return, since Open has left the handle null and the next check catches it.
    if (status == MERR_INVALID_ARGUMENT || status == MERR_TOO_LARGE) return status;
    key = &subKey;
  }
  if (key->m_handle == nullptr) return MERR_NOT_FOUND;
  WCHAR name[kMaxRegistryKeyName];
  StatusCode status = ValueName(path, slash, name);
  if (status < 0) return status;

  DWORD type = REG_NONE;
  DWORD size = 0;
  // The first query has no buffer and yields just the type and size; the second fetches the data.
  if (RegQueryValueExW(key->m_handle, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return MERR_NOT_FOUND;
  // Asking for REG_BINARY accepts a value of any type; any other wanted type must match exactly.
  if (type != wantedType && wantedType != REG_BINARY) return MERR_NOT_FOUND;
  status = value.m_data.SetSize(size, false);
  if (status < 0) return status;
  if (RegQueryValueExW(key->m_handle, name, nullptr, &type, value.m_data.Data(), &size) != ERROR_SUCCESS)
    return MERR_NOT_FOUND;
  // The second query sets size again, so a value that became shorter between the calls is cut to
  // what was read. One that grew makes that query fail and is reported as not found.
  value.m_data.Truncate(size);
  value.m_type = type;
  return MSUCCESS;
}

StatusCode RegistryKey::WriteValue(const TConstString& path, const RegistryValue& value) {
  uint32_t slash = LastSlash(path);
  RegistryKey subKey(m_root);
  RegistryKey* key = this;
  if (slash != TConstString::npos) {
    if (slash >= kMaxRegistryKeyName) return KeyPartTooLarge(slash);
    StatusCode status = OpenSubKey(TStringRef(path.GetBuffer(), slash), subKey);
    // A missing key is let through because CreateForWrite makes it below. A refused or overlong
    // path must stop here, or the write could go to the root that subKey was constructed with.
    if (status == MERR_INVALID_ARGUMENT || status == MERR_TOO_LARGE) return status;
    key = &subKey;
  }
  WCHAR name[kMaxRegistryKeyName];
  StatusCode status = ValueName(path, slash, name);
  if (status < 0) return status;
  status = key->CreateForWrite();
  if (status < 0) return status;
  LONG result = RegSetValueExW(key->m_handle, name, 0, value.m_type, value.m_data.Data(), value.m_data.Size());
  if (result != ERROR_SUCCESS) {
    LogCritical(GetGlobalLog(), 0, "RegSetValueEx() failed: %d", static_cast<int>(result));
    return MERR_FAILED;
  }
  return MSUCCESS;
}

StatusCode RegistryKey::CreateForWrite() {
  // Open asks for KEY_READ only, so a handle with KEY_WRITE is tried first and replaces the old
  // one. If that fails, or no key is open, the path is walked again from the root, creating what
  // is missing.
  if (m_handle != nullptr) {
    HKEY writable = nullptr;
    if (RegOpenKeyExW(m_handle, u"", 0, KEY_WRITE, &writable) == ERROR_SUCCESS) {
      CloseHandle();
      m_handle = writable;
      m_ownsHandle = true;
      return MSUCCESS;
    }
  }
  // With no path there is nothing to create: an open root is used as it is, and a refusal then
  // shows up when the value is set.
  if (m_path.Length() == 0) return m_handle != nullptr ? StatusCode(MSUCCESS) : StatusCode(MERR_FAILED);
  HKEY current = nullptr;
  StatusCode status = WalkKeys(
      m_root, m_path, LOG_LEVEL_EXCEPTION,
      [](HKEY parent, const char*, const WCHAR* wide, HKEY& next) -> StatusCode {
        DWORD disposition = 0;
        // RegCreateKeyEx opens a key that exists and creates one that does not, so the same step
        // serves for every level.
        LONG result = RegCreateKeyExW(parent, const_cast<WCHAR*>(wide), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                                      nullptr, &next, &disposition);
        if (result == ERROR_SUCCESS) return MSUCCESS;
        LogCritical(GetGlobalLog(), 0, "RegCreateKeyEx() failed: %d", static_cast<int>(result));
        return MERR_FAILED;
      },
      current);
  if (status < 0) return status;
  // The old handle is given up only after the whole walk has succeeded; a failure leaves the
  // object as it was.
  CloseHandle();
  m_handle = current;
  m_ownsHandle = true;
  return MSUCCESS;
}

StatusCode ReadRegistryString(const TConstString& path, TString& value) {
  RegistryValue stored;
  StatusCode status = ReadModuleValue(path, REG_SZ, stored);
  if (status < 0) return status;
  const ByteArray& data = stored.m_data;
  // The string must end with its UTF-16 terminator: a last byte of 0 alone is the high byte of
  // any Latin character.
  if (data.Size() < 2 || data.Size() % 2 != 0 || data.Data()[data.Size() - 1] != 0 || data.Data()[data.Size() - 2] != 0) {
    LogError(GetGlobalLog(), 0, "GetData() failed.");
    return MERR_MALFORMED;
  }
  // Counts UTF-16 units with the terminator: the bytes 41 00 42 00 00 00 give a count of 3 and a
  // length of 2, "AB". The scan stops at the first zero unit, so text after an embedded one is
  // dropped.
  uint32_t count = data.Size() / 2;
  uint32_t length = 0;
  const uint8_t* bytes = data.Data();
  // UTF-16 in the processor's order; each character keeps its low byte.
  auto character = [&](uint32_t i) {
    WCHAR c;
    std::memcpy(&c, bytes + 2 * i, sizeof c);
    return c;
  };
  while (length < count && character(length) != 0) ++length;
  // Room is secured before the old content is cleared, so a buffer that is too small keeps its
  // text. It also covers every AppendChar in the loop, whose statuses are therefore not looked at.
  status = value.EnsureSize(length + 1);
  if (status < 0) return status;
  value.Clear();
  for (uint32_t i = 0; i < length; ++i) value.AppendChar(static_cast<char>(character(i) & 0xFF));
  return MSUCCESS;
}

StatusCode ReadRegistryDWORD(const TConstString& path, DWORD& value) {
  RegistryValue stored;
  StatusCode status = ReadModuleValue(path, REG_DWORD, stored);
  if (status < 0) return status;
  // Keeps the copy within the stored bytes; of a longer value only the first four are used.
  if (stored.m_data.Size() < sizeof(DWORD)) {
    LogCritical(GetGlobalLog(), 0, "REG_DWORD is only %d bytes long", static_cast<int>(stored.m_data.Size()));
    return MERR_TOO_LARGE;
  }
  std::memcpy(&value, stored.m_data.Data(), sizeof value);
  return MSUCCESS;
}

StatusCode ReadRegistryBinary(const TConstString& path, ByteArray& value) {
  RegistryValue stored;
  StatusCode status = ReadModuleValue(path, REG_BINARY, stored);
  if (status < 0) return status;
  // The size of value on entry is the room the caller offers, and on success it shrinks to what
  // was stored. With 16 bytes offered, a 10-byte value leaves a size of 10, while a 20-byte one
  // fails and leaves value untouched.
  if (stored.m_data.Size() > value.Size()) {
    LogCritical(GetGlobalLog(), 0, "REG_BINARY is %d bytes long, but input is %d bytes",
                static_cast<int>(stored.m_data.Size()), static_cast<int>(value.Size()));
    return MERR_TOO_LARGE;
  }
  if (stored.m_data.Size() > 0) std::memcpy(value.Data(), stored.m_data.Data(), stored.m_data.Size());
  value.Truncate(stored.m_data.Size());
  return MSUCCESS;
}

StatusCode WriteRegistryDWORD(const TConstString& path, DWORD value) {
  DWORD stored = 0;
  // Writes only when the stored number differs; a failed read of any kind counts as different and
  // leads to the write.
  if (ReadRegistryDWORD(path, stored) >= 0 && stored == value) return MSUCCESS;
  StatusCode status = MSUCCESS;
  RegistryValue written(status, REG_DWORD, ConstByteArray(&value, sizeof value));
  if (status < 0) return status;
  return WriteModuleValue(path, written);
}

StatusCode WriteRegistryBinary(const TConstString& path, const ByteArray& value) {
  RegistryValue stored;
  // Since a REG_BINARY read takes any type, equal bytes stored under another type also count as
  // present and keep that type.
  if (ReadModuleValue(path, REG_BINARY, stored) >= 0 && stored.m_data.Compare(value) == 0) return MSUCCESS;
  StatusCode status = MSUCCESS;
  RegistryValue written(status, REG_BINARY, value);
  if (status < 0) return status;
  return WriteModuleValue(path, written);
}
