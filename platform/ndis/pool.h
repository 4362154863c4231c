// The descriptor pools behind packets and buffers (private to the layer).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "ndis/packet.h"

namespace ndis {

// A fixed set of equal descriptors with free lists. The pool is deleted when its owner has freed
// it and the last descriptor has come back, so a late free never touches released memory.
//
// Threads that take and give descriptors at once share no lock on the way: the free descriptors
// are kept in shards, each with a lock of its own, and a thread takes from and gives back to its
// own shard (by the order threads first use a pool), taking from the others only when its own is
// empty, so that every free descriptor stays within reach of every thread; the count of
// descriptors out is kept by shard too and summed when read.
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

 private:
  static constexpr int kShards = 16;
  struct alignas(64) Shard {
    std::mutex lock;  // the shard's free list
    std::vector<UINT> free;
    std::atomic<long> out{0};  // taken here less given back here: only the sum means anything
  };
  long Out() const;
  // After the owner let go and a descriptor came back: true for the one caller that sees none out.
  bool LastOut();

  void* storage_ = nullptr;
  std::size_t descriptorSize_;
  UINT capacity_;
  std::unique_ptr<std::atomic<std::uint8_t>[]> out_;  // 1 while the descriptor is out
  std::atomic<bool> released_{false};
  std::atomic<bool> deleting_{false};
  Shard shards_[kShards];
};

}  // namespace ndis
