/*
 * Reads and writes the pieces of the IKE RPC byte stream: strings, the version greeting, object
 * records and reply frames. Fields are moved one at a time, and the first stream failure ends the
 * work and is returned, so a failed write may leave part of a frame behind. Records carry no field
 * tags, so their writers and readers must change together.
 */
#include "q2ike/rpc/server/rpcprotocol.h"

#include "mlib/datastream.h"
#include "mlib/log.h"

namespace q2ikerpc {

StatusCode ReadString(InputStream& in, TString& text) {
  text.Clear();
  for (;;) {
    uint8_t character = 0;
    StatusCode status = in.ReadByte(character);
    if (status < 0) return status;
    if (character == 0) return MSUCCESS;
    // Tested after the NUL check, so exactly 256 characters followed by a NUL are accepted, while
    // a 257th character is refused.
    if (text.Length() >= kMaxStringLength) {
      LogError(GetGlobalLog(), 0, "TString::EnsureSize() Overflow size requested %d max size was %d",
               static_cast<int>(text.Length() + 1), static_cast<int>(kMaxStringLength));
      return MERR_TOO_LARGE;
    }
    if ((status = text.AppendChar(static_cast<char>(character))) < 0) return status;
  }
}

// No length is sent, so a NUL inside the text would end it early for the reader. The limit of 256
// is not enforced here.
StatusCode WriteString(OutputStream& out, const TConstString& text) {
  StatusCode status = out.Write(ConstByteArray(text.GetBuffer(), text.Length()));
  if (status >= 0) status = out.WriteByte(0);
  return status;
}

StatusCode ExchangeVersions(InputStream& in, OutputStream& out) {
  LogInfo(GetGlobalLog(), 0, "Server version %d.%d %s", kMajorVersion, kMinorVersion, kServerBuild);
  StatusCode status = out.WriteU16BE(kMajorVersion);
  if (status >= 0) status = out.WriteU16BE(kMinorVersion);
  if (status >= 0) status = WriteString(out, TStringRef(kServerBuild));
  // The server speaks first and then waits, so its greeting must leave any buffer before the first
  // read, or both sides could wait for each other.
  if (status >= 0) status = out.Flush();
  if (status < 0) return status;

  std::uint16_t major = 0;
  if ((status = in.ReadU16BE(major)) < 0) return status;
  if (major != kMajorVersion) {
    LogWarning(GetGlobalLog(), 0, "Client major version incompatible %d != %d", major, kMajorVersion);
    return MERR_FAILED;
  }
  std::uint16_t minor = 0;
  if ((status = in.ReadU16BE(minor)) < 0) return status;
  // Older minors are accepted: clients 7.0 and 7.1 pass, 7.2 is refused.
  if (minor > kMinorVersion) {
    LogWarning(GetGlobalLog(), 0, "Client Minor version incompatible %d > %d", minor, kMinorVersion);
    return MERR_FAILED;
  }
  RpcString build;
  if ((status = ReadString(in, build)) < 0) return status;
  LogInfo(GetGlobalLog(), 0, "Client version accepted %d.%d %s", major, minor, build.CStr());
  return MSUCCESS;
}

namespace {

StatusCode WriteEndpointRecord(OutputStream& out, std::uint32_t ref, const IPAddress& address, std::uint16_t port,
                               std::uint32_t uid) {
  StatusCode status = out.WriteU32BE(ref);
  if (status >= 0) status = out.Write(address);
  if (status >= 0) status = out.WriteU16BE(port);
  if (status >= 0) status = out.WriteU32BE(uid);
  return status;
}

}  // namespace

StatusCode WriteNetworkInterfaceRecord(OutputStream& out, std::uint32_t ref, const IPAddress& address,
                                       std::uint16_t port, std::uint32_t uid) {
  return WriteEndpointRecord(out, ref, address, port, uid);
}

StatusCode WritePeerRecord(OutputStream& out, std::uint32_t ref, const IPAddress& address, std::uint16_t port,
                           std::uint32_t uid) {
  return WriteEndpointRecord(out, ref, address, port, uid);
}

StatusCode WriteSessionRecord(OutputStream& out, std::uint32_t ref, bool initiator, std::uint32_t uid) {
  StatusCode status = out.WriteU32BE(ref);
  if (status >= 0) status = out.WriteBool(initiator);
  if (status >= 0) status = out.WriteU32BE(uid);
  return status;
}

// Expects the stream just behind the reference and mirrors the field order of WriteEndpointRecord.
StatusCode ReadEndpointRecordFields(InputStream& in, IPAddress& address, std::uint16_t& port, std::uint32_t& uid) {
  StatusCode status = in.ReadFully(address);
  if (status >= 0) status = in.ReadU16BE(port);
  if (status >= 0) status = in.ReadU32BE(uid);
  return status;
}

StatusCode ReadSessionRecordFields(InputStream& in, bool& initiator, std::uint32_t& uid) {
  StatusCode status = in.ReadBool(initiator);
  if (status >= 0) status = in.ReadU32BE(uid);
  return status;
}

// The result tells only whether the frame was written; a failed call whose status was sent still
// returns success. Status -5 goes out as the single word 0xFFFFFFFB, and status 0 with an empty
// payload as two zero words.
StatusCode WriteReply(OutputStream& out, StatusCode status, const ByteArray& payload) {
  StatusCode result = out.WriteU32BE(static_cast<uint32_t>(status));
  if (result >= 0 && status >= 0) {
    result = out.WriteU32BE(payload.Size());
    if (result >= 0 && payload.Size() > 0) result = out.Write(payload);
  }
  if (result >= 0) result = out.Flush();
  return result;
}

}  // namespace q2ikerpc
