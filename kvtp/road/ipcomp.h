// IPComp (RFC 2393) for the packet road: the transform mapping of an IPComp SA, the per-packet
// compression context over DEFLATE (RFC 2394, raw deflate through zlib) and LZS, the output
// writer that collects the produced bytes in driver buffers, and the outbound and inbound steps.
#pragma once

#include <cstdint>

#include "ndis/packet.h"

struct IPSecEngineContext;
struct SuperPacket;

inline constexpr std::uint32_t IPCOMP_DEFLATE = 0;
inline constexpr std::uint32_t IPCOMP_LZS = 1;
inline constexpr std::uint32_t IPCOMP_COMPRESS = 0;
inline constexpr std::uint32_t IPCOMP_DECOMPRESS = 1;

inline constexpr std::uint32_t kIPCompHeader = 4;
inline constexpr std::uint32_t kIPCompSmallestPayload = 90;  // smaller payloads are sent as they are
inline constexpr std::uint32_t kIPCompOutputBuffer = 12800;
inline constexpr std::uint32_t kIPCompDeflateLevelMax = 9;
// Compressor results: this base plus the compressor's 16-bit result.
inline constexpr std::uint32_t IPSEC_COMPRESSION_ERROR = 0xE0030000u;

// CPI 0: 0xE0000005; 1 and 4 to 255: 0xE0000008; 2: DEFLATE with level 6; 3: LZS with parameter
// bytes 3, 0; 256 and above by the SA's algorithm (2 DEFLATE with the SA's parameter byte 0 as
// the level, 3 LZS with both parameter bytes), any other 0xE0000008.
std::uint32_t IPComp_map_transform(std::uint32_t cpi, std::uint32_t sa_algorithm, std::uint32_t* algorithm,
                                   std::uint8_t* parameters, std::uint32_t* parameter_length,
                                   const std::uint8_t* sa_parameters);

// Where a context's output goes: a new packet of the driver, filled in 12800-byte buffers.
struct IPCompWriterData {
  IPSecEngineContext* context;
  PNDIS_PACKET packet;
  PNDIS_BUFFER buffer;  // being filled, not yet chained
  std::uint32_t used;
  std::uint32_t limit;
  std::uint32_t total;
};
using IPCompWriter = std::uint32_t (*)(void* data, const std::uint8_t* bytes, std::uint32_t length);

// 0xE0000006 (and the total set to the limit) when the output would pass the limit; otherwise
// the bytes are copied, full buffers chained into the packet; allocation failures are returned.
std::uint32_t IPComp_output_writer(void* data, const std::uint8_t* bytes, std::uint32_t length);
// Chains the partly filled buffer as a copy of exactly its used bytes.
std::uint32_t IPComp_writer_flush(IPCompWriterData* data);
// Frees the writer's buffer and packet (with the buffers chained into it).
void IPComp_writer_release(IPCompWriterData* data);

struct IPCompContext;
// 0, 0xE0000003 without memory, 0xE0000008 for an algorithm without a codec, or the failure of
// the algorithm's init (then no context is left).
std::uint32_t IPCompContext_create(IPCompContext** context, std::uint32_t algorithm, std::uint32_t direction,
                                   IPCompWriter writer, void* writer_data, const std::uint8_t* parameters,
                                   std::uint32_t parameter_length);
std::uint32_t IPCompContext_process(IPCompContext* context, const std::uint8_t* bytes, std::uint32_t length);
std::uint32_t IPCompContext_finish(IPCompContext* context);
void IPCompContext_free(IPCompContext* context);

// The outbound step of an IPComp SA (the packet holds it as current_sa): compresses the payload
// when that pays and goes on with the next SA of the bundle; a refused transform is returned.
std::uint32_t IPComp_output(SuperPacket* packet);
// The inbound step, with the 4-byte header read and the payload length lowered by 4: the payload
// is replaced by its decompressed form and the IP header takes the next header. Any failure is
// returned (the packet is dropped).
std::uint32_t IPComp_input(SuperPacket* packet, const std::uint8_t* header);

// Test seam: the step a compressed or skipped outbound packet goes on to (IPSecEngine_next_sa);
// null restores it.
using IPCompNextFn = std::uint32_t (*)(SuperPacket* packet);
void IPComp_set_continuation(IPCompNextFn next);
