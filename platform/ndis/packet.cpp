// Packets, buffers and their pools.
#include "ndis/packet.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "ndis/pool.h"

namespace {

using ndis::DescriptorPool;

// A descriptor freed twice or into the wrong pool corrupts the driver's state; like the device's
// bug check, stop at once rather than run on.
[[noreturn]] void BadDescriptor(const char* call, const void* descriptor) {
  std::fprintf(stderr, "%s: %p is not an allocated descriptor of its pool\n", call, descriptor);
  std::abort();
}

// The handle is the pool's own address, so a handle of anything else cannot be told apart here.
DescriptorPool* PoolOf(NDIS_HANDLE handle) { return static_cast<DescriptorPool*>(handle); }

// Common path for freeing packets and buffers. A null pool, a foreign address or a second free
// aborts; the first case below needs no break because BadDescriptor does not return. The caller
// must not touch the descriptor afterwards, since its memory belongs to the pool, which may be
// deleted here.
void GiveBack(const char* call, NDIS_HANDLE handle, void* descriptor) {
  DescriptorPool* pool = PoolOf(handle);
  if (pool == nullptr) BadDescriptor(call, descriptor);
  switch (pool->Give(descriptor)) {
    case DescriptorPool::GiveResult::NotOurs:
      BadDescriptor(call, descriptor);
    case DescriptorPool::GiveResult::ReturnedLast:
      // Give has released the pool's lock by the time it returns, so the mutex is not destroyed
      // while held.
      delete pool;
      break;
    case DescriptorPool::GiveResult::Returned:
      break;
  }
}

// Null covers both a failed pool object and failed descriptor storage, so callers have one case to
// check.
DescriptorPool* MakePool(UINT capacity, std::size_t descriptorSize) {
  auto* pool = new (std::nothrow) DescriptorPool(capacity, descriptorSize);
  if (pool != nullptr && !pool->Valid()) {
    delete pool;
    pool = nullptr;
  }
  return pool;
}

void FreePool(NDIS_HANDLE handle) {
  DescriptorPool* pool = PoolOf(handle);
  // When Release returns false, descriptors are still out, and the GiveBack that returns the last
  // one deletes the pool instead.
  if (pool != nullptr && pool->Release()) delete pool;
}

// Packet descriptors carry their protocol-reserved area behind the packet, aligned for pointers.
constexpr std::size_t kPacketBytes = (sizeof(NDIS_PACKET) + alignof(std::max_align_t) - 1) /
                                     alignof(std::max_align_t) * alignof(std::max_align_t);

// Clears the packet and its reserved area as one block, then restores the fields that must not be
// zero. The cached counts start out valid because zero counts match an empty chain.
void ResetPacket(PNDIS_PACKET packet, NDIS_HANDLE pool, UINT reservedLength) {
  PUCHAR reserved = reinterpret_cast<PUCHAR>(packet) + kPacketBytes;
  NdisZeroMemory(packet, kPacketBytes + reservedLength);
  packet->Private.Pool = pool;
  packet->Private.ValidCounts = TRUE;
  packet->Private.NdisPacketFlags = fPACKET_ALLOCATED_BY_NDIS;
  packet->ProtocolReservedLength = reservedLength;
  packet->ProtocolReserved = reserved;
}

// The last buffer of a chain that starts at `buffer`.
PNDIS_BUFFER ChainTail(PNDIS_BUFFER buffer) {
  while (buffer->Next != nullptr) buffer = buffer->Next;
  return buffer;
}

// Counts the pages that the bytes touch, not just their size divided by the page size. With 200
// bytes starting 4000 into a page, (4000 + 200 + 4095) / 4096 gives 2; with 4096 bytes starting on
// a page boundary it gives 1.
UINT PagesSpanned(const NDIS_BUFFER* buffer) {
  if (buffer->ByteCount == 0) return 0;
  auto start = reinterpret_cast<std::uintptr_t>(buffer->VirtualAddress) % kNdisPageSize;
  return static_cast<UINT>((start + buffer->ByteCount + kNdisPageSize - 1) / kNdisPageSize);
}

}  // namespace

void NdisAllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors) {
  *poolHandle = MakePool(numberOfDescriptors, sizeof(NDIS_BUFFER));
  *status = *poolHandle != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

void NdisFreeBufferPool(NDIS_HANDLE poolHandle) { FreePool(poolHandle); }

void NdisAllocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE poolHandle, PVOID virtualAddress,
                        UINT length) {
  *buffer = nullptr;
  DescriptorPool* pool = PoolOf(poolHandle);
  // A null pool handle ends the same way as an exhausted pool, with NDIS_STATUS_RESOURCES.
  void* descriptor = pool != nullptr ? pool->Take() : nullptr;
  if (descriptor == nullptr) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  auto* made = static_cast<PNDIS_BUFFER>(descriptor);
  made->Next = nullptr;
  made->VirtualAddress = virtualAddress;
  made->ByteCount = length;
  // Freeing gets only the buffer, so the buffer has to remember its pool.
  made->Pool = poolHandle;
  *buffer = made;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreeBuffer(PNDIS_BUFFER buffer) {
  if (buffer == nullptr) return;
  NDIS_HANDLE pool = buffer->Pool;
  GiveBack("NdisFreeBuffer", pool, buffer);
}

void NdisQueryBuffer(PNDIS_BUFFER buffer, PVOID* virtualAddress, PUINT length) {
  if (virtualAddress != nullptr) *virtualAddress = buffer->VirtualAddress;
  if (length != nullptr) *length = buffer->ByteCount;
}

void NdisGetNextBuffer(PNDIS_BUFFER buffer, PNDIS_BUFFER* next) { *next = buffer->Next; }

void NdisAdjustBufferLength(PNDIS_BUFFER buffer, UINT length) { buffer->ByteCount = length; }

void NdisAllocatePacketPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors,
                            UINT protocolReservedLength) {
  NdisAllocatePacketPoolEx(status, poolHandle, numberOfDescriptors, 0, protocolReservedLength);
}

void NdisAllocatePacketPoolEx(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors,
                              UINT numberOfOverflowDescriptors, UINT protocolReservedLength) {
  // Rounds the reserved area up so that the next packet in the storage is aligned too: with an
  // alignment of 16, 20 bytes become 32. The packet still records the 20 that were asked for.
  std::size_t reserved = (protocolReservedLength + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                         alignof(std::max_align_t);
  DescriptorPool* pool = MakePool(numberOfDescriptors + numberOfOverflowDescriptors, kPacketBytes + reserved);
  *poolHandle = pool;
  if (pool == nullptr) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  // Every packet is set up now because NdisAllocatePacket reads the reserved length out of the
  // descriptor itself. That field must therefore survive each trip through the pool.
  for (UINT i = 0; i < pool->Capacity(); ++i)
    ResetPacket(static_cast<PNDIS_PACKET>(pool->Descriptor(i)), pool, protocolReservedLength);
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacketPool(NDIS_HANDLE poolHandle) { FreePool(poolHandle); }

// Needs a live pool handle; unlike the allocate and free calls, it has no check for null.
UINT NdisPacketPoolUsage(NDIS_HANDLE poolHandle) { return PoolOf(poolHandle)->InUse(); }

void NdisAllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle) {
  *packet = nullptr;
  DescriptorPool* pool = PoolOf(poolHandle);
  void* descriptor = pool != nullptr ? pool->Take() : nullptr;
  if (descriptor == nullptr) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  auto* made = static_cast<PNDIS_PACKET>(descriptor);
  // The length is passed by value, so it is read before ResetPacket zeroes the field and is then
  // written back.
  ResetPacket(made, poolHandle, made->ProtocolReservedLength);
  *packet = made;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisFreePacket(PNDIS_PACKET packet) {
  if (packet == nullptr) return;
  GiveBack("NdisFreePacket", packet->Private.Pool, packet);
}

// Only the chain is dropped: flags, out-of-band data and the reserved area keep their values. The
// next NdisQueryPacket recounts and finds zero.
void NdisReinitializePacket(PNDIS_PACKET packet) {
  packet->Private.Head = nullptr;
  packet->Private.Tail = nullptr;
  packet->Private.ValidCounts = FALSE;
}

void NdisChainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer) {
  // The added buffer must not be null. Its chain's end is found first, because the old head is
  // linked behind that end and not behind the first added buffer.
  PNDIS_BUFFER tail = ChainTail(buffer);
  tail->Next = packet->Private.Head;
  // The packet's tail changes only if the packet was empty; otherwise the old last buffer is still
  // last.
  if (packet->Private.Head == nullptr) packet->Private.Tail = tail;
  packet->Private.Head = buffer;
  packet->Private.ValidCounts = FALSE;
}

void NdisChainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer) {
  PNDIS_BUFFER tail = ChainTail(buffer);
  // Head decides whether the packet is empty; Tail may be followed only when Head is set.
  if (packet->Private.Head == nullptr)
    packet->Private.Head = buffer;
  else
    packet->Private.Tail->Next = buffer;
  packet->Private.Tail = tail;
  packet->Private.ValidCounts = FALSE;
}

void NdisUnchainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER* buffer) {
  PNDIS_BUFFER first = packet->Private.Head;
  *buffer = first;
  if (first == nullptr) return;
  packet->Private.Head = first->Next;
  // Head and Tail must become null together, or a later unchain at the back would return a buffer
  // that has already left.
  if (packet->Private.Head == nullptr) packet->Private.Tail = nullptr;
  // Cuts the link to the rest, so that chaining this buffer elsewhere does not drag the packet's
  // remaining buffers along.
  first->Next = nullptr;
  packet->Private.ValidCounts = FALSE;
}

void NdisUnchainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER* buffer) {
  PNDIS_BUFFER last = packet->Private.Tail;
  *buffer = last;
  if (last == nullptr) return;
  if (packet->Private.Head == last) {
    packet->Private.Head = nullptr;
    packet->Private.Tail = nullptr;
  } else {
    // Buffers link forward only, so the new tail is found by walking from the head; the cost grows
    // with the chain. For A, B, C the walk stops at B, which becomes the tail.
    PNDIS_BUFFER before = packet->Private.Head;
    while (before->Next != last) before = before->Next;
    before->Next = nullptr;
    packet->Private.Tail = before;
  }
  packet->Private.ValidCounts = FALSE;
}

void NdisQueryPacket(PNDIS_PACKET packet, PUINT physicalBufferCount, PUINT bufferCount, PNDIS_BUFFER* firstBuffer,
                     PUINT totalPacketLength) {
  NDIS_PACKET_PRIVATE& cached = packet->Private;
  if (!cached.ValidCounts) {
    UINT count = 0;
    UINT pages = 0;
    UINT total = 0;
    for (PNDIS_BUFFER buffer = cached.Head; buffer != nullptr; buffer = buffer->Next) {
      ++count;
      // Pages are summed per buffer, so two buffers within the same page count as two.
      pages += PagesSpanned(buffer);
      total += buffer->ByteCount;
    }
    cached.Count = count;
    cached.PhysicalCount = pages;
    cached.TotalLength = total;
    cached.ValidCounts = TRUE;
  }
  if (physicalBufferCount != nullptr) *physicalBufferCount = cached.PhysicalCount;
  if (bufferCount != nullptr) *bufferCount = cached.Count;
  if (firstBuffer != nullptr) *firstBuffer = cached.Head;
  if (totalPacketLength != nullptr) *totalPacketLength = cached.TotalLength;
}

void NdisCopyFromPacketToPacket(PNDIS_PACKET destination, UINT destinationOffset, UINT bytesToCopy,
                                PNDIS_PACKET source, UINT sourceOffset, PUINT bytesCopied) {
  // Position both sides at their offsets.
  PNDIS_BUFFER to = destination->Private.Head;
  // Whole buffers are skipped while the offset reaches past them: with buffers of 14 and 100
  // bytes, offset 20 ends up 6 bytes into the second. The test also passes over empty buffers, and
  // an offset beyond the data leaves null, so nothing is copied.
  while (to != nullptr && destinationOffset >= to->ByteCount) {
    destinationOffset -= to->ByteCount;
    to = to->Next;
  }
  PNDIS_BUFFER from = source->Private.Head;
  while (from != nullptr && sourceOffset >= from->ByteCount) {
    sourceOffset -= from->ByteCount;
    from = from->Next;
  }
  UINT copied = 0;
  while (copied < bytesToCopy && to != nullptr && from != nullptr) {
    // Each run is the smallest of what is still wanted, what is left in the destination buffer and
    // what is left in the source buffer. Copying 60 bytes from buffers of 14 and 100 into buffers
    // of 50 and 50 takes runs of 14, 36 and 10.
    UINT run = bytesToCopy - copied;
    if (run > to->ByteCount - destinationOffset) run = to->ByteCount - destinationOffset;
    if (run > from->ByteCount - sourceOffset) run = from->ByteCount - sourceOffset;
    NdisMoveMemory(static_cast<PUCHAR>(to->VirtualAddress) + destinationOffset,
                   static_cast<const UCHAR*>(from->VirtualAddress) + sourceOffset, run);
    copied += run;
    destinationOffset += run;
    sourceOffset += run;
    // Both sides are checked after each run, as one run can finish both buffers. An empty buffer
    // gives a run of 0 and is stepped over here, so the loop still advances.
    if (destinationOffset == to->ByteCount) {
      to = to->Next;
      destinationOffset = 0;
    }
    if (sourceOffset == from->ByteCount) {
      from = from->Next;
      sourceOffset = 0;
    }
  }
  *bytesCopied = copied;
}

namespace ndis {

UINT BufferPoolUsage(NDIS_HANDLE poolHandle) { return PoolOf(poolHandle)->InUse(); }

}  // namespace ndis
