// The IKE RPC client against a scripted server of the test's own (scripted_ikerpc_server.h): the
// version exchange, the log-on and its probe, the framing of calls and replies, two threads on
// one connection, and the proxies of the system, the policy store and its containers byte for
// byte.
#include "q2ike/rpc/client/rpcclient.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/log.h"
#include "mlib/socket/msocket.h"
#include "mlib_test_support.h"
#include "q2ike/rpc/client/rpcpolicystore.h"
#include "q2ike/rpc/client/rpcsystem.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/ikeevent.h"
#include "q2ike/util/otherinfo.h"
#include "q2ike/util/sarule.h"
#include "rpcclient_test_support.h"

namespace {

using namespace rpcclienttest;

// The server's greeting and what the client must do with it; the server records what the client
// sends before it closes.
TEST_F(RpcClientTest, VersionExchangeAndLogOnTable) {
  struct Case {
    const char* name;
    Greeting greeting;
    StatusCode expected;
    bool sendsVersion;  // the client's version reaches the server
    bool sendsLogOn;    // the user name and the password reach it
  };
  const std::string build256(256, 'b');
  const Case cases[] = {
      {"7.0 refused", {7, 0}, MERR_FAILED, false, false},
      {"8.1 refused", {8, 1}, MERR_FAILED, false, false},
      {"6.1 refused", {6, 1}, MERR_FAILED, false, false},
      {"7.1 accepted", {7, 1}, MSUCCESS, true, true},
      {"7.2 accepted", {7, 2}, MSUCCESS, true, true},
      {"7.9 accepted", {7, 9}, MSUCCESS, true, true},
      {"build of 256 accepted", {7, 1, build256}, MSUCCESS, true, true},
      {"build of 257 refused", {7, 1, build256 + "c"}, MERR_TOO_LARGE, false, false},
      {"empty build accepted", {7, 1, ""}, MSUCCESS, true, true},
      {"auth type 1 refused", {7, 1, "x", 1}, MERR_UNSUPPORTED, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(WithProbe(), c.greeting);
    const std::size_t descriptors = OpenDescriptors();
    TRefPointer<C_RPCClient> rpClient;
    EXPECT_EQ(Connect(server, rpClient), c.expected);
    EXPECT_EQ(!rpClient, c.expected < 0);
    rpClient.Reset();
    // Whatever the outcome, the connection is closed and its socket released.
    ASSERT_TRUE(server.WaitFinished(1));
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_EQ(server.ClientVersion(), c.sendsVersion ? kClientVersionBytes : "");
    EXPECT_EQ(server.UserName(), c.sendsLogOn ? "admin" : "");
    EXPECT_EQ(server.Password(), c.sendsLogOn ? "secret" : "");
    // A log-on that got through is followed by exactly one call: the mode probe.
    EXPECT_EQ(server.Functions(), c.sendsLogOn ? std::vector<std::uint32_t>{0x104} : std::vector<std::uint32_t>{});
  }
}

// The service says nothing to a log-on; a refused one closes the connection, which the probe
// (GetMode, and nothing with side effects) turns into a failed Create.
TEST_F(RpcClientTest, TheModeProbeDecidesTheLogOn) {
  struct Case {
    const char* name;
    std::optional<std::string> probeReply;  // nullopt: the server closes
    bool succeeds;
  };
  const Case cases[] = {
      {"closed after the log-on", std::nullopt, false},
      {"reset after the log-on", ScriptedServer::kReset, false},
      {"mode 0", Reply(0, U32(0)), true},
      {"the service's own failure -12", Reply(-12), true},
      {"the service's own failure -5", Reply(-5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server([&](const Request&) { return c.probeReply; });
    TRefPointer<C_RPCClient> rpClient;
    const StatusCode status = Connect(server, rpClient);
    if (c.succeeds) {
      EXPECT_EQ(status, MSUCCESS);
    } else {
      EXPECT_TRUE(status == MERR_END_OF_DATA || status == MERR_IO) << static_cast<int>(status);
    }
    EXPECT_EQ(!rpClient, !c.succeeds);
    rpClient.Reset();
    ASSERT_TRUE(server.WaitFinished(1));
    EXPECT_EQ(server.Functions(), std::vector<std::uint32_t>{0x104});
  }
}

TEST_F(RpcClientTest, CredentialsThatFailAQuestionEndTheLogOnWithTheirStatus) {
  class NoPassword : public C_RPCCredentials {
   public:
    StatusCode Answer(const TConstString*& answer, int question, int, const ByteArray&) override {
      if (question != kRPCQuestionUserName) return MERR_NOT_FOUND;
      answer = &user_;
      return MSUCCESS;
    }
    TStringRef user_{"admin"};
  } credentials;
  ScriptedServer server(WithProbe());
  TRefPointer<C_RPCClient> rpClient;
  EXPECT_EQ(C_RPCClient::Create(rpClient, credentials, IPAddress(127, 0, 0, 1), server.Port()), MERR_NOT_FOUND);
  EXPECT_FALSE(rpClient);
  ASSERT_TRUE(server.WaitFinished(1));
  EXPECT_EQ(server.Password(), "");
}

TEST_F(RpcClientTest, NoServerListeningIsAConnectFailure) {
  std::uint16_t port = 0;
  {
    ScriptedServer server(WithProbe());
    port = server.Port();
  }
  Credentials credentials("admin", "secret");
  TRefPointer<C_RPCClient> rpClient;
  EXPECT_EQ(C_RPCClient::Create(rpClient, credentials, IPAddress(127, 0, 0, 1), port), MERR_CONNECT_FAILED);
  EXPECT_FALSE(rpClient);
}

// Replies as the service frames them: a negative status alone, a positive one with its body, an
// empty body that ends a reader at once.
TEST_F(RpcClientTest, RepliesAreFramedByTheirStatus) {
  std::vector<std::string> replies = {Reply(-5), Reply(0, U32(3)), Reply(1, U32(9)), Reply(0, "")};
  std::size_t next = 0;
  ScriptedServer server(WithProbe([&](const Request&) -> std::optional<std::string> { return replies.at(next++); }));
  TRefPointer<C_RPCClient> rpClient;
  ASSERT_EQ(Connect(server, rpClient), MSUCCESS);

  {
    // A negative status reads no length: the next call starts with a fresh status word.
    C_RPCCall call(*rpClient, 0x901);
    ASSERT_EQ(call.RequestStream().WriteU32BE(0xA1A2A3A4), MSUCCESS);
    EXPECT_EQ(call.Execute(), MERR_NOT_FOUND);
  }
  {
    C_RPCCall call(*rpClient, 0x902);
    EXPECT_EQ(call.Execute(), MSUCCESS);
    std::uint32_t value = 0;
    EXPECT_EQ(call.ReplyStream().ReadU32BE(value), MSUCCESS);
    EXPECT_EQ(value, 3u);
  }
  {
    // A positive status is success and its body is read.
    C_RPCCall call(*rpClient, 0x903);
    EXPECT_EQ(call.Execute(), 1);
    std::uint32_t value = 0;
    EXPECT_EQ(call.ReplyStream().ReadU32BE(value), MSUCCESS);
    EXPECT_EQ(value, 9u);
  }
  {
    C_RPCCall call(*rpClient, 0x904);
    EXPECT_EQ(call.Execute(), MSUCCESS);
    std::uint8_t byte = 0;
    EXPECT_EQ(call.ReplyStream().ReadByte(byte), MERR_END_OF_DATA);
  }
  // Each request went out as function, length and body; the shared buffer held only its own.
  const std::vector<Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[1].function, 0x901u);
  EXPECT_EQ(requests[1].body, U32(0xA1A2A3A4));
  for (std::size_t i = 2; i < 5; ++i) {
    EXPECT_EQ(requests[i].function, 0x900u + i);
    EXPECT_EQ(requests[i].body, "");
  }
}

// Two threads share one connection; every request arrives whole and every reply reaches the
// thread that asked. Every other request is longer than the socket's 1024-byte buffer, so it goes
// out in several sends.
TEST_F(RpcClientTest, TwoThreadsNeverInterleaveOnOneConnection) {
  std::atomic<int> torn{0};
  ScriptedServer server(WithProbe([&](const Request& r) -> std::optional<std::string> {
    for (char c : r.body)
      if (c != r.body.front()) ++torn;
    return Reply(0, r.body);
  }));
  TRefPointer<C_RPCClient> rpClient;
  ASSERT_EQ(Connect(server, rpClient), MSUCCESS);
  std::atomic<int> wrong{0};
  auto worker = [&](char mark) {
    for (int i = 0; i < 80; ++i) {
      const std::string body(i % 2 == 0 ? 200 + 37 * (i % 11) : 1500 + 37 * (i % 11), static_cast<char>(mark + i % 3));
      C_RPCCall call(*rpClient, 0x900);
      if (call.RequestStream().Write(ConstByteArray(body.data(), static_cast<uint32_t>(body.size()))) < 0) ++wrong;
      if (call.Execute() < 0) ++wrong;
      std::string echoed(body.size(), '\0');
      if (call.ReplyStream().ReadFully(MutableByteArray(echoed.data(), static_cast<uint32_t>(echoed.size()))) < 0 ||
          echoed != body || call.ReplyStream().Remaining() != 0)
        ++wrong;
    }
  };
  std::thread a(worker, 'a');
  std::thread b(worker, 'A');
  a.join();
  b.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(server.Requests().size(), 161u);
}

TEST_F(RpcClientTest, SystemProxyCallsAndReplies) {
  SystemInfo info;
  info.Service.Major = 3;
  info.Service.Minor = 2;
  info.Service.Build = 193;
  info.Service.u1 = 0x55;  // whatever the service sends in the client's fields
  info.Service.u2 = 0x66;
  info.Service.RPCMajor = 7;
  info.Service.RPCMinor = 1;
  ASSERT_EQ(info.Service.BuildDate.Assign(TStringRef("Feb 22 2006 18:32:33")), MSUCCESS);
  info.PacketEngine.Major = 4;
  ASSERT_EQ(info.PacketEngine.BuildDate.Assign(TStringRef("engine")), MSUCCESS);
  StatusCode status = MSUCCESS;
  TRefPointer<C_IKEEvent> rpAudit(new C_AuditEvent(status, 5, 6, 7, IPAddress(1, 2, 3, 4), IPAddress(5, 6, 7, 8), 9,
                                                   10, 11, 12, TStringRef("audit")));
  ASSERT_EQ(status, MSUCCESS);
  const std::string event = Marshalled(*rpAudit);

  ScriptedServer server(WithProbe([&](const Request& r) -> std::optional<std::string> {
    switch (r.function) {
      case 0x101: return Reply(0, RecordBytes(info));
      case 0x105: return Reply(r.body.empty() && server.Functions().size() == 2 ? -5 : 0, event);
      case 0x103: return Reply(0);
      case 0x104: return Reply(0, U32(1));
      default: return Reply(0);
    }
  }));
  TRefPointer<C_RPCSystem> rpSystem = System(server);
  ASSERT_TRUE(rpSystem);

  // The first event call finds the queue empty: -5, no reply read, the pointer left empty.
  TRefPointer<C_IKEEvent> rpEvent;
  EXPECT_EQ(rpSystem->GetNextEvent(rpEvent), MERR_NOT_FOUND);
  EXPECT_FALSE(rpEvent);
  EXPECT_EQ(rpSystem->GetNextEvent(rpEvent), MSUCCESS);
  ASSERT_TRUE(rpEvent);
  EXPECT_EQ(rpEvent->GetType(), rpAudit->GetType());
  EXPECT_EQ(rpEvent->SequenceNumber(), 5u);

  SystemInfo read;
  EXPECT_EQ(rpSystem->GetSystemInfo(read), MSUCCESS);
  EXPECT_EQ(read.Service.Major, 3);
  EXPECT_EQ(read.Service.Minor, 2);
  EXPECT_EQ(read.Service.Build, 193);
  EXPECT_EQ(read.Service.u1, 7);
  EXPECT_EQ(read.Service.u2, 1);
  EXPECT_EQ(read.Service.RPCMajor, 7);
  EXPECT_EQ(read.Service.RPCMinor, 1);
  EXPECT_STREQ(read.Service.BuildDate.CStr(), "Feb 22 2006 18:32:33");
  EXPECT_EQ(read.PacketEngine.Major, 4);
  EXPECT_EQ(read.PacketEngine.u1, 0);

  EXPECT_EQ(rpSystem->SetMode(0x11223344), MSUCCESS);
  std::uint32_t mode = 0;
  EXPECT_EQ(rpSystem->GetMode(mode), MSUCCESS);
  EXPECT_EQ(mode, 1u);
  EXPECT_EQ(rpSystem->RescanPolicy(), MSUCCESS);
  EXPECT_EQ(rpSystem->PostEvent(rpAudit), MSUCCESS);
  EXPECT_EQ(rpSystem->PostEvent(TRefPointer<C_IKEEvent>()), MERR_INVALID_ARGUMENT);

  // The accessors hand out the same proxies, each with a reference of its own.
  TRefPointer<C_RPCManager> rpManager1, rpManager2;
  rpSystem->GetManager(rpManager1);
  rpSystem->GetManager(rpManager2);
  EXPECT_TRUE(rpManager1 && rpManager1.Get() == rpManager2.Get());
  TRefPointer<C_RPCPolicyStore> rpStore;
  rpSystem->GetPolicyStore(rpStore);
  EXPECT_TRUE(rpStore);

  const std::vector<Request> r = server.Requests();
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {0x104, ""}, {0x105, ""}, {0x105, ""}, {0x101, ""}, {0x103, U32(0x11223344)}, {0x104, ""}, {0x102, ""},
      {0x106, event}};
  ASSERT_EQ(r.size(), expected.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].function, expected[i].first) << i;
    EXPECT_EQ(r[i].body, expected[i].second) << i;
  }
}

TEST_F(RpcClientTest, PolicyStoreProxyStatisticsAndValidation) {
  PolicyStoreStatistics statistics;
  statistics.Counters[3] = 33;
  statistics.ChangeCount = 4;
  ScriptedServer server(WithProbe([&](const Request& r) -> std::optional<std::string> {
    if (r.function == 0x700) return Reply(0, RecordBytes(statistics));
    if (r.function == 0x708) return Reply(0, U32(2));
    return Reply(-12);
  }));
  TRefPointer<C_RPCSystem> rpSystem = System(server);
  ASSERT_TRUE(rpSystem);
  TRefPointer<C_RPCPolicyStore> rpStore;
  rpSystem->GetPolicyStore(rpStore);

  StatusCode status = MERR_FAILED;
  PolicyStoreStatistics read;
  EXPECT_EQ(rpStore->GetStatistics(status, read), MSUCCESS);
  EXPECT_EQ(status, MSUCCESS);
  EXPECT_EQ(read.Counters[3], 33u);
  EXPECT_EQ(read.ChangeCount, 4u);
  // The service's result is passed through as it is; the status is the call's.
  E_PolicyStoreState state = POLICY_STORE_VALID;
  EXPECT_EQ(rpStore->ValidatePolicyStoreConfiguration(status, state), MSUCCESS);
  EXPECT_EQ(state, INVALID_NAMED_OBJECT);
}

// Each container sends its own kind; the type dispatch of the policy objects picks the container
// of a kind through the accessors (type 1 is the filter entries, not the first container).
TEST_F(RpcClientTest, EachContainerSendsItsKindAndTheDispatchFindsIt) {
  ScriptedServer server(WithProbe([](const Request&) -> std::optional<std::string> { return Reply(0); }));
  TRefPointer<C_RPCSystem> rpSystem = System(server);
  ASSERT_TRUE(rpSystem);
  TRefPointer<C_RPCPolicyStore> rpStore;
  rpSystem->GetPolicyStore(rpStore);
  C_RPCPolicyStore& store = *rpStore;
  // In the service's order.
  C_RPCNamedObjectContainer* const containers[] = {
      &store.GetPolicyGroupContainer(),  &store.GetSATransformContainer(),
      &store.GetSAProposalContainer(),   &store.GetSAActionContainer(),
      &store.GetSARuleContainer(),       &store.GetSAConditionContainer(),
      &store.GetFilterEntryContainer(),  &store.GetIPProtocolEndpointContainer(),
      &store.GetIKEIdentityContainer(),  &store.GetCredentialContainer(),
      &store.GetOtherInfoContainer(),    &store.GetCredentialManagementServiceContainer()};
  const std::uint32_t types[] = {2, 7, 5, 3, 6, 4, 1, 8, 9, 10, 11, 12};
  for (std::size_t i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<std::uint32_t>(containers[i]->Type()), types[i]);
    const C_RPCPolicyStore& constStore = store;
    EXPECT_EQ(SelectContainer(store, types[i], false), containers[i]);
    EXPECT_EQ(SelectContainer(store, types[i], true), containers[i]);
    (void)constStore;
    EXPECT_EQ(ClearNamedObjects(store, types[i]), MSUCCESS);
  }
  EXPECT_EQ(&static_cast<const C_RPCPolicyStore&>(store).GetFilterEntryContainer(), &store.GetFilterEntryContainer());
  const std::vector<Request> r = server.Requests();
  ASSERT_EQ(r.size(), 13u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(r[i + 1].function, 0x703u);
    EXPECT_EQ(r[i + 1].body, U32(types[i]));
  }
}

TEST_F(RpcClientTest, ContainerCallsAndTheirReplies) {
  const TRefPointer<C_NamedObject> first = FilterEntry("first", IPAddress(10, 0, 0, 1));
  const TRefPointer<C_NamedObject> second = FilterEntry("second", IPAddress(10, 0, 0, 2));
  StatusCode status = MSUCCESS;
  const TRefPointer<C_NamedObject> other(new C_OtherInfo(status, TStringRef("other"), ConstByteArray("ab", 2), 0));
  ScriptedServer server(WithProbe([&](const Request& r) -> std::optional<std::string> {
    switch (r.function) {
      case 0x701: return Reply(0);
      case 0x702: return Reply(-5);
      case 0x704:
        if (r.body == U32(1) + Name("first")) return Reply(0, Marshalled(*first));
        if (r.body == U32(1) + Name("other")) return Reply(0, Marshalled(*other));  // not a filter entry
        return Reply(-5);
      case 0x706: return Reply(0, Marshalled(*first));
      case 0x705:
        if (r.body == U32(1) + Name("first")) return Reply(0, Marshalled(*second));
        return Reply(-5);
      case 0x707: {
        NamedObjectContainerStatistics statistics;
        statistics.ObjectCount = 2;
        statistics.FindMissCount = 1;
        return Reply(0, RecordBytes(statistics));
      }
      default: return Reply(-12);
    }
  }));
  TRefPointer<C_RPCSystem> rpSystem = System(server);
  ASSERT_TRUE(rpSystem);
  TRefPointer<C_RPCPolicyStore> rpStore;
  rpSystem->GetPolicyStore(rpStore);
  C_RPCNamedObjectContainer& filters = rpStore->GetFilterEntryContainer();

  // Insert sends the object's marshalled form alone; the object names its own container.
  EXPECT_EQ(filters.Insert(second), MSUCCESS);
  EXPECT_EQ(rpStore->GetOtherInfoContainer().Insert(first), MSUCCESS);
  EXPECT_EQ(filters.Insert(TRefPointer<C_NamedObject>()), MERR_INVALID_ARGUMENT);
  // Erase passes the service's status on.
  EXPECT_EQ(filters.Erase(TStringRef("gone")), MERR_NOT_FOUND);

  TRefPointer<C_NamedObject> rpFound = second;
  EXPECT_EQ(filters.Find(rpFound, TStringRef("first")), MSUCCESS);
  ASSERT_TRUE(rpFound);
  EXPECT_STREQ(rpFound->ObjectName().CStr(), "first");
  EXPECT_EQ(rpFound->Type(), NAMED_OBJECT_FILTER_ENTRY);
  // Not stored: -5 and an empty result. A reply of another kind: -13 and an empty result.
  EXPECT_EQ(filters.Find(rpFound, TStringRef("missing")), MERR_NOT_FOUND);
  EXPECT_FALSE(rpFound);
  rpFound = second;
  EXPECT_EQ(filters.Find(rpFound, TStringRef("other")), MERR_MALFORMED);
  EXPECT_FALSE(rpFound);

  // The walk: the first object, then the one after it with the same pointer as result and
  // current, then the end.
  TRefPointer<C_NamedObject> rpWalk;
  EXPECT_EQ(filters.GetNext(rpWalk, nullptr), MSUCCESS);
  ASSERT_TRUE(rpWalk);
  EXPECT_STREQ(rpWalk->ObjectName().CStr(), "first");
  EXPECT_EQ(filters.GetNext(rpWalk, rpWalk), MSUCCESS);
  ASSERT_TRUE(rpWalk);
  EXPECT_STREQ(rpWalk->ObjectName().CStr(), "second");
  EXPECT_EQ(GetNextNamedObject(*rpStore, rpWalk, NAMED_OBJECT_FILTER_ENTRY, rpWalk), MERR_NOT_FOUND);
  EXPECT_FALSE(rpWalk);

  NamedObjectContainerStatistics statistics;
  EXPECT_EQ(filters.GetStatistics(statistics), MSUCCESS);
  EXPECT_EQ(statistics.ObjectCount, 2u);
  EXPECT_EQ(statistics.FindMissCount, 1u);

  const std::vector<Request> r = server.Requests();
  const std::vector<std::pair<std::uint32_t, std::string>> expected = {
      {0x104, ""},
      {0x701, Marshalled(*second)},
      {0x701, Marshalled(*first)},
      {0x702, U32(1) + Name("gone")},
      {0x704, U32(1) + Name("first")},
      {0x704, U32(1) + Name("missing")},
      {0x704, U32(1) + Name("other")},
      {0x706, U32(1)},
      {0x705, U32(1) + Name("first")},
      {0x705, U32(1) + Name("second")},
      {0x707, U32(1)}};
  ASSERT_EQ(r.size(), expected.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i].function, expected[i].first) << i;
    EXPECT_EQ(r[i].body, expected[i].second) << i;
  }
}

// A server run by another user gets the client's version but never the user name or the
// password: the client checks the owner of the server's end before the log-on and closes.
TEST_F(RpcClientTest, AServerOfAnotherUserGetsNoPassword) {
  if (geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on.
    close(report[0]);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      _exit(3);
    const std::uint16_t port = ntohs(address.sin_port);
    if (write(report[1], &port, sizeof port) != sizeof port) _exit(4);
    const int s = accept(listener, nullptr, nullptr);
    if (s < 0) _exit(5);
    static const char greeting[] = "\x00\x07\x00\x01" "Feb 22 2006 18:32:31\x00" "\x00\x00\x00\x00";
    if (send(s, greeting, sizeof greeting - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof greeting - 1)) _exit(6);
    // Everything until the client closes (or is silent for two seconds), then its length.
    timeval wait{2, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char received[512];
    std::uint32_t total = 0;
    for (;;) {
      const ssize_t n = recv(s, received + total, sizeof received - total, 0);
      if (n <= 0) break;
      total += static_cast<std::uint32_t>(n);
    }
    if (write(report[1], &total, sizeof total) != sizeof total) _exit(7);
    if (write(report[1], received, total) != static_cast<ssize_t>(total)) _exit(8);
    _exit(0);
  }
  close(report[1]);
  std::uint16_t port = 0;
  ASSERT_EQ(read(report[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));

  const std::size_t descriptors = OpenDescriptors();
  Credentials credentials("admin", "secret");
  TRefPointer<C_RPCClient> rpClient;
  EXPECT_EQ(C_RPCClient::Create(rpClient, credentials, IPAddress(127, 0, 0, 1), port), MERR_CONNECT_FAILED);
  EXPECT_FALSE(rpClient);
  EXPECT_TRUE(credentials.questions.empty());
  EXPECT_EQ(OpenDescriptors(), descriptors);

  std::uint32_t total = 0;
  ASSERT_EQ(read(report[0], &total, sizeof total), static_cast<ssize_t>(sizeof total));
  std::string received(total, '\0');
  if (total > 0) {
    ASSERT_EQ(read(report[0], received.data(), total), static_cast<ssize_t>(total));
  }
  close(report[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(received, kClientVersionBytes + std::string(1, '\0'));
  EXPECT_TRUE(Logged("IKE RPC server is run by neither root nor this user; no log-on sent"));
}

}  // namespace
