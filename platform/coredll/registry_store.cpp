// The registry's store: the tree in memory, or the registry file shared by every process that
// uses the same device root.
//
// Processes coordinate through an flock on a lock file beside the registry file (shared to read,
// exclusive to change). Each process keeps the tree it last read and reloads it when the file is
// no longer the one it read; a change is written to a new file that replaces the old one in a
// single rename, so a reader never sees half a file. A file that cannot be read or parsed fails
// the operation and is left as it is.
#include "coredll/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "coredll/registry_file.h"

namespace coredll {
namespace {

constexpr mode_t kFolderMode = 0700;

int RetryOnInterrupt(const std::function<int()>& call) {
  int result;
  do {
    result = call();
  } while (result < 0 && errno == EINTR);
  return result;
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now, reporting whether the close (the last chance for a write error) worked.
  bool Close() {
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0;
  }

 private:
  int fd_;
};

// The registry's folder is trusted only when it is ours and no one else may change what is in
// it: a real folder, owned by this user, not writable by group or others.
bool IsPrivateFolder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Creates the folder and any missing parents with mode 0700.
bool MakeFolders(const std::string& folder) {
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string prefix = folder.substr(0, slash);
    if (mkdir(prefix.c_str(), kFolderMode) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) return true;
  }
}

enum class FolderState { kPrivate, kMissing, kRefused };

// The device root may be a link the user chose; the registry folder inside it may not.
FolderState CheckFolders(const std::string& root, const std::string& folder) {
  struct stat info{};
  if (stat(root.c_str(), &info) != 0) return errno == ENOENT ? FolderState::kMissing : FolderState::kRefused;
  if (!IsPrivateFolder(info)) return FolderState::kRefused;
  if (lstat(folder.c_str(), &info) != 0) return errno == ENOENT ? FolderState::kMissing : FolderState::kRefused;
  return IsPrivateFolder(info) ? FolderState::kPrivate : FolderState::kRefused;
}

bool WriteAll(int fd, const std::string& text) {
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

}  // namespace

LONG RegistryStore::Read(const Operation& operation) { return Run(false, operation); }

LONG RegistryStore::Write(const Operation& operation) { return Run(true, operation); }

void RegistryStore::UseMemory() {
  memory_ = std::make_unique<RegistryKey>();
  cache_.reset();
}

void RegistryStore::UseFile() {
  memory_.reset();
  cache_.reset();
}

LONG RegistryStore::Run(bool write, const Operation& operation) {
  bool changed = false;
  if (memory_) return operation(*memory_, changed);

  const std::string& root = DeviceRoot();
  const std::string file = root + "/" + kRegistryFile;
  const std::string folder = file.substr(0, file.rfind('/'));
  if (file != cachePath_) cache_.reset();

  FolderState folders = CheckFolders(root, folder);
  if (folders == FolderState::kMissing && write) {
    if (!MakeFolders(folder)) return ERROR_REGISTRY_IO_FAILED;
    folders = CheckFolders(root, folder);
  }
  if (folders == FolderState::kRefused) return ERROR_REGISTRY_IO_FAILED;
  if (folders == FolderState::kMissing) {  // nothing was ever written here: an empty registry
    RegistryKey empty;
    return operation(empty, changed);
  }

  const std::string lockPath = folder + "/.lock";
  Descriptor lock(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid() || RetryOnInterrupt([&] { return flock(lock.get(), write ? LOCK_EX : LOCK_SH); }) != 0) {
    return ERROR_REGISTRY_IO_FAILED;
  }
  if (const LONG status = Refresh(file); status != ERROR_SUCCESS) return status;

  const LONG status = operation(*cache_, changed);
  if (changed && !Save(folder, file)) {
    cache_.reset();  // the change did not reach the file: forget it
    return ERROR_REGISTRY_IO_FAILED;
  }
  return status;
}

// Makes the cache the file's current content, rereading the file only when it was replaced.
LONG RegistryStore::Refresh(const std::string& file) {
  Descriptor fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  FileIdentity identity;
  struct stat info{};
  if (fd.valid()) {
    if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return ERROR_REGISTRY_IO_FAILED;
    identity = {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  } else if (errno != ENOENT) {
    return ERROR_REGISTRY_IO_FAILED;
  }

  const FileIdentity& old = cacheIdentity_;
  const bool same = old.exists == identity.exists && old.device == identity.device && old.inode == identity.inode &&
                    old.size == identity.size && old.modified.tv_sec == identity.modified.tv_sec &&
                    old.modified.tv_nsec == identity.modified.tv_nsec;
  if (cache_ && same) return ERROR_SUCCESS;

  cache_.reset();
  std::unique_ptr<RegistryKey> tree;
  if (!identity.exists) {
    tree = std::make_unique<RegistryKey>();
  } else {
    std::string text;
    if (!ReadAll(fd.get(), text)) return ERROR_REGISTRY_IO_FAILED;
    tree = ParseRegistry(text);
    if (!tree) return ERROR_REGISTRY_IO_FAILED;
  }
  cache_ = std::move(tree);
  cachePath_ = file;
  cacheIdentity_ = identity;
  return ERROR_SUCCESS;
}

// Writes the cache to a new file in the same folder, on disk before it replaces the old one.
bool RegistryStore::Save(const std::string& folder, const std::string& file) {
  std::string temporary = file + ".XXXXXX";
  Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  if (!fd.valid()) return false;
  struct stat info{};
  const bool written = WriteAll(fd.get(), SerializeRegistry(*cache_)) && fsync(fd.get()) == 0 &&
                       fstat(fd.get(), &info) == 0 && fd.Close() && rename(temporary.c_str(), file.c_str()) == 0;
  if (!written) {
    unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with the folder's own entry.
  Descriptor directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.valid()) fsync(directory.get());
  cacheIdentity_ = {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  return true;
}

}  // namespace coredll
