// The readers of the credential processor: certificate data, PKCS#7 bundles, X.509 certificates,
// key infos and extensions, each over an ASN.1 reader positioned inside its SEQUENCE.
#pragma once

#include "mlib/asn1reader/asn1reader.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"

class CredentialParser {
 public:
  // The outer SEQUENCE of the bytes as the encoding says, one container per certificate appended
  // to the list; with withPrivateKey the PrivateKeyInfo that follows into scratch. The first
  // failure, else the top-level reader's status.
  static StatusCode ParseCredentialData(int encoding, const ByteArray& bytes, bool ignoreKeyUsage, bool withPrivateKey,
                                        PublicKeyContainerList& list, C_CredentialData& scratch);
  static StatusCode ParsePKCS7(ASN1Reader& contentInfo, bool ignoreKeyUsage, PublicKeyContainerList& list);
  static StatusCode ParseX509(ASN1Reader& certificate, bool ignoreKeyUsage, C_PublicKeyContainer& container);
  static StatusCode ParseSubjectPublicKeyInfo(ASN1Reader& info, C_X509Certificate& certificate);
  static StatusCode ParsePrivateKeyInfo(ASN1Reader& info, C_CredentialData& data);
  // A new container; -2 (with the report under the variable's name) when memory runs out.
  static StatusCode NewContainer(TRefPointer<C_PublicKeyContainer>& rpContainer);

 private:
  static StatusCode ParseExtensions(ASN1Reader& extensions, C_X509Certificate& certificate);
  static StatusCode ParseAlgorithm(ASN1Reader& parent, int& keyAlgorithm, int& hashAlgorithm);
};

// SEQUENCE { content } into target, replacing what it held.
StatusCode StoreSequence(DynamicByteArray& target, const ByteArray& content);
