// The manager's tests run against the real packet engine with a fake interface driver, its control
// server in the test process, reached through the IPsec glue and the control client, and against a
// real policy store holding the realistic fixture policy.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "iphlpapi/iphlpapi.h"
#include "kvtp/rpc/rpc_fixture.h"
#include "mcrypto/cryptolib.h"
#include "q2control/client/client_fixture.h"
#include "q2ike/database/policystore.h"
#include "q2ike/ipsec/q2ipsecglue/q2ipsecsystem.h"
#include "q2ike/system/eventqueue.h"
#include "../database/policy_fixture.h"

namespace managertest {

namespace q2 = q2control;

// Keeps the glue's interfaces as they are reported.
class InterfaceCollector : public C_Q2IPSecSystemObserver {
 public:
  // The lock lets a test poll the list while a report is being appended to it.
  StatusCode NetworkInterfaceAdded(const TRefPointer<C_Q2IPSecNetworkInterface>& rpInterface) override {
    std::lock_guard<std::mutex> hold(lock_);
    interfaces_.push_back(rpInterface);
    return MSUCCESS;
  }
  // Returns a copy, so the caller can index it or walk it after the lock is released. The list may
  // be empty: check the size before calling back() or [0].
  std::vector<TRefPointer<C_Q2IPSecNetworkInterface>> Interfaces() {
    std::lock_guard<std::mutex> hold(lock_);
    return interfaces_;
  }
  // Gives up the collector's references. TearDown calls this before DestroyIPSecSystem, so the
  // collector keeps none of the glue's interfaces past that point.
  void Clear() {
    std::lock_guard<std::mutex> hold(lock_);
    interfaces_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<TRefPointer<C_Q2IPSecNetworkInterface>> interfaces_;
};

// One engine SPD entry as the tests compare it.
struct SPDRow {
  // Tells entries apart: 0 on the match-everything bypass entries, otherwise the number given at
  // insertion, such as the 555 of InsertBypassMarker.
  std::uint32_t context;
  std::uint32_t action;
  q2::SPDSelector selector;
};

class ManagerTest : public RpcTest {
 protected:
  // The order matters: RpcTest::SetUp comes first, and its port is written to the module settings
  // before CreateIPSecSystem, whose control client has to reach the server there.
  void SetUp() override {
    RpcTest::SetUp();
    // A failed ASSERT leaves only the function it stands in, so each derived SetUp has to ask for
    // itself whether the base one got through.
    if (HasFatalFailure()) return;
    iphlpapi::fake::Reset();
    q2test::SetModuleDword("mLib/LogLevel", 0x40);
    q2test::SetModuleDword("Q2IPSec/ControlRPC/Port", port_);
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    ASSERT_EQ(CreateIPSecSystem(), 0);
    ASSERT_EQ(m_grpIPSecSystem->RegisterObserver(&collector_), 0);
    // Registering the observer is expected to report the existing interface before it returns, so
    // there is no waiting here, and index 0 is valid on the next line.
    ASSERT_EQ(collector_.Interfaces().size(), 1u);
    interface_ = collector_.Interfaces()[0];
    ASSERT_EQ(interface_->GetSPD(spd_), 0);
    ASSERT_EQ(interface_->GetSAD(sad_), 0);
  }
  // Runs even after a SetUp that failed halfway, hence the test for a null system. The references
  // to the glue's objects go first, then the observer, then the system, and the base fixture that
  // SetUp started first ends last.
  void TearDown() override {
    spd_.Reset();
    sad_.Reset();
    interface_.Reset();
    collector_.Clear();
    if (m_grpIPSecSystem) m_grpIPSecSystem->DeregisterObserver(&collector_);
    DestroyIPSecSystem();
    store_.Reset();
    queue_.Reset();
    mCrypto::CryptoLib::Terminate();
    iphlpapi::fake::Reset();
    RpcTest::TearDown();
  }

  // A store holding the policy as it stands.
  void OpenStore() {
    StatusCode status = 0;
    queue_ = new EventQueue(status, 500);
    ASSERT_EQ(status, 0);
    std::uint8_t keyBytes[32];
    // A fixed pattern of 3, 8, 13 and so on. The last value is 31 * 5 + 3 = 158, so the cast to a
    // byte loses nothing.
    for (int i = 0; i < 32; ++i) keyBytes[i] = static_cast<std::uint8_t>(i * 5 + 3);
    E_SecureStoreErrorReason reason{};
    C_PolicyStore::Create(status, reason, store_, TStringRef("VPNIKE_manager"), ConstByteArray(keyBytes, 32), queue_,
                          1);
    ASSERT_EQ(status, 0);
    // The policy is written in one go here, so a test Puts its changes before it opens the store.
    // Afterwards it changes the live store with StoreNamedObject or Erase.
    ASSERT_EQ(policy_.InsertInto(*store_), 0);
  }
  // Gives an empty pointer when the name is not there. The cast is unchecked, so T has to be the
  // type that the container holds.
  template <class T>
  TRefPointer<T> Find(C_NamedObjectContainer& container, const char* name) {
    TRefPointer<C_NamedObject> object;
    if (container.Find(object, TStringRef(name)) < 0) return {};
    return TRefPointer<T>(static_cast<T*>(object.Get()));
  }
  TRefPointer<C_IPProtocolEndpoint> Endpoint(const char* name = policyfixture::kEndpoint) {
    return Find<C_IPProtocolEndpoint>(store_->GetIPProtocolEndpointContainer(), name);
  }

  // Walks the list from a null predecessor, each entry found being the start for the next step,
  // and keeps the engine's order, which tests rely on when they look at the last row. Any status
  // other than 0 ends the walk, so an error reads as the end of the list.
  std::vector<SPDRow> Rows(std::uint32_t direction) {
    std::vector<SPDRow> rows;
    TRefPointer<C_Q2IPSecSPDEntry> rpEntry, rpPrevious;
    while (spd_->Enumerate(rpEntry, direction, rpPrevious) == 0) {
      rows.push_back({rpEntry->GetInfo()->context, rpEntry->GetInfo()->action, rpEntry->GetInfo()->selector});
      rpPrevious = rpEntry;
    }
    return rows;
  }
  std::vector<std::uint32_t> Contexts(std::uint32_t direction) {
    std::vector<std::uint32_t> contexts;
    for (const SPDRow& row : Rows(direction)) contexts.push_back(row.context);
    return contexts;
  }
  // Only the two match-everything bypass entries.
  void ExpectPassthroughOnly() {
    for (std::uint32_t direction : {q2::kSPDInbound, q2::kSPDOutbound}) {
      std::vector<SPDRow> rows = Rows(direction);
      // Guards the rows[0] below. Being an ASSERT in a helper, it ends only this helper, and the
      // calling test goes on.
      ASSERT_EQ(rows.size(), 1u) << "direction " << direction;
      EXPECT_EQ(rows[0].context, 0u);
      EXPECT_EQ(rows[0].action, q2::kSPDActionBypass);
      EXPECT_EQ(rows[0].selector.present, 0u);
    }
  }
  std::uint32_t SACount() {
    std::uint32_t n = 0;
    TRefPointer<C_Q2IPSecSADEntry> rpEntry, rpPrevious;
    while (sad_->Enumerate(rpEntry, rpPrevious) == 0) {
      ++n;
      rpPrevious = rpEntry;
    }
    return n;
  }
  // Reads the whole log file anew on each call. A file that cannot be opened gives an empty
  // string, so a search for an expected line then fails.
  std::string ServiceLog() const {
    std::ifstream file(root_ + "/Windows/" + q2test::ProgramName() + ".txt", std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  policyfixture::PolicyFixture policy_;
  TRefPointer<EventQueue> queue_;
  TRefPointer<C_PolicyStore> store_;
  InterfaceCollector collector_;
  TRefPointer<C_Q2IPSecNetworkInterface> interface_;
  // ManagerObjectTest fetches this and sad_ again after it has moved the adapter to its own
  // address, because interface_ may then be another object.
  TRefPointer<C_Q2IPSecSPD> spd_;
  TRefPointer<C_Q2IPSecSAD> sad_;
};

}  // namespace managertest
