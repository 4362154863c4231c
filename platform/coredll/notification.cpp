// User notifications of the event kind: one registration file each under the device root; the
// event itself is fired by the host (FireUserNotificationEvent), which starts the programs.
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "coredll/coredll.h"
#include "coredll/devroot.h"
#include "coredll/fileapi.h"

// Keeps event registrations as small text files, so they outlast the process that made them and
// the handle a caller gets is simply the number in the file name. Setting a notification resolves
// the program to a host path, picks or reuses a number and writes the file; clearing removes that
// file; firing scans the folder and spawns the program of each record whose event matches. The
// three entry points share one mutex, which orders them within this process only.
extern char** environ;

namespace {

std::mutex g_mutex;

constexpr const char* kFolder = "\\Windows\\Notifications";
constexpr std::uintptr_t kMaxHandle = 0xFFFF;
constexpr DWORD kProgramPathChars = 512;

std::string Folder() { return coredll::DevicePathToHost(kFolder).value_or(std::string()); }

std::string FileOf(std::uintptr_t number) { return Folder() + "/" + std::to_string(number) + ".ntf"; }

// The host path of the program to start: the running executable for the program's own path.
std::string HostProgram(const std::u16string& application) {
  WCHAR own[kProgramPathChars];
  const DWORD length = GetModuleFileNameW(nullptr, own, kProgramPathChars);
  // A length equal to the buffer size means the path was truncated, so it is not compared. The
  // program's own device path is composed from its file name, hence the link to the real
  // executable is read instead of mapping that path.
  if (length > 0 && length < kProgramPathChars && application == std::u16string(own, length)) {
    char target[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", target, sizeof target);
    if (size > 0 && static_cast<std::size_t>(size) < sizeof target) return std::string(target, static_cast<std::size_t>(size));
    return std::string();
  }
  return coredll::DevicePathToHost(coredll::ToHostText(application)).value_or(std::string());
}

// Callers hold g_mutex, since the temporary name depends on the number alone. An existing
// registration with this number is replaced.
bool Write(std::uintptr_t number, DWORD event, const std::string& program, const std::string& arguments) {
  const std::string folder = Folder();
  std::error_code error;
  if (folder.empty()) return false;
  std::filesystem::create_directories(folder, error);
  const std::string path = FileOf(number);
  // The rename puts a complete record in place in one step. A leftover such as "7.ntf.new" has the
  // extension ".new", so firing skips it.
  const std::string temporary = path + ".new";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string content = std::to_string(event) + "\n" + program + "\n" + arguments + "\n";
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  ::close(fd);
  if (!written || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

HANDLE CeSetUserNotificationEx(HANDLE hNotification, CE_NOTIFICATION_TRIGGER* trigger, CE_USER_NOTIFICATION*) {
  if (trigger == nullptr || trigger->dwSize != sizeof(CE_NOTIFICATION_TRIGGER) || trigger->dwType != CNT_EVENT ||
      trigger->lpszApplication == nullptr || trigger->lpszApplication[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string program = HostProgram(trigger->lpszApplication);
  const std::string arguments =
      trigger->lpszArguments != nullptr ? coredll::ToHostText(trigger->lpszArguments) : std::string();
  // The record is three lines, so a newline inside a field would shift the ones after it.
  if (program.empty() || program.find('\n') != std::string::npos || arguments.find('\n') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  std::uintptr_t number = reinterpret_cast<std::uintptr_t>(hNotification);
  if (number == 0) {
    // Takes the lowest free number. If 1 to 65535 are all taken, the loop ends at 65536 and the
    // range check below refuses it.
    for (number = 1; number <= kMaxHandle; ++number) {
      struct stat info {};
      if (lstat(FileOf(number).c_str(), &info) != 0) break;
    }
  }
  if (number > kMaxHandle || !Write(number, trigger->dwEvent, program, arguments)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return reinterpret_cast<HANDLE>(number);
}

BOOL CeClearUserNotification(HANDLE hNotification) {
  const auto number = reinterpret_cast<std::uintptr_t>(hNotification);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (number == 0 || number > kMaxHandle || std::remove(FileOf(number).c_str()) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

namespace coredll {

std::vector<int> FireUserNotificationEvent(DWORD event) {
  std::vector<int> started;
  std::lock_guard<std::mutex> lock(g_mutex);
  std::error_code error;
  // With the error argument, a missing folder yields an empty scan rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator(Folder(), error)) {
    if (!entry.is_regular_file(error) || entry.path().extension() != ".ntf") continue;
    std::ifstream file(entry.path());
    std::string eventText, program, arguments;
    if (!std::getline(file, eventText) || !std::getline(file, program) || !std::getline(file, arguments)) continue;
    if (eventText != std::to_string(event)) continue;
    std::vector<std::string> words{program};
    std::istringstream split(arguments);
    // Splits on whitespace without quoting: "-a  b" becomes two words, and empty arguments leave
    // only the program name.
    for (std::string word; split >> word;) words.push_back(word);
    std::vector<char*> argv;
    // Pointers are taken only once words is complete, because growing it would move the strings.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0) started.push_back(pid);
  }
  return started;
}

}  // namespace coredll
