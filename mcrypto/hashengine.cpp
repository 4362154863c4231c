#include "mcrypto/hashengine.h"

#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/log.h"

namespace mCrypto {

CryptoWrapHash::CryptoWrapHash(const Kind& kind, CryptoLib* lib, int mode, const uint8_t* key, uint32_t keyLength)
    : m_kind(kind), m_rpCryptoLib(lib) {
  const bool keyed = mode == kHashModeKeyed;
  const CryptoWrapResult result =
      cryptowrap_hash_initialize(lib != nullptr ? lib->GetLibraryContext() : nullptr, keyed ? kind.keyedType : kind.plainType,
                                 keyed ? key : nullptr, keyed ? keyLength : 0, &m_pHashCtx);
  if (cryptowrap_is_error(result)) {
    LogError(GetGlobalLog(), 0, "mCrypto::%s::<ctor>: *ERROR* cryptowrap_hash_initialize() returned %d", kind.name,
             static_cast<int>(result));
    m_pHashCtx = nullptr;
    return;
  }
  m_bInitialized = true;
}

CryptoWrapHash::~CryptoWrapHash() {
  if (m_pHashCtx != nullptr) cryptowrap_hash_terminate(m_pHashCtx);
}

StatusCode CryptoWrapHash::Write(const ByteArray& bytes) {
  if (!m_bInitialized) {
    LogError(GetGlobalLog(), 0, "mCrypto::%s::Write: *ERROR* hash not initialized", m_kind.name);
    return MERR_WRONG_STATE;
  }
  const CryptoWrapResult result = cryptowrap_hash_process_block(m_pHashCtx, bytes.Data(), bytes.Size());
  if (cryptowrap_is_error(result)) {
    LogError(GetGlobalLog(), 0, "mCrypto::%s::Write: *ERROR* cryptowrap_hash_process_block() returned %d", m_kind.name,
             static_cast<int>(result));
    return MERR_FAILED;
  }
  return MSUCCESS;
}

StatusCode CryptoWrapHash::Complete(const ByteArray& destination) {
  if (!m_bInitialized) {
    LogError(GetGlobalLog(), 0, "mCrypto::%s::Complete: *ERROR* hash not initialized", m_kind.name);
    return MERR_WRONG_STATE;
  }
  // The wrapper writes the whole digest: a shorter destination would be overrun.
  if (destination.Size() < m_kind.digestSize) {
    LogError(GetGlobalLog(), 0, "mCrypto::%s::Complete: *ERROR* %u-byte buffer for a %u-byte hash", m_kind.name,
             static_cast<unsigned>(destination.Size()), static_cast<unsigned>(m_kind.digestSize));
    return MERR_BUFFER_TOO_SMALL;
  }
  unsigned int produced = 0;
  const CryptoWrapResult result = cryptowrap_hash_complete(m_pHashCtx, destination.Data(), &produced);
  if (cryptowrap_is_error(result)) {
    LogError(GetGlobalLog(), 0, "mCrypto::%s::Complete: *ERROR* cryptowrap_hash_complete() returned %d", m_kind.name,
             static_cast<int>(result));
    return MERR_FAILED;
  }
  if (produced != m_kind.digestSize)
    LogWarning(GetGlobalLog(), 0,
               "mCrypto::%s::Complete: *WARNING* cryptowrap_hash_complete() returned %u bytes for a %u-byte hash",
               m_kind.name, produced, static_cast<unsigned>(m_kind.digestSize));
  cryptowrap_hash_terminate(m_pHashCtx);
  m_pHashCtx = nullptr;
  m_bInitialized = false;
  return MSUCCESS;
}

namespace {

const CryptoWrapHash::Kind kMD5{"CryptoWrapMD5", CRYPTOWRAP_HASH_MD5, CRYPTOWRAP_HASH_HMAC_MD5, CryptoWrapMD5::kDigestSize};
const CryptoWrapHash::Kind kSHA1{"CryptoWrapSHA1", CRYPTOWRAP_HASH_SHA1, CRYPTOWRAP_HASH_HMAC_SHA1,
                                 CryptoWrapSHA1::kDigestSize};

}  // namespace

CryptoWrapMD5::CryptoWrapMD5(CryptoLib* lib, int mode, const uint8_t* key, uint32_t keyLength)
    : CryptoWrapHash(kMD5, lib, mode, key, keyLength) {}

CryptoWrapSHA1::CryptoWrapSHA1(CryptoLib* lib, int mode, const uint8_t* key, uint32_t keyLength)
    : CryptoWrapHash(kSHA1, lib, mode, key, keyLength) {}

HashEngine::HashEngine(CryptoLib* lib, uint32_t digestSize)
    : m_rpCryptoLib(lib), m_digest(m_digestBytes, digestSize < kMaxDigestSize ? digestSize : kMaxDigestSize) {}

}  // namespace mCrypto

uint32_t CopyByteArray(const ByteArray& destination, const ByteArray& source) {
  const uint32_t count = destination.Size() < source.Size() ? destination.Size() : source.Size();
  if (count > 0) std::memmove(destination.Data(), source.Data(), count);
  return count;
}
