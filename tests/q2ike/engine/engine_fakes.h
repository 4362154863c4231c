// The engine's tests stand in for the IKE manager (every policy answer, with its defaults), the
// service's event queue and the sessions of the exchanges.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "q2ike/engine/engine.h"

namespace enginetest {

// Lets an engine run against scripted policy answers and sessions that a test can inspect.
// Approval goes down a chain: an interface manager makes a peer manager, which makes a phase-1
// manager, which makes a phase-2 one. One ManagerLog, passed along as a plain pointer, carries the
// refusal switches and counters to the first two levels. Separately, the factory makes FakePhase1
// sessions and keeps a reference to each, so that a test can read what reached them. The log and
// the gate flag are not owned here and must outlive whatever points to them.
struct ManagerLog {
  std::atomic<int> peersAllowed{0};
  std::atomic<int> interfaceStopped{0};
  std::atomic<bool> refusePeers{false};
  std::atomic<bool> refusePhase1{false};
};

class TestPhase1Manager : public C_ManagerPhase1Session {
 public:
  StatusCode AllowCreationOfNewPhase2Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase2Session>& apSession) override {
    // The base class is used as it is, so its own defaults answer for the phase-2 session.
    apSession = new C_ManagerPhase2Session();
    return MSUCCESS;
  }
};

class TestPeerManager : public C_ManagerPeer {
 public:
  explicit TestPeerManager(ManagerLog* log) : m_log(log) {}
  void SetPeer(C_Peer* peer) override { m_peer = peer; }
  StatusCode AllowCreationOfNewPhase1Session(C_NegotiationRequest*,
                                             TAutoPointer<C_ManagerPhase1Session>& apSession) override {
    // Refusing comes before apSession is assigned, so the caller's pointer stays as it was and the
    // engine's lookup hands this status on.
    if (m_log->refusePhase1.load()) return MERR_FAILED;
    apSession = new TestPhase1Manager();
    return MSUCCESS;
  }
  std::uint32_t GetPhase1KeepCount() override { return 3; }
  // A plain pointer, because a counted reference held here would keep an idle peer from being
  // removed.
  C_Peer* m_peer = nullptr;

 private:
  ManagerLog* m_log;
};

class TestInterfaceManager : public C_ManagerInterface {
 public:
  explicit TestInterfaceManager(ManagerLog* log) : m_log(log) {}
  void SetNetworkInterface(C_NetworkInterface* networkInterface) override { m_interface = networkInterface; }
  StatusCode AllowCreationOfNewPeer(const IPAddress&, std::uint16_t, TAutoPointer<C_ManagerPeer>& apPeer) override {
    // The manager's peer limit answers -4.
    if (m_log->refusePeers.load()) return MERR_TOO_LARGE;
    // Counts approvals, not questions: while refusePeers is set this line is not reached.
    ++m_log->peersAllowed;
    apPeer = new TestPeerManager(m_log);
    return MSUCCESS;
  }
  // As the manager does: the stopped notice removes the interface.
  StatusCode InterfaceStopped() override {
    // Remove sends the stopped notice again, so this method is re-entered and one disabled
    // interface counts 2. No lock may be held across the call.
    ++m_log->interfaceStopped;
    // There is no null check: SetNetworkInterface must have run before the first stopped notice.
    return m_interface->Remove();
  }
  StatusCode Rebuild() override { return MSUCCESS; }
  C_NetworkInterface* m_interface = nullptr;

 private:
  ManagerLog* m_log;
};

// An interface manager that gives each new peer a PeerManager, made from the context where
// there is one, and, as the manager does, removes the interface on its stopped notice.
template <class PeerManager, class Context = void>
class PeerInterfaceManager : public C_ManagerInterface {
 public:
  explicit PeerInterfaceManager(Context* context = nullptr) : m_context(context) {}
  void SetNetworkInterface(C_NetworkInterface* networkInterface) override { m_interface = networkInterface; }
  StatusCode AllowCreationOfNewPeer(const IPAddress&, std::uint16_t, TAutoPointer<C_ManagerPeer>& apPeer) override {
    // The branch not taken is discarded at compile time, so PeerManager needs just one of the two
    // constructors. A plain if would demand both.
    if constexpr (std::is_void_v<Context>) {
      apPeer = new PeerManager();
    } else {
      apPeer = new PeerManager(m_context);
    }
    return MSUCCESS;
  }
  StatusCode InterfaceStopped() override { return m_interface->Remove(); }
  StatusCode Rebuild() override { return MSUCCESS; }

 private:
  Context* m_context;
  C_NetworkInterface* m_interface = nullptr;
};

class TestEventQueue : public C_EngineEventQueue {
 public:
  // Events are never taken out, so Count gives the total pushed since the queue was made. The lock
  // lets a test count while another thread pushes.
  StatusCode Push(RefCountedObject* event) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.emplace_back(event);
    return MSUCCESS;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events.size();
  }

 private:
  std::mutex m_mutex;
  std::vector<TRefPointer<RefCountedObject>> m_events;
};

class TestRequest : public C_NegotiationRequest {
 public:
  explicit TestRequest(std::string reason) : m_reason(std::move(reason)) {}
  // The engine compares this text with a session's GetReasonText to decide on sharing: a "to-lab"
  // request does not join an established "to-office" session.
  StatusCode GetPhase1ReasonText(TDynamicString& reason) override {
    return reason.Assign(m_reason.data(), static_cast<std::uint32_t>(m_reason.size()));
  }
  StatusCode GetPhase2ReasonText(TDynamicString& reason) override { return GetPhase1ReasonText(reason); }

 private:
  std::string m_reason;
};

// A phase-1 session whose state the test sets.
class FakePhase1 : public C_Phase1SessionBase {
 public:
  FakePhase1(std::uint32_t uid, const Cookie& initiator, const std::string& reason) : m_uid(uid), m_initiator(initiator) {
    m_reason.Assign(reason.data(), static_cast<std::uint32_t>(reason.size()));
  }
  std::uint32_t GetUID() const override { return m_uid; }
  Cookie GetInitiatorCookie() const override { return m_initiator; }
  Cookie GetResponderCookie() const override { return m_responder; }
  // An all-zero m_responder means the cookie is not known yet, so the first one offered is stored;
  // after that only the same one passes. With 5 known, 6 is refused and 5 accepted.
  bool AcceptResponderCookie(const Cookie& responder) override {
    if (m_responder == Cookie{}) {
      m_responder = responder;
      return true;
    }
    return m_responder == responder;
  }
  bool IsComplete() const override { return complete; }
  const TConstString& GetReasonText() const override { return m_reason; }
  // The time is ignored: only the dead flag, set by the test or by Expire, makes the session look
  // finished.
  bool HasMadeNoProgress(std::uint64_t) override { return dead; }
  // Shares its flag with IsComplete, so setting complete is also what lets a later request with
  // the same reason share this session.
  bool IsEstablished() override { return complete; }
  bool HasPhase2Sessions() override { return false; }
  StatusCode NegotiatePhase2SA(C_NegotiationRequest*) override {
    // Counted whatever phase2Result says, so refused requests show up too.
    ++phase2Requests;
    return phase2Result;
  }
  StatusCode Expire() override {
    ++expired;
    // Marks the session for removal on a later visit. A test that wants to go on using it after
    // expiry must set dead back to false.
    dead = true;
    return MSUCCESS;
  }
  StatusCode ExpirePhase2Sessions() override {
    ++phase2Expired;
    return MSUCCESS;
  }
  StatusCode VisitPhase2Sessions(C_EngineVisitor&) override { return MSUCCESS; }
  StatusCode DoTimedWork(std::uint64_t, C_EngineVisitor&) override {
    ++timedWork;
    return MSUCCESS;
  }
  // The wait comes before the lock, so Packets() still answers while a pool thread is held here. A
  // null gate means no wait; a gate that never opens holds the thread for good. The bytes are
  // copied, so the record does not depend on the caller's buffer.
  StatusCode ProcessPacket(const ByteArray& datagram) override {
    while (gate != nullptr && !gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard<std::mutex> lock(m_mutex);
    packets.emplace_back(datagram.Data(), datagram.Data() + datagram.Size());
    return MSUCCESS;
  }
  StatusCode XAUTHAttributeListEventFromUser(C_AttributeListEvent*) override { return MSUCCESS; }

  // Replaces any cookie already known, unlike AcceptResponderCookie, so a test can set up a
  // session filed under {I,0} that already knows R.
  void SetResponderCookie(const Cookie& responder) { m_responder = responder; }
  std::vector<std::vector<std::uint8_t>> Packets() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return packets;
  }

  bool complete = false;
  std::atomic<bool> dead{false};
  // While set and false, processing waits (a busy pool thread).
  std::atomic<bool>* gate = nullptr;
  StatusCode phase2Result = MSUCCESS;
  int phase2Requests = 0;
  int expired = 0;
  int phase2Expired = 0;
  std::atomic<int> timedWork{0};

 private:
  std::uint32_t m_uid;
  Cookie m_initiator;
  Cookie m_responder{};
  TDynamicString m_reason;
  std::mutex m_mutex;
  std::vector<std::vector<std::uint8_t>> packets;
};

// Makes fake sessions and keeps them for the test to inspect.
class FakeFactory : public C_SessionFactory {
 public:
  StatusCode CreateResponderPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, C_Peer*,
                                   TAutoPointer<C_ManagerPhase1Session>&, const Cookie& initiator) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    TRefPointer<FakePhase1> session = new FakePhase1(++m_uid, initiator, "");
    // The pointer is taken when the session is made, so set the factory's gate before the first
    // datagram. Sessions sharing a gate are all released by one store.
    session->gate = gate;
    responders.push_back(session);
    rpSession = session.Get();
    return MSUCCESS;
  }
  StatusCode CreateInitiatorPhase1(TRefPointer<C_Phase1SessionBase>& rpSession, C_Peer*,
                                   TAutoPointer<C_ManagerPhase1Session>&, const TConstString& reason, std::uint32_t,
                                   C_NegotiationRequest*) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    Cookie initiator{};
    initiator[0] = 0xA0;
    // The fixed first byte keeps the cookie from being zero, which the lookup rejects, and the
    // last byte tells sessions apart: uid 3 gives A0 00 00 00 00 00 00 03. Only the low eight bits
    // are used, so uid 257 repeats the cookie of uid 1. The increment here also sets the uid
    // passed to the session below.
    initiator[7] = static_cast<std::uint8_t>(++m_uid);
    TRefPointer<FakePhase1> session =
        new FakePhase1(m_uid, initiator, std::string(reason.GetBuffer(), reason.Length()));
    initiators.push_back(session);
    rpSession = session.Get();
    return MSUCCESS;
  }
  StatusCode CreateResponderPhase2(TRefPointer<C_Phase2Session>&, C_Phase1SessionBase*,
                                   TAutoPointer<C_ManagerPhase2Session>&, const MessageID&) override {
    return MERR_UNSUPPORTED;
  }
  StatusCode CreateInitiatorPhase2(TRefPointer<C_Phase2Session>& rpSession, C_Phase1SessionBase* owner,
                                   TAutoPointer<C_ManagerPhase2Session>& apManager,
                                   C_NegotiationRequest* request) override {
    // Calling an empty std::function would throw, hence the test first. The factory's lock is not
    // taken, so the hook may itself call Forget or Responders.
    return initiatorPhase2 ? initiatorPhase2(rpSession, owner, apManager, request) : StatusCode(MERR_UNSUPPORTED);
  }
  // Makes the initiator phase-2 sessions when a test sets it.
  std::function<StatusCode(TRefPointer<C_Phase2Session>&, C_Phase1SessionBase*, TAutoPointer<C_ManagerPhase2Session>&,
                           C_NegotiationRequest*)>
      initiatorPhase2;
  // Drops the factory's own references, so that finished sessions can be deleted.
  void Forget() {
    std::lock_guard<std::mutex> lock(m_mutex);
    responders.clear();
    initiators.clear();
  }
  // Returns a copy made under the lock, for use while engine threads may be adding sessions. Its
  // references keep the sessions alive even after Forget, so drop it before expecting them to be
  // deleted.
  std::vector<TRefPointer<FakePhase1>> Responders() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return responders;
  }

  std::vector<TRefPointer<FakePhase1>> responders;
  std::vector<TRefPointer<FakePhase1>> initiators;
  std::atomic<bool>* gate = nullptr;  // handed to the responder sessions

 private:
  std::mutex m_mutex;
  // One sequence serves both roles, starting at 1, so no two sessions of a factory share a uid.
  std::uint32_t m_uid = 0;
};

// A minimal ISAKMP message: the header with the cookies, version 1.0 and its length.
inline std::vector<std::uint8_t> IsakmpMessage(std::uint8_t initiatorByte, std::uint8_t responderByte,
                                               std::uint32_t size = 28) {
  // The size must be at least 28, as the header bytes up to index 27 are written unchecked;
  // anything beyond stays zero.
  std::vector<std::uint8_t> m(size, 0);
  m[0] = initiatorByte;
  // Zero here leaves the whole responder cookie zero, which marks the first message of an
  // exchange.
  m[8] = responderByte;
  // Major version in the high four bits, minor in the low four.
  m[17] = 0x10;
  m[18] = 2;
  // The length goes out in network byte order: 28 becomes 00 00 00 1C.
  m[24] = static_cast<std::uint8_t>(size >> 24);
  m[25] = static_cast<std::uint8_t>(size >> 16);
  m[26] = static_cast<std::uint8_t>(size >> 8);
  m[27] = static_cast<std::uint8_t>(size);
  return m;
}

}  // namespace enginetest
