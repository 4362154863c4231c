// Hash engines: output streams that digest what is written to them. After Complete the digest
// lies in the engine's own digest buffer, which is zeroed when the engine goes. The digest work
// is the crypto wrapper's, through CryptoWrapMD5 and CryptoWrapSHA1, which also serve keyed
// (HMAC) engines.
#pragma once

#include <cstdint>

#include "kvvcrypto/cryptowrap.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "mlib/stream.h"

namespace mCrypto {

class CryptoLib;

// Hash modes of the wrapper members: keyed makes an HMAC, anything else a plain digest.
inline constexpr int kHashModePlain = 0;
inline constexpr int kHashModeKeyed = 1;

inline constexpr uint32_t kMaxDigestSize = 20;

// The work shared by CryptoWrapMD5 and CryptoWrapSHA1: one wrapper hash context for one message.
class CryptoWrapHash {
 public:
  // What tells the two hashes apart.
  struct Kind {
    const char* name;  // for the log, "CryptoWrapMD5"
    CRYPTOWRAP_HASH_TYPE plainType;
    CRYPTOWRAP_HASH_TYPE keyedType;
    uint32_t digestSize;
  };

  CryptoWrapHash(const CryptoWrapHash&) = delete;
  CryptoWrapHash& operator=(const CryptoWrapHash&) = delete;
  ~CryptoWrapHash();

  // -10 when the context was never made or is completed; -1 when the wrapper fails.
  StatusCode Write(const ByteArray& bytes);
  // Writes the digest into the destination and frees the context. -10 as for Write; -1 when the
  // wrapper fails (the context stays open); -7 when the destination cannot hold the digest.
  StatusCode Complete(const ByteArray& destination);

 protected:
  CryptoWrapHash(const Kind& kind, CryptoLib* lib, int mode, const uint8_t* key, uint32_t keyLength);

 private:
  const Kind& m_kind;
  TRefPointer<CryptoLib> m_rpCryptoLib;
  bool m_bInitialized = false;
  CryptoWrap_Hash_Ctx* m_pHashCtx = nullptr;
};

class CryptoWrapMD5 : public CryptoWrapHash {
 public:
  static constexpr uint32_t kDigestSize = 16;
  CryptoWrapMD5(CryptoLib* lib, int mode, const uint8_t* key, uint32_t keyLength);
};

class CryptoWrapSHA1 : public CryptoWrapHash {
 public:
  static constexpr uint32_t kDigestSize = 20;
  CryptoWrapSHA1(CryptoLib* lib, int mode, const uint8_t* key, uint32_t keyLength);
};

// Write bytes (directly or through any writer of OutputStream), Complete once, read the digest.
// The closed flag is not consulted: a closed engine still digests what it is given.
class HashEngine : public OutputStream {
 public:
  ~HashEngine() override = default;

  StatusCode Write(const ByteArray& view) override = 0;
  // -10 after a failed construction or a previous Complete, -1 when the wrapper fails.
  virtual StatusCode Complete() = 0;

  // The digest after a successful Complete; as long as the digest (16 or 20 bytes).
  const ByteArray& GetDigest() const { return m_digest; }

 protected:
  HashEngine(CryptoLib* lib, uint32_t digestSize);
  const ByteArray& DigestBuffer() const { return m_digest; }

 private:
  TRefPointer<CryptoLib> m_rpCryptoLib;
  uint8_t m_digestBytes[kMaxDigestSize] = {};
  ZeroizingByteArray m_digest;
};

// An engine over one wrapper member, built in plain mode.
template <class TCryptoWrap>
class THashEngine : public HashEngine {
 public:
  explicit THashEngine(CryptoLib* lib)
      : HashEngine(lib, TCryptoWrap::kDigestSize), m_hash(lib, kHashModePlain, nullptr, 0) {}

  StatusCode Write(const ByteArray& view) override { return m_hash.Write(view); }
  StatusCode Complete() override { return m_hash.Complete(DigestBuffer()); }

 private:
  TCryptoWrap m_hash;
};

using MD5HashEngine = THashEngine<CryptoWrapMD5>;
using SHA1HashEngine = THashEngine<CryptoWrapSHA1>;

}  // namespace mCrypto

// Copies min(destination length, source length) bytes and returns that count.
uint32_t CopyByteArray(const ByteArray& destination, const ByteArray& source);
