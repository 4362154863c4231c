// The fix-up module of kind 4: the virtual adapter's DHCP server, the hand-over of its outbound
// packets to the bound physical adapter (the partner), and the redirect of inbound packets for the
// virtual adapter from the adapter they arrived on, through an NDIS work item.
#pragma once

#include <cstdint>

#include "kvtp/db/engine_records.h"

struct IPSecEngineContext;
struct IPFixupChain;
struct SuperPacket;
struct SPDEntry;
struct SABundleEntry;
struct SADEntry;

// Parameter types of the module.
inline constexpr std::uint32_t VIRTUAL_ADAPTER_CONFIGURATION = 1;  // get only in state 7; set in 2 and 3
inline constexpr std::uint32_t VIRTUAL_ADAPTER_PARTNER = 2;
inline constexpr std::uint32_t VIRTUAL_ADAPTER_STATE = 3;  // get only
inline constexpr std::uint32_t VIRTUAL_ADAPTER_DEFAULT_CONFIGURATION = 7;

inline constexpr std::uint32_t kDhcpMaxDns = 6;
inline constexpr std::uint32_t kDhcpMaxWins = 2;

// DHCP message types.
inline constexpr std::uint8_t DHCP_DISCOVER = 1;
inline constexpr std::uint8_t DHCP_OFFER = 2;
inline constexpr std::uint8_t DHCP_REQUEST = 3;
inline constexpr std::uint8_t DHCP_ACK = 5;
inline constexpr std::uint8_t DHCP_NAK = 6;
inline constexpr std::uint8_t DHCP_RELEASE = 7;

inline constexpr std::uint32_t kBootpHeader = 240;  // BOOTP header and the magic cookie
inline constexpr std::uint16_t kNoOption = 0xFFFF;

// A parsed DHCP message: the BOOTP header with its cookie, where each option code first occurs
// in the options bytes (kNoOption when absent), the message type (255 when option 53 is missing
// or not one byte), and the options bytes behind the cookie.
struct DHCPParseInfo {
  std::uint8_t header[kBootpHeader];
  std::uint16_t option_at[256];
  std::uint8_t message_type;
  std::uint32_t options_length;
  std::uint8_t options[1];  // options_length bytes
};

// The option's length and data, or false when the message does not carry it.
bool DHCP_option(const DHCPParseInfo* info, std::uint8_t code, const std::uint8_t** data, std::uint32_t* length);

// Parses a BOOTP message (header, cookie and options) of `length` bytes; the option walk never
// reads past them. Null for a message that is too short, has a wrong cookie or an option that
// runs past the end. Freed with DHCP_free.
DHCPParseInfo* DHCP_parse_bytes(const std::uint8_t* message, std::uint32_t length);
// The same for a UDP packet in the engine (the message behind its UDP header).
DHCPParseInfo* DHCP_parse(SuperPacket* packet);
void DHCP_free(DHCPParseInfo* info);

// 0, or 0xE0000005 for a configuration that must not be handed out.
std::uint32_t VirtualAdapter_validate_configuration(const VirtualAdapterConfiguration* configuration);
// The default configuration of a virtual adapter: 192.168.N.1/24 with N = 253 - the last byte of
// its hardware address.
void VirtualAdapter_default_configuration(const std::uint8_t* mac, VirtualAdapterConfiguration* configuration);
// The DHCP server address for a configuration.
void VirtualAdapter_server_address(const VirtualAdapterConfiguration* configuration, std::uint8_t* server);

// The module's operations.
std::uint32_t IPFixupVirtualAdapter_initialize(void** instance, IPSecEngineContext* context, std::uint32_t kind);
void IPFixupVirtualAdapter_free(void* instance);
std::uint32_t IPFixupVirtualAdapter_get(void* instance, std::uint32_t type, void* value, std::uint32_t* length,
                                        std::uint32_t capacity);
std::uint32_t IPFixupVirtualAdapter_set(void* instance, std::uint32_t type, const void* value, std::uint32_t length);
std::uint32_t IPFixupVirtualAdapter_inbound(void* instance, SuperPacket* packet, SPDEntry* entry, SABundleEntry* bundle,
                                            SADEntry* sa, std::uint32_t stage);
std::uint32_t IPFixupVirtualAdapter_outbound(void* instance, SuperPacket* packet, SPDEntry* entry,
                                             SABundleEntry* bundle, SADEntry* sa, std::uint32_t stage);

// Queues a packet of the target context for delivery to the stack through that context, by an
// NDIS work item; the packet is freed on every failure.
std::uint32_t IPFixupVirtualAdapter_process_inbound(IPFixupChain* chain, SuperPacket* packet);
