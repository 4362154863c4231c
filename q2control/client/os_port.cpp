// The control client's OS port on the base library and the platform layers.
#include "q2control/client/os_port.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "coredll/coredll.h"
#include "mlib/bytearray.h"
#include "mlib/clock.h"
#include "mlib/log.h"
#include "mlib/mlibinit.h"
#include "mlib/module.h"
#include "mlib/mstring.h"
#include "mlib/mutex.h"
#include "mlib/registry.h"

namespace q2control {

namespace {

// The client's portable calls for memory, mutexes, threads, sockets, settings and logging are
// mapped here onto the platform and base libraries. Q2ControlLib_initialize must succeed before
// the global lock is used, and each successful start needs one Q2ControlLib_terminate. Starts are
// counted, so the shared mutexes live from the first start to the last terminate, while the socket
// and base libraries are started and ended once per call. Settings are found by a path made of a
// component prefix and a value name.
constexpr std::uint32_t kDefaultLogLevel = 16;
constexpr std::uint32_t kKeyCapacity = 64;

os_mutex g_atomicMutex = nullptr;
os_mutex g_globalMutex = nullptr;
// The starts not yet undone: a process may hold several users of the layer at once (the VPN
// client core and the IKE service hosted beside it), so the two mutexes are made by the first
// start and go with the last terminate, never under a user still holding them.
std::mutex g_startLock;
std::uint32_t g_starts = 0;

// The level a line is written at; levels not in the table map to 0xFF.
std::uint32_t MapLevel(std::uint32_t level) {
  struct Row {
    std::uint32_t given;
    std::uint32_t written;
  };
  static constexpr Row kLevels[] = {{0x00, 0x00}, {0x10, 0x10}, {0x20, 0x20}, {0x30, 0x30}, {0x40, 0x40},
                                    {0x50, 0x50}, {0x60, 0x60}, {0x70, 0x60}, {0x0FFFFFFF, 0xFF}};
  for (const Row& row : kLevels)
    if (row.given == level) return row.written;
  return 0xFF;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoringCase(const char* text, const TConstString& other) {
  const std::size_t length = std::strlen(text);
  // Equal lengths are required first, which also keeps the index below within both strings.
  if (length != other.Length()) return false;
  for (std::size_t i = 0; i < length; ++i)
    if (Lower(text[i]) != Lower(other.CStr()[i])) return false;
  return true;
}

}  // namespace

std::uint32_t Q2ControlLib_initialize(const char* component, const char* path) {
  winsock::WSADATA data;
  if (winsock::WSAStartup(winsock::MAKEWORD(1, 1), &data) != 0) return Q2_FAILURE;
  const StatusCode started = mLib::Initialize(path);
  if (started < 0) {
    std::printf("Failed To Initilize mLib e=%d\n", static_cast<int>(started));
    winsock::WSACleanup();
    return Q2_FAILURE;
  }

  std::uint32_t level = kDefaultLogLevel;
  os_registry_key key = nullptr;
  if (os_registry_open_key(&key, component) == Q2_SUCCESS) {
    std::uint32_t value = 0;
    std::uint32_t length = 0;
    if (os_registry_read_value(key, "LogLevel", &value, sizeof value, &length) == Q2_SUCCESS) level = value;
  }
  // The key is closed even when opening failed, because os_registry_open_key can fail after it has
  // allocated the string; a null key is harmless to delete.
  os_registry_close_key(&key);
  if (level != 0) {
    os_log(Q2_LOG_STARTUP, 715, "%s started at %s", component != nullptr ? component : "", "<UNKNOWN>");
    os_log(Q2_LOG_STARTUP, 716, "LogLevel Set to %08x", level);
  }

  std::lock_guard<std::mutex> hold(g_startLock);
  // A later start only raises the count, but keeps the WSAStartup and mLib::Initialize made above,
  // which its own terminate undoes. With two starts the count is 2; the first terminate leaves 1
  // and the mutexes stay, the second destroys them.
  if (g_starts != 0) {
    ++g_starts;
    return Q2_SUCCESS;
  }
  std::uint32_t status = os_mutex_create(&g_atomicMutex);
  if (status != Q2_SUCCESS) {
    os_log(Q2_LOG_EXCEPTION, 712, "Failed to create atomic mutex");
    mLib::Terminate();
    winsock::WSACleanup();
    return status;
  }
  status = os_mutex_create(&g_globalMutex);
  if (status != Q2_SUCCESS) {
    os_log(Q2_LOG_EXCEPTION, 713, "Failed to create global mutex");
    // Everything this start did is undone and g_starts is still 0, so a later start tries again
    // from the beginning.
    os_mutex_destroy(&g_atomicMutex);
    g_atomicMutex = nullptr;
    mLib::Terminate();
    winsock::WSACleanup();
    return status;
  }
  std::srand(static_cast<unsigned>(os_get_time() & 0xFFFFFFFFu));
  g_starts = 1;
  return Q2_SUCCESS;
}

std::uint32_t Q2ControlLib_terminate() {
  {
    std::lock_guard<std::mutex> hold(g_startLock);
    // The test for a positive count keeps the unsigned counter from wrapping below 0.
    if (g_starts > 0 && --g_starts == 0) {
      os_mutex_destroy(&g_atomicMutex);
      g_atomicMutex = nullptr;
      os_mutex_destroy(&g_globalMutex);
      g_globalMutex = nullptr;
    }
  }
  winsock::WSACleanup();
  return static_cast<std::uint32_t>(mLib::Terminate());
}

// malloc(0) may return null, so one byte is requested instead and null means only that memory ran
// out.
void* os_malloc(std::uint32_t size) { return std::malloc(size == 0 ? 1 : size); }
void os_free(void* block) { std::free(block); }
void os_memzero(void* buffer, std::uint32_t length) {
  if (length != 0) std::memset(buffer, 0, length);
}
void os_memcpy(void* destination, const void* source, std::uint32_t length) {
  // memmove allows overlapping ranges, and a zero length leaves both pointers unused, so they may
  // then be null.
  if (length != 0) std::memmove(destination, source, length);
}

// The IsBad functions return nonzero for an unusable range; the result is turned round so that 1
// means usable.
std::uint32_t os_is_readable(const void* address, std::uint32_t length) { return IsBadReadPtr(address, length) ? 0 : 1; }
std::uint32_t os_is_writable(const void* address, std::uint32_t length) {
  return IsBadWritePtr(const_cast<void*>(address), length) ? 0 : 1;
}

// *holder is written only on success. The constructor reports trouble through status, so an object
// that was allocated but not set up has to be deleted here.
std::uint32_t os_mutex_create(os_mutex* holder) {
  StatusCode status = MSUCCESS;
  Mutex* mutex = new (std::nothrow) Mutex(status);
  if (mutex == nullptr) return Q2_NO_MEMORY;
  if (status < 0) {
    delete mutex;
    return Q2_NO_MEMORY;
  }
  *holder = mutex;
  return Q2_SUCCESS;
}

// The holder keeps its old pointer, so a caller that may destroy or test it again must set it to
// null, as terminate does.
void os_mutex_destroy(os_mutex* holder) {
  if (*holder != nullptr) delete *holder;
}

std::uint32_t os_mutex_lock(os_mutex* holder) {
  (*holder)->Lock();
  return Q2_SUCCESS;
}

std::uint32_t os_mutex_unlock(os_mutex* holder) {
  (*holder)->Unlock();
  return Q2_SUCCESS;
}

std::uint32_t os_global_lock() { return os_mutex_lock(&g_globalMutex); }
std::uint32_t os_global_unlock() { return os_mutex_unlock(&g_globalMutex); }

namespace {

// The start block: the routine, the data's length, then the copy of the data.
struct ThreadStart {
  os_thread_routine routine;
  std::uint32_t length;
  // the data follows
};

DWORD Trampoline(void* parameter) {
  auto* block = static_cast<ThreadStart*>(parameter);
  // block + 1 is the first byte after the header, where the copied data begins. The routine may
  // use it only until it returns, because the block is freed next.
  block->routine(block + 1, block->length);
  std::free(block);
  return 0;
}

}  // namespace

// The data is copied, so the caller's buffer may go as soon as this returns. The new thread owns
// the block and frees it; only when CreateThread fails is it freed here.
std::uint32_t os_thread_start(os_thread_routine routine, const void* data, std::uint32_t length) {
  auto* block = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart) + length));
  if (block == nullptr) return Q2_NO_MEMORY;
  block->routine = routine;
  block->length = length;
  if (length != 0) std::memcpy(block + 1, data, length);
  HANDLE thread = CreateThread(nullptr, 0, Trampoline, block, 0, nullptr);
  if (thread == nullptr) {
    std::free(block);
    return Q2_FAILURE;
  }
  // Closing the handle does not stop the thread; it runs detached and nothing here can wait for
  // it.
  CloseHandle(thread);
  return Q2_SUCCESS;
}

namespace {
std::atomic<os_sleep_function> g_sleep{nullptr};
}  // namespace

void os_sleep(std::uint32_t milliseconds) {
  // The pointer is loaded once into a local, so a change by another thread between the test and
  // the call cannot make it null.
  if (os_sleep_function sleep = g_sleep.load()) {
    sleep(milliseconds);
    return;
  }
  Sleep(milliseconds);
}
void os_set_sleep_for_tests(os_sleep_function sleep) { g_sleep.store(sleep); }
std::uint64_t os_get_time() { return GetMillisecondCounter(); }

os_socket_t os_socket(int family, int type, int protocol) { return winsock::socket(family, type, protocol); }
int os_connect(os_socket_t socket, const winsock::sockaddr* address, int length) {
  return winsock::connect(socket, address, length);
}
int os_send(os_socket_t socket, const void* bytes, int length, int flags) {
  return winsock::send(socket, static_cast<const char*>(bytes), length, flags);
}
int os_recv(os_socket_t socket, void* buffer, int length, int flags) {
  return winsock::recv(socket, static_cast<char*>(buffer), length, flags);
}
int os_closesocket(os_socket_t socket) { return winsock::closesocket(socket); }
std::uint32_t os_peer_is_trusted(os_socket_t socket) { return winsock::PeerIsRootOrSameUser(socket) ? 1 : 0; }

std::uint32_t os_registry_open_key(os_registry_key* key, const char* component) {
  StatusCode status = MSUCCESS;
  *key = new (std::nothrow) TDynamicString(status, kKeyCapacity);
  if (*key == nullptr) return Q2_NO_MEMORY;
  if (status < 0) return Q2_FAILURE;
  // For the module's own name, or none, the prefix stays empty and values are found by name alone.
  // Another component gives a prefix: "abc" turns LogLevel into "abc/LogLevel".
  if (component == nullptr || EqualsIgnoringCase(component, GetModuleName())) return Q2_SUCCESS;
  if ((*key)->Append(component, static_cast<std::uint32_t>(std::strlen(component))) < 0 || (*key)->AppendChar('/') < 0)
    return Q2_FAILURE;
  return Q2_SUCCESS;
}

void os_registry_close_key(os_registry_key* key) {
  delete *key;
  *key = nullptr;
}

std::uint32_t os_registry_read_value(os_registry_key key, const char* name, void* buffer, std::uint32_t size,
                                     std::uint32_t* length) {
  StatusCode status = MSUCCESS;
  // The name is appended to a second string built from the key, so the key can serve further
  // reads.
  TDynamicString path(status, *key);
  if (status < 0 || path.Append(name, static_cast<std::uint32_t>(std::strlen(name))) < 0) return Q2_FAILURE;
  // The requested size picks the kind of value: 2 or 4 bytes read a number, any other size reads
  // binary data.
  if (size == 4 || size == 2) {
    DWORD value = 0;
    if (ReadRegistryDWORD(path, value) < 0) return Q2_NOT_FOUND;
    // The bytes are laid out low byte first whatever the host's order. For size 2 only the low
    // half is kept: 0x00012345 is stored as 45 23.
    const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    std::memcpy(buffer, bytes, size);
    *length = size;
    return Q2_SUCCESS;
  }
  DynamicByteArray bytes(status, size);
  if (status < 0) return Q2_FAILURE;
  if (ReadRegistryBinary(path, bytes) < 0) return Q2_NOT_FOUND;
  os_memcpy(buffer, bytes.Data(), bytes.Size());
  *length = bytes.Size();
  return Q2_SUCCESS;
}

void os_log(std::uint32_t level, std::uint32_t message, const char* format, ...) {
  const std::uint32_t mapped = MapLevel(level);
  Log* log = GetGlobalLog();
  // Levels mapped to 0x50 or above are not written, whatever the log's own level. Below that the
  // signed comparison is sound, and a negative log level silences even level 0.
  if (log == nullptr || mapped >= 0x50 || static_cast<std::int32_t>(mapped) > log->Level()) return;
  va_list args;
  va_start(args, format);
  // The line lock is held across both the text and the line end, so lines from different threads
  // do not mix.
  SyncLock hold(log->LineLock());
  log->WriteV(format, args, static_cast<int>(mapped), message, true);
  log->EndLine();
  va_end(args);
}

}  // namespace q2control
