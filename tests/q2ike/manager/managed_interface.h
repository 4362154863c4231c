// A managed interface for the manager's tests: the engine context's adapter carries 127.0.0.2, a
// negotiation engine runs beside the packet engine, and the manager, made from the fixture
// policy, keeps one local network interface for the context.
#pragma once

#include "kvtp/device/stream_interface.h"
#include "mlib/ike/fixedsizethreadpool.h"
#include "mlib/socket/msocket.h"
#include "mlib/syncobject.h"
#include "q2ike/engine/phase1/phase1session.h"
#include "q2ike/manager/managerq2.h"
#include "q2ike/manager/managerq2networkinterface.h"
#include "manager_fixture.h"

namespace managertest {

using namespace policyfixture;

class NullEventQueue : public C_EngineEventQueue {
 public:
  StatusCode Push(RefCountedObject*) override { return MSUCCESS; }
};

// An endpoint with the system's choice of ports, so that tests on loopback do not meet.
inline Object EphemeralEndpoint(const char* name, Names groups) {
  StatusCode s = 0;
  MStringList g, i;
  AddNames(g, groups);
  AddNames(i, {kIdentity});
  return Made(s, new C_IPProtocolEndpoint(s, TStringRef(name), 0, 0, 0, g, i, 0));
}

class ManagerObjectTest : public ManagerTest {
 protected:
  void SetUp() override {
    // The adapter carries a loopback address (not 127.0.0.1, which the glue leaves alone), so its interface is managed and IKE can listen.
    iphlpapi::AdapterRecord eth0;
    eth0.name = "eth0";
    eth0.mac.assign(kMac, kMac + 6);
    eth0.index = 3;
    eth0.address = Dotted("127.0.0.2");
    eth0.mask = Dotted("255.0.0.0");
    adapter_ = eth0;
    ManagerTest::SetUp();
    if (HasFatalFailure()) return;
    iphlpapi::fake::SetAdapters({adapter_});
    address_watch_pass();
    // The engine reports the address change; the glue's interface carries the new address.
    ASSERT_TRUE(q2test::Eventually([this] {
      if (m_grpIPSecSystem->GetInterfaceCount() != 1) return false;
      IPAddress a;
      collector_.Interfaces().back()->GetAddress(a);
      return a == IPAddress(127, 0, 0, 2);
    })) << m_grpIPSecSystem->GetInterfaceCount() << " " << collector_.Interfaces().size();
    interface_ = collector_.Interfaces().back();
    ASSERT_EQ(interface_->GetSPD(spd_), 0);
    ASSERT_EQ(interface_->GetSAD(sad_), 0);
    ASSERT_EQ(SocketsStartup(), MSUCCESS);
    ASSERT_EQ(FixedSizeThreadPool::Create(pool_, 4, 1, 1000), MSUCCESS);
    engineQueue_ = new NullEventQueue();
    ASSERT_EQ(C_Engine::Create(engine_, pool_.Get(), engineQueue_.Get(), &factory_), MSUCCESS);
    policy_.Put(EphemeralEndpoint(kEndpoint, {kGroup}));
  }
  void TearDown() override {
    // The engine's sessions hold the manager's counterparts, which count through the manager.
    if (engine_) engine_->Shutdown();
    local_.Reset();
    manager_.Reset();
    engine_.Reset();
    pool_.Reset();
    ManagerTest::TearDown();
  }
  void Create() {
    OpenStore();
    ASSERT_EQ(C_ManagerQ2::Create(manager_, m_grpIPSecSystem.Get(), engine_.Get(), store_.Get(), queue_.Get()), 0);
    ASSERT_EQ(m_grpIPSecSystem->GetInterfaceCount(), 1u);
    ASSERT_EQ(manager_->GetInterfaceCount(), 1u) << manager_->NetworkInterfaceAdded(interface_);
    local_ = manager_->GetInterface(0);
  }
  std::uint32_t Counter(std::uint32_t i) { return manager_->Counter(i); }
  // An engine entry of someone else's at the end of the outbound list.
  void InsertBypassMarker() {
    q2::SPDSelector s{};
    s.dst_type = q2::kSelectorSingle;
    s.dst_address[0] = 10;
    s.dst_address[3] = 55;
    s.present = q2::kSelectorHasDestination;
    TRefPointer<C_Q2IPSecSPDEntry> rpEntry;
    ASSERT_EQ(spd_->InsertBefore(rpEntry, q2::kSPDOutbound, s, q2::kSPDActionProtect, 555, nullptr), 0);
  }
  StatusCode Find(TRefPointer<C_IPProtocolEndpoint>& out, const std::uint8_t* mac) {
    SyncLock lock(local_->GetMutex());
    return local_->FindEndpoint(out, mac);
  }

  iphlpapi::AdapterRecord adapter_;
  TRefPointer<ThreadPool> pool_;
  TRefPointer<C_EngineEventQueue> engineQueue_;
  C_Phase1SessionFactory factory_;
  TRefPointer<C_Engine> engine_;
  TRefPointer<C_ManagerQ2> manager_;
  TRefPointer<C_ManagerQ2LocalNetworkInterface> local_;
};

}  // namespace managertest
