#include "q2ike/rpc/server/rpcserverinstance.h"

#include "mlib/log.h"
#include "q2ike/rpc/server/rpcprotocol.h"

namespace {

constexpr std::uint32_t kInitialBufferSize = 256;

}  // namespace

C_RPCServerInstance::C_RPCServerInstance(StatusCode& status, TAutoPointer<StreamSocketImpl>& apSocket,
                                         C_RPCServerAuth* auth, TAutoPointer<C_RPCDispatcher>& apDispatcher,
                                         ServerCounters* counters)
    : m_apSocket(apSocket.Detach()), m_rpAuth(auth), m_apDispatcher(apDispatcher.Detach()), m_counters(counters) {
  if (status < 0) return;
  status = m_replyBytes.EnsureCapacity(kInitialBufferSize, false);
}

C_RPCServerInstance::~C_RPCServerInstance() {
  m_apSocket = nullptr;
  m_references.Clear();
}

StatusCode C_RPCServerInstance::Run() {
  if (m_counters != nullptr) m_counters->sessionsStarted.fetch_add(1);
  StatusCode status = MERR_WRONG_STATE;
  if (m_apSocket) {
    m_apSocket->SetReceiveTimeout(-1);
    status = Execute(m_apSocket->GetInputStream(), m_apSocket->GetOutputStream());
  }
  // A refused or finished client sees its connection close now, not when the server drops the
  // session.
  EndConnection();
  if (m_counters != nullptr) m_counters->sessionsEnded.fetch_add(1);
  return status;
}

void C_RPCServerInstance::Stop() {
  Runnable::Stop();
  EndConnection();
}

void C_RPCServerInstance::EndConnection() {
  // Only shut down here: the handle stays valid for a read in progress on the session's thread,
  // which then fails; the socket is closed when the session is destroyed.
  if (m_apSocket && !m_connectionEnded.exchange(true))
    winsock::shutdown(m_apSocket->GetSocketImpl()->GetHandle(), winsock::SD_BOTH);
}

StatusCode C_RPCServerInstance::Execute(InputStream& in, OutputStream& out) {
  StatusCode status = m_requestBuffer.EnsureCapacity(kInitialBufferSize, false);
  if (status < 0) return status;
  if ((status = q2ikerpc::ExchangeVersions(in, out)) < 0) return status;
  TRefPointer<RefCountedObject> rpLogon;
  if (!m_rpAuth) return MERR_WRONG_STATE;
  if ((status = m_rpAuth->Authenticate(rpLogon, in, out)) < 0) return status;

  for (;;) {
    std::uint32_t call = 0;
    std::uint32_t length = 0;
    if ((status = in.ReadU32BE(call)) < 0) return status;
    if ((status = in.ReadU32BE(length)) < 0) return status;
    if (length > q2ikerpc::kMaxRequestPayload) {
      LogWarning(GetGlobalLog(), 0, "C_RPCServerInstance() request of %u bytes for call %08x refused (at most %u)",
                 static_cast<unsigned>(length), static_cast<unsigned>(call),
                 static_cast<unsigned>(q2ikerpc::kMaxRequestPayload));
      return MERR_NO_MEMORY;
    }
    if ((status = m_requestBuffer.SetSize(length, false)) < 0) return status;
    if (length > 0 && (status = in.ReadFully(m_requestBuffer)) < 0) return status;
    m_requestStream.SetByteArray(m_requestBuffer);
    m_replyStream.SetPosition(0);

    const StatusCode result = RunCall(call);
    if ((status = q2ikerpc::WriteReply(out, result, m_replyStream.GetByteArray())) < 0) return status;
  }
}

StatusCode C_RPCServerInstance::RunCall(std::uint32_t call) {
  if (call == q2ikerpc::kCallReleaseReference) {
    std::uint32_t ref = 0;
    StatusCode status = m_requestStream.ReadU32BE(ref);
    if (status < 0) return status;
    return m_references.Release(ref);
  }
  C_RPCCall context(m_requestStream, m_replyStream, m_references);
  StatusCode status = MSUCCESS;
  if (m_apDispatcher && m_apDispatcher->Dispatch(call, context, status)) return status;
  LogError(GetGlobalLog(), 0, "C_RPCServerInstance() Invalid OpCODE %08x", static_cast<unsigned>(call));
  return MERR_INVALID_ARGUMENT;
}
