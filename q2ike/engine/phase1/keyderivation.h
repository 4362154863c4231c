// Key derivation of IKEv1 (RFC 2409 sections 5, 5.3, 5.5 and Appendix B) over explicit inputs:
// SKEYID for the three families of authentication methods, SKEYID_d, SKEYID_a and SKEYID_e, the
// phase-1 cipher key with its expansion, the initial phase-1 IV, the per-side keys of revised RSA
// encryption, the Contivity form of the pre-shared key and the KEYMAT stream of phase 2.
//
// prf(K, data) is HMAC with the negotiated hash keyed with K. Derived keys leave these functions
// only inside keyed prf objects (HMAC key set-ups) and cipher keys; every intermediate buffer is
// wiped. The phase-1 session gathers the inputs, calls DerivePhase1Keys and installs the results
// in its crypto container.
#pragma once

#include <cstdint>

#include "mcrypto/cipherkey.h"
#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"
#include "mcrypto/ike/thmachashengine.h"
#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "mlib/stream.h"
#include "q2ike/util/identity.h"

class C_DiffieHellmanExchange;

// A keyed prf: the HMAC key set-up of the negotiated hash, from which one engine per computation
// is made.
using C_Prf = TRefPointer<mCrypto::HMACKeySetup>;

// The largest pre-shared key and nonce body the session keeps (its buffers' sizes).
inline constexpr std::uint32_t kMaxPreSharedKeyLength = 256;
inline constexpr std::uint32_t kMaxNonceLength = 256;
inline constexpr std::uint32_t kPhase1IVLength = 16;

// IKE encryption algorithm attribute values (RFC 2409 Appendix A).
inline constexpr std::uint32_t IKE_ENCR_DES_CBC = 1;
inline constexpr std::uint32_t IKE_ENCR_3DES_CBC = 5;
inline constexpr std::uint32_t IKE_ENCR_AES_CBC = 7;

// Everything phase 1 derives from. The views must stay valid during the call.
struct C_Phase1KeyInputs {
  mCrypto::CryptoLib* lib = nullptr;      // null: the process's instance
  std::uint32_t method = 0;               // the chosen authentication method (1, 3, 4, 5, 65001..65010)
  int hashAlgorithm = 0;                  // the crypto library's hash id: 3 MD5, 4 SHA-1
  std::uint32_t encryptionAlgorithm = 0;  // IKE attribute value: 1 DES, 5 3DES, 7 AES
  std::uint32_t keyLengthBits = 0;        // AES: 128, 192 or 256
  ConstByteArray initiatorPublicValue;    // g^xi
  ConstByteArray responderPublicValue;    // g^xr
  ConstByteArray sharedSecret;            // g^xy
  ConstByteArray ni;                      // Ni_b
  ConstByteArray nr;                      // Nr_b
  ConstByteArray initiatorCookie;         // CKY-I, 8 bytes
  ConstByteArray responderCookie;         // CKY-R, 8 bytes
  // The pre-shared-key class only.
  const ByteArray* preSharedKey = nullptr;  // null when the manager has none
  bool contivityInterop = false;            // ContivityInteropEnabled
  bool xauthEnabled = false;                // XAUTHEnabled (the Contivity form's four zero bytes)
  const C_Identity* ownIdentity = nullptr;  // our identity, a KEY_ID for the Contivity form
};

// What phase 1 derives, for the crypto container and the exchange.
struct C_Phase1Keys {
  C_Prf skeyid;
  C_Prf skeyidD;
  C_Prf skeyidA;
  TRefPointer<mCrypto::CipherKey> cipher;  // the phase-1 cipher, keyed with Ka
  std::uint8_t initialIV[kPhase1IVLength] = {};
};

// The crypto library's cipher id (1 DES, 2 3DES, 3 AES) of an IKE encryption algorithm; 0 for
// another.
int CipherIdOfEncryptionAlgorithm(std::uint32_t encryptionAlgorithm);
// The phase-1 cipher key length in bytes: DES 8, 3DES 24, AES the key length / 8. Another
// algorithm: "Unsupported Encryption Algorithm %d", -13.
StatusCode Phase1CipherKeyLength(std::uint32_t encryptionAlgorithm, std::uint32_t keyLengthBits,
                                 std::uint32_t& length);
// The digest length of the crypto library's hash id (16 or 20); 0 for another.
std::uint32_t HashLengthOf(int hashAlgorithm);

// A prf keyed with the key. -12 for a hash other than MD5 and SHA-1; -2 when memory runs out.
StatusCode CreatePrf(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& key, C_Prf& prf);
// prf(K, piece 1 | piece 2 | ...) into out (resized to the hash length; give out a wiping array).
StatusCode ComputePrf(const mCrypto::HMACKeySetup& prf, const ConstByteArray* pieces, std::uint32_t count,
                      DynamicByteArray& out);

// g^xy from the exchange (ComputeSharedSecret; its failure is returned), then the derivation
// below with g^xi, g^xr and g^xy taken from the exchange by its initiator flag.
StatusCode DerivePhase1Keys(C_DiffieHellmanExchange& dh, const C_Phase1KeyInputs& inputs, C_Phase1Keys& keys);
// SKEYID by the method's class, then
//   SKEYID_d = prf(SKEYID, g^xy | CKY-I | CKY-R | 0)
//   SKEYID_a = prf(SKEYID, SKEYID_d | g^xy | CKY-I | CKY-R | 1)
//   SKEYID_e = prf(SKEYID, SKEYID_a | g^xy | CKY-I | CKY-R | 2)
//   Ka = ExpandKeyMaterial(SKEYID_e, cipher key length), IV = HASH(g^xi | g^xr) cut to 16 bytes.
// An unknown method: "Invalid E_ISAKMPAuthenticationMethod %d", -10. The keys are written only
// when everything succeeded; the first failure is returned.
StatusCode DerivePhase1Keys(const C_Phase1KeyInputs& inputs, C_Phase1Keys& keys);

// SKEYID = prf(K, Ni_b | Nr_b), K the pre-shared key or its Contivity form. No key: "No Shared
// Secret provied", -10; a key longer than kMaxPreSharedKeyLength: -4; the Contivity form with an
// own identity that is not a KEY_ID: -12.
StatusCode ComputeSKEYIDPreSharedKey(const C_Phase1KeyInputs& inputs, C_Prf& skeyid);
// SKEYID = prf(Ni_b | Nr_b, g^xy).
StatusCode ComputeSKEYIDSignature(const C_Phase1KeyInputs& inputs, C_Prf& skeyid);
// SKEYID = prf(HASH(Ni_b | Nr_b), CKY-I | CKY-R).
StatusCode ComputeSKEYIDPublicKeyEncryption(const C_Phase1KeyInputs& inputs, C_Prf& skeyid);

// The first length bytes of K when it is long enough, else of K1 | K2 | ... with
// K1 = prf(K, 0) and K(i+1) = prf(K, K(i)). out is resized to the length (give it a wiping array).
StatusCode ExpandKeyMaterial(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& key, std::uint32_t length,
                             DynamicByteArray& out);
// Ka = ExpandKeyMaterial(SKEYID_e, length), then the cipher of the cipher id keyed with Ka.
StatusCode SetPhase1CipherKey(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& skeyidE, int cipherId,
                              std::uint32_t length, TRefPointer<mCrypto::CipherKey>& cipher);
// HASH(g^xi | g^xr) with the negotiated hash, its first 16 bytes.
StatusCode ComputeInitialIV(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& gxi, const ByteArray& gxr,
                            std::uint8_t (&iv)[kPhase1IVLength]);

// Revised RSA encryption: Ne = prf(nonce, cookie) (Ni_b with CKY-I for the initiator's key, Nr_b
// with CKY-R for the responder's), Ke = ExpandKeyMaterial(Ne, key length), the cipher keyed with Ke.
StatusCode DeriveRevisedKey(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& nonce,
                            const ByteArray& cookie, int cipherId, std::uint32_t keyLength,
                            TRefPointer<mCrypto::CipherKey>& cipher);

// The Contivity form of a KEY_ID identity: the digest of the hash engine over the identity's value
// in ASCII lower case, then four zero bytes when appendZeros is set. The engine must be fresh; it
// is completed. Another identity type: "ConvertKEYIDIdentityContivity: cannot convert
// E_IdentityType %d", -12.
StatusCode ConvertKEYIDIdentityContivity(DynamicByteArray& result, const C_Identity& identity,
                                         mCrypto::HashEngine& hash, bool appendZeros);
// A new KEY_ID identity whose value is the SHA-1 Contivity form of the identity, with its protocol
// and port (our ID payload and HASH_I under Contivity interoperation).
StatusCode BuildContivityKeyID(mCrypto::CryptoLib& lib, TRefPointer<C_Identity>& result, const C_Identity& identity,
                               bool appendZeros);
// The pre-shared key of Contivity interoperation: HMAC-SHA1(SHA-1(pre-shared key), lower-case
// KEY_ID value of our identity), then four zero bytes when XAUTH is enabled (20 or 24 bytes).
StatusCode ContivityPreSharedKey(mCrypto::CryptoLib& lib, const ByteArray& preSharedKey, const C_Identity& ownIdentity,
                                 bool xauthEnabled, DynamicByteArray& key);

// KEYMAT of one phase-2 SA direction (RFC 2409 section 5.5): an endless stream of
//   K1 = prf(SKEYID_d, [g(qm)^xy |] protocol | SPI | Ni_b | Nr_b)
//   K(n+1) = prf(SKEYID_d, K(n) | [g(qm)^xy |] protocol | SPI | Ni_b | Nr_b)
// g(qm)^xy is left out when empty (no PFS). Read the encryption key first, then the
// authentication key.
class C_KeyMaterialStream : public InputStream {
 public:
  // Computes K1. The status is -12 without a prf or with a SPI not of 4 bytes, or the failure of
  // a copy or of the prf.
  C_KeyMaterialStream(StatusCode& status, const C_Prf& skeyidD, const ByteArray& spi, std::uint8_t protocol,
                      const ByteArray& ni, const ByteArray& nr, const ByteArray& gqmxy);
  ~C_KeyMaterialStream() override = default;

  // Fills the whole view (the stream never ends); -10 after a failed construction.
  StatusCode Read(const ByteArray& view, std::uint32_t& count) override;
  StatusCode ReadByte(std::uint8_t& value) override;

 private:
  StatusCode NextBlock();

  C_Prf m_prf;
  std::uint32_t m_hashLength = 0;
  DynamicByteArray m_gqmxy{true};
  std::uint8_t m_protocol = 0;
  std::uint8_t m_spi[4] = {};
  DynamicByteArray m_ni{true};
  DynamicByteArray m_nr{true};
  DynamicByteArray m_block{true};  // K(n)
  std::uint32_t m_position = 0;
  bool m_ready = false;
};
