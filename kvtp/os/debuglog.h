// Set-up of the engine's log (kvtp's own build of the base library's routine): the threshold and
// folder come from HKEY_LOCAL_MACHINE "SOFTWARE\Kestrova\VPN\kvfl", the file is "kvfl_Log.txt",
// and the OS layer writes the lines.
#pragma once

// The key and file of the engine's log.
inline constexpr const char* kEngineLogKey = "SOFTWARE\\Kestrova\\VPN\\kvfl";
inline constexpr const char* kEngineLogFile = "kvfl_Log.txt";

// The base library's DebugLogInit on the engine's key and file: reads "LogLevel" (255 means
// 0x0FFFFFFF, absent 32) and "LogFileLocation" (absent: "\Windows\KestrovaVPNLogs\"), creates
// the folder level by level (the root folder when a level cannot be made), and hands the
// threshold and file to the OS layer's writer. Reports nothing.
void DebugLogInit();
