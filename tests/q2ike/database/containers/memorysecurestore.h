// A secure store in memory for the container tests: the records, the state of the last commit
// that Undo returns to, counts of the commits, and failures on request.
#pragma once

#include <map>
#include <string>

#include "q2ike/database/smallsecurestore/securestore.h"

namespace containertest {

class MemorySecureStore : public C_SecureStore {
 public:
  void Commit(StatusCode& status) override {
    if (failCommits) {
      status = MERR_IO;
      return;
    }
    ++commits;
    committed = records;
    status = 0;
  }
  void Put(StatusCode& status, const SSID& ssid, const ByteArray& data, bool) override {
    if (failPuts) {
      status = MERR_IO;
      return;
    }
    records[Key(ssid)] = std::string(reinterpret_cast<const char*>(data.Data()), data.Size());
    status = 0;
  }
  void Get(StatusCode& status, TRefPointer<DynamicByteArray>& data, const SSID& ssid, bool take) override {
    auto found = records.find(Key(ssid));
    if (found == records.end()) {
      status = MERR_NOT_FOUND;
      return;
    }
    data = new DynamicByteArray();
    status = data->Assign(ByteArray(reinterpret_cast<const std::uint8_t*>(found->second.data()),
                                    static_cast<std::uint32_t>(found->second.size())),
                          true);
    if (take) records.erase(found);
  }
  void Erase(StatusCode& status, const SSID& ssid) override {
    if (failErases) {
      status = MERR_IO;
      return;
    }
    status = records.erase(Key(ssid)) == 1 ? StatusCode(0) : StatusCode(MERR_NOT_FOUND);
  }
  void Move(StatusCode& status, const SSID& oldSSID, const SSID& newSSID) override {
    auto found = records.find(Key(oldSSID));
    if (found == records.end()) {
      status = MERR_NOT_FOUND;
      return;
    }
    std::string data = found->second;
    records.erase(found);
    records[Key(newSSID)] = data;
    status = 0;
  }
  void ChangeKey(StatusCode& status, const ByteArray&) override { status = 0; }
  void Undo(StatusCode& status) override {
    ++undos;
    records = committed;
    status = 0;
  }

  static std::string Key(const SSID& ssid) { return std::string(reinterpret_cast<const char*>(ssid.Data()), 16); }

  std::map<std::string, std::string> records;
  std::map<std::string, std::string> committed;
  int commits = 0;
  int undos = 0;
  bool failCommits = false;
  bool failPuts = false;
  bool failErases = false;
};

}  // namespace containertest
