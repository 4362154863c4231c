// What freed memory still holds: a test program replaces its allocation functions with these, and
// while a watch is on, every block given back is copied as it was at that moment. A program that
// needs nothing else of its allocation functions states KVTEST_WATCH_FREED_BLOCKS() once, at file
// scope, in one of its files.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace kvtest {

using FreedBlock = std::vector<unsigned char>;

inline bool g_watchingFrees = false;
inline std::vector<FreedBlock>* g_freedBlocks = nullptr;

inline void WatchFrees(std::vector<FreedBlock>* into) {
  g_freedBlocks = into;
  g_watchingFrees = into != nullptr;
}

// The block size is kept in front of each block so the watch knows how much to copy.
inline void* AllocateWatched(std::size_t size) {
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) return nullptr;
  *block = size;
  return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

inline void FreeWatched(void* pointer) {
  if (pointer == nullptr) return;
  char* block = static_cast<char*>(pointer) - sizeof(std::max_align_t);
  if (g_watchingFrees) {
    g_watchingFrees = false;  // the copy's own allocation is not watched
    const auto* bytes = static_cast<const unsigned char*>(pointer);
    g_freedBlocks->emplace_back(bytes, bytes + *reinterpret_cast<std::size_t*>(block));
    g_watchingFrees = true;
  }
  std::free(block);
}

// Whether some block freed while watching still holds the run of bytes.
inline bool FreedStillHolds(const std::vector<FreedBlock>& freed, const std::vector<unsigned char>& run) {
  for (const FreedBlock& block : freed)
    if (std::search(block.begin(), block.end(), run.begin(), run.end()) != block.end()) return true;
  return false;
}

}  // namespace kvtest

// The program's allocation functions, all of them through the watch.
#define KVTEST_WATCH_FREED_BLOCKS()                                                                          \
  void* operator new(std::size_t size) {                                                                     \
    if (void* block = kvtest::AllocateWatched(size)) return block;                                           \
    throw std::bad_alloc();                                                                                  \
  }                                                                                                          \
  void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return kvtest::AllocateWatched(size); } \
  void* operator new[](std::size_t size) {                                                                   \
    if (void* block = kvtest::AllocateWatched(size)) return block;                                           \
    throw std::bad_alloc();                                                                                  \
  }                                                                                                          \
  void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return kvtest::AllocateWatched(size); } \
  void operator delete(void* pointer) noexcept { kvtest::FreeWatched(pointer); }                             \
  void operator delete(void* pointer, std::size_t) noexcept { kvtest::FreeWatched(pointer); }                \
  void operator delete[](void* pointer) noexcept { kvtest::FreeWatched(pointer); }                           \
  void operator delete[](void* pointer, std::size_t) noexcept { kvtest::FreeWatched(pointer); }              \
  static_assert(true, "")
