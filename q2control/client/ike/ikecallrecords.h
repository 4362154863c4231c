// The packet engine's records as the IKE service's engine control calls send and receive them:
// the native form, little-endian, with the engine's widths and offsets. Every record's size and
// the offsets the service reads are pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace q2control {

// SA types of an SAIndex.
inline constexpr std::uint32_t kSATypeAH = 2;
inline constexpr std::uint32_t kSATypeESP = 3;
inline constexpr std::uint32_t kSATypeIPComp = 4;

// SPD directions; SPD_flush also takes kSPDBothDirections.
inline constexpr std::uint32_t kSPDInbound = 0;
inline constexpr std::uint32_t kSPDOutbound = 1;
inline constexpr std::uint32_t kSPDBothDirections = 2;

// SPD actions.
inline constexpr std::uint32_t kSPDActionProtect = 0;
inline constexpr std::uint32_t kSPDActionDiscard = 1;
inline constexpr std::uint32_t kSPDActionBypass = 2;

// Address kinds and presence bits of a selector.
inline constexpr std::uint32_t kSelectorSingle = 0;
inline constexpr std::uint32_t kSelectorRange = 1;
inline constexpr std::uint32_t kSelectorSubnet = 2;
inline constexpr std::uint32_t kSelectorHasDestination = 1;
inline constexpr std::uint32_t kSelectorHasSource = 2;
inline constexpr std::uint32_t kSelectorHasProtocol = 4;
inline constexpr std::uint32_t kSelectorHasSourcePort = 8;
inline constexpr std::uint32_t kSelectorHasDestinationPort = 16;

// The most SAs one bundle may name.
inline constexpr std::uint32_t kMaxBundleSAs = 100;

struct SAIndex {
  std::uint32_t spi;  // for IPComp the CPI
  std::uint8_t destination[4];
  std::uint32_t sa_type;
};
static_assert(sizeof(SAIndex) == 12);

struct SPDSelector {
  std::uint32_t dst_type;
  std::uint8_t dst_address[4];  // network order
  std::uint8_t dst_limit[4];    // range end or subnet mask
  std::uint32_t src_type;
  std::uint8_t src_address[4];
  std::uint8_t src_limit[4];
  std::uint32_t protocol;
  std::uint16_t src_port;  // network order
  std::uint16_t dst_port;
  std::uint32_t present;
};
static_assert(sizeof(SPDSelector) == 36 && offsetof(SPDSelector, src_type) == 12 &&
              offsetof(SPDSelector, protocol) == 24 && offsetof(SPDSelector, src_port) == 28 &&
              offsetof(SPDSelector, present) == 32);

// The copy of an SPD entry.
struct SPDEntryInfo {
  SPDSelector selector;
  std::uint32_t action;
  std::uint32_t handle;  // the entry's server handle
  std::uint32_t engine_data44;
  std::uint64_t engine_data48;
  std::uint32_t context;
  std::uint32_t engine_data60;
};
static_assert(sizeof(SPDEntryInfo) == 64 && offsetof(SPDEntryInfo, action) == 36 &&
              offsetof(SPDEntryInfo, handle) == 40 && offsetof(SPDEntryInfo, context) == 56);

// The copy of an SA bundle. On the wire bytes 56 to 63 are the engine's; in the client's copy they
// hold the pointer to the handle's own SAIndex copies (null for a bundle without SAs).
struct SABundleInfo {
  SPDSelector selector;
  std::uint32_t handle;  // the bundle's server handle
  std::uint32_t engine_data40;
  std::uint32_t engine_data44;
  std::uint32_t context;
  std::uint32_t sa_count;
  SAIndex* sa_list;
};
static_assert(sizeof(SABundleInfo) == 64 && offsetof(SABundleInfo, handle) == 36 &&
              offsetof(SABundleInfo, context) == 48 && offsetof(SABundleInfo, sa_count) == 52 &&
              offsetof(SABundleInfo, sa_list) == 56);

// The SA a description installs (216 bytes); the words the service does not set are copied as
// they are.
struct SADescription {
  SAIndex sa_index;
  std::uint32_t word12;
  std::uint32_t word16;
  std::uint32_t word20;
  std::uint32_t hard_flags;  // bit 2: hard_time is in force
  std::uint32_t word28;
  std::uint64_t hard_bytes;
  std::uint64_t hard_packets;
  std::uint64_t hard_time;  // ms
  std::uint32_t soft_flags;  // bit 2: soft_time is in force
  std::uint32_t word60;
  std::uint64_t soft_bytes;
  std::uint64_t soft_packets;
  std::uint64_t soft_time;
  std::uint32_t idle_time;  // seconds, 0 none
  std::uint32_t mode;       // 1 tunnel, 2 transport
  std::uint32_t word96;
  std::uint8_t bytes100[8];
  std::uint8_t anti_replay;  // byte 108; for IPComp the algorithm's first byte
  std::uint8_t bytes109[3];
  std::uint32_t replay_window;
  std::uint32_t authentication_algorithm;
  std::uint32_t authentication_key_length;
  std::uint8_t authentication_key[32];
  std::uint32_t encryption_algorithm;
  std::uint32_t encryption_key_length;
  std::uint8_t encryption_key[32];
  std::uint32_t words196[4];
  std::uint32_t esp_alignment;
};
inline constexpr std::uint32_t kSALimitTime = 4;
static_assert(sizeof(SADescription) == 216 && offsetof(SADescription, hard_flags) == 24 &&
              offsetof(SADescription, hard_time) == 48 && offsetof(SADescription, soft_flags) == 56 &&
              offsetof(SADescription, soft_time) == 80 && offsetof(SADescription, idle_time) == 88 &&
              offsetof(SADescription, mode) == 92 && offsetof(SADescription, anti_replay) == 108 &&
              offsetof(SADescription, replay_window) == 112 &&
              offsetof(SADescription, authentication_algorithm) == 116 &&
              offsetof(SADescription, authentication_key) == 124 &&
              offsetof(SADescription, encryption_algorithm) == 156 &&
              offsetof(SADescription, encryption_key) == 164 && offsetof(SADescription, esp_alignment) == 212);

// The copy of an SA: its description, then the engine's state.
struct SAEntryInfo {
  SADescription description;
  std::uint32_t word216;
  std::uint32_t word220;
  std::uint64_t creation_time;  // ms
  std::uint64_t counter232;
  std::uint64_t counter240;
  std::uint32_t word248;
  std::uint32_t word252;
  std::uint64_t counter256;
  std::uint8_t engine_data264[32];
  std::uint32_t context;
  std::uint32_t word300;
  std::uint64_t last_use;  // ms
  std::uint32_t event_flag;
  std::uint32_t idle_reported;
};
static_assert(sizeof(SAEntryInfo) == 320 && offsetof(SAEntryInfo, creation_time) == 224 &&
              offsetof(SAEntryInfo, counter256) == 256 && offsetof(SAEntryInfo, context) == 296 &&
              offsetof(SAEntryInfo, last_use) == 304 && offsetof(SAEntryInfo, event_flag) == 312 &&
              offsetof(SAEntryInfo, idle_reported) == 316);

// Engine event types that the IPsec glue tells apart.
inline constexpr std::uint32_t kEventSAHardLifetime = 2;
inline constexpr std::uint32_t kEventAddressSet = 4;
inline constexpr std::uint32_t kEventAddressRemoved = 5;
inline constexpr std::uint32_t kEventSAAcquire = 6;
inline constexpr std::uint32_t kEventSASoftLifetime = 10;
inline constexpr std::uint32_t kEventSAIdle = 13;

struct EngineEvent {
  std::uint32_t type;
  std::uint32_t reserved;
  std::uint64_t time;  // ms
  std::uint8_t data[32];  // by type; offsets below are of the whole event
};
static_assert(sizeof(EngineEvent) == 48 && offsetof(EngineEvent, time) == 8 && offsetof(EngineEvent, data) == 16);
// Where the payloads start: an address (types 4, 5), an SAIndex (types 1, 2, 10, 13), the SA's
// context (at 28), the SPD entry's server handle of an acquire (at 32).
inline constexpr std::uint32_t kEventPayloadAt = 16;

struct AuditRecord {
  std::uint64_t time;  // ms
  std::uint32_t id;    // audit type
  std::uint8_t src_ip[4];
  std::uint8_t dst_ip[4];
  std::uint32_t spi;
  std::uint32_t seq_num;
  std::uint32_t data;
  char msg[64];
};
static_assert(sizeof(AuditRecord) == 96 && offsetof(AuditRecord, id) == 8 && offsetof(AuditRecord, spi) == 20 &&
              offsetof(AuditRecord, msg) == 32);

// The engine version of call 67.
struct IPSecEngineVersion {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint16_t build;
  char date[32];
};
static_assert(sizeof(IPSecEngineVersion) == 36);

// ---- requests ----

struct SPDInsertInfo {
  std::uint32_t spd;
  std::uint32_t return_entry;
  std::uint32_t direction;
  SPDSelector selector;
  std::uint32_t action;
  std::uint32_t context;
  std::uint32_t insert_after;
};
static_assert(sizeof(SPDInsertInfo) == 60 && offsetof(SPDInsertInfo, selector) == 12 &&
              offsetof(SPDInsertInfo, action) == 48 && offsetof(SPDInsertInfo, insert_after) == 56);

// Followed on the wire by sa_count SAIndex records.
struct SABundleInsertInfo {
  std::uint32_t spd;
  std::uint32_t return_entry;
  std::uint32_t spd_entry;
  SPDSelector selector;
  std::uint32_t insert_after;
  std::uint32_t context;
  std::uint32_t sa_count;
};
static_assert(sizeof(SABundleInsertInfo) == 60 && offsetof(SABundleInsertInfo, selector) == 12 &&
              offsetof(SABundleInsertInfo, insert_after) == 48 && offsetof(SABundleInsertInfo, sa_count) == 56);

struct SADInsertInfo {
  std::uint32_t sad;
  std::uint32_t return_entry;
  SADescription description;
  std::uint32_t context;
  std::uint32_t reserved;
};
static_assert(sizeof(SADInsertInfo) == 232 && offsetof(SADInsertInfo, description) == 8 &&
              offsetof(SADInsertInfo, context) == 224);

}  // namespace q2control
