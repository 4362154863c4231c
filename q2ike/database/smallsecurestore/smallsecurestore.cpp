#include "q2ike/database/smallsecurestore/smallsecurestore.h"

#include <new>

#include "mcrypto/cbcengine.h"
#include "mcrypto/cryptolib.h"
#include "mlib/log.h"

namespace {

constexpr std::uint32_t kMsgAllocationFailed = 63297604;
constexpr std::uint32_t kMsgEncryptAllocationFailed = 63297313;
constexpr std::uint32_t kMsgKeyArrayFailed = 23577340;
constexpr std::uint32_t kMsgFileAllocationFailed = 11734438;
constexpr std::uint32_t kMsgInvalidKeySize = 45110187;
constexpr std::uint32_t kMsgOpenFailedWarning = 92909621;
constexpr std::uint32_t kMsgDataArrayFailed = 8541902;
constexpr std::uint32_t kMsgMoveFailed = 98485332;
constexpr std::uint32_t kMsgIndexNodeFailed = 40983415;
constexpr std::uint32_t kPlainHeaderLength = kSSIDLength + 4;
constexpr std::uint32_t kEncryptedHeaderLength = kLookupKeyLength + kRecordIVLength;
constexpr const char* kSource = "q2ike/database/smallsecurestore/smallsecurestore";

class StoreLock {
 public:
  explicit StoreLock(Mutex& mutex) : m_mutex(mutex), m_held(mutex.Lock() >= 0) {}
  ~StoreLock() {
    if (m_held) m_mutex.Unlock();
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool Held() const { return m_held; }
  // Whether the lock is held; when it is not, the call fails with MERR_FAILED.
  bool Held(StatusCode& status) const {
    if (!m_held) status = MERR_FAILED;
    return m_held;
  }

 private:
  Mutex& m_mutex;
  bool m_held;
};

StatusCode ComputeLookupKey(const TRefPointer<mCrypto::HMACKeySetup>& mac, const ByteArray& ssid, LookupKey& key) {
  if (!mac) return MERR_WRONG_STATE;
  MutableByteArray view(key.data(), kLookupKeyLength);
  return C_SecureStoreFile::ComputeLookupKey(*mac, ssid, view);
}

StatusCode MakeEngines(const ByteArray& key, TRefPointer<mCrypto::CipherKey>& cipher,
                       TRefPointer<mCrypto::HMACKeySetup>& mac) {
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (!lib) return MERR_WRONG_STATE;
  StatusCode status = lib->CreateCipherKey(cipher, mCrypto::kCipherAES, key);
  if (status < 0) return status;
  return lib->CreateKeyedHash(mac, mCrypto::kHashSHA1, mCrypto::kHashModeKeyed, key);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// C_DataBlock

C_DataBlock::C_DataBlock(StatusCode& status, ByteArrayInputStream& in, const TRefPointer<mCrypto::CipherKey>& cipher,
                         const TRefPointer<mCrypto::HMACKeySetup>& mac)
    : m_rpCipher(cipher), m_rpMAC(mac) {
  if (status < 0) return;
  if ((status = in.ReadU32BE(m_recordWord)) < 0) return;
  const std::uint32_t length = m_recordWord & kRecordLengthMask;
  if ((m_recordWord & kRecordEncryptedFlag) != 0) {
    // The cipher text is at least one image (32 bytes) and all of it is in the body.
    if (length < kEncryptedHeaderLength + 32 || length > in.Remaining()) {
      LogCritical(GetGlobalLog(), 0, "C_EncryptedData constructor failed. mstatus is %d", MERR_MALFORMED);
      status = MERR_MALFORMED;
      return;
    }
    m_apEncrypted = new (std::nothrow) C_EncryptedData;
    if (!m_apEncrypted) {
      LogCritical(GetGlobalLog(), 0, "new C_EncryptedData failed.");
      status = MERR_NO_MEMORY;
      return;
    }
    C_EncryptedData& encrypted = *m_apEncrypted;
    encrypted.totalLength = length;
    if ((status = in.ReadFully(MutableByteArray(encrypted.lookupKey.data(), kLookupKeyLength))) < 0 ||
        (status = in.ReadFully(encrypted.iv)) < 0 ||
        (status = encrypted.cipherText.SetSize(length - kEncryptedHeaderLength, false)) < 0 ||
        (status = in.ReadFully(encrypted.cipherText)) < 0) {
      LogCritical(GetGlobalLog(), 0, "C_EncryptedData constructor failed. mstatus is %d", static_cast<int>(status));
      return;
    }
    m_lookupKey = encrypted.lookupKey;
    m_encrypt = true;
    return;
  }
  const std::uint32_t start = in.GetPosition();
  if ((status = ReadPlain(in, m_apPlain)) < 0) return;
  if (in.GetPosition() - start != length) {
    LogCritical(GetGlobalLog(), 0, "C_NonEncryptedData constructor failed. mstatus is %d", MERR_MALFORMED);
    status = MERR_MALFORMED;
    return;
  }
  m_encrypt = false;
  status = ComputeLookupKey(m_rpMAC, m_apPlain->ssid, m_lookupKey);
}

C_DataBlock::C_DataBlock(StatusCode& status, const SSID& ssid, const ByteArray& data, bool encrypt,
                         const TRefPointer<mCrypto::CipherKey>& cipher, const TRefPointer<mCrypto::HMACKeySetup>& mac) {
  if (status < 0) return;
  status = Set(ssid, data, encrypt, cipher, mac);
}

StatusCode C_DataBlock::ReadPlain(ByteArrayInputStream& in, TAutoPointer<C_NonEncryptedData>& plain) {
  TAutoPointer<C_NonEncryptedData> apRead(new (std::nothrow) C_NonEncryptedData);
  if (!apRead) {
    LogCritical(GetGlobalLog(), 0, "new C_NonEncryptedData failed.");
    return MERR_NO_MEMORY;
  }
  StatusCode status = in.ReadFully(apRead->ssid);
  if (status >= 0) status = in.ReadU32BE(apRead->dataLength);
  const std::uint32_t n = apRead->dataLength;
  if (status >= 0 && (n > in.Remaining() || RecordPadding(n) > in.Remaining() - n)) status = MERR_MALFORMED;
  if (status < 0) {
    LogCritical(GetGlobalLog(), 0, "C_NonEncryptedData constructor failed. mstatus is %d", static_cast<int>(status));
    return status;
  }
  apRead->rpData = new (std::nothrow) DynamicByteArray(true);
  if (!apRead->rpData || apRead->rpData->SetSize(n, false) < 0) {
    LogError(GetGlobalLog(), kMsgDataArrayFailed, "Failed to new DynamicByteArray");
    return MERR_NO_MEMORY;
  }
  if ((status = in.ReadFully(*apRead->rpData)) < 0 || (status = in.Skip(RecordPadding(n))) < 0) {
    LogCritical(GetGlobalLog(), 0, "C_NonEncryptedData constructor failed. mstatus is %d", static_cast<int>(status));
    return status;
  }
  apRead->imageLength = kPlainHeaderLength + n + RecordPadding(n);
  plain = apRead.Detach();
  return MSUCCESS;
}

StatusCode C_DataBlock::MakePlain(const SSID& ssid, const ByteArray& data, TAutoPointer<C_NonEncryptedData>& plain) {
  if (data.Size() > 0x7FFFFF00u) return MERR_TOO_LARGE;
  TAutoPointer<C_NonEncryptedData> apMade(new (std::nothrow) C_NonEncryptedData);
  if (!apMade) {
    LogCritical(GetGlobalLog(), 0, "new C_NonEncryptedData failed.");
    return MERR_NO_MEMORY;
  }
  apMade->ssid = ssid;
  apMade->dataLength = data.Size();
  apMade->imageLength = kPlainHeaderLength + data.Size() + RecordPadding(data.Size());
  StatusCode status = MSUCCESS;
  apMade->rpData = new (std::nothrow) DynamicByteArray(status, data, true);
  if (!apMade->rpData) {
    LogError(GetGlobalLog(), 8541108, "Failed to new DynamicByteArray");
    return MERR_NO_MEMORY;
  }
  if (status < 0) {
    LogCritical(GetGlobalLog(), 0, "C_NonEncryptedData constructor failed. mstatus is %d", static_cast<int>(status));
    return status;
  }
  plain = apMade.Detach();
  return MSUCCESS;
}

StatusCode C_DataBlock::Set(const SSID& ssid, const ByteArray& data, bool encrypt,
                            const TRefPointer<mCrypto::CipherKey>& cipher,
                            const TRefPointer<mCrypto::HMACKeySetup>& mac) {
  TAutoPointer<C_NonEncryptedData> apPlain;
  StatusCode status = MakePlain(ssid, data, apPlain);
  LookupKey lookupKey{};
  if (status >= 0) status = ComputeLookupKey(mac, ssid, lookupKey);
  if (status < 0) return status;  // the block keeps what it held
  m_recordWord = 0;
  m_encrypt = encrypt;
  m_rpCipher = cipher;
  m_rpMAC = mac;
  m_apEncrypted = nullptr;
  m_apPlain = apPlain.Detach();
  m_lookupKey = lookupKey;
  return MSUCCESS;
}

StatusCode C_DataBlock::WriteImage(OutputStream& out) const {
  const C_NonEncryptedData& plain = *m_apPlain;
  StatusCode status = out.Write(plain.ssid);
  if (status >= 0) status = out.WriteU32BE(plain.dataLength);
  if (status >= 0) status = out.Write(*plain.rpData);
  for (std::uint32_t i = 0; status >= 0 && i < RecordPadding(plain.dataLength); ++i)
    status = out.WriteByte(static_cast<std::uint8_t>(i));
  return status;
}

StatusCode C_DataBlock::Encrypt() {
  if (!m_apPlain || !m_rpCipher) return MERR_WRONG_STATE;
  TAutoPointer<C_EncryptedData> apEncrypted(new (std::nothrow) C_EncryptedData);
  if (!apEncrypted) {
    LogError(GetGlobalLog(), kMsgEncryptAllocationFailed, "Allocation Failed for %s in file %s line %d",
             "local_encryptedData", kSource, 774);
    return MERR_NO_MEMORY;
  }
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (!lib) return MERR_WRONG_STATE;
  StatusCode status = lib->GetRandomBytes(apEncrypted->iv);
  if (status < 0) return status;
  ExpandingByteArrayOutputStream output(apEncrypted->cipherText);
  TAutoPointer<mCrypto::CipherEngine> apEngine;
  if ((status = m_rpCipher->CreateEncryptionEngine(apEngine, apEncrypted->iv, output)) < 0) return status;
  if ((status = WriteImage(*apEngine)) < 0 || (status = apEngine->Complete()) < 0) return status;
  if (apEncrypted->cipherText.Size() != m_apPlain->imageLength) return MERR_FAILED;
  apEncrypted->lookupKey = m_lookupKey;
  apEncrypted->totalLength = apEncrypted->cipherText.Size() + kEncryptedHeaderLength;
  m_apEncrypted = apEncrypted.Detach();
  return MSUCCESS;
}

StatusCode C_DataBlock::Decrypt() {
  if (m_apPlain) return MSUCCESS;
  if (!m_apEncrypted || !m_rpCipher) return MERR_WRONG_STATE;
  const C_EncryptedData& encrypted = *m_apEncrypted;
  StatusCode status = MSUCCESS;
  DynamicByteArray image(status, encrypted.cipherText.Size(), true);
  if (status < 0) return status;
  image.SetSize(0, false);
  ExpandingByteArrayOutputStream output(image);
  TAutoPointer<mCrypto::CipherEngine> apEngine;
  if ((status = m_rpCipher->CreateDecryptionEngine(apEngine, encrypted.iv, output)) < 0) return status;
  if ((status = apEngine->Write(encrypted.cipherText)) < 0 || (status = apEngine->Complete()) < 0) return status;
  ByteArrayInputStream in(image);
  TAutoPointer<C_NonEncryptedData> apPlain;
  if ((status = ReadPlain(in, apPlain)) < 0) return status;
  // The image must fill the cipher text exactly, and belong under this lookup key: a record
  // moved from another place of the file is refused.
  LookupKey expected{};
  if (in.Remaining() != 0) return MERR_MALFORMED;
  if ((status = ComputeLookupKey(m_rpMAC, apPlain->ssid, expected)) < 0) return status;
  if (expected != m_lookupKey) return MERR_MALFORMED;
  m_apPlain = apPlain.Detach();
  return MSUCCESS;
}

StatusCode C_DataBlock::GetSSID(SSID& ssid) {
  StatusCode status = Decrypt();
  if (status < 0) return status;
  ssid = m_apPlain->ssid;
  return MSUCCESS;
}

StatusCode C_DataBlock::GetData(TRefPointer<DynamicByteArray>& data) {
  StatusCode status = Decrypt();
  if (status < 0) return status;
  data = m_apPlain->rpData;
  return MSUCCESS;
}

StatusCode C_DataBlock::Write(OutputStream& out) {
  StatusCode status = MSUCCESS;
  if (m_encrypt) {
    if (!m_apEncrypted && (status = Encrypt()) < 0) return status;
    const C_EncryptedData& encrypted = *m_apEncrypted;
    m_recordWord = encrypted.totalLength | kRecordEncryptedFlag;
    if ((status = out.WriteU32BE(m_recordWord)) < 0) return status;
    if ((status = out.Write(ConstByteArray(encrypted.lookupKey.data(), kLookupKeyLength))) < 0) return status;
    if ((status = out.Write(encrypted.iv)) < 0) return status;
    return out.Write(encrypted.cipherText);
  }
  if (!m_apPlain && (status = Decrypt()) < 0) return status;
  m_recordWord = m_apPlain->imageLength;
  if ((status = out.WriteU32BE(m_recordWord)) < 0) return status;
  return WriteImage(out);
}

// ---------------------------------------------------------------------------------------------
// C_SmallSecureStore

void C_SecureStore::Open(StatusCode& status, E_SecureStoreErrorReason& reason, TRefPointer<C_SecureStore>& store,
                         const ByteArray& key, const TConstString& name, bool startClean,
                         C_SecureStoreFileSystem* files) {
  status = MSUCCESS;
  reason = NO_ERROR_REASON;
  StatusCode constructed = MSUCCESS;
  C_SmallSecureStore* made = new (std::nothrow) C_SmallSecureStore(constructed, reason, key, name, startClean, files);
  if (made == nullptr) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "rpSecureStore",
             "q2ike/database/smallsecurestore/securestore", 51);
    store.Reset();
    status = MERR_NO_MEMORY;
    return;
  }
  store = made;
  if (constructed < 0) {
    if (startClean)
      LogError(GetGlobalLog(), 0, "Failed to open Secure Store");
    else
      LogWarning(GetGlobalLog(), kMsgOpenFailedWarning, "Failed to open Secure Store..could just be missing");
  }
  status = constructed;
}

C_SmallSecureStore::C_SmallSecureStore(StatusCode& status, E_SecureStoreErrorReason& reason, const ByteArray& key,
                                       const TConstString& name, bool startClean, C_SecureStoreFileSystem* files)
    : m_lock(m_lockStatus) {
  reason = NO_ERROR_REASON;
  if (status < 0) return;
  if (m_lockStatus < 0) {
    status = m_lockStatus;
    return;
  }
  m_rpKey = new (std::nothrow) DynamicByteArray(status, key, true);
  if (!m_rpKey) {
    LogError(GetGlobalLog(), kMsgKeyArrayFailed, "C_SmallSecureStore Failed to allocate DynamicByteArray");
    status = MERR_NO_MEMORY;
    return;
  }
  if (status < 0) return;
  // A key of another length would pass as an AES-128 or -192 key, or fail the key check of an
  // existing file; it is refused before any file is touched.
  if (key.Size() != kSecureStoreKeyLength) {
    LogCritical(GetGlobalLog(), kMsgInvalidKeySize, "Exception: Secure Store invalid key size!");
    reason = INVALID_KEY;
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  m_apFile = new (std::nothrow) C_SecureStoreFile(status, reason, m_rpKey, name, startClean, files);
  if (!m_apFile) {
    LogError(GetGlobalLog(), kMsgFileAllocationFailed, "C_SmallSecureStore Failed to allocate C_SecureStoreFile");
    status = MERR_NO_MEMORY;
    return;
  }
  if (status < 0) return;
  if ((status = MakeEngines(*m_rpKey, m_rpCipher, m_rpMAC)) < 0) return;
  status = LoadBlocks();
}

C_SmallSecureStore::~C_SmallSecureStore() = default;

void C_SmallSecureStore::InsertBlock(Index& index, const TRefPointer<C_DataBlock>& block) {
  const LookupKey& key = block->GetLookupKey();
  index.emplace_hint(index.lower_bound(key), key, block);
}

StatusCode C_SmallSecureStore::LoadBlocks() {
  DynamicByteArray& body = m_apFile->Body();
  ByteArrayInputStream in(body);
  while (in.Remaining() > 0) {
    StatusCode status = MSUCCESS;
    TRefPointer<C_DataBlock> block = new (std::nothrow) C_DataBlock(status, in, m_rpCipher, m_rpMAC);
    if (!block) return MERR_NO_MEMORY;
    if (status < 0) return status;
    try {
      InsertBlock(m_index, block);
    } catch (const std::bad_alloc&) {
      LogError(GetGlobalLog(), kMsgIndexNodeFailed, "TMultimap<T>::CreateNode Failed to allocate new node");
      return MERR_NO_MEMORY;
    }
  }
  return body.SetSize(0, false);
}

StatusCode C_SmallSecureStore::FindBlock(const SSID& ssid, Index::iterator& node) {
  LookupKey key{};
  StatusCode status = ComputeLookupKey(m_rpMAC, ssid, key);
  if (status < 0) return status;
  for (auto range = m_index.equal_range(key); range.first != range.second; ++range.first) {
    SSID found;
    if ((status = range.first->second->GetSSID(found)) < 0) return status;
    if (found == ssid) {
      node = range.first;
      return MSUCCESS;
    }
  }
  return MERR_NOT_FOUND;
}

StatusCode C_SmallSecureStore::SerializeBlocks() {
  DynamicByteArray& body = m_apFile->Body();
  StatusCode status = body.SetSize(0, false);
  if (status < 0) return status;
  ExpandingByteArrayOutputStream out(body);
  // A record that cannot be written would be lost by the commit: the commit fails instead.
  for (auto& [key, block] : m_index) {
    if ((status = block->Write(out)) < 0) {
      LogCritical(GetGlobalLog(), 0, "X_SecureStoreCommitFailed: a record could not be written (mstatus = %d)",
                  static_cast<int>(status));
      body.SetSize(0, false);
      return status;
    }
  }
  return MSUCCESS;
}

void C_SmallSecureStore::Commit(StatusCode& status) {
  StoreLock lock(m_lock);
  if (!lock.Held(status)) return;
  status = MSUCCESS;
  if (!m_changed) return;
  // The file is written also when no record is left, so that erasing every record persists.
  status = SerializeBlocks();
  if (status >= 0) status = m_apFile->Commit();
  if (status >= 0) {
    m_changed = false;
    return;
  }
  // Memory returns to what the file holds; a valid backup stands in for a lost store file.
  UndoLocked(true);
}

StatusCode C_SmallSecureStore::PutLocked(const SSID& ssid, const ByteArray& data, bool encrypt) {
  m_changed = true;
  Index::iterator node;
  StatusCode status = FindBlock(ssid, node);
  if (status >= 0) {
    const TRefPointer<C_DataBlock> block = node->second;
    const LookupKey oldKey = block->GetLookupKey();
    if ((status = block->Set(ssid, data, encrypt, m_rpCipher, m_rpMAC)) < 0) return status;
    if (block->GetLookupKey() != oldKey) {
      m_index.erase(node);
      InsertBlock(m_index, block);
    }
    return MSUCCESS;
  }
  if (status != MERR_NOT_FOUND) return status;
  status = MSUCCESS;
  TRefPointer<C_DataBlock> block = new (std::nothrow) C_DataBlock(status, ssid, data, encrypt, m_rpCipher, m_rpMAC);
  if (!block) {
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "block", kSource,
             493);
    return MERR_NO_MEMORY;
  }
  if (status < 0) return status;
  try {
    InsertBlock(m_index, block);
  } catch (const std::bad_alloc&) {
    LogError(GetGlobalLog(), kMsgIndexNodeFailed, "TMultimap<T>::CreateNode Failed to allocate new node");
    return MERR_NO_MEMORY;
  }
  return MSUCCESS;
}

void C_SmallSecureStore::Put(StatusCode& status, const SSID& ssid, const ByteArray& data, bool encrypt) {
  StoreLock lock(m_lock);
  status = lock.Held() ? PutLocked(ssid, data, encrypt) : StatusCode(MERR_FAILED);
}

void C_SmallSecureStore::Get(StatusCode& status, TRefPointer<DynamicByteArray>& data, const SSID& ssid, bool take) {
  StoreLock lock(m_lock);
  if (!lock.Held(status)) return;
  Index::iterator node;
  if (FindBlock(ssid, node) < 0) {
    status = MERR_NOT_FOUND;
    return;
  }
  if ((status = node->second->GetData(data)) < 0) return;
  if (take) m_index.erase(node);
}

void C_SmallSecureStore::Erase(StatusCode& status, const SSID& ssid) {
  StoreLock lock(m_lock);
  if (!lock.Held(status)) return;
  Index::iterator node;
  if (FindBlock(ssid, node) < 0) {
    status = MERR_NOT_FOUND;
    return;
  }
  m_index.erase(node);
  m_changed = true;
  status = MSUCCESS;
}

void C_SmallSecureStore::Move(StatusCode& status, const SSID& oldSSID, const SSID& newSSID) {
  StoreLock lock(m_lock);
  if (!lock.Held(status)) return;
  Index::iterator node;
  if (FindBlock(oldSSID, node) < 0) {
    LogError(GetGlobalLog(), kMsgMoveFailed, "C_SmallSecureStore::Move Failed");
    status = MERR_NOT_FOUND;
    return;
  }
  if (oldSSID == newSSID) {
    status = MSUCCESS;
    return;
  }
  const TRefPointer<C_DataBlock> oldBlock = node->second;
  TRefPointer<DynamicByteArray> data;
  if ((status = oldBlock->GetData(data)) < 0) return;
  if ((status = PutLocked(newSSID, *data, oldBlock->IsEncrypted())) < 0) return;
  // The put may have moved nodes; the old block is found again by its SSID.
  if (FindBlock(oldSSID, node) >= 0) m_index.erase(node);
  m_changed = true;
  status = MSUCCESS;
}

void C_SmallSecureStore::ChangeKey(StatusCode& status, const ByteArray& newKey) {
  if (newKey.Size() != kSecureStoreKeyLength) {
    LogCritical(GetGlobalLog(), kMsgInvalidKeySize, "Exception: Secure Store invalid key size!");
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  TRefPointer<mCrypto::CipherKey> rpCipher;
  TRefPointer<mCrypto::HMACKeySetup> rpMAC;
  if ((status = MakeEngines(newKey, rpCipher, rpMAC)) < 0) return;
  StoreLock lock(m_lock);
  if (!lock.Held(status)) return;
  m_changed = true;
  Index index;
  for (auto& [key, block] : m_index) {
    SSID ssid;
    TRefPointer<DynamicByteArray> data;
    if ((status = block->GetSSID(ssid)) < 0 || (status = block->GetData(data)) < 0) return;
    TRefPointer<C_DataBlock> newBlock =
        new (std::nothrow) C_DataBlock(status, ssid, *data, block->IsEncrypted(), rpCipher, rpMAC);
    if (!newBlock) {
      LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "newDataBlock",
               kSource, 381);
      status = MERR_NO_MEMORY;
      return;
    }
    if (status < 0) return;
    InsertBlock(index, newBlock);
  }
  StatusCode copied = MSUCCESS;
  DynamicByteArray oldKey(copied, *m_rpKey, true);
  if (copied < 0) {
    status = copied;
    return;
  }
  if ((status = m_rpKey->Assign(newKey, true)) < 0) return;
  TRefPointer<mCrypto::CipherKey> oldCipher = m_rpCipher;
  TRefPointer<mCrypto::HMACKeySetup> oldMAC = m_rpMAC;
  m_rpCipher = rpCipher;
  m_rpMAC = rpMAC;
  m_index.swap(index);
  status = SerializeBlocks();
  if (status >= 0) status = m_apFile->Commit();
  if (status >= 0) {
    m_changed = false;
    return;
  }
  // The file still holds the old key's store: memory goes back to it.
  m_rpKey->Assign(oldKey, true);
  m_rpCipher = oldCipher;
  m_rpMAC = oldMAC;
  UndoLocked(true);
}

StatusCode C_SmallSecureStore::UndoLocked(bool restoreBackup) {
  m_changed = false;
  m_index.clear();
  E_SecureStoreErrorReason reason = NO_ERROR_REASON;
  if (m_apFile->Open(reason, restoreBackup) < 0)
    LogCritical(GetGlobalLog(), 0, "File open failed. E_SecureStoreErrorReason = %d.", reason);
  return LoadBlocks();
}

void C_SmallSecureStore::Undo(StatusCode& status) {
  StoreLock lock(m_lock);
  if (!lock.Held(status)) return;
  status = m_changed ? UndoLocked(false) : StatusCode(MSUCCESS);
}
