// Engine contexts: the complete IPsec engine of one adapter (tag "IENG"), kept on the module's
// active list while its adapter exists and on the spare list, with its SAs and policies, until an
// adapter of the same name returns. Also the configuration, the per-context tick, the statistics
// record and the engine operations of the control server.
#pragma once

#include <cstdint>

#include "kvtp/adapter_info.h"
#include "kvtp/engine_statistics.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "ndis/packet.h"

struct InterfaceAdapterContext;
struct CryptoLib;
struct PacketFifo;

// The five callbacks through which an engine context reaches its adapter (the driver shims).
using EngineSendDownFn = NDIS_STATUS (*)(InterfaceAdapterContext* adapter, PNDIS_PACKET packet, PVOID send_context);
using EngineIndicateUpFn = NDIS_STATUS (*)(InterfaceAdapterContext* adapter, PNDIS_PACKET packet,
                                           PVOID receive_context);
using EngineSendCompleteFn = NDIS_STATUS (*)(InterfaceAdapterContext* adapter, PNDIS_PACKET packet,
                                             NDIS_STATUS status);
using EngineReturnPacketFn = NDIS_STATUS (*)(InterfaceAdapterContext* adapter, PNDIS_PACKET packet);
using EngineGetAdapterIdFn = NDIS_STATUS (*)(InterfaceAdapterContext* adapter, const std::uint8_t* mac,
                                             const IPSecEngineIPInfo* ip_info, std::uint8_t* block,
                                             std::uint32_t length);

inline constexpr std::uint32_t kEngineContextTag = ipsec_tag("IENG");
inline constexpr std::uint32_t kAdapterNameMax = 127;

// The handles of an engine context and of its five sub-contexts on the control wire: ids of one
// table of the module, each naming its kind, so that a handle never shows an address and a handle
// of one kind never reaches an object of another.
enum class EngineHandleKind : std::uint32_t { kContext = 0, kSAD, kSPD, kAudit, kFlowControl, kEvents };
inline constexpr std::uint32_t kEngineHandleKinds = 6;

struct EngineHandleRecord {
  IPSecEngineContext* context;
  EngineHandleKind kind;
  std::uint32_t handle;
};

struct IPSecEngineContext {
  std::uint32_t tag;
  InterfaceAdapterContext* adapter;  // null while on the spare list
  EngineSendDownFn send_down;
  EngineIndicateUpFn indicate_up;
  EngineSendCompleteFn send_complete;
  EngineReturnPacketFn return_packet;
  EngineGetAdapterIdFn get_adapter_id;
  ARPState* arp;
  IPFragState* adapter_fragments;
  IPFragState* stack_fragments;
  SAD* sad;
  SPD* spd;
  AuditEngine* audit;
  EventEngine* events;
  CryptoLib* crypto;
  IPFixupChain* fixup;
  IPSecEngineIPInfo ip_info;  // guarded by lock
  IPSecEngineAdapterInfo adapter_info;  // its AdapterIdBlock guarded by lock
  // The block holds an interface index learned from the adapter (guarded by lock). The block's
  // first word alone cannot tell: 108, which the wire shows for "no address", is also an index.
  std::uint32_t interface_index_known;
  std::uint32_t path_mtu_lifetime;
  // Changed through engine_counters and engine_count, read through engine_total.
  EngineCounterShard counter_shards[kEngineCounterShards];
  std::uint32_t wan;
  std::uint32_t virtual_state;  // 0 physical; 1 to 8 the virtual adapter's states
  os_spinlock lock;
  os_spinlock virtual_lock;  // the virtual-adapter fix-up's partner and configurations
  std::uint64_t dhcp_time;   // ms of the stack's last DHCP discover or request
  IPSecEngineContext* next;
  std::uint32_t engine_enabled;       // atomic access
  std::uint32_t statistics_interval;  // atomic access; ms, 0 = no statistics events
  // ip_info's eight bytes as one word, for the packet road to read without the lock; written
  // with ip_info under the lock.
  alignas(8) std::uint64_t ip_info_word;
  // The statistics event's state, touched by the tick only.
  std::uint32_t counters_moved;
  std::uint64_t last_interval;
  std::uint64_t saved_inbound_accepted;
  std::uint64_t saved_outbound_completed;
  std::uint32_t has_name;  // a context made without a name is found again only by a null name
  char adapter_name[kAdapterNameMax + 1];
  EngineHandleRecord handles[kEngineHandleKinds];  // set once, when the context is made
};

// The calling thread's shard of the context's counters, to count into with engine_count.
inline IPSecEngineCounters& engine_counters(IPSecEngineContext* context) {
  return context->counter_shards[engine_counter_shard()].counters;
}
// A counter of the context: the sum of its shards (each read whole; the sum is not one instant).
template <typename T>
inline T engine_total(IPSecEngineContext* context, T IPSecEngineCounters::*counter) {
  T sum = 0;
  for (EngineCounterShard& shard : context->counter_shards) sum += engine_read(shard.counters.*counter);
  return sum;
}

// The configuration of a new engine context.
struct EngineConfiguration {
  std::uint32_t fragment_timeout;
  std::uint32_t lower_mtu_shrink;
  std::uint32_t arp_timeout;
  std::uint32_t arp_request_timeout;
  std::uint32_t arp_request_retry;
  std::uint32_t max_audit_entries;
  std::uint32_t max_event_entries;
};

// The adapter-side MTU of an adapter: its frame size less the shrink, lowered for 802.3 and WAN
// no further than 576 (and never above the frame size).
std::uint32_t IPSecEngine_adapter_mtu(std::uint32_t medium_code, std::uint32_t frame_size, std::uint32_t shrink);

struct IPSecEngineVersion {
  std::uint8_t major;
  std::uint8_t minor;
  std::uint16_t build;
  char date[32];
};
static_assert(sizeof(IPSecEngineVersion) == 36);

// Module state.
std::uint32_t IPSecEngine_module_initialize();
void IPSecEngine_module_terminate();

// Builds a context for an adapter, or takes back the spare context of the same name.
std::uint32_t IPSecEngine_initialize(IPSecEngineContext** context, EngineSendDownFn send_down,
                                     EngineIndicateUpFn indicate_up, EngineSendCompleteFn send_complete,
                                     EngineReturnPacketFn return_packet, EngineGetAdapterIdFn get_adapter_id,
                                     InterfaceAdapterContext* adapter, std::uint32_t arp_flag, std::uint32_t wan_flag,
                                     std::uint32_t path_mtu_lifetime, const IPSecEngineAdapterInfo* adapter_info,
                                     const char* adapter_name);
// Moves an active context to the spare list.
void IPSecEngine_unlink_context(IPSecEngineContext* context);
// Takes a spare context off its list and frees it with everything it holds.
void IPSecEngine_free_context(IPSecEngineContext* context);

std::uint32_t IPSecEngine_set_ip_info(IPSecEngineContext* context, const IPSecEngineIPInfo* ip_info);
std::uint32_t IPSecEngine_tick(IPSecEngineContext* context, std::uint64_t now);

// Control-server operations. The session is the caller's and is not looked at.
std::uint32_t IPSecEngine_enumerate_contexts(void* session, IPSecEngineContext** context, IPSecEngineIPInfo* ip_info,
                                             IPSecEngineAdapterInfo* adapter_info, IPSecEngineContext* previous);
std::uint32_t IPSecEngine_get_sub_contexts(IPSecEngineContext* context, SAD** sad, SPD** spd, AuditEngine** audit,
                                           IPFixupChain** fixup, EventEngine** events);
std::uint32_t IPSecEngine_get_version(void* session, IPSecEngineVersion* version);
std::uint32_t IPSecEngine_get_capabilites(void* session, std::uint8_t* buffer, std::uint32_t length,
                                          std::uint32_t* used);
std::uint32_t IPSecEngine_get_current_info(IPSecEngineContext* context, IPSecEngineIPInfo* ip_info);
std::uint32_t IPSecEngine_get_statistics(IPSecEngineContext* context, IPSecEngineStatistics* statistics);
std::uint32_t IPSecEngine_get_parameter(IPSecEngineContext* context, std::uint32_t type, void* value,
                                        std::uint32_t* length, std::uint32_t capacity);
std::uint32_t IPSecEngine_set_parameter(IPSecEngineContext* context, std::uint32_t type, const void* value,
                                        std::uint32_t length);
std::uint32_t IPSecEngine_read_message(void* value, std::uint32_t capacity, std::uint32_t* length);
std::uint32_t IPSec_get_parameter(void* session, std::uint32_t type, void* value, std::uint32_t* length,
                                  std::uint32_t capacity);
std::uint32_t IPSec_set_parameter(void* session, std::uint32_t type, const void* value, std::uint32_t length);

// Under the engine-list lock: the first active context in virtual state `from` moves to `to` and
// is returned; 0xE0000004 when there is none.
// The packet road's walk of the active contexts, without the engine-list lock: `visit` sees them
// in the list's order until it returns true, and none is freed before the walk ends (one that
// is taken off the list meanwhile shows no adapter). `visit` must not take the engine-list lock.
using EngineVisitFn = bool (*)(IPSecEngineContext* context, void* data);
void IPSecEngine_visit_active(EngineVisitFn visit, void* data);
// The context's address and mask as the last IPSecEngine_set_ip_info left them, without its lock.
IPSecEngineIPInfo IPSecEngine_ip_info_unlocked(const IPSecEngineContext* context);

std::uint32_t IPSecEngine_claim_context_in_state(std::uint32_t from, std::uint32_t to, IPSecEngineContext** context);

// The interface index of the context's adapter-id block: 0, or 0xE0000009 while none is learned.
std::uint32_t IPSecEngine_interface_index(IPSecEngineContext* context, std::uint32_t* index);

// The wire handle of a context or of one of its sub-contexts (0 for a null context).
std::uint32_t IPSecEngine_handle(const IPSecEngineContext* context, EngineHandleKind kind);
// The context behind a wire handle of that kind; null for 0, a stale handle or a handle of another
// kind. A context lives, active or spare, until the engine module stops.
IPSecEngineContext* IPSecEngine_context_from_handle(std::uint32_t handle, EngineHandleKind kind);

// True when the pointer is an engine context (readable, with its tag).
bool IPSecEngine_context_ok(const IPSecEngineContext* context);
