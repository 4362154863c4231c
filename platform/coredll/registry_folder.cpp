// The registry folder's own files: the lock file, temporary files of saves, damaged copies.
#include "coredll/registry_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

namespace coredll {
namespace {

// The lock file's line: 20 digits of generation, a space, the saving flag and a line feed.
constexpr int kGenerationDigits = 20;
constexpr int kStateLength = kGenerationDigits + 3;

// What mkostemp puts in place of "XXXXXX".
bool IsTemporarySuffix(std::string_view suffix) {
  if (suffix.size() != 6) return false;
  for (const char c : suffix) {
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alphanumeric) return false;
  }
  return true;
}

std::string FolderOf(const std::string& file) { return file.substr(0, file.rfind('/')); }

std::string NameOf(const std::string& file) { return file.substr(file.rfind('/') + 1); }

// Whether the file at `path` holds exactly `text`.
bool Holds(const std::string& path, std::string_view text) {
  Descriptor fd(OpenRegularFile(path, O_RDONLY));
  std::string content;
  return fd.valid() && ReadAll(fd.get(), content) && content == text;
}

std::string UtcTime() {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  char text[32] = "";
  if (gmtime_r(&now, &parts) != nullptr) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

void Descriptor::Reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

bool Descriptor::Close() {
  const int fd = fd_;
  fd_ = -1;
  return close(fd) == 0;
}

bool WriteAll(int fd, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string& text) {
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

int OpenRegularFile(const std::string& path, int flags, int mode) {
  // O_NONBLOCK: opening a FIFO does not wait for a writer; it changes nothing for a regular file.
  const int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat info{};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool RegistryLockFile::Lock(const std::string& path, bool exclusive) {
  fd_.Reset(OpenRegularFile(path, O_RDWR | O_CREAT, 0600));
  if (!fd_.valid()) return false;
  int result;
  do {
    result = flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

bool RegistryLockFile::Upgrade() {
  int result;
  do {
    result = flock(fd_.get(), LOCK_EX);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

RegistryLockFile::State RegistryLockFile::Read() const {
  char text[kStateLength + 1];
  ssize_t n;
  do {
    n = pread(fd_.get(), text, sizeof text, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) return {0, false};
  const State notUnderstood{std::nullopt, true};  // trust no copy, look for leftovers
  if (n != kStateLength || text[kGenerationDigits] != ' ' || text[kStateLength - 1] != '\n') return notUnderstood;
  std::uint64_t generation = 0;
  for (int i = 0; i < kGenerationDigits; ++i) {
    if (text[i] < '0' || text[i] > '9' || generation > (UINT64_MAX - 9) / 10) return notUnderstood;
    generation = generation * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  const char saving = text[kGenerationDigits + 1];
  if (saving != '0' && saving != '1') return notUnderstood;
  return {generation, saving == '1'};
}

bool RegistryLockFile::Write(std::uint64_t generation, bool saving) const {
  // Fixed width, so each line covers the one before it exactly.
  char text[kStateLength + 1];
  std::snprintf(text, sizeof text, "%020" PRIu64 " %c\n", generation, saving ? '1' : '0');
  ssize_t n;
  do {
    n = pwrite(fd_.get(), text, kStateLength, 0);
  } while (n < 0 && errno == EINTR);
  return n == kStateLength && ftruncate(fd_.get(), kStateLength) == 0;
}

std::string TemporaryPattern(const std::string& file) { return file + ".XXXXXX"; }

void RemoveLeftovers(const std::string& file) {
  const std::string prefix = NameOf(file) + ".";
  DIR* folder = opendir(FolderOf(file).c_str());
  if (folder == nullptr) return;
  while (const dirent* entry = readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix) && IsTemporarySuffix(name.substr(prefix.size()))) {
      unlinkat(dirfd(folder), entry->d_name, 0);
    }
  }
  closedir(folder);
}

std::string KeepDamagedCopy(const std::string& file, std::string_view text) {
  const std::string prefix = NameOf(file) + ".damaged-";
  const std::string folderPath = FolderOf(file);
  if (DIR* folder = opendir(folderPath.c_str())) {
    std::string kept;
    while (const dirent* entry = readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.starts_with(prefix) && Holds(folderPath + "/" + name, text)) {
        kept = folderPath + "/" + name;
        break;
      }
    }
    closedir(folder);
    if (!kept.empty()) return kept;
  }

  // Written in full under a temporary name, then linked to its own name: link never replaces.
  std::string temporary = TemporaryPattern(file);
  Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (!fd.valid()) return "";
  std::string copy;
  if (WriteAll(fd.get(), text) && fsync(fd.get()) == 0 && fd.Close()) {
    const std::string base = file + ".damaged-" + UtcTime();
    for (int n = 1; n < 100 && copy.empty(); ++n) {
      const std::string name = n == 1 ? base : base + "-" + std::to_string(n);
      if (link(temporary.c_str(), name.c_str()) == 0) {
        copy = name;
      } else if (errno != EEXIST) {
        break;
      }
    }
  }
  unlink(temporary.c_str());
  return copy;
}

}  // namespace coredll
