// The descriptor pools behind packets and buffers (private to the layer).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ndis/packet.h"

namespace ndis {

// A fixed set of equal descriptors with a free list. The pool is deleted when its owner has
// freed it and the last descriptor has come back, so a late free never touches released memory.
//
// Threads that take and give descriptors at once share nothing on the way: each thread keeps a
// few free descriptors of the pool in a cache of its own and fills it from, or spills it to, the
// pool's list (under the pool's lock) a batch at a time; the count of descriptors out is spread
// over slots by thread, summed when read. A thread's cache goes back to the pool when the thread
// ends. Small pools keep no caches, so that one thread never holds back what another needs.
class DescriptorPool {
 public:
  enum class GiveResult { NotOurs, Returned, ReturnedLast };

  DescriptorPool(UINT capacity, std::size_t descriptorSize);
  DescriptorPool(const DescriptorPool&) = delete;
  DescriptorPool& operator=(const DescriptorPool&) = delete;
  ~DescriptorPool();

  bool Valid() const { return storage_ != nullptr; }
  std::size_t DescriptorSize() const { return descriptorSize_; }
  UINT Capacity() const { return capacity_; }
  void* Descriptor(UINT index) { return static_cast<UCHAR*>(storage_) + index * descriptorSize_; }
  // A descriptor, or null when all are out.
  void* Take();
  // Gives a descriptor back. ReturnedLast: the owner has freed the pool and this was the last one
  // out, so the caller deletes the pool.
  GiveResult Give(void* descriptor);
  // The owner lets go; true when no descriptor is out, so the caller deletes the pool now.
  bool Release();
  UINT InUse();

  // The most free descriptors a thread's cache keeps of a pool of `capacity` (0: no cache).
  static UINT CacheLimit(UINT capacity);
  // Called with a thread's cached descriptors when the thread ends (only while the pool lives).
  void TakeBack(const UINT* indices, UINT count);
  std::uint64_t Serial() const { return serial_; }

 private:
  static constexpr int kCountSlots = 16;
  struct alignas(64) CountSlot {
    std::atomic<long> out{0};
  };
  long Out() const;
  // After the owner let go and a descriptor came back: true for the one caller that sees none out.
  bool LastOut();

  std::mutex lock_;  // the free list
  void* storage_ = nullptr;
  std::size_t descriptorSize_;
  UINT capacity_;
  UINT cacheLimit_;
  std::uint64_t serial_;
  std::vector<UINT> free_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> out_;  // 1 while the descriptor is out
  std::atomic<bool> released_{false};
  std::atomic<bool> deleting_{false};
  CountSlot counts_[kCountSlots];
};

}  // namespace ndis
