// The UDP socket: IKE traffic and the client's reachability probe.
#pragma once

#include <cstdint>

#include "mlib/refcount.h"
#include "mlib/socket/msocket.h"

class DatagramSocketImpl : public Socket {
 public:
  // A socket bound to the local port (0: not bound; the system picks a port at the first send).
  static StatusCode Create(TAutoPointer<DatagramSocketImpl>& apSocket, std::uint16_t port);
  // A socket bound to the local address and port (port 0: a port the system picks).
  static StatusCode CreateBound(TAutoPointer<DatagramSocketImpl>& apSocket, const IPAddress& address,
                                std::uint16_t port);

  DatagramSocketImpl(StatusCode& status, std::uint16_t port);
  DatagramSocketImpl(StatusCode& status, const IPAddress& address, std::uint16_t port);
  ~DatagramSocketImpl() override = default;

  void Close() override { m_socketImpl.Close(); }
  IPAddress GetLocalAddress() override { return m_socketImpl.GetLocalAddress(); }
  std::uint16_t GetLocalPort() override { return m_socketImpl.GetLocalPort(); }
  std::int32_t GetReceiveTimeout() override { return m_socketImpl.GetReceiveTimeout(); }
  void SetReceiveTimeout(std::int32_t milliseconds) override { m_socketImpl.SetReceiveTimeout(milliseconds); }
  SocketImpl* GetSocketImpl() override { return &m_socketImpl; }

  virtual StatusCode Bind(const IPAddress& address, std::uint16_t port);
  // Binds to every local address (0.0.0.0).
  virtual StatusCode Bind(std::uint16_t port);
  // One datagram in one call: 0 when all of it went out, else the status of the error.
  virtual StatusCode SendTo(const ByteArray& datagram, const IPAddress& address, std::uint16_t port);
  // Waits up to the time-out (ms, -1 without limit), then receives one datagram into the view:
  // its length, source address and port. An empty datagram, or one longer than the view, is a
  // failure (-14); count is then 0.
  virtual StatusCode ReceiveFrom(const ByteArray& view, uint32_t& count, IPAddress& address, std::uint16_t& port,
                                 std::int32_t timeout);
  // The same with the socket's receive time-out.
  virtual StatusCode ReceiveFrom(const ByteArray& view, uint32_t& count, IPAddress& address, std::uint16_t& port);

  // A fault seam for tests: while a hook is set, every datagram received is handed to it first,
  // and a negative answer becomes the receive's failure (the datagram is consumed). Returns the
  // hook it replaces.
  using ReceiveFaultHook = StatusCode (*)(const DatagramSocketImpl& socket);
  static ReceiveFaultHook SetReceiveFaultHook(ReceiveFaultHook hook);

  // The status and log line of a failed sendto or recvfrom ("sendto" or "recvfrom" in call).
  static StatusCode ReportSocketError(int error, const char* call);

 private:
  SocketImpl m_socketImpl;
};
