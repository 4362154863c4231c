#include "mlib/debuglog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "coredll/fileapi.h"
#include "coredll/logfile.h"
#include "coredll/registry.h"
#include "mlib/logtime.h"
#include "mlib/textformat.h"

namespace {

constexpr std::size_t kPathBytes = 256;       // the 8-bit path, terminator included
constexpr DWORD kLocationBytes = 256;         // "LogFileLocation", terminator included
constexpr DWORD kDefaultThreshold = 0x20;

std::mutex g_stateLock;  // guards the state below; a late reconfiguration may meet running writers
bool g_initialised = false;
DWORD g_threshold = kDefaultThreshold;
char g_path[kPathBytes] = {};

bool IsSeparator(WCHAR c) { return c == u'\\' || c == u'/'; }

std::u16string Widen(const char* text) {
  std::u16string out;
  for (; *text != '\0'; ++text) out += static_cast<char16_t>(static_cast<unsigned char>(*text));
  return out;
}

void ReadSettings(const char* registryKey, std::u16string& folder, DWORD& threshold) {
  HKEY key = nullptr;
  std::u16string keyName = Widen(registryKey);
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyName.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;

  WCHAR location[kLocationBytes / sizeof(WCHAR)] = {};
  DWORD type = REG_NONE;
  DWORD size = kLocationBytes;
  if (RegQueryValueExW(key, u"LogFileLocation", nullptr, &type, reinterpret_cast<BYTE*>(location), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ) {
    std::size_t count = size / sizeof(WCHAR);
    std::size_t length = 0;
    while (length < count && location[length] != 0) ++length;
    folder.assign(location, length);
  }

  DWORD level = 0;
  size = sizeof level;
  if (RegQueryValueExW(key, u"LogLevel", nullptr, &type, reinterpret_cast<BYTE*>(&level), &size) == ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof level) {
    threshold = (level == 255) ? 0x0FFFFFFF : level;
  }
  RegCloseKey(key);
}

// Creates the folder level by level below the root; a level that cannot be made (other than one
// that is already there) sends the log to the root folder.
void CreateFolder(std::u16string& folder) {
  for (std::size_t i = 1; i <= folder.size(); ++i) {
    if (i < folder.size() && !IsSeparator(folder[i])) continue;
    std::u16string level = folder.substr(0, i);
    if (!CreateDirectoryW(level.c_str(), nullptr) &&
        GetLastError() != static_cast<DWORD>(ERROR_ALREADY_EXISTS)) {
      folder = u"\\";
      return;
    }
  }
}

}  // namespace

void DebugLogInit(const char* registryKey, const char* fileName) {
  std::u16string folder = Widen(kDebugLogDefaultFolder);
  DWORD threshold = kDefaultThreshold;
  ReadSettings(registryKey, folder, threshold);
  CreateFolder(folder);
  if (folder.empty() || !IsSeparator(folder.back())) folder += u'\\';

  // A folder that leaves no room for the file name in the path gives way to the root folder,
  // so the path never overruns.
  std::string path = coredll::ToHostText(folder) + fileName;
  if (path.size() >= kPathBytes) path = std::string("\\") + fileName;
  if (path.size() >= kPathBytes) path.clear();

  std::lock_guard<std::mutex> lock(g_stateLock);
  g_threshold = threshold;
  std::memcpy(g_path, path.c_str(), path.size() + 1);
  g_initialised = true;
}

void DebugLogPrintf(int level, int /*reserved*/, const char* format, ...) {
  char path[kPathBytes];
  DWORD threshold;
  {
    std::unique_lock<std::mutex> lock(g_stateLock);
    if (!g_initialised) {
      lock.unlock();
      DebugLogInit();
      lock.lock();
    }
    threshold = g_threshold;
    std::memcpy(path, g_path, sizeof path);
  }
  if (threshold == 0 || static_cast<DWORD>(level) > threshold || path[0] == '\0') return;

  char timeText[kLogTimeTextSize];
  GetLogTimeText(timeText, sizeof timeText);
  std::string line(512, '\0');
  int used = std::snprintf(line.data(), line.size(), "%s Thread: %08x Process: %08x ", timeText,
                           static_cast<unsigned>(GetCurrentThreadId()), static_cast<unsigned>(GetCurrentProcessId()));
  if (used < 0) return;
  line.resize(static_cast<std::size_t>(used));

  va_list args;
  va_start(args, format);
  AppendFormatV(line, format, args);
  va_end(args);
  line += '\n';

  // One open, one write and one close per line; an unopenable file drops the line.
  coredll::LogFile* file = coredll::OpenLogFile(path, false);
  if (file == nullptr) return;
  coredll::WriteLogFile(file, line.data(), line.size());
  coredll::CloseLogFile(file);
}

DebugLogTarget GetDebugLogTarget() {
  DebugLogTarget target;
  std::lock_guard<std::mutex> lock(g_stateLock);
  target.threshold = g_threshold;
  std::memcpy(target.path, g_path, sizeof target.path);
  return target;
}
