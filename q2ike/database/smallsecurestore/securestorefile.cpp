#include "q2ike/database/smallsecurestore/securestorefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "coredll/devroot.h"
#include "coredll/fileapi.h"
#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"
#include "mlib/chars.h"
#include "mlib/filestream.h"
#include "mlib/ike/servicefunctions.h"
#include "mlib/log.h"
#include "mlib/module.h"
#include "mlib/registry.h"

namespace {

constexpr char kMagic[20] = "PellamorSecureStore";
constexpr std::uint32_t kDigestLength = 20;

constexpr std::uint32_t kMsgInvalidKeyHash = 11272529;
constexpr std::uint32_t kMsgBadHash = 2532297;
constexpr std::uint32_t kMsgStoreMissing = 81235766;
constexpr std::uint32_t kMsgBackupMissing = 62751113;
constexpr std::uint32_t kMsgStoreMissingWarning = 74794083;
constexpr std::uint32_t kMsgCommitOpenFailed = 36461515;
constexpr std::uint32_t kMsgCommitFailed = 45452257;
constexpr std::uint32_t kMsgCommitValidateFailed = 45452122;

bool EqualInConstantTime(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t length) {
  std::uint8_t difference = 0;
  for (std::uint32_t i = 0; i < length; ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return difference == 0;
}

// The platform's files: the base library's file streams and the core services' calls.
class PlatformFiles : public C_SecureStoreFileSystem {
 public:
  StatusCode Read(const char* path, DynamicByteArray& contents) override {
    FileStream file;
    if (!file.Open(path, "rb")) return MERR_NOT_FOUND;
    StatusCode status = contents.SetSize(0, false);
    std::uint8_t chunk[8192];
    while (status >= 0) {
      std::uint32_t count = 0;
      StatusCode read = file.Read(MutableByteArray(chunk, sizeof chunk), count);
      if (read == MERR_END_OF_DATA) break;
      if (read < 0) return MERR_IO;
      status = contents.Append(ConstByteArray(chunk, count));
    }
    return status;
  }

  bool Exists(const char* path) override {
    FileStream file;
    return file.Open(path, "rb");
  }

  // The store's files hold the policy: only their owner may read them. A file left from before
  // with a wider mode is narrowed, so the store file is 0600 from its next commit on.
  StatusCode Write(const char* path, const ByteArray& contents) override {
    const std::optional<std::string> host = HostPath(path);
    if (!host) return MERR_OPEN_FOR_WRITE;
    const int fd = ::open(host->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) return MERR_OPEN_FOR_WRITE;
    StatusCode status = ::fchmod(fd, kFileMode) == 0 ? MSUCCESS : MERR_OPEN_FOR_WRITE;
    const std::uint8_t* bytes = contents.Data();
    for (std::uint32_t left = contents.Size(); status >= 0 && left > 0;) {
      const ssize_t written = ::write(fd, bytes, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        status = MERR_IO;
        break;
      }
      bytes += written;
      left -= static_cast<std::uint32_t>(written);
    }
    if (::close(fd) != 0 && status >= 0) status = MERR_IO;
    return status;
  }

  StatusCode SyncFile(const char* path) override {
    WCHAR wide[kMaxServicePath];
    if (!Widen(path, wide) || !FlushFileW(wide)) return MERR_IO;
    return MSUCCESS;
  }

  // What is renamed is a store file (to its backup, or kept aside): narrowed first, as above.
  StatusCode Rename(const char* from, const char* to) override {
    if (const std::optional<std::string> host = HostPath(from)) ::chmod(host->c_str(), kFileMode);
    WCHAR wideFrom[kMaxServicePath];
    WCHAR wideTo[kMaxServicePath];
    if (!Widen(from, wideFrom) || !Widen(to, wideTo)) return MERR_IO;
    if (MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING)) return MSUCCESS;
    return GetLastError() == static_cast<DWORD>(ERROR_FILE_NOT_FOUND) ? MERR_NOT_FOUND : MERR_IO;
  }

  StatusCode SyncFolder(const char* path) override {
    WCHAR wide[kMaxServicePath];
    if (!Widen(path, wide) || !FlushFolderOfW(wide)) return MERR_IO;
    return MSUCCESS;
  }

  StatusCode Remove(const char* path) override {
    if (RemoveFile(path)) return MSUCCESS;
    return GetLastError() == static_cast<DWORD>(ERROR_FILE_NOT_FOUND) ? MERR_NOT_FOUND : MERR_IO;
  }

 private:
  static constexpr mode_t kFileMode = 0600;
  static std::optional<std::string> HostPath(const char* path) {
    if (path == nullptr) return std::nullopt;
    return coredll::DevicePathToHost(path);
  }
  static bool Widen(const char* path, WCHAR (&buffer)[kMaxServicePath]) {
    if (path == nullptr || std::strlen(path) >= kMaxServicePath) return false;
    NarrowToWide(buffer, kMaxServicePath, path);
    return true;
  }
};

std::string ToStdString(const TConstString& text) { return std::string(text.GetBuffer(), text.Length()); }

}  // namespace

C_SecureStoreFileSystem& GetPlatformSecureStoreFileSystem() {
  static PlatformFiles files;
  return files;
}

C_SecureStoreFile::C_SecureStoreFile(StatusCode& status, E_SecureStoreErrorReason& reason,
                                     const TRefPointer<DynamicByteArray>& key, const TConstString& name,
                                     bool startClean, C_SecureStoreFileSystem* files)
    : m_name(ToStdString(name)),
      m_rpKey(key),
      m_files(files != nullptr ? *files : GetPlatformSecureStoreFileSystem()) {
  reason = NO_ERROR_REASON;
  if (status < 0) return;
  // The folder is used as it stands: a configured location ends with its separator.
  TStaticString<257> location;
  std::string folder;
  if (ReadRegistryString(TStringRef("SSFFileLocation"), location) >= 0)
    folder = ToStdString(location);
  else
    folder = ToStdString(GetModuleFolder());
  m_storeFileName = folder + m_name + ".ssf";
  m_backupFileName = m_storeFileName + ".bak";
  m_temporaryFileName = m_storeFileName + ".tmp";
  status = Open(reason, startClean);
}

StatusCode C_SecureStoreFile::ComputeKeyHash(ByteArray& digest) const {
  if (!mCrypto::CryptoLib::m_grpInstance) return MERR_WRONG_STATE;
  return mCrypto::CryptoLib::m_grpInstance->Hash(mCrypto::kHashSHA1, *m_rpKey, digest);
}

StatusCode C_SecureStoreFile::ComputeBodyMAC(const ByteArray& body, ByteArray& digest) const {
  if (!mCrypto::CryptoLib::m_grpInstance) return MERR_WRONG_STATE;
  TRefPointer<mCrypto::HMACKeySetup> rpMAC;
  StatusCode status =
      mCrypto::CryptoLib::m_grpInstance->CreateKeyedHash(rpMAC, mCrypto::kHashSHA1, mCrypto::kHashModeKeyed, *m_rpKey);
  if (status < 0) return status;
  TAutoPointer<mCrypto::HashEngine> apEngine;
  if ((status = rpMAC->CreateEngine(apEngine)) < 0) return status;
  if ((status = apEngine->Write(body)) < 0 || (status = apEngine->Complete()) < 0) return status;
  return digest.CopyFrom(apEngine->GetDigest());
}

StatusCode C_SecureStoreFile::ComputeLookupKey(const mCrypto::HMACKeySetup& mac, const ByteArray& ssid,
                                               ByteArray& lookupKey) {
  TAutoPointer<mCrypto::HashEngine> apEngine;
  StatusCode status = mac.CreateEngine(apEngine);
  if (status < 0) return status;
  if ((status = apEngine->Write(ssid)) < 0 || (status = apEngine->Complete()) < 0) return status;
  return lookupKey.CopyFrom(ConstByteArray(apEngine->GetDigest(), lookupKey.Size()));
}

StatusCode C_SecureStoreFile::CheckFile(E_SecureStoreErrorReason& reason, const ByteArray& file,
                                        DynamicByteArray* body) {
  reason = NO_ERROR_REASON;
  const std::uint8_t* bytes = file.Data();
  if (file.Size() < kSecureStoreHeaderLength) {
    LogCritical(GetGlobalLog(), 0, "Secure Store: File '%s' is not valid. It is shorter than its header (%u bytes)",
                m_storeFileName.c_str(), file.Size());
    reason = INVALID_FILE;
    return MERR_CREATE_FAILED;
  }
  // Compared as a zero-terminated text: the magic's own zero byte ends the comparison.
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) {
    LogCritical(GetGlobalLog(), 0, "Exception: Secure Store file is invalid!");
    reason = INVALID_FILE;
    return MERR_CREATE_FAILED;
  }
  TFixedByteArray<kDigestLength> keyHash;
  if (ComputeKeyHash(keyHash) < 0 || !EqualInConstantTime(bytes + 20, keyHash.Data(), kDigestLength)) {
    LogInfo(GetGlobalLog(), kMsgInvalidKeyHash, "Invalid key hash.");
    LogCritical(GetGlobalLog(), 0, "Exception: Secure Store key is invalid!");
    reason = INVALID_KEY;
    return MERR_CREATE_FAILED;
  }
  const std::uint16_t major = static_cast<std::uint16_t>((bytes[60] << 8) | bytes[61]);
  const std::uint16_t minor = static_cast<std::uint16_t>((bytes[62] << 8) | bytes[63]);
  if (major != kSecureStoreMajorVersion || minor != kSecureStoreMinorVersion) {
    LogCritical(GetGlobalLog(), 0, "File '%s' is not valid. Bad version: %d.%d got %d.%d", m_storeFileName.c_str(),
                kSecureStoreMajorVersion, kSecureStoreMinorVersion, major, minor);
    reason = INVALID_FILE;
    return MERR_CREATE_FAILED;
  }
  const ByteArrayTail fileBody(file, kSecureStoreHeaderLength);
  TFixedByteArray<kDigestLength> bodyMAC;
  StatusCode status = ComputeBodyMAC(fileBody, bodyMAC);
  if (status < 0) return status;
  if (!EqualInConstantTime(bytes + 40, bodyMAC.Data(), kDigestLength)) {
    LogWarning(GetGlobalLog(), kMsgBadHash, "Secure Store: File '%s' is not valid. Bad Hash", m_storeFileName.c_str());
    reason = INVALID_FILE;
    return MERR_CREATE_FAILED;
  }
  if (body == nullptr) return MSUCCESS;
  if ((status = body->Assign(fileBody, false)) < 0) return status;
  m_bodyCheck = ConstByteArray(bytes + 40, kDigestLength);
  m_majorVersion = major;
  m_minorVersion = minor;
  return MSUCCESS;
}

StatusCode C_SecureStoreFile::ValidateFile(E_SecureStoreErrorReason& reason, const ByteArray& file) {
  StatusCode status = CheckFile(reason, file, &m_body);
  if (status < 0) m_body.SetSize(0, false);
  return status;
}

void C_SecureStoreFile::KeepAside(const std::string& path) {
  char stamp[32] = "";
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  if (gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string aside = path + ".corrupt-" + stamp;
  for (int n = 1; m_files.Exists(aside.c_str()); ++n) aside = path + ".corrupt-" + stamp + "-" + std::to_string(n);
  if (m_files.Rename(path.c_str(), aside.c_str()) < 0) {
    LogCritical(GetGlobalLog(), 0, "Secure Store: the invalid file '%s' could not be kept as '%s'", path.c_str(),
                aside.c_str());
    return;
  }
  m_files.SyncFolder(aside.c_str());
  LogWarning(GetGlobalLog(), 0, "Secure Store: the invalid file '%s' is kept as '%s'", path.c_str(), aside.c_str());
}

StatusCode C_SecureStoreFile::Open(E_SecureStoreErrorReason& reason, bool startClean) {
  reason = NO_ERROR_REASON;
  StatusCode status = m_body.SetSize(0, false);
  if (status < 0) return status;
  // What an interrupted commit left behind was never the store: the store file or the backup
  // still holds the last completed commit.
  m_files.Remove(m_temporaryFileName.c_str());

  DynamicByteArray file(true);
  if (!startClean) {
    status = m_files.Read(m_storeFileName.c_str(), file);
    if (status == MERR_NOT_FOUND) {
      LogWarning(GetGlobalLog(), kMsgStoreMissingWarning, "Exception: Secure Store file does not exist!");
      reason = FILE_DOES_NOT_EXIST;
      return MERR_CREATE_FAILED;
    }
    if (status < 0) return status;
    return ValidateFile(reason, file);
  }

  bool storeInvalid = false;
  status = m_files.Read(m_storeFileName.c_str(), file);
  if (status >= 0) {
    if (ValidateFile(reason, file) >= 0) {
      m_files.Remove(m_backupFileName.c_str());
      return MSUCCESS;
    }
    storeInvalid = true;
  } else if (status == MERR_NOT_FOUND) {
    LogInfo(GetGlobalLog(), kMsgStoreMissing, "Secure Store File '%s' does not exist", m_storeFileName.c_str());
  } else {
    return status;
  }

  bool backupInvalid = false;
  status = m_files.Read(m_backupFileName.c_str(), file);
  if (status >= 0) {
    E_SecureStoreErrorReason backupReason = NO_ERROR_REASON;
    if (ValidateFile(backupReason, file) >= 0) {
      if (storeInvalid) KeepAside(m_storeFileName);
      if (m_files.Rename(m_backupFileName.c_str(), m_storeFileName.c_str()) >= 0)
        m_files.SyncFolder(m_storeFileName.c_str());
      return MSUCCESS;
    }
    reason = backupReason;
    backupInvalid = true;
  } else if (status == MERR_NOT_FOUND) {
    LogInfo(GetGlobalLog(), kMsgBackupMissing, "Secure Store Backup File '%s' does not exist",
            m_backupFileName.c_str());
  } else {
    return status;
  }

  // Neither file gives a store: start empty, keeping the invalid files for whoever wants them.
  if (storeInvalid) KeepAside(m_storeFileName);
  if (backupInvalid) KeepAside(m_backupFileName);
  m_majorVersion = kSecureStoreMajorVersion;
  m_minorVersion = kSecureStoreMinorVersion;
  return m_body.SetSize(0, false);
}

StatusCode C_SecureStoreFile::Commit() {
  DynamicByteArray file(true);
  StatusCode status = file.SetSize(kSecureStoreHeaderLength, false);
  TFixedByteArray<kDigestLength> keyHash;
  TFixedByteArray<kDigestLength> bodyMAC;
  if (status >= 0) status = ComputeKeyHash(keyHash);
  if (status >= 0) status = ComputeBodyMAC(m_body, bodyMAC);
  if (status < 0) {
    m_body.SetSize(0, false);
    return status;
  }
  std::uint8_t* header = file.Data();
  std::memcpy(header, kMagic, sizeof kMagic);
  std::memcpy(header + 20, keyHash.Data(), kDigestLength);
  std::memcpy(header + 40, bodyMAC.Data(), kDigestLength);
  StoreU16BE(m_majorVersion, header + 60);
  StoreU16BE(m_minorVersion, header + 62);
  status = file.Append(m_body);
  m_body.SetSize(0, false);
  if (status < 0) return status;

  // The new version goes to a temporary file first, so the store file always holds a complete
  // store: the old one until the rename, the new one after it.
  const char* temporary = m_temporaryFileName.c_str();
  if (m_files.Write(temporary, file) < 0) {
    LogCritical(GetGlobalLog(), kMsgCommitOpenFailed, "Secure Store: Commit failed Could not open file for writing");
    m_files.Remove(temporary);
    return MERR_CREATE_FAILED;
  }
  // What reached the file is read back and checked before it may replace the store file.
  DynamicByteArray written(true);
  E_SecureStoreErrorReason reason = NO_ERROR_REASON;
  if (m_files.Read(temporary, written) < 0) {
    LogCritical(GetGlobalLog(), kMsgCommitFailed, "X_SecureStoreCommitFailed");
    m_files.Remove(temporary);
    return MERR_CREATE_FAILED;
  }
  if (CheckFile(reason, written, nullptr) < 0 || written.Size() != file.Size()) {
    LogCritical(GetGlobalLog(), kMsgCommitValidateFailed, "X_SecureStoreCommitFailed.");
    LogCritical(GetGlobalLog(), 0, "ValidateFile returned E_SecureStoreErrorReason = %d", reason);
    m_files.Remove(temporary);
    return MERR_CREATE_FAILED;
  }
  if (m_files.SyncFile(temporary) < 0) {
    LogCritical(GetGlobalLog(), kMsgCommitFailed, "X_SecureStoreCommitFailed: '%s' could not be written to the disk",
                temporary);
    m_files.Remove(temporary);
    return MERR_CREATE_FAILED;
  }
  const bool hadStore = m_files.Rename(m_storeFileName.c_str(), m_backupFileName.c_str()) >= 0;
  if (m_files.Rename(temporary, m_storeFileName.c_str()) < 0) {
    LogCritical(GetGlobalLog(), kMsgCommitFailed, "X_SecureStoreCommitFailed: '%s' could not be renamed to '%s'",
                temporary, m_storeFileName.c_str());
    if (hadStore) m_files.Rename(m_backupFileName.c_str(), m_storeFileName.c_str());
    m_files.Remove(temporary);
    return MERR_CREATE_FAILED;
  }
  m_bodyCheck = bodyMAC;
  if (m_files.SyncFolder(m_storeFileName.c_str()) < 0) {
    // The new store file is in place and is the store from now on; only its folder entry may
    // not be on the disk yet. The commit stands, and the backup stays for a start-clean open.
    LogWarning(GetGlobalLog(), 0, "Secure Store: the folder of '%s' could not be written to the disk; the commit stands",
                m_storeFileName.c_str());
    return MSUCCESS;
  }
  m_files.Remove(m_backupFileName.c_str());
  return MSUCCESS;
}
