// Internal to coredll: the files the registry keeps beside the registry file, in its folder.
//
//   .lock                                  the lock file: an flock on it, shared to read and
//                                          exclusive to change, and the store's generation
//   HKEY_LOCAL_MACHINE.reg.XXXXXX          a save (or a damaged copy) being written
//   HKEY_LOCAL_MACHINE.reg.damaged-<time>  a damaged registry file, kept for repair
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace coredll {

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd);
  // Closes now, reporting whether the close (the last chance for a write error) worked.
  bool Close();

 private:
  int fd_;
};

bool WriteAll(int fd, std::string_view text);
bool ReadAll(int fd, std::string& text);

// Opens a file that must be a regular one without waiting on it: a FIFO or a device in its place
// is refused at once (false, errno EINVAL), never read from.
int OpenRegularFile(const std::string& path, int flags, int mode = 0);

// The lock file. Its content is one line, "<generation> <saving>": the generation is raised by
// every save (under the exclusive lock, before the new file replaces the old one), so a process
// knows its copy of the tree is current exactly when the generation is the one it read with that
// copy; "saving" is 1 from just before a save creates its temporary file until that file is
// gone, so a reader finding it set knows a writer died in a save. An empty lock file (new, or
// from an older store) is generation 0, not saving.
class RegistryLockFile {
 public:
  struct State {
    std::optional<std::uint64_t> generation;  // none when the content is not understood
    bool saving = false;
  };

  // Opens (creating) the lock file and takes the lock; false when either fails.
  bool Lock(const std::string& path, bool exclusive);
  // From shared to exclusive. Not atomic: whatever was read under the shared lock is stale.
  bool Upgrade();
  State Read() const;
  bool Write(std::uint64_t generation, bool saving) const;

 private:
  Descriptor fd_;
};

// The temporary name pattern of a save of `file` (for mkostemp).
std::string TemporaryPattern(const std::string& file);

// Removes every temporary file a save of `file` may leave: call with the exclusive lock held,
// when no save of another process can be under way.
void RemoveLeftovers(const std::string& file);

// Keeps `text`, the content of the damaged `file`, as "<file>.damaged-<UTC time>" unless a
// damaged copy with that very content is already there, never replacing an older copy. Call with
// the exclusive lock held and the lock file saying "saving". The copy's path, or empty when it
// could not be written.
std::string KeepDamagedCopy(const std::string& file, std::string_view text);

}  // namespace coredll
