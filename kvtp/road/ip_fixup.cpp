// The IP fix-up chain: one instance per module of the table, run at the road's fixed points.
#include "kvtp/road/ip_fixup.h"

#include <atomic>

#include "kvtp/engine_statistics.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/ip_fixup_modules.h"
#include "kvtp/road/ip_fixup_virtual_adapter.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_road.h"
#include "kvtp/road/superpacket.h"

namespace {

// The order is part of the behaviour: outbound packets visit the modules from first to last and
// inbound packets from last to first, so UDP encapsulation is applied last and removed first. A
// null function means the module takes no part in that operation and is skipped.
const IPFixupModuleDescriptor kEngineModules[kFixupModules] = {
    {FIXUP_VIRTUAL_ADAPTER, IPFixupVirtualAdapter_initialize, IPFixupVirtualAdapter_free, IPFixupVirtualAdapter_get,
     IPFixupVirtualAdapter_set, IPFixupVirtualAdapter_inbound, IPFixupVirtualAdapter_outbound, nullptr},
    {FIXUP_CHECKSUM, IPFixupTCPUDPChecksum_initialize, IPFixupTCPUDPChecksum_free, nullptr, nullptr,
     IPFixupTCPUDPChecksum_inbound, nullptr, nullptr},
    {FIXUP_PORT_MAPPER, IPFixupUDPPortMapper_initialize, IPFixupUDPPortMapper_free, IPFixupUDPPortMapper_get,
     IPFixupUDPPortMapper_set, IPFixupUDPPortMapper_inbound, IPFixupUDPPortMapper_outbound, nullptr},
    {FIXUP_UDP_ENCAPSULATION, IPFixupUDPEncapsulation_initialize, IPFixupUDPEncapsulation_free,
     IPFixupUDPEncapsulation_get, IPFixupUDPEncapsulation_set, IPFixupUDPEncapsulation_inbound,
     IPFixupUDPEncapsulation_outbound, nullptr},
};

// Null selects the built-in table. Both values are read only when a chain is created.
std::atomic<const IPFixupModuleDescriptor*> g_table{nullptr};
std::atomic<std::uint32_t> g_count{0};

constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::uint8_t kProtocolUdp = 17;

// Protocols other than these three add to none of the counters, so the three together can be less
// than the total kept by the caller.
void CountByProtocol(std::uint8_t protocol, std::uint64_t& udp, std::uint64_t& tcp, std::uint64_t& icmp) {
  if (protocol == kProtocolUdp) engine_count(udp);
  else if (protocol == kProtocolTcp) engine_count(tcp);
  else if (protocol == kProtocolIcmp) engine_count(icmp);
}

}  // namespace

// Holds one set of module instances with the two functions that carry a packet on after the chain.
// instances[i] always belongs to modules[i], and stays null for a module without a create
// function.
struct IPFixupChain {
  std::uint32_t tag;
  IPFixupStep outbound_step;
  IPFixupStep stack_side_step;
  std::uint32_t unused;
  IPFixupStatistics statistics;
  IPSecEngineContext* context;
  const IPFixupModuleDescriptor* modules;
  std::uint32_t module_count;
  void* instances[kFixupModules];
};

const IPFixupModuleDescriptor* IPFixup_module_table() { return kEngineModules; }

// A null table or a count above the size of the instances array restores the built-in table.
// Chains keep a pointer and not a copy, so a table must outlive every chain created from it.
void IPFixup_set_module_table_for_tests(const IPFixupModuleDescriptor* table, std::uint32_t count) {
  if (table == nullptr || count > kFixupModules) {
    g_table.store(nullptr);
    g_count.store(0);
    return;
  }
  // The count is stored before the table because IPFixup_create_chain loads them in the opposite
  // order: a chain that sees a table set over the built-in one also sees its count.
  g_count.store(count);
  g_table.store(table);
}

// Either all modules are created or none remain: on failure *chain stays null and the failing
// module's status is returned.
std::uint32_t IPFixup_create_chain(IPFixupChain** chain, IPSecEngineContext* context, IPFixupStep outbound_step,
                                   IPFixupStep stack_side_step) {
  *chain = nullptr;
  auto* made = static_cast<IPFixupChain*>(os_malloc(sizeof(IPFixupChain)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  made->outbound_step = outbound_step;
  made->stack_side_step = stack_side_step;
  made->context = context;
  const IPFixupModuleDescriptor* table = g_table.load();
  made->modules = table != nullptr ? table : kEngineModules;
  made->module_count = table != nullptr ? g_count.load() : kFixupModules;
  for (std::uint32_t i = 0; i < made->module_count; ++i) {
    const IPFixupModuleDescriptor& module = made->modules[i];
    if (module.create == nullptr) continue;
    std::uint32_t status = module.create(&made->instances[i], context, module.kind);
    if (ipsec_negative(status)) {
      os_log_printf(OS_LOG_EXCEPTION, 2700, "Failed to initialize IP Fixup module %d index %d\n", module.kind, i);
      // Undoes the creation in reverse order. If module 2 fails, 1 and then 0 are destroyed;
      // module 2 itself is not, so a create function that fails must clean up after itself.
      for (std::uint32_t j = i; j-- > 0;)
        if (made->modules[j].destroy != nullptr) made->modules[j].destroy(made->instances[j]);
      os_free(made);
      return status;
    }
  }
  // Set only once every module exists, and cleared again just before the memory is freed.
  made->tag = ipsec_tag("IPTX");
  *chain = made;
  return IPSEC_SUCCESS;
}

void IPFixup_destroy_chain(IPFixupChain* chain) {
  if (chain == nullptr) return;
  for (std::uint32_t i = 0; i < chain->module_count; ++i)
    if (chain->modules[i].destroy != nullptr) chain->modules[i].destroy(chain->instances[i]);
  chain->tag = 0;
  os_free(chain);
}

// Stops at the first negative status, and IPSEC_CONSUMED is one of these, so later modules never
// see a packet that an earlier one has taken. The caller must then end the packet. Other statuses
// are not passed on; the result is plain success.
std::uint32_t IPFixup_run_outbound(IPFixupChain* chain, SuperPacket* packet, SPDEntry* entry, SABundleEntry* bundle,
                                   SADEntry* sa, std::uint32_t stage) {
  for (std::uint32_t i = 0; i < chain->module_count; ++i) {
    IPFixupPacketFn outbound = chain->modules[i].outbound;
    if (outbound == nullptr) continue;
    std::uint32_t status = outbound(chain->instances[i], packet, entry, bundle, sa, stage);
    if (ipsec_negative(status)) return status;
  }
  return IPSEC_SUCCESS;
}

std::uint32_t IPFixup_process_inbound(IPFixupChain* chain, SuperPacket* packet, SPDEntry* entry,
                                      SABundleEntry* bundle, SADEntry* sa, std::uint32_t stage) {
  // The decrement inside the condition lets an unsigned index run down to 0: a count of 4 visits
  // 3, 2, 1, 0, and a count of 0 visits nothing.
  for (std::uint32_t i = chain->module_count; i-- > 0;) {
    IPFixupPacketFn inbound = chain->modules[i].inbound;
    if (inbound == nullptr) continue;
    std::uint32_t status = inbound(chain->instances[i], packet, entry, bundle, sa, stage);
    if (ipsec_negative(status)) return status;
  }
  return IPSEC_SUCCESS;
}

// Entry of an outbound packet before any policy is known, hence the null entry, bundle and SA.
std::uint32_t IPFixup_process_outbound(IPFixupChain* chain, SuperPacket* packet) {
  std::uint32_t status = IPFixup_run_outbound(chain, packet, nullptr, nullptr, nullptr, FIXUP_STAGE_WHOLE);
  if (status == IPSEC_CONSUMED) {
    // A module took the packet, so it is ended here and success is reported; passing the consumed
    // status up would invite the caller to end it again.
    IPSecEngine_finish_outbound(packet, IPSEC_SUCCESS);
    return IPSEC_SUCCESS;
  }
  if (ipsec_negative(status)) return status;
  // Counted after the modules, so consumed or failed packets are left out and the protocol is the
  // one the modules left in the header.
  engine_count(chain->statistics.outbound_entering);
  CountByProtocol(packet->ip_header[9], chain->statistics.outbound_udp, chain->statistics.outbound_tcp,
                  chain->statistics.outbound_icmp);
  return chain->outbound_step(packet);
}

// Runs no modules, because the inbound code has already called them at its own stages. The
// counting comes first, as the packet belongs to the next step once it is handed over.
std::uint32_t IPFixup_deliver_inbound(IPFixupChain* chain, SuperPacket* packet) {
  engine_count(chain->statistics.inbound_delivered);
  CountByProtocol(packet->ip_header[9], chain->statistics.inbound_udp, chain->statistics.inbound_tcp,
                  chain->statistics.inbound_icmp);
  return chain->stack_side_step(packet);
}

void IPFixup_tick(IPFixupChain* chain, std::uint64_t now) {
  if (chain == nullptr) return;
  for (std::uint32_t i = 0; i < chain->module_count; ++i)
    if (chain->modules[i].tick != nullptr) chain->modules[i].tick(chain->instances[i], now);
}

// Walks both structures as plain arrays of 64-bit counters, which holds only while
// inbound_delivered is the first member and every member is a 64-bit counter. Counters are read
// one by one, so the copy is not a snapshot of a single moment.
void IPFixup_get_statistics(IPFixupChain* chain, IPFixupStatistics* statistics) {
  IPFixupStatistics& s = chain->statistics;
  std::uint64_t* to = &statistics->inbound_delivered;
  std::uint64_t* from = &s.inbound_delivered;
  for (std::uint32_t i = 0; i < sizeof s / sizeof(std::uint64_t); ++i) to[i] = engine_read(from[i]);
}

namespace {
// Returns the first module of the kind. When there is none, *instance is left as it was, so
// callers must test the returned pointer.
const IPFixupModuleDescriptor* ModuleOfKind(IPFixupChain* chain, std::uint32_t kind, void** instance) {
  for (std::uint32_t i = 0; i < chain->module_count; ++i) {
    if (chain->modules[i].kind == kind) {
      *instance = chain->instances[i];
      return &chain->modules[i];
    }
  }
  return nullptr;
}
}  // namespace

std::uint32_t IPFlowControl_set_parameter(IPFixupChain* chain, std::uint32_t kind, std::uint32_t parameter,
                                          const void* value, std::uint32_t length) {
  void* instance = nullptr;
  const IPFixupModuleDescriptor* module = ModuleOfKind(chain, kind, &instance);
  // An unknown kind and a module without parameters, such as the checksum module, give the same
  // status.
  if (module == nullptr || module->set_parameter == nullptr) return IPSEC_NOT_FOUND;
  return module->set_parameter(instance, parameter, value, length);
}

// *length is cleared before the search, so a caller that gets IPSEC_NOT_FOUND also sees a length
// of 0.
std::uint32_t IPFlowControl_get_parameter(IPFixupChain* chain, std::uint32_t kind, std::uint32_t parameter,
                                          void* value, std::uint32_t* length, std::uint32_t capacity) {
  *length = 0;
  void* instance = nullptr;
  const IPFixupModuleDescriptor* module = ModuleOfKind(chain, kind, &instance);
  if (module == nullptr || module->get_parameter == nullptr) return IPSEC_NOT_FOUND;
  return module->get_parameter(instance, parameter, value, length, capacity);
}
