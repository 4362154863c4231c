/*
 * Builds the NAT traversal vendor IDs this side offers, finds the agreed version in the peer's
 * vendor IDs, and compares NAT-D hashes to decide whether a NAT sits between the two ends. The
 * functions share a C_NATTraversalState: AgreeNATTraversal puts the version in it,
 * ComputeNATDHashes fills both hashes once, and WriteNATDPayloads and ProcessNATDPayloads then
 * read them. The hashes must therefore exist before NAT-D payloads are written or checked: the
 * writer returns an error without them and the check does nothing. Received payloads are read as
 * views into the message, so the message must outlive them.
 */
#include "q2ike/engine/phase1/nattraversal.h"

#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mcrypto/hashengine.h"
#include "mlib/log.h"

namespace {

const std::uint8_t kXAUTH[] = {0x09, 0x00, 0x26, 0x89, 0xDF, 0xD6, 0xB7, 0x12};
const std::uint8_t kContivity[] = {0x42, 0x4E, 0x45, 0x43, 0x00, 0x00, 0x00, 0x00};
const std::uint8_t kRFC3947[] = {0x4A, 0x13, 0x1C, 0x81, 0x07, 0x03, 0x58, 0x45,
                                 0x5C, 0x57, 0x28, 0xF2, 0x0E, 0x95, 0x45, 0x2F};
const std::uint8_t kNatSI[] = {0x4E, 0x61, 0x54, 0x2D, 0x53, 0x49};
const std::uint8_t kNatSINPS[] = {0x4E, 0x61, 0x54, 0x2D, 0x53, 0x49, 0x2D, 0x4E, 0x50, 0x53};
// The row index is the draft number, and RecognizeNATTraversalVendorID returns that index as the
// version, so rows must not be reordered.
const std::uint8_t kDrafts[9][16] = {
    {0x44, 0x85, 0x15, 0x2D, 0x18, 0xB6, 0xBB, 0xCD, 0x0B, 0xE8, 0xA8, 0x46, 0x95, 0x79, 0xDD, 0xCC},
    {0x16, 0xF6, 0xCA, 0x16, 0xE4, 0xA4, 0x06, 0x6D, 0x83, 0x82, 0x1A, 0x0F, 0x0A, 0xEA, 0xA8, 0x62},
    {0x90, 0xCB, 0x80, 0x91, 0x3E, 0xBB, 0x69, 0x6E, 0x08, 0x63, 0x81, 0xB5, 0xEC, 0x42, 0x7B, 0x1F},
    {0x7D, 0x94, 0x19, 0xA6, 0x53, 0x10, 0xCA, 0x6F, 0x2C, 0x17, 0x9D, 0x92, 0x15, 0x52, 0x9D, 0x56},
    {0x99, 0x09, 0xB6, 0x4E, 0xED, 0x93, 0x7C, 0x65, 0x73, 0xDE, 0x52, 0xAC, 0xE9, 0x52, 0xFA, 0x6B},
    {0x80, 0xD0, 0xBB, 0x3D, 0xEF, 0x54, 0x56, 0x5E, 0xE8, 0x46, 0x45, 0xD4, 0xC8, 0x5C, 0xE3, 0xEE},
    {0x4D, 0x1E, 0x0E, 0x13, 0x6D, 0xEA, 0xFA, 0x34, 0xC4, 0xF3, 0xEA, 0x9F, 0x02, 0xEC, 0x72, 0x85},
    {0x43, 0x9B, 0x59, 0xF8, 0xBA, 0x67, 0x6C, 0x4C, 0x77, 0x37, 0xAE, 0x22, 0xEA, 0xB8, 0xF5, 0x82},
    {0x8F, 0x8D, 0x83, 0x82, 0x6D, 0x24, 0x6B, 0x6F, 0xC7, 0xA8, 0xA6, 0xA4, 0x28, 0xC1, 0x1D, 0xE8},
};

// The sizes are compared first, which keeps memcmp inside both views and keeps a vendor ID apart
// from a longer one that begins with it: the 6 bytes of kNatSI are also the first 6 of the 10 in
// kNatSINPS. Two empty views are equal without calling memcmp.
bool SameBytes(const ByteArray& a, const ByteArray& b) {
  return a.Size() == b.Size() && (a.Size() == 0 || std::memcmp(a.Data(), b.Data(), a.Size()) == 0);
}

void LogBadLength(bool natd, std::uint32_t size, std::uint32_t minimum) {
  if (natd) {
    LogError(GetGlobalLog(), 0, "Invalid NAT-D Payload Length was %d min=%d", static_cast<int>(size),
             static_cast<int>(minimum));
  } else {
    LogError(GetGlobalLog(), 0, "Invalid Vendor ID Payload Length was %d min=%d", static_cast<int>(size),
             static_cast<int>(minimum));
  }
}

// The payload's data after its generic header, checked against the view.
ConstByteArray ParseDataPayload(StatusCode& status, const ByteArray& payload, bool natd) {
  // The status is both input and output: a caller that reuses one status for several payloads gets
  // empty data for all those after the first malformed one.
  if (status < 0) return ConstByteArray();
  if (payload.Size() < kPayloadHeaderSize) {
    LogBadLength(natd, payload.Size(), kPayloadHeaderSize);
    status = MERR_MALFORMED;
    return ConstByteArray();
  }
  // The length field is big-endian, sits in bytes 2 and 3 and counts the 4-byte header too. A
  // field of 20 thus gives 16 bytes of data, and bytes of the view beyond that length are ignored.
  const std::uint32_t length = ReadU16(payload.Data() + 2);
  if (length > payload.Size()) {
    LogBadLength(natd, payload.Size(), length);
    status = MERR_MALFORMED;
    return ConstByteArray();
  }
  // Without this check the unsigned subtraction below would wrap: a length of 2 would give a size
  // of 4294967294.
  if (length < kPayloadHeaderSize) {
    LogBadLength(natd, length, kPayloadHeaderSize);
    status = MERR_MALFORMED;
    return ConstByteArray();
  }
  return ConstByteArray(payload.Data() + kPayloadHeaderSize, length - kPayloadHeaderSize);
}

}  // namespace

const ConstByteArray kVendorIDXAUTH(kXAUTH, sizeof kXAUTH);
const ConstByteArray kVendorIDContivity(kContivity, sizeof kContivity);
const ConstByteArray kVendorIDRFC3947(kRFC3947, sizeof kRFC3947);
const ConstByteArray kVendorIDNortelCES(kNatSI, sizeof kNatSI);
const ConstByteArray kVendorIDNortelCESNPS(kNatSINPS, sizeof kNatSINPS);

// An empty result cannot match a received vendor ID by accident, since the loop in
// RecognizeNATTraversalVendorID asks only for drafts 0 to 8.
ConstByteArray NATTraversalDraftVendorID(std::int32_t draft) {
  if (draft < 0 || draft > 8) return ConstByteArray();
  return ConstByteArray(kDrafts[draft], 16);
}

StatusCode AppendVendorIDPayload(std::uint8_t nextPayload, const ByteArray& vendorID, DynamicByteArray& message) {
  return AppendPayload(nextPayload, vendorID, message);
}

StatusCode AppendNATDPayload(std::uint8_t nextPayload, const ByteArray& hash, DynamicByteArray& message) {
  return AppendPayload(nextPayload, hash, message);
}

C_VendorIDPayload::C_VendorIDPayload(StatusCode& status, const ByteArray& payload)
    : m_data(ParseDataPayload(status, payload, false)) {}

C_NATDPayload::C_NATDPayload(StatusCode& status, const ByteArray& payload)
    : m_data(ParseDataPayload(status, payload, true)) {}

// The output is written only after the digest is complete and its size checked, so a failure
// leaves vendorID untouched.
StatusCode ComputeNortelCESVendorID(const C_NATEndpoints& endpoints, std::uint8_t (&vendorID)[kNortelCESVendorIDSize]) {
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  TAutoPointer<mCrypto::HashEngine> apHash;
  StatusCode status = lib->CreateHash(apHash, mCrypto::kHashSHA1);
  if (status < 0) return status;
  if (apHash.Get() == nullptr) return MERR_NO_MEMORY;
  std::uint8_t ourPort[2];
  std::uint8_t peerPort[2];
  WriteU16(ourPort, endpoints.ourPort);
  WriteU16(peerPort, endpoints.peerPort);
  // The pieces are hashed without separators, so their order and fixed widths are part of the
  // value: 4 + 2 + 4 + 2 = 12 bytes, our end first, with the ports in network byte order.
  const ConstByteArray parts[] = {ConstByteArray(endpoints.ourAddress.Data(), 4), ConstByteArray(ourPort, 2),
                                  ConstByteArray(endpoints.peerAddress.Data(), 4), ConstByteArray(peerPort, 2)};
  for (const ConstByteArray& part : parts) {
    status = apHash->Write(part);
    if (status < 0) return status;
  }
  status = apHash->Complete();
  if (status < 0) return status;
  const ByteArray& digest = apHash->GetDigest();
  // The result has room for 26 - 6 = 20 digest bytes; any other size would overrun the array or
  // leave its tail unset.
  if (digest.Size() != kNortelCESVendorIDSize - sizeof kNatSI) return MERR_WRONG_STATE;
  std::memcpy(vendorID, kNatSI, sizeof kNatSI);
  std::memcpy(vendorID + sizeof kNatSI, digest.Data(), digest.Size());
  return MSUCCESS;
}

StatusCode WriteNATTraversalVendorIDs(std::uint32_t vendorIDMap, std::uint8_t nextPayload, const C_NATEndpoints* endpoints,
                                      DynamicByteArray& message) {
  // The fixed order of the bits: RFC 3947, Nortel CES, then the drafts from 8 down to 0.
  static const std::int32_t kOrder[] = {11, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  // The set bits are collected first because a payload must name its successor, and the last one
  // is known only once the whole map has been scanned. For the map 0x810 the list is 11, 4: the
  // RFC 3947 ID announces another vendor ID and draft 4 carries the caller's nextPayload. An empty
  // map appends nothing, so nextPayload then appears nowhere.
  std::int32_t toSend[sizeof kOrder / sizeof kOrder[0]];
  std::uint32_t count = 0;
  for (std::int32_t version : kOrder) {
    if ((vendorIDMap & (1u << version)) != 0) toSend[count++] = version;
  }
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int32_t version = toSend[i];
    // The buffer lives for one pass of the loop, which is enough because the view on it is used by
    // the append at the end of the same pass.
    std::uint8_t ces[kNortelCESVendorIDSize];
    ConstByteArray vendorID;
    if (version == NAT_TRAVERSAL_RFC3947) {
      vendorID = kVendorIDRFC3947;
    } else if (version == NAT_TRAVERSAL_CES) {
      if (endpoints == nullptr) return MERR_WRONG_STATE;
      StatusCode status = ComputeNortelCESVendorID(*endpoints, ces);
      if (status < 0) return status;
      vendorID = ConstByteArray(ces, sizeof ces);
    } else {
      vendorID = NATTraversalDraftVendorID(version);
    }
    StatusCode status = AppendVendorIDPayload(i + 1 == count ? nextPayload : std::uint8_t{NEXT_PAYLOAD_VENDOR_ID}, vendorID, message);
    if (status < 0) return status;
  }
  return MSUCCESS;
}

// A result from 0 to 8 is a draft number. Only exact matches count, so empty data from a malformed
// payload gives -1.
std::int32_t RecognizeNATTraversalVendorID(const ByteArray& vendorID) {
  if (SameBytes(vendorID, kVendorIDRFC3947)) return NAT_TRAVERSAL_RFC3947;
  if (SameBytes(vendorID, kVendorIDNortelCES)) return NAT_TRAVERSAL_CES;
  if (SameBytes(vendorID, kVendorIDNortelCESNPS)) return NAT_TRAVERSAL_CES_NPS;
  for (std::int32_t draft = 8; draft >= 0; --draft) {
    if (SameBytes(vendorID, NATTraversalDraftVendorID(draft))) return draft;
  }
  return -1;
}

StatusCode AgreeNATTraversal(const C_ReceivedMessage& message, std::uint32_t vendorIDMap, C_NATTraversalState& state,
                             std::uint64_t now) {
  const TVector<C_PayloadEntry>& payloads = message.Payloads();
  StatusCode status = MSUCCESS;  // one status for the walk: after a malformed VID the rest read as empty
  bool notConfiguredLogged = false;  // once per message, however many VIDs it carries
  // The index runs from Count() down to 1 and is used as i - 1, because an unsigned counter cannot
  // go below zero to end the loop.
  for (std::uint32_t i = payloads.Count(); i > 0; --i) {
    const C_PayloadEntry& entry = payloads[i - 1];
    if (entry.type != NEXT_PAYLOAD_VENDOR_ID) continue;
    C_VendorIDPayload vid(status, entry.payload);
    Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, vid.Data(), "VID");
    if (vendorIDMap == 0) {
      if (!notConfiguredLogged) LogError(GetGlobalLog(), 0, "NAT-Traversal not configured");
      notConfiguredLogged = true;
      continue;
    }
    const std::int32_t version = RecognizeNATTraversalVendorID(vid.Data());
    switch (version) {
      case -1:
        // The continue leaves the loop pass before the version is stored, so an unknown vendor ID
        // does not undo an agreement made earlier in the walk.
        LogWarning(GetGlobalLog(), 0, "No NAT-Traversal agreement with peer");
        continue;
      case NAT_TRAVERSAL_RFC3947:
        LogInfo(GetGlobalLog(), 0, "NAT-Traversal RFC 3947 Agreed Upon");
        break;
      case NAT_TRAVERSAL_CES:
      case NAT_TRAVERSAL_CES_NPS:
        LogInfo(GetGlobalLog(), 0, version == NAT_TRAVERSAL_CES ? "NAT-Traversal Nortel CES Agreed Upon"
                                                                : "NAT-Traversal Nortel CES NPS Agreed Upon");
        // No NAT-D with the Nortel variants: a NAT is taken as present and kept open.
        state.natDetected = true;
        state.keepAlive = true;
        state.lastKeepAlive = now;
        break;
      default:
        LogInfo(GetGlobalLog(), 0, "NAT-Traversal Draft V%d Agreed Upon", static_cast<int>(version));
        break;
    }
    // Each recognised ID overwrites the one before. With RFC 3947 ahead of draft 3 in the message,
    // the walk stores 3 and then 11, and 11 stays.
    state.version = version;
  }
  return MSUCCESS;
}

StatusCode ComputeNATDHash(int hashAlgorithm, const C_CookiePair& cookies, const IPAddress& address, std::uint16_t port,
                           std::uint8_t (&digest)[20], std::uint32_t& digestSize) {
  TRefPointer<mCrypto::CryptoLib> lib = mCrypto::CryptoLib::m_grpInstance;
  if (lib.Get() == nullptr) return MERR_WRONG_STATE;
  TAutoPointer<mCrypto::HashEngine> apHash;
  StatusCode status = lib->CreateHash(apHash, hashAlgorithm);
  if (status < 0) return status;
  if (apHash.Get() == nullptr) return MERR_NO_MEMORY;
  std::uint8_t portBytes[2];
  WriteU16(portBytes, port);
  // NAT-D = HASH(CKY-I | CKY-R | IP | Port)
  const ConstByteArray parts[] = {ConstByteArray(cookies.initiator, 8), ConstByteArray(cookies.responder, 8),
                                  ConstByteArray(address.Data(), 4), ConstByteArray(portBytes, 2)};
  for (const ConstByteArray& part : parts) {
    status = apHash->Write(part);
    if (status < 0) return status;
  }
  status = apHash->Complete();
  if (status < 0) return status;
  const ByteArray& result = apHash->GetDigest();
  // The caller's array is fixed at 20 bytes. A 16-byte MD5 digest leaves the last 4 bytes
  // unwritten, so digestSize must bound every later use.
  if (result.Size() > sizeof digest) return MERR_TOO_LARGE;
  std::memcpy(digest, result.Data(), result.Size());
  digestSize = result.Size();
  return MSUCCESS;
}

StatusCode ComputeNATDHashes(int hashAlgorithm, const C_CookiePair& cookies, const IPAddress& peerAddress,
                             std::uint16_t peerPort, const IPAddress& ourAddress, std::uint16_t ourPort,
                             C_NATTraversalState& state) {
  // Later calls return the first result even if the address, port or cookies passed in have
  // changed.
  if (state.hashesComputed) return MSUCCESS;
  std::uint8_t peer[20];
  std::uint8_t ours[20];
  std::uint32_t peerSize = 0;
  std::uint32_t ourSize = 0;
  // Both hashes go into locals first, so a failure of the second leaves the state without a
  // half-finished pair.
  StatusCode status = ComputeNATDHash(hashAlgorithm, cookies, peerAddress, peerPort, peer, peerSize);
  if (status < 0) return status;
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(peer, peerSize), "Calculated Peer NAT-D Payload");
  status = ComputeNATDHash(hashAlgorithm, cookies, ourAddress, ourPort, ours, ourSize);
  if (status < 0) return status;
  Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, ConstByteArray(ours, ourSize), "Calculated My NAT-D Payload");
  std::memcpy(state.peerHash, peer, sizeof peer);
  std::memcpy(state.ourHash, ours, sizeof ours);
  // One size serves both hashes because the same algorithm produced them.
  state.hashSize = ourSize;
  state.hashesComputed = true;
  return MSUCCESS;
}

StatusCode WriteNATDPayloads(const C_NATTraversalState& state, std::int32_t version, std::uint8_t nextPayload,
                             DynamicByteArray& message) {
  if (!state.hashesComputed) return MERR_WRONG_STATE;
  // The first payload is followed by another NAT-D, whose type number depends on the version; only
  // the second takes the caller's nextPayload.
  StatusCode status = AppendNATDPayload(NATDPayloadType(version), state.PeerHash(), message);
  if (status < 0) return status;
  return AppendNATDPayload(nextPayload, state.OurHash(), message);
}

void ProcessNATDPayloads(const C_ReceivedMessage& message, std::int32_t version, std::uint64_t now,
                         C_NATTraversalState& state) {
  const std::uint8_t type = NATDPayloadType(version);
  if (type == 0 || !state.hashesComputed) return;
  const TVector<C_PayloadEntry>& payloads = message.Payloads();
  bool first = true;
  for (std::uint32_t i = 0; i < payloads.Count(); ++i) {
    if (payloads[i].type != type) continue;
    // The status is fresh for each payload, so a malformed one does not blank those after it. Its
    // own data are empty, which counts as a mismatch with the computed hash.
    StatusCode status = MSUCCESS;
    C_NATDPayload natd(status, payloads[i].payload);
    Log::HexDump(GetGlobalLog(), LOG_LEVEL_INFO, 0, natd.Data(), "NAT-D");
    if (first) {
      first = false;
      // The first NAT-D names the datagram's destination: us, as the peer sees us.
      if (!SameBytes(natd.Data(), state.OurHash())) {
        LogInfo(GetGlobalLog(), 0, "NAT Detected Locally: My hash does not match");
        state.natDetected = true;
        state.keepAlive = true;
        state.lastKeepAlive = now;
        // Once our own side is known to be behind a NAT the remaining payloads are not compared,
        // so nothing is concluded about the peer's side.
        return;
      }
      continue;
    }
    // The others name the peer's own addresses.
    if (SameBytes(natd.Data(), state.PeerHash())) {
      LogInfo(GetGlobalLog(), 0, "NO NAT Detected: Hashes match");
      return;
    }
  }
  // Reached when our hash matched but no later payload matched the peer's, also when there was no
  // later payload. A message without NAT-D leaves first true and the state unchanged. Only
  // natDetected is set here, not keepAlive, because the NAT is on the other side.
  if (!first) {
    LogInfo(GetGlobalLog(), 0, "NAT Detected on Remote Side: Peer Hash does not match");
    state.natDetected = true;
  }
}
