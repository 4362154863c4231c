// The registry's store: the tree in memory, or the registry file shared by every process that
// uses the same device root.
//
// Processes coordinate through an flock on a lock file beside the registry file (shared to read,
// exclusive to change), which also holds the store's generation. Each process keeps the tree it
// last read with the generation it read it at, and reads the file again when the generation (or
// the file, changed by hand) is no longer the same: exact whatever the file system's clock. A
// change is written to a new file that replaces the old one in a single rename, so a reader never
// sees half a file; a writer killed in a save leaves its temporary file, which the next process
// to hold the exclusive lock removes. A file that fails its check (cut short, changed in place)
// fails every call with ERROR_REGISTRY_CORRUPT and is left as it is, a copy kept for repair.
#include "coredll/registry_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "coredll/devroot.h"
#include "coredll/registry.h"
#include "coredll/registry_file.h"

namespace coredll {
namespace {

constexpr mode_t kFolderMode = 0700;

// The registry's folder is trusted only when it is ours and no one else may change what is in
// it: a real folder, owned by this user, not writable by group or others. Why it is not, for the
// log; empty when it is trusted.
std::string FolderRefusal(const std::string& folder, const struct stat& info) {
  char text[96];
  if (!S_ISDIR(info.st_mode)) return folder + " is not a folder";
  if (info.st_uid != geteuid()) {
    std::snprintf(text, sizeof text, " is owned by user %u, not by this process's user %u",
                  static_cast<unsigned>(info.st_uid), static_cast<unsigned>(geteuid()));
    return folder + text;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    std::snprintf(text, sizeof text, " has mode %04o: %s may change it", static_cast<unsigned>(info.st_mode & 07777),
                  (info.st_mode & S_IWOTH) != 0 ? "others" : "its group");
    return folder + text;
  }
  return "";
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

// The device root may be a link the user chose; the registry folder inside it may not. A refusal
// says why in `why`.
FolderState CheckFolders(const std::string& root, const std::string& folder, std::string& why) {
  struct stat info{};
  for (const bool isRoot : {true, false}) {
    const std::string& path = isRoot ? root : folder;
    if ((isRoot ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) {
      if (errno == ENOENT) return FolderState::kMissing;
      why = path + " cannot be examined: " + std::strerror(errno);
      return FolderState::kRefused;
    }
    why = FolderRefusal(path, info);
    if (!why.empty()) return FolderState::kRefused;
  }
  return FolderState::kPrivate;
}

// The generation after `state`'s. One the lock file did not hold in an understood form is
// replaced by the clock's nanoseconds, far above any count of saves, so no process's old copy
// can carry it.
std::uint64_t NextGeneration(const RegistryLockFile::State& state) {
  if (state.generation) return *state.generation + 1;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

// Removes what a writer that died in a save left behind and says so in the lock file. With the
// exclusive lock held.
bool Sweep(RegistryLockFile& lock, RegistryLockFile::State& state, const std::string& file) {
  RemoveLeftovers(file);
  if (!state.saving) return true;
  state = {NextGeneration(state), false};
  return lock.Write(*state.generation, false);
}

}  // namespace

bool RegistryStore::FileIdentity::operator==(const FileIdentity& other) const {
  return exists == other.exists && device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

LONG RegistryStore::Read(const Operation& operation) { return Run(false, operation); }

LONG RegistryStore::Write(const Operation& operation) { return Run(true, operation); }

void RegistryStore::UseMemory() {
  memory_ = std::make_unique<RegistryKey>();
  cache_.reset();
}

void RegistryStore::UseFile() {
  memory_.reset();
  cache_.reset();
  reportedDamage_.reset();
}

LONG RegistryStore::Run(bool write, const Operation& operation) {
  bool changed = false;
  if (memory_) return operation(*memory_, changed);

  const std::string& root = DeviceRoot();
  const std::string file = root + "/" + kRegistryFile;
  const std::string folder = file.substr(0, file.rfind('/'));
  if (file != cachePath_) cache_.reset();

  std::string refusal;
  FolderState folders = CheckFolders(root, folder, refusal);
  if (folders == FolderState::kMissing && write) {
    if (!MakeFolders(folder)) return ERROR_REGISTRY_IO_FAILED;
    folders = CheckFolders(root, folder, refusal);
  }
  if (folders == FolderState::kRefused) {
    if (refusal != reportedRefusal_) {
      const std::string line = "registry refused: " + refusal +
                               "; the registry's folders must be this user's and writable by no one else\n";
      [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
      reportedRefusal_ = refusal;
    }
    return ERROR_REGISTRY_IO_FAILED;
  }
  reportedRefusal_.clear();
  if (folders == FolderState::kMissing) {  // nothing was ever written here: an empty registry
    RegistryKey empty;
    return operation(empty, changed);
  }

  RegistryLockFile lock;
  if (!lock.Lock(folder + "/.lock", write)) return ERROR_REGISTRY_IO_FAILED;
  bool exclusive = write;
  RegistryLockFile::State state = lock.Read();
  // From the shared lock to the exclusive one; what was read before is read again.
  auto takeExclusive = [&] {
    if (exclusive) return true;
    if (!lock.Upgrade()) return false;
    exclusive = true;
    state = lock.Read();
    return true;
  };

  // Under the shared lock no save is under way, so "saving" means a writer died in one.
  if (state.saving || sweptPath_ != file) {
    if (!takeExclusive() || !Sweep(lock, state, file)) return ERROR_REGISTRY_IO_FAILED;
    sweptPath_ = file;
  }

  std::string damage;
  std::string problem;
  LONG status = Refresh(file, state.generation, damage, problem);
  const bool reported = reportedDamage_ && reportedPath_ == file && *reportedDamage_ == damage;
  if (status == ERROR_REGISTRY_CORRUPT && !reported) {  // new damage: copied and logged
    if (!takeExclusive()) return ERROR_REGISTRY_IO_FAILED;
    if (state.saving && !Sweep(lock, state, file)) return ERROR_REGISTRY_IO_FAILED;
    status = Refresh(file, state.generation, damage, problem);
    if (status == ERROR_REGISTRY_CORRUPT) status = ReportDamage(lock, state, file, damage, problem);
  }
  if (status != ERROR_SUCCESS) return status;

  status = operation(*cache_, changed);
  if (changed && !Save(lock, state, folder, file)) {
    cache_.reset();  // the change did not reach the file: forget it
    return ERROR_REGISTRY_IO_FAILED;
  }
  return status;
}

// Makes the cache the file's current content, reading the file again unless the cache has the
// lock file's generation and the file is the one it was read from. A file that fails its check
// gives ERROR_REGISTRY_CORRUPT, its content in `damage` and the reason in `problem`.
LONG RegistryStore::Refresh(const std::string& file, std::optional<std::uint64_t> generation, std::string& damage,
                            std::string& problem) {
  Descriptor fd(OpenRegularFile(file, O_RDONLY));
  FileIdentity identity;
  struct stat info{};
  if (fd.valid()) {
    if (fstat(fd.get(), &info) != 0) return ERROR_REGISTRY_IO_FAILED;
    identity = {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  } else if (errno != ENOENT) {
    return ERROR_REGISTRY_IO_FAILED;  // not a regular file among them, refused before any read
  }
  if (cache_ && generation && cacheGeneration_ == generation && cacheIdentity_ == identity) return ERROR_SUCCESS;

  cache_.reset();
  std::unique_ptr<RegistryKey> tree;
  if (!identity.exists) {
    tree = std::make_unique<RegistryKey>();
  } else {
    std::string text;
    if (!ReadAll(fd.get(), text)) return ERROR_REGISTRY_IO_FAILED;
    tree = ParseRegistry(text, &problem);
    if (!tree) {
      damage = std::move(text);
      return ERROR_REGISTRY_CORRUPT;
    }
  }
  cache_ = std::move(tree);
  cachePath_ = file;
  cacheGeneration_ = generation;
  cacheIdentity_ = identity;
  reportedDamage_.reset();  // the same damage coming back is news again
  return ERROR_SUCCESS;
}

// Keeps a copy of the damaged file and logs one line. With the exclusive lock held.
LONG RegistryStore::ReportDamage(RegistryLockFile& lock, RegistryLockFile::State& state, const std::string& file,
                                 const std::string& damage, const std::string& problem) {
  // The copy is written under a temporary name: "saving" until it is gone.
  const std::uint64_t generation = state.generation ? *state.generation : NextGeneration(state);
  std::string copy;
  if (lock.Write(generation, true)) {
    copy = KeepDamagedCopy(file, damage);
    lock.Write(generation, false);
    state = {generation, false};
  }
  const std::string line = "registry file " + file + " is damaged: " + problem +
                           "; registry calls fail until it is removed or repaired; " +
                           (copy.empty() ? std::string("no copy could be kept") : "a copy is kept as " + copy) + "\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, line.data(), line.size());
  reportedDamage_ = damage;
  reportedPath_ = file;
  return ERROR_REGISTRY_CORRUPT;
}

// Writes the cache to a new file in the same folder, on disk before it replaces the old one,
// with the next generation. With the exclusive lock held and the cache current.
bool RegistryStore::Save(RegistryLockFile& lock, const RegistryLockFile::State& state, const std::string& folder,
                         const std::string& file) {
  // Raised before the rename: a writer that dies between the two costs the others one needless
  // reading, never a stale copy taken for current.
  const std::uint64_t generation = NextGeneration(state);
  if (!lock.Write(generation, true)) return false;
  std::string temporary = TemporaryPattern(file);
  Descriptor fd(mkostemp(temporary.data(), O_CLOEXEC));  // mode 0600
  const bool created = fd.valid();
  struct stat info{};
  const bool written = created && WriteAll(fd.get(), SerializeRegistry(*cache_)) && fsync(fd.get()) == 0 &&
                       fstat(fd.get(), &info) == 0 && fd.Close() && rename(temporary.c_str(), file.c_str()) == 0;
  if (written) {
    // The rename itself reaches the disk with the folder's own entry.
    Descriptor directory(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) fsync(directory.get());
  } else if (created) {
    unlink(temporary.c_str());
  }
  lock.Write(generation, false);  // should this fail, the next caller sweeps for nothing
  if (!written) return false;
  cacheGeneration_ = generation;
  cacheIdentity_ = {true, info.st_dev, info.st_ino, info.st_size, info.st_mtim};
  return true;
}

}  // namespace coredll
