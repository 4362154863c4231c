// The control server: start and stop, the listening socket, the listener thread and the
// connection threads with their request loop.
#include "kvtp/rpc/rpc_server.h"

#include <atomic>

#include "kvtp/engine_status.h"

// A live connection, on its server's list from accept until its thread ends; the stop ends its
// socket so that a thread waiting for the client's next request wakes.
struct Q2ControlRPCConnection {
  // The connection's thread closes it, or AcceptOne when no thread could be started; the stop just
  // shuts it down.
  os_socket_t socket;
  std::uint64_t accepted_at;  // the engine clock's time of the accept
  // The list is singly linked through this field, which is read and changed under the server's
  // connections_lock.
  Q2ControlRPCConnection* next;
};

namespace {

// The connection buffer: the input area, the reply's length word, the output area, so that the
// length word and the reply leave in one send.
constexpr std::uint32_t kLengthWordAt = kRPCAreaSize;
// With an area of A bytes the length word lies at A, the output area at A + 4, and the whole
// buffer takes 2A + 4 bytes.
constexpr std::uint32_t kOutputAt = kRPCAreaSize + 4;
constexpr std::uint32_t kConnectionBufferSize = 2 * kRPCAreaSize + 4;
// How long WaitForThreads sleeps between two looks at the thread count, so a stop can return about
// this much later than the last thread's end.
constexpr std::uint32_t kTermWaitStepMs = 100;

// The published server, null while none runs. RPCInit sets it by compare-and-exchange and RPCTerm
// takes it out by exchange, so that two starts or two stops at once cannot both win.
std::atomic<Q2ControlRPCServer*> g_server{nullptr};
// The test seam's port: -1 none, else the port (0 the system's choice).
std::atomic<std::int32_t> g_test_port{-1};

// What a connection thread is started with; the thread takes its own copy before anything else.
struct ConnectionArgs {
  Q2ControlRPCConnection* connection;
  Q2ControlRPCServer* server;
};

// The bytes 00 00 01 02 give 258. Each of the first three bytes is widened to 32 unsigned bits
// before its shift, so a high first byte does not run into the sign bit of an int.
std::uint32_t LoadBE32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         bytes[3];
}

// The reverse of LoadBE32: 258 is stored as 00 00 01 02, whatever the host's byte order.
void StoreBE32(std::uint8_t* bytes, std::uint32_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

// The sign is a plain word in a struct that is allocated and zeroed as raw memory, so its atomic
// access comes from an atomic_ref here and in StopThreads.
bool Stopping(const Q2ControlRPCServer* server) {
  return std::atomic_ref<const std::uint32_t>(server->stopping).load() != 0;
}

// The test port goes first, then the registry's "Port" value, then kControlRPCPort. It is asked at
// each initialization, so a change takes effect with the next server and not with the running one.
std::uint16_t ConfiguredPort() {
  std::int32_t test_port = g_test_port.load();
  // 0 counts as a set port and lets the system choose; just the negative mark falls through to the
  // registry.
  if (test_port >= 0) return static_cast<std::uint16_t>(test_port);
  std::uint16_t port = kControlRPCPort;
  os_registry_key key = nullptr;
  if (os_registry_open_key(&key, "ControlRPCServer") == IPSEC_SUCCESS) {
    std::uint32_t value = 0;
    // A missing key or value leaves the default in place. Of a larger value the low 16 bits count:
    // 75412 gives 9876.
    if (os_registry_read_value(key, "Port", &value, sizeof value) == IPSEC_SUCCESS)
      port = static_cast<std::uint16_t>(value & 0xFFFF);
    os_registry_close_key(key);
  }
  return port;
}

// Takes the connection off the list without closing its socket or freeing it; both stay with the
// caller.
void Unregister(Q2ControlRPCServer* server, Q2ControlRPCConnection* connection) {
  os_spinlock_acquire(&server->connections_lock);
  // Walks the links rather than the nodes, so the head and a later node are unlinked by the same
  // assignment. If the connection is not found, the count stays as it is.
  for (Q2ControlRPCConnection** link = &server->connections; *link != nullptr; link = &(*link)->next) {
    if (*link == connection) {
      *link = connection->next;
      --server->connection_count;
      break;
    }
  }
  os_spinlock_release(&server->connections_lock);
}

// kClosed stands for the peer's close as well as for a failed wait or receive; kLate is the one
// result that the callers log.
enum class ReadResult { kDone, kClosed, kLate };

// Exactly n bytes, received before the engine clock reaches the deadline; bytes that are there
// already are taken even once it has passed.
ReadResult ReadBefore(os_socket_t socket, std::uint8_t* buffer, std::uint32_t n, std::uint64_t deadline) {
  std::uint32_t got = 0;
  while (got < n) {
    const std::uint64_t now = os_get_time();
    // Taken as 0 once the deadline has passed, since the unsigned difference would wrap to a huge
    // wait. With the deadline at 10000, a look at 4000 waits one step of 100 ms, a look at 9950
    // waits 50 ms.
    const std::uint64_t left = now < deadline ? deadline - now : 0;
    const int ready = os_select_read(socket, static_cast<std::uint32_t>(left < kRPCReadStepMs ? left : kRPCReadStepMs));
    if (ready < 0) return ReadResult::kClosed;
    if (ready == 0) {
      // Late only when a look with no time left found nothing. An empty step with time left just
      // goes round to read the clock again.
      if (left == 0) return ReadResult::kLate;
      continue;
    }
    // TCP may hand over fewer bytes than asked for, so each receive asks for what is still missing
    // and the loop goes on.
    const int received = os_recv(socket, buffer + got, static_cast<int>(n - got), 0);
    if (received <= 0) return ReadResult::kClosed;
    got += static_cast<std::uint32_t>(received);
  }
  return ReadResult::kDone;
}

// The rest of a request whose first bytes have come: true once all have come in time.
bool ReadRestOfRequest(os_socket_t socket, std::uint8_t* buffer, std::uint32_t n, std::uint64_t deadline) {
  // A closed connection ends the request without a log line; a late one is logged, as the client
  // was still there.
  ReadResult result = ReadBefore(socket, buffer, n, deadline);
  if (result == ReadResult::kLate)
    os_log_printf(OS_LOG_WARNING, 0, "RPC request not complete within %u ms, connection closed",
                  static_cast<unsigned>(kRPCRequestTimeLimitMs));
  return result == ReadResult::kDone;
}

// The request loop of one session; returns when the connection is to close.
void ServeRequests(Q2ControlRPCServer* server, Q2ControlRPCSession* session, os_socket_t socket,
                   std::uint8_t* buffer) {
  // Input and output are separate areas of one buffer, so a handler can still read its input while
  // it writes the reply.
  std::uint8_t* input = buffer;
  std::uint8_t* output = buffer + kOutputAt;
  while (!Stopping(server)) {
    // Between requests the connection may sit idle for as long as its client likes; a request has
    // the time limit from its first bytes on.
    std::uint8_t header_bytes[kRPCRequestHeaderSize];
    // This wait has no time limit: it ends with bytes, with the peer's close, or when StopThreads
    // shuts the socket down. It asks for no more than the header, so input bytes that came along
    // stay in the socket for the later read.
    const int first = os_recv(socket, header_bytes, sizeof header_bytes, 0);
    if (first <= 0) return;
    // One deadline covers the rest of the header and the input together: with first bytes at 5000,
    // the whole request has to be there by 15000.
    const std::uint64_t deadline = os_get_time() + kRPCRequestTimeLimitMs;
    const auto got = static_cast<std::uint32_t>(first);
    // If the first receive brought 5 of the 12 bytes, the other 7 are read here; a full header
    // skips the read.
    if (got < sizeof header_bytes &&
        !ReadRestOfRequest(socket, header_bytes + got, sizeof header_bytes - got, deadline))
      return;
    Q2ControlRPCRequestHeader header;
    // Checked before any input is read, because input_length decides how much goes into the input
    // area. A refused header closes the connection: its input is still unread and would be taken
    // for the next header.
    if (!Q2ControlRPC_read_header(header_bytes, &header)) return;
    const std::uint32_t call = header.call;
    const std::uint32_t input_length = header.input_length;
    const std::uint32_t max_output = header.max_output;
    if (input_length != 0 && !ReadRestOfRequest(socket, input, input_length, deadline)) return;
    std::uint32_t reply_length = 0;
    // The header check has already limited max_output to the output area. The handler reports the
    // reply's size through reply_length, which starts at 0 for a handler that leaves it alone.
    const std::uint32_t processed = server->f_process(session, call, input, input_length, output, max_output,
                                                      &reply_length);
    // Requests carry key bytes (an SA's insert); none stay in the buffer after their call.
    os_memzero(input, input_length);
    // 0 means there is no reply to send, and the connection closes. A call whose engine status is
    // a failure can still be answered, with that status in the reply, and the connection goes on.
    if (processed == 0) {
      os_log_printf(OS_LOG_ERROR, 1192, "Q2ControlRPCServer_process failed");
      return;
    }
    // A reply never leaves more than the output area holds.
    if (reply_length > kRPCAreaSize) {
      os_log_printf(OS_LOG_ERROR, 1192, "Q2ControlRPCServer_process: reply of %u bytes for call %u is too long",
                    reply_length, call);
      return;
    }
    // The length word does not count itself: a reply of 40 bytes is sent as 44 bytes, the word
    // holding 40.
    StoreBE32(buffer + kLengthWordAt, reply_length);
    int length = static_cast<int>(reply_length + 4);
    // A partly sent reply also closes the connection, since the client could no longer tell where
    // the next reply begins.
    if (os_send(socket, buffer + kLengthWordAt, length, 0) != length) return;
  }
}

// Owns the connection object and its socket from here on. Every way through, a failed start of the
// session included, ends in the same clean-up at the bottom.
void ConnectionThread(void* data, std::uint32_t /*length*/) {
  ConnectionArgs args;
  os_memcpy(&args, data, sizeof args);
  Q2ControlRPCServer* server = args.server;
  os_socket_t socket = args.connection->socket;
  os_log_printf(OS_LOG_FUNCTION, 1189, "Connection Thread started");
  std::uint8_t mode = 0;
  // The time counts from the accept and not from this thread's start: a connection accepted at
  // 1000 has to send its mode byte by 11000.
  const ReadResult read = ReadBefore(socket, &mode, 1, args.connection->accepted_at + kRPCRequestTimeLimitMs);
  if (read == ReadResult::kLate)
    os_log_printf(OS_LOG_WARNING, 0, "RPC connection sent no mode byte within %u ms, closed",
                  static_cast<unsigned>(kRPCRequestTimeLimitMs));
  if (read == ReadResult::kDone) {
    // Allocated after the mode byte has come, so a connection that sends nothing ties up no
    // buffer. Without memory no session is made and the connection closes.
    if (auto* buffer = static_cast<std::uint8_t*>(os_malloc(kConnectionBufferSize)); buffer != nullptr) {
      Q2ControlRPCSession* session = nullptr;
      // A null table makes the session take the built-in one. The mode byte is reduced to 0 or 1,
      // so a 7 selects the same form as a 1.
      std::uint32_t status = server->f_initialize(&session, server->context_value,
                                                  server->use_builtin ? nullptr : &server->ops, mode != 0 ? 1 : 0);
      if (status != IPSEC_SUCCESS) {
        os_log_printf(OS_LOG_ERROR, 1193,
                      "Q2ControlRPCSocketServerThread_connection_thread:f_initialize failed error =%x", status);
      } else {
        ServeRequests(server, session, socket, buffer);
        // Reached just for a session that was made, and before the connection leaves the list, so
        // a stop also waits until the session has been ended.
        server->f_terminate(session);
      }
      os_free(buffer);
    }
  }
  os_log_printf(OS_LOG_FUNCTION, 1194, "Connection Thread exiting");
  // Off the list first, so that the stop never ends a socket number that has been given again.
  Unregister(server, args.connection);
  os_closesocket(socket);
  os_free(args.connection);
  // This has to be the last use of the server: once the count reaches 0, the waiting stop goes on
  // to free it.
  os_counter_decrement(&server->threads);
}

// Accepts one connection; false when the listener is to end.
bool AcceptOne(Q2ControlRPCServer* server) {
  winsock::sockaddr_in peer{};
  int peer_length = sizeof peer;
  os_socket_t accepted =
      os_accept(server->listen_socket, reinterpret_cast<winsock::sockaddr*>(&peer), &peer_length);
  // False makes ListenThread leave its loop and close the listening socket; connections already
  // served go on.
  if (accepted == OS_INVALID_SOCKET) return false;
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  // The address is in network byte order, so it is compared byte by byte, with no conversion.
  if (os_memcmp(&peer.sin_addr.s_addr, loopback, 4) != 0) {
    os_log_printf(OS_LOG_FUNCTION, 2239, "Not a local RPC connection, dropped");
    os_closesocket(accepted);
    return true;
  }
  // Peers are refused before anything is allocated or read for them, and the true result keeps the
  // listener going for the next one.
  if (!os_peer_is_trusted(accepted)) {
    os_log_printf(OS_LOG_FUNCTION, 2239, "RPC connection from a process of another user, dropped");
    os_closesocket(accepted);
    return true;
  }
  // Allocated and filled in before the lock is taken, so that the locked part has little more to
  // do than link it in.
  auto* connection = static_cast<Q2ControlRPCConnection*>(os_malloc(sizeof(Q2ControlRPCConnection)));
  if (connection == nullptr) {
    os_closesocket(accepted);
    return false;
  }
  connection->socket = accepted;
  connection->accepted_at = os_get_time();
  // On the list before the thread runs, under the lock the stop takes: a connection accepted as
  // the stop begins is either ended by the stop or never started.
  os_spinlock_acquire(&server->connections_lock);
  // StopThreads sets the sign under this same lock. Either the sign is seen here, or the
  // connection is on the list when the stop walks it.
  const bool stopping = Stopping(server);
  // With kRPCMaxConnections on the list the next one is refused; a place becomes free when a
  // connection thread calls Unregister.
  const bool full = server->connection_count >= kRPCMaxConnections;
  if (!stopping && !full) {
    connection->next = server->connections;
    server->connections = connection;
    ++server->connection_count;
    // Counted before the thread is started, so that WaitForThreads cannot see 0 while a thread is
    // about to run.
    os_counter_increment(&server->threads);
  }
  os_spinlock_release(&server->connections_lock);
  if (stopping || full) {
    if (full && !stopping)
      os_log_printf(OS_LOG_WARNING, 0, "RPC connection dropped: %u connections are served already",
                    static_cast<unsigned>(kRPCMaxConnections));
    os_closesocket(accepted);
    os_free(connection);
    // A full list turns away this one connection and the listener goes on; a stop ends the
    // listener.
    return !stopping;
  }
  ConnectionArgs args{connection, server};
  if (os_thread_start(ConnectionThread, &args, sizeof args) != IPSEC_SUCCESS) {
    // No thread took the connection over, so its clean-up is done here in the thread's order: off
    // the list, then closed, then freed, and the count last.
    Unregister(server, connection);
    os_closesocket(accepted);
    os_free(connection);
    os_counter_decrement(&server->threads);
    return false;
  }
  // From the start on the connection belongs to its thread, which may already have freed it, so
  // nothing here may touch it any more.
  return true;
}

void ListenThread(void* data, std::uint32_t /*length*/) {
  Q2ControlRPCServer* server;
  // The data is a copy of the pointer, not the server itself, hence the size of a pointer.
  os_memcpy(&server, data, sizeof server);
  while (!Stopping(server)) {
    // The limited wait lets the loop see the stop sign within kRPCListenWaitMs even if the
    // shutdown of the socket does not wake it.
    int ready = os_select_read(server->listen_socket, kRPCListenWaitMs);
    if (ready < 0) break;
    // The sign is looked at again after the wait, because a shut-down socket can also show as
    // ready, and then there is nothing to accept.
    if (ready == 0 || Stopping(server)) continue;
    if (!AcceptOne(server)) break;
  }
  // Closed under the lock the stop takes to end it, so the stop never ends a reused number.
  os_spinlock_acquire(&server->connections_lock);
  os_closesocket(server->listen_socket);
  // Marks the socket as closed for StopThreads and FreeServer, which would otherwise end or close
  // it a second time.
  server->listen_socket = OS_INVALID_SOCKET;
  os_spinlock_release(&server->connections_lock);
  // As in ConnectionThread, the server may be freed as soon as this is done.
  os_counter_decrement(&server->threads);
}

// The const_cast takes off the volatile of the field, since the atomic_ref is one to a plain word.
std::uint32_t ThreadCount(Q2ControlRPCServer* server) {
  return std::atomic_ref<std::uint32_t>(const_cast<std::uint32_t&>(server->threads)).load();
}

// Sets the stop sign and ends the listening socket and every connection; each thread then ends
// by itself and closes its own socket.
void StopThreads(Q2ControlRPCServer* server) {
  os_spinlock_acquire(&server->connections_lock);
  // Set inside the lock and before the walk, so that no connection can join the list once the walk
  // is over.
  std::atomic_ref<std::uint32_t>(server->stopping).store(1);
  for (Q2ControlRPCConnection* connection = server->connections; connection != nullptr;
       connection = connection->next)
    os_shutdown(connection->socket);
  // The listener may have ended earlier by itself, after a failed accept for example, and has then
  // left the invalid mark.
  if (server->listen_socket != OS_INVALID_SOCKET) os_shutdown(server->listen_socket);
  os_spinlock_release(&server->connections_lock);
}

// Has no time limit: a handler that is still working is waited for. A thread of the server must
// not call this, as it is counted itself and would wait for its own end.
void WaitForThreads(Q2ControlRPCServer* server) {
  while (ThreadCount(server) != 0) os_sleep(kTermWaitStepMs);
}

// Needs all threads of the server to have ended, which is why no lock is taken. The listening
// socket is still open here when the listener thread was never started; otherwise that thread has
// closed it.
void FreeServer(Q2ControlRPCServer* server) {
  if (server->listen_socket != OS_INVALID_SOCKET) os_closesocket(server->listen_socket);
  os_spinlock_free(&server->connections_lock);
  os_free(server);
}

}  // namespace

// Needs kRPCRequestHeaderSize bytes. The three fields are filled in even when the result is false,
// and the call number is not checked here: an unknown one is refused when the call is looked up.
bool Q2ControlRPC_read_header(const std::uint8_t* bytes, Q2ControlRPCRequestHeader* header) {
  header->call = LoadBE32(bytes);
  header->input_length = LoadBE32(bytes + 4);
  header->max_output = LoadBE32(bytes + 8);
  // The comparison is unsigned, so 0xFFFFFFFF is refused as too big, although the log line prints
  // it as -1.
  if (header->input_length > kRPCAreaSize) {
    os_log_printf(OS_LOG_ERROR, 1190, "InBuffer is to big wants %d of only %d", static_cast<int>(header->input_length),
                  static_cast<int>(kRPCAreaSize));
    return false;
  }
  if (header->max_output > kRPCAreaSize) {
    os_log_printf(OS_LOG_ERROR, 1191, "OutBuffer is to big wants %d of only %d", static_cast<int>(header->max_output),
                  static_cast<int>(kRPCAreaSize));
    return false;
  }
  return true;
}

// Has no deadline, unlike ReadBefore: it blocks until the bytes come or the connection ends. With
// n = 0 it returns 1 without touching the socket; after a 0 the buffer may hold part of the bytes.
std::uint32_t Q2ControlRPCSocketServerThread_read_all(os_socket_t socket, std::uint8_t* buffer, std::uint32_t n) {
  std::uint32_t got = 0;
  while (got < n) {
    int received = os_recv(socket, buffer + got, static_cast<int>(n - got), 0);
    if (received <= 0) return 0;
    got += static_cast<std::uint32_t>(received);
  }
  return 1;
}

// Makes the bound, listening socket but starts no thread. Clients can connect from os_listen on
// and then wait in the queue until the listener accepts them.
std::uint32_t Q2ControlRPCSocketServerThread_initialize(Q2ControlRPCServer* server) {
  os_socket_t socket = os_socket(winsock::AF_INET, winsock::SOCK_STREAM, 0);
  if (socket == OS_INVALID_SOCKET) {
    os_log_printf(OS_LOG_ERROR, 0, "Q2ControlRPCSocketServerThread_initialize: os_socket() failed, error = %d",
                  os_get_last_error());
    return IPSEC_FAILURE;
  }
  std::uint16_t port = ConfiguredPort();
  // Closes the socket and leaves the invalid mark, so that FreeServer does not close it again. It
  // is called after the log line, as the close could replace the error number that is logged.
  auto fail = [&]() {
    os_closesocket(socket);
    server->listen_socket = OS_INVALID_SOCKET;
    return IPSEC_FAILURE;
  };
  int on = 1;
  // Has to come before os_bind, which is where the option counts.
  if (os_setsockopt(socket, winsock::SOL_SOCKET, winsock::SO_REUSEADDR, &on, sizeof on) != 0) {
    os_log_printf(OS_LOG_ERROR, 0,
                  "Q2ControlRPCSocketServerThread_initialize: os_setsockopt(SO_REUSEADDR) failed, error = %d",
                  os_get_last_error());
    return fail();
  }
  winsock::sockaddr_in address{};
  address.sin_family = winsock::AF_INET;
  address.sin_port = winsock::htons(port);
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  // The bytes are already in network order. Bound to the loopback address, the port cannot be
  // reached from other hosts.
  os_memcpy(&address.sin_addr.s_addr, loopback, 4);
  if (os_bind(socket, reinterpret_cast<const winsock::sockaddr*>(&address), sizeof address) != 0) {
    os_log_printf(OS_LOG_ERROR, 0, "Q2ControlRPCSocketServerThread_initialize: os_bind(AF_INET, %s:%u) failed, error = %d",
                  "127.0.0.1", static_cast<unsigned>(port), os_get_last_error());
    return fail();
  }
  if (os_listen(socket, 5) != 0) {
    os_log_printf(OS_LOG_ERROR, 0, "Q2ControlRPCSocketServerThread_initialize: os_listen() failed, error = %d",
                  os_get_last_error());
    return fail();
  }
  winsock::sockaddr_in bound{};
  int bound_length = sizeof bound;
  // With port 0 the system has picked one, and this is how the server learns it. If the question
  // fails, the port asked for is kept.
  if (os_getsockname(socket, reinterpret_cast<winsock::sockaddr*>(&bound), &bound_length) == 0)
    port = winsock::ntohs(bound.sin_port);
  server->listen_socket = socket;
  server->port = port;
  // The count begins here, so this has to run before Q2ControlRPCSocketServerThread_start counts
  // the listener.
  server->threads = 0;
  return IPSEC_SUCCESS;
}

std::uint32_t Q2ControlRPCSocketServerThread_start(Q2ControlRPCServer* server) {
  // Counted ahead of the start, for the same reason as a connection thread; a failed start takes
  // it back, or a later WaitForThreads would never return.
  os_counter_increment(&server->threads);
  if (os_thread_start(ListenThread, &server, sizeof server) != IPSEC_SUCCESS) {
    os_counter_decrement(&server->threads);
    return IPSEC_FAILURE;
  }
  return IPSEC_SUCCESS;
}

// Also works when the listener never started: the list is empty, the count is 0 and the wait
// returns at once.
void Q2ControlRPCSocketServerThread_terminate(Q2ControlRPCServer* server) {
  StopThreads(server);
  WaitForThreads(server);
}

std::uint32_t Q2ControlRPCServer_thread_initialize(Q2ControlRPCServer** out, std::uint32_t context_value,
                                                   const IPSecEngineRPCOps* ops,
                                                   decltype(Q2ControlRPCServer::f_initialize) f_initialize,
                                                   decltype(Q2ControlRPCServer::f_terminate) f_terminate,
                                                   decltype(Q2ControlRPCServer::f_process) f_process,
                                                   std::uint32_t transport) {
  // After this check *out is null until everything has succeeded, so a caller gets either a
  // complete server or none. A server handed out is freed by Q2ControlRPCServer_thread_terminate.
  if (out == nullptr) return IPSEC_BAD_ARGUMENT;
  *out = nullptr;
  if (transport != kRPCTransportTCP) return IPSEC_UNSUPPORTED;
  auto* server = static_cast<Q2ControlRPCServer*>(os_malloc(sizeof(Q2ControlRPCServer)));
  if (server == nullptr) return IPSEC_OUT_OF_MEMORY;
  // The zeros are the starting state: an empty connection list, no threads and no stop sign.
  os_memzero(server, sizeof *server);
  server->context_value = context_value;
  server->use_builtin = ops == nullptr ? 1 : 0;
  // The table is copied, so the caller's own need not outlive the call.
  if (ops != nullptr) server->ops = *ops;
  server->f_initialize = f_initialize;
  server->f_terminate = f_terminate;
  server->f_process = f_process;
  server->transport = transport;
  // The mark and the lock have to be set up before the first failure path, since FreeServer looks
  // at the one and frees the other.
  server->listen_socket = OS_INVALID_SOCKET;
  os_spinlock_init(&server->connections_lock);
  std::uint32_t status = Q2ControlRPCSocketServerThread_initialize(server);
  if (status != IPSEC_SUCCESS) {
    FreeServer(server);
    return status;
  }
  *out = server;
  return IPSEC_SUCCESS;
}

// After a failure the server is still allocated, and the caller has to pass it to
// Q2ControlRPCServer_thread_terminate, as RPCInit does.
std::uint32_t Q2ControlRPCServer_thread_start(Q2ControlRPCServer* server) {
  if (server->transport != kRPCTransportTCP) return IPSEC_UNSUPPORTED;
  return Q2ControlRPCSocketServerThread_start(server);
}

// The threads end first, because they use the server up to their last step; afterwards the pointer
// is no longer valid.
void Q2ControlRPCServer_thread_terminate(Q2ControlRPCServer* server) {
  if (server->transport == kRPCTransportTCP) Q2ControlRPCSocketServerThread_terminate(server);
  FreeServer(server);
}

std::uint32_t RPCInit() {
  os_log_printf(OS_LOG_FUNCTION, 875, "RPCInit Starting");
  // A shortcut, not the deciding check: two starts can both get past it, and the
  // compare-and-exchange below settles which one stays.
  if (g_server.load() != nullptr) return IPSEC_SUCCESS;  // already running
  // Each successful startup is paired with one os_socket_cleanup, on the failure paths below or in
  // RPCTerm.
  if (os_socket_startup() != 0) {
    os_log_printf(OS_LOG_FUNCTION, 2128, "RPCInit WSA Startup Failed");
    return IPSEC_FAILURE;
  }
  Q2ControlRPCServer* server = nullptr;
  std::uint32_t status =
      Q2ControlRPCServer_thread_initialize(&server, 0, nullptr, Q2ControlRPCServer_session_initialize,
                                           Q2ControlRPCServer_session_terminate, Q2ControlRPCServer_process,
                                           kRPCTransportTCP);
  if (status != IPSEC_SUCCESS) {
    os_log_printf(OS_LOG_ERROR, 876, "Q2ControlRPCServer_thread_initialize failed %x", status);
    os_socket_cleanup();
    return status;
  }
  // The server runs before it is published, so for a moment it can take connections while
  // Q2ControlRPC_port still answers 0.
  status = Q2ControlRPCServer_thread_start(server);
  if (status != IPSEC_SUCCESS) {
    os_log_printf(OS_LOG_ERROR, 877, "Q2ControlRPCServer_thread_start failed %x", status);
    Q2ControlRPCServer_thread_terminate(server);
    os_socket_cleanup();
    return status;
  }
  Q2ControlRPCServer* none = nullptr;
  // Publishes the server if none is there yet. The losing start also returns success, since a
  // server is running.
  if (!g_server.compare_exchange_strong(none, server)) {
    // Another start won meanwhile: this one stands down.
    Q2ControlRPCServer_thread_terminate(server);
    os_socket_cleanup();
    return IPSEC_SUCCESS;
  }
  os_log_printf(OS_LOG_FUNCTION, 878, "RPCInit Done Initialized sucessfully");
  return IPSEC_SUCCESS;
}

void RPCTerm() {
  os_log_printf(OS_LOG_FUNCTION, 882, "RPCTerm Start");
  // The exchange hands the server to one caller, so a second stop finds null and just logs.
  Q2ControlRPCServer* server = g_server.exchange(nullptr);
  if (server != nullptr) {
    Q2ControlRPCServer_thread_terminate(server);
    os_socket_cleanup();
  }
  os_log_printf(OS_LOG_FUNCTION, 883, "RPCTerm Done");
}

// Every negative value becomes the mark -1; others keep their low 16 bits, so 70000 gives 4464.
void Q2ControlRPC_set_port_for_tests(std::int32_t port) { g_test_port.store(port < 0 ? -1 : port & 0xFFFF); }

std::uint16_t Q2ControlRPC_port() {
  Q2ControlRPCServer* server = g_server.load();
  return server != nullptr ? server->port : 0;
}

// The listener is counted too: with two clients connected the answer is 3.
std::uint32_t Q2ControlRPC_threads() {
  Q2ControlRPCServer* server = g_server.load();
  return server != nullptr ? ThreadCount(server) : 0;
}
