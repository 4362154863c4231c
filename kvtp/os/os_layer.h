// kvtp/os/: the engine's operating-system layer (log, clock, memory, locks, threads, sockets,
// the route table through IP Helper, the engine's log set-up). This header is its entry.
//
// The operating-system layer of the packet engine: every part of kvtp reaches the system only
// through these functions (log, clock, memory, locks, counters, threads, byte helpers, the
// dotted-address parser, sockets, and the registry and event stubs of the driver build).
#pragma once

#include "winsock/winsock.h"

#include <cstdint>
#include <cstring>

#include "ndis/clock.h"
#include "ndis/locks.h"

// Log levels, as in the base library.
inline constexpr std::uint32_t OS_LOG_EXCEPTION = 0x10;
inline constexpr std::uint32_t OS_LOG_ERROR = 0x20;
inline constexpr std::uint32_t OS_LOG_WARNING = 0x30;
inline constexpr std::uint32_t OS_LOG_INFO = 0x40;
inline constexpr std::uint32_t OS_LOG_TRACE = 0x50;
inline constexpr std::uint32_t OS_LOG_FUNCTION = 0x60;

// One line "KestrovaVPN---<time>:<number>:<text>" CR LF, appended to the log file, when the log
// is set up and the level is within the threshold (a threshold of 0 turns logging off).
void os_log_printf(std::uint32_t level, std::uint32_t messageNumber, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Changes the threshold only while logging is on, after logging the change.
void os_set_log_level(std::uint32_t level);
std::uint32_t os_get_log_level();
// Called by DebugLogInit: the threshold and the device path of the log file; the log is then ready.
void os_log_setup(std::uint32_t threshold, const char* devicePath);

// Milliseconds of the engine's clock.
std::uint64_t os_get_time();
// The clock under os_get_time and the engine's own waits (the tick thread's sleep).
ndis::Clock& os_clock();
// Test seam: another clock (a manual one); null restores the device clock.
void os_set_clock(ndis::Clock* clock);

// Memory with a running total of the bytes handed out (sizes rounded up to 16). The block is not
// zeroed. Null when the allocation cap would be passed or memory runs out.
void* os_malloc(std::uint32_t size);
void os_free(void* block);
std::uint32_t os_allocation_total();
// Test seam: the allocation cap in KB (0, the default, means none).
void os_set_allocation_cap(std::uint32_t kilobytes);

// Inline, so that the road's many small copies of addresses and headers compile to moves.
inline void os_memzero(void* buffer, std::uint32_t n) {
  if (n != 0) std::memset(buffer, 0, n);
}
inline void os_memset(void* buffer, int value, std::uint32_t n) {
  if (n != 0) std::memset(buffer, value, n);
}
inline void os_memcpy(void* destination, const void* source, std::uint32_t n) {
  if (n != 0) std::memcpy(destination, source, n);
}
inline int os_memcmp(const void* a, const void* b, std::uint32_t n) { return n == 0 ? 0 : std::memcmp(a, b, n); }
// 1 when all n bytes equal the byte (also for n = 0), else 0.
std::uint32_t os_bytes_equal(const void* data, std::uint8_t byte, std::uint32_t n);
// 1 when n is 0 or every byte of the range can be read (os_check_read) or written (os_check_write)
// by the process, else 0: an unmapped or a no-access page fails both, a read-only page the write
// check. Neither changes a byte, faults or uses a signal handler.
std::uint32_t os_check_read(const void* address, std::uint32_t n);
std::uint32_t os_check_write(const void* address, std::uint32_t n);

// Spin locks (NDIS spin locks).
using os_spinlock = NDIS_SPIN_LOCK;
std::uint32_t os_spinlock_init(os_spinlock* lock);
void os_spinlock_free(os_spinlock* lock);
std::uint32_t os_spinlock_acquire(os_spinlock* lock);
std::uint32_t os_spinlock_release(os_spinlock* lock);
// Test seam: the spin locks the calling thread has taken so far.
std::uint64_t os_spinlock_thread_count();

// Read-side sections: readers of a shared structure take no lock. Its writers, under their own
// lock, unlink a record, call os_read_synchronize and only then free it: the call returns once
// every reader that entered before it has left. Two reader counts, chosen by the epoch's low
// bit: a reader counts itself in the current one and checks that the epoch did not move; the
// synchronize moves the epoch and waits for the old count to drain. The counts are kept in slots
// by thread (a thread always counts in the same slot, of kOsReadSlots, lines apart), so that
// readers on different cores write no line they share; only a synchronize writes the epoch, and
// it waits for every slot. A section never waits and takes no lock, and a reader never
// synchronizes the domain it reads; the synchronize calls of one domain are made under its
// writers' lock, so they never overlap. Zeroed memory is a ready domain.
inline constexpr std::uint32_t kOsReadSlots = 16;
// The calling thread's number, by the order threads first ask: what spreads per-thread state.
// Asked several times a packet, so it is kept in the static TLS block and read inline.
std::uint32_t os_thread_number_first();
inline thread_local __attribute__((tls_model("initial-exec"))) std::uint32_t os_thread_number_plus_one = 0;
inline std::uint32_t os_thread_number() {
  std::uint32_t n = os_thread_number_plus_one;
  if (n == 0) n = os_thread_number_plus_one = os_thread_number_first() + 1;
  return n - 1;
}
// Wherever the structure sits in memory, what one slot's threads write never shares a line with
// another slot's counts, nor with the epoch.
struct os_read_domain {
  std::uint32_t epoch;
  std::uint32_t line[31];  // the epoch's line is read by every reader and written by none
  struct Slot {
    std::uint32_t readers[2];
    std::uint32_t line[30];
  } slots[kOsReadSlots];
};
void os_read_domain_init(os_read_domain* domain);
// The token for os_read_leave.
std::uint32_t os_read_enter(os_read_domain* domain);
void os_read_leave(os_read_domain* domain, std::uint32_t token);
void os_read_synchronize(os_read_domain* domain);

// The one global lock (the LZS compressor's); made and freed by the engine's start and stop.
void os_global_lock_init();
void os_global_lock_free();
void os_global_lock_acquire();
void os_global_lock_release();

// Events: empty in the driver (nothing waits on them).
using os_event = void*;
std::uint32_t os_event_create(os_event* event);
void os_event_destroy(os_event event);
void os_event_set(os_event event);
void os_event_reset(os_event event);

// Interlocked counters; both return the value before the change.
std::uint32_t os_counter_increment(volatile std::uint32_t* counter);
std::uint32_t os_counter_decrement(volatile std::uint32_t* counter);

// Starts a detached thread that runs routine(copy of the data, length); the copy is freed when the
// routine returns. 0, 0xE0000003 without memory, 0xE0000001 when no thread can be made.
using os_thread_routine = void (*)(void* data, std::uint32_t length);
std::uint32_t os_thread_start(os_thread_routine routine, const void* data, std::uint32_t length);
void os_sleep(std::uint32_t milliseconds);

// Registry: always fails in the driver, so every configuration value takes its default.
using os_registry_key = void*;
std::uint32_t os_registry_open_key(os_registry_key* key, const char* path);
std::uint32_t os_registry_read_value(os_registry_key key, const char* name, void* buffer, std::uint32_t size);
void os_registry_close_key(os_registry_key key);

// Parameter stubs behind IPsec parameter 3, and the hook on a new adapter address.
std::uint32_t os_reserved_get();
void os_reserved_set(std::uint32_t value);
const std::uint8_t* os_address_hook(const std::uint8_t* address);

// The IPv4 address of a dotted text of exactly four decimal parts of 0 to 255 written without
// leading zeros ("010.0.0.1" gives 0, as other readers would take 010 as octal), in network byte
// order; the text ends at `length`, a NUL or a blank. 0 for any other text.
std::uint32_t os_ip_address_from_string(const char* text, std::uint32_t length);

// Sockets of the control server.
using os_socket_t = winsock::SOCKET;
inline constexpr os_socket_t OS_INVALID_SOCKET = winsock::INVALID_SOCKET;
os_socket_t os_socket(int family, int type, int protocol);
int os_bind(os_socket_t socket, const winsock::sockaddr* address, int length);
int os_listen(os_socket_t socket, int backlog);
os_socket_t os_accept(os_socket_t socket, winsock::sockaddr* address, int* length);
int os_send(os_socket_t socket, const void* data, int length, int flags);
int os_recv(os_socket_t socket, void* buffer, int length, int flags);
int os_setsockopt(os_socket_t socket, int level, int name, const void* value, int length);
int os_closesocket(os_socket_t socket);
// select on the one socket for reading: 1 readable, 0 time-out, -1 error.
int os_select_read(os_socket_t socket, std::uint32_t milliseconds);
// Windows Sockets 1.1 start (0 or the failure) and clean-up.
int os_socket_startup();
void os_socket_cleanup();
// Ends both directions of a connection without closing it; a thread waiting on it wakes.
int os_shutdown(os_socket_t socket);
int os_getsockname(os_socket_t socket, winsock::sockaddr* address, int* length);
int os_get_last_error();
// 1 when the process at the other end of a loopback connection runs as root or as the host's
// own user, else 0.
std::uint32_t os_peer_is_trusted(os_socket_t socket);
