// The system's version record.
#include <sys/utsname.h>

#include <cstdlib>
#include <string>

#include "coredll/coredll.h"

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (info == nullptr || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  utsname names{};
  if (uname(&names) != 0) {
    SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    return FALSE;
  }
  // "6.1.0-18-amd64": the first three numbers, missing ones 0.
  DWORD parts[3] = {0, 0, 0};
  const char* text = names.release;
  for (DWORD& part : parts) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text) break;
    part = static_cast<DWORD>(value);
    if (*end != '.') break;
    text = end + 1;
  }
  info->dwMajorVersion = parts[0];
  info->dwMinorVersion = parts[1];
  info->dwBuildNumber = parts[2];
  info->dwPlatformId = VER_PLATFORM_WIN32_CE;
  info->szCSDVersion[0] = 0;
  return TRUE;
}

BOOL GetSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr) return FALSE;
  *info = SYSTEM_INFO{};
  utsname names{};
  if (uname(&names) != 0) return FALSE;
  const std::string machine = names.machine;
  if (machine.rfind("arm", 0) == 0 || machine == "aarch64") {
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
    info->wProcessorLevel = machine == "aarch64" ? 8 : 4;
  } else if (machine == "x86_64" || (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86")) {
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
    info->wProcessorLevel = machine == "x86_64" ? 6 : static_cast<WORD>(machine[1] - '0');
  } else if (machine.rfind("mips", 0) == 0) {
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_MIPS;
    info->wProcessorLevel = 4;
  } else {
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
  }
  return TRUE;
}
