// The manager's counterpart of one engine phase-1 session: the IKE rule and action that govern it,
// the phase-2 session limit, the retry policy, the action's switches and the client's version
// text.
#pragma once

#include <cstdint>

#include "mlib/mutex.h"
#include "mlib/mtlist"
#include "mlib/refcount.h"
#include "q2ike/credentialprocessor/credentialprocessor.h"
#include "q2ike/engine/engine.h"
#include "q2ike/util/ike/saparameters.h"
#include "q2ike/manager/managerq2networkinterface.h"

class C_IKENegotiationAction;
class C_Phase1Session;
class C_IKEIdentity;
class C_Credential;
class C_CredentialManagementService;
class C_PublicKeyCertificateWithPrivateKeyCredential;

inline constexpr std::uint32_t kVersionTextSize = 50;

class C_IKEProposal;

// One IKE proposal of the action as the engine's ISAKMP record. Lifetimes in milliseconds and
// bytes are 64-bit (seconds and kilobytes times 1000), their soft values the refresh percentage.
StatusCode BuildIKEProposalRecord(C_SAParameters& record, const C_IKEProposal& proposal,
                                  const C_IKENegotiationAction& action, bool initiator);

class C_ManagerQ2Phase1Session : public C_ManagerPhase1Session {
 public:
  C_ManagerQ2Phase1Session(StatusCode& status, C_ManagerQ2LocalNetworkInterface* localInterface, C_IKEInfo* info);
  ~C_ManagerQ2Phase1Session() override;

  void SetPhase1Session(C_Phase1SessionBase* session) override;
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest* request,
                                             TAutoPointer<C_ManagerPhase2Session>& apSession) override;
  std::uint32_t GetRetransmitCount(std::uint32_t exchangeType) override;
  std::uint32_t GetRetransmitInterval() override;
  StatusCode SessionExpired() override;
  StatusCode GetProposalList(std::int32_t& notifyType, C_ProposalList& proposals) override;
  StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen,
                            std::int32_t& notifyType) override;
  // The peer's identity has arrived: 0 when the session's rule accepts it.
  StatusCode ValidatePeerIdentity(C_Identity* identity) override;
  bool SendCertRequestIfPeerCertIsNotFound() override;
  bool XAUTHEnabled() override;
  bool ContivityInteropEnabled() override;
  bool ModeConfigEnabled() override;
  std::uint32_t NATTraversalModeMap() override;
  StatusCode GetClientVersionText(DynamicByteArray& text) override;
  // This side's identity: the configured IKE identity (127.0.0.1 standing for the interface's
  // address), or the interface's address with UDP and 500 when none is configured.
  StatusCode GetOwnIdentity(TRefPointer<C_Identity>& rpIdentity) override;
  // The secret of this side's shared-secret credential; -5 when there is none.
  StatusCode GetPreSharedKey(DynamicByteArray& key) override;
  // This side's certificate (type 101) or key (type 102) credential as a container with its
  // private key; -5 when the identity has neither.
  StatusCode GetMyPublicKeyContainer(TRefPointer<C_PublicKeyContainer>& rpContainer) override;
  // This side's certificate that answers the peer's certificate request (its hash); the
  // credential found is kept for the later calls.
  StatusCode GetMyPublicKeyContainerForHash(const ByteArray& hash, int hashAlgorithm,
                                            TRefPointer<C_PublicKeyContainer>& rpContainer) override;
  // The peer's key from the trusted credentials of the condition's services: a certificate of
  // the identity that validates, or an unsigned public key the identity owns.
  StatusCode GetPeerPublicKey(const C_Identity& identity, TRefPointer<C_PublicKeyContainer>& rpContainer) override;
  // The certificate the peer sent, parsed and validated against the condition's services.
  StatusCode GetPeerPublicKeyFromCertificate(const C_Identity* identity, std::uint32_t encoding,
                                             const ByteArray& certificate,
                                             TRefPointer<C_PublicKeyContainer>& rpContainer) override;
  bool SendCertInPayload(bool initiator) override;
  bool SendCertHash() override;
  bool AllowResponseToCertRequestWithEncryptedCert() override;
  bool AllowResponseToCertRequestWithUnencryptedCert() override;

  bool IsExpired() const { return m_bExpired != 0; }
  // The role when no engine session is attached (tests).
  void SetInitiatorForTests(bool initiator) { m_bInitiator = initiator; }
  C_SARule* GetRule() const { return m_rpRule.Get(); }
  C_SAAction* GetAction() const { return m_rpAction.Get(); }
  C_IPSecPolicyGroup* GetPolicyGroup() const { return m_rpPolicyGroup.Get(); }
  C_SACondition* GetCondition() const { return m_rpCondition.Get(); }

 private:
  const C_IKENegotiationAction* IKEAction() const;
  bool IsInitiator() const;
  // The full rule lookup by the peer identity; the caller holds the lock.
  StatusCode LookupRule();
  // Whether the rule's LimitNegotiation lets this side take its role.
  bool NegotiationAllowed(const C_SARule& rule);
  void IdentityText(char (&text)[128]) const;
  StatusCode FindMyIKEIdentity();
  StatusCode GetProposalListLocked(C_ProposalList& out);
  StatusCode FindMyCredential(std::uint32_t type, TRefPointer<C_Credential>& rpCredential);
  // Finds this side's certificate or key credential once; true when there is one.
  bool HaveCertificateCredential();
  // The type-101 credential when that is this side's credential, else null.
  const C_PublicKeyCertificateWithPrivateKeyCredential* MyCertificateCredential();
  // Our certificate of a type-101 credential, with its private key, for our own identity.
  StatusCode ParseMyCertificate(const C_Credential& credential, const C_Identity& identity,
                                TRefPointer<C_PublicKeyContainer>& rpContainer);
  StatusCode ValidateCertificate(C_PublicKeyContainer& certificate,
                                 const mTList<C_CredentialManagementService>& services);

  C_Phase1Session* m_pEngineSession = nullptr;
  Mutex m_mutex;
  std::uint8_t m_bExpired = 0;
  TRefPointer<C_ManagerQ2LocalNetworkInterface> m_rpLocalNetworkInterface;
  TRefPointer<C_IPSecPolicyGroup> m_rpPolicyGroup;
  TRefPointer<C_SARule> m_rpRule;
  TRefPointer<C_SAAction> m_rpAction;
  TRefPointer<C_SACondition> m_rpCondition;
  TRefPointer<C_IKEIdentity> m_rpMyIKEIdentity;
  TRefPointer<C_Credential> m_rpMyCredential;
  TRefPointer<C_CredentialProcessor> m_rpCredentialProcessor;
  C_ProposalList m_proposals;
  TRefPointer<C_Identity> m_rpPeerIdentity;
  bool m_bInitiator = false;
};
