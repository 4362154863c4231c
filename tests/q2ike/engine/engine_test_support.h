// Byte builders shared by the engine's codec tests: hex text, payloads with their generic header
// and the ISAKMP data attributes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mlib/bytearray.h"

namespace enginetest {

using Bytes = std::vector<std::uint8_t>;

// Bytes as lowercase hex digits.
inline std::string HexText(const std::uint8_t* data, std::size_t size) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(two, sizeof two, "%02x", data[i]);
    out += two;
  }
  return out;
}
inline std::string HexText(const Bytes& bytes) { return HexText(bytes.data(), bytes.size()); }
inline std::string HexText(const ByteArray& bytes) { return HexText(bytes.Data(), bytes.Size()); }

// Hex digits, spaces ignored.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  // Holds the value 0 to 15 of a first digit waiting for its partner, or -1 when none waits. A
  // digit still waiting at the end is dropped, so "abc" gives the one byte ab.
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // Anything that is not a hex digit is skipped without closing the pair, so "1 2" gives the
    // byte 12.
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The length is big-endian and counts the four header bytes: a body of 8 bytes gives 00 0c. It has
// 16 bits, so a body over 65531 bytes would wrap it.
inline Bytes Payload(std::uint8_t next, const Bytes& body) {
  const std::size_t length = body.size() + 4;
  Bytes out = {next, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The top bit marks the short form, where the value takes the place of the length: type 1 with
// value 5 gives 80 01 00 05.
inline Bytes Basic(std::uint16_t type, std::uint16_t value) {
  return {static_cast<std::uint8_t>(0x80 | (type >> 8)), static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value)};
}

// The length counts the value alone, unlike Payload's: type 12 with a four-byte value starts 00 0c
// 00 04. A type of 0x8000 or more would set the bit that marks the short form.
inline Bytes Variable(std::uint16_t type, const Bytes& value) {
  Bytes out = {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type),
               static_cast<std::uint8_t>(value.size() >> 8), static_cast<std::uint8_t>(value.size())};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

inline Bytes Transform(std::uint8_t next, std::uint8_t number, std::uint8_t id, const Bytes& attributes) {
  return Payload(next, Cat({{number, id, 0, 0}, attributes}));
}

// The SPI size is taken from spi, but the transform count is written as given, so it matches only
// if the caller passes the number of transforms in body.
inline Bytes Proposal(std::uint8_t next, std::uint8_t number, std::uint8_t protocol, const Bytes& spi,
                      std::uint8_t transforms, const Bytes& body) {
  return Payload(next, Cat({{number, protocol, static_cast<std::uint8_t>(spi.size()), transforms}, spi, body}));
}

// The next-payload byte is 0, so this payload ends a chain. Its length is 12 plus the proposals.
inline Bytes SA(const Bytes& proposals, std::uint32_t doi = 1, std::uint32_t situation = 1) {
  Bytes header = {static_cast<std::uint8_t>(doi >> 24), static_cast<std::uint8_t>(doi >> 16),
                  static_cast<std::uint8_t>(doi >> 8),  static_cast<std::uint8_t>(doi),
                  static_cast<std::uint8_t>(situation >> 24), static_cast<std::uint8_t>(situation >> 16),
                  static_cast<std::uint8_t>(situation >> 8),  static_cast<std::uint8_t>(situation)};
  return Payload(0, Cat({header, proposals}));
}

inline ConstByteArray View(const Bytes& bytes) { return ConstByteArray(bytes.data(), static_cast<std::uint32_t>(bytes.size())); }
inline Bytes ToBytes(const ByteArray& array) { return Bytes(array.Data(), array.Data() + array.Size()); }

}  // namespace enginetest
