// A scripted peer for tests that put our two engines on either side of it: UDP sockets on the
// IKE, NAT-T and Nortel CES ports (500, 4500, 4502) of two loopback addresses, its faces. What
// the client sends to one face from port s to port d goes on from the other face's port s to the
// gateway's port d, and back the same way, after the test's rewrite; every datagram is kept as
// it arrived.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace scriptedpeer {

struct Datagram {
  bool toGateway;
  std::uint16_t sourcePort;
  std::uint16_t destinationPort;
  std::vector<std::uint8_t> bytes;
};

class Relay {
 public:
  using Rewrite = std::function<void(bool toGateway, std::vector<std::uint8_t>& bytes)>;
  // Addresses in dotted form; a socket that cannot be bound fails the test.
  Relay(const std::string& client, const std::string& clientFace, const std::string& gatewayFace,
        const std::string& gateway, Rewrite rewrite);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  std::vector<Datagram> Seen();

 private:
  void Run();

  std::string m_client;
  std::string m_gateway;
  Rewrite m_rewrite;
  int m_fds[2][3] = {{-1, -1, -1}, {-1, -1, -1}};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
  std::mutex m_mutex;
  std::vector<Datagram> m_seen;
};

}  // namespace scriptedpeer
