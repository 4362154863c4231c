// Plain functions of the IKE service: calendar dates as seconds since 1970 (certificate validity
// times), bytes as hexadecimal text, the system's version for the start-up log, and the deletion
// and replacement of files (the policy store's file and its backup).
#pragma once

#include <cstdint>

#include "coredll/coredll.h"
#include "mlib/bytearray.h"
#include "mlib/mstring.h"

// Seconds from 1970-01-01 00:00:00 UTC to 00:00:00 UTC of the date (earlier dates are negative).
// A date that is no date of the years 1601 to 30827 (month 13, February 30) gives -1, which no
// midnight has.
std::int64_t DateToUnixSeconds(int year, int month, int day);

// Appends two upper-case hexadecimal digits per byte; the first failing append is returned.
StatusCode BytesToHexString(const ByteArray& bytes, TString& text);

// Appends "Windows <platform> Version <major>.<minor> Build <build> SP='<service pack>'" and gives
// the platform code (1 NT, 2 9x, 0 any other, such as the device) and the version numbers.
StatusCode GetOSVersionString(TString& text, std::uint32_t& platform, std::uint32_t& major, std::uint32_t& minor,
                              std::uint32_t& build);

// Device paths of at most 255 characters; a longer path is refused (0, ERROR_FILENAME_EXCED_RANGE)
// rather than cut, which could name another file.
inline constexpr std::uint32_t kMaxServicePath = 256;

// Deletes the file: nonzero when it was deleted.
BOOL RemoveFile(const char* path);

// Puts the source file in place of the target: the source's data is flushed, the source renamed
// over the target in one step and the folder flushed, so at every moment the target name holds
// the old file or the new one. Nonzero on success; a missing source gives 0 and leaves the target.
BOOL ReplaceFile(const char* source, const char* target);
