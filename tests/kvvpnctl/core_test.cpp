// The control core without an IKE service: connects and disconnects refused for want of a
// logged-on policy manager or while a set-up runs, the XAUTH answers each connect leaves, and the
// owner and mode checks of the files beside the host program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "kvvpnctl/controlcore.h"
#include "kvvpnctl/librarystate.h"
#include "kvvpnctl/statusthread.h"
#include "mlib/thread.h"
#include "q2vpnclient/tunnel/tunnelsetup.h"
#include "support/eventually.h"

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

}  // namespace
