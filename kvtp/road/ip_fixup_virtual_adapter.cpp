// The virtual adapter's fix-up module: DHCP server, partner hand-over and inbound redirect.
//
// The instance's fields (partner, flags, configurations) are guarded by the engine context's
// virtual-adapter lock; packets copy what they need out of it and build answers outside it.
#include "kvtp/road/ip_fixup_virtual_adapter.h"

#include <atomic>

#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/engine_packet.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/ip_fixup.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_road.h"
#include "kvtp/road/packet_util.h"
#include "kvtp/road/superpacket.h"
#include "ndis/timer.h"

namespace {

// Gives a virtual adapter its address and its traffic. Going out, the stack's DHCP messages are
// answered from the active configuration or let through to a real server, and the other packets
// are cloned onto the partner context's road. Coming in, packets for a virtual context are cloned
// to it and handed to its stack by a work item, and a real server's acknowledgement becomes the
// active configuration. The context's state word steers all of this: partner and configuration may
// be set in either order, a DHCP message then opens reception, and a release closes it.
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint32_t kUdpHeader = 8;
constexpr std::uint16_t kServerPort = 67;
constexpr std::uint16_t kClientPort = 68;
// The four bytes that mark a BOOTP message as DHCP. They lie inside the fixed part, at offset 236,
// and the options follow directly after that part.
constexpr std::uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr std::uint32_t kCookieAt = 236;
constexpr std::uint32_t kYourAddressAt = 16;
constexpr std::uint32_t kClientMacAt = 28;
constexpr std::uint32_t kParseExtra = 1008;
// BuildOptions does not check this limit. With six DNS and two WINS addresses and both names 63
// characters long it writes 211 bytes; a new option has to fit in the rest.
constexpr std::uint32_t kMaxOptions = 312;  // what one answer can carry, with room to spare

// A configuration with the values derived from it. Store computes them, so a record changed
// without going through Store would leave the server address and the lengths stale.
struct ConfigurationSlot {
  VirtualAdapterConfiguration record;
  std::uint8_t server[4];
  std::uint32_t domain_length;
  std::uint32_t scope_length;
};

// partner is the context that outbound packets leave through. configured says that the active slot
// may be served, and so that DHCP messages are swallowed here. seen is set by an answer in state 1
// and cleared when reception opens; it decides where a release leads.
struct VirtualAdapterInstance {
  IPSecEngineContext* partner;
  IPSecEngineContext* context;
  std::uint32_t configured;
  std::uint32_t seen;
  ConfigurationSlot active;
  ConfigurationSlot fallback;  // the default configuration
};

// What the work item needs for one delivery. The worker frees it, and owns the packet until the
// delivery accepts it.
struct AsyncReceiveParams {
  IPFixupChain* chain;
  SuperPacket* packet;
};

// Atomic because packets read the state without the lock. Changes in this module are made with the
// lock held, so a test followed by a SetState stays one step.
std::uint32_t State(IPSecEngineContext* context) {
  return std::atomic_ref<std::uint32_t>(context->virtual_state).load();
}
void SetState(IPSecEngineContext* context, std::uint32_t state) {
  std::atomic_ref<std::uint32_t>(context->virtual_state).store(state);
}

bool LaterFragment(const std::uint8_t* ip) { return ((ip[6] & 0x1F) | ip[7]) != 0; }

bool BadAddress(const std::uint8_t* address) {
  return os_bytes_equal(address, 0, 4) || os_bytes_equal(address, 0xFF, 4);
}

std::uint32_t Length(const char* text, std::uint32_t capacity) {
  std::uint32_t n = 0;
  while (n < capacity && text[n] != 0) ++n;
  return n;
}

// The last byte of both names is forced to zero before they are measured, because the record may
// come from a caller who left them unterminated. The lengths then stay below the array sizes, so
// that BuildOptions can send the zero as well.
void Store(ConfigurationSlot& slot, const VirtualAdapterConfiguration& record) {
  slot.record = record;
  slot.record.domain_name[sizeof slot.record.domain_name - 1] = 0;
  slot.record.netbios_scope[sizeof slot.record.netbios_scope - 1] = 0;
  VirtualAdapter_server_address(&slot.record, slot.server);
  slot.domain_length = Length(slot.record.domain_name, sizeof slot.record.domain_name);
  slot.scope_length = Length(slot.record.netbios_scope, sizeof slot.record.netbios_scope);
}

// The lock belongs to the context and not to the instance. It is a spinlock, so a holder must not
// call anything that takes it again.
void Lock(VirtualAdapterInstance* instance) { os_spinlock_acquire(&instance->context->virtual_lock); }
void Unlock(VirtualAdapterInstance* instance) { os_spinlock_release(&instance->context->virtual_lock); }

// Ports are big-endian in the packet: the bytes 00 43 give 67.
std::uint16_t Port(const std::uint8_t* bytes) { return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]); }

// A UDP packet (not a later fragment) to the given port.
bool UdpTo(SuperPacket* packet, std::uint16_t port) {
  return packet->ip_header_length != 0 && packet->ip_header[9] == kProtocolUdp && !LaterFragment(packet->ip_header) &&
         packet->payload_length >= kUdpHeader && Port(packet->transport_peek + 2) == port;
}

// The options of an offer, acknowledgement or NAK, in their order.
std::uint32_t BuildOptions(std::uint8_t* options, std::uint8_t type, const ConfigurationSlot& slot) {
  std::uint32_t n = 0;
  // Appends one option as code, length and data. The length is a single byte, so an option can
  // hold at most 255 bytes.
  auto put = [&](std::uint8_t code, const void* data, std::uint32_t length) {
    options[n++] = code;
    options[n++] = static_cast<std::uint8_t>(length);
    os_memcpy(options + n, data, length);
    n += length;
  };
  put(53, &type, 1);
  // A refusal carries no configuration, just its type, the server and the end mark.
  if (type == DHCP_NAK) {
    put(54, slot.server, 4);
    options[n++] = 255;
    return n;
  }
  // Seconds, big-endian: 16776960, 33554177 and 50331394, or about 194, 388 and 583 days. Renewal
  // has to come before rebinding, and rebinding before the end of the lease.
  static const std::uint8_t kRenewal[4] = {0x00, 0xFF, 0xFF, 0x00};
  static const std::uint8_t kRebinding[4] = {0x01, 0xFF, 0xFF, 0x01};
  static const std::uint8_t kLease[4] = {0x02, 0xFF, 0xFF, 0x02};
  const VirtualAdapterConfiguration& c = slot.record;
  put(1, c.mask, 4);
  put(58, kRenewal, 4);
  put(59, kRebinding, 4);
  put(51, kLease, 4);
  put(54, slot.server, 4);
  if (!os_bytes_equal(c.gateway, 0, 4)) put(3, c.gateway, 4);
  // The cap keeps the copy inside the record's array whatever count it holds.
  std::uint32_t dns = c.dns_count <= kDhcpMaxDns ? c.dns_count : kDhcpMaxDns;
  if (dns != 0) put(6, c.dns, dns * 4);
  // The terminating zero is sent too: "corp" goes out with length 5.
  if (slot.domain_length != 0) put(15, c.domain_name, slot.domain_length + 1);
  std::uint32_t wins = c.wins_count <= kDhcpMaxWins ? c.wins_count : kDhcpMaxWins;
  if (wins != 0) {
    put(44, c.wins, wins * 4);
    // Node type 8 is the hybrid node, which asks the WINS server before it broadcasts. It makes
    // sense only with a WINS server, so node type and scope are sent just in that case.
    std::uint8_t node = 8;
    put(46, &node, 1);
    if (slot.scope_length != 0) put(47, c.netbios_scope, slot.scope_length + 1);
  }
  options[n++] = 255;
  return n;
}

// Builds the server's answer to a discover or request and hands it to the context's inbound road.
std::uint32_t Answer(VirtualAdapterInstance* instance, SuperPacket* request, const DHCPParseInfo* info) {
  IPSecEngineContext* context = instance->context;
  Lock(instance);
  ConfigurationSlot slot = instance->active;
  Unlock(instance);

  std::uint8_t type = info->message_type == DHCP_DISCOVER ? DHCP_OFFER : DHCP_ACK;
  if (info->message_type == DHCP_REQUEST) {
    const std::uint8_t* requested = nullptr;
    std::uint32_t requested_length = 0;
    // Option 50 is the address the client wants. A different one is refused, which makes the
    // client start again; a request without the option is acknowledged.
    if (DHCP_option(info, 50, &requested, &requested_length) && requested_length == 4 &&
        os_memcmp(requested, slot.record.address, 4) != 0)
      type = DHCP_NAK;
  }
  std::uint8_t options[kMaxOptions];
  std::uint32_t options_length = BuildOptions(options, type, slot);
  std::uint32_t udp_length = kUdpHeader + kBootpHeader + options_length;

  const std::uint8_t* own_mac = context->adapter_info.mac;
  SuperPacket* answer = SuperPacket_allocate();
  if (answer == nullptr) return IPSEC_NO_MEMORY;
  std::uint32_t status =
      SuperPacket_create(answer, context, udp_length, request->destination_mac, request->source_mac, ETHER_TYPE_IPV4);
  if (status != IPSEC_SUCCESS) {
    SuperPacket_free(answer);
    return IPSEC_NO_MEMORY;
  }
  answer->needs_copy = 1;

  // Zero-filled, so the UDP checksum field counts as zero in the sum taken below.
  std::uint8_t message[kUdpHeader + kBootpHeader + kMaxOptions] = {};
  std::uint8_t* bootp = message + kUdpHeader;
  // Starting from the client's own fixed part keeps the transaction id, the client's MAC and the
  // cookie, by which the client recognises the answer. Then the operation becomes 2, a reply.
  os_memcpy(bootp, info->header, kBootpHeader);
  bootp[0] = 2;
  if (type != DHCP_NAK) os_memcpy(bootp + kYourAddressAt, slot.record.address, 4);
  os_memcpy(bootp + kBootpHeader, options, options_length);

  // The request's IP header, from the server.
  std::uint8_t ip[kIpHeaderMax];
  std::uint32_t ip_length = request->ip_header_length;
  os_memcpy(ip, request->ip_header, ip_length);
  IPHeader_set_source(ip, slot.server);
  // A request sent to a broadcast address keeps that destination in the answer. One sent to a
  // server's address is answered to its sender, with the adapter's own MAC as destination.
  if (!os_bytes_equal(request->ip_header + 16, 0xFF, 4)) {
    IPHeader_set_destination(ip, request->ip_header + 12);
    SuperPacket_set_destination_mac(answer, own_mac);
  }
  IPHeader_set_total_length(ip, static_cast<std::uint16_t>(ip_length + udp_length));

  message[0] = static_cast<std::uint8_t>(kServerPort >> 8);
  message[1] = static_cast<std::uint8_t>(kServerPort);
  message[2] = static_cast<std::uint8_t>(kClientPort >> 8);
  message[3] = static_cast<std::uint8_t>(kClientPort);
  message[4] = static_cast<std::uint8_t>(udp_length >> 8);
  message[5] = static_cast<std::uint8_t>(udp_length);
  std::uint8_t sum[2] = {0, 0};
  // The pseudo header takes its addresses from ip, so source and destination must be final before
  // this point.
  IP_pseudo_header_sum(sum, ip + 12, ip + 16, kProtocolUdp, static_cast<std::uint16_t>(udp_length));
  ip_checksum(sum, message, udp_length);
  // A computed 0 is sent as 0xFFFF, because 0 would mean that there is no checksum.
  if (sum[0] == 0 && sum[1] == 0) sum[0] = sum[1] = 0xFF;
  message[6] = sum[0];
  message[7] = sum[1];

  os_memcpy(answer->ip_header, ip, ip_length);
  answer->ip_header_length = ip_length;
  status = packet_write_at(answer->cursor, message, udp_length);
  if (status == IPSEC_SUCCESS) {
    SuperPacket_read_transport_peek(answer);
    status = IPSecEngine_inbound_continue(answer);
  }
  // A negative status means that the road did not take the answer, so it is still owned here.
  // After any other status it must not be touched.
  if (ipsec_negative(status)) SuperPacket_free(answer);
  return status;
}

// The stack's DHCP message on the virtual adapter. IPSEC_CONSUMED when it is swallowed.
std::uint32_t DhcpService(VirtualAdapterInstance* instance, SuperPacket* packet) {
  DHCPParseInfo* info = DHCP_parse(packet);
  if (info == nullptr) return IPSEC_SUCCESS;
  IPSecEngineContext* context = instance->context;
  std::uint8_t type = info->message_type;
  bool answer = false;
  Lock(instance);
  std::uint32_t state = State(context);
  if (type == DHCP_DISCOVER || type == DHCP_REQUEST) {
    // No partner is needed here: the default configuration is served at once and the state stays
    // 1.
    if (state == 1) {
      instance->configured = 1;
      instance->seen = 1;
      context->dhcp_time = os_get_time();
      // The default configuration, as a /24 of its first byte and third byte.
      ConfigurationSlot slot = instance->fallback;
      std::uint8_t first = slot.record.address[0];
      std::uint8_t third = slot.record.address[2];
      const std::uint8_t address[4] = {first, 168, third, 1};
      const std::uint8_t mask[4] = {255, 255, 255, 0};
      os_memcpy(slot.record.address, address, 4);
      os_memcpy(slot.record.mask, mask, 4);
      Store(instance->active, slot.record);
      answer = true;
    } else if (state == 3 || state == 5) {
      instance->seen = 0;
      context->dhcp_time = os_get_time();
      // The first discover or request opens reception. Without a configuration it is not answered
      // here but goes on to the partner, and a real server's reply is picked up by Learn.
      SetState(context, 6);
      answer = instance->configured != 0;
    } else if (state == 6 || state == 7) {
      // Repeated or renewing messages get the same answer again, without a change of state.
      answer = instance->configured != 0;
    }
  } else if (type == DHCP_RELEASE) {
    // After an answer from state 1 a release goes back to 1. Otherwise it goes back to waiting for
    // DHCP, 5 with a configuration and 3 without one, so the next discover can open reception
    // again.
    if (state == 8 || instance->seen)
      SetState(context, 1);
    else
      SetState(context, instance->configured ? 5 : 3);
  }
  bool configured = instance->configured != 0;
  Unlock(instance);
  if (answer) Answer(instance, packet, info);
  DHCP_free(info);
  // With a configuration the message is swallowed even if no answer was sent, so that a real
  // server does not see it and offer a second address.
  return configured ? IPSEC_CONSUMED : IPSEC_SUCCESS;
}

// Copies the packet into the target virtual context and queues it for the stack there.
std::uint32_t Redirect(IPSecEngineContext* target, SuperPacket* packet) {
  if (std::atomic_ref<InterfaceAdapterContext*>(target->adapter).load(std::memory_order_relaxed) == nullptr)
    return IPSEC_CONSUMED;
  SuperPacket* copy = SuperPacket_allocate();
  if (copy == nullptr) return IPSEC_NO_MEMORY;
  std::uint32_t status = SuperPacket_clone(copy, target, packet);
  if (status != IPSEC_SUCCESS) {
    SuperPacket_free(copy);
    return IPSEC_NO_MEMORY;
  }
  // The clone still carries the MAC of the adapter it arrived on, so it is addressed to the
  // target's adapter before its stack sees it.
  SuperPacket_set_destination_mac(copy, target->adapter_info.mac);
  // This call takes over the copy and frees it itself on failure, so there is nothing to release
  // here.
  IPFixupVirtualAdapter_process_inbound(target->fixup, copy);
  return IPSEC_CONSUMED;
}

bool Receiving(IPSecEngineContext* context) {
  std::uint32_t state = State(context);
  return state == 6 || state == 7;
}

// The look for a virtual context in state 6 or 7 whose address or broadcast is a packet's
// destination: the first such context of the active list takes a copy of the packet, unless it
// is the context the packet arrived on.
struct VirtualSearch {
  IPSecEngineContext* self;
  SuperPacket* packet;
  bool redirected;
  std::uint32_t status;
};

// Returning true ends the visit, false goes on to the next context.
bool RedirectToVirtual(IPSecEngineContext* context, void* data) {
  auto* search = static_cast<VirtualSearch*>(data);
  if (!Receiving(context)) return false;
  const IPSecEngineIPInfo info = IPSecEngine_ip_info_unlocked(context);
  const std::uint8_t* destination = search->packet->ip_header + 16;
  // A context without an address yet matches nothing; without this test it would be compared as
  // 0.0.0.0.
  if (os_bytes_equal(info.address, 0, 4)) return false;
  if (os_memcmp(info.address, destination, 4) != 0 && !IPAddress_is_broadcast(destination, info.address, info.mask))
    return false;
  // If the arrival context itself matches, the search ends without a copy and the packet continues
  // on its own road.
  if (context != search->self) {
    search->redirected = true;
    search->status = Redirect(context, search->packet);
  }
  return true;
}

// A real server's acknowledgement for the virtual adapter: its configuration becomes the active one.
void Learn(VirtualAdapterInstance* instance, SuperPacket* packet) {
  DHCPParseInfo* info = DHCP_parse(packet);
  if (info == nullptr) return;
  IPSecEngineContext* context = instance->context;
  // Acknowledgements for other clients also arrive as broadcasts, so the client MAC in the message
  // has to be this adapter's.
  if (info->message_type == DHCP_ACK && os_memcmp(info->header + kClientMacAt, context->adapter_info.mac, 6) == 0) {
    VirtualAdapterConfiguration learned{};
    os_memcpy(learned.address, info->header + kYourAddressAt, 4);
    const std::uint8_t* data = nullptr;
    std::uint32_t length = 0;
    if (DHCP_option(info, 1, &data, &length) && length >= 4) os_memcpy(learned.mask, data, 4);
    if (DHCP_option(info, 3, &data, &length) && length >= 4) os_memcpy(learned.gateway, data, 4);
    if (DHCP_option(info, 6, &data, &length)) {
      // Counts whole addresses and caps them at the slots there are: a length of 10 gives 2, and
      // the two odd bytes are ignored.
      learned.dns_count = length / 4 < kDhcpMaxDns ? length / 4 : kDhcpMaxDns;
      os_memcpy(learned.dns, data, learned.dns_count * 4);
    }
    if (DHCP_option(info, 15, &data, &length))
      os_memcpy(learned.domain_name, data, length < 63 ? length : 63);
    if (DHCP_option(info, 44, &data, &length)) {
      learned.wins_count = length / 4 < kDhcpMaxWins ? length / 4 : kDhcpMaxWins;
      os_memcpy(learned.wins, data, learned.wins_count * 4);
    }
    if (DHCP_option(info, 47, &data, &length))
      os_memcpy(learned.netbios_scope, data, length < 63 ? length : 63);
    Lock(instance);
    Store(instance->active, learned);
    // The server's own address, as the acknowledgement names it.
    if (DHCP_option(info, 54, &data, &length) && length >= 4) os_memcpy(instance->active.server, data, 4);
    // State 7 is the one in which a get of the configuration succeeds.
    SetState(context, 7);
    Unlock(instance);
  }
  DHCP_free(info);
}

// Runs later in a system worker thread, where it hands the packet to the stack. The item and its
// parameters are freed here because the scheduling call left them to the worker.
void Worker(NDIS_WORK_ITEM* item, PVOID parameter) {
  auto* params = static_cast<AsyncReceiveParams*>(parameter);
  if (params == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0, "IPFixupVirtualAdapter_process_inbound_worker: invalid parameter struct 0x%X", 0u);
    os_free(item);
    return;
  }
  std::uint32_t status = IPFixup_deliver_inbound(params->chain, params->packet);
  // A negative status leaves the packet with the worker; otherwise the stack side has taken it.
  if (ipsec_negative(status)) SuperPacket_free(params->packet);
  os_free(params);
  os_free(item);
}

}  // namespace

// Finds an option through the offset table, without walking the bytes again. The data pointer
// leads into info and is valid until DHCP_free; when the option is absent the outputs stay as they
// were.
bool DHCP_option(const DHCPParseInfo* info, std::uint8_t code, const std::uint8_t** data, std::uint32_t* length) {
  std::uint16_t at = info->option_at[code];
  if (at == kNoOption) return false;
  *length = info->options[at + 1];
  *data = info->options + at + 2;
  return true;
}

// Takes a message in one piece and returns an allocated copy with an index of its options, or
// null. The caller releases it with DHCP_free.
DHCPParseInfo* DHCP_parse_bytes(const std::uint8_t* message, std::uint32_t length) {
  if (length < kBootpHeader) {
    os_log_printf(OS_LOG_ERROR, 0, "Failed to read BOOTPHeader %08x", IPSEC_TOO_LARGE);
    return nullptr;
  }
  std::uint32_t options_length = length - kBootpHeader;
  if (options_length > 0xFFFF - 2) options_length = 0xFFFF - 2;  // the table's offsets are 16-bit
  // Header, table and options share one allocation, with the options at its end, so one free
  // releases everything.
  auto* info = static_cast<DHCPParseInfo*>(os_malloc(sizeof(DHCPParseInfo) + options_length + kParseExtra));
  if (info == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0, "Failed to allocate data for DHCP_parse_info");
    return nullptr;
  }
  os_memcpy(info->header, message, kBootpHeader);
  if (os_memcmp(info->header + kCookieAt, kCookie, 4) != 0) {
    std::uint32_t read = 0;
    std::uint32_t expected = 0;
    os_memcpy(&read, info->header + kCookieAt, 4);
    os_memcpy(&expected, kCookie, 4);
    os_log_printf(OS_LOG_ERROR, 0, "DHCP Magic cookie was wrong was %08x expected %08x", read, expected);
    os_free(info);
    return nullptr;
  }
  for (std::uint16_t& at : info->option_at) at = kNoOption;
  info->options_length = options_length;
  os_memcpy(info->options, message + kBootpHeader, options_length);
  // The walk is bounded by the bytes present: a code without its length byte, or a length that
  // runs past the end, ends it with a failure.
  std::uint32_t at = 0;
  while (at < options_length) {
    std::uint8_t code = info->options[at];
    // Code 0 is padding: a single byte without a length.
    if (code == 0) {
      ++at;
      continue;
    }
    if (code == 255) break;
    // The first test makes sure that the length byte exists before the second one reads it. With 6
    // option bytes and a code at 3, a length of 1 ends exactly at 6 and is accepted, while 2 would
    // end at 7 and fails.
    if (at + 1 >= options_length || at + 2 + info->options[at + 1] > options_length) {
      os_log_printf(OS_LOG_ERROR, 0, "Failed to find DHCP Options %08x", IPSEC_TOO_LARGE);
      os_free(info);
      return nullptr;
    }
    // The first occurrence of a repeated option counts; later ones are skipped.
    if (info->option_at[code] == kNoOption) info->option_at[code] = static_cast<std::uint16_t>(at);
    at += 2 + info->options[at + 1];
  }
  const std::uint8_t* type = nullptr;
  std::uint32_t type_length = 0;
  // A missing type, or one that is not a single byte, becomes 255, which none of the callers'
  // tests match.
  info->message_type = DHCP_option(info, 53, &type, &type_length) && type_length == 1 ? type[0] : 255;
  return info;
}

DHCPParseInfo* DHCP_parse(SuperPacket* packet) {
  // The message behind the UDP header, as far as the datagram and the packet both reach.
  if (packet->payload_length < kUdpHeader + kBootpHeader) {
    os_log_printf(OS_LOG_ERROR, 0, "Failed to read BOOTPHeader %08x", IPSEC_TOO_LARGE);
    return nullptr;
  }
  std::uint32_t length = packet->payload_length - kUdpHeader;
  // The packet's data may be spread over several buffers, so it is first copied into one block.
  // DHCP_parse_bytes makes its own copy, and the block can be freed right after.
  auto* bytes = static_cast<std::uint8_t*>(os_malloc(length));
  if (bytes == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0, "Failed to allocate data for DHCP_parse_info");
    return nullptr;
  }
  DHCPParseInfo* info = nullptr;
  std::uint32_t status = packet_skip_read(packet->cursor, kUdpHeader, bytes, length);
  if (status != IPSEC_SUCCESS)
    os_log_printf(OS_LOG_ERROR, 0, "Failed to read DHCP Options %08x", status);
  else
    info = DHCP_parse_bytes(bytes, length);
  os_free(bytes);
  return info;
}

void DHCP_free(DHCPParseInfo* info) { os_free(info); }

// Checks a record from outside before it is stored. The gateway is not tested, as zero is its way
// to say none.
std::uint32_t VirtualAdapter_validate_configuration(const VirtualAdapterConfiguration* c) {
  if (BadAddress(c->address) || os_bytes_equal(c->mask, 0, 4)) return IPSEC_BAD_ARGUMENT;
  // The record has six DNS and two WINS slots: a larger count cannot be handed out.
  if (c->dns_count > kDhcpMaxDns || c->wins_count > kDhcpMaxWins) return IPSEC_BAD_ARGUMENT;
  for (std::uint32_t i = 0; i < c->dns_count; ++i)
    if (BadAddress(c->dns[i])) return IPSEC_BAD_ARGUMENT;
  for (std::uint32_t i = 0; i < c->wins_count; ++i)
    if (BadAddress(c->wins[i])) return IPSEC_BAD_ARGUMENT;
  // A scope is sent only together with WINS servers, so one without them could not be handed out.
  if (c->netbios_scope[0] != 0 && c->wins_count == 0) return IPSEC_BAD_ARGUMENT;
  return IPSEC_SUCCESS;
}

void VirtualAdapter_default_configuration(const std::uint8_t* mac, VirtualAdapterConfiguration* c) {
  os_memzero(c, sizeof *c);
  // The third byte depends on the last MAC byte, so that adapters tend to get different networks:
  // 0x10 gives 192.168.237.1. The difference wraps modulo 256, so 254 gives 255.
  const std::uint8_t address[4] = {192, 168, static_cast<std::uint8_t>(253 - mac[5]), 1};
  const std::uint8_t mask[4] = {255, 255, 255, 0};
  os_memcpy(c->address, address, 4);
  os_memcpy(c->mask, mask, 4);
}

void VirtualAdapter_server_address(const VirtualAdapterConfiguration* c, std::uint8_t* server) {
  for (int i = 0; i < 3; ++i) server[i] = static_cast<std::uint8_t>(c->address[i] & c->mask[i]);
  server[3] = c->address[3] == 1 ? 2 : 1;
}

// The adapter's MAC must be known by now, because the default configuration is derived from it
// once, here. The active slot stays zeroed and there is no partner.
std::uint32_t IPFixupVirtualAdapter_initialize(void** out, IPSecEngineContext* context, std::uint32_t kind) {
  *out = nullptr;
  if (kind != FIXUP_VIRTUAL_ADAPTER) return IPSEC_BAD_ARGUMENT;
  auto* instance = static_cast<VirtualAdapterInstance*>(os_malloc(sizeof(VirtualAdapterInstance)));
  if (instance == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(instance, sizeof *instance);
  instance->context = context;
  VirtualAdapterConfiguration fallback;
  VirtualAdapter_default_configuration(context->adapter_info.mac, &fallback);
  Store(instance->fallback, fallback);
  *out = instance;
  return IPSEC_SUCCESS;
}

void IPFixupVirtualAdapter_free(void* instance) { os_free(instance); }

// The value is copied to a local buffer under the lock and checked against the caller's capacity
// afterwards, so the caller's memory is not touched while the spinlock is held.
std::uint32_t IPFixupVirtualAdapter_get(void* opaque, std::uint32_t type, void* value, std::uint32_t* length,
                                        std::uint32_t capacity) {
  auto* instance = static_cast<VirtualAdapterInstance*>(opaque);
  std::uint8_t bytes[sizeof(VirtualAdapterConfiguration)];
  std::uint32_t size = 0;
  Lock(instance);
  std::uint32_t state = State(instance->context);
  std::uint32_t status = IPSEC_SUCCESS;
  if (type == VIRTUAL_ADAPTER_CONFIGURATION) {
    // A configuration that was set but not confirmed by an acknowledgement is not reported; the
    // status returned below keeps the copied bytes from leaving.
    if (state != 7) status = IPSEC_NOT_INITIALISED;
    size = sizeof(VirtualAdapterConfiguration);
    os_memcpy(bytes, &instance->active.record, size);
  } else if (type == VIRTUAL_ADAPTER_PARTNER) {
    // The partner travels as its context's 4-byte wire handle, never as an address.
    const std::uint32_t handle = IPSecEngine_handle(instance->partner, EngineHandleKind::kContext);
    size = 4;
    os_memcpy(bytes, &handle, size);
  } else if (type == VIRTUAL_ADAPTER_STATE) {
    size = 4;
    os_memcpy(bytes, &state, 4);
  } else if (type == VIRTUAL_ADAPTER_DEFAULT_CONFIGURATION) {
    size = sizeof(VirtualAdapterConfiguration);
    os_memcpy(bytes, &instance->fallback.record, size);
  } else {
    status = IPSEC_UNSUPPORTED;
  }
  Unlock(instance);
  *length = 0;
  if (status != IPSEC_SUCCESS) return status;
  *length = size;
  if (capacity < size || value == nullptr) return IPSEC_BUFFER_TOO_SMALL;
  os_memcpy(value, bytes, size);
  return IPSEC_SUCCESS;
}

std::uint32_t IPFixupVirtualAdapter_set(void* opaque, std::uint32_t type, const void* value, std::uint32_t length) {
  auto* instance = static_cast<VirtualAdapterInstance*>(opaque);
  IPSecEngineContext* context = instance->context;
  if (type == VIRTUAL_ADAPTER_CONFIGURATION || type == VIRTUAL_ADAPTER_DEFAULT_CONFIGURATION) {
    if (value == nullptr || length != sizeof(VirtualAdapterConfiguration)) return IPSEC_BAD_ARGUMENT;
    VirtualAdapterConfiguration record;
    // The private copy is what gets both validated and stored, so a later change of the caller's
    // buffer has no effect.
    os_memcpy(&record, value, sizeof record);
    std::uint32_t status = VirtualAdapter_validate_configuration(&record);
    if (status != IPSEC_SUCCESS) return status;
    Lock(instance);
    if (type == VIRTUAL_ADAPTER_DEFAULT_CONFIGURATION) {
      // The default is accepted in any state and takes effect with the next DHCP message answered
      // in state 1.
      Store(instance->fallback, record);
    } else {
      std::uint32_t state = State(context);
      if (state != 2 && state != 3) {
        status = IPSEC_NOT_INITIALISED;
      } else {
        Store(instance->active, record);
        instance->configured = 1;
        if (state == 2) instance->partner = nullptr;
        // Configuration first leads from 2 to 4, where the partner is still awaited; with the
        // partner already set in 3, both halves are there and the state becomes 5.
        SetState(context, state == 2 ? 4 : 5);
      }
    }
    Unlock(instance);
    return status;
  }
  if (type == VIRTUAL_ADAPTER_PARTNER) {
    if (value == nullptr || length != 4) return IPSEC_BAD_ARGUMENT;
    std::uint32_t handle = 0;
    os_memcpy(&handle, value, 4);
    IPSecEngineContext* partner = IPSecEngine_context_from_handle(handle, EngineHandleKind::kContext);
    // Handle 0 is a valid request to remove the partner, whereas an unknown nonzero handle is an
    // error.
    if (handle != 0 && partner == nullptr) return IPSEC_BAD_ARGUMENT;
    std::uint32_t status = IPSEC_SUCCESS;
    Lock(instance);
    std::uint32_t state = State(context);
    if (state == 2) {
      // Naming the partner first starts a new setup, so what an earlier one left in the active
      // slot is dropped.
      instance->configured = 0;
      os_memzero(&instance->active, sizeof instance->active);
      instance->partner = partner;
      if (partner != nullptr) SetState(context, 3);
    } else if (state == 4) {
      // Here the configuration came first and is kept; the partner completes it.
      instance->partner = partner;
      if (partner != nullptr) SetState(context, 5);
    } else if (partner != nullptr) {
      status = IPSEC_NOT_INITIALISED;
    } else {
      instance->partner = nullptr;
    }
    Unlock(instance);
    return status;
  }
  return IPSEC_UNSUPPORTED;
}

std::uint32_t IPFixupVirtualAdapter_outbound(void* opaque, SuperPacket* packet, SPDEntry* /*entry*/,
                                             SABundleEntry* /*bundle*/, SADEntry* /*sa*/, std::uint32_t stage) {
  auto* instance = static_cast<VirtualAdapterInstance*>(opaque);
  IPSecEngineContext* context = instance->context;
  // In state 0 the context is not a virtual one, and its packets take their normal road.
  if (State(context) == 0) return IPSEC_SUCCESS;
  // True for 0x80, the look-up of the first SA, and for the bypass stage 0xE0, but not for 0x81
  // and above. A DHCP message is thus handled once, however many SAs its bundle has.
  if ((stage & 0x80) != 0 && (stage & 0x1F) == 0 && UdpTo(packet, kServerPort)) {
    std::uint32_t status = DhcpService(instance, packet);
    if (status == IPSEC_CONSUMED) return status;
  }
  if ((stage & FIXUP_STAGE_LAST) == 0) return IPSEC_SUCCESS;
  // Held until the partner has processed the copy, so a set call cannot change the partner in
  // between. Nothing on that path may take this context's lock again.
  Lock(instance);
  IPSecEngineContext* partner = instance->partner;
  if (partner == nullptr) {
    Unlock(instance);
    return IPSEC_CONSUMED;
  }
  if (partner->adapter != nullptr) {
    SuperPacket* copy = SuperPacket_allocate();
    if (copy != nullptr) {
      if (SuperPacket_clone(copy, partner, packet) == IPSEC_SUCCESS) {
        // The copy leaves through the partner's adapter and so has to carry that adapter's MAC as
        // its source.
        SuperPacket_set_source_mac(copy, partner->adapter_info.mac);
        if (ipsec_negative(IPFixup_process_outbound(partner->fixup, copy))) SuperPacket_free(copy);
      } else {
        SuperPacket_free(copy);
      }
    }
  }
  Unlock(instance);
  // The virtual adapter has no wire of its own, so the original ends here whether or not a copy
  // got away.
  return IPSEC_CONSUMED;
}

std::uint32_t IPFixupVirtualAdapter_inbound(void* opaque, SuperPacket* packet, SPDEntry* /*entry*/,
                                            SABundleEntry* /*bundle*/, SADEntry* /*sa*/, std::uint32_t stage) {
  auto* instance = static_cast<VirtualAdapterInstance*>(opaque);
  IPSecEngineContext* context = instance->context;
  std::uint32_t state = State(context);
  if ((stage & FIXUP_STAGE_LAST) != 0 && stage != FIXUP_STAGE_WHOLE && packet->ip_header_length != 0) {
    const IPSecEngineIPInfo own = IPSecEngine_ip_info_unlocked(context);
    // The search is needed only for packets not addressed to this context, and is skipped while
    // the context has no address.
    if (!os_bytes_equal(own.address, 0, 4) && os_memcmp(packet->ip_header + 16, own.address, 4) != 0) {
      VirtualSearch search{context, packet, false, IPSEC_SUCCESS};
      IPSecEngine_visit_active(RedirectToVirtual, &search);
      if (search.redirected) return search.status;
    }
    // The acknowledgement is read but not consumed: the stack needs it too, to configure its side
    // of the adapter.
    if ((state == 6 || state == 7) && UdpTo(packet, kClientPort)) Learn(instance, packet);
    return IPSEC_SUCCESS;
  }
  // A broadcast or multicast arriving on a context in state 0 is copied to every receiving virtual
  // context with an adapter, while the original goes on as usual.
  if (stage == FIXUP_STAGE_WHOLE && state == 0 && MAC_is_group(packet->destination_mac) &&
      packet->ip_header_length != 0) {
    IPSecEngineContext* target = nullptr;
    // The previous target is passed back in as the place to continue from, so it must not be
    // changed inside the loop.
    while (IPSecEngine_enumerate_contexts(nullptr, &target, nullptr, nullptr, target) == IPSEC_SUCCESS) {
      if (target == context || !Receiving(target) || target->adapter == nullptr) continue;
      Redirect(target, packet);
    }
  }
  return IPSEC_SUCCESS;
}

// Takes over the packet in every case: on failure it is freed here, and the caller must not free
// it again.
std::uint32_t IPFixupVirtualAdapter_process_inbound(IPFixupChain* chain, SuperPacket* packet) {
  auto* item = static_cast<NDIS_WORK_ITEM*>(os_malloc(sizeof(NDIS_WORK_ITEM)));
  if (item == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0, "IPFixupVirtualAdapter_process_inbound: failed to allocate NDIS_WORK_ITEM (%u bytes)",
                  static_cast<unsigned>(sizeof(NDIS_WORK_ITEM)));
    SuperPacket_free(packet);
    return IPSEC_NO_MEMORY;
  }
  auto* params = static_cast<AsyncReceiveParams*>(os_malloc(sizeof(AsyncReceiveParams)));
  if (params == nullptr) {
    os_log_printf(OS_LOG_ERROR, 0,
                  "IPFixupVirtualAdapter_process_inbound: failed to allocate IpFixupVirtualAdapter_Async_Recv_Params "
                  "(%u bytes)",
                  static_cast<unsigned>(sizeof(AsyncReceiveParams)));
    os_free(item);
    SuperPacket_free(packet);
    return IPSEC_NO_MEMORY;
  }
  params->chain = chain;
  params->packet = packet;
  NdisInitializeWorkItem(item, Worker, params);
  // Once this succeeds the worker may already have run and freed item, params and packet, so none
  // of them is used after it.
  NDIS_STATUS status = NdisScheduleWorkItem(item);
  if (status != NDIS_STATUS_SUCCESS) {
    os_log_printf(OS_LOG_ERROR, 0, "IPFixupVirtualAdapter_process_inbound: NdisScheduleWorkItem() failed with 0x%X",
                  static_cast<unsigned>(status));
    os_free(params);
    os_free(item);
    SuperPacket_free(packet);
    return static_cast<std::uint32_t>(status);
  }
  return IPSEC_SUCCESS;
}
