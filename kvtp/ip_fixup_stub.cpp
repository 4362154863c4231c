// The fix-up chain as the engine context needs it so far: its steps, without modules.
#include "kvtp/engine_status.h"
#include "kvtp/ip_fixup.h"
#include "kvtp/os_layer.h"

struct IPFixupChain {
  std::uint32_t tag;
  IPFixupStep outbound_step;
  IPFixupStep stack_side_step;
  IPFixupStatistics statistics;
  IPSecEngineContext* context;
};

std::uint32_t IPFixup_create_chain(IPFixupChain** chain, IPSecEngineContext* context, IPFixupStep outbound_step,
                                   IPFixupStep stack_side_step) {
  auto* made = static_cast<IPFixupChain*>(os_malloc(sizeof(IPFixupChain)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  made->outbound_step = outbound_step;
  made->stack_side_step = stack_side_step;
  made->context = context;
  made->tag = ipsec_tag("IPTX");
  *chain = made;
  return IPSEC_SUCCESS;
}

void IPFixup_destroy_chain(IPFixupChain* chain) {
  if (chain == nullptr) return;
  chain->tag = 0;
  os_free(chain);
}

void IPFixup_tick(IPFixupChain* /*chain*/, std::uint64_t /*now*/) {}

void IPFixup_get_statistics(IPFixupChain* chain, IPFixupStatistics* statistics) { *statistics = chain->statistics; }
