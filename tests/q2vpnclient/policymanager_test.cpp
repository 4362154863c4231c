// The policy manager's validation and queries on the service's own store.
#include <gtest/gtest.h>

#include "policystore_fixture.h"

namespace {

using clienttest::FillConnection;

// The service's store with the validation's answer chosen by the test.
class ValidationStub : public C_PolicyStoreBase {
 public:
  // The stub keeps the store in a TRefPointer and passes it every call except the validation, so
  // the manager still works on real objects while the test dictates the verdict.
  explicit ValidationStub(C_PolicyStore* real) : m_real(real) {}
  StatusCode GetStatistics(StatusCode& status, PolicyStoreStatistics& statistics) override {
    return m_real->GetStatistics(status, statistics);
  }
  // The status goes out both as the return value and through the reference. The state is written
  // only when the status is not negative, so after a failed call the caller's state keeps whatever
  // it held. The cast lets a test return a number such as 9, which the manager reports as unknown.
  StatusCode ValidatePolicyStoreConfiguration(StatusCode& status, E_PolicyStoreState& state) override {
    status = callStatus;
    if (callStatus >= 0) state = static_cast<E_PolicyStoreState>(answer);
    return status;
  }
  C_NamedObjectContainer& IPSecPolicyGroups() override { return m_real->IPSecPolicyGroups(); }
  C_NamedObjectContainer& ChangeIPSecPolicyGroups() override { return m_real->ChangeIPSecPolicyGroups(); }
  C_NamedObjectContainer& SATransforms() override { return m_real->SATransforms(); }
  C_NamedObjectContainer& ChangeSATransforms() override { return m_real->ChangeSATransforms(); }
  C_NamedObjectContainer& SAProposals() override { return m_real->SAProposals(); }
  C_NamedObjectContainer& ChangeSAProposals() override { return m_real->ChangeSAProposals(); }
  C_NamedObjectContainer& SAActions() override { return m_real->SAActions(); }
  C_NamedObjectContainer& ChangeSAActions() override { return m_real->ChangeSAActions(); }
  C_NamedObjectContainer& SARules() override { return m_real->SARules(); }
  C_NamedObjectContainer& ChangeSARules() override { return m_real->ChangeSARules(); }
  C_NamedObjectContainer& SAConditions() override { return m_real->SAConditions(); }
  C_NamedObjectContainer& ChangeSAConditions() override { return m_real->ChangeSAConditions(); }
  C_NamedObjectContainer& FilterEntries() override { return m_real->FilterEntries(); }
  C_NamedObjectContainer& ChangeFilterEntries() override { return m_real->ChangeFilterEntries(); }
  C_NamedObjectContainer& IPProtocolEndpoints() override { return m_real->IPProtocolEndpoints(); }
  C_NamedObjectContainer& ChangeIPProtocolEndpoints() override { return m_real->ChangeIPProtocolEndpoints(); }
  C_NamedObjectContainer& IKEIdentities() override { return m_real->IKEIdentities(); }
  C_NamedObjectContainer& ChangeIKEIdentities() override { return m_real->ChangeIKEIdentities(); }
  C_NamedObjectContainer& Credentials() override { return m_real->Credentials(); }
  C_NamedObjectContainer& ChangeCredentials() override { return m_real->ChangeCredentials(); }
  C_NamedObjectContainer& OtherInfos() override { return m_real->OtherInfos(); }
  C_NamedObjectContainer& ChangeOtherInfos() override { return m_real->ChangeOtherInfos(); }
  C_NamedObjectContainer& CredentialManagementServices() override { return m_real->CredentialManagementServices(); }
  C_NamedObjectContainer& ChangeCredentialManagementServices() override { return m_real->ChangeCredentialManagementServices(); }
  // The pointer leads to a non-const store even inside a const method. The cast selects the
  // store's const overload; without it the call would resolve to the non-const one.
  const C_NamedObjectContainer& GetPolicyGroupContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetPolicyGroupContainer(); }
  C_NamedObjectContainer& GetPolicyGroupContainer() override { return m_real->GetPolicyGroupContainer(); }
  const C_NamedObjectContainer& GetSATransformContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetSATransformContainer(); }
  C_NamedObjectContainer& GetSATransformContainer() override { return m_real->GetSATransformContainer(); }
  const C_NamedObjectContainer& GetSAProposalContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetSAProposalContainer(); }
  C_NamedObjectContainer& GetSAProposalContainer() override { return m_real->GetSAProposalContainer(); }
  const C_NamedObjectContainer& GetSAActionContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetSAActionContainer(); }
  C_NamedObjectContainer& GetSAActionContainer() override { return m_real->GetSAActionContainer(); }
  const C_NamedObjectContainer& GetSARuleContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetSARuleContainer(); }
  C_NamedObjectContainer& GetSARuleContainer() override { return m_real->GetSARuleContainer(); }
  const C_NamedObjectContainer& GetSAConditionContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetSAConditionContainer(); }
  C_NamedObjectContainer& GetSAConditionContainer() override { return m_real->GetSAConditionContainer(); }
  const C_NamedObjectContainer& GetFilterEntryContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetFilterEntryContainer(); }
  C_NamedObjectContainer& GetFilterEntryContainer() override { return m_real->GetFilterEntryContainer(); }
  const C_NamedObjectContainer& GetIPProtocolEndpointContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetIPProtocolEndpointContainer(); }
  C_NamedObjectContainer& GetIPProtocolEndpointContainer() override { return m_real->GetIPProtocolEndpointContainer(); }
  const C_NamedObjectContainer& GetIKEIdentityContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetIKEIdentityContainer(); }
  C_NamedObjectContainer& GetIKEIdentityContainer() override { return m_real->GetIKEIdentityContainer(); }
  const C_NamedObjectContainer& GetCredentialContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetCredentialContainer(); }
  C_NamedObjectContainer& GetCredentialContainer() override { return m_real->GetCredentialContainer(); }
  const C_NamedObjectContainer& GetOtherInfoContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetOtherInfoContainer(); }
  C_NamedObjectContainer& GetOtherInfoContainer() override { return m_real->GetOtherInfoContainer(); }
  const C_NamedObjectContainer& GetCredentialManagementServiceContainer() const override { return static_cast<const C_PolicyStore&>(*m_real).GetCredentialManagementServiceContainer(); }
  C_NamedObjectContainer& GetCredentialManagementServiceContainer() override { return m_real->GetCredentialManagementServiceContainer(); }

  // With both fields at zero the stub reports a valid store. A test changes them between calls
  // through its own pointer to the stub.
  std::uint32_t answer = 0;
  std::int32_t callStatus = 0;

 private:
  TRefPointer<C_PolicyStore> m_real;
};

// The store, the manager working on it and the lookup helpers (Find, Names, Info, Validate) come
// from PolicyStoreTest. The helpers let a test check the stored objects directly instead of
// trusting the manager's answers.
class PolicyManagerTest : public clienttest::PolicyStoreTest {};

TEST_F(PolicyManagerTest, DefaultFileHoldsTheSharedObjectsAndANewConnectionValidates) {
  // Validated before anything is written, so a failure further down can be blamed on the
  // connection and not on the default file.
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
  // Info gives the raw bytes of the stored value. This one is a single byte, and its 2 equals the
  // aggressive-mode group a new settings record starts with.
  EXPECT_EQ(Info("Kestrova/KestrovaVPN/VPNClient/AggrModeDHGroup"), (std::vector<std::uint8_t>{2}));
  // The manager's limits bound a flood of first messages (0 would mean none).
  EXPECT_EQ(Info("Caldrix/Pellamor/ManagerQ2/MaxPeers"), (std::vector<std::uint8_t>{0, 0, 0, 64}));
  // The limits are stored as four bytes with the highest first, so {0, 0, 0, 32} reads as 32.
  EXPECT_EQ(Info("Caldrix/Pellamor/ManagerQ2/MaxPhase1Sessions"), (std::vector<std::uint8_t>{0, 0, 0, 32}));
  EXPECT_EQ(Info("Caldrix/Pellamor/ManagerQ2/MaxPhase2Sessions"), (std::vector<std::uint8_t>{0, 0, 0, 64}));
  // No connection.
  EXPECT_TRUE(Names(NAMED_OBJECT_IKE_IDENTITY).empty());
  // Identities and endpoints are what a connection adds, so both lists must start empty. The
  // log-on test relies on the same rule when it checks that deleting a connection leaves no
  // endpoint behind.
  EXPECT_TRUE(Names(NAMED_OBJECT_IP_PROTOCOL_ENDPOINT).empty());

  // Nothing is deleted between the passes. The second one writes, activates and validates "Manual"
  // in a store that still holds the activated "Auto", so the two connections must also be valid
  // side by side.
  for (int style : {AUTO_SETUP_STYLE_AUTO, AUTO_SETUP_STYLE_MANUAL}) {
    PolicyGuiData data(TStringRef(""));
    FillConnection(data, style == AUTO_SETUP_STYLE_AUTO ? "Auto" : "Manual");
    // Applied after FillConnection, so the style under test has the last word over whatever the
    // helper set.
    data.ApplyAutoSetupStyle(style);
    StatusCode status = -1;
    ASSERT_EQ(manager_.WriteToPolicyStore(status, data), MSUCCESS);
    // Checking between the write and the activation tells a badly written connection from one that
    // only fails once it is active.
    EXPECT_EQ(Validate(), POLICY_STORE_VALID);
    // Activated, the walk from the endpoint reaches the whole graph.
    ASSERT_EQ(manager_.ActivateConnection(status, data.GetConnectionName()), MSUCCESS);
    EXPECT_EQ(Validate(), POLICY_STORE_VALID) << style;
    // Validate gives the store's verdict, while this call goes through the manager, which turns
    // the verdict into a status and a log line.
    EXPECT_EQ(manager_.ValidateConfiguration(status), MSUCCESS);
    EXPECT_TRUE(AppLogged("Policy Store Valid"));
  }
}

// Each of the six rows runs at two log thresholds, twelve runs in all. The returned status must
// not depend on the threshold; only the logging may. Every verdict but 0 ends in -59, and so does
// a failed call: the last row's -14 is not passed on, although its verdict field is 0.
TEST_F(PolicyManagerTest, ValidationMapsEveryProblemToTheCorruptStoreStatus) {
  struct Row {
    std::uint32_t answer;
    std::int32_t callStatus;
    const char* line;
    bool errorLevel;  // 0x20; otherwise 0x40
    std::int32_t status;
  } rows[] = {
      {0, 0, "Policy Store Valid", false, 0},
      {1, 0, "Missing Object Invalid Configuration Detected", false, -59},
      {2, 0, "Invalid Object Configuration Detected", true, -59},
      {3, 0, "Unmarshal failed, invalid Configuration Detected", true, -59},
      {9, 0, "Unknown Invalid Configuration Detected", true, -59},
      {0, -14, "The call to ValidatePolicyStoreConfiguration()", true, -59},
  };
  // The test keeps its own pointer to the stub, so it can change the answers after the manager has
  // taken the stub as its store.
  TRefPointer<ValidationStub> stub = new ValidationStub(store_.Get());
  manager_.AttachPolicyStore(TRefPointer<C_PolicyStoreBase>(stub.Get()));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    stub->answer = row.answer;
    stub->callStatus = row.callStatus;
    // At threshold 0x20 only the error lines are written.
    for (DWORD level : {DWORD{0x40}, DWORD{0x20}}) {
      // The threshold is a four-byte registry value, and DebugLogInit has to follow the write for
      // it to take effect. The log is then cleared, so a line from the previous run cannot satisfy
      // the check.
      clienttest::SetAppValue(u"LogLevel", REG_DWORD, &level, 4);
      DebugLogInit();
      ClearAppLog();
      // No row expects 1, so a match shows that the manager has written the status itself.
      StatusCode status = 1;
      EXPECT_EQ(manager_.ValidateConfiguration(status), row.status);
      EXPECT_EQ(status, row.status);
      const bool written = AppLogHas(row.line);
      // At 0x40 each line must appear; at 0x20 just those marked as errors. The "Missing Object"
      // row, for example, is logged at 0x40 and must be absent at 0x20, yet returns -59 both
      // times.
      EXPECT_EQ(written, level == 0x40 || row.errorLevel) << "threshold " << level;
    }
  }
}

// An update is wanted in one state only: the default bypass rules are there but the CES rule is
// missing. The steps run from a complete store through that state to one without the bypass rule
// and then to an empty one, so their order matters.
TEST_F(PolicyManagerTest, DefaultBypassRulesAndTheUpdateQuestion) {
  EXPECT_TRUE(manager_.HasDefaultBypassRules());
  EXPECT_FALSE(manager_.DefaultsNeedUpdate());
  // The older default policy lacks the CES rule: an update is asked for.
  ASSERT_EQ(EraseNamedObject(*store_, NAMED_OBJECT_SA_RULE, TStringRef("IPSec IKE CES NATT Port Bypass Rule")), 0);
  EXPECT_TRUE(manager_.DefaultsNeedUpdate());
  // Without this rule the store no longer counts as holding the default policy, so the update
  // question turns back to false even though the CES rule is still missing.
  ASSERT_EQ(EraseNamedObject(*store_, NAMED_OBJECT_SA_RULE, TStringRef("IPSec Bypass Rule")), 0);
  EXPECT_FALSE(manager_.HasDefaultBypassRules());
  EXPECT_FALSE(manager_.DefaultsNeedUpdate());
  StatusCode status = MSUCCESS;
  manager_.ClearPolicyStore(status);
  // Clearing removes the shared default objects as well as connections: each of the types 1 to 12
  // must be empty afterwards.
  for (std::uint32_t type = 1; type <= 12; ++type) EXPECT_TRUE(Names(type).empty()) << type;
  EXPECT_FALSE(manager_.HasDefaultBypassRules());
  EXPECT_FALSE(manager_.DefaultsNeedUpdate());
  // A manager that has not logged on and has no store attached answers false too, so the question
  // may be asked before a log-on.
  PolicyManager loggedOff;
  EXPECT_FALSE(loggedOff.DefaultsNeedUpdate());
}

TEST_F(PolicyManagerTest, ConnectionNamesAndTheActiveConnection) {
  StatusCode status = MSUCCESS;
  for (const char* name : {"Beta", "Alpha"}) {
    PolicyGuiData data(TStringRef(""));
    FillConnection(data, name);
    ASSERT_EQ(manager_.WriteToPolicyStore(status, data), MSUCCESS);
  }
  // An identity without "_" is no connection's.
  MStringList none;
  // The identity is built by hand and inserted straight into the container, because the manager's
  // own write would give it a name with the separator.
  TRefPointer<C_Identity> id = new C_IdentityFQDN(status, TStringRef("x"), 17, 500);
  TRefPointer<C_NamedObject> loose = new C_IKEIdentity(status, TStringRef("LooseIdentity"), id, TStringRef(""), none, 0);
  ASSERT_EQ(store_->GetIKEIdentityContainer().Insert(loose), MSUCCESS);

  // The expected list is taken from the store, so the test does not assume in which order Alpha
  // and Beta come back. The text before the first "_" is the connection's name: "Alpha_IKE
  // Identity" gives "Alpha". That is unambiguous because ValidateConnectionName refuses "_" in a
  // name.
  std::vector<std::string> expected;
  for (const std::string& name : Names(NAMED_OBJECT_IKE_IDENTITY))
    if (name.find('_') != std::string::npos) expected.push_back(name.substr(0, name.find('_')));
  MStringList names;
  // GetConnectionNames appends to the list and does not clear it, so this entry must still come
  // first. A caller wanting only the current names has to pass an empty list.
  names.Add(TStringRef("kept"));
  EXPECT_EQ(manager_.GetConnectionNames(status, names), MSUCCESS);
  expected.insert(expected.begin(), "kept");
  EXPECT_EQ(List(names), expected);
  // Guards against both lists being equal but too short: "kept", Alpha and Beta make three, and
  // the loose identity is not counted.
  EXPECT_EQ(expected.size(), 3u);

  EXPECT_TRUE(manager_.ConnectionExists(TStringRef("Alpha")));
  // The whole name has to match; being the start of a stored name is not enough.
  EXPECT_FALSE(manager_.ConnectionExists(TStringRef("Alph")));
  EXPECT_FALSE(manager_.ConnectionExists(TStringRef("Gamma")));

  TStaticString<128> active;
  // With no active connection the caller's string is left as it was. The marker text shows this,
  // and a caller must set its own starting value to tell the two cases apart.
  active.Assign(TStringRef("unchanged"));
  EXPECT_STREQ(manager_.GetActiveConnectionName(active).CStr(), "unchanged");
  ASSERT_EQ(manager_.ActivateConnection(status, TStringRef("Alpha")), MSUCCESS);
  EXPECT_STREQ(manager_.GetActiveConnectionName(active).CStr(), "Alpha");
}

TEST_F(PolicyManagerTest, AttributeQueriesAndTheCompletenessCheck) {
  StatusCode status = MSUCCESS;
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  data.SetReadOnly(true);
  data.SetVirtualAdapterEnabled(false);
  ASSERT_EQ(manager_.WriteToPolicyStore(status, data), MSUCCESS);
  EXPECT_TRUE(manager_.IsReadOnly(TStringRef("Office")));
  EXPECT_FALSE(manager_.IsVirtualAdapterEnabled(TStringRef("Office")));
  // An unknown connection answers false to both questions. For the adapter this differs from a new
  // record, where it is enabled, so false does not prove that the connection exists.
  EXPECT_FALSE(manager_.IsVirtualAdapterEnabled(TStringRef("Nowhere")));
  EXPECT_FALSE(manager_.IsReadOnly(TStringRef("Nowhere")));

  // The XAuth flag picks the wording: with it on, the missing item is called a group name or group
  // password, with it off a user identity or shared secret. Each incomplete row leaves out exactly
  // one of the two.
  struct Row {
    bool xauth;
    const char* identity;
    const char* secret;
    bool complete;
    const char* message;
  } rows[] = {{true, "group", "", false, "group password is not specified"},
              {false, "me", "", false, "shared secret is not specified"},
              {true, "", "s", false, "group name is not specified."},
              {false, "", "s", false, "user identity is not specified."},
              {true, "group", "s", true, ""}};
  for (const Row& row : rows) {
    data.SetXAuthEnabled(row.xauth);
    data.SetUserIdentity(TStringRef(row.identity));
    data.SetSharedSecret(TStringRef(row.secret));
    // The check takes just a name and reads the stored connection, so each row must be written
    // first. Writing the same name again replaces the previous row's values.
    ASSERT_EQ(manager_.WriteToPolicyStore(status, data), MSUCCESS);
    TDynamicString message;
    // The marker shows that the reason is appended to the caller's text. The first row ends as
    // ">group password is not specified", and the complete one leaves just ">".
    message.Assign(TStringRef(">"));
    EXPECT_EQ(manager_.CheckConnectionComplete(TStringRef("Office"), message), row.complete) << row.message;
    EXPECT_EQ(std::string(message.CStr()), std::string(">") + row.message);
  }
}

TEST_F(PolicyManagerTest, StoreAttributeLastSelectionAndExportFull) {
  StatusCode status = MSUCCESS;
  TDynamicString name;
  name.Assign(TStringRef("Kestrova/KestrovaVPN/VPNClient/Office"));
  const std::uint8_t one = 1;
  // The suffix is appended to the caller's own string to form the key
  // "Kestrova/KestrovaVPN/VPNClient/Office/Read Only". On success it is taken off again, so the
  // same string can serve for the next attribute.
  EXPECT_EQ(manager_.StoreAttribute(status, store_->GetOtherInfoContainer(), name, TStringRef("/Read Only"),
                                    ConstByteArray(&one, 1)),
            MSUCCESS);
  EXPECT_STREQ(name.CStr(), "Kestrova/KestrovaVPN/VPNClient/Office");
  EXPECT_EQ(Info("Kestrova/KestrovaVPN/VPNClient/Office/Read Only"), std::vector<std::uint8_t>{1});
  // A name the store refuses keeps its suffix and gives the store's status.
  EXPECT_EQ(manager_.StoreAttribute(status, store_->GetOtherInfoContainer(), name, TStringRef(":bad"),
                                    ConstByteArray(&one, 1)),
            -12);
  // After a failure the string still carries the suffix, so it must be set anew before it is used
  // for another attribute.
  EXPECT_STREQ(name.CStr(), "Kestrova/KestrovaVPN/VPNClient/Office:bad");

  TStaticString<128> selected;
  // Unlike the active connection's name, the last selection empties the caller's string when
  // nothing is stored.
  selected.Assign(TStringRef("x"));
  EXPECT_EQ(manager_.GetLastSelectedPolicy(selected).Length(), 0u);
  EXPECT_EQ(manager_.SetLastSelectedPolicy(status, TStringRef("Office")), MSUCCESS);
  // The second write replaces the first; an existing selection is not an error.
  EXPECT_EQ(manager_.SetLastSelectedPolicy(status, TStringRef("Home")), MSUCCESS);
  EXPECT_STREQ(manager_.GetLastSelectedPolicy(selected).CStr(), "Home");
  // The name is stored as its bare characters without a closing zero: "Home" takes four bytes.
  EXPECT_EQ(Info("Kestrova/KestrovaVPN/VPNClient/LastSelectedPolicy"), (std::vector<std::uint8_t>{'H', 'o', 'm', 'e'}));

  // The export reports success and still leaves no file under this name, so its status alone does
  // not tell a caller that a file exists.
  EXPECT_EQ(manager_.ExportFull(status, "\\full.xml", true), MSUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Host("/full.xml")));
}

}  // namespace
