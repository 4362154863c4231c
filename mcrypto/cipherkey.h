// Cipher keys: one checked DES, 3DES or AES key, from which one CBC encryption or decryption
// engine per message is made. Keys never change after construction and may be shared by threads;
// their bytes are zeroed when the last reference goes.
#pragma once

#include <cstdint>

#include "kvvcrypto/cryptowrap.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "mlib/stream.h"

namespace mCrypto {

class CipherEngine;
class CryptoLib;

// True when the 8 bytes equal one of the 4 weak or 12 semi-weak DES keys of FIPS 74 in the seven
// key bits of every byte (the lowest bit, the parity bit, is ignored).
bool IsWeakDESKey(const uint8_t* key);

class CipherKey : public RefCountedObject {
 public:
  ~CipherKey() override = default;
  CipherKey(const CipherKey&) = delete;
  CipherKey& operator=(const CipherKey&) = delete;

  // The crypto library's algorithm number (1 DES, 2 3DES, 3 AES).
  virtual int GetAlgorithm() const = 0;
  // An engine for one message with its IV, writing to the target (which must outlive it). 0, also
  // when the wrapper refused the IV (the engine then answers -10); -2 when memory runs out; -12
  // for a padding other than 0 (none), the only kind offered.
  virtual StatusCode CreateEncryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv,
                                            OutputStream& target, int padding = 0) = 0;
  virtual StatusCode CreateDecryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv,
                                            OutputStream& target, int padding = 0) = 0;

  // What the engines hand to the wrapper.
  virtual CRYPTOWRAP_SYMM_CIPHER_TYPE GetCipherType() const = 0;
  virtual ConstByteArray GetKeyBytes() const = 0;

 protected:
  explicit CipherKey(CryptoLib* lib);
  CryptoLib* GetCryptoLib() const { return m_rpCryptoLib; }
  // Hands a new engine to the caller (destroying what apEngine held); -2 when it is null.
  static StatusCode PlaceEngine(TAutoPointer<CipherEngine>& apEngine, CipherEngine* engine);

 private:
  TRefPointer<CryptoLib> m_rpCryptoLib;
};

// The key constructors leave a negative status alone and do nothing more; otherwise they check
// and copy the key or set the status to -12.
class DESCipherKey : public CipherKey {
 public:
  static constexpr uint32_t kKeyLength = 8;
  DESCipherKey(StatusCode& status, CryptoLib* lib, const ByteArray& key);
  ~DESCipherKey() override;

  int GetAlgorithm() const override { return 1; }
  StatusCode CreateEncryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv, OutputStream& target,
                                    int padding = 0) override;
  StatusCode CreateDecryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv, OutputStream& target,
                                    int padding = 0) override;
  CRYPTOWRAP_SYMM_CIPHER_TYPE GetCipherType() const override { return CRYPTOWRAP_SYMM_CIPHER_DES_CBC; }
  ConstByteArray GetKeyBytes() const override { return ConstByteArray(m_key, kKeyLength); }

 private:
  uint8_t m_key[kKeyLength] = {};
};

// Three DES keys (bytes 0-7, 8-15, 16-23), none of them weak; equal parts are allowed.
class DES3CipherKey : public CipherKey {
 public:
  static constexpr uint32_t kKeyLength = 24;
  DES3CipherKey(StatusCode& status, CryptoLib* lib, const ByteArray& key);
  ~DES3CipherKey() override;

  int GetAlgorithm() const override { return 2; }
  StatusCode CreateEncryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv, OutputStream& target,
                                    int padding = 0) override;
  StatusCode CreateDecryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv, OutputStream& target,
                                    int padding = 0) override;
  CRYPTOWRAP_SYMM_CIPHER_TYPE GetCipherType() const override { return CRYPTOWRAP_SYMM_CIPHER_3DES_EDE_CBC; }
  ConstByteArray GetKeyBytes() const override { return ConstByteArray(m_key, kKeyLength); }

 private:
  uint8_t m_key[kKeyLength] = {};
};

// A 16-, 24- or 32-byte key: AES-128, AES-192 or AES-256.
class AESCipherKey : public CipherKey {
 public:
  static constexpr uint32_t kMaxKeyLength = 32;
  AESCipherKey(StatusCode& status, CryptoLib* lib, const ByteArray& key);
  ~AESCipherKey() override;

  int GetAlgorithm() const override { return 3; }
  StatusCode CreateEncryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv, OutputStream& target,
                                    int padding = 0) override;
  StatusCode CreateDecryptionEngine(TAutoPointer<CipherEngine>& apEngine, const ByteArray& iv, OutputStream& target,
                                    int padding = 0) override;
  CRYPTOWRAP_SYMM_CIPHER_TYPE GetCipherType() const override;
  ConstByteArray GetKeyBytes() const override { return ConstByteArray(m_key, static_cast<uint32_t>(m_keyLength)); }

 private:
  int m_keyLength = 0;
  uint8_t m_key[kMaxKeyLength] = {};
};

}  // namespace mCrypto
