// The secure store's files in memory, for the fuzz targets: nothing of an input reaches the disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "q2ike/database/smallsecurestore/securestorefile.h"

class MemoryFiles : public C_SecureStoreFileSystem {
 public:
  StatusCode Read(const char* path, DynamicByteArray& contents) override {
    auto found = files.find(path);
    if (found == files.end()) return MERR_NOT_FOUND;
    return contents.Assign(ConstByteArray(reinterpret_cast<const std::uint8_t*>(found->second.data()),
                                          static_cast<std::uint32_t>(found->second.size())),
                           false);
  }
  bool Exists(const char* path) override { return files.count(path) != 0; }
  StatusCode Write(const char* path, const ByteArray& contents) override {
    files[path].assign(reinterpret_cast<const char*>(contents.Data()), contents.Size());
    return MSUCCESS;
  }
  StatusCode SyncFile(const char*) override { return MSUCCESS; }
  StatusCode Rename(const char* from, const char* to) override {
    auto found = files.find(from);
    if (found == files.end()) return MERR_NOT_FOUND;
    std::string moved = found->second;
    files.erase(found);
    files[to] = moved;
    return MSUCCESS;
  }
  StatusCode SyncFolder(const char*) override { return MSUCCESS; }
  StatusCode Remove(const char* path) override { return files.erase(path) != 0 ? MSUCCESS : MERR_NOT_FOUND; }

  std::map<std::string, std::string> files;
};
