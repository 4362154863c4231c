// What the tests of the tunnel set-up run share: a clock that only moves when the run sleeps, a
// scripted IKE service (event queue on that clock, network interfaces, peers and the gateway's
// answers), a scripted packet engine behind the real engine control client (a control server of
// the test's own on 127.0.0.1), the prompts of kvvpn's build answered on the set-up's thread, and
// the connection "Office" written and activated by the policy manager in the service's own store.
// The phase-2 datagram goes to 127.0.0.1 at the port of a socket the test reads.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cellcore/cellcore.h"
#include "iphlpapi/iphlpapi.h"
#include "mlib/thread.h"
#include "policystore_fixture.h"
#include "q2control/client/control_client.h"
#include "q2control/client/engine_calls.h"
#include "q2control/client/os_port.h"
#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcnetworkinterface.h"
#include "q2ike/rpc/client/rpcpeer.h"
#include "q2ike/util/modeconfigattribute.h"
#include "q2ike/util/otherinfo.h"
#include "q2vpnclient/tunnel/tunnelrun.h"
#include "q2vpnclient/connmgr.h"

// The test's own sockets, after the platform's socket layer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "scripted_server.h"

namespace runtest {

using Bytes = std::vector<std::uint8_t>;
using q2test::Words;

// ---- the clock ----------------------------------------------------------------------------------

// Milliseconds since the test began; only the run's sleeps move it. Actions fall due on it.
struct Clock {
  // One clock serves the whole process, which is why each round has to call Reset before it
  // starts.
  static std::uint64_t& NowRef() {
    static std::uint64_t now = 0;
    return now;
  }
  // Recursive, so code that already holds the lock may still call Now or At.
  static std::recursive_mutex& Lock() {
    static std::recursive_mutex lock;
    return lock;
  }
  // A multimap keeps entries with equal times in the order they were added, so two actions set for
  // 500 run first come, first served.
  static std::multimap<std::uint64_t, std::function<void()>>& Actions() {
    static std::multimap<std::uint64_t, std::function<void()>> actions;
    return actions;
  }
  static std::vector<DWORD>& Sleeps() {
    static std::vector<DWORD> sleeps;
    return sleeps;
  }
  static std::uint64_t Now() {
    std::lock_guard hold(Lock());
    return NowRef();
  }
  // Runs every action due by now, in time order.
  static void RunDue() {
    // The earliest entry is looked up afresh on every turn, because an action may add another that
    // is already due; that one then runs in the same pass.
    for (;;) {
      std::function<void()> action;
      {
        // The action is moved out and erased under the lock but called without it. It can
        // therefore add actions or sleep, and a nested RunDue cannot run it a second time.
        std::lock_guard hold(Lock());
        auto it = Actions().begin();
        if (it == Actions().end() || it->first > NowRef()) return;
        action = std::move(it->second);
        Actions().erase(it);
      }
      action();
    }
  }
  // Time jumps by the whole wait before anything runs. A sleep of 250 at 1000 sets the clock to
  // 1250, and an action due at 1100 then sees 1250 as the present time, so delays it adds count
  // from there.
  static void Sleep(DWORD milliseconds) {
    {
      std::lock_guard hold(Lock());
      NowRef() += milliseconds;
      Sleeps().push_back(milliseconds);
    }
    RunDue();
  }
  // Only stores the action. Even one whose time has passed waits for the next Sleep or event read
  // to run it.
  static void At(std::uint64_t when, std::function<void()> action) {
    std::lock_guard hold(Lock());
    Actions().emplace(when, std::move(action));
  }
  // Dropping the pending actions matters as much as setting the time to zero, since they hold
  // plain pointers to the service or fixture that queued them.
  static void Reset() {
    std::lock_guard hold(Lock());
    NowRef() = 0;
    Actions().clear();
    Sleeps().clear();
  }
};

inline IPAddress Ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IPAddress(a, b, c, d); }
// Takes the four bytes in memory order, which for an address in network order is the order in
// which it is written.
inline std::string Dotted(const std::uint8_t* a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// ---- the packet engine ----------------------------------------------------------------------------

constexpr std::uint32_t kPhysicalHandle = 0x1110;
// The handles lie far enough apart that the sub-context handles made from them (handle + 1 to
// handle + 5) never meet another context's.
constexpr std::uint32_t kSecondPhysicalHandle = 0x1120;
constexpr std::uint32_t kVirtualHandle = 0x2220;
constexpr std::uint32_t kStateConnected = 7;

// The engine's contexts and route tables as its control server answers them. The physical
// contexts carry 127.0.0.1 and 127.0.0.2; the virtual adapter starts unclaimed and reaches
// "connected" `connectDelayMs` after its start (on the test clock); it shows the address it was
// configured with once connected and `addressDelayMs` after its start (the host's DHCP client
// has put the lease on the interface).
class ScriptedEngine {
 public:
  struct Context {
    std::uint32_t handle;
    Bytes address;
    std::uint32_t state;  // 0 physical, 1 unclaimed, 2 claimed, 7 connected
    // The tests write these counters directly, and the statistics call copies them into its reply.
    std::uint64_t statistics[4];
  };

  ScriptedEngine() : server_([this](const q2test::Request& r) { return Answer(r); }) {
    contexts_ = {{kPhysicalHandle, {127, 0, 0, 1}, 0, {}},
                 {kSecondPhysicalHandle, {127, 0, 0, 2}, 0, {}},
                 {kVirtualHandle, {0, 0, 0, 0}, 1, {}}};
  }

  std::uint16_t port() const { return server_.port(); }
  std::mutex& lock() { return lock_; }
  // Takes no lock: the caller must hold lock_, which is not recursive. An unknown handle gives
  // null.
  Context* Find(std::uint32_t handle) {
    for (Context& c : contexts_)
      if (c.handle == handle) return &c;
    return nullptr;
  }
  // The handle must be one of the three known ones. An address set on the virtual adapter is not
  // reported, because its answer is taken from the configuration it was sent.
  void SetAddress(std::uint32_t handle, const Bytes& address) {
    std::lock_guard hold(lock_);
    Find(handle)->address = address;
  }
  std::uint32_t VirtualState() {
    std::lock_guard hold(lock_);
    return Find(kVirtualHandle)->state;
  }
  // Returns a copy made under the lock. A handle with no routes yet gives an empty list, not an
  // error.
  std::vector<q2control::RouteTableEntry> Routes(std::uint32_t handle) {
    std::lock_guard hold(lock_);
    return routes_[handle];
  }
  std::size_t Count(std::uint32_t call) const { return server_.count(call); }

  // How many of the coming claim calls are refused; each refusal takes one off, so 2 makes the
  // third claim the first that can succeed.
  int claimFailures = 0;
  std::uint64_t connectDelayMs = 0;
  std::uint64_t addressDelayMs = 0;
  // Called with each call number before it is answered (the run's state is then sampled).
  std::function<void(std::uint32_t)> observer;

 private:
  // Entries travel as their raw memory, 16 bytes each, which is the size that the offsets and the
  // row capacity below count on.
  static Bytes Row(const q2control::RouteTableEntry& e) {
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&e);
    return Bytes(raw, raw + sizeof e);
  }
  // Copies the bytes out because the entry may start at an offset that is not aligned for its
  // type.
  static q2control::RouteTableEntry Entry(const Bytes& input, std::size_t at) {
    q2control::RouteTableEntry e{};
    std::memcpy(&e, input.data() + at, sizeof e);
    return e;
  }
  // Every byte has to match, so two routes to the same network that differ in another field are
  // different entries.
  static bool Same(const q2control::RouteTableEntry& a, const q2control::RouteTableEntry& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  std::optional<Bytes> Answer(const q2test::Request& r) {
    if (r.call == 0) return q2test::VersionReply();
    // Called before the lock is taken, so an observer may use methods such as VirtualState or
    // Routes without blocking on this thread's own lock.
    if (observer) observer(r.call);
    std::lock_guard hold(lock_);
    // The handle leads the input of the calls below; a shorter input counts as handle 0, which the
    // context walk reads as "start at the first".
    const std::uint32_t handle = r.input.size() >= 4 ? q2test::Word(r.input, 0) : 0;
    switch (r.call) {
      case 69: {  // the context after the previous one
        std::size_t next = 0;
        // Handle 0x1110 is found at index 0, so the answer is index 1, 0x1120. The last handle and
        // an unknown one both step past the end and get "not found", which ends the client's walk.
        if (handle != 0) {
          while (next < contexts_.size() && contexts_[next].handle != handle) ++next;
          ++next;
        }
        if (next >= contexts_.size()) return Words({q2control::Q2_NOT_FOUND});
        Bytes reply = Words({0, contexts_[next].handle}, 228);
        const Context& c = contexts_[next];
        // Physical contexts show their address at once. The virtual one waits for both the
        // connected state and the delay: started at 2000 with a delay of 500, it shows its address
        // from 2500. Since the state changes only when call 97 asks for it, walking the contexts
        // alone never brings the address up.
        const bool addressed = c.handle != kVirtualHandle ||
                               (c.state == kStateConnected && Clock::Now() >= startedAt_ + addressDelayMs);
        if (addressed) std::memcpy(reply.data() + 8, c.handle == kVirtualHandle ? configured_.data() : c.address.data(), 4);
        return reply;
      }
      case 64:  // sub-contexts: the flow control handle is the context's + 4
        return Words({0, handle + 1, handle + 2, handle + 3, handle + 4, handle + 5});
      case 97: {  // the virtual adapter state of the context whose flow handle it is
        // Undoes the + 4 of call 64: flow handle 0x2224 leads back to context 0x2220.
        Context* c = Find(handle - 4);
        if (c == nullptr) return Words({q2control::Q2_FAILURE});
        // No timer moves the adapter to connected; the change happens when the state is asked for
        // after the delay. It must have been claimed and then started, so a claim alone stays at
        // 2.
        if (c->state == 2 && started_ && Clock::Now() >= startedAt_ + connectDelayMs) c->state = kStateConnected;
        return Words({0, c->state});
      }
      case 72: {
        Context* v = Find(kVirtualHandle);
        // Scripted failures are used up first. After that, a claim succeeds only while the adapter
        // is unclaimed, so a second claim without a release is refused.
        if (claimFailures > 0 || v->state != 1) {
          if (claimFailures > 0) --claimFailures;
          return Words({q2control::Q2_NOT_FOUND});
        }
        v->state = 2;
        // Forgets a start from an earlier claim, which would otherwise let the new claim connect
        // before it was started itself.
        started_ = false;
        return Words({0, kVirtualHandle});
      }
      case 96:  // the virtual adapter's configuration: its address leads it
        // The address is taken only from a configuration meant for the virtual adapter's flow
        // handle and long enough to hold bytes 12 to 15. Other settings are answered with success
        // and change nothing here.
        if (handle == kVirtualHandle + 4 && r.input.size() >= 16 && q2test::Word(r.input, 4) == q2control::kModuleVirtualAdapter &&
            q2test::Word(r.input, 8) == q2control::kVirtualAdapterConfiguration)
          configured_.assign(r.input.begin() + 12, r.input.begin() + 16);
        return Words({0});
      case 112:
        return Words({0});
      case 113:
        started_ = true;
        // Both delays, to connected and to the address, count from this moment on the test clock.
        startedAt_ = Clock::Now();
        return Words({0});
      case 114:
        // Back to unclaimed, so a later run against the same engine can claim the adapter again.
        Find(kVirtualHandle)->state = 1;
        started_ = false;
        return Words({0});
      case 73: {  // statistics
        Context* c = Find(handle);
        Bytes reply = Words({0}, 1484);
        // An unknown handle still gets a successful reply, only without any counters copied into
        // it.
        if (c == nullptr) return reply;
        const std::size_t offsets[4] = {88, 112, 272, 328};
        // The offsets count from the end of the 4-byte status, so the first counter lies at byte
        // 92 of the reply.
        for (int i = 0; i < 4; ++i) std::memcpy(reply.data() + 4 + offsets[i], &c->statistics[i], 8);
        return reply;
      }
      case 128: {
        const std::vector<q2control::RouteTableEntry>& rows = routes_[handle];
        // The header takes 8 bytes, status and row count, and each row 16: room for 40 bytes holds
        // two rows. The count still names all the rows, so a caller with too little room can see
        // that some are absent.
        const std::uint32_t capacity = (r.max_output - 8) / 16;
        Bytes reply = Words({0, static_cast<std::uint32_t>(rows.size())});
        for (std::size_t i = 0; i < rows.size() && i < capacity; ++i) {
          const Bytes row = Row(rows[i]);
          reply.insert(reply.end(), row.begin(), row.end());
        }
        return reply;
      }
      case 130: {
        const q2control::RouteTableEntry e = Entry(r.input, 4);
        // An entry identical in every byte is refused, so adding the same route twice shows up as
        // a failure in the run.
        for (const auto& row : routes_[handle])
          if (Same(row, e)) return Words({q2control::Q2_FAILURE});
        routes_[handle].push_back(e);
        return Words({0});
      }
      case 131: {
        const q2control::RouteTableEntry e = Entry(r.input, 4);
        auto& rows = routes_[handle];
        auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& row) { return Same(row, e); });
        if (it == rows.end()) return Words({q2control::Q2_NOT_FOUND});
        rows.erase(it);
        return Words({0});
      }
      case 129: {
        // The old entry stands at offset 4 and the new one 16 bytes further on. The first match is
        // overwritten in place, which keeps the table's order.
        const q2control::RouteTableEntry before = Entry(r.input, 4);
        const q2control::RouteTableEntry after = Entry(r.input, 20);
        for (auto& row : routes_[handle]) {
          if (!Same(row, before)) continue;
          row = after;
          return Words({0});
        }
        return Words({q2control::Q2_NOT_FOUND});
      }
      default:
        return Words({q2control::Q2_FAILURE});
    }
  }

 public:
  std::vector<Context> contexts_;

 private:
  std::mutex lock_;
  std::map<std::uint32_t, std::vector<q2control::RouteTableEntry>> routes_;
  bool started_ = false;
  std::uint64_t startedAt_ = 0;
  Bytes configured_ = {0, 0, 0, 0};
  // Declared last so that it is destroyed first, before the lock, routes and contexts that its
  // answers use.
  q2test::ScriptedServer server_;
};

// ---- the IKE service ------------------------------------------------------------------------------

class ScriptedService;

// A network interface of the service: its peers are the gateway (uid 8) and a stranger (uid 7).
class ScriptedInterface : public C_RPCNetworkInterface {
 public:
  // The remote reference and the manager are empty, so a test depends on the overrides below for
  // its answers. The service is held by plain reference and must outlive the interface's calls.
  ScriptedInterface(ScriptedService& service, const IPAddress& address, std::uint32_t uid)
      : C_RPCNetworkInterface(C_RPCRemoteRef(), TRefPointer<C_RPCManager>(), address, 500, uid), service_(service) {}
  StatusCode NegotiatePhase1SA(const ByteArray& gateway, std::uint16_t port, std::uint32_t mode) override;
  StatusCode GetNextPeer(TRefPointer<C_RPCPeer>& rpResult, const C_RPCPeer* previous) override;
  StatusCode ExpireAllSessions() override {
    ++expired;
    return 0;
  }
  StatusCode ExpireAllPhase2Sessions() override {
    ++expiredPhase2;
    return 0;
  }
  // The call itself succeeds either way; a test sets the flag to make the interface count as gone
  // in mid-run.
  StatusCode IsRemoved(bool& isRemoved) override {
    isRemoved = removed;
    return 0;
  }
  bool removed = false;
  int expired = 0;
  int expiredPhase2 = 0;
  std::vector<std::pair<std::uint16_t, std::uint32_t>> negotiated;  // port, mode

 private:
  ScriptedService& service_;
};

class ScriptedManager : public C_RPCManager {
 public:
  ScriptedManager() : C_RPCManager(TRefPointer<C_RPCClient>()) {}
  StatusCode GetNextNetworkInterface(TRefPointer<C_RPCNetworkInterface>& rpResult,
                                     const C_RPCNetworkInterface* previous) override {
    // Cleared first, so a walk that ends with "not found" leaves the caller with no stale
    // interface.
    rpResult.Reset();
    std::size_t next = 0;
    // The previous interface is matched by pointer. One that is no longer in the list runs the
    // search off the end and finishes the walk.
    if (previous != nullptr) {
      while (next < interfaces.size() && interfaces[next].Get() != previous) ++next;
      ++next;
    }
    if (next >= interfaces.size()) return MERR_NOT_FOUND;
    rpResult = TRefPointer<C_RPCNetworkInterface>(interfaces[next].Get());
    return 0;
  }
  std::vector<TRefPointer<ScriptedInterface>> interfaces;
};

inline TRefPointer<C_ModeConfigAttribute> Variable(std::uint16_t type, const Bytes& value) {
  StatusCode status = MSUCCESS;
  return TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigVariableAttribute(
      status, type, ConstByteArray(value.data(), static_cast<std::uint32_t>(value.size()))));
}
inline Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline TRefPointer<C_AttributeListEvent> AttributeList(bool xauth, bool followUp = false) {
  const std::uint8_t zero[8] = {};
  // The constructor takes followUp before xauth, the reverse of this function's own order; both
  // are bool, so a swap would compile unnoticed.
  return TRefPointer<C_AttributeListEvent>(new C_AttributeListEvent(
      1, 0, IPAddress(127, 0, 0, 1), IPAddress(203, 0, 113, 10), 500, ConstByteArray(zero, 8), ConstByteArray(zero, 8),
      ConstByteArray(zero, 4), 1, followUp, xauth));
}
// An XAUTH request for a user name and a password (and a passcode when asked).
inline TRefPointer<C_AttributeListEvent> XAuthRequest(bool followUp = false, bool passcode = false) {
  TRefPointer<C_AttributeListEvent> event = AttributeList(true, followUp);
  event->Attributes().Append(TRefPointer<C_ModeConfigAttribute>(new C_ModeConfigBasicAttribute(13, 0)));
  // The values are empty because this is a request: 16521 asks for the user name, 16522 for the
  // password and 16523 for the passcode.
  event->Attributes().Append(Variable(16521, {}));
  event->Attributes().Append(Variable(16522, {}));
  if (passcode) event->Attributes().Append(Variable(16523, {}));
  return event;
}
// Mode-config results: the inner address and mask, a banner and Contivity split networks.
inline TRefPointer<C_AttributeListEvent> ModeConfigList(const Bytes& address, const std::string& banner,
                                                        const Bytes& split = {}) {
  TRefPointer<C_AttributeListEvent> event = AttributeList(false);
  event->Attributes().Append(Variable(1, address));
  event->Attributes().Append(Variable(2, {255, 255, 255, 0}));
  // An empty banner leaves the attribute out altogether, so the run sees a gateway that sent none;
  // split networks work the same way.
  if (!banner.empty()) event->Attributes().Append(Variable(28672, TextBytes(banner)));
  if (!split.empty()) event->Attributes().Append(Variable(16384, split));
  return event;
}
// The peer defaults to the gateway, uid 8; passing 7 makes the event come from the stranger. A
// type not named in the switch gives an XAUTH failure.
inline TRefPointer<C_IKEEvent> SessionEvent(std::uint32_t type, std::uint32_t interfaceUid, std::uint32_t peerUid = 8) {
  switch (type) {
    case IKE_EVENT_PHASE1_COMPLETE:
      return TRefPointer<C_IKEEvent>(new C_Phase1SessionCompleteEvent(1, 0, interfaceUid, peerUid, 3));
    case IKE_EVENT_PHASE2_COMPLETE:
      return TRefPointer<C_IKEEvent>(new C_Phase2SessionCompleteEvent(1, 0, interfaceUid, peerUid, 3, 4));
    case IKE_EVENT_XAUTH_COMPLETE:
      return TRefPointer<C_IKEEvent>(new C_XAuthCompleteEvent(1, 0, interfaceUid, peerUid, 3));
    default:
      return TRefPointer<C_IKEEvent>(new C_XAuthFailedEvent(1, 0, interfaceUid, peerUid, 3));
  }
}

// The service: its event queue on the test clock, the gateway's scripted answers, and the
// datagram socket the phase-2 trigger reaches.
class ScriptedService : public C_TunnelSystem {
 public:
  ScriptedService() {
    manager_ = new ScriptedManager;
    // Non-blocking, because ReadDatagrams reads until nothing is left and would otherwise hang on
    // an empty socket.
    datagram_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(datagram_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The socket was bound with port 0, so the system picked a free one; it is read back here for
    // the tests to aim the trigger at.
    socklen_t size = sizeof address;
    ::getsockname(datagram_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~ScriptedService() override { ::close(datagram_); }

  // ---- C_TunnelSystem ----
  StatusCode GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent) override {
    ++reads;
    // The order matters: the observer samples the state first, then due actions and waiting
    // datagrams add their events, so this same read can already return them.
    if (observer) observer();
    Clock::RunDue();
    ReadDatagrams();
    // Checked before the queue, so a failed read loses no event. Only the front time is looked at,
    // so the times must be in ascending order. With {1000, 3000} and a first read at 3000, two
    // reads in a row fail and the third gets the event.
    if (!readFailures.empty() && readFailures.front() <= Clock::Now()) {
      readFailures.erase(readFailures.begin());
      return -9;
    }
    if (queue_.empty()) return MERR_NOT_FOUND;
    rpEvent = queue_.front();
    queue_.pop_front();
    return 0;
  }
  StatusCode PostEvent(const TRefPointer<C_IKEEvent>& rpEvent) override {
    // Recorded before the callback runs and whatever postStatus says, so a refused event also
    // appears in the list.
    posted.push_back(rpEvent);
    if (onPost) onPost(rpEvent);
    return postStatus;
  }
  void GetManager(TRefPointer<C_RPCManager>& rpManager) override { rpManager = TRefPointer<C_RPCManager>(manager_.Get()); }
  void GetPolicyStore(TRefPointer<C_PolicyStoreBase>& rpPolicyStore) override { rpPolicyStore = store; }

  // ---- the script ----
  ScriptedInterface& AddInterface(const IPAddress& address, std::uint32_t uid) {
    // The manager's list keeps the interface alive, so the returned reference holds as long as the
    // service does. The uid is also the key for phase1DelayMs.
    TRefPointer<ScriptedInterface> rp(new ScriptedInterface(*this, address, uid));
    manager_->interfaces.push_back(rp);
    return *rp;
  }
  ScriptedManager& manager() { return *manager_; }
  void Queue(const TRefPointer<C_IKEEvent>& event) { queue_.push_back(event); }
  template <class Event>
  void Queue(const TRefPointer<Event>& event) {
    queue_.push_back(TRefPointer<C_IKEEvent>(event.Get()));
  }
  // Queues the event `delay` ms from now.
  template <class Event>
  void QueueIn(std::uint64_t delay, const TRefPointer<Event>& event) {
    // The action holds its own reference, so the event lives until it falls due even if the test
    // lets go of it.
    TRefPointer<C_IKEEvent> held(event.Get());
    Clock::At(Clock::Now() + delay, [this, held] { queue_.push_back(held); });
  }
  std::uint16_t datagramPort() const { return port_; }

  // Phase 1 completes `phase1DelayMs` after NegotiatePhase1SA on the interfaces listed (others
  // stay silent); `phase1Noise` events go first.
  std::map<std::uint32_t, std::uint64_t> phase1DelayMs;
  std::vector<TRefPointer<C_IKEEvent>> phase1Noise;
  // What follows phase 1 (XAUTH requests, mode config), each queued after phase 1 completes.
  std::function<void()> afterPhase1;
  // Each trigger datagram read queues phase 2 (unless cleared).
  bool answerPhase2 = true;
  std::vector<std::size_t> datagrams;  // the sizes read

  TRefPointer<C_PolicyStoreBase> store;
  std::vector<TRefPointer<C_IKEEvent>> posted;
  std::function<void(const TRefPointer<C_IKEEvent>&)> onPost;
  std::function<void()> observer;
  std::vector<std::uint64_t> readFailures;  // times at which one read fails
  StatusCode postStatus = 0;
  int reads = 0;

  void Phase1Asked(ScriptedInterface& interface) {
    auto it = phase1DelayMs.find(interface.GetUID());
    // No entry means no answer at all, which is how a test makes an interface time out.
    if (it == phase1DelayMs.end()) return;
    const std::uint32_t uid = interface.GetUID();
    // Asked at 200 with a delay of 1000, the answer arrives at 1200: the noise first, then the
    // completion, then whatever afterPhase1 queues, all in one action.
    Clock::At(Clock::Now() + it->second, [this, uid] {
      for (const auto& noise : phase1Noise) queue_.push_back(noise);
      queue_.push_back(SessionEvent(IKE_EVENT_PHASE1_COMPLETE, uid));
      if (afterPhase1) afterPhase1();
    });
  }

 private:
  void ReadDatagrams() {
    std::uint8_t buffer[256];
    for (;;) {
      // A datagram longer than the buffer is cut, so a recorded size is at most 256.
      const ssize_t n = ::recv(datagram_, buffer, sizeof buffer, 0);
      if (n < 0) return;
      datagrams.push_back(static_cast<std::size_t>(n));
      // Each datagram brings one completion, always for interface 1, whichever interface the run
      // chose.
      if (answerPhase2) queue_.push_back(SessionEvent(IKE_EVENT_PHASE2_COMPLETE, 1));
    }
  }

  TRefPointer<ScriptedManager> manager_;
  std::deque<TRefPointer<C_IKEEvent>> queue_;
  int datagram_ = -1;
  std::uint16_t port_ = 0;
};

// Defined down here because it needs the full ScriptedService. It only notes the request and
// returns success; the outcome comes later through the event queue.
inline StatusCode ScriptedInterface::NegotiatePhase1SA(const ByteArray& gateway, std::uint16_t port,
                                                       std::uint32_t mode) {
  EXPECT_EQ(gateway.Size(), 4u);
  negotiated.emplace_back(port, mode);
  service_.Phase1Asked(*this);
  return 0;
}

// The stranger, uid 7, comes first and the gateway, uid 8, second, so a run that simply takes the
// first peer picks the wrong one. Each call makes a new object, which is why the previous peer is
// known by its uid and not its pointer.
inline StatusCode ScriptedInterface::GetNextPeer(TRefPointer<C_RPCPeer>& rpResult, const C_RPCPeer* previous) {
  rpResult.Reset();
  TRefPointer<C_RPCNetworkInterface> self(this);
  if (previous == nullptr) {
    rpResult = new C_RPCPeer(C_RPCRemoteRef(), self, IPAddress(198, 51, 100, 9), 500, 7);
    return 0;
  }
  if (previous->GetUID() == 7) {
    rpResult = new C_RPCPeer(C_RPCRemoteRef(), self, IPAddress(203, 0, 113, 10), 500, 8);
    return 0;
  }
  return MERR_NOT_FOUND;
}

// ---- kvvpn's prompts --------------------------------------------------------------------------

class ScriptedPrompts : public C_TunnelPrompts {
 public:
  void ShowMainWindow() override { shown.push_back("show"); }
  void HideMainWindow() override { shown.push_back("hide"); }
  StatusCode RunXAuthDialog(C_XAuthGuiData& data, int& result, bool contivity) override {
    // Noted before the answer overwrites it, so a test can see which user name the dialog was
    // opened with.
    dialogUsers.emplace_back(data.m_sUserName.CStr());
    dialogContivity.push_back(contivity);
    // A failing dialog leaves both the result and the data as they came.
    if (dialogStatus != 0) return dialogStatus;
    if (!answer) return 0;  // result stays 2: cancelled
    data.m_sUserName.Assign(TStringRef("bob"));
    data.m_sPassword.Assign(TStringRef("bob pw"));
    // Decides whether the answer is marked for reuse when the gateway asks again.
    data.m_bAutoReauth = keepAnswers;
    if (softToken) {
      // The dialog's soft-token row: the passcode it computed for this answer.
      data.m_bUseSoftToken = true;
      data.m_nTokenTag = 3;
      data.m_sPasscode.Assign(TStringRef("11111111"));
    }
    result = 1;
    return 0;
  }
  // The result is left untouched; only the returned status carries the scripted outcome.
  StatusCode RunBannerDialog(C_ModeConfigGuiData& data, int& /*result*/) override {
    banners.emplace_back(data.Banner().CStr());
    return bannerStatus;
  }
  bool answer = true;
  bool keepAnswers = true;
  bool softToken = false;
  StatusCode dialogStatus = 0;
  StatusCode bannerStatus = 0;
  std::vector<std::string> shown;
  std::vector<std::string> dialogUsers;
  std::vector<bool> dialogContivity;
  std::vector<std::string> banners;
};

// The text values an exported XAUTH answer carries (attribute type -> text).
inline std::map<std::uint16_t, std::string> Answers(const TRefPointer<C_IKEEvent>& event) {
  std::map<std::uint16_t, std::string> values;
  // The type is checked before the cast below, so an empty pointer or another kind of event gives
  // an empty map.
  if (!event || event->GetType() != IKE_EVENT_XAUTH_ATTRIBUTE_LIST) return values;
  const auto& list = static_cast<const C_AttributeListEvent&>(*event);
  for (auto it = list.Attributes().Begin(); it; ++it) {
    const C_ModeConfigAttribute& attribute = **it;
    // Only variable attributes carry text, and the cast that follows is valid for them alone.
    if (attribute.AttributeKind() != MODE_CONFIG_ATTRIBUTE_VARIABLE) continue;
    TDynamicString text;
    static_cast<const C_ModeConfigVariableAttribute&>(attribute).GetValueAsString(text);
    // An empty value still gets its key, so a test can tell a blank answer from one that was not
    // sent. If a type occurs twice, the last one stays.
    values[attribute.AttributeType()] = text.Length() > 0 ? text.CStr() : "";
  }
  return values;
}

// ---- the fixture ----------------------------------------------------------------------------------

enum class Build { kKvvpn, kApi };

// A test normally calls Connection, adds interfaces, scripts the service and then calls RunSetup.
// Connection comes before the set-up is made because it fixes the virtual adapter choice that
// MakeSetup reads.
class TunnelRunTest : public clienttest::PolicyStoreTest {
 public:
  void SetUp() override {
    PolicyStoreTest::SetUp();
    if (HasFatalFailure()) return;
    // The hooks go in before Fresh builds anything, and the earlier ones are kept so that TearDown
    // can put them back.
    previousSleep_ = SetSleepFunction(&Clock::Sleep);
    previousClock_ = SetTunnelClock(&Clock::Now);
    iphlpapi::UseMemory();
    SetTunnelPrompts(&prompts_);
    ASSERT_EQ(q2control::Q2ControlLib_initialize("Q2Connect2IPSec", ""), 0u);
    // Set only once the library has started, because TearDown also runs after a failed SetUp and
    // must not end what never began.
    libStarted_ = true;
    Fresh();
  }
  void TearDown() override {
    Finish();
    if (libStarted_) q2control::Q2ControlLib_terminate();
    SetTunnelPrompts(nullptr);
    SetPhase2TriggerPort(kPhase2TriggerPort);
    SetSleepFunction(previousSleep_);
    SetTunnelClock(previousClock_);
    cellcore::Reset();
    iphlpapi::fake::Reset();
    PolicyStoreTest::TearDown();
  }
  // Takes things down from user to used: the set-up first, since it works with the service and the
  // client, then the client, and the engine it talks to last. Calling it again does nothing, so
  // both Fresh and TearDown can use it.
  void Finish() {
    setup_.reset();
    service_.Reset();
    if (client_ != nullptr) q2control::Q2ControlRPCClient_terminate(client_);
    client_ = nullptr;
    engine_.reset();
  }
  // A new round in the same store: new service, engine, clock, routes and Connection Manager;
  // the connection written again by the round; only the round's log lines count.
  void Fresh() {
    Finish();
    Clock::Reset();
    cellcore::Reset();
    cellcore::fake::ReadyVpnDevice(true);
    iphlpapi::fake::Reset();
    // The device's default route, at metric 100 beside the connected routes.
    iphlpapi::MIB_IPFORWARDROW row{};
    // Destination and mask stay zero from the initialisation, which is what makes this row the
    // default route.
    row.dwForwardNextHop = Word({127, 0, 0, 254});
    row.dwForwardIfIndex = 1;
    row.dwForwardType = iphlpapi::kRouteIndirect;
    row.dwForwardMetric1 = 100;
    ASSERT_EQ(iphlpapi::CreateIpForwardEntry(&row), iphlpapi::kNoError);
    // Taken after the default route is in, so a test can compare the table after a run with what
    // the device had before it.
    seededRoutes_ = ForwardTable();
    prompts_ = ScriptedPrompts{};
    // These buffers belong to the whole process; ending each at its first character keeps one
    // round's credentials out of the next.
    for (auto* text : {g_szXAuthUserName, g_szXAuthPassword, g_szApiXAuthUserName, g_szApiXAuthPassword}) text[0] = 0;
    {
      std::lock_guard hold(statesLock_);
      states_.clear();
    }
    StatusCode status = MSUCCESS;
    // The status is not checked, because in the first round there is no such connection to delete.
    manager_.DeleteConnection(status, TStringRef("Office"));
    // Made before the client, which needs the port that the engine's control server listens on.
    engine_ = std::make_unique<ScriptedEngine>();
    const std::uint8_t loopback[4] = {127, 0, 0, 1};
    const std::uint16_t port = engine_->port();
    ASSERT_EQ(q2control::Q2ControlRPCClient_initialize(&client_, q2control::kModeAddress, nullptr, nullptr, 14, 0, 1,
                                                       loopback, &port, 0),
              0u);
    service_ = new ScriptedService;
    service_->store = TRefPointer<C_PolicyStoreBase>(store_.Get());
    logMark_ = AppLog().size();
  }
  // A line of this round's application log.
  bool AppLogged(const std::string& message) const {
    const std::vector<std::string> lines = AppLog();
    // Starts at the mark set by Fresh, so a line logged in an earlier round cannot satisfy this
    // one.
    for (std::size_t i = logMark_; i < lines.size(); ++i)
      if (lines[i] == message) return true;
    return false;
  }
  bool AppLoggedStart(const std::string& start) const {
    const std::vector<std::string> lines = AppLog();
    for (std::size_t i = logMark_; i < lines.size(); ++i)
      if (lines[i].rfind(start, 0) == 0) return true;
    return false;
  }
  static void SetCredential(char16_t* field, const char16_t* text) {
    std::u16string value(text);
    // Cut to one character less than the buffer to leave room for the closing zero; the field must
    // hold kXAuthCredentialLength characters.
    value.resize(std::min<std::size_t>(value.size(), kXAuthCredentialLength - 1));
    std::copy(value.begin(), value.end(), field);
    field[value.size()] = 0;
  }

  // Keeps the bytes in the order given, so {127, 0, 0, 254} is already in network order on any
  // machine. The list must hold at least four.
  static DWORD Word(std::initializer_list<std::uint8_t> bytes) {
    DWORD w = 0;
    std::memcpy(&w, std::data(bytes), 4);
    return w;
  }
  static std::vector<std::string> ForwardTable() {
    DWORD size = 0;
    // The first call passes no buffer and only learns the size; the second reads the table into a
    // buffer with room to spare. If that fails, the list is empty.
    iphlpapi::GetIpForwardTable(nullptr, &size, TRUE);
    std::vector<std::uint8_t> buffer(size + 56);
    auto* table = reinterpret_cast<iphlpapi::MIB_IPFORWARDTABLE*>(buffer.data());
    size = static_cast<DWORD>(buffer.size());
    std::vector<std::string> rows;
    if (iphlpapi::GetIpForwardTable(table, &size, TRUE) != iphlpapi::kNoError) return rows;
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const auto& r = table->table[i];
      rows.push_back(Dotted(reinterpret_cast<const std::uint8_t*>(&r.dwForwardDest)) + "/" +
                     Dotted(reinterpret_cast<const std::uint8_t*>(&r.dwForwardMask)) + " via " +
                     Dotted(reinterpret_cast<const std::uint8_t*>(&r.dwForwardNextHop)));
    }
    return rows;
  }

  // The connection "Office" written and activated; the gateway 203.0.113.10, the tunnel network
  // 127.0.0.0/8 (so the trigger goes to 127.0.0.1), the IKE port the test's datagram socket's.
  void Connection(bool vnic, bool xauth, bool modeConfig, bool contivity, const char* user = "alice",
                  const char* password = "alice pw") {
    PolicyGuiData data(TStringRef(""));
    // Fills in a complete connection first; the settings below then replace only what the test
    // varies.
    clienttest::FillConnection(data);
    MStringList subnets;
    subnets.Add(TStringRef("127.0.0.0:255.0.0.0"));
    ASSERT_EQ(data.SetTunnelSubnets(subnets), MSUCCESS);
    data.SetVirtualAdapterEnabled(vnic);
    data.SetXAuthEnabled(xauth);
    data.SetModeConfigEnabled(modeConfig);
    data.SetNortelGW(contivity);
    data.SetXAuthUserName(TStringRef(user));
    data.SetXAuthPassword(TStringRef(password));
    StatusCode status = MSUCCESS;
    ASSERT_EQ(manager_.WriteToPolicyStore(status, data), MSUCCESS);
    ASSERT_EQ(manager_.ActivateConnection(status, TStringRef("Office")), MSUCCESS);
    // Done after the activation, so the test's port replaces any value that the activation left in
    // the store.
    SetPort(service_->datagramPort());
    SetPhase2TriggerPort(service_->datagramPort());
    vnic_ = vnic;
  }
  void SetPort(std::uint32_t port) {
    // Written as four bytes, highest first: port 40000 is 0x9C40 and becomes 0, 0, 156, 64.
    ReplaceGlobal("PeerIKEPort", {static_cast<std::uint8_t>(port >> 24), static_cast<std::uint8_t>(port >> 16),
                                  static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port)});
  }
  void ReplaceGlobal(const std::string& name, const Bytes& value) {
    const std::string full = std::string(kVPNClientObjectPrefix) + name;
    // The old object of that name is removed before the new one goes in; the result is not
    // checked, since there may be none yet.
    EraseNamedObject(*store_, NAMED_OBJECT_OTHER_INFO, TStringRef(full.c_str()));
    StatusCode s = MSUCCESS;
    TRefPointer<C_NamedObject> rp(new C_OtherInfo(
        s, TStringRef(full.c_str()), ConstByteArray(value.data(), static_cast<std::uint32_t>(value.size())), 0));
    ASSERT_EQ(s, MSUCCESS);
    ASSERT_EQ(StoreNamedObject(*store_, rp), MSUCCESS);
  }

  void MakeSetup(Build build) {
    TRefPointer<C_TunnelSystem> system(service_.Get());
    // Both branches are cast to the common base because the conditional expression needs a single
    // type.
    setup_.reset(build == Build::kKvvpn ? static_cast<Q2TunnelRun*>(new Q2KvvpnTunnelSetup(vnic_, client_, system))
                                        : static_cast<Q2TunnelRun*>(new Q2ApiTunnelSetup(vnic_, client_, system)));
    // Every state the run passes through, sampled at each read, engine call and sleep.
    Q2TunnelRun* run = setup_.get();
    auto sample = [this, run] {
      // Engine calls are answered on the control server's side while the run samples from its own
      // thread, so the list needs the lock.
      std::lock_guard hold(statesLock_);
      const int state = static_cast<int>(run->State());
      // Repeats in a row are dropped: samples 0, 0, 1, 1, 0 are kept as 0, 1, 0.
      if (states_.empty() || states_.back() != state) states_.push_back(state);
    };
    service_->observer = sample;
    engine_->observer = [sample](std::uint32_t) { sample(); };
    sampler_ = sample;
  }
  // The run on the test's thread, as the set-up thread runs it.
  StatusCode RunSetup(Build build) {
    // A set-up already made by MakeSetup is used as it is, and the build argument then has no
    // effect. This lets a test adjust the set-up before running it.
    if (!setup_) MakeSetup(build);
    const StatusCode status = setup_->Run();
    std::lock_guard hold(statesLock_);
    // The end state is added without the repeat check, so it may stand twice at the end of the
    // list.
    states_.push_back(static_cast<int>(setup_->State()));
    return status;
  }
  // Stops the run at that time on the clock.
  void StopAt(std::uint64_t when) {
    // The set-up is looked up when the time comes, so this may be called before it exists, but it
    // must exist by then.
    Clock::At(when, [this] { setup_->Stop(); });
  }
  // The gateway completes phase 1 on interface 1 at once.
  ScriptedInterface& OneInterface() {
    ScriptedInterface& i = service_->AddInterface(IPAddress(127, 0, 0, 1), 1);
    // The completion comes 1000 ms of test time after the run asks, so the run has to sleep or
    // poll through that second.
    service_->phase1DelayMs[1] = 1000;
    return i;
  }
  std::vector<int> States() {
    std::lock_guard hold(statesLock_);
    return states_;
  }
  bool Passed(std::initializer_list<int> wanted) {
    const std::vector<int> seen = States();
    std::size_t at = 0;
    // The wanted states must appear in this order, with others allowed between them: 0 1 3 5
    // passes {1, 5} but not {5, 1}, and {1, 1} needs state 1 to be seen twice.
    for (int state : seen)
      if (at < wanted.size() && state == std::data(wanted)[at]) ++at;
    return at == wanted.size();
  }
  // Gives a failure message the whole path, for example "0 1 3 ".
  std::string StatesText() {
    std::string text;
    for (int s : States()) text += std::to_string(s) + " ";
    return text;
  }

  std::unique_ptr<ScriptedEngine> engine_;
  q2control::Q2ControlRPCClientContext* client_ = nullptr;
  TRefPointer<ScriptedService> service_;
  std::unique_ptr<Q2TunnelRun> setup_;
  ScriptedPrompts prompts_;
  std::vector<std::string> seededRoutes_;
  bool vnic_ = true;
  bool libStarted_ = false;
  std::mutex statesLock_;
  std::vector<int> states_;
  std::function<void()> sampler_;
  std::size_t logMark_ = 0;
  SleepFunction previousSleep_ = nullptr;
  TunnelClock previousClock_ = nullptr;
};

}  // namespace runtest
