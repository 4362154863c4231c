// What every socket of the base library shares: the common abstract base of the socket classes,
// SocketImpl (the operating-system socket with its local name and receive time-out), the wait for
// readable data, and the start and stop of Windows Sockets for the module.
#pragma once

#include <cstdint>
#include <mutex>

#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "winsock/winsock.h"

// The kind of operating-system socket behind a socket object; BSD sockets are the only kind.
enum E_SocketType : std::int32_t { E_BSD_SOCKET = 0 };

// Windows Sockets 1.1 for the module (mLib::Initialize and mLib::Terminate call these). A failed
// start-up is logged ("WSA Startup Failed") and gives -1.
StatusCode SocketsStartup();
void SocketsCleanup();

class SocketImpl;

class Socket {
 public:
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  virtual ~Socket() = default;

  virtual void Close() = 0;
  virtual IPAddress GetLocalAddress() = 0;
  virtual std::uint16_t GetLocalPort() = 0;
  // Milliseconds; -1 waits without limit.
  virtual std::int32_t GetReceiveTimeout() = 0;
  virtual void SetReceiveTimeout(std::int32_t milliseconds) = 0;
  virtual SocketImpl* GetSocketImpl() { return nullptr; }

  std::int32_t GetType() const { return m_type; }

 protected:
  explicit Socket(std::int32_t type = E_BSD_SOCKET) : m_type(type) {}

 private:
  std::int32_t m_type;
};

class SocketImpl {
 public:
  // Takes the handle over; an invalid one is logged with the error that made it.
  explicit SocketImpl(winsock::SOCKET handle);
  ~SocketImpl();
  SocketImpl(const SocketImpl&) = delete;
  SocketImpl& operator=(const SocketImpl&) = delete;

  winsock::SOCKET GetHandle() const { return m_handle; }
  void Close();

  // -17 when bind fails; the socket is then closed.
  StatusCode Bind(const IPAddress& address, std::uint16_t port);

  // The local name, asked of the system once it has one; 0.0.0.0 and 0 until then.
  IPAddress GetLocalAddress();
  std::uint16_t GetLocalPort();

  std::int32_t GetReceiveTimeout() const { return m_receiveTimeout; }
  void SetReceiveTimeout(std::int32_t milliseconds) { m_receiveTimeout = milliseconds; }

  // Waits until the socket has data to read: 0, or -11 after the time-out (ms), -12 for a socket
  // of another type or a closed one, -14 when the wait fails. A time-out of -1 waits without
  // limit, in steps of 10 seconds.
  static StatusCode waitForData(Socket& socket, std::int32_t timeout);
  // The same over a set of count sockets (at most kMaxWaitSockets): on 0, bit i of readyMask is
  // set for each socket i that has data to read. -12 for more sockets, or for a socket of another
  // type or a closed one, before anything is waited for. Part of the IKE service's additions
  // (mlib/ike).
  static constexpr std::uint32_t kMaxWaitSockets = 32;
  static StatusCode waitForData(std::uint32_t& readyMask, Socket* const* sockets, std::uint32_t count,
                                std::int32_t timeout);

 private:
  // Reads the bound name once; with m_nameLock held (the sessions of several peers send on one
  // socket at once).
  void ReadLocalNameLocked();

  winsock::SOCKET m_handle;
  std::mutex m_nameLock;
  std::uint16_t m_localPort = 0;  // host order; 0 until read
  IPAddress m_localAddress;
  std::int32_t m_receiveTimeout = -1;
};

// An IPv4 socket address (port in host order here, network order in the result).
winsock::sockaddr_in ToSocketAddress(const IPAddress& address, std::uint16_t port);

// A time-out in milliseconds as select takes it: -1 becomes one step of the wait without limit.
winsock::timeval ToTimeval(std::int32_t milliseconds);

// The step of a wait without limit, 10000 ms; tests shorten it. Returns the step it replaces.
std::int32_t SetUnlimitedWaitStep(std::int32_t milliseconds);
