// ESP (RFC 2406) and AH (RFC 2402) for the packet road: outbound each applied SA adds its header,
// trailer and ICV and hands the packet on to the next SA of the bundle; inbound each level is
// checked against the replay window, its ICV verified, the payload decrypted and the level
// stripped. Both directions account the SA's lifetimes.
#include "kvtp/road/esp_ah.h"

#include <atomic>

#include "kvtp/road/anti_replay.h"
#include "kvtp/db/audit_engine.h"
#include "kvtp/road/crypto_glue.h"
#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/engine_packet.h"
#include "kvtp/engine_status.h"
#include "kvtp/db/event_engine.h"
#include "kvtp/road/inbound_security.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/road/ipcomp.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_road.h"
#include "kvtp/road/packet_util.h"
#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/road/superpacket.h"

namespace {

// Audit types of this step.
constexpr std::uint32_t kAuditAHRollover = 1;
constexpr std::uint32_t kAuditAHFragment = 2;
constexpr std::uint32_t kAuditAHBadICV = 3;
constexpr std::uint32_t kAuditESPRollover = 6;
constexpr std::uint32_t kAuditESPFragment = 7;
constexpr std::uint32_t kAuditESPBadICV = 8;
constexpr std::uint32_t kAuditESPBadPadding = 9;
constexpr std::uint32_t kAuditESPAlignment = 10;

constexpr std::uint8_t kProtocolESP = 50;
constexpr std::uint8_t kProtocolAH = 51;
constexpr std::uint32_t kLogBelowEverything = 0x0FFFFFFF;

std::uint32_t NextSA(SuperPacket* packet) { return IPSecEngine_next_sa(packet); }
std::uint32_t Decapsulate(SuperPacket* packet, std::uint8_t next_header) {
  return IPSecEngine_decapsulate(packet, next_header);
}
// The two ways on from this step are function pointers, so ESP_set_continuations can swap them
// while packets are on the road. Outbound packets go through the first after an SA is applied,
// inbound ESP through the second after decryption.
std::atomic<ESPNextSAFn> next_sa_step{NextSA};
std::atomic<ESPDecapsulateFn> decapsulate_step{Decapsulate};

// Lengths are logged with %d, which takes an int.
int Int(std::uint32_t value) { return static_cast<int>(value); }

// Writes network byte order byte by byte, so the place needs no alignment: 0x00000105 becomes 00
// 00 01 05.
void PutBig32(std::uint8_t* at, std::uint32_t value) {
  at[0] = static_cast<std::uint8_t>(value >> 24);
  at[1] = static_cast<std::uint8_t>(value >> 16);
  at[2] = static_cast<std::uint8_t>(value >> 8);
  at[3] = static_cast<std::uint8_t>(value);
}

// The casts come before the shifts, so a first byte of 0x80 or more is not shifted into the sign
// bit of an int.
std::uint32_t GetBig32(const std::uint8_t* at) {
  return (static_cast<std::uint32_t>(at[0]) << 24) | (static_cast<std::uint32_t>(at[1]) << 16) |
         (static_cast<std::uint32_t>(at[2]) << 8) | at[3];
}

// Whether the datagram may grow by n bytes without passing the 16-bit total length.
bool FitsDatagram(const SuperPacket* packet, std::uint32_t n) {
  // Summed in 64 bits so that a large length cannot wrap round to a small one. With a 20-byte
  // header and 65500 bytes of payload, 15 more bytes give 65535 and fit, while 16 do not.
  return static_cast<std::uint64_t>(packet->ip_header_length) + packet->payload_length + n <= 0xFFFF;
}

// The offset is the low 5 bits of byte 6 and all of byte 7. The mask drops the flag bits, so a
// datagram with only Don't Fragment set (byte 6 is 0x40) counts as offset zero.
bool FragmentOffsetNonzero(const std::uint8_t* ip) { return ((ip[6] & 0x1F) | ip[7]) != 0; }

std::uint32_t Audit(SuperPacket* packet, std::uint32_t type, std::uint32_t sequence) {
  const SADEntry* sa = packet->current_sa;
  std::uint32_t status = AuditEngine_add_entry(packet->engine->audit, type, packet->ip_header + 12,
                                               packet->ip_header + 16, sa != nullptr ? sa->description.index.spi : 0,
                                               sequence, 0, nullptr);
  // A recorded drop becomes IPSEC_CONSUMED, so callers can return this result directly. When the
  // record cannot be added, its own error goes back instead.
  return status == IPSEC_SUCCESS ? IPSEC_CONSUMED : status;
}

// The view points at the SA's own window bottom and bitmap, so a commit through it changes the SA.
// It must not outlive the SA.
AntiReplayWindow WindowOf(SADEntry* sa) {
  return AntiReplayWindow{sa->description.ipsec.anti_replay, sa->description.ipsec.replay_window, &sa->window_bottom,
                          reinterpret_cast<std::uint32_t*>(sa->replay_bitmap)};
}

// The lock belongs to the SAD and not to one SA, so work on the state of different SAs in one
// engine context takes turns on it.
os_spinlock* StateLock(SuperPacket* packet) { return SAD_state_lock(packet->engine->sad); }

void AddSAEvent(IPSecEngineContext* context, std::uint32_t type, const SADEntry* sa) {
  EngineEvent event = engine_event_for_sa(type, sa->description.index, sa->owner_cookie);
  EventEngine_add_event(context->events, &event);
}

// A hard or soft limit of one kind (bit) reached by the SA's counts at `now`.
bool LimitReached(std::uint32_t flags, std::uint32_t bit, const SADEntry* sa, std::uint64_t bytes,
                  std::uint64_t packets, std::uint64_t time, std::uint64_t now) {
  if ((flags & bit) == 0) return false;
  switch (bit) {
    case SA_LIMIT_BYTES:
      // Strictly greater, and the current packet is already in the count: with a limit of 1000
      // bytes, the packet that brings the total to exactly 1000 passes and the one that brings it
      // to 1001 reaches the limit.
      return sa->bytes_processed > bytes;
    case SA_LIMIT_PACKETS:
      return sa->packets_processed > packets;
    default:
      return now > sa->creation_time + time;
  }
}

// The sequence step of an outbound SA, under the SAD's state lock: the rollover drop (the SA
// deleted with its audit record) or the lifetime update and the next number. The IV, when asked
// for, is made under the same lock.
std::uint32_t NextSequence(SuperPacket* packet, std::uint32_t rollover_audit, std::uint64_t bytes,
                           std::uint32_t* sequence, std::uint8_t* iv, std::uint32_t iv_length) {
  IPSecEngineContext* context = packet->engine;
  SADEntry* sa = packet->current_sa;
  os_spinlock* lock = StateLock(packet);
  os_spinlock_acquire(lock);
  // Only an SA with anti-replay ends at the last number. Without it the increment below wraps from
  // 0xFFFFFFFF to 0 and the SA goes on.
  if (sa->outbound_sequence == 0xFFFFFFFFu && sa->description.ipsec.anti_replay != 0) {
    os_spinlock_release(lock);
    os_log_printf(OS_LOG_INFO, 0, "Drop packet due to sequence rollover");
    // When the removal does not succeed, no audit record is written here; the packet is dropped
    // either way.
    if (SAD_remove(context->sad, sa) != IPSEC_SUCCESS) return IPSEC_CONSUMED;
    return Audit(packet, rollover_audit, sa->outbound_sequence);
  }
  // The lifetime comes before the number, so a packet dropped at a hard limit uses up no sequence
  // number. If making the IV fails after this, the packet has been counted although no number was
  // taken.
  std::uint32_t status = SA_update_lifetime_at(context, sa, bytes, SuperPacket_time(packet));
  if (status == IPSEC_SUCCESS && iv != nullptr)
    status = ESP_generate_iv(context->crypto, iv, iv_length, sa->description.ipsec.iv_mode);
  // The field holds the last number used, so an SA whose field is 0 sends its first packet with
  // number 1. Incrementing under the lock keeps two packets from taking the same number.
  if (status == IPSEC_SUCCESS) *sequence = ++sa->outbound_sequence;
  os_spinlock_release(lock);
  return status;
}

// Makes the payload the whole of the engine packet's chain, starting at its first buffer, so that
// headers and trailers can be chained around it. Copies only when it is not so already.
std::uint32_t PayloadAlone(SuperPacket* packet) {
  PNDIS_PACKET own = packet->packet;
  // A cursor at the start of the first buffer rules out bytes in front of the payload, and equal
  // lengths rule out bytes behind it. Were either present, a header chained at the front would not
  // sit directly before the payload.
  if (own != nullptr && !packet->headers_in_place && packet->cursor.offset == 0 &&
      packet->cursor.buffer == packet_get_first_buffer(own) && packet_get_total_length(own) == packet->payload_length)
    return IPSEC_SUCCESS;
  return SuperPacket_linearize(packet, 1);
}

// Feeds n bytes of the chain from the cursor to the MAC, buffer by buffer.
std::uint32_t HashChain(CryptoLibHashContextLocal* mac, PacketCursor cursor, std::uint32_t n) {
  PNDIS_BUFFER buffer = cursor.buffer;
  std::uint32_t offset = cursor.offset;
  while (n > 0) {
    // A chain that ends early is an error, so a MAC is not completed over fewer bytes than the
    // caller asked for.
    if (buffer == nullptr) return IPSEC_TOO_LARGE;
    std::uint32_t length = buffer_get_length(buffer);
    // A cursor standing at the end of its buffer, or an empty buffer in the chain, adds nothing to
    // the MAC, and the walk goes on at the start of the next buffer.
    if (offset < length) {
      std::uint32_t run = length - offset < n ? length - offset : n;
      if (std::uint32_t status = crypto_hash_process_block(mac, buffer_get_data(buffer) + offset, run);
          status != IPSEC_SUCCESS)
        return status;
      n -= run;
    }
    buffer = buffer_get_next(buffer);
    offset = 0;
  }
  return IPSEC_SUCCESS;
}

// The IP header with TOS, flags and fragment offset, TTL and checksum zeroed, as AH covers it.
void ZeroMutableFields(std::uint8_t* header) {
  // Callers pass a copy, since the packet itself must keep these values. Routers may change them
  // on the way, so a MAC that covered them would not match at the receiver.
  header[1] = 0;
  header[6] = 0;
  header[7] = 0;
  header[8] = 0;
  header[10] = 0;
  header[11] = 0;
}

// The packet's MAC in the caller's storage (nothing allocated per packet); *mac is set on success.
std::uint32_t StartMac(CryptoLibHashContextLocal** mac, CryptoLibHashContextLocal* storage, IPSecEngineContext* context,
                       const SADEntry* sa, std::uint32_t hmac, std::uint32_t digest) {
  const SAProtectionInfo& p = sa->description.ipsec;
  std::uint32_t status = crypto_hash_initialize_in(storage, context->crypto, hmac, digest, p.authentication_key,
                                                   p.authentication_key_length);
  // The pointer is set only once there is something to free. A caller that starts it at null can
  // therefore tell a running MAC from untouched storage.
  if (status == IPSEC_SUCCESS) *mac = storage;
  return status;
}

// A new buffer of n bytes from the adapter's driver.
std::uint32_t NewBuffer(IPSecEngineContext* context, PNDIS_BUFFER* buffer, std::uint32_t n) {
  NDIS_STATUS status = shim_allocate_buffer(context, buffer, n);
  if (status != NDIS_STATUS_SUCCESS) {
    *buffer = nullptr;
    return IPSEC_NO_MEMORY;
  }
  return IPSEC_SUCCESS;
}

// The cipher's output goes back over the bytes it came from.
std::uint32_t WriteBack(void* data, const std::uint8_t* bytes, std::uint32_t length) {
  // The data is the cursor that the caller gave as the cipher's writer data, so it must live as
  // long as the cipher context. The in-place cipher call bypasses this function.
  return packet_write(static_cast<PacketCursor*>(data), bytes, length);
}

// An inbound packet's one turn under the SA state lock: the replay window's commit of its
// sequence number (when `replay`) and, once committed, the lifetime count of its bytes.
std::uint32_t CommitInbound(SuperPacket* packet, bool replay, std::uint32_t sequence, std::uint64_t bytes) {
  const AntiReplayWindow window = WindowOf(packet->current_sa);
  os_spinlock* lock = StateLock(packet);
  os_spinlock_acquire(lock);
  // The verdict starts as success, so a packet without a replay check goes straight to the
  // lifetime count.
  AntiReplayVerdict verdict{IPSEC_SUCCESS, 0, false};
  // The earlier AntiReplay_check recorded nothing, and another packet with the same number may
  // have been committed since. This update, made under the lock, is the one that decides.
  if (replay) verdict = AntiReplay_update_locked(&window, sequence);
  std::uint32_t status = verdict.status;
  // A refused number is not counted towards the lifetime. If the lifetime then drops the packet,
  // its number stays recorded.
  if (status == IPSEC_SUCCESS)
    status = SA_update_lifetime_at(packet->engine, packet->current_sa, bytes, SuperPacket_time(packet));
  os_spinlock_release(lock);
  // The refusal is reported only after the lock is released; the verdict carries what the report
  // needs.
  if (verdict.status != IPSEC_SUCCESS) return AntiReplay_report(packet->engine, verdict, sequence);
  return status;
}

// A packet dropped after its ICV matched still commits its number, as it would have had the drop
// come later; a number found recorded meanwhile gives the window's refusal instead.
std::uint32_t CommitThenDrop(SuperPacket* packet, bool replay, std::uint32_t sequence, std::uint32_t status) {
  // AntiReplay_update is handed the lock to take, so the caller must not hold it. Passing
  // IPSEC_SUCCESS as the status makes this a plain commit, after which the caller can do its own
  // counting of the drop.
  if (!replay) return status;
  const AntiReplayWindow window = WindowOf(packet->current_sa);
  const std::uint32_t committed = AntiReplay_update(packet->engine, StateLock(packet), &window, sequence);
  return committed != IPSEC_SUCCESS ? committed : status;
}

}  // namespace

// Completes a partly filled buffer and enciphers it in one call. With n 112, filled 20 and
// from_length 80, the chain's bytes go to offsets 20 to 99, and the 12 bytes behind them (padding
// and trailer) must already be written.
std::uint32_t ESP_cipher_chain_into(CryptoLibCipherContextLocal* cipher, std::uint8_t* to, std::uint32_t n,
                                    std::uint32_t filled, PacketCursor from, std::uint32_t from_length) {
  const std::uint32_t block = cipher->block_size;
  // The test of filled against n comes before n - filled is formed, so that unsigned subtraction
  // cannot wrap. The length must be whole blocks because the in-place cipher holds nothing over.
  if (block == 0 || n % block != 0 || filled > n || from_length > n - filled) return IPSEC_TOO_LARGE;
  if (from_length > 0 && packet_read_at(from, to + filled, from_length) != IPSEC_SUCCESS) return IPSEC_TOO_LARGE;
  return crypto_cipher_process_in_place(cipher, to, n);
}

std::uint32_t SA_update_lifetime(IPSecEngineContext* context, SADEntry* sa, std::uint64_t n) {
  return SA_update_lifetime_at(context, sa, n, os_get_time());
}

// Takes no lock of its own although it changes several counts; NextSequence and CommitInbound hold
// the SAD's state lock around it. IPSEC_CONSUMED means that the packet crossed a hard limit and
// must be dropped.
std::uint32_t SA_update_lifetime_at(IPSecEngineContext* context, SADEntry* sa, std::uint64_t n, std::uint64_t now) {
  sa->bytes_processed += n;
  // Traffic ends an idle spell, so the mark that the idle event was sent is cleared.
  sa->idle_event_sent = 0;
  if (sa->first_use_event_sent == 0) {
    sa->first_use_event_sent = 1;
    AddSAEvent(context, ENGINE_EVENT_SA_FIRST_USE, sa);
  }
  sa->last_use = now;
  sa->packets_processed += 1;

  SADescription& d = sa->description;
  if ((d.hard_flags | d.soft_flags) == 0) return IPSEC_SUCCESS;  // no limits: nothing to count
  // The order is shared with the hard_counts and soft_counts tables below, which are indexed by
  // the same k. A change to one needs the same change in the others.
  const std::uint32_t bits[] = {SA_LIMIT_BYTES, SA_LIMIT_PACKETS, SA_LIMIT_TIME};
  for (int k = 0; k < 3; ++k) {
    // Hard limits are tried before soft ones, and the first one reached ends the search. A packet
    // that crosses the byte and the packet limit together is counted as a byte event only.
    if (!LimitReached(d.hard_flags, bits[k], sa, d.hard_bytes, d.hard_packets, d.hard_time, now)) continue;
    // The packet crossed the limit and is dropped. An SA that the tick or another packet has
    // taken out already has had its events.
    if (SAD_remove(context->sad, sa) == IPSEC_SUCCESS) {
      IPSecEngineCounters& counters = engine_counters(context);
      std::uint32_t* hard_counts[] = {&counters.hard_byte_events, &counters.hard_packet_events,
                                      &counters.hard_time_events};
      engine_count(*hard_counts[k]);
      AddSAEvent(context, ENGINE_EVENT_SA_HARD_LIMIT, sa);
      AddSAEvent(context, ENGINE_EVENT_SA_REMOVED, sa);
    }
    // The packet is dropped even when SAD_remove found nothing to do; only the counting and the
    // events depend on its success.
    return IPSEC_CONSUMED;
  }
  for (int k = 0; k < 3; ++k) {
    if (!LimitReached(d.soft_flags, bits[k], sa, d.soft_bytes, d.soft_packets, d.soft_time, now)) continue;
    IPSecEngineCounters& counters = engine_counters(context);
    std::uint32_t* soft_counts[] = {&counters.soft_byte_events, &counters.soft_packet_events,
                                    &counters.soft_time_events};
    engine_count(*soft_counts[k]);
    // Clearing the flag makes each soft limit report once in the SA's life, though the counts stay
    // above it.
    d.soft_flags &= ~bits[k];
    AddSAEvent(context, ENGINE_EVENT_SA_SOFT_LIMIT, sa);
    // One soft limit is reported per packet. If this packet also crossed another, that flag is
    // still set and the next packet reports it.
    return IPSEC_SUCCESS;
  }
  return IPSEC_SUCCESS;
}

// Null restores the engine's own step. The two stores are separate, so a packet under way during
// the change may meet one old and one new step.
void ESP_set_continuations(ESPNextSAFn next_sa, ESPDecapsulateFn decapsulate) {
  next_sa_step.store(next_sa != nullptr ? next_sa : NextSA);
  decapsulate_step.store(decapsulate != nullptr ? decapsulate : Decapsulate);
}

void SA_set_outbound_sequence(IPSecEngineContext* context, SADEntry* sa, std::uint32_t sequence) {
  os_spinlock* lock = SAD_state_lock(context->sad);
  os_spinlock_acquire(lock);
  // The value is the last number used: after setting 41, the next packet carries 42. After setting
  // 0xFFFFFFFF on an SA with anti-replay, the next packet takes the rollover drop.
  sa->outbound_sequence = sequence;
  os_spinlock_release(lock);
}

std::uint32_t ESP_pad_length(std::uint32_t payload_length, std::uint32_t extra_padding, std::uint32_t alignment) {
  if (alignment == 0) alignment = 1;
  if (alignment > 256) alignment = 256;
  // Extra padding is capped so that the rounding below, which adds at most alignment - 1, cannot
  // pass 255, the most the one-byte pad length field can hold. The clamp of the alignment to 256
  // keeps this subtraction from wrapping.
  std::uint32_t p = extra_padding < 256 - alignment ? extra_padding : 256 - alignment;
  std::uint32_t r = (payload_length + p + 2) % alignment;
  // The 2 counts the pad length and next header bytes. A payload of 100 with alignment 8 and no
  // extra padding gives 102 % 8 = 6, so 2 bytes of padding and 104 bytes in all; with alignment 16
  // it gives 10 and 112.
  return r == 0 ? p : p + alignment - r;
}

std::uint32_t ESP_fill_padding(CryptoLib* library, std::uint8_t* bytes, std::uint32_t count,
                               std::uint32_t padding_kind) {
  switch (padding_kind) {
    case ESP_PADDING_RANDOM:
      return count == 0 ? IPSEC_SUCCESS : crypto_lib_random_generate_data(library, bytes, count);
    case ESP_PADDING_ZERO:
      os_memzero(bytes, count);
      return IPSEC_SUCCESS;
    case ESP_PADDING_COUNTING:
      // Counts 1, 2, 3 and so on. ESP_pad_length gives at most 255, so the value does not wrap
      // within a byte.
      for (std::uint32_t k = 0; k < count; ++k) bytes[k] = static_cast<std::uint8_t>(k + 1);
      return IPSEC_SUCCESS;
    default:
      return IPSEC_UNSUPPORTED;
  }
}

std::uint32_t ESP_check_padding(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t padding_kind) {
  // Random padding has no pattern to compare. Kinds with the top bit set also skip the check on
  // receipt, whereas ESP_fill_padding answers a kind it does not know with IPSEC_UNSUPPORTED.
  if (static_cast<std::int32_t>(padding_kind) < 0 || padding_kind == ESP_PADDING_RANDOM) return IPSEC_SUCCESS;
  if (padding_kind != ESP_PADDING_ZERO && padding_kind != ESP_PADDING_COUNTING) return IPSEC_UNSUPPORTED;
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::uint8_t wanted = padding_kind == ESP_PADDING_ZERO ? 0 : static_cast<std::uint8_t>(k + 1);
    if (bytes[k] != wanted) return IPSEC_FAILURE;
  }
  return IPSEC_SUCCESS;
}

std::uint32_t ESP_generate_iv(CryptoLib* library, std::uint8_t* iv, std::uint32_t length, std::uint32_t iv_mode) {
  // Mode 0, a fresh random IV for each packet, is the only one supported. A length of 0 is normal,
  // as NULL encryption has no IV.
  if (iv_mode != 0) return IPSEC_UNSUPPORTED;
  return length == 0 ? IPSEC_SUCCESS : crypto_lib_random_generate_data(library, iv, length);
}

// Sends the packet into the output function for its current SA, which itself goes on to the next
// SA, so the result covers the rest of the packet's way. The counters rise before the work, so
// packets dropped in it are included.
std::uint32_t IPSecEngine_apply_sa(SuperPacket* packet) {
  IPSecEngineCounters& counters = engine_counters(packet->engine);
  switch (packet->current_sa->description.index.sa_type) {
    case SA_TYPE_AH:
      engine_count(counters.outbound_ah);
      return AH_output(packet);
    case SA_TYPE_ESP:
      engine_count(counters.outbound_esp);
      return ESP_output(packet);
    case SA_TYPE_IPCOMP:
      engine_count(counters.outbound_ipcomp);
      return IPComp_output(packet);
    default:
      return IPSEC_UNSUPPORTED;
  }
}

std::uint32_t AH_output(SuperPacket* packet) {
  IPSecEngineContext* context = packet->engine;
  SADEntry* sa = packet->current_sa;
  std::uint32_t icv_length = 0;
  std::uint32_t hmac = 0;
  std::uint32_t digest = 0;
  std::uint32_t status = IPSec_map_auth_algorithm(sa->description.ipsec.authentication_algorithm, &icv_length, &hmac,
                                                  &digest);
  if (status != IPSEC_SUCCESS) return status;
  const std::uint32_t header_length = kAHFixedHeader + icv_length;
  // The header must fit the receiver's work buffer, and its length is sent in 32-bit words, so it
  // must be a multiple of 4.
  if (header_length > kAHWorkBuffer || header_length % 4 != 0) return IPSEC_UNSUPPORTED;
  if (!FitsDatagram(packet, header_length)) return IPSEC_TOO_LARGE;
  status = PayloadAlone(packet);
  if (status != IPSEC_SUCCESS) return status;

  PNDIS_BUFFER buffer = nullptr;
  status = NewBuffer(context, &buffer, header_length);
  if (status != IPSEC_SUCCESS) return status;
  std::uint8_t* ah = buffer_get_data(buffer);
  // Zeroes the reserved bytes and also the ICV field, which must be zero while the MAC is computed
  // over this header.
  os_memzero(ah, header_length);
  packet_chain_at_front(packet->packet, buffer);
  packet->cursor = PacketCursor{buffer, 0};
  packet->payload_length += header_length;
  // The old protocol number is saved here before IPHeader_set_protocol overwrites it below.
  ah[0] = packet->ip_header[9];
  // The length field counts 32-bit words less 2: a 12-byte ICV makes a 24-byte header and the
  // value 4. AH_input turns it back with (4 + 2) * 4.
  ah[1] = static_cast<std::uint8_t>(header_length / 4 - 2);
  PutBig32(ah + 4, sa->description.index.spi);

  std::uint32_t sequence = 0;
  // The payload length already includes the new AH header, so the lifetime counts those bytes too.
  status = NextSequence(packet, kAuditAHRollover, packet->payload_length, &sequence, nullptr, 0);
  if (status != IPSEC_SUCCESS) return status;
  PutBig32(ah + 8, sequence);

  // The MAC covers total length and protocol, so both must have their final values before the
  // header is copied below.
  IPHeader_add_total_length(packet->ip_header, static_cast<std::int32_t>(header_length));
  IPHeader_set_protocol(packet->ip_header, kProtocolAH);
  packet->headers_changed = 1;

  std::uint8_t header[kIpHeaderMax];
  os_memcpy(header, packet->ip_header, packet->ip_header_length);
  ZeroMutableFields(header);
  CryptoLibHashContextLocal mac_storage;
  CryptoLibHashContextLocal* mac = nullptr;
  status = StartMac(&mac, &mac_storage, context, sa, hmac, digest);
  if (status != IPSEC_SUCCESS) return status;
  status = crypto_hash_process_block(mac, header, packet->ip_header_length);
  // The cursor stands at the AH header, so this run covers that header, with its sequence number
  // set and its ICV still zero, and then the payload. AH_input must feed the same bytes in the
  // same order.
  if (status == IPSEC_SUCCESS) status = HashChain(mac, packet->cursor, packet->payload_length);
  if (status == IPSEC_SUCCESS) status = crypto_hash_complete(mac, ah + kAHFixedHeader, icv_length);
  crypto_hash_free(mac);
  if (status != IPSEC_SUCCESS) return status;
  // Control passes on instead of returning to a loop: the result is that of the remaining steps.
  return next_sa_step.load(std::memory_order_relaxed)(packet);
}

std::uint32_t ESP_output(SuperPacket* packet) {
  SADEntry* sa = packet->current_sa;
  const SAProtectionInfo& p = sa->description.ipsec;
  if (FragmentOffsetNonzero(packet->ip_header)) return Audit(packet, kAuditESPFragment, 0);
  const std::uint32_t pad_length = ESP_pad_length(packet->payload_length, p.extra_padding, p.alignment);

  std::uint32_t iv_length = p.iv_length;
  std::uint32_t cipher = 0;
  std::uint32_t status = ESP_map_transform(p.cipher, &iv_length, &cipher);
  if (status != IPSEC_SUCCESS) return status;
  if (iv_length > kESPIVMax) return IPSEC_UNSUPPORTED;
  std::uint32_t icv_length = 0;
  std::uint32_t hmac = 0;
  std::uint32_t digest = 0;
  status = IPSec_map_auth_algorithm(p.authentication_algorithm, &icv_length, &hmac, &digest);
  if (status != IPSEC_SUCCESS) return status;
  // The growth, the buffer size and the total length are all worked out from this value, so it
  // must be 0 when no ICV is written.
  if (p.authentication_algorithm == SA_AUTHENTICATION_NONE) icv_length = 0;
  // The 10 is the 8-byte ESP header and the 2 trailer bytes. A payload of 100 with padding 2, IV 8
  // and ICV 12 grows by 32. These refusals come before NextSequence, so they use up no number and
  // no lifetime.
  if (!FitsDatagram(packet, pad_length + iv_length + icv_length + 10)) return IPSEC_TOO_LARGE;

  std::uint8_t iv[kESPIVMax];
  std::uint32_t sequence = 0;
  // Counts the bytes to be enciphered, 104 for that payload of 100, without the ESP header, IV or
  // ICV.
  status = NextSequence(packet, kAuditESPRollover, static_cast<std::uint64_t>(packet->payload_length) + pad_length + 2,
                        &sequence, iv, iv_length);
  if (status != IPSEC_SUCCESS) return status;

  // Must be read before the protocol is set to ESP; it goes into the trailer so that the receiver
  // can restore it.
  const std::uint8_t next_header = packet->ip_header[9];
  IPHeader_add_total_length(packet->ip_header, static_cast<std::int32_t>(pad_length + iv_length + icv_length + 10));
  IPHeader_set_protocol(packet->ip_header, kProtocolESP);
  packet->headers_changed = 1;
  return ESP_encrypt(packet, pad_length, iv, iv_length, cipher, hmac, digest, icv_length, sequence, next_header);
}

std::uint32_t ESP_encrypt(SuperPacket* packet, std::uint32_t pad_length, const std::uint8_t* iv,
                          std::uint32_t iv_length, std::uint32_t cipher, std::uint32_t hmac, std::uint32_t digest,
                          std::uint32_t icv_length, std::uint32_t sequence, std::uint8_t next_header) {
  IPSecEngineContext* context = packet->engine;
  SADEntry* sa = packet->current_sa;
  const SAProtectionInfo& p = sa->description.ipsec;
  const bool authenticated = p.authentication_algorithm != SA_AUTHENTICATION_NONE;
  // The ESP packet is built in one buffer of a new engine packet: SPI, sequence number and IV, the
  // payload enciphered from where it lies with its padding and trailer, and the ICV behind them.
  // When nothing goes in front of the ESP header any more (the bundle's last SA, not wrapped in
  // UDP), the buffer starts with room for the link and IP headers, written there as it leaves.
  const bool last = packet->sa_bundle != nullptr && packet->sa_depth == packet->sa_bundle->reference_count &&
                    (sa->description.flags & SA_FLAG_UDP_ENCAPSULATION) == 0;
  const std::uint32_t room = last ? packet->link_header_length + packet->ip_header_length : 0;
  const std::uint32_t head = kESPHeader + iv_length;
  const std::uint32_t encrypted = packet->payload_length + pad_length + 2;
  // For a payload of 100 with padding 2, IV 8 and ICV 12, head is 16 and encrypted 104, so the
  // total is 132. With room for a 14-byte link header and a 20-byte IP header it is 166.
  const std::uint32_t total = room + head + encrypted + (authenticated ? icv_length : 0);
  PNDIS_PACKET made = nullptr;
  PNDIS_BUFFER buffer = nullptr;
  std::uint32_t status = packet_allocate_single_buffer(context, &made, &buffer, total);
  if (status != IPSEC_SUCCESS) return status;
  CryptoLibCipherContextLocal encryptor_storage;
  CryptoLibCipherContextLocal* encryptor = nullptr;
  CryptoLibHashContextLocal mac_storage;
  CryptoLibHashContextLocal* mac = nullptr;
  // The context pointers are null until their storage is started, and are set back to null once
  // freed, so a failure does not end the same context twice. It must not run after
  // SuperPacket_replace_packet, which hands the new packet over.
  const auto fail = [&](std::uint32_t failure) {
    crypto_cipher_free(encryptor);
    crypto_hash_free(mac);
    shim_free_packet(context, made);
    return failure;
  };

  std::uint8_t* data = buffer_get_data(buffer) + room;
  PutBig32(data, sa->description.index.spi);
  PutBig32(data + 4, sequence);
  if (iv_length > 0) os_memcpy(data + kESPHeader, iv, iv_length);
  std::uint8_t* body = data + head;
  const std::uint32_t inner = packet->inner_header_length;
  if (inner > packet->payload_length) return fail(IPSEC_TOO_LARGE);
  // The payload's first bytes may be an inner header held in the SuperPacket and not in the chain.
  // The payload length counts them, so only payload_length - inner bytes are read from the cursor.
  if (inner > 0) os_memcpy(body, packet->inner_header, inner);
  std::uint8_t* tail = body + packet->payload_length;
  // Padding and trailer are enciphered together with the payload, so they have to be in place
  // before the cipher runs.
  status = ESP_fill_padding(context->crypto, tail, pad_length, p.padding_kind);
  if (status != IPSEC_SUCCESS) return fail(status);
  tail[pad_length] = static_cast<std::uint8_t>(pad_length);
  tail[pad_length + 1] = next_header;

  PacketCursor out{buffer, room + head};
  status = crypto_cipher_initialize_in(&encryptor_storage, context->crypto, cipher, CRYPTO_ENCRYPT, WriteBack, &out,
                                       p.cipher_key, p.cipher_key_length, iv, iv_length);
  if (status != IPSEC_SUCCESS) return fail(status);
  encryptor = &encryptor_storage;
  // The payload is copied into the ESP buffer behind what is there and enciphered in one call when
  // it fills whole blocks; otherwise the stream holds the partial block and fails at its end.
  if (encrypted % encryptor->block_size == 0) {
    status = ESP_cipher_chain_into(encryptor, body, encrypted, inner, packet->cursor, packet->payload_length - inner);
  } else {
    status = packet_read_at(packet->cursor, body + inner, packet->payload_length - inner);
    if (status == IPSEC_SUCCESS) status = crypto_cipher_process_block(encryptor, body, encrypted);
  }
  // Fails when a partial block is still held, which is how a length that does not fill whole
  // blocks is refused.
  if (status == IPSEC_SUCCESS) status = crypto_cipher_complete(encryptor);
  if (status != IPSEC_SUCCESS) return fail(status);
  crypto_cipher_free(encryptor);
  encryptor = nullptr;

  if (authenticated) {
    status = StartMac(&mac, &mac_storage, context, sa, hmac, digest);
    // The MAC is made after encryption, over the SPI, sequence number, IV and ciphertext. The IP
    // header is not covered, so unlike AH it needs no zeroed copy.
    if (status == IPSEC_SUCCESS) status = crypto_hash_process_block(mac, data, head + encrypted);
    if (status == IPSEC_SUCCESS) status = crypto_hash_complete(mac, body + encrypted, icv_length);
    if (status != IPSEC_SUCCESS) return fail(status);
    crypto_hash_free(mac);
    mac = nullptr;
  }
  // The ESP packet takes the payload's place (and over what the SuperPacket holds of the given
  // packet); the cursor is at the ESP header.
  packet->inner_header_length = 0;
  // The inner header is now part of the enciphered body. Its length is cleared first, or the next
  // SA of the bundle would put those bytes in front a second time.
  SuperPacket_replace_packet(packet, made, 1);
  // The cursor and the length step over the reserved room, so that the payload again begins at the
  // ESP header although the buffer begins earlier.
  if (room > 0) {
    packet->cursor.offset = room;
    packet->payload_length -= room;
    packet->headers_in_place = 1;
    packet->headers_changed = 1;
    SuperPacket_read_transport_peek(packet);
  }
  return next_sa_step.load(std::memory_order_relaxed)(packet);
}

// Checks and strips one AH level and leaves the next protocol in *next_header. Unlike the ESP path
// it does not go on to the next level itself; on success that is left to the caller.
std::uint32_t AH_input(SuperPacket* packet, std::uint8_t* next_header) {
  IPSecEngineContext* context = packet->engine;
  SADEntry* sa = packet->current_sa;
  if (FragmentOffsetNonzero(packet->ip_header)) return Audit(packet, kAuditAHFragment, 0);

  std::uint8_t work[kAHWorkBuffer];
  std::uint32_t status = packet_read_at(packet->cursor, work, kAHFixedHeader);
  if (status != IPSEC_SUCCESS || packet->payload_length < kAHFixedHeader) {
    os_log_printf(OS_LOG_ERROR, 0, "Could not read data AH header e=%x", status);
    return IPSEC_CONSUMED;
  }
  *next_header = work[0];
  std::uint32_t icv_length = 0;
  std::uint32_t hmac = 0;
  std::uint32_t digest = 0;
  status = IPSec_map_auth_algorithm(sa->description.ipsec.authentication_algorithm, &icv_length, &hmac, &digest);
  if (status != IPSEC_SUCCESS) return status;
  const std::uint32_t header_length = kAHFixedHeader + icv_length;
  if (header_length > kAHWorkBuffer) {
    os_log_printf(OS_LOG_ERROR, 0, "Packet dropped because the AH header is too big to fit in our static buffer %d",
                  Int(header_length));
    return IPSEC_CONSUMED;
  }
  // Reads the ICV behind the fixed part. The size test above must come first, as it is what keeps
  // this read within the work buffer.
  status = packet_skip_read(packet->cursor, kAHFixedHeader, work + kAHFixedHeader, icv_length);
  if (status != IPSEC_SUCCESS || packet->payload_length < header_length) {
    os_log_printf(OS_LOG_ERROR, 0, "Could not read complete AH header e=%x", status);
    return IPSEC_CONSUMED;
  }
  // The length field must agree exactly with what the SA's algorithm gives: the value 4 stands for
  // 24 bytes, which is right for a 12-byte ICV.
  const std::uint32_t got = (static_cast<std::uint32_t>(work[1]) + 2) * 4;
  if (got != header_length) {
    os_log_printf(OS_LOG_ERROR, 0, "AH Header payload length is incorrect wanted %d got %d(pl=%d)",
                  Int(header_length), Int(got), Int(work[1]));
    return IPSEC_CONSUMED;
  }
  const std::uint32_t sequence = GetBig32(work + 8);
  AntiReplayWindow window = WindowOf(sa);
  // An early look that refuses old or repeated numbers before the cost of a MAC. It records
  // nothing; CommitInbound does that at the end.
  status = AntiReplay_check(context, &window, sequence);
  if (status != IPSEC_SUCCESS) return status;

  // What the datagram holds behind the AH header, by its total length, within what arrived.
  const std::uint32_t total = IPHeader_get_total_length(packet->ip_header);
  // With a total length of 144, an IP header of 20 and an AH header of 24, the MAC covers 100
  // bytes behind the header. A total too small for both headers gives 0 and does not wrap.
  const std::uint32_t covered = total > packet->ip_header_length + header_length
                                    ? total - packet->ip_header_length - header_length
                                    : 0;
  if (covered > packet->payload_length - header_length) {
    os_log_printf(OS_LOG_ERROR, 0, "Could not read complete AH header e=%x", IPSEC_TOO_LARGE);
    return IPSEC_CONSUMED;
  }
  std::uint8_t received[kAHWorkBuffer];
  os_memcpy(received, work + kAHFixedHeader, icv_length);
  // The sender computed its MAC with the ICV field zero, so the received value is set aside and
  // the field is cleared before hashing.
  os_memzero(work + kAHFixedHeader, icv_length);
  std::uint8_t header[kIpHeaderMax];
  os_memcpy(header, packet->ip_header, packet->ip_header_length);
  ZeroMutableFields(header);
  CryptoLibHashContextLocal mac_storage;
  CryptoLibHashContextLocal* mac = nullptr;
  status = StartMac(&mac, &mac_storage, context, sa, hmac, digest);
  if (status != IPSEC_SUCCESS) return status;
  status = crypto_hash_process_block(mac, header, packet->ip_header_length);
  if (status == IPSEC_SUCCESS) status = crypto_hash_process_block(mac, work, header_length);
  // A copy of the cursor is moved, so the packet's own cursor and length stay as they were until
  // the ICV has matched.
  PacketCursor rest = packet->cursor;
  if (status == IPSEC_SUCCESS) status = packet_skip(&rest, header_length);
  if (status == IPSEC_SUCCESS) status = HashChain(mac, rest, covered);
  std::uint8_t computed[kAHWorkBuffer];
  if (status == IPSEC_SUCCESS) status = crypto_hash_complete(mac, computed, icv_length);
  crypto_hash_free(mac);
  if (status != IPSEC_SUCCESS) return status;
  // The comparison takes the same time wherever the bytes differ, so its timing does not tell how
  // much of an ICV was right.
  if (!constant_time_equal(computed, received, icv_length)) return Audit(packet, kAuditAHBadICV, sequence);

  packet->cursor = rest;
  packet->payload_length -= header_length;
  // The number is recorded only now, so a packet with a wrong ICV cannot move the window. The
  // lifetime counts the bytes without the AH header.
  return CommitInbound(packet, true, sequence, packet->payload_length);
}

std::uint32_t ESP_process_incoming_payload(SuperPacket* packet) {
  os_log_printf(kLogBelowEverything, 0, "ESP_process_incoming_payload");
  IPSecEngineContext* context = packet->engine;
  SADEntry* sa = packet->current_sa;
  const SAProtectionInfo& p = sa->description.ipsec;
  if (packet->payload_length <= 7) {
    os_log_printf(OS_LOG_ERROR, 0, "Packet dropped because we don't even have a valid ESP header have %d want %d",
                  Int(packet->payload_length), 8);
    return IPSEC_CONSUMED;
  }
  // The steps below work on the payload in one buffer of the engine's own.
  PNDIS_BUFFER buffer = packet->cursor.buffer;
  // ESP_decrypt and the step after it use plain pointers into the payload, so all of it, from the
  // cursor to its end, must lie in one buffer; otherwise it is copied into one.
  if (packet->packet == nullptr || buffer == nullptr ||
      buffer_get_length(buffer) < packet->cursor.offset + packet->payload_length) {
    std::uint32_t status = SuperPacket_linearize(packet, 1);
    if (status != IPSEC_SUCCESS) return status;
  }
  std::uint32_t icv_length = 0;
  std::uint32_t hmac = 0;
  std::uint32_t digest = 0;
  std::uint32_t status = IPSec_map_auth_algorithm(p.authentication_algorithm, &icv_length, &hmac, &digest);
  if (status != IPSEC_SUCCESS) return status;
  if (p.authentication_algorithm == SA_AUTHENTICATION_NONE) {
    // Without authentication nothing vouches for the sequence number, so the replay check is
    // skipped here and the commit is skipped later.
    icv_length = 0;
  } else {
    std::uint8_t sequence[4];
    // The number sits behind the 4-byte SPI. The test for at least 8 bytes above makes sure that
    // it is there.
    packet_skip_read(packet->cursor, 4, sequence, 4);
    AntiReplayWindow window = WindowOf(sa);
    status = AntiReplay_check(context, &window, GetBig32(sequence));
    if (status != IPSEC_SUCCESS) return status;
    // This also keeps the subtraction in the alignment test below from wrapping.
    if (packet->payload_length < icv_length + kESPHeader) {
      os_log_printf(OS_LOG_ERROR, 0,
                    "Packet dropped because not enough data for a valid ESP Authentication trailer have %d want %d",
                    Int(packet->payload_length - kESPHeader), Int(icv_length));
      return IPSEC_CONSUMED;
    }
  }
  const std::uint32_t alignment = p.alignment != 0 ? p.alignment : 1;
  // The IV is part of the measured length. For 132 bytes with a 12-byte ICV, 132 - 12 - 8 = 112,
  // which alignment 8 divides.
  if ((packet->payload_length - icv_length - kESPHeader) % alignment != 0) {
    std::uint8_t sequence[4];
    packet_skip_read(packet->cursor, 4, sequence, 4);
    return Audit(packet, kAuditESPAlignment, GetBig32(sequence));
  }
  std::uint32_t iv_length = p.iv_length;
  std::uint32_t cipher = 0;
  status = ESP_map_transform(p.cipher, &iv_length, &cipher);
  if (status != IPSEC_SUCCESS) return status;
  if (iv_length > kESPIVMax) return IPSEC_UNSUPPORTED;
  return ESP_decrypt(packet, iv_length, cipher, hmac, digest, icv_length);
}

std::uint32_t ESP_decrypt(SuperPacket* packet, std::uint32_t iv_length, std::uint32_t cipher, std::uint32_t hmac,
                          std::uint32_t digest, std::uint32_t icv_length) {
  IPSecEngineContext* context = packet->engine;
  SADEntry* sa = packet->current_sa;
  const SAProtectionInfo& p = sa->description.ipsec;
  std::uint8_t* data = buffer_get_data(packet->cursor.buffer) + packet->cursor.offset;
  const std::uint32_t sequence = GetBig32(data + 4);
  if (p.authentication_algorithm != SA_AUTHENTICATION_NONE) {
    // The ICV is cut off first: the MAC then covers what is left, the received ICV starts right
    // behind that, and the cipher below does not take it for data.
    packet->payload_length -= icv_length;
    CryptoLibHashContextLocal mac_storage;
  CryptoLibHashContextLocal* mac = nullptr;
    std::uint32_t status = StartMac(&mac, &mac_storage, context, sa, hmac, digest);
    if (status != IPSEC_SUCCESS) return status;
    std::uint8_t computed[32];
    status = crypto_hash_process_block(mac, data, packet->payload_length);
    if (status == IPSEC_SUCCESS) status = crypto_hash_complete(mac, computed, icv_length);
    crypto_hash_free(mac);
    if (status != IPSEC_SUCCESS) return status;
    // A mismatch returns before any commit, so the number stays free for the real packet.
    if (!constant_time_equal(computed, data + packet->payload_length, icv_length))
      return Audit(packet, kAuditESPBadICV, sequence);
  }
  // The number is committed with the lifetime count, once the padding is known; a drop before
  // that commits it alone.
  const bool replay = p.authentication_algorithm != SA_AUTHENTICATION_NONE;
  if (packet->payload_length < kESPHeader + iv_length) {
    os_log_printf(OS_LOG_ERROR, 0, "Packet dropped because we don't even have a valid ESP header have %d want %d",
                  Int(packet->payload_length), Int(kESPHeader + iv_length));
    return CommitThenDrop(packet, replay, sequence, IPSEC_CONSUMED);
  }
  std::uint8_t iv[kESPIVMax];
  if (iv_length > 0) os_memcpy(iv, data + kESPHeader, iv_length);
  // Offset and length move together, so the packet's payload is now exactly the ciphertext.
  packet->cursor.offset += kESPHeader + iv_length;
  packet->payload_length -= kESPHeader + iv_length;

  // The writer moves this copy along, while the packet's own cursor stays at the start of the
  // decrypted data for the padding step.
  PacketCursor out = packet->cursor;
  CryptoLibCipherContextLocal storage;
  CryptoLibCipherContextLocal* decryptor = &storage;
  std::uint32_t status = crypto_cipher_initialize_in(decryptor, context->crypto, cipher, CRYPTO_DECRYPT, WriteBack, &out,
                                                     p.cipher_key, p.cipher_key_length, iv, iv_length);
  if (status != IPSEC_SUCCESS) return CommitThenDrop(packet, replay, sequence, status);
  std::uint8_t* encrypted = data + kESPHeader + iv_length;
  // Whole blocks are deciphered over themselves in one pass. Any other length goes through the
  // stream, which holds the leftover bytes, so crypto_cipher_complete fails and the packet is
  // dropped.
  if (packet->payload_length % decryptor->block_size == 0)
    status = crypto_cipher_process_in_place(decryptor, encrypted, packet->payload_length);
  else
    status = crypto_cipher_process_block(decryptor, encrypted, packet->payload_length);
  if (status == IPSEC_SUCCESS) status = crypto_cipher_complete(decryptor);
  crypto_cipher_free(decryptor);
  if (status != IPSEC_SUCCESS) return CommitThenDrop(packet, replay, sequence, status);
  return ESP_prcocess_incoming_payload2(packet, replay, sequence);
}

std::uint32_t ESP_prcocess_incoming_payload2(SuperPacket* packet, bool replay, std::uint32_t sequence) {
  os_log_printf(OS_LOG_INFO, 0, "ESP_prcocess_incoming_payload2");
  IPSecEngineContext* context = packet->engine;
  const SAProtectionInfo& p = packet->current_sa->description.ipsec;
  std::uint8_t* data = buffer_get_data(packet->cursor.buffer) + packet->cursor.offset;
  const std::uint32_t length = packet->payload_length;
  // The pad length is the last byte but one. With fewer than 2 bytes left it is taken as 0 and the
  // next test drops the packet, so nothing is read in front of the data.
  const std::uint32_t pad_length = length >= 2 ? data[length - 2] : 0;
  if (length < pad_length + 2) {
    // The commit comes first: a number recorded meanwhile is reported as a replay and does not
    // raise the padding counter.
    if (std::uint32_t refused = CommitThenDrop(packet, replay, sequence, IPSEC_SUCCESS); refused != IPSEC_SUCCESS)
      return refused;
    engine_count(engine_counters(context).esp_padding_too_long);
    os_log_printf(OS_LOG_INFO, 0, "Packet dropped because pad bytes were exceeded the real size");
    return IPSEC_CONSUMED;
  }
  const std::uint8_t next_header = data[length - 1];
  // The padding lies just in front of the 2 trailer bytes. For 104 decrypted bytes with padding 2
  // it starts at offset 100.
  if (ESP_check_padding(data + length - 2 - pad_length, pad_length, p.padding_kind) != IPSEC_SUCCESS) {
    if (std::uint32_t refused = CommitThenDrop(packet, replay, sequence, IPSEC_SUCCESS); refused != IPSEC_SUCCESS)
      return refused;
    engine_count(engine_counters(context).esp_padding_invalid);
    os_log_printf(OS_LOG_INFO, 0, "Packet dropped because pad bytes were invalid");
    return Audit(packet, kAuditESPBadPadding, 0);
  }
  packet->payload_length -= pad_length + 2;
  // The lifetime counts the bytes left after the padding and trailer are removed, 100 in that
  // example, whereas ESP_output counts 104 for the same packet.
  std::uint32_t status = CommitInbound(packet, replay, sequence, packet->payload_length);
  if (status != IPSEC_SUCCESS) return status;
  // Reached only after the number is committed and no hard limit was crossed, so a refused packet
  // does not get to the next level.
  return decapsulate_step.load(std::memory_order_relaxed)(packet, next_header);
}
