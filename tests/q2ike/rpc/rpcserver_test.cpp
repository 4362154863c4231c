// The IKE RPC server on 127.0.0.1 with the administrator's log-on and a small dispatcher of the
// test's own, driven by a client written in Python from the protocol alone (ikerpc_client.py):
// the version exchange, the log-on, references, wire rules, the request bound; and from here the
// peer checks, the counters, the pool's limits and the stop.
#include "q2ike/rpc/server/rpctcpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcrypto/cryptolib.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "mlib/module.h"
#include "mlib/registry.h"
#include "mlib/socket/msocket.h"
#include "mlib_test_support.h"
#include "q2ike/rpc/server/rpcprotocol.h"
#include "q2ike/system/administratorlogon.h"
#include "support/eventually.h"
#include "support/blind_client.h"

namespace {

using namespace q2ikerpc;
using Clock = std::chrono::steady_clock;

long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

using kvtest::Eventually;

// The requests of call 0x903 served: the one call of the test dispatcher that changes something.
std::atomic<int> g_changesServed{0};

// The calls of ikerpc_client.py's description: walks that hand out references to fixed objects,
// an echo of a string and a call that fails after writing.
class TestDispatcher : public C_RPCDispatcher {
 public:
  bool Dispatch(std::uint32_t call, C_RPCCall& context, StatusCode& status) override {
    switch (call) {
      case 0x200: status = Walk(context, std::nullopt, RefKind::kNetworkInterface); return true;
      case 0x300: status = Walk(context, RefKind::kNetworkInterface, RefKind::kPeer); return true;
      case 0x400: status = Walk(context, RefKind::kPeer, RefKind::kPhase1Session); return true;
      case 0x500: status = Walk(context, RefKind::kPhase1Session, RefKind::kPhase2Session); return true;
      case 0x901: {
        RpcString text;
        status = ReadString(context.Request(), text);
        if (status >= 0) status = WriteString(context.Reply(), text);
        return true;
      }
      case 0x902:
        context.Reply().WriteU32BE(0xDEADBEEF);
        status = MERR_BUFFER_TOO_SMALL;
        return true;
      case 0x903:
        g_changesServed.fetch_add(1);
        status = MSUCCESS;
        return true;
      default: return false;
    }
  }

 private:
  static StatusCode Walk(C_RPCCall& context, std::optional<RefKind> parent, RefKind child) {
    RemoteReferences& refs = context.References();
    TRefPointer<RefCountedObject> rpObject;
    std::uint32_t ref = 0;
    StatusCode status = MSUCCESS;
    if (parent) {
      if ((status = context.Request().ReadU32BE(ref)) < 0) return status;
      if ((status = refs.Find(*parent, ref, rpObject)) < 0) return status;
    }
    if ((status = context.Request().ReadU32BE(ref)) < 0) return status;
    if (ref != 0 && (status = refs.Find(child, ref, rpObject)) < 0) return status;
    TRefPointer<RefCountedObject> rpChild(new RefCountedObject());
    if ((status = refs.HandOut(child, rpChild, ref)) < 0) return status;
    OutputStream& out = context.Reply();
    switch (child) {
      case RefKind::kNetworkInterface: return WriteNetworkInterfaceRecord(out, ref, IPAddress(10, 0, 0, 1), 500, 77);
      case RefKind::kPeer: return WritePeerRecord(out, ref, IPAddress(10, 0, 0, 2), 4500, 88);
      case RefKind::kPhase1Session: return WriteSessionRecord(out, ref, true, 99);
      case RefKind::kPhase2Session: return WriteSessionRecord(out, ref, false, 100);
    }
    return MERR_INVALID_ARGUMENT;
  }
};

class TestDispatchers : public C_RPCDispatcherFactory {
 public:
  StatusCode CreateDispatcher(TAutoPointer<C_RPCDispatcher>& apDispatcher) override {
    apDispatcher = new TestDispatcher();
    return MSUCCESS;
  }
};

constexpr const char* kUser = "IKEAdministrator";
constexpr const char* kPassword = "Quiet Pine 42";

class RpcServerTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog(LOG_LEVEL_ALL);
    ASSERT_EQ(SetModulePath("\\Windows\\kvikehost.exe"), MSUCCESS);
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    ASSERT_EQ(q2ikesystem::AdministratorLogon(kUser, kPassword, nullptr), MSUCCESS);
    // A port the system picks, never the service's own.
    ASSERT_EQ(WriteRegistryDWORD(TStringRef("IKERPC/Port"), 0), MSUCCESS);
  }
  void TearDown() override {
    if (runner_.joinable()) StopServer();
    if (rpPool_) rpPool_->Shutdown();
    server_ = nullptr;
    C_RPCServerInstance::SetTimeLimitForTests(0);
    SetFirstRefCounterForTests(0);
    q2ikesystem::ClearAdministratorState();
    SocketsCleanup();
    mCrypto::CryptoLib::Terminate();
    DeviceRootTest::TearDown();
  }

  // The session pool of the service: three threads, two kept, a queue of three.
  void StartServer() {
    ASSERT_EQ(FixedSizeThreadPool::Create(rpPool_, 3, 2, 1000), MSUCCESS);
    TRefPointer<C_RPCServerAuth> rpAuth(C_RPCServerAuth::Create());
    TRefPointer<C_RPCDispatcherFactory> rpDispatchers(new TestDispatchers());
    ASSERT_EQ(C_RPCTCPServer::Create(server_, rpPool_, rpAuth, rpDispatchers), MSUCCESS);
    runner_ = std::thread([this] { result_.store(server_->Run()); });
    ASSERT_TRUE(Eventually([&] { return server_->GetListeningPort() != 0; }));
    port_ = server_->GetListeningPort();
  }
  long StopServer() {
    const auto start = Clock::now();
    server_->Stop();
    runner_.join();
    return ElapsedMs(start);
  }
  std::vector<std::uint32_t> Counters() const {
    const ServerCounters& c = server_->GetCounters();
    return {c.connectionsAccepted.load(), c.connectionsRefused.load(), c.sessionsStarted.load(),
            c.sessionsEnded.load()};
  }

  // Runs the cases of the Python client; its lines name the failures.
  std::string RunClient(const std::vector<std::string>& cases, const char* user = kUser,
                        const char* password = kPassword) {
    std::string command = std::string("python3 '") + KV_IKERPC_CLIENT + "' " + std::to_string(port_) + " '" + user +
                          "' '" + password + "'";
    for (const std::string& c : cases) command += " " + c;
    command += " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pclose(pipe);
    if (status != 0 && out.empty()) out = "client exit status " + std::to_string(status);
    return out;
  }

  // A plain connection from the test; -1 when it cannot connect.
  int Connect() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port_);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      close(s);
      return -1;
    }
    return s;
  }
  // What arrives within the wait: the bytes, or "closed" when the server closes first.
  static std::string Receive(int s, std::size_t count, long waitMs) {
    std::string bytes;
    const auto start = Clock::now();
    timeval wait{0, 20 * 1000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (bytes.size() < count && ElapsedMs(start) < waitMs) {
      char buffer[256];
      const ssize_t n = ::recv(s, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
      if (n == 0) return "closed";
      if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }
  // Whether the server closes the connection within the wait, whatever it sends before.
  static bool ClosedWithin(int s, long waitMs) {
    const auto start = Clock::now();
    while (ElapsedMs(start) < waitMs)
      if (Receive(s, 4096, 100) == "closed") return true;
    return false;
  }
  static std::string Version() { return std::string("\x00\x07\x00\x01", 4) + "Feb 22 2006 18:32:31" + '\0'; }
  static void Send(int s, const std::string& bytes) {
    ASSERT_EQ(::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Version exchange and log-on as the client side; the server then waits for a request.
  static void LogOn(int s, long versionWaitMs = 3000) {
    ASSERT_EQ(Receive(s, Version().size(), versionWaitMs), Version());
    Send(s, std::string("\x00\x07\x00\x01", 4) + "Feb 22 2006 18:34:15" + '\0');
    ASSERT_EQ(Receive(s, 4, 3000), std::string(4, '\0'));
    Send(s, std::string(kUser) + '\0' + kPassword + '\0');
  }

  // Call 0x901 (the echo) on a logged-on connection: the reply's bytes, or what came instead.
  static std::string Echo(int s, const std::string& text, long waitMs) {
    const std::string payload = text + '\0';
    std::string request = std::string("\x00\x00\x09\x01", 4);
    for (int shift = 24; shift >= 0; shift -= 8) request += static_cast<char>((payload.size() >> shift) & 0xFF);
    Send(s, request + payload);
    return Receive(s, 8 + payload.size(), waitMs);
  }
  static std::string EchoReply(const std::string& text) {
    const std::string payload = text + '\0';
    return std::string(7, '\0') + static_cast<char>(payload.size()) + payload;
  }

  static std::size_t OpenDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
  }

  TRefPointer<ThreadPool> rpPool_;
  TAutoPointer<C_RPCTCPServer> server_;
  std::thread runner_;
  std::atomic<std::int32_t> result_{1};
  std::uint16_t port_ = 0;
};

TEST_F(RpcServerTest, PythonClientFindsTheProtocolAsDescribed) {
  StartServer();
  const std::vector<std::string> cases = {
      "server_speaks_first", "minor_0", "minor_1", "minor_2", "major_6", "major_8",
      "wrong_password", "empty_password", "user_case", "user_prefix",
      "references", "unknown_call", "wire_rules", "payload_over_limit", "payload_at_limit"};
  EXPECT_EQ(RunClient(cases), "");
  EXPECT_TRUE(Logged("Client major version incompatible 6 != 7"));
  EXPECT_TRUE(Logged("Client major version incompatible 8 != 7"));
  EXPECT_TRUE(Logged("Client Minor version incompatible 2 > 1"));
  EXPECT_TRUE(Logged("Client version accepted 7.0 Feb 22 2006 18:34:15"));
  EXPECT_TRUE(Logged("PAP Auth - Invalid User Name ikeadministrator"));
  EXPECT_TRUE(Logged("PAP Auth - Invalid Password For User IKEAdministrator"));
  EXPECT_TRUE(Logged("C_RPCServerInstance() Invalid OpCODE 00000109"));
  EXPECT_TRUE(Logged("C_RPCServerInstance() Invalid Remote Ref OpCODE 50000000"));
  // Every connection was allowed, and every session has ended.
  const auto n = static_cast<std::uint32_t>(cases.size());
  EXPECT_TRUE(Eventually([&] { return Counters()[3] == n; }));
  EXPECT_EQ(Counters(), (std::vector<std::uint32_t>{n, 0, n, n}));
}

TEST_F(RpcServerTest, ReferenceCounterRefusesHandOutsAtItsEdge) {
  SetFirstRefCounterForTests(kRefCounterLimit - 1);
  StartServer();
  EXPECT_EQ(RunClient({"counter_edge"}), "");
}

TEST_F(RpcServerTest, PeersOtherThanLocalRootOrOurUserAreRefusedAndCounted) {
  StartServer();
  EXPECT_EQ(RunClient({"minor_1", "from_127_0_0_2"}), "");
  EXPECT_TRUE(Eventually([&] { return Counters()[3] == 1; }));
  EXPECT_EQ(Counters(), (std::vector<std::uint32_t>{1, 1, 1, 1}));

  // A client of another user on 127.0.0.1: its connection closes without a byte.
  if (geteuid() != 0) GTEST_SKIP() << "a client forked as nobody needs root";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int s = Connect();
    if (s < 0) _exit(3);
    _exit(Receive(s, 1, 3000) == "closed" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Counters(), (std::vector<std::uint32_t>{1, 2, 1, 1}));
}

TEST_F(RpcServerTest, ThreeServedThreeQueuedTheSeventhClosedAtOnceAndStopEndsThemAll) {
  const std::size_t descriptors = OpenDescriptors();
  StartServer();
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect());
    ASSERT_GE(clients.back(), 0);
    LogOn(clients.back());
  }
  // The next three wait in the pool's queue: no version yet.
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Connect());
    ASSERT_GE(clients.back(), 0);
  }
  ASSERT_TRUE(Eventually([&] { return static_cast<FixedSizeThreadPool&>(*rpPool_).GetQueuedCount() == 3; }));
  EXPECT_EQ(Receive(clients[3], 1, 300), "");
  // The seventh cannot be queued: its connection closes at once.
  const auto start = Clock::now();
  const int seventh = Connect();
  ASSERT_GE(seventh, 0);
  EXPECT_EQ(Receive(seventh, 1, 3000), "closed");
  EXPECT_LT(ElapsedMs(start), 500);
  close(seventh);
  // One served client leaves: the first queued one gets its version.
  close(clients[0]);
  EXPECT_EQ(Receive(clients[3], Version().size(), 3000), Version());

  // Stop with three sessions running and two queued: every connection closes, Run gives 0.
  EXPECT_LT(StopServer(), 1500);
  EXPECT_EQ(result_.load(), MSUCCESS);
  for (std::size_t i = 1; i < clients.size(); ++i) {
    EXPECT_TRUE(ClosedWithin(clients[i], 3000)) << i;
    close(clients[i]);
  }
  EXPECT_EQ(Counters()[0], 7u);
  EXPECT_EQ(Counters()[2], Counters()[3]);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

// Requests sent blind by a process of another user, who knows the administrator's password: the
// version, the log-on and a call that changes something, all in one send, then the socket closed
// at once (so that by the time the server looks its end is no longer established), behind bursts
// of short connections that keep the kernel's tables full. None of them is ever let in, logged
// on or served; the server's own user still gets in afterwards.
TEST_F(RpcServerTest, BlindRequestsOfAnotherUserThatCloseAtOnceAreNeverServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  StartServer();
  const std::string stream = std::string("\x00\x07\x00\x01", 4) + "Feb 22 2006 18:34:15" + '\0' + kUser + '\0' +
                             kPassword + '\0' + std::string("\x00\x00\x09\x03\x00\x00\x00\x00", 8);
  const int served = g_changesServed.load();
  constexpr int kTries = 40;
  const char verdict = kvtest::SendBlindAsNobody(port_, stream.data(), stream.size(), kTries);
  ASSERT_EQ(verdict, 'd') << "x: the child could not become nobody";

  // The listener takes connections in their order: once this client is served, every one of the
  // child's has been judged; then every session that began has ended.
  const int s = Connect();
  ASSERT_GE(s, 0);
  LogOn(s);
  EXPECT_EQ(Echo(s, "own user", 5000), EchoReply("own user")) << "the server's own user still gets in";
  close(s);
  ASSERT_TRUE(Eventually([&] {
    return Counters()[2] == Counters()[3] && static_cast<FixedSizeThreadPool&>(*rpPool_).GetQueuedCount() == 0;
  }));
  EXPECT_EQ(g_changesServed.load(), served) << "a blind request of another user was served";
  EXPECT_EQ(Counters()[0], 1u) << "a connection of another user was let in";
  EXPECT_EQ(Counters()[2], 1u) << "a session began for another user's connection";
  EXPECT_EQ(Counters()[1] + Counters()[0], static_cast<std::uint32_t>(kTries) + 1) << "every blind try was judged";
}

// The three session threads held by two connections that send nothing and one whose request stops
// after ten of its 1 MiB: each is closed when the time limit has passed, so a client queued behind
// them is served; a logged-on session that sits idle for longer than the limit stays.
TEST_F(RpcServerTest, SilentAndHalfSentConnectionsAreClosedAndAnIdleSessionStays) {
  constexpr long kLimitMs = 3000;
  C_RPCServerInstance::SetTimeLimitForTests(kLimitMs);
  StartServer();
  const int idle = Connect();
  ASSERT_GE(idle, 0);
  LogOn(idle);
  ASSERT_EQ(Echo(idle, "first", 5000), EchoReply("first"));
  const int silent = Connect();
  ASSERT_GE(silent, 0);
  ASSERT_EQ(Receive(silent, Version().size(), 5000), Version());
  const int half = Connect();
  ASSERT_GE(half, 0);
  LogOn(half);
  Send(half, std::string("\x00\x00\x09\x01\x00\x10\x00\x00", 8) + std::string(10, 'h'));
  // Every session thread is taken: the next two wait in the pool's queue.
  const int silentQueued = Connect();
  ASSERT_GE(silentQueued, 0);
  ASSERT_TRUE(Eventually([&] { return static_cast<FixedSizeThreadPool&>(*rpPool_).GetQueuedCount() == 1; }));
  const auto start = Clock::now();
  const int client = Connect();
  ASSERT_GE(client, 0);
  // Served once the two stuck sessions have been closed (a limit after they began); without the
  // limit the version never comes.
  LogOn(client, 4 * kLimitMs);
  EXPECT_EQ(Echo(client, "served", 5000), EchoReply("served"));
  EXPECT_LT(ElapsedMs(start), 3 * kLimitMs) << "on a loaded machine a limit and a little; never much more";
  EXPECT_TRUE(ClosedWithin(silent, 3000));
  EXPECT_TRUE(ClosedWithin(half, 3000));
  EXPECT_TRUE(ClosedWithin(silentQueued, 4 * kLimitMs)) << "the limit runs from the session's start";
  EXPECT_TRUE(Logged("no complete request within 3000 ms, connection closed"));
  // The idle session has waited longer than the limit, and is still served.
  EXPECT_EQ(Echo(idle, "still here", 5000), EchoReply("still here"));
  for (int s : {idle, silent, half, silentQueued, client}) close(s);
}

// A refused log-on's user name is logged with its control characters escaped, so that a name
// cannot write a line of its own; with no administrator logged on (an empty name), an empty user
// name is refused as a user name, before any password is looked at.
TEST_F(RpcServerTest, RefusedLogOnsLogTheNameEscapedAndAnEmptyAdministratorAcceptsNoName) {
  StartServer();
  auto refusedLogOn = [&](const std::string& user, const std::string& password) {
    const int s = Connect();
    ASSERT_GE(s, 0);
    ASSERT_EQ(Receive(s, Version().size(), 5000), Version());
    Send(s, std::string("\x00\x07\x00\x01", 4) + "Feb 22 2006 18:34:15" + '\0');
    ASSERT_EQ(Receive(s, 4, 5000), std::string(4, '\0'));
    Send(s, user + '\0' + password + '\0');
    EXPECT_TRUE(ClosedWithin(s, 5000));
    close(s);
  };
  refusedLogOn("forged\nPAP Auth - Invalid Password For User IKEAdministrator\r\x1b\\", kPassword);
  EXPECT_TRUE(Logged("PAP Auth - Invalid User Name forged\\x0aPAP Auth - Invalid Password For User "
                     "IKEAdministrator\\x0d\\x1b\\\\"));
  EXPECT_FALSE(Logged("PAP Auth - Invalid Password For User IKEAdministrator")) << "a forged line";
  refusedLogOn(std::string(kUser) + "\x7f", "wrong");
  EXPECT_TRUE(Logged("PAP Auth - Invalid User Name IKEAdministrator\\x7f"));

  q2ikesystem::ClearAdministratorState();
  const std::size_t before = LogLines().size();
  refusedLogOn("", "");
  std::string after;
  const std::vector<std::string> lines = LogLines();
  for (std::size_t i = before; i < lines.size(); ++i) after += lines[i] + '\n';
  EXPECT_NE(after.find("PAP Auth - Invalid User Name \n"), std::string::npos) << after;
  EXPECT_EQ(after.find("PAP Auth - Invalid Password For User"), std::string::npos)
      << "the empty name was taken for the administrator's";
}

}  // namespace
