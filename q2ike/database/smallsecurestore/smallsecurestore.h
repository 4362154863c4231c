// The small secure store: records in memory between commits, indexed by their lookup key (the
// HMAC of the SSID, so a record is found without decrypting the others), the flagged ones
// encrypted with AES-256-CBC under the store key when written.
//
// Record in the store file's body: u32 word W (bit 0 set: encrypted; W with its low four bits
// cleared is the length L that follows), then
//   plain:     SSID(16) | n (u32) | data(n) | padding 0,1,2.. to a multiple of 16
//   encrypted: lookup key(16) | IV(16) | the plain image encrypted (L - 32 bytes)
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>

#include "mcrypto/cipherkey.h"
#include "mcrypto/ike/thmachashengine.h"
#include "mlib/bytearray.h"
#include "mlib/bytearraystream.h"
#include "mlib/mutex.h"
#include "mlib/stream.h"
#include "q2ike/database/smallsecurestore/securestore.h"
#include "q2ike/database/smallsecurestore/securestorefile.h"

inline constexpr std::uint32_t kLookupKeyLength = 16;
inline constexpr std::uint32_t kRecordIVLength = 16;
inline constexpr std::uint32_t kRecordEncryptedFlag = 0x1;
inline constexpr std::uint32_t kRecordLengthMask = ~std::uint32_t{0xF};

// Padding of a record image of n data bytes: (16 - ((n + 20) mod 16)) mod 16.
constexpr std::uint32_t RecordPadding(std::uint32_t dataLength) { return (16 - ((dataLength + 20) % 16)) % 16; }

using LookupKey = std::array<std::uint8_t, kLookupKeyLength>;

// The plain form of a record.
struct C_NonEncryptedData {
  SSID ssid;
  std::uint32_t dataLength = 0;
  std::uint32_t imageLength = 0;  // 20 + n + padding
  TRefPointer<DynamicByteArray> rpData;
};

// The encrypted form of a record.
struct C_EncryptedData {
  std::uint32_t totalLength = 0;  // L: 32 + cipher text
  LookupKey lookupKey{};
  TFixedByteArray<kRecordIVLength> iv;
  DynamicByteArray cipherText;
};

class C_DataBlock : public RefCountedObject {
 public:
  // Reads one record from the body.
  C_DataBlock(StatusCode& status, ByteArrayInputStream& in, const TRefPointer<mCrypto::CipherKey>& cipher,
              const TRefPointer<mCrypto::HMACKeySetup>& mac);
  // A new record of the data.
  C_DataBlock(StatusCode& status, const SSID& ssid, const ByteArray& data, bool encrypt,
              const TRefPointer<mCrypto::CipherKey>& cipher, const TRefPointer<mCrypto::HMACKeySetup>& mac);

  // Replaces the contents; on failure the block keeps its old contents.
  StatusCode Set(const SSID& ssid, const ByteArray& data, bool encrypt, const TRefPointer<mCrypto::CipherKey>& cipher,
                 const TRefPointer<mCrypto::HMACKeySetup>& mac);
  // Writes the record, encrypting it first when it is flagged and has no encrypted form.
  StatusCode Write(OutputStream& out);
  StatusCode Encrypt();
  StatusCode Decrypt();
  StatusCode GetSSID(SSID& ssid);
  StatusCode GetData(TRefPointer<DynamicByteArray>& data);

  const LookupKey& GetLookupKey() const { return m_lookupKey; }
  bool IsEncrypted() const { return m_encrypt; }
  std::uint32_t RecordWord() const { return m_recordWord; }

 private:
  static StatusCode ReadPlain(ByteArrayInputStream& in, TAutoPointer<C_NonEncryptedData>& plain);
  static StatusCode MakePlain(const SSID& ssid, const ByteArray& data, TAutoPointer<C_NonEncryptedData>& plain);
  StatusCode WriteImage(OutputStream& out) const;

  LookupKey m_lookupKey{};
  std::uint32_t m_recordWord = 0;
  bool m_encrypt = false;
  TAutoPointer<C_EncryptedData> m_apEncrypted;
  TAutoPointer<C_NonEncryptedData> m_apPlain;
  TRefPointer<mCrypto::CipherKey> m_rpCipher;
  TRefPointer<mCrypto::HMACKeySetup> m_rpMAC;
};

class C_SmallSecureStore : public C_SecureStore {
 public:
  C_SmallSecureStore(StatusCode& status, E_SecureStoreErrorReason& reason, const ByteArray& key,
                     const TConstString& name, bool startClean, C_SecureStoreFileSystem* files);
  ~C_SmallSecureStore() override;

  void Commit(StatusCode& status) override;
  void Put(StatusCode& status, const SSID& ssid, const ByteArray& data, bool encrypt) override;
  void Get(StatusCode& status, TRefPointer<DynamicByteArray>& data, const SSID& ssid, bool take) override;
  void Erase(StatusCode& status, const SSID& ssid) override;
  void Move(StatusCode& status, const SSID& oldSSID, const SSID& newSSID) override;
  void ChangeKey(StatusCode& status, const ByteArray& newKey) override;
  void Undo(StatusCode& status) override;

  // For tests and statistics.
  std::uint32_t RecordCount() const { return static_cast<std::uint32_t>(m_index.size()); }
  bool IsChanged() const { return m_changed; }
  const C_SecureStoreFile* File() const { return m_apFile.Get(); }

 private:
  // Descending bytewise order of the lookup key; a new entry goes in front of equal keys.
  using Index = std::multimap<LookupKey, TRefPointer<C_DataBlock>, std::greater<>>;

  StatusCode FindBlock(const SSID& ssid, Index::iterator& node);
  StatusCode LoadBlocks();
  StatusCode SerializeBlocks();
  StatusCode PutLocked(const SSID& ssid, const ByteArray& data, bool encrypt);
  StatusCode UndoLocked(bool restoreBackup);
  static void InsertBlock(Index& index, const TRefPointer<C_DataBlock>& block);

  TRefPointer<DynamicByteArray> m_rpKey;
  bool m_changed = false;
  TAutoPointer<C_SecureStoreFile> m_apFile;
  Index m_index;
  StatusCode m_lockStatus = MSUCCESS;
  Mutex m_lock;
  TRefPointer<mCrypto::CipherKey> m_rpCipher;
  TRefPointer<mCrypto::HMACKeySetup> m_rpMAC;
};
