// Internal to coredll: the text form of the registry file.
//
// The file is plain ASCII, one item a line:
//
//   KestrovaVPN Registry 1
//
//   [SOFTWARE\Kestrova\VPN]
//   "LogLevel"=dword:000000ff
//   "LastLogin"=sz:"admin"
//   "Key"=hex(3):01,02,ff
//
// The first line names the format and its version. A section "[path]" opens the key at that path
// ("[]" is HKEY_LOCAL_MACHINE itself); every key has its own section, so empty keys survive.
// The value lines that follow belong to the key. A REG_DWORD of 4 bytes is written as "dword:"
// and its value in hex; a REG_SZ whose UTF-16 data ends in its terminator as "sz:" and the text
// without the terminator; everything else as "hex(type):" and the bytes. In names and texts,
// printable ASCII stands for itself except "%" and "\""; every other UTF-16 unit is "%" and four
// hex digits, so any data round-trips unchanged. Empty lines and lines starting with ";" are
// skipped when reading.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "coredll/registry_tree.h"

namespace coredll {

inline constexpr std::string_view kRegistryFileHeader = "KestrovaVPN Registry 1";

std::string SerializeRegistry(const RegistryKey& root);

// The tree the text describes, or null when the text is not a registry file of this version:
// never a partial tree.
std::unique_ptr<RegistryKey> ParseRegistry(std::string_view text);

}  // namespace coredll
