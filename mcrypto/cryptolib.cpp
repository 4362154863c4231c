#include "mcrypto/cryptolib.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "mcrypto/cipherkey.h"
#include "mcrypto/hashengine.h"
#include "mcrypto/oakleygroups.h"
#include "mlib/clock.h"
#include "mlib/log.h"

namespace mCrypto {

namespace {

constexpr const char* kSourceFile = "mcrypto/cryptolib.cpp";
constexpr std::uint32_t kUnsupportedCipherMessage = 6783930;
constexpr std::uint32_t kUnsupportedHashMessage = 79238838;
constexpr std::uint32_t kEngineAllocationMessage = 63297313;
constexpr std::uint32_t kInvalidGroupMessage = 72381868;

// One group constant; a number that cannot be allocated sets the status to -2.
template <class TValue>
void MakeNumber(StatusCode& status, TRefPointer<BNBigNumber>& rpNumber, const TValue& value, const char* name) {
  auto* number = new (std::nothrow) BNBigNumber(status, value);
  if (number == nullptr) {
    LogAllocationFailure(name, kSourceFile, __LINE__);
    if (status >= 0) status = MERR_NO_MEMORY;
    return;
  }
  rpNumber = number;
}

// A value in the processor's own byte order.
template <class TValue>
StatusCode WriteNative(HashEngine& engine, TValue value) {
  return engine.Write(ConstByteArray(&value, sizeof value));
}

}  // namespace

TRefPointer<CryptoLib> CryptoLib::m_grpInstance;

CryptoLib::CryptoLib(StatusCode& status) {
  MakeNumber(status, m_rpGroup1Prime, ConstByteArray(kOakleyGroup1Prime, kOakleyGroup1PrimeLength), "m_rpGroup1Prime");
  MakeNumber(status, m_rpGroup2Prime, ConstByteArray(kOakleyGroup2Prime, kOakleyGroup2PrimeLength), "m_rpGroup2Prime");
  MakeNumber(status, m_rpGroup5Prime, ConstByteArray(kOakleyGroup5Prime, kOakleyGroup5PrimeLength), "m_rpGroup5Prime");
  MakeNumber(status, m_rpGenerator, kOakleyGenerator, "m_rpGenerator");
}

CryptoLib::~CryptoLib() {
  // An instance replaced by a second Initialize goes with the last object that used it; its
  // context must not outlive it.
  if (m_pLibCtx != nullptr) cryptowrap_lib_free(m_pLibCtx);
}

StatusCode CryptoLib::Initialize() {
  StatusCode status = MSUCCESS;
  CryptoLib* instance = new (std::nothrow) CryptoLib(status);
  m_grpInstance = instance;
  if (instance == nullptr) {
    LogAllocationFailure("m_grpInstance", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) {
    m_grpInstance.Reset();
    return status;
  }
  const CryptoWrapResult result = cryptowrap_lib_initialize(&instance->m_pLibCtx);
  if (cryptowrap_is_error(result)) {
    LogError(GetGlobalLog(), 0, "mCrypto::CryptoLib::Initialize: *ERROR* cryptowrap_lib_initialize() returned %d",
             static_cast<int>(result));
    instance->m_pLibCtx = nullptr;
    return MERR_CREATE_FAILED;
  }
  // Keys and private values come from this generator: a program whose generator cannot be seeded
  // must not go on as if it could.
  if (instance->SeedRandomNumberGenerator() < 0) return MERR_CREATE_FAILED;
  return MSUCCESS;
}

void CryptoLib::Terminate() {
  if (!m_grpInstance) return;
  if (m_grpInstance->m_pLibCtx != nullptr) {
    cryptowrap_lib_free(m_grpInstance->m_pLibCtx);
    m_grpInstance->m_pLibCtx = nullptr;
  }
  m_grpInstance.Reset();
}

StatusCode CryptoLib::SeedRandomNumberGenerator() {
  // The wrapper's generator draws its entropy from the operating system's generator, and seeding
  // makes it reseed from there. What is mixed in on top are values that differ between runs and
  // calls: the clocks and where this process's stack, data and heap lie. Nothing uninitialised is
  // read and nothing waits for the clock.
  TAutoPointer<HashEngine> apHash;
  StatusCode status = CreateHash(apHash, kHashSHA1);
  if (status < 0) return status;

  const std::uint64_t counter = GetMillisecondCounter();
  const std::int64_t now = GetUnixTime();
  const std::uint8_t stackMark = 0;
  auto* heapBlock = new (std::nothrow) std::uint8_t[64];
  const auto heapAddress = reinterpret_cast<std::uintptr_t>(heapBlock);
  delete[] heapBlock;

  if ((status = WriteNative(*apHash, counter)) < 0 ||
      (status = apHash->WriteU64BE(static_cast<std::uint64_t>(now))) < 0 ||
      (status = WriteNative(*apHash, reinterpret_cast<std::uintptr_t>(&stackMark))) < 0 ||
      (status = WriteNative(*apHash, reinterpret_cast<std::uintptr_t>(kOakleyGroup1Prime))) < 0 ||
      (status = WriteNative(*apHash, heapAddress)) < 0 || (status = apHash->Complete()) < 0)
    return status;

  const ByteArray& seed = apHash->GetDigest();
  const CryptoWrapResult result = cryptowrap_random_seed(m_pLibCtx, seed.Data(), seed.Size());
  if (cryptowrap_is_error(result)) {
    LogWarning(GetGlobalLog(), 0,
               "mCrypto::CryptoLib::SeedRandomNumberGenerator: *WARNING* cryptowrap_random_seed() returned %d",
               static_cast<int>(result));
    return MERR_FAILED;
  }
  return MSUCCESS;
}

StatusCode CryptoLib::GetRandomBytes(const ByteArray& bytes) {
  const CryptoWrapResult result = cryptowrap_random_generate(m_pLibCtx, bytes.Data(), bytes.Size());
  if (cryptowrap_is_error(result)) {
    LogWarning(GetGlobalLog(), 0, "mCrypto::CryptoLib::GetRandomBytes: *WARNING* cryptowrap_random_generate() returned %d",
               static_cast<int>(result));
    return MERR_FAILED;
  }
  return MSUCCESS;
}

StatusCode CryptoLib::CreateCipherKey(TRefPointer<CipherKey>& rpKey, int algorithm, const ByteArray& key) {
  StatusCode status = MSUCCESS;
  CipherKey* created = nullptr;
  switch (algorithm) {
    case kCipherDES: created = new (std::nothrow) DESCipherKey(status, this, key); break;
    case kCipher3DES: created = new (std::nothrow) DES3CipherKey(status, this, key); break;
    case kCipherAES: created = new (std::nothrow) AESCipherKey(status, this, key); break;
    default:
      LogError(GetGlobalLog(), kUnsupportedCipherMessage, "MCrypto does not support Encryption algorithm %d", algorithm);
      return MERR_INVALID_ARGUMENT;
  }
  rpKey = created;
  if (created == nullptr) {
    LogAllocationFailure("rpKey", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  if (status < 0) {
    rpKey.Reset();
    return status;
  }
  return MSUCCESS;
}

StatusCode CryptoLib::CreateHash(TAutoPointer<HashEngine>& apHash, int algorithm) {
  HashEngine* created = nullptr;
  switch (algorithm) {
    case kHashMD5: created = new (std::nothrow) MD5HashEngine(this); break;
    case kHashSHA1: created = new (std::nothrow) SHA1HashEngine(this); break;
    default:
      LogError(GetGlobalLog(), kUnsupportedHashMessage, "MCrypto does not support HASH algorithm %d", algorithm);
      return MERR_INVALID_ARGUMENT;
  }
  apHash = created;
  if (created == nullptr) {
    LogError(GetGlobalLog(), kEngineAllocationMessage, "Allocation Failed for %s in file %s line %d", "apHash",
             kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  return MSUCCESS;
}

StatusCode CryptoLib::GetDHPrime(TRefPointer<BNBigNumber>& rpPrime, int group) const {
  switch (group) {
    case 1: rpPrime = m_rpGroup1Prime; break;
    case 2: rpPrime = m_rpGroup2Prime; break;
    case 5: rpPrime = m_rpGroup5Prime; break;
    default:
      LogError(GetGlobalLog(), kInvalidGroupMessage, "Invalid group number: %d.", group);
      return MERR_INVALID_ARGUMENT;
  }
  return MSUCCESS;
}

StatusCode CryptoLib::GetDHGenerator(TRefPointer<BNBigNumber>& rpGenerator) const {
  rpGenerator = m_rpGenerator;
  return MSUCCESS;
}

}  // namespace mCrypto
