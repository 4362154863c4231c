// The device registry (HKEY_LOCAL_MACHINE only): a tree of keys with typed values, kept in one
// file under the device root and shared safely by every process that uses that root. Key and
// value names are case-insensitive and case-preserving; REG_SZ data is UTF-16.
#pragma once

#include "coredll/coredll.h"

struct RegistryKeyHandle;
using HKEY = RegistryKeyHandle*;
using REGSAM = DWORD;

inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u));

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// Subkey paths separate their names with "\". A name holding "..", "/" or NUL, or an empty name
// inside a path, is refused with ERROR_INVALID_PARAMETER; so is a value name holding "..", "/",
// and a key name of 256 characters or more. An empty or absent subkey names the key itself.
// A handle remembers its key's path and access: once the key is deleted, by this process or
// another, calls on it give ERROR_KEY_DELETED. Writes need KEY_SET_VALUE (values) or
// KEY_CREATE_SUB_KEY (RegCreateKeyExW) in the handle's access, else ERROR_ACCESS_DENIED.
// A registry file that cannot be read (or is not a regular file, or lies in a folder others may
// change) gives ERROR_REGISTRY_IO_FAILED. One that is damaged (cut short, changed in place, not
// understood) gives ERROR_REGISTRY_CORRUPT from every call until it is removed or repaired, and
// is never rewritten meanwhile; the first call of each process to find it logs one line naming
// it on the standard error, and a copy is kept beside it, "HKEY_LOCAL_MACHINE.reg.damaged-<UTC
// time>", once for each damaged content.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                     REGSAM access, void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// With data absent, only the type and size are returned; with a buffer too small for the value,
// ERROR_MORE_DATA and the size needed.
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* dataSize);
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD dataSize);
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName);
// The name of the index-th subkey (in the order of their folded names) into `name`, with *nameLength
// characters of room on entry and the name's length on return; ERROR_NO_MORE_ITEMS past the last,
// ERROR_MORE_DATA when the name does not fit.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameLength, DWORD* reserved, LPWSTR keyClass,
                   DWORD* classLength, FILETIME* lastWriteTime);
// The index-th value of the key (in the order of their folded names): its name into `valueName`
// (room and length as for RegEnumKeyExW), its type and data; ERROR_NO_MORE_ITEMS past the last,
// ERROR_MORE_DATA when the name or the data does not fit.
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, DWORD* valueNameLength, DWORD* reserved, DWORD* type,
                   BYTE* data, DWORD* dataSize);
// Deletes a key with everything below it. The subkey must be named: an empty or absent name is
// refused (ERROR_INVALID_PARAMETER) rather than taken to mean the key itself.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey);

namespace coredll {

// The registry file below the device root.
inline constexpr const char* kRegistryFile = "Registry/HKEY_LOCAL_MACHINE.reg";

// Unit tests keep the registry in memory only, empty at first; file mode is the default.
// UseFileRegistry also drops what this process remembers of the file, as if it had just started.
void UseInMemoryRegistry();
void UseFileRegistry();

}  // namespace coredll
