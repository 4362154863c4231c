// Q2ServiceRun and Q2ServiceStop with the whole service behind them: start-up against the packet
// engine, the IKE RPC served on the service's thread to a client written from the protocol, the
// policy store edited over the RPC and the engine's SPD rewritten by the rescan, the system's
// records, and the tear-down with its results and mends.
#include "service_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <cstring>

#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/registry.h"
#include "q2ike/ipsec/q2ipsecglue/controlstatus.h"
#include "q2ike/system/administratorlogon.h"

namespace {

using namespace servicetest;

bool AllZero(const ConstByteArray& bytes) {
  for (std::uint32_t i = 0; i < bytes.Size(); ++i)
    if (bytes.Data()[i] != 0) return false;
  return true;
}

// A TCP listener on 127.0.0.1 that holds a port.
struct HeldPort {
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 1);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

TEST_F(ServiceTest, PolicyEditedOverTheRPCIsWhatTheRescanWritesIntoTheEngine) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(rpcPort_, kIKERPCDefaultPort) << "no IKERPC/Port value: the default port";
  // An empty store: no endpoint, so only the pass-through entries.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> passthrough = {{0, 2}};
  EXPECT_EQ(EngineSPD(0), passthrough);
  EXPECT_EQ(EngineSPD(1), passthrough);

  const std::string policy = PolicyFile();
  ClientRun run = Python("policy " + policy);
  ASSERT_TRUE(run.passed) << run.output;
  std::vector<std::uint32_t> contexts;
  for (const auto& row : EngineSPD(1)) contexts.push_back(row.first);
  EXPECT_EQ(contexts, (std::vector<std::uint32_t>{1, 2})) << "the policy's entries in policy order";

  run = Python("policy_edits " + policy);
  EXPECT_TRUE(run.passed) << run.output;
  run = Python("interfaces");
  EXPECT_TRUE(run.passed) << run.output;
  EXPECT_EQ(run.values["interface"], "127.0.0.2");
  run = Python("negotiate 127.0.0.3");
  EXPECT_TRUE(run.passed) << run.output;
  EXPECT_LT(StopService(), kStopBoundMs);
  EXPECT_EQ(result_.load(), 0);
}

TEST_F(ServiceTest, SystemInformationAndStatistics) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  ClientRun run = Python("system_info");
  ASSERT_TRUE(run.passed) << run.output;
  // The engine's version, the control protocol this client announced and the one the server gave.
  EXPECT_EQ(run.values["engine_major"], "3");
  EXPECT_EQ(run.values["engine_minor"], "2");
  EXPECT_EQ(run.values["engine_build"], "193");
  EXPECT_EQ(run.values["engine_u1"], "14");
  EXPECT_EQ(run.values["engine_u2"], "0");
  EXPECT_EQ(run.values["engine_rpc_major"], "14");
  EXPECT_EQ(run.values["engine_rpc_minor"], "0");
  EXPECT_EQ(run.values["engine_text"], "Feb 22 2006 18:35:52");

  // Two closed connections so far: accepted, refused, started, ended.
  ASSERT_TRUE(Python("mode").passed);
  ASSERT_TRUE(q2test::Eventually([&] {
    IKEStatistics statistics;
    System()->GetStatistics(statistics);
    return statistics.RPCServer.SessionsEnded == 2;
  }));
  IKEStatistics statistics;
  ASSERT_EQ(System()->GetStatistics(statistics), 0);
  EXPECT_EQ(statistics.RPCServer.ConnectionsAccepted, 2u);
  EXPECT_EQ(statistics.RPCServer.ConnectionsRefused, 0u);
  EXPECT_EQ(statistics.RPCServer.SessionsStarted, 2u);
  EXPECT_EQ(statistics.RPCServer.SessionsEnded, 2u);
  // SetMode 1 over the RPC: the queue drops what is pushed, and its counters stay.
  EXPECT_EQ(System()->GetEventQueue()->GetDropEvents(), 1);
  const EventQueueStatistics before = System()->GetEventQueue()->GetStatistics();
  StatusCode status = 0;
  TRefPointer<C_IKEEvent> rpEvent(new C_InvalidPolicyStoreEvent(status, 1, 0, 7, TStringRef("object"), TStringRef("parent")));
  ASSERT_EQ(status, 0);
  System()->GetEventQueue()->Push(status, rpEvent);
  EXPECT_EQ(System()->GetEventQueue()->GetStatistics().Queued, before.Queued);
  ASSERT_TRUE(Python("mode_off").passed);
  System()->GetEventQueue()->Push(status, rpEvent);
  EXPECT_EQ(System()->GetEventQueue()->GetStatistics().Queued, before.Queued + 1);

  run = Python("statistics");
  ASSERT_TRUE(run.passed) << run.output;
  EXPECT_EQ(run.values["server"], "4,0,4,3") << "this connection counts as accepted and started";
  EXPECT_EQ(std::count(run.values["manager"].begin(), run.values["manager"].end(), ','), 64) << "65 counters";
  const EventQueueStatistics events = System()->GetEventQueue()->GetStatistics();
  EXPECT_EQ(run.values["events"], std::to_string(events.Queued) + "," + std::to_string(events.HandedOut) + "," +
                                      std::to_string(events.Discarded));
  // The pools as the registry leaves them: no values, the defaults.
  auto* processing = static_cast<FixedSizeThreadPool*>(System()->GetProcessingPool());
  auto* sessions = static_cast<FixedSizeThreadPool*>(System()->GetSessionPool());
  EXPECT_EQ(processing->GetMaximum(), 1024);
  EXPECT_EQ(processing->GetMinimum(), 5);
  EXPECT_EQ(sessions->GetMaximum(), 3);
  EXPECT_EQ(sessions->GetMinimum(), 2);
}

TEST_F(ServiceTest, PoolSizesAndPortFromTheRegistry) {
  q2test::SetModuleDword("ProcessingThreadPoolMax", 7);
  q2test::SetModuleDword("ProcessingThreadPoolMin", 2);
  q2test::SetModuleDword("IKERPC/Port", 9900);
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(rpcPort_, 9900);
  auto* processing = static_cast<FixedSizeThreadPool*>(System()->GetProcessingPool());
  EXPECT_EQ(processing->GetMaximum(), 7);
  EXPECT_EQ(processing->GetMinimum(), 2);
  ClientRun run = Python("mode");
  EXPECT_TRUE(run.passed) << run.output;
}

TEST_F(ServiceTest, StopEndsTheServiceAndWipesTheAdministrator) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  TStaticString<80> name;
  ASSERT_EQ(q2ikesystem::GetAdministratorUserName(name), 0);
  EXPECT_TRUE(name.Equals(TStringRef(kUser)));
  EXPECT_LT(StopService(), kStopBoundMs);
  EXPECT_EQ(result_.load(), 0);
  EXPECT_EQ(PublishedIKESystemForTests(), nullptr);
  ASSERT_EQ(q2ikesystem::GetAdministratorUserName(name), 0);
  EXPECT_EQ(name.Length(), 0u) << "the administrator's name is wiped";
  EXPECT_TRUE(AllZero(q2ikesystem::GetAdministratorPasswordHash())) << "the password digest is wiped";
  EXPECT_TRUE(AllZero(q2ikesystem::GetMasterKey())) << "the master key is wiped";
  // A second stop with nothing running only sets the request.
  Q2ServiceStop();
}

TEST_F(ServiceTest, RestartLogsOnAgainAndFindsThePolicyItStored) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  ClientRun run = Python("policy " + PolicyFile());
  ASSERT_TRUE(run.passed) << run.output;
  StopService();
  ASSERT_EQ(result_.load(), 0);
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  run = Python(std::string("find 8 ") + policyfixture::kEndpoint);
  EXPECT_TRUE(run.passed) << run.output;
  std::vector<std::uint32_t> contexts;
  for (const auto& row : EngineSPD(1)) contexts.push_back(row.first);
  EXPECT_EQ(contexts, (std::vector<std::uint32_t>{1, 2})) << "the stored policy is in force at start";
  // A wrong password no longer logs on to the session.
  run = RunClient(rpcPort_, "mode", kUser, "wrong");
  EXPECT_FALSE(run.passed);
}

TEST_F(ServiceTest, ClientsInALoopWhilePhase1NegotiatesLeaveNoDescriptorBehind) {
  const std::size_t before = OpenDescriptors();
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Python("policy " + PolicyFile()).passed);
  // Phase 1 towards a peer that never answers keeps retransmitting meanwhile.
  ClientRun run = Python("negotiate_only 127.0.0.3");
  EXPECT_TRUE(run.passed) << run.output;
  std::atomic<bool> running{true};
  std::atomic<int> served{0}, unanswered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&] {
      while (running.load()) (ClientRound(rpcPort_) ? served : unanswered)++;
    });
  // A hundred rounds served beside the negotiation, however long a loaded machine takes for them.
  EXPECT_TRUE(kvtest::Eventually([&] { return served.load() > 100; })) << served.load() << " rounds served";
  running.store(false);
  for (std::thread& client : clients) client.join();
  // Clients beyond three served and three queued are turned away, never left hanging: each
  // round either got its answer or saw its connection closed within the receive time-out.
  EXPECT_LT(StopService(), kStopBoundMs);
  EXPECT_EQ(result_.load(), 0);
  EXPECT_TRUE(ControlSessionsEnded()) << Q2ControlRPC_threads() << " threads of the engine's control server";
  EXPECT_EQ(OpenDescriptors(), before) << "descriptors of the service left open";
}

// The results of the start-up steps that fail, each after its unwinding.
TEST_F(ServiceTest, StopWhileWaitingForTheEngineGivesMinusOne) {
  HeldPort nobody;  // a port where nothing answers the control protocol
  close(nobody.fd);
  nobody.fd = -1;
  q2test::SetModuleDword("Q2IPSec/ControlRPC/Port", nobody.port);
  RunService();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(finished_.load()) << "the service waits for the engine";
  const auto start = Clock::now();
  Q2ServiceStop();
  ASSERT_TRUE(Ends());
  EXPECT_LT(ElapsedMs(start), kStopBoundMs) << "the retry looks at the request at each of its pauses";
  EXPECT_EQ(result_.load(), -1);
}

TEST_F(ServiceTest, WrongPasswordGivesMinus24) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  StopService();
  RunService(kUser, "not the password");
  ASSERT_TRUE(Ends());
  EXPECT_EQ(result_.load(), -24);
  EXPECT_EQ(PublishedIKESystemForTests(), nullptr);
}

TEST_F(ServiceTest, StoreThatCannotBeOpenedGivesMinus3) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(Python("policy " + PolicyFile()).passed);
  StopService();
  // Another store name key: the store's key no longer opens the store file.
  std::uint8_t other[32];
  std::memset(other, 0x5A, sizeof other);
  ASSERT_EQ(WriteRegistryBinary(TStringRef("Name"), ConstByteArray(other, sizeof other)), 0);
  RunService();
  ASSERT_TRUE(Ends());
  EXPECT_EQ(result_.load(), -3);
}

TEST_F(ServiceTest, FailureOfTheRPCServerIsTheResult) {
  HeldPort taken;
  q2test::SetModuleDword("IKERPC/Port", taken.port);
  RunService();
  ASSERT_TRUE(Ends());
  EXPECT_LT(result_.load(), 0) << "the listening socket could not be made";
}

TEST_F(ServiceTest, StopRequestOfAnEarlierRunIsForgotten) {
  // The engine's control server is not up yet, so the connection is retried, which is where a
  // stop request is looked at.
  RPCTerm();
  Q2ServiceStop();
  RunService();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_FALSE(finished_.load()) << "the service ended with " << result_.load();
  Q2ControlRPC_set_port_for_tests(port_);
  ASSERT_EQ(RPCInit(), 0u);
  ASSERT_TRUE(q2test::Eventually(
      [&] { return finished_.load() || (System() != nullptr && System()->GetRPCListeningPort() != 0); }));
  ASSERT_FALSE(finished_.load()) << "the service ended with " << result_.load();
  rpcPort_ = System()->GetRPCListeningPort();
  EXPECT_TRUE(Python("mode").passed);
}

std::atomic<int> g_stopsFromLogon{0};
StatusCode StopDuringLogon() {
  ++g_stopsFromLogon;
  Q2ServiceStop();
  return MSUCCESS;
}

TEST_F(ServiceTest, StopAskedAfterTheEngineAnsweredEndsTheServiceBeforeItServes) {
  // A first log-on stores the password: the stop comes in between, after the control connection
  // stood and before the system is published.
  q2ikesystem::SetBetweenPasswordWritesHook(StopDuringLogon);
  RunService();
  const bool ended = Ends();
  q2ikesystem::SetBetweenPasswordWritesHook(nullptr);
  if (!ended) {
    Q2ServiceStop();
    runner_.join();
  }
  EXPECT_EQ(g_stopsFromLogon.load(), 1);
  EXPECT_TRUE(ended) << "the service ran although it was asked to stop";
  EXPECT_EQ(result_.load(), 0);
}

TEST_F(ServiceTest, UninstallStopsTheServiceFirst) {
  ASSERT_EQ(Q2InstallService(), 0);
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Q2UninstallService(), 0);
  ASSERT_TRUE(Ends(kStopBoundMs));
  EXPECT_EQ(result_.load(), 0);
}

TEST(ServiceEntry, ControlStatusToStatusCode) {
  const struct {
    std::uint32_t control;
    std::int32_t status;
  } cases[] = {{0, 0},           {1, 0},           {0x7FFFFFFF, 0}, {0xE0000003u, -2}, {0xE0000004u, -5},
               {0xE0000001u, -1}, {0xE0000009u, -1}, {0x80000000u, -1}, {0xFFFFFFFFu, -1}};
  for (const auto& c : cases) EXPECT_EQ(ControlStatusToStatusCode(c.control), c.status) << std::hex << c.control;
}

}  // namespace
