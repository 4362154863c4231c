// The client's proxy of one phase-2 (quick mode) session of a phase-1 session (interface 6): a
// snapshot of its initiator flag and UID at listing time and the remote reference it owns.
#pragma once

#include <cstdint>

#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/statusrecords.h"

class C_RPCPhase1Session;

class C_RPCPhase2Session : public RefCountedObject {
 public:
  // Takes the holder over and a reference on the phase-1 session that listed it.
  C_RPCPhase2Session(C_RPCRemoteRef&& remoteRef, const TRefPointer<C_RPCPhase1Session>& rpPhase1, bool initiator,
                     std::uint32_t uid);
  // Releases the phase-1 session, then gives the reference back.
  ~C_RPCPhase2Session() override;
  C_RPCPhase2Session(const C_RPCPhase2Session&) = delete;
  C_RPCPhase2Session& operator=(const C_RPCPhase2Session&) = delete;

  // 0x600: the exchange type (32 quick mode).
  virtual StatusCode GetExchangeType(std::uint32_t& type);
  // 0x602.
  virtual StatusCode Expire();
  // 0x601: as for a phase-1 session, the step first on the wire.
  virtual StatusCode GetState(std::uint32_t& progress, std::uint32_t& step);
  // 0x608.
  virtual StatusCode GetSessionInfo(SessionInfo& info);
  // 0x606 and 0x607: quick mode's client identities; 0 with an empty pointer when the exchange
  // carried none.
  virtual StatusCode GetInitiatorClientIdentity(TRefPointer<C_Identity>& rpIdentity);
  virtual StatusCode GetResponderClientIdentity(TRefPointer<C_Identity>& rpIdentity);
  // 0x604 and 0x605: the index-th inbound or outbound SA; -5 at or past the number of SAs.
  virtual StatusCode GetInboundSecurityAssociation(SecurityAssociationInfo& sa, std::uint8_t index);
  virtual StatusCode GetOutboundSecurityAssociation(SecurityAssociationInfo& sa, std::uint8_t index);
  // 0x603.
  virtual StatusCode GetInfo(Phase2SessionInfo& info);

  bool IsInitiator() const { return m_initiator; }
  std::uint32_t GetUID() const { return m_uid; }
  const C_RPCRemoteRef& RemoteRef() const { return m_remoteRef; }

 private:
  StatusCode ReadClientIdentity(std::uint32_t function, TRefPointer<C_Identity>& rpIdentity);
  StatusCode ReadSecurityAssociation(std::uint32_t function, SecurityAssociationInfo& sa, std::uint8_t index);

  bool m_initiator;
  std::uint32_t m_uid;
  C_RPCRemoteRef m_remoteRef;
  TRefPointer<C_RPCPhase1Session> m_rpPhase1;
};
