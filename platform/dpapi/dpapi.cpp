// Sealing with AES-256-GCM under the device key file.
#include "dpapi/dpapi.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "coredll/devroot.h"

namespace {

// Seals and unseals byte strings with one AES-256-GCM key kept in a device file. Both public calls
// check their arguments, fetch the key through DeviceKey, allocate the result with LocalAlloc and
// hand Gcm pointers into the blob; Gcm does the cipher work in either direction. Sealing may make
// the key on first use, while unsealing only reads it, since a new key could open no blob sealed
// before. The output structure is filled in only on success.
constexpr std::size_t kKeySize = 32;

// The bytes hold no key until DeviceKey returns true. The destructor wipes them on every return
// path of the callers; OPENSSL_cleanse is used because the optimiser may drop a plain memset of a
// dying object.
struct Key {
  unsigned char bytes[kKeySize];
  ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool ReadAll(int fd, unsigned char* to, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, to + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Reads the key file: a regular file of exactly 32 bytes, no access for group or others.
bool ReadKey(const std::string& path, Key& key) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  // The checks go through the open descriptor, so they hold for the very file that is read, even
  // if the path changes meanwhile. Mode 0600 & 077 is 0 and passes; 0640 & 077 is 040 and is
  // refused.
  const bool usable = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size == static_cast<off_t>(kKeySize) &&
                      (info.st_mode & 077) == 0;
  const bool read = usable && ReadAll(fd, key.bytes, kKeySize);
  ::close(fd);
  return read;
}

// A new key, written to a private file first and then linked into place, so that two processes
// making it at once end with the same key.
bool MakeKey(const std::string& path, Key& key) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  if (RAND_bytes(key.bytes, static_cast<int>(kKeySize)) != 1) return false;
  const std::string temporary = path + ".new-" + std::to_string(getpid());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, key.bytes, kKeySize) == static_cast<ssize_t>(kKeySize) && fsync(fd) == 0;
  ::close(fd);
  // link fails when the path exists, where rename would replace it, so the first key made stands.
  // The bytes are written and synced before this, so the final name does not show a half-written
  // key.
  const bool linked = written && link(temporary.c_str(), path.c_str()) == 0;
  unlink(temporary.c_str());
  if (linked) return true;
  return ReadKey(path, key);  // another process was first
}

bool DeviceKey(Key& key, bool create) {
  const auto path = coredll::DevicePathToHost(dpapi::kKeyFile);
  if (!path) return false;
  if (ReadKey(*path, key)) return true;
  struct stat info {};
  if (!create || lstat(path->c_str(), &info) == 0) return false;  // present but unusable: never replaced
  return MakeKey(*path, key);
}

bool Valid(const DATA_BLOB* blob) { return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr); }

// GCM in either direction; the version byte and the entropy are the additional data.
bool Gcm(bool encrypt, const Key& key, const unsigned char* nonce, const unsigned char* in, int length,
         const DATA_BLOB* entropy, unsigned char* out, unsigned char* tag) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  if (context == nullptr) return false;
  int written = 0;
  const unsigned char version = dpapi::kVersion;
  // The nonce length must be set before the nonce is given, hence the two init calls. An update
  // with a null output takes its bytes as additional data, not as text.
  bool ok = EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(dpapi::kNonceSize), nullptr) == 1 &&
            EVP_CipherInit_ex(context, nullptr, nullptr, key.bytes, nonce, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(context, nullptr, &written, &version, 1) == 1;
  if (ok && entropy != nullptr && entropy->cbData > 0)
    ok = EVP_CipherUpdate(context, nullptr, &written, entropy->pbData, static_cast<int>(entropy->cbData)) == 1;
  if (ok && length > 0) ok = EVP_CipherUpdate(context, out, &written, in, length) == 1;
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(dpapi::kTagSize), tag) == 1;
  // With no text, written still holds the length of the last additional data (5 for a 5-byte
  // entropy), so it must not move the output pointer. When unsealing, this call checks the tag;
  // out already holds unverified text by then, which the caller must discard on false.
  if (ok) ok = EVP_CipherFinal_ex(context, out + (length > 0 ? written : 0), &written) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(dpapi::kTagSize), tag) == 1;
  EVP_CIPHER_CTX_free(context);
  return ok;
}

}  // namespace

BOOL CryptProtectData(const DATA_BLOB* dataIn, LPCWSTR, const DATA_BLOB* optionalEntropy, void*, void*, DWORD,
                      DATA_BLOB* dataOut) {
  if (!Valid(dataIn) || dataOut == nullptr || (optionalEntropy != nullptr && !Valid(optionalEntropy)) ||
      dataIn->cbData > 0x7FFFFFFFu - dpapi::kOverhead) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Key key;
  if (!DeviceKey(key, true)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Five bytes of data give 34: the version at 0, the nonce at 1 to 12, the ciphertext at 13 to 17
  // and the tag at 18 to 33. The limit checked above keeps the sum within a positive int.
  const DWORD size = dataIn->cbData + dpapi::kOverhead;
  auto* blob = static_cast<unsigned char*>(LocalAlloc(LPTR, size));
  if (blob == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  blob[0] = dpapi::kVersion;
  unsigned char* nonce = blob + 1;
  unsigned char* text = nonce + dpapi::kNonceSize;
  unsigned char* tag = text + dataIn->cbData;
  if (RAND_bytes(nonce, static_cast<int>(dpapi::kNonceSize)) != 1 ||
      !Gcm(true, key, nonce, dataIn->pbData, static_cast<int>(dataIn->cbData), optionalEntropy, text, tag)) {
    LocalFree(blob);
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  dataOut->cbData = size;
  dataOut->pbData = blob;
  return TRUE;
}

BOOL CryptUnprotectData(const DATA_BLOB* dataIn, LPWSTR* description, const DATA_BLOB* optionalEntropy, void*, void*,
                        DWORD, DATA_BLOB* dataOut) {
  if (description != nullptr) *description = nullptr;
  if (!Valid(dataIn) || dataOut == nullptr || (optionalEntropy != nullptr && !Valid(optionalEntropy))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The length test comes first, so pbData[0] is not read for an empty blob, whose pointer may be
  // null.
  if (dataIn->cbData < dpapi::kOverhead || dataIn->pbData[0] != dpapi::kVersion || dataIn->cbData > 0x7FFFFFFFu) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  Key key;
  if (!DeviceKey(key, false)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  const DWORD length = dataIn->cbData - dpapi::kOverhead;
  // The extra byte keeps the request above zero for an empty text. LPTR zeroes the block, so a
  // zero byte follows the data; cbData does not count it.
  auto* data = static_cast<unsigned char*>(LocalAlloc(LPTR, length + 1));
  if (data == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  const unsigned char* nonce = dataIn->pbData + 1;
  const unsigned char* text = nonce + dpapi::kNonceSize;
  unsigned char tag[dpapi::kTagSize];
  std::memcpy(tag, text + length, sizeof tag);
  if (!Gcm(false, key, nonce, text, static_cast<int>(length), optionalEntropy, data, tag)) {
    OPENSSL_cleanse(data, length + 1);
    LocalFree(data);
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  dataOut->cbData = length;
  dataOut->pbData = data;
  return TRUE;
}
