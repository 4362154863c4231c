// Windows Sockets 1.1 as the system calls it (IPv4 only), over POSIX sockets. The calls keep the
// device's names and contracts: a failure returns SOCKET_ERROR or INVALID_SOCKET and leaves a
// Windows Sockets error number for WSAGetLastError (which is GetLastError, as on the device).
//
// The calls live in namespace winsock because the C library already owns their names. System code
// includes this header, never the C library's socket headers.
#pragma once

#include <bit>
#include <cstdint>

#include "coredll/coredll.h"

namespace winsock {

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// These equal the C library's values; where its macros are already defined they stand in.
#ifndef AF_INET
inline constexpr int AF_INET = 2;
#endif
#ifndef SOCK_STREAM
inline constexpr int SOCK_STREAM = 1;
#endif
#ifndef SOCK_DGRAM
inline constexpr int SOCK_DGRAM = 2;
#endif
#ifndef IPPROTO_TCP
inline constexpr int IPPROTO_TCP = 6;
#endif
#ifndef IPPROTO_UDP
inline constexpr int IPPROTO_UDP = 17;
#endif
#ifndef SOL_SOCKET
inline constexpr int SOL_SOCKET = 1;
#endif
#ifndef SO_REUSEADDR
inline constexpr int SO_REUSEADDR = 2;
#endif
#ifndef INADDR_ANY
inline constexpr std::uint32_t INADDR_ANY = 0;
#endif

// Windows Sockets error numbers.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSASYSCALLFAILURE = 10107;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// The device's error number for a C library errno; WSASYSCALLFAILURE for one it has no match for.
int WSAErrorFromErrno(int error);

struct in_addr {
  std::uint32_t s_addr;  // network order
};

struct sockaddr {
  std::uint16_t sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  std::int16_t sin_family;
  std::uint16_t sin_port;  // network order
  in_addr sin_addr;
  char sin_zero[8];
};
static_assert(sizeof(sockaddr_in) == 16 && sizeof(sockaddr) == 16);

constexpr std::uint16_t htons(std::uint16_t value) {
  if constexpr (std::endian::native == std::endian::big) return value;
  return static_cast<std::uint16_t>((value << 8) | (value >> 8));
}
constexpr std::uint16_t ntohs(std::uint16_t value) { return htons(value); }
constexpr std::uint32_t htonl(std::uint32_t value) {
  if constexpr (std::endian::native == std::endian::big) return value;
  return (value << 24) | ((value << 8) & 0x00FF0000u) | ((value >> 8) & 0x0000FF00u) | (value >> 24);
}
constexpr std::uint32_t ntohl(std::uint32_t value) { return htonl(value); }

constexpr WORD MAKEWORD(BYTE low, BYTE high) { return static_cast<WORD>(low | (high << 8)); }

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  std::uint16_t iMaxSockets;
  std::uint16_t iMaxUdpDg;
  char* lpVendorInfo;
};

// Versions 1.1 to 2.2 are offered; a request below 1.1 gives WSAVERNOTSUPPORTED. Returns 0 or the
// error number itself. Every socket call fails with WSANOTINITIALISED until a start-up succeeded,
// and again after the WSACleanup that balances the last one.
int WSAStartup(WORD versionRequested, WSADATA* data);
int WSACleanup();

int WSAGetLastError();
void WSASetLastError(int error);

// Blocking sockets of AF_INET only. Datagram sockets report the ICMP errors that answer what they
// sent (port, host or network unreachable) at their next send or receive, as on the device.
SOCKET socket(int af, int type, int protocol);
// A handle that is not a socket gives WSAENOTSOCK and is left alone.
int closesocket(SOCKET s);
// Ends receiving and sending on the socket without closing it (SD_RECEIVE, SD_SEND, SD_BOTH); a
// wait on the socket wakes. An unconnected datagram socket is shut down all the same.
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;
int shutdown(SOCKET s, int how);
int bind(SOCKET s, const sockaddr* name, int nameLength);
int connect(SOCKET s, const sockaddr* name, int nameLength);
int listen(SOCKET s, int backlog);
SOCKET accept(SOCKET s, sockaddr* address, int* addressLength);
// Socket options at level SOL_SOCKET (SO_REUSEADDR and the others with the C library's numbers).
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
// As on the device, a socket without a local address yet (never bound, nothing sent) gives
// WSAEINVAL.
int getsockname(SOCKET s, sockaddr* name, int* nameLength);
// send hands over every byte or fails; a peer that has gone away is an error, never a signal.
int send(SOCKET s, const char* buffer, int length, int flags);
int recv(SOCKET s, char* buffer, int length, int flags);
int sendto(SOCKET s, const char* buffer, int length, int flags, const sockaddr* to, int toLength);
// A datagram longer than the buffer fills the buffer and fails with WSAEMSGSIZE: it is never
// handed on cut short as if it were whole.
int recvfrom(SOCKET s, char* buffer, int length, int flags, sockaddr* from, int* fromLength);

// Whether the process at the other end of a connected TCP socket over the loopback runs as root
// or as this process's user. The device has one user; on Linux the peer's socket is asked of the
// kernel's socket diagnostics (netlink, the calling thread's network namespace) by its exact
// address pair, and its owner compared. False when that socket is not established (its process
// has closed it already), cannot be found (it has gone, or belongs to another namespace) or is not
// the only answer.
bool PeerIsRootOrSameUser(SOCKET s);
// The owner of the established TCP socket whose local end is `local` and remote end `remote`
// (IPv4, network order; also an IPv6 socket with the IPv4 ends mapped); -1 when there is no such
// socket in the established state or the answer is not exactly one socket.
long EstablishedOwner(const sockaddr_in& local, const sockaddr_in& remote);

// The device's socket sets are lists of sockets (FD_SETSIZE 64 there). The FD_ macros of the
// device are functions here, since the C library's macros own those names.
inline constexpr unsigned kMaxSetSockets = 64;
struct fd_set {
  unsigned fd_count;
  SOCKET fd_array[kMaxSetSockets];
};
inline void WSAFdZero(fd_set* set) { set->fd_count = 0; }
void WSAFdSet(SOCKET s, fd_set* set);
bool WSAFdIsSet(SOCKET s, const fd_set* set);

struct timeval {
  long tv_sec;
  long tv_usec;
};

// Waits until a socket of the sets is ready or the time-out passes (none: no limit). Each given
// set is cut down to its ready sockets; the result is their count, 0 after the time-out. The first
// argument is ignored, as on the device. No socket in any set, or a negative time-out, gives
// WSAEINVAL; a set entry that is no socket gives WSAENOTSOCK.
int select(int ignored, fd_set* readSet, fd_set* writeSet, fd_set* exceptSet, const timeval* timeout);

struct hostent {
  char* h_name;
  char** h_aliases;
  std::int16_t h_addrtype;
  std::int16_t h_length;
  char** h_addr_list;
};

// The IPv4 address of a host name (or of a dotted address), in one record of this layer that the
// next call overwrites, so callers serialise their calls. Null on failure (WSAHOST_NOT_FOUND,
// WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA). A text of digits and dots with a part written with a
// leading zero ("010.0.0.1") is refused with WSAHOST_NOT_FOUND before any look-up.
hostent* gethostbyname(const char* name);

// The name service behind gethostbyname: fills the four address bytes (network order) and returns
// 0, or returns a Windows Sockets error number. Tests put their own in place so that no test
// reaches a real name server; null restores the system's. Returns the one replaced.
using HostLookup = int (*)(const char* name, std::uint8_t address[4]);
HostLookup SetHostLookup(HostLookup lookup);

}  // namespace winsock
