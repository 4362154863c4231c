/*
 * Builds, equips, lists and frees the per-binding adapter objects of a filter driver. An adapter
 * is one tagged allocation that holds the object and, right behind it, its prefixed device name,
 * so both live and die together. A binding allocates the object first and its pools second, and
 * gives them back in the opposite order. The driver-wide list is linked through the adapters
 * themselves under adapter_lock and owns nothing: taking an adapter off the list does not free it.
 */
#include <new>
#include <string>

#include "kvfw/im_driver/im_driver.h"

namespace kvfw {
namespace {

constexpr UINT kPacketDescriptors = 24;
constexpr UINT kOverflowDescriptors = 24;
constexpr UINT kBufferDescriptors = 72;
constexpr UINT kDriverReserved = 16;

std::size_t Length(const char16_t* text) { return std::char_traits<char16_t>::length(text); }

}  // namespace

ImDriverState& ImDriver() {
  static ImDriverState state;
  return state;
}

std::u16string ImDriver_Text(const NDIS_STRING* text) {
  if (text == nullptr || text->Buffer == nullptr) return {};
  return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

bool ImDriver_ContainsString(const NDIS_STRING* text, const char16_t* part) {
  return ImDriver_Text(text).find(part) != std::u16string::npos;
}

// A text shorter than the part compares unequal, and an empty part matches every text, a null one
// included.
bool ImDriver_StartsWith(const NDIS_STRING* text, const char16_t* part) {
  return ImDriver_Text(text).compare(0, Length(part), part) == 0;
}

ImAdapter* ImDriver_AllocateAdapter(const NDIS_STRING* adapter_name) {
  const char16_t* prefix = ImDriver().names->prefix;
  // Room for the prefix, the whole MaximumLength of the name and a terminator: a prefix of 5
  // characters and a MaximumLength of 20 give 10 + 20 + 2 = 32 bytes.
  const std::size_t name_bytes = (adapter_name != nullptr ? adapter_name->MaximumLength : 0) +
                                 Length(prefix) * sizeof(WCHAR) + sizeof(WCHAR);
  const std::size_t size = sizeof(ImAdapter) + name_bytes;
  PVOID block = nullptr;
  if (NdisAllocateMemoryWithTag(&block, static_cast<UINT>(size), ImDriver().names->tag) != NDIS_STATUS_SUCCESS)
    return nullptr;
  // The name is copied below without a terminator, so the zero behind it comes from this clearing.
  // Constructing the object does not touch the bytes after it.
  NdisZeroMemory(block, size);
  auto* adapter = new (block) ImAdapter;
  adapter->block_size = size;
  auto* name = reinterpret_cast<WCHAR*>(static_cast<UCHAR*>(block) + sizeof(ImAdapter));
  const std::u16string full = std::u16string(prefix) + ImDriver_Text(adapter_name);
  full.copy(name, full.size());
  adapter->device_name.Buffer = name;
  adapter->device_name.Length = static_cast<USHORT>(full.size() * sizeof(WCHAR));
  adapter->device_name.MaximumLength = static_cast<USHORT>(name_bytes);
  NdisInitializeEvent(&adapter->event);
  NdisAllocateSpinLock(&adapter->line_lock);
  ImList_Init(&adapter->lines);
  return adapter;
}

void ImDriver_FreeAdapter(ImAdapter* adapter) {
  if (adapter == nullptr) return;
  NdisFreeEvent(&adapter->event);
  NdisFreeSpinLock(&adapter->line_lock);
  // The size lives inside the block, so it is read before the destructor ends the object.
  const std::size_t size = adapter->block_size;
  adapter->~ImAdapter();
  NdisFreeMemory(adapter, static_cast<UINT>(size), 0);
}

NDIS_STATUS ImDriver_AllocatePools(ImAdapter* adapter, bool indicate) {
  const UINT reserved = ImDriver().reserved_size + kDriverReserved;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Both lambdas share one status: after the first failure the remaining calls do nothing, and
  // their pools stay null for ImDriver_FreePools to skip.
  auto packets = [&](NDIS_HANDLE* pool) {
    if (status == NDIS_STATUS_SUCCESS)
      NdisAllocatePacketPoolEx(&status, pool, kPacketDescriptors, kOverflowDescriptors, reserved);
  };
  auto buffers = [&](NDIS_HANDLE* pool) {
    if (status == NDIS_STATUS_SUCCESS) NdisAllocateBufferPool(&status, pool, kBufferDescriptors);
  };
  packets(&adapter->send_pool);
  buffers(&adapter->send_buffer_pool);
  if (indicate) packets(&adapter->indicate_pool);
  packets(&adapter->engine_pool);
  buffers(&adapter->engine_buffer_pool);
  packets(&adapter->receive_pool);
  buffers(&adapter->receive_buffer_pool);
  if (status != NDIS_STATUS_SUCCESS) ImDriver_FreePools(adapter);
  return status;
}

void ImDriver_FreePools(ImAdapter* adapter) {
  for (NDIS_HANDLE* pool : {&adapter->send_pool, &adapter->indicate_pool, &adapter->engine_pool, &adapter->receive_pool})
    if (*pool != nullptr) NdisFreePacketPool(*pool), *pool = nullptr;
  for (NDIS_HANDLE* pool : {&adapter->send_buffer_pool, &adapter->engine_buffer_pool, &adapter->receive_buffer_pool})
    if (*pool != nullptr) NdisFreeBufferPool(*pool), *pool = nullptr;
}

void ImDriver_AddAdapter(ImAdapter* adapter) {
  ImDriverState& driver = ImDriver();
  NdisAcquireSpinLock(&driver.adapter_lock);
  adapter->next = driver.adapters;
  driver.adapters = adapter;
  NdisReleaseSpinLock(&driver.adapter_lock);
}

void ImDriver_RemoveAdapter(ImAdapter* adapter) {
  ImDriverState& driver = ImDriver();
  NdisAcquireSpinLock(&driver.adapter_lock);
  // The walk holds the address of the link rather than the adapter, so the head needs no case of
  // its own. An adapter that is not listed leaves the list as it was.
  for (ImAdapter** at = &driver.adapters; *at != nullptr; at = &(*at)->next) {
    if (*at == adapter) {
      *at = adapter->next;
      break;
    }
  }
  NdisReleaseSpinLock(&driver.adapter_lock);
}

}  // namespace kvfw
