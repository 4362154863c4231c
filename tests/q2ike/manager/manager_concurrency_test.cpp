// The manager's locks against the negotiation engine's: stopping IKE on an interface while the
// engine admits a new peer or works on a phase-1 session (both forced to meet), and a stress of
// rescans and address changes while new peers send first messages and phase-1 sessions rekey.
// The engine calls the manager from inside its own locks, so the manager calls the engine without
// holding any of its own.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "q2ike/engine/loopback_engines.h"
#include "support/network_namespace.h"
#include "gateway_managers.h"
#include "managed_interface.h"

// After the platform layer's headers, whose socket names these would hide.
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace managertest;
using namespace policyfixture;
using namespace gatewaymanagers;

// What a hung interleaving is given before the test gives up on it: far beyond what either
// side needs on a loaded machine.
constexpr auto kHangBound = std::chrono::seconds(60);

pid_t ThreadId() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The thread sleeps in the kernel: here, waiting for a lock.
bool Sleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && (text[end + 2] == 'S' || text[end + 2] == 'D');
}

// A thread of the test whose id is known once it runs.
class Worker {
 public:
  explicit Worker(std::function<void()> body)
      : done_(std::async(std::launch::async, [this, body = std::move(body)] {
          tid_.store(ThreadId());
          body();
        })) {}
  // A future that never becomes ready would block its destructor: a hung worker ends the test
  // program (after the failure is printed), since its threads can never be joined.
  ~Worker() {
    if (done_.valid() && done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      std::fprintf(stderr, "a worker of the test never finished: the interleaving hung\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool Blocked() {
    const pid_t tid = tid_.load();
    return tid != 0 && Sleeping(tid);
  }
  bool Finished(std::chrono::seconds bound = kHangBound) { return done_.wait_for(bound) == std::future_status::ready; }
  // A hung worker holds the locks the rest of the test would need: the test program ends here.
  void ExpectFinished(const char* what, std::chrono::seconds bound = kHangBound) {
    if (Finished(bound)) return;
    ADD_FAILURE() << what << " hung";
    std::fprintf(stderr, "%s hung: the interleaving deadlocked\n", what);
    std::fflush(stderr);
    std::_Exit(1);
  }

 private:
  std::atomic<pid_t> tid_{0};
  std::future<void> done_;
};

// A point where a worker waits for the test's word.
class Gate {
 public:
  void Reach() {
    std::unique_lock<std::mutex> hold(lock_);
    reached_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return open_; });
  }
  bool Reached() {
    std::lock_guard<std::mutex> hold(lock_);
    return reached_;
  }
  void Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool reached_ = false;
  bool open_ = false;
};

// The engine counts from 1.
std::uint32_t EngineCounter(C_NetworkInterface& engineInterface, std::size_t index) {
  std::uint8_t bytes[32];
  engineInterface.GetStatistics(bytes);
  std::uint32_t value = 0;
  std::memcpy(&value, bytes + 4 * (index - 1), 4);
  return value;
}

constexpr std::size_t kPeerLookups = 1;
constexpr std::uint32_t kMainMode = 2;

class ManagerLockOrderTest : public ManagerObjectTest {
 protected:
  void SetUp() override {
    ManagerObjectTest::SetUp();
    if (HasFatalFailure()) return;
    // The IKE rule meets every loopback peer, so the engine's negotiations stay on the host.
    policy_.Put(Condition(kGatewayCondition, {"loopback-peers"}));
    policy_.Put(Subnet("loopback-peers", IPAddress(127, 0, 0, 0), IPAddress(255, 0, 0, 0), true));
  }
};

// The engine admits a new peer with its peer list locked and asks the manager's interface,
// while IKE stops on that interface. The stop is held at its log line, inside the interface's
// lock, until the admission waits for that lock with the peer list held.
TEST_F(ManagerLockOrderTest, StoppingIKEWhileTheEngineAdmitsANewPeerEnds) {
  Create();
  TRefPointer<C_NetworkInterface> engineInterface = local_->GetEngineNetworkInterface();
  ASSERT_TRUE(engineInterface);
  const std::uint32_t lookups = EngineCounter(*engineInterface, kPeerLookups);

  CriticalSection& logLines = GetGlobalLog()->LineLock();
  logLines.Lock();
  Worker stop([&] { local_->StopIKELocked(); });
  const bool stopping = q2test::Eventually([&] { return stop.Blocked(); }, 60000);
  Worker admission([&] { engineInterface->NegotiatePhase1SA(IPAddress(127, 0, 0, 9), 500, kMainMode); });
  const bool admitting =
      stopping && q2test::Eventually(
                      [&] { return EngineCounter(*engineInterface, kPeerLookups) != lookups && admission.Blocked(); },
                      60000);
  logLines.Unlock();
  ASSERT_TRUE(stopping && admitting);

  stop.ExpectFinished("the stop");
  admission.ExpectFinished("the admission");
  EXPECT_FALSE(local_->GetEngineNetworkInterface());
  bool disabled = false;
  engineInterface->IsDisabled(disabled);
  EXPECT_TRUE(disabled);
}

// A phase-1 session's work holds its lock and asks the interface for its endpoint and address,
// while IKE stops on the interface and expires that session.
TEST_F(ManagerLockOrderTest, StoppingIKEWhileAPhase1SessionAsksForItsEndpointEnds) {
  Create();
  TRefPointer<C_NetworkInterface> engineInterface = local_->GetEngineNetworkInterface();
  ASSERT_TRUE(engineInterface);
  ASSERT_EQ(engineInterface->NegotiatePhase1SA(IPAddress(127, 0, 0, 9), 500, kMainMode), 0);
  std::vector<TRefPointer<C_Phase1Session>> sessions;
  ASSERT_TRUE(q2test::Eventually([&] {
    sessions = enginetest::EveryPhase1Session(engineInterface.Get());
    return !sessions.empty();
  }));
  TRefPointer<C_Phase1Session> session = sessions[0];

  Gate asking;
  TRefPointer<C_IPProtocolEndpoint> endpoint;
  IPAddress address;
  Worker work([&] {
    SyncLock lock(session->Lock());
    asking.Reach();
    local_->GetEndpoint(endpoint);
    address = local_->GetAddress();
  });
  ASSERT_TRUE(q2test::Eventually([&] { return asking.Reached(); }, 60000));
  Worker stop([&] { local_->StopIKELocked(); });
  // The stop waits for the session's lock.
  const bool stopping = q2test::Eventually([&] { return stop.Blocked(); }, 60000);
  asking.Open();
  ASSERT_TRUE(stopping);

  work.ExpectFinished("the session's work");
  stop.ExpectFinished("the stop");
  EXPECT_TRUE(endpoint);
  EXPECT_EQ(address, IPAddress(127, 0, 0, 2));
  EXPECT_FALSE(local_->GetEngineNetworkInterface());
}

using gatewaymanagers::FirstMainModeMessage;

sockaddr_in Loopback(std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const std::uint8_t bytes[4] = {127, b, c, d};
  std::memcpy(&a.sin_addr, bytes, 4);
  a.sin_port = htons(port);
  return a;
}

// Sends one datagram from a source address of its own.
bool SendFrom(const sockaddr_in& source, const sockaddr_in& to, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  bool sent = ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
              ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                  static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return sent;
}

// The manager on 127.0.0.2 (moving to 127.0.0.4 and back) and a gateway of the negotiation
// engine's own on 127.0.0.3, both on port 500 in a network namespace of the test's own (the whole
// frame is made there, so every thread of it is in it); phase-1 sessions with the gateway rekey
// after two keys derived from them and expire after four.
class ManagerStressTest : public ManagerLockOrderTest {
 protected:
  void SetUp() override {}
  void TearDown() override {}
  void InNamespace(const std::function<void()>& body) {
    kvtest::InNetworkNamespace("kvmgrst", [&] {
      ManagerLockOrderTest::SetUp();
      if (!HasFatalFailure()) {
        StatusCode s = 0;
        MStringList groups, identities, proposals;
        AddNames(groups, {kGroup});
        AddNames(identities, {kIdentity});
        AddNames(proposals, {kIKEProposalAES});
        policy_.Put(Made(s, new C_IPProtocolEndpoint(s, TStringRef(kEndpoint), 500, 4500, 0, groups, identities, 0)));
        policy_.Put(OtherInfo(kOtherInfo, 100000));
        policy_.Put(Made(s, new C_IKEProposal(s, TStringRef(kIKEProposalAES), 28800, 0, 4, ISAKMP_ENCRYPTION_AES, 128,
                                              ISAKMP_HASH_SHA1, DH_GROUP_2, 1, 0, 16, 0)));
        policy_.Put(Made(s, new C_IKENegotiationAction5(s, TStringRef(kIKEAction), false, false, 300, 1000, 80, 0, 600,
                                                        3, 3000, proposals, 50, ISAKMP_EXCHANGE_MAIN, IDENTITY_FQDN, 0,
                                                        false, false, false, false, false, 0, 0)));
        body();
      }
      if (gateway_) gateway_->Remove();
      gateway_.Reset();
      ManagerLockOrderTest::TearDown();
    });
  }
  void Stress();
  void MoveTo(const char* address) {
    adapter_.address = Dotted(address);
    iphlpapi::fake::SetAdapters({adapter_});
    address_watch_pass();
  }
  TRefPointer<C_NetworkInterface> Running() {
    TRefPointer<C_ManagerQ2LocalNetworkInterface> local = manager_->GetInterface(0);
    return local ? local->GetEngineNetworkInterface() : TRefPointer<C_NetworkInterface>();
  }

  GatewayRecord record_;
  TRefPointer<C_NetworkInterface> gateway_;
};

TEST_F(ManagerStressTest, RescansAndAddressChangesDuringFirstMessagesAndRekeysEndClean) {
  InNamespace([&] { Stress(); });
}

void ManagerStressTest::Stress() {
  Create();
  TAutoPointer<C_ManagerInterface> apApproval(new GatewayApproval(&record_));
  ASSERT_EQ(engine_->CreateNetworkInterface(gateway_, apApproval, kLoopbackGateway, 500, 4500, 0), 0);
  const std::uint16_t gatewayPort = 500;
  std::atomic<int> rekeys{0};
  auto established = [&](C_NetworkInterface* engineInterface) {
    std::vector<TRefPointer<C_Phase1Session>> out;
    for (const TRefPointer<C_Phase1Session>& session : enginetest::EveryPhase1Session(engineInterface))
      if (session->IsComplete()) out.push_back(session);
    return out;
  };
  {
    TRefPointer<C_NetworkInterface> first = Running();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->NegotiatePhase1SA(kLoopbackGateway, gatewayPort, ISAKMP_EXCHANGE_MAIN), 0);
    ASSERT_TRUE(q2test::Eventually([&] { return !established(first.Get()).empty(); }, 60000)) << ServiceLog();
    // Two keys: the session rekeys as the stress begins.
    for (const TRefPointer<C_Phase1Session>& session : established(first.Get())) {
      session->DerivedPhase2Key();
      session->DerivedPhase2Key();
      rekeys.fetch_add(2);
    }
  }
  std::atomic<bool> stop{false};

  // Each rescan and each address change waits for the negotiations to have gone on since the
  // one before (a state, with a bound), so that they meet phase-1 work under way.
  std::atomic<int> attempts{0};
  auto paced = [&](int& seen) {
    q2test::Eventually([&] { return attempts.load() > seen || stop.load(); }, 10000);
    seen = attempts.load();
  };
  Worker rescans([&] {
    int seen = 0;
    for (int i = 0; i < 12; ++i) {
      paced(seen);
      manager_->RescanPolicy();
    }
  });
  Worker moves([&] {
    int seen = 0;
    for (int i = 0; i < 12; ++i) {
      paced(seen);
      MoveTo(i % 2 == 0 ? "127.0.0.4" : "127.0.0.2");
    }
  });
  // First messages from new peers to wherever IKE runs now.
  Worker newPeers([&] {
    std::uint64_t cookie = 0x4B56000000000000ull;
    for (int i = 0; !stop.load(); ++i) {
      TRefPointer<C_NetworkInterface> running = Running();
      if (!running) continue;
      IPAddress address;
      running->GetAddress(address);
      const std::uint8_t* a = address.Data();
      SendFrom(Loopback(1, static_cast<std::uint8_t>(i / 200 % 200), static_cast<std::uint8_t>(1 + i % 200), 0),
               Loopback(a[1], a[2], a[3], 500), FirstMainModeMessage(++cookie));
    }
  });
  // Phase 1 with the gateway where IKE runs now, and keys derived from what came up, which rekey
  // it (and expire it at the fourth).
  Worker negotiations([&] {
    while (!stop.load()) {
      TRefPointer<C_NetworkInterface> running = Running();
      if (!running) continue;
      running->NegotiatePhase1SA(kLoopbackGateway, gatewayPort, ISAKMP_EXCHANGE_MAIN);
      attempts.fetch_add(1);
      q2test::Eventually([&] { return !established(running.Get()).empty() || stop.load(); }, 2000);
      for (const TRefPointer<C_Phase1Session>& session : established(running.Get())) {
        session->DerivedPhase2Key();
        session->DerivedPhase2Key();
        rekeys.fetch_add(2);
      }
    }
  });
  // Far beyond what the stress takes under ThreadSanitizer on a loaded machine, within the test's
  // own time limit.
  const std::chrono::seconds bound(240);
  rescans.ExpectFinished("the rescans", bound);
  moves.ExpectFinished("the address changes", bound);
  stop.store(true);
  newPeers.ExpectFinished("the first messages", bound);
  negotiations.ExpectFinished("the phase-1 negotiations", bound);

  // Back on the first address: after a rescan, IKE runs there again (once the old interfaces'
  // sockets are gone) and negotiates.
  MoveTo("127.0.0.2");
  ASSERT_TRUE(q2test::Eventually([&] {
    IPAddress a;
    interface_->GetAddress(a);
    return a == IPAddress(127, 0, 0, 2);
  }, 60000));
  ASSERT_TRUE(q2test::Eventually([&] { return manager_->RescanPolicy() >= 0 && Running(); }, 60000));
  ASSERT_EQ(manager_->GetInterfaceCount(), 1u);
  TRefPointer<C_NetworkInterface> running = Running();
  ASSERT_TRUE(running);
  IPAddress address;
  running->GetAddress(address);
  EXPECT_EQ(address, IPAddress(127, 0, 0, 2));
  ASSERT_EQ(running->NegotiatePhase1SA(kLoopbackGateway, gatewayPort, ISAKMP_EXCHANGE_MAIN), 0);
  EXPECT_TRUE(q2test::Eventually([&] { return !established(running.Get()).empty(); }, 60000))
      << "a phase 1 after the stress";
  EXPECT_GT(rekeys.load(), 0) << "keys were derived from established phase-1 sessions";
  std::printf("stress: %d keys derived from established phase-1 sessions\n", rekeys.load());
}

}  // namespace
