/*
 * Turns the results of an IKE phase-1 exchange (nonces, cookies, Diffie-Hellman values and
 * possibly a pre-shared key) into SKEYID, the prfs keyed with SKEYID_d and SKEYID_a, the phase-1
 * cipher key and the first IV. DerivePhase1Keys selects the SKEYID formula by authentication
 * method and then runs a fixed chain in which each derived key is input to the next, so the steps
 * cannot be reordered. Secrets that are used again are handed on as prfs already keyed with them,
 * and ComputePrf opens a new engine on such a prf for each computation. C_KeyMaterialStream later
 * draws phase-2 key bytes from SKEYID_d; it alone keeps state between calls.
 */
#include "q2ike/engine/phase1/keyderivation.h"

#include <cstring>
#include <new>

#include "mlib/bytearraystream.h"
#include "mlib/log.h"
#include "q2ike/engine/phase1/diffiehellmanexchange.h"

namespace {

// The method classes of the phase-1 authentication methods (XAUTH and hybrid forms included).
enum class E_MethodClass { PreSharedKey, Signature, PublicKeyEncryption, Unknown };

// Groups the methods by the SKEYID formula they need. A value in none of the lists, 2 for example,
// gives Unknown, which DerivePhase1Keys logs and refuses.
E_MethodClass ClassOfMethod(std::uint32_t method) {
  switch (method) {
    case 1: case 65001: case 65002: return E_MethodClass::PreSharedKey;
    case 3: case 65005: case 65006: return E_MethodClass::Signature;
    case 4: case 5: case 65007: case 65008: case 65009: case 65010: return E_MethodClass::PublicKeyEncryption;
    default: return E_MethodClass::Unknown;
  }
}

// A library given in the inputs wins over the global instance. The result can still be null, so
// callers test it before they dereference it.
mCrypto::CryptoLib* LibraryOf(const C_Phase1KeyInputs& inputs) {
  return inputs.lib != nullptr ? inputs.lib : mCrypto::CryptoLib::m_grpInstance.Get();
}

// prf(K, pieces) straight into a new prf keyed with the result.
StatusCode PrfToPrf(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& key, const ConstByteArray* pieces,
                    std::uint32_t count, C_Prf& result) {
  // The raw prf output stays in the local value; the caller receives only a prf keyed with it.
  // Because result is passed on in the last step alone, an earlier failure leaves it as it was.
  C_Prf keyed;
  StatusCode status = CreatePrf(lib, hashAlgorithm, key, keyed);
  if (status < 0) return status;
  DynamicByteArray value(true);
  if ((status = ComputePrf(*keyed, pieces, count, value)) < 0) return status;
  return CreatePrf(lib, hashAlgorithm, value, result);
}

}  // namespace

// 0 stands for an unsupported algorithm. DerivePhase1Keys calls Phase1CipherKeyLength first, which
// refuses the same values, so 0 does not reach the cipher there.
int CipherIdOfEncryptionAlgorithm(std::uint32_t encryptionAlgorithm) {
  switch (encryptionAlgorithm) {
    case IKE_ENCR_DES_CBC: return mCrypto::kCipherDES;
    case IKE_ENCR_3DES_CBC: return mCrypto::kCipher3DES;
    case IKE_ENCR_AES_CBC: return mCrypto::kCipherAES;
    default: return 0;
  }
}

// The length is in bytes. Only AES uses the negotiated bit count, so 256 bits give 32; DES and
// 3DES have fixed lengths and ignore it. On an unsupported algorithm length is not written.
StatusCode Phase1CipherKeyLength(std::uint32_t encryptionAlgorithm, std::uint32_t keyLengthBits,
                                 std::uint32_t& length) {
  switch (encryptionAlgorithm) {
    case IKE_ENCR_DES_CBC: length = 8; return MSUCCESS;
    case IKE_ENCR_3DES_CBC: length = 24; return MSUCCESS;
    case IKE_ENCR_AES_CBC: length = keyLengthBits / 8; return MSUCCESS;
    default:
      LogError(GetGlobalLog(), 0, "Unsupported Encryption Algorithm %d", static_cast<int>(encryptionAlgorithm));
      return MERR_MALFORMED;
  }
}

// 0 marks a hash that cannot be used here. ExpandKeyMaterial and C_KeyMaterialStream test for it
// before they divide by the length or count through a block.
std::uint32_t HashLengthOf(int hashAlgorithm) {
  switch (hashAlgorithm) {
    case mCrypto::kHashMD5: return 16;
    case mCrypto::kHashSHA1: return 20;
    default: return 0;
  }
}

StatusCode CreatePrf(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& key, C_Prf& prf) {
  return lib.CreateKeyedHash(prf, hashAlgorithm, mCrypto::kHashModeKeyed, key);
}

// The pieces are written one after another with no separators, so the digest is that of their
// concatenation and the callers' piece order is part of the protocol. Both peers must use the same
// order to reach the same keys.
StatusCode ComputePrf(const mCrypto::HMACKeySetup& prf, const ConstByteArray* pieces, std::uint32_t count,
                      DynamicByteArray& out) {
  TAutoPointer<mCrypto::HashEngine> apEngine;
  StatusCode status = prf.CreateEngine(apEngine);
  if (status < 0) return status;
  // Empty pieces are skipped, which lets callers pass optional fields unconditionally, such as the
  // absent g(qm)^xy in C_KeyMaterialStream. The loop ends at the first failed write, and the
  // status then bypasses the remaining steps.
  for (std::uint32_t i = 0; i < count && status >= 0; ++i)
    if (pieces[i].Size() > 0) status = apEngine->Write(pieces[i]);
  if (status >= 0) status = apEngine->Complete();
  if (status >= 0) status = out.Assign(apEngine->GetDigest(), true);
  return status < 0 ? status : StatusCode(MSUCCESS);
}

// The shared secret has to be computed before it is read from dh. The two public values and the
// secret in the caller's inputs are replaced in a local copy, so whatever they held is ignored.
StatusCode DerivePhase1Keys(C_DiffieHellmanExchange& dh, const C_Phase1KeyInputs& inputs, C_Phase1Keys& keys) {
  StatusCode status = dh.ComputeSharedSecret();
  if (status < 0) return status;
  C_Phase1KeyInputs withValues = inputs;
  withValues.initiatorPublicValue = dh.InitiatorPublicValue();
  withValues.responderPublicValue = dh.ResponderPublicValue();
  withValues.sharedSecret = dh.SharedSecret();
  return DerivePhase1Keys(withValues, keys);
}

StatusCode DerivePhase1Keys(const C_Phase1KeyInputs& inputs, C_Phase1Keys& keys) {
  mCrypto::CryptoLib* lib = LibraryOf(inputs);
  if (lib == nullptr) return MERR_WRONG_STATE;
  // Everything is built in this local set and copied to keys only after the last step has
  // succeeded. A failure midway therefore leaves the caller's keys unchanged instead of mixing old
  // and new ones.
  C_Phase1Keys derived;
  StatusCode status = MSUCCESS;
  switch (ClassOfMethod(inputs.method)) {
    case E_MethodClass::PreSharedKey: status = ComputeSKEYIDPreSharedKey(inputs, derived.skeyid); break;
    case E_MethodClass::Signature: status = ComputeSKEYIDSignature(inputs, derived.skeyid); break;
    case E_MethodClass::PublicKeyEncryption: status = ComputeSKEYIDPublicKeyEncryption(inputs, derived.skeyid); break;
    case E_MethodClass::Unknown:
      LogError(GetGlobalLog(), 0, "Invalid E_ISAKMPAuthenticationMethod %d", static_cast<int>(inputs.method));
      return MERR_WRONG_STATE;
  }
  if (status < 0) return status;
  const int hash = inputs.hashAlgorithm;
  // The trailing constants need named variables because the one-byte pieces below take their
  // addresses.
  const std::uint8_t zero = 0;
  const std::uint8_t one = 1;
  const std::uint8_t two = 2;
  const ConstByteArray& gxy = inputs.sharedSecret;
  const ConstByteArray& ckyI = inputs.initiatorCookie;
  const ConstByteArray& ckyR = inputs.responderCookie;

  // SKEYID_d = prf(SKEYID, g^xy | CKY-I | CKY-R | 0)
  DynamicByteArray skeyidD(true);
  // The raw skeyidD is needed twice: as the key of the prf kept for phase 2, and as the leading
  // piece of the SKEYID_a computation.
  const ConstByteArray dPieces[] = {gxy, ckyI, ckyR, ConstByteArray(&zero, 1)};
  if ((status = ComputePrf(*derived.skeyid, dPieces, 4, skeyidD)) < 0) return status;
  if ((status = CreatePrf(*lib, hash, skeyidD, derived.skeyidD)) < 0) return status;

  // SKEYID_a = prf(SKEYID, SKEYID_d | g^xy | CKY-I | CKY-R | 1)
  DynamicByteArray skeyidA(true);
  const ConstByteArray aPieces[] = {skeyidD, gxy, ckyI, ckyR, ConstByteArray(&one, 1)};
  if ((status = ComputePrf(*derived.skeyid, aPieces, 5, skeyidA)) < 0) return status;
  if ((status = CreatePrf(*lib, hash, skeyidA, derived.skeyidA)) < 0) return status;

  // SKEYID_e = prf(SKEYID, SKEYID_a | g^xy | CKY-I | CKY-R | 2)
  DynamicByteArray skeyidE(true);
  // SKEYID_e gets no prf of its own. It serves only to produce the cipher key and is not stored in
  // keys.
  const ConstByteArray ePieces[] = {skeyidA, gxy, ckyI, ckyR, ConstByteArray(&two, 1)};
  if ((status = ComputePrf(*derived.skeyid, ePieces, 5, skeyidE)) < 0) return status;

  // Ka = ExpandKeyMaterial(SKEYID_e, cipher key length)
  std::uint32_t keyLength = 0;
  if ((status = Phase1CipherKeyLength(inputs.encryptionAlgorithm, inputs.keyLengthBits, keyLength)) < 0) return status;
  status = SetPhase1CipherKey(*lib, hash, skeyidE, CipherIdOfEncryptionAlgorithm(inputs.encryptionAlgorithm),
                              keyLength, derived.cipher);
  if (status < 0) return status;

  // IV = HASH(g^xi | g^xr)
  status = ComputeInitialIV(*lib, hash, inputs.initiatorPublicValue, inputs.responderPublicValue, derived.initialIV);
  if (status < 0) return status;

  keys.skeyid = derived.skeyid;
  keys.skeyidD = derived.skeyidD;
  keys.skeyidA = derived.skeyidA;
  keys.cipher = derived.cipher;
  std::memcpy(keys.initialIV, derived.initialIV, kPhase1IVLength);
  return MSUCCESS;
}

// The shared secret g^xy has no part in this SKEYID; it enters in the later steps of
// DerivePhase1Keys. A null key pointer is refused, and the length limit applies to the configured
// key, before any Contivity conversion.
StatusCode ComputeSKEYIDPreSharedKey(const C_Phase1KeyInputs& inputs, C_Prf& skeyid) {
  mCrypto::CryptoLib* lib = LibraryOf(inputs);
  if (lib == nullptr) return MERR_WRONG_STATE;
  if (inputs.preSharedKey == nullptr) {
    LogError(GetGlobalLog(), 0, "No Shared Secret provied");
    return MERR_WRONG_STATE;
  }
  if (inputs.preSharedKey->Size() > kMaxPreSharedKeyLength) {
    LogError(GetGlobalLog(), 0, "Shared secret of %u bytes is longer than the %u bytes allowed",
             static_cast<unsigned>(inputs.preSharedKey->Size()), static_cast<unsigned>(kMaxPreSharedKeyLength));
    return MERR_TOO_LARGE;
  }
  // Declared outside the if block because key is pointed at these bytes and is still used in the
  // final call.
  DynamicByteArray contivityKey(true);
  ConstByteArray key = *inputs.preSharedKey;
  if (inputs.contivityInterop) {
    if (inputs.ownIdentity == nullptr) {
      LogError(GetGlobalLog(), 0, "ConvertKEYIDIdentityContivity: no identity of our own to convert");
      return MERR_INVALID_ARGUMENT;
    }
    StatusCode status =
        ContivityPreSharedKey(*lib, *inputs.preSharedKey, *inputs.ownIdentity, inputs.xauthEnabled, contivityKey);
    if (status < 0) return status;
    key = contivityKey;
  }
  // SKEYID = prf(K, Ni_b | Nr_b)
  const ConstByteArray pieces[] = {inputs.ni, inputs.nr};
  return PrfToPrf(*lib, inputs.hashAlgorithm, key, pieces, 2, skeyid);
}

StatusCode ComputeSKEYIDSignature(const C_Phase1KeyInputs& inputs, C_Prf& skeyid) {
  mCrypto::CryptoLib* lib = LibraryOf(inputs);
  if (lib == nullptr) return MERR_WRONG_STATE;
  // This check must come before the copies below: the stack buffer holds exactly two nonces of the
  // maximum length.
  if (inputs.ni.Size() > kMaxNonceLength || inputs.nr.Size() > kMaxNonceLength) return MERR_TOO_LARGE;
  // SKEYID = prf(Ni_b | Nr_b, g^xy)
  std::uint8_t buffer[2 * kMaxNonceLength];
  ZeroizingByteArray wipe(buffer, sizeof buffer);
  if (inputs.ni.Size() > 0) std::memcpy(buffer, inputs.ni.Data(), inputs.ni.Size());
  // The responder nonce follows directly after the initiator's actual length, not at a fixed half.
  // Nonces of 16 and 20 bytes give a 36-byte key with Nr_b at offset 16.
  if (inputs.nr.Size() > 0) std::memcpy(buffer + inputs.ni.Size(), inputs.nr.Data(), inputs.nr.Size());
  const ConstByteArray key(buffer, inputs.ni.Size() + inputs.nr.Size());
  // The roles are the reverse of the pre-shared key form: here the nonces are the key and g^xy is
  // the message.
  const ConstByteArray pieces[] = {inputs.sharedSecret};
  return PrfToPrf(*lib, inputs.hashAlgorithm, key, pieces, 1, skeyid);
}

// The nonces are hashed down to one digest, which becomes the prf key, and the cookies are the
// message. apHash has to live until PrfToPrf returns, as the key is taken from its digest.
StatusCode ComputeSKEYIDPublicKeyEncryption(const C_Phase1KeyInputs& inputs, C_Prf& skeyid) {
  mCrypto::CryptoLib* lib = LibraryOf(inputs);
  if (lib == nullptr) return MERR_WRONG_STATE;
  // SKEYID = prf(HASH(Ni_b | Nr_b), CKY-I | CKY-R)
  TAutoPointer<mCrypto::HashEngine> apHash;
  StatusCode status = lib->CreateHash(apHash, inputs.hashAlgorithm);
  if (status < 0) return status;
  if (inputs.ni.Size() > 0) status = apHash->Write(inputs.ni);
  if (status >= 0 && inputs.nr.Size() > 0) status = apHash->Write(inputs.nr);
  if (status >= 0) status = apHash->Complete();
  if (status < 0) return status;
  const ConstByteArray pieces[] = {inputs.initiatorCookie, inputs.responderCookie};
  return PrfToPrf(*lib, inputs.hashAlgorithm, apHash->GetDigest(), pieces, 2, skeyid);
}

StatusCode ExpandKeyMaterial(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& key, std::uint32_t length,
                             DynamicByteArray& out) {
  // A key that is already long enough is simply truncated, with no prf run: a 20-byte SHA-1
  // SKEYID_e gives a 16-byte AES key as its first 16 bytes. A length of 0 also ends here, so
  // length - 1 below cannot wrap.
  if (key.Size() >= length) return out.Assign(ConstByteArray(key, length), true);
  const std::uint32_t n = HashLengthOf(hashAlgorithm);
  if (n == 0) return MERR_INVALID_ARGUMENT;
  C_Prf prf;
  StatusCode status = CreatePrf(lib, hashAlgorithm, key, prf);
  if (status < 0) return status;
  DynamicByteArray stream(true);
  DynamicByteArray block(true);
  // K1 = prf(K, 0)
  const std::uint8_t zero = 0;
  ConstByteArray first(&zero, 1);
  if ((status = ComputePrf(*prf, &first, 1, block)) < 0) return status;
  if ((status = stream.Append(block)) < 0) return status;
  // K(i+1) = prf(K, K(i)) for i = 1 .. (L - 1) / n
  const std::uint32_t count = (length - 1) / n;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The output goes to a separate array because previous refers to block, which may be
    // overwritten only once the prf has finished. Only the last block is fed back, not the whole
    // stream.
    DynamicByteArray next(true);
    const ConstByteArray previous(block);
    if ((status = ComputePrf(*prf, &previous, 1, next)) < 0) return status;
    if ((status = block.Assign(next, true)) < 0 || (status = stream.Append(block)) < 0) return status;
  }
  return out.Assign(ConstByteArray(stream, length), true);
}

StatusCode SetPhase1CipherKey(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& skeyidE, int cipherId,
                              std::uint32_t length, TRefPointer<mCrypto::CipherKey>& cipher) {
  // Ka = ExpandKeyMaterial(SKEYID_e, L)
  DynamicByteArray ka(true);
  StatusCode status = ExpandKeyMaterial(lib, hashAlgorithm, skeyidE, length, ka);
  if (status < 0) return status;
  return lib.CreateCipherKey(cipher, cipherId, ka);
}

// The initiator's value is hashed first whichever side this is, so both peers obtain the same IV.
StatusCode ComputeInitialIV(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& gxi, const ByteArray& gxr,
                            std::uint8_t (&iv)[kPhase1IVLength]) {
  TAutoPointer<mCrypto::HashEngine> apHash;
  StatusCode status = lib.CreateHash(apHash, hashAlgorithm);
  if (status < 0) return status;
  if (gxi.Size() > 0) status = apHash->Write(gxi);
  if (status >= 0 && gxr.Size() > 0) status = apHash->Write(gxr);
  if (status >= 0) status = apHash->Complete();
  if (status < 0) return status;
  // The IV is the front of the digest, so a digest shorter than the IV is refused before the copy
  // could read past its end.
  if (apHash->GetDigest().Size() < kPhase1IVLength) return MERR_INVALID_ARGUMENT;
  std::memcpy(iv, apHash->GetDigest().Data(), kPhase1IVLength);
  return MSUCCESS;
}

// Works for one direction per call: the caller passes the nonce and the cookie of the same side.
// The nonce is the prf key, the cookie the message.
StatusCode DeriveRevisedKey(mCrypto::CryptoLib& lib, int hashAlgorithm, const ByteArray& nonce,
                            const ByteArray& cookie, int cipherId, std::uint32_t keyLength,
                            TRefPointer<mCrypto::CipherKey>& cipher) {
  // Ne = prf(nonce, cookie): Ne_i = prf(Ni_b, CKY-I), Ne_r = prf(Nr_b, CKY-R)
  C_Prf prf;
  StatusCode status = CreatePrf(lib, hashAlgorithm, nonce, prf);
  if (status < 0) return status;
  DynamicByteArray ne(true);
  const ConstByteArray pieces[] = {cookie};
  if ((status = ComputePrf(*prf, pieces, 1, ne)) < 0) return status;
  // Ke = ExpandKeyMaterial(Ne, key length)
  DynamicByteArray ke(true);
  if ((status = ExpandKeyMaterial(lib, hashAlgorithm, ne, keyLength, ke)) < 0) return status;
  return lib.CreateCipherKey(cipher, cipherId, ke);
}

// The caller's engine decides what is computed: BuildContivityKeyID passes a plain SHA-1,
// ContivityPreSharedKey an HMAC keyed with the hashed secret. The engine is completed here, so it
// must be new and cannot be used again afterwards. An identity of another type is refused with
// result already emptied.
StatusCode ConvertKEYIDIdentityContivity(DynamicByteArray& result, const C_Identity& identity,
                                         mCrypto::HashEngine& hash, bool appendZeros) {
  result.SetSizeExact(0, false);
  if (identity.IdentityType() != IDENTITY_KEY_ID) {
    LogError(GetGlobalLog(), 0, "ConvertKEYIDIdentityContivity: cannot convert E_IdentityType %d",
             static_cast<int>(identity.IdentityType()));
    return MERR_INVALID_ARGUMENT;
  }
  const auto* bytes = dynamic_cast<const C_IdentityBytes*>(&identity);
  if (bytes == nullptr) return MERR_INVALID_ARGUMENT;
  const DynamicByteArray& value = bytes->Value();
  StatusCode status = MSUCCESS;
  for (std::uint32_t i = 0; i < value.Size() && status >= 0; ++i) {
    std::uint8_t c = value.Data()[i];
    // Only ASCII capitals are folded, in a copy of the byte, so the identity itself keeps its
    // spelling. "Group1" and "GROUP1" yield the same digest, while bytes above 0x7F go in
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    status = hash.Write(ConstByteArray(&c, 1));
  }
  if (status >= 0) status = hash.Complete();
  if (status >= 0) status = result.Assign(hash.GetDigest(), true);
  if (status >= 0 && appendZeros) {
    // The zeros follow the digest and are not hashed; a 20-byte SHA-1 result becomes 24 bytes.
    for (int i = 0; i < 4 && status >= 0; ++i) status = result.AppendByte(0);
  }
  return status < 0 ? status : StatusCode(MSUCCESS);
}

// Builds the new identity by writing its marshalled form and reading that back through
// C_Identity::Unmarshal. Protocol and port are taken over from the original; only the value
// changes. With a 20-byte digest the form is 1 + 1 + 2 + 4 + 20 = 28 bytes, or 32 with the zeros.
// result is set only on success.
StatusCode BuildContivityKeyID(mCrypto::CryptoLib& lib, TRefPointer<C_Identity>& result, const C_Identity& identity,
                               bool appendZeros) {
  TAutoPointer<mCrypto::HashEngine> apHash;
  StatusCode status = lib.CreateHash(apHash, mCrypto::kHashSHA1);
  if (status < 0) return status;
  DynamicByteArray value(false);
  if ((status = ConvertKEYIDIdentityContivity(value, identity, *apHash, appendZeros)) < 0) return status;
  // The marshalled form of a KEY_ID: type | protocol | port | value length | value.
  DynamicByteArray marshalled(false);
  ExpandingByteArrayOutputStream out(marshalled);
  if ((status = out.WriteU8(static_cast<std::uint8_t>(IDENTITY_KEY_ID))) < 0 ||
      (status = out.WriteU8(identity.Protocol())) < 0 || (status = out.WriteU16BE(identity.Port())) < 0 ||
      (status = out.WriteU32BE(value.Size())) < 0 || (status = out.Write(value)) < 0)
    return status;
  TRefPointer<C_Identity> rpBuilt;
  ByteArrayInputStream marshalledIn(marshalled);
  C_Identity::Unmarshal(status, rpBuilt, marshalledIn, 0);
  if (status < 0) return status;
  result = rpBuilt;
  return MSUCCESS;
}

// The key thus depends on both the secret and our own KEY_ID, so ownIdentity must be of that type
// or the conversion fails. xauthEnabled decides between a 20-byte and a 24-byte key.
StatusCode ContivityPreSharedKey(mCrypto::CryptoLib& lib, const ByteArray& preSharedKey, const C_Identity& ownIdentity,
                                 bool xauthEnabled, DynamicByteArray& key) {
  // h = SHA-1(pre-shared key), whatever hash was negotiated
  std::uint8_t digest[20] = {};
  ZeroizingByteArray h(digest, sizeof digest);
  StatusCode status = lib.Hash(mCrypto::kHashSHA1, preSharedKey, h);
  if (status < 0) return status;
  // K = HMAC-SHA1(h, lower-case KEY_ID value) [| 0 0 0 0]
  C_Prf prf;
  if ((status = CreatePrf(lib, mCrypto::kHashSHA1, h, prf)) < 0) return status;
  TAutoPointer<mCrypto::HashEngine> apEngine;
  if ((status = prf->CreateEngine(apEngine)) < 0) return status;
  return ConvertKEYIDIdentityContivity(key, ownIdentity, *apEngine, xauthEnabled);
}

C_KeyMaterialStream::C_KeyMaterialStream(StatusCode& status, const C_Prf& skeyidD, const ByteArray& spi,
                                         std::uint8_t protocol, const ByteArray& ni, const ByteArray& nr,
                                         const ByteArray& gqmxy)
    : m_prf(skeyidD), m_protocol(protocol) {
  // A failure already in status is kept and nothing is set up, so construction can follow earlier
  // steps without a check between them.
  if (status < 0) return;
  // The order of the tests matters: m_prf must be known to be non-null before its algorithm is
  // read. The last test also stores m_hashLength, the block size that ReadByte counts against.
  if (!m_prf || spi.Size() != sizeof m_spi || (m_hashLength = HashLengthOf(m_prf->GetAlgorithm())) == 0) {
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  std::memcpy(m_spi, spi.Data(), sizeof m_spi);
  // The stream holds these values itself because NextBlock needs them again for every further
  // block.
  if ((status = m_gqmxy.Assign(gqmxy, true)) < 0 || (status = m_ni.Assign(ni, true)) < 0 ||
      (status = m_nr.Assign(nr, true)) < 0)
    return;
  // K1 = prf(SKEYID_d, [g(qm)^xy |] protocol | SPI | Ni_b | Nr_b)
  if ((status = NextBlock()) < 0) return;
  // Set last, so that after any failure above ReadByte answers MERR_WRONG_STATE instead of handing
  // out key bytes.
  m_ready = true;
}

StatusCode C_KeyMaterialStream::NextBlock() {
  // K(n+1) = prf(SKEYID_d, K(n) | [g(qm)^xy |] protocol | SPI | Ni_b | Nr_b); K(0) is empty
  const ConstByteArray pieces[] = {m_block,        m_gqmxy, ConstByteArray(&m_protocol, 1), ConstByteArray(m_spi, 4),
                                   m_ni, m_nr};
  // m_block is itself the first input piece, so the new block is computed apart and then assigned.
  // m_position is reset only after that; if the prf fails, the old position stays at the block's
  // end and a later read tries the same block again.
  DynamicByteArray next(true);
  StatusCode status = ComputePrf(*m_prf, pieces, 6, next);
  if (status < 0) return status;
  if ((status = m_block.Assign(next, true)) < 0) return status;
  m_position = 0;
  return MSUCCESS;
}

StatusCode C_KeyMaterialStream::ReadByte(std::uint8_t& value) {
  if (!m_ready) return MERR_WRONG_STATE;
  // Blocks are made on demand. With SHA-1 the 21st byte read finds m_position at 20 and triggers
  // K2.
  if (m_position >= m_hashLength) {
    StatusCode status = NextBlock();
    if (status < 0) return status;
  }
  value = m_block.Data()[m_position++];
  return MSUCCESS;
}

// Successive reads continue where the last one stopped, so both peers must draw their keys in the
// same order and lengths. With SHA-1, a first read of 24 bytes takes all of K1 and 4 bytes of K2,
// and the next read starts at the fifth byte of K2. On failure count tells how many bytes of view
// were already filled.
StatusCode C_KeyMaterialStream::Read(const ByteArray& view, std::uint32_t& count) {
  count = 0;
  for (std::uint32_t i = 0; i < view.Size(); ++i) {
    StatusCode status = ReadByte(view.Data()[i]);
    if (status < 0) return status;
    ++count;
  }
  return MSUCCESS;
}
