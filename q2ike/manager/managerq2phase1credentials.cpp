// The certificate side of a manager phase-1 session: this side's certificate or key credential,
// its switches, the peer's key from the trusted credentials of the condition's credential
// management services, and the validation of the certificate the peer sent.
#include <new>

#include "mlib/log.h"
#include "mlib/mtlist"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/database/policystore.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/manager/managerq2phase1session.h"
#include "q2ike/util/credential.h"
#include "q2ike/util/credentialmanagementservice.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ikeidentity.h"
#include "q2ike/util/sacondition.h"

namespace {

constexpr std::uint32_t kMsgNoPublicKey = 0x80A50011;
constexpr std::uint32_t kMsgInvalidCredentialType = 0x80A50012;
constexpr std::uint32_t kMsgNoCertificateForHash = 0x80A50013;
constexpr std::uint32_t kMsgParsingFailed = 0x80A50014;
constexpr std::uint32_t kMsgValidationFailed = 0x80A50015;
constexpr std::uint32_t kMsgNoService = 0x80A50016;
constexpr std::uint32_t kMsgInvalidCertificate = 0x80A50017;
constexpr std::uint32_t kMsgInvalidKey = 0x80A50018;
constexpr std::uint32_t kMsgNoPeerKey = 0x80A50019;

// CredentialType values this code branches on. The first two are looked for among the trusted
// credentials of a service to find the peer's key; 101 and 102 are this side's own credentials,
// which come with a private key. The type must be tested before a credential is cast to its class,
// as the casts are static and check nothing.
constexpr std::uint32_t kCredentialCertificate = 1;
constexpr std::uint32_t kCredentialUnsignedPublicKey = 2;
constexpr std::uint32_t kCredentialCertificateWithKey = 101;
constexpr std::uint32_t kCredentialKeyWithPrivateKey = 102;
constexpr std::uint32_t kDefaultService = 1;

// The type test is what makes the static cast valid. Callers take null to mean that the service
// has no switches, which they treat as all switches off.
const C_DefaultCredentialManagementService* DefaultService(const C_CredentialManagementService& service) {
  return service.CMSType() == kDefaultService ? static_cast<const C_DefaultCredentialManagementService*>(&service)
                                              : nullptr;
}

}  // namespace

// Settles which credential this side uses and keeps it in m_rpMyCredential for the methods below.
// Once one is held, its type alone decides the answer and the store is not asked again. A failed
// search is not remembered, so the next call searches anew.
bool C_ManagerQ2Phase1Session::HaveCertificateCredential() {
  if (m_rpMyCredential) {
    const std::uint32_t type = m_rpMyCredential->CredentialType();
    return type == kCredentialCertificateWithKey || type == kCredentialKeyWithPrivateKey;
  }
  TRefPointer<C_Credential> rpCredential;
  // The second search runs only if the first fails, so a certificate is preferred to a bare key
  // when the identity has both.
  if (FindMyCredential(kCredentialCertificateWithKey, rpCredential) < 0 &&
      FindMyCredential(kCredentialKeyWithPrivateKey, rpCredential) < 0)
    return false;
  m_rpMyCredential = rpCredential;
  return true;
}

// Null also when the credential in use is a bare key, since that has no certificate switches. The
// Send and Allow methods below then answer false.
const C_PublicKeyCertificateWithPrivateKeyCredential* C_ManagerQ2Phase1Session::MyCertificateCredential() {
  if (!HaveCertificateCredential() || m_rpMyCredential->CredentialType() != kCredentialCertificateWithKey)
    return nullptr;
  return static_cast<const C_PublicKeyCertificateWithPrivateKeyCredential*>(m_rpMyCredential.Get());
}

// The cast is unchecked, so the caller must already know that the credential is of type 101. The
// certificate is parsed against the identity passed in, which is this side's own.
StatusCode C_ManagerQ2Phase1Session::ParseMyCertificate(const C_Credential& credential, const C_Identity& identity,
                                                        TRefPointer<C_PublicKeyContainer>& rpContainer) {
  const auto& certificate = static_cast<const C_CertificateCredential&>(credential);
  return m_rpCredentialProcessor->ParseEncodedCertifcateData(
      rpContainer, identity, static_cast<int>(certificate.CertificateType()), certificate.Certificate(),
      certificate.IgnoreKeyUsage(), true, false);
}

// Builds the container from whichever credential HaveCertificateCredential settles on. A
// certificate is parsed against this side's identity, while a bare key is wrapped directly and
// needs no identity.
StatusCode C_ManagerQ2Phase1Session::GetMyPublicKeyContainer(TRefPointer<C_PublicKeyContainer>& rpContainer) {
  rpContainer.Reset();
  if (!HaveCertificateCredential()) {
    m_rpLocalNetworkInterface->GetManager()->Count(40);
    LogWarning(GetGlobalLog(), kMsgNoPublicKey, "Failed To Find Public Key Credential when looking for it");
    return MERR_NOT_FOUND;
  }
  const std::uint32_t type = m_rpMyCredential->CredentialType();
  if (type == kCredentialCertificateWithKey) {
    TRefPointer<C_Identity> rpOwn;
    StatusCode status = GetOwnIdentity(rpOwn);
    if (status < 0) return status;
    return ParseMyCertificate(*m_rpMyCredential, *rpOwn, rpContainer);
  }
  if (type == kCredentialKeyWithPrivateKey) {
    return m_rpCredentialProcessor->CreatePublicKeyContainer(
        rpContainer, static_cast<const C_KeyCredential&>(*m_rpMyCredential).KeyData(), true);
  }
  LogError(GetGlobalLog(), kMsgInvalidCredentialType, "C_ManagerQ2Phase1Session::GetMyPublicKeyContainer Invalid type %d",
           static_cast<int>(type));
  return MERR_NOT_FOUND;
}

// Finds the own certificate that a given hash names and makes it the current credential. The one
// already in use is tried first; if it does not match, the certificates of this side's IKE
// identity are tried in list order.
StatusCode C_ManagerQ2Phase1Session::GetMyPublicKeyContainerForHash(const ByteArray& hash, int hashAlgorithm,
                                                                    TRefPointer<C_PublicKeyContainer>& rpContainer) {
  rpContainer.Reset();
  StatusCode status = 0;
  if (m_rpMyCredential && m_rpMyCredential->CredentialType() == kCredentialCertificateWithKey) {
    TRefPointer<C_Identity> rpOwn;
    status = GetOwnIdentity(rpOwn);
    if (status < 0) return status;
    TRefPointer<C_PublicKeyContainer> rpParsed;
    // A failed parse or a different hash is no error at this point; control falls through to the
    // full search.
    if (ParseMyCertificate(*m_rpMyCredential, *rpOwn, rpParsed) >= 0 && rpParsed &&
        rpParsed->MatchesHash(hash, hashAlgorithm)) {
      rpContainer = rpParsed;
      return MSUCCESS;
    }
  }
  status = FindMyIKEIdentity();
  if (status < 0) return status;
  // The old choice is dropped before the search. If nothing matches, no credential is held and
  // HaveCertificateCredential makes its own choice on the next call.
  m_rpMyCredential.Reset();
  mTList<C_Credential> credentials;
  m_rpLocalNetworkInterface->GetPolicyStore()->ResolveIdentityCredentialList(status, credentials, m_rpMyIKEIdentity);
  if (status < 0) return status;
  TRefPointer<C_Identity> rpOwn;
  status = GetOwnIdentity(rpOwn);
  if (status < 0) return status;
  for (auto it = credentials.Begin(); it; ++it) {
    if ((*it)->CredentialType() != kCredentialCertificateWithKey) continue;
    TRefPointer<C_PublicKeyContainer> rpParsed;
    // One unreadable certificate must not end the search, so a parse error, an empty result and a
    // wrong hash all just move on to the next.
    if (ParseMyCertificate(**it, *rpOwn, rpParsed) < 0 || !rpParsed || !rpParsed->MatchesHash(hash, hashAlgorithm))
      continue;
    // Kept so that the later calls for the key and for the certificate switches refer to the same
    // certificate as the hash.
    m_rpMyCredential = *it;
    rpContainer = rpParsed;
    return MSUCCESS;
  }
  LogError(GetGlobalLog(), kMsgNoCertificateForHash, "Can not find certificate with given hash");
  return MERR_NOT_FOUND;
}

// Tries the services in order and succeeds with the first that accepts the certificate. An error
// while resolving or parsing a service's credentials ends the whole check, even if a later service
// might have accepted. With an empty list the result is MERR_NOT_FOUND.
StatusCode C_ManagerQ2Phase1Session::ValidateCertificate(C_PublicKeyContainer& certificate,
                                                         const mTList<C_CredentialManagementService>& services) {
  m_rpLocalNetworkInterface->GetManager()->Count(50);
  C_LocalPolicyStore* store = m_rpLocalNetworkInterface->GetPolicyStore();
  for (auto service = services.Begin(); service; ++service) {
    StatusCode status = 0;
    mTList<C_Credential> credentials;
    store->ResolveCMSCredentialList(status, credentials, TRefPointer<C_CredentialManagementService>(*service));
    if (status < 0) return status;
    // Declared inside the loop, so a certificate is judged only against the trusted certificates
    // of the service whose switches apply, not against those of an earlier service.
    PublicKeyContainerList trusted;
    for (auto it = credentials.Begin(); it; ++it) {
      if ((*it)->CredentialType() != kCredentialCertificate) continue;
      const auto& credential = static_cast<const C_CertificateCredential&>(**it);
      status = m_rpCredentialProcessor->ParseCertificates(trusted, static_cast<int>(credential.CertificateType()),
                                                          credential.Certificate(), credential.IgnoreKeyUsage());
      if (status < 0) return status;
    }
    const C_DefaultCredentialManagementService* flags = DefaultService(**service);
    // The service's switches relax single checks. A service of another type has none, so zeros are
    // passed and nothing is relaxed.
    const bool valid =
        flags != nullptr
            ? certificate.IsValidWithFlags(trusted, flags->SkipPathValidation(), flags->IgnoreValidityTimes(),
                                           flags->IgnoreKeyUsage(), flags->IgnoreExtKeyUsage(),
                                           flags->IgnoreBasicContraints(), flags->IgnoreCRLDistributionPoints(),
                                           flags->IgnoreCriticalAttributes())
            : certificate.IsValidWithFlags(trusted, 0, 0, 0, 0, 0, 0, 0);
    if (valid) return MSUCCESS;
  }
  // Reached only when no service accepted; the error returns above do not raise this counter.
  m_rpLocalNetworkInterface->GetManager()->Count(51);
  return MERR_NOT_FOUND;
}

// Turns the certificate the peer sent into a usable key in two steps: parse it against the
// identity the peer has shown, then validate it against the services the condition accepts.
// rpContainer is filled only after both succeed, so a caller does not receive a key that failed
// validation.
StatusCode C_ManagerQ2Phase1Session::GetPeerPublicKeyFromCertificate(const C_Identity* identity,
                                                                     std::uint32_t encoding,
                                                                     const ByteArray& certificate,
                                                                     TRefPointer<C_PublicKeyContainer>& rpContainer) {
  rpContainer.Reset();
  StatusCode status = 0;
  mTList<C_CredentialManagementService> services;
  m_rpLocalNetworkInterface->GetPolicyStore()->ResolveAcceptCredentialsFromList(status, services, m_rpCondition);
  if (status < 0) return status;
  // Key usage is ignored at parsing only if every service says so. With two services of which one
  // ignores it and one does not, the result is false; an empty list starts at false, and a service
  // of another type also clears it.
  bool ignoreKeyUsage = !services.IsEmpty();
  for (auto it = services.Begin(); it; ++it) {
    const C_DefaultCredentialManagementService* service = DefaultService(**it);
    if (service == nullptr || !service->IgnoreKeyUsage()) ignoreKeyUsage = false;
  }
  // A certificate can only be matched to the identity the peer has shown.
  TRefPointer<C_PublicKeyContainer> rpParsed;
  // Set beforehand so that a null identity takes the same counting and logging path as a failed
  // parse.
  status = MERR_INVALID_ARGUMENT;
  if (identity != nullptr)
    status = m_rpCredentialProcessor->ParseEncodedCertifcateData(rpParsed, *identity, static_cast<int>(encoding),
                                                                 certificate, ignoreKeyUsage, false, false);
  // A parse can succeed and still yield no container, which must be caught before it is
  // dereferenced below.
  if (status >= 0 && !rpParsed) status = MERR_NOT_FOUND;
  if (status < 0) {
    m_rpLocalNetworkInterface->GetManager()->Count(52);
    LogWarning(GetGlobalLog(), kMsgParsingFailed, "Certificate Parsing Failed");
    return status;
  }
  status = ValidateCertificate(*rpParsed, services);
  if (status < 0) {
    m_rpLocalNetworkInterface->GetManager()->Count(53);
    LogWarning(GetGlobalLog(), kMsgValidationFailed, "Certificate Validation Failed");
    return status;
  }
  rpContainer = rpParsed;
  return MSUCCESS;
}

// Looks for the peer's key by identity when no certificate is at hand, going through the
// credentials of each accepted service and returning the first usable match. m_rpCondition must
// already be set, from the constructor or from a rule lookup, because it selects the services and
// is named in the log.
StatusCode C_ManagerQ2Phase1Session::GetPeerPublicKey(const C_Identity& identity,
                                                      TRefPointer<C_PublicKeyContainer>& rpContainer) {
  rpContainer.Reset();
  C_LocalPolicyStore* store = m_rpLocalNetworkInterface->GetPolicyStore();
  StatusCode status = 0;
  mTList<C_CredentialManagementService> services;
  store->ResolveAcceptCredentialsFromList(status, services, m_rpCondition);
  if (status < 0) return status;
  // Kept apart from the final failure so the log tells a condition without services from an
  // identity without a key.
  if (services.IsEmpty()) {
    const TDynamicString& name = m_rpCondition->ObjectName();
    LogWarning(GetGlobalLog(), kMsgNoService, "No Credential Management Service is associated with SACondition %.*s.",
               static_cast<int>(name.Length()), name.CStr());
    return MERR_NOT_FOUND;
  }
  for (auto service = services.Begin(); service; ++service) {
    mTList<C_Credential> credentials;
    store->ResolveCMSCredentialList(status, credentials, TRefPointer<C_CredentialManagementService>(*service));
    if (status < 0) return status;
    for (auto it = credentials.Begin(); it; ++it) {
      const std::uint32_t type = (*it)->CredentialType();
      if (type == kCredentialCertificate) {
        const auto& credential = static_cast<const C_CertificateCredential&>(**it);
        TRefPointer<C_PublicKeyContainer> rpParsed;
        // Parsing takes the wanted identity along, so a failure or an empty result is treated as a
        // certificate that is not this peer's and is passed over without a log entry.
        if (m_rpCredentialProcessor->ParseEncodedCertifcateData(
                rpParsed, identity, static_cast<int>(credential.CertificateType()), credential.Certificate(),
                credential.IgnoreKeyUsage(), false, true) < 0 ||
            !rpParsed)
          continue;
        // Checked against all accepted services, not just the one that holds this certificate. If
        // none accepts it, the search goes on with the next credential.
        if (ValidateCertificate(*rpParsed, services) >= 0) {
          rpContainer = rpParsed;
          return MSUCCESS;
        }
        LogInfo(GetGlobalLog(), kMsgInvalidCertificate, "Found a cert that Matched but was invalid");
      } else if (type == kCredentialUnsignedPublicKey) {
        const auto& credential = static_cast<const C_UnsignedPublicKeyCredential&>(**it);
        const TRefPointer<C_Identity> owner = credential.Identity();
        // Compare gives 0 for a match. A key without an owner cannot be tied to the peer and is
        // skipped.
        if (!owner || owner->Compare(identity, false) != 0) continue;
        TRefPointer<C_PublicKeyContainer> rpKey;
        // Unlike an invalid certificate, a matching key that cannot be built ends the search, and
        // later credentials are not tried.
        if (m_rpCredentialProcessor->CreatePublicKeyContainer(rpKey, credential.KeyData(), false) < 0 || !rpKey) {
          LogWarning(GetGlobalLog(), kMsgInvalidKey, "Found a UPK that Matched but was invalid");
          return MERR_NOT_FOUND;
        }
        rpContainer = rpKey;
        return MSUCCESS;
      }
    }
  }
  TStaticString<120> text;
  identity.ToString(text);
  LogWarning(GetGlobalLog(), kMsgNoPeerKey, "No Public Key Container was found for Identity %.*s.",
             static_cast<int>(text.Length()), text.CStr());
  return MERR_NOT_FOUND;
}

// The certificate has one switch per role, so the caller must pass the role it has in this
// exchange. Without an own certificate the answer is false and is counted as such.
bool C_ManagerQ2Phase1Session::SendCertInPayload(bool initiator) {
  const C_PublicKeyCertificateWithPrivateKeyCredential* credential = MyCertificateCredential();
  const bool send = credential != nullptr && (initiator ? credential->SendCertInPayloadAsInitiator()
                                                        : credential->SendCertInPayloadAsResponder());
  m_rpLocalNetworkInterface->GetManager()->Count(send ? 41 : 42);
  return send;
}

bool C_ManagerQ2Phase1Session::SendCertHash() {
  const C_PublicKeyCertificateWithPrivateKeyCredential* credential = MyCertificateCredential();
  const bool send = credential != nullptr && credential->SendCertHash();
  m_rpLocalNetworkInterface->GetManager()->Count(send ? 43 : 44);
  return send;
}

// Same pattern as the method below for unencrypted certificates, but with its own counters: 46 and
// 48 here, 45 and 47 there.
bool C_ManagerQ2Phase1Session::AllowResponseToCertRequestWithEncryptedCert() {
  const C_PublicKeyCertificateWithPrivateKeyCredential* credential = MyCertificateCredential();
  const bool allow = credential != nullptr && credential->AllowResponseToCertRequestWithEncryptedCert();
  m_rpLocalNetworkInterface->GetManager()->Count(allow ? 46 : 48);
  return allow;
}

bool C_ManagerQ2Phase1Session::AllowResponseToCertRequestWithUnencryptedCert() {
  const C_PublicKeyCertificateWithPrivateKeyCredential* credential = MyCertificateCredential();
  const bool allow = credential != nullptr && credential->AllowResponseToCertRequestWithUnencryptedCert();
  m_rpLocalNetworkInterface->GetManager()->Count(allow ? 45 : 47);
  return allow;
}
