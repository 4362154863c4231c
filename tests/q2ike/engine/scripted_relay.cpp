/*
 * One background thread polls six UDP sockets, records each datagram it receives under the mutex,
 * lets the rewrite edit the bytes and sends them out of the opposite face. The constructor fills
 * the socket table before it starts the thread, and the destructor joins the thread before it
 * closes the sockets, so the descriptors need no lock. Callers get a copy of the record and never
 * touch the list the thread appends to.
 */
#include "scripted_relay.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scriptedpeer {

namespace {

const std::uint16_t kPorts[] = {500, 4500, 4502};

sockaddr_in Endpoint(const std::string& address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

int PortIndex(std::uint16_t port) {
  for (int i = 0; i < 3; ++i)
    if (kPorts[i] == port) return i;
  return -1;
}

}  // namespace

Relay::Relay(const std::string& client, const std::string& clientFace, const std::string& gatewayFace,
             const std::string& gateway, Rewrite rewrite)
    : m_client(client), m_gateway(gateway), m_rewrite(std::move(rewrite)) {
  for (int face = 0; face < 2; ++face)
    for (int i = 0; i < 3; ++i) {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      // EXPECT instead of ASSERT, because ASSERT returns a value-less result that a constructor
      // cannot use.
      EXPECT_GE(fd, 0);
      sockaddr_in a = Endpoint(face == 0 ? clientFace : gatewayFace, kPorts[i]);
      EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << (face == 0 ? clientFace : gatewayFace)
                                                                          << ":" << kPorts[i];
      m_fds[face][i] = fd;
    }
  m_thread = std::thread([this] { Run(); });
}

Relay::~Relay() {
  m_stop = true;
  m_thread.join();
  for (auto& face : m_fds)
    for (int fd : face)
      if (fd >= 0) close(fd);
}

std::vector<Datagram> Relay::Seen() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_seen;
}

void Relay::Run() {
  pollfd fds[6];
  // Slot i stands for face i / 3 and port i % 3: slot 4 is the gateway face's socket on port 4500.
  for (int i = 0; i < 6; ++i) fds[i] = {m_fds[i / 3][i % 3], POLLIN, 0};
  std::vector<std::uint8_t> buffer(65536);
  while (!m_stop) {
    // The 20 ms limit bounds how long the destructor's join waits for the loop to look at m_stop
    // again.
    if (poll(fds, 6, 20) <= 0) continue;
    for (int i = 0; i < 6; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      sockaddr_in from{};
      socklen_t fromSize = sizeof from;
      const ssize_t n =
          recvfrom(fds[i].fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
      if (n < 0) continue;
      const bool toGateway = i / 3 == 0;
      Datagram d{toGateway, ntohs(from.sin_port), kPorts[i % 3],
                 std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)};
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(d);
      }
      // The reply path depends on the source port being kept, so a datagram from a port outside
      // kPorts is recorded but not passed on.
      const int out = PortIndex(d.sourcePort);
      if (out < 0) continue;
      // Runs on the relay's thread with the mutex released, so a rewrite may call Seen() without a
      // deadlock.
      if (m_rewrite) m_rewrite(toGateway, d.bytes);
      sockaddr_in to = Endpoint(toGateway ? m_gateway : m_client, d.destinationPort);
      sendto(m_fds[toGateway ? 1 : 0][out], d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    }
  }
}

}  // namespace scriptedpeer
