// The owner of a loopback connection's other end, from the kernel's table of TCP sockets.
#include "winsock/winsock.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace winsock {

namespace {

// "0100007F:2694" for 127.0.0.1:9876 as /proc/net/tcp prints it (the address word as the host
// reads it, the port as a number), and the same address mapped into IPv6 as tcp6 prints it.
std::string Endpoint4(const sockaddr_in& address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(address.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

std::string Endpoint6(const sockaddr_in& address) {
  // ::ffff:a.b.c.d: three words 0, 0, 0x0000FFFF in network order, then the address word.
  const std::uint8_t mapped[4] = {0, 0, 0xFF, 0xFF};
  std::uint32_t third;
  std::memcpy(&third, mapped, sizeof third);
  char text[48];
  std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", 0u, 0u, static_cast<unsigned>(third),
                static_cast<unsigned>(address.sin_addr.s_addr), static_cast<unsigned>(ntohs(address.sin_port)));
  return text;
}

std::string ReadFile(const char* path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

long OwnerInTcpTable(const char* table, const sockaddr_in& local, const sockaddr_in& remote) {
  const std::string locals[2] = {Endpoint4(local), Endpoint6(local)};
  const std::string remotes[2] = {Endpoint4(remote), Endpoint6(remote)};
  std::istringstream lines(table);
  std::string line;
  std::getline(lines, line);  // the column names
  while (std::getline(lines, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::istringstream fields(line);
    std::string slot, here, there, state, queues, timer, retransmits;
    long uid = -1;
    if (!(fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid)) continue;
    for (int form = 0; form < 2; ++form)
      if (here == locals[form] && there == remotes[form]) return uid;
  }
  return -1;
}

bool PeerIsRootOrSameUser(SOCKET s) {
  ::sockaddr_in ours{};
  ::sockaddr_in theirs{};
  ::socklen_t size = sizeof ours;
  if (::getsockname(s, reinterpret_cast<::sockaddr*>(&ours), &size) != 0 || ours.sin_family != AF_INET) return false;
  size = sizeof theirs;
  if (::getpeername(s, reinterpret_cast<::sockaddr*>(&theirs), &size) != 0 || theirs.sin_family != AF_INET)
    return false;
  // The peer's socket has its local end at our remote end.
  sockaddr_in peer_local{};
  sockaddr_in peer_remote{};
  peer_local.sin_addr.s_addr = theirs.sin_addr.s_addr;
  peer_local.sin_port = theirs.sin_port;
  peer_remote.sin_addr.s_addr = ours.sin_addr.s_addr;
  peer_remote.sin_port = ours.sin_port;
  // The tables of the calling thread's network namespace (a thread may have entered another one
  // than the process's); /proc/net is the process's, for kernels without thread-self.
  long owner = -1;
  for (const char* folder : {"/proc/thread-self/net/", "/proc/net/"}) {
    for (const char* table : {"tcp", "tcp6"}) {
      if (owner >= 0) break;
      std::string rows = ReadFile((std::string(folder) + table).c_str());
      owner = OwnerInTcpTable(rows.c_str(), peer_local, peer_remote);
    }
    if (owner >= 0) break;
  }
  return owner == 0 || (owner > 0 && static_cast<unsigned long>(owner) == ::geteuid());
}

}  // namespace winsock
