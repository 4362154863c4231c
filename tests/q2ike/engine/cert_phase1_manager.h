// A phase-1 manager for the certificate classes: the pre-shared-key test manager with our key
// container, the peer's, the certificate flags of the credential and a NAT-T vendor-ID map. It
// records how the session asked for the peer's key. A transparent container (its public-key
// operations copy their input) lets the exchanges run past the public-key operation, which the
// crypto library's engines refuse with -9.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psk_phase1_manager.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"

namespace enginetest {

// The certificate answers of a credential (Part of the manager's session answers).
struct CertificateFlags {
  bool sendCertAsInitiator = false;
  bool sendCertAsResponder = false;
  bool allowEncrypted = false;
  bool allowUnencrypted = false;
  bool sendCertHash = false;
  bool sendCertRequest = false;
  bool xauth = false;
  std::uint32_t natMap = 0;
};

// How the session asked the manager for the peer's key.
struct PeerKeyRecord {
  int byIdentity = 0;
  int byCertificate = 0;
  int byHash = 0;
  std::string identity;            // the identity's text of the last look-up by identity
  std::uint32_t encoding = 0;      // of the last certificate handed over
  std::vector<std::uint8_t> certificate;
};

// A container whose four public-key operations copy their input (a stand-in for the engines the
// crypto library does not have): what is "encrypted" for a peer is read back unchanged.
class TransparentContainer : public C_PublicKeyContainer {
 public:
  // With the certificate (and private key) of a parsed container.
  explicit TransparentContainer(const C_PublicKeyContainer* real = nullptr) {
    if (real != nullptr) CopyCredentialData(*real);
  }
  StatusCode EncryptWithPublicKey(DynamicByteArray& target, const ByteArray& input) override {
    return target.Assign(input, true);
  }
  StatusCode EncryptWithPrivateKey(DynamicByteArray& target, const ByteArray& input) override {
    return target.Assign(input, true);
  }
  StatusCode DecryptWithPrivateKey(DynamicByteArray& target, const ByteArray& input) override {
    return target.Assign(input, true);
  }
  StatusCode DecryptWithPublicKey(DynamicByteArray& target, const ByteArray& input) override {
    return target.Assign(input, true);
  }
  bool MatchesHash(const ByteArray&, int) override { return true; }
};

template <class Base = C_ManagerPhase1Session>
class CertPhase1Manager : public PskPhase1Manager<Base> {
 public:
  // own: our certificate with its private key; peer: the peer's certificate (or null).
  CertPhase1Manager(const C_SAParameters& ours, C_PublicKeyContainer* own, C_PublicKeyContainer* peer,
                    const CertificateFlags& flags, PeerKeyRecord* record = nullptr)
      : PskPhase1Manager<Base>(ours, "unused"), m_own(own), m_peer(peer), m_flags(flags), m_record(record) {}

  StatusCode GetMyPublicKeyContainer(TRefPointer<C_PublicKeyContainer>& rpContainer) override {
    if (m_own.Get() == nullptr) return Base::GetMyPublicKeyContainer(rpContainer);
    rpContainer = m_own;
    return MSUCCESS;
  }
  StatusCode GetMyPublicKeyContainerForHash(const ByteArray& hash, int algorithm,
                                            TRefPointer<C_PublicKeyContainer>& rpContainer) override {
    if (m_record != nullptr) ++m_record->byHash;
    if (m_own.Get() == nullptr || !m_own->MatchesHash(hash, algorithm))
      return Base::GetMyPublicKeyContainerForHash(hash, algorithm, rpContainer);
    rpContainer = m_own;
    return MSUCCESS;
  }
  StatusCode GetPeerPublicKey(const C_Identity& identity, TRefPointer<C_PublicKeyContainer>& rpContainer) override {
    if (m_record != nullptr) {
      ++m_record->byIdentity;
      char buffer[256];
      TString text(buffer, sizeof buffer, 0);
      if (identity.ToString(text) >= 0) m_record->identity = text.CStr();
    }
    if (m_peer.Get() == nullptr) return MERR_NOT_FOUND;
    rpContainer = m_peer;
    return MSUCCESS;
  }
  // The certificate the peer sent, parsed (the test trusts every certificate it is given).
  StatusCode GetPeerPublicKeyFromCertificate(const C_Identity*, std::uint32_t encoding, const ByteArray& certificate,
                                             TRefPointer<C_PublicKeyContainer>& rpContainer) override {
    if (m_record != nullptr) {
      ++m_record->byCertificate;
      m_record->encoding = encoding;
      m_record->certificate.assign(certificate.Data(), certificate.Data() + certificate.Size());
    }
    if (m_transparentPeer) {
      if (m_peer.Get() == nullptr) return MERR_NOT_FOUND;
      rpContainer = m_peer;
      return MSUCCESS;
    }
    TRefPointer<C_CredentialProcessor> rpProcessor;
    StatusCode status = C_CredentialProcessor::Create(rpProcessor);
    if (status < 0) return status;
    PublicKeyContainerList list;
    status = rpProcessor->ParseCertificatesWithKey(list, static_cast<int>(encoding), certificate, false);
    if (status < 0) return status;
    if (list.IsEmpty()) return MERR_NOT_FOUND;
    rpContainer = *list.Begin();
    return MSUCCESS;
  }
  bool SendCertInPayload(bool initiator) override {
    return initiator ? m_flags.sendCertAsInitiator : m_flags.sendCertAsResponder;
  }
  bool AllowResponseToCertRequestWithEncryptedCert() override { return m_flags.allowEncrypted; }
  bool AllowResponseToCertRequestWithUnencryptedCert() override { return m_flags.allowUnencrypted; }
  bool SendCertHash() override { return m_flags.sendCertHash; }
  bool SendCertRequestIfPeerCertIsNotFound() override { return m_flags.sendCertRequest; }
  bool XAUTHEnabled() override { return m_flags.xauth; }
  std::uint32_t NATTraversalModeMap() override { return m_flags.natMap; }

  // A received certificate gives the peer container itself (a transparent one).
  bool m_transparentPeer = false;

 private:
  TRefPointer<C_PublicKeyContainer> m_own;
  TRefPointer<C_PublicKeyContainer> m_peer;
  CertificateFlags m_flags;
  PeerKeyRecord* m_record;
};

}  // namespace enginetest
