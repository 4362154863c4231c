// The client's proxy of one peer of a network interface (interface 4): a snapshot of its
// address, IKE port and UID at listing time and the remote reference it owns.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/util/statusrecords.h"

class C_RPCNetworkInterface;
class C_RPCPhase1Session;

class C_RPCPeer : public RefCountedObject {
 public:
  // Takes the holder over and a reference on the interface that listed the peer.
  C_RPCPeer(C_RPCRemoteRef&& remoteRef, const TRefPointer<C_RPCNetworkInterface>& rpInterface,
            const IPAddress& address, std::uint16_t port, std::uint32_t uid);
  // Releases the interface, then gives the reference back.
  ~C_RPCPeer() override;
  C_RPCPeer(const C_RPCPeer&) = delete;
  C_RPCPeer& operator=(const C_RPCPeer&) = delete;

  // 0x400: the phase-1 session after the previous one (the first for none); -5 after the last.
  virtual StatusCode GetNextPhase1Session(TRefPointer<C_RPCPhase1Session>& rpResult,
                                          const C_RPCPhase1Session* previous);
  // 0x401: every phase-1 session of the peer, with their phase-2 sessions when alsoPhase2 is set.
  virtual StatusCode ExpirePhase1Sessions(bool alsoPhase2);
  // 0x402.
  virtual StatusCode GetInfo(PeerInfo& info);

  const IPAddress& Address() const { return m_address; }
  std::uint16_t Port() const { return m_port; }
  std::uint32_t GetUID() const { return m_uid; }
  const C_RPCRemoteRef& RemoteRef() const { return m_remoteRef; }

 private:
  IPAddress m_address;
  std::uint16_t m_port;
  std::uint32_t m_uid;
  C_RPCRemoteRef m_remoteRef;
  TRefPointer<C_RPCNetworkInterface> m_rpInterface;
};
