// The pointer checks of the device (IsBadReadPtr, IsBadWritePtr) on Linux: the kernel touches the
// memory on our behalf and reports EFAULT where a direct access would fault, so no signal handler
// is needed and no byte changes.
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "coredll/coredll.h"

namespace {

std::uintptr_t PageSize() {
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Runs the probe on one address in each page that the range touches (protections are per page),
// the first being the range's start; false as soon as one page fails it.
template <class Probe>
bool EveryPage(const void* address, UINT_PTR n, Probe probe) {
  if (n == 0) return true;
  auto start = reinterpret_cast<std::uintptr_t>(address);
  if (start == 0 || start + n < start) return false;
  const std::uintptr_t last = start + n - 1;
  for (std::uintptr_t at = start;; at = (at & ~(PageSize() - 1)) + PageSize()) {
    if (!probe(at)) return false;
    if ((at & ~(PageSize() - 1)) == (last & ~(PageSize() - 1))) return true;
  }
}

// Where process_vm_readv is refused (some sandboxes filter it): a write of the byte into a pipe
// of our own, drained again.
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

// A read of our own memory through process_vm_readv.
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

BOOL IsBadReadPtr(const void* address, UINT_PTR size) { return EveryPage(address, size, Readable) ? FALSE : TRUE; }

BOOL IsBadWritePtr(void* address, UINT_PTR size) { return EveryPage(address, size, Writable) ? FALSE : TRUE; }
