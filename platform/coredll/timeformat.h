// Time text as the device's locale functions give it. Only the form the system uses is offered:
// the locale's default picture (no picture of the caller's own).
#pragma once

#include "coredll/coredll.h"

using LCID = DWORD;
inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;

inline constexpr DWORD TIME_NOMINUTESORSECONDS = 0x01;
inline constexpr DWORD TIME_NOSECONDS = 0x02;
inline constexpr DWORD TIME_NOTIMEMARKER = 0x04;
inline constexpr DWORD TIME_FORCE24HOURFORMAT = 0x08;

// Formats the time of day of `time` (the current local time when null) in the default picture of
// the device's locale, "h:mm:ss tt" (12 hours, AM or PM); TIME_FORCE24HOURFORMAT gives "HH:mm:ss"
// without a marker. Returns the characters written including the terminator; with size 0 the
// size needed. Fails with 0 and ERROR_INSUFFICIENT_BUFFER when the buffer is too small, and with
// ERROR_INVALID_PARAMETER for a picture of the caller's own.
int GetTimeFormatW(LCID locale, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer,
                   int size);
