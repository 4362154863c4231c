/*
 * Sets up the listening server and turns connections into sessions. AcceptConnection lets the
 * authenticator decide, and CreateConnectionRunnable joins the socket and a fresh dispatcher in a
 * C_RPCServerInstance. Sessions count into m_counters through a plain pointer, so the server must
 * outlive them.
 */
#include "q2ike/rpc/server/rpctcpserver.h"

#include <new>

#include "mlib/log.h"

StatusCode C_RPCTCPServer::Create(TAutoPointer<C_RPCTCPServer>& apServer, ThreadPool* pool, C_RPCServerAuth* auth,
                                  C_RPCDispatcherFactory* dispatchers) {
  StatusCode status = MSUCCESS;
  auto* server = new (std::nothrow) C_RPCTCPServer(status, pool, auth, dispatchers);
  if (server == nullptr) {
    LogAllocationFailure("apServer", "q2ike/rpc/server/rpctcpserver", 115);
    return MERR_NO_MEMORY;
  }
  apServer = server;
  // The pointer already owns the server, so clearing it destroys one whose constructor reported a
  // failure.
  if (status < 0) apServer = nullptr;
  return status;
}

C_RPCTCPServer::C_RPCTCPServer(StatusCode& status, ThreadPool* pool, C_RPCServerAuth* auth,
                               C_RPCDispatcherFactory* dispatchers)
    : StreamSocketServer(status, pool, kIKERPCDefaultPort, "IKERPC"), m_rpAuth(auth), m_rpDispatchers(dispatchers) {}

C_RPCTCPServer::~C_RPCTCPServer() = default;

bool C_RPCTCPServer::AcceptConnection(const IPAddress& address, std::uint16_t port, StreamSocketImpl& socket) {
  // Without an authenticator every connection is refused.
  const bool accepted =
      m_rpAuth && m_rpAuth->AcceptConnection(address, port, socket.GetSocketImpl()->GetHandle());
  (accepted ? m_counters.connectionsAccepted : m_counters.connectionsRefused).fetch_add(1);
  return accepted;
}

StatusCode C_RPCTCPServer::CreateConnectionRunnable(TAutoPointer<Runnable>& apRunnable,
                                                    TAutoPointer<StreamSocketImpl>& apSocket) {
  TAutoPointer<C_RPCDispatcher> apDispatcher;
  StatusCode status = MSUCCESS;
  // Made before the session, so a failure here leaves the socket with the caller.
  if (m_rpDispatchers && (status = m_rpDispatchers->CreateDispatcher(apDispatcher)) < 0) return status;
  auto* session = new (std::nothrow) C_RPCServerInstance(status, apSocket, m_rpAuth, apDispatcher, &m_counters);
  if (session == nullptr) {
    LogAllocationFailure("apRunnable", "q2ike/rpc/server/rpctcpserver", 91);
    return MERR_NO_MEMORY;
  }
  apRunnable = session;
  // The session's constructor has taken the socket by now, so this destroys both.
  if (status < 0) apRunnable = nullptr;
  return status;
}
