// ICMP error messages of the engine (RFC 792): a new packet from the engine's own address to the
// offending packet's source, quoting its IP header and first 8 payload bytes.
#include "kvtp/road/icmp_error.h"

#include "kvtp/road/arp.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/engine_packet.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/ip_frag.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_road.h"
#include "kvtp/road/packet_util.h"
#include "kvtp/road/superpacket.h"

namespace {

constexpr std::uint8_t kProtocolICMP = 1;
constexpr std::uint16_t kIdentification = 1;
constexpr std::uint32_t kIcmpHeader = 8;
const std::uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

// The quote is a copy that holds nothing of the packet's own, so it can be taken before the packet
// is changed or finished and sent later with ICMP_send_error.
std::uint32_t ICMP_quote_packet(SuperPacket* packet, IcmpQuote* quote) {
  os_memzero(quote, sizeof *quote);
  std::uint32_t header_length = packet->ip_header_length;
  // Checked before the copy, which would otherwise run past quote->ip_header. The quote stays
  // zeroed, and its header length of 0 makes ICMP_send_error refuse it.
  if (header_length > kIpHeaderMax) return IPSEC_BAD_HEADER;
  os_memcpy(quote->ip_header, packet->ip_header, header_length);
  quote->ip_header_length = header_length;
  std::uint32_t n = packet->payload_length < 8 ? packet->payload_length : 8;
  // A failed read is no error: the quote then carries the IP header alone, with a payload length
  // of 0.
  if (n > 0 && packet_read_at(packet->cursor, quote->payload, n) != IPSEC_SUCCESS) n = 0;
  quote->payload_length = n;
  os_memcpy(quote->source_mac, packet->source_mac, 6);
  return IPSEC_SUCCESS;
}

// The new packet belongs to this function until it is handed on at the end: failures before that
// free it, later ones finish it through the road. The quote is only read and stays the caller's.
std::uint32_t ICMP_send_error(IPSecEngineContext* context, const IcmpQuote* quote, std::uint32_t to_adapter,
                              std::uint8_t type, std::uint8_t code, const std::uint8_t* extra,
                              std::uint32_t extra_length) {
  // These bounds keep the copies inside `message`, which has room for exactly the largest header
  // plus 8 bytes. At least 20 header bytes are needed because the source address is read from
  // bytes 12 to 15.
  if (quote->ip_header_length < 20 || quote->ip_header_length > kIpHeaderMax || quote->payload_length > 8)
    return IPSEC_BAD_ARGUMENT;
  const std::uint32_t quote_length = quote->ip_header_length + quote->payload_length;
  // A 20-byte header with 8 payload bytes gives a quote of 28 and an ICMP message of 36 bytes.
  const std::uint32_t icmp_length = kIcmpHeader + quote_length;

  SuperPacket* packet = SuperPacket_allocate();
  if (packet == nullptr) return IPSEC_NO_MEMORY;
  std::uint32_t status = SuperPacket_create(packet, context, icmp_length, context->adapter_info.mac,
                                            quote->source_mac, ETHER_TYPE_IPV4);
  if (status != IPSEC_SUCCESS) {
    SuperPacket_free(packet);
    return status == IPSEC_UNSUPPORTED ? status : IPSEC_NO_MEMORY;
  }

  // Zeroed so that the checksum field counts as 0 while the sum is taken, and so that bytes 4 to 7
  // go out as zeros when there is no `extra`.
  std::uint8_t message[kIcmpHeader + kIpHeaderMax + 8] = {};
  message[0] = type;
  message[1] = code;
  if (extra != nullptr) os_memcpy(message + 4, extra, extra_length < 4 ? extra_length : 4);
  os_memcpy(message + kIcmpHeader, quote->ip_header, quote->ip_header_length);
  os_memcpy(message + kIcmpHeader + quote->ip_header_length, quote->payload, quote->payload_length);
  std::uint8_t checksum[2] = {0, 0};
  // Summed last, once type, code, extra and quote are all in place; a later change to `message`
  // would make it wrong.
  ip_checksum(checksum, message, icmp_length);
  message[2] = checksum[0];
  message[3] = checksum[1];
  status = packet_write_at(packet->cursor, message, icmp_length);

  std::uint8_t source[4];
  // The address is copied out under the lock, which is released before the header is built and the
  // packet sent.
  os_spinlock_acquire(&context->lock);
  os_memcpy(source, context->ip_info.address, 4);
  os_spinlock_release(&context->lock);
  // The destination is the quoted header's source address. A failed write of the message skips
  // this step and reaches the free below with its own status.
  if (status == IPSEC_SUCCESS)
    status = IPHeader_build(packet->ip_header, source, quote->ip_header + 12, static_cast<std::uint16_t>(icmp_length),
                            kIdentification, kProtocolICMP, false);
  if (status != IPSEC_SUCCESS) {
    SuperPacket_free(packet);
    return status;
  }
  packet->ip_header_length = 20;
  // The message starts here, towards the link address chosen above: ARP leaves that as it is.
  os_memcpy(packet->frame_destination, quote->ip_header + 12, 4);
  packet->headers_changed = 1;
  SuperPacket_read_transport_peek(packet);

  if (!to_adapter)
    status = IPSecEngine_fragment_to_stack(packet);
  else if (context->arp != nullptr)
    status = ARP_output(context->arp, packet);
  else
    status = IPFrag_fragment(context->adapter_fragments, packet);
  // The packet has been handed on by now, so a failure is finished in the direction it was going
  // instead of being freed here. On any other status it must not be touched again.
  if (ipsec_negative(status)) {
    if (to_adapter)
      IPSecEngine_finish_outbound(packet, status);
    else
      IPSecEngine_finish_inbound(packet, status);
  }
  return status;
}

std::uint32_t ICMP_send_fragmentation_needed(IPSecEngineContext* context, const IcmpQuote* quote,
                                             std::uint32_t to_adapter, std::uint32_t mtu) {
  // The MTU fills the last two of the four extra bytes, high byte first: 1400 (0x0578) gives 0, 0,
  // 0x05, 0x78. Bits above the low 16 are lost.
  const std::uint8_t extra[4] = {0, 0, static_cast<std::uint8_t>(mtu >> 8), static_cast<std::uint8_t>(mtu)};
  return ICMP_send_error(context, quote, to_adapter, ICMP_TYPE_DESTINATION_UNREACHABLE,
                         ICMP_CODE_FRAGMENTATION_NEEDED, extra, sizeof extra);
}

std::uint32_t ICMP_send_ttl_exceeded(IPSecEngineContext* context, const IcmpQuote* quote, std::uint32_t to_adapter) {
  return ICMP_send_error(context, quote, to_adapter, ICMP_TYPE_TIME_EXCEEDED, ICMP_CODE_TTL_EXCEEDED, nullptr, 0);
}

std::uint32_t ICMP_send_reassembly_timeout(IPSecEngineContext* context, const IcmpQuote* quote,
                                           std::uint32_t to_adapter) {
  return ICMP_send_error(context, quote, to_adapter, ICMP_TYPE_TIME_EXCEEDED, ICMP_CODE_REASSEMBLY_TIMEOUT, nullptr, 0);
}

// Serves a caller that has only a separate header and a buffer chain instead of a SuperPacket: it
// builds the same kind of quote as ICMP_quote_packet on the stack.
std::uint32_t ICMP_send_reassembly_timeout_raw(IPSecEngineContext* context, const std::uint8_t* header,
                                               std::uint32_t header_length, std::uint32_t data_length,
                                               PNDIS_BUFFER data, std::uint32_t to_adapter) {
  if (header_length < 20 || header_length > kIpHeaderMax) return IPSEC_BAD_ARGUMENT;
  IcmpQuote quote{};
  os_memcpy(quote.ip_header, header, header_length);
  quote.ip_header_length = header_length;
  std::uint32_t n = data_length < 8 ? data_length : 8;
  // Reading starts at the first byte of the chain, so `data` must begin with the payload, not the
  // IP header. If it can't be read, the error still goes out with the header alone.
  if (n > 0 && packet_read_at(PacketCursor{data, 0}, quote.payload, n) != IPSEC_SUCCESS) n = 0;
  quote.payload_length = n;
  // A held fragment keeps no frame: towards the stack the frame goes to the adapter's own address
  // (the one the stack answers to), towards the adapter to everyone on the link.
  os_memcpy(quote.source_mac, to_adapter ? kBroadcastMac : context->adapter_info.mac, 6);
  return ICMP_send_reassembly_timeout(context, &quote, to_adapter);
}
