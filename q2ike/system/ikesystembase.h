// The system-level interface of a running IKE service, as the IKE RPC presents it to clients:
// its version and statistics records, the event queue's mode and events in both directions, the
// policy rescan, and the two objects through which clients reach the rest of the service (the
// negotiation engine, presented as the manager, and the policy store).
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "q2ike/database/policystore.h"
#include "q2ike/engine/engine.h"
#include "q2ike/util/ikeevent.h"
#include "q2ike/util/statusrecords.h"

class C_IKESystemBase : public RefCountedObject {
 public:
  ~C_IKESystemBase() override = default;

  virtual StatusCode GetSystemInfo(SystemInfo& info) = 0;
  virtual StatusCode GetStatistics(IKEStatistics& statistics) = 0;
  virtual StatusCode GetMode(std::int32_t& mode) = 0;
  virtual StatusCode SetMode(std::int32_t mode) = 0;
  // The oldest queued event, or -5 when none waits.
  virtual StatusCode GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent) = 0;
  virtual StatusCode RescanPolicy() = 0;
  // New references to the two members (null before they are set).
  virtual TRefPointer<C_Engine> GetManager() { return m_rpManager; }
  virtual TRefPointer<C_PolicyStoreBase> GetPolicyStore() { return m_rpPolicyStore; }
  // An event a client sends to the service (the user's answer to an attribute-list request).
  virtual StatusCode PostEvent(C_IKEEvent* event) = 0;

 protected:
  TRefPointer<C_Engine> m_rpManager;
  TRefPointer<C_PolicyStoreBase> m_rpPolicyStore;
};

// The service's own system adds the RPC server's accept loop and its stop.
class C_IKESystemService : public C_IKESystemBase {
 public:
  // Creates the RPC server and runs its accept loop on the calling thread until Stop or a failure
  // of the server.
  virtual StatusCode Run() = 0;
  // Ends the accept loop within its 1000 ms wait; any thread, any number of times, also before Run.
  virtual void Stop() = 0;
};
