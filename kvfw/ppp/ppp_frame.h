// PPP framing of kvfw: the header of a frame read and written, and the edits of the IPCP and CCP
// negotiation that keep Van Jacobson and MPPC compression from being agreed.
#pragma once

#include "ndis/types.h"

inline constexpr USHORT kPppIp = 0x0021;
inline constexpr USHORT kPppIpcp = 0x8021;
inline constexpr USHORT kPppCcp = 0x80FD;

// Skips leading flag bytes (0x7E) and FF 03, then reads the protocol field (one byte when odd,
// else two, big-endian). NDIS_STATUS_NOT_RECOGNIZED for a frame that ends before a protocol.
NDIS_STATUS PppParseHeader(PUCHAR frame, ULONG length, USHORT* protocol, PUCHAR* payload, ULONG* payload_length);

// Writes the protocol field (one byte when the protocol fits and the framing bits compress it)
// and, unless they compress address and control, FF 03 in front of the payload, in the `room`
// bytes before it. NDIS_STATUS_INVALID_LENGTH when the room is too small.
NDIS_STATUS PppBuildHeader(PUCHAR payload, ULONG length, USHORT protocol, ULONG room, ULONG framing_bits,
                           PUCHAR* frame, ULONG* frame_length);

// In place, on the payload after the protocol field (code, identifier, length, options). The walk
// stops at the smaller of the length field and the bytes given, at an option shorter than 2 bytes
// and at one that runs past that end; a payload under 4 bytes is left as it is.
void KvFw_RewriteIpcp(PUCHAR payload, ULONG length);
void KvFw_RewriteCcp(PUCHAR payload, ULONG length);
