/*
 * Converts the connect command between three wide texts and one fixed byte record. Characters are
 * split and joined byte by byte, so the layout does not depend on the machine's byte order.
 */
#include "kvvpn/connectcommand.h"

#include <cstring>

WCHAR g_szConnectName[kCommandFieldChars] = {};
WCHAR g_szXAuthUserName[kCommandFieldChars] = {};
WCHAR g_szXAuthPassword[kCommandFieldChars] = {};

namespace {

constexpr std::size_t kFieldBytes = kCommandFieldChars * 2;

void PackField(std::uint8_t* field, const WCHAR* text) {
  for (std::size_t i = 0; text != nullptr && i + 1 < kCommandFieldChars && text[i] != 0; ++i) {
    // Low byte first: 0x20AC is stored as AC 20.
    field[2 * i] = static_cast<std::uint8_t>(text[i] & 0xFF);
    field[2 * i + 1] = static_cast<std::uint8_t>(text[i] >> 8);
  }
}

void UnpackField(const std::uint8_t* bytes, std::size_t size, std::size_t offset, WCHAR* out) {
  std::size_t n = 0;
  for (; n + 1 < kCommandFieldChars; ++n) {
    const std::size_t at = offset + 2 * n;
    // A short record ends the text early: of 1100 bytes, the name field at offset 1024 yields at
    // most 38 characters.
    if (at + 2 > size) break;
    const WCHAR ch = static_cast<WCHAR>(bytes[at] | (bytes[at + 1] << 8));
    if (ch == 0) break;
    out[n] = ch;
  }
  out[n] = 0;
}

}  // namespace

void PackConnectCommand(ConnectCommandData& data, const WCHAR* userName, const WCHAR* password, const WCHAR* name) {
  // PackField writes no terminator; the NULs and the padding come from this clearing.
  std::memset(data.bytes, 0, sizeof data.bytes);
  PackField(data.bytes, userName);
  PackField(data.bytes + kFieldBytes, password);
  PackField(data.bytes + 2 * kFieldBytes, name);
}

void UnpackConnectCommand(const void* data, std::size_t size, WCHAR* userName, WCHAR* password, WCHAR* name) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  // Null data then yields three empty texts.
  if (bytes == nullptr) size = 0;
  if (size > kConnectCommandDataSize) size = kConnectCommandDataSize;
  UnpackField(bytes, size, 0, userName);
  UnpackField(bytes, size, kFieldBytes, password);
  UnpackField(bytes, size, 2 * kFieldBytes, name);
}
