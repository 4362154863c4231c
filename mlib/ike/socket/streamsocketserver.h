// A runnable that listens on one TCP port, accepts connections, lets the derived server decide
// which peers to serve and serves each connection on its own thread of a thread pool. The IKE
// service's RPC server is one, named "IKERPC" with the default port 9877.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "mlib/ike/runningthread.h"
#include "mlib/ipaddress.h"
#include "mlib/mtlist"
#include "mlib/refcount.h"
#include "mlib/socket/mstreamsocket.h"
#include "mlib/thread.h"
#include "mlib/threadpool.h"

class ServerSocketImpl;

class StreamSocketServer : public Runnable {
 public:
  // The port is the registry value "<name>/Port" (a null name: "Port") when it is there, its low
  // 16 bits; else the default port.
  StreamSocketServer(StatusCode& status, ThreadPool* pool, std::uint16_t defaultPort, const char* name);
  ~StreamSocketServer() override;

  // Listens and serves until Stop (then 0) or until the listening socket fails (that failure;
  // the server does not listen again). On the way out every connection's runnable is asked to
  // stop and its thread is waited for.
  StatusCode Run() override;
  // Clears the running flag and wakes the accept loop's wait (else it sees the flag within one
  // 1000 ms wait). Safe from any thread, repeatedly, before and after Run.
  void Stop() override;

  // The port chosen at construction.
  std::uint16_t GetPort() const { return m_port; }
  // The port the socket is listening on (the system's pick for port 0); 0 while not listening.
  std::uint16_t GetListeningPort() const { return m_listeningPort.load(); }

 protected:
  // True to serve the peer; a refused peer's connection is closed at once. The accepted socket is
  // there for checks of the peer beyond its address (who owns its end).
  virtual bool AcceptConnection(const IPAddress& address, std::uint16_t port, StreamSocketImpl& socket) = 0;
  // The thread that serves the connection: the connection's runnable (CreateConnectionRunnable)
  // on a new thread of the pool. No runnable gives no thread and 0.
  virtual StatusCode CreateConnectionThread(TRefPointer<Thread>& rpThread, TAutoPointer<StreamSocketImpl>& apSocket);
  // The runnable that serves one connection, which may take the socket over. This one builds
  // nothing.
  virtual StatusCode CreateConnectionRunnable(TAutoPointer<Runnable>& apRunnable,
                                              TAutoPointer<StreamSocketImpl>& apSocket);

 private:
  // One listening socket from creation to close.
  StatusCode Serve(mTList<RunningThread>& connections);

  TRefPointer<ThreadPool> m_rpThreadPool;
  // The listening socket's handle while Serve waits on it, for Stop to wake the wait; the lock
  // keeps the handle from being closed (and reused) while Stop uses it.
  std::mutex m_listenerLock;
  winsock::SOCKET m_listenerHandle = winsock::INVALID_SOCKET;
  std::uint16_t m_port;
  std::atomic<std::uint16_t> m_listeningPort{0};
};
