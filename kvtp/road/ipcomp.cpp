// IPComp: every packet is an independent DEFLATE stream (or a fresh LZS history), so a context
// lives for one packet and no state passes from packet to packet.
#include "kvtp/road/ipcomp.h"

#include <zlib.h>

#include <atomic>

#include "kvtp/driver.h"
#include "kvtp/engine_context.h"
#include "kvtp/road/engine_packet.h"
#include "kvtp/engine_status.h"
#include "kvtp/road/ip_header.h"
#include "kvtp/road/lzs.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_road.h"
#include "kvtp/road/packet_util.h"
#include "kvtp/db/sad.h"
#include "kvtp/road/superpacket.h"

namespace {

constexpr std::uint8_t kProtocolIpcomp = 108;
constexpr std::uint32_t kDeflateDataChunk = 1024;  // both compressors' chunks
constexpr std::uint32_t kDeflateFinishChunk = 128;
// Used for the well-known DEFLATE CPI, where the level does not come from the SA.
constexpr std::uint8_t kDeflateWellKnownLevel = 6;
// Numbers of the SA's algorithm field. They equal the well-known CPIs below but are compared with
// a different value.
constexpr std::uint32_t kSaAlgorithmDeflate = 2;
constexpr std::uint32_t kSaAlgorithmLzs = 3;
constexpr std::uint32_t kCpiDeflate = 2;
constexpr std::uint32_t kCpiLzs = 3;
// From this CPI on, the number itself names no algorithm and the SA's compression settings decide.
constexpr std::uint32_t kCpiNegotiatedFirst = 256;

std::uint32_t NextSA(SuperPacket* packet) { return IPSecEngine_next_sa(packet); }
// Atomic because IPComp_set_continuation may replace it while packets are being sent. It is never
// null, so IPComp_output calls it without a test.
std::atomic<IPCompNextFn> next_step{NextSA};

// Keeps the low 16 bits of zlib's signed result as an offset on the base code: Z_DATA_ERROR, which
// is -3, adds 0xFFFD.
std::uint32_t CompressionError(int result) {
  return IPSEC_COMPRESSION_ERROR + (static_cast<std::uint32_t>(result) & 0xFFFFu);
}

// zlib's allocations come from the engine's memory, zeroed.
voidpf ZAlloc(voidpf /*opaque*/, uInt items, uInt size) {
  // Multiplied in 64 bits so that the product cannot wrap. A size beyond 32 bits is refused,
  // because the cast for os_malloc would shorten it to a block smaller than zlib expects.
  std::uint64_t bytes = static_cast<std::uint64_t>(items) * size;
  if (bytes == 0 || bytes > 0xFFFFFFFFu) return Z_NULL;
  void* block = os_malloc(static_cast<std::uint32_t>(bytes));
  if (block != nullptr) os_memzero(block, static_cast<std::uint32_t>(bytes));
  return block;
}
void ZFree(voidpf /*opaque*/, voidpf address) { os_free(address); }

}  // namespace

// State of one compression or decompression. IPCompContext_create picks the four function pointers
// by algorithm, and they must run in the order init, process for each run of input, finish, free.
// The block starts zeroed, so the ready and locked marks tell free what an init that failed
// halfway has left to undo.
struct IPCompContext {
  std::uint32_t algorithm;
  std::uint32_t direction;
  IPCompWriter writer;
  void* writer_data;
  std::uint32_t (*init)(IPCompContext* context, const std::uint8_t* parameters, std::uint32_t length);
  void (*free)(IPCompContext* context);
  std::uint32_t (*process)(IPCompContext* context, const std::uint8_t* bytes, std::uint32_t length);
  std::uint32_t (*finish)(IPCompContext* context);
  z_stream stream;
  std::uint32_t stream_ready;  // the stream's init succeeded, so its end is due
  std::uint8_t level;
  void* lzs_history;  // the LZS kit's scratch area
  // Kept already shifted into place, to be combined with the end flag on each compress call.
  std::uint8_t lzs_flags;
  std::uint8_t lzs_performance;
  std::uint8_t lzs_locked;  // the global LZS lock is held until the free
};

namespace {

// --- DEFLATE over zlib ---------------------------------------------------------------------------

std::uint32_t DeflateInit(IPCompContext* context, const std::uint8_t* parameters, std::uint32_t length) {
  // The one parameter is the level. It is required for decompression too, although inflate makes
  // no use of it.
  if (length != 1 || parameters == nullptr) return IPSEC_BAD_ARGUMENT;
  context->level = parameters[0] > kIPCompDeflateLevelMax ? kIPCompDeflateLevelMax : parameters[0];
  // The allocators must be in place before the init call, which already allocates through them.
  // The negative window bits select raw DEFLATE, without zlib's header and checksum trailer.
  z_stream& stream = context->stream;
  stream.zalloc = ZAlloc;
  stream.zfree = ZFree;
  stream.opaque = Z_NULL;
  // zlib's own macros pass the version and the stream size the library was built against.
  int result = context->direction == IPCOMP_DECOMPRESS
                   ? inflateInit2(&stream, -MAX_WBITS)
                   : deflateInit2(&stream, context->level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  if (result != Z_OK) {
    os_log_printf(OS_LOG_ERROR, 2720, "IPComp: zlib %s initialisation failed (%d)\n",
                  context->direction == IPCOMP_DECOMPRESS ? "inflate" : "deflate", result);
    return CompressionError(result);
  }
  // Set on success alone, so DeflateFree does not end a stream that was never set up.
  context->stream_ready = 1;
  return IPSEC_SUCCESS;
}

void DeflateFree(IPCompContext* context) {
  if (!context->stream_ready) return;
  if (context->direction == IPCOMP_DECOMPRESS) inflateEnd(&context->stream);
  else deflateEnd(&context->stream);
  context->stream_ready = 0;
}

// One zlib call into a local chunk; its output goes to the writer.
std::uint32_t DeflateStep(IPCompContext* context, int flush, std::uint8_t* chunk, std::uint32_t chunk_size,
                          int* result) {
  // The caller gets zlib's own result besides the status, since both Z_OK and Z_STREAM_END count
  // as success here and the loops must tell them apart.
  z_stream& stream = context->stream;
  stream.next_out = chunk;
  stream.avail_out = chunk_size;
  *result = context->direction == IPCOMP_DECOMPRESS ? inflate(&stream, flush) : deflate(&stream, flush);
  std::uint32_t produced = chunk_size - stream.avail_out;
  // Any other result ends the packet, and output produced by that call is not passed on.
  if (*result != Z_OK && *result != Z_STREAM_END) return CompressionError(*result);
  if (produced > 0) return context->writer(context->writer_data, chunk, produced);
  return IPSEC_SUCCESS;
}

// May be called once per buffer of a packet, as the stream carries over between calls. Consumed
// input need not have produced its output yet: zlib can hold some back, and DeflateFinish fetches
// it.
std::uint32_t DeflateProcess(IPCompContext* context, const std::uint8_t* bytes, std::uint32_t length) {
  z_stream& stream = context->stream;
  stream.next_in = const_cast<Bytef*>(bytes);
  stream.avail_in = length;
  std::uint8_t chunk[kDeflateDataChunk];
  // Each round offers a fresh chunk, so a small input that inflates to much more than 1024 bytes
  // takes several rounds.
  while (stream.avail_in > 0) {
    int result = Z_OK;
    std::uint32_t status = DeflateStep(context, Z_NO_FLUSH, chunk, sizeof chunk, &result);
    if (status != IPSEC_SUCCESS) return status;
    if (result == Z_STREAM_END) {
      // Once ended, inflate keeps answering Z_STREAM_END, so further buffers also stop here and
      // DeflateFinish still succeeds.
      if (context->direction == IPCOMP_DECOMPRESS) break;  // bytes behind the stream's end are ignored
      return CompressionError(result);
    }
  }
  return IPSEC_SUCCESS;
}

std::uint32_t DeflateFinish(IPCompContext* context) {
  z_stream& stream = context->stream;
  stream.next_in = Z_NULL;
  // No input is left at this point; the calls below just drain what zlib holds.
  stream.avail_in = 0;
  std::uint8_t chunk[kDeflateFinishChunk];
  if (context->direction == IPCOMP_COMPRESS) {
    // Z_OK means the chunk filled up with more to come. With 300 bytes pending, the calls give
    // 128, 128 and 44 bytes, the last one with Z_STREAM_END.
    for (;;) {
      int result = Z_OK;
      std::uint32_t status = DeflateStep(context, Z_FINISH, chunk, sizeof chunk, &result);
      if (status != IPSEC_SUCCESS) return status;
      if (result == Z_STREAM_END) return IPSEC_SUCCESS;
    }
  }
  // inflate with Z_FINISH answers Z_BUF_ERROR whenever the stream does not end within the chunk
  // it was given; only a call that filled no output at all finds the stream cut short.
  for (;;) {
    // DeflateStep cannot be used here because it treats Z_BUF_ERROR as a failure.
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    int result = inflate(&stream, Z_FINISH);
    std::uint32_t produced = static_cast<std::uint32_t>(sizeof chunk) - stream.avail_out;
    // Z_BUF_ERROR is accepted when the chunk is full, as output may be waiting. With room left in
    // the chunk it means the input ran out before the stream's end.
    if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && stream.avail_out == 0))
      return CompressionError(result);
    if (produced > 0) {
      std::uint32_t status = context->writer(context->writer_data, chunk, produced);
      if (status != IPSEC_SUCCESS) return status;
    }
    if (result == Z_STREAM_END) return IPSEC_SUCCESS;
    // Without output and without an end, another round would bring nothing new, so the loop stops
    // with an error.
    if (produced == 0) return CompressionError(Z_BUF_ERROR);
  }
}

// --- LZS -----------------------------------------------------------------------------------------

std::uint32_t LzsInit(IPCompContext* context, const std::uint8_t* parameters, std::uint32_t length) {
  if (length != 2 || parameters == nullptr) return IPSEC_BAD_ARGUMENT;
  // The low two bits of the first parameter move to bits 3 and 4: a parameter of 3 becomes 0x18.
  context->lzs_flags = static_cast<std::uint8_t>((parameters[0] & 3) << 3);
  context->lzs_performance = parameters[1];
  // Allocated before the lock is taken, so a failure here returns with no lock to release.
  context->lzs_history = os_malloc(LZS_SizeOfCompressionHistory());
  if (context->lzs_history == nullptr) return IPSEC_OUT_OF_MEMORY;
  // The kit's state is one per engine: every LZS context waits here for the one before it.
  os_global_lock_acquire();
  // From here the lock is held through process, finish and the writer calls they make, until
  // IPCompContext_free. A context that is not freed blocks the LZS work of the other packets.
  context->lzs_locked = 1;
  LZS_InitHistory(context->lzs_history);
  return IPSEC_SUCCESS;
}

void LzsFree(IPCompContext* context) {
  // The mark is tested because this also runs after an init that failed before taking the lock.
  if (context->lzs_locked) os_global_lock_release();
  context->lzs_locked = 0;
  os_free(context->lzs_history);
  context->lzs_history = nullptr;
}

std::uint16_t LzsStep(IPCompContext* context, const std::uint8_t** source, std::uint32_t* source_count,
                      std::uint8_t* chunk, std::uint32_t* room, std::uint16_t end) {
  // The kit advances this local pointer, and its new value is not needed: LzsRun works out the
  // output size from the room left.
  std::uint8_t* out = chunk;
  if (context->direction == IPCOMP_DECOMPRESS)
    return LZS_Decompress(source, &out, source_count, room, context->lzs_history, end);
  // The mode bits and the end flag share one argument. Decompression gets the end flag alone.
  return LZS_Compress(source, &out, source_count, room, context->lzs_history,
                      static_cast<std::uint16_t>(context->lzs_flags | end), context->lzs_performance);
}

// Calls the kit into fresh chunks while it reports a full one; the bytes go to the writer. The
// data steps go on while the status has the full-destination bit, the finish only while the
// status is exactly that bit.
std::uint32_t LzsRun(IPCompContext* context, const std::uint8_t* bytes, std::uint32_t length, std::uint8_t* chunk,
                     std::uint32_t chunk_size, std::uint16_t end) {
  // The source pointer and count are passed by address, so the next round goes on where the kit
  // stopped, while the room starts anew. A chunk of 1024 that comes back with 300 free hands 724
  // bytes to the writer.
  for (;;) {
    std::uint32_t room = chunk_size;
    std::uint16_t status = LzsStep(context, &bytes, &length, chunk, &room, end);
    // A status with no bit set is the kit's failure answer, tested before any output is used.
    if (status == 0) return IPSEC_FAILURE;
    if (room < chunk_size) {
      std::uint32_t written = context->writer(context->writer_data, chunk, chunk_size - room);
      if (written != IPSEC_SUCCESS) return written;
    }
    bool again = end != 0 ? status == LZS_DEST_EXHAUSTED : (status & LZS_DEST_EXHAUSTED) != 0;
    if (!again) return IPSEC_SUCCESS;
  }
}

std::uint32_t LzsProcess(IPCompContext* context, const std::uint8_t* bytes, std::uint32_t length) {
  std::uint8_t chunk[kDeflateDataChunk];
  return LzsRun(context, bytes, length, chunk, sizeof chunk, 0);
}

std::uint32_t LzsFinish(IPCompContext* context) {
  std::uint8_t chunk[kDeflateFinishChunk];
  // There is no new source; the flush flag makes the kit put out what it still holds, in either
  // direction.
  return LzsRun(context, nullptr, 0, chunk, sizeof chunk, LZS_FLUSH);
}

}  // namespace

// The parameter array needs room for two bytes. CPIs 2 and 3 use fixed settings and ignore the SA;
// from 256 on, the SA's algorithm and parameters apply, so CPI 300 with algorithm 3 means LZS with
// the SA's two bytes. CPI 5 is unsupported, and on an error the outputs are left as they were.
std::uint32_t IPComp_map_transform(std::uint32_t cpi, std::uint32_t sa_algorithm, std::uint32_t* algorithm,
                                   std::uint8_t* parameters, std::uint32_t* parameter_length,
                                   const std::uint8_t* sa_parameters) {
  if (cpi == 0) return IPSEC_BAD_ARGUMENT;
  if (cpi == kCpiDeflate) {
    *algorithm = IPCOMP_DEFLATE;
    parameters[0] = kDeflateWellKnownLevel;
    *parameter_length = 1;
    return IPSEC_SUCCESS;
  }
  if (cpi == kCpiLzs) {
    *algorithm = IPCOMP_LZS;
    // LzsInit turns these two into flags 0x18 and performance 0.
    parameters[0] = 3;
    parameters[1] = 0;
    *parameter_length = 2;
    return IPSEC_SUCCESS;
  }
  if (cpi < kCpiNegotiatedFirst) return IPSEC_UNSUPPORTED;
  if (sa_algorithm == kSaAlgorithmDeflate) {
    *algorithm = IPCOMP_DEFLATE;
    parameters[0] = sa_parameters[0];
    *parameter_length = 1;
    return IPSEC_SUCCESS;
  }
  if (sa_algorithm == kSaAlgorithmLzs) {
    *algorithm = IPCOMP_LZS;
    parameters[0] = sa_parameters[0];
    parameters[1] = sa_parameters[1];
    *parameter_length = 2;
    return IPSEC_SUCCESS;
  }
  return IPSEC_UNSUPPORTED;
}

std::uint32_t IPCompContext_create(IPCompContext** context, std::uint32_t algorithm, std::uint32_t direction,
                                   IPCompWriter writer, void* writer_data, const std::uint8_t* parameters,
                                   std::uint32_t parameter_length) {
  *context = nullptr;
  if (algorithm != IPCOMP_DEFLATE && algorithm != IPCOMP_LZS) return IPSEC_UNSUPPORTED;
  auto* made = static_cast<IPCompContext*>(os_malloc(sizeof(IPCompContext)));
  if (made == nullptr) return IPSEC_OUT_OF_MEMORY;
  // The zeroes are needed on the failure path, where the free function looks at marks that init
  // may not have reached.
  os_memzero(made, sizeof *made);
  made->algorithm = algorithm;
  made->direction = direction;
  made->writer = writer;
  made->writer_data = writer_data;
  bool lzs = algorithm == IPCOMP_LZS;
  made->init = lzs ? LzsInit : DeflateInit;
  made->free = lzs ? LzsFree : DeflateFree;
  made->process = lzs ? LzsProcess : DeflateProcess;
  made->finish = lzs ? LzsFinish : DeflateFinish;
  std::uint32_t status = made->init(made, parameters, parameter_length);
  if (status != IPSEC_SUCCESS) {
    // Undoes whatever init managed to set up before it failed, then frees the block.
    IPCompContext_free(made);
    return status;
  }
  *context = made;
  return IPSEC_SUCCESS;
}

std::uint32_t IPCompContext_process(IPCompContext* context, const std::uint8_t* bytes, std::uint32_t length) {
  if (context->process == nullptr) return IPSEC_FAILURE;
  return context->process(context, bytes, length);
}

std::uint32_t IPCompContext_finish(IPCompContext* context) {
  if (context->finish == nullptr) return IPSEC_FAILURE;
  return context->finish(context);
}

void IPCompContext_free(IPCompContext* context) {
  if (context == nullptr) return;
  // The algorithm's own cleanup comes first, since it still reads the context.
  if (context->free != nullptr) context->free(context);
  os_free(context);
}

// --- The output writer ---------------------------------------------------------------------------

std::uint32_t IPComp_output_writer(void* data, const std::uint8_t* bytes, std::uint32_t length) {
  auto* writer = static_cast<IPCompWriterData*>(data);
  // Checked before anything is copied, so a refused write adds no bytes. With a limit of 1000, a
  // 4-byte header and 996 bytes of data just fit. Setting the total to the limit makes later
  // writes of any size above 0 fail as well.
  if (static_cast<std::uint64_t>(writer->total) + length > writer->limit) {
    writer->total = writer->limit;
    return IPSEC_TOO_LARGE;
  }
  while (length > 0) {
    // A buffer is taken when there are bytes to store, so output ending exactly on a buffer's end
    // leaves no empty one behind.
    if (writer->buffer == nullptr) {
      NDIS_STATUS allocation = shim_allocate_buffer(writer->context, &writer->buffer, kIPCompOutputBuffer);
      if (allocation != NDIS_STATUS_SUCCESS) {
        writer->buffer = nullptr;
        return static_cast<std::uint32_t>(allocation);
      }
      writer->used = 0;
    }
    std::uint32_t room = kIPCompOutputBuffer - writer->used;
    std::uint32_t run = length < room ? length : room;
    os_memcpy(buffer_get_data(writer->buffer) + writer->used, bytes, run);
    writer->used += run;
    writer->total += run;
    bytes += run;
    length -= run;
    if (writer->used == kIPCompOutputBuffer) {
      // The full buffer now belongs to the packet. The pointer is cleared so that
      // IPComp_writer_release does not free it a second time.
      packet_chain_at_back(writer->packet, writer->buffer);
      writer->buffer = nullptr;
      writer->used = 0;
    }
  }
  return IPSEC_SUCCESS;
}

std::uint32_t IPComp_writer_flush(IPCompWriterData* data) {
  // Null when nothing was written or the output ended on a full buffer.
  if (data->buffer == nullptr) return IPSEC_SUCCESS;
  if (data->used > 0) {
    // The tail is copied into a buffer of exactly the used size, so that the unused rest does not
    // count as packet data. If this allocation fails, the partly filled buffer stays with the
    // writer for IPComp_writer_release.
    PNDIS_BUFFER exact = nullptr;
    NDIS_STATUS allocation = shim_allocate_buffer(data->context, &exact, data->used);
    if (allocation != NDIS_STATUS_SUCCESS) return static_cast<std::uint32_t>(allocation);
    os_memcpy(buffer_get_data(exact), buffer_get_data(data->buffer), data->used);
    packet_chain_at_back(data->packet, exact);
  }
  shim_free_buffer(data->context, data->buffer);
  data->buffer = nullptr;
  data->used = 0;
  return IPSEC_SUCCESS;
}

// Needed on success and failure alike. The current buffer is not chained yet, so freeing the
// packet would not cover it. Pointers already handed over are null and are skipped.
void IPComp_writer_release(IPCompWriterData* data) {
  if (data->buffer != nullptr) shim_free_buffer(data->context, data->buffer);
  data->buffer = nullptr;
  if (data->packet != nullptr) shim_free_packet(data->context, data->packet);
  data->packet = nullptr;
}

namespace {

// Feeds the payload from the packet's cursor through the context and finishes it.
std::uint32_t FeedPayload(IPCompContext* context, SuperPacket* packet) {
  // Works on copies of the cursor, so the packet stays as it was and can still be sent
  // uncompressed after a failure.
  PNDIS_BUFFER buffer = packet->cursor.buffer;
  std::uint32_t offset = packet->cursor.offset;
  std::uint32_t left = packet->payload_length;
  while (left > 0 && buffer != nullptr) {
    // The offset applies to the first buffer alone and may lie at or past its end, which leaves
    // nothing to take. With offset 34, buffers of 100 and 1400 bytes and a payload of 1000, the
    // runs are 66 and 934.
    std::uint32_t here = buffer_get_length(buffer) > offset ? buffer_get_length(buffer) - offset : 0;
    std::uint32_t run = left < here ? left : here;
    if (run > 0) {
      std::uint32_t status = IPCompContext_process(context, buffer_get_data(buffer) + offset, run);
      if (status != IPSEC_SUCCESS) return status;
      left -= run;
    }
    buffer = buffer_get_next(buffer);
    offset = 0;
  }
  // The chain ended before the stated payload length, so the stream is not finished.
  if (left > 0) return IPSEC_BAD_HEADER;
  return IPCompContext_finish(context);
}

// The mapping of the packet's SA for the given CPI.
std::uint32_t MapOf(SuperPacket* packet, std::uint32_t cpi, std::uint32_t* algorithm, std::uint8_t* parameters,
                    std::uint32_t* parameter_length) {
  const SADescription& d = packet->current_sa->description;
  return IPComp_map_transform(cpi, d.compression_info.algorithm, algorithm, parameters, parameter_length,
                              d.compression_info.parameter);
}

// Compresses or decompresses the payload into writer->packet; on success that packet holds the
// whole output.
std::uint32_t Transform(SuperPacket* packet, std::uint32_t algorithm, std::uint32_t direction,
                        const std::uint8_t* parameters, std::uint32_t parameter_length, IPCompWriterData* writer,
                        const std::uint8_t* header) {
  // On an error the partial output stays in the writer, and the caller must release it.
  NDIS_STATUS allocation = shim_allocate_packet(packet->engine, &writer->packet);
  if (allocation != NDIS_STATUS_SUCCESS) {
    writer->packet = nullptr;
    return static_cast<std::uint32_t>(allocation);
  }
  if (header != nullptr) {
    // Written through the writer, so the header leads the output and counts towards its limit.
    std::uint32_t status = IPComp_output_writer(writer, header, kIPCompHeader);
    if (status != IPSEC_SUCCESS) return status;
  }
  IPCompContext* context = nullptr;
  std::uint32_t status =
      IPCompContext_create(&context, algorithm, direction, IPComp_output_writer, writer, parameters, parameter_length);
  if (status != IPSEC_SUCCESS) return status;
  status = FeedPayload(context, packet);
  // Freed before the status is looked at, so that the LZS lock is given back on a failure too.
  IPCompContext_free(context);
  if (status != IPSEC_SUCCESS) return status;
  return IPComp_writer_flush(writer);
}

// The new packet takes the payload's place: total length and protocol follow.
void TakeOutput(SuperPacket* packet, IPCompWriterData* writer, std::uint8_t protocol) {
  // Must come before the length is set: payload_length below is the size of the new payload. The
  // writer's pointer is then cleared because the packet has passed to the SuperPacket.
  SuperPacket_replace_packet(packet, writer->packet, 1);
  writer->packet = nullptr;
  packet->headers_changed = 1;
  IPHeader_set_total_length(packet->ip_header, static_cast<std::uint16_t>(packet->ip_header_length + packet->payload_length));
  IPHeader_set_protocol(packet->ip_header, protocol);
}

}  // namespace

std::uint32_t IPComp_output(SuperPacket* packet) {
  IPSecEngineContext* engine = packet->engine;
  IPSecEngineCounters& counters = engine_counters(engine);
  const SADescription& d = packet->current_sa->description;
  // The CPI is the low 16 bits of the SA's SPI.
  std::uint32_t cpi = d.index.spi & 0xFFFF;
  std::uint32_t algorithm = 0;
  std::uint8_t parameters[2] = {0, 0};
  std::uint32_t parameter_length = 0;
  std::uint32_t mapped = MapOf(packet, cpi, &algorithm, parameters, &parameter_length);
  // Tested before the mapping result, so a short packet goes on uncompressed even when its CPI is
  // unsupported. A longer one is refused with the mapping's error.
  if (packet->payload_length < kIPCompSmallestPayload) {
    engine_count(counters.ipcomp_out_too_short);
    return next_step.load()(packet);
  }
  if (mapped != IPSEC_SUCCESS) return mapped;

  // The limit is the present payload length, so the output with its header cannot grow the packet.
  IPCompWriterData writer{engine, nullptr, nullptr, 0, packet->payload_length, 0};
  // Holds the packet's protocol, a zero flags byte and the CPI, high byte first: CPI 300 is 01 2C.
  // The protocol must be read now, as TakeOutput replaces it with 108.
  std::uint8_t header[kIPCompHeader] = {packet->ip_header[9], 0, static_cast<std::uint8_t>(cpi >> 8),
                                        static_cast<std::uint8_t>(cpi)};
  std::uint32_t before = packet->payload_length;
  std::uint32_t status = Transform(packet, algorithm, IPCOMP_COMPRESS, parameters, parameter_length, &writer, header);
  if (status == IPSEC_SUCCESS) {
    TakeOutput(packet, &writer, kProtocolIpcomp);
    engine_count(counters.ipcomp_out_before, static_cast<std::uint64_t>(before));
    engine_count(counters.ipcomp_out_after, static_cast<std::uint64_t>(packet->payload_length));
    engine_count(counters.ipcomp_out_compressed);
  } else if (status == IPSEC_TOO_LARGE) {
    engine_count(counters.ipcomp_out_not_smaller);
  } else {
    os_log_printf(OS_LOG_WARNING, 2721, "IPComp CPI %d: compression failed (%08x), sent uncompressed\n", cpi, status);
  }
  // Frees a partial output. After TakeOutput there is nothing left in the writer.
  IPComp_writer_release(&writer);
  return next_step.load()(packet);
}

// The packet's cursor and payload length must already lie past the 4-byte header, since
// decompression starts at the cursor. The header's first byte is read after the payload was
// replaced, so it has to stay readable until then. Unlike on output, an error goes back to the
// caller and the next step is not called.
std::uint32_t IPComp_input(SuperPacket* packet, const std::uint8_t* header) {
  IPSecEngineContext* engine = packet->engine;
  IPSecEngineCounters& counters = engine_counters(engine);
  std::uint32_t cpi = (std::uint32_t{header[2]} << 8) | header[3];
  std::uint32_t algorithm = 0;
  std::uint8_t parameters[2] = {0, 0};
  std::uint32_t parameter_length = 0;
  std::uint32_t status = MapOf(packet, cpi, &algorithm, parameters, &parameter_length);
  if (status != IPSEC_SUCCESS) return status;
  // The largest datagram the 16-bit total length can describe.
  IPCompWriterData writer{engine, nullptr, nullptr, 0, 0xFFFFu - packet->ip_header_length, 0};
  // Taken before TakeOutput changes it. For a 20-byte IP header the limit above is 65515 bytes, so
  // the new total length fits its field.
  std::uint32_t before = packet->payload_length;
  status = Transform(packet, algorithm, IPCOMP_DECOMPRESS, parameters, parameter_length, &writer, nullptr);
  if (status != IPSEC_SUCCESS) {
    IPComp_writer_release(&writer);
    return status;
  }
  // Restores the protocol that the header carried in its first byte.
  TakeOutput(packet, &writer, header[0]);
  engine_count(counters.ipcomp_in_before, static_cast<std::uint64_t>(before));
  engine_count(counters.ipcomp_in_after, static_cast<std::uint64_t>(packet->payload_length));
  return IPSEC_SUCCESS;
}

// Null brings back the default step, NextSA.
void IPComp_set_continuation(IPCompNextFn next) { next_step.store(next != nullptr ? next : NextSA); }
