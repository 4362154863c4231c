#include "coredll/logfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "coredll/devroot.h"

namespace coredll {

struct LogFile {
  int fd;
  std::string host;  // the host path, for starting afresh
  std::uint64_t limit = 0;
};

namespace {

// Serialises the renaming of log files in this process, so two writers past the limit at once
// rename the full file only once and neither renames the fresh one over its backup.
std::mutex& RotationLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Opens the host path for appending and takes the writers' shared lock; -1 on failure.
int OpenForAppending(const std::string& host) {
  int fd = ::open(host.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  return fd;
}

// The file is past its limit: rename it to the backup unless another writer already has, and go
// on in the fresh file at the path.
void StartAfresh(LogFile& file) {
  std::lock_guard guard(RotationLock());
  struct stat mine {};
  if (::fstat(file.fd, &mine) != 0 || static_cast<std::uint64_t>(mine.st_size) <= file.limit) return;
  struct stat current {};
  const bool stillAtPath =
      ::stat(file.host.c_str(), &current) == 0 && current.st_dev == mine.st_dev && current.st_ino == mine.st_ino;
  if (stillAtPath && ::rename(file.host.c_str(), (file.host + ".bak").c_str()) != 0) return;
  const int fresh = OpenForAppending(file.host);
  if (fresh < 0) return;  // the full file goes on taking lines rather than losing them
  ::close(file.fd);
  file.fd = fresh;
}

}  // namespace

// Every writer holds a shared flock on its own open file while it has the file open. A new writer
// that gets the exclusive lock is alone and may empty the file; it then converts to shared. The
// conversion is not atomic, but a writer only writes after it holds its shared lock, so a file is
// never emptied under lines that another writer has already written.
LogFile* OpenLogFile(std::string_view devicePath, bool emptyWhenAlone) {
  std::optional<std::string> host = DevicePathToHost(devicePath);
  if (!host) return nullptr;
  int fd = ::open(host->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (emptyWhenAlone && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    if (::ftruncate(fd, 0) != 0) {
      // An unemptied log is still a usable log.
    }
  }
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  auto* file = new (std::nothrow) LogFile{fd, *host};
  if (file == nullptr) ::close(fd);
  return file;
}

bool WriteLogFile(LogFile* file, const void* data, std::size_t size) {
  if (file == nullptr) return false;
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t written = ::write(file->fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  if (file->limit != 0) {
    struct stat after {};
    if (::fstat(file->fd, &after) == 0 && static_cast<std::uint64_t>(after.st_size) > file->limit) StartAfresh(*file);
  }
  return true;
}

void SetLogFileLimit(LogFile* file, std::uint64_t bytes) {
  if (file != nullptr) file->limit = bytes;
}

bool LogFileAtPath(const LogFile* file, std::string_view devicePath) {
  if (file == nullptr) return false;
  const std::optional<std::string> host = DevicePathToHost(devicePath);
  if (!host || *host != file->host) return false;
  struct stat mine {};
  struct stat current {};
  return ::fstat(file->fd, &mine) == 0 && ::stat(host->c_str(), &current) == 0 && mine.st_dev == current.st_dev &&
         mine.st_ino == current.st_ino;
}

void CloseLogFile(LogFile* file) {
  if (file == nullptr) return;
  ::close(file->fd);
  delete file;
}

}  // namespace coredll
