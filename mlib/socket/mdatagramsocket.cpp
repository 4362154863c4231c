#include "mlib/socket/mdatagramsocket.h"

#include <atomic>
#include <climits>
#include <new>

#include "mlib/log.h"

namespace {

int ViewLength(const ByteArray& view) { return view.Size() > INT_MAX ? INT_MAX : static_cast<int>(view.Size()); }

StatusCode Adopt(TAutoPointer<DatagramSocketImpl>& apSocket, DatagramSocketImpl* socket, StatusCode status) {
  apSocket = socket;
  if (status < 0) apSocket = nullptr;
  return status;
}

}  // namespace

StatusCode DatagramSocketImpl::Create(TAutoPointer<DatagramSocketImpl>& apSocket, std::uint16_t port) {
  StatusCode status = MSUCCESS;
  auto* socket = new (std::nothrow) DatagramSocketImpl(status, port);
  if (socket == nullptr) {
    LogAllocationFailure("apSocket", "mlib/socket/mdatagramsocket", 14);
    return MERR_NO_MEMORY;
  }
  return Adopt(apSocket, socket, status);
}

StatusCode DatagramSocketImpl::CreateBound(TAutoPointer<DatagramSocketImpl>& apSocket, const IPAddress& address,
                                           std::uint16_t port) {
  StatusCode status = MSUCCESS;
  auto* socket = new (std::nothrow) DatagramSocketImpl(status, address, port);
  if (socket == nullptr) {
    LogAllocationFailure("apSocket", "mlib/socket/mdatagramsocket", 24);
    return MERR_NO_MEMORY;
  }
  return Adopt(apSocket, socket, status);
}

DatagramSocketImpl::DatagramSocketImpl(StatusCode& status, std::uint16_t port)
    : m_socketImpl(winsock::socket(winsock::AF_INET, winsock::SOCK_DGRAM, winsock::IPPROTO_UDP)) {
  if (m_socketImpl.GetHandle() == winsock::INVALID_SOCKET) {
    LogError(GetGlobalLog(), 0, "DatagramSocketImpl : Socket Invalid");
    status = MERR_CREATE_FAILED;
    return;
  }
  if (port != 0) status = Bind(port);
}

DatagramSocketImpl::DatagramSocketImpl(StatusCode& status, const IPAddress& address, std::uint16_t port)
    : m_socketImpl(winsock::socket(winsock::AF_INET, winsock::SOCK_DGRAM, winsock::IPPROTO_UDP)) {
  if (m_socketImpl.GetHandle() == winsock::INVALID_SOCKET) {
    LogError(GetGlobalLog(), 0, "DatagramSocketImpl : Socket Invalid");
    status = MERR_CREATE_FAILED;
    return;
  }
  status = Bind(address, port);
}

StatusCode DatagramSocketImpl::Bind(const IPAddress& address, std::uint16_t port) {
  return m_socketImpl.Bind(address, port);
}

StatusCode DatagramSocketImpl::Bind(std::uint16_t port) { return Bind(IPAddress(), port); }

StatusCode DatagramSocketImpl::SendTo(const ByteArray& datagram, const IPAddress& address, std::uint16_t port) {
  winsock::sockaddr_in to = ToSocketAddress(address, port);
  // The error read after the call must be this call's own.
  SetLastError(ERROR_SUCCESS);
  int sent = winsock::sendto(m_socketImpl.GetHandle(), reinterpret_cast<const char*>(datagram.Data()),
                             ViewLength(datagram), 0, reinterpret_cast<const winsock::sockaddr*>(&to), sizeof to);
  if (sent >= 0 && static_cast<uint32_t>(sent) == datagram.Size()) return MSUCCESS;
  return ReportSocketError(static_cast<int>(GetLastError()), "sendto");
}

namespace {
std::atomic<DatagramSocketImpl::ReceiveFaultHook> g_receiveFaultHook{nullptr};
}  // namespace

DatagramSocketImpl::ReceiveFaultHook DatagramSocketImpl::SetReceiveFaultHook(ReceiveFaultHook hook) {
  return g_receiveFaultHook.exchange(hook);
}

StatusCode DatagramSocketImpl::ReceiveFrom(const ByteArray& view, uint32_t& count, IPAddress& address,
                                           std::uint16_t& port, std::int32_t timeout) {
  count = 0;
  StatusCode status = SocketImpl::waitForData(*this, timeout);
  if (status < 0) return status;

  winsock::sockaddr_in from{};
  int fromLength = sizeof from;
  SetLastError(ERROR_SUCCESS);
  int received = winsock::recvfrom(m_socketImpl.GetHandle(), reinterpret_cast<char*>(view.Data()), ViewLength(view), 0,
                                   reinterpret_cast<winsock::sockaddr*>(&from), &fromLength);
  // An empty datagram carries nothing a caller could take for a message.
  if (received > 0) {
    ReceiveFaultHook hook = g_receiveFaultHook.load();
    if (hook != nullptr) {
      StatusCode fault = hook(*this);
      if (fault < 0) return fault;
    }
    count = static_cast<uint32_t>(received);
    address = IPAddress(reinterpret_cast<const uint8_t*>(&from.sin_addr.s_addr));
    port = winsock::ntohs(from.sin_port);
    return MSUCCESS;
  }
  return ReportSocketError(static_cast<int>(GetLastError()), "recvfrom");
}

StatusCode DatagramSocketImpl::ReceiveFrom(const ByteArray& view, uint32_t& count, IPAddress& address,
                                           std::uint16_t& port) {
  return ReceiveFrom(view, count, address, port, GetReceiveTimeout());
}

StatusCode DatagramSocketImpl::ReportSocketError(int error, const char* call) {
  Log* log = GetGlobalLog();
  switch (error) {
    case winsock::WSAENETUNREACH:
      LogWarning(log, 0, "DatagramSocketImpl UDP::%s() received Net Unreachable(%d)", call, error);
      return MERR_NET_UNREACHABLE;
    case winsock::WSAECONNRESET:
      LogWarning(log, 0, "DatagramSocketImpl UDP::%s() received connection Reset (%d)", call, error);
      return MERR_CONNECTION_RESET;
    case winsock::WSAETIMEDOUT:
      LogWarning(log, 0, "DatagramSocketImpl UDP::%s() received timed out (%d)", call, error);
      return MERR_SOCKET_TIMEOUT;
    case winsock::WSAECONNREFUSED:
      LogWarning(log, 0, "DatagramSocketImpl UDP::%s() received ICMP Port Unreachable (%d)", call, error);
      return MERR_PORT_UNREACHABLE;
    case winsock::WSAEHOSTDOWN:
      LogWarning(log, 0, "DatagramSocketImpl UDP::%s() received Host Down (%d)", call, error);
      return MERR_HOST_DOWN;
    case winsock::WSAEHOSTUNREACH:
      LogWarning(log, 0, "DatagramSocketImpl UDP::%s() received Host Unreachable (%d)", call, error);
      return MERR_HOST_UNREACHABLE;
    default:
      LogCritical(log, 0, "DatagramSocketImpl UDP::%s() failed (%d)", call, error);
      return MERR_IO;
  }
}
