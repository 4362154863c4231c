#include "q2ike/credentialprocessor/credentialprocessor.h"

#include <cstring>
#include <new>

#include "mlib/asn1reader/asn1names.h"
#include "mlib/asn1stream.h"
#include "mlib/clock.h"
#include "mlib/generalname.h"
#include "mlib/log.h"
#include "mlib/oidtable.h"
#include "q2ike/credentialprocessor/credentialparse.h"
#include "q2ike/credentialprocessor/publickeycrypto.h"
#include "q2ike/util/identity.h"

namespace {

constexpr uint32_t kDigitalSignature = 0;
constexpr uint32_t kKeyEncipherment = 2;
constexpr uint32_t kKeyCertSign = 5;
constexpr int kIKEAuthRSASignatures = 3;
constexpr int kMaxPathDepth = 10;
constexpr std::int32_t kSignatureMismatch = -24;  // also: no public key to decrypt with
// Issuer candidates one validation may weigh: a bundle of certificates that name each other
// would otherwise make the walk exponential in its depth.
constexpr std::uint32_t kCandidateBudget = 1000;

// The IKE authentication method to a key algorithm.
int KeyAlgorithmOfMethod(int keyMethod) { return keyMethod == kIKEAuthRSASignatures ? KEY_ALGORITHM_RSA : KEY_ALGORITHM_NONE; }

// The IKE hash value (1 MD5, 2 SHA-1) to the crypto library's algorithm, and back.
int CryptoHashOfIKE(int hash) { return hash == 1 ? CERT_HASH_MD5 : hash == 2 ? CERT_HASH_SHA1 : CERT_HASH_NONE; }
int IKEHashOfCrypto(int hash) { return hash == CERT_HASH_MD5 ? 1 : hash == CERT_HASH_SHA1 ? 2 : 0; }

StatusCode Refuse(const char* message) {
  LogInfo(GetGlobalLog(), 0, "%s", message);
  return MERR_INVALID_ARGUMENT;
}

// A name that holds no entry: no bytes, or an empty SEQUENCE.
bool IsEmptyName(const ByteArray& name) {
  if (name.Size() == 0) return true;
  ASN1Reader top(name);
  ASN1Reader entries = top.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
  return entries.IsDead() || entries.GetLength() == 0;
}

bool GeneralNameOfIdentityIn(uint32_t tag, const ByteArray& value, const ByteArray& altName) {
  if (IsEmptyName(altName)) return false;
  DynamicByteArray names;
  if (BuildGeneralNames(names, tag, value) < 0) return false;
  return GeneralName::Compare(names, altName, false);
}

ConstByteArray TextBytes(const TConstString& text) { return ConstByteArray(text.GetBuffer(), text.Length()); }

}  // namespace

bool C_X509Certificate::KeyUsageAllows(uint32_t bit) const {
  if (!m_keyUsageApplies) return true;
  return (m_keyUsage.Data()[bit / 8] & (0x80 >> (bit % 8))) != 0;
}

bool C_X509Certificate::IsSelfIssued() const {
  if (m_authorityKeyIdentifier.Size() != 0 && m_subjectKeyIdentifier.Size() != 0)
    return m_authorityKeyIdentifier == m_subjectKeyIdentifier;
  if (X500Name::Compare(m_issuer, m_subject, false) && X500Name::Compare(m_subject, m_issuer, false)) return true;
  return GeneralName::Compare(m_subjectAltName, m_issuerAltName, false);
}

C_CredentialData::~C_CredentialData() = default;

StatusCode C_CredentialData::CopyCredentialData(const C_CredentialData& other) {
  StatusCode status = m_sourceData.Assign(other.m_sourceData, true);
  if (status >= 0) status = m_privateKeyInfo.Assign(other.m_privateKeyInfo, true);
  if (status >= 0) status = m_privateKey.Assign(other.m_privateKey, true);
  if (status < 0) return status;
  m_encoding = other.m_encoding;
  m_privateKeyAlgorithm = other.m_privateKeyAlgorithm;
  std::memcpy(m_hashCache, other.m_hashCache, sizeof m_hashCache);
  m_hashLength = other.m_hashLength;
  m_hashAlgorithm = other.m_hashAlgorithm;
  return MSUCCESS;
}

// Public-key operations.

StatusCode C_PublicKeyContainer::SignData(DynamicByteArray& target, int hash, int keyMethod, const ByteArray& data,
                                          uint8_t flag) {
  if (!KeyUsageAllows(kDigitalSignature)) return Refuse("Certificate cannot be used for Digital Signature");
  int algorithm = KeyAlgorithmOfMethod(keyMethod);
  int keyAlgorithm = HasPrivateKey() ? m_privateKeyAlgorithm : KEY_ALGORITHM_NONE;
  if (algorithm != keyAlgorithm) {
    if (!HasPrivateKey()) return Refuse("No private key for SignData()");
    LogInfo(GetGlobalLog(), 0, "Signature algorithm %d does not match private key %d", algorithm, keyAlgorithm);
    return MERR_INVALID_ARGUMENT;
  }
  StatusCode status = target.SetSize(m_privateKey.Size() + 64, false);
  if (status < 0) return status;
  return credentialcrypto::SignData(algorithm, CryptoHashOfIKE(hash), m_privateKey, data, target, flag);
}

StatusCode C_PublicKeyContainer::VerifySignature(const ByteArray& signature, int hash, int keyMethod,
                                                 const ByteArray& data, uint8_t flag) {
  if (!KeyUsageAllows(kDigitalSignature)) return Refuse("Certificate cannot be used for Digital Signature");
  int algorithm = KeyAlgorithmOfMethod(keyMethod);
  if (algorithm != m_publicKeyAlgorithm) {
    LogInfo(GetGlobalLog(), 0, "Signature algorithm %d does not match public key %d", algorithm, m_publicKeyAlgorithm);
    return MERR_INVALID_ARGUMENT;
  }
  bool matched = false;
  StatusCode status = credentialcrypto::VerifySignature(matched, algorithm, CryptoHashOfIKE(hash), m_publicKey, data,
                                                        signature, flag);
  if (status < 0) return status;
  if (!matched) {
    LogInfo(GetGlobalLog(), 0, "Signature not verified.");
    return kSignatureMismatch;
  }
  return MSUCCESS;
}

StatusCode C_PublicKeyContainer::RunPublicKeyEngine(DynamicByteArray& target, const ByteArray& key,
                                                    const ByteArray& input, bool encrypt) {
  int algorithm = &key == &m_privateKey ? m_privateKeyAlgorithm : m_publicKeyAlgorithm;
  DynamicByteArray output(true);
  StatusCode status = credentialcrypto::RunEngine(encrypt, algorithm, key, input, output);
  if (status < 0) return status;
  return target.Assign(output, true);
}

StatusCode C_PublicKeyContainer::EncryptWithPublicKey(DynamicByteArray& target, const ByteArray& input) {
  if (!KeyUsageAllows(kKeyEncipherment)) return Refuse("Certificate cannot be used for Key Encipherment");
  return RunPublicKeyEngine(target, m_publicKey, input, true);
}

StatusCode C_PublicKeyContainer::EncryptWithPrivateKey(DynamicByteArray& target, const ByteArray& input) {
  if (!KeyUsageAllows(kDigitalSignature)) return Refuse("Certificate cannot be used for Digital Signature");
  return RunPublicKeyEngine(target, m_privateKey, input, true);
}

StatusCode C_PublicKeyContainer::DecryptWithPrivateKey(DynamicByteArray& target, const ByteArray& input) {
  if (!KeyUsageAllows(kKeyEncipherment)) return Refuse("Certificate cannot be used for Key Encipherment");
  if (!HasPrivateKey()) return Refuse("No private key for Decrypt");
  return RunPublicKeyEngine(target, m_privateKey, input, false);
}

StatusCode C_PublicKeyContainer::DecryptWithPublicKey(DynamicByteArray& target, const ByteArray& input) {
  if (!KeyUsageAllows(kDigitalSignature)) return Refuse("Certificate cannot be used for Digital Signature");
  if (m_publicKey.Size() == 0) {
    LogWarning(GetGlobalLog(), 0, "No public key for Decrypt");
    return kSignatureMismatch;
  }
  return RunPublicKeyEngine(target, m_publicKey, input, false);
}

StatusCode C_PublicKeyContainer::GetEncodedCertificate(DynamicByteArray& target, int encoding) const {
  if (encoding == m_encoding) return target.Assign(m_sourceData, true);
  bool wantsX509 = encoding == CERT_ENCODING_X509_SIGNATURE || encoding == CERT_ENCODING_X509_KEY_EXCHANGE;
  if (wantsX509 && m_encoding == CERT_ENCODING_PKCS7) return StoreSequence(target, m_content);
  if (encoding == CERT_ENCODING_PKCS7)
    LogError(GetGlobalLog(), 0, "Certificate data encoding cannot be converted from %d to PKCS7", m_encoding);
  else if (wantsX509)
    LogError(GetGlobalLog(), 0, "Certificate data encoding cannot be converted from %d to X509", m_encoding);
  else
    LogError(GetGlobalLog(), 0, "Certificate data encoding cannot be converted from %d to %d", m_encoding, encoding);
  return MERR_INVALID_ARGUMENT;
}

bool C_PublicKeyContainer::MatchesHash(const ByteArray& hash, int hashAlgorithm) {
  if (hashAlgorithm != m_hashAlgorithm) {
    m_hashAlgorithm = hashAlgorithm;
    if (credentialcrypto::Hash(hashAlgorithm, m_sourceData, m_hashCache, m_hashLength) < 0) {
      LogInfo(GetGlobalLog(), 0, "Failed to compute hash of certificate");
      m_hashLength = 0;
    }
  }
  // An empty cache is no hash: it matches nothing, not even empty bytes.
  return m_hashLength != 0 && hash == ConstByteArray(m_hashCache, m_hashLength);
}

bool C_PublicKeyContainer::HasIKEIntermediateUsage() const {
  ASN1Reader usages(m_extendedKeyUsage);
  while (!usages.IsDead() && usages.GetLength() > 0)
    if (usages.ReadKnownOID(true) == OID_IKE_INTERMEDIATE && !usages.IsDead()) return true;
  return false;
}

bool C_PublicKeyContainer::NamesIssuerOf(const C_PublicKeyContainer& subject) const {
  if (subject.m_authorityKeyIdentifier.Size() == 0 || m_subjectKeyIdentifier.Size() == 0)
    return X500Name::Compare(subject.m_issuer, m_subject, false) ||
           GeneralName::Compare(subject.m_issuerAltName, m_subjectAltName, false);
  return subject.m_authorityKeyIdentifier == m_subjectKeyIdentifier;
}

bool C_PublicKeyContainer::IsValid(const PublicKeyContainerList& trusted, const C_ValidationFlags& flags, int depth) {
  std::uint32_t budget = kCandidateBudget;
  return IsValidWithin(trusted, flags, depth, budget);
}

bool C_PublicKeyContainer::IsValidWithin(const PublicKeyContainerList& trusted, const C_ValidationFlags& flags,
                                         int depth, std::uint32_t& budget) {
  if (flags.ignoreValidityTimes == 0 && m_hasValidity) {
    // Signed times: a notBefore before 1970 lies in the past. A container without certificate
    // times (a bare public key) has neither start nor end.
    std::int64_t now = GetUnixTime();
    if (now < m_notBefore || now > m_notAfter) return false;
  }
  if (m_unrecognisedCritical && flags.ignoreCriticalAttributes == 0) return false;
  if (depth >= 1 && flags.ignoreKeyUsage == 0 && m_keyUsageApplies && !KeyUsageAllows(kKeyCertSign)) return false;
  if (flags.ignoreBasicConstraints == 0 && std::int64_t{depth} > std::int64_t{m_pathLengthLimit} + 1) return false;
  if (depth == 0 && flags.ignoreExtKeyUsage == 0 && m_extendedKeyUsage.Size() != 0 && !HasIKEIntermediateUsage())
    return false;

  const C_PublicKeyContainer* issuer = nullptr;
  if (IsSelfIssued()) {
    if (flags.skipPathValidation == 0 && depth == 0) return false;
    issuer = this;
  } else {
    if (flags.skipPathValidation != 0) return true;
    if (depth >= kMaxPathDepth) return false;
    for (int pass = 0; pass < 2 && issuer == nullptr; ++pass) {
      const PublicKeyContainerList& candidates = pass == 0 ? trusted : m_chain;
      for (auto it = candidates.Begin(); it && issuer == nullptr; ++it) {
        C_PublicKeyContainer* candidate = it->Get();
        if (candidate == nullptr || (pass == 1 && candidate->IsSelfIssued())) continue;
        if (budget == 0) return false;
        --budget;
        if (candidate->NamesIssuerOf(*this) && candidate->IsValidWithin(trusted, flags, depth + 1, budget))
          issuer = candidate;
      }
    }
    if (issuer == nullptr) return false;
  }
  int keyMethod = m_signatureKeyAlgorithm == KEY_ALGORITHM_RSA ? kIKEAuthRSASignatures : 0;
  return const_cast<C_PublicKeyContainer*>(issuer)->VerifySignature(m_signature, IKEHashOfCrypto(m_signatureHashAlgorithm),
                                                                    keyMethod, m_tbsCertificate, 0) >= 0;
}

bool C_PublicKeyContainer::IsValidWithFlags(const PublicKeyContainerList& trusted, uint8_t skipPathValidation,
                                            uint8_t ignoreValidityTimes, uint8_t ignoreKeyUsage,
                                            uint8_t ignoreExtKeyUsage, uint8_t ignoreBasicConstraints,
                                            uint8_t ignoreCRLDistributionPoints, uint8_t ignoreCriticalAttributes) {
  C_ValidationFlags flags{skipPathValidation,     ignoreValidityTimes,         ignoreKeyUsage,          ignoreExtKeyUsage,
                          ignoreBasicConstraints, ignoreCRLDistributionPoints, ignoreCriticalAttributes};
  return IsValid(trusted, flags, 0);
}

StatusCode C_PublicKeyContainer::GetPrivateKeyInfo(DynamicByteArray& target) const {
  return StoreSequence(target, m_privateKeyInfo);
}

// Certificate information.

StatusCode C_PublicKeyContainer::GetCredentialData(DynamicByteArray& target, int& format) const {
  StatusCode status = GetEncodedCertificate(target, CERT_ENCODING_X509_SIGNATURE);
  if (status < 0) return status;
  format = 1;
  if (!HasPrivateKey()) return MSUCCESS;
  DynamicByteArray keyInfo(true);
  status = GetPrivateKeyInfo(keyInfo);
  if (status >= 0) status = target.Append(keyInfo);
  if (status >= 0) format = 4;
  return status;
}

StatusCode C_PublicKeyContainer::GetIssuerName(TDynamicString& text) const {
  text.Clear();
  if (m_issuer.Size() == 0) return MSUCCESS;
  return DistinguishedNameToString(text, m_issuer);
}

StatusCode C_PublicKeyContainer::GetSubjectName(TDynamicString& text) const {
  text.Clear();
  if (m_subject.Size() == 0) return MSUCCESS;
  return DistinguishedNameToString(text, m_subject);
}

StatusCode C_PublicKeyContainer::GetSubjectAltName(TDynamicString& text) const {
  text.Clear();
  if (m_subjectAltName.Size() == 0) return MSUCCESS;
  return GeneralNamesToString(text, m_subjectAltName);
}

bool C_PublicKeyContainer::BelongsTo(const C_Identity& identity) const {
  switch (identity.IdentityType()) {
    case IDENTITY_IPV4_ADDR: {
      const auto* address = dynamic_cast<const C_IdentityIPv4*>(&identity);
      return address != nullptr && GeneralNameOfIdentityIn(GENERAL_NAME_IP_ADDRESS, address->Address(), m_subjectAltName);
    }
    case IDENTITY_FQDN:
    case IDENTITY_USER_FQDN: {
      const auto* text = dynamic_cast<const C_IdentityString*>(&identity);
      uint32_t tag = identity.IdentityType() == IDENTITY_FQDN ? GENERAL_NAME_DNS_NAME : GENERAL_NAME_RFC822_NAME;
      return text != nullptr && GeneralNameOfIdentityIn(tag, TextBytes(text->Text()), m_subjectAltName);
    }
    case IDENTITY_DER_ASN1_DN: {
      const auto* der = dynamic_cast<const C_IdentityBytes*>(&identity);
      return der != nullptr && !IsEmptyName(m_subject) && X500Name::Compare(der->Value(), m_subject, false);
    }
    case IDENTITY_DER_ASN1_GN: {
      const auto* der = dynamic_cast<const C_IdentityBytes*>(&identity);
      return der != nullptr && !IsEmptyName(m_subjectAltName) && GeneralName::Compare(der->Value(), m_subjectAltName, false);
    }
    default:
      return false;
  }
}

// The processor.

StatusCode C_CredentialProcessor::Create(TRefPointer<C_CredentialProcessor>& rpProcessor) {
  auto* processor = new (std::nothrow) C_CredentialProcessor();
  if (processor == nullptr) {
    LogAllocationFailure("rpProcessor", __FILE__, __LINE__);
    return MERR_NO_MEMORY;
  }
  rpProcessor = processor;
  return MSUCCESS;
}

StatusCode C_CredentialProcessor::ParseCertificates(PublicKeyContainerList& list, int encoding, const ByteArray& bytes,
                                                    bool ignoreKeyUsage) {
  C_CredentialData scratch;
  return CredentialParser::ParseCredentialData(encoding, bytes, ignoreKeyUsage, false, list, scratch);
}

StatusCode C_CredentialProcessor::ParseEncodedCertifcateData(TRefPointer<C_PublicKeyContainer>& rpContainer,
                                                             const C_Identity& identity, int encoding,
                                                             const ByteArray& bytes, bool ignoreKeyUsage,
                                                             bool withPrivateKey, bool /*noEmptyMatch*/) {
  PublicKeyContainerList list;
  C_CredentialData scratch;
  StatusCode status = CredentialParser::ParseCredentialData(encoding, bytes, ignoreKeyUsage, withPrivateKey, list, scratch);
  if (status < 0) return status;
  if (list.IsEmpty()) {
    LogWarning(GetGlobalLog(), 0, "C_CredentialProcessor::ParseEncodedCertifcateData - cert list empty");
    return MERR_NOT_FOUND;
  }
  TRefPointer<C_PublicKeyContainer> rpChosen;
  for (auto it = list.Begin(); it; ++it) {
    if ((*it)->BelongsTo(identity)) {
      rpChosen = *it;
      list.Erase(it);
      break;
    }
  }
  if (!rpChosen) return MERR_NOT_FOUND;
  status = rpChosen->CopyCredentialData(scratch);
  for (auto it = list.Begin(); status >= 0 && it; ++it) status = rpChosen->m_chain.Append(*it);
  if (status < 0) return status;
  rpContainer = rpChosen;
  return MSUCCESS;
}

StatusCode C_CredentialProcessor::ParseCertificatesWithKey(PublicKeyContainerList& list, int encoding,
                                                           const ByteArray& bytes, bool withPrivateKey) {
  PublicKeyContainerList parsed;
  C_CredentialData scratch;
  StatusCode status = CredentialParser::ParseCredentialData(encoding, bytes, true, withPrivateKey, parsed, scratch);
  for (auto it = parsed.Begin(); status >= 0 && it; ++it) status = (*it)->CopyCredentialData(scratch);
  for (auto it = parsed.Begin(); status >= 0 && it; ++it) status = list.Append(*it);
  return status;
}

StatusCode C_CredentialProcessor::CreatePublicKeyContainer(TRefPointer<C_PublicKeyContainer>& rpContainer,
                                                           const ByteArray& bytes, bool withPrivateKey) {
  TRefPointer<C_PublicKeyContainer> rpNew;
  StatusCode status = CredentialParser::NewContainer(rpNew);
  if (status < 0) return status;
  ASN1Reader top(bytes);
  {
    ASN1Reader info = top.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    status = top.IsDead() ? top.GetStatus() : CredentialParser::ParseSubjectPublicKeyInfo(info, *rpNew);
    if (status >= 0) status = info.GetStatus();
  }
  if (status >= 0 && withPrivateKey) {
    ASN1Reader info = top.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    status = top.IsDead() ? top.GetStatus() : CredentialParser::ParsePrivateKeyInfo(info, *rpNew);
    if (status >= 0) status = info.GetStatus();
  }
  if (status >= 0) status = top.GetStatus();
  if (status < 0) return status;
  rpContainer = rpNew;
  return MSUCCESS;
}

StatusCode C_CredentialProcessor::SetPrivateKey(C_PublicKeyContainer& container, const ByteArray& bytes) {
  ASN1Reader top(bytes);
  StatusCode status = MSUCCESS;
  {
    ASN1Reader info = top.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    status = top.IsDead() ? top.GetStatus() : CredentialParser::ParsePrivateKeyInfo(info, container);
    if (status >= 0) status = info.GetStatus();
  }
  return status < 0 ? status : top.GetStatus();
}
