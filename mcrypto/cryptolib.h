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
class HMACKeySetup;
class DiffieHellmanEngine;
class PublicKeyEngine;

// One entry of the IKE service's table of supported algorithms.
struct AlgorithmPair {
  std::uint32_t category;   // 0 cipher, 1 hash, 2 keyed-hash mode, 3 listed only
  std::uint32_t algorithm;  // the crypto library's number
  std::uint32_t reserved;   // always 0
};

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

  // --- The IKE service's further operations; defined in mcrypto/ike, which only kvike links. ---

  // The number of entries of the supported-algorithm table (8); with a table, fills its first
  // eight entries.
  std::uint32_t GetSupportedAlgorithms(AlgorithmPair* table) const;
  // Whether the table lists the cipher (category 0) or the hash (category 1).
  bool IsEncryptionAlgorithmSupported(std::uint32_t algorithm) const;
  bool IsHashAlgorithmSupported(std::uint32_t algorithm) const;

  // The key set-up of an HMAC (mode kHashModeKeyed) over MD5 or SHA-1, from which engines are
  // made. -12 for another mode (before the algorithm is looked at) or algorithm, -2 when memory
  // runs out. A key of any length is taken.
  StatusCode CreateKeyedHash(TRefPointer<HMACKeySetup>& rpKeySetup, int algorithm, int mode, const ByteArray& key);
  // The digest of the data: as many bytes as both the digest and the view hold are copied into
  // the view, whose length becomes that count.
  StatusCode Hash(int algorithm, const ByteArray& data, ByteArray& digest);
  // PBKDF2 with HMAC-SHA-256 (the slow, salted derivation of keys and verifiers from passwords):
  // fills the whole key view. -12 for an empty salt or key, or no iterations; -1 when the
  // derivation fails.
  StatusCode DeriveKeyPBKDF2SHA256(const ByteArray& password, const ByteArray& salt, uint32_t iterations,
                                   const ByteArray& key);
  // AES key wrap with padding (RFC 5649) under a 16-, 24- or 32-byte key. Wrapping needs room for
  // the data rounded up to 8 bytes plus 8; the view's length becomes the result's. Unwrapping
  // gives -13 when the integrity check fails (a wrong key or changed bytes), -4 when the view is
  // too small, -12 for a bad key length.
  StatusCode WrapKeyWithPadding(const ByteArray& kek, const ByteArray& data, ByteArray& wrapped);
  StatusCode UnwrapKeyWithPadding(const ByteArray& kek, const ByteArray& wrapped, ByteArray& data);
  // Equality of two views whose time does not depend on where they differ (lengths are public).
  static bool EqualInConstantTime(const ByteArray& a, const ByteArray& b);
  // A big number of the big-endian bytes.
  StatusCode CreateBigNumber(TRefPointer<BNBigNumber>& rpBigNumber, const ByteArray& bytes);
  // A Diffie-Hellman engine over the generator and the prime, without a key yet.
  StatusCode CreateDH(TRefPointer<DiffieHellmanEngine>& rpDH, const TRefPointer<BNBigNumber>& rpGenerator,
                      const TRefPointer<BNBigNumber>& rpPrime);

  // Public-key operations are not available in this system: every factory and both operations
  // give -9 and create or write nothing.
  StatusCode CreatePublicPrivateKeySignEngine(TAutoPointer<PublicKeyEngine>& apEngine, int algorithm);
  StatusCode CreatePublicPrivateKeyVerifyEngine(TAutoPointer<PublicKeyEngine>& apEngine, int algorithm);
  StatusCode CreatePublicPrivateKeyEncryptionEngine(TAutoPointer<PublicKeyEngine>& apEngine, int algorithm);
  StatusCode CreatePublicPrivateKeyDecryptionEngine(TAutoPointer<PublicKeyEngine>& apEngine, int algorithm);
  StatusCode SignData(int keyAlgorithm, int hashAlgorithm, const ByteArray& privateKey, const ByteArray& data,
                      ByteArray& signature, std::uint8_t flags, int reserved);
  StatusCode VerifySignature(bool& matched, int keyAlgorithm, int hashAlgorithm, const ByteArray& publicKey,
                             const ByteArray& data, const ByteArray& signature, std::uint8_t flags, int reserved);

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
