/*
 * Works on raw header bytes in network order. The field setters pass through Change, which patches
 * the checksum from the old and new bytes, so a checksum that was wrong before a setter stays
 * wrong after it. IPHeader_build and IPHeader_set_checksum sum the whole header instead and give
 * the setters a valid starting point. Buffer sizes are not checked here: the header length comes
 * from the first byte, and callers must have that many bytes at hand. The address tests keep no
 * state.
 */
#include "kvtp/road/ip_header.h"

#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/road/packet_util.h"

namespace {

constexpr std::uint32_t kChecksumOffset = 10;

// Writes `count` bytes at `at` (an even offset, count even) and updates the checksum for them.
void Change(std::uint8_t* header, std::uint32_t at, const std::uint8_t* bytes, std::uint32_t count) {
  // The old bytes are saved before the overwrite because the checksum update needs both values.
  // The array limits count to 4, the size of an address.
  std::uint8_t old[4];
  os_memcpy(old, header + at, count);
  os_memcpy(header + at, bytes, count);
  ip_checksum_update(header + kChecksumOffset, old, count, header + at, count);
}

void Store16(std::uint8_t* at, std::uint16_t value) {
  // High byte first: 1500 is 0x05DC and is stored as 05 DC.
  at[0] = static_cast<std::uint8_t>(value >> 8);
  at[1] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::uint32_t IPHeader_build(std::uint8_t* header, const std::uint8_t* source, const std::uint8_t* destination,
                             std::uint16_t payload_length, std::uint16_t identification, std::uint8_t protocol,
                             bool dont_fragment) {
  if (payload_length > kIpPayloadMax) return IPSEC_TOO_LARGE;
  os_memzero(header, 20);
  header[0] = 0x45;
  Store16(header + 2, static_cast<std::uint16_t>(payload_length + 20));
  Store16(header + 4, identification);
  header[6] = dont_fragment ? 0x40 : 0;
  header[8] = 128;
  header[9] = protocol;
  os_memcpy(header + 12, source, 4);
  os_memcpy(header + 16, destination, 4);
  // Comes last, since it covers the fields above and reads the header length from byte 0.
  IPHeader_set_checksum(header);
  return IPSEC_SUCCESS;
}

std::uint8_t IPHeader_get_version(const std::uint8_t* header) { return header[0] >> 4; }

std::uint32_t IPHeader_get_length(const std::uint8_t* header) { return (header[0] & 0x0Fu) * 4u; }

std::uint16_t IPHeader_get_total_length(const std::uint8_t* header) {
  return static_cast<std::uint16_t>((header[2] << 8) | header[3]);
}

void IPHeader_set_total_length(std::uint8_t* header, std::uint16_t total_length) {
  std::uint8_t bytes[2];
  Store16(bytes, total_length);
  Change(header, 2, bytes, 2);
}

// The sum is cut to 16 bits, so the caller must keep it in range. A total of 1500 with a delta of
// -20 becomes 1480.
void IPHeader_add_total_length(std::uint8_t* header, std::int32_t delta) {
  IPHeader_set_total_length(header, static_cast<std::uint16_t>(IPHeader_get_total_length(header) + delta));
}

void IPHeader_set_protocol(std::uint8_t* header, std::uint8_t protocol) {
  std::uint8_t word[2] = {header[8], protocol};  // TTL and protocol share a word
  Change(header, 8, word, 2);
}

// A TTL of 0 would wrap to 255, so it has to be tested beforehand.
void IPHeader_decrement_ttl(std::uint8_t* header) {
  std::uint8_t word[2] = {static_cast<std::uint8_t>(header[8] - 1), header[9]};
  Change(header, 8, word, 2);
}

void IPHeader_set_fragment_word(std::uint8_t* header, std::uint16_t word) {
  std::uint8_t bytes[2];
  Store16(bytes, word);
  Change(header, 6, bytes, 2);
}

void IPHeader_set_source(std::uint8_t* header, const std::uint8_t* address) { Change(header, 12, address, 4); }

void IPHeader_set_destination(std::uint8_t* header, const std::uint8_t* address) { Change(header, 16, address, 4); }

void IPHeader_set_checksum(std::uint8_t* header) {
  // The field must be zero while the header is summed, or the old checksum would enter the new
  // one.
  header[kChecksumOffset] = 0;
  header[kChecksumOffset + 1] = 0;
  std::uint8_t accumulator[2] = {0, 0};
  ip_checksum(accumulator, header, IPHeader_get_length(header));
  header[kChecksumOffset] = accumulator[0];
  header[kChecksumOffset + 1] = accumulator[1];
}

std::uint32_t IPHeader_checksum_ok(const std::uint8_t* header) {
  if (header[kChecksumOffset] == 0 && header[kChecksumOffset + 1] == 0) return 1;
  std::uint8_t accumulator[2] = {0, 0};
  // Summing a correct header with its checksum included leaves zero.
  ip_checksum(accumulator, header, IPHeader_get_length(header));
  return accumulator[0] == 0 && accumulator[1] == 0 ? 1 : 0;
}

// The output needs room for up to 60 bytes. A 28-byte header with a no-operation byte and a 7-byte
// option of type 0x83 gives 20 + 7 = 27 bytes, padded to 28, so byte 0 becomes 0x47. The checksum
// bytes are still those of the source header, so IPHeader_set_checksum is due once the other
// fields are set.
std::uint32_t IPHeader_fragment_header(std::uint8_t* out, const std::uint8_t* header) {
  std::uint32_t length = IPHeader_get_length(header);
  if (length < 20) length = 20;
  os_memcpy(out, header, 20);
  std::uint32_t written = 20;
  for (std::uint32_t at = 20; at < length;) {
    std::uint8_t type = header[at];
    if (type == 0) break;  // end of the option list
    if (type == 1) {       // no operation
      ++at;
      continue;
    }
    if (at + 1 >= length) break;
    std::uint32_t option_length = header[at + 1];
    // A length of 0 would keep the loop in place, and a long one would read past the header. The
    // options copied so far are kept.
    if (option_length < 2 || at + option_length > length) break;
    if (type & 0x80) {
      os_memcpy(out + written, header + at, option_length);
      written += option_length;
    }
    at += option_length;
  }
  while (written % 4 != 0) out[written++] = 0;
  out[0] = static_cast<std::uint8_t>(0x40 | (written / 4));
  return written;
}

bool MAC_is_group(const std::uint8_t* mac) { return (mac[0] & 1) != 0; }

bool MAC_is_for_adapter(const std::uint8_t* mac, const std::uint8_t* adapter_mac) {
  return MAC_is_group(mac) || os_memcmp(mac, adapter_mac, 6) == 0;
}

bool IPAddress_same_subnet(const std::uint8_t* address, const std::uint8_t* local, const std::uint8_t* mask) {
  for (int i = 0; i < 4; ++i)
    if ((address[i] & mask[i]) != (local[i] & mask[i])) return false;
  return true;
}

bool IPAddress_is_broadcast(const std::uint8_t* address, const std::uint8_t* local, const std::uint8_t* mask) {
  if (os_bytes_equal(address, 0xFF, 4) || os_bytes_equal(address, 0, 4)) return true;
  if (!IPAddress_same_subnet(address, local, mask)) return false;
  bool all_ones = true;
  bool all_zeros = true;
  for (int i = 0; i < 4; ++i) {
    std::uint8_t host = address[i] & static_cast<std::uint8_t>(~mask[i]);
    std::uint8_t host_mask = static_cast<std::uint8_t>(~mask[i]);
    if (host != host_mask) all_ones = false;
    if (host != 0) all_zeros = false;
  }
  return all_ones || all_zeros;
}

bool IPAddress_is_multicast(const std::uint8_t* address) { return address[0] >= 224 && address[0] <= 239; }

bool IPAddress_is_local_or_broadcast(const std::uint8_t* address, const std::uint8_t* local, const std::uint8_t* mask) {
  return os_memcmp(address, local, 4) == 0 || IPAddress_is_broadcast(address, local, mask) ||
         IPAddress_is_multicast(address);
}
