/*
 * Hands out equal slots of one memory block, keeping the free indexes on a stack and a flag for
 * each slot that is out. One mutex guards both. Release marks that the owner has let go, after
 * which Take fails. Whichever of Release or Give then finds all slots free tells its caller to
 * delete the pool.
 */
#include "ndis/pool.h"

#include <cstdint>

namespace ndis {

DescriptorPool::DescriptorPool(UINT capacity, std::size_t descriptorSize)
    : descriptorSize_(descriptorSize), capacity_(capacity) {
  std::size_t bytes = static_cast<std::size_t>(capacity) * descriptorSize;
  if (NdisAllocateMemoryWithTag(&storage_, static_cast<UINT>(bytes == 0 ? 1 : bytes), NdisTag('N', 'd', 'p', 'l')) !=
      NDIS_STATUS_SUCCESS)
    return;
  NdisZeroMemory(storage_, bytes);
  free_.reserve(capacity);
  for (UINT i = capacity; i > 0; --i) free_.push_back(i - 1);  // the first descriptor goes out first
  out_.assign(capacity, false);
}

DescriptorPool::~DescriptorPool() { NdisFreeMemory(storage_, 0, 0); }

void* DescriptorPool::Take() {
  std::lock_guard<std::mutex> guard(lock_);
  if (released_ || free_.empty()) return nullptr;
  UINT index = free_.back();
  free_.pop_back();
  out_[index] = true;
  return Descriptor(index);
}

DescriptorPool::GiveResult DescriptorPool::Give(void* descriptor) {
  auto address = reinterpret_cast<std::uintptr_t>(descriptor);
  auto start = reinterpret_cast<std::uintptr_t>(storage_);
  std::lock_guard<std::mutex> guard(lock_);
  // The address must be the start of a slot: with 32-byte slots and a capacity of 4, offsets 0,
  // 32, 64 and 96 pass, while 40 and 128 do not.
  if (address < start || (address - start) % descriptorSize_ != 0 || (address - start) / descriptorSize_ >= capacity_)
    return GiveResult::NotOurs;
  auto index = static_cast<UINT>((address - start) / descriptorSize_);
  // Catches a second free, which would put the index on the stack twice.
  if (!out_[index]) return GiveResult::NotOurs;
  out_[index] = false;
  free_.push_back(index);
  return (released_ && free_.size() == capacity_) ? GiveResult::ReturnedLast : GiveResult::Returned;
}

bool DescriptorPool::Release() {
  std::lock_guard<std::mutex> guard(lock_);
  released_ = true;
  return free_.size() == capacity_;
}

UINT DescriptorPool::InUse() {
  std::lock_guard<std::mutex> guard(lock_);
  return capacity_ - static_cast<UINT>(free_.size());
}

}  // namespace ndis
