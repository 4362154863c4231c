#include "mlib/logsettings.h"

#include <cstring>

#include "mlib/bytearraystream.h"
#include "mlib/module.h"
#include "mlib/mstring.h"
#include "mlib/registry.h"

namespace {

constexpr uint32_t kListBytes = 1024;  // the most of each module list that is read
constexpr uint32_t kPathCapacity = 257;

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsAll(const char* name) {
  const char* all = "all";
  for (; *name != '\0' && *all != '\0'; ++name, ++all)
    if (LowerAscii(*name) != *all) return false;
  return *name == '\0' && *all == '\0';
}

// NUL-terminated names one after the other, up to the end of the data or an empty name.
void ReportModuleNames(Log& log) {
  uint8_t names[kListBytes + 1] = {};
  MutableByteArray view(names, kListBytes);
  if (ReadRegistryBinary(TStringRef("mLib/LogModuleNames"), view) < 0) return;
  names[view.Size()] = 0;  // a last name without its NUL still ends within the data
  for (uint32_t at = 0; at < view.Size();) {
    const char* name = reinterpret_cast<const char*>(names + at);
    std::size_t length = std::strlen(name);
    if (length == 0) break;
    if (IsAll(name)) {
      LogAlways(&log, 0, "ALLOW ALL MODULE TRACING");
      break;
    }
    LogAlways(&log, 0, "Log '%s' ID = %08x", name, GetModuleLogId(name));
    at += static_cast<uint32_t>(length) + 1;
  }
}

// Big-endian 32-bit identifiers; 0 allows every module.
void ReportModuleIds(Log& log) {
  uint8_t ids[kListBytes] = {};
  MutableByteArray view(ids, kListBytes);
  if (ReadRegistryBinary(TStringRef("mLib/LogModuleIDs"), view) < 0) return;
  const uint32_t size = view.Size() / 4 * 4;
  ByteArrayInputStream in(ConstByteArray(ids, size));
  while (in.GetPosition() < size) {
    uint32_t id = 0;
    if (in.ReadU32BE(id) < 0) break;
    if (id == 0) {
      LogAlways(&log, 0, "ALLOW ALL MODULE TRACING");
      break;
    }
    LogAlways(&log, 0, "Log ID = %08x", id);
  }
}

StatusCode BuildLogFilePath(TString& path) {
  TStaticString<kPathCapacity> location;
  StatusCode status = MSUCCESS;
  if (ReadRegistryString(TStringRef("mLib/LogFileLocation"), location) < 0) {
    status = path.Assign(GetModuleFolder());
  } else {
    const uint32_t length = location.Length();
    const char last = length > 0 ? location.CStr()[length - 1] : '\0';
    status = path.Assign(location);
    // A location that names a file is the whole path.
    if (status >= 0 && length > 0 && last != '/' && last != '\\') return MSUCCESS;
  }
  if (status >= 0) status = path.Append(GetModuleName());
  if (status >= 0) status = path.Append(".txt", 4);
  return status;
}

}  // namespace

std::uint32_t GetModuleLogId(const char* name) {
  std::uint32_t hash = 0;
  for (; *name != '\0'; ++name) {
    const auto c = static_cast<unsigned char>(LowerAscii(*name));
    hash = c ^ ((hash << 5) | (hash >> 27));
  }
  return hash;
}

StatusCode FileLog::LoadSettings() {
  FileLog& log = *this;
  DWORD level = 0;
  if (ReadRegistryDWORD(TStringRef("mLib/LogLevel"), level) >= 0) {
    log.SetLevel(static_cast<std::int32_t>(level));
    LogAlways(&log, 0, "LogLevel = %x", level);
  }
  ReportModuleNames(log);
  ReportModuleIds(log);
  DWORD limit = 0;
  if (ReadRegistryDWORD(TStringRef("mLib/LogFileLimit"), limit) >= 0) {
    if (limit < kLeastLogFileLimit) limit = kLeastLogFileLimit;
    log.SetFileLimit(limit);
    LogAlways(&log, 0, "LogFileLimit = %u", static_cast<unsigned>(limit));
  }

  TStaticString<kPathCapacity> path;
  StatusCode status = BuildLogFilePath(path);
  if (status < 0) return status;
  log.OpenFile(path.CStr());
  return MSUCCESS;
}

StatusCode LoadGlobalLogSettings() {
  Log* log = GetGlobalLog();
  if (log == nullptr) return MERR_WRONG_STATE;
  // The module log is always a FileLog (CreateGlobalLog makes one).
  return static_cast<FileLog*>(log)->LoadSettings();
}
