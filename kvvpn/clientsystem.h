// The IKE service's system object as the client programs reach it: the RPC proxy that the policy
// manager holds, presented as the system interface that the tunnel set-up takes.
#pragma once

#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcsystem.h"
#include "q2ike/system/ikesystembase.h"

class C_ClientIKESystem : public C_IKESystemBase {
 public:
  explicit C_ClientIKESystem(const TRefPointer<C_RPCSystem>& rpSystem);

  StatusCode GetSystemInfo(SystemInfo& info) override;
  StatusCode GetStatistics(IKEStatistics& statistics) override;
  StatusCode GetMode(std::int32_t& mode) override;
  StatusCode SetMode(std::int32_t mode) override;
  StatusCode GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent) override;
  StatusCode RescanPolicy() override;
  StatusCode PostEvent(C_IKEEvent* event) override;
  const TRefPointer<C_RPCSystem>& Proxy() const { return m_rpSystem; }

 private:
  TRefPointer<C_RPCSystem> m_rpSystem;
};

// The system interface for the tunnel set-up, or an empty pointer when there is no proxy.
TRefPointer<C_IKESystemBase> MakeClientIKESystem(const TRefPointer<C_RPCSystem>* rpSystem);
