#include "mlib/ike/servicefunctions.h"

#include <cstdio>
#include <cstring>

#include "coredll/fileapi.h"
#include "mlib/chars.h"

namespace {

constexpr std::int64_t kFileTimeTicksPerSecond = 10'000'000;  // 100 ns units

// Seconds since 1601 at midnight of the date, or false when it is no date.
bool FileTimeSeconds(int year, int month, int day, std::int64_t& seconds) {
  if (year < 0 || year > 0xFFFF || month < 0 || month > 0xFFFF || day < 0 || day > 0xFFFF) return false;
  SYSTEMTIME time{};
  time.wYear = static_cast<WORD>(year);
  time.wMonth = static_cast<WORD>(month);
  time.wDay = static_cast<WORD>(day);
  FILETIME fileTime{};
  if (!SystemTimeToFileTime(&time, &fileTime)) return false;
  const std::uint64_t ticks = (std::uint64_t{fileTime.dwHighDateTime} << 32) | fileTime.dwLowDateTime;
  seconds = static_cast<std::int64_t>(ticks / kFileTimeTicksPerSecond);
  return true;
}

// The path as the file calls take it; false when it does not fit.
bool WidenPath(const char* path, WCHAR (&buffer)[kMaxServicePath]) {
  if (path == nullptr || std::strlen(path) >= kMaxServicePath) {
    SetLastError(static_cast<DWORD>(path == nullptr ? ERROR_INVALID_PARAMETER : ERROR_FILENAME_EXCED_RANGE));
    return false;
  }
  NarrowToWide(buffer, kMaxServicePath, path);
  return true;
}

}  // namespace

std::int64_t DateToUnixSeconds(int year, int month, int day) {
  std::int64_t date = 0;
  std::int64_t epoch = 0;
  if (!FileTimeSeconds(year, month, day, date) || !FileTimeSeconds(1970, 1, 1, epoch)) return -1;
  return date - epoch;
}

StatusCode BytesToHexString(const ByteArray& bytes, TString& text) {
  for (uint32_t i = 0; i < bytes.Size(); ++i) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", bytes.Data()[i]);
    StatusCode status = text.Append(digits, 2);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

StatusCode GetOSVersionString(TString& text, std::uint32_t& platform, std::uint32_t& major, std::uint32_t& minor,
                              std::uint32_t& build) {
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  GetVersionExW(&info);
  const char* platformText = "?";
  platform = 0;
  if (info.dwPlatformId == VER_PLATFORM_WIN32_NT) {
    platformText = "NT";
    platform = 1;
  } else if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
    platformText = "9x";
    platform = 2;
  }
  major = info.dwMajorVersion;
  minor = info.dwMinorVersion;
  build = info.dwBuildNumber;
  char servicePack[128];
  WideToNarrow(servicePack, sizeof servicePack, info.szCSDVersion);
  char line[256];
  const int length = std::snprintf(line, sizeof line, "Windows %s Version %u.%u Build %u SP='%s'", platformText,
                                   static_cast<unsigned>(major), static_cast<unsigned>(minor),
                                   static_cast<unsigned>(build), servicePack);
  const auto count = static_cast<uint32_t>(length < 0 ? 0 : (length >= static_cast<int>(sizeof line) ? sizeof line - 1 : length));
  return text.Append(line, count);
}

BOOL RemoveFile(const char* path) {
  WCHAR widePath[kMaxServicePath];
  if (!WidenPath(path, widePath)) return FALSE;
  return DeleteFileW(widePath);
}

BOOL ReplaceFile(const char* source, const char* target) {
  WCHAR wideSource[kMaxServicePath];
  WCHAR wideTarget[kMaxServicePath];
  if (!WidenPath(source, wideSource) || !WidenPath(target, wideTarget)) return FALSE;
  // Deleting the target first and then moving the source would leave no file at all when the
  // device stops in between.
  return MoveFileExW(wideSource, wideTarget, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
}
