// The connect command one instance of kvvpn sends the running one as the data of a WM_COPYDATA:
// three UTF-16LE fields of 256 characters each (XAUTH user name, XAUTH password, connection
// name), NUL-terminated and NUL-padded, 1536 bytes. And the command-line values the main dialog
// reads and writes: the connection to connect (defined by the program) and the XAUTH values that
// the tunnel set-up reads (q2vpnclient/tunnel/tunnelrun.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "mfc/afxwin.h"
#include "q2vpnclient/tunnel/tunnelrun.h"

inline constexpr std::size_t kCommandFieldChars = 256;
inline constexpr std::size_t kConnectCommandBytes = 3 * kCommandFieldChars * 2;

extern WCHAR g_szConnectName[kCommandFieldChars];

// Fills the record from three texts, each cut at 255 characters.
void PackConnectCommand(std::uint8_t (&record)[kConnectCommandBytes], const WCHAR* userName, const WCHAR* password,
                        const WCHAR* name);
// Copies the three fields of the `size` bytes at `data` into the buffers (256 characters each),
// each up to its NUL and at most 255 characters, never reading past `size` nor past 1536 bytes.
void UnpackConnectCommand(const void* data, std::size_t size, WCHAR* userName, WCHAR* password, WCHAR* name);
