#include "q2ike/credentialprocessor/publickeycrypto.h"

#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"

namespace credentialcrypto {

StatusCode Hash(int algorithm, const ByteArray& data, uint8_t* digest, uint32_t& length) {
  length = 0;
  mCrypto::CryptoLib* lib = mCrypto::CryptoLib::m_grpInstance.Get();
  if (lib == nullptr) return MERR_WRONG_STATE;
  TAutoPointer<mCrypto::HashEngine> apHash;
  StatusCode status = lib->CreateHash(apHash, algorithm);
  if (status < 0) return status;
  status = apHash->Write(data);
  if (status >= 0) status = apHash->Complete();
  if (status < 0) return status;
  const ByteArray& result = apHash->GetDigest();
  if (result.Size() > 20) return MERR_BUFFER_TOO_SMALL;
  std::memcpy(digest, result.Data(), result.Size());
  length = result.Size();
  return MSUCCESS;
}

// The crypto library has no public-key engine: its factories create none.
StatusCode SignData(int, int, const ByteArray&, const ByteArray&, const ByteArray&, uint8_t) { return MERR_UNSUPPORTED; }

StatusCode VerifySignature(bool&, int, int, const ByteArray&, const ByteArray&, const ByteArray&, uint8_t) {
  return MERR_UNSUPPORTED;
}

StatusCode RunEngine(bool, int, const ByteArray&, const ByteArray&, DynamicByteArray&) { return MERR_UNSUPPORTED; }

}  // namespace credentialcrypto
