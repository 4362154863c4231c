// The request reader and the reply writer of both forms, and the big-endian forms of the engine
// records.
#include "kvtp/rpc/rpc_wire.h"

#include <cstddef>

#include "kvtp/db/sad.h"
#include "kvtp/db/spd.h"
#include "kvtp/os/os_layer.h"

namespace {

// Decodes requests and encodes replies in one of two forms, chosen by big_endian_. The
// little-endian form moves engine records as plain memory images; the big-endian form sends their
// fields one by one in a fixed order, without padding or the parts the record's type does not use.
// The reader advances position_ and the writer advances length_, and a short read or a lack of
// room is remembered, so calls can be chained and the outcome taken at the end. Both directions
// share the SA description tables, and the field order must stay the same on both sides.
std::uint32_t LoadLE32(const std::uint8_t* bytes) {
  // The bytes are widened before the shift; as a promoted int, a top byte of 0x80 or more shifted
  // by 24 would run into the sign bit.
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
         (std::uint32_t{bytes[3]} << 24);
}
std::uint64_t LoadLE64(const std::uint8_t* bytes) {
  return std::uint64_t{LoadLE32(bytes)} | (std::uint64_t{LoadLE32(bytes + 4)} << 32);
}
// Works byte by byte, so the table offsets need no alignment and the result does not depend on the
// host's byte order.
void StoreLE32(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void StoreLE64(std::uint8_t* bytes, std::uint64_t value) {
  StoreLE32(bytes, static_cast<std::uint32_t>(value));
  StoreLE32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}

// The u32 and u64 fields of the SA description up to the part chosen by the type, as offsets
// (after the SPI, destination and type): flags, word 16, hard flags, three hard limits, soft
// flags, three soft limits, idle time, mode, don't-fragment mode.
struct Field {
  // Counted from the start of the SA description or SA entry image, not from the end of the
  // previous field.
  std::uint16_t offset;
  std::uint8_t width;
};
// The order here is the wire order. The 13 fields take 76 bytes, so with the 12-byte index the
// common part is 88 bytes; the gaps at 20 and 60 are not sent.
constexpr Field kDescriptionCommon[] = {{12, 4}, {16, 4}, {24, 4}, {32, 8}, {40, 8}, {48, 8}, {56, 4},
                                        {64, 8}, {72, 8}, {80, 8}, {88, 4}, {92, 4}, {96, 4}};
// AH and ESP from offset 108: anti-replay (one byte in big-endian form), replay window,
// authentication algorithm and key length, the key; for ESP then the cipher part.
constexpr std::uint32_t kProtectionAt = 108;
// Offset 108 is left out of this table because the anti-replay value travels as a single byte and
// is handled separately, just before these words.
constexpr Field kProtectionWords[] = {{112, 4}, {116, 4}, {120, 4}};
constexpr std::uint32_t kAuthenticationKeyAt = 124;
constexpr Field kCipherWords[] = {{156, 4}, {160, 4}};
constexpr std::uint32_t kCipherKeyAt = 164;
constexpr Field kCipherTail[] = {{196, 4}, {200, 4}, {204, 4}, {208, 4}, {212, 4}};
constexpr std::uint32_t kKeySize = 32;
// The tail of an SA entry after its description.
constexpr Field kEntryTailFirst[] = {{216, 4}, {220, 4}, {224, 8}, {232, 8}, {240, 8}, {248, 4}, {256, 8}};
constexpr std::uint32_t kReplayBitmapAt = 264;
// Eight bytes go out from offset 264 and the next field sent starts at 296, so the 24 bytes
// between them stay out of the big-endian form.
constexpr std::uint32_t kReplayBitmapSent = 8;
constexpr Field kEntryTailSecond[] = {{296, 4}, {304, 8}};
constexpr std::uint32_t kFirstUseAt = 312;
constexpr std::uint32_t kIdleAt = 316;

// The algorithm decides how many parameter bytes follow it in the big-endian form: one for 2, two
// for 3. Other values are refused by reader and writer alike.
constexpr std::uint32_t kAlgorithmDeflate = 2;
constexpr std::uint32_t kAlgorithmLZS = 3;

void LogIllegalType(std::uint32_t type) {
  os_log_printf(OS_LOG_WARNING, 0, "Illegal sa_index %d", static_cast<int>(type));
}
void LogIllegalAlgorithm(std::uint32_t algorithm) {
  os_log_printf(OS_LOG_WARNING, 0, "Illegal compression_info.algorithm %d", static_cast<int>(algorithm));
}

// The statistics record in big-endian order: runs of fields of one width at record offsets.
struct Run {
  // Start of the first field; the rest follow without gaps. {8, 55, 8} covers offsets 8 to 447,
  // which is why the next run begins at 448.
  std::uint16_t offset;
  std::uint8_t count;
  std::uint8_t width;
};
// The order of the runs is the wire order, not the memory order: the run at 1456 is sent before
// the one at 1376. Sorting the table by offset would change the reply.
constexpr Run kStatisticsRuns[] = {
    {0, 1, 8},                                                  // time
    {8, 55, 8},     {448, 8, 4},   {480, 3, 8},                 // engine
    {504, 2, 4},    {512, 8, 8},                                // ARP
    {576, 2, 4},    {584, 11, 8},                               // stack-side fragments
    {672, 2, 4},    {680, 11, 8},                               // adapter-side fragments
    {768, 6, 8},    {824, 6, 8},                                // fix-up chain, without 816 and 872
    {880, 19, 8},                                               // audit
    {1032, 3, 4},   {1048, 2, 8},  {1064, 1, 4}, {1072, 3, 8},  // SPD
    {1096, 3, 4},   {1112, 7, 8},  {1168, 3, 4}, {1184, 5, 8}, {1224, 3, 4},
    {1240, 1, 4},   {1248, 2, 8},  {1264, 2, 4}, {1272, 1, 8},  // SAD
    {1280, 3, 8},                                               // events
    {1304, 16, 4},  {1368, 1, 8},  {1456, 6, 4}, {1376, 3, 8},  // driver, its last six words early
    {1400, 3, 4},   {1416, 3, 8},  {1440, 3, 4},
};
constexpr std::uint32_t StatisticsBytes() {
  std::uint32_t total = 0;
  for (const Run& run : kStatisticsRuns) total += std::uint32_t{run.count} * run.width;
  return total;
}
// Stops the build if an edit to the table changes the number of bytes sent. It checks the total
// alone, so two swapped runs of equal size would still pass.
static_assert(StatisticsBytes() == 1432);

}  // namespace

// ---- reader ----

bool RpcReader::Take(std::uint32_t size, const std::uint8_t** at) {
  // Once a read has failed, later ones fail too and leave position_ where it was, so a chain of
  // reads cannot pick up again in the middle of a record.
  if (state_ != State::kReading) return false;
  // Compares with what is left instead of adding to position_, which could wrap for a large size.
  // With length 10 and position 8, a size of 4 exceeds the 2 left and fails; the log then says was
  // 10, wanted 12.
  if (size > length_ - position_) {
    if (big_endian_)
      os_log_printf(OS_LOG_WARNING, 0, "%s rpc parse error was %d wanted at least %d", name_,
                    static_cast<int>(length_), static_cast<int>(std::uint64_t{position_} + size));
    state_ = State::kShort;
    return false;
  }
  *at = input_ + position_;
  position_ += size;
  return true;
}

// Copies bytes in the order they arrive, in both forms. Addresses, keys, ports and text go through
// here and so are not swapped.
bool RpcReader::Raw(void* out, std::uint32_t size) {
  const std::uint8_t* at = nullptr;
  if (!Take(size, &at)) return false;
  os_memcpy(out, at, size);
  return true;
}

bool RpcReader::U32(std::uint32_t* value) {
  const std::uint8_t* at = nullptr;
  if (!Take(4, &at)) return false;
  *value = big_endian_ ? (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
                             std::uint32_t{at[3]}
                       : LoadLE32(at);
  return true;
}

bool RpcReader::U64(std::uint64_t* value) {
  if (!big_endian_) {
    const std::uint8_t* at = nullptr;
    if (!Take(8, &at)) return false;
    *value = LoadLE64(at);
    return true;
  }
  // The high half comes first in big-endian order. If the low half is missing, the value is left
  // untouched although four bytes have been consumed.
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  if (!U32(&high) || !U32(&low)) return false;
  *value = (std::uint64_t{high} << 32) | low;
  return true;
}

bool RpcReader::Byte(std::uint8_t* value) { return Raw(value, 1); }

// For a value that takes four bytes in the little-endian form but one in the big-endian form. The
// counterpart is RpcWriter::Narrow.
bool RpcReader::Narrow(std::uint32_t* value) {
  if (!big_endian_) return U32(value);
  std::uint8_t byte = 0;
  if (!Byte(&byte)) return false;
  *value = byte;
  return true;
}

bool RpcReader::Skip(std::uint32_t size) {
  // Padding exists in the little-endian form alone, so here nothing is consumed and the result
  // just reports whether reading is still in order.
  if (big_endian_) return ok();
  const std::uint8_t* at = nullptr;
  return Take(size, &at);
}

// Hands out a pointer into the request buffer, not a copy, so it lives as long as that buffer.
// Everything left counts as consumed, and a later read of one byte or more comes up short.
const std::uint8_t* RpcReader::Rest(std::uint32_t* size) {
  *size = remaining();
  const std::uint8_t* at = input_ + position_;
  position_ = length_;
  return at;
}

std::uint32_t RpcReader::Failed(std::uint32_t* reply_length) const {
  *reply_length = 0;
  // IPSEC_FAILURE is returned just for a big-endian request that ended early; a refused type or
  // algorithm, and failures in the little-endian form, give 0. The reply length is zero in each
  // case.
  return state_ == State::kShort && big_endian_ ? IPSEC_FAILURE : 0;
}

bool RpcReader::Index(sa_index* index) {
  if (!big_endian_) return Raw(index, sizeof *index);
  return U32(&index->spi) && Address(index->destination) && U32(&index->sa_type);
}

// In big-endian form the length depends on the SA type: 96 bytes for ISAKMP, 133 for AH, 193 for
// ESP, and 93 or 94 for IPCOMP with one or two parameter bytes.
bool RpcReader::Description(SADescription* description) {
  if (!big_endian_) return Raw(description, sizeof *description);
  // Padding and the parts that the type does not send would otherwise keep whatever the caller's
  // memory held.
  os_memzero(description, sizeof *description);
  auto* bytes = reinterpret_cast<std::uint8_t*>(description);
  // Reads the listed fields in host value form and stores them little-endian at their offsets,
  // giving the same layout that the raw form copies in and the writer loads from.
  auto fields = [this, bytes](const Field* begin, const Field* end) {
    for (const Field* field = begin; field != end; ++field) {
      if (field->width == 4) {
        std::uint32_t value = 0;
        if (!U32(&value)) return false;
        StoreLE32(bytes + field->offset, value);
      } else {
        std::uint64_t value = 0;
        if (!U64(&value)) return false;
        StoreLE64(bytes + field->offset, value);
      }
    }
    return true;
  };
  // The index has to be read first, since its sa_type selects the branch below.
  if (!Index(&description->index) || !fields(std::begin(kDescriptionCommon), std::end(kDescriptionCommon)))
    return false;
  switch (description->index.sa_type) {
    case SA_TYPE_ISAKMP: {
      std::uint32_t port_word = 0;
      if (!U32(&description->peer_port_given) || !U32(&port_word)) return false;
      // Stored as a whole four-byte word at the member's offset, so none of the bytes received are
      // dropped.
      StoreLE32(bytes + offsetof(SADescription, peer_port), port_word);
      return true;
    }
    case SA_TYPE_AH:
    case SA_TYPE_ESP:
      if (!Narrow(&description->ipsec.anti_replay) ||
          !fields(std::begin(kProtectionWords), std::end(kProtectionWords)) ||
          !Raw(bytes + kAuthenticationKeyAt, kKeySize))
        return false;
      // AH ends after the authentication key; ESP carries 60 more bytes: two words, the 32-byte
      // cipher key and five words.
      if (description->index.sa_type == SA_TYPE_AH) return true;
      return fields(std::begin(kCipherWords), std::end(kCipherWords)) && Raw(bytes + kCipherKeyAt, kKeySize) &&
             fields(std::begin(kCipherTail), std::end(kCipherTail));
    case SA_TYPE_IPCOMP: {
      std::uint32_t algorithm = 0;
      if (!U32(&algorithm)) return false;
      description->compression_info.algorithm = algorithm;
      if (algorithm == kAlgorithmDeflate) return Byte(&description->compression_info.parameter[0]);
      if (algorithm == kAlgorithmLZS) return Raw(description->compression_info.parameter, 2);
      // Without a known algorithm the number of parameter bytes is unknown, so nothing after this
      // point could be located.
      LogIllegalAlgorithm(algorithm);
      Refuse();
      return false;
    }
    default:
      LogIllegalType(description->index.sa_type);
      Refuse();
      return false;
  }
}

// The kind sets how many addresses follow: one for a single address, two for a range or subnet,
// none otherwise. An address not sent keeps the zero that SelectorRecord put there.
bool RpcReader::SelectorSide(std::uint32_t* kind, std::uint8_t* first, std::uint8_t* second) {
  if (!U32(kind)) return false;
  if (*kind == SELECTOR_SINGLE) return Address(first);
  if (*kind == SELECTOR_RANGE || *kind == SELECTOR_SUBNET) return Address(first) && Address(second);
  return true;
}

// The big-endian length varies from 20 bytes, when neither side has an address, to 36, when both
// have two. The && chain fixes the order of the reads.
bool RpcReader::SelectorRecord(Selector* selector) {
  if (!big_endian_) return Raw(selector, sizeof *selector);
  os_memzero(selector, sizeof *selector);
  return SelectorSide(&selector->destination_kind, selector->destination, selector->destination_second) &&
         SelectorSide(&selector->source_kind, selector->source, selector->source_second) &&
         U32(&selector->protocol) && Raw(&selector->source_port, 2) && Raw(&selector->destination_port, 2) &&
         U32(&selector->presence);
}

bool RpcReader::Event(EngineEvent* event) {
  if (!big_endian_) return Raw(event, sizeof *event);
  os_memzero(event, sizeof *event);
  if (!U32(&event->type) || !U64(&event->time)) return false;
  std::uint8_t* data = event->data;  // event offset 16
  // Positions are given from the start of the event, as in the writer, and data begins at 16;
  // word(24) therefore fills data + 8.
  auto word = [this, data](std::uint32_t at) {
    std::uint32_t value = 0;
    if (!U32(&value)) return false;
    StoreLE32(data + at - 16, value);
    return true;
  };
  auto raw = [this, data](std::uint32_t at, std::uint32_t size) { return Raw(data + at - 16, size); };
  switch (event->type) {
    case ENGINE_EVENT_AUDIT:
      return word(16);
    case ENGINE_EVENT_SA_FIRST_USE:
    case ENGINE_EVENT_SA_HARD_LIMIT:
    case ENGINE_EVENT_SA_SOFT_LIMIT:
    case ENGINE_EVENT_SA_IDLE:
      return word(16) && raw(20, 4) && word(24) && word(28);
    case ENGINE_EVENT_SA_REMOVED:
      return word(16) && raw(20, 4) && word(24);
    case ENGINE_EVENT_ADDRESS_SET:
    case ENGINE_EVENT_ADDRESS_REMOVED:
      return raw(16, 8);
    case ENGINE_EVENT_SA_ACQUIRE:
      // The two 2-byte reads and the writer's single raw(28, 4) cover the same bytes, so the wire
      // form is identical.
      return raw(16, 8) && word(24) && raw(28, 2) && raw(30, 2) && raw(32, 4);
    case ENGINE_EVENT_STATISTICS:
      return word(16) && word(20);
    case ENGINE_EVENT_POLICY_MATCH:
    case ENGINE_EVENT_BUNDLE_MATCH:
      return raw(16, 8) && word(24) && raw(28, 2) && raw(30, 2) && word(32) && raw(36, 12);
    case 31:
      return word(16) && raw(20, 16);
    default:
      // Other types carry just the 12 bytes of type and time; data stays zeroed and the read
      // succeeds.
      return true;
  }
}

bool RpcReader::Route(RouteTableEntry* entry) {
  if (!big_endian_) return Raw(entry, sizeof *entry);
  return Raw(entry->destination, 4) && Raw(entry->mask, 4) && Raw(entry->next_hop, 4) && U32(&entry->metric);
}

// In big-endian form the address lists have the length of their counts, so all announced addresses
// must be consumed to reach the name behind them.
bool RpcReader::Configuration(VirtualAdapterConfiguration* configuration, bool* over) {
  *over = false;
  if (!big_endian_) return Raw(configuration, sizeof *configuration);
  os_memzero(configuration, sizeof *configuration);
  // With a count of 8 and 6 slots, 32 bytes are read, six addresses are kept and over becomes
  // true. The stored count remains 8, so the caller must look at over before using it as a bound.
  // A huge count ends as soon as the input runs out.
  auto addresses = [this, over](std::uint32_t count, std::uint8_t (*slots)[4], std::uint32_t slots_count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t address[4];
      if (!Raw(address, 4)) return false;
      if (i < slots_count)
        os_memcpy(slots[i], address, 4);
      else
        *over = true;  // read past, never stored
    }
    return true;
  };
  return Raw(configuration->address, 12) && U32(&configuration->dns_count) &&
         addresses(configuration->dns_count, configuration->dns, 6) &&
         Raw(configuration->domain_name, sizeof configuration->domain_name) && U32(&configuration->wins_count) &&
         addresses(configuration->wins_count, configuration->wins, 2) &&
         Raw(configuration->netbios_scope, sizeof configuration->netbios_scope);
}

// ---- writer ----

bool RpcWriter::Room(std::uint32_t size) {
  if (failed_) return false;
  // The first test keeps max_output_ - size from wrapping. With 100 bytes of room, a size of 8
  // fits while length_ is at most 92.
  if (size > max_output_ || length_ > max_output_ - size) {
    if (big_endian_)
      os_log_printf(OS_LOG_WARNING, 0, "Input buffer of %d bytes is too small", static_cast<int>(max_output_));
    failed_ = true;
    return false;
  }
  return true;
}

void RpcWriter::Status(std::uint32_t status) {
  // The status must be written before negative_ is set, because Raw drops everything from then on.
  U32(status);
  negative_ = ipsec_negative(status);
}

void RpcWriter::Raw(const void* bytes, std::uint32_t size) {
  // negative_ is tested before Room, so a payload dropped after a negative status cannot turn the
  // reply into a failure for lack of space.
  if (negative_ || !Room(size)) return;
  os_memcpy(output_ + length_, bytes, size);
  length_ += size;
}

void RpcWriter::U32(std::uint32_t value) {
  std::uint8_t bytes[4];
  if (big_endian_) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
  } else {
    StoreLE32(bytes, value);
  }
  Raw(bytes, 4);
}

void RpcWriter::U64(std::uint64_t value) {
  if (big_endian_) {
    // The halves are checked for room separately. If just the first fits, failed_ is set and
    // Finish reports no reply, so the half value is not delivered.
    U32(static_cast<std::uint32_t>(value >> 32));
    U32(static_cast<std::uint32_t>(value));
    return;
  }
  std::uint8_t bytes[8];
  StoreLE64(bytes, value);
  Raw(bytes, 8);
}

void RpcWriter::U16(std::uint16_t value) {
  std::uint8_t bytes[2];
  if (big_endian_) {
    bytes[0] = static_cast<std::uint8_t>(value >> 8);
    bytes[1] = static_cast<std::uint8_t>(value);
  } else {
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
  }
  Raw(bytes, 2);
}

void RpcWriter::Narrow(std::uint32_t value) {
  if (big_endian_)
    Byte(static_cast<std::uint8_t>(value));
  else
    U32(value);
}

void RpcWriter::Pad(std::uint32_t size) {
  if (big_endian_) return;
  static const std::uint8_t kZeros[8] = {};
  // Goes out in pieces of up to eight bytes: a size of 20 becomes 8, 8 and 4. The loop counts down
  // even when Raw drops the bytes, so it ends in any case.
  while (size != 0) {
    const std::uint32_t part = size < sizeof kZeros ? size : static_cast<std::uint32_t>(sizeof kZeros);
    Raw(kZeros, part);
    size -= part;
  }
}

// Has no raw branch of its own; SAEntry deals with the little-endian form before calling it. The
// image is the little-endian record, with the SPI at 0, the destination at 4 and the type at 8.
void RpcWriter::Description(const std::uint8_t* image) {
  const std::uint32_t type = LoadLE32(image + 8);
  auto fields = [this, image](const Field* begin, const Field* end) {
    for (const Field* field = begin; field != end; ++field) {
      if (field->width == 4)
        U32(LoadLE32(image + field->offset));
      else
        U64(LoadLE64(image + field->offset));
    }
  };
  U32(LoadLE32(image + 0));
  Raw(image + 4, 4);
  U32(type);
  fields(std::begin(kDescriptionCommon), std::end(kDescriptionCommon));
  switch (type) {
    case SA_TYPE_ISAKMP:
      U32(LoadLE32(image + 100));
      U32(LoadLE32(image + 104));
      return;
    case SA_TYPE_AH:
    case SA_TYPE_ESP:
      // The low byte of the little-endian word at 108, matching the reader's Narrow.
      Byte(image[kProtectionAt]);
      fields(std::begin(kProtectionWords), std::end(kProtectionWords));
      Raw(image + kAuthenticationKeyAt, kKeySize);
      if (type == SA_TYPE_AH) return;
      fields(std::begin(kCipherWords), std::end(kCipherWords));
      Raw(image + kCipherKeyAt, kKeySize);
      fields(std::begin(kCipherTail), std::end(kCipherTail));
      return;
    case SA_TYPE_IPCOMP: {
      const std::uint32_t algorithm = LoadLE32(image + 108);
      U32(algorithm);
      if (algorithm == kAlgorithmDeflate) {
        Raw(image + 112, 1);
      } else if (algorithm == kAlgorithmLZS) {
        Raw(image + 112, 2);
      } else {
        LogIllegalAlgorithm(algorithm);
        Refuse();
      }
      return;
    }
    default:
      LogIllegalType(type);
      Refuse();
  }
}

// The big-endian tail adds 66 bytes to the description, so an ESP entry takes 193 + 66 = 259
// bytes.
void RpcWriter::SAEntry(const std::uint8_t* image) {
  if (!big_endian_) return Raw(image, kSAEntryWireSize);
  Description(image);
  for (const Field& field : kEntryTailFirst) {
    if (field.width == 4)
      U32(LoadLE32(image + field.offset));
    else
      U64(LoadLE64(image + field.offset));
  }
  Raw(image + kReplayBitmapAt, kReplayBitmapSent);
  U32(LoadLE32(image + kEntryTailSecond[0].offset));
  U64(LoadLE64(image + kEntryTailSecond[1].offset));
  Byte(image[kFirstUseAt]);
  Byte(image[kIdleAt]);
}

void RpcWriter::Selector(const std::uint8_t* image) {
  // A side occupies 12 bytes in the image whatever its kind, so the second one starts at 12 even
  // when the first sent fewer bytes.
  auto side = [this](const std::uint8_t* at) {
    const std::uint32_t kind = LoadLE32(at);
    U32(kind);
    if (kind == SELECTOR_SINGLE) Raw(at + 4, 4);
    if (kind == SELECTOR_RANGE || kind == SELECTOR_SUBNET) Raw(at + 4, 8);
  };
  side(image + 0);
  side(image + 12);
  U32(LoadLE32(image + 24));
  // Sent as stored, without swapping, just as SelectorRecord reads them.
  Raw(image + 28, 4);  // both ports
  U32(LoadLE32(image + 32));
}

void RpcWriter::PolicyEntry(const std::uint8_t* image) {
  if (!big_endian_) return Raw(image, kSPDEntryWireSize);
  Selector(image);
  U32(LoadLE32(image + 36));
  Raw(image + 40, 4);
  // Offset 44 is passed over: the bytes between the raw field at 40 and this one are not sent.
  U64(LoadLE64(image + 48));
  U32(LoadLE32(image + 56));
}

void RpcWriter::Bundle(const std::uint8_t* image) {
  if (!big_endian_) return Raw(image, kSABundleWireSize);
  // Ends at image offset 36, where the bundle's own fields begin; they add 20 bytes to the
  // selector's 20 to 36.
  Selector(image);
  Raw(image + 36, 4);
  U64(LoadLE64(image + 40));
  U32(LoadLE32(image + 48));
  U32(LoadLE32(image + 52));
}

void RpcWriter::Index(const sa_index& index) {
  if (!big_endian_) return Raw(&index, sizeof index);
  U32(index.spi);
  Raw(index.destination, 4);
  U32(index.sa_type);
}

void RpcWriter::Event(const EngineEvent& event) {
  if (!big_endian_) return Raw(&event, sizeof event);
  U32(event.type);
  U64(event.time);
  const std::uint8_t* data = event.data;
  // Same offsets and order as RpcReader::Event. A change to one switch needs the same change in
  // the other, or the two disagree about the payload.
  auto word = [this, data](std::uint32_t at) { U32(LoadLE32(data + at - 16)); };
  auto raw = [this, data](std::uint32_t at, std::uint32_t size) { Raw(data + at - 16, size); };
  switch (event.type) {
    case ENGINE_EVENT_AUDIT:
      return word(16);
    case ENGINE_EVENT_SA_FIRST_USE:
    case ENGINE_EVENT_SA_HARD_LIMIT:
    case ENGINE_EVENT_SA_SOFT_LIMIT:
    case ENGINE_EVENT_SA_IDLE:
      word(16), raw(20, 4), word(24), word(28);
      return;
    case ENGINE_EVENT_SA_REMOVED:
      word(16), raw(20, 4), word(24);
      return;
    case ENGINE_EVENT_ADDRESS_SET:
    case ENGINE_EVENT_ADDRESS_REMOVED:
      return raw(16, 8);
    case ENGINE_EVENT_SA_ACQUIRE:
      raw(16, 8), word(24), raw(28, 4), raw(32, 4);
      return;
    case ENGINE_EVENT_STATISTICS:
      word(16), word(20);
      return;
    case ENGINE_EVENT_POLICY_MATCH:
    case ENGINE_EVENT_BUNDLE_MATCH:
      raw(16, 8), word(24), raw(28, 4), word(32), raw(36, 12);
      return;
    case 31:
      word(16), raw(20, 16);
      return;
    default:
      return;
  }
}

void RpcWriter::Audit(const AuditRecord& record) {
  if (!big_endian_) return Raw(&record, sizeof record);
  U64(record.time);
  U32(record.type);
  Raw(record.source, 4);
  Raw(record.destination, 4);
  U32(record.spi);
  U32(record.sequence);
  U32(record.value);
  // The text goes out at its full array size, not up to a terminator, so the record has a fixed
  // length.
  Raw(record.text, sizeof record.text);
}

void RpcWriter::Configuration(const VirtualAdapterConfiguration& configuration) {
  if (!big_endian_) return Raw(&configuration, sizeof configuration);
  // The counts become copy lengths below, so they must fit the six and two slots before anything
  // is read from the arrays.
  if (configuration.dns_count > 6 || configuration.wins_count > 2) return Refuse();
  Raw(configuration.address, 12);
  U32(configuration.dns_count);
  // Just the used slots are sent: two DNS addresses take 8 bytes, which is what the reader expects
  // from the count before them.
  Raw(configuration.dns, 4 * configuration.dns_count);
  Raw(configuration.domain_name, sizeof configuration.domain_name);
  U32(configuration.wins_count);
  Raw(configuration.wins, 4 * configuration.wins_count);
  Raw(configuration.netbios_scope, sizeof configuration.netbios_scope);
}

void RpcWriter::Statistics(const IPSecEngineStatistics& statistics) {
  if (!big_endian_) return Raw(&statistics, sizeof statistics);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&statistics);
  for (const Run& run : kStatisticsRuns) {
    for (std::uint32_t i = 0; i < run.count; ++i) {
      // For the run {448, 8, 4}, i = 3 gives offset 448 + 12 = 460.
      const std::uint8_t* at = bytes + run.offset + i * run.width;
      if (run.width == 4)
        U32(LoadLE32(at));
      else
        U64(LoadLE64(at));
    }
  }
}

void RpcWriter::AdapterInfo(const IPSecEngineAdapterInfo& info) {
  if (!big_endian_) return Raw(&info, sizeof info);
  U32(info.medium_code);
  U32(info.frame_size);
  Raw(info.mac, sizeof info.mac);
  Raw(info.description, sizeof info.description);
  Raw(info.adapter_id_block, sizeof info.adapter_id_block);
}

void RpcWriter::Route(const RouteTableEntry& entry) {
  if (!big_endian_) return Raw(&entry, sizeof entry);
  // Covers destination, mask and next hop in one copy, relying on the three lying next to each
  // other; the reader takes them as three 4-byte reads.
  Raw(entry.destination, 12);
  U32(entry.metric);
}

void RpcWriter::CompleteRoute(const CompleteRouteTableEntry& entry) {
  if (!big_endian_) return Raw(&entry, sizeof entry);
  // In this branch Route also takes its big-endian path, adding 16 bytes; with the interface
  // address the entry is 20 bytes.
  Route(entry.route);
  Raw(entry.interface_address, 4);
}

std::uint32_t RpcWriter::Finish(std::uint32_t* reply_length) const {
  // On failure reply_length is left unchanged, so the caller must look at the return value first.
  // After a negative status the reply is the four status bytes, which requires Status to have been
  // the first thing written.
  if (failed_) return 0;
  *reply_length = negative_ ? 4 : length_;
  return 1;
}
