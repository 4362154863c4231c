// Keyed hashes (HMAC, RFC 2104) of the IKE service: a key set-up holds the key and makes one
// engine per message; the engines are hash engines whose wrapper member is built keyed.
#pragma once

#include <cstdint>

#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"
#include "mlib/bytearray.h"
#include "mlib/refcount.h"

namespace mCrypto {

inline constexpr uint32_t kHMACBlockSize = 64;  // the block of both MD5 and SHA-1

// An engine whose wrapper member is built in keyed mode with the set-up's key.
template <class TCryptoWrap>
class THMACHashEngine : public HashEngine {
 public:
  THMACHashEngine(CryptoLib* lib, const uint8_t* key, uint32_t keyLength)
      : HashEngine(lib, TCryptoWrap::kDigestSize), m_hash(lib, kHashModeKeyed, key, keyLength) {}

  StatusCode Write(const ByteArray& view) override { return m_hash.Write(view); }
  StatusCode Complete() override { return m_hash.Complete(DigestBuffer()); }

 private:
  TCryptoWrap m_hash;
};

using HMACMD5HashEngine = THMACHashEngine<CryptoWrapMD5>;
using HMACSHA1HashEngine = THMACHashEngine<CryptoWrapSHA1>;

// The key of an HMAC, immutable once built and shared by any number of engines and threads.
class HMACKeySetup : public RefCountedObject {
 public:
  // Zeroes the key block.
  ~HMACKeySetup() override;
  HMACKeySetup(const HMACKeySetup&) = delete;
  HMACKeySetup& operator=(const HMACKeySetup&) = delete;

  virtual int GetAlgorithm() const = 0;
  virtual int GetMode() const { return kHashModeKeyed; }
  // A new engine for one message into apEngine: 0, also when the engine's wrapper context could
  // not be made (the engine then answers -10); -2 when memory runs out.
  virtual StatusCode CreateEngine(TAutoPointer<HashEngine>& apEngine) const = 0;

 protected:
  // A key longer than the block is replaced by its digest, as RFC 2104 does before keying, so
  // the HMAC is that of the whole key.
  HMACKeySetup(StatusCode& status, CryptoLib* lib, int algorithm, const ByteArray& key);

  TRefPointer<CryptoLib> m_rpCryptoLib;
  uint8_t m_keyBlock[kHMACBlockSize] = {};
  uint32_t m_keyLength = 0;
};

class HMACMD5KeySetup : public HMACKeySetup {
 public:
  HMACMD5KeySetup(StatusCode& status, CryptoLib* lib, const ByteArray& key) : HMACKeySetup(status, lib, kHashMD5, key) {}
  int GetAlgorithm() const override { return kHashMD5; }
  StatusCode CreateEngine(TAutoPointer<HashEngine>& apEngine) const override;
};

class HMACSHA1KeySetup : public HMACKeySetup {
 public:
  HMACSHA1KeySetup(StatusCode& status, CryptoLib* lib, const ByteArray& key)
      : HMACKeySetup(status, lib, kHashSHA1, key) {}
  int GetAlgorithm() const override { return kHashSHA1; }
  StatusCode CreateEngine(TAutoPointer<HashEngine>& apEngine) const override;
};

}  // namespace mCrypto
