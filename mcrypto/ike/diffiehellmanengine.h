// The IKE service's Diffie-Hellman engine over the crypto wrapper's key exchange. Phase 1 makes
// the private value (kept inside the wrapper's context) and the public value sent to the peer;
// phase 2 turns the peer's public value into the shared key, as often as asked. An engine belongs
// to one thread at a time.
#pragma once

#include <cstdint>

#include "kvvcrypto/cryptowrap.h"
#include "mcrypto/bnbignumber.h"
#include "mcrypto/cryptolib.h"
#include "mlib/refcount.h"

namespace mCrypto {

class DiffieHellmanEngine : public RefCountedObject {
 public:
  ~DiffieHellmanEngine() override;
  DiffieHellmanEngine(const DiffieHellmanEngine&) = delete;
  DiffieHellmanEngine& operator=(const DiffieHellmanEngine&) = delete;

  // A new key pair with a private value of that many bytes, replacing an older one. -1 when the
  // wrapper fails.
  virtual StatusCode GeneratePublicPrivateKeyPair(uint32_t privateValueLength) = 0;
  // The public value; 0 before phase 1.
  virtual const BNBigNumber& GetPublicKey() const = 0;
  // The shared key of the peer's public value: -10 before phase 1, -1 when the wrapper refuses
  // (a peer value of 0, 1, p-1 or from p on) or fails.
  virtual StatusCode CalculateSharedKey(const TRefPointer<BNBigNumber>& rpPeerPublicValue) = 0;
  // The shared key; 0 before phase 2.
  virtual const BNBigNumber& GetSharedKey() const = 0;

 protected:
  DiffieHellmanEngine(CryptoLib* lib, BNBigNumber* generator, BNBigNumber* prime);

  TRefPointer<BNBigNumber> m_rpGenerator;
  TRefPointer<BNBigNumber> m_rpPrime;
  TRefPointer<CryptoLib> m_rpCryptoLib;
};

class BNDiffieHellmanEngine : public DiffieHellmanEngine {
 public:
  BNDiffieHellmanEngine(StatusCode& status, CryptoLib* lib, BNBigNumber* generator, BNBigNumber* prime);
  // Ends the wrapper context; both values zero their digits as they go.
  ~BNDiffieHellmanEngine() override;

  StatusCode GeneratePublicPrivateKeyPair(uint32_t privateValueLength) override;
  const BNBigNumber& GetPublicKey() const override { return m_publicValue; }
  StatusCode CalculateSharedKey(const TRefPointer<BNBigNumber>& rpPeerPublicValue) override;
  const BNBigNumber& GetSharedKey() const override { return m_sharedKey; }

 private:
  BNBigNumber m_publicValue;
  BNBigNumber m_sharedKey;
  CryptoWrap_KeyExchange_Ctx* m_pKeyExchangeCtx = nullptr;
};

}  // namespace mCrypto
