#include "mlib/log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <atomic>

#include "coredll/logfile.h"
#include "mlib/clock.h"
#include "mlib/logtime.h"

namespace {

FileLog* g_globalLog = nullptr;
std::atomic<LogRepeatClock> g_repeatClock{nullptr};
std::atomic<std::uint32_t> g_repeatEpoch{0};  // counts the changes of the gates' clock

void LogAtLevel(Log* log, int level, std::uint32_t messageNumber, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));
void LogAtLevel(Log* log, int level, std::uint32_t messageNumber, const char* format, va_list args) {
  if (log == nullptr) return;
  // The comparison is signed: a configured level of 0 or below keeps only LogAlways.
  if (level != 0 && log->Level() < level) return;
  SyncLock lock(log->LineLock());
  log->WriteV(format, args, level, messageNumber, true);
  log->EndLine();
}

}  // namespace

FileLog::~FileLog() {
  // A line left unended is still written rather than lost.
  if (m_file != nullptr && m_lineLength > 0) WritePendingLine();
  coredll::CloseLogFile(m_file);
  std::free(m_line);
}

void FileLog::OpenFile(const char* devicePath) {
  coredll::CloseLogFile(m_file);
  m_file = devicePath != nullptr ? coredll::OpenLogFile(devicePath, true) : nullptr;
  coredll::SetLogFileLimit(m_file, m_fileLimit);
  m_lineLength = 0;
}

void FileLog::SetFileLimit(std::uint32_t bytes) {
  m_fileLimit = bytes;
  coredll::SetLogFileLimit(m_file, m_fileLimit);
}

void FileLog::AppendToLine(const char* format, va_list args) {
  va_list sizing;
  va_copy(sizing, args);
  int needed = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (needed <= 0) return;
  std::size_t want = m_lineLength + static_cast<std::size_t>(needed) + 2;  // room for "\n" and NUL
  if (want > m_lineCapacity) {
    std::size_t capacity = want < 256 ? 256 : want * 2;
    auto* grown = static_cast<char*>(std::realloc(m_line, capacity));
    if (grown == nullptr) return;  // a log never fails; the piece is dropped
    m_line = grown;
    m_lineCapacity = capacity;
  }
  std::vsnprintf(m_line + m_lineLength, m_lineCapacity - m_lineLength, format, args);
  m_lineLength += static_cast<std::size_t>(needed);
}

void FileLog::AppendLineFormat(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendToLine(format, args);
  va_end(args);
}

void FileLog::WritePendingLine() {
  coredll::WriteLogFile(m_file, m_line, m_lineLength);
  m_lineLength = 0;
}

void FileLog::Write(bool header, int level, std::uint32_t messageNumber, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(format, args, level, messageNumber, header);
  va_end(args);
}

void FileLog::WriteV(const char* format, va_list args, int level, std::uint32_t messageNumber, bool header) {
  if (m_file != nullptr) {
    if (header) {
      char timeText[kLogTimeTextSize];
      GetLogTimeText(timeText, sizeof timeText);
      AppendLineFormat("%s Thread: %08x Process: %08x Level: %02X Msg: %08u ", timeText,
                       static_cast<unsigned>(GetCurrentThreadId()), static_cast<unsigned>(GetCurrentProcessId()),
                       static_cast<unsigned>(level), static_cast<unsigned>(messageNumber));
    }
    // The arguments are used twice, for the file and for standard output.
    va_list copy;
    va_copy(copy, args);
    AppendToLine(format, copy);
    va_end(copy);
  }
  std::vprintf(format, args);
}

void FileLog::EndLine() {
  if (m_file != nullptr) {
    AppendLineFormat("\n");
    WritePendingLine();
  }
  std::putchar('\n');
}

void FileLog::Flush() {
  // Whole lines reach the file as they end; what waits is the start of an unended line, which goes
  // out now in one write and the rest of the line with its end.
  if (m_file != nullptr && m_lineLength > 0) WritePendingLine();
}

Log* GetGlobalLog() { return g_globalLog; }

StatusCode CreateGlobalLog() {
  g_globalLog = new (std::nothrow) FileLog;
  return g_globalLog == nullptr ? MERR_NO_MEMORY : MSUCCESS;
}

void DestroyGlobalLog() {
  delete g_globalLog;
  g_globalLog = nullptr;
}

#define MLIB_LOG_AT(level)                                     \
  va_list args;                                                \
  va_start(args, format);                                      \
  LogAtLevel(log, level, messageNumber, format, args);         \
  va_end(args)

void LogCritical(Log* log, std::uint32_t messageNumber, const char* format, ...) { MLIB_LOG_AT(LOG_LEVEL_EXCEPTION); }
void LogError(Log* log, std::uint32_t messageNumber, const char* format, ...) { MLIB_LOG_AT(LOG_LEVEL_ERROR); }
void LogWarning(Log* log, std::uint32_t messageNumber, const char* format, ...) { MLIB_LOG_AT(LOG_LEVEL_WARNING); }
void LogInfo(Log* log, std::uint32_t messageNumber, const char* format, ...) { MLIB_LOG_AT(LOG_LEVEL_INFO); }
void LogAlways(Log* log, std::uint32_t messageNumber, const char* format, ...) { MLIB_LOG_AT(0); }

bool LogRepeatGate::Admit(std::uint32_t& heldBack) {
  const std::uint32_t epoch = g_repeatEpoch.load(std::memory_order_acquire);
  const LogRepeatClock clock = g_repeatClock.load(std::memory_order_acquire);
  const std::uint64_t now = clock != nullptr ? clock() : GetMillisecondCounter();
  std::lock_guard guard(m_lock);
  if (m_epoch != epoch) {  // times of another clock say nothing on this one
    m_epoch = epoch;
    m_written = false;
    m_heldBack = 0;
  }
  if (m_written && now - m_lastWritten < kLogRepeatIntervalMs) {
    if (m_heldBack < UINT32_MAX) ++m_heldBack;
    return false;
  }
  heldBack = m_heldBack;
  m_heldBack = 0;
  m_lastWritten = now;
  m_written = true;
  return true;
}

void SetLogRepeatClock(LogRepeatClock clock) {
  g_repeatClock.store(clock, std::memory_order_release);
  g_repeatEpoch.fetch_add(1, std::memory_order_acq_rel);
}

void LogRepeated(LogRepeatGate& gate, Log* log, int level, std::uint32_t messageNumber, const char* format, ...) {
  if (log == nullptr || (level != 0 && log->Level() < level)) return;
  std::uint32_t heldBack = 0;
  if (!gate.Admit(heldBack)) return;
  va_list args;
  va_start(args, format);
  SyncLock lock(log->LineLock());
  log->WriteV(format, args, level, messageNumber, true);
  va_end(args);
  if (heldBack > 0) log->Write(false, level, messageNumber, " ... %u more like it", static_cast<unsigned>(heldBack));
  log->EndLine();
}

void LogAllocationFailure(const char* variable, const char* file, int line) {
  LogError(GetGlobalLog(), kAllocationFailureMessage, "Allocation Failed for %s in file %s line %d", variable, file,
           line);
}
