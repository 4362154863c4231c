// The client's proxy of one phase-1 session of a peer (interface 5): a snapshot of its initiator
// flag and UID at listing time and the remote reference it owns.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/statusrecords.h"

class C_RPCPeer;
class C_RPCPhase2Session;

class C_RPCPhase1Session : public RefCountedObject {
 public:
  // Takes the holder over and a reference on the peer that listed the session.
  C_RPCPhase1Session(C_RPCRemoteRef&& remoteRef, const TRefPointer<C_RPCPeer>& rpPeer, bool initiator,
                     std::uint32_t uid);
  // Releases the peer, then gives the reference back.
  ~C_RPCPhase1Session() override;
  C_RPCPhase1Session(const C_RPCPhase1Session&) = delete;
  C_RPCPhase1Session& operator=(const C_RPCPhase1Session&) = delete;

  // 0x501: the ISAKMP exchange type (2 main mode, 4 aggressive mode).
  virtual StatusCode GetExchangeType(std::uint32_t& type);
  // 0x503.
  virtual StatusCode Expire();
  // 0x502: progress 0 not started, 1 negotiating, 2 complete; the step within the negotiation
  // (0 to 3). The service sends the step first.
  virtual StatusCode GetState(std::uint32_t& progress, std::uint32_t& step);
  // 0x507.
  virtual StatusCode GetSessionInfo(SessionInfo& info);
  // 0x500: the phase-2 session after the previous one (the first for none); -5 after the last.
  virtual StatusCode GetNextPhase2Session(TRefPointer<C_RPCPhase2Session>& rpResult,
                                          const C_RPCPhase2Session* previous);
  // 0x506: the ISAKMP SA; -5 while the session has none.
  virtual StatusCode GetSecurityAssociation(SecurityAssociationInfo& sa);
  // 0x504.
  virtual StatusCode ExpirePhase2Sessions();
  // 0x505.
  virtual StatusCode GetInfo(Phase1SessionInfo& info);
  // 0x508 and 0x509: the identity the exchange's initiator or responder sent; -23 when the
  // service has none.
  virtual StatusCode GetInitiatorIdentity(TRefPointer<C_Identity>& rpIdentity);
  virtual StatusCode GetResponderIdentity(TRefPointer<C_Identity>& rpIdentity);
  // 0x50A: the kind (0 none, 4 data) and, for a kind other than 0, the data, which replaces the
  // array's contents; with kind 0 the array is left as it was.
  virtual StatusCode GetPeerCredentialData(DynamicByteArray& data, std::uint32_t& kind);

  bool IsInitiator() const { return m_initiator; }
  std::uint32_t GetUID() const { return m_uid; }
  const C_RPCRemoteRef& RemoteRef() const { return m_remoteRef; }

 private:
  StatusCode ReadIdentity(std::uint32_t function, TRefPointer<C_Identity>& rpIdentity);

  bool m_initiator;
  std::uint32_t m_uid;
  C_RPCRemoteRef m_remoteRef;
  TRefPointer<C_RPCPeer> m_rpPeer;
};
