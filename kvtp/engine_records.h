// Engine records that cross the control wire, in their native form (little-endian, the engine's
// own widths and padding): the SA index, the selector, the engine event and the audit record.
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

// Engine event types raised by the parts built so far.
inline constexpr std::uint32_t ENGINE_EVENT_AUDIT = 0;
inline constexpr std::uint32_t ENGINE_EVENT_ADDRESS_SET = 4;
inline constexpr std::uint32_t ENGINE_EVENT_ADDRESS_REMOVED = 5;
inline constexpr std::uint32_t ENGINE_EVENT_STATISTICS = 9;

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
static_assert(sizeof(AuditRecord) == 96 && offsetof(AuditRecord, text) == 32);
