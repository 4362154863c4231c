// The client's proxy of the IKE service's system object: the operations of the service's system
// interface, in its order, each one call of interface 1 (0x100 to 0x106), and the manager and
// policy-store proxies, made once with the system proxy and kept.
#pragma once

#include <cstdint>

#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcpolicystore.h"
#include "q2ike/util/ikeevent.h"
#include "q2ike/util/statusrecords.h"

class C_RPCSystem : public RefCountedObject {
 public:
  // The system proxy with its manager and policy-store proxies over the connection; nothing is
  // sent. -2 when memory runs out (the pointer is then empty).
  static StatusCode Create(TRefPointer<C_RPCSystem>& rpSystem, const TRefPointer<C_RPCClient>& rpClient);
  ~C_RPCSystem() override;
  C_RPCSystem(const C_RPCSystem&) = delete;
  C_RPCSystem& operator=(const C_RPCSystem&) = delete;

  // Each gives the call's status (or the record reader's); a failing call leaves the out values
  // as they were, a failing reader the part read.
  // 0x101: both version blocks; the service's block gets this client's protocol version 7.1.
  virtual StatusCode GetSystemInfo(SystemInfo& info);
  // 0x100.
  virtual StatusCode GetStatistics(IKEStatistics& statistics);
  // 0x104 and 0x103: the service's event-queue switch (0 queues events for GetNextEvent, any
  // other value discards new ones).
  virtual StatusCode GetMode(std::uint32_t& mode);
  virtual StatusCode SetMode(std::uint32_t mode);
  // 0x105: the next queued event; -5 while none is waiting. The pointer is as the event reader
  // leaves it.
  virtual StatusCode GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent);
  // 0x102: the service reads the policy store again.
  virtual StatusCode RescanPolicy();
  // The held proxies, each with one more reference.
  virtual void GetManager(TRefPointer<C_RPCManager>& rpManager);
  virtual void GetPolicyStore(TRefPointer<C_RPCPolicyStore>& rpPolicyStore);
  // 0x106: hands the event to the service's negotiation engine (an answered XAUTH request among
  // them); -12 for an empty pointer.
  virtual StatusCode PostEvent(const TRefPointer<C_IKEEvent>& rpEvent);

 private:
  C_RPCSystem(const TRefPointer<C_RPCClient>& rpClient, C_RPCManager* manager, C_RPCPolicyStore* policyStore);

  // Released in the reverse order: the client, the policy store, the manager.
  TRefPointer<C_RPCManager> m_rpManager;
  TRefPointer<C_RPCPolicyStore> m_rpPolicyStore;
  TRefPointer<C_RPCClient> m_rpClient;
};
