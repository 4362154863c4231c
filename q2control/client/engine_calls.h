// The engine control calls: one function per call of the packet engine's control RPC, and the
// records those calls carry. Each checks its handles, builds the request in the context's byte
// order (native or big-endian), makes one exchange through Q2ControlRPCClient_call and checks and
// decodes the reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "q2control/client/control_client.h"

namespace q2control {

// One row of the device's IP forward table: addresses in network order, the metric in host order.
struct RouteTableEntry {
  std::uint8_t destination[4];
  std::uint8_t mask[4];
  std::uint8_t next_hop[4];
  std::uint32_t metric;
};
static_assert(sizeof(RouteTableEntry) == 16);

inline constexpr std::uint32_t kMaxDnsServers = 6;
inline constexpr std::uint32_t kMaxWinsServers = 2;

// What the virtual adapter hands the stack (as a DHCP lease would): module 4, parameters 1 and 7.
struct VirtualAdapterConfiguration {
  std::uint8_t address[4];
  std::uint8_t mask[4];
  std::uint8_t gateway[4];
  std::uint32_t dns_count;  // at most 6
  std::uint8_t dns[kMaxDnsServers][4];
  char domain_name[64];
  std::uint32_t wins_count;  // at most 2
  std::uint8_t wins[kMaxWinsServers][4];
  char netbios_scope[64];
};
static_assert(sizeof(VirtualAdapterConfiguration) == 180 && offsetof(VirtualAdapterConfiguration, dns_count) == 12 &&
              offsetof(VirtualAdapterConfiguration, domain_name) == 40 &&
              offsetof(VirtualAdapterConfiguration, wins_count) == 104 &&
              offsetof(VirtualAdapterConfiguration, netbios_scope) == 116);

// The engine context's statistics (parameter 2 of call 73), block by block; the blocks with gaps
// between their fields are kept as bytes (the native form copies them whole).
struct IPSecEngineStatistics {
  std::uint64_t time_ms;
  std::uint64_t engine_counters[55];
  std::uint32_t engine_words[8];
  std::uint64_t engine_tail[3];
  std::uint32_t arp_words[2];
  std::uint64_t arp_counters[8];
  struct Fragments {
    std::uint32_t words[2];
    std::uint64_t counters[11];
  } fragments[2];
  std::uint64_t fixup_first[6];
  std::uint64_t fixup_reserved_first;
  std::uint64_t fixup_second[6];
  std::uint64_t fixup_reserved_second;
  std::uint64_t audit[19];
  std::uint8_t spd[208];
  std::uint8_t sad[40];
  std::uint64_t events[3];
  std::uint8_t interface_driver[176];
};
static_assert(sizeof(IPSecEngineStatistics) == 1480 && offsetof(IPSecEngineStatistics, arp_words) == 504 &&
              offsetof(IPSecEngineStatistics, fragments) == 576 && offsetof(IPSecEngineStatistics, fixup_first) == 768 &&
              offsetof(IPSecEngineStatistics, audit) == 880 && offsetof(IPSecEngineStatistics, spd) == 1032 &&
              offsetof(IPSecEngineStatistics, sad) == 1240 && offsetof(IPSecEngineStatistics, events) == 1280 &&
              offsetof(IPSecEngineStatistics, interface_driver) == 1304);
// The four packet counts the tunnel set-up sums over all contexts (bytes 88, 112, 272, 328).
inline std::uint64_t UnsecureIncoming(const IPSecEngineStatistics& s) { return s.engine_counters[10]; }
inline std::uint64_t SecureIncoming(const IPSecEngineStatistics& s) { return s.engine_counters[13]; }
inline std::uint64_t UnsecureOutgoing(const IPSecEngineStatistics& s) { return s.engine_counters[33]; }
inline std::uint64_t SecureOutgoing(const IPSecEngineStatistics& s) { return s.engine_counters[40]; }

// Flow-control modules and the virtual adapter's parameters.
inline constexpr std::uint32_t kModuleVirtualAdapter = 4;
inline constexpr std::uint32_t kModuleUdpPortMapper = 7;
inline constexpr std::uint32_t kVirtualAdapterConfiguration = 1;
inline constexpr std::uint32_t kVirtualAdapterState = 3;
inline constexpr std::uint32_t kVirtualAdapterSecondConfiguration = 7;

// Engine context parameters of call 73.
inline constexpr std::uint32_t kParameterSwitch = 0;
inline constexpr std::uint32_t kParameterAddress = 1;
inline constexpr std::uint32_t kParameterStatistics = 2;
inline constexpr std::uint32_t kParameterStatisticsInterval = 3;

// Fetches the handle's sub-contexts once (call 64) and makes its two registrations; later calls
// make no exchange. Every out pointer given receives the handle itself.
std::uint32_t IPSecEngine_get_sub_contexts(Q2EngineHandle* handle, Q2EngineHandle** sad, Q2EngineHandle** spd,
                                           Q2EngineHandle** audit, Q2EngineHandle** flow_control,
                                           Q2EngineHandle** events);
// The context after `previous` (the first without one), call 69: the same engine context always
// comes back as the same handle record, its information refreshed; 0xE0000004 after the last.
std::uint32_t IPSecEngine_enumerate_contexts(Q2ControlRPCClientContext* context, Q2EngineHandle** handle,
                                             std::uint8_t* address, std::uint8_t* information,
                                             Q2EngineHandle* previous);
// Claims a free virtual adapter (call 72) and finds its handle; 0xE0000004 when none is free.
std::uint32_t IPSecEngine_claim_unused_virtual_adapter(Q2ControlRPCClientContext* context, Q2EngineHandle** handle);
std::uint32_t VirtualAdapter_bind_to_physical_adapter(Q2EngineHandle* virtual_adapter, Q2EngineHandle* physical);
std::uint32_t VirtualAdapter_start(Q2EngineHandle* virtual_adapter);
std::uint32_t VirtualAdapter_release(Q2EngineHandle* virtual_adapter);
// The route table (call 128): at most `capacity` entries; 0xE000000C with the count needed.
std::uint32_t RouteTable_get_route_table(Q2EngineHandle* handle, RouteTableEntry* entries, std::uint32_t* count,
                                         std::uint32_t capacity);
std::uint32_t RouteTable_update_route_table_entry(Q2EngineHandle* handle, const RouteTableEntry* existing,
                                                  const RouteTableEntry* replacement);
std::uint32_t RouteTable_add_route_table_entry(Q2EngineHandle* handle, const RouteTableEntry* entry);
std::uint32_t RouteTable_delete_route_table_entry(Q2EngineHandle* handle, const RouteTableEntry* entry);
// Flow-control parameters (calls 96 and 97) of a handle whose sub-contexts are known.
std::uint32_t IPFlowControl_set_parameter(Q2EngineHandle* handle, std::uint32_t module, std::uint32_t parameter,
                                          const void* data, std::uint32_t length);
std::uint32_t IPFlowControl_get_parameter(Q2EngineHandle* handle, std::uint32_t module, std::uint32_t parameter,
                                          void* buffer, std::uint32_t* out_length, std::uint32_t length);
// Module 4 parameter 1 (after fetching the sub-contexts), and module 4 parameter 3.
std::uint32_t VirtualAdapter_set_configuration(Q2EngineHandle* handle, const VirtualAdapterConfiguration* configuration);
std::uint32_t VirtualAdapter_get_state(Q2EngineHandle* handle, std::uint32_t* state);
// An engine context parameter (call 73) into the buffer; the out length is required.
std::uint32_t IPSecEngine_get_parameter(Q2EngineHandle* handle, std::uint32_t parameter, void* buffer,
                                        std::uint32_t* out_length, std::uint32_t buffer_length);
// Parameter 2 into the 1480-byte record; a good reply of another length gives 0xE0000001.
std::uint32_t IPSecEngine_fetch_statistics(Q2EngineHandle* handle, IPSecEngineStatistics* statistics);

}  // namespace q2control
