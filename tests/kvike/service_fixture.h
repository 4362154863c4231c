// The whole IKE service as its host runs it: Q2ServiceRun on a thread of the test, against the
// packet engine with a fake interface driver and its control server in the test process, in a
// network namespace of the test process alone (root only; the kernel removes it with the process
// on every way out, so no name is left behind). Its adapter carries 127.0.0.2 and the fixture's
// MAC. Clients speak the IKE RPC from Python (ikerpc_service_client.py).
#pragma once

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "iphlpapi/iphlpapi.h"
#include "kvike/kvike.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/rpc/rpc_fixture.h"
#include "mlib/bytearraystream.h"
#include "mlib/mlibinit.h"
#include "q2control/client/client_fixture.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/system/ikesystem.h"
#include "support/shell.h"
#include "../q2ike/database/policy_fixture.h"

// After the platform layer's headers, whose socket names these would hide.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace servicetest {

using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// From Q2ServiceStop until Q2ServiceRun returns: the stop wakes the accept loop at once, then the
// engine, the pools and the control connection are torn down (0.6 to 1.0 s on an idle machine;
// the bound leaves room for a loaded one, and still tells a prompt stop from a hung one).
constexpr long kStopBoundMs = 10000;

constexpr const char* kUser = "IKEAdministrator";
constexpr const char* kPassword = "Quiet Pine 42";

// A log-on's answers: the user name and the password.
class Credentials : public C_RPCCredentials {
 public:
  Credentials(const char* user, const char* password) : user_(user), password_(password) {}
  StatusCode Answer(const TConstString*& answer, int question, int, const ByteArray&) override {
    if (question == kRPCQuestionUserName) answer = &user_;
    else if (question == kRPCQuestionPassword) answer = &password_;
    else return MERR_NOT_FOUND;
    return MSUCCESS;
  }

 private:
  TStringRef user_;
  TStringRef password_;
};

// What one run of the Python client printed, and whether it passed.
struct ClientRun {
  bool passed = false;
  std::string output;
  std::map<std::string, std::string> values;
};

inline ClientRun RunClient(std::uint16_t port, const std::string& arguments, const char* user = kUser,
                           const char* password = kPassword) {
  const std::string command = std::string("python3 ") + KV_SERVICE_CLIENT + " " + std::to_string(port) + " '" + user +
                              "' '" + password + "' " + arguments + " 2>&1";
  ClientRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    run.output += text;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (std::size_t eq = text.find('='); eq != std::string::npos) run.values[text.substr(0, eq)] = text.substr(eq + 1);
  }
  run.passed = pclose(pipe) == 0;
  return run;
}

// The marshalled form of a policy object, in hex.
inline std::string MarshalledHex(const C_NamedObject& object) {
  DynamicByteArray bytes(false);
  ExpandingByteArrayOutputStream out(bytes);
  StatusCode status = MSUCCESS;
  object.Marshal(status, out);
  std::string hex;
  char pair[3];
  const ByteArray& written = out.GetByteArray();
  for (std::uint32_t i = 0; i < written.Size(); ++i) {
    std::snprintf(pair, sizeof pair, "%02x", written.Data()[i]);
    hex += pair;
  }
  return status < 0 ? std::string() : hex;
}

// The in-process engine's control server ends a session on the session's own thread, after the
// client has closed it: true once only the server's listener is left.
inline bool ControlSessionsEnded() {
  return kvtest::Eventually([] { return Q2ControlRPC_threads() == 1; });
}

inline std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// One client's round: connect, read the server's version, send ours and the log-on, ask for the
// mode, close. False when the server did not answer the call.
inline bool ClientRound(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  timeval timeout{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string hello{0, 7, 0, 1};
    hello += "Feb 22 2006 18:34:15";
    hello.push_back('\0');
    hello += std::string(kUser) + '\0' + kPassword + '\0';
    hello += std::string{0, 0, 1, 4, 0, 0, 0, 0};  // call 0x104, no payload
    char version[25];
    char reply[16];  // the log-on's type, then the call's status, length and mode
    answered = recv(fd, version, sizeof version, MSG_WAITALL) == 25 &&
               send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(hello.size()) &&
               recv(fd, reply, 16, MSG_WAITALL) == 16 && reply[7] == 0 && reply[11] == 4;
  }
  close(fd);
  return answered;
}

class ServiceTest : public RpcTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a network namespace of its own)";
    EnterNetwork();
    if (HasFatalFailure() || IsSkipped()) return;
    RpcTest::SetUp();
    if (HasFatalFailure()) return;
    iphlpapi::fake::Reset();
    iphlpapi::AdapterRecord eth0;
    eth0.name = "eth0";
    eth0.mac.assign(kMac, kMac + 6);
    eth0.index = 3;
    eth0.address = Dotted(adapterAddress_.c_str());
    eth0.mask = Dotted(adapterMask_.c_str());
    iphlpapi::fake::SetAdapters({eth0});
    address_watch_pass();
    q2test::SetModuleDword("mLib/LogLevel", 0x40);
    q2test::SetModuleDword("Q2IPSec/ControlRPC/Port", port_);
    // The test's own start of the base library: the service's start only counts, so the module's
    // log and settings stay those of the test.
    ASSERT_EQ(mLib::Initialize(), MSUCCESS);
    libraryStarted_ = true;
  }
  void TearDown() override {
    if (runner_.joinable()) StopService();
    if (libraryStarted_) mLib::Terminate();
    iphlpapi::fake::Reset();
    RpcTest::TearDown();
  }

  // The network the service runs in (the test thread's and every thread it starts): here a
  // namespace of the test's own with its loopback up.
  virtual void EnterNetwork() {
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "a network namespace of the test's own";
    kvtest::Shell("ip link set lo up");
  }

  void RunService(const char* user = kUser, const char* password = kPassword, const char* newPassword = nullptr) {
    finished_.store(false);
    runner_ = std::thread([=, this] {
      result_.store(Q2ServiceRun("Q2ServiceCE", user, password, newPassword));
      finished_.store(true);
    });
  }
  // Runs the service and waits until its RPC server listens.
  void StartService(const char* user = kUser, const char* password = kPassword) {
    RunService(user, password);
    ASSERT_TRUE(q2test::Eventually(
        [&] {
          C_IKESystem* system = PublishedIKESystemForTests();
          return finished_.load() || (system != nullptr && system->GetRPCListeningPort() != 0);
        }));
    ASSERT_FALSE(finished_.load()) << "the service ended with " << result_.load();
    rpcPort_ = System()->GetRPCListeningPort();
  }
  // Stops the service; the milliseconds until Q2ServiceRun returned.
  long StopService() {
    const auto start = Clock::now();
    Q2ServiceStop();
    runner_.join();
    return ElapsedMs(start);
  }
  // Waits for Q2ServiceRun to end by itself.
  bool Ends(long milliseconds = kvtest::kPatienceMs) {
    if (!q2test::Eventually([&] { return finished_.load(); }, milliseconds)) return false;
    runner_.join();
    return true;
  }
  C_IKESystem* System() { return PublishedIKESystemForTests(); }

  ClientRun Python(const std::string& arguments) { return RunClient(rpcPort_, arguments); }

  // The fixture policy with ports the system picks, its gateway at 127.0.0.3, as a file of
  // marshalled objects for the client.
  std::string PolicyFile() {
    StatusCode s = 0;
    MStringList groups, identities;
    policyfixture::AddNames(groups, {policyfixture::kGroup});
    policyfixture::AddNames(identities, {policyfixture::kIdentity});
    policy_.Put(policyfixture::Made(s, new C_IPProtocolEndpoint(s, TStringRef(policyfixture::kEndpoint), 0, 0, 0,
                                                                  groups, identities, 0)));
    policy_.Put(policyfixture::Address(policyfixture::kGatewayAddress, IPAddress(127, 0, 0, 3), true));
    const std::string path = root_ + "/policy.hex";
    std::ofstream file(path);
    for (const policyfixture::Object& object : policy_.objects) file << MarshalledHex(*object) << "\n";
    return path;
  }

  // The engine's SPD entries of a direction, as the control RPC enumerates them: context and
  // action of each.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> EngineSPD(std::uint32_t direction) {
    using kvtest::ControlRpcClient;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;
    auto client = Client();
    const std::uint32_t engine = FirstContextHandle(*client);
    auto sub = client->Call(64, ControlRpcClient::Le32s({engine}), 24);
    if (!sub || sub->size() != 24) return rows;
    const std::uint32_t spd = ControlRpcClient::Le32(*sub, 8);
    std::vector<std::uint32_t> held;
    std::uint32_t previous = 0;
    for (;;) {
      auto entry = client->Call(49, ControlRpcClient::Le32s({spd, previous, direction}), 80);
      if (!entry || entry->size() != 80) break;
      rows.emplace_back(ControlRpcClient::Le32(*entry, 8 + 56), ControlRpcClient::Le32(*entry, 8 + 36));
      previous = ControlRpcClient::Le32(*entry, 72);
      held.push_back(previous);
    }
    for (std::uint32_t handle : held) client->Call(51, ControlRpcClient::Le32s({spd, handle}), 4);
    return rows;
  }

  policyfixture::PolicyFixture policy_;
  std::thread runner_;
  std::atomic<std::int32_t> result_{1};
  std::atomic<bool> finished_{false};
  std::uint16_t rpcPort_ = 0;
  bool libraryStarted_ = false;
  // The address and mask the engine's adapter carries.
  std::string adapterAddress_ = "127.0.0.2";
  std::string adapterMask_ = "255.0.0.0";
};

}  // namespace servicetest
