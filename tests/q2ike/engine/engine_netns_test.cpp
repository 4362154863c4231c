// The engine over real UDP in a network namespace of its own: the standard ports 500, 4500 and
// 4502, the zero marker and keep-alives on 4500, sends refused by an nftables drop rule and
// receive failures from the socket layer's fault seam. Needs root; skipped otherwise.
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "engine_fakes.h"
#include "loopback_engines.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "q2ike/engine/engine.h"
#include "q2ike/engine/retransmitbuffer.h"

namespace {

using namespace enginetest;

const IPAddress kLocal(10, 17, 0, 1);
const IPAddress kFar(10, 17, 0, 2);

bool Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// A uniquely named namespace with lo up and the two test addresses on it; the first one of a run
// sweeps the namespaces a killed earlier run left behind.
class Namespace {
 public:
  Namespace() {
    static std::atomic<int> counter{0};
    if (counter == 0) netns::SweepLeftovers("kvike17-");
    m_name = "kvike17-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    m_ok = Shell("ip netns add " + m_name) && Exec("ip link set lo up") && Exec("ip addr add 10.17.0.1/32 dev lo") &&
           Exec("ip addr add 10.17.0.2/32 dev lo");
  }
  ~Namespace() { Shell("ip netns del " + m_name); }
  bool Ok() const { return m_ok; }
  bool Exec(const std::string& command) { return Shell("ip netns exec " + m_name + " " + command); }
  // Runs the body on a thread that has entered the namespace (sockets made there stay in it).
  void RunInside(const std::function<void()>& body) {
    std::thread thread([&] {
      int fd = open(("/var/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      body();
    });
    thread.join();
  }

 private:
  std::string m_name;
  bool m_ok = false;
};

template <class F>
bool WaitUntil(F condition, int milliseconds = 3000) {
  for (int waited = 0; waited < milliseconds; waited += 10) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

std::atomic<std::int32_t> g_receiveFault{0};
StatusCode ReceiveFault(const DatagramSocketImpl& socket) {
  return const_cast<DatagramSocketImpl&>(socket).GetLocalPort() == 500 ? StatusCode(g_receiveFault.load())
                                                                       : StatusCode(MSUCCESS);
}

class EngineNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and ports 500/4500/4502";
    if (!Shell("command -v nft")) GTEST_SKIP() << "nft (nftables) is not installed";
    ASSERT_TRUE(ns.Ok()) << "could not set up the network namespace";
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    ASSERT_EQ(FixedSizeThreadPool::Create(rpPool, 8, 1, 1000), MSUCCESS);
    rpQueue = new TestEventQueue();
    ASSERT_EQ(C_Engine::Create(rpEngine, rpPool.Get(), rpQueue.Get(), &factory), MSUCCESS);
    ns.RunInside([&] {
      TAutoPointer<C_ManagerInterface> apManager(new TestInterfaceManager(&log));
      ASSERT_EQ(rpEngine->CreateNetworkInterface(rpInterface, apManager, kLocal, 500, 4500, 4502), MSUCCESS);
      ASSERT_EQ(DatagramSocketImpl::CreateBound(apFar, kFar, 4500), MSUCCESS);
    });
    ASSERT_TRUE(rpInterface);
    ASSERT_TRUE(apFar);
  }
  void TearDown() override {
    DatagramSocketImpl::SetReceiveFaultHook(nullptr);
    g_receiveFault = 0;
    rpInterface.Reset();
    apFar = nullptr;
    if (rpEngine) rpEngine->Shutdown();
    rpEngine.Reset();
    if (rpPool) rpPool->Shutdown();
    rpPool.Reset();
    if (geteuid() == 0) SocketsCleanup();
  }
  void SendFromFar(std::uint16_t port, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(apFar->SendTo(ConstByteArray(bytes.data(), static_cast<std::uint32_t>(bytes.size())), kLocal, port),
              MSUCCESS);
  }

  Namespace ns;
  ManagerLog log;
  FakeFactory factory;
  TRefPointer<ThreadPool> rpPool;
  TRefPointer<TestEventQueue> rpQueue;
  TRefPointer<C_Engine> rpEngine;
  TRefPointer<C_NetworkInterface> rpInterface;
  TAutoPointer<DatagramSocketImpl> apFar;
};

// On 4500 a keep-alive is dropped and the zero marker is stripped; a version-11 message goes
// from 4500 to the peer's port 4500, a version-32 one from 500 to its port 500.
TEST_F(EngineNamespaceTest, NATTPortMarkerKeepAliveAndSendPorts) {
  SendFromFar(4500, {0xFF});
  std::vector<std::uint8_t> marked(4, 0);
  std::vector<std::uint8_t> message = IsakmpMessage(0x44, 0);
  marked.insert(marked.end(), message.begin(), message.end());
  SendFromFar(4500, marked);
  ASSERT_TRUE(WaitUntil([&] { return rpInterface->m_statistics.Get(7) == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return factory.Responders().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return factory.Responders()[0]->Packets().size() == 1; }));
  EXPECT_EQ(factory.Responders()[0]->Packets()[0], message);

  TRefPointer<C_Peer> rpPeer;
  ASSERT_EQ(rpInterface->GetNextPeer(rpPeer, nullptr), MSUCCESS);
  EXPECT_EQ(rpPeer->GetPort(), 500);  // known under 500 though it sent from 4500
  const std::uint8_t bytes[28] = {};
  ASSERT_EQ(rpPeer->Send(ConstByteArray(bytes, 28), NATT_VERSION_RFC3947), MSUCCESS);
  std::uint8_t in[64];
  std::uint32_t count = 0;
  IPAddress from;
  std::uint16_t fromPort = 0;
  ASSERT_EQ(apFar->ReceiveFrom(ByteArray(in, sizeof in), count, from, fromPort, 2000), MSUCCESS);
  EXPECT_EQ(fromPort, 4500);
  EXPECT_EQ(from, kLocal);
}

// What a session sends after a NAT-T version is agreed, through its retransmission buffer: the
// socket, the peer's port and the zero marker follow the version (Nortel CES from 4502, NPS
// from the IKE port, both to the peer's own port and without the marker).
TEST_F(EngineNamespaceTest, SocketPortAndMarkerFollowTheVersion) {
  SendFromFar(500, IsakmpMessage(0x66, 0));
  ASSERT_TRUE(WaitUntil([&] { return factory.Responders().size() == 1; }));
  TRefPointer<C_Peer> rpPeer;
  ASSERT_EQ(rpInterface->GetNextPeer(rpPeer, nullptr), MSUCCESS);
  TAutoPointer<DatagramSocketImpl> apFar500;
  ns.RunInside([&] { ASSERT_EQ(DatagramSocketImpl::CreateBound(apFar500, kFar, 500), MSUCCESS); });
  ASSERT_TRUE(apFar500);
  struct PeerSink : C_MessageSink {
    C_Peer* peer;
    explicit PeerSink(C_Peer* p) : peer(p) {}
    StatusCode Send(const ByteArray& wire, std::int32_t version) override { return peer->Send(wire, version); }
  } sink(rpPeer.Get());
  const std::vector<std::uint8_t> message = IsakmpMessage(0x77, 0x01);
  struct Case {
    std::int32_t version;
    std::uint16_t from;
    std::uint16_t to;
    bool marker;
  } cases[] = {
      {NAT_TRAVERSAL_CES, 4502, 500, false}, {NAT_TRAVERSAL_CES_NPS, 500, 500, false},
      {NAT_TRAVERSAL_NONE, 500, 500, false}, {NAT_TRAVERSAL_RFC3947, 4500, 4500, true},
      {4, 4500, 4500, true},                 {0, 4500, 4500, true},
  };
  for (const Case& c : cases) {
    C_RetransmitBuffer buffer(&sink);
    ASSERT_EQ(buffer.Message().Assign(ConstByteArray(message.data(), static_cast<std::uint32_t>(message.size())), false),
              MSUCCESS);
    ASSERT_EQ(buffer.Transmit(5000, 0, c.version), MSUCCESS) << c.version;
    DatagramSocketImpl* far = c.to == 500 ? apFar500.Get() : apFar.Get();
    std::uint8_t in[128];
    std::uint32_t count = 0;
    IPAddress from;
    std::uint16_t fromPort = 0;
    ASSERT_EQ(far->ReceiveFrom(ByteArray(in, sizeof in), count, from, fromPort, 2000), MSUCCESS) << c.version;
    EXPECT_EQ(fromPort, c.from) << c.version;
    std::vector<std::uint8_t> expected(c.marker ? 4 : 0, 0);
    expected.insert(expected.end(), message.begin(), message.end());
    EXPECT_EQ(std::vector<std::uint8_t>(in, in + count), expected) << c.version;
  }
}

// Sends that the system refuses (an nftables output drop rule) are socket failures: the sixth
// in a row disables the interface.
TEST_F(EngineNamespaceTest, SendsRefusedByAFirewallDisableTheInterface) {
  ASSERT_TRUE(ns.Exec("nft add table ip kvtest"));
  ASSERT_TRUE(ns.Exec("nft add chain ip kvtest out '{ type filter hook output priority 0; }'"));
  ASSERT_TRUE(ns.Exec("nft add rule ip kvtest out udp dport 500 ip daddr 10.17.0.2 drop"));
  TRefPointer<C_Peer> rpPeer;
  ASSERT_EQ(rpInterface->NegotiatePhase1SA(kFar, 500, 2), MSUCCESS);
  ASSERT_EQ(rpInterface->GetNextPeer(rpPeer, nullptr), MSUCCESS);
  const std::uint8_t bytes[28] = {};
  for (int i = 0; i < 5; ++i) rpPeer->Send(ConstByteArray(bytes, 28), NATT_VERSION_NONE);
  EXPECT_FALSE(rpInterface->IsDisabled());
  rpPeer->Send(ConstByteArray(bytes, 28), NATT_VERSION_NONE);
  EXPECT_TRUE(rpInterface->IsDisabled());
  EXPECT_EQ(rpInterface->m_statistics.Get(5), 6u);
  EXPECT_EQ(rpEngine->m_statistics.Get(6), 1u);
}

// Receive failures from the socket layer count towards disabling the interface; the
// ICMP-reported conditions never do.
TEST_F(EngineNamespaceTest, ReceiveFailuresAndIgnoredICMPConditions) {
  DatagramSocketImpl::SetReceiveFaultHook(&ReceiveFault);
  const std::vector<std::uint8_t> message = IsakmpMessage(0x55, 0);
  for (std::int32_t ignored : {MERR_PORT_UNREACHABLE, MERR_HOST_UNREACHABLE, MERR_NET_UNREACHABLE,
                               MERR_CONNECTION_RESET, MERR_SOCKET_TIMEOUT, MERR_HOST_DOWN}) {
    g_receiveFault = ignored;
    SendFromFar(500, message);
  }
  // Past the listen loop's 500 ms sleep (it may have found no socket yet) and one pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(rpInterface->IsDisabled());
  EXPECT_EQ(rpInterface->m_statistics.Get(5), 0u);
  g_receiveFault = MERR_IO;
  for (int i = 0; i < 5; ++i) SendFromFar(500, message);
  WaitUntil([&] { return rpInterface->m_statistics.Get(5) == 5; });
  ASSERT_EQ(rpInterface->m_statistics.Get(5), 5u);
  EXPECT_FALSE(rpInterface->IsDisabled());
  SendFromFar(500, message);
  ASSERT_TRUE(WaitUntil([&] { return rpInterface->IsDisabled(); }));
  EXPECT_EQ(rpEngine->m_statistics.Get(6), 1u);
  EXPECT_TRUE(factory.Responders().empty());
}

// The namespace of the loopback engine tests goes however the test ends: a test that aborts
// inside it leaves none, and one a killed run left behind is swept by the next run.
TEST(LoopbackNamespaceTest, RemovedOnAbortAndSweptWhenLeftBehind) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  if (!Shell("command -v ip")) GTEST_SKIP() << "iproute2 is missing";
  const std::string prefix = "kvnsab";
  const auto exists = [&](pid_t pid) {
    return std::filesystem::exists(std::string(netns::kFolder) + prefix + std::to_string(pid));
  };
  // Inside a child: the body aborts (as a failed sanitizer check or a crash would end it).
  const pid_t aborted = fork();
  ASSERT_GE(aborted, 0);
  if (aborted == 0) {
    InNetworkNamespace(prefix, [] { std::abort(); });
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(aborted, &status, 0), aborted);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
  EXPECT_FALSE(exists(aborted)) << "the aborted test's namespace is gone";
  // A leftover of a process that no longer runs (killed before any handler could run).
  const pid_t killed = fork();
  ASSERT_GE(killed, 0);
  if (killed == 0) _exit(0);
  ASSERT_EQ(waitpid(killed, &status, 0), killed);
  ASSERT_TRUE(Shell("ip netns add " + prefix + std::to_string(killed)));
  ASSERT_TRUE(exists(killed));
  bool ran = false;
  InNetworkNamespace(prefix, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(exists(killed)) << "swept on start";
  EXPECT_FALSE(exists(getpid())) << "removed on return";
}

}  // namespace
