// Published known answers for every cipher and hash type of the wrapper, and a self-test that
// runs them through the wrapper's interface. The self-check program and the tests share them.
#pragma once

#include "kvvcrypto/cryptowrap.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

namespace kvvcrypto_known_answers {

using Bytes = std::vector<unsigned char>;

// Hex text to bytes; "aa*80" repeats the byte pattern before the star (spaces are ignored).
Bytes FromHex(const std::string& hex);
std::string ToHex(const unsigned char* data, std::size_t size);

struct CipherVector {
  const char* name;
  CRYPTOWRAP_SYMM_CIPHER_TYPE type;
  const char* key;
  const char* iv;
  const char* plaintext;
  const char* ciphertext;
};

struct HashVector {
  const char* name;
  CRYPTOWRAP_HASH_TYPE type;
  const char* key;      // hex, empty for the unkeyed types
  const char* message;  // hex; may repeat, see FromHex
  const char* digest;
};

std::span<const CipherVector> CipherVectors();
std::span<const HashVector> HashVectors();

// Runs every vector once, whole (ciphers both ways); reports each result. True when all pass.
using Report = std::function<void(const std::string& name, bool passed)>;
bool RunKnownAnswers(CryptoWrap_Lib_Ctx* lib, const Report& report);

// One vector through the wrapper: the output of a whole run, or empty on any error.
Bytes Encipher(CryptoWrap_Lib_Ctx* lib, const CipherVector& v, int direction);
Bytes Digest(CryptoWrap_Lib_Ctx* lib, const HashVector& v);

}  // namespace kvvcrypto_known_answers
