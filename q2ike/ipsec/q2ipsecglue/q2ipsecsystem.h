// The IKE service's side of the packet engine: the engine control connection (retried until the
// engine answers or the service is asked to stop), one network interface per engine context, kept
// current as the engine's contexts change, the observers that hear of new interfaces, the copy of
// the engine's own log lines into the service log, and the engine's and protocol's versions.
#pragma once

#include <cstdint>

#include "mlib/mtlist"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "mlib/ike/runningthread.h"
#include "mlib/threadpool.h"
#include "q2control/client/control_client.h"
#include "q2control/client/ike/ikecalls.h"
#include "q2ike/ipsec/q2ipsecglue/q2ipsecnetworkinterface.h"

class C_Q2IPSecSystemObserver {
 public:
  // Once for every interface, known or new; the status is not looked at.
  virtual StatusCode NetworkInterfaceAdded(const TRefPointer<C_Q2IPSecNetworkInterface>& rpInterface) = 0;

  virtual ~C_Q2IPSecSystemObserver() = default;
};

// Registry values below the module key.
inline constexpr const char* kControlRPCPortSetting = "Q2IPSec/ControlRPC/Port";
inline constexpr const char* kControlRPCAddressSetting = "Q2IPSec/ControlRPC/IPAddress";
inline constexpr std::uint32_t kMaxControlRPCAddressText = 64;
// The wait between two connection attempts, and between two rounds of the log reader.
inline constexpr DWORD kControlRPCRetryMs = 500;
inline constexpr DWORD kLogReaderRoundMs = 100;
inline constexpr std::uint32_t kLogReaderBatch = 101;
inline constexpr std::uint32_t kLogLineMax = 511;

class C_Q2IPSecSystem : public RefCountedObject {
 public:
  // Connects (waiting until the engine answers or the service is stopped: -1), mirrors every engine
  // context, starts the log reader and follows engine changes.
  explicit C_Q2IPSecSystem(StatusCode& status);
  ~C_Q2IPSecSystem() override;
  C_Q2IPSecSystem(const C_Q2IPSecSystem&) = delete;
  C_Q2IPSecSystem& operator=(const C_Q2IPSecSystem&) = delete;

  // Tells the observer of every interface known so far, then keeps it; observers are not counted
  // and must deregister before they go.
  virtual StatusCode RegisterObserver(C_Q2IPSecSystemObserver* observer);
  // -5 and the log line for an observer that is not registered.
  virtual StatusCode DeregisterObserver(C_Q2IPSecSystemObserver* observer);
  virtual StatusCode GetVersion(q2control::IPSecEngineVersion& engineVersion,
                                q2control::Q2ControlRPCVersion& clientVersion,
                                q2control::Q2ControlRPCVersion& serverVersion);

  // The engine-change handler, run by the control client's socket event thread.
  static void OnEngineChange(q2control::Q2ControlRPCClientContext* context, void* userData, std::uint32_t value);

  q2control::Q2ControlRPCClientContext* GetControlClient() const { return m_pControlClient; }
  // Stops the log reader and waits for its thread.
  void StopLogReader();

  // For tests: the mode and settings the construction connected with, and the interfaces' count.
  std::uint32_t GetClientMode() const { return m_clientMode; }
  std::uint32_t GetInterfaceCount();

 private:
  StatusCode Connect();
  StatusCode MirrorContexts();
  StatusCode StartLogReader();
  void EngineChanged();

  q2control::Q2ControlRPCClientContext* m_pControlClient = nullptr;
  Mutex m_lock;
  mTList<C_Q2IPSecNetworkInterface> m_interfaces;
  mTValueList<C_Q2IPSecSystemObserver*> m_observers;
  q2control::Q2ControlRPCVersion m_clientVersion{};
  q2control::Q2ControlRPCVersion m_serverVersion{};
  TRefPointer<RunningThread> m_rpLogReaderThread;
  TRefPointer<ThreadPool> m_rpThreadPool;
  bool m_controlLibStarted = false;
  std::uint32_t m_clientMode = 0;
};

// The process-wide IPsec system.
extern TRefPointer<C_Q2IPSecSystem> m_grpIPSecSystem;

// Makes the IPsec system into m_grpIPSecSystem (releasing an earlier one); on failure it is null.
StatusCode CreateIPSecSystem();
// Stops the log reader, waits for it and drops m_grpIPSecSystem.
void DestroyIPSecSystem();

// Test seam: the call that opens the control client (Q2ControlRPCClient_initialize unless
// replaced; null restores it). Returns the previous one.
using ControlClientInitialize = decltype(&q2control::Q2ControlRPCClient_initialize);
ControlClientInitialize SetControlClientInitializeForTests(ControlClientInitialize initialize);
