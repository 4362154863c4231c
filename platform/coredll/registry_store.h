// Internal to coredll: where the registry tree lives, in memory or in the registry file below
// the device root, and how processes share that file.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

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
  struct FileIdentity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
  };

  LONG Run(bool write, const Operation& operation);
  LONG Refresh(const std::string& file);
  bool Save(const std::string& folder, const std::string& file);

  std::unique_ptr<RegistryKey> memory_;  // the tree in memory mode, else null
  // File mode: the tree as last read or written, which file that was and what it looked like.
  std::unique_ptr<RegistryKey> cache_;
  std::string cachePath_;
  FileIdentity cacheIdentity_;
};

}  // namespace coredll
