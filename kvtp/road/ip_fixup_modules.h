// The engine's fix-up modules of kinds 6, 7 and 9: the TCP/UDP checksum fix-up after
// decapsulation, the UDP port mapper, and the UDP encapsulation of ESP for NAT traversal
// (RFC 3948). Each has the operations of a row of the fix-up chain's module table.
#pragma once

#include <cstdint>

struct IPSecEngineContext;
struct SuperPacket;
struct SPDEntry;
struct SABundleEntry;
struct SADEntry;

inline constexpr std::uint16_t kUdpEncapsulationPort = 4500;

// Parameter types of the UDP-encapsulation module (get: 0 the last destination, 4 bytes; 1 and
// 2 the ports, 2 bytes each in network order; set: 1 and 2 only) and of the port mapper (type 0:
// port A then port B, 2 bytes each in network order).
inline constexpr std::uint32_t UDP_ENCAPSULATION_LAST_DESTINATION = 0;
inline constexpr std::uint32_t UDP_ENCAPSULATION_PORT_1 = 1;  // the peer's port when the SA gives none
inline constexpr std::uint32_t UDP_ENCAPSULATION_PORT_2 = 2;  // the own port
inline constexpr std::uint32_t UDP_PORT_MAPPER_PORTS = 0;

// create: 0, 0xE0000005 for another kind, 0xE0000003 without memory.
std::uint32_t IPFixupTCPUDPChecksum_initialize(void** instance, IPSecEngineContext* context, std::uint32_t kind);
void IPFixupTCPUDPChecksum_free(void* instance);
std::uint32_t IPFixupTCPUDPChecksum_inbound(void* instance, SuperPacket* packet, SPDEntry* entry, SABundleEntry* bundle,
                                            SADEntry* sa, std::uint32_t stage);

std::uint32_t IPFixupUDPPortMapper_initialize(void** instance, IPSecEngineContext* context, std::uint32_t kind);
void IPFixupUDPPortMapper_free(void* instance);
std::uint32_t IPFixupUDPPortMapper_get(void* instance, std::uint32_t type, void* value, std::uint32_t* length,
                                       std::uint32_t capacity);
std::uint32_t IPFixupUDPPortMapper_set(void* instance, std::uint32_t type, const void* value, std::uint32_t length);
std::uint32_t IPFixupUDPPortMapper_inbound(void* instance, SuperPacket* packet, SPDEntry* entry, SABundleEntry* bundle,
                                           SADEntry* sa, std::uint32_t stage);
std::uint32_t IPFixupUDPPortMapper_outbound(void* instance, SuperPacket* packet, SPDEntry* entry,
                                            SABundleEntry* bundle, SADEntry* sa, std::uint32_t stage);

std::uint32_t IPFixupUDPEncapsulation_initialize(void** instance, IPSecEngineContext* context, std::uint32_t kind);
void IPFixupUDPEncapsulation_free(void* instance);
std::uint32_t IPFixupUDPEncapsulation_get(void* instance, std::uint32_t type, void* value, std::uint32_t* length,
                                          std::uint32_t capacity);
std::uint32_t IPFixupUDPEncapsulation_set(void* instance, std::uint32_t type, const void* value,
                                          std::uint32_t length);
std::uint32_t IPFixupUDPEncapsulation_inbound(void* instance, SuperPacket* packet, SPDEntry* entry,
                                              SABundleEntry* bundle, SADEntry* sa, std::uint32_t stage);
std::uint32_t IPFixupUDPEncapsulation_outbound(void* instance, SuperPacket* packet, SPDEntry* entry,
                                               SABundleEntry* bundle, SADEntry* sa, std::uint32_t stage);
