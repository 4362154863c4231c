// Memory with a running total, byte helpers and the pointer checks.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "kvtp/os/os_layer.h"
#include "ndis/types.h"

namespace {

// Every block is preceded by its rounded size and a zero word, so os_free needs no size.
struct AllocationHeader {
  std::uint32_t size;
  std::uint32_t zero;
};
static_assert(sizeof(AllocationHeader) == 8);

constexpr ULONG kMemoryTag = NdisTag('K', 'V', 'o', 's');

std::atomic<std::uint32_t> g_total{0};
std::atomic<std::uint32_t> g_capKilobytes{0};

}  // namespace

void* os_malloc(std::uint32_t size) {
  std::uint32_t cap = g_capKilobytes.load();
  if (cap != 0 && static_cast<std::uint64_t>(g_total.load()) + size > static_cast<std::uint64_t>(cap) * 1024)
    return nullptr;
  if (size > 0xFFFFFFFFu - 15 - sizeof(AllocationHeader)) return nullptr;
  std::uint32_t rounded = (size + 15u) & ~15u;
  PVOID memory = nullptr;
  if (NdisAllocateMemoryWithTag(&memory, rounded + static_cast<UINT>(sizeof(AllocationHeader)), kMemoryTag) !=
      NDIS_STATUS_SUCCESS)
    return nullptr;
  auto* header = static_cast<AllocationHeader*>(memory);
  header->size = rounded;
  header->zero = 0;
  g_total.fetch_add(rounded);
  return header + 1;
}

void os_free(void* block) {
  if (block == nullptr) return;
  auto* header = static_cast<AllocationHeader*>(block) - 1;
  g_total.fetch_sub(header->size);
  NdisFreeMemory(header, header->size + static_cast<UINT>(sizeof(AllocationHeader)), 0);
}

std::uint32_t os_allocation_total() { return g_total.load(); }

void os_set_allocation_cap(std::uint32_t kilobytes) { g_capKilobytes.store(kilobytes); }

void os_memzero(void* buffer, std::uint32_t n) {
  if (n != 0) std::memset(buffer, 0, n);
}
void os_memset(void* buffer, int value, std::uint32_t n) {
  if (n != 0) std::memset(buffer, value, n);
}
void os_memcpy(void* destination, const void* source, std::uint32_t n) {
  if (n != 0) std::memcpy(destination, source, n);
}
int os_memcmp(const void* a, const void* b, std::uint32_t n) { return n == 0 ? 0 : std::memcmp(a, b, n); }

std::uint32_t os_bytes_equal(const void* data, std::uint8_t byte, std::uint32_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::uint32_t i = 0; i < n; ++i)
    if (bytes[i] != byte) return 0;
  return 1;
}

namespace {

std::uintptr_t PageSize() {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Runs the probe on one address in each page that the range touches (protections are per page),
// the first being the range's start; false as soon as one page fails it.
template <class Probe>
bool EveryPage(const void* address, std::uint32_t n, Probe probe) {
  if (n == 0) return true;
  auto start = reinterpret_cast<std::uintptr_t>(address);
  if (start == 0 || start + n < start) return false;
  const std::uintptr_t last = start + n - 1;
  for (std::uintptr_t at = start;; at = (at & ~(PageSize() - 1)) + PageSize()) {
    if (!probe(at)) return false;
    if ((at & ~(PageSize() - 1)) == (last & ~(PageSize() - 1))) return true;
  }
}

// The kernel copies from the address, and reports EFAULT instead of faulting when it cannot: a
// read of our own memory through process_vm_readv, or, where that call is refused (some sandboxes
// filter it), a write of the byte into a pipe of our own that is drained again.
bool PipeReadable(std::uintptr_t at) {
  static std::mutex lock;
  static int fds[2] = {-1, -1};
  std::lock_guard guard(lock);
  if (fds[0] < 0 && pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  ssize_t written;
  do {
    written = write(fds[1], reinterpret_cast<const void*>(at), 1);
  } while (written < 0 && errno == EINTR);
  if (written != 1) return false;
  char drained;
  while (read(fds[0], &drained, 1) < 0 && errno == EINTR) {
  }
  return true;
}

bool Readable(std::uintptr_t at) {
  static std::atomic<bool> useProcessRead{true};
  if (useProcessRead.load(std::memory_order_relaxed)) {
    char byte;
    iovec local{&byte, 1};
    iovec remote{reinterpret_cast<void*>(at), 1};
    ssize_t result = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (result == 1) return true;
    if (errno != EPERM && errno != ENOSYS) return false;
    useProcessRead.store(false, std::memory_order_relaxed);
  }
  return PipeReadable(at);
}

// An atomic add of 0 done by the kernel (the second word of FUTEX_WAKE_OP, waking nobody): it
// needs a writable page, changes no value even with other writers at work, and reports EFAULT
// instead of faulting. The word is the aligned one holding the address, in the same page.
bool Writable(std::uintptr_t at) {
  static std::uint32_t wakeWord;
  auto* word = reinterpret_cast<std::uint32_t*>(at & ~std::uintptr_t{3});
  long result = syscall(SYS_futex, &wakeWord, FUTEX_WAKE_OP | FUTEX_PRIVATE_FLAG, 0, nullptr, word,
                        FUTEX_OP(FUTEX_OP_ADD, 0, FUTEX_OP_CMP_EQ, 0));
  return result >= 0;
}

}  // namespace

std::uint32_t os_check_read(const void* address, std::uint32_t n) { return EveryPage(address, n, Readable) ? 1 : 0; }

std::uint32_t os_check_write(const void* address, std::uint32_t n) { return EveryPage(address, n, Writable) ? 1 : 0; }
