// The manager's counterpart of one engine peer: the phase-1 session limit, the manager's phase-1
// sessions it makes, and the NAT-traversal keep-alive interval from the policy store.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/refcount.h"
#include "q2ike/engine/engine.h"

class C_ManagerQ2LocalNetworkInterface;

inline constexpr const char* kKeepAliveInfoName = "Kestrova/Pellamor/ManagerQ2/NATTraversalKeepAliveTimeInSeconds";

// Seconds to milliseconds for a 32-bit interval: saturates at 0xFFFFFFFF.
std::uint32_t SecondsToMilliseconds32(std::uint32_t seconds);

class C_ManagerQ2Peer : public C_ManagerPeer {
 public:
  C_ManagerQ2Peer(StatusCode& status, C_ManagerQ2LocalNetworkInterface* localInterface, const IPAddress& address,
                  std::uint16_t port);
  ~C_ManagerQ2Peer() override;

  void SetPeer(C_Peer* peer) override { m_pEnginePeer = peer; }
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest* request,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override;
  std::uint32_t GetPhase1KeepCount() override { return 3; }
  std::uint32_t GetNATTraversalKeepAliveTime() override;

  const IPAddress& GetAddress() const { return m_peerAddress; }
  std::uint16_t GetPort() const { return m_peerPort; }

 private:
  C_Peer* m_pEnginePeer = nullptr;
  TRefPointer<C_ManagerQ2LocalNetworkInterface> m_rpLocalNetworkInterface;
  IPAddress m_peerAddress;
  std::uint16_t m_peerPort;
};
