#include "mlib/ike/socket/streamsocketserver.h"

#include <new>

#include "mlib/ike/socket/mserversocket.h"
#include "mlib/log.h"
#include "mlib/mstring.h"
#include "mlib/registry.h"

namespace {

constexpr std::int32_t kAcceptPollMs = 1000;  // the accept loop looks at the keep-running flag this often

// Drops the holders of connection threads that have ended or never started.
void Sweep(mTList<RunningThread>& connections) {
  for (auto it = connections.Begin(); !it.IsNull();) {
    const int state = (*it)->GetThread()->GetState();
    if (state == Thread::kFinished || state == Thread::kStartFailed)
      it = connections.Erase(it);
    else
      ++it;
  }
}

}  // namespace

StreamSocketServer::StreamSocketServer(StatusCode& status, ThreadPool* pool, std::uint16_t defaultPort,
                                       const char* name)
    : m_rpThreadPool(pool), m_port(defaultPort) {
  if (status < 0) return;
  TStaticString<257> path;
  if (name != nullptr) {
    if ((status = path.Append(TStringRef(name))) < 0 || (status = path.AppendChar('/')) < 0) return;
  }
  if ((status = path.Append(TStringRef("Port"))) < 0) return;
  DWORD value = 0;
  // A missing or unreadable value keeps the default.
  if (ReadRegistryDWORD(path, value) >= 0) m_port = static_cast<std::uint16_t>(value & 0xFFFF);
}

StreamSocketServer::~StreamSocketServer() = default;

StatusCode StreamSocketServer::Run() {
  LogInfo(GetGlobalLog(), 0, "StreamSocketServer at Port %d", m_port);
  mTList<RunningThread> connections;
  StatusCode result = MSUCCESS;
  while (KeepRunning()) {
    result = Serve(connections);
    if (result < 0) break;
  }
  // Every connection is asked to stop before any is waited for, so that their ends overlap.
  for (auto it = connections.Begin(); !it.IsNull(); ++it)
    if (Runnable* runnable = (*it)->GetThread()->GetRunnable(); runnable != nullptr) runnable->Stop();
  connections.RemoveAll();
  return result;
}

void StreamSocketServer::Stop() {
  Runnable::Stop();
  // Shutting the listener down ends its wait at once; the loop then sees the cleared flag.
  std::lock_guard<std::mutex> lock(m_listenerLock);
  if (m_listenerHandle != winsock::INVALID_SOCKET) winsock::shutdown(m_listenerHandle, winsock::SD_BOTH);
}

StatusCode StreamSocketServer::Serve(mTList<RunningThread>& connections) {
  TAutoPointer<ServerSocketImpl> apListener;
  StatusCode status = ServerSocketImpl::Create(apListener, m_port);
  if (status < 0) return status;
  {
    std::lock_guard<std::mutex> lock(m_listenerLock);
    m_listenerHandle = apListener->GetSocketImpl()->GetHandle();
  }
  // No longer reachable by Stop before the socket is closed.
  struct Unpublish {
    StreamSocketServer* server;
    ~Unpublish() {
      std::lock_guard<std::mutex> lock(server->m_listenerLock);
      server->m_listenerHandle = winsock::INVALID_SOCKET;
    }
  } unpublish{this};
  m_listeningPort.store(apListener->GetLocalPort());
  StatusCode failure = MSUCCESS;
  while (KeepRunning()) {
    status = SocketImpl::waitForData(*apListener, kAcceptPollMs);
    // A stop (which may have woken the wait by shutting the listener down) ends the loop.
    if (!KeepRunning()) break;
    if (status == MERR_TIMEOUT) {
      Sweep(connections);
      continue;
    }
    if (status < 0) {
      failure = status;
      break;
    }
    TAutoPointer<StreamSocketImpl> apAccepted;
    status = apListener->Accept(apAccepted, -1);
    if (status < 0) {
      // A stop between the wait and the accept shuts the listener down under it: not a failure.
      if (KeepRunning()) failure = status;
      break;
    }
    if (!apAccepted) {
      // A passing accept failure (already logged) may leave the connection waiting: try again at
      // the next poll rather than at once.
      ThreadSleep(kAcceptPollMs);
      continue;
    }
    if (!AcceptConnection(apAccepted->GetRemoteAddress(), apAccepted->GetRemotePort(), *apAccepted)) {
      apAccepted->Close();
      continue;
    }
    TRefPointer<Thread> rpThread;
    status = CreateConnectionThread(rpThread, apAccepted);
    if (status < 0) {
      failure = status;
      break;
    }
    if (!rpThread) continue;
    auto* holder = new (std::nothrow) RunningThread(rpThread);
    if (holder == nullptr) {
      // The thread never starts; dropping it closes the connection.
      LogAllocationFailure("rpRunningThread", "mlib/ike/socket/streamsocketserver.cpp", __LINE__);
      continue;
    }
    TRefPointer<RunningThread> rpHolder(holder);
    // A thread the pool refused (its queue is full) never runs: dropping it now closes its
    // connection, which must not wait for a poll that times out.
    if (rpHolder->GetThread()->GetState() == Thread::kStartFailed) continue;
    // Under a steady stream of connections the polls never time out: sweep here as well.
    Sweep(connections);
    connections.Append(rpHolder);
  }
  m_listeningPort.store(0);
  return failure;
}

StatusCode StreamSocketServer::CreateConnectionThread(TRefPointer<Thread>& rpThread,
                                                      TAutoPointer<StreamSocketImpl>& apSocket) {
  TAutoPointer<Runnable> apRunnable;
  StatusCode status = CreateConnectionRunnable(apRunnable, apSocket);
  if (status < 0) return status;
  if (!apRunnable) return MSUCCESS;
  return m_rpThreadPool->NewThread(rpThread, apRunnable);
}

StatusCode StreamSocketServer::CreateConnectionRunnable(TAutoPointer<Runnable>& /*apRunnable*/,
                                                        TAutoPointer<StreamSocketImpl>& /*apSocket*/) {
  return MSUCCESS;
}
