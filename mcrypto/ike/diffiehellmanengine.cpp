#include "mcrypto/ike/diffiehellmanengine.h"

#include "mlib/log.h"

namespace mCrypto {

namespace {

// The number's bytes right-aligned in a buffer of the given length (secret values: wiped).
StatusCode NumberBytes(const BNBigNumber& number, uint32_t length, DynamicByteArray& bytes) {
  StatusCode status = bytes.SetSizeExact(length, false);
  if (status < 0) return status;
  return number.GetBytes(bytes);
}

}  // namespace

DiffieHellmanEngine::DiffieHellmanEngine(CryptoLib* lib, BNBigNumber* generator, BNBigNumber* prime)
    : m_rpGenerator(generator), m_rpPrime(prime), m_rpCryptoLib(lib) {}

DiffieHellmanEngine::~DiffieHellmanEngine() = default;

BNDiffieHellmanEngine::BNDiffieHellmanEngine(StatusCode& status, CryptoLib* lib, BNBigNumber* generator,
                                             BNBigNumber* prime)
    : DiffieHellmanEngine(lib, generator, prime), m_publicValue(status, 0UL), m_sharedKey(status, 0UL) {}

BNDiffieHellmanEngine::~BNDiffieHellmanEngine() {
  if (m_pKeyExchangeCtx != nullptr) cryptowrap_key_exchange_terminate(m_pKeyExchangeCtx);
}

StatusCode BNDiffieHellmanEngine::GeneratePublicPrivateKeyPair(uint32_t privateValueLength) {
  if (m_pKeyExchangeCtx != nullptr) {
    cryptowrap_key_exchange_terminate(m_pKeyExchangeCtx);
    m_pKeyExchangeCtx = nullptr;
  }
  const uint32_t primeLength = m_rpPrime->GetLength();
  DynamicByteArray prime(false);
  DynamicByteArray generator(false);
  DynamicByteArray publicValue(false);
  StatusCode status = NumberBytes(*m_rpPrime, primeLength, prime);
  if (status >= 0) status = NumberBytes(*m_rpGenerator, m_rpGenerator->GetLength(), generator);
  if (status >= 0) status = publicValue.SetSizeExact(primeLength, false);
  if (status < 0) return status;
  unsigned int produced = publicValue.Size();
  const CryptoWrapResult result = cryptowrap_key_exchange_phase1(
      m_rpCryptoLib->GetLibraryContext(), prime.Data(), prime.Size(), generator.Data(), generator.Size(),
      privateValueLength, &m_pKeyExchangeCtx, publicValue.Data(), &produced);
  if (cryptowrap_is_error(result)) {
    LogError(GetGlobalLog(), 0,
             "mCrypto::BNDiffieHellmanEngine::GeneratePublicPrivateKeyPair: *ERROR* cryptowrap_key_exchange_phase1() "
             "returned %d",
             static_cast<int>(result));
    m_pKeyExchangeCtx = nullptr;
    return MERR_FAILED;
  }
  if (produced != primeLength)
    LogWarning(GetGlobalLog(), 0,
               "mCrypto::BNDiffieHellmanEngine::GeneratePublicPrivateKeyPair: *WARNING* expected public key of size %u "
               "bytes, but generated %u bytes",
               static_cast<unsigned>(primeLength), produced);
  m_publicValue.Clear();
  status = m_publicValue.AddAssign(publicValue);
  return status < 0 ? status : StatusCode(MSUCCESS);
}

StatusCode BNDiffieHellmanEngine::CalculateSharedKey(const TRefPointer<BNBigNumber>& rpPeerPublicValue) {
  if (m_pKeyExchangeCtx == nullptr) {
    LogError(GetGlobalLog(), 0,
             "mCrypto::BNDiffieHellmanEngine::CalculateSharedKey: *ERROR* phase 1 of key exchange not yet completed");
    return MERR_WRONG_STATE;
  }
  if (!rpPeerPublicValue) return MERR_INVALID_ARGUMENT;
  const uint32_t primeLength = m_rpPrime->GetLength();
  DynamicByteArray peer(false);
  DynamicByteArray shared(true);  // the shared secret
  StatusCode status = NumberBytes(*rpPeerPublicValue, rpPeerPublicValue->GetLength(), peer);
  if (status >= 0) status = shared.SetSizeExact(primeLength, false);
  if (status < 0) return status;
  unsigned int produced = shared.Size();
  // The wrapper refuses a peer value outside 1 < y < p-1 itself.
  const CryptoWrapResult result =
      cryptowrap_key_exchange_phase2(m_pKeyExchangeCtx, peer.Data(), peer.Size(), shared.Data(), &produced);
  if (cryptowrap_is_error(result)) {
    LogError(GetGlobalLog(), 0,
             "mCrypto::BNDiffieHellmanEngine::CalculateSharedKey: *ERROR* cryptowrap_key_exchange_phase2() returned %d",
             static_cast<int>(result));
    return MERR_FAILED;
  }
  if (produced != primeLength)
    LogWarning(GetGlobalLog(), 0,
               "mCrypto::BNDiffieHellmanEngine::CalculateSharedKey: *WARNING* expected shared key of size %u bytes, but "
               "generated %u bytes",
               static_cast<unsigned>(primeLength), produced);
  m_sharedKey.Clear();
  status = m_sharedKey.AddAssign(shared);
  return status < 0 ? status : StatusCode(MSUCCESS);
}

}  // namespace mCrypto
