// The calls of the IKE RPC beyond the release of a reference, executed against the running
// service: the IKE system itself (interface 1), the negotiation engine presented as the manager
// (2), the engine's network interfaces, peers and phase-1 and phase-2 sessions that the session
// has handed out as remote references (3 to 6), and the policy store (7). One dispatcher serves
// one session, on that session's thread; it holds the manager and the store for the session's
// life. A change set of the store that the session begins is the session's to end; one it leaves
// open is dropped when the session ends.
#pragma once

#include <cstdint>

#include "mlib/refcount.h"
#include "q2ike/rpc/server/rpcserverinstance.h"
#include "q2ike/system/ikesystembase.h"

// A phase-1 session's identity that is not known yet.
inline constexpr std::int32_t kIdentityNotAvailable = -23;

class C_IKERPCDispatcher : public C_RPCDispatcher {
 public:
  // The system must outlive the dispatcher (the system shuts its session pool down first).
  explicit C_IKERPCDispatcher(C_IKESystemBase* system);
  ~C_IKERPCDispatcher() override;

  bool Dispatch(std::uint32_t call, C_RPCCall& context, StatusCode& status) override;
  void SessionEnded() override;

 private:
  StatusCode System(std::uint32_t call, C_RPCCall& context);
  StatusCode Manager(std::uint32_t call, C_RPCCall& context);
  StatusCode NetworkInterface(std::uint32_t call, C_RPCCall& context);
  StatusCode Peer(std::uint32_t call, C_RPCCall& context);
  StatusCode Phase1Session(std::uint32_t call, C_RPCCall& context);
  StatusCode Phase2Session(std::uint32_t call, C_RPCCall& context);
  StatusCode PolicyStore(std::uint32_t call, C_RPCCall& context);

  C_IKESystemBase* m_pSystem;
  TRefPointer<C_Engine> m_rpManager;
  TRefPointer<C_PolicyStoreBase> m_rpPolicyStore;
  bool m_changeSetOpen = false;
};

// Makes one dispatcher per session for the server.
class C_IKERPCDispatcherFactory : public C_RPCDispatcherFactory {
 public:
  explicit C_IKERPCDispatcherFactory(C_IKESystemBase* system) : m_pSystem(system) {}
  StatusCode CreateDispatcher(TAutoPointer<C_RPCDispatcher>& apDispatcher) override;

 private:
  C_IKESystemBase* m_pSystem;
};
