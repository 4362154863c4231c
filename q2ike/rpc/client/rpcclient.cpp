/*
 * Opens a logged-on connection to the IKE RPC server and carries calls over it, one request and
 * one reply at a time. Create connects and runs the handshake: versions, log-on, then a probe call
 * that shows whether the log-on was accepted. After that a C_RPCCall takes the connection's lock,
 * its request is written into the client's single buffer, and Transact sends that buffer and
 * refills it with the reply. C_RPCRemoteRef uses the same path to give back a reference held in
 * the server.
 */
#include "q2ike/rpc/client/rpcclient.h"

#include <new>
#include <utility>

#include "mlib/log.h"
#include "q2ike/rpc/server/rpcprotocol.h"
#include "winsock/winsock.h"

namespace {

constexpr std::uint32_t kCallGetMode = 0x104;
// The reply body is read in pieces, so the buffer grows with what has come, never ahead of it by
// more than one piece whatever length was announced.
constexpr std::uint32_t kReplyPiece = 64 * 1024;

}  // namespace

C_RPCClient::C_RPCClient(StatusCode& status) : m_lock(status) {}

C_RPCClient::~C_RPCClient() = default;

// Hands out the client only once the whole handshake has succeeded; on any failure rpClient stays
// null. The receive timeout is set before Open, so it already covers the handshake's reads.
StatusCode C_RPCClient::Create(TRefPointer<C_RPCClient>& rpClient, C_RPCCredentials& credentials,
                               const IPAddress& address, std::uint16_t port) {
  rpClient.Reset();
  StatusCode status = MSUCCESS;
  TRefPointer<C_RPCClient> rpNew(new (std::nothrow) C_RPCClient(status));
  if (!rpNew) {
    LogAllocationFailure("rpClient", "q2ike/rpc/client/rpcclient", 28);
    return MERR_NO_MEMORY;
  }
  if (status < 0) return status;
  if ((status = StreamSocketImpl::Create(rpNew->m_apSocket, address, port)) < 0) return status;
  rpNew->m_apSocket->SetReceiveTimeout(kReceiveTimeoutMs);
  // A failure drops the half-made connection here, which closes the socket.
  if ((status = rpNew->Open(credentials)) < 0) return status;
  rpClient = std::move(rpNew);
  return MSUCCESS;
}

OutputStream& C_RPCClient::GetOutputStream() { return m_apSocket->GetOutputStream(); }

InputStream& C_RPCClient::GetInputStream() { return m_apSocket->GetInputStream(); }

StatusCode C_RPCClient::Open(C_RPCCredentials& credentials) {
  StatusCode status = ExchangeVersions();
  if (status >= 0) status = LogOn(credentials);
  if (status >= 0) status = ProbeLogOn();
  return status;
}

// The server speaks first. Its major version must equal ours, while its minor may be higher: if
// ours were 3, a server with 2 would be refused and one with 4 accepted. Our own version is
// written only after both checks pass.
StatusCode C_RPCClient::ExchangeVersions() {
  InputStream& in = GetInputStream();
  std::uint16_t major = 0;
  StatusCode status = in.ReadU16BE(major);
  if (status < 0) return status;
  if (major != q2ikerpc::kMajorVersion) {
    LogWarning(GetGlobalLog(), 97552872, "Server major version incompatible got %d but wanted %d", major,
               q2ikerpc::kMajorVersion);
    return MERR_FAILED;
  }
  std::uint16_t minor = 0;
  if ((status = in.ReadU16BE(minor)) < 0) return status;
  if (minor < q2ikerpc::kMinorVersion) {
    LogWarning(GetGlobalLog(), 45575806,
               "Client Minor version incompatible got %d but wanted greater than or equal to %d", minor,
               q2ikerpc::kMinorVersion);
    return MERR_FAILED;
  }
  q2ikerpc::RpcString build;
  if ((status = q2ikerpc::ReadString(in, build)) < 0) return status;
  LogInfo(GetGlobalLog(), 45677081, "Server version accepted %d.%d %s", major, minor, build.CStr());
  LogInfo(GetGlobalLog(), 99242389, "Client version %d.%d %s", q2ikerpc::kMajorVersion, q2ikerpc::kMinorVersion,
          q2ikerpc::kClientBuild);

  // These stay in the output buffer until the first read of the log-on sends them.
  OutputStream& out = GetOutputStream();
  status = out.WriteU16BE(q2ikerpc::kMajorVersion);
  if (status >= 0) status = out.WriteU16BE(q2ikerpc::kMinorVersion);
  if (status >= 0) status = q2ikerpc::WriteString(out, TStringRef(q2ikerpc::kClientBuild));
  return status;
}

// A missing socket counts as a failed check, so the log-on stops before the credentials are asked
// for.
StatusCode C_RPCClient::CheckServerOwner() {
  SocketImpl* socket = m_apSocket ? m_apSocket->GetSocketImpl() : nullptr;
  if (socket != nullptr && winsock::PeerIsRootOrSameUser(socket->GetHandle())) return MSUCCESS;
  LogCritical(GetGlobalLog(), 0, "IKE RPC server is run by neither root nor this user; no log-on sent");
  return MERR_CONNECT_FAILED;
}

StatusCode C_RPCClient::LogOn(C_RPCCredentials& credentials) {
  std::uint32_t type = 0;
  StatusCode status = GetInputStream().ReadU32BE(type);
  if (status < 0) return status;
  if (type != q2ikerpc::kAuthUserNamePassword) {
    LogCritical(GetGlobalLog(), 73603608, "Unsupported Authentication Type %d", static_cast<int>(type));
    return MERR_UNSUPPORTED;
  }
  // By now the server has spoken twice, so its end of the connection is in the kernel's tables.
  if ((status = CheckServerOwner()) < 0) return status;

  OutputStream& out = GetOutputStream();
  const ByteArray noData;
  // Set back to null before the second question, so that a provider which succeeds without giving
  // an answer is caught and the user name is not sent as the password.
  const TConstString* answer = nullptr;
  if ((status = credentials.Answer(answer, kRPCQuestionUserName, 0, noData)) < 0) return status;
  if (answer == nullptr) return MERR_INVALID_ARGUMENT;
  if ((status = q2ikerpc::WriteString(out, *answer)) < 0) return status;
  answer = nullptr;
  if ((status = credentials.Answer(answer, kRPCQuestionPassword, 0, noData)) < 0) return status;
  if (answer == nullptr) return MERR_INVALID_ARGUMENT;
  if ((status = q2ikerpc::WriteString(out, *answer)) < 0) return status;
  // Nothing is read after the password here, so the strings must be pushed out explicitly.
  return out.Flush();
}

StatusCode C_RPCClient::ProbeLogOn() {
  // The service answers nothing to a log-on; a refused one shows as the closed connection at the
  // first call. GetMode changes nothing in the service.
  q2ikerpc::client::C_RPCCall call(*this, kCallGetMode);
  // Only a closed or broken connection counts as refusal. Any other status, even a negative one,
  // lets Open succeed, because an error code sent in reply to GetMode still shows that the server
  // is serving calls.
  const StatusCode status = call.Execute();
  if (status == MERR_END_OF_DATA || status == MERR_IO) {
    LogWarning(GetGlobalLog(), 0, "IKE RPC log-on refused: the service closed the connection (%d)",
               static_cast<int>(status));
    return status;
  }
  return MSUCCESS;
}

// A request is the function number, the body length and the body, the last left out when empty.
// The reply is a status, followed by a length and body only if that status is not negative.
// Reading a length after a negative status would wait for bytes that belong to no reply. The
// caller must hold the connection's lock, since m_buffer serves both directions.
StatusCode C_RPCClient::Transact(std::uint32_t function) {
  OutputStream& out = GetOutputStream();
  StatusCode status = out.WriteU32BE(function);
  if (status >= 0) status = out.WriteU32BE(m_buffer.Size());
  if (status >= 0 && m_buffer.Size() > 0) status = out.Write(m_buffer);
  if (status < 0) return status;

  InputStream& in = GetInputStream();
  std::uint32_t word = 0;
  if ((status = in.ReadU32BE(word)) < 0) return status;
  const StatusCode replyStatus = static_cast<StatusCode>(word);
  if (replyStatus < 0) {
    // Emptied so that the request's bytes are not taken for a reply.
    m_buffer.SetSize(0, false);
    return replyStatus;
  }
  std::uint32_t length = 0;
  if ((status = in.ReadU32BE(length)) < 0) return status;
  if ((status = m_buffer.SetSize(0, false)) < 0) return status;
  // A length of 150000 is read as 65536, 65536 and 18928 bytes. The subtraction cannot wrap, as
  // the loop condition keeps have below length; a length of 0 skips the loop.
  while (m_buffer.Size() < length) {
    const std::uint32_t have = m_buffer.Size();
    const std::uint32_t piece = length - have < kReplyPiece ? length - have : kReplyPiece;
    if ((status = m_buffer.SetSize(have + piece, true)) < 0) return status;
    if ((status = in.ReadFully(ByteArraySlice(m_buffer, have, piece))) < 0) return status;
  }
  return replyStatus;
}

namespace q2ikerpc::client {

C_RPCCall::C_RPCCall(C_RPCClient& client, std::uint32_t function)
    : m_lock(client.ConnectionLock()),
      m_rpClient(&client),
      m_request(client.SharedBuffer()),
      m_function(function) {
  // Without the lock another call may be using the shared buffer, so its position is left alone;
  // Execute then fails without sending.
  if (m_lock.Held()) m_request.SetPosition(0);
}

StatusCode C_RPCCall::Execute() {
  if (!m_lock.Held()) return MERR_FAILED;
  const StatusCode status = m_rpClient->Transact(m_function);
  // The reply stream is set even after a failure, so callers must check the status before reading
  // from it.
  m_reply.SetByteArray(m_rpClient->SharedBuffer());
  return status;
}

}  // namespace q2ikerpc::client

StatusCode ReleaseRemoteRef(C_RPCClient& client, std::uint32_t remoteRefId) {
  q2ikerpc::client::C_RPCCall call(client, q2ikerpc::kCallReleaseReference);
  StatusCode status = call.RequestStream().WriteU32BE(remoteRefId);
  if (status >= 0) status = call.Execute();
  return status;
}

// Ownership passes to the new object; clearing the flag in the source keeps the same id from being
// released twice.
C_RPCRemoteRef::C_RPCRemoteRef(C_RPCRemoteRef&& other) noexcept
    : m_rpClient(std::move(other.m_rpClient)), m_id(other.m_id), m_owned(other.m_owned) {
  other.m_owned = false;
}

C_RPCRemoteRef& C_RPCRemoteRef::operator=(C_RPCRemoteRef&& other) noexcept {
  // Assigning an object to itself must do nothing, or Release would give up the very reference
  // being kept. Otherwise the reference held so far is released before the new one is taken over.
  if (&other != this) {
    Release();
    m_rpClient = std::move(other.m_rpClient);
    m_id = other.m_id;
    m_owned = other.m_owned;
    other.m_owned = false;
  }
  return *this;
}

// The flag is cleared before the remote call, so a repeated Release sends nothing. The call's
// status is dropped: a failed release is not retried. An object that does not own its id only lets
// go of the client.
void C_RPCRemoteRef::Release() {
  if (m_owned && m_rpClient) {
    m_owned = false;
    ReleaseRemoteRef(*m_rpClient, m_id);
  }
  m_rpClient.Reset();
}
