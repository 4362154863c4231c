#include "q2ike/credentialprocessor/publickeycrypto.h"

#include "mcrypto/cryptolib.h"
#include "mcrypto/ike/publickeyengine.h"

namespace credentialcrypto {

namespace {

mCrypto::CryptoLib* Library() { return mCrypto::CryptoLib::m_grpInstance.Get(); }

}  // namespace

StatusCode Hash(int algorithm, const ByteArray& data, uint8_t* digest, uint32_t& length) {
  length = 0;
  mCrypto::CryptoLib* lib = Library();
  if (lib == nullptr) return MERR_WRONG_STATE;
  MutableByteArray view(digest, 20);
  const StatusCode status = lib->Hash(algorithm, data, view);
  if (status < 0) return status;
  length = view.Size();
  return MSUCCESS;
}

StatusCode SignData(int keyAlgorithm, int hashAlgorithm, const ByteArray& privateKey, const ByteArray& data,
                    const ByteArray& signature, uint8_t flag) {
  mCrypto::CryptoLib* lib = Library();
  if (lib == nullptr) return MERR_WRONG_STATE;
  ByteArray out(signature);
  return lib->SignData(keyAlgorithm, hashAlgorithm, privateKey, data, out, flag, 0);
}

StatusCode VerifySignature(bool& matched, int keyAlgorithm, int hashAlgorithm, const ByteArray& publicKey,
                           const ByteArray& data, const ByteArray& signature, uint8_t flag) {
  mCrypto::CryptoLib* lib = Library();
  if (lib == nullptr) return MERR_WRONG_STATE;
  return lib->VerifySignature(matched, keyAlgorithm, hashAlgorithm, publicKey, data, signature, flag, 0);
}

StatusCode RunEngine(bool encrypt, int keyAlgorithm, const ByteArray&, const ByteArray&, DynamicByteArray&) {
  mCrypto::CryptoLib* lib = Library();
  if (lib == nullptr) return MERR_WRONG_STATE;
  // The library's factories create no public-key engine; their refusal is the answer.
  TAutoPointer<mCrypto::PublicKeyEngine> apEngine;
  return encrypt ? lib->CreatePublicPrivateKeyEncryptionEngine(apEngine, keyAlgorithm)
                 : lib->CreatePublicPrivateKeyDecryptionEngine(apEngine, keyAlgorithm);
}

}  // namespace credentialcrypto
