// CBC engines: output streams that run what is written through the wrapper's CBC cipher (one
// message, from the IV given at creation) and write the result block by block to a target
// stream. The chaining value lives in the wrapper context, so all blocks of one engine form one
// chain.
#pragma once

#include <cstdint>

#include "kvvcrypto/cryptowrap.h"
#include "mcrypto/cipherkey.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "mlib/stream.h"

namespace mCrypto {

class CryptoLib;

// A stream that filters into another one. The target is neither owned nor counted.
class CipherEngine : public OutputStream {
 public:
  ~CipherEngine() override = default;

  // Passes the bytes to the target unchanged.
  StatusCode Write(const ByteArray& view) override;
  StatusCode Flush() override;
  // Finishes the message; once per engine.
  virtual StatusCode Complete() = 0;

 protected:
  CipherEngine(CryptoLib* lib, OutputStream& target) : m_rpCryptoLib(lib), m_target(target) {}
  OutputStream& Target() const { return m_target; }
  CryptoLib* GetCryptoLib() const { return m_rpCryptoLib; }

 private:
  TRefPointer<CryptoLib> m_rpCryptoLib;
  OutputStream& m_target;
};

class CBCEngine : public CipherEngine {
 public:
  static constexpr uint32_t kMaxBlockSize = 16;
  ~CBCEngine() override;

  // Buffers a partial block; whole blocks go straight from the caller's bytes through the cipher
  // to the target. -10 when closed or uninitialised, -1 for a wrapper failure, the target's status
  // when writing to it fails (the engine's state is then undefined: abandon the message).
  StatusCode Write(const ByteArray& view) override;
  // One block from input to output, then ciphered in place there.
  virtual StatusCode CBCProcessBlock(uint8_t* output, const uint8_t* input) = 0;

  uint32_t GetBlockSize() const { return m_blockSize; }

 protected:
  // name: the concrete class, for the log ("mCrypto::DESCBCEncryptionEngine").
  CBCEngine(const char* name, CryptoLib* lib, OutputStream& target, uint32_t blockSize);
  // Opens the wrapper context; a failure is logged and leaves the engine uninitialised.
  void InitializeCipher(int direction, const CipherKey& key, const ByteArray& iv);
  // One wrapper call on one block in place; operation names the caller for the log.
  StatusCode CipherBlockInPlace(const char* operation, uint8_t* block);
  // The common end of Complete: completes and frees the wrapper context.
  void FinishCipher();

  const char* m_name;
  uint32_t m_blockSize;
  uint32_t m_buffered = 0;
  uint8_t m_block[kMaxBlockSize] = {};
  bool m_bInitialized = false;
  CryptoWrap_Symm_Cipher_Ctx* m_pCipherCtx = nullptr;
};

class CBCEncryptionEngine : public CBCEngine {
 public:
  // Pads a last partial block with zeros, so the ciphertext is always whole blocks; a message of
  // whole blocks gets no extra one. -10 when uninitialised or already completed.
  StatusCode Complete() override;
  StatusCode CBCProcessBlock(uint8_t* output, const uint8_t* input) override;
  virtual StatusCode EncryptBlock(uint8_t* block);

 protected:
  using CBCEngine::CBCEngine;
};

class CBCDecryptionEngine : public CBCEngine {
 public:
  // Removes no padding: the caller knows the plaintext's true length. -13 when the ciphertext
  // ended in a partial block (its bytes are not decrypted), -10 when uninitialised or completed.
  StatusCode Complete() override;
  StatusCode CBCProcessBlock(uint8_t* output, const uint8_t* input) override;
  virtual StatusCode DecryptBlock(uint8_t* block);

 protected:
  using CBCEngine::CBCEngine;
};

// The six concrete engines: a direction, the key they keep alive and their name.
template <class TDirection, class TKey, int kDirection, uint32_t kBlockSize>
class TCBCCipherEngine : public TDirection {
 public:
  TCBCCipherEngine(const char* name, CryptoLib* lib, TKey* key, const ByteArray& iv, OutputStream& target)
      : TDirection(name, lib, target, kBlockSize), m_rpKey(key) {
    this->InitializeCipher(kDirection, *key, iv);
  }

 private:
  TRefPointer<TKey> m_rpKey;
};

class DESCBCEncryptionEngine : public TCBCCipherEngine<CBCEncryptionEngine, DESCipherKey, CRYPTOWRAP_ENCRYPT, 8> {
 public:
  DESCBCEncryptionEngine(CryptoLib* lib, DESCipherKey* key, const ByteArray& iv, OutputStream& target)
      : TCBCCipherEngine("mCrypto::DESCBCEncryptionEngine", lib, key, iv, target) {}
};

class DESCBCDecryptionEngine : public TCBCCipherEngine<CBCDecryptionEngine, DESCipherKey, CRYPTOWRAP_DECRYPT, 8> {
 public:
  DESCBCDecryptionEngine(CryptoLib* lib, DESCipherKey* key, const ByteArray& iv, OutputStream& target)
      : TCBCCipherEngine("mCrypto::DESCBCDecryptionEngine", lib, key, iv, target) {}
};

class DES3CBCEncryptionEngine : public TCBCCipherEngine<CBCEncryptionEngine, DES3CipherKey, CRYPTOWRAP_ENCRYPT, 8> {
 public:
  DES3CBCEncryptionEngine(CryptoLib* lib, DES3CipherKey* key, const ByteArray& iv, OutputStream& target)
      : TCBCCipherEngine("mCrypto::DES3CBCEncryptionEngine", lib, key, iv, target) {}
};

class DES3CBCDecryptionEngine : public TCBCCipherEngine<CBCDecryptionEngine, DES3CipherKey, CRYPTOWRAP_DECRYPT, 8> {
 public:
  DES3CBCDecryptionEngine(CryptoLib* lib, DES3CipherKey* key, const ByteArray& iv, OutputStream& target)
      : TCBCCipherEngine("mCrypto::DES3CBCDecryptionEngine", lib, key, iv, target) {}
};

class AESCBCEncryptionEngine : public TCBCCipherEngine<CBCEncryptionEngine, AESCipherKey, CRYPTOWRAP_ENCRYPT, 16> {
 public:
  AESCBCEncryptionEngine(CryptoLib* lib, AESCipherKey* key, const ByteArray& iv, OutputStream& target)
      : TCBCCipherEngine("mCrypto::AESCBCEncryptionEngine", lib, key, iv, target) {}
};

class AESCBCDecryptionEngine : public TCBCCipherEngine<CBCDecryptionEngine, AESCipherKey, CRYPTOWRAP_DECRYPT, 16> {
 public:
  AESCBCDecryptionEngine(CryptoLib* lib, AESCipherKey* key, const ByteArray& iv, OutputStream& target)
      : TCBCCipherEngine("mCrypto::AESCBCDecryptionEngine", lib, key, iv, target) {}
};

}  // namespace mCrypto
