// IP fragmentation and reassembly of one side of an engine context.
//
// Reassembly keeps one record per held fragment, with the fragment's data copied once into a
// buffer of the interface driver; a complete datagram is rebuilt by chaining those buffers behind
// a new packet, so no data is copied twice. The reassembly list, its counts and the held bytes
// are guarded by the state's spin lock; packets go to callbacks only after it is released.
//
// Each reassembly keeps its records in offset order as they come, and remembers how far the
// chain of exactly adjacent records from offset 0 reaches; a new fragment only extends that
// chain from where it stopped. So a fragment costs at most time linear in the fragments held,
// and one held in order costs constant time. A datagram holds at most
// kIPFragMaxFragmentsPerDatagram fragments.
#include "kvtp/road/ip_frag.h"

#include <atomic>

#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/engine_packet.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/icmp_error.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_util.h"
#include "kvtp/road/superpacket.h"

namespace {

constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint16_t kOffsetMask = 0x1FFF;
constexpr std::uint32_t kDatagramMax = 65535;
// What a held fragment costs besides its data (its record), charged against the held bytes so
// that fragments without data are bounded too.
constexpr std::uint32_t kRecordCharge = 128;

struct FragmentRecord {
  std::uint32_t offset;  // bytes
  std::uint32_t more;
  std::uint32_t data_length;
  std::uint8_t header[kIpHeaderMax];
  std::uint32_t header_length;
  PNDIS_BUFFER data;  // null for a fragment without data
  FragmentRecord* next;            // the reassembly's list, newest first
  FragmentRecord* next_by_offset;  // offset order; records of one offset in the order they came
  FragmentRecord* next_in_order;   // the chain from offset 0
  std::uint32_t chained;           // taken into a complete chain
  // First fragment only: the frame's hardware addresses and its destination on arrival.
  std::uint8_t destination_mac[6];
  std::uint8_t source_mac[6];
  std::uint8_t frame_destination[4];
};

struct Reassembly {
  std::uint16_t identification;
  std::uint8_t source[4];
  std::uint8_t destination[4];
  std::uint8_t protocol;
  std::uint64_t last_time;
  FragmentRecord* fragments;  // newest first
  FragmentRecord* by_offset;  // the same records in offset order
  FragmentRecord* last_by_offset;
  // The last record of the chain from offset 0 found so far (null before the chain has a first
  // record) and the offset where that chain ends.
  FragmentRecord* chain_last;
  std::uint32_t chain_end;
  std::uint32_t count;  // records held
  std::uint32_t held_bytes;
  Reassembly* next;
};

}  // namespace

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
  os_spinlock lock;
  Reassembly* reassemblies;  // newest first; guarded by lock
  std::uint32_t reassembly_count;
  std::uint32_t fragment_count;
  std::uint32_t held_bytes;
  std::uint32_t max_reassemblies;
  std::uint32_t max_held_bytes;
  std::uint64_t oversized;
  IPFragStatistics statistics;
};

namespace {

constexpr std::uint32_t kStateTag = ipsec_tag("IPFX");

// Counters are raised without the lock (fragmenting touches nothing else that is shared).
void Count(std::uint64_t& counter, std::uint64_t n = 1) {
  std::atomic_ref<std::uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
}

std::uint16_t FragmentWord(const std::uint8_t* header) {
  return static_cast<std::uint16_t>((header[6] << 8) | header[7]);
}

bool SameDatagram(const Reassembly* r, const std::uint8_t* header) {
  return r->identification == static_cast<std::uint16_t>((header[4] << 8) | header[5]) && r->protocol == header[9] &&
         os_memcmp(r->source, header + 12, 4) == 0 && os_memcmp(r->destination, header + 16, 4) == 0;
}

std::uint32_t Charge(const FragmentRecord* record) { return record->data_length + kRecordCharge; }

void FreeRecord(IPFragState* state, FragmentRecord* record) {
  if (record->data != nullptr) shim_free_buffer(state->context, record->data);
  os_free(record);
}

// A record whose time-out notice is still to be given: taken out under the lock, told about and
// freed outside it.
struct Dropped {
  FragmentRecord* records = nullptr;  // linked through next
};

// Takes a reassembly off the list and moves its records to the dropped list; under the lock.
void Unlink(IPFragState* state, Reassembly* reassembly, Dropped* dropped) {
  for (Reassembly** link = &state->reassemblies; *link != nullptr; link = &(*link)->next) {
    if (*link != reassembly) continue;
    *link = reassembly->next;
    break;
  }
  FragmentRecord* record = reassembly->fragments;
  while (record != nullptr) {
    FragmentRecord* next = record->next;
    record->next = dropped->records;
    dropped->records = record;
    --state->fragment_count;
    record = next;
  }
  state->held_bytes -= reassembly->held_bytes;
  --state->reassembly_count;
  os_free(reassembly);
}

// Drops a reassembly as a time-out does: counted; each fragment is told about when `notify` holds.
void TimeOut(IPFragState* state, Reassembly* reassembly, Dropped* dropped) {
  Count(state->statistics.fragments_timed_out, reassembly->count);
  Count(state->statistics.reassemblies_timed_out);
  Unlink(state, reassembly, dropped);
}

// Outside the lock: the time-out notices (when asked for) and the freeing of the records.
void Settle(IPFragState* state, Dropped* dropped, bool notify) {
  FragmentRecord* record = dropped->records;
  while (record != nullptr) {
    FragmentRecord* next = record->next;
    if (notify && state->timeout_notice != nullptr)
      state->timeout_notice(state->context, record->header, record->header_length, record->data_length, record->data);
    FreeRecord(state, record);
    record = next;
  }
  dropped->records = nullptr;
}

Reassembly* Oldest(IPFragState* state) {
  Reassembly* oldest = nullptr;
  for (Reassembly* r = state->reassemblies; r != nullptr; r = r->next)
    if (oldest == nullptr || r->last_time <= oldest->last_time) oldest = r;
  return oldest;
}

// A record of the fragment with its data copied into a buffer of its own (IPFrag_reassemble).
std::uint32_t MakeRecord(IPFragState* state, SuperPacket* packet, FragmentRecord** out) {
  auto* record = static_cast<FragmentRecord*>(os_malloc(sizeof(FragmentRecord)));
  if (record == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(record, sizeof *record);
  std::uint16_t word = FragmentWord(packet->ip_header);
  record->offset = static_cast<std::uint32_t>(word & kOffsetMask) * 8;
  record->more = (word & kMoreFragments) != 0 ? 1 : 0;
  record->data_length = packet->payload_length;
  record->header_length = packet->ip_header_length;
  os_memcpy(record->header, packet->ip_header, packet->ip_header_length);
  if (record->offset == 0) {
    // The rebuilt datagram takes this header: no more-fragments flag and no offset (DF kept).
    IPHeader_set_fragment_word(record->header, static_cast<std::uint16_t>(word & kDontFragment));
    os_memcpy(record->destination_mac, packet->destination_mac, 6);
    os_memcpy(record->source_mac, packet->source_mac, 6);
    os_memcpy(record->frame_destination, packet->frame_destination, 4);
  }
  if (record->data_length != 0) {
    NDIS_STATUS status = shim_allocate_buffer(state->context, &record->data, record->data_length);
    std::uint32_t copied = status == NDIS_STATUS_SUCCESS
                               ? packet_read_at(packet->cursor, buffer_get_data(record->data), record->data_length)
                               : IPSEC_OUT_OF_MEMORY;
    if (status == NDIS_STATUS_SUCCESS && buffer_get_length(record->data) < record->data_length) copied = IPSEC_NO_MEMORY;
    if (copied != IPSEC_SUCCESS) {
      FreeRecord(state, record);
      return IPSEC_OUT_OF_MEMORY;
    }
  }
  *out = record;
  return IPSEC_SUCCESS;
}

// Puts a record into the reassembly's two lists: at the head of the newest-first list, and in the
// offset list behind every record of a smaller or equal offset (at its end when it comes in order).
void Insert(Reassembly* reassembly, FragmentRecord* record) {
  record->next = reassembly->fragments;
  reassembly->fragments = record;
  ++reassembly->count;
  FragmentRecord* last = reassembly->last_by_offset;
  if (last == nullptr || last->offset <= record->offset) {
    record->next_by_offset = nullptr;
    if (last == nullptr)
      reassembly->by_offset = record;
    else
      last->next_by_offset = record;
    reassembly->last_by_offset = record;
    return;
  }
  FragmentRecord** link = &reassembly->by_offset;
  while ((*link)->offset <= record->offset) link = &(*link)->next_by_offset;
  record->next_by_offset = *link;
  *link = record;
}

// The records of a complete datagram in offset order (linked through next_in_order), or null.
// The chain starts at the oldest record of offset 0; each step takes the oldest record that
// starts exactly where the chain ends, until one without more fragments. A record without data
// only starts or ends a chain, so the walk always moves on. The walk goes on from where the last
// one stopped: a record that came since then is newer than every record the chain holds, so it
// can only extend the chain, never change a step already taken.
FragmentRecord* CompleteChain(Reassembly* reassembly) {
  FragmentRecord* at = reassembly->chain_last;
  if (at == nullptr) {
    at = reassembly->by_offset;
    if (at == nullptr || at->offset != 0) return nullptr;
    reassembly->chain_last = at;
    reassembly->chain_end = at->data_length;
  }
  std::uint32_t end = reassembly->chain_end;
  FragmentRecord* scan = at->next_by_offset;
  while (at->more) {
    while (scan != nullptr && scan->offset < end) scan = scan->next_by_offset;
    FragmentRecord* found = scan;
    while (found != nullptr && found->offset == end && found->data_length == 0 && found->more)
      found = found->next_by_offset;
    if (found == nullptr || found->offset != end) break;
    at->next_in_order = found;
    at = found;
    end += found->data_length;
    scan = found->next_by_offset;
  }
  at->next_in_order = nullptr;
  reassembly->chain_last = at;
  reassembly->chain_end = end;
  return at->more ? nullptr : reassembly->by_offset;
}

// Takes the chained records out of the reassembly (which is freed when nothing is left in it);
// what stays, overlapping or repeated fragments, waits for the time-out.
void TakeChain(IPFragState* state, Reassembly* reassembly, FragmentRecord* chain) {
  for (FragmentRecord* c = chain; c != nullptr; c = c->next_in_order) {
    c->chained = 1;
    --state->fragment_count;
    --reassembly->count;
    state->held_bytes -= Charge(c);
    reassembly->held_bytes -= Charge(c);
  }
  for (FragmentRecord** link = &reassembly->fragments; *link != nullptr;) {
    if ((*link)->chained)
      *link = (*link)->next;
    else
      link = &(*link)->next;
  }
  reassembly->last_by_offset = nullptr;
  for (FragmentRecord** link = &reassembly->by_offset; *link != nullptr;) {
    if ((*link)->chained) {
      *link = (*link)->next_by_offset;
    } else {
      reassembly->last_by_offset = *link;
      link = &(*link)->next_by_offset;
    }
  }
  reassembly->chain_last = nullptr;
  reassembly->chain_end = 0;
  if (reassembly->fragments == nullptr) {
    Dropped none;
    Unlink(state, reassembly, &none);
  }
}

void FreeChain(IPFragState* state, FragmentRecord* chain) {
  while (chain != nullptr) {
    FragmentRecord* next = chain->next_in_order;
    FreeRecord(state, chain);
    chain = next;
  }
}

// The datagram of a complete chain as a new packet (the records' buffers chained in order), handed
// to the continue step.
std::uint32_t Rebuild(IPFragState* state, FragmentRecord* chain) {
  IPSecEngineContext* context = state->context;
  std::uint32_t payload = 0;
  std::uint32_t count = 0;
  for (FragmentRecord* c = chain; c != nullptr; c = c->next_in_order) {
    payload += c->data_length;
    ++count;
  }
  if (chain->header_length + payload > kDatagramMax) {
    Count(state->oversized);
    os_log_printf(OS_LOG_INFO, 0, "Reassembled datagram dropped: %u bytes would pass 65535",
                  static_cast<unsigned>(chain->header_length + payload));
    FreeChain(state, chain);
    return IPSEC_CONSUMED;
  }
  SuperPacket* packet = SuperPacket_allocate();
  if (packet == nullptr) {
    FreeChain(state, chain);
    return IPSEC_NO_MEMORY;
  }
  std::uint32_t status =
      SuperPacket_init_link(packet, context, chain->source_mac, chain->destination_mac, ETHER_TYPE_IPV4);
  PNDIS_PACKET made = nullptr;
  if (status == IPSEC_SUCCESS) status = static_cast<std::uint32_t>(shim_allocate_packet(context, &made));
  if (status != IPSEC_SUCCESS) {
    SuperPacket_free(packet);
    FreeChain(state, chain);
    return IPSEC_NO_MEMORY;
  }
  os_memcpy(packet->ip_header, chain->header, chain->header_length);
  packet->ip_header_length = chain->header_length;
  os_memcpy(packet->frame_destination, chain->frame_destination, 4);
  os_memcpy(packet->frame_source, chain->header + 12, 4);
  // The buffers move into the packet; the records go.
  FragmentRecord* c = chain;
  while (c != nullptr) {
    FragmentRecord* next = c->next_in_order;
    if (c->data != nullptr) packet_chain_at_back(made, c->data);
    c->data = nullptr;
    os_free(c);
    c = next;
  }
  packet->packet = made;
  packet->cursor = PacketCursor{packet_get_first_buffer(made), 0};
  packet->payload_length = payload;
  IPHeader_set_total_length(packet->ip_header, static_cast<std::uint16_t>(packet->ip_header_length + payload));
  IPHeader_set_fragment_word(packet->ip_header, 0);
  packet->headers_changed = 1;
  SuperPacket_read_transport_peek(packet);
  ICMP_quote_packet(packet, &packet->icmp_quote);
  Count(state->statistics.reassembled);
  Count(state->statistics.fragments_reassembled, count);
  os_log_printf(OS_LOG_TRACE, 0, "Fragment Reassembled size %d", static_cast<int>(payload));
  status = state->continue_with(packet);
  if (ipsec_negative(status)) SuperPacket_free(packet);
  return IPSEC_CONSUMED;
}

// Sends one fragment; a failure of the fragment that carries the given packet completes that
// packet with the failure (fragments already sent stay sent).
std::uint32_t SendFragment(IPFragState* state, SuperPacket* fragment) {
  Count(state->statistics.fragments_sent);
  std::uint32_t status = state->send(fragment);
  if (!ipsec_negative(status)) return status;
  PNDIS_PACKET given = fragment->packet != nullptr ? packet_get_wrapped(fragment->packet) : nullptr;
  if (given != nullptr) {
    packet_clear_wrapped(fragment->packet);
    if (state->completion1 != nullptr)
      state->completion1(state->context, given, static_cast<NDIS_STATUS>(status));
  }
  SuperPacket_free(fragment);
  return status;
}

// The next-hop MTU that a fragmentation-needed message tells the stack: the MTU less what the
// engine added to the stack's packet, so that the stack's next packet fits once wrapped.
std::uint32_t StackMtu(const SuperPacket* packet, std::uint32_t mtu) {
  std::uint32_t outer = packet->ip_header_length + packet->payload_length;
  std::uint32_t quoted = IPHeader_get_total_length(packet->icmp_quote.ip_header);
  std::uint32_t added = outer > quoted ? outer - quoted : 0;
  std::uint32_t next_hop = mtu > added ? mtu - added : 0;
  return next_hop < kIcmpMinimumNextHopMtu ? kIcmpMinimumNextHopMtu : next_hop;
}

}  // namespace

std::uint32_t IPFrag_create(IPFragState** state, std::uint32_t timeout_ms, std::uint32_t mtu,
                            std::uint32_t check_checksum, IPFragPacketFn send, IPFragPacketFn continue_with,
                            IPFragCompletionFn completion1, IPFragCompletionFn completion2,
                            IPFragTimeoutFn timeout_notice, IPSecEngineContext* context) {
  auto* made = static_cast<IPFragState*>(os_malloc(sizeof(IPFragState)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  std::uint32_t status = os_spinlock_init(&made->lock);
  if (status != IPSEC_SUCCESS) {
    os_free(made);
    return status;
  }
  made->tag = kStateTag;
  made->timeout_ms = timeout_ms;
  made->mtu = mtu;
  made->check_checksum = check_checksum;
  made->send = send;
  made->continue_with = continue_with;
  made->completion1 = completion1;
  made->completion2 = completion2;
  made->timeout_notice = timeout_notice;
  made->context = context;
  made->max_reassemblies = kIPFragDefaultMaxReassemblies;
  made->max_held_bytes = kIPFragDefaultMaxHeldBytes;
  *state = made;
  return IPSEC_SUCCESS;
}

void IPFrag_flush(IPFragState* state) {
  if (state == nullptr) return;
  Dropped dropped;
  os_spinlock_acquire(&state->lock);
  while (state->reassemblies != nullptr) TimeOut(state, state->reassemblies, &dropped);
  os_spinlock_release(&state->lock);
  Settle(state, &dropped, false);
}

void IPFrag_destroy(IPFragState* state) {
  if (state == nullptr) return;
  // Counted as time-outs, but told to no one: the context around the state is going away, and
  // an ICMP message would need its other components.
  IPFrag_flush(state);
  os_spinlock_free(&state->lock);
  state->tag = 0;
  os_free(state);
}

void IPFrag_set_limits(IPFragState* state, std::uint32_t max_reassemblies, std::uint32_t max_held_bytes) {
  os_spinlock_acquire(&state->lock);
  state->max_reassemblies = max_reassemblies;
  state->max_held_bytes = max_held_bytes;
  os_spinlock_release(&state->lock);
}

std::uint64_t IPFrag_oversized_drops(IPFragState* state) {
  return std::atomic_ref<std::uint64_t>(state->oversized).load(std::memory_order_relaxed);
}

std::uint32_t IPFrag_tick(IPFragState* state, std::uint64_t now) {
  Dropped dropped;
  os_spinlock_acquire(&state->lock);
  Reassembly* r = state->reassemblies;
  while (r != nullptr) {
    Reassembly* next = r->next;
    if (now > r->last_time && now - r->last_time > state->timeout_ms) TimeOut(state, r, &dropped);
    r = next;
  }
  os_spinlock_release(&state->lock);
  Settle(state, &dropped, true);
  return IPSEC_SUCCESS;
}

void IPFrag_get_statistics(IPFragState* state, IPFragStatistics* statistics) {
  os_spinlock_acquire(&state->lock);
  std::uint32_t fragments = state->fragment_count;
  std::uint32_t reassemblies = state->reassembly_count;
  os_spinlock_release(&state->lock);
  const std::uint64_t* from = &state->statistics.passed_whole;
  std::uint64_t* to = &statistics->passed_whole;
  for (int i = 0; i < 11; ++i) to[i] = std::atomic_ref<const std::uint64_t>(from[i]).load(std::memory_order_relaxed);
  statistics->held_fragments = fragments;
  statistics->held_reassemblies = reassemblies;
}

std::uint32_t IPFrag_ip_input(IPFragState* state, SuperPacket* packet) {
  const std::uint8_t* header = packet->ip_header;
  if (state->check_checksum && !IPHeader_checksum_ok(header)) {
    Count(state->statistics.dropped_bad_checksum);
    os_log_printf(OS_LOG_INFO, 0, "Packet dropped because IP Checksum was invalid");
    return IPSEC_CONSUMED;
  }
  std::uint16_t word = FragmentWord(header);
  if ((word & (kMoreFragments | kOffsetMask)) == 0) {
    Count(state->statistics.unfragmented_received);
    return state->continue_with(packet);
  }
  Count(state->statistics.fragments_received);

  std::uint32_t offset = static_cast<std::uint32_t>(word & kOffsetMask) * 8;
  if (offset + packet->payload_length > kDatagramMax - 20) {
    // The datagram cannot be rebuilt within a 16-bit total length: it goes with all of its pieces.
    Count(state->oversized);
    os_log_printf(OS_LOG_INFO, 0, "Fragment dropped: offset %u and %u bytes pass a 65535-byte datagram",
                  static_cast<unsigned>(offset), static_cast<unsigned>(packet->payload_length));
    Dropped dropped;
    os_spinlock_acquire(&state->lock);
    for (Reassembly* r = state->reassemblies; r != nullptr; r = r->next) {
      if (!SameDatagram(r, header)) continue;
      Unlink(state, r, &dropped);
      break;
    }
    os_spinlock_release(&state->lock);
    Settle(state, &dropped, false);
    return IPSEC_CONSUMED;
  }

  FragmentRecord* record = nullptr;
  std::uint32_t status = MakeRecord(state, packet, &record);
  if (status != IPSEC_SUCCESS) return status;
  if (Charge(record) > state->max_held_bytes) {
    Count(state->statistics.fragments_timed_out);
    FreeRecord(state, record);
    return IPSEC_CONSUMED;
  }

  std::uint64_t now = os_get_time();
  Dropped evicted;
  os_spinlock_acquire(&state->lock);
  Reassembly* found = nullptr;
  for (Reassembly* r = state->reassemblies; r != nullptr; r = r->next) {
    if (SameDatagram(r, header)) {
      found = r;
      break;
    }
  }
  if (found != nullptr && found->count >= kIPFragMaxFragmentsPerDatagram) {
    // One fragment too many: the datagram goes with it, counted as timed out, without ICMP.
    TimeOut(state, found, &evicted);
    os_spinlock_release(&state->lock);
    Settle(state, &evicted, false);
    Count(state->statistics.fragments_timed_out);
    FreeRecord(state, record);
    return IPSEC_CONSUMED;
  }
  // Room first: the oldest reassemblies go (the one this fragment belongs to among them, when it
  // is the oldest; the fragment then starts a new one).
  while (state->reassemblies != nullptr &&
         (state->held_bytes + Charge(record) > state->max_held_bytes ||
          (found == nullptr && state->reassembly_count >= state->max_reassemblies))) {
    Reassembly* oldest = Oldest(state);
    if (oldest == found) found = nullptr;
    TimeOut(state, oldest, &evicted);
  }
  if (found == nullptr && state->max_reassemblies == 0) {
    os_spinlock_release(&state->lock);
    Settle(state, &evicted, false);
    Count(state->statistics.fragments_timed_out);
    FreeRecord(state, record);
    return IPSEC_CONSUMED;
  }
  if (found == nullptr) {
    found = static_cast<Reassembly*>(os_malloc(sizeof(Reassembly)));
    if (found == nullptr) {
      os_spinlock_release(&state->lock);
      Settle(state, &evicted, false);
      FreeRecord(state, record);
      return IPSEC_OUT_OF_MEMORY;
    }
    os_memzero(found, sizeof *found);
    found->identification = static_cast<std::uint16_t>((header[4] << 8) | header[5]);
    os_memcpy(found->source, header + 12, 4);
    os_memcpy(found->destination, header + 16, 4);
    found->protocol = header[9];
    found->next = state->reassemblies;
    state->reassemblies = found;
    ++state->reassembly_count;
  }
  found->last_time = now;
  Insert(found, record);
  found->held_bytes += Charge(record);
  state->held_bytes += Charge(record);
  ++state->fragment_count;
  FragmentRecord* chain = CompleteChain(found);
  if (chain != nullptr) TakeChain(state, found, chain);
  os_spinlock_release(&state->lock);
  Settle(state, &evicted, false);

  if (chain == nullptr) return IPSEC_CONSUMED;
  status = Rebuild(state, chain);
  return status == IPSEC_NO_MEMORY ? status : IPSEC_CONSUMED;
}

std::uint32_t IPFrag_fragment(IPFragState* state, SuperPacket* packet) {
  std::uint32_t mtu = state->mtu;
  if (packet->path_mtu != 0 && packet->path_mtu < mtu) {
    mtu = packet->path_mtu;
    os_log_printf(OS_LOG_TRACE, 0, "MTU has been shrunk to %d", static_cast<int>(mtu));
  }
  std::uint32_t header_length = packet->ip_header_length;
  if (header_length + packet->payload_length <= mtu) {
    Count(state->statistics.passed_whole);
    return state->send(packet);
  }
  if ((FragmentWord(packet->ip_header) & kDontFragment) != 0) {
    os_log_printf(OS_LOG_INFO, 0, "   IPFrag_fragment: Packet dropped because it was marked don't fragment");
    Count(state->statistics.dropped_dont_fragment);
    if (packet->icmp_quote.ip_header_length >= 20)
      ICMP_send_fragmentation_needed(state->context, &packet->icmp_quote, 0, StackMtu(packet, mtu));
    return IPSEC_CONSUMED;
  }

  std::uint8_t later_header[kIpHeaderMax];
  std::uint32_t later_length = IPHeader_fragment_header(later_header, packet->ip_header);
  if (mtu < header_length + 8 || mtu < later_length + 8) return IPSEC_TOO_LARGE;
  Count(state->statistics.fragmented);

  std::uint32_t first_data = (mtu - header_length) & ~7u;
  SuperPacket* fragment = SuperPacket_allocate();
  if (fragment == nullptr) return IPSEC_NO_MEMORY;
  PNDIS_BUFFER buffer = nullptr;
  std::uint32_t buffer_offset = 0;
  std::uint32_t status = SuperPacket_first_fragment(fragment, packet, first_data, &buffer, &buffer_offset);
  if (status != IPSEC_SUCCESS) {
    SuperPacket_free(fragment);
    return IPSEC_NO_MEMORY;
  }
  fragment->path_mtu = packet->path_mtu;
  Count(state->statistics.fragments_sent);
  status = state->send(fragment);
  if (ipsec_negative(status)) {
    SuperPacket_free(fragment);
    return status;
  }

  std::uint32_t step = (mtu - later_length) & ~7u;
  std::uint32_t offset = first_data;
  std::uint32_t remaining = packet->payload_length - first_data;
  while (remaining > 0) {
    std::uint32_t length = remaining < step ? remaining : step;
    std::uint32_t last = length == remaining ? 1 : 0;
    fragment = SuperPacket_allocate();
    if (fragment == nullptr) return IPSEC_NO_MEMORY;
    status = SuperPacket_next_fragment(fragment, packet, later_header, length, &buffer, &buffer_offset, offset, last);
    if (status != IPSEC_SUCCESS) {
      SuperPacket_free(fragment);
      return IPSEC_NO_MEMORY;
    }
    fragment->path_mtu = packet->path_mtu;
    status = SendFragment(state, fragment);
    if (ipsec_negative(status)) return status;
    offset += length;
    remaining -= length;
  }
  return IPSEC_CONSUMED;
}
