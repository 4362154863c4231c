// The manager's answers to the packet engine's events for one interface: SA acquire starts a
// negotiation, dead or idle SAs expire their phase-2 session, an address change restarts IKE, and
// audit records go to the log.
#include <cstdio>
#include <cstring>
#include <new>

#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/manager/managerq2networkinterface.h"
#include "q2ike/manager/managerq2phase1session.h"
#include "q2ike/manager/managerq2phase2session.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/sarule.h"

namespace {

constexpr std::uint32_t kMsgStopped = 0x80A60001;
constexpr std::uint32_t kMsgUnmanaged = 0x80A60002;
constexpr std::uint32_t kMsgNoEntry = 0x80A60003;
constexpr std::uint32_t kMsgNoIKEInfo = 0x80A60004;
constexpr std::uint32_t kMsgHardLifetime = 0x80A60005;
constexpr std::uint32_t kMsgIdle = 0x80A60006;
constexpr std::uint32_t kMsgAddressChanged = 0x80A60007;
constexpr std::uint32_t kMsgAudit = 0x80A60008;
constexpr std::uint32_t kMsgRekey = 0x80A60009;
constexpr std::uint32_t kMsgAllocationFailed = 0x80A6000A;
// Other granularity values, such as the 1 that SABundleNeeded starts with, leave the policy's
// selector as it is.
constexpr std::uint32_t kGranularityAddress = 2;
constexpr std::uint32_t kGranularityProtocol = 3;
constexpr std::uint32_t kGranularityPort = 4;
constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::uint8_t kProtocolUDP = 17;

// Copied with memcpy because the offset need not be aligned for a 32-bit read. The value is taken
// in host byte order, unlike the ports, which NetworkPort assembles from network order: 01 F4
// gives 500.
std::uint32_t Word(const std::uint8_t* data, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, data + at, 4);
  return value;
}

std::uint16_t NetworkPort(const std::uint8_t* data, std::size_t at) {
  return static_cast<std::uint16_t>((data[at] << 8) | data[at + 1]);
}

void Single(C_SelectorAddress& end, const std::uint8_t* address) {
  end.SelectorType = SELECTOR_ADDRESS_SINGLE;
  end.FirstAddress = IPAddress(address);
}

}  // namespace

// Narrows a policy selector to the packet that caused the event, more tightly with each
// granularity. The data holds the destination address at 0, the source address at 4, the protocol
// at 8, and the source and destination ports at 12 and 14. For a TCP packet, granularity 2 fixes
// just the addresses, 3 adds the protocol and 4 adds both ports.
void NarrowSelector(C_FiveTupleSelector& selector, std::uint32_t granularity, const std::uint8_t* data) {
  if (granularity == kGranularityAddress || granularity == kGranularityProtocol || granularity == kGranularityPort) {
    Single(selector.Source, data + 4);
    Single(selector.Destination, data);
  }
  if (granularity == kGranularityProtocol || granularity == kGranularityPort) selector.Protocol = data[8];
  // Ports are taken only for TCP and UDP. For another protocol, such as ICMP, granularity 4 has
  // the same effect as 3 and the selector keeps the policy's ports.
  if (granularity == kGranularityPort && (selector.Protocol == kProtocolTCP || selector.Protocol == kProtocolUDP)) {
    selector.Source.Port = NetworkPort(data, 12);
    selector.Destination.Port = NetworkPort(data, 14);
  }
}

// Gives the policy group and rule names joined by a colon. The text is cleared first, so a request
// without IKE information, group or rule leaves it empty and returns an error.
StatusCode C_ManagerQ2NegotiationRequest::GetPhase1ReasonText(TDynamicString& reason) {
  reason.Clear();
  if (!m_rpIKEInfo || !m_rpIKEInfo->m_rpPolicyGroup || !m_rpIKEInfo->m_rpRule) return MERR_NOT_FOUND;
  StatusCode status = reason.Append(m_rpIKEInfo->m_rpPolicyGroup->ObjectName());
  if (status >= 0) status = reason.AppendChar(':');
  if (status >= 0) status = reason.Append(m_rpIKEInfo->m_rpRule->ObjectName());
  return status;
}

StatusCode C_ManagerQ2NegotiationRequest::GetPhase2ReasonText(TDynamicString& reason) {
  if (!m_rpIPInfo) return MERR_NOT_FOUND;
  char text[16];
  // The prefix and at most eight hex digits make ten characters, so the buffer cannot overflow and
  // n is the exact length. An entry UID of 26 gives 0x1a.
  const int n = std::snprintf(text, sizeof text, "0x%x", m_rpIPInfo->m_uid);
  return reason.Append(text, static_cast<std::uint32_t>(n));
}

StatusCode C_ManagerQ2NegotiationRequest::GetSelector(C_FiveTupleSelector& selector) {
  if (!m_rpIPInfo) return MERR_NOT_FOUND;
  selector = m_rpIPInfo->m_selector;
  return MSUCCESS;
}

// Ids without a case, such as 4 and 11, share the default text. The audit line prints the number
// beside the name, so they can still be told apart.
const char* AuditIDName(std::uint32_t id) {
  switch (id) {
    case 1: return "AH Sequence Number rollover";
    case 2: return "AH Fragment Invalid";
    case 3: return "AH Integrity Check failed";
    case 5: return "AH Inbound SAD Lookup Failed";
    case 6: return "ESP Sequence Number rollover";
    case 7: return "ESP Fragment Invalid";
    case 8: return "ESP Integrity Check failed";
    case 9: return "ESP Padding Check failed";
    case 10: return "ESP Alignment Check failed";
    case 12: return "ESP Inbound SAD Lookup Failed";
    case 13: return "IPComp Inbound SAD Lookup Failed";
    case 14: return "SAD Null ESP and AH Insert Attempt";
    case 15: return "Information";
    case 16: return "SPD Discard";
    default: return "Unknown ID Type";
  }
}

// Splits a millisecond count into days, hours, minutes, seconds and milliseconds; the days are not
// wrapped. For example, 90061001 gives 1:01:01:01.0001.
void AuditTimeText(std::uint64_t ms, char (&text)[40]) {
  const std::uint64_t days = ms / 86400000u;
  const unsigned hours = static_cast<unsigned>(ms / 3600000u % 24u);
  const unsigned minutes = static_cast<unsigned>(ms / 60000u % 60u);
  const unsigned seconds = static_cast<unsigned>(ms / 1000u % 60u);
  const unsigned millis = static_cast<unsigned>(ms % 1000u);
  std::snprintf(text, sizeof text, "%llu:%02u:%02u:%02u.%04u", static_cast<unsigned long long>(days), hours, minutes,
                seconds, millis);
}

// Only marks the interface and stops nothing. RescanPolicy later leaves out interfaces that report
// themselves removed.
void C_ManagerQ2LocalNetworkInterface::NetworkInterfaceRemoved() { m_bRemoved = 1; }

// Turns a packet that needs an SA into a negotiation request: find the SPD entry, narrow its
// selector, choose the peer, look up the IKE policy for that peer, then start phase 1. Counter 2
// counts requests that reach an interface with both an engine interface and an endpoint, 3 those
// without IKE information, and 4 those handed to the engine.
void C_ManagerQ2LocalNetworkInterface::SABundleNeeded(const q2control::EngineEvent& event) {
  TRefPointer<C_NetworkInterface> rpEngineInterface;
  TRefPointer<C_IPProtocolEndpoint> rpEndpoint;
  {
    // Both pointers are copied under the lock because an address change can replace them at any
    // time. The references keep the objects alive for the rest of the call.
    SyncLock lock(m_mutex);
    rpEngineInterface = m_rpEngineNetworkInterface;
    rpEndpoint = m_rpEndpoint;
  }
  if (!rpEngineInterface) {
    LogWarning(GetGlobalLog(), kMsgStopped, "MgrNetInt: SABundle requested on stopped interface");
    return;
  }
  if (!rpEndpoint) {
    LogError(GetGlobalLog(), kMsgUnmanaged, "MgrNetInt: SABundle requested on unmanaged interface");
    return;
  }
  m_pManager->Count(2);
  const std::uint8_t* data = event.data;
  TRefPointer<C_CondSPDEntry> rpEntry;
  IPAddress peer(data);
  C_FiveTupleSelector selector;
  {
    SyncLock lock(m_mutex);
    // The event carries the engine's handle at offset 16, which leads back to the manager entry.
    // The lookup can fail even for a genuine event if the SPD was rebuilt in between.
    if (m_conditionSPD->FindEntryByEngineHandle(rpEntry, Word(data, 16)) < 0) {
      LogError(GetGlobalLog(), kMsgNoEntry, "MgrNetInt: No SPD entry found for SABundle request");
      return;
    }
    selector = rpEntry->m_selector;
    const C_SAAction& action = *rpEntry->m_rpAction;
    std::uint32_t granularity = 1;
    // The type is checked before the cast because only the IPsec transport and tunnel actions are
    // treated as having a granularity.
    if (action.SAActionType() == SA_ACTION_IPSEC_TRANSPORT || action.SAActionType() == SA_ACTION_IPSEC_TUNNEL)
      granularity = static_cast<const C_IPSecNegotiationAction&>(action).Granularity();
    if (action.SAActionType() == SA_ACTION_IPSEC_TUNNEL) {
      const IPAddress& gateway = static_cast<const C_IPSecTunnelNegotiationAction&>(action).PeerGateway();
      if (gateway != IPAddress(0, 0, 0, 0)) peer = gateway;
    }
    NarrowSelector(selector, granularity, data);
  }
  const std::uint16_t ikePort = rpEndpoint->IKEPort();
  TRefPointer<C_IKEInfo> rpIKEInfo;
  if (GetPeerIKEInfo(rpIKEInfo, peer, ikePort, rpEntry->m_rpPolicyGroup) < 0) {
    m_pManager->Count(3);
    const std::uint8_t* a = peer.Data();
    LogWarning(GetGlobalLog(), kMsgNoIKEInfo, "MgrNetInt: SABundleNeeded - no IKE information found for peer %d.%d.%d.%d",
               a[0], a[1], a[2], a[3]);
    return;
  }
  TRefPointer<C_IPInfo> rpIPInfo = new (std::nothrow) C_IPInfo();
  TRefPointer<C_ManagerQ2NegotiationRequest> rpRequest = new (std::nothrow) C_ManagerQ2NegotiationRequest();
  if (!rpIPInfo || !rpRequest) return;
  rpIPInfo->m_rpRule = rpEntry->m_rpRule;
  rpIPInfo->m_rpAction = rpEntry->m_rpAction;
  rpIPInfo->m_rpCondition = rpEntry->m_rpCondition;
  // The entry's UID travels with the request, and GetPhase2ReasonText prints it as the reason for
  // the negotiation.
  rpIPInfo->m_uid = rpEntry->m_uid;
  rpIPInfo->m_selector = selector;
  rpRequest->m_rpIKEInfo = rpIKEInfo;
  rpRequest->m_rpIPInfo = rpIPInfo;
  m_pManager->Count(4);
  const auto& ikeAction = static_cast<const C_IKENegotiationAction&>(*rpIKEInfo->m_rpAction);
  // Called with no lock held, since engine threads take m_mutex from inside the engine's own locks
  // and the opposite order could deadlock.
  rpEngineInterface->NegotiatePhase1SA(rpRequest.Get(), peer, ikePort, ikeAction.ExchangeMode());
}

// Starts a replacement for a phase-2 session whose SAs are near their end. Everything needed from
// the sessions is gathered under the lock, and the negotiation starts after it is released. The
// old session is not expired here; that is left to SALifetimeExceeded.
void C_ManagerQ2LocalNetworkInterface::SASoftLifetimeExceeded(const q2control::EngineEvent& event) {
  TRefPointer<C_IKEInfo> rpIKEInfo;
  TRefPointer<C_IPInfo> rpIPInfo;
  {
    SyncLock lock(m_mutex);
    m_pManager->Count(5);
    TRefPointer<C_CondSPDBundle> rpBundle;
    // SA events carry the bundle's UID at offset 12, not an engine handle. A bundle that is
    // already gone needs no rekey, so the event is dropped.
    if (m_conditionSPD->FindSABundle(rpBundle, Word(event.data, 12)) < 0) return;
    auto* session = dynamic_cast<C_QuickModeSession*>(rpBundle->m_rpPhase2Session.Get());
    // Only sessions this side started are rekeyed by it.
    if (session == nullptr || !session->m_initiator || session->m_rpPhase1 == nullptr) return;
    // Every SA of the bundle reaches its soft lifetime: the first one rekeys, the session is then
    // superseded and the others find it so.
    if (!session->IsCurrent()) return;
    session->ClearStatusFlag();
    C_Phase1Session* phase1 = session->m_rpPhase1;
    auto* phase1Manager = dynamic_cast<C_ManagerQ2Phase1Session*>(phase1->m_apManager.Get());
    auto* phase2Manager = dynamic_cast<C_ManagerQ2Phase2Session*>(session->m_apManager.Get());
    if (phase1Manager == nullptr || phase2Manager == nullptr || phase1->GetPeer() == nullptr) return;
    rpIKEInfo = new (std::nothrow) C_IKEInfo();
    if (!rpIKEInfo) {
      LogError(GetGlobalLog(), kMsgAllocationFailed, "Allocation Failed for %s in file %s line %d", "rpInfo",
               "q2ike/manager/managerq2", __LINE__);
      return;
    }
    // The peer and policy come from the phase-1 session that created the SAs, not from a new
    // lookup as in SABundleNeeded, so the rekey goes to the same address and port under the same
    // rule.
    rpIKEInfo->m_peerAddress = phase1->GetPeer()->GetAddress();
    rpIKEInfo->m_peerPort = phase1->GetPeer()->GetPort();
    rpIKEInfo->m_rpPolicyGroup = phase1Manager->GetPolicyGroup();
    rpIKEInfo->m_rpRule = phase1Manager->GetRule();
    rpIKEInfo->m_rpAction = phase1Manager->GetAction();
    rpIKEInfo->m_rpCondition = phase1Manager->GetCondition();
    if (!rpIKEInfo->m_rpAction || phase2Manager->CreateRekeyInfo(rpIPInfo) < 0) return;
    LogInfo(GetGlobalLog(), kMsgRekey, "MgrNetInt: SASoftLifetimeExceeded - rekey Phase 2 session UID=%08x",
            session->GetUID());
  }
  TRefPointer<C_ManagerQ2NegotiationRequest> rpRequest = new (std::nothrow) C_ManagerQ2NegotiationRequest();
  if (!rpRequest) return;
  rpRequest->m_rpIKEInfo = rpIKEInfo;
  rpRequest->m_rpIPInfo = rpIPInfo;
  m_pManager->Count(6);
  // Fetched only now because the interface may have stopped since the lock was released; without
  // one there is nothing to negotiate on.
  TRefPointer<C_NetworkInterface> rpEngineInterface = GetEngineNetworkInterface();
  if (!rpEngineInterface) return;
  const auto& action = static_cast<const C_IKENegotiationAction&>(*rpIKEInfo->m_rpAction);
  rpEngineInterface->NegotiatePhase1SA(rpRequest.Get(), rpIKEInfo->m_peerAddress, rpIKEInfo->m_peerPort,
                                       action.ExchangeMode());
}

void C_ManagerQ2LocalNetworkInterface::SALifetimeExceeded(const q2control::EngineEvent& event) {
  m_pManager->Count(7);
  TRefPointer<C_CondSPDBundle> rpBundle;
  {
    SyncLock lock(m_mutex);
    if (m_conditionSPD->FindSABundle(rpBundle, Word(event.data, 12)) < 0 || !rpBundle->m_rpPhase2Session) return;
    LogInfo(GetGlobalLog(), kMsgHardLifetime, "MgrNetInt: SALifetimeExceeded - expire Phase 2 session UID=%08x",
            rpBundle->m_rpPhase2Session->GetUID());
  }
  // Expired outside the lock, as the engine may come back for m_mutex. The reference in rpBundle
  // keeps the bundle and its session alive even if the bundle is removed from the map meanwhile.
  rpBundle->m_rpPhase2Session->Expire();
}

void C_ManagerQ2LocalNetworkInterface::SAIdleTimeExceeded(const q2control::EngineEvent& event) {
  m_pManager->Count(8);
  TRefPointer<C_CondSPDBundle> rpBundle;
  {
    SyncLock lock(m_mutex);
    if (m_conditionSPD->FindSABundle(rpBundle, Word(event.data, 12)) < 0 || !rpBundle->m_rpPhase2Session) return;
    // The cast serves only the log line, which shows 0 for the phase-1 UID when the session is of
    // another type or has no phase 1. Only the phase-2 session is expired below.
    auto* session = dynamic_cast<C_QuickModeSession*>(rpBundle->m_rpPhase2Session.Get());
    LogInfo(GetGlobalLog(), kMsgIdle, "MgrNetInt: SAIdleTimeExceeded - expire P1 UID=UID=%08x, P2 UID=%08x",
            session != nullptr && session->m_rpPhase1 != nullptr ? session->m_rpPhase1->GetUID() : 0u,
            rpBundle->m_rpPhase2Session->GetUID());
  }
  rpBundle->m_rpPhase2Session->Expire();
}

// Restarts IKE on the new address in a fixed order: detach the engine interface under the lock,
// remove it without the lock, clear the state and find the endpoint under the lock, then start
// again.
void C_ManagerQ2LocalNetworkInterface::IPAddressChanged(const q2control::EngineEvent&) {
  IPAddress current;
  std::uint64_t generation = 0;
  TRefPointer<C_NetworkInterface> rpOld;
  {
    SyncLock lock(m_mutex);
    if (m_bRetired) return;
    m_rpIPSecNetworkInterface->GetAddress(current);
    // The address is read from the IPsec interface, not from the event, so a repeated event for an
    // address already in use causes no restart.
    if (current == m_address) return;
    const std::uint8_t* a = current.Data();
    LogInfo(GetGlobalLog(), kMsgAddressChanged,
            "C_ManagerQ2LocalNetworkInterface::IPAddressChanged. New address = %d.%d.%d.%d", a[0], a[1], a[2], a[3]);
    m_pManager->Count(9);
    rpOld = TakeEngineNetworkInterface(generation);
  }
  // The engine is called without the lock: its threads take it from inside the engine's locks.
  if (rpOld) rpOld->Remove();
  {
    SyncLock lock(m_mutex);
    // The generation obtained when the engine interface was detached is passed back, tying this
    // cleanup to that particular stop.
    ClearAfterStop(generation);
    // Checked a second time because the interface may have been retired while the lock was free; a
    // retired one must not be started again.
    if (m_bRetired) return;
    m_address = current;
    m_rpEndpoint.Reset();
    if (m_address != IPAddress(0, 0, 0, 0)) FindEndpoint(m_rpEndpoint, m_rpIPSecNetworkInterface->GetMACAddress());
  }
  StartIKELocked();
}

// Removal needs no path of its own, since the handler reads the address the interface has now.
void C_ManagerQ2LocalNetworkInterface::IPAddressRemoved(const q2control::EngineEvent& event) { IPAddressChanged(event); }

void C_ManagerQ2LocalNetworkInterface::OtherEngineEvent(const q2control::EngineEvent&) {}

void C_ManagerQ2LocalNetworkInterface::AuditRecordReceived(const q2control::AuditRecord& record) {
  m_pManager->Count(10);
  char time[40];
  AuditTimeText(record.time, time);
  // One byte longer than the record's field and zeroed, so the text is terminated even when the
  // message fills the whole field.
  char message[sizeof record.msg + 1] = {};
  std::memcpy(message, record.msg, sizeof record.msg);
  const std::uint8_t* s = record.src_ip;
  const std::uint8_t* d = record.dst_ip;
  LogInfo(GetGlobalLog(), kMsgAudit,
          "Audit Time=%s ID=%s(%u) SrcIP=%d.%d.%d.%d DstIP=%d.%d.%d.%d SPI=%8.8x SeqNum=%8.8x Data=%8.8x Msg=%s", time,
          AuditIDName(record.id), record.id, s[0], s[1], s[2], s[3], d[0], d[1], d[2], d[3], record.spi,
          record.seq_num, record.data, message);
}
