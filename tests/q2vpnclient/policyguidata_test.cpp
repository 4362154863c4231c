// The connection settings record: its defaults (the pre-shared key from the registry), the
// auto-setup styles, the rename flag, the dump and the connection-name rule.
#include <gtest/gtest.h>

#include <string>

#include "client_test_support.h"
#include "q2vpnclient/policyguidata.h"

namespace {

// The fixture adds nothing to AppLogTest; it gives the tests below the inherited log helpers, such
// as AppLogged and ClearAppLog. The registry helpers are free functions in clienttest, so they are
// called with that prefix.
class PolicyGuiDataTest : public clienttest::AppLogTest {};

// Every entry is followed by a semicolon, so one string comparison checks the number, order and
// text of the subnets at once. An empty list would give an empty string.
std::string Subnets(const PolicyGuiData& data) {
  std::string all;
  for (auto it = data.GetTunnelSubnets().Begin(); !(it == data.GetTunnelSubnets().End()); ++it)
    all += std::string((*it).CStr()) + ";";
  return all;
}

TEST_F(PolicyGuiDataTest, NewRecordHasTheDefaults) {
  // The constructor's argument becomes both the current and the original name, which is why a new
  // record does not count as renamed.
  PolicyGuiData data(TStringRef("Office"));
  EXPECT_STREQ(data.GetConnectionName().CStr(), "Office");
  EXPECT_STREQ(data.GetOriginalName().CStr(), "Office");
  EXPECT_FALSE(data.IsRenamed());
  // The default is a list of one all-zero entry, not an empty list.
  EXPECT_EQ(Subnets(data), "0.0.0.0:0.0.0.0;");
  EXPECT_EQ(data.GetAutoSetupStyle(), AUTO_SETUP_STYLE_AUTO);
  EXPECT_TRUE(data.GetXAuthEnabled());
  EXPECT_TRUE(data.GetModeConfigEnabled());
  EXPECT_TRUE(data.GetVirtualAdapterEnabled());
  EXPECT_FALSE(data.GetNortelGW());
  EXPECT_EQ(data.GetXAuthType(), 0);
  EXPECT_EQ(data.GetIdentityType(), IDENTITY_IPV4_ADDR);
  EXPECT_STREQ(data.GetUserIdentity().CStr(), "Device IP Address");
  EXPECT_EQ(data.GetIKEEncryption(), 5);
  EXPECT_EQ(data.GetIKEHash(), 2);
  EXPECT_EQ(data.GetIKEDHGroup(), 2);
  EXPECT_TRUE(data.GetIKEPFSEnabled());
  EXPECT_EQ(data.GetIPSecEncryption(), 3);
  EXPECT_EQ(data.GetIPSecHash(), 2);
  EXPECT_EQ(data.GetTunnelCriteria(), 1u);
  EXPECT_EQ(data.GetAggrModeDHGroup(), 2);
  // Without the registry value the shipped key.
  EXPECT_STREQ(data.GetSharedSecret().CStr(), "palumo");
}

// A value that is present but empty counts: the key is then empty, and the built-in key is used
// only when the value is absent. Each check builds a new record after setting the value, so
// nothing here says that an existing record follows a later change.
TEST_F(PolicyGuiDataTest, DefaultPreSharedKeyComesFromTheRegistry) {
  clienttest::SetAppString(u"DefaultPreSharedKey", u"");
  EXPECT_STREQ(PolicyGuiData(TStringRef("A")).GetSharedSecret().CStr(), "");
  clienttest::SetAppString(u"DefaultPreSharedKey", u"k3y of site");
  EXPECT_STREQ(PolicyGuiData(TStringRef("A")).GetSharedSecret().CStr(), "k3y of site");
}

// Each setting is first moved off its default, so a forced value can be told from one that was
// left alone.
TEST_F(PolicyGuiDataTest, VPNAForcesItsAlgorithmsAndLeavesPFS) {
  PolicyGuiData data(TStringRef(""));
  data.SetIKEEncryption(7);
  data.SetIKEHash(1);
  data.SetIKEDHGroup(5);
  data.SetPFSDHGroup(5);
  data.SetIKEEncryptionKeyLength(256);
  data.SetIPSecEncryption(12);
  data.SetIPSecHash(1);
  data.SetIPSecEncryptionKeyLength(128);
  data.SetIKEPFSEnabled(false);
  // Style names are matched with case. The lower-case name is logged and changes neither the style
  // nor the algorithms, as the 7 still read back shows.
  data.SetAutoSetupStyle("vpn-a");
  EXPECT_TRUE(AppLogged("PolicyGuiData::SetAutoSetupStyle: unrecognized Style vpn-a"));
  EXPECT_EQ(data.GetAutoSetupStyle(), AUTO_SETUP_STYLE_AUTO);
  EXPECT_EQ(data.GetIKEEncryption(), 7);
  data.SetAutoSetupStyle("VPN-A");
  EXPECT_TRUE(data.IsVPNASetupStyle());
  EXPECT_EQ(data.GetIKEEncryption(), 5);
  EXPECT_EQ(data.GetIKEHash(), 2);
  EXPECT_EQ(data.GetIKEDHGroup(), 2);
  EXPECT_EQ(data.GetPFSDHGroup(), 2);
  EXPECT_EQ(data.GetIKEEncryptionKeyLength(), 0u);
  EXPECT_EQ(data.GetIPSecEncryption(), 3);
  EXPECT_EQ(data.GetIPSecHash(), 2);
  EXPECT_EQ(data.GetIPSecEncryptionKeyLength(), 0u);
  // PFS is on by default, so reading false here shows that VPN-A neither forces it on nor restores
  // the default. Only the PFS group is forced, from 5 to 2.
  EXPECT_FALSE(data.GetIKEPFSEnabled());
  // Moved off the forced 5 again, so the 7 read at the end proves that VPN-B forces no encryption.
  data.SetIKEEncryption(7);
  data.SetAutoSetupStyle("VPN-B");
  EXPECT_EQ(data.GetAutoSetupStyle(), AUTO_SETUP_STYLE_VPN_B);
  EXPECT_EQ(data.GetIKEEncryption(), 7);
}

TEST_F(PolicyGuiDataTest, StyleTextAndUnknownStyle) {
  PolicyGuiData data(TStringRef("x"));
  EXPECT_STREQ(data.GetAutoSetupStyleString(), "Auto");
  data.ApplyAutoSetupStyle(7);
  // Cleared after the style is applied, so the exact comparison below covers only what the getter
  // logs.
  ClearAppLog();
  EXPECT_STREQ(data.GetAutoSetupStyleString(), "");
  EXPECT_EQ(AppLog(), std::vector<std::string>{"PolicyGuiData::GetAutoSetupStyleString: unrecognized Style 7"});
}

TEST_F(PolicyGuiDataTest, RenameFlag) {
  // With an empty original name the record is a new connection, and its first name is no rename.
  PolicyGuiData fresh(TStringRef(""));
  fresh.SetConnectionName(TStringRef("Office"));
  EXPECT_FALSE(fresh.IsRenamed());
  PolicyGuiData stored(TStringRef("Office"));
  stored.SetConnectionName(TStringRef("Office"));
  EXPECT_FALSE(stored.IsRenamed());
  // The comparison is case-sensitive: a change of case alone is a rename.
  stored.SetConnectionName(TStringRef("office"));
  EXPECT_TRUE(stored.IsRenamed());
  stored.SetConnectionName(TStringRef("Office2"));
  EXPECT_TRUE(stored.IsRenamed());
  // The flag follows the comparison with the original name and does not stick: going back to that
  // name clears it.
  stored.SetConnectionName(TStringRef("Office"));
  EXPECT_FALSE(stored.IsRenamed());
}

// SetDefaults resets settings such as the gateway but keeps both names and the XAuth credentials.
// The rename flag therefore stays set, as "Home" still differs from "Office".
TEST_F(PolicyGuiDataTest, SetDefaultsKeepsNamesAndStoredCredentials) {
  PolicyGuiData data(TStringRef("Office"));
  data.SetConnectionName(TStringRef("Home"));
  data.SetXAuthUserName(TStringRef("alice"));
  data.SetXAuthPassword(TStringRef("pw"));
  data.SetNortelGW(true);
  data.SetGatewayAddress(IPAddress(1, 2, 3, 4));
  data.SetDefaults();
  EXPECT_STREQ(data.GetConnectionName().CStr(), "Home");
  EXPECT_STREQ(data.GetOriginalName().CStr(), "Office");
  EXPECT_TRUE(data.IsRenamed());
  EXPECT_STREQ(data.GetXAuthUserName().CStr(), "alice");
  EXPECT_STREQ(data.GetXAuthPassword().CStr(), "pw");
  EXPECT_FALSE(data.GetNortelGW());
  EXPECT_EQ(data.GetGatewayAddress(), IPAddress());
}

TEST_F(PolicyGuiDataTest, DumpNeverWritesTheKeyOrThePassword) {
  PolicyGuiData data(TStringRef("Office"));
  data.SetSharedSecret(TStringRef("GroupSecret42"));
  data.SetXAuthPassword(TStringRef("UserPass42"));
  data.SetReadOnly(true);
  // Anything logged while the record was filled must go, because the checks below address the
  // dump's lines by index.
  ClearAppLog();
  EXPECT_EQ(data.Dump(0x40), 0);
  const std::vector<std::string> log = AppLog();
  // This has to be an ASSERT: with a shorter log the indexes below would read past the end of the
  // vector.
  ASSERT_EQ(log.size(), 30u);
  EXPECT_EQ(log[0], std::string(44, '='));
  EXPECT_EQ(log[1], "Secure connection dump");
  EXPECT_EQ(log[5], "m_IdentityType: IPV4_ADDR");
  EXPECT_EQ(log[7], "m_sSharedSecret: ********");
  EXPECT_EQ(log[8], "m_bVirtualAdapterEnabled: Enabled");
  EXPECT_EQ(log[14], "m_algIKEEncryption: 3DES");
  EXPECT_EQ(log[16], "m_algIKEDHGroup: Group 2 (DH1024)");
  EXPECT_EQ(log[23], "m_bReadOnly: True");
  EXPECT_EQ(log[24], "m_eAutoSetupStyle: 1 (Auto)");
  EXPECT_EQ(log[28], "m_xauthType: Generic");
  // Both searches cover the whole log, so a secret written on an unexpected line is found too.
  EXPECT_FALSE(AppLogHas("GroupSecret42"));
  EXPECT_FALSE(AppLogHas("UserPass42"));
}

// Builds names at the byte limit from two-byte characters: 32 of them make 64 bytes and pass, 33
// make 66 and give -4. A count of zero gives an empty string.
std::string Repeat(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

TEST(ConnectionNameTest, UpTo64BytesOfTextWithoutSeparatorsOrControlCharacters) {
  struct Case {
    std::string name;
    std::int32_t status;
  } cases[] = {
      {"Office", 0},
      {"Office VPN-2 (main)", 0},
      {std::string(64, 'a'), 0},
      {std::string(65, 'a'), -4},
      {"", -12},
      {"a_b", -12},
      {"a:b", -12},
      // What XML reserves is escaped by the files, not refused.
      {"R&D", 0},
      {"a<b>c\"d'e", 0},
      {"a\\b/c,d*e?f|g", 0},
      {"caf\xc3\xa9", 0},
      {"\xe2\x82\xac \xf0\x9f\x94\x92", 0},
      {Repeat("\xc3\xa9", 32), 0},  // the length counts bytes
      {Repeat("\xc3\xa9", 33), -4},
      {"a\tb", -12},
      {"a\nb", -12},
      {"a\x7f", -12},
      {"a\xc2\x85", -12},      // U+0085, a control character
      {"caf\xe9", -12},         // Latin-1, not UTF-8
      {"a\xc0\xaf", -12},      // an overlong '/'
      {"a\xed\xa0\x80", -12},  // a surrogate
      {"a\xe2\x82", -12},      // cut short
  };
  // The length is passed explicitly, so the validator gets the byte count of the std::string, not
  // the number of characters.
  for (const Case& c : cases)
    EXPECT_EQ(ValidateConnectionName(TStringRef(c.name.c_str(), static_cast<std::uint32_t>(c.name.size()))), c.status)
        << c.name;
}

}  // namespace
