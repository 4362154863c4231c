// The IKE RPC server "IKERPC": a stream socket server on 127.0.0.1, port "IKERPC/Port" or 9877,
// that serves each allowed connection with its own session on a thread of the given pool. Its
// Run holds the calling thread until Stop (any thread) or a failure of the listening socket.
#pragma once

#include <cstdint>

#include "mlib/ike/socket/streamsocketserver.h"
#include "q2ike/rpc/auth/rpcpapserverauth.h"
#include "q2ike/rpc/server/rpcserverinstance.h"

inline constexpr std::uint16_t kIKERPCDefaultPort = 9877;

class C_RPCTCPServer : public StreamSocketServer {
 public:
  // A server with the pool, the authenticator and the maker of each session's dispatcher; -2 when
  // memory runs out.
  static StatusCode Create(TAutoPointer<C_RPCTCPServer>& apServer, ThreadPool* pool, C_RPCServerAuth* auth,
                           C_RPCDispatcherFactory* dispatchers);
  ~C_RPCTCPServer() override;

  // The connections accepted and refused, the sessions started and ended.
  const ServerCounters& GetCounters() const { return m_counters; }

 protected:
  // Asks the authenticator and counts the answer.
  bool AcceptConnection(const IPAddress& address, std::uint16_t port, StreamSocketImpl& socket) override;
  StatusCode CreateConnectionRunnable(TAutoPointer<Runnable>& apRunnable,
                                      TAutoPointer<StreamSocketImpl>& apSocket) override;

 private:
  C_RPCTCPServer(StatusCode& status, ThreadPool* pool, C_RPCServerAuth* auth, C_RPCDispatcherFactory* dispatchers);

  TRefPointer<C_RPCServerAuth> m_rpAuth;
  TRefPointer<C_RPCDispatcherFactory> m_rpDispatchers;
  ServerCounters m_counters;
};
