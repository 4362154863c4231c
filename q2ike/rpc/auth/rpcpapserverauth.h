// The IKE RPC's PAP authenticator: which peers may connect, and the log-on of a connection (user
// name and password) against the administrator of the running service. It keeps no state: the
// administrator's name and password digest are read at every log-on.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "mlib/stream.h"
#include "winsock/winsock.h"

class C_RPCServerAuth : public RefCountedObject {
 public:
  // A new authenticator; null when memory runs out.
  static C_RPCServerAuth* Create();

  ~C_RPCServerAuth() override = default;

  // Whether the connection may be served: its peer is 127.0.0.1 (the port is not looked at) and
  // its other end belongs to root or to the service's own user.
  virtual bool AcceptConnection(const IPAddress& address, std::uint16_t port, winsock::SOCKET socket);
  // Sends the authentication type 0, reads the user name and the password and checks them: the
  // name case-sensitively, the password by its SHA-1 digest. 0 with a result object the session
  // keeps; -1 for a wrong name or password; a read or write failure as it is. Nothing is sent
  // after the type, whatever the outcome.
  virtual StatusCode Authenticate(TRefPointer<RefCountedObject>& result, InputStream& in, OutputStream& out);
};
