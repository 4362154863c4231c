#include "coredll/logfile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "coredll/devroot.h"

namespace coredll {

struct LogFile {
  int fd;
};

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
  auto* file = new (std::nothrow) LogFile{fd};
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
  return true;
}

void CloseLogFile(LogFile* file) {
  if (file == nullptr) return;
  ::close(file->fd);
  delete file;
}

}  // namespace coredll
