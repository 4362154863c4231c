// One IKE RPC session: the server's side of one accepted connection. It exchanges the versions,
// lets the authenticator check the log-on, then reads the calls one by one, runs each through its
// dispatcher and writes each reply. The session itself releases references (call 0); every other
// call number is the dispatcher's, and one it does not know is answered with -12.
#pragma once

#include <atomic>
#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/bytearraystream.h"
#include "mlib/refcount.h"
#include "mlib/socket/mstreamsocket.h"
#include "mlib/thread.h"
#include "q2ike/rpc/auth/rpcpapserverauth.h"
#include "q2ike/rpc/server/rpcreferences.h"

// The four counters of the server, changed by interlocked increments only.
struct ServerCounters {
  std::atomic<std::uint32_t> connectionsAccepted{0};
  std::atomic<std::uint32_t> connectionsRefused{0};
  std::atomic<std::uint32_t> sessionsStarted{0};
  std::atomic<std::uint32_t> sessionsEnded{0};
};

// What a call's handler works with: its request payload, the reply it writes and the session's
// references.
class C_RPCCall {
 public:
  C_RPCCall(InputStream& request, OutputStream& reply, q2ikerpc::RemoteReferences& references)
      : m_request(request), m_reply(reply), m_references(references) {}
  InputStream& Request() { return m_request; }
  OutputStream& Reply() { return m_reply; }
  q2ikerpc::RemoteReferences& References() { return m_references; }

 private:
  InputStream& m_request;
  OutputStream& m_reply;
  q2ikerpc::RemoteReferences& m_references;
};

// The calls a session serves beyond the release of a reference; one dispatcher per session.
class C_RPCDispatcher {
 public:
  virtual ~C_RPCDispatcher() = default;
  // Runs the call and sets its status: false (status untouched) when the number is none of its
  // calls. A negative status sends the status alone, whatever the handler wrote.
  virtual bool Dispatch(std::uint32_t call, C_RPCCall& context, StatusCode& status) = 0;
  // The session's client is gone (its last call has run); what the session left open ends here.
  virtual void SessionEnded() {}
};

// Makes the dispatcher of each new session.
class C_RPCDispatcherFactory : public RefCountedObject {
 public:
  virtual StatusCode CreateDispatcher(TAutoPointer<C_RPCDispatcher>& apDispatcher) = 0;
};

class C_RPCServerInstance : public Runnable {
 public:
  // Takes the socket and the dispatcher over; -2 when the reply stream's storage cannot be made.
  // The socket may be null for a session that only runs Execute on streams of its own; the
  // counters may be null.
  C_RPCServerInstance(StatusCode& status, TAutoPointer<StreamSocketImpl>& apSocket, C_RPCServerAuth* auth,
                      TAutoPointer<C_RPCDispatcher>& apDispatcher, ServerCounters* counters);
  ~C_RPCServerInstance() override;

  // The time a client has for the version exchange and the log-on (from the session's start) and
  // for each request (from its first byte); a connection that takes longer is closed. Between
  // requests a logged-on session may stay idle for as long as it likes.
  static constexpr std::uint32_t kTimeLimitMs = 10000;
  // Another limit for the sessions made from now on; 0 restores kTimeLimitMs.
  static void SetTimeLimitForTests(std::uint32_t milliseconds);

  // Counts the session, runs Execute on the socket under the time limits and ends the connection
  // when it returns.
  StatusCode Run() override;
  // Ends the connection from any thread: a read the session waits in fails and the session ends.
  void Stop() override;

  // The whole session over the two streams: 0 never (it ends by a failure), -1 for a refused
  // version or log-on, -2 when a request cannot be held, the failing read or write otherwise.
  StatusCode Execute(InputStream& in, OutputStream& out);

 private:
  // One call's status; the reply stream holds its payload.
  StatusCode RunCall(std::uint32_t call);
  void EndConnection();

  class LimitedInput;

  TAutoPointer<StreamSocketImpl> m_apSocket;
  LimitedInput* m_pLimitedInput = nullptr;  // while Run serves the socket
  TRefPointer<C_RPCServerAuth> m_rpAuth;
  TAutoPointer<C_RPCDispatcher> m_apDispatcher;
  ServerCounters* m_counters;
  DynamicByteArray m_requestBuffer{true};
  ByteArrayInputStream m_requestStream;
  DynamicByteArray m_replyBytes{true};
  ExpandingByteArrayOutputStream m_replyStream{m_replyBytes};
  q2ikerpc::RemoteReferences m_references;
  std::atomic<bool> m_connectionEnded{false};
};
