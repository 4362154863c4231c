#include "q2ike/rpc/server/rpcserverinstance.h"

#include <chrono>

#include "mlib/log.h"
#include "q2ike/rpc/server/rpcprotocol.h"

namespace {

constexpr std::uint32_t kInitialBufferSize = 256;

std::atomic<std::uint32_t> g_timeLimitMs{C_RPCServerInstance::kTimeLimitMs};

}  // namespace

void C_RPCServerInstance::SetTimeLimitForTests(std::uint32_t milliseconds) {
  g_timeLimitMs.store(milliseconds == 0 ? kTimeLimitMs : milliseconds);
}

// The socket's input under the session's time limit: while a deadline is set, every wait for
// bytes ends at it; armed at the next byte, the wait for that byte has no limit and the deadline
// starts when it comes.
class C_RPCServerInstance::LimitedInput : public InputStream {
 public:
  explicit LimitedInput(StreamSocketImpl& socket)
      : m_socket(socket), m_limit(std::chrono::milliseconds(g_timeLimitMs.load())) {}

  void StartNow() {
    m_deadline = Clock::now() + m_limit;
    m_armAtNextByte = false;
  }
  void StartAtNextByte() { m_armAtNextByte = true; }

  StatusCode Read(const ByteArray& view, uint32_t& count) override {
    count = 0;
    if (m_armAtNextByte) {
      m_socket.SetReceiveTimeout(-1);
    } else {
      const auto now = Clock::now();
      const auto left = now < m_deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(m_deadline - now)
                                         : std::chrono::milliseconds(0);
      m_socket.SetReceiveTimeout(static_cast<std::int32_t>(left.count()));
    }
    const StatusCode status = m_socket.GetInputStream().Read(view, count);
    if (status == MERR_TIMEOUT && !m_armAtNextByte)
      LogWarning(GetGlobalLog(), 0, "C_RPCServerInstance() no complete request within %u ms, connection closed",
                 static_cast<unsigned>(m_limit.count()));
    if (status >= 0 && m_armAtNextByte) StartNow();
    return status;
  }

 private:
  using Clock = std::chrono::steady_clock;
  StreamSocketImpl& m_socket;
  const std::chrono::milliseconds m_limit;
  Clock::time_point m_deadline = Clock::now();
  bool m_armAtNextByte = false;
};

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
    // The version exchange and the log-on are due within the time limit of the session's start.
    LimitedInput input(*m_apSocket);
    input.StartNow();
    m_pLimitedInput = &input;
    status = Execute(input, m_apSocket->GetOutputStream());
    m_pLimitedInput = nullptr;
  }
  if (m_apDispatcher) m_apDispatcher->SessionEnded();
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
    // Between requests a logged-on client may stay idle; a request is due whole within the time
    // limit of its first byte.
    if (m_pLimitedInput != nullptr) m_pLimitedInput->StartAtNextByte();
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
