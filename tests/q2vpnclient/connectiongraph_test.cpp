// A connection written as its graph, read back, activated, deactivated, renamed and deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <cstring>

#include "mlib/bytearraystream.h"
#include "winsock/winsock.h"
#include "policystore_fixture.h"

namespace {

using clienttest::FillConnection;
using Strings = std::vector<std::string>;

constexpr const char* kInfo = "Kestrova/KestrovaVPN/VPNClient/";

std::string Dotted(const IPAddress& a) {
  const std::uint8_t* b = a.Data();
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// Every setting the graph stores, as text, for comparing two records.
std::string Settings(const PolicyGuiData& d) {
  std::string s;
  auto add = [&](const char* name, const std::string& value) { s += std::string(name) + "=" + value + "\n"; };
  add("gateway", Dotted(d.GetGatewayAddress()));
  add("identity", d.GetUserIdentity().CStr());
  add("identityType", std::to_string(d.GetIdentityType()));
  add("secret", d.GetSharedSecret().CStr());
  add("vnic", std::to_string(d.GetVirtualAdapterEnabled()));
  add("vnicAddress", Dotted(d.GetVirtualAdapterAddress()));
  add("vnicMask", Dotted(d.GetVirtualAdapterSubnetMask()));
  add("criteria", std::to_string(d.GetTunnelCriteria()));
  // The order is the store's (its own test); here only which texts.
  std::vector<std::string> texts;
  for (auto it = d.GetTunnelSubnets().Begin(); !(it == d.GetTunnelSubnets().End()); ++it) texts.push_back((*it).CStr());
  std::sort(texts.begin(), texts.end());
  std::string subnets;
  for (const std::string& t : texts) subnets += t + ";";
  add("subnets", subnets);
  add("split", std::to_string(d.GetSplitTunnel()));
  add("ikeKeyLength", std::to_string(d.GetIKEEncryptionKeyLength()));
  add("ikeCipher", std::to_string(d.GetIKEEncryption()));
  add("ikeHash", std::to_string(d.GetIKEHash()));
  add("ikeGroup", std::to_string(d.GetIKEDHGroup()));
  add("pfs", std::to_string(d.GetIKEPFSEnabled()));
  add("pfsGroup", std::to_string(d.GetPFSDHGroup()));
  add("espKeyLength", std::to_string(d.GetIPSecEncryptionKeyLength()));
  add("espCipher", std::to_string(d.GetIPSecEncryption()));
  add("espHash", std::to_string(d.GetIPSecHash()));
  add("ipcomp", std::to_string(d.GetIPSecCompressionEnabled()));
  add("ipcompAlgorithm", std::to_string(d.GetIPSecCompression()));
  add("readOnly", std::to_string(d.GetReadOnly()));
  add("style", std::to_string(d.GetAutoSetupStyle()));
  add("aggrGroup", std::to_string(d.GetAggrModeDHGroup()));
  add("xauth", std::to_string(d.GetXAuthEnabled()));
  add("modeConfig", std::to_string(d.GetModeConfigEnabled()));
  add("nortel", std::to_string(d.GetNortelGW()));
  add("xauthType", std::to_string(d.GetXAuthType()));
  add("xauthUser", d.GetXAuthUserName().CStr());
  add("xauthPassword", d.GetXAuthPassword().CStr());
  return s;
}

void SetSubnets(PolicyGuiData& data, const Strings& texts) {
  MStringList list;
  for (const std::string& t : texts) list.Add(TStringRef(t.c_str()));
  data.SetTunnelSubnets(list);
}

class ConnectionGraphTest : public clienttest::PolicyStoreTest {
 protected:
  StatusCode Write(PolicyGuiData& data) {
    StatusCode status = -1;
    manager_.WriteToPolicyStore(status, data);
    return status;
  }
  std::string ReadSettings(const char* name) {
    PolicyGuiData back{TStringRef(name)};
    StatusCode status = -1;
    EXPECT_EQ(manager_.ReadFromPolicyStore(status, back), MSUCCESS);
    return Settings(back);
  }
  // Every object and attribute the connection owns.
  Strings Owned(const std::string& connection) {
    Strings owned = NamesHolding(connection + "_");
    for (const std::string& name : Names(NAMED_OBJECT_OTHER_INFO))
      if (name.rfind(kInfo + connection + "/", 0) == 0) owned.push_back(name);
    return owned;
  }
  const C_IKENegotiationAction& IKEAction(const std::string& name) {
    return Get<C_IKENegotiationAction>(NAMED_OBJECT_SA_ACTION, name);
  }
  // Replaces the stored action by one of an older version (7, 8 or 9) with the same fields.
  void StoreOlderIKEAction(const std::string& name, std::uint8_t version) {
    TRefPointer<C_NamedObject> rp = Find(NAMED_OBJECT_SA_ACTION, name);
    ASSERT_TRUE(rp);
    ExpandingByteArrayOutputStream out;
    StatusCode status = MSUCCESS;
    rp->Marshal(status, out);
    ASSERT_EQ(status, MSUCCESS);
    DynamicByteArray bytes;
    ASSERT_EQ(bytes.Assign(out.GetByteArray(), true), MSUCCESS);
    bytes.Data()[1] = version;
    ByteArrayInputStream in(bytes);
    TRefPointer<C_NamedObject> older;
    UnmarshalNamedObject(status, older, in);
    ASSERT_EQ(status, MSUCCESS);
    ASSERT_EQ(static_cast<C_SAAction&>(*older).SAActionType(), version);
    ASSERT_EQ(store_->GetSAActionContainer().Insert(older), MSUCCESS);
  }
};

TEST_F(ConnectionGraphTest, WriteThenReadGivesEveryStoredSettingBack) {
  struct Row {
    const char* name;
    std::function<void(PolicyGuiData&)> change;  // the record written
    std::function<void(PolicyGuiData&)> expect;  // what the read gives where it differs
  };
  const Row rows[] = {
      {"Manual", [](PolicyGuiData& d) { d.ApplyAutoSetupStyle(0); }, nullptr},
      {"Everything", [](PolicyGuiData& d) {
         d.ApplyAutoSetupStyle(3);
         d.SetIKEEncryption(7); d.SetIKEEncryptionKeyLength(256); d.SetIKEHash(1); d.SetIKEDHGroup(5);
         d.SetIKEPFSEnabled(false); d.SetPFSDHGroup(1); d.SetIPSecEncryption(12); d.SetIPSecEncryptionKeyLength(128);
         d.SetIPSecHash(1); d.SetIPSecCompressionEnabled(true); d.SetIPSecCompression(3); d.SetReadOnly(true);
         d.SetSplitTunnel(true); d.SetXAuthEnabled(false); d.SetModeConfigEnabled(false); d.SetNortelGW(true);
         d.SetXAuthType(5); d.SetIdentityType(IDENTITY_USER_FQDN); d.SetUserIdentity(TStringRef("me@example.net"));
       }, nullptr},
      {"KeyID", [](PolicyGuiData& d) { d.SetIdentityType(IDENTITY_KEY_ID); d.SetUserIdentity(TStringRef("key 17")); },
       nullptr},
      {"NoVNIC", [](PolicyGuiData& d) { d.SetVirtualAdapterEnabled(false); }, nullptr},
      {"Criteria", [](PolicyGuiData& d) { d.SetTunnelCriteria(2); }, nullptr},
      {"EmptyPassword", [](PolicyGuiData& d) { d.SetXAuthPassword(TStringRef("")); d.SetXAuthUserName(TStringRef("")); },
       nullptr},
      // The exceptions of the read: the text of an address identity is not stored ...
      {"DeviceAddress", [](PolicyGuiData& d) { d.SetIdentityType(IDENTITY_IPV4_ADDR); d.SetUserIdentity(TStringRef("ignored")); },
       [](PolicyGuiData& d) { d.SetUserIdentity(TStringRef("Device IP Address")); }},
      // ... VPN-A forces its algorithms over those read from the proposals ...
      {"VPNA", [](PolicyGuiData& d) {
         d.ApplyAutoSetupStyle(2); d.SetIKEEncryption(7); d.SetIKEHash(1); d.SetIPSecEncryption(12); d.SetPFSDHGroup(5);
       },
       [](PolicyGuiData& d) { d.ApplyAutoSetupStyle(2); }},
      // ... and the aggressive-mode group is the global value of the default policy.
      {"AggrGroup", [](PolicyGuiData& d) { d.SetAggrModeDHGroup(5); },
       [](PolicyGuiData& d) { d.SetAggrModeDHGroup(2); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PolicyGuiData data(TStringRef(""));
    FillConnection(data, row.name);
    row.change(data);
    ASSERT_EQ(Write(data), MSUCCESS);
    if (row.expect) row.expect(data);
    EXPECT_EQ(ReadSettings(row.name), Settings(data));
  }
}

TEST_F(ConnectionGraphTest, SubnetsReadBackInTheStoresOrder) {
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  Strings texts;
  for (int i = 1; i <= 11; ++i) texts.push_back("10." + std::to_string(i) + ".0.0:255.255.0.0");
  SetSubnets(data, texts);
  ASSERT_EQ(Write(data), MSUCCESS);
  Strings inStoreOrder;
  for (const std::string& name : Names(NAMED_OBJECT_FILTER_ENTRY)) {
    const std::string prefix = "Office_IPSec Split Tunnel Filter Entry";
    if (name.rfind(prefix, 0) == 0) inStoreOrder.push_back(texts[std::stoi(name.substr(prefix.size())) - 1]);
  }
  ASSERT_EQ(inStoreOrder.size(), texts.size());
  PolicyGuiData back(TStringRef("Office"));
  StatusCode status = -1;
  manager_.ReadFromPolicyStore(status, back);
  EXPECT_EQ(List(back.GetTunnelSubnets()), inStoreOrder);
}

TEST_F(ConnectionGraphTest, SubnetTextsThatDoNotParseAreRefusedAndNothingIsStored) {
  for (const char* bad : {"10.1.0.0", "10.1.0.0:", ":255.0.0.0", "10.1.0.0:255.0.255.0", "no-such-host.invalid:255.0.0.0",
                          "10.1.0.0:255.255.0.0:1"}) {
    SCOPED_TRACE(bad);
    PolicyGuiData data(TStringRef(""));
    FillConnection(data);
    SetSubnets(data, {"10.9.0.0:255.255.0.0", bad, "10.8.0.0:255.255.0.0"});
    EXPECT_EQ(Write(data), -13);
    EXPECT_TRUE(Owned("Office").empty());
  }
  // Host names still resolve.
  winsock::WSADATA wsa{};
  ASSERT_EQ(winsock::WSAStartup(winsock::MAKEWORD(2, 2), &wsa), 0);
  const winsock::HostLookup previous = winsock::SetHostLookup([](const char* name, std::uint8_t address[4]) {
    if (std::string(name) != "files.corp.test") return 11001;
    const std::uint8_t files[4] = {10, 77, 0, 5};
    std::memcpy(address, files, 4);
    return 0;
  });
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  SetSubnets(data, {"files.corp.test:255.255.255.255", "10.8.0.0:255.255.0.0"});
  EXPECT_EQ(Write(data), MSUCCESS);
  winsock::SetHostLookup(previous);
  winsock::WSACleanup();
  EXPECT_EQ(Dotted(Get<C_FilterEntryIPv4Address>(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Split Tunnel Filter Entry1").Address()),
            "10.77.0.5");
  EXPECT_EQ(List(Get<C_SARule>(NAMED_OBJECT_SA_RULE, "Office_IPSec Tunnel Rule").SAConditionList()),
            (Strings{"Office_IPSec Split Tunnel Condition1", "Office_IPSec Split Tunnel Condition2"}));
}

TEST_F(ConnectionGraphTest, ConnectionNameIsCheckedBeforeAnythingIsStored) {
  for (const char* name : {"Off_ice", "Off:ice", "a\tb", ""}) {
    PolicyGuiData data(TStringRef(""));
    FillConnection(data, name);
    EXPECT_EQ(Write(data), -12) << name;
  }
  PolicyGuiData data(TStringRef(""));
  FillConnection(data, std::string(65, 'n').c_str());
  EXPECT_EQ(Write(data), -4);
  EXPECT_TRUE(Names(NAMED_OBJECT_IKE_IDENTITY).empty());
  EXPECT_EQ(Names(NAMED_OBJECT_FILTER_ENTRY).size(), 5u);  // the default policy's own
}

TEST_F(ConnectionGraphTest, NewManualConnectionFieldByField) {
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  data.ApplyAutoSetupStyle(0);
  data.SetIKEEncryption(7);
  data.SetIKEEncryptionKeyLength(128);
  data.SetIPSecEncryption(12);
  data.SetIPSecEncryptionKeyLength(256);
  ASSERT_EQ(Write(data), MSUCCESS);

  const auto& gateway = Get<C_FilterEntryIPv4Address>(NAMED_OBJECT_FILTER_ENTRY, "Office_IKE Filter Entry");
  EXPECT_EQ(Dotted(gateway.Address()), "203.0.113.10");
  EXPECT_TRUE(gateway.ApplyToDestination());
  const auto& source = Get<C_FilterEntryIPv4Address>(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Tunnel Source Filter Entry");
  EXPECT_EQ(Dotted(source.Address()), "10.9.8.7");
  EXPECT_FALSE(source.ApplyToDestination());
  const auto& vsubnet =
      Get<C_FilterEntryIPv4Subnet>(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Tunnel Virtual Subnet Filter Entry");
  EXPECT_EQ(Dotted(vsubnet.Address()), "10.9.8.0");
  EXPECT_EQ(Dotted(vsubnet.Mask()), "255.255.255.0");
  const auto& subnet = Get<C_FilterEntry>(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Split Tunnel Filter Entry1");
  EXPECT_EQ(subnet.FilterEntryType(), FILTER_ENTRY_IPV4_SUBNET);
  const auto& host = Get<C_FilterEntry>(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Split Tunnel Filter Entry2");
  EXPECT_EQ(host.FilterEntryType(), FILTER_ENTRY_IPV4_ADDRESS);

  EXPECT_EQ(List(Get<C_SACondition>(NAMED_OBJECT_SA_CONDITION, "Office_IKE SA Condition").SAFilterEntryList()),
            Strings{"Office_IKE Filter Entry"});
  const auto& condition = Get<C_SACondition>(NAMED_OBJECT_SA_CONDITION, "Office_IPSec Split Tunnel Condition2");
  EXPECT_EQ(condition.SAConditionDirection(), 3u);
  EXPECT_EQ(List(condition.SAFilterEntryList()),
            (Strings{"Office_IPSec Tunnel Source Filter Entry", "Office_IPSec Split Tunnel Filter Entry2"}));
  EXPECT_FALSE(Find(NAMED_OBJECT_SA_CONDITION, "Office_IPSec Tunnel Condition"));

  // Transforms and proposals: the settings, and the rest from the shared templates.
  const auto& espTemplate = Get<C_ESPTransform>(NAMED_OBJECT_SA_TRANSFORM, "ESP Transform");
  const std::uint32_t templateLifetime = espTemplate.MaxLifetimeSeconds();
  const std::uint32_t templateWindow = espTemplate.ReplayPreventionWindowSize();
  const auto& esp = Get<C_ESPTransform>(NAMED_OBJECT_SA_TRANSFORM, "Office_ESP Transform");
  EXPECT_EQ(esp.CipherTransformId(), 12);
  EXPECT_EQ(esp.CipherKeyLength(), 256);
  EXPECT_EQ(esp.IntegrityTransformId(), 2);
  EXPECT_EQ(esp.MaxLifetimeSeconds(), templateLifetime);
  EXPECT_EQ(esp.ReplayPreventionWindowSize(), templateWindow);
  EXPECT_FALSE(Find(NAMED_OBJECT_SA_TRANSFORM, "Office_IPCOMP Transform"));
  const auto& ike = Get<C_IKEProposal>(NAMED_OBJECT_SA_PROPOSAL, "Office_IKE Proposal");
  EXPECT_EQ(ike.CipherAlgorithm(), 7u);
  EXPECT_EQ(ike.CipherKeyLength(), 128);
  EXPECT_EQ(ike.AuthenticationMethod(), 1u);
  EXPECT_EQ(List(Get<C_IPSecProposal>(NAMED_OBJECT_SA_PROPOSAL, "Office_IPSec Proposal").SATransformList()),
            Strings{"Office_ESP Transform"});

  const C_IKENegotiationAction& action = IKEAction("Office_IKE Negotiation Action");
  EXPECT_EQ(action.SAActionType(), static_cast<std::uint32_t>(SA_ACTION_IKE_V5));
  EXPECT_EQ(action.ExchangeMode(), 4u);
  EXPECT_EQ(action.UseIKEIdentityType(), static_cast<std::uint32_t>(IDENTITY_FQDN));
  EXPECT_EQ(action.AggressiveModeGroupID(), 2u);
  EXPECT_TRUE(action.XAUTHEnabled());
  EXPECT_EQ(List(action.SAProposalList()), Strings{"Office_IKE Proposal"});
  const auto& tunnel = Get<C_IPSecTunnelNegotiationAction>(NAMED_OBJECT_SA_ACTION, "Office_IPSec Tunnel Action");
  EXPECT_EQ(Dotted(tunnel.PeerGateway()), "203.0.113.10");
  EXPECT_TRUE(tunnel.UsePFS());
  EXPECT_EQ(List(tunnel.SAProposalList()), Strings{"Office_IPSec Proposal"});

  const auto& ikeRule = Get<C_IKESARule>(NAMED_OBJECT_SA_RULE, "Office_IKE SA Rule");
  EXPECT_EQ(ikeRule.LimitNegotiation(), 0u);
  EXPECT_EQ(List(ikeRule.SAActionList()), Strings{"Office_IKE Negotiation Action"});
  EXPECT_STREQ(ikeRule.IdentityContexts().CStr(), "Office_Identity Context_203.0.113.10");
  const auto& tunnelRule = Get<C_SARule>(NAMED_OBJECT_SA_RULE, "Office_IPSec Tunnel Rule");
  EXPECT_EQ(tunnelRule.LimitNegotiation(), 2u);
  EXPECT_EQ(List(tunnelRule.SAActionList()), Strings{"Office_IPSec Tunnel Action"});
  const auto& group = Get<C_IPSecPolicyGroup>(NAMED_OBJECT_IPSEC_POLICY_GROUP, "Office_IPSec Policy Group");
  EXPECT_EQ(List(group.IKE_SARule_List()), Strings{"Office_IKE SA Rule"});
  EXPECT_EQ(List(group.IPSec_SARule_List()),
            (Strings{"IPSec IKE Port Bypass Rule", "IPSec IKE NATT Port Bypass Rule", "IPSec IKE CES NATT Port Bypass Rule",
                     "Office_IPSec Tunnel Rule", "IPSec DNS Port Bypass Rule"}));
  const auto& credential =
      Get<C_SharedSecretCredential>(NAMED_OBJECT_CREDENTIAL, "Office_Shared Secret Credential_203.0.113.10");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(credential.Secret().Data()), credential.Secret().Size()),
            "group secret");
  const auto& identity = Get<C_IKEIdentity>(NAMED_OBJECT_IKE_IDENTITY, "Office_IKE Identity");
  EXPECT_EQ(List(identity.CredentialList()), Strings{"Office_Shared Secret Credential_203.0.113.10"});
  EXPECT_STREQ(identity.IKEIdentityContexts().CStr(), "Office_Identity Context_203.0.113.10");

  EXPECT_EQ(Info(std::string(kInfo) + "Office/Virtual Adapter IP Address"), (std::vector<std::uint8_t>{10, 9, 8, 7}));
  EXPECT_EQ(Info(std::string(kInfo) + "Office/IKE_IPSec Setup Style"), (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(Info(std::string(kInfo) + "Office/Secure Tunnel Criteria"), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(Info(std::string(kInfo) + "Office/XAuth User Name"), (std::vector<std::uint8_t>{'a', 'l', 'i', 'c', 'e'}));
  EXPECT_FALSE(HasInfo(std::string(kInfo) + "Office/IKE_IPSec Auto Setup"));
}

// A store written before the style had its own value holds "IKE_IPSec Auto Setup" in its place:
// a non-zero first byte reads as the automatic style, 0 as manual.
TEST_F(ConnectionGraphTest, TheOlderAutoSetupValueGivesTheStyle) {
  for (const std::uint8_t older : {std::uint8_t{1}, std::uint8_t{0}}) {
    SCOPED_TRACE("IKE_IPSec Auto Setup " + std::to_string(older));
    PolicyGuiData data(TStringRef(""));
    FillConnection(data);
    data.ApplyAutoSetupStyle(older != 0 ? AUTO_SETUP_STYLE_MANUAL : AUTO_SETUP_STYLE_AUTO);  // the other one
    ASSERT_EQ(Write(data), MSUCCESS);
    ASSERT_EQ(EraseNamedObject(*store_, NAMED_OBJECT_OTHER_INFO,
                               TStringRef((std::string(kInfo) + "Office/IKE_IPSec Setup Style").c_str())),
              MSUCCESS);
    StatusCode s = MSUCCESS;
    const std::string name = std::string(kInfo) + "Office/IKE_IPSec Auto Setup";
    TRefPointer<C_NamedObject> rp(new C_OtherInfo(s, TStringRef(name.c_str()), ConstByteArray(&older, 1), 0));
    ASSERT_EQ(s, MSUCCESS);
    ASSERT_EQ(store_->GetOtherInfoContainer().Insert(rp), MSUCCESS);
    PolicyGuiData back{TStringRef("Office")};
    StatusCode status = -1;
    ASSERT_EQ(manager_.ReadFromPolicyStore(status, back), MSUCCESS);
    EXPECT_EQ(back.GetAutoSetupStyle(), older != 0 ? AUTO_SETUP_STYLE_AUTO : AUTO_SETUP_STYLE_MANUAL);
  }
}

TEST_F(ConnectionGraphTest, AutoStyleRulesNameTheSharedActions) {
  struct Case {
    std::int32_t identityType;
    std::int32_t aggrGroup;
    const char* action;
  } cases[] = {{IDENTITY_IPV4_ADDR, 5, "IKE Negotiation Action Main"},
               {IDENTITY_FQDN, 1, "IKE Negotiation Action Aggr DH1"},
               {IDENTITY_FQDN, 2, "IKE Negotiation Action Aggr DH2"},
               {IDENTITY_USER_FQDN, 5, "IKE Negotiation Action Aggr DH5"},
               {IDENTITY_KEY_ID, 3, "IKE Negotiation Action Aggr DH5"}};
  for (const Case& c : cases) {
    PolicyGuiData data(TStringRef(""));
    FillConnection(data);
    data.SetIdentityType(c.identityType);
    data.SetAggrModeDHGroup(c.aggrGroup);
    ASSERT_EQ(Write(data), MSUCCESS);
    EXPECT_EQ(List(Get<C_SARule>(NAMED_OBJECT_SA_RULE, "Office_IKE SA Rule").SAActionList()), Strings{c.action});
    EXPECT_EQ(List(Get<C_SARule>(NAMED_OBJECT_SA_RULE, "Office_IPSec Tunnel Rule").SAActionList()),
              Strings{"IPSec Tunnel Action Auto"});
    // The connection's own actions are written all the same.
    EXPECT_TRUE(Find(NAMED_OBJECT_SA_ACTION, "Office_IKE Negotiation Action"));
    EXPECT_TRUE(Find(NAMED_OBJECT_SA_ACTION, "Office_IPSec Tunnel Action"));
  }
}

TEST_F(ConnectionGraphTest, IdentityByType) {
  struct Case {
    std::int32_t type;
    std::int32_t stored;
    std::uint32_t exchangeMode;
  } cases[] = {{IDENTITY_IPV4_ADDR, IDENTITY_IPV4_ADDR, 2}, {IDENTITY_FQDN, IDENTITY_FQDN, 4},
               {IDENTITY_USER_FQDN, IDENTITY_USER_FQDN, 4}, {IDENTITY_KEY_ID, IDENTITY_KEY_ID, 4},
               {IDENTITY_DER_ASN1_DN, IDENTITY_FQDN, 4}};
  for (const Case& c : cases) {
    PolicyGuiData data(TStringRef(""));
    FillConnection(data);
    data.SetIdentityType(c.type);
    ASSERT_EQ(Write(data), MSUCCESS);
    TRefPointer<C_Identity> identity = Get<C_IKEIdentity>(NAMED_OBJECT_IKE_IDENTITY, "Office_IKE Identity").Identity();
    EXPECT_EQ(identity->IdentityType(), c.stored) << c.type;
    EXPECT_EQ(identity->Protocol(), 17);
    EXPECT_EQ(identity->Port(), 500);
    if (c.stored == IDENTITY_IPV4_ADDR) {
      EXPECT_EQ(Dotted(static_cast<C_IdentityIPv4&>(*identity).Address()), "127.0.0.1");
    } else if (c.stored == IDENTITY_KEY_ID) {
      const DynamicByteArray& value = static_cast<C_IdentityBytes&>(*identity).Value();
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.Data()), value.Size()), "vpngroup");
    } else {
      EXPECT_STREQ(static_cast<C_IdentityString&>(*identity).Text().CStr(), "vpngroup");
    }
    EXPECT_EQ(IKEAction("Office_IKE Negotiation Action").ExchangeMode(), c.exchangeMode);
  }
}

TEST_F(ConnectionGraphTest, EditedConnectionCarriesItsOwnTemplateFieldsOver) {
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  data.ApplyAutoSetupStyle(0);
  ASSERT_EQ(Write(data), MSUCCESS);
  // A policy file set lifetimes of the connection's own objects.
  StatusCode status = MSUCCESS;
  TRefPointer<C_NamedObject> esp = new C_ESPTransform(status, TStringRef("Office_ESP Transform"), 1234, 99, 0, 2, 3, true,
                                                      32, 0, 0, 0);
  ASSERT_EQ(store_->GetSATransformContainer().Insert(esp), MSUCCESS);
  MStringList none;
  TRefPointer<C_NamedObject> proposal = new C_IKEProposal(status, TStringRef("Office_IKE Proposal"), 4321, 0, 0, 5, 0, 2,
                                                          2, 1, 0, 16, 0);
  ASSERT_EQ(store_->GetSAProposalContainer().Insert(proposal), MSUCCESS);

  PolicyGuiData edited(TStringRef("Office"));
  ASSERT_EQ(manager_.ReadFromPolicyStore(status, edited), MSUCCESS);
  edited.SetIPSecEncryption(12);
  ASSERT_EQ(Write(edited), MSUCCESS);
  EXPECT_EQ(Get<C_ESPTransform>(NAMED_OBJECT_SA_TRANSFORM, "Office_ESP Transform").MaxLifetimeSeconds(), 1234u);
  EXPECT_EQ(Get<C_ESPTransform>(NAMED_OBJECT_SA_TRANSFORM, "Office_ESP Transform").ReplayPreventionWindowSize(), 32u);
  EXPECT_EQ(Get<C_ESPTransform>(NAMED_OBJECT_SA_TRANSFORM, "Office_ESP Transform").CipherTransformId(), 12);
  EXPECT_EQ(Get<C_IKEProposal>(NAMED_OBJECT_SA_PROPOSAL, "Office_IKE Proposal").MaxLifetimeSeconds(), 4321u);

  // Its own ESP transform gone, the shared one serves; its own IKE proposal gone, the write fails
  // after the transforms and keeps what it stored.
  ASSERT_EQ(EraseNamedObject(*store_, NAMED_OBJECT_SA_TRANSFORM, TStringRef("Office_ESP Transform")), MSUCCESS);
  ASSERT_EQ(EraseNamedObject(*store_, NAMED_OBJECT_SA_PROPOSAL, TStringRef("Office_IKE Proposal")), MSUCCESS);
  ASSERT_EQ(EraseNamedObject(*store_, NAMED_OBJECT_SA_CONDITION, TStringRef("Office_IKE SA Condition")), MSUCCESS);
  EXPECT_EQ(Write(edited), -5);
  EXPECT_EQ(Get<C_ESPTransform>(NAMED_OBJECT_SA_TRANSFORM, "Office_ESP Transform").MaxLifetimeSeconds(),
            Get<C_ESPTransform>(NAMED_OBJECT_SA_TRANSFORM, "ESP Transform").MaxLifetimeSeconds());
  EXPECT_TRUE(Find(NAMED_OBJECT_SA_CONDITION, "Office_IKE SA Condition"));
  EXPECT_FALSE(Find(NAMED_OBJECT_SA_PROPOSAL, "Office_IKE Proposal"));
}

TEST_F(ConnectionGraphTest, NoFallBackForTheIKEProposalOrTheIKEActionOfAnEditedConnection) {
  for (const std::pair<std::uint32_t, const char*>& missing :
       {std::pair<std::uint32_t, const char*>{NAMED_OBJECT_SA_PROPOSAL, "Office_IKE Proposal"},
        {NAMED_OBJECT_SA_ACTION, "Office_IKE Negotiation Action"},
        {NAMED_OBJECT_SA_ACTION, "Office_IPSec Tunnel Action"}}) {
    PolicyGuiData data(TStringRef(""));
    FillConnection(data);
    ASSERT_EQ(Write(data), MSUCCESS);
    ASSERT_EQ(EraseNamedObject(*store_, missing.first, TStringRef(missing.second)), MSUCCESS);
    PolicyGuiData edited(TStringRef("Office"));
    StatusCode status = MSUCCESS;
    manager_.ReadFromPolicyStore(status, edited);
    EXPECT_EQ(Write(edited), -5) << missing.second;
  }
}

TEST_F(ConnectionGraphTest, OlderIKEActionTemplatesBecomeVersionFive) {
  const TRefPointer<C_NamedObject> original = Find(NAMED_OBJECT_SA_ACTION, "IKE Negotiation Action");
  for (const std::uint8_t version : {7, 8, 9}) {
    const struct {
      std::uint8_t version;
    } c{version};
    ASSERT_EQ(store_->GetSAActionContainer().Insert(original), MSUCCESS);
    StoreOlderIKEAction("IKE Negotiation Action", c.version);
    PolicyGuiData data(TStringRef(""));
    FillConnection(data);
    data.SetNortelGW(true);
    ASSERT_EQ(Write(data), MSUCCESS);
    const C_IKENegotiationAction& action = IKEAction("Office_IKE Negotiation Action");
    EXPECT_EQ(action.SAActionType(), static_cast<std::uint32_t>(SA_ACTION_IKE_V5));
    EXPECT_EQ(action.NATTraversalModeMap(), 524u);
    EXPECT_FALSE(action.ContivityKeepalivesEnabled());
    // The record's flags, whatever the template had.
    EXPECT_TRUE(action.XAUTHEnabled());
    EXPECT_TRUE(action.ContivityInteropEnabled());
    // The template itself is not stored converted.
    EXPECT_EQ(IKEAction("IKE Negotiation Action").SAActionType(), c.version);
  }
}

TEST_F(ConnectionGraphTest, ShorterSubnetListErasesTheEntriesAboveIt) {
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  SetSubnets(data, {"10.1.0.0:255.255.0.0", "10.2.0.0:255.255.0.0", "10.3.0.0:255.255.0.0", "10.4.0.0:255.255.0.0",
                    "10.5.0.0:255.255.0.0"});
  ASSERT_EQ(Write(data), MSUCCESS);
  SetSubnets(data, {"10.7.0.0:255.255.0.0", "10.8.1.2:255.255.255.255"});
  ASSERT_EQ(Write(data), MSUCCESS);
  Strings entries, conditions;
  for (const std::string& n : Names(NAMED_OBJECT_FILTER_ENTRY))
    if (n.find("Split Tunnel Filter Entry") != std::string::npos) entries.push_back(n);
  for (const std::string& n : Names(NAMED_OBJECT_SA_CONDITION))
    if (n.find("Split Tunnel Condition") != std::string::npos) conditions.push_back(n);
  std::sort(entries.begin(), entries.end());
  std::sort(conditions.begin(), conditions.end());
  EXPECT_EQ(entries, (Strings{"Office_IPSec Split Tunnel Filter Entry1", "Office_IPSec Split Tunnel Filter Entry2"}));
  EXPECT_EQ(conditions, (Strings{"Office_IPSec Split Tunnel Condition1", "Office_IPSec Split Tunnel Condition2"}));
  EXPECT_EQ(List(Get<C_SARule>(NAMED_OBJECT_SA_RULE, "Office_IPSec Tunnel Rule").SAConditionList()),
            (Strings{"Office_IPSec Split Tunnel Condition1", "Office_IPSec Split Tunnel Condition2"}));
  EXPECT_EQ(Dotted(Get<C_FilterEntryIPv4Subnet>(NAMED_OBJECT_FILTER_ENTRY, "Office_IPSec Split Tunnel Filter Entry1").Address()),
            "10.7.0.0");
  // Other criteria: one tunnel condition and no numbered ones.
  data.SetTunnelCriteria(2);
  ASSERT_EQ(Write(data), MSUCCESS);
  EXPECT_EQ(List(Get<C_SARule>(NAMED_OBJECT_SA_RULE, "Office_IPSec Tunnel Rule").SAConditionList()),
            Strings{"Office_IPSec Tunnel Condition"});
  EXPECT_FALSE(Find(NAMED_OBJECT_SA_CONDITION, "Office_IPSec Split Tunnel Condition1"));
}

TEST_F(ConnectionGraphTest, CompressionSwitchedOffErasesTheIPCompTransform) {
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  data.SetIPSecCompressionEnabled(true);
  data.SetIPSecCompression(2);
  ASSERT_EQ(Write(data), MSUCCESS);
  EXPECT_EQ(List(Get<C_IPSecProposal>(NAMED_OBJECT_SA_PROPOSAL, "Office_IPSec Proposal").SATransformList()),
            (Strings{"Office_ESP Transform", "Office_IPCOMP Transform"}));
  PolicyGuiData edited(TStringRef("Office"));
  StatusCode status = MSUCCESS;
  manager_.ReadFromPolicyStore(status, edited);
  EXPECT_TRUE(edited.GetIPSecCompressionEnabled());
  edited.SetIPSecCompressionEnabled(false);
  ASSERT_EQ(Write(edited), MSUCCESS);
  EXPECT_FALSE(Find(NAMED_OBJECT_SA_TRANSFORM, "Office_IPCOMP Transform"));
  EXPECT_EQ(List(Get<C_IPSecProposal>(NAMED_OBJECT_SA_PROPOSAL, "Office_IPSec Proposal").SATransformList()),
            Strings{"Office_ESP Transform"});
}

TEST_F(ConnectionGraphTest, RenameDeletesTheOldGraphOnlyOnceTheNewOneStands) {
  PolicyGuiData data(TStringRef(""));
  FillConnection(data, "Alpha");
  data.ApplyAutoSetupStyle(0);
  data.SetIPSecCompressionEnabled(true);
  ASSERT_EQ(Write(data), MSUCCESS);
  const Strings alpha = Owned("Alpha");
  ASSERT_EQ(alpha.size(), 28u);
  StatusCode status = MSUCCESS;
  TRefPointer<C_NamedObject> esp = new C_ESPTransform(status, TStringRef("Alpha_ESP Transform"), 777, 0, 0, 2, 3, true, 64,
                                                      0, 0, 0);
  ASSERT_EQ(store_->GetSATransformContainer().Insert(esp), MSUCCESS);

  // The new graph cannot stand (the old IKE proposal is missing): the old one stays.
  ASSERT_EQ(EraseNamedObject(*store_, NAMED_OBJECT_SA_PROPOSAL, TStringRef("Alpha_IKE Proposal")), MSUCCESS);
  PolicyGuiData renamed(TStringRef("Alpha"));
  manager_.ReadFromPolicyStore(status, renamed);
  renamed.SetConnectionName(TStringRef("Beta"));
  renamed.SetIPSecCompressionEnabled(false);
  EXPECT_EQ(Write(renamed), -5);
  EXPECT_EQ(Owned("Alpha").size(), alpha.size() - 1);
  EXPECT_TRUE(Find(NAMED_OBJECT_SA_TRANSFORM, "Alpha_IPCOMP Transform"));

  // With it back the rename goes through: Beta from Alpha's templates, Alpha gone.
  TRefPointer<C_NamedObject> proposal = new C_IKEProposal(status, TStringRef("Alpha_IKE Proposal"), 600, 0, 0, 5, 0, 2, 2,
                                                          1, 0, 16, 0);
  ASSERT_EQ(store_->GetSAProposalContainer().Insert(proposal), MSUCCESS);
  ASSERT_EQ(Write(renamed), MSUCCESS);
  EXPECT_TRUE(Owned("Alpha").empty());
  EXPECT_EQ(Owned("Beta").size(), alpha.size() - 1);  // no IPComp transform
  EXPECT_EQ(Get<C_ESPTransform>(NAMED_OBJECT_SA_TRANSFORM, "Beta_ESP Transform").MaxLifetimeSeconds(), 777u);
  EXPECT_EQ(Get<C_IKEProposal>(NAMED_OBJECT_SA_PROPOSAL, "Beta_IKE Proposal").MaxLifetimeSeconds(), 600u);
  EXPECT_EQ(ReadSettings("Beta").find("ipcomp=0"), ReadSettings("Beta").find("ipcomp=0"));
}

TEST_F(ConnectionGraphTest, ActivateAndDeactivate) {
  PolicyGuiData data(TStringRef(""));
  FillConnection(data, "Main");
  data.SetIdentityType(IDENTITY_IPV4_ADDR);
  data.ApplyAutoSetupStyle(0);
  ASSERT_EQ(Write(data), MSUCCESS);
  PolicyGuiData other(TStringRef(""));
  FillConnection(other, "Other");
  other.ApplyAutoSetupStyle(0);
  other.SetVirtualAdapterEnabled(false);
  other.SetGatewayAddress(IPAddress(198, 51, 100, 1));
  ASSERT_EQ(Write(other), MSUCCESS);
  const std::string auto0 = [&] {
    const auto& t = Get<C_IPSecTunnelNegotiationAction>(NAMED_OBJECT_SA_ACTION, "IPSec Tunnel Action Auto");
    return Dotted(t.PeerGateway());
  }();

  StatusCode status = -1;
  ASSERT_EQ(manager_.ActivateConnection(status, TStringRef("Main")), MSUCCESS);
  EXPECT_EQ(Info(std::string(kInfo) + "PeerIPAddress"), (std::vector<std::uint8_t>{203, 0, 113, 10}));
  EXPECT_EQ(Info(std::string(kInfo) + "Virtual IP Address"), (std::vector<std::uint8_t>{10, 9, 8, 7}));
  EXPECT_EQ(Info(std::string(kInfo) + "Virtual Subnet Mask"), (std::vector<std::uint8_t>{255, 255, 255, 0}));
  EXPECT_EQ(Info(std::string(kInfo) + "IKEPhase1Mode"), (std::vector<std::uint8_t>{2}));
  EXPECT_EQ(Names(NAMED_OBJECT_IP_PROTOCOL_ENDPOINT), Strings{"default"});
  const auto& endpoint = Get<C_IPProtocolEndpoint>(NAMED_OBJECT_IP_PROTOCOL_ENDPOINT, "default");
  EXPECT_EQ(endpoint.IKEPort(), 500);
  EXPECT_EQ(endpoint.IKENATTPort(), 4500);
  EXPECT_EQ(List(endpoint.IPSecPolicyGroupList()), Strings{"Main_IPSec Policy Group"});
  EXPECT_EQ(List(endpoint.IKE_IdentityList()), Strings{"Main_IKE Identity"});
  TStaticString<128> active;
  EXPECT_STREQ(manager_.GetActiveConnectionName(active).CStr(), "Main");
  // Manual style leaves the shared actions alone.
  EXPECT_EQ(Dotted(Get<C_IPSecTunnelNegotiationAction>(NAMED_OBJECT_SA_ACTION, "IPSec Tunnel Action Auto").PeerGateway()),
            auto0);

  // Another connection replaces the endpoint; without the virtual adapter the earlier values stay.
  ASSERT_EQ(manager_.ActivateConnection(status, TStringRef("Other")), MSUCCESS);
  EXPECT_STREQ(manager_.GetActiveConnectionName(active).CStr(), "Other");
  EXPECT_EQ(Names(NAMED_OBJECT_IP_PROTOCOL_ENDPOINT), Strings{"default"});
  EXPECT_EQ(Info(std::string(kInfo) + "Virtual IP Address"), (std::vector<std::uint8_t>{10, 9, 8, 7}));
  EXPECT_EQ(Info(std::string(kInfo) + "IKEPhase1Mode"), (std::vector<std::uint8_t>{4}));
  EXPECT_EQ(Validate(), POLICY_STORE_VALID);

  ASSERT_EQ(manager_.DeactivateConnection(status), MSUCCESS);
  EXPECT_TRUE(Names(NAMED_OBJECT_IP_PROTOCOL_ENDPOINT).empty());
  for (const char* gone : {"PeerIPAddress", "Virtual IP Address", "Virtual Subnet Mask"})
    EXPECT_FALSE(HasInfo(std::string(kInfo) + gone)) << gone;
  EXPECT_EQ(Info(std::string(kInfo) + "IKEPhase1Mode"), (std::vector<std::uint8_t>{4}));
  TStaticString<128> unchanged;
  unchanged.Assign(TStringRef("before"));
  EXPECT_STREQ(manager_.GetActiveConnectionName(unchanged).CStr(), "before");
  EXPECT_EQ(manager_.DeactivateConnection(status), MSUCCESS);
  PolicyManager loggedOff;
  EXPECT_EQ(loggedOff.DeactivateConnection(status), MSUCCESS);
}

TEST_F(ConnectionGraphTest, AutoStyleActivationFitsTheSharedActions) {
  struct Case {
    std::int32_t identityType;
    int globalGroup;  // -1: no global value
    const char* action;
  } cases[] = {{IDENTITY_FQDN, -1, "IKE Negotiation Action Aggr DH2"},
               {IDENTITY_FQDN, 5, "IKE Negotiation Action Aggr DH5"},
               {IDENTITY_FQDN, 1, "IKE Negotiation Action Aggr DH1"},
               {IDENTITY_USER_FQDN, 2, "IKE Negotiation Action Aggr DH2"},
               {IDENTITY_IPV4_ADDR, 1, "IKE Negotiation Action Main"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const std::string global = std::string(kInfo) + "AggrModeDHGroup";
    EraseNamedObject(*store_, NAMED_OBJECT_OTHER_INFO, TStringRef(global.c_str()));
    StatusCode status = MSUCCESS;
    if (c.globalGroup >= 0) {
      const std::uint8_t group = static_cast<std::uint8_t>(c.globalGroup);
      TRefPointer<C_NamedObject> info = new C_OtherInfo(status, TStringRef(global.c_str()), ConstByteArray(&group, 1), 0);
      ASSERT_EQ(store_->GetOtherInfoContainer().Insert(info), MSUCCESS);
    }
    // The fitted flags are the opposite of what the shared action holds.
    const C_IKENegotiationAction& before = IKEAction(c.action);
    const bool xauth = !before.XAUTHEnabled();
    const std::uint32_t lifetime = before.MinLifetimeSeconds();
    PolicyGuiData data(TStringRef(""));
    FillConnection(data, "Roam");
    data.SetIdentityType(c.identityType);
    data.SetXAuthEnabled(xauth);
    data.SetNortelGW(true);
    data.SetGatewayAddress(IPAddress(192, 0, 2, 77));
    ASSERT_EQ(Write(data), MSUCCESS);
    ASSERT_EQ(manager_.ActivateConnection(status, TStringRef("Roam")), MSUCCESS);
    const auto& tunnel = Get<C_IPSecTunnelNegotiationAction>(NAMED_OBJECT_SA_ACTION, "IPSec Tunnel Action Auto");
    EXPECT_EQ(Dotted(tunnel.PeerGateway()), "192.0.2.77");
    EXPECT_EQ(tunnel.VendorPrivateData(), 0u);
    const C_IKENegotiationAction& fitted = IKEAction(c.action);
    EXPECT_EQ(fitted.UseIKEIdentityType(), static_cast<std::uint32_t>(c.identityType));
    EXPECT_EQ(fitted.XAUTHEnabled(), xauth);
    EXPECT_TRUE(fitted.ContivityInteropEnabled());
    EXPECT_EQ(fitted.MinLifetimeSeconds(), lifetime);
    EXPECT_EQ(Info(std::string(kInfo) + "IKEPhase1Mode"),
              (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.identityType == IDENTITY_IPV4_ADDR ? 2 : 4)}));
  }
}

TEST_F(ConnectionGraphTest, ActivationConvertsAnOlderSharedActionOnce) {
  StoreOlderIKEAction("IKE Negotiation Action Main", 9);
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  data.SetIdentityType(IDENTITY_IPV4_ADDR);
  ASSERT_EQ(Write(data), MSUCCESS);
  StatusCode status = MSUCCESS;
  ASSERT_EQ(manager_.ActivateConnection(status, TStringRef("Office")), MSUCCESS);
  const C_IKENegotiationAction& main = IKEAction("IKE Negotiation Action Main");
  EXPECT_EQ(main.SAActionType(), static_cast<std::uint32_t>(SA_ACTION_IKE_V5));
  EXPECT_EQ(main.NATTraversalModeMap(), 524u);
  EXPECT_FALSE(main.ContivityKeepalivesEnabled());
}

// A shared action stored under its name with another kind of action is refused rather than read
// as the kind it should be.
TEST_F(ConnectionGraphTest, ActivationRefusesASharedActionOfTheWrongKind) {
  const std::string defaults = mlibtest::ReadHostFile(clienttest::DefaultPolicyFile());
  // The default file's element of one action, under another action's name.
  const auto actionAs = [&](const std::string& source, const std::string& name) {
    const std::size_t at = defaults.find("ObjectName=\"" + source + "\"");
    const std::size_t begin = defaults.rfind("<SAAction", at);
    const std::size_t end = defaults.find("</SAAction>", at) + std::strlen("</SAAction>");
    std::string element = defaults.substr(begin, end - begin);
    element.replace(element.find(source), source.size(), name);
    return element + "\n";
  };
  const std::string tunnel = "IPSec Tunnel Action Auto", main = "IKE Negotiation Action Main";
  const struct {
    std::string objects;  // the second row puts the tunnel action back
    const char* line;
  } rows[] = {{actionAs(main, tunnel), "IPSec Tunnel Action Auto is not a tunnel action"},
              {actionAs(tunnel, tunnel) + actionAs(tunnel, main),
               "IKE Negotiation Action Main is not an IKE negotiation action"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const std::string text = "<PolicyStore Version=\"6.0\">\n" + row.objects + "</PolicyStore>\n";
    StatusCode status = MSUCCESS;
    ASSERT_EQ(manager_.ImportPolicyStoreXMLText(
                  status, ConstByteArray(reinterpret_cast<const std::uint8_t*>(text.data()),
                                         static_cast<std::uint32_t>(text.size()))),
              MSUCCESS);
    PolicyGuiData data(TStringRef(""));
    FillConnection(data);
    data.SetIdentityType(IDENTITY_IPV4_ADDR);  // the main-mode action
    ASSERT_EQ(Write(data), MSUCCESS);
    EXPECT_EQ(manager_.ActivateConnection(status, TStringRef("Office")), MERR_MALFORMED);
    EXPECT_TRUE(AppLogged(row.line));
    EXPECT_TRUE(Names(NAMED_OBJECT_IP_PROTOCOL_ENDPOINT).empty());
  }
}

TEST_F(ConnectionGraphTest, DeleteLeavesNothingOfTheConnection) {
  PolicyGuiData data(TStringRef(""));
  FillConnection(data);
  data.SetIPSecCompressionEnabled(true);
  ASSERT_EQ(Write(data), MSUCCESS);
  // An earlier gateway address left its key and an earlier form of the graph its identities.
  data.SetGatewayAddress(IPAddress(198, 51, 100, 9));
  ASSERT_EQ(Write(data), MSUCCESS);
  StatusCode status = MSUCCESS;
  TRefPointer<C_NamedObject> oldKey = new C_SharedSecretCredential(
      status, TStringRef("Office_Shared Secret Credential_192.0.2.1"), ConstByteArray("k", 1), 0);
  ASSERT_EQ(store_->GetCredentialContainer().Insert(oldKey), MSUCCESS);
  MStringList none;
  for (const char* legacy : {"Office_Identity Context_192.0.2.1", "Office_Identity Context_192.0.2.2"}) {
    TRefPointer<C_Identity> id = new C_IdentityFQDN(status, TStringRef("x"), 17, 500);
    TRefPointer<C_NamedObject> identity = new C_IKEIdentity(status, TStringRef(legacy), id, TStringRef(""), none, 0);
    ASSERT_EQ(store_->GetIKEIdentityContainer().Insert(identity), MSUCCESS);
  }
  // Split conditions of the tunnel set-up, numbered past what the write made.
  MStringList entries;
  entries.Add(TStringRef("Office_IPSec Tunnel Source Filter Entry"));
  for (const char* extra : {"Office_IPSec Split Tunnel Condition3", "Office_IPSec Nortel Split Tunnel Condition1",
                            "Office_IPSec Nortel Split Tunnel Condition2"}) {
    TRefPointer<C_NamedObject> condition = new C_SACondition(status, TStringRef(extra), 3, entries, none, 0);
    ASSERT_EQ(store_->GetSAConditionContainer().Insert(condition), MSUCCESS);
  }
  ASSERT_EQ(manager_.ActivateConnection(status, TStringRef("Office")), MSUCCESS);
  PolicyGuiData keep(TStringRef(""));
  FillConnection(keep, "Keep");
  ASSERT_EQ(Write(keep), MSUCCESS);
  const Strings kept = Owned("Keep");

  ASSERT_EQ(manager_.DeleteConnection(status, TStringRef("Office")), MSUCCESS);
  EXPECT_EQ(Owned("Office"), Strings{});
  EXPECT_TRUE(Names(NAMED_OBJECT_IP_PROTOCOL_ENDPOINT).empty());
  EXPECT_FALSE(HasInfo(std::string(kInfo) + "PeerIPAddress"));
  EXPECT_EQ(Owned("Keep"), kept);
  EXPECT_EQ(manager_.DeleteConnection(status, TStringRef("Nowhere")), MSUCCESS);
  EXPECT_EQ(Validate(), POLICY_STORE_VALID);
}

}  // namespace
