// The control client's context, version check and socket transport.
#include "q2control/client/control_client.h"

#include <cstring>
#include <new>

#include "coredll/coredll.h"

namespace q2control {

namespace {

// A full version reply is a 4-byte result followed by the server's version record. rpc_get_version
// sizes its buffer with this and takes any other length, apart from a bare 4-byte result, as a
// failure.
constexpr std::uint32_t kVersionReply = 4 + sizeof(Q2ControlRPCVersion);
// Sets the pace of the event thread and also of the loops that wait for it to end, so a close from
// another thread can take a round or more.
constexpr std::uint32_t kEventRoundMs = 100;
constexpr std::uint32_t kNoCallbackMs = 10;

// A server socket owned by another user is reported once until a trusted server is reached again
// (the IKE service retries every 500 ms).
std::atomic<bool> g_untrustedServerLogged{false};

// The record starts zeroed, so whatever the build date does not fill goes to the server as zeros.
// kClientBuildDate must not be larger than the build_date field, because its whole size is copied.
Q2ControlRPCVersion ClientVersion() {
  Q2ControlRPCVersion version{};
  version.major = kClientMajor;
  version.minor = kClientMinor;
  version.build = kClientBuild;
  std::memcpy(version.build_date, kClientBuildDate, sizeof kClientBuildDate);
  return version;
}

// Each byte is widened to 32 unsigned bits before the shift. Shifting a promoted int would push a
// top byte of 0x80 or more into the sign bit.
std::uint32_t LoadBE32(const std::uint8_t* bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

// Writes the most significant byte first whatever the host's order: 0x00000104 becomes 00 00 01
// 04. Request headers are built with it, and LoadBE32 reads the reply length the same way.
void StoreBE32(std::uint8_t* bytes, std::uint32_t value) {
  bytes[0] = static_cast<std::uint8_t>(value >> 24);
  bytes[1] = static_cast<std::uint8_t>(value >> 16);
  bytes[2] = static_cast<std::uint8_t>(value >> 8);
  bytes[3] = static_cast<std::uint8_t>(value);
}

// thread_ended is tested first because event_thread keeps its value after the thread has gone, and
// the system may give that id to another thread.
bool OnEventThread(const Q2ControlRPCClientContext* context) {
  return context->thread_ended.load() == 0 && context->event_thread.load() == GetCurrentThreadId();
}

// The start data holds the bytes of the context pointer, not the context itself. Copying them out
// avoids any assumption about the alignment of data.
void EventThreadEntry(void* data, std::uint32_t /*length*/) {
  Q2ControlRPCClientContext* context = nullptr;
  std::memcpy(&context, data, sizeof context);
  SocketEventThread(context);
}

// Gives up the connection after a failed or half-finished exchange, since the next bytes on the
// stream could no longer be matched to a request. Clearing rpc_on makes later calls return
// Q2_WRONG_STATE and lets the event thread's loop end. Nothing reconnects: the owner still has to
// terminate the context, which frees the rest.
std::uint32_t FailLink(Q2ControlRPCClientContext* context) {
  os_closesocket(context->tcp_socket);
  context->tcp_socket = OS_INVALID_SOCKET;
  context->rpc_on.store(0);
  return Q2_FAILURE;
}

// Marking both sockets invalid lets this run again, or after FailLink, without closing a
// descriptor number that may have been reused meanwhile.
void CloseSockets(Q2ControlRPCClientContext* context) {
  if (context->udp_socket != OS_INVALID_SOCKET) os_closesocket(context->udp_socket);
  if (context->tcp_socket != OS_INVALID_SOCKET) os_closesocket(context->tcp_socket);
  context->udp_socket = OS_INVALID_SOCKET;
  context->tcp_socket = OS_INVALID_SOCKET;
}

// Everything but the event thread's stop: the registrations (while the event mutex they use still
// stands), the handles, the transport, the dispatcher and the context itself.
void FinishClose(Q2ControlRPCClientContext* context) {
  // destroy_event is called through the context directly, without a check of the tag, which
  // Q2ControlRPCClient_terminate has already cleared by now.
  if (context->engine_change_event != nullptr) context->destroy_event(context, context->engine_change_event);
  context->engine_change_event = nullptr;
  os_mutex_destroy(&context->xfer_mutex);
  // The whole list is detached under the global lock, and the walk below then works on a private
  // chain, so the lock is not held while registrations are destroyed.
  os_global_lock();
  Q2EngineHandle* handle = context->handles;
  context->handles = nullptr;
  os_global_unlock();
  while (handle != nullptr) {
    Q2EngineHandle* next = handle->next;
    // Only a handle with sub-contexts has its two registrations destroyed here. This takes the
    // event mutex, so it must come before the transport is terminated.
    if (handle->sub_contexts != 0) {
      context->destroy_event(context, handle->audit_registration);
      context->destroy_event(context, handle->event_registration);
    }
    // Clearing the tag before the memory is released keeps a stale pointer from matching on the
    // old tag value.
    handle->tag = 0;
    os_free(handle);
    handle = next;
  }
  // These are the two modes for which Q2ControlRPCClient_initialize sets up the socket transport.
  // The dispatcher goes after it, because the event thread uses the dispatcher until it has
  // stopped.
  if (context->mode == kModeLocal || context->mode == kModeAddress) Q2ControlRPCClientSocketTerminate(context);
  Q2CallbackDispatcher_destroy(context->dispatcher);
  context->tag = 0;
  delete context;
}

}  // namespace

// The order matters: null first, then whether the memory can be read, and only then the tag. A
// context being closed fails here because its tag is set to 0 before the teardown starts.
bool Q2ControlRPCClient_context_ok(const Q2ControlRPCClientContext* context) {
  return context != nullptr && os_is_readable(context, sizeof *context) != 0 && context->tag == kClientContextTag;
}

// On failure *dispatcher is left untouched and nothing stays allocated. On success the caller owns
// the result and releases it with Q2CallbackDispatcher_destroy.
std::uint32_t Q2CallbackDispatcher_create(Q2CallbackDispatcher** dispatcher) {
  auto* made = new (std::nothrow) Q2CallbackDispatcher{};
  if (made == nullptr) return Q2_NO_MEMORY;
  std::uint32_t status = os_mutex_create(&made->mutex);
  if (status != Q2_SUCCESS) {
    delete made;
    return status;
  }
  *dispatcher = made;
  return Q2_SUCCESS;
}

// Accepts null. The entries are freed without taking the mutex, so no other thread may still be
// using the dispatcher; user_data is left to whoever supplied it.
void Q2CallbackDispatcher_destroy(Q2CallbackDispatcher* dispatcher) {
  if (dispatcher == nullptr) return;
  for (Q2CallbackEntry* entry = dispatcher->entries; entry != nullptr;) {
    Q2CallbackEntry* next = entry->next;
    delete entry;
    entry = next;
  }
  os_mutex_destroy(&dispatcher->mutex);
  delete dispatcher;
}

// Runs the callback registered for this key, with the dispatcher's mutex held throughout.
// Q2CallbackDispatcher_remove on another thread therefore returns only after a running callback
// has finished, and a slow callback holds up add and remove. With no match it sleeps
// kNoCallbackMs, still under the mutex.
void Q2CallbackDispatcher_dispatch(Q2CallbackDispatcher* dispatcher, Q2EventRegistration* registration) {
  os_mutex_lock(&dispatcher->mutex);
  Q2CallbackEntry* entry = dispatcher->entries;
  while (entry != nullptr && entry->key != registration) entry = entry->next;
  if (entry != nullptr)
    entry->callback(entry->user_data, entry->value);
  else
    os_sleep(kNoCallbackMs);
  os_mutex_unlock(&dispatcher->mutex);
}

// New entries go to the front and duplicates are not rejected. If a key is added twice, dispatch
// finds the newer entry and the older one is not called until the newer is gone, though remove
// drops both together.
std::uint32_t Q2CallbackDispatcher_add(Q2CallbackDispatcher* dispatcher, Q2EventRegistration* key,
                                       Q2EngineChangeCallback callback, void* user_data, std::uint32_t value) {
  auto* entry = new (std::nothrow) Q2CallbackEntry{callback, user_data, value, key, nullptr};
  if (entry == nullptr) return Q2_NO_MEMORY;
  os_mutex_lock(&dispatcher->mutex);
  entry->next = dispatcher->entries;
  dispatcher->entries = entry;
  os_mutex_unlock(&dispatcher->mutex);
  return Q2_SUCCESS;
}

void Q2CallbackDispatcher_remove(Q2CallbackDispatcher* dispatcher, Q2EventRegistration* key) {
  os_mutex_lock(&dispatcher->mutex);
  // The walk keeps the address of the link rather than the entry, so the head needs no special
  // case. After an unlink the link stays put, as it already leads to the next entry; that way
  // neighbouring entries with the same key are all removed.
  for (Q2CallbackEntry** link = &dispatcher->entries; *link != nullptr;) {
    if ((*link)->key == key) {
      Q2CallbackEntry* gone = *link;
      *link = gone->next;
      delete gone;
    } else {
      link = &(*link)->next;
    }
  }
  os_mutex_unlock(&dispatcher->mutex);
}

std::uint32_t Q2ControlRPCClient_initialize(Q2ControlRPCClientContext** out, std::uint32_t mode,
                                            Q2ControlRPCVersion* client_version, Q2ControlRPCVersion* server_version,
                                            std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                                            const std::uint8_t* address, const std::uint16_t* port,
                                            std::uint32_t byte_order) {
  // A bad out pointer is refused before anything is written. Past this point *out is null until a
  // context is ready to hand over.
  if (out == nullptr || !os_is_writable(out, sizeof *out)) return Q2_BAD_HANDLE;
  *out = nullptr;
  // Either version pointer may be null if the caller does not want it. The others are zeroed now,
  // so after a failed start they hold zeros rather than old contents.
  for (Q2ControlRPCVersion* version : {client_version, server_version}) {
    if (version == nullptr) continue;
    if (!os_is_writable(version, sizeof *version)) return Q2_BAD_HANDLE;
    os_memzero(version, sizeof *version);
  }
  os_log(Q2_LOG_TRACE, 1199, "APP RPC Version %d.%d.%d", static_cast<int>(major), static_cast<int>(minor),
         static_cast<int>(build));
  os_log(Q2_LOG_TRACE, 1200, "OUR RPC Version %d.%d.%d", kClientMajor, kClientMinor, kClientBuild);
  // The major version must match exactly, while an older minor is accepted: with our minor at 3,
  // an application built for 2 passes and one built for 4 is refused. The build number is only
  // logged.
  if (major != kClientMajor) {
    os_log(Q2_LOG_EXCEPTION, 1201, "Application RPC Major version did not match was %d wanted %d",
           static_cast<int>(major), kClientMajor);
    return Q2_FAILURE;
  }
  if (minor > kClientMinor) {
    os_log(Q2_LOG_EXCEPTION, 1202, "Application RPC Minor version was less was %d wanted at most %d",
           static_cast<int>(minor), kClientMinor);
    return Q2_FAILURE;
  }

  auto* context = new (std::nothrow) Q2ControlRPCClientContext{};
  if (context == nullptr) return Q2_NO_MEMORY;
  context->mode = mode;
  // rpc_on and the tag must be set before the transport starts: the event thread leaves its loop
  // when rpc_on is 0, and rpc_get_version refuses a context without the tag.
  context->rpc_on.store(1);
  context->byte_order = 0;
  context->tcp_socket = OS_INVALID_SOCKET;
  context->udp_socket = OS_INVALID_SOCKET;
  // No thread exists yet, so it counts as ended; a wait on thread_ended would otherwise never
  // finish.
  context->thread_ended.store(1);
  context->tag = kClientContextTag;

  std::uint32_t status = os_mutex_create(&context->xfer_mutex);
  if (status != Q2_SUCCESS) {
    os_log(Q2_LOG_EXCEPTION, 1203, "Failed to initialize RPC Xfer mutex");
    delete context;
    return status;
  }
  status = Q2CallbackDispatcher_create(&context->dispatcher);
  if (status != Q2_SUCCESS) {
    os_mutex_destroy(&context->xfer_mutex);
    delete context;
    return status;
  }
  // Frees only what was made before the transport. A failed Q2ControlRPCClientSocketInitialize has
  // already released its own sockets and event mutex, so this alone is enough after it.
  auto undo = [context] {
    Q2CallbackDispatcher_destroy(context->dispatcher);
    os_mutex_destroy(&context->xfer_mutex);
    delete context;
  };

  // Local mode uses the loopback and the standard port and ignores address, port and byte_order.
  // Address mode takes all three, with a null port meaning the standard one. Any other mode ends
  // in Q2_NOT_SERVED.
  if (mode == kModeLocal) {
    status = Q2ControlRPCClientSocketInitialize(context, nullptr, kControlRPCPort);
  } else if (mode == kModeAddress) {
    context->byte_order = byte_order;
    status = Q2ControlRPCClientSocketInitialize(context, address, port != nullptr ? *port : kControlRPCPort);
  } else {
    status = Q2_NOT_SERVED;
  }
  if (status != Q2_SUCCESS) {
    os_log(Q2_LOG_EXCEPTION, 1204, "Failed to initialize RPC sub-module");
    undo();
    return status;
  }

  Q2ControlRPCVersion server{};
  status = rpc_get_version(context, &server);
  // Only a status that Q2Failed counts as a failure stops the start-up; another non-zero result
  // still means the server answered with its version.
  if (status != Q2_SUCCESS && Q2Failed(status)) {
    os_log(Q2_LOG_EXCEPTION, 1205, "Failed to get RPC Server Version");
  } else {
    server.build_date[sizeof server.build_date - 1] = '\0';
    os_log(Q2_LOG_INFO, 1206, "Reported Server RPC Version %d.%d.%d Build Date %s", server.major, server.minor,
           server.build, server.build_date);
    if (server_version != nullptr) *server_version = server;
    if (client_version != nullptr) *client_version = ClientVersion();
    if (server.major != kClientMajor) {
      os_log(Q2_LOG_EXCEPTION, 1207, "RPC Major version did not match was %d wanted %d", server.major, kClientMajor);
      status = Q2_FAILURE;
    } else {
      // Made through the transport's function pointer, so it joins the registrations the event
      // thread walks. FinishClose destroys it.
      status = context->create_event(context, &context->engine_change_event, 0);
      if (status != Q2_SUCCESS)
        os_log(Q2_LOG_ERROR, 1250, "failed to create engine change event %08x", static_cast<unsigned>(status));
      *out = context;
      return status;
    }
  }
  // Reached once the transport is up but the version exchange failed or the majors differ. The
  // event thread must be stopped before undo, because it uses the dispatcher and the context that
  // undo frees.
  Q2ControlRPCClientSocketTerminate(context);
  undo();
  return status;
}

// Clearing rpc_on and thread_run asks the event thread to leave. A caller on another thread waits
// for thread_ended before anything is freed; on the event thread itself that wait could never end.
void Q2ControlRPCClient_terminate(Q2ControlRPCClientContext* context) {
  if (!Q2ControlRPCClient_context_ok(context)) return;
  context->rpc_on.store(0);
  context->thread_run.store(0);
  context->tag = 0;  // no call gets through from here on
  if (OnEventThread(context)) {
    // A callback closes its own context: the event thread cannot wait for itself, so it finishes
    // the close once the callback has returned and its round ends.
    context->close_on_thread_end.store(1);
    return;
  }
  while (context->thread_ended.load() == 0) os_sleep(kEventRoundMs);
  // The event thread has ended by now, so nothing dispatches while the registrations and the
  // dispatcher are taken apart.
  FinishClose(context);
}

// One connection carries all requests, and replies bear no request number. Holding xfer_mutex from
// send to the end of the reply is what pairs each reply with its caller, so a slow server makes
// other callers queue here.
std::uint32_t Q2ControlRPCClient_call(Q2ControlRPCClientContext* context, std::uint32_t call, const void* request,
                                      std::uint32_t request_length, void* reply, std::uint32_t capacity,
                                      std::uint32_t* reply_length) {
  os_mutex_lock(&context->xfer_mutex);
  std::uint32_t status = context->call(context, call, request, request_length, reply, capacity, reply_length);
  os_mutex_unlock(&context->xfer_mutex);
  return status;
}

// Sends our version as call 0 and reads the server's in return. A transport error is returned as
// it is; otherwise the result comes from the server's own 4-byte status. server_version may be
// null and is written only for a full reply.
std::uint32_t rpc_get_version(Q2ControlRPCClientContext* context, Q2ControlRPCVersion* server_version) {
  if (!Q2ControlRPCClient_context_ok(context)) {
    os_log(Q2_LOG_EXCEPTION, 1209, "Invalid Context parameter");
    return Q2_BAD_HANDLE;
  }
  if (context->rpc_on.load() == 0) {
    os_log(Q2_LOG_EXCEPTION, 1210, "Context has not been initialized correctly");
    return Q2_WRONG_STATE;
  }
  const Q2ControlRPCVersion ours = ClientVersion();
  std::uint8_t reply[kVersionReply] = {};
  std::uint32_t length = 0;
  std::uint32_t status = Q2ControlRPCClient_call(context, 0, &ours, sizeof ours, reply, sizeof reply, &length);
  if (status != Q2_SUCCESS) {
    os_log(Q2_LOG_EXCEPTION, 1211, "RPC function returned error %x", static_cast<unsigned>(status));
    return status;
  }
  std::uint32_t result = 0;
  // The result is copied in the byte order it arrived in, unlike the big-endian lengths that frame
  // the messages.
  std::memcpy(&result, reply, 4);
  // A reply of just the result means the server refused the call and sent no version record.
  if (length == 4) {
    os_log(Q2_LOG_EXCEPTION, 1212, "RPC Server return error %x", static_cast<unsigned>(result));
    return result;
  }
  if (length != kVersionReply) {
    os_log(Q2_LOG_EXCEPTION, 1213, "RPC size is invalid wanted %d got %d", static_cast<int>(kVersionReply),
           static_cast<int>(length));
    return Q2_FAILURE;
  }
  Q2ControlRPCVersion server{};
  std::memcpy(&server, reply + 4, sizeof server);
  // The text comes from the other end and may lack its terminator, so one is forced before it is
  // logged with %s.
  server.build_date[sizeof server.build_date - 1] = '\0';
  os_log(Q2_LOG_INFO, 1214, "Reported Server RPC Version %d.%d.%d Build Date %s", server.major, server.minor,
         server.build, server.build_date);
  if (server_version != nullptr) *server_version = server;
  return result;
}

// Opens the link in a fixed order: sockets, connect, owner check, event mutex, first byte, event
// thread. Every failure path undoes the steps before it, because the caller does not call
// Q2ControlRPCClientSocketTerminate when this fails.
std::uint32_t Q2ControlRPCClientSocketInitialize(Q2ControlRPCClientContext* context, const std::uint8_t* address,
                                                 std::uint16_t port) {
  static const std::uint8_t kLoopback[4] = {127, 0, 0, 1};
  if (address != nullptr)
    os_log(Q2_LOG_FUNCTION, 1239, "---Q2ControlRPCClientSocketInitialize(%08X,%d.%d.%d.%d:%d)",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(context)), address[0], address[1], address[2],
           address[3], port);
  else
    os_log(Q2_LOG_FUNCTION, 1240, "---Q2ControlRPCClientSocketInitialize(%08X,local_host:%d)",
           static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(context)), port);
  const std::uint8_t* peer = address != nullptr ? address : kLoopback;

  // Until the thread is about to start it counts as ended, so the early returns below leave
  // nothing to wait for.
  context->thread_ended.store(1);
  context->call = Q2ControlRPCClientSocketCall;
  context->create_event = Q2ControlRPCClientSocketCreateEvent;
  context->destroy_event = Q2ControlRPCClientSocketDestroyEvent;

  context->tcp_socket = os_socket(winsock::AF_INET, winsock::SOCK_STREAM, 0);
  if (context->tcp_socket == OS_INVALID_SOCKET) return Q2_FAILURE;
  context->udp_socket = os_socket(winsock::AF_INET, winsock::SOCK_DGRAM, 0);
  if (context->udp_socket == OS_INVALID_SOCKET) {
    CloseSockets(context);
    return Q2_FAILURE;
  }
  winsock::sockaddr_in server{};
  server.sin_family = winsock::AF_INET;
  server.sin_port = winsock::htons(port);
  // The four address bytes are already in network order and are copied as they stand; only the
  // port needs htons, so that port 0x1234 goes out as 12 34.
  std::memcpy(&server.sin_addr, peer, 4);
  if (os_connect(context->tcp_socket, reinterpret_cast<const winsock::sockaddr*>(&server), sizeof server) != 0) {
    CloseSockets(context);
    return Q2_FAILURE;
  }
  // The engine's control socket hands out SA keys: whoever holds the port must be root or us.
  if (!os_peer_is_trusted(context->tcp_socket)) {
    // exchange returns the previous value, so even when several threads fail at once only the
    // first one logs.
    if (!g_untrustedServerLogged.exchange(true))
      os_log(Q2_LOG_EXCEPTION, 1247, "Control server at %d.%d.%d.%d:%d is not run by root or by our user; not connecting",
             peer[0], peer[1], peer[2], peer[3], port);
    CloseSockets(context);
    return Q2_FAILURE;
  }
  // Re-arms the report, so a later refusal is logged again.
  g_untrustedServerLogged.store(false);

  std::uint32_t status = os_mutex_create(&context->event_mutex);
  if (status != Q2_SUCCESS) {
    CloseSockets(context);
    return status;
  }
  // The connection opens with this single byte, ahead of any request, and only the low 8 bits of
  // byte_order are sent. In local mode it is 0.
  const std::uint8_t first = static_cast<std::uint8_t>(context->byte_order);
  if (os_send(context->tcp_socket, &first, 1, 0) != 1) {
    os_mutex_destroy(&context->event_mutex);
    context->event_mutex = nullptr;
    CloseSockets(context);
    return Q2_FAILURE;
  }

  // Both flags are set before the thread starts. Set afterwards, they could overwrite the 1 that a
  // quickly finished thread stores in thread_ended, and a later close would wait forever.
  context->thread_ended.store(0);
  context->thread_run.store(1);
  status = os_thread_start(EventThreadEntry, &context, sizeof context);
  if (status != Q2_SUCCESS) {
    // No thread will ever store thread_ended, so it is put back to 1 here.
    context->thread_run.store(0);
    context->thread_ended.store(1);
    os_mutex_destroy(&context->event_mutex);
    context->event_mutex = nullptr;
    CloseSockets(context);
    return status;
  }
  return Q2_SUCCESS;
}

// Stops the event thread and then frees what it used. When this runs on the event thread, by way
// of FinishClose, the loop is already over and waiting would block the thread on itself.
void Q2ControlRPCClientSocketTerminate(Q2ControlRPCClientContext* context) {
  os_log(Q2_LOG_FUNCTION, 1241, "---Q2ControlRPCClientSocketTerminate(%08X)",
         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(context)));
  context->thread_run.store(0);
  if (!OnEventThread(context))
    while (context->thread_ended.load() == 0) os_sleep(kEventRoundMs);
  // Registrations nobody destroyed go with the event mutex.
  for (Q2EventRegistration* registration = context->registrations; registration != nullptr;) {
    Q2EventRegistration* next = registration->next;
    delete registration;
    registration = next;
  }
  context->registrations = nullptr;
  if (context->event_mutex != nullptr) os_mutex_destroy(&context->event_mutex);
  context->event_mutex = nullptr;
  // The sockets are closed last; any that FailLink or an earlier call closed are already marked
  // invalid and skipped.
  CloseSockets(context);
}

// One exchange: a header of three big-endian words (call, request length, reply capacity) and the
// request, answered by a big-endian length and that many bytes. It takes no lock itself, so it is
// to be reached through Q2ControlRPCClient_call. Success means only that the exchange worked; the
// server's own result is inside the reply.
std::uint32_t Q2ControlRPCClientSocketCall(Q2ControlRPCClientContext* context, std::uint32_t call,
                                           const void* request, std::uint32_t request_length, void* reply,
                                           std::uint32_t capacity, std::uint32_t* reply_length) {
  if (context->rpc_on.load() == 0) return Q2_WRONG_STATE;
  if (request_length > kMaxRequestInput) {
    // Refused before anything is sent: the connection stays in step.
    os_log(Q2_LOG_EXCEPTION, 1248, "Request of %d bytes is too long, at most %d are sent",
           static_cast<int>(request_length), static_cast<int>(kMaxRequestInput));
    return Q2_FAILURE;
  }
  // Sized for the largest request the check above lets through, so header and request leave in a
  // single send.
  std::uint8_t message[kRequestHeaderSize + kMaxRequestInput];
  StoreBE32(message, call);
  StoreBE32(message + 4, request_length);
  StoreBE32(message + 8, capacity);
  os_memcpy(message + kRequestHeaderSize, request, request_length);
  const int total = static_cast<int>(kRequestHeaderSize + request_length);
  const int sent = os_send(context->tcp_socket, message, total, 0);
  // A short send leaves the server waiting in the middle of a message, and the next request would
  // be read as the rest of this one, so the link is dropped.
  if (sent != total) {
    os_log(Q2_LOG_TRACE, 1242, "Failed to send data rv=%d wanted %d", sent, total);
    return FailLink(context);
  }
  std::uint8_t length_bytes[4];
  if (!Q2ControlRPCClientSocketReceiveAll(context->tcp_socket, length_bytes, 4)) return FailLink(context);
  const std::uint32_t length = LoadBE32(length_bytes);
  // Stored before the capacity check, so a caller whose buffer was too small still learns the
  // length the server announced.
  if (reply_length != nullptr) *reply_length = length;
  // The announced bytes would stay unread in the stream and be taken for the next reply's length.
  // With a capacity of 64 and a length of 100, nothing is copied and the link is closed.
  if (length > capacity) {
    os_log(Q2_LOG_TRACE, 1243, "Data returned is too big to store got=%d wanted at max %d", static_cast<int>(length),
           static_cast<int>(capacity));
    return FailLink(context);
  }
  // An empty reply is valid and leaves the reply buffer untouched.
  if (length != 0 && !Q2ControlRPCClientSocketReceiveAll(context->tcp_socket, reply, length)) return FailLink(context);
  return Q2_SUCCESS;
}

// TCP may deliver a message in pieces, so it keeps reading until n bytes are in: a 4-byte length
// may come as 1 byte and then 3. Returns 1 when complete and 0 otherwise, the reverse of the
// status codes used around it.
std::uint32_t Q2ControlRPCClientSocketReceiveAll(os_socket_t socket, void* buffer, std::uint32_t n) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  std::uint32_t got = 0;
  while (got < n) {
    const int received = os_recv(socket, bytes + got, static_cast<int>(n - got), 0);
    // Zero means the peer closed the connection and a negative value is an error. Either way the
    // bytes already read stay in the buffer, and the caller must give up the link.
    if (received <= 0) {
      os_log(Q2_LOG_TRACE, 1244, "Recv failed e=%d had data %d of %d", received, static_cast<int>(got),
             static_cast<int>(n));
      return 0;
    }
    got += static_cast<std::uint32_t>(received);
  }
  return 1;
}

// The context's list owns the registration, and the caller holds only a pointer to it. The event
// thread keeps event_mutex for a whole round, so this can wait until the current callbacks are
// done.
std::uint32_t Q2ControlRPCClientSocketCreateEvent(Q2ControlRPCClientContext* context,
                                                  Q2EventRegistration** registration, std::uint32_t value) {
  auto* made = new (std::nothrow) Q2EventRegistration{value, nullptr};
  if (made == nullptr) return Q2_NO_MEMORY;
  os_mutex_lock(&context->event_mutex);
  made->next = context->registrations;
  context->registrations = made;
  os_mutex_unlock(&context->event_mutex);
  *registration = made;
  return Q2_SUCCESS;
}

// The pointer is compared with the list before it is used, so null or one no longer listed is
// ignored. Callback entries that use it as their key are not touched; Q2CallbackDispatcher_remove
// takes those out.
void Q2ControlRPCClientSocketDestroyEvent(Q2ControlRPCClientContext* context, Q2EventRegistration* registration) {
  os_mutex_lock(&context->event_mutex);
  bool found = false;
  for (Q2EventRegistration** link = &context->registrations; *link != nullptr; link = &(*link)->next) {
    if (*link == registration) {
      *link = registration->next;
      found = true;
      break;
    }
  }
  os_mutex_unlock(&context->event_mutex);
  if (found) delete registration;
}

// Body of the event thread. Each round sleeps, then dispatches every registration in the list
// without asking the server whether anything changed. It ends when the link fails or a close
// clears thread_run.
void SocketEventThread(Q2ControlRPCClientContext* context) {
  // Stored before the first dispatch, so that a callback closing its own context is recognised by
  // OnEventThread.
  context->event_thread.store(GetCurrentThreadId());
  os_log(Q2_LOG_FUNCTION, 1245, ">>>SocketEventThread(%08x)",
         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(context)));
  while (context->rpc_on.load() != 0 && context->thread_run.load() != 0) {
    // The sleep comes before the lock is taken, which leaves other threads time to add or destroy
    // registrations between rounds.
    os_sleep(kEventRoundMs);
    os_mutex_lock(&context->event_mutex);
    // thread_run is tested again before each registration, so once a callback has closed the
    // context the remaining ones in the round are not called.
    for (Q2EventRegistration* registration = context->registrations;
         registration != nullptr && context->thread_run.load() != 0; registration = registration->next)
      Q2CallbackDispatcher_dispatch(context->dispatcher, registration);
    os_mutex_unlock(&context->event_mutex);
  }
  os_log(Q2_LOG_FUNCTION, 1246, "<<<SocketEventThread(%08x)",
         static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(context)));
  // Tested only after event_mutex has been released, since FinishClose takes that mutex again and
  // then destroys it. The context is gone afterwards, which is why this path returns without
  // storing thread_ended.
  if (context->close_on_thread_end.load() != 0) {
    FinishClose(context);  // closed from a callback of this thread
    return;
  }
  // This must be the thread's last use of the context: a closing thread that sees the 1 may free
  // it at once.
  context->thread_ended.store(1);
}

}  // namespace q2control
