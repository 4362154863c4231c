// The credential processor: X.509 certificates, PKCS#7 signed-data bundles of certificates,
// SubjectPublicKeyInfo public keys and PKCS#8 PrivateKeyInfo private keys (all DER) become public-key
// containers, which pick the certificate of an identity, test certificate hashes, show their names
// and validate certificate paths. The public-key arithmetic belongs to the crypto library.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mtlist"
#include "mlib/refcount.h"

class C_Identity;
class C_PublicKeyContainer;

using PublicKeyContainerList = mTList<C_PublicKeyContainer>;

// ISAKMP certificate encodings.
inline constexpr int CERT_ENCODING_PKCS7 = 1;
inline constexpr int CERT_ENCODING_X509_SIGNATURE = 4;
inline constexpr int CERT_ENCODING_X509_KEY_EXCHANGE = 5;

// Key algorithms.
inline constexpr int KEY_ALGORITHM_NONE = 0;
inline constexpr int KEY_ALGORITHM_DSA = 1;
inline constexpr int KEY_ALGORITHM_RSA = 2;

// Hash algorithms of the crypto library, with MD2, which it does not compute.
inline constexpr int CERT_HASH_NONE = 0;
inline constexpr int CERT_HASH_MD2 = 1;
inline constexpr int CERT_HASH_MD5 = 3;
inline constexpr int CERT_HASH_SHA1 = 4;

// The seven settings of a default credential management service, in their order.
struct C_ValidationFlags {
  uint8_t skipPathValidation = 0;
  uint8_t ignoreValidityTimes = 0;
  uint8_t ignoreKeyUsage = 0;
  uint8_t ignoreExtKeyUsage = 0;
  uint8_t ignoreBasicConstraints = 0;
  uint8_t ignoreCRLDistributionPoints = 0;  // distribution points are never fetched
  uint8_t ignoreCriticalAttributes = 0;
};

class CredentialParser;

// A parsed certificate.
class C_X509Certificate : public virtual RefCountedObject {
 public:
  ~C_X509Certificate() override = default;
  // True when the key identifiers are present and equal, else when issuer and subject name each
  // other (or the alternative names do).
  virtual bool IsSelfIssued() const;

 protected:
  friend class CredentialParser;

  // Key usage bit n (0 digitalSignature, 2 keyEncipherment, 5 keyCertSign) allows the use: always
  // when key usage does not apply.
  bool KeyUsageAllows(uint32_t bit) const;

  DynamicByteArray m_content;  // inside the Certificate SEQUENCE
  DynamicByteArray m_publicKey;
  int m_publicKeyAlgorithm = KEY_ALGORITHM_NONE;
  DynamicByteArray m_subject;
  DynamicByteArray m_issuer;
  std::int64_t m_notBefore = 0;
  std::int64_t m_notAfter = -1;  // all ones until set: no end
  bool m_unrecognisedCritical = false;
  DynamicByteArray m_authorityKeyIdentifier;
  DynamicByteArray m_subjectKeyIdentifier;
  DynamicByteArray m_issuerAltName;
  DynamicByteArray m_subjectAltName;
  TFixedByteArray<2> m_keyUsage;  // the first two bytes; X.509 defines nine bits
  bool m_keyUsageApplies = false;
  std::int32_t m_pathLengthLimit = -1;  // -1: not a CA
  DynamicByteArray m_extendedKeyUsage;  // the OIDs of a critical extendedKeyUsage
  DynamicByteArray m_tbsCertificate;
  DynamicByteArray m_signature;
  int m_signatureKeyAlgorithm = KEY_ALGORITHM_NONE;
  int m_signatureHashAlgorithm = CERT_HASH_NONE;
  bool m_hasValidity = false;  // the times were read from a certificate
};

// What a container was parsed from.
class C_CredentialData : public virtual RefCountedObject {
 public:
  C_CredentialData() = default;
  ~C_CredentialData() override;

  // The source data, encoding, private key and hash cache of another (the chain stays).
  StatusCode CopyCredentialData(const C_CredentialData& other);

 protected:
  friend class CredentialParser;
  friend class C_CredentialProcessor;

  PublicKeyContainerList m_chain;
  DynamicByteArray m_sourceData;
  int m_encoding = 0;
  DynamicByteArray m_privateKeyInfo{true};  // the content of the PrivateKeyInfo SEQUENCE
  DynamicByteArray m_privateKey{true};
  int m_privateKeyAlgorithm = KEY_ALGORITHM_NONE;
  uint8_t m_hashCache[20] = {};
  uint32_t m_hashLength = 0;
  int m_hashAlgorithm = CERT_HASH_NONE;
};

// The public-key operations of a container.
class I_PublicKeyOperations {
 public:
  // hash: 1 MD5, 2 SHA-1, else none; keyMethod: 3 RSA signatures, else no algorithm.
  virtual StatusCode VerifySignature(const ByteArray& signature, int hash, int keyMethod, const ByteArray& data,
                                     uint8_t flag) = 0;
  virtual StatusCode EncryptWithPublicKey(DynamicByteArray& target, const ByteArray& input) = 0;
  virtual StatusCode EncryptWithPrivateKey(DynamicByteArray& target, const ByteArray& input) = 0;
  virtual StatusCode SignData(DynamicByteArray& target, int hash, int keyMethod, const ByteArray& data,
                              uint8_t flag) = 0;
  virtual StatusCode DecryptWithPrivateKey(DynamicByteArray& target, const ByteArray& input) = 0;
  virtual StatusCode DecryptWithPublicKey(DynamicByteArray& target, const ByteArray& input) = 0;
  // Answers false for every container.
  virtual bool IsReserved() const = 0;
  virtual StatusCode GetEncodedCertificate(DynamicByteArray& target, int encoding) const = 0;
  // hashAlgorithm: CERT_HASH_MD5 or CERT_HASH_SHA1.
  virtual bool MatchesHash(const ByteArray& hash, int hashAlgorithm) = 0;
  virtual bool IsValid(const PublicKeyContainerList& trusted, const C_ValidationFlags& flags, int depth) = 0;
  virtual bool IsValidWithFlags(const PublicKeyContainerList& trusted, uint8_t skipPathValidation,
                                uint8_t ignoreValidityTimes, uint8_t ignoreKeyUsage, uint8_t ignoreExtKeyUsage,
                                uint8_t ignoreBasicConstraints, uint8_t ignoreCRLDistributionPoints,
                                uint8_t ignoreCriticalAttributes) = 0;
  virtual StatusCode GetPrivateKeyInfo(DynamicByteArray& target) const = 0;

 protected:
  ~I_PublicKeyOperations() = default;
};

// What a container tells of its certificate.
class I_CertificateInformation {
 public:
  // The X.509 DER, followed by the PrivateKeyInfo when there is a private key (format 4; else 1).
  virtual StatusCode GetCredentialData(DynamicByteArray& target, int& format) const = 0;
  virtual StatusCode GetIssuerName(TDynamicString& text) const = 0;
  virtual std::int64_t GetNotBefore() const = 0;
  virtual std::int64_t GetNotAfter() const = 0;
  virtual StatusCode GetSubjectName(TDynamicString& text) const = 0;
  virtual StatusCode GetSubjectAltName(TDynamicString& text) const = 0;
  virtual bool HasPrivateKey() const = 0;
  virtual bool IsCA() const = 0;

 protected:
  ~I_CertificateInformation() = default;
};

class C_PublicKeyContainer : public C_X509Certificate,
                             public C_CredentialData,
                             public I_PublicKeyOperations,
                             public I_CertificateInformation {
 public:
  C_PublicKeyContainer() = default;
  C_PublicKeyContainer(const C_PublicKeyContainer&) = delete;
  C_PublicKeyContainer& operator=(const C_PublicKeyContainer&) = delete;
  ~C_PublicKeyContainer() override = default;

  StatusCode VerifySignature(const ByteArray& signature, int hash, int keyMethod, const ByteArray& data,
                             uint8_t flag) override;
  StatusCode EncryptWithPublicKey(DynamicByteArray& target, const ByteArray& input) override;
  StatusCode EncryptWithPrivateKey(DynamicByteArray& target, const ByteArray& input) override;
  StatusCode SignData(DynamicByteArray& target, int hash, int keyMethod, const ByteArray& data,
                      uint8_t flag) override;
  StatusCode DecryptWithPrivateKey(DynamicByteArray& target, const ByteArray& input) override;
  StatusCode DecryptWithPublicKey(DynamicByteArray& target, const ByteArray& input) override;
  bool IsReserved() const override { return false; }
  StatusCode GetEncodedCertificate(DynamicByteArray& target, int encoding) const override;
  bool MatchesHash(const ByteArray& hash, int hashAlgorithm) override;
  bool IsValid(const PublicKeyContainerList& trusted, const C_ValidationFlags& flags, int depth) override;
  bool IsValidWithFlags(const PublicKeyContainerList& trusted, uint8_t skipPathValidation, uint8_t ignoreValidityTimes,
                        uint8_t ignoreKeyUsage, uint8_t ignoreExtKeyUsage, uint8_t ignoreBasicConstraints,
                        uint8_t ignoreCRLDistributionPoints, uint8_t ignoreCriticalAttributes) override;
  StatusCode GetPrivateKeyInfo(DynamicByteArray& target) const override;

  StatusCode GetCredentialData(DynamicByteArray& target, int& format) const override;
  StatusCode GetIssuerName(TDynamicString& text) const override;
  std::int64_t GetNotBefore() const override { return m_notBefore; }
  std::int64_t GetNotAfter() const override { return m_notAfter; }
  StatusCode GetSubjectName(TDynamicString& text) const override;
  StatusCode GetSubjectAltName(TDynamicString& text) const override;
  bool HasPrivateKey() const override { return m_privateKey.Size() != 0; }
  bool IsCA() const override { return m_pathLengthLimit != -1; }

  // The certificates of the bundle this one was chosen from.
  const PublicKeyContainerList& Chain() const { return m_chain; }
  // Whether the certificate belongs to the identity (the comparisons of the name operations).
  bool BelongsTo(const C_Identity& identity) const;

 private:
  friend class CredentialParser;

  // IsValid with a budget of issuer candidates shared by the whole walk.
  bool IsValidWithin(const PublicKeyContainerList& trusted, const C_ValidationFlags& flags, int depth,
                     std::uint32_t& budget);
  bool NamesIssuerOf(const C_PublicKeyContainer& subject) const;
  bool HasIKEIntermediateUsage() const;
  StatusCode RunPublicKeyEngine(DynamicByteArray& target, const ByteArray& key, const ByteArray& input, bool encrypt);
};

class C_CredentialProcessor : public RefCountedObject {
 public:
  static StatusCode Create(TRefPointer<C_CredentialProcessor>& rpProcessor);
  ~C_CredentialProcessor() override = default;

  // One container per certificate, appended to the list; their credential data stays empty.
  virtual StatusCode ParseCertificates(PublicKeyContainerList& list, int encoding, const ByteArray& bytes,
                                       bool ignoreKeyUsage);
  // The container of the certificate that belongs to the identity, with the credential data and,
  // when asked, the private key that follows the certificate data. noEmptyMatch is kept for the
  // callers: a certificate with an empty name never belongs to an identity.
  virtual StatusCode ParseEncodedCertifcateData(TRefPointer<C_PublicKeyContainer>& rpContainer,
                                                const C_Identity& identity, int encoding, const ByteArray& bytes,
                                                bool ignoreKeyUsage, bool withPrivateKey, bool noEmptyMatch);
  // Every certificate, key usage ignored, each with a copy of the credential data.
  virtual StatusCode ParseCertificatesWithKey(PublicKeyContainerList& list, int encoding, const ByteArray& bytes,
                                              bool withPrivateKey);
  // A container from a SubjectPublicKeyInfo, optionally followed by a PrivateKeyInfo.
  virtual StatusCode CreatePublicKeyContainer(TRefPointer<C_PublicKeyContainer>& rpContainer, const ByteArray& bytes,
                                              bool withPrivateKey);
  virtual StatusCode SetPrivateKey(C_PublicKeyContainer& container, const ByteArray& bytes);

 protected:
  C_CredentialProcessor() = default;
};
