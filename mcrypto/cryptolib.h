// The process-wide crypto object of the base library: it owns the module's crypto wrapper
// context, seeds and serves the wrapper's random generator, holds the Diffie-Hellman group
// constants and makes the cipher keys and hash engines. Every object it makes holds a reference
// to it.
#pragma once

#include <cstdint>

#include "kvvcrypto/cryptowrap.h"
#include "mcrypto/bnbignumber.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"

namespace mCrypto {

class CipherKey;
class HashEngine;

// The crypto library's own algorithm numbers (not the wrapper's type numbers).
inline constexpr int kCipherDES = 1;   // DES-CBC, 8-byte key
inline constexpr int kCipher3DES = 2;  // 3DES-EDE-CBC, 24-byte key
inline constexpr int kCipherAES = 3;   // AES-CBC, 16-, 24- or 32-byte key
inline constexpr int kHashMD5 = 3;     // 16-byte digest
inline constexpr int kHashSHA1 = 4;    // 20-byte digest

class CryptoLib : public RefCountedObject {
 public:
  // Makes the group constants; a constant that cannot be made sets the status negative.
  explicit CryptoLib(StatusCode& status);
  ~CryptoLib() override;
  CryptoLib(const CryptoLib&) = delete;
  CryptoLib& operator=(const CryptoLib&) = delete;

  // Makes the instance (replacing an older one), opens the wrapper context and seeds the random
  // generator. 0; -2 when memory runs out; -3 when the wrapper cannot be opened or its generator
  // cannot be seeded (the instance then stays, for Terminate).
  static StatusCode Initialize();
  // Frees the wrapper context and releases the instance; nothing without one.
  static void Terminate();

  // Mixes fresh process-local values into the wrapper's generator, which reseeds from the
  // operating system's generator as it takes them. A failure is returned.
  StatusCode SeedRandomNumberGenerator();
  // Fills the whole view with random bytes; -1 when the generator fails.
  [[nodiscard]] StatusCode GetRandomBytes(const ByteArray& bytes);

  // A CBC cipher key of the algorithm: -12 for an unsupported algorithm (rpKey untouched) or a
  // rejected key (rpKey empty), -2 when memory runs out.
  StatusCode CreateCipherKey(TRefPointer<CipherKey>& rpKey, int algorithm, const ByteArray& key);
  // A plain digest engine: -12 for an unsupported algorithm (apHash untouched), -2 when memory
  // runs out (apHash empty).
  StatusCode CreateHash(TAutoPointer<HashEngine>& apHash, int algorithm);

  // The prime of Oakley group 1, 2 or 5 with a new reference; -12 for another group (rpPrime
  // untouched). The generator is 2 for all three.
  StatusCode GetDHPrime(TRefPointer<BNBigNumber>& rpPrime, int group) const;
  StatusCode GetDHGenerator(TRefPointer<BNBigNumber>& rpGenerator) const;

  // The wrapper context the objects of this instance work in; null before Initialize has opened
  // it and after Terminate.
  CryptoWrap_Lib_Ctx* GetLibraryContext() const { return m_pLibCtx; }

  // The module's instance; empty before Initialize and after Terminate.
  static TRefPointer<CryptoLib> m_grpInstance;

 private:
  CryptoWrap_Lib_Ctx* m_pLibCtx = nullptr;
  TRefPointer<BNBigNumber> m_rpGroup1Prime;
  TRefPointer<BNBigNumber> m_rpGroup2Prime;
  TRefPointer<BNBigNumber> m_rpGroup5Prime;
  TRefPointer<BNBigNumber> m_rpGenerator;
};

}  // namespace mCrypto
