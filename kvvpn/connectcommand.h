// The connect command one instance of kvvpn sends the running one: three UTF-16LE fields of 256
// characters each (XAUTH user name, XAUTH password, connection name), NUL-terminated and
// NUL-padded, 1536 bytes, as the data of a WM_COPYDATA. And the command-line values of the
// program that the main dialog and the tunnel set-up read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mfc/afxwin.h"

inline constexpr std::size_t kCommandFieldChars = 256;
inline constexpr std::size_t kConnectCommandDataSize = 3 * kCommandFieldChars * 2;

struct ConnectCommandData {
  std::uint8_t bytes[kConnectCommandDataSize];
};

struct COPYDATASTRUCT {
  UINT_PTR dwData;
  DWORD cbData;
  const void* lpData;
};

// Each of 255 characters at most and a NUL; empty at start.
extern WCHAR g_szConnectName[kCommandFieldChars];
extern WCHAR g_szXAuthUserName[kCommandFieldChars];
extern WCHAR g_szXAuthPassword[kCommandFieldChars];

// Fills the record from three texts, each cut at 255 characters.
void PackConnectCommand(ConnectCommandData& data, const WCHAR* userName, const WCHAR* password, const WCHAR* name);
// Copies the three fields of `size` bytes of `data` into the buffers, each up to its NUL and at
// most 255 characters, never reading past `size` (nor past 1536 bytes).
void UnpackConnectCommand(const void* data, std::size_t size, WCHAR* userName, WCHAR* password, WCHAR* name);
