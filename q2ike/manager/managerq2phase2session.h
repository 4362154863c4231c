// The manager's counterpart of one engine quick-mode session: the IPsec rule, action, condition
// and SPD entry that govern the SA bundle, the traffic selector and identities, the IPsec
// proposals offered and accepted, the SPI collision check, and the commitment of the negotiated
// SAs into the packet engine with their removal and counters.
#pragma once

#include <cstdint>

#include "mlib/mutex.h"
#include "mlib/tvector.h"
#include "mlib/refcount.h"
#include "q2control/client/ike/ikecallrecords.h"
#include "q2ike/engine/engine.h"
#include "q2ike/util/ike/fivetupleselector.h"
#include "q2ike/util/ike/saparameters.h"
#include "q2ike/manager/managerq2networkinterface.h"

class C_QuickModeSession;
class C_IPSecNegotiationAction;
class C_SAProposal;
class C_IPSecPolicyGroup;

// The selector end and protocol an identity stands for: types 1 (address), 4 (subnet) and 7
// (range); false for any other type or none.
bool IdentityToSelectorAddress(const C_Identity* identity, C_SelectorAddress& end, std::uint8_t& protocol);
// The identity of a selector end with the protocol and the end's port; -12 for a type outside
// 0 to 3 or a range whose first address lies above its last.
StatusCode IPAddressToIdentity(TRefPointer<C_Identity>& rpIdentity, const C_SelectorAddress& end, std::uint8_t protocol);

// The encapsulation mode of an IPsec action type (4 transport, 5 tunnel) for the NAT-traversal
// version agreed in phase 1 (32: none); 0 for a version the type has no mode for.
std::uint32_t EncapsulationMode(std::uint32_t actionType, std::int32_t natTraversalVersion);

// One IPsec proposal of the action as the engine's records, one per transform in list order.
// groupID is the Diffie-Hellman group a PFS exchange uses.
StatusCode BuildIPSecProposal(C_SAParametersList& out, C_LocalPolicyStore& store, const TRefPointer<C_SAProposal>& rpProposal,
                              const C_IPSecNegotiationAction& action, std::uint32_t encapsulation, std::uint32_t dfHandling,
                              std::uint32_t groupID);

class C_ManagerQ2Phase2Session : public C_ManagerPhase2Session {
 public:
  // info: the IPsec rule, action, condition, SPD entry and traffic of a negotiation the manager
  // starts; null for one the peer starts.
  C_ManagerQ2Phase2Session(StatusCode& status, C_ManagerQ2LocalNetworkInterface* localInterface,
                           C_IPSecPolicyGroup* policyGroup, C_IPInfo* info, bool contivityInterop);
  ~C_ManagerQ2Phase2Session() override;
  C_ManagerQ2Phase2Session(const C_ManagerQ2Phase2Session&) = delete;
  C_ManagerQ2Phase2Session& operator=(const C_ManagerQ2Phase2Session&) = delete;

  void SetPhase2Session(C_Phase2Session* session) override;
  StatusCode GetProposalList(std::int32_t& notifyType, C_ProposalList& proposals) override;
  StatusCode ChooseProposal(const C_ProposalList& offered, C_SAParametersList& chosen, std::int32_t& notifyType) override;
  std::uint32_t GetRetransmitCount(std::uint32_t exchangeType) override;
  std::uint32_t GetRetransmitInterval() override;
  // Removes the committed SA bundles and forgets the proposals and SAs.
  StatusCode SessionExpired() override;
  // Installs the negotiated SAs and attaches their bundles to the SPD entries they protect.
  StatusCode CommitSA() override;
  StatusCode CheckSPICollision(std::uint8_t (&spi)[4]) override;
  bool UseTwoByteCPI() override;
  bool UseFixedCPI() override;
  std::uint32_t DeadPeerDetectionTimeInSeconds() override;
  StatusCode GetIdentities(TRefPointer<C_Identity>& idci, TRefPointer<C_Identity>& idcr) override;
  StatusCode ValidateIdentities(C_Identity* idci, C_Identity* idcr) override;
  // The outbound then the inbound SA's counters and age; fields of an SA not found are kept.
  StatusCode RefreshCounters(Phase2SessionCounters& counters) override;

  // The soft lifetimes of every SA of the proposals from the action's refresh thresholds.
  StatusCode SetSoftLifetimes(C_ProposalList& proposals);
  // The rule, action, condition, selector and SPD entry of this session for a rekey.
  StatusCode CreateRekeyInfo(TRefPointer<C_IPInfo>& rpInfo);

  // ---- what the session holds ----
  C_SARule* GetRule() const { return m_rpRule.Get(); }
  C_SAAction* GetAction() const { return m_rpAction.Get(); }
  std::uint32_t GetSPDEntryUID() const { return m_spdEntryUID; }
  C_FiveTupleSelector GetSelector();
  std::uint32_t GetBundleUIDCount();
  std::uint32_t GetBundleUID(std::uint32_t index);
  bool IsCommitted() const { return m_bCommitted != 0; }
  q2control::SAIndex GetInboundSAIndex() const { return m_inboundSA; }
  q2control::SAIndex GetOutboundSAIndex() const { return m_outboundSA; }
  C_QuickModeSession* GetEngineSession() const { return m_pEngineSession; }
  C_ManagerQ2LocalNetworkInterface* GetLocalNetworkInterface() const { return m_rpLocalNetworkInterface.Get(); }

 private:
  bool IsInitiator() const;
  const C_IPSecNegotiationAction* IPSecAction() const;
  // Whether the rule's LimitNegotiation lets this side take its role.
  bool NegotiationAllowed(const C_SARule& rule, bool initiator);
  StatusCode GetProposalListLocked(std::int32_t& notifyType, C_ProposalList& out);
  // Deletes the SAs this commit inserted when an AH or ESP insertion fails.
  StatusCode InsertSAs(C_Q2IPSecSAD& sad, std::uint32_t context, std::uint32_t count, q2control::SAIndex* inbound,
                       q2control::SAIndex* outbound);

  C_QuickModeSession* m_pEngineSession = nullptr;
  Mutex m_mutex;
  TRefPointer<C_ManagerQ2LocalNetworkInterface> m_rpLocalNetworkInterface;
  TRefPointer<C_IPSecPolicyGroup> m_rpPolicyGroup;
  TRefPointer<C_SARule> m_rpRule;
  TRefPointer<C_SAAction> m_rpAction;
  TRefPointer<C_SACondition> m_rpCondition;
  C_ProposalList m_proposals;
  C_SelectorAddress m_localSelector;
  C_SelectorAddress m_remoteSelector;
  std::uint8_t m_protocol = 0;
  std::uint32_t m_spdEntryUID = 0;
  TVector<std::uint32_t> m_bundleUIDs;
  std::uint8_t m_bCommitted = 0;
  q2control::SAIndex m_inboundSA{};
  q2control::SAIndex m_outboundSA{};
  std::uint8_t m_bContivityInterop;
};
