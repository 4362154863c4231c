// The crypto library calls of the credential processor: one-shot digests, and the public-key
// operations, whose engines the crypto library does not provide (every one answers -9).
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"

namespace credentialcrypto {

// The digest of the data with a crypto-library hash algorithm into digest (at least 20 bytes);
// length is its size. -12 for an algorithm it does not compute (MD2 among them).
StatusCode Hash(int algorithm, const ByteArray& data, uint8_t* digest, uint32_t& length);

// Signs or verifies with the key algorithm and crypto-library hash; -9.
StatusCode SignData(int keyAlgorithm, int hashAlgorithm, const ByteArray& privateKey, const ByteArray& data,
                    const ByteArray& signature, uint8_t flag);
StatusCode VerifySignature(bool& matched, int keyAlgorithm, int hashAlgorithm, const ByteArray& publicKey,
                           const ByteArray& data, const ByteArray& signature, uint8_t flag);
// Runs an encryption or decryption engine of the key algorithm over the input; -9.
StatusCode RunEngine(bool encrypt, int keyAlgorithm, const ByteArray& key, const ByteArray& input,
                     DynamicByteArray& output);

}  // namespace credentialcrypto
