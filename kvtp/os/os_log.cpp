// The levelled log file of the engine. The file stays open between lines: before each line the
// open file is checked against the one its path names now (the set-up may name another path, the
// device root may change, another process may remove or rename the file), and the file at the
// path is opened in its place when they differ. Each line goes out in one write, so every reader
// sees it at once.
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "coredll/logfile.h"
#include "kvtp/os/os_layer.h"
#include "mlib/textformat.h"

namespace {

constexpr std::size_t kPathBytes = 256;
constexpr std::uint32_t kLogLevelMessage = 727;

std::atomic<std::uint32_t> g_threshold{OS_LOG_ERROR};
std::atomic<bool> g_ready{false};
// The path, which may be set again while lines are written, and the file open at it.
std::mutex g_lock;
char g_path[kPathBytes] = {};
coredll::LogFile* g_file = nullptr;
bool g_unloaded = false;  // the module is going away: each line opens and closes the file itself

// Closes the open file when the module is unloaded or the process ends.
struct CloseAtUnload {
  CloseAtUnload() = default;
  CloseAtUnload(const CloseAtUnload&) = delete;
  CloseAtUnload& operator=(const CloseAtUnload&) = delete;
  ~CloseAtUnload() {
    std::lock_guard<std::mutex> guard(g_lock);
    coredll::CloseLogFile(g_file);
    g_file = nullptr;
    g_unloaded = true;
  }
} g_closeAtUnload;

}  // namespace

void os_log_setup(std::uint32_t threshold, const char* devicePath) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    std::snprintf(g_path, sizeof g_path, "%s", devicePath != nullptr ? devicePath : "");
  }
  g_threshold.store(threshold);
  g_ready.store(true);
}

void os_log_printf(std::uint32_t level, std::uint32_t messageNumber, const char* format, ...) {
  std::uint32_t threshold = g_threshold.load();
  if (!g_ready.load() || threshold == 0 || level > threshold) return;

  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "KestrovaVPN---%022" PRId64 ":%10d:", static_cast<std::int64_t>(os_get_time()),
                static_cast<int>(messageNumber));
  std::string line = prefix;
  va_list args;
  va_start(args, format);
  AppendFormatV(line, format, args);
  va_end(args);
  line += "\r\n";

  std::lock_guard<std::mutex> guard(g_lock);
  if (g_unloaded) {
    coredll::LogFile* file = coredll::OpenLogFile(g_path, false);
    coredll::WriteLogFile(file, line.data(), line.size());
    coredll::CloseLogFile(file);
    return;
  }
  if (!coredll::LogFileAtPath(g_file, g_path)) {
    coredll::CloseLogFile(g_file);
    // A file that cannot be opened drops the line (and the next line tries again).
    g_file = coredll::OpenLogFile(g_path, false);
  }
  coredll::WriteLogFile(g_file, line.data(), line.size());
}

void os_set_log_level(std::uint32_t level) {
  if (g_threshold.load() == 0) return;
  os_log_printf(0, kLogLevelMessage, "LogLevel Set to %08x", level);
  g_threshold.store(level);
}

std::uint32_t os_get_log_level() { return g_threshold.load(); }
