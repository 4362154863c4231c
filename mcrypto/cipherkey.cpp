/*
 * Checks raw DES, 3DES and AES keys, keeps a copy of the bytes and builds the CBC engines that use
 * them. The constructors report through their status argument: a wrong length, or for DES and 3DES
 * a weak key, makes it negative and leaves the key uncopied, so a caller must test it before using
 * the object. The factories refuse padding, then create an engine and hand it to PlaceEngine.
 * While it is constructed, the engine reads the key bytes and the cipher type back from the key.
 */
#include "mcrypto/cipherkey.h"

#include <cstring>
#include <new>

#include "mcrypto/cbcengine.h"
#include "mcrypto/cryptolib.h"
#include "mlib/log.h"

namespace mCrypto {

namespace {

constexpr std::uint32_t kDESKeySizeMessage = 93968335;
constexpr std::uint32_t kDESWeakKeyMessage = 28388785;
constexpr std::uint32_t k3DESKeySizeMessage = 37501930;
constexpr std::uint32_t k3DESWeakKeyMessage = 28889156;
constexpr std::uint32_t kAESKeySizeMessage = 7752924;
constexpr std::uint32_t kEngineAllocationMessage = 63297313;

// FIPS 74, section 3.6: the 4 weak keys, then the 6 pairs of semi-weak keys.
const uint8_t kWeakDESKeys[16][8] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E}, {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE}, {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1}, {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1}, {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE}, {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E}, {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE}, {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

// The low bit of each DES key byte is parity and does not affect the cipher, so the mask drops it.
// 0x00 and 0x01 differ by 0x01 and count as equal; 0x01 and 0x03 differ by 0x02 and do not.
bool EqualWithoutParity(const uint8_t* a, const uint8_t* b) {
  for (int i = 0; i < 8; ++i)
    if (((a[i] ^ b[i]) & 0xFE) != 0) return false;
  return true;
}

// Returns the status itself, so that a factory can refuse in one statement before it touches
// apEngine.
StatusCode RefusePadding(const char* factory, int padding) {
  LogError(GetGlobalLog(), 0, "mCrypto::CipherKey::%s: *ERROR* padding %d is not supported", factory, padding);
  return MERR_INVALID_ARGUMENT;
}

}  // namespace

// Reads 8 bytes without being given a length, so callers check the size first. A key of eight 0x00
// bytes matches the entry of eight 0x01 bytes, as only the parity bits differ.
bool IsWeakDESKey(const uint8_t* key) {
  for (const auto& weak : kWeakDESKeys)
    if (EqualWithoutParity(key, weak)) return true;
  return false;
}

CipherKey::CipherKey(CryptoLib* lib) : m_rpCryptoLib(lib) {}

// Success means only that the engine was allocated: one whose cipher did not open is placed as
// well, and fails at its first block or at Complete.
StatusCode CipherKey::PlaceEngine(TAutoPointer<CipherEngine>& apEngine, CipherEngine* engine) {
  apEngine = engine;
  if (engine == nullptr) {
    LogError(GetGlobalLog(), kEngineAllocationMessage, "Allocation Failed for %s in file %s line %d", "apEngine",
             "mcrypto/cipherkey.cpp", __LINE__);
    return MERR_NO_MEMORY;
  }
  return MSUCCESS;
}

// ---- DES ----

DESCipherKey::DESCipherKey(StatusCode& status, CryptoLib* lib, const ByteArray& key) : CipherKey(lib) {
  // An error from an earlier step is passed on as it is, and no key is stored.
  if (status < 0) return;
  if (key.Size() != kKeyLength) {
    LogError(GetGlobalLog(), kDESKeySizeMessage, "DES Key size must be %d not %d", static_cast<int>(kKeyLength),
             static_cast<int>(key.Size()));
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  if (IsWeakDESKey(key.Data())) {
    LogError(GetGlobalLog(), kDESWeakKeyMessage, "DES Key is weak key");
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  std::memcpy(m_key, key.Data(), kKeyLength);
}

DESCipherKey::~DESCipherKey() { SecureZero(m_key, sizeof m_key); }

StatusCode DESCipherKey::CreateEncryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv,
                                                OutputStream& target, int padding) {
  if (padding != 0) return RefusePadding("CreateEncryptionEngine", padding);
  // The nothrow form gives null when memory runs out, which PlaceEngine turns into a status. The
  // engine holds a counted reference to this key, so the caller may drop its own; the target is
  // not counted and must stay alive while the engine writes.
  return PlaceEngine(apEngine, new (std::nothrow) DESCBCEncryptionEngine(GetCryptoLib(), this, iv, target));
}

StatusCode DESCipherKey::CreateDecryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv,
                                                OutputStream& target, int padding) {
  if (padding != 0) return RefusePadding("CreateDecryptionEngine", padding);
  return PlaceEngine(apEngine, new (std::nothrow) DESCBCDecryptionEngine(GetCryptoLib(), this, iv, target));
}

// ---- 3DES ----

DES3CipherKey::DES3CipherKey(StatusCode& status, CryptoLib* lib, const ByteArray& key) : CipherKey(lib) {
  if (status < 0) return;
  if (key.Size() != kKeyLength) {
    LogError(GetGlobalLog(), k3DESKeySizeMessage, "3DES Key size must be %d not %d", static_cast<int>(kKeyLength),
             static_cast<int>(key.Size()));
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  // Each 8-byte part is a DES key of its own, and one weak part refuses the whole key. With 24
  // bytes the parts start at 0, 8 and 16.
  for (uint32_t part = 0; part < kKeyLength; part += DESCipherKey::kKeyLength) {
    if (IsWeakDESKey(key.Data() + part)) {
      LogError(GetGlobalLog(), k3DESWeakKeyMessage, "3DES Key is weak key");
      status = MERR_INVALID_ARGUMENT;
      return;
    }
  }
  std::memcpy(m_key, key.Data(), kKeyLength);
}

DES3CipherKey::~DES3CipherKey() { SecureZero(m_key, sizeof m_key); }

StatusCode DES3CipherKey::CreateEncryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv,
                                                 OutputStream& target, int padding) {
  if (padding != 0) return RefusePadding("CreateEncryptionEngine", padding);
  return PlaceEngine(apEngine, new (std::nothrow) DES3CBCEncryptionEngine(GetCryptoLib(), this, iv, target));
}

StatusCode DES3CipherKey::CreateDecryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv,
                                                 OutputStream& target, int padding) {
  if (padding != 0) return RefusePadding("CreateDecryptionEngine", padding);
  return PlaceEngine(apEngine, new (std::nothrow) DES3CBCDecryptionEngine(GetCryptoLib(), this, iv, target));
}

// ---- AES ----

AESCipherKey::AESCipherKey(StatusCode& status, CryptoLib* lib, const ByteArray& key) : CipherKey(lib) {
  if (status < 0) return;
  const uint32_t length = key.Size();
  if (length != 16 && length != 24 && length != 32) {
    LogError(GetGlobalLog(), kAESKeySizeMessage, "AES Key size must be 16,24, or 32 not %d", static_cast<int>(length));
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  // Kept because GetCipherType chooses the AES variant from it; only this many bytes of m_key are
  // filled.
  m_keyLength = static_cast<int>(length);
  std::memcpy(m_key, key.Data(), length);
}

AESCipherKey::~AESCipherKey() { SecureZero(m_key, sizeof m_key); }

CRYPTOWRAP_SYMM_CIPHER_TYPE AESCipherKey::GetCipherType() const {
  switch (m_keyLength) {
    case 16: return CRYPTOWRAP_SYMM_CIPHER_AES128_CBC;
    case 24: return CRYPTOWRAP_SYMM_CIPHER_AES192_CBC;
    // Stands for 32, since the constructor accepts just 16, 24 and 32; another length accepted
    // there would need its own case here.
    default: return CRYPTOWRAP_SYMM_CIPHER_AES256_CBC;
  }
}

StatusCode AESCipherKey::CreateEncryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv,
                                                OutputStream& target, int padding) {
  if (padding != 0) return RefusePadding("CreateEncryptionEngine", padding);
  return PlaceEngine(apEngine, new (std::nothrow) AESCBCEncryptionEngine(GetCryptoLib(), this, iv, target));
}

// The direction belongs to the engine class and the IV to the single engine, so one key object can
// serve several engines in both directions.
StatusCode AESCipherKey::CreateDecryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv,
                                                OutputStream& target, int padding) {
  if (padding != 0) return RefusePadding("CreateDecryptionEngine", padding);
  return PlaceEngine(apEngine, new (std::nothrow) AESCBCDecryptionEngine(GetCryptoLib(), this, iv, target));
}

}  // namespace mCrypto
