// The IKE RPC server of the landed service code, serving the policy-store calls from the
// service's own store, in a network namespace of the test process's own so that it can listen on
// the service's port 9877. The system and manager calls are the service's dispatcher's; of them
// only the rescan is answered here (and counted).
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/registry.h"
#include "mlib/socket/msocket.h"
#include "q2ike/database/policystore.h"
#include "q2ike/rpc/server/rpctcpserver.h"
#include "q2ike/system/administratorlogon.h"
#include "support/eventually.h"

namespace clienttest {

// StoreServer::Start logs the administrator on, creates the thread pool and the StoreDispatchers
// factory, then runs the TCP server on its own thread until Stop. The factory makes a new
// StoreDispatcher for each request to it; these share one policy store and one rescan counter, but
// each keeps its own note of an open change set. EnterOwnNetworkNamespace has to run before Start
// and on the same thread, because new threads inherit the namespace of the thread that creates
// them.
inline constexpr const char* kAdministrator = "IKEAdministrator";
inline constexpr const char* kAdministratorPassword = "Quiet Pine 42";

// Moves this test process into a network namespace of its own with loopback up; false (and the
// reason) when that is not allowed.
inline bool EnterOwnNetworkNamespace(std::string& reason) {
  if (geteuid() != 0) {
    reason = "needs root for a network namespace of its own";
    return false;
  }
  // unshare moves the calling thread alone; threads that already exist stay in the old namespace.
  if (unshare(CLONE_NEWNET) != 0) {
    reason = std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  // The flags are read first because SIOCSIFFLAGS replaces the whole set; writing IFF_UP by itself
  // would drop the others.
  const bool up = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) reason = "loopback of the new namespace cannot be brought up";
  return up;
}

// Reads up to the zero byte, which is not stored. The loop takes at most 257 bytes, so a name of
// 256 characters and its terminator fits, and a 257th character ends in MERR_TOO_LARGE. After a
// failure the name holds what was read so far.
inline StatusCode ReadName(InputStream& in, TString& name) {
  name.Clear();
  for (std::uint32_t i = 0; i <= 256; ++i) {
    std::uint8_t c = 0;
    StatusCode status = in.ReadByte(c);
    if (status < 0) return status;
    if (c == 0) return MSUCCESS;
    if ((status = name.AppendChar(static_cast<char>(c))) < 0) return status;
  }
  return MERR_TOO_LARGE;
}

// Dispatch returns true for a call it knows, even a failed one, whose result is then in status;
// false means the call number is unknown.
class StoreDispatcher : public C_RPCDispatcher {
 public:
  StoreDispatcher(C_PolicyStore& store, std::atomic<int>& rescans) : m_store(store), m_rescans(rescans) {}

  bool Dispatch(std::uint32_t call, C_RPCCall& context, StatusCode& status) override {
    InputStream& in = context.Request();
    OutputStream& out = context.Reply();
    std::uint32_t type = 0;
    TDynamicString name;
    TRefPointer<C_NamedObject> rpObject;
    switch (call) {
      case 0x102:
        ++m_rescans;
        status = MSUCCESS;
        return true;
      case 0x104:
        status = out.WriteU32BE(0);
        return true;
      case 0x701:
        UnmarshalNamedObject(status, rpObject, in);
        if (status >= 0) status = StoreNamedObject(m_store, rpObject);
        return true;
      // The type comes before the name on the wire. The chain stops at the first failure and
      // leaves that step's status as the result.
      case 0x702:
        if ((status = in.ReadU32BE(type)) >= 0 && (status = ReadName(in, name)) >= 0)
          status = EraseNamedObject(m_store, type, name);
        return true;
      case 0x703:
        if ((status = in.ReadU32BE(type)) >= 0) status = ClearNamedObjects(m_store, type);
        return true;
      case 0x704:
        if ((status = in.ReadU32BE(type)) >= 0 && (status = ReadName(in, name)) >= 0 &&
            (status = m_store.FindObject(rpObject, type, name)) >= 0)
          rpObject->Marshal(status, out);
        return true;
      // 0x705 names the object to continue from, and an unknown name ends the call with
      // FindObject's status. 0x706 reads no name and passes null as the current object.
      case 0x705:
      case 0x706: {
        if ((status = in.ReadU32BE(type)) < 0) return true;
        TRefPointer<C_NamedObject> rpCurrent;
        if (call == 0x705 && ((status = ReadName(in, name)) < 0 || (status = m_store.FindObject(rpCurrent, type, name)) < 0))
          return true;
        if ((status = GetNextNamedObject(m_store, rpObject, type, rpCurrent.Get())) >= 0) rpObject->Marshal(status, out);
        return true;
      }
      case 0x708: {
        E_PolicyStoreState state = POLICY_STORE_VALID;
        m_store.ValidatePolicyStoreConfiguration(status, state);
        if (status >= 0) status = out.WriteU32BE(state);
        return true;
      }
      case 0x709:
        if (m_store.BeginChangeSet(status) >= 0) m_changeSetOpen = true;
        return true;
      case 0x70A: {
        std::uint8_t commit = 0;
        if ((status = in.ReadByte(commit)) >= 0) {
          // Cleared before the change set ends, so SessionEnded does not end it again. If the
          // commit byte cannot be read, the flag stays set and SessionEnded ends the set with
          // false.
          m_changeSetOpen = false;
          m_store.EndChangeSet(status, commit != 0);
        }
        return true;
      }
      default:
        return false;
    }
  }
  // Ends a change set the client left open, without committing it. A second call does nothing,
  // which lets the destructor call it too.
  void SessionEnded() override {
    StatusCode status = MSUCCESS;
    if (m_changeSetOpen) m_store.EndChangeSet(status, false);
    m_changeSetOpen = false;
  }
  ~StoreDispatcher() override { SessionEnded(); }

 private:
  bool m_changeSetOpen = false;
  // Both references borrow from the StoreDispatchers factory, which must outlive its dispatchers.
  C_PolicyStore& m_store;
  std::atomic<int>& m_rescans;
};

class StoreDispatchers : public C_RPCDispatcherFactory {
 public:
  explicit StoreDispatchers(C_PolicyStore* store) : m_rpStore(store) {}
  StatusCode CreateDispatcher(TAutoPointer<C_RPCDispatcher>& apDispatcher) override {
    apDispatcher = new StoreDispatcher(*m_rpStore, rescans);
    return MSUCCESS;
  }
  // Atomic because the test reads it while the server may be counting.
  std::atomic<int> rescans{0};

 private:
  TRefPointer<C_PolicyStore> m_rpStore;
};

// The server on 127.0.0.1 port 9877 of the current namespace, on a thread of its own.
class StoreServer {
 public:
  StatusCode Start(C_PolicyStore* store) {
    StatusCode status = SocketsStartup();
    if (status < 0) return status;
    if ((status = q2ikesystem::AdministratorLogon(kAdministrator, kAdministratorPassword, nullptr)) < 0) return status;
    if ((status = FixedSizeThreadPool::Create(m_rpPool, 3, 2, 1000)) < 0) return status;
    TRefPointer<C_RPCServerAuth> rpAuth(C_RPCServerAuth::Create());
    m_rpDispatchers = new StoreDispatchers(store);
    if ((status = C_RPCTCPServer::Create(m_server, m_rpPool, rpAuth, m_rpDispatchers)) < 0) return status;
    // The lambda keeps this, so the StoreServer must stay where it is until Stop has joined the
    // thread.
    m_runner = std::thread([this] { m_server->Run(); });
    // The port is opened on the other thread, so Start waits for it. Stop is needed even after
    // MERR_BIND_FAILED: destroying a joinable std::thread terminates the process.
    kvtest::Eventually([this] { return m_server->GetListeningPort() != 0; });
    return m_server->GetListeningPort() == kIKERPCDefaultPort ? StatusCode(MSUCCESS) : StatusCode(MERR_BIND_FAILED);
  }
  void Stop() {
    if (m_runner.joinable()) {
      m_server->Stop();
      m_runner.join();
    }
    // Comes after the join, when Run has returned and the server no longer needs the pool.
    if (m_rpPool) m_rpPool->Shutdown();
    m_server = nullptr;
    q2ikesystem::ClearAdministratorState();
    SocketsCleanup();
  }
  // Gives 0 before Start; the count can still be read after Stop, which keeps the factory.
  int Rescans() const { return m_rpDispatchers ? m_rpDispatchers->rescans.load() : 0; }

 private:
  TRefPointer<ThreadPool> m_rpPool;
  TRefPointer<StoreDispatchers> m_rpDispatchers;
  TAutoPointer<C_RPCTCPServer> m_server;
  std::thread m_runner;
};

}  // namespace clienttest
