// The owner of a loopback connection's other end, asked of the kernel's socket diagnostics for
// exactly that socket.
#include "winsock/winsock.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstddef>
#include <cstring>

namespace winsock {

namespace {

// The four words of an address as a socket of the family holds it: IPv4 in the first word, or
// ::ffff:a.b.c.d for an IPv4 peer on an IPv6 socket.
void AddressWords(int family, std::uint32_t address, std::uint32_t words[4]) {
  std::memset(words, 0, 4 * sizeof(std::uint32_t));
  if (family == AF_INET) {
    words[0] = address;
    return;
  }
  const std::uint8_t mapped[4] = {0, 0, 0xFF, 0xFF};
  std::memcpy(&words[2], mapped, sizeof words[2]);
  words[3] = address;
}

// The owner of the one established socket of the family with these ends; -1 when there is none
// (also one in another state: a closed socket whose connection lingers carries no trustworthy
// owner), when the kernel answers anything else, or when more than one socket answers.
long OwnerOfEstablished(int family, const sockaddr_in& local, const sockaddr_in& remote) {
  const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (diag < 0) return -1;
  ::timeval wait{2, 0};
  ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  struct {
    ::nlmsghdr header;
    ::inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = static_cast<std::uint8_t>(family);
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = 1u << TCP_ESTABLISHED;
  message.request.id.idiag_sport = local.sin_port;
  message.request.id.idiag_dport = remote.sin_port;
  AddressWords(family, local.sin_addr.s_addr, message.request.id.idiag_src);
  AddressWords(family, remote.sin_addr.s_addr, message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  ::sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  long owner = -1;
  if (::sendto(diag, &message, sizeof message, 0, reinterpret_cast<::sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof message)) {
    std::uint8_t replies[8192];
    const ssize_t received = ::recv(diag, replies, sizeof replies, 0);
    int found = 0;
    bool refused = received <= 0;
    const std::size_t total = received > 0 ? static_cast<std::size_t>(received) : 0;
    // The answers one after the other, each header and body copied out of the buffer.
    for (std::size_t at = 0; !refused && at + sizeof(::nlmsghdr) <= total;) {
      ::nlmsghdr reply;
      std::memcpy(&reply, replies + at, sizeof reply);
      if (reply.nlmsg_len < sizeof(::nlmsghdr) || reply.nlmsg_len > total - at) break;
      const std::size_t next = at + NLMSG_ALIGN(reply.nlmsg_len);
      if (reply.nlmsg_seq != message.header.nlmsg_seq || reply.nlmsg_type == NLMSG_DONE) {
        at = next;
        continue;
      }
      if (reply.nlmsg_type != SOCK_DIAG_BY_FAMILY || reply.nlmsg_len < NLMSG_LENGTH(sizeof(::inet_diag_msg))) {
        refused = true;  // an error (no such socket) or an answer of another kind
        break;
      }
      ::inet_diag_msg socket;
      std::memcpy(&socket, replies + at + NLMSG_HDRLEN, sizeof socket);
      const bool same = socket.idiag_state == TCP_ESTABLISHED && socket.id.idiag_sport == local.sin_port &&
                        socket.id.idiag_dport == remote.sin_port &&
                        std::memcmp(socket.id.idiag_src, message.request.id.idiag_src, 16) == 0 &&
                        std::memcmp(socket.id.idiag_dst, message.request.id.idiag_dst, 16) == 0;
      if (!same) {
        refused = true;
        break;
      }
      ++found;
      owner = static_cast<long>(socket.idiag_uid);
      at = next;
    }
    if (refused || found != 1) owner = -1;
  }
  ::close(diag);
  return owner;
}

}  // namespace

long EstablishedOwner(const sockaddr_in& local, const sockaddr_in& remote) {
  const long owner = OwnerOfEstablished(AF_INET, local, remote);
  return owner >= 0 ? owner : OwnerOfEstablished(AF_INET6, local, remote);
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
  // The netlink socket belongs to the calling thread's network namespace, which may be another
  // one than the process's.
  const long owner = EstablishedOwner(peer_local, peer_remote);
  return owner == 0 || (owner > 0 && static_cast<unsigned long>(owner) == ::geteuid());
}

}  // namespace winsock
