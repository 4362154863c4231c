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
#include "managed_interface.h"

// After the platform layer's headers, whose socket names these would hide.
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using namespace managertest;
using namespace policyfixture;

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
  void ExpectFinished(const char* what) {
    if (Finished()) return;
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

}  // namespace
