/*
 * Builds the running service from its parts, answers the clients' system-level calls and takes the
 * parts down again. Construction goes from the event queue through the two pools to the sub-system
 * and the RPC authenticator; the RPC server itself is made later, by Run. A failed step leaves a
 * negative status and a partly built object, which CreateIKESystem releases, so the destructors
 * accept null members. m_serverLock guards the RPC server pointer, which Run, Stop, the statistics
 * and the destructor share.
 */
#include "q2ike/system/ikesystem.h"

#include <cstring>
#include <new>

#include "mlib/clock.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/log.h"
#include "mlib/registry.h"
#include "mlib/syncobject.h"
#include "q2ike/database/policystorefactory.h"
#include "q2ike/rpc/server/rpcdispatcher.h"
#include "q2ike/system/administratorlogon.h"
#include "q2ike/util/ike/statusrecordfill.h"

namespace {

constexpr const char* kSourceFile = "q2ike/system/ikesystem";

// The fallback is used when the registry read fails; a stored 0 counts as a value and is returned
// as 0.
std::int32_t ReadPoolSetting(const char* name, std::int32_t fallback) {
  DWORD value = 0;
  if (ReadRegistryDWORD(TStringRef(name), value) < 0) return fallback;
  return static_cast<std::int32_t>(value);
}

}  // namespace

// A null event passes the type test and ends as a successful no-op in the queue; an object that is
// not a C_IKEEvent is refused here.
StatusCode C_IKEEngineEventQueue::Push(RefCountedObject* event) {
  auto* ikeEvent = dynamic_cast<C_IKEEvent*>(event);
  if (event != nullptr && ikeEvent == nullptr) return MERR_INVALID_ARGUMENT;
  StatusCode status = MSUCCESS;
  m_rpQueue->Push(status, ikeEvent);
  return status;
}

// The order is fixed by what each part needs: the manager takes both the engine and the store. An
// error returns at once and leaves the later members null.
C_SubSystem::C_SubSystem(StatusCode& status, C_Q2IPSecSystem* ipsecSystem, ThreadPool* pool, EventQueue* queue) {
  if (status < 0) return;
  m_rpEngineQueue = new (std::nothrow) C_IKEEngineEventQueue(queue);
  if (!m_rpEngineQueue) {
    LogAllocationFailure("rpEngineQueue", kSourceFile, __LINE__);
    status = MERR_NO_MEMORY;
    return;
  }
  if ((status = C_Engine::Create(m_rpEngine, pool, m_rpEngineQueue, &m_sessionFactory)) < 0) return;
  // This local reference ends with the constructor; the member assigned below keeps the store
  // alive.
  TRefPointer<RefCountedObject> rpStore;
  C_PolicyStoreFactory factory;
  if ((status = q2ikesystem::CreatePolicyStore(factory, queue, rpStore)) < 0) return;
  // The factory hands out the store object itself.
  m_rpPolicyStore = static_cast<C_PolicyStore*>(rpStore.Get());
  status = C_ManagerQ2::Create(m_rpManager, ipsecSystem, m_rpEngine, m_rpPolicyStore, queue);
}

C_SubSystem::~C_SubSystem() {
  // The engine stops while the manager and the store still exist. It is null when construction
  // failed before it was made.
  if (m_rpEngine) m_rpEngine->Shutdown();
  m_rpManager.Reset();
  m_rpPolicyStore.Reset();
  m_rpEngine.Reset();
}

C_IKESystem::C_IKESystem(StatusCode& status, C_Q2IPSecSystem* ipsecSystem)
    : m_serverLock(status), m_rpIPSecSystem(ipsecSystem), m_startTime(GetMillisecondCounter()) {
  if (status < 0) return;
  // If the allocation itself fails, the constructor never runs and status stays 0, which is why
  // the pointer is tested separately from the status.
  m_rpEventQueue = new (std::nothrow) EventQueue(status, EventQueue::kDefaultCapacity);
  if (status < 0) return;
  if (!m_rpEventQueue || !m_rpIPSecSystem) {
    LogError(GetGlobalLog(), 0, "Failed to new EventQueue");
    status = MERR_NO_MEMORY;
    return;
  }
  const std::int32_t minimum = ReadPoolSetting(kProcessingThreadPoolMinSetting, kProcessingThreadPoolMin);
  const std::int32_t maximum = ReadPoolSetting(kProcessingThreadPoolMaxSetting, kProcessingThreadPoolMax);
  // The maximum is passed before the minimum, so the defaults arrive as 1024, 5, 3.
  if ((status = FixedSizeThreadPool::Create(m_rpProcessingPool, maximum, minimum, kThreadPoolIdleWaitMs)) < 0) return;
  if ((status = FixedSizeThreadPool::Create(m_rpSessionPool, kSessionThreadPoolMax, kSessionThreadPoolMin,
                                            kThreadPoolIdleWaitMs)) < 0)
    return;
  // A sub-system that fails partway still gives a non-null pointer. Its negative status survives
  // the steps below, since none of them sets it back to 0, and CreateIKESystem then discards the
  // whole object.
  m_apSubSystem = new (std::nothrow) C_SubSystem(status, m_rpIPSecSystem, m_rpProcessingPool, m_rpEventQueue);
  if (!m_apSubSystem) {
    LogError(GetGlobalLog(), 0, "Failed to new C_SubSystem");
    status = MERR_NO_MEMORY;
    return;
  }
  auto* rpcSubSystem = new (std::nothrow) C_RPCSubSystem();
  // Only the authenticator is made here. An empty m_apServer is how Run, Stop and
  // GetRPCListeningPort tell that no server exists yet.
  if (rpcSubSystem != nullptr) rpcSubSystem->m_rpAuth = C_RPCServerAuth::Create();
  if (rpcSubSystem == nullptr || !rpcSubSystem->m_rpAuth) {
    delete rpcSubSystem;
    LogError(GetGlobalLog(), 0, "Failed to new C_RPCSubSystem");
    status = MERR_NO_MEMORY;
    return;
  }
  m_apRPCSubSystem = rpcSubSystem;
  m_rpPolicyStore = m_apSubSystem->GetPolicyStore();
  // The inherited m_rpManager holds the negotiation engine, not the C_ManagerQ2; that one is
  // reached through the sub-system.
  m_rpManager = m_apSubSystem->GetEngine();
}

C_IKESystem::~C_IKESystem() {
  Stop();
  {
    SyncLock lock(m_serverLock);
    TAutoPointer<C_RPCSubSystem> apRPCSubSystem(m_apRPCSubSystem.Detach());
    if (apRPCSubSystem) {
      // The server goes before this reference to the authenticator it was created with.
      apRPCSubSystem->m_apServer = nullptr;
      apRPCSubSystem->m_rpAuth.Reset();
    }
  }
  // The sessions' pool is shut down before the engine and the store that the sessions' calls reach
  // are released.
  if (m_rpSessionPool) m_rpSessionPool->Shutdown();
  m_rpSessionPool.Reset();
  // This reference to the engine is dropped first because the engine was given a plain pointer to
  // the session factory inside the sub-system, which is deleted next.
  m_rpManager.Reset();
  {
    TAutoPointer<C_SubSystem> apSubSystem(m_apSubSystem.Detach());
  }
  // The engine works on this pool, so the pool is shut down after the sub-system has shut the
  // engine down.
  if (m_rpProcessingPool) m_rpProcessingPool->Shutdown();
  m_rpProcessingPool.Reset();
  m_rpPolicyStore.Reset();
  m_rpIPSecSystem.Reset();
  m_rpEventQueue.Reset();
}

StatusCode C_IKESystem::GetSystemInfo(SystemInfo& info) {
  StatusCode status = FillServiceVersion(info.Service);
  if (status < 0) return status;
  q2control::IPSecEngineVersion engine{};
  q2control::Q2ControlRPCVersion client{};
  q2control::Q2ControlRPCVersion server{};
  if ((status = m_rpIPSecSystem->GetVersion(engine, client, server)) < 0) return status;
  // The length is bounded by the array, so a date that fills it without a terminating zero is not
  // read past its end.
  const std::uint32_t dateLength = static_cast<std::uint32_t>(strnlen(engine.date, sizeof engine.date));
  // Each RPC version is packed with the major number in the low byte and the minor in the next:
  // 1.2 becomes 1 | (2 << 8) = 0x0201.
  return FillPacketEngineVersion(info.PacketEngine, engine.major, engine.minor, engine.build,
                                 TStringRef(engine.date, dateLength),
                                 static_cast<std::uint16_t>(client.major | (client.minor << 8)),
                                 static_cast<std::uint16_t>(server.major | (server.minor << 8)));
}

StatusCode C_IKESystem::GetStatistics(IKEStatistics& statistics) {
  IKECounterBlock manager;
  if (m_apSubSystem && m_apSubSystem->GetManager() != nullptr) manager = *m_apSubSystem->GetManager()->GetStatistics();
  RPCServerCounters server;
  {
    // The lock keeps the destructor from deleting the server during the reads. The counters are
    // loaded one by one, so together they are not a single snapshot.
    SyncLock lock(m_serverLock);
    if (m_apRPCSubSystem && m_apRPCSubSystem->m_apServer) {
      const ServerCounters& counters = m_apRPCSubSystem->m_apServer->GetCounters();
      server.ConnectionsAccepted = counters.connectionsAccepted.load();
      server.ConnectionsRefused = counters.connectionsRefused.load();
      server.SessionsStarted = counters.sessionsStarted.load();
      server.SessionsEnded = counters.sessionsEnded.load();
    }
  }
  const EventQueueStatistics events = m_rpEventQueue->GetStatistics();
  // The event counters go in as queued, handed out, discarded, which differs from their order in
  // EventQueueStatistics; they share one type, so a swap would still compile.
  FillIKEStatistics(statistics, manager, server, events.Queued, events.HandedOut, events.Discarded, m_startTime);
  return MSUCCESS;
}

StatusCode C_IKESystem::GetMode(std::int32_t& mode) {
  mode = m_rpEventQueue->GetDropEvents();
  return MSUCCESS;
}

// The mode affects later pushes; events already queued stay and can still be fetched.
StatusCode C_IKESystem::SetMode(std::int32_t mode) {
  m_rpEventQueue->SetDropEvents(mode);
  return MSUCCESS;
}

StatusCode C_IKESystem::GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent) {
  StatusCode status = MSUCCESS;
  m_rpEventQueue->Pop(status, rpEvent);
  return status;
}

StatusCode C_IKESystem::RescanPolicy() {
  C_ManagerQ2* manager = m_apSubSystem ? m_apSubSystem->GetManager() : nullptr;
  if (manager == nullptr) return MERR_WRONG_STATE;
  return manager->RescanPolicy();
}

StatusCode C_IKESystem::PostEvent(C_IKEEvent* event) {
  // Only the user's answer to an attribute-list request names an interface to go to.
  auto* answer = dynamic_cast<C_AttributeListEvent*>(event);
  // A null event also ends here, because the cast of a null pointer gives null.
  if (answer == nullptr) return MERR_INVALID_ARGUMENT;
  if (!m_rpManager) return MERR_WRONG_STATE;
  return m_rpManager->XAUTHAttributeListEventFromUser(answer);
}

StatusCode C_IKESystem::Run() {
  // The server is made under the lock but runs outside it. Stop, GetStatistics and
  // GetRPCListeningPort take the same lock, so holding it during the accept loop would block them,
  // and Stop could not end the loop.
  C_RPCTCPServer* server = nullptr;
  {
    SyncLock lock(m_serverLock);
    if (!m_apRPCSubSystem) return MERR_WRONG_STATE;
    if (m_apRPCSubSystem->m_apServer) return MERR_WRONG_STATE;  // Run is called once
    TRefPointer<C_RPCDispatcherFactory> rpDispatchers(new (std::nothrow) C_IKERPCDispatcherFactory(this));
    if (!rpDispatchers) {
      LogAllocationFailure("rpDispatchers", kSourceFile, __LINE__);
      return MERR_NO_MEMORY;
    }
    StatusCode status = C_RPCTCPServer::Create(m_apRPCSubSystem->m_apServer, m_rpSessionPool,
                                               m_apRPCSubSystem->m_rpAuth, rpDispatchers);
    if (status < 0) return status;
    // A stop asked for before the server existed could not reach it.
    if (m_pStopRequest != nullptr && m_pStopRequest->load() != 0) return MSUCCESS;
    // This plain pointer is used after the lock is released, so the system must stay referenced
    // until Run returns.
    server = m_apRPCSubSystem->m_apServer.Get();
  }
  // The server stays until the system goes; Stop only clears its running flag.
  return server->Run();
}

// Without a server this does nothing and leaves no trace; a stop that early reaches Run through
// the flag given to WatchStopRequest.
void C_IKESystem::Stop() {
  SyncLock lock(m_serverLock);
  if (m_apRPCSubSystem && m_apRPCSubSystem->m_apServer) m_apRPCSubSystem->m_apServer->Stop();
}

std::uint16_t C_IKESystem::GetRPCListeningPort() {
  SyncLock lock(m_serverLock);
  if (!m_apRPCSubSystem || !m_apRPCSubSystem->m_apServer) return 0;
  return m_apRPCSubSystem->m_apServer->GetListeningPort();
}

StatusCode CreateIKESystem(TRefPointer<C_IKESystem>& rpSystem, C_Q2IPSecSystem* ipsecSystem) {
  // The output is cleared first, so a failure does not leave the caller with an earlier system.
  rpSystem.Reset();
  StatusCode status = MSUCCESS;
  TRefPointer<C_IKESystem> rpSys(new (std::nothrow) C_IKESystem(status, ipsecSystem));
  if (!rpSys) {
    LogError(GetGlobalLog(), 63297604, "Allocation Failed for %s in file %s line %d", "rpSys", kSourceFile, 239);
    return MERR_NO_MEMORY;
  }
  // On this return rpSys drops its reference, and the destructor takes down whatever the
  // constructor had built.
  if (status < 0) return status;
  rpSystem = rpSys;
  return MSUCCESS;
}
