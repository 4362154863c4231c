/*
 * Builds the client's root proxy and runs the system-wide calls on the service. Create makes the
 * manager and policy-store proxies over the same client and hands them to the system proxy, which
 * gives them out on request. The other operations each build a call, write any arguments, execute
 * it and then read the reply. Unlike calls on peers and sessions, these go straight to the client
 * without a remote reference.
 */
#include "q2ike/rpc/client/rpcsystem.h"

#include <new>

#include "mlib/log.h"

using q2ikerpc::client::C_RPCCall;

namespace {

constexpr std::uint32_t kCallGetStatistics = 0x100;
constexpr std::uint32_t kCallGetSystemInfo = 0x101;
constexpr std::uint32_t kCallRescanPolicy = 0x102;
constexpr std::uint32_t kCallSetMode = 0x103;
constexpr std::uint32_t kCallGetMode = 0x104;
constexpr std::uint32_t kCallGetNextEvent = 0x105;
constexpr std::uint32_t kCallPostEvent = 0x106;

// This client's protocol version, which the service leaves empty in its block.
constexpr std::uint16_t kClientProtocolMajor = 7;
constexpr std::uint16_t kClientProtocolMinor = 1;

}  // namespace

StatusCode C_RPCSystem::Create(TRefPointer<C_RPCSystem>& rpSystem, const TRefPointer<C_RPCClient>& rpClient) {
  // Emptied before anything can fail, so no error return leaves the caller with an earlier system
  // proxy.
  rpSystem.Reset();
  if (!rpClient) return MERR_INVALID_ARGUMENT;
  TRefPointer<C_RPCManager> rpManager(new (std::nothrow) C_RPCManager(rpClient));
  TRefPointer<C_RPCPolicyStore> rpPolicyStore(new (std::nothrow) C_RPCPolicyStore(rpClient));
  // Both allocations are tried before either is checked; when one fails, its counterpart is
  // released by its local pointer. If both fail, the log names only the manager.
  if (!rpManager || !rpPolicyStore) {
    LogAllocationFailure(!rpManager ? "rpManager" : "rpPolicyStore", "q2ike/rpc/client/rpcsystem", 85);
    return MERR_NO_MEMORY;
  }
  // The constructor's members take their own references on the manager and policy store, so both
  // outlive the local pointers. If this allocation fails, those locals are the last holders and
  // free them.
  C_RPCSystem* system = new (std::nothrow) C_RPCSystem(rpClient, rpManager, rpPolicyStore);
  if (system == nullptr) {
    LogAllocationFailure("rpSystem", "q2ike/rpc/client/rpcsystem", 85);
    return MERR_NO_MEMORY;
  }
  rpSystem = system;
  return MSUCCESS;
}

C_RPCSystem::C_RPCSystem(const TRefPointer<C_RPCClient>& rpClient, C_RPCManager* manager,
                         C_RPCPolicyStore* policyStore)
    : m_rpManager(manager), m_rpPolicyStore(policyStore), m_rpClient(rpClient) {}

C_RPCSystem::~C_RPCSystem() = default;

StatusCode C_RPCSystem::GetSystemInfo(SystemInfo& info) {
  C_RPCCall call(*m_rpClient, kCallGetSystemInfo);
  StatusCode status = call.Execute();
  if (status < 0) return status;
  if ((status = ReadSystemInfo(info, call.ReplyStream())) < 0) return status;
  // Set after ReadSystemInfo, since the reader fills the same record and would overwrite values
  // put there earlier. A failed call or read returns before this point, without the client's
  // version.
  info.Service.u1 = kClientProtocolMajor;
  info.Service.u2 = kClientProtocolMinor;
  return MSUCCESS;
}

StatusCode C_RPCSystem::GetStatistics(IKEStatistics& statistics) {
  C_RPCCall call(*m_rpClient, kCallGetStatistics);
  StatusCode status = call.Execute();
  if (status >= 0) status = ReadIKEStatistics(statistics, call.ReplyStream());
  // A positive status counts as success and comes back as MSUCCESS. SetMode, RescanPolicy and
  // PostEvent return Execute's status unchanged, so callers should test those for below zero.
  return status < 0 ? status : StatusCode(MSUCCESS);
}

StatusCode C_RPCSystem::GetMode(std::uint32_t& mode) {
  C_RPCCall call(*m_rpClient, kCallGetMode);
  StatusCode status = call.Execute();
  // The local shields the caller's mode from a failed read.
  std::uint32_t value = 0;
  if (status >= 0) status = call.ReplyStream().ReadU32BE(value);
  if (status < 0) return status;
  mode = value;
  return MSUCCESS;
}

StatusCode C_RPCSystem::SetMode(std::uint32_t mode) {
  C_RPCCall call(*m_rpClient, kCallSetMode);
  StatusCode status = call.RequestStream().WriteU32BE(mode);
  if (status >= 0) status = call.Execute();
  return status;
}

StatusCode C_RPCSystem::GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent) {
  C_RPCCall call(*m_rpClient, kCallGetNextEvent);
  StatusCode status = call.Execute();
  // With no event waiting the call itself fails, so Unmarshal is not reached and rpEvent stays as
  // it was.
  if (status < 0) return status;
  C_IKEEvent::Unmarshal(status, rpEvent, call.ReplyStream());
  return status < 0 ? status : StatusCode(MSUCCESS);
}

StatusCode C_RPCSystem::RescanPolicy() {
  C_RPCCall call(*m_rpClient, kCallRescanPolicy);
  return call.Execute();
}

void C_RPCSystem::GetManager(TRefPointer<C_RPCManager>& rpManager) { rpManager = m_rpManager; }

void C_RPCSystem::GetPolicyStore(TRefPointer<C_RPCPolicyStore>& rpPolicyStore) { rpPolicyStore = m_rpPolicyStore; }

StatusCode C_RPCSystem::PostEvent(const TRefPointer<C_IKEEvent>& rpEvent) {
  // Checked first because the event is dereferenced below to marshal itself.
  if (!rpEvent) return MERR_INVALID_ARGUMENT;
  C_RPCCall call(*m_rpClient, kCallPostEvent);
  StatusCode status = MSUCCESS;
  rpEvent->Marshal(status, call.RequestStream());
  // Marshal reports through status; an event that could not be written completely is not sent.
  if (status >= 0) status = call.Execute();
  return status;
}
