// The fixed records with which the IKE service answers its clients' questions about its state:
// statistics of the policy store, the manager, network interfaces, peers and sessions, the
// security associations of a session, the service's counters and versions. The service writes a
// record into the RPC reply with its Marshal; the client proxies read it back with the matching
// Read function, which starts from a zeroed record.
//
// Wire form, big-endian: 64-bit values as two 32-bit halves, high half first; booleans as one
// byte (any nonzero byte reads as true). Most records travel in blocks: a 32-bit length n and n
// bytes of fields. A block holds at most 128 bytes; a reader refuses a longer one with -13 before
// reading any of its bytes, and skips bytes left over at the end of a block. The remaining records
// are written field by field ("direct").
#pragma once

#include <cstdint>

#include "mlib/mstring.h"
#include "mlib/stream.h"

// The largest block of a status record.
inline constexpr uint32_t kStatusBlockMaximum = 128;

// Four counters kept by the object that owns them (manager, network interface, peer, phase-1
// session). One block.
struct CommonStatistics {
  uint32_t Counters[4] = {};

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadCommonStatistics(CommonStatistics& record, InputStream& in);

// One block: the 12 counters, then ChangeCount (objects inserted into or erased from any
// container of the store).
struct PolicyStoreStatistics {
  uint32_t Counters[12] = {};
  uint32_t ChangeCount = 0;

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadPolicyStoreStatistics(PolicyStoreStatistics& record, InputStream& in);

// The counters of one container of the policy store. One block.
struct NamedObjectContainerStatistics {
  uint32_t InsertCount = 0;
  uint32_t EraseCount = 0;
  uint32_t EraseFailureCount = 0;
  uint32_t ClearCount = 0;
  uint32_t FindCount = 0;
  uint32_t FindMissCount = 0;
  uint32_t ObjectCount = 0;

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadNamedObjectContainerStatistics(NamedObjectContainerStatistics& record, InputStream& in);

// Block of the common statistics; block of the four words.
struct ManagerInfo {
  CommonStatistics Common;
  uint32_t Words[4] = {};

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadManagerInfo(ManagerInfo& record, InputStream& in);

// Block of the common statistics; block of the four counters.
struct NetworkInterfaceInfo {
  CommonStatistics Common;
  uint32_t SendFailures = 0;
  uint32_t NegotiateRequests = 0;
  uint32_t DatagramsReceived = 0;
  uint32_t DatagramsSent = 0;

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadNetworkInterfaceInfo(NetworkInterfaceInfo& record, InputStream& in);

// Block of the common statistics; block of p1 to p6 and the three counters.
struct PeerInfo {
  CommonStatistics Common;
  uint32_t p[6] = {};
  uint32_t Phase1Starts = 0;
  uint32_t PacketsReceived = 0;
  uint32_t PacketsSent = 0;

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadPeerInfo(PeerInfo& record, InputStream& in);

// Block of the common statistics; block of w1 to w4, w6, q1, BytesProcessed, q3, DerivedKeyCount,
// w7 and the flag. w5 does not travel: a reader leaves it 0.
struct Phase1SessionInfo {
  CommonStatistics Common;
  uint32_t w1 = 0, w2 = 0, w3 = 0, w4 = 0, w5 = 0, w6 = 0, w7 = 0;
  std::uint64_t q1 = 0;
  std::uint64_t BytesProcessed = 0;  // bytes protected by the phase-1 SA
  std::uint64_t q3 = 0;
  uint32_t DerivedKeyCount = 0;  // phase-2 keys derived from the phase-1 SA
  bool Flag = false;

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadPhase1SessionInfo(Phase1SessionInfo& record, InputStream& in);

// One block: x1 to x6.
struct Phase2SessionCounters {
  std::uint64_t x1 = 0;
  uint32_t x2 = 0;
  std::uint64_t x3 = 0;
  std::uint64_t x4 = 0;
  uint32_t x5 = 0;
  std::uint64_t x6 = 0;

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadPhase2SessionCounters(Phase2SessionCounters& record, InputStream& in);

// Block of the counters first, then block of y1, y2, y3.
struct Phase2SessionInfo {
  uint32_t y1 = 0;
  uint32_t y2 = 0;
  std::uint64_t y3 = 0;
  Phase2SessionCounters Counters;

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadPhase2SessionInfo(Phase2SessionInfo& record, InputStream& in);

// The manager's 65 counters, one block per group (88, 4, 124 and 44 bytes).
struct IKECounterBlock {
  uint32_t NetworkInterface[22] = {};
  uint32_t Peer[1] = {};
  uint32_t Phase1Session[31] = {};
  uint32_t Phase2Session[11] = {};

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadIKECounterBlock(IKECounterBlock& record, InputStream& in);

// One block of the four counters of the IKE RPC server.
struct RPCServerCounters {
  uint32_t ConnectionsAccepted = 0;
  uint32_t ConnectionsRefused = 0;
  uint32_t SessionsStarted = 0;
  uint32_t SessionsEnded = 0;

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadRPCServerCounters(RPCServerCounters& record, InputStream& in);

// The four blocks of the counter block, the block of the RPC server counters, then one block of
// CurrentTime, the three event-queue counters and StartTime (millisecond counter values).
struct IKEStatistics {
  IKECounterBlock Counters;
  RPCServerCounters RPCServer;
  std::uint64_t CurrentTime = 0;
  uint32_t EventsQueued = 0;
  uint32_t EventsRetrieved = 0;
  uint32_t EventsDiscarded = 0;
  std::uint64_t StartTime = 0;

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadIKEStatistics(IKEStatistics& record, InputStream& in);

// Direct: Major and Minor one byte each, Build, u1, u2, RPCMajor and RPCMinor 16 bits each, then
// BuildDate as 8-bit characters and a NUL.
struct VersionInfo {
  VersionInfo();
  VersionInfo(const VersionInfo&) = delete;
  VersionInfo& operator=(const VersionInfo&) = delete;

  void Clear();
  StatusCode Marshal(OutputStream& out) const;

  uint8_t Major = 0;
  uint8_t Minor = 0;
  std::uint16_t Build = 0;
  std::uint16_t u1 = 0;
  std::uint16_t u2 = 0;
  std::uint16_t RPCMajor = 0;
  std::uint16_t RPCMinor = 0;
  TDynamicString BuildDate;  // month, day, year and time, as in "Feb 22 2006 18:32:33"
};
StatusCode ReadVersionInfo(VersionInfo& record, InputStream& in);

// Direct: the IKE service's version, then the packet engine's.
struct SystemInfo {
  void Clear();
  StatusCode Marshal(OutputStream& out) const;

  VersionInfo Service;
  VersionInfo PacketEngine;
};
StatusCode ReadSystemInfo(SystemInfo& record, InputStream& in);

// The lifetime limits of an SA. LifetimeFlags 32-bit, then the three 64-bit values.
struct SALifetime {
  static constexpr uint32_t kBytesPresent = 1u << 0;
  static constexpr uint32_t kTimePresent = 1u << 2;

  uint32_t LifetimeFlags = 0;
  std::uint64_t LifetimeBytes = 0;         // the kilobyte limit times 1000
  std::uint64_t l2 = 0;
  std::uint64_t LifetimeMilliseconds = 0;  // the time limit in seconds times 1000

  StatusCode Marshal(OutputStream& out) const;
};
StatusCode ReadSALifetime(SALifetime& record, InputStream& in);

enum SAInfoType : uint32_t {
  SA_INFO_NONE = 0,
  SA_INFO_ISAKMP = 1,
  SA_INFO_AH = 2,
  SA_INFO_ESP = 3,
  SA_INFO_IPCOMP = 4,
};

// One security association of a session, direct: SPI, b1 (4 bytes), SAType (1 byte), s1, s2,
// Lifetime, RefreshLifetime, then the part of its SAType:
//   ISAKMP  KeyLength (32-bit); AuthenticationMethod, EncryptionAlgorithm, HashAlgorithm (1 byte)
//   AH      EncapsulationMode, t1 (32-bit); IPCompAlgorithm (1 byte); t2, IntegrityAlgorithm, t3
//   ESP     the AH part, then CipherAlgorithm, t4, t5, CipherKeyLength, t6, t7, t8 (32-bit)
//   IPComp  EncapsulationMode, t1, IPCompAlgorithm (32-bit)
// Any other SAType is refused with -13, writing and reading.
struct SecurityAssociationInfo {
  StatusCode Marshal(OutputStream& out) const;

  uint32_t SPI = 0;  // the SPI's four bytes in network order (for IPComp the CPI)
  uint8_t b1[4] = {};
  uint32_t SAType = SA_INFO_NONE;
  uint32_t s1 = 0;
  uint32_t s2 = 0;
  SALifetime Lifetime;
  SALifetime RefreshLifetime;  // the limits at which the SA is renegotiated
  // ISAKMP
  uint32_t KeyLength = 0;
  uint32_t AuthenticationMethod = 0;
  uint32_t EncryptionAlgorithm = 0;
  uint32_t HashAlgorithm = 0;
  // AH, ESP and IPComp
  uint32_t EncapsulationMode = 0;
  uint32_t t1 = 0;
  uint32_t IPCompAlgorithm = 0;
  uint32_t t2 = 0;
  uint32_t IntegrityAlgorithm = 0;
  uint32_t t3 = 0;
  // ESP
  uint32_t CipherAlgorithm = 0;
  uint32_t t4 = 0;
  uint32_t t5 = 0;
  uint32_t CipherKeyLength = 0;
  uint32_t t6 = 0;
  uint32_t t7 = 0;
  uint32_t t8 = 0;
};
StatusCode ReadSecurityAssociationInfo(SecurityAssociationInfo& record, InputStream& in);

// One phase-1 or phase-2 session, direct: SAParameterCount; HasGroup (1 byte); GroupDescription,
// z1, z2, z3, MessageId; the two cookies (8 raw bytes each); the flag (1 byte); SessionText
// (8-bit characters and a NUL). A text of more than 255 characters fails the reader with -4.
struct SessionInfo {
  SessionInfo() = default;
  SessionInfo(const SessionInfo&) = delete;
  SessionInfo& operator=(const SessionInfo&) = delete;

  void Clear();
  StatusCode Marshal(OutputStream& out) const;

  uint32_t SAParameterCount = 0;
  bool HasGroup = false;  // the first SA parameter record carries a Diffie-Hellman group
  uint32_t GroupDescription = 0;
  uint32_t z1 = 0;
  uint32_t z2 = 0;
  uint32_t z3 = 0;
  uint8_t InitiatorCookie[8] = {};
  uint8_t ResponderCookie[8] = {};
  uint32_t MessageId = 0;  // of the quick mode; 0 for a phase-1 session
  bool Flag = false;
  TStaticString<256> SessionText;
};
StatusCode ReadSessionInfo(SessionInfo& record, InputStream& in);
