// The engine control client's operating-system layer: memory, pointer checks, mutexes, threads,
// sleeping, sockets, time, registry values and a levelled log, on the base library. The packet
// engine has an OS layer of its own with the same operation names; this one lives in the
// namespace q2control, so a process that carries both (the engine's tests) keeps them apart.
#pragma once

#include <cstdint>

#include "winsock/winsock.h"

class Mutex;
class TDynamicString;

namespace q2control {

// Statuses of the control client and of the engine's control calls.
inline constexpr std::uint32_t Q2_SUCCESS = 0;
inline constexpr std::uint32_t Q2_FAILURE = 0xE0000001u;
inline constexpr std::uint32_t Q2_NO_MEMORY = 0xE0000003u;
inline constexpr std::uint32_t Q2_NOT_FOUND = 0xE0000004u;  // registry value missing; end of a list
inline constexpr std::uint32_t Q2_BAD_HANDLE = 0xE0000005u;
inline constexpr std::uint32_t Q2_WRONG_SIZE = 0xE0000006u;
inline constexpr std::uint32_t Q2_NOT_SERVED = 0xE0000008u;
inline constexpr std::uint32_t Q2_WRONG_STATE = 0xE0000009u;
inline constexpr std::uint32_t Q2_BUFFER_TOO_SMALL = 0xE000000Cu;

inline bool Q2Failed(std::uint32_t status) { return static_cast<std::int32_t>(status) < 0; }

// Log levels of os_log.
inline constexpr std::uint32_t Q2_LOG_STARTUP = 0x00;
inline constexpr std::uint32_t Q2_LOG_EXCEPTION = 0x10;
inline constexpr std::uint32_t Q2_LOG_ERROR = 0x20;
inline constexpr std::uint32_t Q2_LOG_WARNING = 0x30;
inline constexpr std::uint32_t Q2_LOG_INFO = 0x40;
inline constexpr std::uint32_t Q2_LOG_TRACE = 0x50;
inline constexpr std::uint32_t Q2_LOG_FUNCTION = 0x60;

// Starts the layer once per process before any client context is made: Windows Sockets, the base
// library (path is handed to it), the component's "LogLevel" (default 16; 0 suppresses the two
// start-up lines), the atomic and the global mutex. 0, or 0xE0000001 / the mutex's failure with
// every step undone. Starts are counted: each success expects one Q2ControlLib_terminate, and the
// mutexes live from the first start to the last terminate (the VPN client and the IKE service it
// hosts each start the layer in one process).
std::uint32_t Q2ControlLib_initialize(const char* component, const char* path);
// Undoes Q2ControlLib_initialize; the base library's termination result.
std::uint32_t Q2ControlLib_terminate();

void* os_malloc(std::uint32_t size);
void os_free(void* block);
void os_memzero(void* buffer, std::uint32_t length);
void os_memcpy(void* destination, const void* source, std::uint32_t length);
// Nonzero when the whole range may be read (written); never faults.
std::uint32_t os_is_readable(const void* address, std::uint32_t length);
std::uint32_t os_is_writable(const void* address, std::uint32_t length);

// A mutex holder: null when the mutex does not exist. The mutex is recursive.
using os_mutex = Mutex*;
std::uint32_t os_mutex_create(os_mutex* holder);
void os_mutex_destroy(os_mutex* holder);
std::uint32_t os_mutex_lock(os_mutex* holder);
std::uint32_t os_mutex_unlock(os_mutex* holder);
// The process-wide global mutex (guards every context's engine-handle list).
std::uint32_t os_global_lock();
std::uint32_t os_global_unlock();

// Starts a detached thread that runs routine(copy of data, length); the copy is freed when the
// routine returns. 0, 0xE0000003 without memory, 0xE0000001 when no thread can be made.
using os_thread_routine = void (*)(void* data, std::uint32_t length);
std::uint32_t os_thread_start(os_thread_routine routine, const void* data, std::uint32_t length);
void os_sleep(std::uint32_t milliseconds);
// Test seam: every os_sleep is handed to the function instead (nullptr restores the real wait).
using os_sleep_function = void (*)(std::uint32_t milliseconds);
void os_set_sleep_for_tests(os_sleep_function sleep);
std::uint64_t os_get_time();

using os_socket_t = winsock::SOCKET;
inline constexpr os_socket_t OS_INVALID_SOCKET = winsock::INVALID_SOCKET;
os_socket_t os_socket(int family, int type, int protocol);
int os_connect(os_socket_t socket, const winsock::sockaddr* address, int length);
int os_send(os_socket_t socket, const void* bytes, int length, int flags);
int os_recv(os_socket_t socket, void* buffer, int length, int flags);
int os_closesocket(os_socket_t socket);
// 1 when the process at the other end of a loopback connection runs as root or as our own user
// (found by the address pair in the calling thread's TCP tables), else 0.
std::uint32_t os_peer_is_trusted(os_socket_t socket);

// A registry key: the base library's path prefix (empty, or the component and "/").
using os_registry_key = TDynamicString*;
std::uint32_t os_registry_open_key(os_registry_key* key, const char* component);
void os_registry_close_key(os_registry_key* key);
// Size 4: the DWORD; size 2: its two low bytes; other sizes: the REG_BINARY bytes. 0xE0000004
// when the value cannot be read.
std::uint32_t os_registry_read_value(os_registry_key key, const char* name, void* buffer, std::uint32_t size,
                                     std::uint32_t* length);

// One line into the process log when the level maps below 0x50 and within the log's threshold.
void os_log(std::uint32_t level, std::uint32_t message, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace q2control
