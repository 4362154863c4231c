// The crypto library's operations that only the IKE service uses: the supported-algorithm table,
// keyed hashes, one-shot digests, big numbers, Diffie-Hellman engines and the public-key
// factories, which are not implemented.
#include <new>

#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"
#include "mcrypto/ike/diffiehellmanengine.h"
#include "mcrypto/ike/publickeyengine.h"
#include "mcrypto/ike/thmachashengine.h"
#include "mlib/log.h"

namespace mCrypto {

namespace {

constexpr const char* kSourceFile = "mcrypto/ike/cryptolib_ike.cpp";
constexpr std::uint32_t kUnsupportedModeMessage = 64238127;
constexpr std::uint32_t kUnsupportedHashMessage = 79238838;
constexpr std::uint32_t kMaxTableEntries = 100;

constexpr AlgorithmPair kSupportedAlgorithms[] = {
    {0, kCipherDES, 0}, {0, kCipher3DES, 0}, {0, kCipherAES, 0}, {1, kHashMD5, 0},
    {1, kHashSHA1, 0},  {2, 1, 0},           {3, 1, 0},          {3, 2, 0},
};
constexpr std::uint32_t kSupportedCount = sizeof kSupportedAlgorithms / sizeof kSupportedAlgorithms[0];

bool IsListed(const CryptoLib& lib, std::uint32_t category, std::uint32_t algorithm) {
  const std::uint32_t count = lib.GetSupportedAlgorithms(nullptr);
  if (count > kMaxTableEntries) return false;
  AlgorithmPair table[kMaxTableEntries];
  lib.GetSupportedAlgorithms(table);
  for (std::uint32_t i = 0; i < count; ++i)
    if (table[i].category == category && table[i].algorithm == algorithm) return true;
  return false;
}

StatusCode NotImplemented(const char* operation) {
  LogError(GetGlobalLog(), 0, "mCrypto::CryptoLib::%s: *ERROR* not implemented", operation);
  return MERR_UNSUPPORTED;
}

}  // namespace

std::uint32_t CryptoLib::GetSupportedAlgorithms(AlgorithmPair* table) const {
  if (table != nullptr)
    for (std::uint32_t i = 0; i < kSupportedCount; ++i) table[i] = kSupportedAlgorithms[i];
  return kSupportedCount;
}

bool CryptoLib::IsEncryptionAlgorithmSupported(std::uint32_t algorithm) const { return IsListed(*this, 0, algorithm); }

bool CryptoLib::IsHashAlgorithmSupported(std::uint32_t algorithm) const { return IsListed(*this, 1, algorithm); }

StatusCode CryptoLib::CreateKeyedHash(TRefPointer<HMACKeySetup>& rpKeySetup, int algorithm, int mode,
                                      const ByteArray& key) {
  if (mode != kHashModeKeyed) {
    LogError(GetGlobalLog(), kUnsupportedModeMessage, "MCrypto does not support HASH Mode %d", mode);
    return MERR_INVALID_ARGUMENT;
  }
  StatusCode status = MSUCCESS;
  HMACKeySetup* setup = nullptr;
  switch (algorithm) {
    case kHashMD5: setup = new (std::nothrow) HMACMD5KeySetup(status, this, key); break;
    case kHashSHA1: setup = new (std::nothrow) HMACSHA1KeySetup(status, this, key); break;
    default:
      LogError(GetGlobalLog(), kUnsupportedHashMessage, "MCrypto does not support HASH algorithm %d", algorithm);
      return MERR_INVALID_ARGUMENT;
  }
  rpKeySetup = setup;
  if (setup == nullptr) {
    LogAllocationFailure("rpKeySetup", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) {
    rpKeySetup.Reset();
    return status;
  }
  return MSUCCESS;
}

StatusCode CryptoLib::Hash(int algorithm, const ByteArray& data, ByteArray& digest) {
  TAutoPointer<HashEngine> apHash;
  StatusCode status = CreateHash(apHash, algorithm);
  if (status < 0) return status;
  if ((status = apHash->Write(data)) < 0 || (status = apHash->Complete()) < 0) return status;
  digest.Truncate(CopyByteArray(digest, apHash->GetDigest()));
  return MSUCCESS;
}

StatusCode CryptoLib::CreateBigNumber(TRefPointer<BNBigNumber>& rpBigNumber, const ByteArray& bytes) {
  StatusCode status = MSUCCESS;
  auto* number = new (std::nothrow) BNBigNumber(status, bytes);
  rpBigNumber = number;
  if (number == nullptr) {
    LogAllocationFailure("rpBigNumber", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) {
    rpBigNumber.Reset();
    return status;
  }
  return MSUCCESS;
}

StatusCode CryptoLib::CreateDH(TRefPointer<DiffieHellmanEngine>& rpDH, const TRefPointer<BNBigNumber>& rpGenerator,
                               const TRefPointer<BNBigNumber>& rpPrime) {
  if (!rpGenerator || !rpPrime) return MERR_INVALID_ARGUMENT;
  StatusCode status = MSUCCESS;
  auto* engine = new (std::nothrow) BNDiffieHellmanEngine(status, this, rpGenerator, rpPrime);
  rpDH = engine;
  if (engine == nullptr) {
    LogAllocationFailure("rpDH", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) {
    rpDH.Reset();
    return status;
  }
  return MSUCCESS;
}

StatusCode CryptoLib::CreatePublicPrivateKeySignEngine(TAutoPointer<PublicKeyEngine>& /*apEngine*/, int /*algorithm*/) {
  return NotImplemented("CreatePublicPrivateKeySignEngine");
}

StatusCode CryptoLib::CreatePublicPrivateKeyVerifyEngine(TAutoPointer<PublicKeyEngine>& /*apEngine*/,
                                                         int /*algorithm*/) {
  return NotImplemented("CreatePublicPrivateKeyVerifyEngine");
}

StatusCode CryptoLib::CreatePublicPrivateKeyEncryptionEngine(TAutoPointer<PublicKeyEngine>& /*apEngine*/,
                                                             int /*algorithm*/) {
  return NotImplemented("CreatePublicPrivateKeyEncryptionEngine");
}

StatusCode CryptoLib::CreatePublicPrivateKeyDecryptionEngine(TAutoPointer<PublicKeyEngine>& /*apEngine*/,
                                                             int /*algorithm*/) {
  return NotImplemented("CreatePublicPrivateKeyDecryptionEngine");
}

StatusCode CryptoLib::SignData(int keyAlgorithm, int /*hashAlgorithm*/, const ByteArray& /*privateKey*/,
                               const ByteArray& /*data*/, ByteArray& /*signature*/, std::uint8_t /*flags*/,
                               int /*reserved*/) {
  TAutoPointer<PublicKeyEngine> apEngine;
  return CreatePublicPrivateKeySignEngine(apEngine, keyAlgorithm);
}

StatusCode CryptoLib::VerifySignature(bool& /*matched*/, int keyAlgorithm, int /*hashAlgorithm*/,
                                      const ByteArray& /*publicKey*/, const ByteArray& /*data*/,
                                      const ByteArray& /*signature*/, std::uint8_t /*flags*/, int /*reserved*/) {
  TAutoPointer<PublicKeyEngine> apEngine;
  return CreatePublicPrivateKeyVerifyEngine(apEngine, keyAlgorithm);
}

}  // namespace mCrypto
