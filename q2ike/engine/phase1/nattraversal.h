// Vendor IDs and NAT traversal of a phase-1 session: the vendor IDs we send and recognise, the VID
// and NAT-D payloads, the agreement on a NAT traversal version from the peer's VIDs, the NAT-D
// hashes and the detection of a NAT between the two ends (RFC 3947 and its drafts).
//
// VID payload (13) and NAT-D payload (20 for RFC 3947, 130 for drafts 00-03, 15 for drafts 04-08):
//   0      1      2 - 3           4 ..
//   next | 0    | length (4 + n) | vendor ID or NAT-D hash (n bytes)
//
// A NAT-D hash is HASH(CKY-I | CKY-R | IPv4 address | port) with the negotiated phase-1 hash.
//
// Versions (also the bits of the manager's VID map): 0-8 the drafts, 9 Nortel CES, 10 Nortel CES
// NPS (recognised, never sent), 11 RFC 3947, 32 none. The Nortel variants use no NAT-D: agreeing
// on one means a NAT is taken as present and keep-alives start at once.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "q2ike/engine/isakmpmessage.h"
#include "q2ike/engine/phase1/exchange.h"

// Whether the version sends NAT-D payloads: every agreed version but the Nortel variants.
inline bool VersionCarriesNATD(std::int32_t version) {
  return version != NAT_TRAVERSAL_NONE && version != NAT_TRAVERSAL_CES && version != NAT_TRAVERSAL_CES_NPS;
}

// Vendor IDs as sent and compared.
extern const ConstByteArray kVendorIDXAUTH;
extern const ConstByteArray kVendorIDContivity;
extern const ConstByteArray kVendorIDRFC3947;
extern const ConstByteArray kVendorIDNortelCES;     // "NaT-SI" as recognised
extern const ConstByteArray kVendorIDNortelCESNPS;  // "NaT-SI-NPS"
// The VID of draft-ietf-ipsec-nat-t-ike-0N, N from 0 to 8; empty for another N.
ConstByteArray NATTraversalDraftVendorID(std::int32_t draft);

// The bits of the manager's VID map that name a VID to send (bit 10, NPS, never does).
inline constexpr std::uint32_t kNATTraversalVendorIDMapMask = 0xBFF;
inline constexpr std::uint32_t kNortelCESVendorIDSize = 26;

StatusCode AppendVendorIDPayload(std::uint8_t nextPayload, const ByteArray& vendorID, DynamicByteArray& message);
StatusCode AppendNATDPayload(std::uint8_t nextPayload, const ByteArray& hash, DynamicByteArray& message);

// The data of one received VID or NAT-D payload (the view includes the generic header). A payload
// shorter than 4 bytes or whose length field passes the view gives -13 (logged) and empty data;
// with a status that is already negative the data stay empty and nothing is looked at.
class C_VendorIDPayload {
 public:
  C_VendorIDPayload(StatusCode& status, const ByteArray& payload);
  const ConstByteArray& Data() const { return m_data; }

 private:
  ConstByteArray m_data;
};

class C_NATDPayload {
 public:
  C_NATDPayload(StatusCode& status, const ByteArray& payload);
  const ConstByteArray& Data() const { return m_data; }

 private:
  ConstByteArray m_data;
};

// The NAT traversal values of one phase-1 session.
struct C_NATTraversalState {
  std::int32_t version = 32;  // E_NATTraversalVersion, 32 = none
  bool natDetected = false;
  bool keepAlive = false;
  std::uint64_t lastKeepAlive = 0;
  bool hashesComputed = false;
  std::uint8_t peerHash[20] = {};
  std::uint8_t ourHash[20] = {};
  std::uint32_t hashSize = 0;

  ConstByteArray PeerHash() const { return ConstByteArray(peerHash, hashSize); }
  ConstByteArray OurHash() const { return ConstByteArray(ourHash, hashSize); }
};

// The two ends of the session's IKE datagrams: our interface's address and IKE port, the peer's
// address and port as the peer object holds them.
struct C_NATEndpoints {
  IPAddress ourAddress;
  std::uint16_t ourPort = 0;
  IPAddress peerAddress;
  std::uint16_t peerPort = 0;
};

// The Nortel CES VID we send: "NaT-SI" | SHA-1(our address | our port | peer address | peer port).
StatusCode ComputeNortelCESVendorID(const C_NATEndpoints& endpoints, std::uint8_t (&vendorID)[kNortelCESVendorIDSize]);

// One VID per set bit of the map (bit 10 is skipped), in the fixed order RFC 3947, NT CES, then
// the drafts from 8 down to 0. Every VID carries next payload 13 except the last, which carries
// the given one. The NT CES VID needs the endpoints (without them: -4); a failing step stops the
// writer and the VIDs already appended stay.
StatusCode WriteNATTraversalVendorIDs(std::uint32_t vendorIDMap, std::uint8_t nextPayload, const C_NATEndpoints* endpoints,
                                      DynamicByteArray& message);

// The version a received VID names (same length and bytes), or -1.
std::int32_t RecognizeNATTraversalVendorID(const ByteArray& vendorID);

// Agreement from the VIDs of a received message, from its last VID to its first, so the first
// recognised VID in the message decides. A Nortel VID also sets the NAT-detected and keep-alive
// flags and stamps the keep-alive time with `now` (the session's clock). With a map of 0 every
// VID logs "NAT-Traversal not configured" and nothing is agreed. Always 0.
StatusCode AgreeNATTraversal(const C_ReceivedMessage& message, std::uint32_t vendorIDMap, C_NATTraversalState& state,
                             std::uint64_t now = 0);

// HASH(CKY-I | CKY-R | address | port) into the digest view (16 or 20 bytes). hashAlgorithm is the
// crypto library's number (3 MD5, 4 SHA-1).
StatusCode ComputeNATDHash(int hashAlgorithm, const C_CookiePair& cookies, const IPAddress& address, std::uint16_t port,
                           std::uint8_t (&digest)[20], std::uint32_t& digestSize);

// Both hashes once per session: the peer's over the peer's address and port, ours over our
// interface's address and IKE port, the two ends of the IKE datagrams on port 500 that carry the
// NAT-D payloads.
StatusCode ComputeNATDHashes(int hashAlgorithm, const C_CookiePair& cookies, const IPAddress& peerAddress,
                             std::uint16_t peerPort, const IPAddress& ourAddress, std::uint16_t ourPort,
                             C_NATTraversalState& state);

// The two NAT-D payloads: the peer's hash (the datagram's destination) with the NAT-D type as its
// next payload, then ours (the source) with the given next payload. The hashes must be computed.
StatusCode WriteNATDPayloads(const C_NATTraversalState& state, std::int32_t version, std::uint8_t nextPayload,
                             DynamicByteArray& message);

// NAT detection from the NAT-D payloads of a received message (hashes computed); `now` stamps the
// keep-alive time when a NAT is found on our side. Versions without NAT-D change nothing.
void ProcessNATDPayloads(const C_ReceivedMessage& message, std::int32_t version, std::uint64_t now,
                         C_NATTraversalState& state);
