// Core services of the device (threads, synchronisation, time, module path, last error),
// backed by POSIX on Linux. Names and semantics follow the device's own calls, so system code
// reads as it did there; only what the system calls is offered.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using UINT = unsigned int;
using BOOL = int;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using UINT_PTR = std::uintptr_t;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// Error numbers reported by GetLastError and by the registry calls.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr LONG ERROR_ALREADY_EXISTS = 183;
inline constexpr LONG ERROR_NOT_OWNER = 288;       // ReleaseMutex by a thread that does not own it
inline constexpr LONG ERROR_TOO_MANY_POSTS = 298;  // ReleaseSemaphore past the maximum count
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_BADKEY = 1010;
inline constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr LONG ERROR_KEY_DELETED = 1018;

DWORD GetLastError();
void SetLastError(DWORD error);

// Critical sections are recursive, as on the device.
struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);

// As on the device: InterlockedIncrement and InterlockedDecrement return the value after the
// change; InterlockedExchange and InterlockedCompareExchange return the value before it (so a
// compare-exchange succeeded exactly when it returns the comparand).
LONG InterlockedIncrement(LONG volatile* target);
LONG InterlockedDecrement(LONG volatile* target);
LONG InterlockedExchange(LONG volatile* target, LONG value);
LONG InterlockedCompareExchange(LONG volatile* target, LONG exchange, LONG comparand);

DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

// Library notifications. A shared library calls its own DllMain from a load-time constructor
// with DLL_PROCESS_ATTACH and from its unload destructor with DLL_PROCESS_DETACH; thread
// notifications are never delivered, so DisableThreadLibraryCalls only records the wish.
inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
BOOL DisableThreadLibraryCalls(HMODULE module);

// Waits.
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Kernel objects: threads, events, mutexes, semaphores. Handles are reference counted;
// CloseHandle drops the caller's reference. Named objects are shared within the process.
using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
HANDLE CreateThread(void* security, DWORD stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD flags, DWORD* threadId);
// The code a thread's start routine returned, or STILL_ACTIVE while it runs.
inline constexpr DWORD STILL_ACTIVE = 259;
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
HANDLE CreateEventW(void* security, BOOL manualReset, BOOL initialState, LPCWSTR name);
HANDLE OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
HANDLE CreateMutexW(void* security, BOOL initialOwner, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);
HANDLE CreateSemaphoreW(void* security, LONG initialCount, LONG maximumCount, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
BOOL CloseHandle(HANDLE handle);
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;

void Sleep(DWORD milliseconds);

// Pointer checks: TRUE when some byte of the range may not be read (written) by the process; a
// size of 0 is never bad, a null address with a size always is. Neither faults nor changes a byte.
BOOL IsBadReadPtr(const void* address, UINT_PTR size);
BOOL IsBadWritePtr(void* address, UINT_PTR size);

// The process heap's local blocks, in which the platform's services hand back what the caller
// frees (a configuration result document, say). LMEM_ZEROINIT zeroes the block; LocalFree of null
// does nothing and returns null, as does every successful free.
using HLOCAL = void*;
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL LocalAlloc(UINT flags, std::size_t bytes);
HLOCAL LocalFree(HLOCAL block);

// Time. The performance counter runs in microseconds on a monotonic clock.
struct SYSTEMTIME {
  WORD wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
};
struct FILETIME {
  DWORD dwLowDateTime, dwHighDateTime;
};
struct LARGE_INTEGER {
  std::int64_t QuadPart;
};
void GetSystemTime(SYSTEMTIME* time);
void GetLocalTime(SYSTEMTIME* time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, FILETIME* fileTime);
DWORD GetTickCount();
BOOL QueryPerformanceCounter(LARGE_INTEGER* count);
BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency);

// The system's version. On Linux the kernel's release stands for the device's: major, minor and
// build are its first three numbers; the platform is the device's own (Windows CE).
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr DWORD VER_PLATFORM_WIN32_CE = 3;
struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
// Fails with ERROR_INVALID_PARAMETER when the size field is not that of the record.
BOOL GetVersionExW(OSVERSIONINFOW* info);

// The processor, from the kernel's machine name (level and revision as far as it tells them).
inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_MIPS = 1;
inline constexpr WORD PROCESSOR_ARCHITECTURE_SHX = 4;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;
struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
BOOL GetSystemInfo(SYSTEM_INFO* info);

// The program's path in device form: programs live in "\Windows\", under their own file name
// (the name comes from the running executable).
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// The program's command line as the device gives it: the arguments after the program's own name,
// joined by single blanks. The program hands its arguments over first
// (coredll::SetProgramArguments); without them the line is empty. The buffer stays the process's.
LPWSTR GetCommandLineW();

namespace coredll {

// Takes main's arguments: GetCommandLineW is made from them, and OverwriteProgramArgument may
// change their strings in place later (they must stay alive and writable).
void SetProgramArguments(int argc, char** argv);
// Overwrites with "x", in place, every blank-separated word of the argument strings (what
// /proc/<pid>/cmdline shows of the process) that is exactly `word` in UTF-8; the GetCommandLineW
// line is the caller's to wipe. Returns how many words were overwritten.
int OverwriteProgramArgument(const std::u16string& word);

}  // namespace coredll

// User notifications: a program that the system starts, with its arguments, when an event
// happens. Only CNT_EVENT triggers are kept; their registrations live under the device root
// (folder "\Windows\Notifications", one file each), so they outlast the process that set them.
inline constexpr DWORD CNT_EVENT = 1;
inline constexpr DWORD NOTIFICATION_EVENT_WAKEUP = 11;
struct CE_NOTIFICATION_TRIGGER {
  DWORD dwSize;
  DWORD dwType;
  DWORD dwEvent;
  LPWSTR lpszApplication;
  LPWSTR lpszArguments;
  SYSTEMTIME stStartTime;
  SYSTEMTIME stEndTime;
};
struct CE_USER_NOTIFICATION;
// Sets a new notification (hNotification null) or replaces that one; returns its handle, or null
// with ERROR_INVALID_PARAMETER for a trigger of another kind or without an application, or
// ERROR_ACCESS_DENIED when the registration cannot be written. The program's own path (as
// GetModuleFileNameW gives it) stands for the running executable.
HANDLE CeSetUserNotificationEx(HANDLE hNotification, CE_NOTIFICATION_TRIGGER* trigger, CE_USER_NOTIFICATION* notification);
BOOL CeClearUserNotification(HANDLE hNotification);

namespace coredll {
// What the system does when the event happens: starts the program of every registration for it,
// with its arguments split at blanks and the environment of this process. Returns the started
// processes' ids (tests wait for them).
std::vector<int> FireUserNotificationEvent(DWORD event);
}  // namespace coredll

// The device manager: activation of a stream device by its registry key below HKEY_LOCAL_MACHINE
// ("Comm\\KVIPSEC"). The process's device manager is the program that exports
// "KvDeviceManager_ActivateDevice" (the device host); a module may set its own in its place
// (coredll::SetDeviceManager). Without one the activation fails with null.
HANDLE ActivateDevice(LPCWSTR key, DWORD clientInfo);

// The user id of the process that made the stream call now running on this thread: the device
// host's stream socket tells it from the peer's credentials ("KvDeviceManager_CallerUserId");
// a call from inside the process is the process's own.
DWORD GetCallerUserId();

namespace coredll {

using ActivateDeviceFunction = HANDLE (*)(LPCWSTR key, DWORD clientInfo);
// The device manager of this module's ActivateDevice; null returns to the process's.
void SetDeviceManager(ActivateDeviceFunction activate);

}  // namespace coredll

// The time zone's rules as the device keeps them: UTC = local time + Bias minutes; daylight
// saving starts at DaylightDate (local standard time) and ends at StandardDate (local daylight
// time), each a month, a week of the month (5 is the last) and a day of the week, in any year
// (wYear 0). On Linux they are read off the local zone's transitions of the current year.
struct TIME_ZONE_INFORMATION {
  LONG Bias;
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
inline constexpr DWORD TIME_ZONE_ID_UNKNOWN = 0;  // the zone has no daylight saving
inline constexpr DWORD TIME_ZONE_ID_STANDARD = 1;
inline constexpr DWORD TIME_ZONE_ID_DAYLIGHT = 2;
inline constexpr DWORD TIME_ZONE_ID_INVALID = 0xFFFFFFFFu;
DWORD GetTimeZoneInformation(TIME_ZONE_INFORMATION* information);

// Libraries loaded at run time. A path that starts with "\\" is a device path: the file of that
// name below the device root and nothing else (no search by name, no way out of the root).
// Otherwise the path is the host's (a library name as the host's loader finds it), as the device
// host keeps its drivers.
HMODULE LoadLibraryW(LPCWSTR path);
BOOL FreeLibrary(HMODULE module);
void* GetProcAddressW(HMODULE module, LPCWSTR name);
inline void* GetProcAddress(HMODULE module, LPCWSTR name) { return GetProcAddressW(module, name); }

// The power manager's state of a device by its power name ("{class}\name"): 0 on success with
// the device power state (0 is D0, 4 is D4; -1 unspecified). On this host only the devices that
// were announced (coredll::SetDevicePower) are known; others give ERROR_FILE_NOT_FOUND.
inline constexpr DWORD POWER_NAME = 0x00000001u;
DWORD GetDevicePower(LPCWSTR device, DWORD flags, LONG* state);

namespace coredll {
// Announces (or, with a state below -1, forgets) a device of the power manager.
void SetDevicePower(const std::u16string& device, LONG state);
}  // namespace coredll
