// Log files shared by several writers. Every module carries its own copy of the base library, so
// one process may hold the same log file open several times (kvvpn and the IKE service it hosts
// write the same file). Lines are appended with one write each, so they never interleave, and the
// file is emptied on open only when no other writer holds it open, so no writer wipes another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace coredll {

struct LogFile;

// Opens (creating it when missing) the log file at a device path for appending. With
// emptyWhenAlone the file is emptied first, but only when no other open log file refers to it
// (in this process or another). Returns null when the path leaves the device root or the file
// cannot be opened.
LogFile* OpenLogFile(std::string_view devicePath, bool emptyWhenAlone);

// Appends the bytes at the end of the file with one write. False on failure. When the file has a
// size limit and has passed it, the file is renamed once to its backup (the path followed by
// ".bak", replacing an older backup) and started afresh at its path; a writer whose file another
// writer has renamed so moves on to the fresh file.
bool WriteLogFile(LogFile* file, const void* data, std::size_t size);

// The size in bytes past which the file is started afresh; 0 (the default) for none.
void SetLogFileLimit(LogFile* file, std::uint64_t bytes);

// Whether the open file is still the one its device path names now: the same host path under
// the current device root, and no other writer or process has removed or replaced the file there.
// False for null. A writer that keeps its file open between lines asks this before each line.
bool LogFileAtPath(const LogFile* file, std::string_view devicePath);

// Closes the file; null is ignored.
void CloseLogFile(LogFile* file);

}  // namespace coredll
