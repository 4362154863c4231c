// The listening TCP socket of the IKE service's servers; it hands out each accepted connection as
// a StreamSocketImpl.
#pragma once

#include <cstdint>

#include "mlib/refcount.h"
#include "mlib/socket/msocket.h"
#include "mlib/socket/mstreamsocket.h"

class ServerSocketImpl : public Socket {
 public:
  // A socket listening on the port (0: one the system picks). -17 when the port cannot be bound,
  // -14 when listening fails, -2 when memory runs out.
  static StatusCode Create(TAutoPointer<ServerSocketImpl>& apSocket, std::uint16_t port);

  // The servers are local (the IKE service's RPC): the socket listens on 127.0.0.1 only.
  ServerSocketImpl(StatusCode& status, std::uint16_t port);
  ~ServerSocketImpl() override = default;

  void Close() override { m_socketImpl.Close(); }
  IPAddress GetLocalAddress() override { return m_socketImpl.GetLocalAddress(); }
  std::uint16_t GetLocalPort() override { return m_socketImpl.GetLocalPort(); }
  std::int32_t GetReceiveTimeout() override { return m_socketImpl.GetReceiveTimeout(); }
  void SetReceiveTimeout(std::int32_t milliseconds) override { m_socketImpl.SetReceiveTimeout(milliseconds); }
  SocketImpl* GetSocketImpl() override { return &m_socketImpl; }

  // Waits up to the time-out (ms; -1 without limit) for a connection and accepts it into
  // apSocket. -11 after the time-out; -14 when the accept fails. A failure that concerns only the
  // one connection or passes by itself (the peer gave up, no descriptor or buffer free for now) is
  // logged and gives 0 with apSocket empty: the caller tries again later.
  virtual StatusCode Accept(TAutoPointer<StreamSocketImpl>& apSocket, std::int32_t timeout);
  // listen with a backlog of 5; -14 (the socket closed) when it fails.
  virtual StatusCode Listen();

 private:
  SocketImpl m_socketImpl;
};
