// Log files shared by several writers. Every module carries its own copy of the base library, so
// one process may hold the same log file open several times (kvvpn and the IKE service it hosts
// write the same file). Lines are appended with one write each, so they never interleave, and the
// file is emptied on open only when no other writer holds it open, so no writer wipes another's.
#pragma once

#include <cstddef>
#include <string_view>

namespace coredll {

struct LogFile;

// Opens (creating it when missing) the log file at a device path for appending. With
// emptyWhenAlone the file is emptied first, but only when no other open log file refers to it
// (in this process or another). Returns null when the path leaves the device root or the file
// cannot be opened.
LogFile* OpenLogFile(std::string_view devicePath, bool emptyWhenAlone);

// Appends the bytes at the end of the file with one write. False on failure.
bool WriteLogFile(LogFile* file, const void* data, std::size_t size);

// Closes the file; null is ignored.
void CloseLogFile(LogFile* file);

}  // namespace coredll
