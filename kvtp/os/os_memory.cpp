// Memory with a running total, byte helpers and the pointer checks.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "coredll/coredll.h"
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

std::uint32_t os_bytes_equal(const void* data, std::uint8_t byte, std::uint32_t n) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::uint32_t i = 0; i < n; ++i)
    if (bytes[i] != byte) return 0;
  return 1;
}

// One probe for the whole process: the platform's pointer checks.
std::uint32_t os_check_read(const void* address, std::uint32_t n) { return IsBadReadPtr(address, n) ? 0 : 1; }

std::uint32_t os_check_write(const void* address, std::uint32_t n) {
  return IsBadWritePtr(const_cast<void*>(address), n) ? 0 : 1;
}
