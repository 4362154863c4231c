// The RSA SecurID software-token library as kvvpn reaches it: its counted buffer and the ten entry
// points, looked up by name in the library loaded at run time. Every entry point returns 0 on
// success.
#pragma once

#include <cstdint>

extern "C" {

// A buffer the library makes, fills and releases. Text in it is 16-bit wide or 8-bit, as the
// entry point says; `data` holds `capacity` 16-bit units.
struct SecIDCbuf {
  unsigned char* data;
  std::int32_t capacity;
  std::int32_t length;  // bytes in use
};
static_assert(sizeof(SecIDCbuf) == 16, "the library's counted buffer is 16 bytes");

using SecIDLib_OpenDB_t = int (*)();
using SecIDLib_CloseDB_t = int (*)();
using SecIDLib_initCbuf_t = int (*)(SecIDCbuf* buffer, int capacity);
using SecIDLib_clearCbuf_t = int (*)(SecIDCbuf* buffer);
using SecIDLib_freeCbuf_t = int (*)(SecIDCbuf* buffer);
using SecIDLib_wcscopyToCbuf_t = int (*)(SecIDCbuf* buffer, const char16_t* text);
// The name buffer gets the wide name, the serial buffer the 8-bit serial number.
using SecIDLib_GetSeedInfo_t = int (*)(int tag, SecIDCbuf* name, SecIDCbuf* serial);
using SecIDLib_test_passphrase_t = int (*)(int tag, SecIDCbuf* passphrase);
// The PIN buffer holds eight digit values; the result buffer gets the passcode's eight digit
// values, the most significant first, and `seconds` how long the passcode stays valid.
using SecIDLib_GetPRN_t = int (*)(int tag, SecIDCbuf* passphrase, int mode, SecIDCbuf* pin, SecIDCbuf* result,
                                  int* seconds);
using SecIDLib_GetLibVersion_t = int (*)(int* major, int* minor, SecIDCbuf* buffer);

}  // extern "C"
