// The control server over loopback connections: the version handshake, the framing limits,
// unknown calls, the mode byte, the reply status's byte order, the peer checks, and the start
// and stop.
// The fixture brings the Windows Sockets layer, which comes before the C library's socket headers.
#include "rpc_fixture.h"
#include "support/held_namespace.h"
#include "support/tunnel_esp_sa.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "support/eventually.h"
#include "support/blind_client.h"

namespace {

using kvtest::ControlRpcClient;
using Bytes = std::vector<std::uint8_t>;

TEST_F(RpcTest, HandshakeAcceptsVersion14Point0WithAnyBuildAndDate) {
  const struct {
    const char* name;
    std::uint16_t build;
    const char* date;
  } cases[] = {{"the clients' own", 1, "Feb 22 2006 18:32:39"}, {"another build", 0xBEEF, "yesterday"}, {"empty date", 0, ""}};
  for (const auto& c : cases) {
    ControlRpcClient client;
    ASSERT_TRUE(client.Connect(port_)) << c.name;
    auto reply = client.Call(0, ControlRpcClient::VersionInput(14, 0, c.build, c.date), 40);
    ASSERT_TRUE(reply.has_value()) << c.name;
    // status 0, 14.0, build 1 little-endian, the server's date NUL-terminated.
    Bytes expected = {0, 0, 0, 0, 14, 0, 1, 0};
    const char date[] = "Feb 22 2006 18:35:43";
    expected.insert(expected.end(), date, date + sizeof date);
    ASSERT_EQ(reply->size(), 40u) << c.name;
    EXPECT_EQ(ControlRpcClient::Hex(Bytes(reply->begin(), reply->begin() + expected.size())),
              ControlRpcClient::Hex(expected))
        << c.name;
    // The connection goes on serving.
    EXPECT_TRUE(client.Handshake()) << c.name;
  }
}

TEST_F(RpcTest, HandshakeRefusalsCloseTheConnection) {
  Bytes version = ControlRpcClient::VersionInput();
  const struct {
    const char* name;
    Bytes input;
    std::uint32_t max_output;
    const char* logged;
  } cases[] = {
      {"version 14.1", ControlRpcClient::VersionInput(14, 1), 40,
       "Client with minor version number 1 tried to connect (accepting at most minor version 0)"},
      {"version 13.0", ControlRpcClient::VersionInput(13, 0), 40,
       "Client with major version number 13 tried to connect (accepting only major version 14)"},
      {"35 bytes", Bytes(version.begin(), version.begin() + 35), 40,
       "rpc_get_version_unmarshall() rpc arrived with wrong input data size. Received 35 wanted 36"},
      {"37 bytes", [&] { Bytes b = version; b.push_back(0); return b; }(), 40,
       "rpc_get_version_unmarshall() rpc arrived with wrong input data size. Received 37 wanted 36"},
      {"maximum output 39", version, 39,
       "rpc_get_version_unmarshall() rpc arrived with wrong input data size. Received 39 wanted 40"},
  };
  for (const auto& c : cases) {
    ControlRpcClient client;
    ASSERT_TRUE(client.Connect(port_)) << c.name;
    ASSERT_TRUE(client.SendRequest(0, c.input, c.max_output)) << c.name;
    EXPECT_TRUE(client.ClosedByServer()) << c.name;
    EXPECT_TRUE(Logged(c.logged)) << c.name;
  }
  EXPECT_TRUE(Logged("Q2ControlRPCServer_process failed"));
}

TEST_F(RpcTest, FramingLimitsAndUnknownCalls) {
  // 0x10000 of input and of maximum output is served (call 67 reads no input).
  {
    auto client = Client();
    auto reply = client->Call(67, Bytes(0x10000, 0xAB), 0x10000);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->size(), 40u);
    EXPECT_EQ(ControlRpcClient::Le32(*reply, 0), 0u);
    EXPECT_EQ((*reply)[4], 3);  // the engine's version 3.2.193
    EXPECT_EQ((*reply)[5], 2);
    EXPECT_EQ((*reply)[6] | ((*reply)[7] << 8), 193);
  }
  const struct {
    const char* name;
    Bytes request;
    const char* logged;
  } cases[] = {
      {"input 0x10001", ControlRpcClient::Header(67, 0x10001, 40), "InBuffer is to big wants 65537 of only 65536"},
      {"output 0x10001", ControlRpcClient::Header(67, 0, 0x10001), "OutBuffer is to big wants 65537 of only 65536"},
      {"call 1", ControlRpcClient::Header(1, 0, 0x10000), "Q2ControlRPCServer_process failed"},
      {"call 65", ControlRpcClient::Header(65, 0, 0x10000), "Q2ControlRPCServer_process failed"},
      {"call 146", ControlRpcClient::Header(146, 0, 0x10000), "Q2ControlRPCServer_process failed"},
      {"call 0xFFFFFFFF", ControlRpcClient::Header(0xFFFFFFFFu, 0, 0x10000), "Q2ControlRPCServer_process failed"},
  };
  for (const auto& c : cases) {
    auto client = Client();
    ASSERT_TRUE(client->SendRaw(c.request)) << c.name;
    EXPECT_TRUE(client->ClosedByServer()) << c.name;
    EXPECT_TRUE(Logged(c.logged)) << c.name;
  }
}

TEST_F(RpcTest, AnyNonzeroModeByteSelectsBigEndianAndTheHandshakeIsTheNativeOne) {
  ControlRpcClient native;
  ASSERT_TRUE(native.Connect(port_, 0));
  auto native_reply = native.Call(0, ControlRpcClient::VersionInput(), 40);
  ASSERT_TRUE(native_reply.has_value());
  for (std::uint8_t mode : {1, 0x80, 0xFF}) {
    ControlRpcClient client;
    ASSERT_TRUE(client.Connect(port_, mode));
    auto reply = client.Call(0, ControlRpcClient::VersionInput(), 40);
    ASSERT_TRUE(reply.has_value()) << int{mode};
    // The same 40 bytes, the build number 1 little-endian included.
    EXPECT_EQ(ControlRpcClient::Hex(*reply), ControlRpcClient::Hex(*native_reply)) << int{mode};
    EXPECT_EQ((*reply)[6], 1);
    // A big-endian call: the failure status of a handle that names nothing, big-endian.
    auto failed = client.Call(64, ControlRpcClient::Le32s({0x12345678}), 24);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(ControlRpcClient::Hex(*failed), "e0000005");
  }
}

TEST_F(RpcTest, BigEndianInputTooShortGetsTheEmptyReplyAndTheConnectionStays) {
  ControlRpcClient client;
  ASSERT_TRUE(client.Connect(port_, 1));
  ASSERT_TRUE(client.Handshake());
  // Call 49 wants 12 bytes: SPD handle, previous entry, direction.
  auto reply = client.Call(49, std::vector<std::uint8_t>(11, 0), 80);
  ASSERT_TRUE(reply.has_value());
  EXPECT_TRUE(reply->empty());
  EXPECT_TRUE(Logged("SPD_enumerate_unmarshall() rpc parse error was 11 wanted at least 12"));
  EXPECT_TRUE(client.Handshake());
}

TEST_F(RpcTest, BigEndianOutputWithoutRoomClosesTheConnection) {
  ControlRpcClient client;
  ASSERT_TRUE(client.Connect(port_, 1));
  ASSERT_TRUE(client.Handshake());
  std::uint32_t context = FirstContextHandle(client);
  ASSERT_NE(context, 0u);
  std::vector<std::uint8_t> input = ControlRpcClient::Le32s({context});
  for (std::uint8_t byte : {0, 0, 0, 2}) input.push_back(byte);  // parameter 2, the statistics
  auto reply = client.Call(73, input, 1436);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->size(), 1436u);
  EXPECT_EQ(ControlRpcClient::Be32(*reply, 0), 0u);
  ASSERT_TRUE(client.SendRequest(73, input, 1435));
  EXPECT_TRUE(client.ClosedByServer());
  EXPECT_TRUE(Logged("Input buffer of 1435 bytes is too small"));
}

TEST_F(RpcTest, FailureStatusIsTheWholeReplyInLittleEndianOrder) {
  auto client = Client();
  // An engine context handle that names nothing.
  auto reply = client->Call(64, ControlRpcClient::Le32s({0x12345678}), 24);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(ControlRpcClient::Hex(*reply), "050000e0");
  // The connection stays open after a failing operation.
  EXPECT_TRUE(client->Handshake());
}

TEST_F(RpcTest, AClientThatClosesEarlyLeavesTheServerServing) {
  {
    ControlRpcClient early;
    ASSERT_TRUE(early.Connect(port_, std::nullopt));  // not even the mode byte
  }
  {
    ControlRpcClient partial;
    ASSERT_TRUE(partial.Connect(port_));
    ASSERT_TRUE(partial.SendRaw(ControlRpcClient::Header(0, 36, 40)));
    ASSERT_TRUE(partial.SendRaw(Bytes(10, 14)));  // 10 of the 36 bytes announced
  }
  auto client = Client();
  EXPECT_TRUE(client->Handshake());
}

// Waits for the server's thread count (the listener and one per connection).
bool ThreadsBecome(std::uint32_t count) {
  return kvtest::Eventually([count] { return Q2ControlRPC_threads() == count; });
}

// At most 32 connections are served at once: one more is logged and closed at once, and a place
// that comes free is taken again.
TEST_F(RpcTest, AConnectionOverTheCapIsClosedAtOnce) {
  std::vector<std::unique_ptr<ControlRpcClient>> clients;
  for (std::uint32_t i = 0; i < kRPCMaxConnections; ++i) clients.push_back(Client());
  ControlRpcClient extra;
  ASSERT_TRUE(extra.Connect(port_));
  EXPECT_TRUE(extra.ClosedByServer());
  EXPECT_TRUE(Logged("RPC connection dropped: 32 connections are served already"));
  clients.front().reset();
  ASSERT_TRUE(ThreadsBecome(kRPCMaxConnections));  // the listener and 31 connections
  clients.front() = Client();
  for (auto& client : clients) EXPECT_TRUE(client->Handshake());
}

// A connection has 10 s of the engine clock for its mode byte, and a request as long from its
// first bytes on; a connection idle between requests stays open however long it waits.
TEST_F(RpcTest, ASlowConnectionIsClosedAndAnIdleOneKept) {
  ControlRpcClient silent;
  ASSERT_TRUE(silent.Connect(port_, std::nullopt));
  ASSERT_TRUE(ThreadsBecome(2));
  auto idle = Client();
  auto half_header = Client();
  ASSERT_TRUE(half_header->SendRaw({0, 0, 0}));
  auto half_input = Client();
  ASSERT_TRUE(half_input->SendRaw(ControlRpcClient::Header(0, 36, 40)));
  ASSERT_TRUE(half_input->SendRaw(Bytes(10, 14)));  // 10 of the 36 bytes announced
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the first bytes are read
  ControlRpcClient* slow[] = {&silent, half_header.get(), half_input.get()};

  clock_.Advance(kRPCRequestTimeLimitMs - 1);
  for (ControlRpcClient* client : slow) EXPECT_FALSE(client->ClosedByServer(300)) << "closed early";
  clock_.Advance(1);
  for (ControlRpcClient* client : slow) EXPECT_TRUE(client->ClosedByServer());
  EXPECT_TRUE(Logged("RPC connection sent no mode byte within 10000 ms, closed"));
  EXPECT_TRUE(Logged("RPC request not complete within 10000 ms, connection closed"));

  clock_.Advance(10 * kRPCRequestTimeLimitMs);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(idle->Handshake());
}

// A client bound to 127.0.0.2 reaches the listener on 127.0.0.1 over the loopback, but is no
// local peer of the server's kind.
TEST_F(RpcTest, APeerOtherThan127Point0Point0Point1IsDropped) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7F000002);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port_);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  std::uint8_t byte = 0;
  ASSERT_EQ(::send(fd, &byte, 1, MSG_NOSIGNAL), 1);
  pollfd entry{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 5000), 1);
  std::uint8_t scratch[4];
  EXPECT_LE(::recv(fd, scratch, sizeof scratch, 0), 0);
  ::close(fd);
  EXPECT_TRUE(Logged("Not a local RPC connection, dropped"));
}

// A process of another user (nobody) is dropped before its first byte is read.
TEST_F(RpcTest, APeerOfAnotherUserIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child only makes system calls: connect as nobody and report whether the server closed.
    char verdict = 'x';
    if (::setgid(65534) == 0 && ::setuid(65534) == 0) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(port_);
      server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) {
        std::uint8_t request[1 + 12 + 36] = {0, 0, 0, 0, 0, 0, 0, 0, 36, 0, 0, 0, 40, 14, 0};
        ::send(fd, request, sizeof request, MSG_NOSIGNAL);
        pollfd entry{fd, POLLIN, 0};
        std::uint8_t scratch[64];
        verdict = ::poll(&entry, 1, 5000) == 1 && ::recv(fd, scratch, sizeof scratch, 0) <= 0 ? 'c' : 'a';
      }
    }
    (void)!::write(result[1], &verdict, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char verdict = 0;
  ASSERT_EQ(::read(result[0], &verdict, 1), 1);
  ::close(result[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(verdict, 'c') << "c: closed, a: answered, x: the child could not connect as nobody";
  EXPECT_TRUE(Logged("RPC connection from a process of another user, dropped"));
  // The server's own user is still served.
  EXPECT_TRUE(Client()->Handshake());
}

// n bytes from the socket by system calls alone (for a forked child); false when it closes.
bool ReceiveExactly(int fd, std::uint8_t* buffer, std::uint32_t n) {
  for (std::uint32_t got = 0; got < n;) {
    ssize_t received = ::recv(fd, buffer + got, n - got, 0);
    if (received <= 0) return false;
    got += static_cast<std::uint32_t>(received);
  }
  return true;
}

// A client process killed while it holds references to SAs, policy entries and bundles: when its
// connection ends, the server gives every one of them back, and the databases keep their own.
TEST_F(RpcTest, AKilledClientLeavesTheDatabasesTheirOwnReferences) {
  IPSecEngineContext* engine = EngineOf(eth0_->context);
  const std::uint32_t sad = IPSecEngine_handle(engine, EngineHandleKind::kSAD);
  const std::uint32_t spd = IPSecEngine_handle(engine, EngineHandleKind::kSPD);
  SPDEntry* protect = nullptr;
  Selector any{};
  ASSERT_EQ(SPD_insert(engine->spd, SPD_OUTBOUND, &any, SPD_ACTION_PROTECT, 0, nullptr, &protect), 0u);
  const std::uint32_t protect_handle = protect->handle;
  ASSERT_EQ(SPDEntry_release(engine->spd, protect), 0u);
  SPDStatistics before{};
  SPD_get_statistics(engine->spd, &before);

  // The child's whole conversation, made before the fork: the handshake, then calls that each
  // hand it a reference.
  Bytes stream;
  int replies = 0;
  auto add = [&](std::uint32_t call, const Bytes& input) {
    Bytes request = ControlRpcClient::Header(call, static_cast<std::uint32_t>(input.size()), 0x10000);
    request.insert(request.end(), input.begin(), input.end());
    stream.insert(stream.end(), request.begin(), request.end());
    ++replies;
  };
  stream.push_back(0);  // native mode
  add(0, ControlRpcClient::VersionInput());
  const UCHAR gateway[4] = {192, 168, 1, 1};
  SADescription sa = kvtest::TunnelEspSa(0x8008, gateway);
  Bytes insert = ControlRpcClient::Le32s({sad, 1});
  insert.insert(insert.end(), reinterpret_cast<const std::uint8_t*>(&sa),
                reinterpret_cast<const std::uint8_t*>(&sa) + sizeof sa);
  for (std::uint32_t word : {0u, 0u}) ControlRpcClient::PutLe32(insert, word);
  add(32, insert);
  Bytes lookup = ControlRpcClient::Le32s({sad});
  lookup.insert(lookup.end(), reinterpret_cast<const std::uint8_t*>(&sa.index),
                reinterpret_cast<const std::uint8_t*>(&sa.index) + sizeof sa.index);
  add(34, lookup);
  add(33, ControlRpcClient::Le32s({sad, 0}));
  Bytes policy = ControlRpcClient::Le32s({spd, 1, SPD_OUTBOUND});
  policy.resize(policy.size() + sizeof(Selector), 0);
  for (std::uint32_t word : {SPD_ACTION_BYPASS, 0u, 0u}) ControlRpcClient::PutLe32(policy, word);
  add(48, policy);
  add(49, ControlRpcClient::Le32s({spd, 0, SPD_OUTBOUND}));
  Bytes bundle = ControlRpcClient::Le32s({spd, 1, protect_handle});
  bundle.resize(bundle.size() + sizeof(Selector), 0);
  for (std::uint32_t word : {0u, 0u, 1u}) ControlRpcClient::PutLe32(bundle, word);
  sa_index reference = sa.index;
  bundle.insert(bundle.end(), reinterpret_cast<const std::uint8_t*>(&reference),
                reinterpret_cast<const std::uint8_t*>(&reference) + sizeof reference);
  add(52, bundle);
  add(53, ControlRpcClient::Le32s({spd, protect_handle, 0}));

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::uint32_t threads = Q2ControlRPC_threads();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: send the conversation, read every reply, tell, and wait to be killed.
    static std::uint8_t scratch[0x10000];
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char verdict = 'x';
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
        ::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(stream.size())) {
      verdict = 'r';
      for (int i = 0; i < replies && verdict == 'r'; ++i) {
        if (!ReceiveExactly(fd, scratch, 4)) verdict = 'c';
        const std::uint32_t length = (std::uint32_t{scratch[0]} << 24) | (std::uint32_t{scratch[1]} << 16) |
                                     (std::uint32_t{scratch[2]} << 8) | scratch[3];
        if (verdict == 'r' && (length > sizeof scratch || !ReceiveExactly(fd, scratch, length))) verdict = 'c';
      }
    }
    (void)!::write(ready[1], &verdict, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char verdict = 0;
  EXPECT_EQ(::read(ready[0], &verdict, 1), 1);
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(verdict, 'r') << "r: every reply read, c: the server closed, x: no connection";
  kvtest::Eventually([threads] { return Q2ControlRPC_threads() == threads; });
  ASSERT_EQ(Q2ControlRPC_threads(), threads) << "the killed client's connection is still served";

  SADStatistics sad_statistics{};
  SAD_get_statistics(engine->sad, &sad_statistics);
  EXPECT_EQ(sad_statistics.present, 1u);
  EXPECT_EQ(sad_statistics.references, 1u) << "the SAD's own";
  SPDStatistics after{};
  SPD_get_statistics(engine->spd, &after);
  EXPECT_EQ(after.outbound_present, before.outbound_present + 1);
  EXPECT_EQ(after.bundles_present, before.bundles_present + 1);
  EXPECT_EQ(after.bundle_references, before.bundle_references + 1) << "the bundle list's own";
  // The new entry's list reference and the protect entry's bundle list.
  EXPECT_EQ(after.entry_references, before.entry_references + 2);
}

// The owner comes from the one established socket of the address pair: a socket its process has
// closed (its connection still in the kernel's table) has none.
TEST(PeerOwner, OnlyAnEstablishedSocketOfTheExactPairHasAnOwner) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t size = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in client_end{};
  size = sizeof client_end;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&client_end), &size), 0);
  auto ends = [](const sockaddr_in& from) {
    winsock::sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = from.sin_port;
    to.sin_addr.s_addr = from.sin_addr.s_addr;
    return to;
  };
  const winsock::sockaddr_in client_local = ends(client_end);
  const winsock::sockaddr_in server_local = ends(address);
  winsock::sockaddr_in other_port = client_local;
  other_port.sin_port = htons(static_cast<std::uint16_t>(ntohs(client_local.sin_port) ^ 1));

  EXPECT_EQ(winsock::EstablishedOwner(client_local, server_local), static_cast<long>(::geteuid()));
  EXPECT_EQ(winsock::EstablishedOwner(server_local, client_local), static_cast<long>(::geteuid()))
      << "the server's end of the pair";
  EXPECT_EQ(winsock::EstablishedOwner(other_port, server_local), -1);
  EXPECT_EQ(winsock::PeerIsRootOrSameUser(accepted), true);

  // The client closes: its socket leaves the established state at once (FIN_WAIT, later
  // TIME_WAIT), while the server's end still sees a connected peer.
  ::close(client);
  EXPECT_EQ(winsock::EstablishedOwner(client_local, server_local), -1);
  EXPECT_FALSE(winsock::PeerIsRootOrSameUser(accepted));
  ::close(accepted);
  ::close(listener);
}

// Requests sent blind by a process of another user, which closes its socket at once (so that its
// row in the kernel's table has no owner by the time the server looks), behind bursts of short
// connections that keep the server busy: none of them is ever served, and the policy they carry
// never reaches the SPD. The server's own user still gets in afterwards.
TEST_F(RpcTest, BlindRequestsOfAnotherUserThatCloseAtOnceNeverChangeTheSPD) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  IPSecEngineContext* engine = EngineOf(eth0_->context);
  const std::uint32_t spd = IPSecEngine_handle(engine, EngineHandleKind::kSPD);
  SPDStatistics before{};
  SPD_get_statistics(engine->spd, &before);

  // The handshake and a discard-everything outbound policy, made before the fork.
  Bytes stream{0};
  auto add = [&](std::uint32_t call, const Bytes& input) {
    Bytes request = ControlRpcClient::Header(call, static_cast<std::uint32_t>(input.size()), 0x10000);
    request.insert(request.end(), input.begin(), input.end());
    stream.insert(stream.end(), request.begin(), request.end());
  };
  add(0, ControlRpcClient::VersionInput());
  Bytes policy = ControlRpcClient::Le32s({spd, 1, SPD_OUTBOUND});
  policy.resize(policy.size() + sizeof(Selector), 0);
  for (std::uint32_t word : {SPD_ACTION_DISCARD, 0u, 0u}) ControlRpcClient::PutLe32(policy, word);
  add(48, policy);

  const std::uint32_t threads = Q2ControlRPC_threads();
  const char verdict = kvtest::SendBlindAsNobody(port_, stream.data(), stream.size(), 20);
  ASSERT_EQ(verdict, 'd') << "x: the child could not become nobody";

  // The listener takes connections in their order: once this client's handshake is answered,
  // every one of the child's has been judged; then wait until none of them is served any more.
  auto client = Client();
  ASSERT_TRUE(client->Handshake()) << "the server's own user still gets in";
  for (int i = 0; i < 1000 && Q2ControlRPC_threads() > threads + 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SPDStatistics after{};
  SPD_get_statistics(engine->spd, &after);
  EXPECT_EQ(after.outbound_present, before.outbound_present) << "a blind request of another user was served";
  EXPECT_TRUE(Logged("RPC connection from a process of another user, dropped"));
}

// A uniquely named network namespace with lo up, removed on every way out (leftovers of killed
// runs swept first).
class Namespace {
 public:
  Namespace() : held_("kvtprpc-"), name_(held_.Name()), ok_(held_.Ok()) {}
  bool ok() const { return ok_; }
  // Runs the body on a thread inside the namespace; sockets and threads made there stay in it.
  void RunInside(const std::function<void()>& body) {
    std::thread thread([&] {
      int fd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
      ::close(fd);
      body();
    });
    thread.join();
  }

 private:
  kvtest::HeldNamespace held_;
  std::string name_;
  bool ok_ = false;
};

// The real port, in a namespace of the test's own so that parallel tests never meet on it.
TEST_F(RpcTest, ListensOn127Point0Point0Point1Port9876) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  Namespace ns;
  if (!ns.ok()) GTEST_SKIP() << "no network namespace could be made (ip netns)";
  RPCTerm();
  ns.RunInside([&] {
    Q2ControlRPC_set_port_for_tests(-1);
    ASSERT_EQ(RPCInit(), 0u);
    Q2ControlRPC_set_port_for_tests(0);
    EXPECT_EQ(Q2ControlRPC_port(), 9876);
    ControlRpcClient client;
    ASSERT_TRUE(client.Connect(9876));
    EXPECT_TRUE(client.Handshake());
    // Nothing listens on the namespace's other addresses.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(9876);
    any.sin_addr.s_addr = htonl(0x7F000002);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ::close(fd);
    RPCTerm();
  });
}

TEST_F(RpcTest, StopAndStartAgain) {
  auto client = Client();
  RPCTerm();
  EXPECT_TRUE(client->ClosedByServer());
  EXPECT_EQ(Q2ControlRPC_port(), 0);
  EXPECT_TRUE(Logged("RPCTerm Start"));
  EXPECT_TRUE(Logged("RPCTerm Done"));
  // Without a running server the stop only logs.
  RPCTerm();
  ASSERT_EQ(RPCInit(), 0u);
  port_ = Q2ControlRPC_port();
  EXPECT_TRUE(Client()->Handshake());
  EXPECT_TRUE(Logged("RPCInit Done Initialized sucessfully"));
}

TEST_F(RpcTest, AStartOnAPortInUseFailsAndLeavesNothingRunning) {
  std::uint16_t taken = port_;
  RPCTerm();
  // Hold the port with a listener of our own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(taken);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Q2ControlRPC_set_port_for_tests(taken);
  EXPECT_EQ(RPCInit(), 0xE0000001u);
  EXPECT_EQ(Q2ControlRPC_port(), 0);
  EXPECT_TRUE(Logged("Q2ControlRPCServer_thread_initialize failed e0000001"));
  ::close(fd);
  Q2ControlRPC_set_port_for_tests(0);
}

}  // namespace

namespace {

std::uint32_t FakeVersion(void*, IPSecEngineVersion* version) {
  *version = IPSecEngineVersion{9, 9, 9, "fake"};
  return 0;
}

TEST(ControlRpcObjects, ServerAndSessionMaking) {
  Q2ControlRPCServer* server = reinterpret_cast<Q2ControlRPCServer*>(1);
  // Only the TCP transport exists; the out argument is emptied first.
  EXPECT_EQ(Q2ControlRPCServer_thread_initialize(&server, 0, nullptr, Q2ControlRPCServer_session_initialize,
                                                 Q2ControlRPCServer_session_terminate, Q2ControlRPCServer_process, 2),
            0xE0000008u);
  EXPECT_EQ(server, nullptr);

  // A session copies the table it is given, or takes the engine's own.
  IPSecEngineRPCOps ops = IPSecEngineRPCOps_builtin();
  ops.f_IPSecEngine_get_version = FakeVersion;
  Q2ControlRPCSession* given = nullptr;
  Q2ControlRPCSession* builtin = nullptr;
  ASSERT_EQ(Q2ControlRPCServer_session_initialize(&given, 7, &ops, 0), 0u);
  ops.f_IPSecEngine_get_version = nullptr;  // the session's copy is not touched
  ASSERT_EQ(Q2ControlRPCServer_session_initialize(&builtin, 0, nullptr, 0), 0u);
  EXPECT_EQ(given->context_value, 7u);
  std::vector<std::uint8_t> output(kRPCAreaSize);
  std::uint32_t reply_length = 0;
  ASSERT_EQ(Q2ControlRPCServer_process(given, 67, nullptr, 0, output.data(), 40, &reply_length), 1u);
  EXPECT_EQ(reply_length, 40u);
  EXPECT_EQ(output[4], 9);
  ASSERT_EQ(Q2ControlRPCServer_process(builtin, 67, nullptr, 0, output.data(), 40, &reply_length), 1u);
  EXPECT_EQ(output[4], 3);
  EXPECT_EQ(Q2ControlRPCServer_process(builtin, 65, nullptr, 0, output.data(), 40, &reply_length), 0u);
  Q2ControlRPCServer_session_terminate(given);
  Q2ControlRPCServer_session_terminate(builtin);
}

// A request's input stays in the connection's buffer only while its call runs: an SA's insert
// carries key bytes, and the next request must not find them there.
const std::uint8_t* g_previous_input = nullptr;
std::uint32_t g_previous_length = 0;

std::uint32_t RememberAndInspect(Q2ControlRPCSession*, std::uint32_t call, const std::uint8_t* input,
                                 std::uint32_t input_length, std::uint8_t* output, std::uint32_t,
                                 std::uint32_t* reply_length) {
  std::uint32_t left = 0;
  if (call == 2) {  // how many bytes of the previous input are still there
    for (std::uint32_t i = 0; i < g_previous_length; ++i) left += g_previous_input[i] != 0 ? 1 : 0;
  }
  g_previous_input = input;
  g_previous_length = input_length;
  std::memcpy(output, &left, 4);
  *reply_length = 4;
  return 1;
}

// A second server beside the fixture's (which started Windows Sockets), on its own port.
TEST_F(RpcTest, RequestInputIsWipedAfterItsCall) {
  Q2ControlRPCServer* server = nullptr;
  ASSERT_EQ(Q2ControlRPCServer_thread_initialize(&server, 0, nullptr, Q2ControlRPCServer_session_initialize,
                                                 Q2ControlRPCServer_session_terminate, RememberAndInspect,
                                                 kRPCTransportTCP),
            0u);
  ASSERT_EQ(Q2ControlRPCServer_thread_start(server), 0u);
  {
    ControlRpcClient client;
    ASSERT_TRUE(client.Connect(server->port));
    ASSERT_TRUE(client.Call(1, Bytes(64, 0xA5), 4).has_value());
    auto reply = client.Call(2, Bytes(), 4);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->size(), 4u);
    EXPECT_EQ(ControlRpcClient::Le32(*reply, 0), 0u) << "key-like bytes left behind";
  }
  Q2ControlRPCServer_thread_terminate(server);
}

}  // namespace
