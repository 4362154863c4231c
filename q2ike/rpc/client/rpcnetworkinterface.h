// The client's proxy of one of the service's network interfaces (interface 3): a snapshot of its
// UID, address and IKE port at listing time and the remote reference it owns.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/util/statusrecords.h"

class C_RPCManager;
class C_RPCPeer;

class C_RPCNetworkInterface : public RefCountedObject {
 public:
  // Takes the holder over (the source loses the ownership) and a reference on the manager.
  C_RPCNetworkInterface(C_RPCRemoteRef&& remoteRef, const TRefPointer<C_RPCManager>& rpManager,
                        const IPAddress& address, std::uint16_t port, std::uint32_t uid);
  // Releases the manager, then gives the reference back.
  ~C_RPCNetworkInterface() override;
  C_RPCNetworkInterface(const C_RPCNetworkInterface&) = delete;
  C_RPCNetworkInterface& operator=(const C_RPCNetworkInterface&) = delete;

  // 0x301: starts phase 1 towards the gateway (4 address bytes) with the ISAKMP exchange type (2
  // main mode, 4 aggressive mode); the service does not wait for the exchange.
  virtual StatusCode NegotiatePhase1SA(const ByteArray& gatewayAddress, std::uint16_t port,
                                       std::uint32_t exchangeMode);
  // 0x300: the peer after the previous one (the first for none); -5 after the last.
  virtual StatusCode GetNextPeer(TRefPointer<C_RPCPeer>& rpResult, const C_RPCPeer* previous);
  // The snapshot: four address bytes into the caller's four-byte array; the port. Always 0.
  virtual StatusCode GetAddress(const ByteArray& address);
  virtual StatusCode GetPort(std::uint16_t& port);
  // 0x303: every phase-1 session (with its phase-2 sessions) of every peer; idle peers go.
  virtual StatusCode ExpireAllSessions();
  // 0x304: the phase-2 sessions of every phase-1 session.
  virtual StatusCode ExpireAllPhase2Sessions();
  // 0x302: true once the service has removed the interface.
  virtual StatusCode IsRemoved(bool& removed);
  // 0x305.
  virtual StatusCode GetInfo(NetworkInterfaceInfo& info);

  std::uint32_t GetUID() const { return m_uid; }
  const IPAddress& Address() const { return m_address; }
  std::uint16_t Port() const { return m_port; }
  const C_RPCRemoteRef& RemoteRef() const { return m_remoteRef; }

 private:
  std::uint32_t m_uid;
  C_RPCRemoteRef m_remoteRef;
  TRefPointer<C_RPCManager> m_rpManager;
  IPAddress m_address;
  std::uint16_t m_port;
};
