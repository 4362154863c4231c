/*
 * Decides whether an engine peer may get another phase-1 session and supplies its NAT-traversal
 * keep-alive interval. A request is checked against MaxPhase1Sessions, then a manager session is
 * built with the IKE info the request carries, if it has some. The engine peer comes in through
 * SetPeer; while it is null there is no session count to compare and the limit is not applied.
 */
#include "q2ike/manager/managerq2peer.h"

#include <new>

#include "mlib/log.h"
#include "q2ike/database/policystore.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/manager/managerq2networkinterface.h"
#include "q2ike/manager/managerq2phase1session.h"

namespace {

constexpr const char* kSource = "q2ike/manager/managerq2peer";
constexpr std::uint32_t kMsgAllocationFailed = 0x80A40001;
constexpr std::uint32_t kMsgPhase1Limit = 0x80A40002;
constexpr std::uint32_t kDefaultKeepAliveMs = 20000;

}  // namespace

std::uint32_t SecondsToMilliseconds32(std::uint32_t seconds) {
  // The product is taken in 64 bits so the test sees its true value: 4294967 s gives 4294967000
  // and fits, while 4294968 s would not and becomes 0xFFFFFFFF.
  const std::uint64_t ms = std::uint64_t{seconds} * 1000u;
  return ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(ms);
}

C_ManagerQ2Peer::C_ManagerQ2Peer(StatusCode& status, C_ManagerQ2LocalNetworkInterface* localInterface,
                                 const IPAddress& address, std::uint16_t port)
    : m_rpLocalNetworkInterface(localInterface), m_peerAddress(address), m_peerPort(port) {
  status = MSUCCESS;
}

C_ManagerQ2Peer::~C_ManagerQ2Peer() { m_rpLocalNetworkInterface.Reset(); }

StatusCode C_ManagerQ2Peer::AllowCreationOfNewPhase1Session(C_NegotiationRequest* request,
                                                            TAutoPointer<C_ManagerPhase1Session>& apSession) {
  const std::uint32_t limit = MaxPhase1Sessions;
  // A limit of 0 turns the check off.
  if (limit != 0 && m_pEnginePeer != nullptr && m_pEnginePeer->GetPhase1SessionCount() >= limit) {
    m_rpLocalNetworkInterface->GetManager()->Count(22);
    LogWarning(GetGlobalLog(), kMsgPhase1Limit, "MgrPeer: AllowCreationOfNewPhase1Session - disallowed by limit %d",
               static_cast<int>(limit));
    return MERR_TOO_LARGE;
  }
  TRefPointer<C_IKEInfo> rpInfo;
  // Another request type leaves rpInfo empty, and the session must then find its rule by itself.
  if (auto* managerRequest = dynamic_cast<C_ManagerQ2NegotiationRequest*>(request)) rpInfo = managerRequest->m_rpIKEInfo;
  StatusCode status = 0;
  auto* session = new (std::nothrow) C_ManagerQ2Phase1Session(status, m_rpLocalNetworkInterface.Get(), rpInfo.Get());
  if (session == nullptr) {
    apSession = nullptr;
    LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "apNewSession",
             kSource, __LINE__);
    return MERR_NO_MEMORY;
  }
  apSession = session;
  if (status < 0) {
    apSession = nullptr;
    return status;
  }
  return MSUCCESS;
}

std::uint32_t C_ManagerQ2Peer::GetNATTraversalKeepAliveTime() {
  std::uint32_t seconds = 0;
  // Only a failed read gives the default; a stored 0 is returned as 0 ms.
  if (ReadOtherInfoNumber(*m_rpLocalNetworkInterface->GetPolicyStore(), kKeepAliveInfoName, 4, seconds) < 0)
    return kDefaultKeepAliveMs;
  return SecondsToMilliseconds32(seconds);
}
