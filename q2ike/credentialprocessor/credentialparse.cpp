#include "q2ike/credentialprocessor/credentialparse.h"

#include <new>

#include "mlib/asn1reader/asn1names.h"
#include "mlib/asn1stream.h"
#include "mlib/log.h"
#include "mlib/oidtable.h"

namespace {

StatusCode Malformed(const char* message) {
  LogInfo(GetGlobalLog(), 0, "%s", message);
  return MERR_MALFORMED;
}

// The first negative of a reader's status and a result.
StatusCode Checked(const ASN1Reader& reader, StatusCode status = MSUCCESS) {
  return status < 0 ? status : reader.GetStatus();
}

}  // namespace

StatusCode StoreSequence(DynamicByteArray& target, const ByteArray& content) {
  ASN1Stream out = ASN1Stream::InitOnBuffer(target);
  out.WriteElement(ASN1RawElement(content), ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  return out.GetStatus();
}

StatusCode CredentialParser::NewContainer(TRefPointer<C_PublicKeyContainer>& rpContainer) {
  auto* container = new (std::nothrow) C_PublicKeyContainer();
  if (container == nullptr) {
    LogAllocationFailure("container", __FILE__, __LINE__);
    return MERR_NO_MEMORY;
  }
  rpContainer = container;
  return MSUCCESS;
}

StatusCode CredentialParser::ParseAlgorithm(ASN1Reader& parent, int& keyAlgorithm, int& hashAlgorithm) {
  keyAlgorithm = KEY_ALGORITHM_NONE;
  hashAlgorithm = CERT_HASH_NONE;
  ASN1Reader identifier = parent.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
  uint32_t id = identifier.ReadKnownOID(true);
  if (identifier.IsDead()) return identifier.GetStatus();
  switch (id) {
    case OID_RSA_ENCRYPTION: keyAlgorithm = KEY_ALGORITHM_RSA; break;
    case OID_MD2_WITH_RSA_ENCRYPTION: keyAlgorithm = KEY_ALGORITHM_RSA, hashAlgorithm = CERT_HASH_MD2; break;
    case OID_MD5_WITH_RSA_ENCRYPTION: keyAlgorithm = KEY_ALGORITHM_RSA, hashAlgorithm = CERT_HASH_MD5; break;
    case OID_SHA1_WITH_RSA_ENCRYPTION: keyAlgorithm = KEY_ALGORITHM_RSA, hashAlgorithm = CERT_HASH_SHA1; break;
    case OID_DSA: keyAlgorithm = KEY_ALGORITHM_DSA; break;
    case OID_DSA_WITH_SHA1: keyAlgorithm = KEY_ALGORITHM_DSA, hashAlgorithm = CERT_HASH_SHA1; break;
    default: return Malformed("Invalid encoded key data: unknown algorithm");
  }
  return MSUCCESS;  // parameters are not read
}

StatusCode CredentialParser::ParseSubjectPublicKeyInfo(ASN1Reader& info, C_X509Certificate& certificate) {
  int hash = CERT_HASH_NONE;
  StatusCode status = ParseAlgorithm(info, certificate.m_publicKeyAlgorithm, hash);
  if (status < 0) return status;
  if (hash != CERT_HASH_NONE) return Malformed("Invalid encoded key data: hash algorithm not expected");
  ConstByteArray key = info.ReadBitStringBytes();
  if (info.IsDead()) return info.GetStatus();
  return certificate.m_publicKey.Assign(key, true);
}

StatusCode CredentialParser::ParsePrivateKeyInfo(ASN1Reader& info, C_CredentialData& data) {
  StatusCode status = data.m_privateKeyInfo.Assign(info.GetBytes(), true);
  if (status < 0) return status;
  std::int32_t version = info.ReadSmallInteger();
  if (info.IsDead()) return info.GetStatus();
  if (version != 0) {
    LogInfo(GetGlobalLog(), 0, "Invalid encoded private key data: invalid version %d", static_cast<int>(version));
    return MERR_MALFORMED;
  }
  int hash = CERT_HASH_NONE;
  status = ParseAlgorithm(info, data.m_privateKeyAlgorithm, hash);
  if (status < 0) return status;
  if (hash != CERT_HASH_NONE) return Malformed("Invalid encoded key data: hash algorithm not expected");
  ConstByteArray key = info.ReadOctetString();
  if (info.IsDead()) return info.GetStatus();
  return data.m_privateKey.Assign(key, true);
}

StatusCode CredentialParser::ParseExtensions(ASN1Reader& extensions, C_X509Certificate& certificate) {
  while (extensions.GetLength() > 0) {
    ASN1Reader extension = extensions.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    uint32_t id = extension.ReadKnownOID(true);
    bool critical = extension.ReadBoolean(false);
    ConstByteArray value = extension.ReadOctetString();
    if (extension.IsDead()) return extension.GetStatus();
    ASN1Reader inner(value, extension);
    StatusCode status = MSUCCESS;
    switch (id) {
      case OID_AUTHORITY_KEY_IDENTIFIER: {
        ASN1Reader sequence = inner.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
        while (status >= 0 && !sequence.IsDead() && sequence.GetLength() > 0) {
          uint32_t tag = 0;
          ASN1Reader element = sequence.ReadContextElement(tag);
          if (tag == 0 && !sequence.IsDead()) status = certificate.m_authorityKeyIdentifier.Assign(element.GetBytes(), true);
        }
        status = Checked(sequence, status);
        break;
      }
      case OID_SUBJECT_KEY_IDENTIFIER: {
        ConstByteArray identifier = inner.ReadOctetString();
        if (!inner.IsDead()) status = certificate.m_subjectKeyIdentifier.Assign(identifier, true);
        break;
      }
      case OID_KEY_USAGE: {
        uint8_t padBits = 0;
        ConstByteArray bits = inner.ReadBitString(padBits);
        if (!inner.IsDead()) {
          // Bits past the ninth are not defined: the room holds two bytes.
          certificate.m_keyUsage = bits;
          certificate.m_keyUsageApplies = true;
        }
        break;
      }
      case OID_SUBJECT_ALT_NAME:
      case OID_ISSUER_ALT_NAME: {
        DynamicByteArray& target = id == OID_SUBJECT_ALT_NAME ? certificate.m_subjectAltName : certificate.m_issuerAltName;
        ASN1Reader names = inner.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
        if (!inner.IsDead()) status = StoreSequence(target, names.GetBytes());
        if (status >= 0 && !inner.IsDead()) status = GeneralName::Validate(target);
        break;
      }
      case OID_BASIC_CONSTRAINTS: {
        ASN1Reader sequence = inner.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
        if (sequence.ReadBoolean(false)) {
          certificate.m_pathLengthLimit = 10;
          if (sequence.GetLength() > 0 && sequence.PeekTag() == 2) {
            std::int32_t limit = sequence.ReadSmallInteger();
            if (!sequence.IsDead()) certificate.m_pathLengthLimit = limit;
          }
        }
        status = Checked(sequence);
        break;
      }
      case OID_EXT_KEY_USAGE:
        if (critical) {
          ASN1Reader usages = inner.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
          if (!inner.IsDead()) status = certificate.m_extendedKeyUsage.Assign(usages.GetBytes(), true);
        }
        break;
      case OID_CRL_DISTRIBUTION_POINTS:
        break;
      default:
        if (critical) certificate.m_unrecognisedCritical = true;
    }
    status = Checked(inner, status);
    if (status < 0) return status;
  }
  return extensions.GetStatus();
}

StatusCode CredentialParser::ParseX509(ASN1Reader& certificate, bool ignoreKeyUsage, C_PublicKeyContainer& container) {
  StatusCode status = container.m_content.Assign(certificate.GetBytes(), true);
  if (status < 0) return status;
  {
    ASN1Reader tbs = certificate.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    if (certificate.IsDead()) return certificate.GetStatus();
    status = StoreSequence(container.m_tbsCertificate, tbs.GetBytes());
    if (status < 0) return status;

    std::int32_t version = 0;
    if (tbs.PeekClass() == ASN1_READ_CONTEXT) {
      ASN1Reader explicitVersion = tbs.ReadExpected(0, ASN1_READ_CONTEXT);
      version = explicitVersion.ReadSmallInteger();
      if (explicitVersion.IsDead() || tbs.IsDead()) return Checked(tbs, explicitVersion.GetStatus());
      if (version < 0 || version > 2) {
        LogInfo(GetGlobalLog(), 0, "Invalid X.509 data: invalid version %d", static_cast<int>(version));
        return MERR_MALFORMED;
      }
    }
    tbs.ReadIntegerBytes();  // the serial number is not kept
    if (tbs.IsDead()) return tbs.GetStatus();
    status = ParseAlgorithm(tbs, container.m_signatureKeyAlgorithm, container.m_signatureHashAlgorithm);
    if (status < 0) return status;

    {
      ASN1Reader issuer = tbs.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
      if (tbs.IsDead()) return tbs.GetStatus();
      status = StoreSequence(container.m_issuer, issuer.GetBytes());
      if (status >= 0) status = X500Name::Validate(container.m_issuer);
      if (status < 0) return status;
    }
    {
      ASN1Reader validity = tbs.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
      std::int64_t notBefore = validity.ReadTime();
      std::int64_t notAfter = validity.ReadTime();
      if (tbs.IsDead() || validity.IsDead()) return Checked(tbs, validity.GetStatus());
      container.m_notBefore = notBefore;
      container.m_notAfter = notAfter;
      container.m_hasValidity = true;
    }
    {
      ASN1Reader subject = tbs.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
      if (tbs.IsDead()) return tbs.GetStatus();
      status = StoreSequence(container.m_subject, subject.GetBytes());
      if (status >= 0) status = X500Name::Validate(container.m_subject);
      if (status < 0) return status;
    }
    {
      ASN1Reader info = tbs.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
      if (tbs.IsDead()) return tbs.GetStatus();
      status = ParseSubjectPublicKeyInfo(info, container);
      if (status < 0) return status;
      if (info.IsDead()) return info.GetStatus();
    }
    if (version >= 1) {
      while (tbs.GetLength() > 0) {
        uint32_t tag = 0;
        ASN1Reader element = tbs.ReadContextElement(tag);
        if (tbs.IsDead()) return tbs.GetStatus();
        if (tag == 1 || tag == 2) continue;  // unique identifiers
        if (tag != 3 || version != 2) {
          LogInfo(GetGlobalLog(), 0, "Invalid X.509 data: unrecognized option tag %d", static_cast<int>(tag));
          return MERR_MALFORMED;
        }
        ASN1Reader extensions = element.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
        if (element.IsDead()) return element.GetStatus();
        status = ParseExtensions(extensions, container);
        if (status < 0) return status;
        if (ignoreKeyUsage) container.m_keyUsageApplies = false;
      }
    }
    if (tbs.IsDead()) return tbs.GetStatus();
  }
  int keyAlgorithm = KEY_ALGORITHM_NONE;
  int hashAlgorithm = CERT_HASH_NONE;
  status = ParseAlgorithm(certificate, keyAlgorithm, hashAlgorithm);
  if (status < 0) return status;
  if (keyAlgorithm != container.m_signatureKeyAlgorithm || hashAlgorithm != container.m_signatureHashAlgorithm)
    return Malformed("Invalid X.509 data: signed with different algorithm");
  ConstByteArray signature = certificate.ReadBitStringBytes();
  if (certificate.IsDead()) return certificate.GetStatus();
  return container.m_signature.Assign(signature, true);
}

StatusCode CredentialParser::ParsePKCS7(ASN1Reader& contentInfo, bool ignoreKeyUsage, PublicKeyContainerList& list) {
  uint32_t contentType = contentInfo.ReadKnownOID(false);
  if (contentInfo.IsDead()) return contentInfo.GetStatus();
  if (contentType != OID_PKCS7_SIGNED_DATA) return Malformed("Invalid PKCS#7 data: unsupported contentType");
  ASN1Reader explicitContent = contentInfo.ReadExpected(0, ASN1_READ_CONTEXT);
  ASN1Reader signedData = explicitContent.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
  std::int32_t version = signedData.ReadSmallInteger();
  if (contentInfo.IsDead() || explicitContent.IsDead() || signedData.IsDead())
    return Checked(contentInfo, Checked(explicitContent, signedData.GetStatus()));
  if (version != 1) {
    LogInfo(GetGlobalLog(), 0, "Invalid PKCS#7 signed data: invalid version %d", static_cast<int>(version));
    return MERR_MALFORMED;
  }
  { ASN1Reader digestAlgorithms = signedData.ReadExpected(ASN1_TAG_SET, ASN1_READ_UNIVERSAL); }
  { ASN1Reader content = signedData.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL); }
  while (!signedData.IsDead() && signedData.PeekClass() == ASN1_READ_CONTEXT) {
    uint32_t tag = 0;
    ASN1Reader element = signedData.ReadContextElement(tag);
    if (signedData.IsDead()) break;
    if (tag > 1) {
      LogInfo(GetGlobalLog(), 0, "Invalid PKCS#7 data: unsupported contentType tag %d", static_cast<int>(tag));
      return MERR_MALFORMED;
    }
    while (!element.IsDead() && element.GetLength() > 0) {
      ASN1Reader item = element.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
      if (element.IsDead()) return element.GetStatus();
      if (tag == 1) continue;  // CRLs are not read
      TRefPointer<C_PublicKeyContainer> rpContainer;
      StatusCode status = NewContainer(rpContainer);
      if (status >= 0) status = ParseX509(item, ignoreKeyUsage, *rpContainer);
      if (status >= 0) status = Checked(item);
      if (status >= 0) status = list.Append(std::move(rpContainer));
      if (status < 0) return status;
    }
    if (element.IsDead()) return element.GetStatus();
  }
  { ASN1Reader signerInfos = signedData.ReadExpected(ASN1_TAG_SET, ASN1_READ_UNIVERSAL); }
  return Checked(signedData);
}

StatusCode CredentialParser::ParseCredentialData(int encoding, const ByteArray& bytes, bool ignoreKeyUsage,
                                                 bool withPrivateKey, PublicKeyContainerList& list,
                                                 C_CredentialData& scratch) {
  ASN1Reader top(bytes);
  {
    ASN1Reader outer = top.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    if (top.IsDead()) return top.GetStatus();
    StatusCode status = StoreSequence(scratch.m_sourceData, outer.GetBytes());
    if (status < 0) return status;
    scratch.m_encoding = encoding;
    if (encoding == CERT_ENCODING_PKCS7) {
      status = ParsePKCS7(outer, ignoreKeyUsage, list);
    } else if (encoding == CERT_ENCODING_X509_SIGNATURE || encoding == CERT_ENCODING_X509_KEY_EXCHANGE) {
      TRefPointer<C_PublicKeyContainer> rpContainer;
      status = NewContainer(rpContainer);
      if (status >= 0) status = ParseX509(outer, ignoreKeyUsage, *rpContainer);
      if (status >= 0) status = Checked(outer);
      if (status >= 0) status = list.Append(std::move(rpContainer));
    } else {
      LogInfo(GetGlobalLog(), 0, "Invalid encoded public key data: unknown encoding %d ", encoding);
      status = MERR_MALFORMED;
    }
    status = Checked(outer, status);
    if (status < 0) return status;
  }
  if (withPrivateKey) {
    ASN1Reader info = top.ReadExpected(ASN1_TAG_SEQUENCE, ASN1_READ_UNIVERSAL);
    if (top.IsDead()) return top.GetStatus();
    StatusCode status = ParsePrivateKeyInfo(info, scratch);
    if (status < 0) return status;
  }
  return top.GetStatus();
}
