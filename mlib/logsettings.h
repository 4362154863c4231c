// The module log's settings, read once at start-up below the module key: "mLib/LogLevel",
// "mLib/LogModuleNames", "mLib/LogModuleIDs" (both only reported, they filter nothing),
// "mLib/LogFileLimit" (a DWORD: the bytes past which the file is renamed to its backup and started
// afresh; kDefaultLogFileLimit when missing, at least kLeastLogFileLimit) and
// "mLib/LogFileLocation"; the body of FileLog::LoadSettings.
#pragma once

#include <cstdint>

#include "mlib/log.h"

// The identifier of a module name: each character, lower-cased, XORed into the hash rotated left
// by 5 bits.
std::uint32_t GetModuleLogId(const char* name);

// Sets the level, reports the module names and identifiers, and opens the log file (emptied):
// by default the module folder + the module name + ".txt"; a "mLib/LogFileLocation" that is empty
// or ends in "/" or "\" is the folder instead, any other is the whole path. A file that cannot be
// opened leaves the log on standard output alone. -4 when the path would pass 256 characters;
// no file is then opened.
// FileLog::LoadSettings (declared with the class) does this for one log.

// FileLog::LoadSettings on the module log; -10 when there is none.
StatusCode LoadGlobalLogSettings();
