// Helpers of the socket tests: the module log in a temporary device root with Windows Sockets
// started, the loopback address, and a plain TCP listener for the far end of a connection.
#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "mlib/ipaddress.h"
#include "mlib/socket/msocket.h"
#include "mlib_test_support.h"
#include "winsock/winsock.h"

namespace sockettest {

using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

inline IPAddress Loopback() { return IPAddress(127, 0, 0, 1); }

// The module log at every level in "\log.txt", and the sockets started.
class SocketTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog();
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
  }
  void TearDown() override {
    SocketsCleanup();
    DeviceRootTest::TearDown();
  }
};

// A listening TCP socket on 127.0.0.1 and a port the system picks.
class Listener {
 public:
  Listener() {
    m_socket = winsock::socket(winsock::AF_INET, winsock::SOCK_STREAM, winsock::IPPROTO_TCP);
    winsock::sockaddr_in name = ToSocketAddress(Loopback(), 0);
    int length = sizeof name;
    EXPECT_EQ(winsock::bind(m_socket, reinterpret_cast<winsock::sockaddr*>(&name), length), 0);
    EXPECT_EQ(winsock::listen(m_socket, 5), 0);
    EXPECT_EQ(winsock::getsockname(m_socket, reinterpret_cast<winsock::sockaddr*>(&name), &length), 0);
    m_port = winsock::ntohs(name.sin_port);
  }
  ~Listener() { winsock::closesocket(m_socket); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t Port() const { return m_port; }
  // The next connection; its peer's address and port when asked.
  winsock::SOCKET Accept(IPAddress* address = nullptr, std::uint16_t* port = nullptr) {
    winsock::sockaddr_in peer{};
    int length = sizeof peer;
    winsock::SOCKET accepted = winsock::accept(m_socket, reinterpret_cast<winsock::sockaddr*>(&peer), &length);
    EXPECT_NE(accepted, winsock::INVALID_SOCKET);
    if (address != nullptr) *address = IPAddress(reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr));
    if (port != nullptr) *port = winsock::ntohs(peer.sin_port);
    return accepted;
  }

 private:
  winsock::SOCKET m_socket;
  std::uint16_t m_port = 0;
};

// What arrives on a plain socket: bytes until a wait of that length passes with nothing new, or
// the peer closes.
inline std::string ReceiveAvailable(winsock::SOCKET s, long waitMs) {
  std::string bytes;
  for (;;) {
    winsock::fd_set set;
    winsock::WSAFdZero(&set);
    winsock::WSAFdSet(s, &set);
    winsock::timeval wait{waitMs / 1000, (waitMs % 1000) * 1000};
    if (winsock::select(0, &set, nullptr, nullptr, &wait) != 1) return bytes;
    char buffer[4096];
    int received = winsock::recv(s, buffer, sizeof buffer, 0);
    if (received <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(received));
  }
}

// Reads until count bytes have come, the peer closes, or a second passes.
inline std::string ReceiveBytes(winsock::SOCKET s, std::size_t count) {
  std::string bytes;
  auto start = Clock::now();
  while (bytes.size() < count && ElapsedMs(start) < 1000) {
    std::string piece = ReceiveAvailable(s, 50);
    if (piece.empty()) continue;
    bytes += piece;
  }
  return bytes;
}

}  // namespace sockettest
