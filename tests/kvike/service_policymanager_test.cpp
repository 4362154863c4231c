// The VPN client's policy manager against the whole IKE service in a network namespace of the
// test's own: its log-on on the service's port, the shipped default objects and a connection
// written through the service's store, the service's own validation, and an activated
// connection's rescan rewriting the packet engine's SPD.
#include "service_fixture.h"

#include <filesystem>

#include "q2ike/util/namedobjectcontainer.h"
#include "q2vpnclient/clientutil.h"
#include "q2vpnclient/policyguidata.h"
#include "q2vpnclient/policymanager/policymanager.h"

namespace {

using namespace servicetest;

void FillConnection(PolicyGuiData& data) {
  data.SetConnectionName(TStringRef("Office"));
  data.SetGatewayAddress(IPAddress(127, 0, 0, 3));
  data.SetIdentityType(IDENTITY_FQDN);
  data.SetUserIdentity(TStringRef("vpngroup"));
  data.SetSharedSecret(TStringRef("group secret"));
  data.SetVirtualAdapterAddress(IPAddress(10, 9, 8, 7));
  data.SetVirtualAdapterSubnetMask(IPAddress(255, 255, 255, 0));
  MStringList subnets;
  subnets.Add(TStringRef("10.1.0.0:255.255.0.0"));
  data.SetTunnelSubnets(subnets);
  data.SetXAuthUserName(TStringRef("alice"));
  data.SetXAuthPassword(TStringRef("alice pw"));
}

class ServicePolicyManagerTest : public ServiceTest {
 protected:
  void TearDown() override {
    manager_.reset();  // the RPC connection goes before the service
    ServiceTest::TearDown();
  }
  // The default objects as the programs' folder holds them, read from the device root.
  void ImportDefaults() {
    std::filesystem::copy_file(KV_DEFAULT_POLICY, root_ + "/VPNClientDefault.xml",
                               std::filesystem::copy_options::overwrite_existing);
    StatusCode status = 0;
    ASSERT_EQ(manager_->ImportSecureConnections(status, "\\VPNClientDefault.xml"), MSUCCESS);
  }

  std::unique_ptr<PolicyManager> manager_ = std::make_unique<PolicyManager>();
};

TEST_F(ServicePolicyManagerTest, LogOnValidationAndRescanThroughTheService) {
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(rpcPort_, kPolicyStoreRPCPort);
  StatusCode status = 0;
  const StatusCode wrong = manager_->Logon(status, TStringRef(kUser), TStringRef("not the password"));
  EXPECT_TRUE(wrong == MERR_END_OF_DATA || wrong == MERR_IO) << static_cast<int>(wrong);
  EXPECT_FALSE(manager_->IsLoggedOn());
  ASSERT_EQ(manager_->Logon(status, TStringRef(kUser), TStringRef(kPassword)), MSUCCESS);
  ASSERT_TRUE(manager_->IsLoggedOn());

  ImportDefaults();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(manager_->HasDefaultBypassRules());
  EXPECT_EQ(manager_->ValidateConfiguration(status), MSUCCESS) << "the service validates the default objects";

  // An endpoint in the service's store that names a group not stored: the service's validation
  // finds it.
  auto& held = *System()->GetPolicyStore();
  ASSERT_EQ(StoreNamedObject(held, policyfixture::Endpoint("dangling", {"no such group"}, {})), MSUCCESS);
  EXPECT_EQ(manager_->ValidateConfiguration(status), KVSTATUS_POLICY_STORE_INVALID);
  ASSERT_EQ(EraseNamedObject(held, NAMED_OBJECT_IP_PROTOCOL_ENDPOINT, TStringRef("dangling")), MSUCCESS);
  EXPECT_EQ(manager_->ValidateConfiguration(status), MSUCCESS);

  // A connection written and activated: valid, and in force in the engine once rescanned.
  const auto before = EngineSPD(1);
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  ASSERT_EQ(manager_->WriteToPolicyStore(status, data), MSUCCESS);
  EXPECT_EQ(manager_->ValidateConfiguration(status), MSUCCESS);
  ASSERT_EQ(manager_->ActivateConnection(status, TStringRef("Office")), MSUCCESS);
  EXPECT_EQ(EngineSPD(1), before) << "nothing changes in the engine before the rescan";
  ASSERT_EQ(manager_->RescanPolicy(status), MSUCCESS);
  const auto active = EngineSPD(1);
  EXPECT_GT(active.size(), before.size()) << "the connection's entries are in force";
  TStaticString<128> name;
  EXPECT_STREQ(manager_->GetActiveConnectionName(name).CStr(), "Office");

  ASSERT_EQ(manager_->DeactivateConnection(status), MSUCCESS);
  ASSERT_EQ(manager_->RescanPolicy(status), MSUCCESS);
  EXPECT_EQ(EngineSPD(1), before) << "deactivated: the connection's entries are gone";
  ASSERT_EQ(manager_->DeleteConnection(status, TStringRef("Office")), MSUCCESS);
  EXPECT_EQ(manager_->ValidateConfiguration(status), MSUCCESS);
}

}  // namespace
