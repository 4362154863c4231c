// The engine counters and the statistics record of an engine context (1480 bytes, carried by the
// control wire, so its layout is fixed). "In" means adapter to stack, "out" stack to adapter.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kvtp/road/arp.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_frag.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/os/os_layer.h"

// Bytes 8 to 503 of the statistics record.
struct IPSecEngineCounters {
  std::uint64_t frames_received;                 // 8
  std::uint64_t frames_accepted;                 // 16
  std::uint64_t bytes_accepted;                  // 24
  std::uint64_t ipv4_in;                         // 32
  std::uint64_t other_in;                        // 40
  std::uint64_t inbound_sa_lookups_failed;       // 48
  std::uint64_t inbound_no_policy;               // 56
  std::uint64_t inbound_delivered;               // 64
  std::uint64_t bytes_delivered;                 // 72
  std::uint64_t payload_bytes_delivered;         // 80
  std::uint64_t inbound_bypass;                  // 88
  std::uint64_t inbound_bypass_bytes;            // 96
  std::uint64_t inbound_discarded;               // 104
  std::uint64_t inbound_protected;               // 112
  std::uint64_t inbound_sa_applications;         // 120
  std::uint64_t inbound_esp;                     // 128
  std::uint64_t inbound_ah;                      // 136
  std::uint64_t inbound_ipcomp;                  // 144
  std::uint64_t inbound_tunnel;                  // 152
  std::uint64_t inbound_transport;               // 160
  std::uint64_t inbound_protected_accepted;      // 168
  std::uint64_t ipcomp_in_before;                // 176
  std::uint64_t ipcomp_in_after;                 // 184
  std::uint64_t inbound_unprotected_dropped;     // 192
  std::uint64_t esp_padding_too_long;            // 200
  std::uint64_t esp_padding_invalid;             // 208
  std::uint64_t icmp_let_through;                // 216
  std::uint64_t icmp_consumed;                   // 224
  std::uint64_t bytes_from_stack;                // 232
  std::uint64_t frames_from_stack;               // 240
  std::uint64_t ipv4_from_stack;                 // 248
  std::uint64_t other_from_stack;                // 256
  std::uint64_t outbound_no_policy;              // 264
  std::uint64_t outbound_bypass;                 // 272
  std::uint64_t outbound_bypass_bytes;           // 280
  std::uint64_t outbound_sent;                   // 288
  std::uint64_t outbound_bytes_sent;             // 296
  std::uint64_t outbound_bypass_bytes_second;    // 304
  std::uint64_t outbound_discarded;              // 312
  std::uint64_t outbound_sa_missing;             // 320
  std::uint64_t outbound_protected;              // 328
  std::uint64_t outbound_sa_applications;        // 336
  std::uint64_t outbound_esp;                    // 344
  std::uint64_t outbound_ah;                     // 352
  std::uint64_t outbound_ipcomp;                 // 360
  std::uint64_t outbound_tunnel;                 // 368
  std::uint64_t outbound_transport;              // 376
  std::uint64_t outbound_bundles_completed;      // 384
  std::uint64_t ipcomp_out_too_short;            // 392
  std::uint64_t unused;                          // 400
  std::uint64_t ipcomp_out_before;               // 408
  std::uint64_t ipcomp_out_after;                // 416
  std::uint64_t ipcomp_out_not_smaller;          // 424
  std::uint64_t ipcomp_out_compressed;           // 432
  std::uint64_t outbound_empty_bundle;           // 440
  std::uint32_t hard_byte_events;                // 448
  std::uint32_t hard_packet_events;              // 452
  std::uint32_t hard_time_events;                // 456
  std::uint32_t soft_byte_events;                // 460
  std::uint32_t soft_packet_events;              // 464
  std::uint32_t soft_time_events;                // 468
  std::uint32_t replay_below_window;             // 472
  std::uint32_t replay_seen;                     // 476
  std::uint64_t udp_esp_sent;                    // 480
  std::uint64_t udp_esp_received;                // 488
  std::uint64_t udp_encapsulation_too_short;     // 496
};
static_assert(sizeof(IPSecEngineCounters) == 496);

// The counters are shared by the packet roads, the tick and the control server's threads: every
// change and read is atomic. An engine context keeps them in shards by thread (see
// engine_counters), so that roads on different cores count into lines of their own; a counter's
// value is the sum over the shards (engine_total).
template <typename T>
inline void engine_count(T& counter, T amount = 1) {
  std::atomic_ref<T>(counter).fetch_add(amount, std::memory_order_relaxed);
}
template <typename T>
inline T engine_read(T& counter) {
  return std::atomic_ref<T>(counter).load(std::memory_order_relaxed);
}

inline constexpr std::uint32_t kEngineCounterShards = 16;
// One thread's counters: wherever the context sits, a shard's counters never share a line with
// another's.
struct EngineCounterShard {
  IPSecEngineCounters counters;
  std::uint8_t line[64];
};
static_assert(sizeof(EngineCounterShard) == 560);
// The calling thread's shard, by the order threads first count. Asked at every count of a
// packet, so it is read inline.
inline std::uint32_t engine_counter_shard() { return os_thread_number() % kEngineCounterShards; }

struct IPSecEngineStatistics {
  std::uint64_t time;
  IPSecEngineCounters counters;
  ARPStatistics arp;
  IPFragStatistics stack_fragments;
  IPFragStatistics adapter_fragments;
  IPFixupStatistics fixup;
  AuditStatistics audit;
  SPDStatistics spd;
  SADStatistics sad;
  EventStatistics events;
  std::uint8_t driver[176];  // all zero
};
static_assert(sizeof(IPSecEngineStatistics) == 1480);
static_assert(offsetof(IPSecEngineStatistics, counters) == 8);
static_assert(offsetof(IPSecEngineStatistics, counters.inbound_protected_accepted) == 168);
static_assert(offsetof(IPSecEngineStatistics, counters.bytes_from_stack) == 232);
static_assert(offsetof(IPSecEngineStatistics, counters.outbound_bundles_completed) == 384);
static_assert(offsetof(IPSecEngineStatistics, counters.outbound_empty_bundle) == 440);
static_assert(offsetof(IPSecEngineStatistics, counters.hard_byte_events) == 448);
static_assert(offsetof(IPSecEngineStatistics, counters.replay_below_window) == 472);
static_assert(offsetof(IPSecEngineStatistics, counters.udp_esp_sent) == 480);
static_assert(offsetof(IPSecEngineStatistics, counters.udp_encapsulation_too_short) == 496);
static_assert(offsetof(IPSecEngineStatistics, arp) == 504);
static_assert(offsetof(IPSecEngineStatistics, stack_fragments) == 576);
static_assert(offsetof(IPSecEngineStatistics, adapter_fragments) == 672);
static_assert(offsetof(IPSecEngineStatistics, fixup) == 768);
static_assert(offsetof(IPSecEngineStatistics, audit) == 880);
static_assert(offsetof(IPSecEngineStatistics, spd) == 1032);
static_assert(offsetof(IPSecEngineStatistics, sad) == 1240);
static_assert(offsetof(IPSecEngineStatistics, events) == 1280);
static_assert(offsetof(IPSecEngineStatistics, driver) == 1304);
