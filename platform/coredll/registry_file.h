// Internal to coredll: the text form of the registry file.
//
// The file is plain ASCII, one item a line:
//
//   KestrovaVPN Registry 2
//
//   [SOFTWARE\Kestrova\VPN]
//   "LogLevel"=dword:000000ff
//   "LastLogin"=sz:"admin"
//   "Key"=hex(3):01,02,ff
//   end crc32 ff7c4bea
//
// The first line names the format and its version. The last line of a version-2 file carries the
// CRC-32 (as zlib computes it) of every byte before that line, so a file cut short or changed in
// place is told from a good one. Version 1, the same without the end line, is still read; a file
// repaired by hand may be given the version-1 header, and is written as version 2 again on the
// next change. A section "[path]" opens the key at that path
// ("[]" is HKEY_LOCAL_MACHINE itself); every key has its own section, so empty keys survive.
// The value lines that follow belong to the key. A REG_DWORD of 4 bytes is written as "dword:"
// and its value in hex; a REG_SZ whose UTF-16 data ends in its terminator as "sz:" and the text
// without the terminator; everything else as "hex(type):" and the bytes. In names and texts,
// printable ASCII stands for itself except "%" and "\""; every other UTF-16 unit is "%" and four
// hex digits, so any data round-trips unchanged. Empty lines and lines starting with ";" are
// skipped when reading.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "coredll/registry_tree.h"

namespace coredll {

inline constexpr std::string_view kRegistryFileHeader = "KestrovaVPN Registry 2";
inline constexpr std::string_view kRegistryFileHeaderVersion1 = "KestrovaVPN Registry 1";

// The text of the tree, in version 2.
std::string SerializeRegistry(const RegistryKey& root);

// The tree the text describes, or null when the text is not a whole registry file of version 1
// or 2: never a partial tree. On refusal `problem`, when given, says what is wrong.
std::unique_ptr<RegistryKey> ParseRegistry(std::string_view text, std::string* problem = nullptr);

// CRC-32 (the polynomial and bit order of zlib, Ethernet and PNG).
std::uint32_t Crc32(std::string_view bytes);

}  // namespace coredll
