// Handles of the engine's database records (SA entries, policy entries, SA bundles): a table per
// kind maps each 32-bit handle to its record. A handle is a slot index and the slot's generation,
// so a handle kept after its record went never finds the slot's next record, and no handle shows
// an address. The table has no lock of its own: its owner's lock guards it.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kHandleIndexBits = 20;
inline constexpr std::uint32_t kHandleChunkSlots = 1024;
inline constexpr std::uint32_t kHandleChunks = (1u << kHandleIndexBits) / kHandleChunkSlots;

struct HandleSlot {
  void* object;              // null when free
  std::uint32_t generation;  // 1 to 4095, moved on when the slot is freed
  std::uint32_t next_free;
};

struct HandleChunk {
  HandleSlot slots[kHandleChunkSlots];
};

struct HandleTable {
  HandleChunk* chunks[kHandleChunks];
  std::uint32_t chunk_count;
  // Free slots in the order they were freed (index + 1; 0 ends), so a freed slot waits behind
  // every other free one before it is reused.
  std::uint32_t free_head;
  std::uint32_t free_tail;
  std::uint32_t in_use;
};

void handle_table_init(HandleTable* table);
// Frees the chunks; the records are the owner's.
void handle_table_free(HandleTable* table);
// Whether a slot is free for handle_assign.
bool handle_table_has_room(const HandleTable* table);
// Whether the table may take one more chunk (under the owner's lock).
bool handle_table_can_grow(const HandleTable* table);
// A zeroed chunk, made outside the owner's lock (null without memory), and its installation under
// the lock; a chunk that is not needed any more is freed.
HandleChunk* handle_chunk_make();
void handle_table_add_chunk(HandleTable* table, HandleChunk* chunk);
// The handle of a new record; 0 when no slot is free.
std::uint32_t handle_assign(HandleTable* table, void* object);
// The record of a handle; null for 0, a slot out of range, a free slot or a stale generation.
void* handle_resolve(const HandleTable* table, std::uint32_t handle);
// handle_resolve without the owner's lock: chunks are never freed while the table lives, and the
// slot's words are written atomically. Meant for a holder checking that a record it holds is the
// table's (a slot changes only when its record goes).
void* handle_resolve_shared(const HandleTable* table, std::uint32_t handle);
// Frees the record's slot; its handle is then stale.
void handle_release(HandleTable* table, std::uint32_t handle);
