// The levelled log file of the engine: one open, append and close per line.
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
std::mutex g_pathLock;  // the path may be set again while lines are written
char g_path[kPathBytes] = {};

}  // namespace

void os_log_setup(std::uint32_t threshold, const char* devicePath) {
  {
    std::lock_guard<std::mutex> guard(g_pathLock);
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

  char path[kPathBytes];
  {
    std::lock_guard<std::mutex> guard(g_pathLock);
    std::memcpy(path, g_path, sizeof path);
  }
  // A file that cannot be opened drops the line; the line goes out in one write.
  coredll::LogFile* file = coredll::OpenLogFile(path, false);
  if (file == nullptr) return;
  coredll::WriteLogFile(file, line.data(), line.size());
  coredll::CloseLogFile(file);
}

void os_set_log_level(std::uint32_t level) {
  if (g_threshold.load() == 0) return;
  os_log_printf(0, kLogLevelMessage, "LogLevel Set to %08x", level);
  g_threshold.store(level);
}

std::uint32_t os_get_log_level() { return g_threshold.load(); }
