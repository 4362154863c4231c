// The ARP state so far: its settings and whether it resolves; frames pass through it.
#include "kvtp/arp.h"
#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/os_layer.h"

struct ARPState {
  std::uint32_t tag;
  std::uint32_t arp_timeout;
  std::uint32_t request_timeout;
  std::uint32_t request_retry;
  IPSecEngineContext* context;
  std::uint32_t answer_flag;
  std::uint32_t any_subnet_flag;
  std::uint32_t active;
  ARPStatistics statistics;
};

std::uint32_t ARP_create(ARPState** state, std::uint32_t arp_timeout, std::uint32_t request_timeout,
                         std::uint32_t request_retry, IPSecEngineContext* context, std::uint32_t answer_flag,
                         std::uint32_t any_subnet_flag) {
  auto* made = static_cast<ARPState*>(os_malloc(sizeof(ARPState)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  made->tag = ipsec_tag("ARPX");
  made->arp_timeout = arp_timeout;
  made->request_timeout = request_timeout;
  made->request_retry = request_retry;
  made->context = context;
  made->answer_flag = answer_flag;
  made->any_subnet_flag = any_subnet_flag;
  *state = made;
  return IPSEC_SUCCESS;
}

void ARP_destroy(ARPState* state) {
  if (state == nullptr) return;
  state->tag = 0;
  os_free(state);
}

void ARP_reset(ARPState* state, const IPSecEngineIPInfo* info) { state->active = info != nullptr ? 1 : 0; }

std::uint32_t ARP_tick(ARPState* /*state*/, std::uint64_t /*now*/) { return IPSEC_SUCCESS; }

void ARP_get_statistics(ARPState* state, ARPStatistics* statistics) { *statistics = state->statistics; }

std::uint32_t ARP_input(ARPState* /*state*/, SuperPacket* /*packet*/) { return IPSEC_SUCCESS; }

std::uint32_t ARP_output(ARPState* state, SuperPacket* packet) {
  return IPFrag_fragment(state->context->adapter_fragments, packet);
}
