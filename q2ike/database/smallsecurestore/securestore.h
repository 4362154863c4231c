// The small secure store as its users see it: records of bytes under 16-byte SSIDs, kept in an
// encrypted store file (name.ssf) with a backup (name.ssf.bak) while a new version is written.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"

// Why opening a store failed; handed out with every open.
enum E_SecureStoreErrorReason : std::uint32_t {
  NO_ERROR_REASON = 0,
  INVALID_KEY = 1,           // the file's key check does not match, or the key is not 32 bytes
  INVALID_FILE = 2,          // wrong magic or version, or the body check does not match
  FILE_DOES_NOT_EXIST = 3,   // no store file and the start-clean flag is clear
  INCOMPATIBLE_VERSION = 4,  // the policy store's version record is not acceptable
};

inline constexpr std::uint32_t kSSIDLength = 16;
using SSID = TFixedByteArray<kSSIDLength>;

// The store key: 32 bytes, the AES-256 key of the records and the HMAC key of the checks.
inline constexpr std::uint32_t kSecureStoreKeyLength = 32;

class C_SecureStoreFileSystem;

class C_SecureStore : public RefCountedObject {
 public:
  ~C_SecureStore() override = default;

  // Writes the store to its file when anything changed since the last commit.
  virtual void Commit(StatusCode& status) = 0;
  // Stores a copy of the data under the SSID, replacing a record of the same SSID.
  virtual void Put(StatusCode& status, const SSID& ssid, const ByteArray& data, bool encrypt) = 0;
  // Hands out the record's data array itself; with take the record also leaves the store. -5
  // when there is no readable record.
  virtual void Get(StatusCode& status, TRefPointer<DynamicByteArray>& data, const SSID& ssid, bool take) = 0;
  virtual void Erase(StatusCode& status, const SSID& ssid) = 0;
  // Stores the record's data under the new SSID and removes the old record.
  virtual void Move(StatusCode& status, const SSID& oldSSID, const SSID& newSSID) = 0;
  // Re-keys every record and commits; a key that is not 32 bytes is refused (-12).
  virtual void ChangeKey(StatusCode& status, const ByteArray& newKey) = 0;
  // Drops every change since the last commit: memory holds what the store file holds.
  virtual void Undo(StatusCode& status) = 0;

  // Opens (or, with startClean, creates) the store file of the name. The store is handed out
  // also when opening failed; the caller drops it. The file layer is the platform's unless one
  // is given (tests).
  static void Open(StatusCode& status, E_SecureStoreErrorReason& reason, TRefPointer<C_SecureStore>& store,
                   const ByteArray& key, const TConstString& name, bool startClean,
                   C_SecureStoreFileSystem* files = nullptr);
};
