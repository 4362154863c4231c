#include "q2ike/util/credential.h"

#include "mlib/bytearraystream.h"
#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {

const NamedObjectSubKind kCredentialSubKinds[] = {
    {CREDENTIAL_PUBLIC_KEY_CERTIFICATE, CreateFromStream<C_PublicKeyCertificateCredential>},
    {CREDENTIAL_UNSIGNED_PUBLIC_KEY, CreateFromStream<C_UnsignedPublicKeyCredential>},
    {CREDENTIAL_SHARED_SECRET, CreateFromStream<C_SharedSecretCredential>},
    {CREDENTIAL_PUBLIC_KEY_CERTIFICATE_WITH_PRIVATE_KEY, CreateFromStream<C_PublicKeyCertificateWithPrivateKeyCredential>},
    {CREDENTIAL_UNSIGNED_PUBLIC_KEY_WITH_PRIVATE_KEY, CreateFromStream<C_UnsignedPublicKeyWithPrivateKeyCredential>},
};

void CopyBytes(StatusCode& result, DynamicByteArray& target, const ByteArray& source) {
  if (result >= 0) result = target.Assign(source, true);
}

}  // namespace

const NamedObjectKind kCredentialKind = {NAMED_OBJECT_CREDENTIAL,
                                         "Unmarshal Credential Types dont match %d!=%d",
                                         "Unsupported Credential Type %d",
                                         "q2ike/util/credential",
                                         kCredentialSubKinds,
                                         5};

C_Credential::C_Credential(StatusCode& result, const TConstString& objectName, std::uint32_t credentialType,
                           std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_CREDENTIAL, objectName, vendorPrivateData), m_credentialType(credentialType) {}

C_Credential::C_Credential(StatusCode& result, InputStream& in, std::uint32_t credentialType)
    : C_NamedObject(result, NAMED_OBJECT_CREDENTIAL, in), m_credentialType(credentialType) {}

void C_Credential::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, m_credentialType);
}

void C_Credential::Unmarshal(StatusCode& result, TRefPointer<C_Credential>& object, InputStream& in,
                             bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kCredentialKind);
}

C_SharedSecretCredential::C_SharedSecretCredential(StatusCode& result, const TConstString& objectName,
                                                   const ByteArray& secret, std::uint32_t vendorPrivateData)
    : C_Credential(result, objectName, CREDENTIAL_SHARED_SECRET, vendorPrivateData) {
  CopyBytes(result, m_secret, secret);
}

C_SharedSecretCredential::C_SharedSecretCredential(StatusCode& result, InputStream& in)
    : C_Credential(result, in, CREDENTIAL_SHARED_SECRET) {
  FieldReader(in, result).Bytes(m_secret);
}

void C_SharedSecretCredential::Marshal(StatusCode& result, OutputStream& out) const {
  C_Credential::Marshal(result, out);
  FieldWriter(out, result).Bytes(m_secret);
}

C_CertificateCredential::C_CertificateCredential(StatusCode& result, const TConstString& objectName,
                                                 std::uint32_t credentialType, std::uint32_t certificateType,
                                                 const ByteArray& certificate, bool ignoreKeyUsage,
                                                 std::uint32_t vendorPrivateData)
    : C_Credential(result, objectName, credentialType, vendorPrivateData),
      m_certificateType(certificateType),
      m_ignoreKeyUsage(ignoreKeyUsage) {
  CopyBytes(result, m_certificate, certificate);
}

C_CertificateCredential::C_CertificateCredential(StatusCode& result, InputStream& in, std::uint32_t credentialType)
    : C_Credential(result, in, credentialType) {
  FieldReader(in, result).U16(m_certificateType).Bool(m_ignoreKeyUsage).Bytes(m_certificate);
}

void C_CertificateCredential::Marshal(StatusCode& result, OutputStream& out) const {
  C_Credential::Marshal(result, out);
  FieldWriter(out, result).U16(m_certificateType).Bool(m_ignoreKeyUsage).Bytes(m_certificate);
}

C_PublicKeyCertificateCredential::C_PublicKeyCertificateCredential(StatusCode& result,
                                                                   const TConstString& objectName,
                                                                   std::uint32_t certificateType,
                                                                   const ByteArray& certificate, bool ignoreKeyUsage,
                                                                   std::uint32_t vendorPrivateData)
    : C_CertificateCredential(result, objectName, CREDENTIAL_PUBLIC_KEY_CERTIFICATE, certificateType, certificate,
                              ignoreKeyUsage, vendorPrivateData) {}

C_PublicKeyCertificateCredential::C_PublicKeyCertificateCredential(StatusCode& result, InputStream& in)
    : C_CertificateCredential(result, in, CREDENTIAL_PUBLIC_KEY_CERTIFICATE) {}

C_PublicKeyCertificateWithPrivateKeyCredential::C_PublicKeyCertificateWithPrivateKeyCredential(
    StatusCode& result, const TConstString& objectName, std::uint32_t certificateType, const ByteArray& certificate,
    bool ignoreKeyUsage, bool sendCertInPayloadAsInitiator, bool sendCertInPayloadAsResponder, bool sendCertHash,
    bool allowResponseToCertRequestWithEncryptedCert, bool allowResponseToCertRequestWithUnencryptedCert,
    std::uint32_t vendorPrivateData)
    : C_CertificateCredential(result, objectName, CREDENTIAL_PUBLIC_KEY_CERTIFICATE_WITH_PRIVATE_KEY, certificateType,
                              certificate, ignoreKeyUsage, vendorPrivateData),
      m_sendCertInPayloadAsInitiator(sendCertInPayloadAsInitiator),
      m_sendCertInPayloadAsResponder(sendCertInPayloadAsResponder),
      m_sendCertHash(sendCertHash),
      m_allowResponseToCertRequestWithEncryptedCert(allowResponseToCertRequestWithEncryptedCert),
      m_allowResponseToCertRequestWithUnencryptedCert(allowResponseToCertRequestWithUnencryptedCert) {}

C_PublicKeyCertificateWithPrivateKeyCredential::C_PublicKeyCertificateWithPrivateKeyCredential(StatusCode& result,
                                                                                               InputStream& in)
    : C_CertificateCredential(result, in, CREDENTIAL_PUBLIC_KEY_CERTIFICATE_WITH_PRIVATE_KEY) {
  FieldReader(in, result)
      .Bool(m_sendCertInPayloadAsInitiator)
      .Bool(m_sendCertInPayloadAsResponder)
      .Bool(m_sendCertHash)
      .Bool(m_allowResponseToCertRequestWithEncryptedCert)
      .Bool(m_allowResponseToCertRequestWithUnencryptedCert);
}

void C_PublicKeyCertificateWithPrivateKeyCredential::Marshal(StatusCode& result, OutputStream& out) const {
  C_CertificateCredential::Marshal(result, out);
  FieldWriter(out, result)
      .Bool(m_sendCertInPayloadAsInitiator)
      .Bool(m_sendCertInPayloadAsResponder)
      .Bool(m_sendCertHash)
      .Bool(m_allowResponseToCertRequestWithEncryptedCert)
      .Bool(m_allowResponseToCertRequestWithUnencryptedCert);
}

C_KeyCredential::C_KeyCredential(StatusCode& result, const TConstString& objectName, std::uint32_t credentialType,
                                 const ByteArray& keyData, std::uint32_t vendorPrivateData)
    : C_Credential(result, objectName, credentialType, vendorPrivateData) {
  CopyBytes(result, m_keyData, keyData);
}

C_KeyCredential::C_KeyCredential(StatusCode& result, InputStream& in, std::uint32_t credentialType)
    : C_Credential(result, in, credentialType) {
  FieldReader(in, result).Bytes(m_keyData);
}

void C_KeyCredential::Marshal(StatusCode& result, OutputStream& out) const {
  C_Credential::Marshal(result, out);
  FieldWriter(out, result).Bytes(m_keyData);
}

C_UnsignedPublicKeyCredential::C_UnsignedPublicKeyCredential(StatusCode& result, const TConstString& objectName,
                                                             const TRefPointer<C_Identity>& rpIdentity,
                                                             const ByteArray& keyData, std::uint32_t vendorPrivateData)
    : C_KeyCredential(result, objectName, CREDENTIAL_UNSIGNED_PUBLIC_KEY, keyData, vendorPrivateData),
      m_rpIdentity(rpIdentity) {
  if (result >= 0 && !m_rpIdentity) result = MERR_INVALID_ARGUMENT;
}

// An identity length above the buffer is refused before any of its bytes is read.
C_UnsignedPublicKeyCredential::C_UnsignedPublicKeyCredential(StatusCode& result, InputStream& in)
    : C_KeyCredential(result, in, CREDENTIAL_UNSIGNED_PUBLIC_KEY) {
  std::uint32_t length = 0;
  FieldReader(in, result).U32(length);
  if (result < 0) return;
  if (length > kCredentialIdentityLimit) {
    result = MERR_IO;
    return;
  }
  std::uint8_t buffer[kCredentialIdentityLimit];
  MutableByteArray identity(buffer, length);
  result = in.ReadFully(identity);
  if (result < 0) return;
  ByteArrayInputStream identityIn(identity);
  C_Identity::Unmarshal(result, m_rpIdentity, identityIn, 0);
}

void C_UnsignedPublicKeyCredential::Marshal(StatusCode& result, OutputStream& out) const {
  C_KeyCredential::Marshal(result, out);
  if (result < 0) return;
  InlineByteArrayOutputStream identity;
  m_rpIdentity->Marshal(result, identity);
  if (result < 0) return;
  FieldWriter(out, result).Bytes(identity.GetWrittenBytes());
}

C_UnsignedPublicKeyWithPrivateKeyCredential::C_UnsignedPublicKeyWithPrivateKeyCredential(
    StatusCode& result, const TConstString& objectName, const ByteArray& keyData, std::uint32_t vendorPrivateData)
    : C_KeyCredential(result, objectName, CREDENTIAL_UNSIGNED_PUBLIC_KEY_WITH_PRIVATE_KEY, keyData,
                      vendorPrivateData) {}

C_UnsignedPublicKeyWithPrivateKeyCredential::C_UnsignedPublicKeyWithPrivateKeyCredential(StatusCode& result,
                                                                                         InputStream& in)
    : C_KeyCredential(result, in, CREDENTIAL_UNSIGNED_PUBLIC_KEY_WITH_PRIVATE_KEY) {}
