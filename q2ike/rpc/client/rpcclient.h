// The client programs' connection to the IKE service's RPC server: one authenticated TCP
// connection on which every proxy of the service's objects makes its calls, one call at a time.
//
// A connection is made whole by C_RPCClient::Create: the TCP connect, the version exchange (the
// server speaks first), the check that the server runs as root or as this user, the log-on with
// the user name and password, and one GetMode call that shows whether the service took the log-on.
// A call is a C_RPCCall on the caller's stack: it holds the connection's lock from its
// construction to its destruction, builds its request in the connection's one buffer, and reads
// its reply from the same buffer. A remote reference handed out by the service is given back
// (call 0) by the one C_RPCRemoteRef that owns it.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/bytearraystream.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "mlib/socket/mstreamsocket.h"
#include "mlib/stream.h"

// The questions of the log-on.
inline constexpr int kRPCQuestionUserName = 1;
inline constexpr int kRPCQuestionPassword = 2;

// What the caller of C_RPCClient::Create answers the log-on with; asked only during Create and
// not kept.
class C_RPCCredentials {
 public:
  virtual ~C_RPCCredentials() = default;
  // A text the credentials own and keep alive until Create returns. The user-name/password
  // log-on passes value 0 and empty data. A negative status ends the log-on with it.
  virtual StatusCode Answer(const TConstString*& answer, int question, int value, const ByteArray& data) = 0;
  // An answer in bytes, which no log-on of this client asks for; by default empty.
  virtual StatusCode AnswerBytes(ConstByteArray& answer, int /*question*/, int /*value*/, const ByteArray& /*data*/) {
    answer = ConstByteArray();
    return MSUCCESS;
  }
};

class C_RPCClient : public RefCountedObject {
 public:
  // How long a receive waits for the service's bytes.
  static constexpr std::int32_t kReceiveTimeoutMs = 300000;

  // Connects to the server, exchanges the versions, logs on and asks the event mode once. On
  // success the pointer holds the new connection; on failure it is empty and the connection is
  // closed: -2 no memory, -3 no lock, -15 no connection or a server run by another user, -1 an
  // incompatible server, -4 a server build text over 256 characters, -9 an authentication type
  // other than 0, -8 or -14 when the service closes the connection after the log-on (a wrong user
  // name or password), a read or write failure or the credentials' status as it is.
  static StatusCode Create(TRefPointer<C_RPCClient>& rpClient, C_RPCCredentials& credentials,
                           const IPAddress& address, std::uint16_t port);

  // The connection's streams; the output buffers up to 1024 bytes and is flushed by every read.
  virtual OutputStream& GetOutputStream();
  virtual InputStream& GetInputStream();

  // Sends the shared buffer as the request of the function and leaves the reply's body in it:
  // the service's status (0 or more, or negative alone), a read or write failure as it is, -2
  // when the body cannot be held. For C_RPCCall only, which holds the lock.
  StatusCode Transact(std::uint32_t function);

  Mutex& ConnectionLock() { return m_lock; }
  DynamicByteArray& SharedBuffer() { return m_buffer; }

  ~C_RPCClient() override;

 protected:
  // A connection without a socket; status -3 when the lock cannot be made. A kind of connection
  // that brings streams of its own overrides the two stream operations and the owner check.
  explicit C_RPCClient(StatusCode& status);

  // The version exchange, the owner check, the log-on and the mode probe.
  StatusCode Open(C_RPCCredentials& credentials);
  // -15 unless the server's end of the connection belongs to root or to this process's user.
  virtual StatusCode CheckServerOwner();

 private:
  StatusCode ExchangeVersions();
  StatusCode LogOn(C_RPCCredentials& credentials);
  StatusCode ProbeLogOn();

  Mutex m_lock;
  DynamicByteArray m_buffer;
  TAutoPointer<StreamSocketImpl> m_apSocket;
};

namespace q2ikerpc::client {

// One call on the connection. The lock is held for the call's whole life, so the request, the
// exchange and the reading of the reply are one step for other threads; the lock is recursive, so
// the caller may make another call (a release) meanwhile.
class C_RPCCall {
 public:
  // Locks the connection and empties the shared buffer.
  C_RPCCall(C_RPCClient& client, std::uint32_t function);
  ~C_RPCCall() = default;
  C_RPCCall(const C_RPCCall&) = delete;
  C_RPCCall& operator=(const C_RPCCall&) = delete;

  // Where the request body is written.
  OutputStream& RequestStream() { return m_request; }
  // Sends the request and reads the reply: the service's status (every value of 0 or more is
  // success) or the connection's failure; -1 when the lock could not be taken.
  StatusCode Execute();
  // The reply body, after an Execute of 0 or more, while this call lives.
  ByteArrayInputStream& ReplyStream() { return m_reply; }

 private:
  SyncLock m_lock;
  TRefPointer<C_RPCClient> m_rpClient;
  ExpandingByteArrayOutputStream m_request;
  ByteArrayInputStream m_reply;
  std::uint32_t m_function;
};

}  // namespace q2ikerpc::client

// Gives a remote reference back to the service (call 0): the call's status, -5 for one the
// service does not hold.
StatusCode ReleaseRemoteRef(C_RPCClient& client, std::uint32_t remoteRefId);

// The holder of one remote reference. Exactly one holder owns it: moving passes the ownership on
// and leaves the source without it. An owned holder gives the reference back when it goes (the
// status is not looked at).
class C_RPCRemoteRef {
 public:
  C_RPCRemoteRef() = default;
  // An owned holder of a reference just read from a reply.
  C_RPCRemoteRef(const TRefPointer<C_RPCClient>& rpClient, std::uint32_t remoteRefId)
      : m_rpClient(rpClient), m_id(remoteRefId), m_owned(rpClient != nullptr) {}
  C_RPCRemoteRef(C_RPCRemoteRef&& other) noexcept;
  C_RPCRemoteRef& operator=(C_RPCRemoteRef&& other) noexcept;
  C_RPCRemoteRef(const C_RPCRemoteRef&) = delete;
  C_RPCRemoteRef& operator=(const C_RPCRemoteRef&) = delete;
  ~C_RPCRemoteRef() { Release(); }

  std::uint32_t Id() const { return m_id; }
  bool Owned() const { return m_owned; }
  C_RPCClient* Client() const { return m_rpClient; }
  const TRefPointer<C_RPCClient>& ClientRef() const { return m_rpClient; }

 private:
  void Release();

  TRefPointer<C_RPCClient> m_rpClient;
  std::uint32_t m_id = 0;
  bool m_owned = false;
};
