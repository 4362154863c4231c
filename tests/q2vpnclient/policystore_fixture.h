// The policy manager on the IKE service's own policy store: a device root with the store's
// folder, the crypto library and the event queue, the store opened and filled from the default
// policy file that lies beside the test binary, and the headless dialog back end for the
// questions the manager asks.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_test_support.h"
#include "mcrypto/cryptolib.h"
#include "mfc/headless.h"
#include "mlib/module.h"
#include "q2ike/database/policystore.h"
#include "q2ike/system/eventqueue.h"
#include "q2vpnclient/policymanager/policymanager.h"

namespace clienttest {

inline std::string DefaultPolicyFile() { return std::string(KV_TEST_BINARY_DIR) + "/VPNClientDefault.xml"; }

class PolicyStoreTest : public AppLogTest {
 protected:
  void SetUp() override {
    AppLogTest::SetUp();
    ASSERT_GE(SetModulePath("/store/kvike.exe"), 0);
    std::filesystem::create_directories(root_ + "/store");
    ASSERT_EQ(mCrypto::CryptoLib::Initialize(), MSUCCESS);
    StatusCode status = MSUCCESS;
    queue_ = new EventQueue(status, EventQueue::kDefaultCapacity);
    ASSERT_EQ(status, MSUCCESS);
    ASSERT_NO_FATAL_FAILURE(Reopen());
    std::filesystem::copy_file(DefaultPolicyFile(), Host("/VPNClientDefault.xml"));
    if (loadDefaults_) {
      ASSERT_EQ(manager_.ImportSecureConnections(status, "\\VPNClientDefault.xml"), MSUCCESS);
    }
  }
  // Drops the store without ending what it holds uncommitted, as a stopped service does, and
  // opens it again from its file for the manager.
  void Reopen() {
    manager_.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>());
    store_.Reset();
    std::uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(7 + 13 * i);
    StatusCode status = MSUCCESS;
    E_SecureStoreErrorReason reason = NO_ERROR_REASON;
    C_PolicyStore::Create(status, reason, store_, TStringRef("VPNIKE_client"), ConstByteArray(key, 32), queue_, 1);
    ASSERT_EQ(status, MSUCCESS) << "reason " << reason;
    manager_.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>(store_.Get()));
  }
  void TearDown() override {
    manager_.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>());
    store_.Reset();
    queue_.Reset();
    mCrypto::CryptoLib::Terminate();
    AppLogTest::TearDown();
  }

  TRefPointer<C_NamedObject> Find(std::uint32_t type, const std::string& name) {
    TRefPointer<C_NamedObject> rpObject;
    store_->FindObject(rpObject, type, TStringRef(name.c_str()));
    return rpObject;
  }
  template <class T>
  const T& Get(std::uint32_t type, const std::string& name) {
    found_ = Find(type, name);
    EXPECT_TRUE(found_) << name;
    return static_cast<const T&>(*found_);
  }
  // Names of every object of the type, in the store's order.
  std::vector<std::string> Names(std::uint32_t type) {
    std::vector<std::string> names;
    TRefPointer<C_NamedObject> rpCurrent;
    for (;;) {
      TRefPointer<C_NamedObject> rpNext;
      if (GetNextNamedObject(*store_, rpNext, type, rpCurrent.Get()) < 0 || !rpNext) return names;
      names.push_back(rpNext->ObjectName().CStr());
      rpCurrent = rpNext;
    }
  }
  // Every object of any type whose name holds the text.
  std::vector<std::string> NamesHolding(const std::string& text) {
    std::vector<std::string> all;
    for (std::uint32_t type = 1; type <= 12; ++type)
      for (const std::string& name : Names(type))
        if (name.find(text) != std::string::npos) all.push_back(name);
    return all;
  }
  static std::vector<std::string> List(const MStringList& list) {
    std::vector<std::string> names;
    for (auto it = list.Begin(); !(it == list.End()); ++it) names.push_back((*it).CStr());
    return names;
  }
  std::vector<std::uint8_t> Info(const std::string& name) {
    TRefPointer<C_NamedObject> rp = Find(NAMED_OBJECT_OTHER_INFO, name);
    if (!rp) return {};
    const DynamicByteArray& info = static_cast<C_OtherInfo&>(*rp).Info();
    return std::vector<std::uint8_t>(info.Data(), info.Data() + info.Size());
  }
  bool HasInfo(const std::string& name) { return static_cast<bool>(Find(NAMED_OBJECT_OTHER_INFO, name)); }
  E_PolicyStoreState Validate() {
    StatusCode status = -1;
    E_PolicyStoreState state = POLICY_STORE_NOT_LOADED;
    store_->ValidatePolicyStoreConfiguration(status, state);
    EXPECT_EQ(status, MSUCCESS);
    return state;
  }

  bool loadDefaults_ = true;
  mfc::HeadlessBackend backend_;
  TRefPointer<EventQueue> queue_;
  TRefPointer<C_PolicyStore> store_;
  TRefPointer<C_NamedObject> found_;
  PolicyManager manager_;
};

// A connection as the editor leaves it.
inline void FillConnection(PolicyGuiData& data, const char* name = "Office") {
  data.SetConnectionName(TStringRef(name));
  data.SetGatewayAddress(IPAddress(203, 0, 113, 10));
  data.SetIdentityType(IDENTITY_FQDN);
  data.SetUserIdentity(TStringRef("vpngroup"));
  data.SetSharedSecret(TStringRef("group secret"));
  data.SetVirtualAdapterAddress(IPAddress(10, 9, 8, 7));
  data.SetVirtualAdapterSubnetMask(IPAddress(255, 255, 255, 0));
  MStringList subnets;
  subnets.Add(TStringRef("10.1.0.0:255.255.0.0"));
  subnets.Add(TStringRef("10.2.3.4:255.255.255.255"));
  data.SetTunnelSubnets(subnets);
  data.SetXAuthUserName(TStringRef("alice"));
  data.SetXAuthPassword(TStringRef("alice pw"));
}

}  // namespace clienttest
