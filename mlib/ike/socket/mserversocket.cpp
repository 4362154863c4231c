#include "mlib/ike/socket/mserversocket.h"

#include <new>

#include "mlib/log.h"

namespace {

constexpr int kBacklog = 5;

// accept failures after which the next connection may well be accepted.
bool IsTransientAcceptError(int error) {
  switch (error) {
    case winsock::WSAECONNABORTED:
    case winsock::WSAECONNRESET:
    case winsock::WSAEMFILE:
    case winsock::WSAENOBUFS: return true;
    default: return false;
  }
}

}  // namespace

StatusCode ServerSocketImpl::Create(TAutoPointer<ServerSocketImpl>& apSocket, std::uint16_t port) {
  StatusCode status = MSUCCESS;
  auto* socket = new (std::nothrow) ServerSocketImpl(status, port);
  if (socket == nullptr) {
    LogAllocationFailure("apSocket", "mlib/ike/socket/mserversocket", 15);
    return MERR_NO_MEMORY;
  }
  apSocket = socket;
  if (status < 0) apSocket = nullptr;
  return status;
}

ServerSocketImpl::ServerSocketImpl(StatusCode& status, std::uint16_t port)
    : m_socketImpl(winsock::socket(winsock::AF_INET, winsock::SOCK_STREAM, winsock::IPPROTO_TCP)) {
  if (status < 0) return;
  if (m_socketImpl.GetHandle() == winsock::INVALID_SOCKET) {
    status = MERR_IO;
    return;
  }
  const int reuse = 1;
  winsock::setsockopt(m_socketImpl.GetHandle(), winsock::SOL_SOCKET, winsock::SO_REUSEADDR,
                      reinterpret_cast<const char*>(&reuse), sizeof reuse);
  status = m_socketImpl.Bind(IPAddress(127, 0, 0, 1), port);
  if (status < 0) return;
  status = Listen();
}

StatusCode ServerSocketImpl::Listen() {
  if (winsock::listen(m_socketImpl.GetHandle(), kBacklog) != 0) {
    LogCritical(GetGlobalLog(), 0, "ServerSocketImpl TCP::listen() failed (%d)", static_cast<int>(GetLastError()));
    m_socketImpl.Close();
    return MERR_IO;
  }
  return MSUCCESS;
}

StatusCode ServerSocketImpl::Accept(TAutoPointer<StreamSocketImpl>& apSocket, std::int32_t timeout) {
  StatusCode status = SocketImpl::waitForData(*this, timeout);
  if (status < 0) return status;
  winsock::sockaddr_in peer{};
  int length = sizeof peer;
  winsock::SOCKET accepted =
      winsock::accept(m_socketImpl.GetHandle(), reinterpret_cast<winsock::sockaddr*>(&peer), &length);
  if (accepted == winsock::INVALID_SOCKET) {
    const int error = winsock::WSAGetLastError();
    if (IsTransientAcceptError(error)) {
      LogWarning(GetGlobalLog(), 0, "ServerSocketImpl accept() failed (%d), trying again later", error);
      apSocket = nullptr;
      return MSUCCESS;
    }
    LogCritical(GetGlobalLog(), 0, "ServerSocketImpl accept() failed (%d)", error);
    return MERR_IO;
  }
  const IPAddress address(reinterpret_cast<const uint8_t*>(&peer.sin_addr.s_addr));
  const std::uint16_t port = winsock::ntohs(peer.sin_port);
  auto* socket = new (std::nothrow) StreamSocketImpl(status, accepted, address, port);
  if (socket == nullptr) {
    LogError(GetGlobalLog(), 0, "Failed to allocate new StreamSocketImpl");
    winsock::closesocket(accepted);
    return MERR_NO_MEMORY;
  }
  apSocket = socket;
  if (status < 0) {
    apSocket = nullptr;
    return status;
  }
  return MSUCCESS;
}
