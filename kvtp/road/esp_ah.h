// ESP and AH: applying an SA of a bundle to an outbound packet, removing one AH or ESP level of an
// inbound packet, and the lifetime accounting both directions share. Every step returns a status:
// below 0x80000000 success; IPSEC_CONSUMED when the packet was dropped (with its log line and
// audit record) and goes no further; other failures are handed back for the road to finish the
// packet with.
#pragma once

#include <cstdint>

#include "kvtp/road/packet_util.h"

struct CryptoLib;
struct CryptoLibCipherContextLocal;
struct IPSecEngineContext;
struct SADEntry;
struct SuperPacket;

// Padding kinds of an ESP SA.
inline constexpr std::uint32_t ESP_PADDING_RANDOM = 0;
inline constexpr std::uint32_t ESP_PADDING_ZERO = 1;
inline constexpr std::uint32_t ESP_PADDING_COUNTING = 2;  // 1, 2, 3, ...

// The fixed part of an AH header and the inbound work buffer that holds it with its ICV.
inline constexpr std::uint32_t kAHFixedHeader = 12;
inline constexpr std::uint32_t kAHWorkBuffer = 32;
inline constexpr std::uint32_t kESPHeader = 8;  // SPI and sequence number

// Outbound. On success the packet has gone on to IPSecEngine_next_sa.
std::uint32_t IPSecEngine_apply_sa(SuperPacket* packet);
std::uint32_t AH_output(SuperPacket* packet);
std::uint32_t ESP_output(SuperPacket* packet);
// The trailer, header, encryption and ICV of an outbound ESP packet; `hmac` is the MAC mode of the
// authentication algorithm and `digest` its glue digest.
std::uint32_t ESP_encrypt(SuperPacket* packet, std::uint32_t pad_length, const std::uint8_t* iv,
                          std::uint32_t iv_length, std::uint32_t cipher, std::uint32_t hmac, std::uint32_t digest,
                          std::uint32_t icv_length, std::uint32_t sequence, std::uint8_t next_header);

// Runs the cipher over the n bytes of `to` (a multiple of the cipher's block), of which the first
// `filled` and the last n - filled - from_length are in `to` already and the others come from the
// chain at `from`: they are copied into `to` and the n bytes run through the cipher in one call
// (a call into the crypto wrapper costs more than copying a packet's bytes). The chain is left as
// it was. 0xE0000006 when the chain ends first or the lengths do not fit whole blocks.
std::uint32_t ESP_cipher_chain_into(CryptoLibCipherContextLocal* cipher, std::uint8_t* to, std::uint32_t n,
                                    std::uint32_t filled, PacketCursor from, std::uint32_t from_length);

// The pad length of an ESP payload: the extra padding (cut to 256 - alignment), rounded up so that
// payload, padding and the two trailer bytes fill whole alignment units. Never above 255.
std::uint32_t ESP_pad_length(std::uint32_t payload_length, std::uint32_t extra_padding, std::uint32_t alignment);

// Inbound, with the SA found and held in the packet's current_sa. AH_input gives the next header
// of the stripped level; the last ESP step hands the packet to IPSecEngine_decapsulate.
std::uint32_t AH_input(SuperPacket* packet, std::uint8_t* next_header);
std::uint32_t ESP_process_incoming_payload(SuperPacket* packet);
std::uint32_t ESP_decrypt(SuperPacket* packet, std::uint32_t iv_length, std::uint32_t cipher, std::uint32_t hmac,
                          std::uint32_t digest, std::uint32_t icv_length);
// The decrypted payload's padding and trailer; with `replay` the SA's replay window commits
// `sequence` together with the lifetime count (one turn under the SA state lock).
std::uint32_t ESP_prcocess_incoming_payload2(SuperPacket* packet, bool replay, std::uint32_t sequence);

// Padding bytes by kind (0 random, 1 zeros, 2 counting); 0xE0000008 for another kind. The check
// accepts anything for kind 0 and for a negative kind (as a signed value).
std::uint32_t ESP_fill_padding(CryptoLib* library, std::uint8_t* bytes, std::uint32_t count,
                               std::uint32_t padding_kind);
std::uint32_t ESP_check_padding(const std::uint8_t* bytes, std::uint32_t count, std::uint32_t padding_kind);
// Random bytes for IV mode 0; 0xE0000008 for another mode.
std::uint32_t ESP_generate_iv(CryptoLib* library, std::uint8_t* iv, std::uint32_t length, std::uint32_t iv_mode);

// Accounts n bytes and one packet against the SA's lifetimes: event 1 at first use, event 10 once
// per soft limit, and at a hard limit events 2 and 3, the SA taken out of the SAD and
// IPSEC_CONSUMED. Called with the SAD's SA state lock held.
std::uint32_t SA_update_lifetime(IPSecEngineContext* context, SADEntry* sa, std::uint64_t n);
// The same at a time the caller has read already (ms of the engine clock).
std::uint32_t SA_update_lifetime_at(IPSecEngineContext* context, SADEntry* sa, std::uint64_t n, std::uint64_t now);

// Test seam: the steps a finished SA hands the packet to (IPSecEngine_next_sa outbound,
// IPSecEngine_decapsulate inbound); null restores them.
using ESPNextSAFn = std::uint32_t (*)(SuperPacket* packet);
using ESPDecapsulateFn = std::uint32_t (*)(SuperPacket* packet, std::uint8_t next_header);
void ESP_set_continuations(ESPNextSAFn next_sa, ESPDecapsulateFn decapsulate);

// Test seam: sets an SA's outbound sequence counter (the last number sent), under the SAD's lock.
void SA_set_outbound_sequence(IPSecEngineContext* context, SADEntry* sa, std::uint32_t sequence);
