// Windows Sockets over POSIX on the loopback interface: start-up rules, the error numbers, socket
// sets, datagrams that are empty, too long or answered by ICMP, refused and closed connections.
#include <errno.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "winsock/winsock.h"

namespace {

using namespace winsock;
using Clock = std::chrono::steady_clock;

long Elapsed(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in name{};
  name.sin_family = AF_INET;
  name.sin_port = htons(port);
  name.sin_addr.s_addr = htonl(0x7F000001);
  return name;
}

const sockaddr* AsName(const sockaddr_in& name) { return reinterpret_cast<const sockaddr*>(&name); }

TEST(WinsockStartupTest, VersionsAndCounting) {
  WSADATA data;
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  EXPECT_EQ(WSAStartup(MAKEWORD(1, 0), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(0, 9), &data), WSAVERNOTSUPPORTED);
  EXPECT_EQ(WSAStartup(MAKEWORD(1, 1), nullptr), WSAEFAULT);
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET) << "refused start-ups count for nothing";

  ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  EXPECT_EQ(data.wVersion, 0x0101);
  EXPECT_EQ(data.wHighVersion, 0x0202);
  ASSERT_EQ(WSAStartup(MAKEWORD(3, 0), &data), 0);
  EXPECT_EQ(data.wVersion, 0x0202);

  // Two start-ups need two clean-ups.
  EXPECT_EQ(WSACleanup(), 0);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  EXPECT_NE(s, INVALID_SOCKET);
  EXPECT_EQ(closesocket(s), 0);
  EXPECT_EQ(WSACleanup(), 0);
  EXPECT_EQ(socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);
}

TEST(WinsockErrorTest, ErrnoTable) {
  struct Case {
    int error;
    int expected;
  };
  const Case cases[] = {
      {ENETUNREACH, WSAENETUNREACH},   {ECONNRESET, WSAECONNRESET},     {EPIPE, WSAECONNRESET},
      {ETIMEDOUT, WSAETIMEDOUT},       {ECONNREFUSED, WSAECONNREFUSED}, {EHOSTDOWN, WSAEHOSTDOWN},
      {EHOSTUNREACH, WSAEHOSTUNREACH}, {EADDRINUSE, WSAEADDRINUSE},     {EBADF, WSAENOTSOCK},
      {ENOTSOCK, WSAENOTSOCK},         {EMSGSIZE, WSAEMSGSIZE},         {EINVAL, WSAEINVAL},
      {EAGAIN, WSAEWOULDBLOCK},        {ENOBUFS, WSAENOBUFS},           {ENOMEM, WSAENOBUFS},
      {EAFNOSUPPORT, WSAEAFNOSUPPORT}, {ENOTCONN, WSAENOTCONN},         {EACCES, WSAEACCES},
      {EIO, WSASYSCALLFAILURE},        {0, WSASYSCALLFAILURE},
  };
  for (const Case& c : cases) EXPECT_EQ(WSAErrorFromErrno(c.error), c.expected) << "errno " << c.error;
}

class WinsockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &data), 0);
  }
  void TearDown() override {
    for (SOCKET s : open_) closesocket(s);
    WSACleanup();
    SetHostLookup(nullptr);
  }

  SOCKET Open(int type) {
    SOCKET s = socket(AF_INET, type, type == SOCK_DGRAM ? IPPROTO_UDP : IPPROTO_TCP);
    EXPECT_NE(s, INVALID_SOCKET);
    open_.push_back(s);
    return s;
  }
  // A socket bound to 127.0.0.1 and a port the system picks; returns that port.
  std::uint16_t BindLoopback(SOCKET s) {
    sockaddr_in name = Loopback(0);
    EXPECT_EQ(bind(s, AsName(name), sizeof name), 0);
    sockaddr_in local{};
    int length = sizeof local;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&local), &length), 0);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(0x7F000001));
    return ntohs(local.sin_port);
  }
  // Whether s becomes readable within the time-out.
  int WaitReadable(SOCKET s, long milliseconds) {
    winsock::fd_set set;
    WSAFdZero(&set);
    WSAFdSet(s, &set);
    winsock::timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    return select(0, &set, nullptr, nullptr, &wait);
  }

  std::vector<SOCKET> open_;
};

TEST_F(WinsockTest, SocketAddressChecks) {
  SOCKET s = Open(SOCK_DGRAM);
  sockaddr_in name = Loopback(0);
  EXPECT_EQ(bind(s, AsName(name), sizeof name - 1), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
  name.sin_family = 10;
  EXPECT_EQ(bind(s, AsName(name), sizeof name), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);

  // No local address before a bind or a send, as on the device.
  sockaddr_in local{};
  int length = sizeof local;
  EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&local), &length), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);
  EXPECT_NE(BindLoopback(s), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(WSAGetLastError()));

  EXPECT_EQ(socket(AF_INET + 8, SOCK_DGRAM, 0), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSAEAFNOSUPPORT);
}

TEST_F(WinsockTest, BindInUseAndCloseTwice) {
  SOCKET first = Open(SOCK_DGRAM);
  std::uint16_t port = BindLoopback(first);
  SOCKET second = Open(SOCK_DGRAM);
  sockaddr_in name = Loopback(port);
  EXPECT_EQ(bind(second, AsName(name), sizeof name), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEADDRINUSE);

  SOCKET closing = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  EXPECT_EQ(closesocket(closing), 0);
  EXPECT_EQ(closesocket(closing), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  // A handle that is a file, not a socket, is never closed through this call.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(closesocket(fileno(file)), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
  EXPECT_NE(std::fputs("still open", file), EOF);
  EXPECT_EQ(std::fflush(file), 0);
  std::fclose(file);
  EXPECT_EQ(closesocket(INVALID_SOCKET), SOCKET_ERROR);
}

TEST_F(WinsockTest, SelectTimesOutAndCutsSetsToReadySockets) {
  SOCKET quiet = Open(SOCK_DGRAM);
  SOCKET busy = Open(SOCK_DGRAM);
  BindLoopback(quiet);
  std::uint16_t busyPort = BindLoopback(busy);

  auto start = Clock::now();
  EXPECT_EQ(WaitReadable(quiet, 30), 0);
  EXPECT_GE(Elapsed(start), 30);

  sockaddr_in to = Loopback(busyPort);
  ASSERT_EQ(sendto(quiet, "x", 1, 0, AsName(to), sizeof to), 1);
  winsock::fd_set set;
  WSAFdZero(&set);
  WSAFdSet(quiet, &set);
  WSAFdSet(busy, &set);
  WSAFdSet(busy, &set);  // once only
  EXPECT_EQ(set.fd_count, 2u);
  winsock::timeval wait{1, 0};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &wait), 1);
  EXPECT_EQ(set.fd_count, 1u);
  EXPECT_TRUE(WSAFdIsSet(busy, &set));
  EXPECT_FALSE(WSAFdIsSet(quiet, &set));

  // A write set: a datagram socket can always send.
  winsock::fd_set writable;
  WSAFdZero(&writable);
  WSAFdSet(quiet, &writable);
  winsock::timeval none{0, 0};
  EXPECT_EQ(select(0, nullptr, &writable, nullptr, &none), 1);
}

TEST_F(WinsockTest, SelectRefusesBadArguments) {
  SOCKET s = Open(SOCK_DGRAM);
  winsock::fd_set set;
  WSAFdZero(&set);
  winsock::timeval wait{0, 1000};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &wait), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

  WSAFdSet(s, &set);
  winsock::timeval negative{0, -5};
  EXPECT_EQ(select(0, &set, nullptr, nullptr, &negative), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEINVAL);

  SOCKET closed = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  closesocket(closed);
  winsock::fd_set stale;
  WSAFdZero(&stale);
  WSAFdSet(closed, &stale);
  EXPECT_EQ(select(0, &stale, nullptr, nullptr, &wait), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

TEST_F(WinsockTest, DatagramsWholeEmptyAndTooLong) {
  SOCKET sender = Open(SOCK_DGRAM);
  SOCKET receiver = Open(SOCK_DGRAM);
  std::uint16_t senderPort = BindLoopback(sender);
  sockaddr_in to = Loopback(BindLoopback(receiver));

  char buffer[8];
  sockaddr_in from{};
  int fromLength = sizeof from;
  ASSERT_EQ(sendto(sender, "", 0, 0, AsName(to), sizeof to), 0);
  ASSERT_EQ(sendto(sender, "0123456789", 10, 0, AsName(to), sizeof to), 10);
  ASSERT_EQ(sendto(sender, "abc", 3, 0, AsName(to), sizeof to), 3);

  EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 0);
  EXPECT_EQ(ntohs(from.sin_port), senderPort);

  // Ten bytes into eight: a failure, never eight bytes passed on as the whole datagram.
  EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength),
            SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEMSGSIZE);
  EXPECT_EQ(std::string(buffer, 8), "01234567");

  // The next datagram is untouched by the one before.
  EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  EXPECT_EQ(from.sin_addr.s_addr, htonl(0x7F000001));

  int tooSmall = sizeof from - 1;
  EXPECT_EQ(recvfrom(receiver, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &tooSmall), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);
}

TEST_F(WinsockTest, PortUnreachableIsReportedOnceThenTheSocketIsQuiet) {
  SOCKET closed = Open(SOCK_DGRAM);
  sockaddr_in nobody = Loopback(BindLoopback(closed));
  closesocket(closed);
  open_.pop_back();

  SOCKET s = Open(SOCK_DGRAM);
  std::uint16_t port = BindLoopback(s);
  ASSERT_EQ(sendto(s, "ping", 4, 0, AsName(nobody), sizeof nobody), 4);
  ASSERT_EQ(WaitReadable(s, 1000), 1) << "the ICMP answer makes the socket ready";
  char buffer[16];
  EXPECT_EQ(recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);

  // Reported once: the socket waits again and then receives real data.
  EXPECT_EQ(WaitReadable(s, 20), 0);
  sockaddr_in self = Loopback(port);
  ASSERT_EQ(sendto(s, "ok", 2, 0, AsName(self), sizeof self), 2);
  ASSERT_EQ(WaitReadable(s, 1000), 1);
  EXPECT_EQ(recvfrom(s, buffer, sizeof buffer, 0, nullptr, nullptr), 2);
}

TEST_F(WinsockTest, StreamConnectRefusedAndPeerGone) {
  SOCKET unused = Open(SOCK_STREAM);
  sockaddr_in nobody = Loopback(BindLoopback(unused));
  SOCKET refused = Open(SOCK_STREAM);
  EXPECT_EQ(connect(refused, AsName(nobody), sizeof nobody), SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNREFUSED);

  SOCKET listener = Open(SOCK_STREAM);
  sockaddr_in server = Loopback(BindLoopback(listener));
  ASSERT_EQ(listen(listener, 5), 0);
  SOCKET client = Open(SOCK_STREAM);
  ASSERT_EQ(connect(client, AsName(server), sizeof server), 0);
  sockaddr_in peer{};
  int peerLength = sizeof peer;
  SOCKET accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLength);
  ASSERT_NE(accepted, INVALID_SOCKET);
  sockaddr_in local{};
  int localLength = sizeof local;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
  EXPECT_EQ(peer.sin_port, local.sin_port);

  ASSERT_EQ(send(client, "hello", 5, 0), 5);
  char buffer[16];
  EXPECT_EQ(recv(accepted, buffer, sizeof buffer, 0), 5);

  // The peer goes away: sending fails with an error and never raises SIGPIPE.
  closesocket(accepted);
  int result = 0;
  for (int i = 0; i < 200 && result != SOCKET_ERROR; ++i) {
    result = send(client, "more", 4, 0);
    if (result != SOCKET_ERROR) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(result, SOCKET_ERROR);
  EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
  // The end of the stream reads as 0 or as the reset.
  int last = recv(client, buffer, sizeof buffer, 0);
  EXPECT_TRUE(last == 0 || (last == SOCKET_ERROR && WSAGetLastError() == WSAECONNRESET)) << last;
}

int g_lookups = 0;
std::string g_lastName;
int FakeLookup(const char* name, std::uint8_t address[4]) {
  ++g_lookups;
  g_lastName = name;
  if (std::strcmp(name, "vpn.example") != 0) return WSAHOST_NOT_FOUND;
  const std::uint8_t found[4] = {192, 0, 2, 7};
  std::memcpy(address, found, 4);
  return 0;
}

TEST_F(WinsockTest, HostNamesGoThroughTheLookup) {
  SetHostLookup(FakeLookup);
  hostent* host = gethostbyname("vpn.example");
  ASSERT_NE(host, nullptr);
  EXPECT_STREQ(host->h_name, "vpn.example");
  EXPECT_EQ(host->h_addrtype, AF_INET);
  EXPECT_EQ(host->h_length, 4);
  ASSERT_NE(host->h_addr_list[0], nullptr);
  EXPECT_EQ(host->h_addr_list[1], nullptr);
  EXPECT_EQ(std::memcmp(host->h_addr_list[0], "\xC0\x00\x02\x07", 4), 0);

  EXPECT_EQ(gethostbyname("other.example"), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
  EXPECT_EQ(g_lookups, 2);
  EXPECT_EQ(gethostbyname(nullptr), nullptr);
  EXPECT_EQ(WSAGetLastError(), WSAEFAULT);

  // The system's own lookup, for a numeric text only: no test asks a name server.
  SetHostLookup(nullptr);
  host = gethostbyname("127.0.0.1");
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(std::memcmp(host->h_addr_list[0], "\x7F\x00\x00\x01", 4), 0);
}

// The system's resolver reads "010" as octal (8); every other dotted reader of the system reads it
// as 10 or refuses it, so the look-up refuses it before asking anyone.
TEST_F(WinsockTest, LeadingZeroDottedTextsAreRefusedUnasked) {
  struct Case {
    const char* text;
    const char* address;  // null: refused with WSAHOST_NOT_FOUND
  };
  const Case cases[] = {
      {"010.0.0.1", nullptr},  {"10.00.0.1", nullptr}, {"10.0.0.01", nullptr}, {"00.0.0.0", nullptr},
      {"010", nullptr},        {"0.0.0.0", "\x00\x00\x00\x00"}, {"10.0.0.1", "\x0A\x00\x00\x01"},
      {"10.0.0.100", "\x0A\x00\x00\x64"},
  };
  for (const bool system : {false, true}) {
    // The system's lookup for these numeric texts never reaches a name server.
    SetHostLookup(system ? nullptr : FakeLookup);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.text) + (system ? " (system lookup)" : " (fake lookup)"));
      const int lookupsBefore = g_lookups;
      hostent* host = gethostbyname(c.text);
      if (c.address == nullptr) {
        EXPECT_EQ(host, nullptr);
        EXPECT_EQ(WSAGetLastError(), WSAHOST_NOT_FOUND);
        EXPECT_EQ(g_lookups, lookupsBefore);
      } else if (system) {
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(std::memcmp(host->h_addr_list[0], c.address, 4), 0);
      }
    }
  }
  // A name with a zero-led label is a name, not a dotted text.
  SetHostLookup(FakeLookup);
  const int lookupsBefore = g_lookups;
  EXPECT_EQ(gethostbyname("010.example"), nullptr);
  EXPECT_EQ(g_lookups, lookupsBefore + 1);
}

}  // namespace
