// Network interfaces, peers and the two session lists.
#include <chrono>
#include <cstring>
#include <new>

#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/engine.h"
#include "q2ike/engine/phase2/phase2session.h"
#include "q2ike/engine/isakmpmessage.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ikeevent.h"

namespace {

constexpr const char* kSourceFile = "peer.cpp";
// Compared with m_failureCount in ApplySocketFailure before the current failure is added.
constexpr std::uint32_t kSocketFailureLimit = 5;
// How long Remove waits for another thread's wait or send on the sockets to end (the shutdown
// wakes a wait at once); past it the last use closes them.
constexpr std::chrono::milliseconds kSocketDrainWait{2000};

// The uses of interfaces' sockets this thread holds: a Remove from inside one (a failed send, a
// datagram's handling) cannot wait for the uses to end.
thread_local std::uint32_t t_socketUsesHeld = 0;

// A use of an interface's sockets for the length of a send.
class SocketUse {
 public:
  // The acquisition can be refused. The result is kept so that the destructor gives back just what
  // was taken, and the sender must ask Held() before it touches a socket.
  explicit SocketUse(C_NetworkInterface& owner) : m_owner(owner), m_held(owner.AcquireSockets()) {}
  ~SocketUse() {
    if (m_held) m_owner.ReleaseSockets();
  }
  SocketUse(const SocketUse&) = delete;
  SocketUse& operator=(const SocketUse&) = delete;
  bool Held() const { return m_held; }

 private:
  C_NetworkInterface& m_owner;
  bool m_held;
};
// Measured against EngineNow() in StartPhase1: how long phase-2 negotiations on a shared session
// may keep failing before that session is expired.
constexpr std::uint64_t kSharedFailureExpiry = 60000;

// Both counters are process-wide, and the constructors add one to the fetched value, so the first
// UID is 1.
std::atomic<std::uint32_t> g_interfaceUID{0};
std::atomic<std::uint32_t> g_peerUID{0};

// These conditions describe the way to the other host, not the health of our socket. SendTo treats
// them as a completed send and restarts the failure count.
bool IsIgnoredSocketCondition(std::int32_t status) {
  return status == MERR_PORT_UNREACHABLE || status == MERR_HOST_UNREACHABLE || status == MERR_NET_UNREACHABLE ||
         status == MERR_CONNECTION_RESET || status == MERR_SOCKET_TIMEOUT || status == MERR_HOST_DOWN;
}

// An all-zero responder cookie means that none is known yet; the session list uses it as the
// second half of its key for half-open sessions.
bool IsZero(const Cookie& cookie) {
  for (std::uint8_t b : cookie)
    if (b != 0) return false;
  return true;
}

std::string ToStd(const TConstString& text) { return std::string(text.GetBuffer(), text.Length()); }

// The visitor of ExpireAllSAs: every peer expires all of its sessions.
class ExpireAllSAsVisitor : public C_EngineVisitor {
 public:
  ExpireAllSAsVisitor() : C_EngineVisitor(0) {}
  StatusCode VisitPhase2Session(C_Phase2Session*) override { return MSUCCESS; }
  StatusCode VisitPhase1Session(C_Phase1SessionBase* session) override { return session->VisitPhase2Sessions(*this); }
  StatusCode VisitPeer(C_Peer* peer) override {
    // The peer runs its own visitor over its sessions, so this one does not descend. The status is
    // dropped, so one peer's failure does not keep the others from being expired.
    peer->ExpireAll(true);
    return MSUCCESS;
  }
  StatusCode VisitNetworkInterface(C_NetworkInterface* networkInterface) override {
    return networkInterface->VisitPeers(*this);
  }
};

class ExpirePhase1Visitor : public C_EngineVisitor {
 public:
  explicit ExpirePhase1Visitor(bool withPhase2) : C_EngineVisitor(0), m_withPhase2(withPhase2) {}
  StatusCode VisitPhase2Session(C_Phase2Session* session) override {
    LogInfo(GetGlobalLog(), 0, "Phase 2 Session Expired Manually...Because of Phase 1 expiration");
    session->Expire();
    return MSUCCESS;
  }
  StatusCode VisitPhase1Session(C_Phase1SessionBase* session) override {
    LogInfo(GetGlobalLog(), 0, "Phase 1 Session Expired Manually");
    // Phase-2 sessions go first, while their phase-1 session is still unexpired. Without the flag
    // they are left as they are.
    if (m_withPhase2) {
      session->ExpirePhase2Sessions();
      session->VisitPhase2Sessions(*this);
    }
    session->Expire();
    return MSUCCESS;
  }
  StatusCode VisitPeer(C_Peer* peer) override { return peer->VisitPhase1Sessions(*this); }
  StatusCode VisitNetworkInterface(C_NetworkInterface* networkInterface) override {
    return networkInterface->VisitPeers(*this);
  }

 private:
  bool m_withPhase2;
};

}  // namespace

// ---- network interface ----

C_NetworkInterface::C_NetworkInterface(StatusCode& status, C_Engine* engine,
                                       TAutoPointer<C_ManagerInterface>& apManager, const IPAddress& address,
                                       std::uint16_t ikePort, std::uint16_t nattPort, std::uint16_t cesPort)
    : m_uid(g_interfaceUID.fetch_add(1) + 1),
      m_engine(engine),
      m_apManager(apManager.Detach()),
      m_address(address),
      m_ikePort(ikePort),
      m_peers(status, this) {
  // The manager gets its back pointer even when the peer list failed to construct, as the status
  // is tested afterwards.
  if (m_apManager) m_apManager->SetNetworkInterface(this);
  if (status < 0) return;
  // The order fixes the socket indexes used by ReceiveFrom and SendTo: 0 for IKE, 1 for NAT
  // traversal, 2 for CES.
  const std::uint16_t ports[3] = {ikePort, nattPort, cesPort};
  for (int i = 0; i < 3; ++i) {
    // The first port that cannot be bound ends the constructor with its status, and the later
    // sockets stay empty.
    status = DatagramSocketImpl::CreateBound(m_apSockets[i], address, ports[i]);
    if (status < 0) return;
  }
}

C_NetworkInterface::~C_NetworkInterface() {
  for (int i = 2; i >= 0; --i) m_apSockets[i] = nullptr;
}

StatusCode C_NetworkInterface::NegotiatePhase1SA(const IPAddress& address, std::uint16_t port, std::uint32_t mode) {
  return NegotiatePhase1SA(nullptr, address, port, mode);
}

StatusCode C_NetworkInterface::GetNextPeer(TRefPointer<C_Peer>& rpPeer, C_Peer* current) {
  return m_peers.GetNextPeer(rpPeer, current);
}

StatusCode C_NetworkInterface::GetAddress(IPAddress& address) {
  address = m_address;
  return MSUCCESS;
}

StatusCode C_NetworkInterface::GetIKEPort(std::uint16_t& port) {
  port = m_ikePort;
  return MSUCCESS;
}

StatusCode C_NetworkInterface::ExpireAllSAs() { return m_peers.ExpireAllSAs(); }

// Expires the phase-2 sessions of every phase-1 session the walk reaches and then rebuilds the
// manager's policy. The first failure returns before the rebuild, so the old policy stays in
// place.
StatusCode C_NetworkInterface::ExpirePhase2SessionsForRescan() {
  TRefPointer<C_Peer> rpPeer;
  while (m_peers.GetNextPeer(rpPeer, rpPeer.Get()) >= 0) {
    TRefPointer<C_Phase1SessionBase> rpSession;
    while (rpPeer->GetNextPhase1Session(rpSession, rpSession.Get()) >= 0) {
      StatusCode status = rpSession->ExpirePhase2Sessions();
      if (status < 0) {
        LogWarning(GetGlobalLog(), 0, "Failed to expire Phase 2 Sessions before Rescan Policy");
        return status;
      }
    }
  }
  return m_apManager->Rebuild();
}

StatusCode C_NetworkInterface::IsDisabled(bool& disabled) {
  disabled = m_disabled.load();
  return MSUCCESS;
}

StatusCode C_NetworkInterface::GetStatistics(std::uint8_t (&out)[32]) {
  m_statistics.CopyTo(out);
  return MSUCCESS;
}

// A true result must be matched by ReleaseSockets on the same thread, because one of the two
// counters is thread-local. Once the interface is stopping no new use begins, so the count can
// only fall.
bool C_NetworkInterface::AcquireSockets() {
  std::lock_guard<std::mutex> hold(m_socketUseLock);
  if (m_stopping.load() || m_socketsClosed) return false;
  ++m_socketUses;
  ++t_socketUsesHeld;
  return true;
}

void C_NetworkInterface::ReleaseSockets() {
  std::lock_guard<std::mutex> hold(m_socketUseLock);
  --t_socketUsesHeld;
  // Ordinary releases end here. The last release on a stopping interface closes the sockets and
  // wakes a Remove that waits for it.
  if (--m_socketUses != 0 || !m_stopping.load()) return;
  CloseSocketsLocked();
  m_socketsUnused.notify_all();
}

// The caller holds m_socketUseLock. Remove and the last ReleaseSockets may both get here, and the
// flag lets just the first one close.
void C_NetworkInterface::CloseSocketsLocked() {
  if (m_socketsClosed) return;
  m_socketsClosed = true;
  for (auto& apSocket : m_apSockets)
    if (apSocket) apSocket->Close();
}

StatusCode C_NetworkInterface::Remove() {
  if (m_stopping.load()) return MSUCCESS;
  // Sessions are expired before m_stopping is set, because AcquireSockets refuses every send after
  // that. A failure leaves the interface running.
  StatusCode status = ExpireAllSAs();
  if (status < 0) return status;
  // Two threads can both pass the test at the top; the exchange lets one of them do the shutdown,
  // and the other returns at once without waiting for it.
  if (m_stopping.exchange(true)) return MSUCCESS;
  m_disabled.store(true);
  // The socket pass may be waiting on these sockets right now, and a session may be sending on
  // them: shutting them down wakes the wait and keeps the descriptors, which are closed once no
  // use of them is left. Uses of other threads end soon, and are waited for, so that IKE can
  // start on the same address and ports as soon as this returns; a use of this thread's own ends
  // after it returns, and closes them then.
  {
    std::unique_lock<std::mutex> hold(m_socketUseLock);
    // The ports are read under the lock the last use closes the sockets with.
    const std::uint8_t* a = m_address.Data();
    LogInfo(GetGlobalLog(), 0, "Network Interface Removed UID=%08x %d.%d.%d.%d: %d,%d,%d", m_uid, a[0], a[1], a[2],
            a[3], m_ikePort, m_apSockets[1] ? m_apSockets[1]->GetLocalPort() : 0,
            m_apSockets[2] ? m_apSockets[2]->GetLocalPort() : 0);
    if (!m_socketsClosed) {
      for (auto& apSocket : m_apSockets) {
        if (apSocket && apSocket->GetSocketImpl() != nullptr)
          winsock::shutdown(apSocket->GetSocketImpl()->GetHandle(), winsock::SD_BOTH);
      }
    }
    // The wait gives up the lock, which ReleaseSockets needs to count down. If the uses have
    // already ended, the predicate is true at once and nothing is waited for.
    if (t_socketUsesHeld == 0) m_socketsUnused.wait_for(hold, kSocketDrainWait, [this] { return m_socketUses == 0; });
    if (m_socketUses == 0) CloseSocketsLocked();
  }
  return m_apManager->InterfaceStopped();
}

std::uint32_t C_NetworkInterface::GetPeerCount() { return m_peers.GetPeerCount(); }

StatusCode C_NetworkInterface::NegotiatePhase1SA(C_NegotiationRequest* request, const IPAddress& address,
                                                 std::uint16_t port, std::uint32_t mode) {
  if (m_disabled.load()) {
    LogError(GetGlobalLog(), 0, "Trying to submit a negotiate requestion on an invalid interface");
    return MERR_INVALID_ARGUMENT;
  }
  // Counted before the peer is looked up, so requests that the manager then refuses are included.
  m_statistics.Add(6);
  TRefPointer<C_Peer> rpPeer;
  StatusCode status = m_peers.FindOrCreatePeer(rpPeer, address, port);
  if (status < 0) return status;
  if (!rpPeer) {
    LogError(GetGlobalLog(), 0, "rpPeer is NULL");
    return -23;
  }
  // The reference ends with this call; a session that goes on is kept alive by the peer's session
  // list. The caller gets just the status.
  TRefPointer<C_Phase1SessionBase> rpSession;
  return rpPeer->StartPhase1(rpSession, mode, request);
}

StatusCode C_NetworkInterface::VisitPeers(C_EngineVisitor& visitor) { return m_peers.Visit(visitor); }

StatusCode C_NetworkInterface::XAUTHAttributeListEventFromUser(C_AttributeListEvent* event) {
  TRefPointer<C_Peer> rpPeer;
  StatusCode status = m_peers.FindOrCreatePeer(rpPeer, event->PeerAddress(), event->PeerPort());
  if (status < 0) return status;
  // A success without a peer is logged and the event is dropped, which is no error for the caller.
  if (!rpPeer) {
    LogWarning(GetGlobalLog(), 0, "C_NetworkInterface::XAUTHAttributeListEventFromUser- Peer not found");
    return MSUCCESS;
  }
  return rpPeer->XAUTHAttributeListEventFromUser(event);
}

// Success does not mean there is something to process: a disabled interface gives length 0, and a
// dropped datagram gives a length but no peer. The caller has to test rpPeer. A negative status
// comes from the socket itself.
StatusCode C_NetworkInterface::ReceiveFrom(const ByteArray& buffer, std::uint32_t& length, TRefPointer<C_Peer>& rpPeer,
                                           std::uint16_t role) {
  rpPeer.Reset();
  length = 0;
  if (m_disabled.load()) return MSUCCESS;
  DatagramSocketImpl* socket = m_apSockets[role == SOCKET_ROLE_NATT ? 1 : role == SOCKET_ROLE_CES ? 2 : 0].Get();
  IPAddress source;
  std::uint16_t sourcePort = 0;
  StatusCode status = socket->ReceiveFrom(buffer, length, source, sourcePort, 0);
  if (status < 0) return status;
  m_statistics.Add(7);
  // Every peer is known under port 500, whichever port it sent from. A peer the manager refuses,
  // or one that cannot be made, is a matter of policy or memory, not of the socket: the datagram
  // counts as received and is dropped.
  status = m_peers.FindOrCreatePeer(rpPeer, source, 500);
  if (status < 0) {
    rpPeer.Reset();
    return MSUCCESS;
  }
  if (!rpPeer) {
    LogWarning(GetGlobalLog(), 0, "NetworkInterface::ReceiveFrom - can not find peer");
    return MSUCCESS;
  }
  return MSUCCESS;
}

StatusCode C_NetworkInterface::SendTo(const ByteArray& bytes, const IPAddress& address, std::uint16_t port,
                                      std::int32_t version) {
  if (m_disabled.load()) {
    LogError(GetGlobalLog(), 0, "SendTo attempted on disabled interface.");
    return MERR_OPEN_FOR_WRITE;
  }
  // The test above can be out of date by now. Holding a use keeps Remove on another thread from
  // closing the socket under this send, unless its wait runs out.
  const SocketUse use(*this);
  if (!use.Held()) {
    LogError(GetGlobalLog(), 0, "SendTo attempted on disabled interface.");
    return MERR_OPEN_FOR_WRITE;
  }
  // The NAT traversal socket is the default, CES has its own, and the CES NPS variant and plain
  // IKE leave from the IKE port. C_Peer::Send picks the matching destination port from the same
  // versions.
  int index = 1;
  if (version == NATT_VERSION_NORTEL_CES) index = 2;
  if (version == NATT_VERSION_NORTEL_CES_NPS || version == NATT_VERSION_NONE) index = 0;
  DatagramSocketImpl* socket = m_apSockets[index].Get();
  StatusCode status = socket->SendTo(bytes, address, port);
  LogInfo(GetGlobalLog(), 0, "SendTo srcPort %d, dstPort %d.", socket->GetLocalPort(), port);
  if (status >= 0) {
    m_statistics.Add(8);
    m_failureCount.store(0);
    return MSUCCESS;
  }
  // An unreachable or silent peer must not add up to a disabled interface.
  if (IsIgnoredSocketCondition(status)) {
    m_failureCount.store(0);
    return MSUCCESS;
  }
  // The failed send is counted here and still returned as success, unless handling the failure
  // fails as well.
  StatusCode failure = ApplySocketFailure(true);
  return failure < 0 ? failure : StatusCode(MSUCCESS);
}

StatusCode C_NetworkInterface::ApplySocketFailure(bool sending) {
  // A removed interface's sockets are shut down; what they report then is no fault.
  if (m_stopping.load()) return MSUCCESS;
  m_statistics.Add(5);
  // The first five failures raise the count to 5 and only warn; the sixth, with no successful send
  // in between, disables the interface.
  if (m_failureCount.load() >= kSocketFailureLimit) {
    LogCritical(GetGlobalLog(), 0,
                sending ? "Failed to Send data on socket.  Disabling socket and interface"
                        : "Failed to Receive data from socket.  Disabling socket and interface");
    // Several threads can reach the limit together; the exchange lets one of them report the stop
    // from here.
    if (m_disabled.exchange(true)) return MSUCCESS;
    m_engine->m_statistics.Add(6);
    return m_apManager->InterfaceStopped();
  }
  LogCritical(GetGlobalLog(), 0,
              sending ? "Failed to Send data on socket.  Set socket to warning position"
                      : "Failed to Receive data from socket.  Set socket to warning position");
  m_failureCount.fetch_add(1);
  return MSUCCESS;
}

// ---- peer ----

C_Peer::C_Peer(StatusCode& status, C_NetworkInterface* networkInterface, TAutoPointer<C_ManagerPeer>& apManager,
               const IPAddress& address, std::uint16_t port)
    : m_uid(g_peerUID.fetch_add(1) + 1),
      m_address(address),
      m_port(port),
      m_networkInterface(networkInterface),
      m_apManager(apManager.Detach()),
      m_sessions(status, this),
      m_nameLock(status) {
  // The manager gets its back pointer before the status test, as in the network interface.
  if (m_apManager) m_apManager->SetPeer(this);
  if (status < 0) return;
  // The identity is built from the peer's own address and port, and its constructor shares this
  // constructor's status.
  auto* identity = new (std::nothrow) C_IdentityIPv4(status, address, 17, port);
  if (identity == nullptr) {
    LogError(GetGlobalLog(), 0, "Failed to new C_IdentityIPv4");
    status = MERR_NO_MEMORY;
    return;
  }
  m_apIdentity = identity;
}

C_Peer::~C_Peer() = default;

StatusCode C_Peer::GetNextPhase1Session(TRefPointer<C_Phase1SessionBase>& rpSession, C_Phase1SessionBase* current) {
  return m_sessions.GetNextSession(rpSession, current);
}

StatusCode C_Peer::ExpireAll(bool withPhase2) {
  // With a limit of 0 the peer can be removed as soon as it has no sessions and no references
  // outside the list, without an idle period. It is set before the sessions are visited.
  m_idleLimit.store(0);
  return m_sessions.ExpireAll(withPhase2);
}

StatusCode C_Peer::GetStatistics(std::uint8_t (&out)[52]) {
  m_statistics.CopyTo(out);
  return MSUCCESS;
}

StatusCode C_Peer::StartPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, std::uint32_t mode,
                               C_NegotiationRequest* request) {
  m_statistics.Add(11);
  return m_sessions.StartPhase1Locked(rpSession, mode, request);
}

StatusCode C_Peer::StartPhase1Unlocked(TRefPointer<C_Phase1SessionBase>& rpSession, std::uint32_t mode,
                                       C_NegotiationRequest* request) {
  // The same counter as in StartPhase1, so requests through either entry are counted together.
  m_statistics.Add(11);
  return m_sessions.StartPhase1(rpSession, mode, request);
}

std::uint32_t C_Peer::GetPhase1SessionCount() { return m_sessions.GetSessionCount(); }

StatusCode C_Peer::VisitPhase1Sessions(C_EngineVisitor& visitor) { return m_sessions.Visit(visitor); }

StatusCode C_Peer::XAUTHAttributeListEventFromUser(C_AttributeListEvent* event) {
  Cookie initiator;
  Cookie responder;
  // The event's cookies are copied into the fixed 8-byte form that keys the session map.
  std::memcpy(initiator.data(), event->InitiatorCookie().Data(), 8);
  std::memcpy(responder.data(), event->ResponderCookie().Data(), 8);
  TRefPointer<C_Phase1SessionBase> rpSession;
  StatusCode status = m_sessions.FindSession(rpSession, initiator, responder);
  if (status < 0) return status;
  // An event for a session that is gone is logged and dropped as a success.
  if (!rpSession) {
    LogWarning(GetGlobalLog(), 0, "C_Peer::XAUTHAttributeListEventFromUser- Phase1Session not found");
    return MSUCCESS;
  }
  return rpSession->XAUTHAttributeListEventFromUser(event);
}

bool C_Peer::IsNameSetEmpty() {
  // m_nameLock guards m_names and m_linkedNames together.
  SyncLock lock(m_nameLock);
  return m_names.empty();
}

StatusCode C_Peer::AddName(const TConstString& name) {
  SyncLock lock(m_nameLock);
  std::string text = ToStd(name);
  // A name already present is a success without a second entry, so the list holds each name once.
  for (auto& n : m_names)
    if (n == text) return MSUCCESS;
  m_names.push_back(std::move(text));
  return MSUCCESS;
}

StatusCode C_Peer::LinkName(const TConstString& name, const TConstString& second) {
  SyncLock lock(m_nameLock);
  std::string first = ToStd(name);
  bool found = false;
  // The first name must already have been added with AddName; otherwise nothing is stored.
  for (auto& n : m_names) found = found || n == first;
  if (!found) {
    LogError(GetGlobalLog(), 0, "No entry for %s", first.c_str());
    return MERR_NOT_FOUND;
  }
  std::string text = ToStd(second);
  // Linked names form one list for the whole peer, without the name they were linked to.
  // HasLinkedName therefore answers for the peer and not for a single name.
  for (auto& n : m_linkedNames)
    if (n == text) return MSUCCESS;
  m_linkedNames.push_back(std::move(text));
  return MSUCCESS;
}

bool C_Peer::HasName(const TConstString& name) {
  SyncLock lock(m_nameLock);
  for (auto& n : m_names)
    if (n == ToStd(name)) return true;
  return false;
}

bool C_Peer::HasLinkedName(const TConstString& name) {
  SyncLock lock(m_nameLock);
  for (auto& n : m_linkedNames)
    if (n == ToStd(name)) return true;
  return false;
}

void C_Peer::SetNATTraversalPort(std::uint16_t port) { m_natTraversalPort.store(port); }

// Without a manager the count is 3.
std::uint32_t C_Peer::GetPhase1KeepCount() { return m_apManager ? m_apManager->GetPhase1KeepCount() : 3; }

StatusCode C_Peer::ReceivePacket(const ByteArray& datagram) {
  m_statistics.Add(12);
  // A datagram that passes has at least the 28 header bytes, so both cookies can be copied from
  // offsets 0 and 8 without another size test.
  StatusCode status = CheckISAKMPHeader(datagram);
  if (status < 0) return MERR_MALFORMED;
  Cookie initiator;
  Cookie responder;
  std::memcpy(initiator.data(), datagram.Data(), 8);
  std::memcpy(responder.data(), datagram.Data() + 8, 8);
  TRefPointer<C_Phase1SessionBase> rpSession;
  // A refused, unknown or duplicate opening is not an error of the receive path: the datagram is
  // dropped and the caller sees success. FindSession has already counted and logged the reason.
  if (m_sessions.FindSession(rpSession, initiator, responder) < 0 || !rpSession) return MSUCCESS;
  return rpSession->ProcessPacket(datagram);
}

StatusCode C_Peer::Send(const ByteArray& bytes, std::int32_t version) {
  m_statistics.Add(13);
  // Without NAT traversal, and for the two CES variants, the datagram goes to the peer's own port.
  // Every other version goes to 4500, the NAT traversal port.
  const bool ownPort = version == NATT_VERSION_NORTEL_CES || version == NATT_VERSION_NORTEL_CES_NPS ||
                       version == NATT_VERSION_NONE;
  // The local reference keeps the interface alive for the length of the send.
  TRefPointer<C_NetworkInterface> rpInterface = m_networkInterface;
  return rpInterface->SendTo(bytes, m_address, ownPort ? m_port : 4500, version);
}

StatusCode C_Peer::SendKeepAlive(const ByteArray& bytes) {
  m_statistics.Add(13);
  TRefPointer<C_NetworkInterface> rpInterface = m_networkInterface;
  // Keep-alives go to the stored NAT traversal port instead of a fixed 4500. The version passed
  // here makes SendTo use the NAT traversal socket.
  return rpInterface->SendTo(bytes, m_address, m_natTraversalPort.load(), NATT_VERSION_RFC3947);
}

// Asked by C_PeerList::Visit after each visit. m_idleSince is the time the peer was first seen
// without sessions, and 0 while it has some, so a new session restarts the idle period.
bool C_Peer::IsRemovable() {
  if (m_sessions.GetSessionCount() > 0) {
    m_idleSince = 0;
    return false;
  }
  const std::uint64_t now = EngineNow();
  if (m_idleSince == 0) m_idleSince = now;
  // One reference is the list's own. The idle time above is started before this test, so it also
  // runs while somebody else still holds the peer.
  if (RefCount() != 1) return false;
  const std::uint64_t limit = m_idleLimit.load();
  // The limit has to be exceeded: with a limit of 1000, a peer idle for exactly 1000 stays and one
  // idle for 1001 goes.
  return limit == 0 || now - m_idleSince > limit;
}

// ---- peer list ----

C_PeerList::C_PeerList(StatusCode& status, C_NetworkInterface* owner) : m_lock(status), m_owner(owner) {}

C_PeerList::~C_PeerList() {
  // The sessions are expired while the peers are still in the map. A destructor has no status to
  // return, so a failure is logged.
  StatusCode status = ExpireAllSAs();
  if (status < 0) LogError(GetGlobalLog(), 0, "ExpireAllSAs returned %x", static_cast<unsigned>(static_cast<int>(status)));
}

StatusCode C_PeerList::FindOrCreatePeer(TRefPointer<C_Peer>& rpPeer, const IPAddress& address, std::uint16_t port) {
  // Held from the lookup to the insertion, so two threads asking for the same address and port
  // cannot both create the peer.
  SyncLock lock(m_lock);
  rpPeer.Reset();
  m_owner->m_statistics.Add(1);
  Key key{port, {}};
  // The key is the port and the four address bytes; the same host under another port is another
  // peer.
  std::memcpy(key.second.data(), address.Data(), 4);
  auto found = m_peers.find(key);
  if (found != m_peers.end()) {
    rpPeer = found->second;
    return MSUCCESS;
  }
  TAutoPointer<C_ManagerPeer> apManager;
  // The manager decides before anything is allocated. Its object for the peer is handed over to
  // the new C_Peer, which detaches it from apManager.
  StatusCode status = m_owner->GetManager()->AllowCreationOfNewPeer(address, port, apManager);
  if (status < 0) {
    LogInfo(GetGlobalLog(), 0, "Manager Rejected creation of peer");
    m_owner->m_statistics.Add(4);
    return status;
  }
  status = MSUCCESS;
  auto* peer = new (std::nothrow) C_Peer(status, m_owner, apManager, address, port);
  if (peer == nullptr) {
    LogAllocationFailure("rpPeer", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  // Wrapped before the status is tested, so a peer whose constructor failed is released on the
  // early return and is not put in the map.
  TRefPointer<C_Peer> rpNew = peer;
  if (status < 0) return status;
  m_peers.emplace(key, rpNew);
  m_owner->m_statistics.Add(2);
  const std::uint8_t* a = address.Data();
  LogInfo(GetGlobalLog(), 0, "New C_Peer Created UID=%08x to %d.%d.%d.%d:%d on Interface UID=%08x", peer->GetUID(),
          a[0], a[1], a[2], a[3], port, m_owner->GetUID());
  rpPeer = rpNew;
  return MSUCCESS;
}

// A null current starts at the first peer. The end of the list and a current that is no longer
// listed both give MERR_NOT_FOUND, which ends the caller's loop.
StatusCode C_PeerList::GetNextPeer(TRefPointer<C_Peer>& rpPeer, C_Peer* current) {
  SyncLock lock(m_lock);
  rpPeer.Reset();
  auto it = m_peers.begin();
  if (current != nullptr) {
    Key key{current->GetPort(), {}};
    std::memcpy(key.second.data(), current->GetAddress().Data(), 4);
    it = m_peers.find(key);
    // The key alone is not enough: after a removal a new peer may stand under the same address and
    // port.
    if (it == m_peers.end() || it->second.Get() != current) return MERR_NOT_FOUND;
    ++it;
  }
  if (it == m_peers.end()) return MERR_NOT_FOUND;
  rpPeer = it->second;
  return MSUCCESS;
}

StatusCode C_PeerList::Visit(C_EngineVisitor& visitor) {
  // Held across the visitor's calls, so no other thread can add or remove peers during the walk.
  SyncLock lock(m_lock);
  for (auto it = m_peers.begin(); it != m_peers.end();) {
    // A plain pointer on purpose: the list's reference keeps the peer alive, and a second counted
    // one would make IsRemovable fail its test for exactly one reference.
    C_Peer* peer = it->second.Get();
    StatusCode status = visitor.VisitPeer(peer);
    if (status < 0) return status;
    // Every kind of visit also clears out idle peers, after the visitor has had its turn with
    // them.
    if (peer->IsRemovable()) {
      const std::uint8_t* a = peer->GetAddress().Data();
      LogInfo(GetGlobalLog(), 0, "Delete C_Peer UID=%08x to %d.%d.%d.%d:%d", peer->GetUID(), a[0], a[1], a[2], a[3],
              peer->GetPort());
      m_owner->m_statistics.Add(3);
      // The erased iterator is dead; erase gives the next one to go on with.
      it = m_peers.erase(it);
    } else {
      ++it;
    }
  }
  return MSUCCESS;
}

StatusCode C_PeerList::ExpireAllSAs() {
  ExpireAllSAsVisitor visitor;
  return Visit(visitor);
}

std::uint32_t C_PeerList::GetPeerCount() {
  SyncLock lock(m_lock);
  return static_cast<std::uint32_t>(m_peers.size());
}

// ---- phase-1 session list ----

C_Phase1SessionList::C_Phase1SessionList(StatusCode& status, C_Peer* owner) : m_lock(status), m_owner(owner) {}

C_Phase1SessionList::~C_Phase1SessionList() = default;

void C_Phase1SessionList::DumpCookies(const Cookie& initiator, const Cookie& responder) {
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(initiator.data(), 8), "I-CKY");
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(responder.data(), 8), "R-CKY");
}

bool C_Phase1SessionList::IsRemovable(const TRefPointer<C_Phase1SessionBase>& session, std::uint64_t time) const {
  // The session must have stalled by its own measure, be referenced just once and have no phase-2
  // sessions left that depend on it.
  return session->HasMadeNoProgress(time) && session->RefCount() == 1 && !session->HasPhase2Sessions();
}

// Sessions start under the key (initiator, zero) and move to (initiator, responder) once the
// responder cookie is accepted. Say a first packet (I, 0) creates a session under (I, 0). A later
// packet (I, R) misses the full key, finds the half-open entry and moves it to (I, R). Further
// packets then match at once.
StatusCode C_Phase1SessionList::FindSession(TRefPointer<C_Phase1SessionBase>& rpSession, const Cookie& initiator,
                                            const Cookie& responder) {
  // One lock covers lookup, creation and re-filing, so two copies of a first packet cannot create
  // two sessions.
  SyncLock lock(m_lock);
  rpSession.Reset();
  auto& counters = m_owner->m_statistics;
  counters.Add(1);
  if (IsZero(initiator)) {
    LogWarning(GetGlobalLog(), 0, "C_Phase1SessionList::FindSession - initiatorCookie is zero");
    return MERR_INVALID_ARGUMENT;
  }
  const Cookie zero{};
  // A zero responder cookie cannot belong to a full key, so that lookup is skipped.
  if (!IsZero(responder)) {
    auto full = m_sessions.find({initiator, responder});
    if (full != m_sessions.end()) {
      counters.Add(9);
      rpSession = full->second;
      return MSUCCESS;
    }
  }
  auto half = m_sessions.find({initiator, zero});
  if (half == m_sessions.end()) {
    // No entry and no responder cookie: the peer opens a new negotiation, and we become the
    // responder if the manager agrees.
    if (IsZero(responder)) {
      TAutoPointer<C_ManagerPhase1Session> apManager;
      // There is no local request behind a session that the peer opens, hence the null.
      StatusCode status = m_owner->GetManager()->AllowCreationOfNewPhase1Session(nullptr, apManager);
      if (status < 0) {
        counters.Add(4);
        LogInfo(GetGlobalLog(), 0, "Manager rejected creation of phase 1 session");
        return status;
      }
      C_SessionFactory* factory = m_owner->GetNetworkInterface()->GetEngine()->GetSessionFactory();
      TRefPointer<C_Phase1SessionBase> rpNew;
      status = factory->CreateResponderPhase1(rpNew, m_owner, apManager, initiator);
      if (status < 0) return status;
      // Filed under the zero cookie, since the peer has not yet sent a packet that carries a
      // responder cookie.
      m_sessions.emplace(Key{initiator, zero}, rpNew);
      counters.Add(2);
      counters.Add(8);
      DumpCookies(initiator, responder);
      LogInfo(GetGlobalLog(), 0, "New Phase 1 Session (R) Created UID=%08x with Peer UID=%08x", rpNew->GetUID(),
              m_owner->GetUID());
      rpSession = rpNew;
      return MSUCCESS;
    }
    // A responder cookie without any session for its initiator cookie gives nothing to answer
    // with, so no session is created for it.
    counters.Add(7);
    DumpCookies(initiator, responder);
    LogInfo(GetGlobalLog(), 0, "No matching Phase 1 session for given responder cookie");
    return MERR_NOT_FOUND;
  }
  // The half-open session exists already, so this is the opening packet again. It is not passed to
  // the session.
  if (IsZero(responder)) {
    counters.Add(5);
    DumpCookies(initiator, responder);
    LogInfo(GetGlobalLog(), 0, "Duplicate P1 initation packet");
    return MERR_NOT_FOUND;
  }
  // The counted reference keeps the session alive when its map entry is erased below.
  TRefPointer<C_Phase1SessionBase> rpFound = half->second;
  // The session decides whether the cookie fits. After a refusal the half-open entry stays, so a
  // packet with the right cookie can still complete it.
  if (!rpFound->AcceptResponderCookie(responder)) {
    counters.Add(6);
    DumpCookies(initiator, responder);
    LogInfo(GetGlobalLog(), 0, "Invalid responder cookie");
    return MERR_NOT_FOUND;
  }
  DumpCookies(initiator, responder);
  LogInfo(GetGlobalLog(), 0, "Setup New Responder Cookie");
  m_sessions.erase(half);
  // A map key cannot be changed in place, so the entry is erased and inserted anew. The new key is
  // read from the session after it has accepted the cookie.
  m_sessions.emplace(Key{rpFound->GetInitiatorCookie(), rpFound->GetResponderCookie()}, rpFound);
  counters.Add(10);
  rpSession = rpFound;
  return MSUCCESS;
}

StatusCode C_Phase1SessionList::StartPhase1Locked(TRefPointer<C_Phase1SessionBase>& rpSession, std::uint32_t mode,
                                                  C_NegotiationRequest* request) {
  // StartPhase1 takes the same lock again, which works because it is recursive.
  SyncLock lock(m_lock);
  return StartPhase1(rpSession, mode, request);
}

StatusCode C_Phase1SessionList::StartPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, std::uint32_t mode,
                                            C_NegotiationRequest* request) {
  SyncLock lock(m_lock);  // recursive: callers may hold it already
  rpSession.Reset();
  TDynamicString reason;
  // A call without a request has no reason text and nothing to negotiate in phase 2, so it skips
  // the sharing and starts a new session.
  if (request != nullptr) {
    StatusCode status = request->GetPhase1ReasonText(reason);
    if (status < 0) return status;
    for (auto& entry : m_sessions) {
      C_Phase1SessionBase* session = entry.second.Get();
      // A session can be shared when it is complete, still makes progress and was set up for the
      // same reason text.
      if (!session->IsComplete() || session->HasMadeNoProgress(0) || !session->HasReasonText(reason))
        continue;
      LogInfo(GetGlobalLog(), 0, "Sharing Phase 1 session UID %d for reason = '%s'", session->GetUID(), reason.CStr());
      TRefPointer<C_Phase1SessionBase> rpShared = session;
      // The first match decides. Its failure is returned to the caller; neither another session
      // nor a new phase 1 is tried for this request.
      status = session->NegotiatePhase2SA(request);
      if (status >= 0) {
        m_failureStart = 0;
        rpSession = rpShared;
        return MSUCCESS;
      }
      const std::uint64_t now = EngineNow();
      // Zero means no run of failures. The start time belongs to the whole list, and a successful
      // shared negotiation clears it.
      if (m_failureStart == 0) m_failureStart = now;
      // With a first failure at 10000, one at 70000 is exactly at the limit and changes nothing,
      // while one at 70001 expires the session.
      if (now - m_failureStart > kSharedFailureExpiry) {
        LogWarning(GetGlobalLog(), 0, "Continuous NegotiatePhase2SA failures. Expire P1 UID %x.", session->GetUID());
        // Phase-2 sessions are expired before the phase-1 session they belong to; an error in
        // either step replaces the negotiation's status.
        StatusCode expiry = session->ExpirePhase2Sessions();
        if (expiry < 0) return expiry;
        expiry = session->Expire();
        if (expiry < 0) return expiry;
        m_failureStart = 0;
      }
      // The request that triggers the expiry still gets its own failure back.
      return status;
    }
  }
  LogInfo(GetGlobalLog(), 0, "Starting Phase 1 for reason = '%s'", reason.CStr());
  TAutoPointer<C_ManagerPhase1Session> apManager;
  // Here the request is passed on, so the manager can judge what the session is wanted for.
  StatusCode status = m_owner->GetManager()->AllowCreationOfNewPhase1Session(request, apManager);
  if (status < 0) {
    m_owner->m_statistics.Add(4);
    LogInfo(GetGlobalLog(), 0, "Manager rejected creation of phase 1 session");
    return status;
  }
  C_SessionFactory* factory = m_owner->GetNetworkInterface()->GetEngine()->GetSessionFactory();
  TRefPointer<C_Phase1SessionBase> rpNew;
  status = factory->CreateInitiatorPhase1(rpNew, m_owner, apManager, reason, mode, request);
  if (status < 0) return status;
  const Cookie initiator = rpNew->GetInitiatorCookie();
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(initiator.data(), 8), "I-CKY");
  LogInfo(GetGlobalLog(), 0, "New Phase 1 Session (I) Created UID=%08x with Peer UID=%08x", rpNew->GetUID(),
          m_owner->GetUID());
  // A session that already counts as finished after its creation is not listed, though the caller
  // still receives it. rpNew is the one reference the test allows, so it has to run before the map
  // takes a second.
  if (!IsRemovable(rpNew, 0)) {
    // Filed with a zero responder cookie until the peer's answer brings one; FindSession then
    // moves it.
    m_sessions.emplace(Key{initiator, Cookie{}}, rpNew);
    m_owner->m_statistics.Add(2);
  }
  rpSession = rpNew;
  return MSUCCESS;
}

StatusCode C_Phase1SessionList::GetNextSession(TRefPointer<C_Phase1SessionBase>& rpSession, C_Phase1SessionBase* current) {
  SyncLock lock(m_lock);
  rpSession.Reset();
  auto it = m_sessions.begin();
  // Searched by pointer and not by key, because the key changes when the responder cookie arrives.
  // The argument is just compared, not read through.
  if (current != nullptr) {
    while (it != m_sessions.end() && it->second.Get() != current) ++it;
    if (it == m_sessions.end()) return MERR_NOT_FOUND;
    ++it;
  }
  if (it == m_sessions.end()) return MERR_NOT_FOUND;
  rpSession = it->second;
  return MSUCCESS;
}

StatusCode C_Phase1SessionList::Visit(C_EngineVisitor& visitor) {
  // The lock stays held during the visitor's calls; being recursive, it lets the same thread call
  // back into this list.
  SyncLock lock(m_lock);
  for (auto it = m_sessions.begin(); it != m_sessions.end();) {
    // Keeps the session alive even if the visitor's work takes it out of the map.
    TRefPointer<C_Phase1SessionBase> rpSession = it->second;
    StatusCode status = visitor.VisitPhase1Session(rpSession.Get());
    // An error ends the walk, and the sessions after this one are not visited.
    if (status < 0) return status;
    // The session's own work may have moved it in the map; find it again.
    it = m_sessions.find({rpSession->GetInitiatorCookie(), rpSession->GetResponderCookie()});
    // Not under its full key: the session may still be filed as half-open, with a zero responder
    // cookie.
    if (it == m_sessions.end() || it->second.Get() != rpSession.Get())
      it = m_sessions.find({rpSession->GetInitiatorCookie(), Cookie{}});
    if (it == m_sessions.end() || it->second.Get() != rpSession.Get()) {
      // The session has left the map, so the walk goes on with the first key after the place it
      // would have had.
      it = m_sessions.upper_bound({rpSession->GetInitiatorCookie(), rpSession->GetResponderCookie()});
      continue;
    }
    const std::uint32_t uid = rpSession->GetUID();
    // This reference has to go before IsRemovable, which asks for exactly one; with it still held
    // no session would be deleted.
    rpSession.Reset();
    if (IsRemovable(it->second, visitor.Time())) {
      LogInfo(GetGlobalLog(), 0, "Phase 1 Session Deleted UID=%08x", uid);
      it = m_sessions.erase(it);
      m_owner->m_statistics.Add(3);
    } else {
      ++it;
    }
  }
  return MSUCCESS;
}

// Expired sessions that have become removable are also deleted in the same walk.
StatusCode C_Phase1SessionList::ExpireAll(bool withPhase2) {
  ExpirePhase1Visitor visitor(withPhase2);
  return Visit(visitor);
}

// The smallest UID counts as the oldest: for UIDs 7, 4 and 9 the result is 4 and count grows by 3.
// The count is added to and not reset. Without a match the call succeeds with an empty pointer.
StatusCode C_Phase1SessionList::FindOldestEstablished(TRefPointer<C_Phase1SessionBase>& rpSession,
                                                      const TConstString& reason, std::uint32_t& count) {
  SyncLock lock(m_lock);
  rpSession.Reset();
  for (auto& entry : m_sessions) {
    C_Phase1SessionBase* session = entry.second.Get();
    if (!session->IsEstablished() || !session->HasReasonText(reason)) continue;
    ++count;
    if (!rpSession || session->GetUID() < rpSession->GetUID()) rpSession = session;
  }
  return MSUCCESS;
}

namespace {

// Finds the established phase-2 session of the smallest UID of one pair of identities.
class OldestPhase2Visitor : public C_EngineVisitor {
 public:
  // The pointer and the count are references to the caller's variables, so several visits add up
  // to one result. The visitor must not outlive them.
  OldestPhase2Visitor(TRefPointer<C_Phase2Session>& oldest, C_Identity* idci, C_Identity* idcr, std::uint32_t& count)
      : C_EngineVisitor(0), m_oldest(oldest), m_idci(idci), m_idcr(idcr), m_count(count) {}
  StatusCode VisitPhase2Session(C_Phase2Session* session) override {
    // Sessions still negotiating or already ended are neither counted nor chosen.
    if (!session->IsEstablished()) return MSUCCESS;
    // Both identities must match in their own roles; a session with the two swapped does not
    // count.
    if (!SameIdentities(session->InitiatorIdentity(), m_idci) || !SameIdentities(session->ResponderIdentity(), m_idcr))
      return MSUCCESS;
    ++m_count;
    if (!m_oldest || session->GetUID() < m_oldest->GetUID()) m_oldest = session;
    return MSUCCESS;
  }
  StatusCode VisitPhase1Session(C_Phase1SessionBase* session) override { return session->VisitPhase2Sessions(*this); }
  // The search starts at a phase-1 session, so the two outer levels have nothing to do.
  StatusCode VisitPeer(C_Peer*) override { return MSUCCESS; }
  StatusCode VisitNetworkInterface(C_NetworkInterface*) override { return MSUCCESS; }

 private:
  TRefPointer<C_Phase2Session>& m_oldest;
  C_Identity* m_idci;
  C_Identity* m_idcr;
  std::uint32_t& m_count;
};

}  // namespace

// Neither the pointer nor the count is reset here, which lets the session list compare candidates
// across its phase-1 sessions.
StatusCode C_Phase1SessionBase::FindOldestPhase2Session(TRefPointer<C_Phase2Session>& rpSession, C_Identity* idci,
                                                        C_Identity* idcr, std::uint32_t& count) {
  OldestPhase2Visitor visitor(rpSession, idci, idcr, count);
  return VisitPhase2Sessions(visitor);
}

StatusCode C_Phase1SessionList::FindOldestPhase2Session(TRefPointer<C_Phase2Session>& rpSession, C_Identity* idci,
                                                        C_Identity* idcr, std::uint32_t& count) {
  SyncLock lock(m_lock);
  // Reset once before the loop: each session then replaces the candidate just when it holds an
  // older match.
  rpSession.Reset();
  for (auto& entry : m_sessions) {
    StatusCode status = entry.second->FindOldestPhase2Session(rpSession, idci, idcr, count);
    // On an error the pointer and count keep what was found so far.
    if (status < 0) return status;
  }
  return MSUCCESS;
}

std::uint32_t C_Phase1SessionList::GetSessionCount() {
  // C_Peer::IsRemovable gets here while the peer list is being visited under its own lock, so the
  // order is the peer list's lock first and this one second.
  SyncLock lock(m_lock);
  return static_cast<std::uint32_t>(m_sessions.size());
}
