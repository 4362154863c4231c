#include "ndis/pool.h"

#include <algorithm>
#include <cstdint>

namespace ndis {
namespace {

// The live pools by serial, so that a thread's cache left at the thread's end goes back only to a
// pool that is still there.
struct LivePools {
  std::mutex lock;
  std::vector<DescriptorPool*> pools;
};
LivePools& Live() {
  static LivePools* live = new LivePools;  // never destroyed: threads may end after static teardown
  return *live;
}

std::atomic<std::uint64_t> g_nextSerial{1};

int ThreadSlot() {
  static std::atomic<int> next{0};
  thread_local const int slot = next.fetch_add(1, std::memory_order_relaxed);
  return slot;
}

constexpr UINT kCacheMax = 32;
constexpr int kCachedPools = 4;

// A thread's free descriptors of the pools it uses most lately; a pool is known by its address
// and serial together, so that a slot of a pool since deleted is never taken for a new pool made
// at the same address.
struct ThreadCache {
  struct Slot {
    DescriptorPool* pool = nullptr;
    std::uint64_t serial = 0;
    UINT count = 0;
    UINT indices[kCacheMax * 2];
  };
  Slot slots[kCachedPools];
  unsigned next = 0;

  ~ThreadCache() {
    LivePools& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    for (Slot& slot : slots) {
      if (slot.count == 0) continue;
      auto it = std::find(live.pools.begin(), live.pools.end(), slot.pool);
      if (it != live.pools.end() && (*it)->Serial() == slot.serial) (*it)->TakeBack(slot.indices, slot.count);
      slot.count = 0;
    }
  }
  // The slot of the pool, or null when the thread keeps none.
  Slot* Find(DescriptorPool* pool) {
    const std::uint64_t serial = pool->Serial();
    for (Slot& slot : slots) {
      if (slot.pool == pool && slot.serial == serial) return &slot;
    }
    return nullptr;
  }
  // A slot in place of the one claimed longest ago, whose descriptors the caller gives back first
  // (`spill`), unless their pool is gone.
  Slot* Claim(Slot** spill) {
    Slot* slot = &slots[next++ % kCachedPools];
    *spill = slot->count != 0 ? slot : nullptr;
    return slot;
  }
};
thread_local ThreadCache t_cache;

}  // namespace

UINT DescriptorPool::CacheLimit(UINT capacity) { return std::min<UINT>(kCacheMax, capacity / 16); }

DescriptorPool::DescriptorPool(UINT capacity, std::size_t descriptorSize)
    : descriptorSize_(descriptorSize),
      capacity_(capacity),
      cacheLimit_(CacheLimit(capacity)),
      serial_(g_nextSerial.fetch_add(1, std::memory_order_relaxed)) {
  std::size_t bytes = static_cast<std::size_t>(capacity) * descriptorSize;
  if (NdisAllocateMemoryWithTag(&storage_, static_cast<UINT>(bytes == 0 ? 1 : bytes), NdisTag('N', 'd', 'p', 'l')) !=
      NDIS_STATUS_SUCCESS)
    return;
  NdisZeroMemory(storage_, bytes);
  free_.reserve(capacity);
  for (UINT i = capacity; i > 0; --i) free_.push_back(i - 1);  // the first descriptor goes out first
  out_.reset(new std::atomic<std::uint8_t>[capacity == 0 ? 1 : capacity]);
  for (UINT i = 0; i < capacity; ++i) out_[i].store(0, std::memory_order_relaxed);
  LivePools& live = Live();
  std::lock_guard<std::mutex> hold(live.lock);
  live.pools.push_back(this);
}

DescriptorPool::~DescriptorPool() {
  if (storage_ != nullptr) {
    LivePools& live = Live();
    std::lock_guard<std::mutex> hold(live.lock);
    live.pools.erase(std::find(live.pools.begin(), live.pools.end(), this));
  }
  NdisFreeMemory(storage_, 0, 0);
}

long DescriptorPool::Out() const {
  long out = 0;
  for (const CountSlot& slot : counts_) out += slot.out.load(std::memory_order_seq_cst);
  return out;
}

bool DescriptorPool::LastOut() {
  return Out() == 0 && !deleting_.exchange(true, std::memory_order_acq_rel);
}

void* DescriptorPool::Take() {
  if (released_.load(std::memory_order_acquire)) return nullptr;
  UINT index = 0;
  ThreadCache::Slot* slot = cacheLimit_ != 0 ? t_cache.Find(this) : nullptr;
  if (slot != nullptr && slot->count != 0) {
    index = slot->indices[--slot->count];
  } else {
    ThreadCache::Slot* spill = nullptr;
    if (cacheLimit_ != 0 && slot == nullptr) {
      slot = t_cache.Claim(&spill);
      if (spill != nullptr && spill->pool != this) {
        // The slot's descriptors go back to their own pool when it is still there.
        LivePools& live = Live();
        std::lock_guard<std::mutex> hold(live.lock);
        auto it = std::find(live.pools.begin(), live.pools.end(), spill->pool);
        if (it != live.pools.end() && (*it)->Serial() == spill->serial) (*it)->TakeBack(spill->indices, spill->count);
      }
      slot->pool = this;
      slot->serial = serial_;
      slot->count = 0;
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (free_.empty()) return nullptr;
    index = free_.back();
    free_.pop_back();
    // A batch more for the thread's next takes.
    for (UINT n = 0; slot != nullptr && n < cacheLimit_ && !free_.empty(); ++n) {
      slot->indices[slot->count++] = free_.back();
      free_.pop_back();
    }
  }
  out_[index].store(1, std::memory_order_relaxed);
  counts_[ThreadSlot() % kCountSlots].out.fetch_add(1, std::memory_order_seq_cst);
  return Descriptor(index);
}

DescriptorPool::GiveResult DescriptorPool::Give(void* descriptor) {
  auto address = reinterpret_cast<std::uintptr_t>(descriptor);
  auto start = reinterpret_cast<std::uintptr_t>(storage_);
  if (address < start || (address - start) % descriptorSize_ != 0 || (address - start) / descriptorSize_ >= capacity_)
    return GiveResult::NotOurs;
  auto index = static_cast<UINT>((address - start) / descriptorSize_);
  std::uint8_t expected = 1;
  if (!out_[index].compare_exchange_strong(expected, 0, std::memory_order_relaxed)) return GiveResult::NotOurs;
  ThreadCache::Slot* slot = cacheLimit_ != 0 && !released_.load(std::memory_order_acquire) ? t_cache.Find(this)
                                                                                             : nullptr;
  if (slot != nullptr && slot->count < 2 * cacheLimit_) {
    slot->indices[slot->count++] = index;
  } else {
    std::lock_guard<std::mutex> guard(lock_);
    free_.push_back(index);
    // A full cache spills half, so that it has room again and still some to take.
    for (UINT n = 0; slot != nullptr && n < cacheLimit_ && slot->count != 0; ++n)
      free_.push_back(slot->indices[--slot->count]);
  }
  counts_[ThreadSlot() % kCountSlots].out.fetch_sub(1, std::memory_order_seq_cst);
  // The owner's release and this return are ordered either way round: one of the two sees both.
  if (released_.load(std::memory_order_seq_cst) && LastOut()) return GiveResult::ReturnedLast;
  return GiveResult::Returned;
}

void DescriptorPool::TakeBack(const UINT* indices, UINT count) {
  std::lock_guard<std::mutex> guard(lock_);
  free_.insert(free_.end(), indices, indices + count);
}

bool DescriptorPool::Release() {
  released_.store(true, std::memory_order_seq_cst);
  return LastOut();
}

UINT DescriptorPool::InUse() { return static_cast<UINT>(Out()); }

}  // namespace ndis
