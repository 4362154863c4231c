// The device host's physical LAN adapter in network namespaces of the test's own (root only):
// the device's namespace holds the wire link (a veth with no address) and the stack's TAP device
// with kvfl and the packet engine between them; the peer's namespace the other end of the veth.
// With profile 3 an IKE-port exchange and a ping cross kvfl both ways; profile 1 blocks UDP 500
// with one decision record per datagram, profile 0 without one; a rule file's list at offset 96
// lets UDP 500 through in profile 0; only root changes the profile through the stream socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/held_namespace.h"
#include "support/shell.h"
#include "support/temporary_device_root.h"
#include "tests/kvfw/rule_oracle.h"
#include "support/eventually.h"

extern char** environ;

namespace kvtest {
namespace {

constexpr const char* kDevice = "10.77.0.2";
constexpr const char* kPeer = "10.77.0.1";

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The two namespaces and the veth between them; leftovers of ended test processes are removed
// first, and everything goes with the object (or at exit, or on a fatal signal).
class LanNetwork {
 public:
  LanNetwork() {
    ok_ = device_.Ok() && peer_.Ok();
    ok_ = ok_ && RunShell("ip link add vdev netns " + Device() + " type veth peer name vpeer netns " + Peer()).ok();
    ok_ = ok_ && RunShell("ip -n " + Peer() + " addr add " + kPeer + "/24 dev vpeer").ok();
    ok_ = ok_ && RunShell("ip -n " + Peer() + " link set vpeer up").ok();
  }
  bool Ok() const { return ok_; }
  std::string Device() const { return device_.Name(); }
  std::string Peer() const { return peer_.Name(); }

 private:
  kvtest::HeldNamespace device_{"kvfl"};
  kvtest::HeldNamespace peer_{"kvfl"};
  bool ok_ = true;
};

// Runs the body on a thread inside the namespace.
void Inside(const std::string& ns, const std::function<void()>& body) {
  std::thread thread([&] {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    body();
  });
  thread.join();
}

int UdpSocket(const char* address, int port) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &local.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close(fd);
    return -1;
  }
  timeval timeout{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  return fd;
}

bool SendTo(int fd, const char* address, int port, const std::string& text) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, address, &to.sin_addr);
  return sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(text.size());
}

// IKE on port 4500 starts with the non-ESP marker (four zero bytes); the engine takes anything
// else there for ESP in UDP.
std::string Payload(int port, const std::string& text) {
  return port == 4500 ? std::string(4, '\0') + text : text;
}

std::string Receive(int fd) {
  char buffer[512];
  const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

class DevhostLanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces, veth and TAP devices)";
    if (!std::filesystem::exists("/dev/net/tun")) GTEST_SKIP() << "needs /dev/net/tun";
    ASSERT_TRUE(net_.Ok());
    std::filesystem::create_directories(root_.path() + "/Program Files/kestrova");
    std::filesystem::create_directories(root_.path() + "/Windows");
    chmod(root_.path().c_str(), 0711);  // other users reach the stream socket
    WriteFile(root_.path() + "/Program Files/kestrova/kvx.kvx", {3});
    out_ = root_.path() + "/out.txt";
    const std::string command = "exec ip netns exec " + net_.Device() + " env " + coredll::kDeviceRootVariable + "=" +
                                root_.path() + " " KVDEVHOST_PATH " --tap kvtap7 --kvtp " KVTP_PATH
                                " --lan vdev --lan-tap kvlan7 --kvfl " KVFL_PATH " > " + out_ + " 2>&1";
    const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
    ASSERT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    const bool bound = kvtest::Eventually([&] { return ReadText(out_).find("bound through KVFL") != std::string::npos; });
    ASSERT_TRUE(bound) << ReadText(out_);
    const std::string dev = "ip -n " + net_.Device() + " ";
    ASSERT_TRUE(RunShell(dev + "addr add " + kDevice + "/24 dev kvlan7").ok());
    ASSERT_TRUE(RunShell(dev + "route add default via " + kPeer).ok());
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadText(out_);
    }
  }
  static void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    chmod(path.c_str(), 0644);
  }
  // A connection to the stream socket, or -1.
  int Connect() {
    const std::string path = root_.path() + "/.devices/KVFL";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  // The profile control through the stream socket, as the user `uid`: the driver's answer.
  int Control(std::uint32_t code, std::uint32_t value, uid_t uid = 0) {
    const std::string path = root_.path() + "/.devices/KVFL";
    const pid_t child = fork();
    if (child == 0) {
      if (uid != 0 && setuid(uid) != 0) _exit(20);
      const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(21);
      const std::uint32_t request[3] = {code, 4, value};
      std::uint32_t answer[2] = {};
      if (write(fd, request, sizeof request) != sizeof request || read(fd, answer, sizeof answer) != sizeof answer)
        _exit(22);
      _exit(static_cast<int>(answer[0]));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool Ping(const std::string& from, const char* to) {
    return RunShell("ip netns exec " + from + " ping -c 1 -W 2 " + to).ok();
  }
  // The peer sends `count` datagrams to the device's UDP `port`; how many the device gets.
  int PeerToDevice(int port, int count) {
    int got = 0;
    int listener = -1;
    Inside(net_.Device(), [&] { listener = UdpSocket(kDevice, port); });
    EXPECT_GE(listener, 0);
    Inside(net_.Peer(), [&] {
      const int fd = UdpSocket(kPeer, port);
      for (int i = 0; i < count; ++i) SendTo(fd, kDevice, port, Payload(port, "datagram " + std::to_string(i)));
      close(fd);
    });
    for (int i = 0; i < count; ++i)
      if (!Receive(listener).empty()) ++got;
    close(listener);
    return got;
  }
  // Records of the filter log for UDP to `port`, as the independent reader sees them.
  int Records(int port) {
    const std::string log = root_.path() + "/kvlfla.kvl";
    if (!std::filesystem::exists(log)) return 0;
    const std::string read = Shell(std::string("python3 ") + KVFW_TEST_DIR + "/read_binlog.py " + log);
    const std::regex record("record kind=1 length=62 [^\\n]* dport=" + std::to_string(port) + " text=UDP [^\\n]*\\n");
    return static_cast<int>(std::distance(std::sregex_iterator(read.begin(), read.end(), record), std::sregex_iterator()));
  }

  LanNetwork net_;
  TemporaryDeviceRoot root_;
  std::string out_;
  pid_t pid_ = -1;
};

TEST_F(DevhostLanTest, ProfilesAndRulesOnTheNamespacesOwnTraffic) {
  // Profile 3: a ping each way and an exchange on the IKE ports.
  EXPECT_TRUE(Ping(net_.Peer(), kDevice));
  EXPECT_TRUE(Ping(net_.Device(), kPeer));
  for (int port : {500, 4500}) {
    int peer = -1;
    Inside(net_.Peer(), [&] { peer = UdpSocket(kPeer, port); });
    std::thread echo([&] {
      char buffer[512];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t n = recvfrom(peer, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) sendto(peer, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    });
    std::string answer;
    Inside(net_.Device(), [&] {
      const int fd = UdpSocket(kDevice, port);
      SendTo(fd, kPeer, port, Payload(port, "isakmp"));
      answer = Receive(fd);
      close(fd);
    });
    echo.join();
    close(peer);
    EXPECT_EQ(answer, Payload(port, "isakmp")) << "port " << port;
  }
  EXPECT_EQ(Records(500), 0);

  // Only root changes the profile.
  EXPECT_EQ(Control(2, 0, 65534), 0);
  EXPECT_TRUE(Ping(net_.Peer(), kDevice));

  // Profile 1 without a rule file: blocked, one record per datagram.
  ASSERT_EQ(Control(2, 1), 1);
  EXPECT_EQ(PeerToDevice(500, 3), 0);
  EXPECT_EQ(Records(500), 3) << Shell(std::string("python3 ") + KVFW_TEST_DIR + "/read_binlog.py " + root_.path() +
                                      "/kvlfla.kvl");
  // Profile 0: blocked, no record.
  ASSERT_EQ(Control(2, 0), 1);
  EXPECT_EQ(PeerToDevice(500, 3), 0);
  EXPECT_FALSE(Ping(net_.Peer(), kDevice));
  EXPECT_EQ(Records(500), 3);

  // A rule file: profile 0 walks the list at offset 96, which lets UDP 500 and 4500 through.
  const std::vector<std::uint8_t> list = ListBytes({{0, 36, 23, {0x11}},
                                                   {1, 0x0001, 36, {0x01, 0xF4}},
                                                   {1, 0x0001, 36, {0x11, 0x94}},
                                                   {0, 0x0000, 0, {}}});
  WriteFile(root_.path() + "/Windows/kvpfla.kvp", RuleFile(list, {ListBytes({{0, 0x0000, 0, {}}})}));
  EXPECT_EQ(PeerToDevice(500, 2), 2);
  EXPECT_EQ(PeerToDevice(4500, 2), 2);
  EXPECT_EQ(PeerToDevice(53, 2), 0);
  EXPECT_FALSE(Ping(net_.Peer(), kDevice));
  EXPECT_EQ(Records(500), 3);
}

// A burst of more frames than the wire side takes at one wake-up: every datagram arrives once,
// each with its own bytes.
TEST_F(DevhostLanTest, ABurstFromTheWireArrivesWhole) {
  constexpr int kCount = 40;
  std::multiset<std::string> sent;
  std::multiset<std::string> got;
  int listener = -1;
  Inside(net_.Device(), [&] { listener = UdpSocket(kDevice, 500); });
  ASSERT_GE(listener, 0);
  Inside(net_.Peer(), [&] {
    const int fd = UdpSocket(kPeer, 500);
    for (int i = 0; i < kCount; ++i) {
      const std::string text = "datagram " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i) * 10, 'x');
      if (SendTo(fd, kDevice, 500, text)) sent.insert(text);
    }
    close(fd);
  });
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    std::string text = Receive(listener);
    if (text.empty()) break;
    got.insert(std::move(text));
  }
  close(listener);
  EXPECT_EQ(got, sent);
}

// The stream socket serves its clients side by side: a client that keeps asking does not hold
// another back. A client of another user that sends two requests and goes away without reading
// ends only its own connection. The host's stop ends every connection, also of clients that keep
// sending or never read their answers.
TEST_F(DevhostLanTest, TheStreamSocketServesEveryClientAndStopsWithThemConnected) {
  const std::uint32_t query[2] = {0xFFFF, 0};  // a code the driver refuses, answered all the same
  std::atomic<bool> stop{false};
  std::atomic<int> answers{0};
  std::atomic<bool> busy_done{false};
  std::thread busy([&] {
    const int fd = Connect();
    std::uint32_t answer[2] = {};
    while (fd >= 0 && !stop.load() && send(fd, query, sizeof query, MSG_NOSIGNAL) == sizeof query &&
           recv(fd, answer, sizeof answer, MSG_WAITALL) == sizeof answer)
      answers.fetch_add(1);
    if (fd >= 0) close(fd);
    busy_done.store(true);
  });
  while (answers.load() == 0) std::this_thread::yield();
  EXPECT_EQ(Control(2, 3, 65534), 0);  // answered (refused for the user) while the busy client asks
  EXPECT_EQ(Control(2, 3), 1);

  // Two requests of another user, and gone before the answers.
  const pid_t child = fork();
  if (child == 0) {
    if (setuid(65534) != 0) _exit(20);
    const int fd = Connect();
    if (fd < 0) _exit(21);
    const std::uint32_t requests[6] = {2, 4, 3, 2, 4, 3};
    if (send(fd, requests, sizeof requests, MSG_NOSIGNAL) != sizeof requests) _exit(22);
    close(fd);
    _exit(0);
  }
  int status = -1;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Control(2, 3), 1);
  EXPECT_TRUE(Ping(net_.Peer(), kDevice));
  // The busy client is still served.
  const int before = answers.load();
  while (answers.load() == before && !busy_done.load()) std::this_thread::yield();
  EXPECT_GT(answers.load(), before);

  // A client that sends and never reads.
  std::atomic<bool> deaf_sent{false};
  std::thread deaf([&] {
    const int fd = Connect();
    while (fd >= 0 && !stop.load() && send(fd, query, sizeof query, MSG_NOSIGNAL) == sizeof query)
      deaf_sent.store(true);
    deaf_sent.store(true);
    if (fd >= 0) close(fd);
  });
  while (!deaf_sent.load()) std::this_thread::yield();
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  waitpid(pid_, &status, 0);
  const auto stopped = std::chrono::steady_clock::now() - asked;
  pid_ = -1;
  stop.store(true);
  busy.join();
  deaf.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadText(out_);
  EXPECT_LT(stopped, std::chrono::seconds(10));
}

}  // namespace
}  // namespace kvtest
