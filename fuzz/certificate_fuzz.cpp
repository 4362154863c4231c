// The credential processor over arbitrary credential data: the first byte picks the encoding and
// whether a private key follows, the rest is the data. Whatever parses is shown, converted and
// validated; nothing may crash, leak or read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/util/identity.h"

namespace {

void Exercise(C_PublicKeyContainer& container) {
  TDynamicString text;
  container.GetSubjectName(text);
  container.GetIssuerName(text);
  container.GetSubjectAltName(text);
  DynamicByteArray out;
  for (int encoding : {1, 4, 5}) container.GetEncodedCertificate(out, encoding);
  int format = 0;
  container.GetCredentialData(out, format);
  container.IsSelfIssued();
  PublicKeyContainerList trusted;
  container.IsValidWithFlags(trusted, 1, 0, 0, 0, 0, 0, 0);
  container.IsValidWithFlags(container.Chain(), 0, 1, 1, 1, 1, 1, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const int kEncodings[] = {1, 4, 5};
  int encoding = kEncodings[(data[0] & 0x7F) % 3];
  bool withPrivateKey = (data[0] & 0x80) != 0;
  ConstByteArray bytes(data + 1, static_cast<uint32_t>(size - 1));

  TRefPointer<C_CredentialProcessor> rpProcessor;
  if (C_CredentialProcessor::Create(rpProcessor) < 0) std::abort();

  PublicKeyContainerList list;
  if (rpProcessor->ParseCertificates(list, encoding, bytes, (data[0] & 0x40) != 0) >= 0) {
    for (auto it = list.Begin(); it; ++it) Exercise(**it);
  }
  StatusCode status = MSUCCESS;
  C_IdentityFQDN identity(status, TStringRef("gw.example.net"), 0, 0);
  TRefPointer<C_PublicKeyContainer> rpChosen;
  if (rpProcessor->ParseEncodedCertifcateData(rpChosen, identity, encoding, bytes, false, withPrivateKey, false) >= 0)
    Exercise(*rpChosen);
  TRefPointer<C_PublicKeyContainer> rpKey;
  if (rpProcessor->CreatePublicKeyContainer(rpKey, bytes, withPrivateKey) >= 0) Exercise(*rpKey);
  return 0;
}
