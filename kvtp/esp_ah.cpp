// ESP and AH processing (being filled in).
#include "kvtp/esp_ah.h"

#include "kvtp/engine_status.h"

std::uint32_t IPSecEngine_apply_sa(SuperPacket*) { return IPSEC_UNSUPPORTED; }
std::uint32_t AH_output(SuperPacket*) { return IPSEC_UNSUPPORTED; }
std::uint32_t ESP_output(SuperPacket*) { return IPSEC_UNSUPPORTED; }
std::uint32_t ESP_encrypt(SuperPacket*, std::uint32_t, const std::uint8_t*, std::uint32_t, std::uint32_t,
                          std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t) {
  return IPSEC_UNSUPPORTED;
}
std::uint32_t ESP_pad_length(std::uint32_t, std::uint32_t, std::uint32_t) { return 0; }
std::uint32_t AH_input(SuperPacket*, std::uint8_t*) { return IPSEC_UNSUPPORTED; }
std::uint32_t ESP_process_incoming_payload(SuperPacket*) { return IPSEC_UNSUPPORTED; }
std::uint32_t ESP_decrypt(SuperPacket*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {
  return IPSEC_UNSUPPORTED;
}
std::uint32_t ESP_prcocess_incoming_payload2(SuperPacket*) { return IPSEC_UNSUPPORTED; }
std::uint32_t ESP_fill_padding(CryptoLib*, std::uint8_t*, std::uint32_t, std::uint32_t) { return IPSEC_UNSUPPORTED; }
std::uint32_t ESP_check_padding(const std::uint8_t*, std::uint32_t, std::uint32_t) { return IPSEC_UNSUPPORTED; }
std::uint32_t ESP_generate_iv(CryptoLib*, std::uint8_t*, std::uint32_t, std::uint32_t) { return IPSEC_UNSUPPORTED; }
std::uint32_t SA_update_lifetime(IPSecEngineContext*, SADEntry*, std::uint64_t) { return IPSEC_UNSUPPORTED; }
void SA_set_outbound_sequence(IPSecEngineContext*, SADEntry*, std::uint32_t) {}
