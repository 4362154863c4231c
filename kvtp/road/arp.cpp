// ARP for one engine context: the entry table of learned next hops, the packets that wait for a
// next hop's answer (one pending request each, retried with a doubling interval), the proxy
// answers of the virtual adapter, and the link destination of packets whose IP destination the
// engine changed.
//
// The spin lock guards both tables, the counts and the IP information; frames are built and sent,
// and queued packets handed on, only after it is released. The outbound road reads the entry
// table and the IP information without it: the table in a read section (a dropped entry is freed
// once the readers have left), the entry's address and expiry as atomic words, and the IP
// information under a sequence count.
#include "kvtp/road/arp.h"

#include <atomic>

#include "kvtp/engine_context.h"
#include "kvtp/engine_status.h"
#include "kvtp/db/hash_table.h"
#include "kvtp/road/ip_frag.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/os/os_route.h"
#include "kvtp/road/packet_road.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/road/superpacket.h"

namespace {

constexpr std::uint32_t kStateTag = ipsec_tag("ARPX");
constexpr std::uint32_t kTableBuckets = 17;
constexpr std::uint32_t kTableLoad = 3;
constexpr std::uint32_t kMessageLength = 28;
constexpr std::uint16_t kOperationRequest = 1;
constexpr std::uint16_t kOperationReply = 2;
const std::uint8_t kBroadcastMac[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct ARPEntry {
  HashItem item;  // first: the table's key and link
  std::uint8_t ip[4];
  std::uint64_t mac;  // the six bytes of the hardware address, in memory order
  std::uint64_t expiry;
  ARPEntry* retired_next;  // once out of the table, till it is freed
};

template <typename T>
std::atomic_ref<T> Shared(T& word) {
  return std::atomic_ref<T>(word);
}

std::uint64_t MacWord(const std::uint8_t* mac) {
  std::uint64_t word = 0;
  os_memcpy(&word, mac, 6);
  return word;
}

void MacBytes(std::uint64_t word, std::uint8_t* mac) { os_memcpy(mac, &word, 6); }

struct PendingRequest {
  HashItem item;
  std::uint8_t ip[4];
  std::uint64_t expiry;
  std::uint32_t retries;
  SuperPacket* packet;
};

// Both records keep the address right behind the hash item, so one key and one match serve both
// tables, and a bare probe of that layout asks for an address.
struct Probe {
  HashItem item;
  std::uint8_t ip[4];
};

std::uint32_t KeyOf(const void* probe) {
  const std::uint8_t* ip = static_cast<const Probe*>(probe)->ip;
  return (std::uint32_t{ip[0]} << 24) | (std::uint32_t{ip[1]} << 16) | (std::uint32_t{ip[2]} << 8) | ip[3];
}

bool Matches(const HashItem* item, const void* probe) {
  return os_memcmp(reinterpret_cast<const Probe*>(item)->ip, static_cast<const Probe*>(probe)->ip, 4) == 0;
}

Probe ProbeFor(const std::uint8_t* ip) {
  Probe probe{};
  os_memcpy(probe.ip, ip, 4);
  return probe;
}

std::uint16_t HardwareType(const IPSecEngineContext* context) {
  return context->adapter_info.medium_code == MEDIUM_CODE_802_5 ? 6 : 1;
}

void Put16(std::uint8_t* at, std::uint16_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

// An ARP message for IPv4 over 6-byte hardware addresses.
void BuildMessage(std::uint8_t* message, std::uint16_t hardware_type, std::uint16_t operation,
                  const std::uint8_t* sender_mac, const std::uint8_t* sender_ip, const std::uint8_t* target_mac,
                  const std::uint8_t* target_ip) {
  Put16(message, hardware_type);
  Put16(message + 2, ETHER_TYPE_IPV4);
  message[4] = 6;
  message[5] = 4;
  Put16(message + 6, operation);
  os_memcpy(message + 8, sender_mac, 6);
  os_memcpy(message + 14, sender_ip, 4);
  os_memcpy(message + 18, target_mac, 6);
  os_memcpy(message + 24, target_ip, 4);
}

}  // namespace

struct ARPState {
  std::uint32_t tag;
  std::uint32_t arp_timeout;
  std::uint32_t request_timeout;
  std::uint32_t request_retry;
  IPSecEngineContext* context;
  std::uint32_t answer_flag;
  std::uint32_t any_subnet_flag;
  std::uint32_t active;         // written under lock, within info_changes
  IPSecEngineIPInfo ip_info;    // written under lock, within info_changes: the address ARP_reset was given
  std::uint32_t info_changes;   // odd while active and ip_info change
  os_spinlock lock;
  os_read_domain readers;       // of the entry table's lock-free readers
  HashTable entries;            // ARPEntry, one per address
  HashTable pending;            // PendingRequest, one per queued packet
  std::uint32_t max_entries;
  std::uint32_t max_queued_per_hop;
  std::uint32_t max_pending;
  ARPStatistics statistics;     // guarded by lock
};

namespace {

// A queued packet whose journey ends here: it goes back to the stack as a send that is done (as
// the driver completes every packet the engine consumed).
void DropQueued(SuperPacket* packet) { IPSecEngine_finish_outbound(packet, NDIS_STATUS_SUCCESS); }

// Hands a packet with its link destination to the adapter-side fragment state; a packet that
// goes no further is finished here.
void SendOn(ARPState* state, SuperPacket* packet, const std::uint8_t* mac) {
  SuperPacket_set_destination_mac(packet, mac);
  std::uint32_t status = IPFrag_fragment(state->context->adapter_fragments, packet);
  if (ipsec_negative(status)) DropQueued(packet);
}

// Takes every pending request out of the table (under the lock) into a list linked through the
// hash item.
HashItem* TakeAllPending(ARPState* state) {
  HashItem* list = nullptr;
  HashItem* item = hash_next(&state->pending, nullptr);
  while (item != nullptr) {
    HashItem* next = hash_next(&state->pending, item);
    hash_remove(&state->pending, item);
    item->next = list;
    list = item;
    item = next;
  }
  return list;
}

// Under the lock. The entries are taken out first and freed once the readers have left.
void FreeEntries(ARPState* state) {
  ARPEntry* removed = nullptr;
  HashItem* item = hash_next(&state->entries, nullptr);
  while (item != nullptr) {
    HashItem* next = hash_next(&state->entries, item);
    hash_remove(&state->entries, item);
    auto* entry = reinterpret_cast<ARPEntry*>(item);
    entry->retired_next = removed;
    removed = entry;
    item = next;
  }
  if (removed == nullptr) return;
  os_read_synchronize(&state->readers);
  while (removed != nullptr) {
    ARPEntry* next = removed->retired_next;
    os_free(removed);
    removed = next;
  }
}

// The IP information as ARP_reset left it, without the lock.
bool ReadInfo(ARPState* state, IPSecEngineIPInfo* info) {
  for (;;) {
    std::uint32_t changes = Shared(state->info_changes).load(std::memory_order_acquire);
    if ((changes & 1u) != 0) continue;
    // Acquire loads: a word WriteInfo stored makes the count read after them show the change.
    std::uint32_t active = Shared(state->active).load(std::memory_order_acquire);
    for (int i = 0; i < 4; ++i) {
      info->address[i] = Shared(state->ip_info.address[i]).load(std::memory_order_acquire);
      info->mask[i] = Shared(state->ip_info.mask[i]).load(std::memory_order_acquire);
    }
    if (Shared(state->info_changes).load(std::memory_order_relaxed) == changes) return active != 0;
  }
}

// Under the lock. The count turns odd first; the words after it are stored with release.
void WriteInfo(ARPState* state, const IPSecEngineIPInfo* info) {
  std::uint32_t changes = state->info_changes;
  Shared(state->info_changes).store(changes + 1, std::memory_order_relaxed);
  Shared(state->active).store(info != nullptr ? 1u : 0u, std::memory_order_release);
  for (int i = 0; i < 4; ++i) {
    Shared(state->ip_info.address[i]).store(info != nullptr ? info->address[i] : 0, std::memory_order_release);
    Shared(state->ip_info.mask[i]).store(info != nullptr ? info->mask[i] : 0, std::memory_order_release);
  }
  Shared(state->info_changes).store(changes + 2, std::memory_order_release);
}

// The hardware address of a live entry, read without the lock.
bool FindShared(ARPState* state, const std::uint8_t* ip, std::uint64_t now, std::uint8_t* mac) {
  Probe probe = ProbeFor(ip);
  std::uint32_t token = os_read_enter(&state->readers);
  auto* entry = reinterpret_cast<ARPEntry*>(hash_find_shared(&state->entries, &probe));
  bool live = entry != nullptr && Shared(entry->expiry).load(std::memory_order_relaxed) > now;
  if (live) MacBytes(Shared(entry->mac).load(std::memory_order_relaxed), mac);
  os_read_leave(&state->readers, token);
  return live;
}

// Outside the lock: finishes the packets of taken-out requests and frees the requests.
void DropList(HashItem* list) {
  while (list != nullptr) {
    HashItem* next = list->next;
    auto* request = reinterpret_cast<PendingRequest*>(list);
    DropQueued(request->packet);
    os_free(request);
    list = next;
  }
}

std::uint32_t CountPending(ARPState* state, const std::uint8_t* ip) {
  std::uint32_t n = 0;
  for (HashItem* item = hash_next(&state->pending, nullptr); item != nullptr; item = hash_next(&state->pending, item))
    if (os_memcmp(reinterpret_cast<PendingRequest*>(item)->ip, ip, 4) == 0) ++n;
  return n;
}

// Makes room for one more entry when the table is full: an expired entry goes, else the one that
// expires first. Under the lock.
void MakeRoom(ARPState* state, std::uint64_t now) {
  if (state->entries.items < state->max_entries) return;
  ARPEntry* victim = nullptr;
  for (HashItem* item = hash_next(&state->entries, nullptr); item != nullptr; item = hash_next(&state->entries, item)) {
    auto* entry = reinterpret_cast<ARPEntry*>(item);
    if (entry->expiry <= now) {
      victim = entry;
      break;
    }
    if (victim == nullptr || entry->expiry < victim->expiry) victim = entry;
  }
  if (victim == nullptr) return;
  hash_remove(&state->entries, &victim->item);
  os_read_synchronize(&state->readers);
  os_free(victim);
}

}  // namespace

std::uint32_t ARP_create(ARPState** state, std::uint32_t arp_timeout, std::uint32_t request_timeout,
                         std::uint32_t request_retry, IPSecEngineContext* context, std::uint32_t answer_flag,
                         std::uint32_t any_subnet_flag) {
  auto* made = static_cast<ARPState*>(os_malloc(sizeof(ARPState)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  os_memzero(made, sizeof *made);
  if (!hash_create(&made->entries, kTableLoad, kTableBuckets, KeyOf, Matches)) {
    os_free(made);
    return IPSEC_OUT_OF_MEMORY;
  }
  if (!hash_create(&made->pending, kTableLoad, kTableBuckets, KeyOf, Matches)) {
    hash_destroy(&made->entries);
    os_free(made);
    return IPSEC_OUT_OF_MEMORY;
  }
  os_read_domain_init(&made->readers);
  hash_share(&made->entries, &made->readers);
  std::uint32_t status = os_spinlock_init(&made->lock);
  if (status != IPSEC_SUCCESS) {
    hash_destroy(&made->pending);
    hash_destroy(&made->entries);
    os_free(made);
    return status;
  }
  made->tag = kStateTag;
  made->arp_timeout = arp_timeout;
  made->request_timeout = request_timeout;
  made->request_retry = request_retry;
  made->context = context;
  made->answer_flag = answer_flag;
  made->any_subnet_flag = any_subnet_flag;
  made->max_entries = kARPDefaultMaxEntries;
  made->max_queued_per_hop = kARPDefaultMaxQueuedPerHop;
  made->max_pending = kARPDefaultMaxPending;
  *state = made;
  return IPSEC_SUCCESS;
}

void ARP_destroy(ARPState* state) {
  if (state == nullptr) return;
  os_spinlock_acquire(&state->lock);
  HashItem* dropped = TakeAllPending(state);
  FreeEntries(state);
  os_spinlock_release(&state->lock);
  DropList(dropped);
  hash_destroy(&state->pending);
  hash_destroy(&state->entries);
  os_spinlock_free(&state->lock);
  state->tag = 0;
  os_free(state);
}

void ARP_set_limits(ARPState* state, std::uint32_t max_entries, std::uint32_t max_queued_per_hop,
                    std::uint32_t max_pending) {
  os_spinlock_acquire(&state->lock);
  state->max_entries = max_entries;
  state->max_queued_per_hop = max_queued_per_hop;
  state->max_pending = max_pending;
  os_spinlock_release(&state->lock);
}

void ARP_reset(ARPState* state, const IPSecEngineIPInfo* info) {
  os_spinlock_acquire(&state->lock);
  HashItem* dropped = TakeAllPending(state);
  FreeEntries(state);
  WriteInfo(state, info);
  os_spinlock_release(&state->lock);
  DropList(dropped);
}

void ARP_flush(ARPState* state) {
  if (state == nullptr) return;
  os_spinlock_acquire(&state->lock);
  HashItem* dropped = TakeAllPending(state);
  os_spinlock_release(&state->lock);
  DropList(dropped);
}

std::uint32_t ARP_tick(ARPState* state, std::uint64_t now) {
  for (;;) {
    os_spinlock_acquire(&state->lock);
    PendingRequest* due = nullptr;
    for (HashItem* item = hash_next(&state->pending, nullptr); item != nullptr; item = hash_next(&state->pending, item)) {
      auto* request = reinterpret_cast<PendingRequest*>(item);
      if (request->expiry < now) {
        due = request;
        break;
      }
    }
    if (due == nullptr) {
      os_spinlock_release(&state->lock);
      return IPSEC_SUCCESS;
    }
    if (due->retries < state->request_retry) {
      if (due->retries == 0) ++state->statistics.retried_requests;
      ++due->retries;
      ++state->statistics.retries;
      std::uint32_t retries = due->retries;
      due->expiry = now + (static_cast<std::uint64_t>(state->request_timeout) << (retries < 32 ? retries : 31));
      std::uint8_t ip[4];
      os_memcpy(ip, due->ip, 4);
      os_spinlock_release(&state->lock);
      os_log_printf(OS_LOG_TRACE, 0, "ARP Request Timeout...retry %d", static_cast<int>(retries));
      ARP_send_request(state, ip);
      continue;
    }
    ++state->statistics.given_up;
    hash_remove(&state->pending, &due->item);
    os_spinlock_release(&state->lock);
    os_log_printf(OS_LOG_TRACE, 0, "ARP Request Timeout...retries exceeded...packet droped");
    DropQueued(due->packet);
    os_free(due);
  }
}

void ARP_get_statistics(ARPState* state, ARPStatistics* statistics) {
  os_spinlock_acquire(&state->lock);
  *statistics = state->statistics;
  statistics->pending_requests = state->pending.items;
  statistics->entries = state->entries.items;
  os_spinlock_release(&state->lock);
}

std::uint32_t addARPEntry(ARPState* state, const std::uint8_t* ip, const std::uint8_t* mac) {
  std::uint64_t now = os_get_time();
  Probe probe = ProbeFor(ip);
  os_spinlock_acquire(&state->lock);
  ++state->statistics.learned;
  auto* entry = reinterpret_cast<ARPEntry*>(hash_find(&state->entries, &probe));
  if (entry != nullptr) {
    if (entry->expiry <= now) ++state->statistics.added;
  } else {
    MakeRoom(state, now);
    entry = static_cast<ARPEntry*>(os_malloc(sizeof(ARPEntry)));
    if (entry == nullptr || state->max_entries == 0) {
      os_spinlock_release(&state->lock);
      os_free(entry);
      return IPSEC_OUT_OF_MEMORY;
    }
    os_memzero(entry, sizeof *entry);
    os_memcpy(entry->ip, ip, 4);
    if (!hash_insert(&state->entries, &entry->item, entry)) {
      os_spinlock_release(&state->lock);
      os_free(entry);
      return IPSEC_OUT_OF_MEMORY;
    }
    ++state->statistics.added;
    os_log_printf(0x4F, 0, "   addARPEntry: Add ARP Entry for %u.%u.%u.%u %.2x:%.2x:%.2x:%.2x:%.2x:%.2x", ip[0], ip[1],
                  ip[2], ip[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
  Shared(entry->mac).store(MacWord(mac), std::memory_order_relaxed);
  Shared(entry->expiry).store(now + state->arp_timeout, std::memory_order_relaxed);
  os_spinlock_release(&state->lock);

  // Every packet that waited for this address goes now, one at a time outside the lock.
  for (;;) {
    os_spinlock_acquire(&state->lock);
    auto* request = reinterpret_cast<PendingRequest*>(hash_find(&state->pending, &probe));
    if (request != nullptr) hash_remove(&state->pending, &request->item);
    os_spinlock_release(&state->lock);
    if (request == nullptr) return IPSEC_SUCCESS;
    SendOn(state, request->packet, mac);
    os_free(request);
  }
}

std::uint32_t ARP_send_request(ARPState* state, const std::uint8_t* ip) {
  IPSecEngineContext* context = state->context;
  SuperPacket* packet = SuperPacket_allocate();
  if (packet == nullptr) return IPSEC_NO_MEMORY;
  os_log_printf(OS_LOG_TRACE, 0, "Send Arp for IP %d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
  std::uint32_t status =
      SuperPacket_create(packet, context, kMessageLength, context->adapter_info.mac, kBroadcastMac, ETHER_TYPE_ARP);
  if (status != IPSEC_SUCCESS) {
    SuperPacket_free(packet);
    return IPSEC_NO_MEMORY;
  }
  os_spinlock_acquire(&state->lock);
  ++state->statistics.requests_sent;
  std::uint8_t own[4];
  os_memcpy(own, state->ip_info.address, 4);
  os_spinlock_release(&state->lock);
  std::uint8_t message[kMessageLength];
  const std::uint8_t zero[6] = {};
  BuildMessage(message, HardwareType(context), kOperationRequest, context->adapter_info.mac, own, zero, ip);
  status = packet_write_at(packet->cursor, message, kMessageLength);
  if (status == IPSEC_SUCCESS) status = IPSecEngine_pass_down(packet);
  if (ipsec_negative(status)) IPSecEngine_finish_outbound(packet, status);
  return status;
}

std::uint32_t sendARPResponse(ARPState* state, SuperPacket* request, const std::uint8_t* message,
                              const std::uint8_t* mac) {
  IPSecEngineContext* context = state->context;
  const std::uint8_t* ip = message + 24;
  os_log_printf(OS_LOG_TRACE, 0,
                "   sendARPResponse: Respond to ARP for IP %d.%d.%d.%d MAC %2.2x-%2.2x-%2.2x-%2.2x-%2.2x-%2.2x", ip[0],
                ip[1], ip[2], ip[3], mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  SuperPacket* packet = SuperPacket_allocate();
  if (packet == nullptr) return IPSEC_NO_MEMORY;
  std::uint32_t status =
      SuperPacket_create(packet, context, kMessageLength, mac, request->source_mac, ETHER_TYPE_ARP);
  if (status != IPSEC_SUCCESS) {
    SuperPacket_free(packet);
    return IPSEC_NO_MEMORY;
  }
  packet->needs_copy = 1;
  os_spinlock_acquire(&state->lock);
  ++state->statistics.replies_sent;
  os_spinlock_release(&state->lock);
  std::uint8_t answer[kMessageLength];
  BuildMessage(answer, HardwareType(context), kOperationReply, mac, message + 24, message + 8, message + 14);
  status = packet_write_at(packet->cursor, answer, kMessageLength);
  if (status == IPSEC_SUCCESS) status = IPSecEngine_pass_up(packet);
  if (ipsec_negative(status)) SuperPacket_free(packet);
  return status;
}

std::uint32_t ARP_input(ARPState* state, SuperPacket* packet) {
  std::uint8_t message[kMessageLength];
  if (packet->payload_length < kMessageLength) return IPSEC_BAD_HEADER;
  std::uint32_t status = packet_read_at(packet->cursor, message, kMessageLength);
  if (status != IPSEC_SUCCESS) return status;
  std::uint16_t protocol = static_cast<std::uint16_t>((message[2] << 8) | message[3]);
  if (protocol != ETHER_TYPE_IPV4 || message[4] != 6 || message[5] != 4) return IPSEC_BAD_HEADER;
  std::uint16_t operation = static_cast<std::uint16_t>((message[6] << 8) | message[7]);
  if (operation != kOperationRequest && operation != kOperationReply) return IPSEC_SUCCESS;

  const std::uint8_t* sender_mac = message + 8;
  const std::uint8_t* sender_ip = message + 14;
  const std::uint8_t* target_mac = message + 18;
  const std::uint8_t* target_ip = message + 24;
  addARPEntry(state, sender_ip, sender_mac);
  if (operation == kOperationReply) {
    addARPEntry(state, target_ip, target_mac);
    return IPSEC_SUCCESS;
  }
  if (!state->answer_flag) return IPSEC_SUCCESS;

  IPSecEngineContext* context = state->context;
  os_spinlock_acquire(&context->lock);
  IPSecEngineIPInfo own = context->ip_info;
  std::uint32_t virtual_state = context->virtual_state;
  os_spinlock_release(&context->lock);
  bool no_address = os_bytes_equal(own.address, 0, 4) != 0;
  bool refused = (target_ip[0] == 169 && target_ip[1] == 254) || (no_address && virtual_state != 8) ||
                 os_memcmp(target_ip, own.address, 4) == 0 ||
                 (!state->any_subnet_flag && !IPAddress_same_subnet(target_ip, own.address, own.mask));
  if (refused) return IPSEC_CONSUMED;
  // A made-up, locally administered address that names the requested IP.
  const std::uint8_t made_up[6] = {0x02, 0x60, target_ip[0], target_ip[1], target_ip[2], target_ip[3]};
  sendARPResponse(state, packet, message, made_up);
  return IPSEC_CONSUMED;
}

std::uint32_t ARP_output(ARPState* state, SuperPacket* packet) {
  IPSecEngineContext* context = state->context;
  const std::uint8_t* destination = packet->ip_header + 16;
  if (!state->answer_flag && os_memcmp(destination, packet->frame_destination, 4) != 0) {
    const std::uint64_t now = SuperPacket_time(packet);
    std::uint8_t cached_mac[6];
    bool cached = false;
    IPSecEngineIPInfo own{};
    bool active = ReadInfo(state, &own);
    const bool broadcast = active && IPAddress_is_broadcast(destination, own.address, own.mask);
    const bool multicast = active && !broadcast && IPAddress_is_multicast(destination);
    const bool on_link = active && !broadcast && !multicast && IPAddress_same_subnet(destination, own.address, own.mask);
    // A destination on the link is its own next hop.
    if (on_link) cached = FindShared(state, destination, now, cached_mac);
    if (active) {
      if (broadcast) {
        SuperPacket_set_destination_mac(packet, kBroadcastMac);
      } else if (multicast) {
        // RFC 1112: 01:00:5e and the low 23 bits of the group address.
        const std::uint8_t group[6] = {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(destination[1] & 0x7F),
                                       destination[2], destination[3]};
        SuperPacket_set_destination_mac(packet, group);
      } else {
        std::uint8_t next_hop[4];
        if (on_link) {
          os_memcpy(next_hop, destination, 4);
        } else {
          std::uint8_t reserved[4];
          if (os_router_find_next_hop(destination, next_hop, reserved) != IPSEC_SUCCESS) return IPSEC_CONSUMED;
        }
        // Nothing after this step reads the packet's policy references; a packet that waits must
        // not hold them, as the databases may go before the queue does.
        SADEntry_release(context->sad, packet->current_sa);
        SPD_release_pair(context->spd, packet->policy_entry, packet->sa_bundle);
        packet->current_sa = nullptr;
        packet->sa_bundle = nullptr;
        packet->policy_entry = nullptr;
        if (cached) {
          SuperPacket_set_destination_mac(packet, cached_mac);
          return IPFrag_fragment(context->adapter_fragments, packet);
        }
        std::uint8_t mac[6];
        if (FindShared(state, next_hop, now, mac)) {
          SuperPacket_set_destination_mac(packet, mac);
          return IPFrag_fragment(context->adapter_fragments, packet);
        }
        // Not known (or gone meanwhile): under the lock it is looked up again before the packet
        // waits for it.
        Probe probe = ProbeFor(next_hop);
        os_spinlock_acquire(&state->lock);
        auto* entry = reinterpret_cast<ARPEntry*>(hash_find(&state->entries, &probe));
        if (entry != nullptr && entry->expiry > now) {
          MacBytes(entry->mac, mac);
          os_spinlock_release(&state->lock);
          SuperPacket_set_destination_mac(packet, mac);
        } else {
          if (state->pending.items >= state->max_pending ||
              CountPending(state, next_hop) >= state->max_queued_per_hop) {
            // The next hop already has its share of waiting packets: this one is dropped.
            ++state->statistics.given_up;
            os_spinlock_release(&state->lock);
            return IPSEC_CONSUMED;
          }
          auto* request = static_cast<PendingRequest*>(os_malloc(sizeof(PendingRequest)));
          if (request == nullptr) {
            os_spinlock_release(&state->lock);
            return IPSEC_OUT_OF_MEMORY;
          }
          os_memzero(request, sizeof *request);
          os_memcpy(request->ip, next_hop, 4);
          request->expiry = now + state->request_timeout;
          request->packet = packet;
          if (!hash_insert(&state->pending, &request->item, request)) {
            os_spinlock_release(&state->lock);
            os_free(request);
            return IPSEC_OUT_OF_MEMORY;
          }
          ++state->statistics.queued;
          os_spinlock_release(&state->lock);
          ARP_send_request(state, next_hop);
          return IPSEC_SUCCESS;
        }
      }
    }
  }
  return IPFrag_fragment(context->adapter_fragments, packet);
}
