// An IPv4 address: four bytes in network order (byte 0 is the first number of the dotted form).
// A new address is 0.0.0.0, which means no address.
#pragma once

#include "mlib/bytearray.h"

class IPAddress : public TFixedByteArray<4> {
 public:
  IPAddress() = default;
  IPAddress(const IPAddress&) = default;
  // Four raw bytes in network order.
  explicit IPAddress(const uint8_t* bytes) { TFixedByteArray<4>::operator=(ConstByteArray(bytes, 4)); }
  // The first four bytes of a view; a shorter view leaves the missing bytes 0.
  explicit IPAddress(const ByteArray& view) : TFixedByteArray<4>(view) {}
  // The same, with -13 when the view holds fewer than four bytes.
  IPAddress(StatusCode& status, const ByteArray& view) : TFixedByteArray<4>(status, view) {}
  // The octets in dotted order: IPAddress(127, 0, 0, 1).
  IPAddress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t* bytes = Data();
    bytes[0] = a;
    bytes[1] = b;
    bytes[2] = c;
    bytes[3] = d;
  }

  IPAddress& operator=(const IPAddress&) = default;
  IPAddress& operator=(const ByteArray& view) {
    TFixedByteArray<4>::operator=(view);
    return *this;
  }

  // A dotted IPv4 text, or a host name looked up by the name service (mlib/socket/resolvename).
  StatusCode ResolveName(const char* name);
};
