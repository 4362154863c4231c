// The tunnel set-up: one object brings one secure connection up, watches it and takes it down on
// a thread of its own. Here are the object with its states and members, the virtual adapter's
// control and route operations, the route-table fix-ups, the process-wide current set-up with its
// thread, and the client utility layer through which the GUI program and the control library
// open the engine control client, start and stop the tunnel, poll it and read its statistics.
//
// Statuses are StatusCode values (0 success, negative failure) unless an engine status is passed
// through.
#pragma once

#include <atomic>
#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/mstring.h"
#include "mlib/mtset.h"
#include "mlib/refcount.h"
#include "mlib/thread.h"
#include "q2control/client/control_client.h"
#include "q2control/client/engine_calls.h"
#include "q2ike/rpc/client/rpcmanager.h"
#include "q2ike/rpc/client/rpcsystem.h"
#include "q2ike/util/ikeevent.h"
#include "q2ike/util/policystorebase.h"
#include "q2ike/util/namedobjectcontainer.h"
#include "q2vpnclient/modeconfigguidata.h"
#include "q2vpnclient/xauthguidata.h"

enum Q2TunnelState : std::uint32_t {
  TUNNEL_FAILED = 0,
  TUNNEL_CONNECTED = 1,
  TUNNEL_CONNECTING = 2,
  TUNNEL_IKE_PHASE1 = 3,
  TUNNEL_WAIT_XAUTH = 4,
  TUNNEL_WAIT_ADDRESS = 5,
  TUNNEL_XAUTH = 6,
  TUNNEL_CLAIM_VNIC = 7,
  TUNNEL_BIND_VNIC = 8,
  TUNNEL_SET_VNIC_INFO = 9,
  TUNNEL_START_VNIC = 10,
  TUNNEL_FIX_ROUTES = 11,
  TUNNEL_IKE_PHASE2 = 12,
};

// The packet counts summed over every engine context.
struct EngineStatistics {
  std::uint64_t unsecureIncoming;
  std::uint64_t secureIncoming;
  std::uint64_t unsecureOutgoing;
  std::uint64_t secureOutgoing;
};

// The prefix of every per-connection and global value the client keeps in the policy store.
inline constexpr char kVPNClientObjectPrefix[] = "Kestrova/KestrovaVPN/VPNClient/";
// The RAS device of the virtual adapter.
inline constexpr char kVNICDeviceName[] = "KVTP Line 0";

// The IKE service as the tunnel set-up uses it: its events in both directions, the manager that
// lists its network interfaces, and the policy store. The log-on's system proxy is one
// (CreateTunnelSystem); tests script another.
class C_TunnelSystem : public RefCountedObject {
 public:
  ~C_TunnelSystem() override = default;
  // The oldest queued event, or -5 when none waits.
  virtual StatusCode GetNextEvent(TRefPointer<C_IKEEvent>& rpEvent) = 0;
  virtual StatusCode PostEvent(const TRefPointer<C_IKEEvent>& rpEvent) = 0;
  virtual void GetManager(TRefPointer<C_RPCManager>& rpManager) = 0;
  virtual void GetPolicyStore(TRefPointer<C_PolicyStoreBase>& rpPolicyStore) = 0;
};
// The service reached through the log-on's system proxy; -2 when memory runs out, -12 for an
// empty proxy.
StatusCode CreateTunnelSystem(TRefPointer<C_TunnelSystem>& rpTunnelSystem, const TRefPointer<C_RPCSystem>& rpSystem);

class Q2TunnelSetup : public Runnable {
 public:
  Q2TunnelSetup(bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                const TRefPointer<C_TunnelSystem>& rpSystem);
  ~Q2TunnelSetup() override;

  // The set-up run: each build of the client has its own.
  StatusCode Run() override = 0;
  // Only drops the running flag; every wait of the run ends at its next test.
  void Stop() override;
  bool IsVNICEnabled() const { return m_bVNICEnabled; }
  // The physical adapter's engine context still listed with the address in use.
  bool IsPhysicalConnectionUp();
  Q2TunnelState State() const { return m_eState.load(std::memory_order_relaxed); }

  // The virtual adapter.
  StatusCode BindToPhysicalAdapter();
  StatusCode SetInfo();
  StatusCode Start();
  StatusCode Release();
  StatusCode ReleaseAllVirtualAdapters();
  StatusCode FindPhysicalAdapterEngineContext(const IPAddress& physicalAddress);
  static StatusCode DefaultSubnetMaskForClass(q2control::VirtualAdapterConfiguration& configuration);

  // Routes made directly through IP Helper: the host route to the gateway over the route that
  // reaches it, and the virtual adapter's network over the device's default route. The rows made
  // are remembered and removed by CleanUpRouteTable. A route already there in the row's place (left
  // by an earlier run, or the adapter's own connected route at the same metric) counts as made and
  // is left in the table.
  StatusCode AddVPNServerHostRouteEntry(const IPAddress& gateway);
  StatusCode AddVNICNetworkRouteEntry(const IPAddress& address, const IPAddress& mask);

  // Route operations on an engine context's route table, with retries.
  StatusCode AddRouteTableEntryWithRetry(q2control::Q2EngineHandle* context, const q2control::RouteTableEntry& entry);
  StatusCode DeleteRouteTableEntryWithRetry(q2control::Q2EngineHandle* context,
                                            const q2control::RouteTableEntry& entry);
  StatusCode UpdateRouteMetric(q2control::Q2EngineHandle* context, const IPAddress& destination, const IPAddress& mask,
                               const IPAddress& nextHop, std::uint32_t metric, std::uint32_t newMetric);

  // The route-table fix-ups of the tunnel and their clean-up.
  StatusCode FixUpRouteTable();
  StatusCode CleanUpRouteTable();
  StatusCode ipExcludeNextHop(q2control::Q2EngineHandle* context, const IPAddress& excludedNextHop,
                              q2control::RouteTableEntry* entry);
  StatusCode FindPhase2PingTarget(IPAddress& target);

 protected:
  StatusCode FixUpNoVNICRouteTable();
  StatusCode CleanUpNoVNICRouteTable();
  StatusCode FixUpVNICRouteTable();
  StatusCode CleanUpVNICRouteTable();
  StatusCode FixUpNortelSplitTunnelRouteTable();
  StatusCode CleanUpNortelSplitTunnelRouteTable();
  StatusCode ProvisionConnectionEntry(const q2control::VirtualAdapterConfiguration& configuration);
  StatusCode RemoveIpHelperRoutes();
  // The filter entry "<connection>_<text><n>" (n 0: no number), or -5 when it does not exist.
  StatusCode GetFilterEntry(TRefPointer<C_NamedObject>& rpEntry, const char* text, std::uint32_t n,
                            TDynamicString& name);
  bool Running() const { return KeepRunning(); }

 public:
  TRefPointer<C_TunnelSystem> m_rpSystem;
  TRefPointer<C_PolicyStoreBase> m_rpPolicyStore;
  q2control::Q2ControlRPCClientContext* m_pEngineClient;
  q2control::Q2EngineHandle* m_vnicEngineContext = nullptr;
  q2control::Q2EngineHandle* m_physicalAdapterEngineContext = nullptr;
  mTSet<std::uint32_t> m_triedInterfaces;
  std::atomic<Q2TunnelState> m_eState{TUNNEL_CONNECTING};
  bool m_bVNICEnabled;
  bool m_bXAuthEnabled = false;
  bool m_bModeConfigEnabled = false;
  bool m_bContivityInterop = false;
  bool m_bNortelSplitTunnel = false;
  bool m_bContivityKeepalives = false;
  IPAddress m_ipPhysicalAdapter;
  IPAddress m_ipVNICAddress;
  IPAddress m_ipVNICGateway;
  IPAddress m_ipVNICSubnetMask;
  IPAddress m_ipPeerAddress;
  TDynamicString m_sConnectionName;
  C_XAuthGuiData m_xauthData;
  C_ModeConfigGuiData m_modeConfigData;
  std::uint32_t m_nEarlyDraftXAuthType = 0;
  TDynamicString m_sXAuthUser;
  TDynamicString m_sXAuthPwd;

 private:
  // The rows AddVPNServerHostRouteEntry and AddVNICNetworkRouteEntry made (56-byte forward rows).
  struct IpHelperRow {
    std::uint32_t words[14];
  };
  // Creates the row of slot 0 (the host route) or 1 (the network route); a route already in its
  // place counts as made but stays out of the clean-up.
  StatusCode MakeIpHelperRow(int slot, const IpHelperRow& row);
  IpHelperRow m_ipHelperRows[2]{};
  bool m_bIpHelperRowMade[2] = {false, false};
};

// Builds the set-up of this program's run; the control library and the GUI program each register
// theirs before the first StartTunnel.
using TunnelSetupFactory = Q2TunnelSetup* (*)(bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                                              const TRefPointer<C_TunnelSystem>& rpSystem);
void SetTunnelSetupFactory(TunnelSetupFactory factory);

void InitializeTunnelSetup(StatusCode& status, bool vnicEnabled, q2control::Q2ControlRPCClientContext* engineClient,
                           const TRefPointer<C_TunnelSystem>& rpSystem);
void StopTunnelSetup();
Q2TunnelState GetTunnelSetupState();
bool GetTunnelSetupResult(StatusCode& status);
// "Kestrova/KestrovaVPN/VPNClient/" + the connection name + the suffix, fetched by name from the
// container; the suffix length -1 means a NUL-terminated suffix.
void ReadConnectionAttribute(Q2TunnelSetup& setup, StatusCode& status, C_NamedObjectContainer& container,
                             TRefPointer<C_NamedObject>& rpObject, const char* suffix, std::int32_t suffixLength);
// Walks the engine contexts until the handle comes back and copies its name; -5 when it does not.
StatusCode GetEngineContextName(q2control::Q2ControlRPCClientContext* engineClient, q2control::Q2EngineHandle* handle,
                                TString& name);

// The client utility layer.
void Q2ConnectionInit(StatusCode& status);
void Q2ConnectionTerm();
void StartTunnel(StatusCode& status, bool vnicEnabled, const TRefPointer<C_TunnelSystem>& rpSystem);
// The same over the log-on's system proxy (CreateTunnelSystem).
void StartTunnel(StatusCode& status, bool vnicEnabled, const TRefPointer<C_RPCSystem>& rpSystem);
void StopTunnel(StatusCode& status);
Q2TunnelState GetTunnelState();
bool GetTunnelResult(StatusCode& status);
// Whether the set-up thread has been started and not yet finished; never waits.
bool IsTunnelSetupRunning();
// The sums over the engine's contexts: 0; -1 for a null record; -2 (and zeros) when the walk of
// the contexts ends on anything but the end of the list (no engine client, the engine gone).
int GetEngineStatistics(EngineStatistics* statistics);

// The mode-config results: the holder's import, the policy objects of the tunnel source and of a
// Contivity gateway's split networks (at most kMaxSplitTunnelNetworks of them; the rest are
// ignored), the service's phase-2 sessions expired so that the new policy applies, and the
// attribute list answered and handed back to the service.
class C_RPCNetworkInterface;
inline constexpr std::uint32_t kMaxSplitTunnelNetworks = 64;
void HandleModeConfigEvent(Q2TunnelSetup& setup, StatusCode& status, C_RPCNetworkInterface* networkInterface,
                           const TRefPointer<C_AttributeListEvent>& rpEvent);
void ReadModeConfigData(Q2TunnelSetup& setup, StatusCode& status, const TRefPointer<C_AttributeListEvent>& rpEvent);
void ModeConfigUpdatePolicyStore(Q2TunnelSetup& setup, StatusCode& status, C_RPCNetworkInterface* networkInterface,
                                 const TRefPointer<C_AttributeListEvent>& rpEvent);
void AckModeConfigEvent(Q2TunnelSetup& setup, StatusCode& status, const TRefPointer<C_AttributeListEvent>& rpEvent);
void AddTunnelSourceForModeConfig(Q2TunnelSetup& setup, StatusCode& status, const IPAddress& address,
                                  const IPAddress& mask);
void ConfigureNortelSplitTunnelFilters(Q2TunnelSetup& setup, StatusCode& status);
void ConfigureNortelMandatoryFilter(Q2TunnelSetup& setup, StatusCode& status);

// The process's engine control client (opened by Q2ConnectionInit); tests set it directly.
extern q2control::Q2ControlRPCClientContext* g_engineClient;
extern Q2TunnelSetup* g_pTunnelSetup;
