// The engine control client: one context per module towards the packet engine's control RPC, its
// version check, the socket transport (one request and one reply at a time), the list of engine
// handles that the engine calls make, and the socket event thread that polls engine-change
// registrations every 100 ms.
#pragma once

#include <atomic>
#include <cstdint>

#include "q2control/client/os_port.h"

namespace q2control {

inline constexpr std::uint32_t kClientContextTag = 0x4C434352u;  // "RCCL" in memory order
inline constexpr std::uint32_t kEngineHandleTag = 0x4E454352u;   // "RCEN"
inline constexpr std::uint16_t kControlRPCPort = 9876;
// The request header (call, input length, maximum output: big-endian words) and the most input
// one request carries.
inline constexpr std::uint32_t kRequestHeaderSize = 12;
inline constexpr std::uint32_t kMaxRequestInput = 4096;

// The client's protocol version.
inline constexpr std::uint8_t kClientMajor = 14;
inline constexpr std::uint8_t kClientMinor = 0;
inline constexpr std::uint16_t kClientBuild = 1;
inline constexpr char kClientBuildDate[] = "Feb 22 2006 18:32:39";

// Modes of a context: the engine on this host (127.0.0.1:9876), or at a given address and port.
inline constexpr std::uint32_t kModeLocal = 0;
inline constexpr std::uint32_t kModeAddress = 1;

// The payload of call 0 both ways: major, minor, build in host order, NUL-ended build date.
struct Q2ControlRPCVersion {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint16_t build;
  char build_date[32];
};
static_assert(sizeof(Q2ControlRPCVersion) == 36);

struct Q2ControlRPCClientContext;

// An engine-change event registration: only a key for the callbacks of its value.
struct Q2EventRegistration {
  std::uint32_t value;
  Q2EventRegistration* next;
};

using Q2EngineChangeCallback = void (*)(void* user_data, std::uint32_t value);

struct Q2CallbackEntry {
  Q2EngineChangeCallback callback;
  void* user_data;
  std::uint32_t value;
  Q2EventRegistration* key;
  Q2CallbackEntry* next;
};

struct Q2CallbackDispatcher {
  os_mutex mutex;
  Q2CallbackEntry* entries;  // newest first
};

std::uint32_t Q2CallbackDispatcher_create(Q2CallbackDispatcher** dispatcher);
void Q2CallbackDispatcher_destroy(Q2CallbackDispatcher* dispatcher);
// Calls the first entry keyed by the registration; without one, waits 10 ms (under the mutex).
void Q2CallbackDispatcher_dispatch(Q2CallbackDispatcher* dispatcher, Q2EventRegistration* registration);
// Adds (newest first) and removes the callback of a registration.
std::uint32_t Q2CallbackDispatcher_add(Q2CallbackDispatcher* dispatcher, Q2EventRegistration* key,
                                       Q2EngineChangeCallback callback, void* user_data, std::uint32_t value);
void Q2CallbackDispatcher_remove(Q2CallbackDispatcher* dispatcher, Q2EventRegistration* key);

// What the enumeration returns of a context: the 212-byte adapter information and the 8-byte
// address value (IPv4 address and mask in network order).
inline constexpr std::uint32_t kContextInformationSize = 212;
inline constexpr std::uint32_t kContextAddressSize = 8;

// The client's handle of one engine context. The engine's handles in it are the server's checked
// 4-byte ids, sent back exactly as received.
struct Q2EngineHandle {
  std::uint32_t tag;
  std::uint32_t engine_handle;
  std::uint32_t sub_contexts;
  std::uint32_t audit_handle;
  std::uint32_t flow_control_handle;
  std::uint32_t event_engine_handle;
  std::uint32_t sad_handle;
  std::uint32_t spd_handle;
  Q2EventRegistration* audit_registration;
  Q2EventRegistration* event_registration;
  std::uint8_t information[kContextInformationSize];
  std::uint8_t address[kContextAddressSize];
  Q2ControlRPCClientContext* owner;
  Q2EngineHandle* next;
};

using Q2TransportCall = std::uint32_t (*)(Q2ControlRPCClientContext* context, std::uint32_t call, const void* request,
                                          std::uint32_t request_length, void* reply, std::uint32_t capacity,
                                          std::uint32_t* reply_length);
using Q2TransportCreateEvent = std::uint32_t (*)(Q2ControlRPCClientContext* context,
                                                 Q2EventRegistration** registration, std::uint32_t value);
using Q2TransportDestroyEvent = void (*)(Q2ControlRPCClientContext* context, Q2EventRegistration* registration);

struct Q2ControlRPCClientContext {
  std::uint32_t tag;
  Q2TransportCall call;
  Q2TransportCreateEvent create_event;
  Q2TransportDestroyEvent destroy_event;
  std::uint32_t mode;
  std::atomic<std::uint32_t> rpc_on;
  // The connection's first byte: 0 native payloads, else big-endian payloads.
  std::uint32_t byte_order;
  os_mutex xfer_mutex;
  Q2CallbackDispatcher* dispatcher;
  Q2EngineHandle* handles;  // newest first, under the global mutex
  os_socket_t tcp_socket;
  os_socket_t udp_socket;
  std::atomic<std::uint32_t> thread_run;
  std::atomic<std::uint32_t> thread_ended;
  os_mutex event_mutex;
  Q2EventRegistration* registrations;  // newest first, under the event mutex
  Q2EventRegistration* engine_change_event;
  // The event thread's id, and the sign that the context was closed from that thread (inside a
  // callback): the thread then finishes the close itself as it ends.
  std::atomic<DWORD> event_thread;
  std::atomic<std::uint32_t> close_on_thread_end;
};

// Opens a context and checks both versions. The context is handed out (and must be terminated)
// whenever the version exchange succeeded, even when the engine change event could not be made.
std::uint32_t Q2ControlRPCClient_initialize(Q2ControlRPCClientContext** context, std::uint32_t mode,
                                            Q2ControlRPCVersion* client_version, Q2ControlRPCVersion* server_version,
                                            std::uint32_t major, std::uint32_t minor, std::uint32_t build,
                                            const std::uint8_t* address, const std::uint16_t* port,
                                            std::uint32_t byte_order);
// Closes and frees a context; nothing for a null or untagged one. From the context's own event
// thread (a callback) it returns at once and the thread finishes the close as it ends.
void Q2ControlRPCClient_terminate(Q2ControlRPCClientContext* context);
// One exchange under the Xfer mutex; the transport's status.
std::uint32_t Q2ControlRPCClient_call(Q2ControlRPCClientContext* context, std::uint32_t call, const void* request,
                                      std::uint32_t request_length, void* reply, std::uint32_t capacity,
                                      std::uint32_t* reply_length);
std::uint32_t rpc_get_version(Q2ControlRPCClientContext* context, Q2ControlRPCVersion* server_version);

// 1 when the context is in readable memory and carries its tag.
bool Q2ControlRPCClient_context_ok(const Q2ControlRPCClientContext* context);
// True when the context's payloads are big-endian (a context of mode 1 with a non-zero byte order).
inline bool Q2ControlRPCClient_big_endian(const Q2ControlRPCClientContext* context) { return context->byte_order != 0; }

// The socket transport.
std::uint32_t Q2ControlRPCClientSocketInitialize(Q2ControlRPCClientContext* context, const std::uint8_t* address,
                                                 std::uint16_t port);
void Q2ControlRPCClientSocketTerminate(Q2ControlRPCClientContext* context);
std::uint32_t Q2ControlRPCClientSocketCall(Q2ControlRPCClientContext* context, std::uint32_t call,
                                           const void* request, std::uint32_t request_length, void* reply,
                                           std::uint32_t capacity, std::uint32_t* reply_length);
std::uint32_t Q2ControlRPCClientSocketReceiveAll(os_socket_t socket, void* buffer, std::uint32_t n);
std::uint32_t Q2ControlRPCClientSocketCreateEvent(Q2ControlRPCClientContext* context,
                                                  Q2EventRegistration** registration, std::uint32_t value);
void Q2ControlRPCClientSocketDestroyEvent(Q2ControlRPCClientContext* context, Q2EventRegistration* registration);
void SocketEventThread(Q2ControlRPCClientContext* context);

}  // namespace q2control
