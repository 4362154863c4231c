// The IKE RPC's byte stream, both directions big-endian:
//
//   version   server: u16 major 7, u16 minor 1, build string; then the client the same
//   log-on    server: u32 type 0; client: user name, password (strings)
//   request   u32 call (interface * 256 + method), u32 length, payload
//   reply     u32 status; only when status >= 0: u32 length, payload
//
// A string is its 8-bit characters and a NUL; at most 256 characters are read.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/stream.h"

namespace q2ikerpc {

inline constexpr std::uint16_t kMajorVersion = 7;
inline constexpr std::uint16_t kMinorVersion = 1;
inline constexpr const char* kServerBuild = "Feb 22 2006 18:32:31";
inline constexpr const char* kClientBuild = "Feb 22 2006 18:34:15";
inline constexpr std::uint32_t kAuthUserNamePassword = 0;

// The longest string the server reads, in characters (a longer one is -4).
inline constexpr std::uint32_t kMaxStringLength = 256;
using RpcString = TStaticString<kMaxStringLength + 1>;

// The largest request payload the server takes: far above the largest call (a marshalled policy
// object); a longer announced length ends the session before anything is allocated.
inline constexpr std::uint32_t kMaxRequestPayload = 1024 * 1024;

// Call numbers of the session itself; the others belong to the dispatcher.
inline constexpr std::uint32_t kCallReleaseReference = 0x000;

// RemoteRefId: kind in bits 28-31, the session's reference counter in bits 0-27.
enum class RefKind : std::uint32_t {
  kNetworkInterface = 1,
  kPeer = 2,
  kPhase1Session = 3,
  kPhase2Session = 4,
};
inline constexpr std::uint32_t kRefKindShift = 28;
inline constexpr std::uint32_t kRefCounterMask = (1u << kRefKindShift) - 1;
inline constexpr std::uint32_t kRefCounterLimit = 1u << kRefKindShift;  // hand-outs stop here
inline constexpr std::uint32_t MakeRemoteRefId(RefKind kind, std::uint32_t counter) {
  return (static_cast<std::uint32_t>(kind) << kRefKindShift) | (counter & kRefCounterMask);
}
inline constexpr std::uint32_t RemoteRefKind(std::uint32_t ref) { return ref >> kRefKindShift; }

// A NUL-terminated string of at most 256 characters: -4 for a longer one, -8 when the data ends
// before the NUL (also when the stream ends), a read failure as it is.
StatusCode ReadString(InputStream& in, TString& text);
StatusCode WriteString(OutputStream& out, const TConstString& text);

// The server's side of the version exchange: sends 7.1 and its build, then reads the client's
// version. -1 for a major other than 7 (the minor is not read) or a minor above 1; a read or write
// failure as it is.
StatusCode ExchangeVersions(InputStream& in, OutputStream& out);

// The reference records.
StatusCode WriteNetworkInterfaceRecord(OutputStream& out, std::uint32_t ref, const IPAddress& address,
                                       std::uint16_t port, std::uint32_t uid);
StatusCode WritePeerRecord(OutputStream& out, std::uint32_t ref, const IPAddress& address, std::uint16_t port,
                           std::uint32_t uid);
StatusCode WriteSessionRecord(OutputStream& out, std::uint32_t ref, bool initiator, std::uint32_t uid);
// What follows the reference in a record, for the client, which takes the reference over as soon
// as it has read it: address, port and UID of an interface or a peer; initiator flag and UID of a
// session. The first failing read's status.
StatusCode ReadEndpointRecordFields(InputStream& in, IPAddress& address, std::uint16_t& port, std::uint32_t& uid);
StatusCode ReadSessionRecordFields(InputStream& in, bool& initiator, std::uint32_t& uid);

// A reply frame: a negative status travels alone; else the payload follows with its length.
StatusCode WriteReply(OutputStream& out, StatusCode status, const ByteArray& payload);

}  // namespace q2ikerpc
