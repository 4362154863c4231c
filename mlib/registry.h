// Registry access below the module key, HKEY_LOCAL_MACHINE "SOFTWARE\Kestrova\VPN\<module>", by
// "/"-separated paths whose last element names the value ("mLib/LogLevel"; a path without "/"
// names a value of the module key itself). Every call opens what it needs anew and closes it.
#pragma once

#include "coredll/registry.h"
#include "mlib/bytearray.h"
#include "mlib/mstring.h"

// The module key's path below HKEY_LOCAL_MACHINE, before the module name.
inline constexpr const char* kProductKeyPath = "SOFTWARE/Kestrova/VPN";
// A key name, and the key part of a value path, must be shorter than this.
inline constexpr uint32_t kMaxRegistryKeyName = 256;

// A value read or to be written.
class RegistryValue {
 public:
  RegistryValue() = default;
  RegistryValue(StatusCode& status, DWORD type, const ByteArray& data) : m_type(type), m_data(status, data) {}

  DWORD m_type = REG_NONE;
  DynamicByteArray m_data;
};

// An open key. A path component that is empty, "." or "..", or holds "\" or a NUL, is refused, so
// a path built from outside text (a user name) never reaches another key.
class RegistryKey {
 public:
  // The root itself: no path, the handle not owned.
  explicit RegistryKey(HKEY root);
  // Opens every component of the path in turn below the root, for reading.
  RegistryKey(HKEY root, const TConstString& path);
  ~RegistryKey();
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  bool IsOpen() const { return m_handle != nullptr; }
  const TConstString& Path() const { return m_path; }

  // Opens this key's path + "/" + path into subKey. -4 for a name too long, -12 for a refused
  // component, -5 when a key is missing.
  StatusCode OpenSubKey(const TConstString& path, RegistryKey& subKey) const;
  // Reads the value at path (below this key) when its type is the wanted one; REG_BINARY takes
  // any type. -5 when it is not there.
  StatusCode ReadValue(const TConstString& path, DWORD wantedType, RegistryValue& value) const;
  // Writes the value at path, creating missing keys.
  StatusCode WriteValue(const TConstString& path, const RegistryValue& value);
  // Makes sure the key exists and is open for writing.
  StatusCode CreateForWrite();

 private:
  StatusCode Open(HKEY root, const TConstString& path);
  void CloseHandle();

  bool m_ownsHandle = false;
  TStaticString<kMaxRegistryKeyName + 1> m_path;
  HKEY m_handle = nullptr;
  HKEY m_root;
};

// The module key's own values, by path.
StatusCode ReadRegistryString(const TConstString& path, TString& value);
StatusCode ReadRegistryDWORD(const TConstString& path, DWORD& value);
// The view's length becomes the value's; -4 when the value is longer than the view.
StatusCode ReadRegistryBinary(const TConstString& path, ByteArray& value);
// These write only when the stored value is missing or differs.
StatusCode WriteRegistryDWORD(const TConstString& path, DWORD value);
StatusCode WriteRegistryBinary(const TConstString& path, const ByteArray& value);
