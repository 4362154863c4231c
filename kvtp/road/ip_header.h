// IPv4 header operations on a header copy (each keeps the header checksum right by the
// incremental update), and the address tests of the road.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t kIpHeaderMax = 60;
inline constexpr std::uint32_t kIpPayloadMax = 65515;

// Version 4, header length 5, TOS 0, total length = payload + 20, the identification, flags 0x40
// with DF else 0, offset 0, TTL 128, the protocol, the checksum. 0xE0000006 for a payload above
// 65515 bytes.
std::uint32_t IPHeader_build(std::uint8_t* header, const std::uint8_t* source, const std::uint8_t* destination,
                             std::uint16_t payload_length, std::uint16_t identification, std::uint8_t protocol,
                             bool dont_fragment);
std::uint8_t IPHeader_get_version(const std::uint8_t* header);
std::uint32_t IPHeader_get_length(const std::uint8_t* header);  // bytes
std::uint16_t IPHeader_get_total_length(const std::uint8_t* header);
void IPHeader_set_total_length(std::uint8_t* header, std::uint16_t total_length);
void IPHeader_add_total_length(std::uint8_t* header, std::int32_t delta);
void IPHeader_set_protocol(std::uint8_t* header, std::uint8_t protocol);
void IPHeader_decrement_ttl(std::uint8_t* header);
void IPHeader_set_fragment_word(std::uint8_t* header, std::uint16_t word);
void IPHeader_set_source(std::uint8_t* header, const std::uint8_t* address);
void IPHeader_set_destination(std::uint8_t* header, const std::uint8_t* address);
// Computes the checksum over the header length.
void IPHeader_set_checksum(std::uint8_t* header);
// 1 when the checksum field is 0 or right for the header, else 0.
std::uint32_t IPHeader_checksum_ok(const std::uint8_t* header);
// The header of the second and later fragments: the fixed 20 bytes and every option with the
// copied flag, padded to 32-bit words; returns its length.
std::uint32_t IPHeader_fragment_header(std::uint8_t* out, const std::uint8_t* header);

bool MAC_is_group(const std::uint8_t* mac);
bool MAC_is_for_adapter(const std::uint8_t* mac, const std::uint8_t* adapter_mac);
bool IPAddress_same_subnet(const std::uint8_t* address, const std::uint8_t* local, const std::uint8_t* mask);
bool IPAddress_is_broadcast(const std::uint8_t* address, const std::uint8_t* local, const std::uint8_t* mask);
bool IPAddress_is_multicast(const std::uint8_t* address);
bool IPAddress_is_local_or_broadcast(const std::uint8_t* address, const std::uint8_t* local, const std::uint8_t* mask);
