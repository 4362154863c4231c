// The control library's exported interface as a C program uses it (capi_test.c), each scenario
// in a named network namespace of its own ("kvctl<pid>", removed on every way out, leftovers of
// the prefix swept at the start; root only) beside a device host running the packet engine, with
// a fresh device root and the program in a folder of its own holding the files it imports.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/client_bench.h"
#include "support/exported_symbols.h"
#include "support/network_namespace.h"
#include "support/shell.h"
#include "support/eventually.h"

namespace {

namespace fs = std::filesystem;
using kvtest::RunShell;
using kvtest::Shell;

// Runs the C test program against the control library and judges each scenario by its exit status,
// its closing "0 failures" line and, for some, lines in the library's logs. CApiTest's SetUp
// builds namespace, folders and device host in that order, Run places the files and starts the
// program, and TearDown undoes it all with the host first. The namespace name and device root are
// what tie host and program together, so both must get the same pair. The packet-counting test
// builds its own network from the shared bench instead of using the fixture.
constexpr char kPrefix[] = "kvctl";
constexpr char kUser[] = "IKEAdministrator";
constexpr char kPassword[] = "Quiet Pine 42";

// A file that cannot be opened reads as an empty string, so a caller may poll for text in a file
// that does not exist yet.
std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The temporary stream closes at the end of its statement, so the content is on file before the
// mode changes. The explicit chmod makes the mode exact whatever the umask: 0660 under umask 022
// would otherwise come out as 0640.
void Write(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// The start-up file's one connection, "Lab".
const std::string kStartup =
    "<PolicyStore Version=\"6.1\" Build=\"x\" Exported=\"y\">\n<SecureConnection>\n<GeneralSetup>\n"
    "\t<ConnectionName>Lab</ConnectionName>\n\t<PeerGateway>192.0.2.9</PeerGateway>\n"
    "\t<IdentityType>FQDN</IdentityType>\n\t<Identity>lab</Identity>\n\t<SharedSecret>k</SharedSecret>\n"
    "\t<XAuthType>Generic</XAuthType>\n\t<AutoSetupStyle>Auto</AutoSetupStyle>\n</GeneralSetup>\n</SecureConnection>\n</PolicyStore>\n";

// mkdtemp fills in the pattern's trailing XXXXXX inside path itself, which is why path is
// returned. An empty string means failure.
std::string MakeFolder(const char* pattern) {
  std::string path = (fs::temp_directory_path() / pattern).string();
  return mkdtemp(path.data()) != nullptr ? path : std::string();
}

// What Run puts beside the program. The defaults are the set that imports; a test changes just the
// field it is about.
struct Files {
  bool defaultPolicy = true;
  mode_t startupMode = 0600;
  std::string startup = kStartup;
};

class CApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion here leaves out the test body, but TearDown still runs, so it
    // has to cope with members that were not set yet.
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TAP devices, the engine's ports)";
    if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
    kvtest::netns::InstallHandlers();
    kvtest::netns::SweepLeftovers(kPrefix);
    ns_ = kPrefix + std::to_string(getpid());
    ASSERT_EQ(Shell("ip netns add " + ns_), "");
    held_ = std::make_unique<kvtest::netns::Held>(ns_);
    // A new network namespace starts with its loopback interface down.
    ASSERT_EQ(Shell("ip -n " + ns_ + " link set lo up"), "");
    root_ = MakeFolder("kv-device-XXXXXX");
    folder_ = MakeFolder("kvctl-program-XXXXXX");
    ASSERT_FALSE(root_.empty());
    ASSERT_FALSE(folder_.empty());
    StartDeviceHost();
  }
  void TearDown() override {
    // The guard matters: kill with -1 would signal every process root can reach. The host is
    // stopped and reaped before its namespace is released and the device root, which holds its
    // output file, is deleted.
    if (devhost_ > 0) {
      kill(devhost_, SIGTERM);
      int status = 0;
      waitpid(devhost_, &status, 0);
    }
    held_.reset();
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  void StartDeviceHost() {
    const std::string out = root_ + "/devhost.txt";
    devhost_ = fork();
    ASSERT_GE(devhost_, 0);
    if (devhost_ == 0) {
      // The host goes with the test, however the test ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      // Set in the child alone, so the test process keeps its own environment.
      setenv("KV_DEVICE_ROOT", root_.c_str(), 1);
      const std::string redirect = out;
      freopen(redirect.c_str(), "w", stdout);
      dup2(fileno(stdout), 2);
      // execl does not search PATH, so env finds ip. Both env and "ip netns exec" replace
      // themselves with their command instead of forking, so the pid from fork is the device
      // host's own and TearDown's signal reaches it.
      execl("/usr/bin/env", "env", "ip", "netns", "exec", ns_.c_str(), KVDEVHOST_PATH, "--tap", "kvctltap0", "--kvtp",
            KVTP_PATH, static_cast<char*>(nullptr));
      // Reached when execl fails. _exit keeps the child from running the exit handlers copied from
      // the test process.
      _exit(127);
    }
    const bool running =
        kvtest::Eventually([&] { return Read(out).find("kvdevhost: running") != std::string::npos; });
    ASSERT_TRUE(running) << Read(out);
  }

  // Copies the program into its folder with the files the case asks for and runs the scenario.
  kvtest::CommandResult Run(const char* program, const char* scenario, const Files& files = {}) {
    const std::string copy = folder_ + "/" + fs::path(program).filename().string();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    if (files.defaultPolicy) {
      fs::copy_file(KV_DEFAULT_POLICY, folder_ + "/VPNClientDefault.xml", fs::copy_options::overwrite_existing);
      chmod((folder_ + "/VPNClientDefault.xml").c_str(), 0644);
    }
    Write(folder_ + "/VPNClientStartup.xml", files.startup, files.startupMode);
    // The 20 ms poll period goes with the program's WaitPollsStop, which takes 75 unchanged
    // samples 20 ms apart (1.5 s) as the end of polling; a much longer period would look like a
    // stop.
    const std::string environment = std::string("env KV_DEVICE_ROOT=") + root_ + " KVCTL_TEST_STATES=" + folder_ +
                                    "/states KVCTL_TEST_POLL_LOG=" + folder_ + "/polls KVCTL_TEST_POLL_MS=20";
    // The account travels in the inherited environment, not in the command line, where the shell
    // would split the password at its spaces.
    setenv("KVCTL_TEST_USER", kUser, 1);
    setenv("KVCTL_TEST_PASSWORD", kPassword, 1);
    kvtest::CommandResult result =
        RunShell("timeout 240 ip netns exec " + ns_ + " " + environment + " " + copy + " " + scenario);
    // A scenario that ran to its end says so.
    if (result.output.find(std::string(scenario) + ": 0 failures") == std::string::npos && result.status == 0)
      result.status = -1;
    // A zero status without the closing line has become -1, while a nonzero one stays as it was,
    // such as the 124 that timeout gives after 240 seconds.
    return result;
  }

  // The library's log lines, for a failure's message.
  std::string Logs() {
    std::string text;
    std::error_code ignored;
    // With the error code, a missing log folder yields no entries instead of an exception.
    for (const auto& entry : fs::recursive_directory_iterator(root_ + "/Windows", ignored))
      if (entry.is_regular_file() && entry.path().extension() == ".txt") text += "== " + entry.path().string() + "\n" + Read(entry.path().string());
    // Keeps the newest end of the joined text: of 25000 bytes the first 5000 go. The tests that
    // search the logs see this tail too.
    return text.size() > 20000 ? text.substr(text.size() - 20000) : text;
  }

  std::string ns_;
  std::unique_ptr<kvtest::netns::Held> held_;
  std::string root_;
  std::string folder_;
  pid_t devhost_ = -1;
};

TEST(KvvpnctlLibrary, ExportsExactlyItsTwelveCalls) {
  const std::set<std::string> expected = {"KVConnectToTunnel",       "KVConnectToTunnelXAUTH",
                                          "KVConnectionStatus",      "KVDisconnect",
                                          "KVGetStatistics",         "KVInitialize",
                                          "KVLoginPolicyStore",      "KVLogoutPolicyStore",
                                          "KVPolicyStoreSessionStatus", "KVRegisterConnectionCallback",
                                          "KVResetStatistics",       "KVUninitialize"};
  // Comparing whole sets makes an extra export fail as well as a missing one.
  EXPECT_EQ(kvtest::ExportedSymbols(KVVPNCTL_PATH), expected);
}

TEST_F(CApiTest, StatesBeforeLogonArgumentsAndInstanceCheck) {
  const kvtest::CommandResult run = Run(KV_CAPI, "basic");
  EXPECT_EQ(run.status, 0) << run.output << Logs();
}

TEST_F(CApiTest, BusyFlagLoggedOnStatesAndStatistics) {
  const kvtest::CommandResult run = Run(KV_CAPI, "logon");
  EXPECT_EQ(run.status, 0) << run.output << Logs();
}

TEST_F(CApiTest, LogonWithoutDefaultFileStaysAttemptedAndAdmitsAConnect) {
  Files files;
  files.defaultPolicy = false;
  const kvtest::CommandResult run = Run(KV_CAPI, "nodefault", files);
  EXPECT_EQ(run.status, 0) << run.output << Logs();
  EXPECT_NE(Logs().find("KVLoginPolicyStore, system error -6 on login."), std::string::npos) << Logs();
}

TEST_F(CApiTest, GroupWritableStartupFileIsNotImported) {
  Files files;
  // The harness checks the logged reason; the scenario itself sets the mode to 0600 and expects
  // the next log-on to import the file.
  files.startupMode = 0660;
  const kvtest::CommandResult run = Run(KV_CAPI_SCRIPTED, "groupwritable", files);
  EXPECT_EQ(run.status, 0) << run.output << Logs();
  EXPECT_NE(Logs().find("VPNClientStartup.xml: owner 0, mode 660"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("KVLoginPolicyStore, system error -7 on login."), std::string::npos) << Logs();
}

TEST_F(CApiTest, RefusedStartupFileIsReportedAndImportedOnceCorrected) {
  Files files;
  files.startup = kStartup;
  // The underscore makes the name one the store refuses. Matching the angle brackets too confines
  // the change to the ConnectionName element.
  files.startup.replace(files.startup.find(">Lab<"), 5, ">Lab_1<");
  const kvtest::CommandResult run = Run(KV_CAPI_SCRIPTED, "refusedfile", files);
  EXPECT_EQ(run.status, 0) << run.output << Logs();
  EXPECT_NE(Logs().find("The start-up file was not imported"), std::string::npos) << Logs();
  EXPECT_NE(Logs().find("KVLoginPolicyStore, system error -7 on login."), std::string::npos) << Logs();
}

TEST_F(CApiTest, ScriptedTunnelStatesCallbacksAndCountdowns) {
  const kvtest::CommandResult run = Run(KV_CAPI_SCRIPTED, "tunnel");
  EXPECT_EQ(run.status, 0) << run.output << Logs();
}

// The statistics of real packets: the device host with kvfl on the client's wire link of the
// bench's network (no gateway program: its namespace answers pings), the client's address on
// kvfl's TAP, and the delivered library logged on beside it while pings to the gateway's address
// cross the engine in the clear; at the end the program kills the device host (the "lan" scenario).
TEST(CApiLanTest, StatisticsCountPacketsThroughTheEngineAndStartAgainAtAReset) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, TAP devices, the engine's ports)";
  if (!fs::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
  kvtest::GatewayNetwork network(kvtest::GatewayNetwork::Topology::Direct, false, false);
  ASSERT_TRUE(network.Ok()) << network.Error();
  kvtest::DeviceRootFolder root("kvctl-lan-root");
  ASSERT_TRUE(root.Ok());
  std::string error;
  ASSERT_TRUE(kvtest::WriteFilterProfile(root.Path(), kvtest::kFilterProfileIke, &error)) << error;
  // Declared after network and root, so it is destroyed before them.
  kvtest::DeviceHostProcess host;
  kvtest::DeviceHostProcess::Settings settings;
  settings.kvdevhost = KVDEVHOST_PATH;
  settings.kvtp = KVTP_PATH;
  settings.kvfl = KVFL_PATH;
  settings.root = root.Path();
  settings.ns = network.ClientNamespace();
  settings.dhcp = false;
  ASSERT_TRUE(host.Start(settings)) << host.Error();
  ASSERT_TRUE(kvtest::PlaceClientOnFilterTap(network.ClientNamespace(), settings.linkTap, network.Addresses(), &error))
      << error;

  const std::string folder = MakeFolder("kvctl-program-XXXXXX");
  ASSERT_FALSE(folder.empty());
  const std::string copy = folder + "/" + fs::path(KV_CAPI).filename().string();
  fs::copy_file(KV_CAPI, copy, fs::copy_options::overwrite_existing);
  fs::copy_file(KV_DEFAULT_POLICY, folder + "/VPNClientDefault.xml", fs::copy_options::overwrite_existing);
  chmod((folder + "/VPNClientDefault.xml").c_str(), 0644);
  Write(folder + "/VPNClientStartup.xml", kStartup, 0600);
  setenv("KVCTL_TEST_USER", kUser, 1);
  setenv("KVCTL_TEST_PASSWORD", kPassword, 1);
  // Without KVCTL_TEST_PEER the program exits with 2 and runs nothing. The engine pid lets the
  // scenario kill the host at its end, so nothing after this call may count on a running host.
  const kvtest::CommandResult run =
      RunShell("timeout 240 ip netns exec " + network.ClientNamespace() + " env KV_DEVICE_ROOT=" + root.Path() +
               " KVCTL_TEST_PEER=" + network.Addresses().gateway +
               " KVCTL_TEST_ENGINE_PID=" + std::to_string(host.Pid()) + " " + copy + " lan");
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  // This test calls RunShell directly, without Run's check for the closing line, so it checks both
  // itself.
  EXPECT_EQ(run.status, 0) << run.output << host.Output();
  EXPECT_NE(run.output.find("lan: 0 failures"), std::string::npos) << run.output;
}

}  // namespace
