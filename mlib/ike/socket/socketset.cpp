// The wait on a set of sockets, which the IKE engine's receive loop uses for its UDP sockets.
#include "mlib/log.h"
#include "mlib/socket/msocket.h"

StatusCode SocketImpl::waitForData(std::uint32_t& readyMask, Socket* const* sockets, std::uint32_t count,
                                   std::int32_t timeout) {
  readyMask = 0;
  if (count > kMaxWaitSockets) {
    LogError(GetGlobalLog(), 0, "We only allow 32 sockets to be selected in this implementation");
    return MERR_INVALID_ARGUMENT;
  }
  for (;;) {
    winsock::timeval wait = ToTimeval(timeout);
    winsock::fd_set readable;
    winsock::WSAFdZero(&readable);
    winsock::SOCKET largest = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      Socket* socket = sockets[i];
      if (socket != nullptr && socket->GetType() != E_BSD_SOCKET) {
        LogError(GetGlobalLog(), 0, "Socket type %d is incorrect. Expecting E_BSD_SOCKET.", socket->GetType());
        return MERR_INVALID_ARGUMENT;
      }
      SocketImpl* impl = socket != nullptr ? socket->GetSocketImpl() : nullptr;
      if (impl == nullptr || impl->m_handle == winsock::INVALID_SOCKET) {
        LogCritical(GetGlobalLog(), 0, "Closed socket passed ot waitForData() arg %u", static_cast<unsigned>(i));
        return MERR_INVALID_ARGUMENT;
      }
      winsock::WSAFdSet(impl->m_handle, &readable);
      if (impl->m_handle > largest) largest = impl->m_handle;
    }
    const int result = winsock::select(largest + 1, &readable, nullptr, nullptr, &wait);
    if (result == 0) {
      if (timeout == -1) continue;
      return MERR_TIMEOUT;
    }
    if (result == winsock::SOCKET_ERROR) {
      LogCritical(GetGlobalLog(), 0, "SocketImpl select() failed (%d)", static_cast<int>(GetLastError()));
      return MERR_IO;
    }
    for (std::uint32_t i = 0; i < count; ++i)
      if (winsock::WSAFdIsSet(sockets[i]->GetSocketImpl()->m_handle, &readable)) readyMask |= 1u << i;
    return MSUCCESS;
  }
}
