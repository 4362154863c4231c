// The root object of a running IKE service. It owns the event queue through which the engine and
// the policy store report to RPC clients, the processing pool on which the negotiation engine
// works, the session pool on which the IKE RPC server serves its clients, the sub-system with the
// negotiation engine, the policy store and the manager, and the RPC sub-system with the
// authenticator and the RPC TCP server.
#pragma once

#include <atomic>
#include <cstdint>

#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "mlib/threadpool.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/ipsec/q2ipsecglue/q2ipsecsystem.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/rpc/auth/rpcpapserverauth.h"
#include "q2ike/rpc/server/rpctcpserver.h"
#include "q2ike/system/eventqueue.h"
#include "q2ike/system/ikesystembase.h"

// Registry values below the module key, and their defaults.
inline constexpr const char* kProcessingThreadPoolMaxSetting = "ProcessingThreadPoolMax";
inline constexpr const char* kProcessingThreadPoolMinSetting = "ProcessingThreadPoolMin";
inline constexpr std::int32_t kProcessingThreadPoolMax = 1024;
inline constexpr std::int32_t kProcessingThreadPoolMin = 5;
inline constexpr std::int32_t kSessionThreadPoolMax = 3;
inline constexpr std::int32_t kSessionThreadPoolMin = 2;
inline constexpr std::int32_t kThreadPoolIdleWaitMs = 3;

// The negotiation engine's events go into the system's one queue.
class C_IKEEngineEventQueue : public C_EngineEventQueue {
 public:
  explicit C_IKEEngineEventQueue(EventQueue* queue) : m_rpQueue(queue) {}
  StatusCode Push(RefCountedObject* event) override;

 private:
  TRefPointer<EventQueue> m_rpQueue;
};

// The negotiation engine, the policy store and the manager, made in this order.
class C_SubSystem {
 public:
  C_SubSystem(StatusCode& status, C_Q2IPSecSystem* ipsecSystem, ThreadPool* pool, EventQueue* queue);
  // Shuts the engine down, then releases the manager, the store and the engine.
  ~C_SubSystem();
  C_SubSystem(const C_SubSystem&) = delete;
  C_SubSystem& operator=(const C_SubSystem&) = delete;

  C_Engine* GetEngine() const { return m_rpEngine.Get(); }
  C_PolicyStore* GetPolicyStore() const { return m_rpPolicyStore.Get(); }
  C_ManagerQ2* GetManager() const { return m_rpManager.Get(); }

 private:
  C_Phase1SessionFactory m_sessionFactory;
  TRefPointer<C_IKEEngineEventQueue> m_rpEngineQueue;
  TRefPointer<C_Engine> m_rpEngine;
  TRefPointer<C_PolicyStore> m_rpPolicyStore;
  TRefPointer<C_ManagerQ2> m_rpManager;
};

// The RPC authenticator, and the RPC TCP server once Run has made it.
struct C_RPCSubSystem {
  TRefPointer<C_RPCServerAuth> m_rpAuth;
  TAutoPointer<C_RPCTCPServer> m_apServer;
};

class C_IKESystem : public C_IKESystemService {
 public:
  C_IKESystem(StatusCode& status, C_Q2IPSecSystem* ipsecSystem);
  ~C_IKESystem() override;
  C_IKESystem(const C_IKESystem&) = delete;
  C_IKESystem& operator=(const C_IKESystem&) = delete;

  StatusCode GetSystemInfo(SystemInfo& info) override;
  StatusCode GetStatistics(IKEStatistics& statistics) override;
  StatusCode GetMode(std::int32_t& mode) override;
  StatusCode SetMode(std::int32_t mode) override;
  StatusCode GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent) override;
  StatusCode RescanPolicy() override;
  StatusCode PostEvent(C_IKEEvent* event) override;
  StatusCode Run() override;
  void Stop() override;

  // A stop request of the service entry that Run honours once the server exists: a request set
  // before Stop can reach the server keeps Run from entering the accept loop.
  void WatchStopRequest(const std::atomic<std::uint8_t>* stopRequest) { m_pStopRequest = stopRequest; }

  // For tests: the port the RPC server listens on (0 while it does not), the queue and the manager.
  std::uint16_t GetRPCListeningPort();
  EventQueue* GetEventQueue() const { return m_rpEventQueue.Get(); }
  C_ManagerQ2* GetManagerQ2() const { return m_apSubSystem ? m_apSubSystem->GetManager() : nullptr; }
  ThreadPool* GetProcessingPool() const { return m_rpProcessingPool.Get(); }
  ThreadPool* GetSessionPool() const { return m_rpSessionPool.Get(); }

 private:
  Mutex m_serverLock;
  TRefPointer<EventQueue> m_rpEventQueue;
  TRefPointer<ThreadPool> m_rpProcessingPool;
  TRefPointer<ThreadPool> m_rpSessionPool;
  TRefPointer<C_Q2IPSecSystem> m_rpIPSecSystem;
  TAutoPointer<C_SubSystem> m_apSubSystem;
  TAutoPointer<C_RPCSubSystem> m_apRPCSubSystem;
  std::uint64_t m_startTime;
  const std::atomic<std::uint8_t>* m_pStopRequest = nullptr;
};

// Makes the IKE system over the IPsec system: 0 and the system, or the failing status and none.
StatusCode CreateIKESystem(TRefPointer<C_IKESystem>& rpSystem, C_Q2IPSecSystem* ipsecSystem);
