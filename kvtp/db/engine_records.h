// Engine records that cross the control wire, in their native form (little-endian, the engine's
// own widths and padding): the SA index, the SA description, the selector, the engine event, the
// audit record and the virtual-adapter configuration. The SA entry, policy entry and SA bundle
// are laid out in sad.h and spd.h; their first bytes are their wire images.
#pragma once

#include <cstddef>
#include <cstdint>

// SA types: the IPsec DOI protocol identifiers.
inline constexpr std::uint32_t SA_TYPE_ISAKMP = 1;
inline constexpr std::uint32_t SA_TYPE_AH = 2;
inline constexpr std::uint32_t SA_TYPE_ESP = 3;
inline constexpr std::uint32_t SA_TYPE_IPCOMP = 4;

// The key of an SA in the SAD and the reference to an SA inside a bundle.
struct sa_index {
  std::uint32_t spi;  // for IPComp the CPI
  std::uint8_t destination[4];
  std::uint32_t sa_type;
};
static_assert(sizeof(sa_index) == 12);

// Address kinds of a selector side.
inline constexpr std::uint32_t SELECTOR_SINGLE = 0;
inline constexpr std::uint32_t SELECTOR_RANGE = 1;
inline constexpr std::uint32_t SELECTOR_SUBNET = 2;

// Presence bits of a selector; a field whose bit is clear matches anything.
inline constexpr std::uint32_t SELECTOR_HAS_DESTINATION = 0x01;
inline constexpr std::uint32_t SELECTOR_HAS_SOURCE = 0x02;
inline constexpr std::uint32_t SELECTOR_HAS_PROTOCOL = 0x04;
inline constexpr std::uint32_t SELECTOR_HAS_SOURCE_PORT = 0x08;
inline constexpr std::uint32_t SELECTOR_HAS_DESTINATION_PORT = 0x10;
inline constexpr std::uint32_t SELECTOR_ICMP = 0x80;

// The packets a policy entry or an SA bundle applies to.
struct Selector {
  std::uint32_t destination_kind;
  std::uint8_t destination[4];
  std::uint8_t destination_second[4];  // end of a range, or the subnet mask
  std::uint32_t source_kind;
  std::uint8_t source[4];
  std::uint8_t source_second[4];
  std::uint32_t protocol;
  std::uint16_t source_port;  // network byte order
  std::uint16_t destination_port;
  std::uint32_t presence;
};
static_assert(sizeof(Selector) == 36);
static_assert(offsetof(Selector, source_kind) == 12 && offsetof(Selector, protocol) == 24 &&
              offsetof(Selector, source_port) == 28 && offsetof(Selector, presence) == 32);

// Engine event types and the data each carries (offsets within the event).
inline constexpr std::uint32_t ENGINE_EVENT_AUDIT = 0;            // 16: audit type
inline constexpr std::uint32_t ENGINE_EVENT_SA_FIRST_USE = 1;     // 16: sa_index, 28: owner cookie
inline constexpr std::uint32_t ENGINE_EVENT_SA_HARD_LIMIT = 2;    // 16: sa_index, 28: owner cookie
inline constexpr std::uint32_t ENGINE_EVENT_SA_REMOVED = 3;       // 16: sa_index
inline constexpr std::uint32_t ENGINE_EVENT_ADDRESS_SET = 4;      // 16: address, 20: mask
inline constexpr std::uint32_t ENGINE_EVENT_ADDRESS_REMOVED = 5;  // 16, 20: zero
inline constexpr std::uint32_t ENGINE_EVENT_SA_ACQUIRE = 6;       // 16: destination, 20: source, 24: protocol,
                                                                  // 28, 30: ports, 32: policy entry handle
inline constexpr std::uint32_t ENGINE_EVENT_STATISTICS = 9;       // 16: outbound increase, 20: inbound increase
inline constexpr std::uint32_t ENGINE_EVENT_SA_SOFT_LIMIT = 10;   // 16: sa_index, 28: owner cookie
inline constexpr std::uint32_t ENGINE_EVENT_POLICY_MATCH = 11;    // 16 to 31 as type 6, 32: direction,
                                                                  // 36: entry handle, 40: 0, 44: packet source
inline constexpr std::uint32_t ENGINE_EVENT_BUNDLE_MATCH = 12;    // as 11, with 40: bundle handle
inline constexpr std::uint32_t ENGINE_EVENT_SA_IDLE = 13;         // 16: sa_index, 28: owner cookie

struct EngineEvent {
  std::uint32_t type;
  std::uint32_t padding;
  std::uint64_t time;  // ms; stamped when added with 0
  std::uint8_t data[32];
};
static_assert(sizeof(EngineEvent) == 48 && offsetof(EngineEvent, time) == 8 && offsetof(EngineEvent, data) == 16);

struct AuditRecord {
  std::uint64_t time;
  std::uint32_t type;
  std::uint8_t source[4];
  std::uint8_t destination[4];
  std::uint32_t spi;
  std::uint32_t sequence;
  std::uint32_t value;
  char text[64];
};
static_assert(sizeof(AuditRecord) == 96 && offsetof(AuditRecord, type) == 8 && offsetof(AuditRecord, source) == 12 &&
              offsetof(AuditRecord, destination) == 16 && offsetof(AuditRecord, spi) == 20 &&
              offsetof(AuditRecord, sequence) == 24 && offsetof(AuditRecord, value) == 28 &&
              offsetof(AuditRecord, text) == 32);

// Limit bits of the hard-limit and soft-limit flags of an SA description.
inline constexpr std::uint32_t SA_LIMIT_BYTES = 0x1;
inline constexpr std::uint32_t SA_LIMIT_PACKETS = 0x2;
inline constexpr std::uint32_t SA_LIMIT_TIME = 0x4;

// SA flags.
inline constexpr std::uint32_t SA_FLAG_RECOMPUTE_CHECKSUMS = 0x1;
inline constexpr std::uint32_t SA_FLAG_UDP_ENCAPSULATION = 0x2;

// SA modes.
inline constexpr std::uint32_t SA_MODE_TUNNEL = 1;
inline constexpr std::uint32_t SA_MODE_TRANSPORT = 2;

// Authentication algorithm meaning none, and the NULL cipher.
inline constexpr std::uint32_t SA_AUTHENTICATION_NONE = 1000;
inline constexpr std::uint32_t SA_CIPHER_NULL = 11;

// The AH and ESP part of an SA description (from offset 108); the cipher fields are ESP only.
struct SAProtectionInfo {
  std::uint32_t anti_replay;  // 0 off, else on
  std::uint32_t replay_window;
  std::uint32_t authentication_algorithm;
  std::uint32_t authentication_key_length;
  std::uint8_t authentication_key[32];
  std::uint32_t cipher;
  std::uint32_t cipher_key_length;
  std::uint8_t cipher_key[32];
  std::uint32_t iv_mode;  // 0 random, the only mode
  std::uint32_t iv_length;
  std::uint32_t padding_kind;  // 0 random, 1 zero, 2 counting bytes
  std::uint32_t extra_padding;
  std::uint32_t alignment;
};
static_assert(sizeof(SAProtectionInfo) == 108);

// The IPComp part of an SA description (from offset 108).
struct SACompressionInfo {
  std::uint32_t algorithm;  // 2 DEFLATE, 3 LZS
  std::uint8_t parameter[2];
  std::uint8_t reserved[102];
};
static_assert(sizeof(SACompressionInfo) == 108);

// The input of SAD_insert_sa and the first 216 bytes of every SA entry.
struct SADescription {
  sa_index index;
  std::uint32_t flags;
  std::uint32_t word16;  // kept and returned unchanged
  std::uint32_t reserved20;
  std::uint32_t hard_flags;
  std::uint32_t reserved28;
  std::uint64_t hard_bytes;
  std::uint64_t hard_packets;
  std::uint64_t hard_time;  // ms after creation
  std::uint32_t soft_flags;
  std::uint32_t reserved60;
  std::uint64_t soft_bytes;
  std::uint64_t soft_packets;
  std::uint64_t soft_time;
  std::uint32_t idle_time;  // seconds; 0 none
  std::uint32_t mode;
  std::uint32_t dont_fragment_mode;
  std::uint32_t peer_port_given;
  std::uint16_t peer_port;  // network byte order
  std::uint8_t reserved106[2];
  union {
    SAProtectionInfo ipsec;              // types 2 and 3
    SACompressionInfo compression_info;  // type 4
  };
};
static_assert(sizeof(SADescription) == 216 && alignof(SADescription) == 8);
static_assert(offsetof(SADescription, flags) == 12 && offsetof(SADescription, word16) == 16 &&
              offsetof(SADescription, hard_flags) == 24 && offsetof(SADescription, hard_bytes) == 32 &&
              offsetof(SADescription, hard_packets) == 40 && offsetof(SADescription, hard_time) == 48 &&
              offsetof(SADescription, soft_flags) == 56 && offsetof(SADescription, soft_bytes) == 64 &&
              offsetof(SADescription, soft_packets) == 72 && offsetof(SADescription, soft_time) == 80 &&
              offsetof(SADescription, idle_time) == 88 && offsetof(SADescription, mode) == 92 &&
              offsetof(SADescription, dont_fragment_mode) == 96 && offsetof(SADescription, peer_port_given) == 100 &&
              offsetof(SADescription, peer_port) == 104 && offsetof(SADescription, ipsec) == 108 &&
              offsetof(SADescription, compression_info) == 108);
static_assert(offsetof(SAProtectionInfo, replay_window) == 4 && offsetof(SAProtectionInfo, authentication_key) == 16 &&
              offsetof(SAProtectionInfo, cipher) == 48 && offsetof(SAProtectionInfo, cipher_key) == 56 &&
              offsetof(SAProtectionInfo, iv_mode) == 88 && offsetof(SAProtectionInfo, alignment) == 104);

// Native wire sizes of the database records whose layout is fixed in their own headers.
inline constexpr std::uint32_t kSAEntryWireSize = 320;  // SADEntry, sad.h
inline constexpr std::uint32_t kSPDEntryWireSize = 64;  // SPDEntry, spd.h
inline constexpr std::uint32_t kSABundleWireSize = 64;  // SABundleEntry, spd.h; its references follow

// What the virtual adapter's DHCP server hands to the stack.
struct VirtualAdapterConfiguration {
  std::uint8_t address[4];
  std::uint8_t mask[4];
  std::uint8_t gateway[4];
  std::uint32_t dns_count;  // 0 to 6
  std::uint8_t dns[6][4];
  char domain_name[64];
  std::uint32_t wins_count;  // 0 to 2
  std::uint8_t wins[2][4];
  char netbios_scope[64];
};
static_assert(sizeof(VirtualAdapterConfiguration) == 180 && offsetof(VirtualAdapterConfiguration, dns_count) == 12 &&
              offsetof(VirtualAdapterConfiguration, dns) == 16 &&
              offsetof(VirtualAdapterConfiguration, domain_name) == 40 &&
              offsetof(VirtualAdapterConfiguration, wins_count) == 104 &&
              offsetof(VirtualAdapterConfiguration, wins) == 108 &&
              offsetof(VirtualAdapterConfiguration, netbios_scope) == 116);
