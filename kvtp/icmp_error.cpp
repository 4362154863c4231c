// ICMP error messages of the engine (being filled in).
#include "kvtp/icmp_error.h"

#include "kvtp/engine_status.h"

std::uint32_t ICMP_quote_packet(SuperPacket*, IcmpQuote*) { return IPSEC_UNSUPPORTED; }
std::uint32_t ICMP_send_error(IPSecEngineContext*, const IcmpQuote*, std::uint32_t, std::uint8_t, std::uint8_t,
                              const std::uint8_t*, std::uint32_t) {
  return IPSEC_UNSUPPORTED;
}
std::uint32_t ICMP_send_fragmentation_needed(IPSecEngineContext*, const IcmpQuote*, std::uint32_t, std::uint32_t) {
  return IPSEC_UNSUPPORTED;
}
std::uint32_t ICMP_send_ttl_exceeded(IPSecEngineContext*, const IcmpQuote*, std::uint32_t) { return IPSEC_UNSUPPORTED; }
std::uint32_t ICMP_send_reassembly_timeout(IPSecEngineContext*, const IcmpQuote*, std::uint32_t) {
  return IPSEC_UNSUPPORTED;
}
std::uint32_t ICMP_send_reassembly_timeout_raw(IPSecEngineContext*, const std::uint8_t*, std::uint32_t, std::uint32_t,
                                               PNDIS_BUFFER, std::uint32_t) {
  return IPSEC_UNSUPPORTED;
}
