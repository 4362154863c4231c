// The policy manager's validation and queries on the service's own store.
#include <gtest/gtest.h>

#include "policystore_fixture.h"

namespace {

using clienttest::FillConnection;

class PolicyManagerTest : public clienttest::PolicyStoreTest {};

TEST_F(PolicyManagerTest, DefaultFileHoldsTheSharedObjectsAndANewConnectionValidates) {
  EXPECT_EQ(Validate(), POLICY_STORE_VALID);
  for (const char* rule : {"IPSec IKE Port Bypass Rule", "IPSec IKE NATT Port Bypass Rule",
                           "IPSec IKE CES NATT Port Bypass Rule", "IPSec Bypass Rule", "IPSec DNS Port Bypass Rule"})
    EXPECT_TRUE(Find(NAMED_OBJECT_SA_RULE, rule)) << rule;
  for (const char* action : {"IKE Negotiation Action", "IPSec Tunnel Action", "IKE Negotiation Action Main",
                             "IKE Negotiation Action Aggr DH1", "IKE Negotiation Action Aggr DH2",
                             "IKE Negotiation Action Aggr DH5", "IPSec Tunnel Action Auto"})
    EXPECT_TRUE(Find(NAMED_OBJECT_SA_ACTION, action)) << action;
  EXPECT_TRUE(Find(NAMED_OBJECT_SA_TRANSFORM, "ESP Transform"));
  EXPECT_TRUE(Find(NAMED_OBJECT_SA_TRANSFORM, "IPCOMP Transform"));
  EXPECT_TRUE(Find(NAMED_OBJECT_SA_PROPOSAL, "IKE Proposal"));
  EXPECT_EQ(Info("Kestrova/KestrovaVPN/VPNClient/AggrModeDHGroup"), (std::vector<std::uint8_t>{2}));
  // The manager's limits bound a flood of first messages (0 would mean none).
  EXPECT_EQ(Info("Caldrix/Pellamor/ManagerQ2/MaxPeers"), (std::vector<std::uint8_t>{0, 0, 0, 64}));
  EXPECT_EQ(Info("Caldrix/Pellamor/ManagerQ2/MaxPhase1Sessions"), (std::vector<std::uint8_t>{0, 0, 0, 32}));
  EXPECT_EQ(Info("Caldrix/Pellamor/ManagerQ2/MaxPhase2Sessions"), (std::vector<std::uint8_t>{0, 0, 0, 64}));
  // No connection.
  EXPECT_TRUE(Names(NAMED_OBJECT_IKE_IDENTITY).empty());
  EXPECT_TRUE(Names(NAMED_OBJECT_IP_PROTOCOL_ENDPOINT).empty());

  for (int style : {AUTO_SETUP_STYLE_AUTO, AUTO_SETUP_STYLE_MANUAL}) {
    PolicyGuiData data(TStringRef(""));
    FillConnection(data, style == AUTO_SETUP_STYLE_AUTO ? "Auto" : "Manual");
    data.ApplyAutoSetupStyle(style);
    StatusCode status = -1;
    ASSERT_EQ(manager_.WriteToPolicyStore(status, data), MSUCCESS);
    EXPECT_EQ(Validate(), POLICY_STORE_VALID);
    // Activated, the walk from the endpoint reaches the whole graph.
    ASSERT_EQ(manager_.ActivateConnection(status, data.GetConnectionName()), MSUCCESS);
    EXPECT_EQ(Validate(), POLICY_STORE_VALID) << style;
    EXPECT_EQ(manager_.ValidateConfiguration(status), MSUCCESS);
    EXPECT_TRUE(AppLogged("Policy Store Valid"));
  }
}

}  // namespace
