// Shared pieces of the secure store tests: a device root with the store folder, the crypto
// library, a file layer that records (and can fail) the store's file calls, and the independent
// reader of store files (ssf_check.py: Python's hashlib and the openssl command line).
#pragma once

#include <openssl/hmac.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcrypto/cryptolib.h"
#include "mlib/mlib_test_support.h"
#include "mlib/module.h"
#include "q2ike/database/smallsecurestore/securestorefile.h"
#include "q2ike/database/smallsecurestore/smallsecurestore.h"

namespace ssftest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes MakeKey(std::uint8_t seed) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}
inline ConstByteArray View(const Bytes& bytes) { return ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())); }
inline Bytes ToBytes(const ByteArray& view) { return Bytes(view.Data(), view.Data() + view.Size()); }
inline Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string Hex(const Bytes& bytes) {
  std::string out;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}
inline SSID MakeSSID(std::uint8_t last, std::uint8_t first = 0x55) {
  SSID ssid;
  ssid.Data()[0] = first;
  ssid.Data()[15] = last;
  return ssid;
}
// OpenSSL's HMAC-SHA1 over the SSID: the lookup key the file must order by.
inline Bytes LookupKeyOf(const Bytes& key, const Bytes& ssid) {
  unsigned char digest[20];
  unsigned int length = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), ssid.data(), ssid.size(), digest, &length);
  return Bytes(digest, digest + 16);
}

// One record as the independent reader found it.
struct FileRecord {
  bool encrypted = false;
  std::uint32_t word = 0;
  std::string ssid, data, iv;
};

// Runs the reader; ok is false (and message says why) when it refused the file.
struct CheckedFile {
  bool ok = false;
  std::string message;
  std::vector<FileRecord> records;
};

inline CheckedFile CheckWithReader(const std::string& hostPath, const Bytes& key) {
  CheckedFile result;
  const std::string command = std::string("/usr/bin/python3 ") + KV_SSF_CHECK_SCRIPT + " '" + hostPath + "' " + Hex(key);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int rc = pclose(pipe);
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    FileRecord record;
    std::string kind;
    if (!(fields >> kind >> record.word >> record.ssid >> record.data >> record.iv) || (kind != "E" && kind != "P")) {
      result.message += line;
      continue;
    }
    if (record.data == "") record.data = "";
    record.encrypted = kind == "E";
    result.records.push_back(record);
  }
  result.ok = rc == 0;
  return result;
}

inline Bytes ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteHost(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The platform's file layer with every call written down ("SyncFile <name>") and one kind of
// call made to fail from its n-th use on.
class RecordingFiles : public C_SecureStoreFileSystem {
 public:
  StatusCode Read(const char* path, DynamicByteArray& contents) override {
    return Note("Read", path) ? Base().Read(path, contents) : StatusCode(MERR_IO);
  }
  bool Exists(const char* path) override { return Base().Exists(path); }
  StatusCode Write(const char* path, const ByteArray& contents) override {
    return Note("Write", path) ? Base().Write(path, contents) : StatusCode(MERR_IO);
  }
  StatusCode SyncFile(const char* path) override { return Note("SyncFile", path) ? Base().SyncFile(path) : StatusCode(MERR_IO); }
  StatusCode Rename(const char* from, const char* to) override {
    return Note("Rename", std::string(Name(from)) + ">" + Name(to)) ? Base().Rename(from, to) : StatusCode(MERR_IO);
  }
  StatusCode SyncFolder(const char* path) override {
    return Note("SyncFolder", path) ? Base().SyncFolder(path) : StatusCode(MERR_IO);
  }
  StatusCode Remove(const char* path) override { return Note("Remove", path) ? Base().Remove(path) : StatusCode(MERR_IO); }

  std::vector<std::string> calls;
  std::function<void(const std::string& entry)> beforeCall;  // sees each call before it is made
  std::string failCall;  // e.g. "SyncFile"; empty: nothing fails
  std::string failArgument;  // only calls whose argument holds this text
  int failFrom = 1;      // the n-th matching call and later ones fail

 private:
  static C_SecureStoreFileSystem& Base() { return GetPlatformSecureStoreFileSystem(); }
  static std::string Name(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }
  bool Note(const char* call, const std::string& path) {
    const std::string entry = std::string(call) + " " + Name(path);
    calls.push_back(entry);
    if (beforeCall) beforeCall(entry);
    if (failCall != call || entry.find(failArgument) == std::string::npos) return true;
    return ++m_matching < failFrom;
  }
  int m_matching = 0;
};

class SecureStoreTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_WARNING);
    ASSERT_GE(SetModulePath("/store/kvtest.exe"), 0);
    std::filesystem::create_directories(root_ + "/store");
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
  }
  void TearDown() override {
    mCrypto::CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }

  std::string StorePath(const std::string& name = "test") const { return root_ + "/store/" + name + ".ssf"; }
  std::vector<std::string> StoreFolder() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root_ + "/store"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TRefPointer<C_SmallSecureStore> Open(StatusCode& status, E_SecureStoreErrorReason& reason, const Bytes& key,
                                       bool startClean, C_SecureStoreFileSystem* files = nullptr,
                                       const char* name = "test") {
    TRefPointer<C_SecureStore> store;
    C_SecureStore::Open(status, reason, store, View(key), TStringRef(name), startClean, files);
    return TRefPointer<C_SmallSecureStore>(static_cast<C_SmallSecureStore*>(store.Get()));
  }
  TRefPointer<C_SmallSecureStore> OpenOk(const Bytes& key, bool startClean = true,
                                         C_SecureStoreFileSystem* files = nullptr) {
    StatusCode status = 0;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    TRefPointer<C_SmallSecureStore> store = Open(status, reason, key, startClean, files);
    EXPECT_GE(status, 0) << "reason " << reason;
    return store;
  }
  static Bytes GetData(C_SecureStore& store, const SSID& ssid, StatusCode& status) {
    TRefPointer<DynamicByteArray> data;
    store.Get(status, data, ssid, false);
    return status >= 0 ? ToBytes(*data) : Bytes();
  }
};

}  // namespace ssftest
