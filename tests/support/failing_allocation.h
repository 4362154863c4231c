// A test program's allocation functions, of which the nothrow forms (those the system's code uses)
// can be made to fail: after FailAllocation(n) the n-th of them returns null. The throwing forms
// (the test framework's, the standard library's) never fail. The program expands
// KVTEST_FAILING_ALLOCATION once, outside any namespace, with the functions that give and take
// the blocks.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace kvtest {

namespace failingallocation {
inline std::atomic<long> g_countdown{0};  // 0: none fails
inline std::atomic<bool> g_oneThread{false};
inline thread_local bool t_counts = false;

inline bool NextFails() noexcept {
  if (g_countdown.load() <= 0 || (g_oneThread.load() && !t_counts)) return false;
  return --g_countdown == 0;
}
}  // namespace failingallocation

// The n-th nothrow allocation from now fails: of any thread, or with `thisThreadOnly` of the
// calling thread alone.
inline void FailAllocation(long n, bool thisThreadOnly = false) {
  failingallocation::t_counts = true;
  failingallocation::g_oneThread.store(thisThreadOnly);
  failingallocation::g_countdown.store(n);
}

// Ends the countdown; true when it never reached 0, that is when no allocation failed.
inline bool EndAllocationFailure() {
  const bool exhausted = failingallocation::g_countdown.exchange(0) > 0;
  failingallocation::t_counts = false;
  failingallocation::g_oneThread.store(false);
  return exhausted;
}

inline void* MallocBlock(std::size_t size) noexcept { return std::malloc(size == 0 ? 1 : size); }
// Kept out of line: inlined into a replaced operator delete, GCC would pair its free() with the
// operator new it cannot see into and warn of a mismatch.
[[gnu::noinline]] inline void FreeBlock(void* pointer) noexcept { std::free(pointer); }

}  // namespace kvtest

#define KVTEST_FAILING_ALLOCATION(allocate, release)                                                      \
  void* operator new(std::size_t size) {                                                                  \
    if (void* block = allocate(size)) return block;                                                       \
    throw std::bad_alloc();                                                                               \
  }                                                                                                       \
  void* operator new[](std::size_t size) {                                                                \
    if (void* block = allocate(size)) return block;                                                       \
    throw std::bad_alloc();                                                                               \
  }                                                                                                       \
  void* operator new(std::size_t size, const std::nothrow_t&) noexcept {                                  \
    return kvtest::failingallocation::NextFails() ? nullptr : allocate(size);                             \
  }                                                                                                       \
  void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {                                \
    return kvtest::failingallocation::NextFails() ? nullptr : allocate(size);                             \
  }                                                                                                       \
  void operator delete(void* pointer) noexcept { release(pointer); }                                      \
  void operator delete[](void* pointer) noexcept { release(pointer); }                                    \
  void operator delete(void* pointer, std::size_t) noexcept { release(pointer); }                         \
  void operator delete[](void* pointer, std::size_t) noexcept { release(pointer); }                       \
  void operator delete(void* pointer, const std::nothrow_t&) noexcept { release(pointer); }               \
  void operator delete[](void* pointer, const std::nothrow_t&) noexcept { release(pointer); }             \
  static_assert(true, "")
