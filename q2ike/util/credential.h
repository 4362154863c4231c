// Credentials: the pre-shared secrets, certificates and keys with which the IKE service
// authenticates itself and its peers. This library only carries the bytes; the credential
// processor of the IKE service parses them. Every byte array here wipes itself when freed.
//
// Marshalled form after the named-object header (type 10, the credential type):
//   3   shared secret        32-bit length, secret
//   1   certificate          16-bit certificate type, IgnoreKeyUsage, 32-bit length, certificate
//   101 with private key     as 1, then five flag bytes
//   102 key with private key 32-bit length, key data
//   2   unsigned public key  as 102, then 32-bit length and the identity's marshalled form
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/namedobject.h"

// The marshalled identity of an unsigned public key is built in, and read through, a buffer of
// this size.
inline constexpr std::uint32_t kCredentialIdentityLimit = 256;

class C_Credential : public C_NamedObject {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_Credential>& object, InputStream& in, bool checkType);

  std::uint32_t CredentialType() const { return m_credentialType; }

 protected:
  C_Credential(StatusCode& result, const TConstString& objectName, std::uint32_t credentialType,
               std::uint32_t vendorPrivateData);
  C_Credential(StatusCode& result, InputStream& in, std::uint32_t credentialType);

 private:
  std::uint32_t m_credentialType;
};

class C_SharedSecretCredential : public C_Credential {
 public:
  // Copies the secret.
  C_SharedSecretCredential(StatusCode& result, const TConstString& objectName, const ByteArray& secret,
                           std::uint32_t vendorPrivateData);
  C_SharedSecretCredential(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const ByteArray& Secret() const { return m_secret; }

 private:
  DynamicByteArray m_secret{true};
};

class C_CertificateCredential : public C_Credential {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const ByteArray& Certificate() const { return m_certificate; }
  std::uint32_t CertificateType() const { return m_certificateType; }
  bool IgnoreKeyUsage() const { return m_ignoreKeyUsage; }

 protected:
  C_CertificateCredential(StatusCode& result, const TConstString& objectName, std::uint32_t credentialType,
                          std::uint32_t certificateType, const ByteArray& certificate, bool ignoreKeyUsage,
                          std::uint32_t vendorPrivateData);
  C_CertificateCredential(StatusCode& result, InputStream& in, std::uint32_t credentialType);

 private:
  DynamicByteArray m_certificate{true};
  std::uint32_t m_certificateType = 0;
  bool m_ignoreKeyUsage = false;
};

class C_PublicKeyCertificateCredential : public C_CertificateCredential {
 public:
  C_PublicKeyCertificateCredential(StatusCode& result, const TConstString& objectName, std::uint32_t certificateType,
                                   const ByteArray& certificate, bool ignoreKeyUsage, std::uint32_t vendorPrivateData);
  C_PublicKeyCertificateCredential(StatusCode& result, InputStream& in);
};

// The certificate bytes hold the certificate together with its private key.
class C_PublicKeyCertificateWithPrivateKeyCredential : public C_CertificateCredential {
 public:
  C_PublicKeyCertificateWithPrivateKeyCredential(StatusCode& result, const TConstString& objectName,
                                                 std::uint32_t certificateType, const ByteArray& certificate,
                                                 bool ignoreKeyUsage, bool sendCertInPayloadAsInitiator,
                                                 bool sendCertInPayloadAsResponder, bool sendCertHash,
                                                 bool allowResponseToCertRequestWithEncryptedCert,
                                                 bool allowResponseToCertRequestWithUnencryptedCert,
                                                 std::uint32_t vendorPrivateData);
  C_PublicKeyCertificateWithPrivateKeyCredential(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  bool SendCertInPayloadAsInitiator() const { return m_sendCertInPayloadAsInitiator; }
  bool SendCertInPayloadAsResponder() const { return m_sendCertInPayloadAsResponder; }
  bool SendCertHash() const { return m_sendCertHash; }
  bool AllowResponseToCertRequestWithEncryptedCert() const { return m_allowResponseToCertRequestWithEncryptedCert; }
  bool AllowResponseToCertRequestWithUnencryptedCert() const {
    return m_allowResponseToCertRequestWithUnencryptedCert;
  }

 private:
  bool m_sendCertInPayloadAsInitiator = false;
  bool m_sendCertInPayloadAsResponder = false;
  bool m_sendCertHash = false;
  bool m_allowResponseToCertRequestWithEncryptedCert = false;
  bool m_allowResponseToCertRequestWithUnencryptedCert = false;
};

class C_KeyCredential : public C_Credential {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const ByteArray& KeyData() const { return m_keyData; }

 protected:
  C_KeyCredential(StatusCode& result, const TConstString& objectName, std::uint32_t credentialType,
                  const ByteArray& keyData, std::uint32_t vendorPrivateData);
  C_KeyCredential(StatusCode& result, InputStream& in, std::uint32_t credentialType);

 private:
  DynamicByteArray m_keyData{true};
};

// A bare public key and the identity that owns it.
class C_UnsignedPublicKeyCredential : public C_KeyCredential {
 public:
  // The identity gains a reference.
  C_UnsignedPublicKeyCredential(StatusCode& result, const TConstString& objectName,
                                const TRefPointer<C_Identity>& rpIdentity, const ByteArray& keyData,
                                std::uint32_t vendorPrivateData);
  C_UnsignedPublicKeyCredential(StatusCode& result, InputStream& in);
  // An identity whose marshalled form exceeds the limit gives -14, and nothing is written after
  // the key bytes.
  void Marshal(StatusCode& result, OutputStream& out) const override;

  TRefPointer<C_Identity> Identity() const { return m_rpIdentity; }

 private:
  TRefPointer<C_Identity> m_rpIdentity;
};

// The key bytes hold the public key together with its private key.
class C_UnsignedPublicKeyWithPrivateKeyCredential : public C_KeyCredential {
 public:
  C_UnsignedPublicKeyWithPrivateKeyCredential(StatusCode& result, const TConstString& objectName,
                                              const ByteArray& keyData, std::uint32_t vendorPrivateData);
  C_UnsignedPublicKeyWithPrivateKeyCredential(StatusCode& result, InputStream& in);
};
