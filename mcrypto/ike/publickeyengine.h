// Public-key engines (signatures, RSA encryption) do not exist in this system: the crypto
// library's factories of them only fail with -9. The type is what those factories would fill.
#pragma once

namespace mCrypto {

class PublicKeyEngine {
 public:
  virtual ~PublicKeyEngine() = default;
};

}  // namespace mCrypto
