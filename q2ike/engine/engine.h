// The skeleton of the IKE negotiation engine: the engine with its listen loop, the network
// interfaces with their three UDP sockets, the peers and the phase-1 and phase-2 session lists.
// The sessions themselves and the IKE manager's objects are interfaces here; the exchanges and
// the manager fill them.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mstring.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "mlib/socket/mdatagramsocket.h"
#include "mlib/thread.h"
#include "mlib/threadpool.h"
#include "q2ike/util/statusrecords.h"

class C_Engine;
class C_NetworkInterface;
class C_Peer;
class C_Phase1SessionBase;
class C_Phase2Session;
class C_AttributeListEvent;
class C_IdentityIPv4;

// The roles of an interface's sockets, whatever ports they are bound to.
enum E_SocketRole : std::uint16_t { SOCKET_ROLE_IKE = 500, SOCKET_ROLE_NATT = 4500, SOCKET_ROLE_CES = 4502 };

// NAT traversal versions that pick a socket other than the NAT-T one.
inline constexpr std::int32_t NATT_VERSION_NORTEL_CES = 9;
inline constexpr std::int32_t NATT_VERSION_NORTEL_CES_NPS = 10;
inline constexpr std::int32_t NATT_VERSION_RFC3947 = 11;
inline constexpr std::int32_t NATT_VERSION_NONE = 32;

// The clock of the engine's timed decisions (milliseconds); tests replace it.
using EngineClock = std::uint64_t (*)();
std::uint64_t EngineNow();
EngineClock SetEngineClock(EngineClock clock);

// ---- what the IKE service and the manager hand in ----

// The IKE system's event queue as the engine sees it; the sessions post their events into it.
class C_EngineEventQueue : public RefCountedObject {
 public:
  virtual StatusCode Push(RefCountedObject* event) = 0;
};

class C_FiveTupleSelector;

// The manager's description of why phase 1 (and phase 2) is needed.
class C_NegotiationRequest : public RefCountedObject {
 public:
  virtual StatusCode GetPhase1ReasonText(TDynamicString& reason) = 0;
  virtual StatusCode GetPhase2ReasonText(TDynamicString& reason) = 0;
  // The traffic a phase-2 request asks for; -5 when the request names none.
  virtual StatusCode GetSelector(C_FiveTupleSelector&) { return MERR_NOT_FOUND; }
};

class C_ProposalList;
class C_SAParametersList;
class C_Identity;
class C_ReceivedMessage;
class C_PublicKeyContainer;

// ---- quick mode: what the manager answers for one phase-2 session ----


// The manager's object for one phase-2 session. The defaults are the answers of an action
// without proposals.
class C_ManagerPhase2Session {
 public:
  virtual ~C_ManagerPhase2Session() = default;
  // The session that owns this object.
  virtual void SetPhase2Session(C_Phase2Session*) {}
  // Our proposals as initiator; on failure the notify type for the peer.
  virtual StatusCode GetProposalList(std::int32_t& /*notifyType*/, C_ProposalList& /*proposals*/) { return 0; }
  // The responder's choice among the peer's proposals.
  virtual StatusCode ChooseProposal(const C_ProposalList&, C_SAParametersList&, std::int32_t& notifyType) {
    notifyType = 14;
    return MERR_NOT_FOUND;
  }
  virtual std::uint32_t GetRetransmitCount(std::uint32_t exchangeType) { return exchangeType == 5 ? 0 : 3; }
  virtual std::uint32_t GetRetransmitInterval() { return 5000; }
  virtual std::uint32_t GetNoProgressTimeout() { return 300000; }
  // The session expired: the manager removes what it installed.
  virtual StatusCode SessionExpired() { return 0; }
  virtual StatusCode ProposalChosen(const C_SAParametersList&) { return 0; }
  virtual StatusCode MessageReceived(const C_ReceivedMessage&) { return 0; }
  // Installs the committed SAs (read through the session's record queries).
  virtual StatusCode CommitSA() { return 0; }
  // May change the proposed inbound SPI (four bytes, network order) when it is in use.
  virtual StatusCode CheckSPICollision(std::uint8_t (&/*spi*/)[4]) { return 0; }
  virtual bool UseTwoByteCPI() { return true; }
  virtual bool UseFixedCPI() { return false; }
  virtual std::uint32_t DeadPeerDetectionTimeInSeconds() { return 0; }
  // The phase-2 identities to send (both or none).
  virtual StatusCode GetIdentities(TRefPointer<C_Identity>& /*idci*/, TRefPointer<C_Identity>& /*idcr*/) { return 0; }
  virtual StatusCode ValidateIdentities(C_Identity* /*idci*/, C_Identity* /*idcr*/) { return 0; }
  virtual StatusCode RefreshCounters(Phase2SessionCounters& /*counters*/) { return 0; }
};

// The manager's object for one phase-1 session: the policy answers of its IKE negotiation action
// and credential. The defaults are the answers without an action and without a credential.
class C_ManagerPhase1Session {
 public:
  virtual ~C_ManagerPhase1Session() = default;
  virtual StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest* request,
                                                     TAutoPointer<C_ManagerPhase2Session>& apSession) = 0;
  // The session that owns this object.
  virtual void SetPhase1Session(C_Phase1SessionBase*) {}
  // Our proposals as initiator; on failure the notify type for the peer.
  virtual StatusCode GetProposalList(std::int32_t& notifyType, C_ProposalList& proposals);
  // The responder's choice among the peer's proposals.
  virtual StatusCode ChooseProposal(const C_ProposalList& peers, C_SAParametersList& chosen, std::int32_t& notifyType);
  // Accepts or refuses the proposal chosen for the session.
  virtual StatusCode CheckChosenProposal(const C_SAParametersList&) { return MSUCCESS; }
  // Retransmissions by exchange type: 0 for informational, 7 for transaction, else the action's.
  virtual std::uint32_t GetRetransmitCount(std::uint32_t exchangeType);
  virtual std::uint32_t GetRetransmitInterval() { return 5000; }
  virtual std::uint32_t GetNoProgressTimeout() { return 300000; }
  // Shown every received message before its payloads are read.
  virtual StatusCode MessageReceived(const C_ReceivedMessage&) { return MSUCCESS; }
  virtual StatusCode SessionExpired() { return MSUCCESS; }
  virtual StatusCode GetOwnIdentity(TRefPointer<C_Identity>&) { return MERR_NOT_FOUND; }
  virtual StatusCode ValidatePeerIdentity(C_Identity*) { return MSUCCESS; }
  // The key bytes of the rule's shared-key credential; -5 when there is none.
  virtual StatusCode GetPreSharedKey(DynamicByteArray& key);
  // Our certificate-and-key container of the configured credential; -5 when there is none.
  virtual StatusCode GetMyPublicKeyContainer(TRefPointer<C_PublicKeyContainer>& rpContainer);
  // Our container whose certificate has the hash under the crypto library's hash algorithm.
  virtual StatusCode GetMyPublicKeyContainerForHash(const ByteArray& hash, int hashAlgorithm,
                                                    TRefPointer<C_PublicKeyContainer>& rpContainer);
  // The peer's public key for its identity (or its address identity before its ID payload came).
  virtual StatusCode GetPeerPublicKey(const C_Identity& identity, TRefPointer<C_PublicKeyContainer>& rpContainer);
  // The peer's public key from the certificate it sent, validated first.
  virtual StatusCode GetPeerPublicKeyFromCertificate(const C_Identity* identity, std::uint32_t encoding,
                                                     const ByteArray& certificate,
                                                     TRefPointer<C_PublicKeyContainer>& rpContainer);
  virtual bool SendCertInPayload(bool /*initiator*/) { return false; }
  virtual bool AllowResponseToCertRequestWithEncryptedCert() { return false; }
  virtual bool AllowResponseToCertRequestWithUnencryptedCert() { return false; }
  virtual bool SendCertHash() { return false; }
  virtual bool SendCertRequestIfPeerCertIsNotFound() { return false; }
  virtual bool XAUTHEnabled() { return false; }
  virtual bool ContivityInteropEnabled() { return false; }
  virtual bool ModeConfigEnabled() { return false; }
  // NATTraversalModeMap AND 0xBFF: bit n asks for the vendor ID of NAT-T version n.
  virtual std::uint32_t NATTraversalModeMap() { return 0; }
  virtual bool EncryptAggressiveThirdMessage() { return true; }
  virtual StatusCode GetClientVersionText(DynamicByteArray& text);
};

class C_ManagerPeer {
 public:
  virtual ~C_ManagerPeer() = default;
  virtual void SetPeer(C_Peer* peer) = 0;
  virtual StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest* request,
                                                     TAutoPointer<C_ManagerPhase1Session>& apSession) = 0;
  virtual std::uint32_t GetPhase1KeepCount() = 0;
  // The age a completed phase-1 session must reach before it is expired as surplus.
  virtual std::uint64_t GetPhase1MinimumAge() { return 30000; }
  virtual std::uint32_t GetNATTraversalKeepAliveTime() { return 20000; }
  // Established phase-2 sessions of the same identities kept, and the age a surplus one must reach.
  virtual std::uint32_t GetPhase2KeepCount() { return 3; }
  virtual std::uint64_t GetPhase2MinimumAge() { return 30000; }
};

// The manager's per-interface approval object.
class C_ManagerInterface {
 public:
  virtual ~C_ManagerInterface() = default;
  virtual void SetNetworkInterface(C_NetworkInterface* networkInterface) = 0;
  virtual StatusCode AllowCreationOfNewPeer(const IPAddress& address, std::uint16_t port,
                                            TAutoPointer<C_ManagerPeer>& apPeer) = 0;
  // The interface stopped (disabled or removed).
  virtual StatusCode InterfaceStopped() = 0;
  // Sent before a policy rescan.
  virtual StatusCode Rebuild() = 0;
};

// ---- the walk over the object tree ----

class C_EngineVisitor {
 public:
  explicit C_EngineVisitor(std::uint64_t time) : m_time(time) {}
  virtual ~C_EngineVisitor() = default;
  virtual StatusCode VisitPhase2Session(C_Phase2Session* session) = 0;
  virtual StatusCode VisitPhase1Session(C_Phase1SessionBase* session) = 0;
  virtual StatusCode VisitPeer(C_Peer* peer) = 0;
  virtual StatusCode VisitNetworkInterface(C_NetworkInterface* networkInterface) = 0;
  std::uint64_t Time() const { return m_time; }

 private:
  std::uint64_t m_time;
};

class TimedWorkVisitor : public C_EngineVisitor {
 public:
  using C_EngineVisitor::C_EngineVisitor;
  StatusCode VisitPhase2Session(C_Phase2Session* session) override;
  StatusCode VisitPhase1Session(C_Phase1SessionBase* session) override;
  StatusCode VisitPeer(C_Peer* peer) override;
  StatusCode VisitNetworkInterface(C_NetworkInterface* networkInterface) override;
};

// ---- sessions, as the lists need them ----

using Cookie = std::array<std::uint8_t, 8>;
using MessageID = std::array<std::uint8_t, 4>;

class C_Phase2Session : public RefCountedObject {
 public:
  virtual std::uint32_t GetUID() const = 0;
  virtual MessageID GetMessageID() const = 0;
  virtual bool IsComplete() const = 0;
  virtual const TConstString& GetReasonText() const = 0;
  // Whether the reason text equals this one; read under the lock SetName takes, since the manager
  // may rename the session from another thread.
  virtual bool HasReasonText(const TConstString& reason) { return GetReasonText().Equals(reason); }
  // The request asks for the same traffic as this session protects.
  virtual bool HasSameSelectors(C_NegotiationRequest* request) = 0;
  // False once the session was superseded (a rekey replaces it): no later request shares it.
  virtual bool IsCurrent() const { return true; }
  virtual bool HasMadeNoProgress(std::uint64_t time) = 0;
  virtual bool IsEstablished() = 0;
  // Whether the session owns an SA of the type (2 AH, 3 ESP, 4 IPComp) with this inbound or
  // outbound SPI.
  virtual StatusCode OwnsSPI(bool& owns, std::uint8_t saType, std::uint32_t spi) = 0;
  virtual StatusCode Expire() = 0;
  virtual StatusCode DoTimedWork(std::uint64_t time) = 0;
  // ---- quick mode ----
  // A quick-mode message of this session's message ID.
  virtual StatusCode ProcessMessage(const ByteArray&) { return 0; }
  // The phase-2 identities (null when none were exchanged) and the completion time (ms, 0 while
  // not established).
  // The pointers stay valid while the caller holds its reference to the session.
  virtual C_Identity* InitiatorIdentity() { return nullptr; }
  virtual C_Identity* ResponderIdentity() { return nullptr; }
  virtual std::uint64_t GetCompletionTime() { return 0; }
};

// A phase-1 session as the lists, the peer and the engine see it (C_Phase1Session is the one
// that negotiates; the tests put their own in).
class C_Phase1SessionBase : public RefCountedObject {
 public:
  virtual std::uint32_t GetUID() const = 0;
  virtual Cookie GetInitiatorCookie() const = 0;
  virtual Cookie GetResponderCookie() const = 0;
  // True when the session has no responder cookie yet (it then stores this one) or when the
  // cookie equals its own.
  virtual bool AcceptResponderCookie(const Cookie& responder) = 0;
  virtual bool IsComplete() const = 0;
  virtual const TConstString& GetReasonText() const = 0;
  // Whether the reason text equals this one; read under the lock SetName takes, since the manager
  // may rename the session from another thread.
  virtual bool HasReasonText(const TConstString& reason) { return GetReasonText().Equals(reason); }
  virtual bool HasMadeNoProgress(std::uint64_t time) = 0;
  virtual bool IsEstablished() = 0;
  virtual bool HasPhase2Sessions() = 0;
  virtual StatusCode NegotiatePhase2SA(C_NegotiationRequest* request) = 0;
  virtual StatusCode Expire() = 0;
  virtual StatusCode ExpirePhase2Sessions() = 0;
  virtual StatusCode VisitPhase2Sessions(C_EngineVisitor& visitor) = 0;
  // Among its established phase-2 sessions whose identities equal these, the one of the smallest
  // UID unless `rpSession` already holds a smaller one; each adds one to the count. This one
  // walks VisitPhase2Sessions; C_Phase1Session asks its list, which deletes nothing on the way.
  virtual StatusCode FindOldestPhase2Session(TRefPointer<C_Phase2Session>& rpSession, C_Identity* idci,
                                             C_Identity* idcr, std::uint32_t& count);
  virtual StatusCode DoTimedWork(std::uint64_t time, C_EngineVisitor& visitor) = 0;
  virtual StatusCode ProcessPacket(const ByteArray& datagram) = 0;
  virtual StatusCode XAUTHAttributeListEventFromUser(C_AttributeListEvent* event) = 0;
  // When the SA's lifetime started (ms; 0 when it has no lifetime in seconds).
  virtual std::uint64_t GetSAStartTime() { return 0; }
};

// Makes the sessions (the exchanges' constructors); the engine holds one.
class C_SessionFactory {
 public:
  virtual ~C_SessionFactory() = default;
  virtual StatusCode CreateResponderPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, C_Peer* peer,
                                           TAutoPointer<C_ManagerPhase1Session>& apManager,
                                           const Cookie& initiator) = 0;
  virtual StatusCode CreateInitiatorPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, C_Peer* peer,
                                           TAutoPointer<C_ManagerPhase1Session>& apManager, const TConstString& reason,
                                           std::uint32_t mode, C_NegotiationRequest* request) = 0;
  virtual StatusCode CreateResponderPhase2(TRefPointer<C_Phase2Session>& rpSession, C_Phase1SessionBase* phase1,
                                           TAutoPointer<C_ManagerPhase2Session>& apManager,
                                           const MessageID& messageId) = 0;
  virtual StatusCode CreateInitiatorPhase2(TRefPointer<C_Phase2Session>& rpSession, C_Phase1SessionBase* phase1,
                                           TAutoPointer<C_ManagerPhase2Session>& apManager,
                                           C_NegotiationRequest* request) = 0;
};

// Counters that more than one thread changes.
template <std::size_t N>
struct AtomicCounters {
  std::atomic<std::uint32_t> c[N] = {};
  void Add(std::size_t number) { c[number - 1].fetch_add(1, std::memory_order_relaxed); }
  std::uint32_t Get(std::size_t number) const { return c[number - 1].load(std::memory_order_relaxed); }
  void CopyTo(std::uint8_t* out) const {
    for (std::size_t i = 0; i < N; ++i) {
      std::uint32_t v = c[i].load(std::memory_order_relaxed);
      __builtin_memcpy(out + 4 * i, &v, 4);
    }
  }
};

// ---- phase-2 session list ----

class C_Phase2SessionList {
 public:
  C_Phase2SessionList(StatusCode& status, C_Phase1SessionBase* owner, C_ManagerPhase1Session* manager,
                      C_SessionFactory* factory);
  ~C_Phase2SessionList();

  StatusCode FindOrCreateResponderSession(TRefPointer<C_Phase2Session>& rpSession, const MessageID& messageId);
  StatusCode CreateInitiatorSession(TRefPointer<C_Phase2Session>& rpSession, C_NegotiationRequest* request);
  // The SPI's four bytes are read as a big-endian number.
  StatusCode FindSessionBySPI(TRefPointer<C_Phase2Session>& rpSession, std::uint8_t saType, const ByteArray& spi);
  StatusCode GetNextSession(TRefPointer<C_Phase2Session>& rpSession, C_Phase2Session* current);
  StatusCode Visit(C_EngineVisitor& visitor);
  StatusCode ExpireAll();
  std::uint32_t GetSessionCount();
  // Whether a session is held under the message ID (an initiator draws its ID again then).
  bool HasMessageID(const MessageID& messageId);
  // The established session of the smallest UID whose IDci and IDcr equal these (both absent
  // counts as equal), kept in `rpSession` only when smaller than the one it holds; each such
  // session adds one to the count.
  StatusCode FindOldestEstablished(TRefPointer<C_Phase2Session>& rpSession, C_Identity* idci, C_Identity* idcr,
                                   std::uint32_t& count);

  // The phase-2 counters of the owner's statistics: 1 lookups, 2 created, 3 deleted, 4 rejected
  // by the manager, 5 initiator sessions created.
  AtomicCounters<5> m_statistics;

 private:
  Mutex m_lock;
  C_Phase1SessionBase* m_owner;
  C_ManagerPhase1Session* m_manager;
  C_SessionFactory* m_factory;
  std::map<MessageID, TRefPointer<C_Phase2Session>> m_sessions;
};

// ---- phase-1 session list ----

class C_Phase1SessionList {
 public:
  C_Phase1SessionList(StatusCode& status, C_Peer* owner);
  ~C_Phase1SessionList();

  StatusCode FindSession(TRefPointer<C_Phase1SessionBase>& rpSession, const Cookie& initiator, const Cookie& responder);
  // The caller holds the lock (Lock/Unlock) or uses StartPhase1Locked.
  StatusCode StartPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, std::uint32_t mode, C_NegotiationRequest* request);
  StatusCode StartPhase1Locked(TRefPointer<C_Phase1SessionBase>& rpSession, std::uint32_t mode,
                               C_NegotiationRequest* request);
  StatusCode GetNextSession(TRefPointer<C_Phase1SessionBase>& rpSession, C_Phase1SessionBase* current);
  StatusCode Visit(C_EngineVisitor& visitor);
  StatusCode ExpireAll(bool withPhase2);
  StatusCode FindOldestEstablished(TRefPointer<C_Phase1SessionBase>& rpSession, const TConstString& reason,
                                   std::uint32_t& count);
  // The oldest (smallest UID) established phase-2 session, over every phase-1 session of the
  // list, whose identities equal these (both absent counts as equal), and how many such sessions
  // there are.
  StatusCode FindOldestPhase2Session(TRefPointer<C_Phase2Session>& rpSession, C_Identity* idci, C_Identity* idcr,
                                     std::uint32_t& count);
  std::uint32_t GetSessionCount();
  Mutex& Lock() { return m_lock; }

 private:
  using Key = std::pair<Cookie, Cookie>;
  void DumpCookies(const Cookie& initiator, const Cookie& responder);
  bool IsRemovable(const TRefPointer<C_Phase1SessionBase>& session, std::uint64_t time) const;

  Mutex m_lock;
  C_Peer* m_owner;
  std::map<Key, TRefPointer<C_Phase1SessionBase>> m_sessions;
  std::uint64_t m_failureStart = 0;
};

// ---- peers ----

class C_Peer : public RefCountedObject {
 public:
  C_Peer(StatusCode& status, C_NetworkInterface* networkInterface, TAutoPointer<C_ManagerPeer>& apManager,
         const IPAddress& address, std::uint16_t port);
  ~C_Peer() override;

  virtual StatusCode GetNextPhase1Session(TRefPointer<C_Phase1SessionBase>& rpSession, C_Phase1SessionBase* current);
  virtual StatusCode ExpireAll(bool withPhase2);
  // The thirteen counters, 52 bytes in host order.
  virtual StatusCode GetStatistics(std::uint8_t (&out)[52]);
  virtual StatusCode StartPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, std::uint32_t mode,
                                 C_NegotiationRequest* request);
  virtual std::uint32_t GetPhase1SessionCount();
  virtual StatusCode VisitPhase1Sessions(C_EngineVisitor& visitor);
  virtual StatusCode XAUTHAttributeListEventFromUser(C_AttributeListEvent* event);
  virtual bool IsNameSetEmpty();
  virtual StatusCode AddName(const TConstString& name);
  virtual StatusCode LinkName(const TConstString& name, const TConstString& second);
  virtual bool HasName(const TConstString& name);
  virtual bool HasLinkedName(const TConstString& name);
  virtual void SetNATTraversalPort(std::uint16_t port);
  // For callers that already hold the session list's lock.
  virtual StatusCode StartPhase1Unlocked(TRefPointer<C_Phase1SessionBase>& rpSession, std::uint32_t mode,
                                         C_NegotiationRequest* request);
  virtual std::uint32_t GetPhase1KeepCount();

  StatusCode ReceivePacket(const ByteArray& datagram);
  StatusCode Send(const ByteArray& bytes, std::int32_t natTraversalVersion);
  StatusCode SendKeepAlive(const ByteArray& bytes);
  bool IsRemovable();

  std::uint32_t GetUID() const { return m_uid; }
  const IPAddress& GetAddress() const { return m_address; }
  std::uint16_t GetPort() const { return m_port; }
  C_NetworkInterface* GetNetworkInterface() const { return m_networkInterface; }
  C_ManagerPeer* GetManager() const { return m_apManager.Get(); }
  C_Phase1SessionList& Sessions() { return m_sessions; }

  // PeerInfo: 1 phase-1 lookups, 2 created, 3 deleted, 4 rejected, 5 duplicate initiations,
  // 6 invalid responder cookies, 7 responder cookies without a session, 8 responder sessions,
  // 9 found by the full pair, 10 responder cookies set up, 11 phase-1 starts, 12 received, 13 sent.
  AtomicCounters<13> m_statistics;

 private:
  std::uint32_t m_uid;
  IPAddress m_address;
  std::uint16_t m_port;
  C_NetworkInterface* m_networkInterface;
  TAutoPointer<C_IdentityIPv4> m_apIdentity;
  TAutoPointer<C_ManagerPeer> m_apManager;
  C_Phase1SessionList m_sessions;
  std::atomic<std::uint64_t> m_idleLimit{5000};
  std::uint64_t m_idleSince = 0;
  Mutex m_nameLock;
  std::vector<std::string> m_names;
  std::vector<std::string> m_linkedNames;
  std::atomic<std::uint16_t> m_natTraversalPort{4500};
};

class C_PeerList {
 public:
  C_PeerList(StatusCode& status, C_NetworkInterface* owner);
  ~C_PeerList();

  StatusCode FindOrCreatePeer(TRefPointer<C_Peer>& rpPeer, const IPAddress& address, std::uint16_t port);
  StatusCode GetNextPeer(TRefPointer<C_Peer>& rpPeer, C_Peer* current);
  StatusCode Visit(C_EngineVisitor& visitor);
  StatusCode ExpireAllSAs();
  std::uint32_t GetPeerCount();

 private:
  // Ordered by port, then by the address bytes.
  using Key = std::pair<std::uint16_t, std::array<std::uint8_t, 4>>;
  Mutex m_lock;
  C_NetworkInterface* m_owner;
  std::map<Key, TRefPointer<C_Peer>> m_peers;
};

// ---- network interfaces ----

class C_NetworkInterface : public RefCountedObject {
 public:
  C_NetworkInterface(StatusCode& status, C_Engine* engine, TAutoPointer<C_ManagerInterface>& apManager,
                     const IPAddress& address, std::uint16_t ikePort, std::uint16_t nattPort, std::uint16_t cesPort);
  ~C_NetworkInterface() override;

  virtual StatusCode NegotiatePhase1SA(const IPAddress& address, std::uint16_t port, std::uint32_t mode);
  virtual StatusCode GetNextPeer(TRefPointer<C_Peer>& rpPeer, C_Peer* current);
  virtual StatusCode GetAddress(IPAddress& address);
  virtual StatusCode GetIKEPort(std::uint16_t& port);
  virtual StatusCode ExpireAllSAs();
  virtual StatusCode ExpirePhase2SessionsForRescan();
  virtual StatusCode IsDisabled(bool& disabled);
  // The eight counters, 32 bytes in host order.
  virtual StatusCode GetStatistics(std::uint8_t (&out)[32]);
  virtual StatusCode Remove();
  virtual std::uint32_t GetPeerCount();
  virtual StatusCode NegotiatePhase1SA(C_NegotiationRequest* request, const IPAddress& address, std::uint16_t port,
                                       std::uint32_t mode);
  virtual StatusCode VisitPeers(C_EngineVisitor& visitor);
  virtual StatusCode XAUTHAttributeListEventFromUser(C_AttributeListEvent* event);

  StatusCode ReceiveFrom(const ByteArray& buffer, std::uint32_t& length, TRefPointer<C_Peer>& rpPeer,
                         std::uint16_t role);
  StatusCode SendTo(const ByteArray& bytes, const IPAddress& address, std::uint16_t port,
                    std::int32_t natTraversalVersion);
  // The failure rule for a socket failure that is not an ignored ICMP condition.
  StatusCode ApplySocketFailure(bool sending);
  void ClearSocketFailures() { m_failureCount.store(0); }

  bool IsDisabled() const { return m_disabled.load(); }
  bool IsStopping() const { return m_stopping.load(); }
  // Every wait and every send on the sockets holds a use of them (false: the interface is
  // stopping, and the sockets are not to be touched). Remove shuts the sockets down at once, which
  // wakes a wait on them, and closes them when no use is left, so no descriptor is closed while
  // another thread still waits or sends on it, and the address and ports are free again however
  // long references to the stopped interface live on.
  bool AcquireSockets();
  void ReleaseSockets();
  DatagramSocketImpl* GetSocket(int index) { return m_apSockets[index].Get(); }
  std::uint32_t GetUID() const { return m_uid; }
  C_Engine* GetEngine() const { return m_engine; }
  C_ManagerInterface* GetManager() const { return m_apManager.Get(); }
  const IPAddress& Address() const { return m_address; }

  // NetworkInterfaceInfo: 1 peer lookups, 2 created, 3 deleted, 4 rejected, 5 socket failures,
  // 6 negotiate requests, 7 received, 8 sent.
  AtomicCounters<8> m_statistics;

 private:
  std::uint32_t m_uid;
  C_Engine* m_engine;
  TAutoPointer<C_ManagerInterface> m_apManager;
  IPAddress m_address;
  std::uint16_t m_ikePort;
  C_PeerList m_peers;
  TAutoPointer<DatagramSocketImpl> m_apSockets[3];
  std::atomic<bool> m_disabled{false};
  std::atomic<std::uint32_t> m_failureCount{0};
  std::atomic<bool> m_stopping{false};
  // The uses of the sockets and their closing; a lock of its own, never held while calling out.
  void CloseSocketsLocked();
  std::mutex m_socketUseLock;
  std::condition_variable m_socketsUnused;
  std::uint32_t m_socketUses = 0;
  bool m_socketsClosed = false;
};

class C_NetworkInterfaceList {
 public:
  C_NetworkInterfaceList(StatusCode& status, C_Engine* engine);
  ~C_NetworkInterfaceList();

  StatusCode Add(C_NetworkInterface* networkInterface);
  StatusCode GetNextNetworkInterface(TRefPointer<C_NetworkInterface>& rpInterface, C_NetworkInterface* current);
  TRefPointer<C_NetworkInterface> FindByAddress(const IPAddress& address);
  StatusCode Visit(C_EngineVisitor& visitor);
  // One socket pass: waits up to 500 ms on the sockets of the enabled interfaces (at most 32)
  // and dispatches what arrived. -11 when there is no socket to wait on.
  StatusCode WaitForData(const ByteArray& buffer);
  StatusCode RemoveAllNetworkInterfaces();
  StatusCode WaitForCleanupOfNetworkInterfaces();
  bool IsEmpty();

 private:
  C_Engine* m_engine;
  Mutex m_listLock;
  Mutex m_walkLock;
  std::vector<TRefPointer<C_NetworkInterface>> m_interfaces;
};

// The steps of the listen loop, so that its limits can be driven without sockets.
class C_ListenSteps {
 public:
  virtual ~C_ListenSteps() = default;
  virtual bool KeepRunning() = 0;
  virtual StatusCode WaitForData(const ByteArray& buffer) = 0;
  virtual StatusCode DoTimedWork(std::uint64_t now) = 0;
  virtual std::uint64_t Now() = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
};
// The loop: -11 sleeps 500 ms uncounted, other failures count, timed work after more than
// 1000 ms; ends when stopped or at the 50th counted error. 0, or the buffer's allocation failure.
StatusCode RunListenLoop(C_ListenSteps& steps);

class C_Engine : public RefCountedObject {
 public:
  static StatusCode Create(TRefPointer<C_Engine>& rpEngine, ThreadPool* pool, C_EngineEventQueue* eventQueue,
                           C_SessionFactory* factory);
  ~C_Engine() override;

  virtual StatusCode GetNextNetworkInterface(TRefPointer<C_NetworkInterface>& rpInterface,
                                             C_NetworkInterface* current);
  // The eight counters, 32 bytes in host order.
  virtual StatusCode GetStatistics(std::uint8_t (&out)[32]);
  virtual StatusCode CreateNetworkInterface(TRefPointer<C_NetworkInterface>& rpInterface,
                                            TAutoPointer<C_ManagerInterface>& apManager, const IPAddress& address,
                                            std::uint16_t ikePort, std::uint16_t nattPort, std::uint16_t cesPort);
  // 1 when no interface is left afterwards, else 0.
  virtual StatusCode Shutdown();
  virtual StatusCode WaitForCleanupOfNetworkInterfaces();
  virtual StatusCode Submit(TAutoPointer<Runnable>& apRunnable);
  virtual StatusCode Visit(C_EngineVisitor& visitor);
  virtual StatusCode XAUTHAttributeListEventFromUser(C_AttributeListEvent* event);

  // Hands the datagram to a pool thread; a datagram the pool refuses (its queue full) is dropped
  // and counted.
  StatusCode SubmitDatagram(C_Peer* peer, const ByteArray& datagram);
  StatusCode DoTimedWork(std::uint64_t now);

  // Posts an IKE event into the service's event queue.
  StatusCode PostEvent(RefCountedObject* event);

  C_SessionFactory* GetSessionFactory() const { return m_factory; }
  C_NetworkInterfaceList& Interfaces() { return m_interfaces; }
  std::uint32_t GetDroppedDatagramCount() const { return m_droppedDatagrams.load(); }
  std::uint32_t GetThreadListSize();

  // ManagerInfo: 1 interface lookups, 2 created, 3 deleted, 4 unused, 5 datagrams received,
  // 6 interfaces disabled, 7 pool threads, 8 pool active.
  AtomicCounters<8> m_statistics;

 private:
  C_Engine(StatusCode& status, ThreadPool* pool, C_EngineEventQueue* eventQueue, C_SessionFactory* factory);
  StatusCode StartOnPool(TAutoPointer<Runnable>& apRunnable);

  TRefPointer<C_EngineEventQueue> m_rpEventQueue;
  C_NetworkInterfaceList m_interfaces;
  Mutex m_mutex;
  std::vector<TRefPointer<Thread>> m_threads;
  TRefPointer<ThreadPool> m_rpPool;
  C_SessionFactory* m_factory;
  std::atomic<std::uint32_t> m_droppedDatagrams{0};
};
