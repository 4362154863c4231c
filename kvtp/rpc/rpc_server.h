// The engine's control server: a TCP listener on 127.0.0.1 (port 9876) and one thread and
// session per connection. A connection sends its mode byte, then requests; each request is
// handed to its call's handler and answered on the same connection.
//
// Mode byte 0 selects the native form, any other value the big-endian form, for the whole
// connection. Only peers of root or of the host's own user are
// served, at most kRPCMaxConnections at once: a further one is logged and closed at once. A
// connection whose mode byte has not come within kRPCRequestTimeLimitMs of its accept, or whose
// request has begun but is not complete within that time, is logged and closed; a connection
// that sits idle between requests stays open. The times are the engine clock's. Stopping the
// server ends every connection, idle ones included.
#pragma once

#include <cstdint>

#include "kvtp/os/os_layer.h"
#include "kvtp/rpc/rpc_session.h"

inline constexpr std::uint16_t kControlRPCPort = 9876;
inline constexpr std::uint32_t kRPCTransportTCP = 1;
// The listener's wait between two looks at the stop sign.
inline constexpr std::uint32_t kRPCListenWaitMs = 1000;
// The connections served at once.
inline constexpr std::uint32_t kRPCMaxConnections = 32;
// The time a connection has for its mode byte after the accept, and a request for its bytes after
// its first one.
inline constexpr std::uint32_t kRPCRequestTimeLimitMs = 10000;
// The longest wait for bytes between two looks at the clock.
inline constexpr std::uint32_t kRPCReadStepMs = 100;

struct Q2ControlRPCConnection;

struct Q2ControlRPCServer {
  std::uint32_t context_value;
  IPSecEngineRPCOps ops;  // used when use_builtin is 0
  std::uint32_t use_builtin;
  std::uint32_t (*f_initialize)(Q2ControlRPCSession** session, std::uint32_t context_value,
                                const IPSecEngineRPCOps* ops, std::uint32_t big_endian);
  void (*f_terminate)(Q2ControlRPCSession* session);
  std::uint32_t (*f_process)(Q2ControlRPCSession* session, std::uint32_t call, const std::uint8_t* input,
                             std::uint32_t input_length, std::uint8_t* output, std::uint32_t max_output,
                             std::uint32_t* reply_length);
  std::uint32_t transport;
  os_socket_t listen_socket;     // closed by the listener as it ends
  std::uint32_t stopping;        // atomic access; the stop sign every thread looks at
  volatile std::uint32_t threads;  // the listener and every live connection thread (interlocked)
  std::uint16_t port;            // the port the listener is bound to
  os_spinlock connections_lock;  // guards the connection list and, with it, the stop sign's setting
  Q2ControlRPCConnection* connections;
  std::uint32_t connection_count;  // the connections on the list
};

// A request's header: three big-endian words on the wire.
struct Q2ControlRPCRequestHeader {
  std::uint32_t call;
  std::uint32_t input_length;
  std::uint32_t max_output;
};
inline constexpr std::uint32_t kRPCRequestHeaderSize = 12;
// Reads a header; false, with the log line, when the input or the maximum output passes its area
// (0x10000 is accepted), and the connection is then to close.
bool Q2ControlRPC_read_header(const std::uint8_t* bytes, Q2ControlRPCRequestHeader* header);

// Starts the server (context value 0, the built-in table). 0 when the listener runs, else the
// failure, with nothing left running.
std::uint32_t RPCInit();
// Stops the running server: every connection is ended and the call returns once every thread of
// the server has ended. Without a running server it only logs.
void RPCTerm();

std::uint32_t Q2ControlRPCServer_thread_initialize(Q2ControlRPCServer** server, std::uint32_t context_value,
                                                   const IPSecEngineRPCOps* ops,
                                                   decltype(Q2ControlRPCServer::f_initialize) f_initialize,
                                                   decltype(Q2ControlRPCServer::f_terminate) f_terminate,
                                                   decltype(Q2ControlRPCServer::f_process) f_process,
                                                   std::uint32_t transport);
std::uint32_t Q2ControlRPCServer_thread_start(Q2ControlRPCServer* server);
// Stops the server's threads and frees the server.
void Q2ControlRPCServer_thread_terminate(Q2ControlRPCServer* server);

std::uint32_t Q2ControlRPCSocketServerThread_initialize(Q2ControlRPCServer* server);
std::uint32_t Q2ControlRPCSocketServerThread_start(Q2ControlRPCServer* server);
void Q2ControlRPCSocketServerThread_terminate(Q2ControlRPCServer* server);
// 1 once exactly n bytes have arrived; 0 when a receive fails or the peer has closed.
std::uint32_t Q2ControlRPCSocketServerThread_read_all(os_socket_t socket, std::uint8_t* buffer, std::uint32_t n);

// Test seams: the port of the servers started from now on (0: one the system picks; -1 restores
// the configured port, 9876), the port the running server listens on (0 when none runs), and the
// number of its live threads.
void Q2ControlRPC_set_port_for_tests(std::int32_t port);
std::uint16_t Q2ControlRPC_port();
std::uint32_t Q2ControlRPC_threads();
