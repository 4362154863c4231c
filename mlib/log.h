// The module log: one log object per module (each program and each library carries its own copy
// of the base library), the per-level log calls and the allocation-failure report.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "mlib/criticalsection.h"
#include "mlib/mstatus.h"

namespace coredll {
struct LogFile;
}
class ByteArray;

// Message levels. A message is written when the configured level is at least its level.
inline constexpr int LOG_LEVEL_EXCEPTION = 0x10;
inline constexpr int LOG_LEVEL_ERROR = 0x20;
inline constexpr int LOG_LEVEL_WARNING = 0x30;
inline constexpr int LOG_LEVEL_INFO = 0x40;
inline constexpr int LOG_LEVEL_TRACE = 0x50;
inline constexpr int LOG_LEVEL_FUNCTION = 0x60;
inline constexpr int LOG_LEVEL_PACKET = 0x70;
inline constexpr int LOG_LEVEL_ALL = 0xFF;

// The size of a module log file past which it is renamed to its backup and started afresh, unless
// "mLib/LogFileLimit" says otherwise; and the least limit that setting may give.
inline constexpr std::uint32_t kDefaultLogFileLimit = 1024 * 1024;
inline constexpr std::uint32_t kLeastLogFileLimit = 4096;

// The message number of every allocation-failure report.
inline constexpr std::uint32_t kAllocationFailureMessage = 63297604;

class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Ends the current line.
  virtual void EndLine() = 0;
  virtual ~Log() = default;
  // Writes one piece of a line; header = true starts the line with the line header.
  virtual void Write(bool header, int level, std::uint32_t messageNumber, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void WriteV(const char* format, va_list args, int level, std::uint32_t messageNumber, bool header)
      __attribute__((format(printf, 2, 0))) = 0;
  virtual void Flush() = 0;

  // Serialises whole lines. The per-level calls take it themselves; a caller that writes a line
  // in several pieces through Write holds it around them.
  CriticalSection& LineLock() { return m_lock; }
  std::int32_t Level() const { return m_level; }
  void SetLevel(std::int32_t level) { m_level = level; }

  // The bytes in hexadecimal, 16 to a line, after a line with the label, their address and their
  // count (8 bytes or fewer: all on that line). Only for levels up to 0x4F that the log's level
  // takes; the lines stay together. Part of the IKE service's additions (mlib/ike).
  static void HexDump(Log* log, int level, std::uint32_t messageNumber, const ByteArray& bytes, const char* label);

 private:
  CriticalSection m_lock;
  std::int32_t m_level = LOG_LEVEL_ERROR;
};

// The one implementation: lines go to the module's log file (when one is open) and, without
// their header, to standard output.
class FileLog : public Log {
 public:
  FileLog() = default;
  ~FileLog() override;

  void EndLine() override;
  void Write(bool header, int level, std::uint32_t messageNumber, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void WriteV(const char* format, va_list args, int level, std::uint32_t messageNumber, bool header) override
      __attribute__((format(printf, 2, 0)));
  void Flush() override;

  // Opens the log file at a device path, replacing an open one. The file is emptied unless another
  // writer (the base library of another module in this process) already has it open; lines are
  // then appended whole, so the writers' lines never mix. A file that cannot be opened is not an
  // error: the log then writes to standard output only.
  // The file is kept below `SetFileLimit` bytes (kDefaultLogFileLimit unless set): when a line
  // takes it past, it is renamed to its backup (the path followed by ".bak") and started afresh.
  void OpenFile(const char* devicePath);
  bool HasFile() const { return m_file != nullptr; }
  // Takes effect on the open file and on those opened later.
  void SetFileLimit(std::uint32_t bytes);

  // Reads the module's log settings from the registry and opens its file (mlib/logsettings).
  StatusCode LoadSettings();

 private:
  void AppendToLine(const char* format, va_list args) __attribute__((format(printf, 2, 0)));
  void AppendLineFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void WritePendingLine();

  coredll::LogFile* m_file = nullptr;
  std::uint32_t m_fileLimit = kDefaultLogFileLimit;
  // The line being built; it reaches the file in one write when the line ends, or its written
  // part when the log is flushed first.
  char* m_line = nullptr;
  std::size_t m_lineLength = 0;
  std::size_t m_lineCapacity = 0;
};

// The module's log: null before CreateGlobalLog and after DestroyGlobalLog.
Log* GetGlobalLog();
// Makes the module's log (level 0x20, no file); -2 when memory runs out.
StatusCode CreateGlobalLog();
// Destroys the module's log, closing its file; nothing when there is none.
void DestroyGlobalLog();

// Per-level calls: one whole line when the configured level is at least the message's level
// (LogAlways: whatever the level). A null log writes nothing.
void LogCritical(Log* log, std::uint32_t messageNumber, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogError(Log* log, std::uint32_t messageNumber, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogWarning(Log* log, std::uint32_t messageNumber, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogInfo(Log* log, std::uint32_t messageNumber, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogAlways(Log* log, std::uint32_t messageNumber, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A line that a remote sender can make us write at its own rate (one for each refused datagram):
// each place that writes one keeps a gate of its own, which lets the first line through and then
// at most one an interval. A line let through after some were held back ends with
// " ... N more like it", N being the number held back.
inline constexpr std::uint64_t kLogRepeatIntervalMs = 10000;

class LogRepeatGate {
 public:
  constexpr LogRepeatGate() = default;
  LogRepeatGate(const LogRepeatGate&) = delete;
  LogRepeatGate& operator=(const LogRepeatGate&) = delete;

  // Whether a line may be written now; when it may, `heldBack` is the number held back before it.
  bool Admit(std::uint32_t& heldBack);

 private:
  std::mutex m_lock;
  bool m_written = false;
  std::uint64_t m_lastWritten = 0;  // ms of the gates' clock
  std::uint32_t m_heldBack = 0;
  std::uint32_t m_epoch = 0;  // of the clock the times above were read on
};

// As the per-level calls, through the gate: a line the level would not write is not counted.
void LogRepeated(LogRepeatGate& gate, Log* log, int level, std::uint32_t messageNumber, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// The millisecond clock the gates read: GetMillisecondCounter unless a test sets its own; null
// restores it. Every gate starts afresh on the new clock, forgetting what it held back.
using LogRepeatClock = std::uint64_t (*)();
void SetLogRepeatClock(LogRepeatClock clock);

// The report of a failed allocation, written to the module's log when it exists: the name of the
// variable that was to receive the object, the source file and the line. The caller fails with -2.
void LogAllocationFailure(const char* variable, const char* file, int line);
