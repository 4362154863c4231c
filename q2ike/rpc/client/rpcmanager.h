// The client's proxy of the IKE service's manager (interface 2): the root of the chain of
// network interfaces, peers and sessions.
#pragma once

#include "mlib/refcount.h"
#include "q2ike/rpc/client/rpcclient.h"
#include "q2ike/util/statusrecords.h"

class C_RPCNetworkInterface;

class C_RPCManager : public RefCountedObject {
 public:
  explicit C_RPCManager(const TRefPointer<C_RPCClient>& rpClient);
  ~C_RPCManager() override;
  C_RPCManager(const C_RPCManager&) = delete;
  C_RPCManager& operator=(const C_RPCManager&) = delete;

  // 0x200: the interface after the previous one (the first for none); -5 after the last. The
  // result is empty on failure; it may be the previous interface.
  virtual StatusCode GetNextNetworkInterface(TRefPointer<C_RPCNetworkInterface>& rpResult,
                                             const C_RPCNetworkInterface* previous);
  // 0x201.
  virtual StatusCode GetInfo(ManagerInfo& info);

  C_RPCClient& Client() const { return *m_rpClient; }

 private:
  TRefPointer<C_RPCClient> m_rpClient;
};
