/*
 * Hands out 32-bit handles for object pointers and turns them back into pointers, using slots in
 * fixed chunks that stay at their address once installed. When handle_assign has no free slot, the
 * caller makes a chunk with handle_chunk_make, installs it with handle_table_add_chunk and tries
 * again. handle_assign takes slots from the head of the free list and handle_release puts them
 * back at its tail. Because handle_resolve_shared may run beside these writers, the order of their
 * atomic stores matters.
 */
#include "kvtp/db/handle_table.h"

#include <atomic>

#include "kvtp/os/os_layer.h"

namespace {

template <typename T>
std::atomic_ref<T> Shared(T& word) {
  return std::atomic_ref<T>(word);
}

constexpr std::uint32_t kIndexMask = (1u << kHandleIndexBits) - 1;
// Handles keep 32 - 20 = 12 bits for the generation, so the limit is 4096 and the highest
// generation is 4095.
constexpr std::uint32_t kGenerationLimit = 1u << (32 - kHandleIndexBits);

// Index 2050 lies in chunk 2, slot 2; an index past the installed chunks gives null.
HandleSlot* Slot(const HandleTable* table, std::uint32_t index) {
  std::uint32_t chunk = index / kHandleChunkSlots;
  if (chunk >= table->chunk_count) return nullptr;
  return &table->chunks[chunk]->slots[index % kHandleChunkSlots];
}

}  // namespace

void handle_table_init(HandleTable* table) { os_memzero(table, sizeof *table); }

void handle_table_free(HandleTable* table) {
  for (std::uint32_t i = 0; i < table->chunk_count; ++i) os_free(table->chunks[i]);
  handle_table_init(table);
}

bool handle_table_has_room(const HandleTable* table) { return table->free_head != 0; }

bool handle_table_can_grow(const HandleTable* table) { return table->chunk_count < kHandleChunks; }

// Reads nothing of the table: it runs outside the owner's lock.
HandleChunk* handle_chunk_make() {
  auto* chunk = static_cast<HandleChunk*>(os_malloc(sizeof(HandleChunk)));
  if (chunk != nullptr) os_memzero(chunk, sizeof *chunk);
  return chunk;
}

void handle_table_add_chunk(HandleTable* table, HandleChunk* chunk) {
  if (chunk == nullptr) return;
  // The lock was free while the chunk was made, so another thread may have added one or released a
  // slot first.
  if (table->free_head != 0 || table->chunk_count == kHandleChunks) {
    os_free(chunk);
    return;
  }
  std::uint32_t base = table->chunk_count * kHandleChunkSlots;
  // The free list is empty here; the new slots make it, in index order.
  for (std::uint32_t i = 0; i < kHandleChunkSlots; ++i) {
    chunk->slots[i].generation = 1;
    // Links hold index + 1: with base 1024, slot 0 stores 1026, meaning index 1025.
    chunk->slots[i].next_free = i + 1 < kHandleChunkSlots ? base + i + 2 : 0;
  }
  Shared(table->chunks[table->chunk_count]).store(chunk, std::memory_order_relaxed);
  // The pointer is stored before the count, so a lock-free reader that sees the new count also
  // finds the chunk.
  Shared(table->chunk_count).store(table->chunk_count + 1, std::memory_order_release);
  table->free_head = base + 1;
  table->free_tail = base + kHandleChunkSlots;
}

std::uint32_t handle_assign(HandleTable* table, void* object) {
  if (table->free_head == 0 || object == nullptr) return 0;
  std::uint32_t index = table->free_head - 1;
  HandleSlot* slot = Slot(table, index);
  table->free_head = slot->next_free;
  if (table->free_head == 0) table->free_tail = 0;
  // The release store makes a reader that sees this object also see the slot's current generation,
  // so a stale handle cannot match it.
  Shared(slot->object).store(object, std::memory_order_release);
  slot->next_free = 0;
  ++table->in_use;
  // Generation 1 and index 5 give 0x00100005.
  return (slot->generation << kHandleIndexBits) | index;
}

void* handle_resolve(const HandleTable* table, std::uint32_t handle) {
  std::uint32_t generation = handle >> kHandleIndexBits;
  if (generation == 0) return nullptr;
  const HandleSlot* slot = Slot(table, handle & kIndexMask);
  if (slot == nullptr || slot->object == nullptr || slot->generation != generation) return nullptr;
  return slot->object;
}

void* handle_resolve_shared(const HandleTable* table, std::uint32_t handle) {
  std::uint32_t generation = handle >> kHandleIndexBits;
  if (generation == 0) return nullptr;
  auto* shared = const_cast<HandleTable*>(table);
  std::uint32_t index = handle & kIndexMask;
  std::uint32_t chunk = index / kHandleChunkSlots;
  if (chunk >= Shared(shared->chunk_count).load(std::memory_order_acquire)) return nullptr;
  HandleSlot* slot = &Shared(shared->chunks[chunk]).load(std::memory_order_relaxed)->slots[index % kHandleChunkSlots];
  void* object = Shared(slot->object).load(std::memory_order_acquire);
  if (object == nullptr || Shared(slot->generation).load(std::memory_order_relaxed) != generation) return nullptr;
  return object;
}

void handle_release(HandleTable* table, std::uint32_t handle) {
  if (handle_resolve(table, handle) == nullptr) return;
  std::uint32_t index = handle & kIndexMask;
  HandleSlot* slot = Slot(table, index);
  Shared(slot->object).store(nullptr, std::memory_order_relaxed);
  Shared(slot->generation)
      .store(slot->generation + 1 == kGenerationLimit ? 1 : slot->generation + 1, std::memory_order_release);
  slot->next_free = 0;
  if (table->free_tail != 0)
    Slot(table, table->free_tail - 1)->next_free = index + 1;
  else
    table->free_head = index + 1;
  table->free_tail = index + 1;
  --table->in_use;
}
