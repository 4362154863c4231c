// The fragment state so far: its settings and callbacks; packets pass through it whole.
#include "kvtp/engine_status.h"
#include "kvtp/ip_frag.h"
#include "kvtp/os_layer.h"

struct IPFragState {
  std::uint32_t tag;
  std::uint32_t timeout_ms;
  std::uint32_t mtu;
  std::uint32_t check_checksum;
  IPFragPacketFn send;
  IPFragPacketFn continue_with;
  IPFragCompletionFn completion1;
  IPFragCompletionFn completion2;
  IPFragTimeoutFn timeout_notice;
  IPSecEngineContext* context;
  IPFragStatistics statistics;
};

std::uint32_t IPFrag_create(IPFragState** state, std::uint32_t timeout_ms, std::uint32_t mtu,
                            std::uint32_t check_checksum, IPFragPacketFn send, IPFragPacketFn continue_with,
                            IPFragCompletionFn completion1, IPFragCompletionFn completion2,
                            IPFragTimeoutFn timeout_notice, IPSecEngineContext* context) {
  auto* made = static_cast<IPFragState*>(os_malloc(sizeof(IPFragState)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  made->tag = ipsec_tag("IPFX");
  made->timeout_ms = timeout_ms;
  made->mtu = mtu;
  made->check_checksum = check_checksum;
  made->send = send;
  made->continue_with = continue_with;
  made->completion1 = completion1;
  made->completion2 = completion2;
  made->timeout_notice = timeout_notice;
  made->context = context;
  *state = made;
  return IPSEC_SUCCESS;
}

void IPFrag_destroy(IPFragState* state) {
  if (state == nullptr) return;
  state->tag = 0;
  os_free(state);
}

std::uint32_t IPFrag_tick(IPFragState* /*state*/, std::uint64_t /*now*/) { return IPSEC_SUCCESS; }

void IPFrag_get_statistics(IPFragState* state, IPFragStatistics* statistics) { *statistics = state->statistics; }

std::uint32_t IPFrag_ip_input(IPFragState* state, SuperPacket* packet) { return state->continue_with(packet); }

std::uint32_t IPFrag_fragment(IPFragState* state, SuperPacket* packet) { return state->send(packet); }
