// The IP fix-up chain of an engine context (tag "IPTX"): the fix-up modules run at fixed points
// of the packet road, each told where the packet is by a stage word, the inbound exit towards the
// stack, and the engine sides of the flow-control calls.
#pragma once

#include <cstdint>

struct IPSecEngineContext;
struct IPFixupChain;
struct SuperPacket;
struct SPDEntry;
struct SABundleEntry;
struct SADEntry;

// The fix-up block of the engine statistics.
struct IPFixupStatistics {
  std::uint64_t inbound_delivered;
  std::uint64_t inbound_udp;
  std::uint64_t inbound_tcp;
  std::uint64_t inbound_icmp;
  std::uint64_t inbound_reserved[3];
  std::uint64_t outbound_entering;
  std::uint64_t outbound_udp;
  std::uint64_t outbound_tcp;
  std::uint64_t outbound_icmp;
  std::uint64_t outbound_reserved[3];
};
static_assert(sizeof(IPFixupStatistics) == 112);

// Stage words: where on the road a module's inbound or outbound operation is called.
inline constexpr std::uint32_t FIXUP_STAGE_ENTERED = 0x200;  // inbound, before reassembly and the MAC check
inline constexpr std::uint32_t FIXUP_STAGE_WHOLE = 0x100;    // inbound after reassembly; outbound at the policy step
inline constexpr std::uint32_t FIXUP_STAGE_BYPASS = 0xE0;
inline constexpr std::uint32_t FIXUP_STAGE_LOOKED_UP = 0x80;  // + SA number - 1 (outbound) or depth (inbound)
inline constexpr std::uint32_t FIXUP_STAGE_APPLIED = 0x40;    // likewise
inline constexpr std::uint32_t FIXUP_STAGE_LAST = 0x20;       // outbound: with the bundle's last SA; inbound: + depth, policy accepted

// Module kinds.
inline constexpr std::uint32_t FIXUP_VIRTUAL_ADAPTER = 4;
inline constexpr std::uint32_t FIXUP_CHECKSUM = 6;
inline constexpr std::uint32_t FIXUP_PORT_MAPPER = 7;
inline constexpr std::uint32_t FIXUP_UDP_ENCAPSULATION = 9;

// A step of the road the chain hands packets to.
using IPFixupStep = std::uint32_t (*)(SuperPacket* packet);

using IPFixupPacketFn = std::uint32_t (*)(void* instance, SuperPacket* packet, SPDEntry* entry, SABundleEntry* bundle,
                                          SADEntry* sa, std::uint32_t stage);

// A fix-up module: its kind and operations; an absent operation is null.
struct IPFixupModuleDescriptor {
  std::uint32_t kind;
  std::uint32_t (*create)(void** instance, IPSecEngineContext* context, std::uint32_t kind);
  void (*destroy)(void* instance);
  std::uint32_t (*get_parameter)(void* instance, std::uint32_t parameter, void* value, std::uint32_t* length,
                                 std::uint32_t capacity);
  std::uint32_t (*set_parameter)(void* instance, std::uint32_t parameter, const void* value, std::uint32_t length);
  IPFixupPacketFn inbound;
  IPFixupPacketFn outbound;
  void (*tick)(void* instance, std::uint64_t now);
};

inline constexpr std::uint32_t kFixupModules = 4;

// The engine's table of modules, in order: virtual adapter, checksum, port mapper, UDP
// encapsulation.
const IPFixupModuleDescriptor* IPFixup_module_table();
// Test seam: chains created from now on use this table of `count` modules (at most 4) instead of
// the engine's; null restores the engine's.
void IPFixup_set_module_table_for_tests(const IPFixupModuleDescriptor* table, std::uint32_t count);

// 0, or 0xE0000003 without memory, or the failure of a module's create.
std::uint32_t IPFixup_create_chain(IPFixupChain** chain, IPSecEngineContext* context, IPFixupStep outbound_step,
                                   IPFixupStep stack_side_step);
void IPFixup_destroy_chain(IPFixupChain* chain);
// The first negative result of the modules' outbound operations in table order, else 0.
std::uint32_t IPFixup_run_outbound(IPFixupChain* chain, SuperPacket* packet, SPDEntry* entry, SABundleEntry* bundle,
                                   SADEntry* sa, std::uint32_t stage);
// The same for the inbound operations, in reverse table order.
std::uint32_t IPFixup_process_inbound(IPFixupChain* chain, SuperPacket* packet, SPDEntry* entry,
                                      SABundleEntry* bundle, SADEntry* sa, std::uint32_t stage);
// The policy step's entry: the modules at stage 0x100, the count, then the outbound step.
std::uint32_t IPFixup_process_outbound(IPFixupChain* chain, SuperPacket* packet);
// The inbound exit: the count, then the stack-side step.
std::uint32_t IPFixup_deliver_inbound(IPFixupChain* chain, SuperPacket* packet);
void IPFixup_tick(IPFixupChain* chain, std::uint64_t now);
void IPFixup_get_statistics(IPFixupChain* chain, IPFixupStatistics* statistics);
// The flow-control calls: the set or get operation of the first module of that kind; 0xE0000004
// when there is none.
std::uint32_t IPFlowControl_set_parameter(IPFixupChain* chain, std::uint32_t kind, std::uint32_t parameter,
                                          const void* value, std::uint32_t length);
std::uint32_t IPFlowControl_get_parameter(IPFixupChain* chain, std::uint32_t kind, std::uint32_t parameter,
                                          void* value, std::uint32_t* length, std::uint32_t capacity);
