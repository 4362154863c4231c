// The application log of the GUI program and the control library ("kvvpn_Log.txt"), kept beside
// the module log with state of its own: each line is stamped with the time, thread and process.
#pragma once

#include <cstdint>

// The key and file of kvvpn's application log, the default of DebugLogInit.
inline constexpr const char* kDebugLogKey = "SOFTWARE\\Kestrova\\VPN\\kvvpn";
inline constexpr const char* kDebugLogFile = "kvvpn_Log.txt";
inline constexpr const char* kDebugLogDefaultFolder = "\\Windows\\KestrovaVPNLogs\\";

// Reads "LogLevel" and "LogFileLocation" under the registry key (below HKEY_LOCAL_MACHINE),
// creates the log folder and fixes the file path. The first DebugLogPrintf runs it with the
// defaults; calling it again reads the settings anew.
void DebugLogInit(const char* registryKey = kDebugLogKey, const char* fileName = kDebugLogFile);

// The threshold and the log file's device path that DebugLogInit settled on (an empty path when
// there is no file): a module that writes its own lines (the packet engine) uses them.
struct DebugLogTarget {
  std::uint32_t threshold;
  char path[256];
};
DebugLogTarget GetDebugLogTarget();

// Appends one line when the level is within the threshold; reserved is ignored (callers pass 0).
void DebugLogPrintf(int level, int reserved, const char* format, ...) __attribute__((format(printf, 3, 4)));
