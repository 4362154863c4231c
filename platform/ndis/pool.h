// The descriptor pools behind packets and buffers (private to the layer).
#pragma once

#include <mutex>
#include <vector>

#include "ndis/packet.h"

namespace ndis {

// A fixed set of equal descriptors with a free list. The pool is deleted when its owner has
// freed it and the last descriptor has come back, so a late free never touches released memory.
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
  std::mutex lock_;
  void* storage_ = nullptr;
  std::size_t descriptorSize_;
  UINT capacity_;
  std::vector<UINT> free_;
  std::vector<bool> out_;
  bool released_ = false;
};

}  // namespace ndis
