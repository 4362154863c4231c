// NDIS memory, with a running total of what is allocated, and counted strings.
#include <atomic>
#include <cstdlib>

#include "ndis/types.h"

namespace {

// Each block is preceded by a header that keeps its size, so the total stays right whatever
// length the caller passes back to NdisFreeMemory; 16 bytes keep the block aligned for any object.
struct alignas(16) BlockHeader {
  std::size_t length;
  ULONG tag;
};
static_assert(sizeof(BlockHeader) == 16);

std::atomic<std::size_t> g_inUse{0};
std::atomic<int> g_failAfter{-1};

// True when the armed fault injection makes this allocation fail.
bool InjectedFailure() {
  int after = g_failAfter.load(std::memory_order_relaxed);
  while (after > 0 && !g_failAfter.compare_exchange_weak(after, after - 1)) {
  }
  return after == 0;
}

WCHAR FoldAscii(WCHAR c) { return (c >= u'a' && c <= u'z') ? static_cast<WCHAR>(c - u'a' + u'A') : c; }

}  // namespace

NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtualAddress, UINT length, ULONG tag) {
  *virtualAddress = nullptr;
  if (InjectedFailure()) return NDIS_STATUS_RESOURCES;
  void* block = std::malloc(sizeof(BlockHeader) + length);
  if (block == nullptr) return NDIS_STATUS_RESOURCES;
  auto* header = static_cast<BlockHeader*>(block);
  header->length = length;
  header->tag = tag;
  g_inUse.fetch_add(length, std::memory_order_relaxed);
  *virtualAddress = header + 1;
  return NDIS_STATUS_SUCCESS;
}

void NdisFreeMemory(PVOID virtualAddress, UINT /*length*/, UINT /*memoryFlags*/) {
  if (virtualAddress == nullptr) return;
  auto* header = static_cast<BlockHeader*>(virtualAddress) - 1;
  g_inUse.fetch_sub(header->length, std::memory_order_relaxed);
  std::free(header);
}

void NdisInitUnicodeString(PNDIS_STRING destination, const WCHAR* source) {
  std::size_t characters = 0;
  if (source != nullptr)
    while (source[characters] != 0) ++characters;
  destination->Buffer = const_cast<WCHAR*>(source);
  destination->Length = static_cast<USHORT>(characters * sizeof(WCHAR));
  destination->MaximumLength = static_cast<USHORT>(source == nullptr ? 0 : destination->Length + sizeof(WCHAR));
}

BOOLEAN NdisEqualString(const NDIS_STRING* a, const NDIS_STRING* b, BOOLEAN caseInsensitive) {
  if (a->Length != b->Length) return FALSE;
  for (std::size_t i = 0; i < a->Length / sizeof(WCHAR); ++i) {
    WCHAR x = a->Buffer[i];
    WCHAR y = b->Buffer[i];
    if (caseInsensitive) {
      x = FoldAscii(x);
      y = FoldAscii(y);
    }
    if (x != y) return FALSE;
  }
  return TRUE;
}

namespace ndis {

std::size_t MemoryInUse() { return g_inUse.load(std::memory_order_relaxed); }

void FailMemoryAllocationsAfter(int count) { g_failAfter.store(count < 0 ? -1 : count, std::memory_order_relaxed); }

}  // namespace ndis
