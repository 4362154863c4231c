#include "mlib/socket/msocket.h"

#include <atomic>
#include <cstring>

#include "mlib/log.h"

namespace {

std::atomic<std::int32_t> g_unlimitedWaitStep{10000};

}  // namespace

winsock::sockaddr_in ToSocketAddress(const IPAddress& address, std::uint16_t port) {
  winsock::sockaddr_in name{};
  name.sin_family = winsock::AF_INET;
  name.sin_port = winsock::htons(port);
  std::memcpy(&name.sin_addr.s_addr, address.Data(), 4);
  return name;
}

StatusCode SocketsStartup() {
  winsock::WSADATA data;
  if (winsock::WSAStartup(winsock::MAKEWORD(1, 1), &data) != 0) {
    LogCritical(GetGlobalLog(), 0, "WSA Startup Failed");
    return MERR_FAILED;
  }
  return MSUCCESS;
}

void SocketsCleanup() { winsock::WSACleanup(); }

winsock::timeval ToTimeval(std::int32_t milliseconds) {
  if (milliseconds == -1) milliseconds = g_unlimitedWaitStep.load();
  return winsock::timeval{milliseconds / 1000, (milliseconds % 1000) * 1000};
}

std::int32_t SetUnlimitedWaitStep(std::int32_t milliseconds) { return g_unlimitedWaitStep.exchange(milliseconds); }

SocketImpl::SocketImpl(winsock::SOCKET handle) : m_handle(handle) {
  if (m_handle == winsock::INVALID_SOCKET)
    LogCritical(GetGlobalLog(), 0, "SocketImpl error could not create socket (%d)", static_cast<int>(GetLastError()));
}

SocketImpl::~SocketImpl() {
  if (m_handle != winsock::INVALID_SOCKET) winsock::closesocket(m_handle);
}

void SocketImpl::Close() {
  winsock::closesocket(m_handle);
  m_handle = winsock::INVALID_SOCKET;
}

StatusCode SocketImpl::Bind(const IPAddress& address, std::uint16_t port) {
  winsock::sockaddr_in name = ToSocketAddress(address, port);
  if (winsock::bind(m_handle, reinterpret_cast<const winsock::sockaddr*>(&name), sizeof name) == 0) return MSUCCESS;
  const uint8_t* bytes = address.Data();
  LogWarning(GetGlobalLog(), 0, "SocketImpl bind(%d.%d.%d.%d:%d) failed (%d)", bytes[0], bytes[1], bytes[2], bytes[3],
             port, static_cast<int>(GetLastError()));
  Close();
  return MERR_BIND_FAILED;
}

void SocketImpl::ReadLocalNameLocked() {
  if (m_localPort != 0) return;
  winsock::sockaddr_in name{};
  int length = sizeof name;
  if (winsock::getsockname(m_handle, reinterpret_cast<winsock::sockaddr*>(&name), &length) != 0) {
    LogCritical(GetGlobalLog(), 0, "SocketImpl getsockname() failed (%d)", static_cast<int>(GetLastError()));
    m_localAddress = IPAddress();
    return;
  }
  m_localPort = winsock::ntohs(name.sin_port);
  m_localAddress = IPAddress(reinterpret_cast<const uint8_t*>(&name.sin_addr.s_addr));
}

IPAddress SocketImpl::GetLocalAddress() {
  std::lock_guard<std::mutex> hold(m_nameLock);
  ReadLocalNameLocked();
  return m_localAddress;
}

std::uint16_t SocketImpl::GetLocalPort() {
  std::lock_guard<std::mutex> hold(m_nameLock);
  ReadLocalNameLocked();
  return m_localPort;
}

StatusCode SocketImpl::waitForData(Socket& socket, std::int32_t timeout) {
  for (;;) {
    winsock::timeval wait = ToTimeval(timeout);
    if (socket.GetType() != E_BSD_SOCKET) {
      LogError(GetGlobalLog(), 0, "Socket type %d is incorrect. Expecting E_BSD_SOCKET.", socket.GetType());
      return MERR_INVALID_ARGUMENT;
    }
    SocketImpl* impl = socket.GetSocketImpl();
    if (impl == nullptr || impl->m_handle == winsock::INVALID_SOCKET) {
      LogCritical(GetGlobalLog(), 0, "Closed socket passed ot waitForData()");
      return MERR_INVALID_ARGUMENT;
    }
    winsock::fd_set readable;
    winsock::WSAFdZero(&readable);
    winsock::WSAFdSet(impl->m_handle, &readable);
    int result = winsock::select(impl->m_handle + 1, &readable, nullptr, nullptr, &wait);
    if (result == 0) {
      if (timeout == -1) continue;
      return MERR_TIMEOUT;
    }
    if (result == winsock::SOCKET_ERROR) {
      LogCritical(GetGlobalLog(), 0, "SocketImpl select() failed (%d)", static_cast<int>(GetLastError()));
      return MERR_IO;
    }
    if (winsock::WSAFdIsSet(impl->m_handle, &readable)) return MSUCCESS;
  }
}
