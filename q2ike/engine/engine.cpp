#include "q2ike/engine/engine.h"

#include <cstring>
#include <new>

#include "coredll/coredll.h"
#include "mlib/clock.h"
#include "mlib/log.h"
#include "mlib/syncobject.h"
#include "q2ike/util/ike/saparameters.h"
#include "q2ike/util/ikeevent.h"

namespace {

constexpr const char* kSourceFile = "engine.cpp";
constexpr std::uint32_t kReceiveBufferSize = 65536;
constexpr std::uint32_t kMaxListenErrors = 50;
constexpr std::uint64_t kTimedWorkInterval = 1000;
constexpr std::uint32_t kNoSocketSleep = 500;
constexpr std::int32_t kSocketWait = 500;

std::atomic<EngineClock> g_clock{&GetMillisecondCounter};

bool IsIgnoredSocketCondition(std::int32_t status) {
  return status == MERR_PORT_UNREACHABLE || status == MERR_HOST_UNREACHABLE || status == MERR_NET_UNREACHABLE ||
         status == MERR_CONNECTION_RESET || status == MERR_SOCKET_TIMEOUT || status == MERR_HOST_DOWN;
}

class ListenThread : public Runnable, public C_ListenSteps {
 public:
  explicit ListenThread(C_Engine* engine) : m_engine(engine) {}
  StatusCode Run() override { return RunListenLoop(*this); }
  void Stop() override { m_running.store(false); }

  bool KeepRunning() override { return m_running.load(); }
  StatusCode WaitForData(const ByteArray& buffer) override { return m_engine->Interfaces().WaitForData(buffer); }
  StatusCode DoTimedWork(std::uint64_t now) override { return m_engine->DoTimedWork(now); }
  std::uint64_t Now() override { return GetMillisecondCounter(); }
  void Sleep(std::uint32_t milliseconds) override { ::Sleep(milliseconds); }

 private:
  std::atomic<bool> m_running{true};
  C_Engine* m_engine;
};

class EngineWorkItem : public Runnable {
 public:
  EngineWorkItem(C_Peer* peer) : m_rpPeer(peer) {}
  StatusCode Copy(const ByteArray& datagram) {
    return m_datagram.Assign(datagram, true);
  }
  StatusCode Run() override {
    StatusCode status = m_rpPeer->ReceivePacket(m_datagram);
    if (status >= 0) return MSUCCESS;
    // The handler that failed sent nothing; the session waits for a resend or its limits.
    LogWarning(GetGlobalLog(), 0, "Datagram from Peer=%08x not processed: %d", m_rpPeer->GetUID(),
               static_cast<int>(status));
    return status;
  }

 private:
  TRefPointer<C_Peer> m_rpPeer;
  DynamicByteArray m_datagram;
};

}  // namespace

std::uint64_t EngineNow() { return g_clock.load()(); }
EngineClock SetEngineClock(EngineClock clock) { return g_clock.exchange(clock); }

// ---- visitors ----

StatusCode TimedWorkVisitor::VisitPhase2Session(C_Phase2Session* session) { return session->DoTimedWork(Time()); }
StatusCode TimedWorkVisitor::VisitPhase1Session(C_Phase1SessionBase* session) {
  return session->DoTimedWork(Time(), *this);
}
StatusCode TimedWorkVisitor::VisitPeer(C_Peer* peer) { return peer->Sessions().Visit(*this); }
StatusCode TimedWorkVisitor::VisitNetworkInterface(C_NetworkInterface* networkInterface) {
  return networkInterface->VisitPeers(*this);
}

// ---- the listen loop ----

StatusCode RunListenLoop(C_ListenSteps& steps) {
  StatusCode status = MSUCCESS;
  DynamicByteArray buffer(status, kReceiveBufferSize);
  if (status < 0) return status;
  std::uint64_t last = steps.Now();
  std::uint32_t errors = 0;
  while (steps.KeepRunning() && errors < kMaxListenErrors) {
    StatusCode result = steps.WaitForData(buffer);
    if (result == MERR_TIMEOUT) {
      steps.Sleep(kNoSocketSleep);
      continue;
    }
    if (result < 0) {
      ++errors;
      continue;
    }
    std::uint64_t now = steps.Now();
    if (now - last > kTimedWorkInterval) {
      last = now;
      if (steps.DoTimedWork(now) >= 0) {
        errors = 0;
      } else {
        LogCritical(GetGlobalLog(), 0, "DoTimedWork() threw an uncaught exceptions.  Ignoring exceptions");
        ++errors;
      }
    }
  }
  return MSUCCESS;
}

// ---- the interface list ----

C_NetworkInterfaceList::C_NetworkInterfaceList(StatusCode& status, C_Engine* engine)
    : m_engine(engine), m_listLock(status), m_walkLock(status) {}

C_NetworkInterfaceList::~C_NetworkInterfaceList() = default;

StatusCode C_NetworkInterfaceList::Add(C_NetworkInterface* networkInterface) {
  SyncLock lock(m_listLock);
  m_engine->m_statistics.Add(2);
  m_interfaces.emplace_back(networkInterface);
  return MSUCCESS;
}

StatusCode C_NetworkInterfaceList::GetNextNetworkInterface(TRefPointer<C_NetworkInterface>& rpInterface,
                                                           C_NetworkInterface* current) {
  SyncLock lock(m_listLock);
  rpInterface.Reset();
  std::size_t next = 0;
  if (current != nullptr) {
    next = m_interfaces.size() + 1;
    for (std::size_t i = 0; i < m_interfaces.size(); ++i) {
      if (m_interfaces[i].Get() == current) next = i + 1;
    }
  }
  if (next >= m_interfaces.size()) return MERR_NOT_FOUND;
  rpInterface = m_interfaces[next];
  return MSUCCESS;
}

TRefPointer<C_NetworkInterface> C_NetworkInterfaceList::FindByAddress(const IPAddress& address) {
  SyncLock lock(m_listLock);
  m_engine->m_statistics.Add(1);
  for (auto& rpInterface : m_interfaces) {
    IPAddress own;
    if (rpInterface->GetAddress(own) < 0 || rpInterface->IsDisabled()) continue;
    if (own == address) return rpInterface;
  }
  return {};
}

bool C_NetworkInterfaceList::IsEmpty() {
  SyncLock lock(m_listLock);
  return m_interfaces.empty();
}

StatusCode C_NetworkInterfaceList::Visit(C_EngineVisitor& visitor) {
  SyncLock walk(m_walkLock);
  std::vector<TRefPointer<C_NetworkInterface>> snapshot;
  {
    SyncLock lock(m_listLock);
    for (std::size_t i = 0; i < m_interfaces.size();) {
      C_NetworkInterface* item = m_interfaces[i].Get();
      if (item->IsStopping() && item->GetPeerCount() == 0 && item->RefCount() == 1) {
        m_engine->m_statistics.Add(3);
        m_interfaces.erase(m_interfaces.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      snapshot.push_back(m_interfaces[i]);
      ++i;
    }
  }
  for (auto& rpInterface : snapshot) {
    if (rpInterface->IsStopping()) rpInterface->ExpireAllSAs();
    StatusCode status = visitor.VisitNetworkInterface(rpInterface.Get());
    if (status < 0) return status;
  }
  return MSUCCESS;
}

StatusCode C_NetworkInterfaceList::WaitForData(const ByteArray& buffer) {
  SyncLock walk(m_walkLock);
  Socket* sockets[SocketImpl::kMaxWaitSockets];
  std::uint32_t count = 0;
  std::vector<TRefPointer<C_NetworkInterface>> owners;
  // The interfaces whose sockets this pass uses, each given back on every way out.
  struct Uses {
    std::vector<TRefPointer<C_NetworkInterface>> held;
    ~Uses() {
      for (auto& rpInterface : held) rpInterface->ReleaseSockets();
    }
  } uses;
  {
    SyncLock lock(m_listLock);
    for (auto& rpInterface : m_interfaces) {
      if (rpInterface->IsDisabled() || count >= SocketImpl::kMaxWaitSockets) continue;
      if (!rpInterface->AcquireSockets()) continue;
      uses.held.push_back(rpInterface);
      for (int s = 0; s < 3; ++s) {
        if (count < SocketImpl::kMaxWaitSockets) {
          sockets[count++] = rpInterface->GetSocket(s);
          owners.push_back(rpInterface);
        }
      }
    }
  }
  if (count == 0) return MERR_TIMEOUT;
  std::uint32_t ready = 0;
  StatusCode status = SocketImpl::waitForData(ready, sockets, count, kSocketWait);
  if (status == MERR_TIMEOUT) return MSUCCESS;
  if (status < 0) return status;
  static constexpr std::uint16_t kRoles[3] = {SOCKET_ROLE_IKE, SOCKET_ROLE_NATT, SOCKET_ROLE_CES};
  for (std::uint32_t j = 0; j < count; ++j) {
    if ((ready & (1u << j)) == 0) continue;
    C_NetworkInterface* owner = owners[j].Get();
    const std::uint16_t role = kRoles[j % 3];
    TRefPointer<C_Peer> rpPeer;
    std::uint32_t length = 0;
    StatusCode result = owner->ReceiveFrom(buffer, length, rpPeer, role);
    if (result >= 0) {
      owner->ClearSocketFailures();
      m_engine->m_statistics.Add(5);
      if (!rpPeer) continue;
      ConstByteArray datagram(buffer, length);
      if (role != SOCKET_ROLE_IKE) {
        if (length <= 4) continue;  // a NAT keep-alive
        const std::uint8_t* p = buffer.Data();
        if (p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0) datagram = ConstByteArray(p + 4, length - 4);
      }
      m_engine->SubmitDatagram(rpPeer.Get(), datagram);
    } else if (IsIgnoredSocketCondition(result)) {
      // ICMP reports are the network's, not a fault of the socket.
    } else {
      StatusCode failure = owner->ApplySocketFailure(false);
      if (failure < 0) return failure;
    }
  }
  return MSUCCESS;
}

StatusCode C_NetworkInterfaceList::RemoveAllNetworkInterfaces() {
  SyncLock lock(m_listLock);
  for (auto& rpInterface : m_interfaces) {
    StatusCode status = rpInterface->Remove();
    if (status < 0) return status;
  }
  return MSUCCESS;
}

StatusCode C_NetworkInterfaceList::WaitForCleanupOfNetworkInterfaces() {
  SyncLock walk(m_walkLock);
  SyncLock lock(m_listLock);
  for (std::size_t i = 0; i < m_interfaces.size();) {
    C_NetworkInterface* item = m_interfaces[i].Get();
    TimedWorkVisitor visitor(0);
    StatusCode status = item->VisitPeers(visitor);
    if (status < 0) LogCritical(GetGlobalLog(), 0, "DoTimedWork() Failed error=%d", static_cast<int>(status));
    if (item->IsStopping()) {
      if (item->GetPeerCount() == 0 && item->RefCount() == 1) {
        m_engine->m_statistics.Add(3);
        m_interfaces.erase(m_interfaces.begin() + static_cast<std::ptrdiff_t>(i));
        i = 0;
        continue;
      }
      LogError(GetGlobalLog(), 0, "Could not cleanup network interface");
    }
    ++i;
  }
  return MSUCCESS;
}

// ---- the engine ----

C_Engine::C_Engine(StatusCode& status, ThreadPool* pool, C_EngineEventQueue* eventQueue, C_SessionFactory* factory)
    : m_rpEventQueue(eventQueue), m_interfaces(status, this), m_mutex(status), m_rpPool(pool), m_factory(factory) {}

C_Engine::~C_Engine() = default;

StatusCode C_Engine::Create(TRefPointer<C_Engine>& rpEngine, ThreadPool* pool, C_EngineEventQueue* eventQueue,
                            C_SessionFactory* factory) {
  rpEngine.Reset();
  StatusCode status = MSUCCESS;
  auto* engine = new (std::nothrow) C_Engine(status, pool, eventQueue, factory);
  if (engine == nullptr) {
    LogAllocationFailure("rpEngineInternal", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  TRefPointer<C_Engine> rpNew = engine;
  if (status < 0) return status;
  auto* listen = new (std::nothrow) ListenThread(engine);
  if (listen == nullptr) {
    LogError(GetGlobalLog(), 0, "Failed to new ListenThread");
    return MERR_NO_MEMORY;
  }
  TAutoPointer<Runnable> apListen(listen);
  status = engine->StartOnPool(apListen);
  if (status < 0) return status;
  rpEngine = rpNew;
  return MSUCCESS;
}

StatusCode C_Engine::StartOnPool(TAutoPointer<Runnable>& apRunnable) {
  SyncLock lock(m_mutex);
  TRefPointer<Thread> rpThread;
  StatusCode status = m_rpPool->NewThread(rpThread, apRunnable);
  if (status < 0) return status;
  status = rpThread->Start();
  if (status < 0) return status;
  m_threads.push_back(rpThread);
  return MSUCCESS;
}

StatusCode C_Engine::GetNextNetworkInterface(TRefPointer<C_NetworkInterface>& rpInterface,
                                             C_NetworkInterface* current) {
  return m_interfaces.GetNextNetworkInterface(rpInterface, current);
}

StatusCode C_Engine::GetStatistics(std::uint8_t (&out)[32]) {
  m_statistics.c[6].store(static_cast<std::uint32_t>(m_rpPool->GetPendingCount()));
  m_statistics.c[7].store(static_cast<std::uint32_t>(m_rpPool->GetActiveCount()));
  m_statistics.CopyTo(out);
  return MSUCCESS;
}

StatusCode C_Engine::CreateNetworkInterface(TRefPointer<C_NetworkInterface>& rpInterface,
                                            TAutoPointer<C_ManagerInterface>& apManager, const IPAddress& address,
                                            std::uint16_t ikePort, std::uint16_t nattPort, std::uint16_t cesPort) {
  rpInterface.Reset();
  StatusCode status = MSUCCESS;
  auto* item = new (std::nothrow) C_NetworkInterface(status, this, apManager, address, ikePort, nattPort, cesPort);
  if (item == nullptr) {
    LogAllocationFailure("rpNetworkInterface", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  TRefPointer<C_NetworkInterface> rpNew = item;
  if (status < 0) return status;
  const std::uint8_t* a = address.Data();
  LogInfo(GetGlobalLog(), 0, "New Network Interface Created UID=%08x addr %d.%d.%d.%d:%d +%d + %d", item->GetUID(), a[0],
          a[1], a[2], a[3], ikePort, nattPort, cesPort);
  status = m_interfaces.Add(item);
  if (status < 0) return status;
  rpInterface = rpNew;
  return MSUCCESS;
}

StatusCode C_Engine::Shutdown() {
  StatusCode status = m_interfaces.RemoveAllNetworkInterfaces();
  if (status < 0)
    LogCritical(GetGlobalLog(), 0, "m_networkInterfaceList.RemoveAllNetworkInterfaces() Failed error=%d",
                static_cast<int>(status));
  for (;;) {
    {
      SyncLock lock(m_mutex);
      if (m_threads.empty()) break;
      for (auto& rpThread : m_threads) {
        if (rpThread->GetRunnable() != nullptr) rpThread->GetRunnable()->Stop();
      }
      for (std::size_t i = 0; i < m_threads.size();) {
        if (m_threads[i]->GetState() == 2)
          m_threads.erase(m_threads.begin() + static_cast<std::ptrdiff_t>(i));
        else
          ++i;
      }
    }
    ::Sleep(55);
  }
  status = m_interfaces.WaitForCleanupOfNetworkInterfaces();
  if (status < 0)
    LogCritical(GetGlobalLog(), 0, "m_networkInterfaceList.WaitForCleanupOfNetworkInterfaces() Failed error=%d",
                static_cast<int>(status));
  return m_interfaces.IsEmpty() ? 1 : 0;
}

StatusCode C_Engine::WaitForCleanupOfNetworkInterfaces() { return m_interfaces.WaitForCleanupOfNetworkInterfaces(); }

StatusCode C_Engine::Submit(TAutoPointer<Runnable>& apRunnable) { return StartOnPool(apRunnable); }

StatusCode C_Engine::Visit(C_EngineVisitor& visitor) { return m_interfaces.Visit(visitor); }

StatusCode C_Engine::XAUTHAttributeListEventFromUser(C_AttributeListEvent* event) {
  TRefPointer<C_NetworkInterface> rpInterface = m_interfaces.FindByAddress(event->LocalAddress());
  if (!rpInterface) {
    LogWarning(GetGlobalLog(), 0, "C_Engine::XAUTHAttributeListEventFromUser- Network interface not found");
    return MSUCCESS;
  }
  return rpInterface->XAUTHAttributeListEventFromUser(event);
}

StatusCode C_Engine::SubmitDatagram(C_Peer* peer, const ByteArray& datagram) {
  auto* item = new (std::nothrow) EngineWorkItem(peer);
  if (item == nullptr) {
    LogAllocationFailure("apThread", kSourceFile, __LINE__);
    return MERR_NO_MEMORY;
  }
  TAutoPointer<Runnable> apItem(item);
  StatusCode status = item->Copy(datagram);
  if (status < 0) return status;
  status = StartOnPool(apItem);
  if (status == MERR_TOO_LARGE) {
    // The pool's queue is full: the datagram is dropped (the peer retransmits).
    m_droppedDatagrams.fetch_add(1);
    LogWarning(GetGlobalLog(), 0, "Processing queue full: datagram dropped");
  }
  return status;
}

StatusCode C_Engine::DoTimedWork(std::uint64_t now) {
  {
    SyncLock lock(m_mutex);
    for (std::size_t i = 0; i < m_threads.size();) {
      if (m_threads[i]->GetState() == 2)
        m_threads.erase(m_threads.begin() + static_cast<std::ptrdiff_t>(i));
      else
        ++i;
    }
  }
  TimedWorkVisitor visitor(now);
  return m_interfaces.Visit(visitor);
}

std::uint32_t C_Engine::GetThreadListSize() {
  SyncLock lock(m_mutex);
  return static_cast<std::uint32_t>(m_threads.size());
}

StatusCode C_Engine::PostEvent(RefCountedObject* event) {
  if (m_rpEventQueue.Get() == nullptr) return MERR_WRONG_STATE;
  return m_rpEventQueue->Push(event);
}

// ---- the manager's answers without an action or credential ----

StatusCode C_ManagerPhase1Session::GetProposalList(std::int32_t& notifyType, C_ProposalList&) {
  notifyType = 14;
  return MERR_NOT_FOUND;
}

StatusCode C_ManagerPhase1Session::ChooseProposal(const C_ProposalList&, C_SAParametersList&,
                                                    std::int32_t& notifyType) {
  LogInfo(GetGlobalLog(), 0, "Manager Could not find IKE Rule so no proposal chosen");
  notifyType = 14;
  return MERR_NOT_FOUND;
}

std::uint32_t C_ManagerPhase1Session::GetRetransmitCount(std::uint32_t exchangeType) {
  if (exchangeType == 5) return 0;
  if (exchangeType == 6) return 7;
  return 0;
}

StatusCode C_ManagerPhase1Session::GetPreSharedKey(DynamicByteArray&) {
  LogInfo(GetGlobalLog(), 0, "Failed To Find Shared Secret Credential when looking for it");
  return MERR_NOT_FOUND;
}

StatusCode C_ManagerPhase1Session::GetMyPublicKeyContainer(TRefPointer<C_PublicKeyContainer>&) {
  LogWarning(GetGlobalLog(), 0, "Failed To Find Public Key Credential when looking for it");
  return MERR_NOT_FOUND;
}

StatusCode C_ManagerPhase1Session::GetMyPublicKeyContainerForHash(const ByteArray&, int,
                                                                  TRefPointer<C_PublicKeyContainer>&) {
  LogError(GetGlobalLog(), 0, "Can not find certificate with given hash");
  return MERR_NOT_FOUND;
}

StatusCode C_ManagerPhase1Session::GetPeerPublicKey(const C_Identity&, TRefPointer<C_PublicKeyContainer>&) {
  return MERR_NOT_FOUND;
}

StatusCode C_ManagerPhase1Session::GetPeerPublicKeyFromCertificate(const C_Identity*, std::uint32_t, const ByteArray&,
                                                                   TRefPointer<C_PublicKeyContainer>&) {
  return MERR_NOT_FOUND;
}

StatusCode C_ManagerPhase1Session::GetClientVersionText(DynamicByteArray& text) {
  StatusCode status = text.SetSize(50, false);
  if (status < 0) return status;
  std::memset(text.Data(), 0, 50);
  return MSUCCESS;
}
