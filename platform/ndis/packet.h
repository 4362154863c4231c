// Packets, buffers and their pools. A packet describes a frame as a chain of buffers; each buffer
// describes memory that its owner allocated. Pools hold a fixed number of descriptors, so running
// out of them is a normal result (NDIS_STATUS_RESOURCES) that callers handle.
#pragma once

#include <cstddef>

#include "ndis/types.h"

struct NDIS_BUFFER {
  NDIS_BUFFER* Next;
  PVOID VirtualAddress;
  UINT ByteCount;
  NDIS_HANDLE Pool;
};
using PNDIS_BUFFER = NDIS_BUFFER*;

// Out-of-band data of a packet. The first 32 bytes (time stamps, header size and media-specific
// size) are what drivers copy between packets.
struct NDIS_PACKET_OOB_DATA {
  std::uint64_t TimeToSend;
  std::uint64_t TimeSent;
  std::uint64_t TimeReceived;
  UINT HeaderSize;
  UINT SizeMediaSpecificInfo;
  PVOID MediaSpecificInformation;
  NDIS_STATUS Status;
};
static_assert(offsetof(NDIS_PACKET_OOB_DATA, MediaSpecificInformation) == 32);

// Per-packet information slots.
enum NDIS_PER_PACKET_INFO : std::uint32_t {
  OriginalPacketInfo = 0,  // the packet this one was made from (intermediate drivers)
  MaxPerPacketInfo
};

inline constexpr UCHAR fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO = 0x40;
inline constexpr UCHAR fPACKET_ALLOCATED_BY_NDIS = 0x80;

struct NDIS_PACKET_PRIVATE {
  UINT PhysicalCount;  // cached counts, valid while ValidCounts is set
  UINT TotalLength;
  PNDIS_BUFFER Head;
  PNDIS_BUFFER Tail;
  NDIS_HANDLE Pool;
  UINT Count;
  ULONG Flags;  // the protocol's packet flags
  BOOLEAN ValidCounts;
  UCHAR NdisPacketFlags;
};

struct NDIS_PACKET {
  NDIS_PACKET_PRIVATE Private;
  UCHAR MiniportReserved[2 * sizeof(PVOID)];
  NDIS_PACKET_OOB_DATA OutOfBand;
  PVOID PerPacketInfo[MaxPerPacketInfo];
  UINT ProtocolReservedLength;  // as given when the pool was made
  PUCHAR ProtocolReserved;      // that many bytes, owned by the packet's allocator
};
using PNDIS_PACKET = NDIS_PACKET*;

// The page size by which NdisQueryPacket counts physical pages.
inline constexpr UINT kNdisPageSize = 4096;

// Buffer pools and buffers.
void NdisAllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors);
// A pool freed while buffers are still out lives on until the last of them is freed.
void NdisFreeBufferPool(NDIS_HANDLE poolHandle);
// Describes `length` bytes at virtualAddress; NDIS_STATUS_RESOURCES when the pool is exhausted.
void NdisAllocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE poolHandle, PVOID virtualAddress,
                        UINT length);
// Frees the descriptor (not the memory it describes).
void NdisFreeBuffer(PNDIS_BUFFER buffer);
void NdisQueryBuffer(PNDIS_BUFFER buffer, PVOID* virtualAddress, PUINT length);
void NdisGetNextBuffer(PNDIS_BUFFER buffer, PNDIS_BUFFER* next);
void NdisAdjustBufferLength(PNDIS_BUFFER buffer, UINT length);
inline UINT NdisBufferLength(PNDIS_BUFFER buffer) { return buffer->ByteCount; }
inline PVOID NdisBufferVirtualAddress(PNDIS_BUFFER buffer) { return buffer->VirtualAddress; }

// Packet pools and packets. A pool has numberOfDescriptors + numberOfOverflowDescriptors packets,
// each with protocolReservedLength bytes of protocol-reserved area.
void NdisAllocatePacketPool(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors,
                            UINT protocolReservedLength);
void NdisAllocatePacketPoolEx(PNDIS_STATUS status, PNDIS_HANDLE poolHandle, UINT numberOfDescriptors,
                              UINT numberOfOverflowDescriptors, UINT protocolReservedLength);
// A pool freed while packets are still out lives on until the last of them is freed.
void NdisFreePacketPool(NDIS_HANDLE poolHandle);
// Packets of the pool currently allocated.
UINT NdisPacketPoolUsage(NDIS_HANDLE poolHandle);
// A zeroed packet with no buffers; NDIS_STATUS_RESOURCES when the pool is exhausted.
void NdisAllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE poolHandle);
// Returns the packet to its pool; its buffers are not freed.
void NdisFreePacket(PNDIS_PACKET packet);
// Drops the packet's buffer chain (without freeing the buffers), as a freshly allocated packet.
void NdisReinitializePacket(PNDIS_PACKET packet);

// Chain a buffer (or a chain of buffers linked through Next) in front of or behind the packet's
// buffers; both make the cached counts stale.
void NdisChainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER buffer);
void NdisChainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER buffer);
// Take the first or last buffer off the chain (null when there is none).
void NdisUnchainBufferAtFront(PNDIS_PACKET packet, PNDIS_BUFFER* buffer);
void NdisUnchainBufferAtBack(PNDIS_PACKET packet, PNDIS_BUFFER* buffer);

// The packet's counts, taken from its cache while valid, else counted from its buffers and cached.
// Every output may be null.
void NdisQueryPacket(PNDIS_PACKET packet, PUINT physicalBufferCount, PUINT bufferCount, PNDIS_BUFFER* firstBuffer,
                     PUINT totalPacketLength);

// Copies up to bytesToCopy bytes from source (starting sourceOffset bytes into its data) to
// destination (starting destinationOffset bytes in), stopping where either chain ends.
void NdisCopyFromPacketToPacket(PNDIS_PACKET destination, UINT destinationOffset, UINT bytesToCopy,
                                PNDIS_PACKET source, UINT sourceOffset, PUINT bytesCopied);

inline void NdisSetPacketFlags(PNDIS_PACKET packet, ULONG flags) { packet->Private.Flags |= flags; }
inline void NdisClearPacketFlags(PNDIS_PACKET packet, ULONG flags) { packet->Private.Flags &= ~flags; }
inline ULONG NdisGetPacketFlags(PNDIS_PACKET packet) { return packet->Private.Flags; }

inline NDIS_PACKET_OOB_DATA* NDIS_OOB_DATA_FROM_PACKET(PNDIS_PACKET packet) { return &packet->OutOfBand; }
inline NDIS_STATUS NDIS_GET_PACKET_STATUS(PNDIS_PACKET packet) { return packet->OutOfBand.Status; }
inline void NDIS_SET_PACKET_STATUS(PNDIS_PACKET packet, NDIS_STATUS status) { packet->OutOfBand.Status = status; }
inline UINT NDIS_GET_PACKET_HEADER_SIZE(PNDIS_PACKET packet) { return packet->OutOfBand.HeaderSize; }
inline void NDIS_SET_PACKET_HEADER_SIZE(PNDIS_PACKET packet, UINT size) { packet->OutOfBand.HeaderSize = size; }
inline void NDIS_GET_PACKET_MEDIA_SPECIFIC_INFO(PNDIS_PACKET packet, PVOID* information, PUINT size) {
  *information = packet->OutOfBand.MediaSpecificInformation;
  *size = packet->OutOfBand.SizeMediaSpecificInfo;
}
inline void NDIS_SET_PACKET_MEDIA_SPECIFIC_INFO(PNDIS_PACKET packet, PVOID information, UINT size) {
  packet->OutOfBand.MediaSpecificInformation = information;
  packet->OutOfBand.SizeMediaSpecificInfo = size;
  if (information != nullptr || size != 0) packet->Private.NdisPacketFlags |= fPACKET_CONTAINS_MEDIA_SPECIFIC_INFO;
}
inline PVOID& NDIS_PER_PACKET_INFO_FROM_PACKET(PNDIS_PACKET packet, NDIS_PER_PACKET_INFO type) {
  return packet->PerPacketInfo[type];
}

namespace ndis {

// Buffers of the pool currently allocated.
UINT BufferPoolUsage(NDIS_HANDLE poolHandle);

}  // namespace ndis
