/*
 * Presents the RPC proxy of the IKE service as the system interface. Construction fetches the
 * proxy's policy store into the base class's pointer; the methods then forward to the proxy and
 * hand its status back.
 */
#include "kvvpn/clientsystem.h"

#include <new>

C_ClientIKESystem::C_ClientIKESystem(const TRefPointer<C_RPCSystem>& rpSystem) : m_rpSystem(rpSystem) {
  TRefPointer<C_RPCPolicyStore> rpStore;
  m_rpSystem->GetPolicyStore(rpStore);
  m_rpPolicyStore = TRefPointer<C_PolicyStoreBase>(rpStore.Get());
}

StatusCode C_ClientIKESystem::GetSystemInfo(SystemInfo& info) { return m_rpSystem->GetSystemInfo(info); }
StatusCode C_ClientIKESystem::GetStatistics(IKEStatistics& statistics) { return m_rpSystem->GetStatistics(statistics); }

StatusCode C_ClientIKESystem::GetMode(std::int32_t& mode) {
  std::uint32_t value = 0;
  const StatusCode status = m_rpSystem->GetMode(value);
  // The caller's mode is written only on success; after a failure it keeps its old value.
  if (status >= 0) mode = static_cast<std::int32_t>(value);
  return status;
}

StatusCode C_ClientIKESystem::SetMode(std::int32_t mode) { return m_rpSystem->SetMode(static_cast<std::uint32_t>(mode)); }
StatusCode C_ClientIKESystem::GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent) { return m_rpSystem->GetNextEvent(rpEvent); }
StatusCode C_ClientIKESystem::RescanPolicy() { return m_rpSystem->RescanPolicy(); }
StatusCode C_ClientIKESystem::PostEvent(C_IKEEvent* event) { return m_rpSystem->PostEvent(TRefPointer<C_IKEEvent>(event)); }

TRefPointer<C_IKESystemBase> MakeClientIKESystem(const TRefPointer<C_RPCSystem>* rpSystem) {
  // The constructor calls through the proxy without testing it, so a missing or empty pointer has
  // to stop here.
  if (rpSystem == nullptr || !*rpSystem) return TRefPointer<C_IKESystemBase>();
  return TRefPointer<C_IKESystemBase>(new (std::nothrow) C_ClientIKESystem(*rpSystem));
}
