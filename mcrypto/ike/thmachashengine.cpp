#include "mcrypto/ike/thmachashengine.h"

#include <new>

#include "mlib/log.h"

namespace mCrypto {

namespace {

constexpr std::uint32_t kEngineAllocationMessage = 63297313;

template <class TEngine>
StatusCode MakeEngine(TAutoPointer<HashEngine>& apEngine, CryptoLib* lib, const uint8_t* key, uint32_t keyLength) {
  auto* engine = new (std::nothrow) TEngine(lib, key, keyLength);
  apEngine = engine;
  if (engine == nullptr) {
    LogError(GetGlobalLog(), kEngineAllocationMessage, "Allocation Failed for %s in file %s line %d", "apEngine",
             "mcrypto/ike/thmachashengine.cpp", __LINE__);
    return MERR_NO_MEMORY;
  }
  return MSUCCESS;
}

}  // namespace

HMACKeySetup::HMACKeySetup(StatusCode& status, CryptoLib* lib, int algorithm, const ByteArray& key)
    : m_rpCryptoLib(lib) {
  if (status < 0) return;
  if (key.Size() <= kHMACBlockSize) {
    if (key.Size() > 0) std::memcpy(m_keyBlock, key.Data(), key.Size());
    m_keyLength = key.Size();
    return;
  }
  // HMAC(K, m) = HMAC(H(K), m) for a key longer than the block (RFC 2104, section 2).
  MutableByteArray digest(m_keyBlock, kHMACBlockSize);
  status = lib->Hash(algorithm, key, digest);
  if (status >= 0) m_keyLength = digest.Size();
}

HMACKeySetup::~HMACKeySetup() { SecureZero(m_keyBlock, sizeof m_keyBlock); }

StatusCode HMACMD5KeySetup::CreateEngine(TAutoPointer<HashEngine>& apEngine) const {
  return MakeEngine<HMACMD5HashEngine>(apEngine, m_rpCryptoLib, m_keyBlock, m_keyLength);
}

StatusCode HMACSHA1KeySetup::CreateEngine(TAutoPointer<HashEngine>& apEngine) const {
  return MakeEngine<HMACSHA1HashEngine>(apEngine, m_rpCryptoLib, m_keyBlock, m_keyLength);
}

}  // namespace mCrypto
