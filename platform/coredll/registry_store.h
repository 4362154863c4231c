// Internal to coredll: where the registry tree lives, in memory or in the registry file below
// the device root, and how processes share that file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "coredll/registry_folder.h"
#include "coredll/registry_tree.h"

namespace coredll {

// Takes no lock of its own: callers run one operation at a time.
class RegistryStore {
 public:
  // Works on the tree; sets `changed` when it changed it. Returns a registry error code.
  using Operation = std::function<LONG(RegistryKey& root, bool& changed)>;

  // Runs an operation that only reads, on the latest saved state (shared file lock).
  LONG Read(const Operation& operation);
  // Runs an operation that may change the tree (exclusive file lock); a change is saved before
  // the call returns, and a failed save gives ERROR_REGISTRY_IO_FAILED with nothing changed.
  LONG Write(const Operation& operation);

  // A fresh empty tree in memory, or back to the file.
  void UseMemory();
  void UseFile();

 private:
  // What the registry file looked like: a change by hand (which raises no generation) shows here.
  struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const FileIdentity& other) const;
  };

  LONG Run(bool write, const Operation& operation);
  LONG Refresh(const std::string& file, std::optional<std::uint64_t> generation, std::string& damage,
               std::string& problem);
  LONG ReportDamage(RegistryLockFile& lock, RegistryLockFile::State& state, const std::string& file,
                    const std::string& damage, const std::string& problem);
  bool Save(RegistryLockFile& lock, const RegistryLockFile::State& state, const std::string& folder,
            const std::string& file);

  std::unique_ptr<RegistryKey> memory_;  // the tree in memory mode, else null
  // File mode: the tree as last read or written, which file that was, the generation it had and
  // what the file looked like.
  std::unique_ptr<RegistryKey> cache_;
  std::string cachePath_;
  std::optional<std::uint64_t> cacheGeneration_;
  FileIdentity cacheIdentity_;
  // The damaged content this process last reported, so each damage is logged once.
  std::optional<std::string> reportedDamage_;
  std::string reportedPath_;
  // The refusal of a folder this process last reported, so each is logged once.
  std::string reportedRefusal_;
  // The registry file whose folder this process has swept of leftovers once (older stores left
  // them without saying so in the lock file).
  std::string sweptPath_;
};

}  // namespace coredll
