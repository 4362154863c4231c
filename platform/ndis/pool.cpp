#include "ndis/pool.h"

#include <cstdint>

namespace ndis {
namespace {

int ThreadShard(int shards) {
  static std::atomic<int> next{0};
  thread_local const int number = next.fetch_add(1, std::memory_order_relaxed);
  return number % shards;
}

}  // namespace

DescriptorPool::DescriptorPool(UINT capacity, std::size_t descriptorSize)
    : descriptorSize_(descriptorSize), capacity_(capacity) {
  std::size_t bytes = static_cast<std::size_t>(capacity) * descriptorSize;
  if (NdisAllocateMemoryWithTag(&storage_, static_cast<UINT>(bytes == 0 ? 1 : bytes), NdisTag('N', 'd', 'p', 'l')) !=
      NDIS_STATUS_SUCCESS)
    return;
  NdisZeroMemory(storage_, bytes);
  // All start in the first shard; they spread to the shards of the threads that give them back.
  std::vector<UINT>& first = shards_[0].free;
  first.reserve(capacity);
  for (UINT i = capacity; i > 0; --i) first.push_back(i - 1);  // the first descriptor goes out first
  out_.reset(new std::atomic<std::uint8_t>[capacity == 0 ? 1 : capacity]);
  for (UINT i = 0; i < capacity; ++i) out_[i].store(0, std::memory_order_relaxed);
}

DescriptorPool::~DescriptorPool() { NdisFreeMemory(storage_, 0, 0); }

long DescriptorPool::Out() const {
  long out = 0;
  for (const Shard& shard : shards_) out += shard.out.load(std::memory_order_seq_cst);
  return out;
}

bool DescriptorPool::LastOut() { return Out() == 0 && !deleting_.exchange(true, std::memory_order_acq_rel); }

void* DescriptorPool::Take() {
  if (released_.load(std::memory_order_acquire)) return nullptr;
  const int mine = ThreadShard(kShards);
  for (int k = 0; k < kShards; ++k) {
    Shard& shard = shards_[(mine + k) % kShards];
    UINT index = 0;
    {
      std::lock_guard<std::mutex> guard(shard.lock);
      if (shard.free.empty()) continue;
      index = shard.free.back();
      shard.free.pop_back();
    }
    out_[index].store(1, std::memory_order_relaxed);
    shards_[mine].out.fetch_add(1, std::memory_order_seq_cst);
    return Descriptor(index);
  }
  return nullptr;
}

DescriptorPool::GiveResult DescriptorPool::Give(void* descriptor) {
  auto address = reinterpret_cast<std::uintptr_t>(descriptor);
  auto start = reinterpret_cast<std::uintptr_t>(storage_);
  if (address < start || (address - start) % descriptorSize_ != 0 || (address - start) / descriptorSize_ >= capacity_)
    return GiveResult::NotOurs;
  auto index = static_cast<UINT>((address - start) / descriptorSize_);
  std::uint8_t expected = 1;
  if (!out_[index].compare_exchange_strong(expected, 0, std::memory_order_relaxed)) return GiveResult::NotOurs;
  Shard& shard = shards_[ThreadShard(kShards)];
  {
    std::lock_guard<std::mutex> guard(shard.lock);
    shard.free.push_back(index);
  }
  shard.out.fetch_sub(1, std::memory_order_seq_cst);
  // The owner's release and this return are ordered either way round: one of the two sees both.
  if (released_.load(std::memory_order_seq_cst) && LastOut()) return GiveResult::ReturnedLast;
  return GiveResult::Returned;
}

bool DescriptorPool::Release() {
  released_.store(true, std::memory_order_seq_cst);
  return LastOut();
}

UINT DescriptorPool::InUse() { return static_cast<UINT>(Out()); }

}  // namespace ndis
