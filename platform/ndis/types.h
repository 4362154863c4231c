// Basic types, status values, object identifiers, counted strings and memory of the NDIS layer:
// the part of the device's network driver interface that the packet engine and the filter drivers
// use, on Linux. Names follow their NDIS counterparts; only what the system calls is offered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "coredll/coredll.h"

using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using ULONG = std::uint32_t;  // 32 bits, as on the device
using BOOLEAN = std::uint8_t;
using PVOID = void*;
using PUCHAR = UCHAR*;
using PUINT = UINT*;
using PULONG = ULONG*;
using PBOOLEAN = BOOLEAN*;

// Results: zero or positive is success (NDIS_STATUS_PENDING: the call completes later), negative
// is failure.
using NDIS_STATUS = std::int32_t;
using PNDIS_STATUS = NDIS_STATUS*;
using NDIS_HANDLE = void*;
using PNDIS_HANDLE = NDIS_HANDLE*;
using NDIS_OID = ULONG;

constexpr NDIS_STATUS NdisStatus(std::uint32_t value) { return static_cast<NDIS_STATUS>(value); }

inline constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0;
inline constexpr NDIS_STATUS NDIS_STATUS_PENDING = NdisStatus(0x00000103u);
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_RECOGNIZED = NdisStatus(0x00010001u);
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_ACCEPTED = NdisStatus(0x00010003u);
inline constexpr NDIS_STATUS NDIS_STATUS_MEDIA_CONNECT = NdisStatus(0x4001000Bu);
inline constexpr NDIS_STATUS NDIS_STATUS_MEDIA_DISCONNECT = NdisStatus(0x4001000Cu);
inline constexpr NDIS_STATUS NDIS_STATUS_INTERFACE_UP = NdisStatus(0x4001000Fu);
inline constexpr NDIS_STATUS NDIS_STATUS_INTERFACE_DOWN = NdisStatus(0x40010010u);
inline constexpr NDIS_STATUS NDIS_STATUS_FAILURE = NdisStatus(0xC0000001u);
inline constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = NdisStatus(0xC000009Au);
inline constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = NdisStatus(0xC00000BBu);
inline constexpr NDIS_STATUS NDIS_STATUS_CLOSING = NdisStatus(0xC0010002u);
inline constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = NdisStatus(0xC0010004u);
inline constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = NdisStatus(0xC0010005u);
inline constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = NdisStatus(0xC0010006u);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = NdisStatus(0xC0010014u);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = NdisStatus(0xC0010015u);
inline constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = NdisStatus(0xC0010016u);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = NdisStatus(0xC0010017u);
inline constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = NdisStatus(0xC0010019u);
inline constexpr NDIS_STATUS NDIS_STATUS_FILE_NOT_FOUND = NdisStatus(0xC001001Bu);

// Media of the adapters the system binds.
enum NDIS_MEDIUM : std::uint32_t {
  NdisMedium802_3 = 0,
  NdisMedium802_5 = 1,
  NdisMediumFddi = 2,
  NdisMediumWan = 3,
};

// Object identifiers the system queries.
inline constexpr NDIS_OID OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106u;
inline constexpr NDIS_OID OID_GEN_VENDOR_DESCRIPTION = 0x0001010Du;
inline constexpr NDIS_OID OID_802_3_CURRENT_ADDRESS = 0x01010102u;
inline constexpr NDIS_OID OID_802_5_CURRENT_ADDRESS = 0x02010102u;
inline constexpr NDIS_OID OID_WAN_CURRENT_ADDRESS = 0x04010102u;

// A counted UTF-16 string; the lengths count bytes, and the text need not end in a NUL.
struct NDIS_STRING {
  USHORT Length;
  USHORT MaximumLength;
  WCHAR* Buffer;
};
using PNDIS_STRING = NDIS_STRING*;

// Points the string at a NUL-terminated text (null gives the empty string); the text is not copied.
void NdisInitUnicodeString(PNDIS_STRING destination, const WCHAR* source);
// Equal lengths and characters; with caseInsensitive, ASCII letters compare without case.
BOOLEAN NdisEqualString(const NDIS_STRING* a, const NDIS_STRING* b, BOOLEAN caseInsensitive);

// Memory. Blocks are aligned for any object. A block must be freed with NdisFreeMemory.
NDIS_STATUS NdisAllocateMemoryWithTag(PVOID* virtualAddress, UINT length, ULONG tag);
void NdisFreeMemory(PVOID virtualAddress, UINT length, UINT memoryFlags);

inline void NdisZeroMemory(PVOID destination, std::size_t length) { std::memset(destination, 0, length); }
inline void NdisMoveMemory(PVOID destination, const void* source, std::size_t length) {
  std::memmove(destination, source, length);
}

// A pool or record tag from its four characters, in memory order (NdisTag('K','V','o','s') is the
// bytes "KVos").
constexpr ULONG NdisTag(char a, char b, char c, char d) {
  return static_cast<ULONG>(static_cast<UCHAR>(a)) | (static_cast<ULONG>(static_cast<UCHAR>(b)) << 8) |
         (static_cast<ULONG>(static_cast<UCHAR>(c)) << 16) | (static_cast<ULONG>(static_cast<UCHAR>(d)) << 24);
}

namespace ndis {

// Bytes of NDIS memory currently allocated (leak checks in tests).
std::size_t MemoryInUse();
// Test seam: the next `count` allocations succeed and every later one fails with
// NDIS_STATUS_RESOURCES; a negative count ends the failures.
void FailMemoryAllocationsAfter(int count);

}  // namespace ndis
