// The client's user texts for status codes and the small conversions between addresses, 8-bit
// strings, wide texts and byte spans that the tunnel set-up, the data holders and the dialogs
// share. No state.
#pragma once

#include <cstdint>

#include "coredll/coredll.h"
#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"

// Statuses of the client core that reach the user (their texts are in GetStatusText).
inline constexpr std::int32_t KVSTATUS_POLICY_STORE_INVALID = -59;

// The user's sentence for a status: the first row of the table with that status, or the
// fallback text. The text is constant and lives as long as the program.
const WCHAR* GetStatusText(std::int32_t status);
// The status a store write gives to the user: a store that cannot persist (-24, which the table
// words as a log-on failure) shows as a resource failure (-3); every other status is unchanged.
std::int32_t StoreStatusForUser(std::int32_t status);

// A dotted text or a host name into the address; a text that does not resolve leaves the address
// as the resolver left it (unchanged).
IPAddress& ResolveIPAddress(const TConstString& text, IPAddress& address);
// "%d.%d.%d.%d" of the four bytes, first byte first.
TString& IPAddressToTString(const IPAddress& address, TString& text);
// The wide text as UTF-8, the platform's multibyte form; a text that cannot be converted (a lone
// surrogate), or a string that cannot grow, leaves the string unchanged.
TString& WideToTString(const WCHAR* text, TString& out);
// The string's content becomes exactly the span's bytes (NUL bytes included).
TString& BytesToTString(const ByteArray& bytes, TString& out);
// A view of the string's characters (no copy, no terminator), valid while the string is unchanged.
ByteArray& TStringToBytes(const TConstString& text, ByteArray& out);
// The host program's full path in the multibyte form, cut to the buffer (terminator included);
// always 0.
StatusCode GetProgramPath(char* buffer, std::uint32_t size);
