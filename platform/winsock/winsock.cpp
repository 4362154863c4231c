// Windows Sockets over POSIX sockets. The layer's own header comes first: its names must be
// declared before the C library's socket macros appear.
#include "winsock/winsock.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace winsock {
namespace {

std::atomic<int> g_startups{0};
std::atomic<HostLookup> g_lookup{nullptr};

int Fail(int error) {
  WSASetLastError(error);
  return SOCKET_ERROR;
}

int FailWithErrno() { return Fail(WSAErrorFromErrno(errno)); }

bool Started() {
  if (g_startups.load() > 0) return true;
  WSASetLastError(WSANOTINITIALISED);
  return false;
}

// The caller's IPv4 socket address in the C library's form.
bool ToPosix(const sockaddr* name, int length, ::sockaddr_in& out) {
  if (name == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  sockaddr_in in;
  std::memcpy(&in, name, sizeof in);
  if (in.sin_family != AF_INET) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr.s_addr;
  return true;
}

// An out address must have room for an IPv4 socket address (or be absent).
bool CheckOutAddress(const sockaddr* name, const int* length) {
  if (name == nullptr) return true;
  if (length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in))) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  return true;
}

void FromPosix(const ::sockaddr_in& in, sockaddr* name, int* length) {
  if (name == nullptr) return;
  sockaddr_in out{};
  out.sin_family = static_cast<std::int16_t>(in.sin_family);
  out.sin_port = in.sin_port;
  out.sin_addr.s_addr = in.sin_addr.s_addr;
  std::memcpy(name, &out, sizeof out);
  *length = static_cast<int>(sizeof out);
}

// ICMP errors that answer a datagram are queued on the socket; one failed call reports them, and
// the queue is then emptied so that the socket does not stay "ready" with nothing to read.
void DrainErrorQueue(SOCKET s) {
  char scrap[512];
  for (;;) {
    ::iovec piece{scrap, sizeof scrap};
    ::msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    if (::recvmsg(s, &message, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno != EINTR) return;
  }
}

// A connect interrupted by a signal goes on in the background; wait for its outcome.
int FinishInterruptedConnect(SOCKET s) {
  ::pollfd entry{s, POLLOUT, 0};
  while (::poll(&entry, 1, -1) < 0) {
    if (errno != EINTR) return FailWithErrno();
  }
  int error = 0;
  ::socklen_t size = sizeof error;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return FailWithErrno();
  if (error != 0) return Fail(WSAErrorFromErrno(error));
  return 0;
}

int TimeoutMilliseconds(const timeval* timeout) {
  if (timeout == nullptr) return -1;
  long long ms = static_cast<long long>(timeout->tv_sec) * 1000 + (static_cast<long long>(timeout->tv_usec) + 999) / 1000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// A text of digits and dots with a part written with a leading zero ("010.0.0.1", "10.00.0.1"):
// the system's resolver reads such a part as octal, where every dotted reader of this system reads
// decimal or refuses it. One text must not name two hosts, so no look-up takes it.
bool LeadingZeroDotted(const char* name) {
  bool leadingZero = false;
  for (const char* at = name; *at != '\0'; ++at) {
    if (*at == '.') continue;
    if (*at < '0' || *at > '9') return false;
    const bool partStart = at == name || at[-1] == '.';
    if (partStart && *at == '0' && at[1] >= '0' && at[1] <= '9') leadingZero = true;
  }
  return leadingZero;
}

int SystemLookup(const char* name, std::uint8_t address[4]) {
  ::addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  ::addrinfo* found = nullptr;
  int result = ::getaddrinfo(name, nullptr, &hints, &found);
  if (result != 0) {
    switch (result) {
      case EAI_NONAME: return WSAHOST_NOT_FOUND;
      case EAI_AGAIN: return WSATRY_AGAIN;
#ifdef EAI_NODATA
      case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
      case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
      case EAI_MEMORY: return WSAENOBUFS;
      case EAI_SYSTEM: return WSAErrorFromErrno(errno);
      default: return WSANO_RECOVERY;
    }
  }
  int error = WSANO_DATA;
  for (const ::addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET || entry->ai_addrlen < sizeof(::sockaddr_in)) continue;
    ::sockaddr_in in;
    std::memcpy(&in, entry->ai_addr, sizeof in);
    std::memcpy(address, &in.sin_addr.s_addr, 4);
    error = 0;
    break;
  }
  ::freeaddrinfo(found);
  return error;
}

}  // namespace

int WSAErrorFromErrno(int error) {
  switch (error) {
    case EINTR: return WSAEINTR;
    case EBADF: return WSAENOTSOCK;  // a handle that is no open socket
    case EACCES:
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE:
    case ENFILE: return WSAEMFILE;
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET:
    case EPIPE: return WSAECONNRESET;  // the peer has gone away
    case ENOBUFS:
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return WSASYSCALLFAILURE;
  }
}

int WSAStartup(WORD versionRequested, WSADATA* data) {
  if (data == nullptr) return WSAEFAULT;
  const WORD highest = MAKEWORD(2, 2);
  const int major = versionRequested & 0xFF;
  const int minor = versionRequested >> 8;
  if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
  *data = {};
  data->wVersion = (major > 2 || (major == 2 && minor > 2)) ? highest : versionRequested;
  data->wHighVersion = highest;
  std::strcpy(data->szDescription, "Windows Sockets over POSIX sockets");
  std::strcpy(data->szSystemStatus, "Running");
  data->iMaxSockets = kMaxSetSockets;
  data->iMaxUdpDg = 65467;  // the largest UDP payload over IPv4
  g_startups.fetch_add(1);
  return 0;
}

int WSACleanup() {
  int count = g_startups.load();
  do {
    if (count <= 0) return Fail(WSANOTINITIALISED);
  } while (!g_startups.compare_exchange_weak(count, count - 1));
  return 0;
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

void WSASetLastError(int error) { SetLastError(static_cast<DWORD>(error)); }

SOCKET socket(int af, int type, int protocol) {
  if (!Started()) return INVALID_SOCKET;
  if (af != AF_INET) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  SOCKET s = ::socket(af, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    FailWithErrno();
    return INVALID_SOCKET;
  }
  if (type == SOCK_DGRAM) {
    int on = 1;
    // Without it the C library drops the ICMP answers to an unconnected datagram socket.
    ::setsockopt(s, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
  }
  return s;
}

int closesocket(SOCKET s) {
  if (!Started()) return SOCKET_ERROR;
  // Only a socket is closed: a stale handle must not close a file that now has its number.
  struct ::stat status;
  if (::fstat(s, &status) != 0 || !S_ISSOCK(status.st_mode)) return Fail(WSAENOTSOCK);
  if (::close(s) != 0 && errno != EINTR) return FailWithErrno();
  return 0;
}

int shutdown(SOCKET s, int how) {
  if (!Started()) return SOCKET_ERROR;
  const int mode = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
  // Linux shuts an unconnected datagram socket down and wakes its waiters, yet reports ENOTCONN.
  if (::shutdown(s, mode) != 0 && errno != ENOTCONN) return FailWithErrno();
  return 0;
}

int bind(SOCKET s, const sockaddr* name, int nameLength) {
  if (!Started()) return SOCKET_ERROR;
  ::sockaddr_in address;
  if (!ToPosix(name, nameLength, address)) return SOCKET_ERROR;
  if (::bind(s, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) != 0) return FailWithErrno();
  return 0;
}

int connect(SOCKET s, const sockaddr* name, int nameLength) {
  if (!Started()) return SOCKET_ERROR;
  ::sockaddr_in address;
  if (!ToPosix(name, nameLength, address)) return SOCKET_ERROR;
  if (::connect(s, reinterpret_cast<const ::sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno == EINTR) return FinishInterruptedConnect(s);
  return FailWithErrno();
}

int listen(SOCKET s, int backlog) {
  if (!Started()) return SOCKET_ERROR;
  if (::listen(s, backlog) != 0) return FailWithErrno();
  return 0;
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  if (!Started()) return SOCKET_ERROR;
  if (length < 0 || (value == nullptr && length > 0)) return Fail(WSAEFAULT);
  if (::setsockopt(s, level, name, value, static_cast<::socklen_t>(length)) != 0) return FailWithErrno();
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* addressLength) {
  if (!Started() || !CheckOutAddress(address, addressLength)) return INVALID_SOCKET;
  ::sockaddr_in peer{};
  ::socklen_t size = sizeof peer;
  SOCKET accepted;
  while ((accepted = ::accept4(s, reinterpret_cast<::sockaddr*>(&peer), &size, SOCK_CLOEXEC)) < 0) {
    if (errno != EINTR) {
      FailWithErrno();
      return INVALID_SOCKET;
    }
  }
  FromPosix(peer, address, addressLength);
  return accepted;
}

int getsockname(SOCKET s, sockaddr* name, int* nameLength) {
  if (!Started()) return SOCKET_ERROR;
  if (name == nullptr || !CheckOutAddress(name, nameLength)) return Fail(WSAEFAULT);
  ::sockaddr_in local{};
  ::socklen_t size = sizeof local;
  if (::getsockname(s, reinterpret_cast<::sockaddr*>(&local), &size) != 0) return FailWithErrno();
  // As on the device, a socket that has no local address yet has none to give.
  if (local.sin_port == 0) return Fail(WSAEINVAL);
  FromPosix(local, name, nameLength);
  return 0;
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  if (!Started()) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  int done = 0;
  while (done < length) {
    ssize_t sent = ::send(s, buffer + done, static_cast<std::size_t>(length - done), flags | MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return FailWithErrno();
    }
    done += static_cast<int>(sent);
  }
  return done;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  if (!Started()) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  for (;;) {
    ssize_t received = ::recv(s, buffer, static_cast<std::size_t>(length), flags);
    if (received >= 0) return static_cast<int>(received);
    if (errno != EINTR) return FailWithErrno();
  }
}

int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength) {
  if (!Started()) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  ::sockaddr_in address;
  if (!ToPosix(to, toLength, address)) return SOCKET_ERROR;
  for (;;) {
    ssize_t sent = ::sendto(s, buffer, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL,
                            reinterpret_cast<const ::sockaddr*>(&address), sizeof address);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EINTR) continue;
    int error = errno;
    DrainErrorQueue(s);
    return Fail(WSAErrorFromErrno(error));
  }
}

int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength) {
  if (!Started() || !CheckOutAddress(from, fromLength)) return SOCKET_ERROR;
  if (length < 0 || (buffer == nullptr && length > 0)) return Fail(WSAEFAULT);
  for (;;) {
    ::sockaddr_in peer{};
    ::iovec piece{buffer, static_cast<std::size_t>(length)};
    ::msghdr message{};
    message.msg_name = &peer;
    message.msg_namelen = sizeof peer;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    ssize_t received = ::recvmsg(s, &message, flags);
    if (received >= 0) {
      if ((message.msg_flags & MSG_TRUNC) != 0) return Fail(WSAEMSGSIZE);
      FromPosix(peer, from, fromLength);
      return static_cast<int>(received);
    }
    if (errno == EINTR) continue;
    int error = errno;
    DrainErrorQueue(s);
    return Fail(WSAErrorFromErrno(error));
  }
}

void WSAFdSet(SOCKET s, fd_set* set) {
  if (WSAFdIsSet(s, set) || set->fd_count >= kMaxSetSockets) return;
  set->fd_array[set->fd_count++] = s;
}

bool WSAFdIsSet(SOCKET s, const fd_set* set) {
  for (unsigned i = 0; i < set->fd_count; ++i)
    if (set->fd_array[i] == s) return true;
  return false;
}

int select(int /*ignored*/, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout) {
  if (!Started()) return SOCKET_ERROR;
  fd_set* const sets[3] = {readSet, writeSet, exceptSet};
  // What makes a socket ready for each set: readable includes an error or the peer's close, since
  // the next receive then answers at once.
  constexpr short kWanted[3] = {POLLIN, POLLOUT, POLLPRI};
  constexpr short kReady[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR, POLLPRI};

  ::pollfd entries[3 * kMaxSetSockets];
  ::nfds_t count = 0;
  for (fd_set* set : sets) {
    if (set == nullptr) continue;
    if (set->fd_count > kMaxSetSockets) return Fail(WSAEINVAL);
  }
  for (int k = 0; k < 3; ++k) {
    if (sets[k] == nullptr) continue;
    for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
      // poll skips a negative descriptor silently; the device refuses a handle that is no socket.
      if (sets[k]->fd_array[i] < 0) return Fail(WSAENOTSOCK);
      entries[count++] = ::pollfd{sets[k]->fd_array[i], kWanted[k], 0};
    }
  }
  if (count == 0) return Fail(WSAEINVAL);
  if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return Fail(WSAEINVAL);

  const int total = TimeoutMilliseconds(timeout);
  const auto start = std::chrono::steady_clock::now();
  int waitMs = total;
  int result;
  while ((result = ::poll(entries, count, waitMs)) < 0) {
    if (errno != EINTR) return FailWithErrno();
    if (total >= 0) {
      auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      waitMs = spent.count() >= total ? 0 : total - static_cast<int>(spent.count());
    }
  }
  for (::nfds_t i = 0; i < count; ++i)
    if ((entries[i].revents & POLLNVAL) != 0) return Fail(WSAENOTSOCK);

  int ready = 0;
  ::nfds_t index = 0;
  for (int k = 0; k < 3; ++k) {
    if (sets[k] == nullptr) continue;
    unsigned given = sets[k]->fd_count;
    sets[k]->fd_count = 0;
    for (unsigned i = 0; i < given; ++i, ++index) {
      if ((entries[index].revents & kReady[k]) == 0) continue;
      sets[k]->fd_array[sets[k]->fd_count++] = entries[index].fd;
      ++ready;
    }
  }
  return ready;
}

hostent* gethostbyname(const char* name) {
  static char s_name[256];
  static char s_address[4];
  static char* s_addressList[2] = {s_address, nullptr};
  static char* s_aliases[1] = {nullptr};
  static hostent s_record{s_name, s_aliases, AF_INET, 4, s_addressList};

  if (!Started()) return nullptr;
  if (name == nullptr) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  if (LeadingZeroDotted(name)) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return nullptr;
  }
  HostLookup lookup = g_lookup.load();
  std::uint8_t address[4] = {};
  int error = lookup != nullptr ? lookup(name, address) : SystemLookup(name, address);
  if (error != 0) {
    WSASetLastError(error);
    return nullptr;
  }
  std::strncpy(s_name, name, sizeof s_name - 1);
  s_name[sizeof s_name - 1] = '\0';
  std::memcpy(s_address, address, sizeof s_address);
  return &s_record;
}

HostLookup SetHostLookup(HostLookup lookup) { return g_lookup.exchange(lookup); }

}  // namespace winsock
