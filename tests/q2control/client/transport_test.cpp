// The client context and its socket transport against a scripted server: the version checks of
// both ends, the first byte and the request header on the wire, link failures, the owner check of
// the server's socket, the request size limit, the event thread's rounds and closing from it.
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"
#include "q2control/client/control_client.h"
#include "scripted_server.h"

namespace {

using namespace q2control;
using q2test::Bytes;
using q2test::Line;
using q2test::ScriptedServer;

const std::uint8_t kLoopback[4] = {127, 0, 0, 1};

class TransportTest : public q2test::ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    Start();
  }
  void TearDown() override {
    Q2ControlRPCClient_terminate(context_);
    ClientTest::TearDown();
  }
  std::uint32_t Open(const ScriptedServer& server, std::uint32_t major = 14, std::uint32_t minor = 0,
                     std::uint32_t build = 1) {
    const std::uint16_t port = server.port();
    return Q2ControlRPCClient_initialize(&context_, kModeAddress, &client_version_, &server_version_, major, minor,
                                         build, kLoopback, &port, 0);
  }
  Q2ControlRPCClientContext* context_ = nullptr;
  Q2ControlRPCVersion client_version_{};
  Q2ControlRPCVersion server_version_{};
};

TEST_F(TransportTest, CallersVersionIsCheckedBeforeAnySocketOpens) {
  ScriptedServer server;
  const struct {
    std::uint32_t major, minor, build, status;
  } cases[] = {{14, 1, 1, Q2_FAILURE}, {13, 0, 1, Q2_FAILURE}, {15, 0, 0, Q2_FAILURE}};
  for (const auto& c : cases) {
    EXPECT_EQ(Open(server, c.major, c.minor, c.build), c.status) << c.major << "." << c.minor;
    EXPECT_EQ(context_, nullptr);
  }
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(Logged(Line(1202, "Application RPC Minor version was less was 1 wanted at most 0")));
  EXPECT_TRUE(Logged(Line(1201, "Application RPC Major version did not match was 13 wanted 14")));

  // Any build of 14.0 is accepted.
  ASSERT_EQ(Open(server, 14, 0, 7), 0u);
  ASSERT_NE(context_, nullptr);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(client_version_.major, 14);
  EXPECT_EQ(client_version_.build, 1);
  EXPECT_STREQ(client_version_.build_date, "Feb 22 2006 18:32:39");
  EXPECT_EQ(server_version_.major, 14);
  EXPECT_STREQ(server_version_.build_date, "Jan  1 2020 00:00:00");
  EXPECT_TRUE(Logged(Line(1206, "Reported Server RPC Version 14.0.1 Build Date Jan  1 2020 00:00:00")));
}

TEST_F(TransportTest, FirstByteAndTheBigEndianRequestHeader) {
  ScriptedServer server;
  ASSERT_EQ(Open(server), 0u);
  ASSERT_TRUE(q2test::Eventually([&] { return server.requests().size() == 1; }));
  EXPECT_EQ(server.first_byte(), 0);
  const q2test::Request version = server.requests()[0];
  const Bytes header = {0, 0, 0, 0, 0, 0, 0, 36, 0, 0, 0, 40};
  EXPECT_EQ(version.header, header);
  ASSERT_EQ(version.input.size(), 36u);
  EXPECT_EQ(version.input[0], 14);
  EXPECT_EQ(version.input[1], 0);
  EXPECT_EQ(version.input[2] | (version.input[3] << 8), 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(version.input.data() + 4), "Feb 22 2006 18:32:39");

  // A call's header: call number, input length and capacity as big-endian words.
  server.SetScript([](const q2test::Request&) { return q2test::Words({0}); });
  const std::uint8_t input[3] = {1, 2, 3};
  std::uint8_t reply[0x1234];
  std::uint32_t length = 0;
  ASSERT_EQ(Q2ControlRPCClient_call(context_, 0x01020304, input, 3, reply, 0x1234, &length), 0u);
  EXPECT_EQ(length, 4u);
  ASSERT_EQ(server.requests().size(), 2u);
  const Bytes call_header = {1, 2, 3, 4, 0, 0, 0, 3, 0, 0, 0x12, 0x34};
  EXPECT_EQ(server.requests()[1].header, call_header);
  EXPECT_EQ(server.requests()[1].input, Bytes({1, 2, 3}));
}

TEST_F(TransportTest, ServersVersionReplyDecidesTheOpening) {
  const struct {
    const char* what;
    Bytes reply;
    std::uint32_t status;
    const char* line;
  } cases[] = {
      {"status only", q2test::Words({0xE0000042u}), 0xE0000042u, "RPC Server return error e0000042"},
      {"36 bytes", Bytes(36, 0), Q2_FAILURE, "RPC size is invalid wanted 40 got 36"},
      {"major 15", q2test::VersionReply(15, 3), Q2_FAILURE, "RPC Major version did not match was 15 wanted 14"},
  };
  for (const auto& c : cases) {
    ScriptedServer server([&](const q2test::Request&) { return std::optional<Bytes>(c.reply); });
    EXPECT_EQ(Open(server), c.status) << c.what;
    EXPECT_EQ(context_, nullptr) << c.what;
    EXPECT_TRUE(Logged(c.line)) << c.what << "\n" << Log();
  }
  // A refused server major still fills both records.
  EXPECT_EQ(server_version_.major, 15);
  EXPECT_EQ(server_version_.minor, 3);
  EXPECT_EQ(client_version_.major, 14);
}

TEST_F(TransportTest, ReplyLongerThanTheCapacityFailsTheLink) {
  ScriptedServer server([](const q2test::Request& r) -> std::optional<Bytes> {
    if (r.call == 0) return q2test::VersionReply();
    return q2test::Words({0, 0});
  });
  ASSERT_EQ(Open(server), 0u);
  std::uint8_t reply[4];
  std::uint32_t length = 0;
  EXPECT_EQ(Q2ControlRPCClient_call(context_, 113, nullptr, 0, reply, sizeof reply, &length), Q2_FAILURE);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(context_->rpc_on.load(), 0u);
  EXPECT_EQ(Q2ControlRPCClient_call(context_, 113, nullptr, 0, reply, sizeof reply, &length), Q2_WRONG_STATE);
  EXPECT_EQ(server.count(113), 1u) << "no exchange once the link failed";
  EXPECT_TRUE(q2test::Eventually([&] { return !server.connection_open(); }));
  // The event thread has ended with the link: closing is prompt.
  const auto start = std::chrono::steady_clock::now();
  Q2ControlRPCClient_terminate(context_);
  context_ = nullptr;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
}

TEST_F(TransportTest, RequestsOfMoreThan4096BytesAreRefusedAndTheLinkStaysUp) {
  ScriptedServer server([](const q2test::Request& r) -> std::optional<Bytes> {
    if (r.call == 0) return q2test::VersionReply();
    return q2test::Words({0});
  });
  ASSERT_EQ(Open(server), 0u);
  Bytes input(4097, 0x77);
  std::uint8_t reply[4];
  std::uint32_t length = 0;
  EXPECT_EQ(Q2ControlRPCClient_call(context_, 96, input.data(), 4097, reply, sizeof reply, &length), Q2_FAILURE);
  EXPECT_TRUE(Logged("Request of 4097 bytes is too long, at most 4096 are sent"));
  EXPECT_EQ(context_->rpc_on.load(), 1u);
  EXPECT_EQ(server.count(96), 0u);
  ASSERT_EQ(Q2ControlRPCClient_call(context_, 96, input.data(), 4096, reply, sizeof reply, &length), 0u);
  ASSERT_EQ(server.count(96), 1u);
  EXPECT_EQ(server.requests().back().input, Bytes(4096, 0x77));
  EXPECT_EQ(server.requests().back().input_length, 4096u);
}

// A listener of another user (nobody) on the port: refused after the connect, before any byte.
TEST_F(TransportTest, ServerSocketOfAnotherUserIsRefusedAndGetsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child makes system calls only: listen as nobody, tell the port, count what arrives.
    ::close(report[0]);
    std::uint32_t answer[2] = {0, 0xFFFFFFFFu};
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      int listener = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof address;
      if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener, 4) == 0 &&
          ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
        answer[0] = ntohs(address.sin_port);
        (void)!::write(report[1], &answer[0], 4);
        std::uint32_t received = 0;
        for (int connection = 0; connection < 2; ++connection) {
          int fd = ::accept(listener, nullptr, nullptr);
          std::uint8_t scratch[256];
          ssize_t n;
          // Bounded: a client that sent and now waits for an answer is not waited for.
          pollfd entry{fd, POLLIN, 0};
          while (::poll(&entry, 1, 1000) == 1 && (n = ::recv(fd, scratch, sizeof scratch, 0)) > 0)
            received += static_cast<std::uint32_t>(n);
          ::close(fd);
        }
        answer[1] = received;
      }
    }
    (void)!::write(report[1], &answer[1], 4);
    ::_exit(0);
  }
  ::close(report[1]);
  std::uint32_t port = 0;
  ASSERT_EQ(::read(report[0], &port, 4), 4);
  ASSERT_NE(port, 0u) << "the child could not listen as nobody";
  const std::uint16_t port16 = static_cast<std::uint16_t>(port);
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Q2ControlRPCClient_initialize(&context_, kModeAddress, nullptr, nullptr, 14, 0, 1, kLoopback, &port16, 0),
              Q2_FAILURE);
    EXPECT_EQ(context_, nullptr);
  }
  std::uint32_t received = 0xFFFFFFFFu;
  ASSERT_EQ(::read(report[0], &received, 4), 4);
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(received, 0u) << "nothing is sent to a server of another user";
  EXPECT_EQ(Count("is not run by root or by our user; not connecting"), 1u) << "logged once for the retries";

  // Our own server is still reached.
  ScriptedServer ours;
  ASSERT_EQ(Open(ours), 0u);
}

// A round of the event thread waits 100 ms, then 10 ms for every key without a callback. The test
// adds up the waits the thread asks for between two calls of the callback, not the time they
// take, which a loaded machine stretches.
TEST_F(TransportTest, EventRoundLasts100MsAndTenMoreForEveryKeyWithoutACallback) {
  ScriptedServer server;
  ASSERT_EQ(Open(server), 0u);
  ASSERT_TRUE(q2test::Eventually([&] { return context_->event_thread.load() != 0; }));
  static std::mutex lock;
  static std::atomic<DWORD> event_thread{0};
  static std::uint32_t waited = 0;          // since the callback's last call
  static std::vector<std::uint32_t> rounds;  // the waits of each round that a call ended
  event_thread = context_->event_thread.load();
  {
    std::lock_guard hold(lock);
    waited = 0;
    rounds.clear();
  }
  os_set_sleep_for_tests([](std::uint32_t ms) {
    if (GetCurrentThreadId() == event_thread.load()) {
      std::lock_guard hold(lock);
      waited += ms;
    }
    Sleep(ms);
  });
  struct Restore {
    ~Restore() { os_set_sleep_for_tests(nullptr); }
  } restore;
  auto record = [](void*, std::uint32_t) {
    std::lock_guard hold(lock);
    rounds.push_back(waited);
    waited = 0;
  };
  // The callback sits on the context's own engine change event.
  ASSERT_EQ(Q2CallbackDispatcher_add(context_->dispatcher, context_->engine_change_event, record, nullptr, 0), 0u);
  // Four whole rounds after the next call (the round under way when the keys change is mixed).
  auto whole_rounds = [&] {
    {
      std::lock_guard hold(lock);
      rounds.clear();
    }
    EXPECT_TRUE(q2test::Eventually([&] {
      std::lock_guard hold(lock);
      return rounds.size() >= 6;
    }));
    std::lock_guard hold(lock);
    return std::vector<std::uint32_t>(rounds.begin() + 2, rounds.begin() + 6);
  };
  EXPECT_EQ(whole_rounds(), (std::vector<std::uint32_t>(4, 100)));
  Q2EventRegistration* keys[8] = {};
  for (auto*& key : keys) ASSERT_EQ(context_->create_event(context_, &key, 7), 0u);
  EXPECT_EQ(whole_rounds(), (std::vector<std::uint32_t>(4, 180)));
  for (auto* key : keys) context_->destroy_event(context_, key);
}

TEST_F(TransportTest, ClosingFromACallbackDoesNotWaitForItself) {
  ScriptedServer server;
  ASSERT_EQ(Open(server), 0u);
  struct Probe {
    Q2ControlRPCClientContext* context;
    std::atomic<int> entered{0};
    std::atomic<bool> returned{false};
  } probe{context_};
  auto close_self = [](void* user, std::uint32_t) {
    auto* p = static_cast<Probe*>(user);
    if (p->entered++ != 0) return;
    Q2ControlRPCClient_terminate(p->context);
    p->returned = true;
  };
  ASSERT_EQ(Q2CallbackDispatcher_add(context_->dispatcher, context_->engine_change_event, close_self, &probe, 0), 0u);
  context_ = nullptr;  // the callback closes it
  EXPECT_TRUE(q2test::Eventually([&] { return probe.returned.load(); })) << "terminate waited for its own thread";
  EXPECT_TRUE(q2test::Eventually([&] { return !server.connection_open(); })) << "the connection is closed";
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(probe.entered.load(), 1) << "no round after the close";
}

}  // namespace
