// The control core without an IKE service: connects and disconnects refused for want of a
// logged-on policy manager or while a set-up runs, the XAUTH answers each connect leaves, the
// owner and mode checks of the files beside the host program, the status poll's hold of the
// tunnel's lock, and the statistics exports against a scripted engine (the library started and
// ended for real, in a network namespace of the test's own, root only).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvvpnctl/controlcore.h"
#include "kvvpnctl/librarystate.h"
#include "kvvpnctl/statusthread.h"
#include "coredll/registry.h"
#include "mlib/thread.h"
#include "q2control/client/engine_calls.h"
#include "q2control/client/scripted_server.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"
#include "support/eventually.h"
#include "support/network_namespace.h"
#include "support/temporary_device_root.h"

namespace {

namespace fs = std::filesystem;

std::atomic<int> g_reported{-1};
std::atomic<int> g_reports{0};
void Record(int state) {
  g_reported.store(state);
  g_reports.fetch_add(1);
}

using kvtest::Eventually;

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reported.store(-1);
    g_reports.store(0);
    g_connectionCallback.store(&Record);
    g_libraryState.store(KV_LIB_CONNECT_PENDING);
    g_connectionState.store(KV_CONN_REQUESTED);
  }
  void TearDown() override {
    StatusCode status = 0;
    StopTunnel(status);
    SetTunnelSetupFactory(nullptr);
    delete g_pPolicyManager;
    g_pPolicyManager = nullptr;
    g_connectionCallback.store(nullptr);
  }
};

// A manager that never logged on (a log-on that timed out leaves one) counts as none: the connect
// fails with -3 and reports the failure; a disconnect fails with -2.
TEST_F(CoreTest, PolicyManagerThatNeverLoggedOnIsNone) {
  g_pPolicyManager = new PolicyManager;
  EXPECT_EQ(ConnectToTunnelXAUTH(u"Lab", u"alice", u"alice's secret"), -3);
  EXPECT_EQ(std::u16string(g_szApiXAuthUserName), u"alice");
  EXPECT_EQ(std::u16string(g_szApiXAuthPassword), u"alice's secret");
  EXPECT_EQ(g_connectionState.load(), KV_CONN_FAILED);
  EXPECT_EQ(g_libraryState.load(), KV_LIB_TUNNEL_DOWN);
  EXPECT_TRUE(Eventually([] { return g_reported.load() == KV_CONN_FAILED; }));
  // A plain connect answers XAUTH from the stored connection: the buffers are emptied.
  EXPECT_EQ(ConnectToTunnel(u"Lab"), -3);
  EXPECT_EQ(g_szApiXAuthUserName[0], 0);
  EXPECT_EQ(g_szApiXAuthPassword[0], 0);
  EXPECT_EQ(DisconnectTunnel(), -2);
  delete g_pPolicyManager;
  g_pPolicyManager = nullptr;
  EXPECT_EQ(ConnectToTunnel(u"Lab"), -3);
  EXPECT_EQ(DisconnectTunnel(), -2);
  // Each failed connect was reported once (on threads of their own, so the last ones may come now).
  EXPECT_TRUE(Eventually([] { return g_reports.load() == 3; }));
}

class HeldSetup : public Q2TunnelSetup {
 public:
  using Q2TunnelSetup::Q2TunnelSetup;
  StatusCode Run() override {
    while (Running()) ThreadSleep(2);
    return 0;
  }
};

Q2TunnelSetup* MakeHeldSetup(bool vnic, q2control::Q2ControlRPCClientContext* client,
                             const TRefPointer<C_TunnelSystem>& rpSystem) {
  return new HeldSetup(vnic, client, rpSystem);
}

// While a set-up runs (still in its first state), a connect is refused with -1: no state changes,
// nobody is told, and the XAUTH answers the running set-up reads stay as they were.
TEST_F(CoreTest, ConnectWhileASetUpRunsIsRefused) {
  SetTunnelSetupFactory(&MakeHeldSetup);
  g_szApiXAuthUserName[0] = u'b';
  g_szApiXAuthUserName[1] = 0;
  StatusCode status = -1;
  StartTunnel(status, false, TRefPointer<C_TunnelSystem>());
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(IsTunnelSetupRunning());
  EXPECT_EQ(ConnectToTunnelXAUTH(u"Lab", u"alice", u"pw"), -1);
  EXPECT_EQ(g_connectionState.load(), KV_CONN_REQUESTED);
  EXPECT_EQ(g_libraryState.load(), KV_LIB_CONNECT_PENDING);
  EXPECT_EQ(std::u16string(g_szApiXAuthUserName), u"b");
  // Once it has ended, a connect takes it down and goes on (here to the missing manager).
  g_pTunnelSetup->Stop();
  ASSERT_TRUE(Eventually([] { return !IsTunnelSetupRunning(); }));
  EXPECT_EQ(GetTunnelState(), TUNNEL_CONNECTING);
  EXPECT_EQ(ConnectToTunnel(u"Lab"), -3);
  EXPECT_EQ(GetTunnelState(), TUNNEL_FAILED) << "the ended set-up was stopped";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_reports.load(), 1);
}

std::atomic<int> g_polls{0};
TunnelObservation ScriptedPolls() {
  // Still requested, phase 1, connected, then gone.
  static const std::uint32_t states[] = {TUNNEL_CONNECTING, TUNNEL_IKE_PHASE1, TUNNEL_CONNECTED, TUNNEL_FAILED};
  const int poll = g_polls.fetch_add(1);
  return {states[poll < 3 ? poll : 3], true};
}

// The status thread's polls on its own thread: each change reported once on a callback thread
// and the library state moved on, then five more polls after the drop and polling stops.
TEST(StatusThread, FollowsAConnectUntilTheEndCountRunsOut) {
  g_reports.store(0);
  g_polls.store(0);
  g_connectionCallback.store(&Record);
  SetTunnelObserver(&ScriptedPolls);
  SetStatusPollMilliseconds(5);
  g_libraryState.store(KV_LIB_CONNECT_PENDING);
  g_connectionState.store(KV_CONN_REQUESTED);
  RenewStatusCountdowns();
  ASSERT_EQ(InitStatusThread(), 0);
  StartStatusPolling();
  EXPECT_TRUE(Eventually([] { return g_libraryState.load() == KV_LIB_TUNNEL_DOWN; }));
  int polls = -1;
  EXPECT_TRUE(Eventually([&] {
    const int now = g_polls.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const bool still = now == g_polls.load();
    polls = now;
    return still;
  }));
  EXPECT_EQ(polls, 9);
  EXPECT_TRUE(Eventually([] { return g_reports.load() == 3; }));  // phase 1, connected, failed
  EXPECT_EQ(g_connectionState.load(), KV_CONN_FAILED);
  UninitStatusThread();
  g_connectionCallback.store(nullptr);
  SetTunnelObserver(nullptr);
  SetStatusPollMilliseconds(kStatusPollMilliseconds);
}

// A poll reads the tunnel and moves the states on under the tunnel's lock: a connect or a
// disconnect that starts while the poll reads the tunnel cannot take the lock before the poll ends.
std::atomic<int> g_observations{0};
std::atomic<bool> g_lockFreeDuringObservation{false};
TunnelObservation ObserveWhetherALockCouldBeTaken() {
  g_observations.fetch_add(1);
  bool heldByThePoll = false;
  std::thread request([&] { heldByThePoll = TunnelLock::HeldByAnotherThread(); });
  request.join();
  if (!heldByThePoll) g_lockFreeDuringObservation.store(true);
  return {TUNNEL_CONNECTED, true};
}

TEST(StatusThread, PollReadsTheTunnelUnderTheTunnelLock) {
  g_observations.store(0);
  g_lockFreeDuringObservation.store(false);
  SetTunnelObserver(&ObserveWhetherALockCouldBeTaken);
  g_libraryState.store(KV_LIB_CONNECT_PENDING);
  g_connectionState.store(KV_CONN_REQUESTED);
  RenewStatusCountdowns();
  std::thread poll([] { CheckTunnelStatus(); });  // a poll of the status thread
  poll.join();
  EXPECT_EQ(g_observations.load(), 1);
  EXPECT_FALSE(g_lockFreeDuringObservation.load()) << "a connect or disconnect could have run inside the poll";
  EXPECT_EQ(g_connectionState.load(), KV_CONN_CONNECTED);
  EXPECT_EQ(g_libraryState.load(), KV_LIB_CONNECTED);
  SetTunnelObserver(nullptr);
}

TEST(MapTunnelStatus, FirstStateDependsOnTheSetUpThread) {
  EXPECT_EQ(MapTunnelStatus(TUNNEL_CONNECTING, true), KV_CONN_REQUESTED);
  EXPECT_EQ(MapTunnelStatus(TUNNEL_CONNECTING, false), KV_CONN_IDLE);
  EXPECT_EQ(MapTunnelStatus(TUNNEL_FAILED, true), KV_CONN_FAILED);
  EXPECT_EQ(MapTunnelStatus(TUNNEL_CONNECTED, true), KV_CONN_CONNECTED);
  EXPECT_EQ(MapTunnelStatus(TUNNEL_IKE_PHASE2, true), KV_CONN_IKE_PHASE2);
  EXPECT_EQ(MapTunnelStatus(99, true), KV_CONN_IDLE);
}

// The files beside the host program: imported only when root or the caller owns them and only
// the owner may write them; the check is made on the descriptor that is read.
TEST(TrustedPolicyFile, OwnerAndModeRows) {
  std::string folder = (fs::temp_directory_path() / "kvctl-files-XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  const std::string text = "<PolicyStore Version=\"6.1\">\n</PolicyStore>\n";
  struct Row {
    const char* name;
    mode_t mode;
    bool foreignOwner;
    bool symlink;
    int expected;
  };
  const Row rows[] = {
      {"owner only", 0600, false, false, 0},
      {"readable by all", 0644, false, false, 0},
      {"group-writable", 0660, false, false, kPolicyFileRefused},
      {"other-writable", 0602, false, false, kPolicyFileRefused},
      {"another user's", 0600, true, false, kPolicyFileRefused},
      {"a link to a trusted file", 0600, false, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.foreignOwner && geteuid() != 0) continue;  // only root can give a file away
    const std::string target = folder + "/target.xml";
    const std::string path = folder + "/VPNClientStartup.xml";
    fs::remove(path);
    fs::remove(target);
    std::ofstream(row.symlink ? target : path) << text;
    chmod((row.symlink ? target : path).c_str(), row.mode);
    if (row.symlink) fs::create_symlink(target, path);
    if (row.foreignOwner) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    std::string read = "left over";
    EXPECT_EQ(ReadTrustedPolicyFile(path, read), row.expected);
    EXPECT_EQ(read, row.expected == 0 ? text : std::string());
  }
  std::string read;
  EXPECT_EQ(ReadTrustedPolicyFile(folder + "/missing.xml", read), MERR_NOT_FOUND);
  EXPECT_EQ(ReadTrustedPolicyFile(folder, read), kPolicyFileRefused) << "a folder";
  fs::remove_all(folder);
}

// ---- the statistics exports against a scripted engine ----

// The engine on this host as the library reaches it (127.0.0.1:9876 in the test's namespace): one
// context whose statistics record carries the four counters that are set here, the reply to a
// statistics request held back while the gate is closed, and the connection closed at a
// statistics walk once the engine is made to fail.
class ScriptedEngine {
 public:
  static constexpr std::uint32_t kContext = 0x51;

  ScriptedEngine() : server_([this](const q2test::Request& r) { return Answer(r); }, q2control::kControlRPCPort) {}

  // Secure incoming, secure outgoing, unsecure incoming, unsecure outgoing.
  void SetTotals(std::uint64_t secureIn, std::uint64_t secureOut, std::uint64_t unsecureIn, std::uint64_t unsecureOut) {
    std::lock_guard hold(lock_);
    totals_[0] = secureIn;
    totals_[1] = secureOut;
    totals_[2] = unsecureIn;
    totals_[3] = unsecureOut;
  }
  void Fail() { failing_.store(true); }
  void CloseGate() {
    std::lock_guard hold(lock_);
    gateOpen_ = false;
  }
  void OpenGate() {
    {
      std::lock_guard hold(lock_);
      gateOpen_ = true;
    }
    changed_.notify_all();
  }
  std::size_t statisticsRequests() const { return server_.count(73); }

 private:
  std::optional<q2test::Bytes> Answer(const q2test::Request& r) {
    if (r.call == 0) return q2test::VersionReply();
    if (r.call == 69) {
      if (failing_.load()) return std::nullopt;  // the engine is gone
      if (q2test::Word(r.input, 0) == 0) return q2test::Words({0, kContext}, 228);
      return q2test::Words({q2control::Q2_NOT_FOUND});
    }
    if (r.call == 73) {
      std::unique_lock hold(lock_);
      changed_.wait(hold, [this] { return gateOpen_; });
      q2test::Bytes reply = q2test::Words({0}, 4 + sizeof(q2control::IPSecEngineStatistics));
      // The record's counters 13 and 40 are the secure ones, 10 and 33 the unsecure ones.
      const std::size_t at[4] = {8 + 8 * 13, 8 + 8 * 40, 8 + 8 * 10, 8 + 8 * 33};
      for (int i = 0; i < 4; ++i) std::memcpy(reply.data() + 4 + at[i], &totals_[i], 8);
      return reply;
    }
    return std::nullopt;
  }

  std::mutex lock_;
  std::condition_variable changed_;
  bool gateOpen_ = true;
  std::uint64_t totals_[4] = {};
  std::atomic<bool> failing_{false};
  q2test::ScriptedServer server_;
};

struct Counts {
  KVResult result = KV_ERR_SYSTEM;
  std::uint64_t values[4] = {9, 9, 9, 9};
};
Counts Read() {
  Counts counts;
  counts.result = KVGetStatistics(&counts.values[0], &counts.values[1], &counts.values[2], &counts.values[3]);
  return counts;
}

// Runs the body with the library initialised against a scripted engine and taken for logged on
// (the state in which the statistics exports are admitted; no IKE service is needed for them).
void WithScriptedEngine(const std::function<void(ScriptedEngine&)>& body) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root (a network namespace for the engine's fixed port)";
  }
  kvtest::TemporaryDeviceRoot root;
  coredll::UseInMemoryRegistry();
  kvtest::InNetworkNamespace("kvctlst", [&] {
    ScriptedEngine engine;
    g_libraryState.store(KV_LIB_NOT_INITIALIZED);  // as at load
    ASSERT_EQ(KVInitialize(), KV_OK);
    g_libraryState.store(KV_LIB_LOGGED_IN);
    body(engine);
    if (g_libraryState.load() != KV_LIB_NOT_INITIALIZED) {
      EXPECT_EQ(KVUninitialize(), KV_OK);
    }
    engine.OpenGate();
  });
}

// Each of the four counters in its place, less the baseline of the last reset; a counter below
// its baseline (an engine started again) counted from 0; a failed engine read is a system error
// for both exports and leaves the baseline as it was.
TEST(Statistics, CountersSinceTheResetAndAFailedEngineRead) {
  WithScriptedEngine([](ScriptedEngine& engine) {
    engine.SetTotals(1000, 2000, 3000, 4000);
    Counts counts = Read();
    ASSERT_EQ(counts.result, KV_OK);
    ASSERT_EQ(KVResetStatistics(), KV_OK);
    counts = Read();
    ASSERT_EQ(counts.result, KV_OK);
    EXPECT_EQ(std::vector<std::uint64_t>(counts.values, counts.values + 4), (std::vector<std::uint64_t>{0, 0, 0, 0}));
    engine.SetTotals(1001, 2003, 3005, 4007);
    counts = Read();
    ASSERT_EQ(counts.result, KV_OK);
    EXPECT_EQ(std::vector<std::uint64_t>(counts.values, counts.values + 4), (std::vector<std::uint64_t>{1, 3, 5, 7}));
    // The engine started again and counted anew: below their baselines, two counters read from 0.
    engine.SetTotals(2, 2100, 1, 4010);
    counts = Read();
    ASSERT_EQ(counts.result, KV_OK);
    EXPECT_EQ(std::vector<std::uint64_t>(counts.values, counts.values + 4), (std::vector<std::uint64_t>{2, 100, 1, 10}));

    engine.Fail();
    counts = Read();
    EXPECT_EQ(counts.result, KV_ERR_SYSTEM);
    EXPECT_EQ(std::vector<std::uint64_t>(counts.values, counts.values + 4), (std::vector<std::uint64_t>{9, 9, 9, 9}))
        << "nothing is written on a failure";
    EXPECT_EQ(KVResetStatistics(), KV_ERR_SYSTEM);
    EXPECT_EQ(Read().result, KV_ERR_SYSTEM) << "the link stays lost";
  });
}

// An uninitialise while a statistics read waits for the engine's reply: the end waits for the
// read, which gets its counts; reads after the end are refused.
TEST(Statistics, UninitialiseWaitsForAReadInFlight) {
  WithScriptedEngine([](ScriptedEngine& engine) {
    engine.SetTotals(14, 41, 11, 34);
    ASSERT_EQ(KVResetStatistics(), KV_OK);
    engine.SetTotals(15, 43, 14, 38);
    engine.CloseGate();
    const std::size_t before = engine.statisticsRequests();
    Counts inFlight;
    std::thread reader([&] { inFlight = Read(); });
    EXPECT_TRUE(Eventually([&] { return engine.statisticsRequests() > before; }, 60000));
    std::atomic<bool> ended{false};
    KVResult uninitialised = KV_ERR_SYSTEM;
    std::thread end([&] {
      uninitialised = KVUninitialize();
      ended.store(true);
    });
    // The end may not finish while the reply is held back: it is given the time to try.
    EXPECT_FALSE(Eventually([&] { return ended.load(); }, 1500)) << "the end did not wait for the read";
    engine.OpenGate();
    reader.join();
    end.join();
    EXPECT_EQ(uninitialised, KV_OK);
    EXPECT_EQ(inFlight.result, KV_OK);
    EXPECT_EQ(std::vector<std::uint64_t>(inFlight.values, inFlight.values + 4), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(Read().result, KV_ERR_NOT_INITIALIZED);
    EXPECT_EQ(KVResetStatistics(), KV_ERR_NOT_INITIALIZED);
  });
}

// Many reads and resets on threads beside an uninitialise: each one either got through before the
// end or is refused (not logged on once the end has logged out, not initialised once it is over);
// none meets the engine client while it is being closed.
TEST(Statistics, ReadsOnThreadsBesideAnUninitialise) {
  WithScriptedEngine([](ScriptedEngine& engine) {
    engine.SetTotals(5, 6, 7, 8);
    std::atomic<bool> go{false};
    std::atomic<int> unexpected{0};
    std::atomic<int> served{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 6; ++t) {
      readers.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (;;) {
          const KVResult result = t % 3 == 2 ? KVResetStatistics() : Read().result;
          if (result == KV_ERR_NOT_INITIALIZED) break;  // the end has come
          if (result == KV_ERR_NOT_LOGGED_IN) continue;  // the end has logged out
          if (result == KV_OK)
            served.fetch_add(1);
          else
            unexpected.fetch_add(1);
        }
      });
    }
    go.store(true);
    EXPECT_TRUE(Eventually([&] { return served.load() >= 20; }, 60000));
    EXPECT_EQ(KVUninitialize(), KV_OK);
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(unexpected.load(), 0);
  });
}

}  // namespace
