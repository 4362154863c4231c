// The store file of the small secure store: finding the store file and its backup, reading and
// checking one into memory and writing the serialised records back, crash-safe.
//
// File layout (big-endian): 64-byte header, then the records back to back.
//   0  20  magic "PellamorSecureStore" and a zero byte
//  20  20  key check: SHA-1 of the 32-byte store key
//  40  20  body check: HMAC-SHA1 of the body under the store key
//  60   2  major version 0
//  62   2  minor version 1
//  64  ..  body
#pragma once

#include <cstdint>
#include <string>

#include "mcrypto/ike/thmachashengine.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"
#include "q2ike/database/smallsecurestore/securestore.h"

inline constexpr std::uint32_t kSecureStoreHeaderLength = 64;
inline constexpr std::uint16_t kSecureStoreMajorVersion = 0;
inline constexpr std::uint16_t kSecureStoreMinorVersion = 1;

// The file calls the store makes, on device paths. The platform's is the default; tests put
// their own in place to watch the order of the calls or to fail one.
class C_SecureStoreFileSystem {
 public:
  virtual ~C_SecureStoreFileSystem() = default;
  // The whole file; -5 when it does not exist, -14 when it cannot be read.
  virtual StatusCode Read(const char* path, DynamicByteArray& contents) = 0;
  virtual bool Exists(const char* path) = 0;
  // Creates (or empties) the file and writes the bytes; -24 when it cannot be made, -14 when a
  // write fails.
  virtual StatusCode Write(const char* path, const ByteArray& contents) = 0;
  // Puts the file's data on the disk.
  virtual StatusCode SyncFile(const char* path) = 0;
  // Renames the file, replacing a file of the new name in one step.
  virtual StatusCode Rename(const char* from, const char* to) = 0;
  // Puts the entries of the folder that holds the path on the disk.
  virtual StatusCode SyncFolder(const char* path) = 0;
  // -5 when the file does not exist.
  virtual StatusCode Remove(const char* path) = 0;
};

// The platform's file layer (device paths below the device root).
C_SecureStoreFileSystem& GetPlatformSecureStoreFileSystem();

class C_SecureStoreFile {
 public:
  // Builds the file names and opens the store (Open); status and reason as Open leaves them.
  C_SecureStoreFile(StatusCode& status, E_SecureStoreErrorReason& reason, const TRefPointer<DynamicByteArray>& key,
                    const TConstString& name, bool startClean, C_SecureStoreFileSystem* files = nullptr);

  // Reads the store file (or with startClean a valid backup, else starts empty) into the body.
  // A stale temporary file of an interrupted commit is removed first.
  StatusCode Open(E_SecureStoreErrorReason& reason, bool startClean);
  // Checks one file's bytes and takes its body.
  StatusCode ValidateFile(E_SecureStoreErrorReason& reason, const ByteArray& file);
  // Writes the body as the new store file: temporary file, its data on the disk, store file
  // renamed to the backup, temporary file renamed to the store file, folder on the disk, backup
  // deleted. Once the rename has put the new file in place the commit stands: a failure to put
  // the folder on the disk is logged and keeps the backup. The body is emptied. The platform's
  // file layer makes every file of the store 0600.
  StatusCode Commit();

  // The first 16 bytes of HMAC-SHA1 over the SSID under the store key's set-up.
  static StatusCode ComputeLookupKey(const mCrypto::HMACKeySetup& mac, const ByteArray& ssid, ByteArray& lookupKey);

  DynamicByteArray& Body() { return m_body; }
  const std::string& StoreFileName() const { return m_storeFileName; }
  const std::string& BackupFileName() const { return m_backupFileName; }
  const std::string& TemporaryFileName() const { return m_temporaryFileName; }
  std::uint16_t MajorVersion() const { return m_majorVersion; }
  std::uint16_t MinorVersion() const { return m_minorVersion; }

 private:
  StatusCode ComputeKeyHash(ByteArray& digest) const;
  StatusCode ComputeBodyMAC(const ByteArray& body, ByteArray& digest) const;
  // Checks a file's bytes; with a body, takes the file's body and versions into it.
  StatusCode CheckFile(E_SecureStoreErrorReason& reason, const ByteArray& file, DynamicByteArray* body);
  // Keeps a store file that failed its checks as name.ssf.corrupt-<time>, never deleting it.
  void KeepAside(const std::string& path);

  std::string m_name;
  std::string m_storeFileName;
  std::string m_backupFileName;
  std::string m_temporaryFileName;
  TRefPointer<DynamicByteArray> m_rpKey;
  TFixedByteArray<20> m_bodyCheck;
  std::uint16_t m_majorVersion = kSecureStoreMajorVersion;
  std::uint16_t m_minorVersion = kSecureStoreMinorVersion;
  DynamicByteArray m_body{true};
  C_SecureStoreFileSystem& m_files;
};
