// The listing step every remote-object proxy shares (interfaces of the manager, peers of an
// interface, phase-1 sessions of a peer, phase-2 sessions of a phase-1 session): ask the service
// for the object after the previous one and build the proxy of the reference it hands out.
#pragma once

#include <cstdint>
#include <utility>

#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcclient.h"

namespace q2ikerpc::client {

// Sends the call with the own reference (when given) and the previous object's reference or 0,
// takes over the handed-out reference at once, then lets build read the rest of the record and
// make the proxy: build(InputStream&, C_RPCRemoteRef&, TRefPointer<Child>&) gives a status and
// moves the holder into the proxy on success. The result is empty on every failure, and the
// reference is then given back. The object that was in the result (which may be the previous
// one) is kept alive until the call is over and dropped only then.
template <class Child, class Build>
StatusCode ListNext(C_RPCClient& client, std::uint32_t function, const C_RPCRemoteRef* own,
                    TRefPointer<Child>& rpResult, const Child* previous, Build build) {
  TRefPointer<Child> rpKeep = rpResult;
  rpResult.Reset();
  const std::uint32_t previousId = previous != nullptr ? previous->RemoteRef().Id() : 0;
  // Declared before the call, so a reference that is not taken over is given back once the call
  // has unlocked the connection.
  C_RPCRemoteRef holder;
  StatusCode status = MSUCCESS;
  {
    C_RPCCall call(client, function);
    OutputStream& out = call.RequestStream();
    if (own != nullptr) status = out.WriteU32BE(own->Id());
    if (status >= 0) status = out.WriteU32BE(previousId);
    if (status >= 0) status = call.Execute();
    if (status < 0) return status;
    std::uint32_t id = 0;
    if ((status = call.ReplyStream().ReadU32BE(id)) < 0) return status;
    holder = C_RPCRemoteRef(TRefPointer<C_RPCClient>(&client), id);
    TRefPointer<Child> rpChild;
    if ((status = build(call.ReplyStream(), holder, rpChild)) < 0) return status;
    rpResult = std::move(rpChild);
  }
  return MSUCCESS;
}

// One call on a remote object: its own reference, what write adds (write(OutputStream&) gives a
// status), then read(InputStream&) over the reply. The first failing status, else 0.
template <class Write, class Read>
StatusCode CallOnReference(const C_RPCRemoteRef& own, std::uint32_t function, Write write, Read read) {
  C_RPCCall call(*own.Client(), function);
  StatusCode status = call.RequestStream().WriteU32BE(own.Id());
  if (status >= 0) status = write(call.RequestStream());
  if (status >= 0) status = call.Execute();
  if (status >= 0) status = read(call.ReplyStream());
  return status < 0 ? status : StatusCode(MSUCCESS);
}

inline StatusCode NothingMore(OutputStream&) { return MSUCCESS; }
inline StatusCode NoReply(InputStream&) { return MSUCCESS; }

}  // namespace q2ikerpc::client
