/*
 * Finds where a PPP frame's payload begins, writes a header back to front before a payload, and
 * edits negotiation packets in place. Both rewriters take a bound from OptionsEnd, then let
 * WalkOptions hand them one option at a time. The edits change types, values or the packet code
 * but no length, so the frame size stays right. No state is kept between calls.
 */
#include "kvfw/ppp/ppp_frame.h"

#include "ndis/wan.h"

namespace {

constexpr UCHAR kFlag = 0x7E;
constexpr UCHAR kConfigureRequest = 1;
constexpr UCHAR kConfigureNak = 3;
constexpr UCHAR kConfigureReject = 4;
constexpr UCHAR kIpCompressionProtocol = 2;
constexpr UCHAR kMppc = 18;

// The end of the negotiation packet's options: its length field, cut to the bytes at hand; 0
// when there is no whole header.
ULONG OptionsEnd(const UCHAR* payload, ULONG length) {
  if (length < 4) return 0;
  const ULONG claimed = (static_cast<ULONG>(payload[2]) << 8) | payload[3];
  return claimed < length ? claimed : length;
}

// Calls `visit(option, option length)` for each option the walk reaches.
template <typename Visit>
void WalkOptions(PUCHAR payload, ULONG end, Visit visit) {
  ULONG at = 4;
  // The claimed length can be under 4, so `end > at` is tested first; otherwise `end - at` would
  // wrap to a huge unsigned value.
  while (end > at && end - at > 3) {
    const ULONG size = payload[at + 1];
    // A size of 0 would hold the walk on the same option forever, and one past the end would let
    // the visitor touch bytes outside the packet.
    if (size < 2 || size > end - at) return;
    visit(payload + at, size);
    at += size;
  }
}

}  // namespace

NDIS_STATUS PppParseHeader(PUCHAR frame, ULONG length, USHORT* protocol, PUCHAR* payload, ULONG* payload_length) {
  ULONG at = 0;
  while (at < length && frame[at] == kFlag) ++at;
  if (at == length) return NDIS_STATUS_NOT_RECOGNIZED;
  if (frame[at] == 0xFF) {
    if (at + 1 >= length || frame[at + 1] != 0x03) return NDIS_STATUS_NOT_RECOGNIZED;
    at += 2;
  }
  if (at >= length) return NDIS_STATUS_NOT_RECOGNIZED;
  // An odd first byte is the whole field. In 7E FF 03 00 21 45 the byte 00 is even, so the
  // protocol is 0x0021 and the payload starts at index 5.
  if ((frame[at] & 1) != 0) {
    *protocol = frame[at];
    at += 1;
  } else {
    if (at + 1 >= length) return NDIS_STATUS_NOT_RECOGNIZED;
    *protocol = static_cast<USHORT>((frame[at] << 8) | frame[at + 1]);
    at += 2;
  }
  *payload = frame + at;
  *payload_length = length - at;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS PppBuildHeader(PUCHAR payload, ULONG length, USHORT protocol, ULONG room, ULONG framing_bits,
                           PUCHAR* frame, ULONG* frame_length) {
  const bool short_protocol = protocol <= 0xFF && (framing_bits & PPP_COMPRESS_PROTOCOL_FIELD) != 0;
  const ULONG protocol_size = short_protocol ? 1 : 2;
  const ULONG address_size = (framing_bits & PPP_COMPRESS_ADDRESS_CONTROL) != 0 ? 0 : 2;
  // IP with no compression needs 4 bytes (FF 03 00 21), with both framing bits set just 1 (21).
  if (room < protocol_size + address_size) return NDIS_STATUS_INVALID_LENGTH;
  PUCHAR start = payload - protocol_size;
  if (short_protocol) {
    start[0] = static_cast<UCHAR>(protocol);
  } else {
    start[0] = static_cast<UCHAR>(protocol >> 8);
    start[1] = static_cast<UCHAR>(protocol);
  }
  if (address_size != 0) {
    start -= 2;
    start[0] = 0xFF;
    start[1] = 0x03;
  }
  *frame = start;
  *frame_length = length + protocol_size + address_size;
  return NDIS_STATUS_SUCCESS;
}

void KvFw_RewriteIpcp(PUCHAR payload, ULONG length) {
  const ULONG end = OptionsEnd(payload, length);
  if (end == 0) return;
  const UCHAR code = payload[0];
  if (code == kConfigureRequest) {
    WalkOptions(payload, end, [](PUCHAR option, ULONG size) {
      if (option[0] == kIpCompressionProtocol && size == 6) option[0] = 0;
    });
  } else if (code == kConfigureNak || code == kConfigureReject) {
    // Only a packet whose one option is our type-0 stand-in for the compression option.
    bool first = true;
    WalkOptions(payload, end, [&](PUCHAR option, ULONG size) {
      // `end` must be 10: the 4-byte header and one 6-byte option. A Nak is turned into a Reject
      // as well, so the requester sees its compression option refused, not countered.
      if (first && option[0] == 0 && size == 6 && end - 4 == 6) {
        option[0] = kIpCompressionProtocol;
        payload[0] = kConfigureReject;
      }
      first = false;
    });
  }
}

void KvFw_RewriteCcp(PUCHAR payload, ULONG length) {
  const ULONG end = OptionsEnd(payload, length);
  if (end == 0 || payload[0] != kConfigureRequest) return;
  WalkOptions(payload, end, [](PUCHAR option, ULONG size) {
    if (option[0] != kMppc) return;
    for (ULONG i = 2; i < size; ++i) option[i] = 0;
  });
}
