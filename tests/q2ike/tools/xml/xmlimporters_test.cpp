// The importers of the rule-tree kinds: every class's policy-file element imports to its
// hand-written marshalled bytes, and the importers' defaults and refusals.
#include <gtest/gtest.h>

#include <string>

#include "import_fixture.h"
#include "policytest_support.h"
#include "policyvectors.h"
#include "q2ike/tools/xml/xmlimport.h"

namespace {

using policytest::FromHex;
using policytest::Marshalled;
using policytest::ToHex;

class ImportTest : public policytest::ObjectImportTest {
 protected:
  TRefPointer<C_NamedObject> MakeSentinel() override {
    MStringList empty;
    StatusCode built = 0;
    return policytest::Built(built, new C_IPSecPolicyGroup(built, TStringRef("sentinel"), empty, empty, 0));
  }
};

TEST_F(ImportTest, EveryClassImportsToItsMarshalledBytes) {
  // Inside a policy file, as the import reads it: each child of the root is one object.
  std::string file = "<PolicyStore Version=\"6.1\">\n";
  for (const auto& vector : policytest::PolicyVectors()) file += std::string(vector.xml) + "\n";
  file += "</PolicyStore>\n";
  StatusCode status = 0;
  ParseXMLDocument(status, document, file.c_str());
  ASSERT_EQ(status, 0);

  auto it = document->Children().Begin();
  for (const auto& vector : policytest::PolicyVectors()) {
    SCOPED_TRACE(vector.name);
    ASSERT_TRUE(it);
    TRefPointer<C_NamedObject> imported;
    ImportNamedObjectXML(status, imported, **it);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(imported);
    StatusCode written = 0;
    const std::string expected = vector.importedHex.empty() ? vector.hex : vector.importedHex;
    EXPECT_EQ(ToHex(Marshalled(*imported, written)), ToHex(FromHex(expected)));
    ++it;
  }
}

TEST_F(ImportTest, Refusals) {
  struct Case {
    const char* element;
    int32_t status;
    const char* message;
  } cases[] = {
      {"<Bogus ObjectName='x'></Bogus>", -13, "Unsupported E_NamedObjectType 0"},
      {"<FilterEntry ObjectName='x'></FilterEntry>", -5,
       "Failed to find attribute \"ObjectType\" in XMLNode \"FilterEntry\""},
      {"<SARule ObjectType='Both' ObjectName='R'><LimitNegotiation>Either</LimitNegotiation></SARule>", -13,
       "Unsupported E_SARuleType 0"},
      {"<SARule ObjectName='R'><LimitNegotiation>Either</LimitNegotiation></SARule>", -5,
       "Failed to find attribute \"ObjectType\" in XMLNode \"SARule\""},
      {"<SARule ObjectType='IPSec' ObjectName='R'><LimitNegotiation>both</LimitNegotiation></SARule>", -13,
       "Unsupported LimitNegotiation 'both'"},
      {"<SARule ObjectType='IPSec'><LimitNegotiation>Either</LimitNegotiation></SARule>", -5,
       "Failed to find attribute \"ObjectName\" in XMLNode \"SARule\""},
      // The direction is read before the name.
      {"<SACondition></SACondition>", -5, "Failed to find child \"SAConditionDirection\" in XMLNode \"SACondition\""},
      {"<SACondition ObjectName='C'><SAConditionDirection>Sideways</SAConditionDirection></SACondition>", -13,
       "Unsupported SAConditionDirection 'Sideways'"},
      {"<SATransform ObjectType='GRE' ObjectName='T'></SATransform>", -13, "Unsupported E_SATransformType 0"},
      {"<SATransform ObjectType='ESP' ObjectName='T'><MaxLifetimeSeconds>1</MaxLifetimeSeconds>"
       "<MaxLifetimeKilobytes>1</MaxLifetimeKilobytes><IntegrityTransformId>SHA-2</IntegrityTransformId>"
       "<CipherTransformId>AES</CipherTransformId></SATransform>",
       -13, "Unsupported IntegrityTransformId 'SHA-2'"},
      {"<SATransform ObjectType='ESP' ObjectName='T'><MaxLifetimeSeconds>1</MaxLifetimeSeconds>"
       "<MaxLifetimeKilobytes>1</MaxLifetimeKilobytes><IntegrityTransformId>None</IntegrityTransformId>"
       "<CipherTransformId>DES-MAC</CipherTransformId></SATransform>",
       -13, "Unsupported CipherTransformId 'DES-MAC'"},
      {"<SATransform ObjectType='AH' ObjectName='T'><MaxLifetimeSeconds>1</MaxLifetimeSeconds>"
       "<AHTransformId>MD5</AHTransformId></SATransform>",
       -5, "Failed to find child \"MaxLifetimeKilobytes\" in XMLNode \"SATransform\""},
      {"<SAProposal ObjectType='ESP' ObjectName='P'></SAProposal>", -13, "Unsupported E_SAProposalType 0"},
      {"<SAProposal ObjectType='IKE' ObjectName='P'><MaxLifetimeSeconds>1</MaxLifetimeSeconds>"
       "<MaxLifetimeKilobytes>1</MaxLifetimeKilobytes><LifetimeDerivedKeys>1</LifetimeDerivedKeys>"
       "<Q2DHExponentBitCount>1</Q2DHExponentBitCount></SAProposal>",
       -5, "Failed to find child \"Q2MinimumNonceSize\" in XMLNode \"SAProposal\""},
      {"<SAProposal ObjectType='IKE' ObjectName='P'><MaxLifetimeSeconds>1</MaxLifetimeSeconds>"
       "<MaxLifetimeKilobytes>1</MaxLifetimeKilobytes><LifetimeDerivedKeys>1</LifetimeDerivedKeys>"
       "<Q2DHExponentBitCount>1</Q2DHExponentBitCount><Q2MinimumNonceSize>1</Q2MinimumNonceSize>"
       "<CipherAlgorithm>AES</CipherAlgorithm><HashAlgorithm>MD5</HashAlgorithm><GroupID>Group 2</GroupID>"
       "<AuthenticationMethod>Preshared</AuthenticationMethod></SAProposal>",
       -13, "Unsupported GroupID 'Group 2'"},
      {"<SAAction ObjectType='IPSec Pass' ObjectName='A'></SAAction>", -13, "Unsupported E_SAActionType 0"},
      {"<SAAction ObjectType='Negotiated IKEv5' ObjectName='K'><ExchangeMode>Undetermined</ExchangeMode>"
       "<UseIKEIdentityType>FQDN</UseIKEIdentityType><AggressiveModeGroupID>DH768</AggressiveModeGroupID></SAAction>",
       -13, "Unsupported ExchangeMode 'Undetermined'"},
      {"<SAAction ObjectType='Negotiated IKEv2' ObjectName='K'><ExchangeMode>Transaction</ExchangeMode>"
       "<UseIKEIdentityType>FQDN</UseIKEIdentityType><AggressiveModeGroupID>DH768</AggressiveModeGroupID></SAAction>",
       -13, "Unsupported ExchangeMode 'Transaction'"},
      {"<SAAction ObjectType='Negotiated IKEv5' ObjectName='K'><ExchangeMode>Main</ExchangeMode>"
       "<UseIKEIdentityType>IPV6_ADDR</UseIKEIdentityType><AggressiveModeGroupID>DH768</AggressiveModeGroupID></SAAction>",
       -13, "Unsupported UseIKEIdentityType 'IPV6_ADDR'"},
      {"<SAAction ObjectType='Negotiated IKEv5' ObjectName='K'><RefreshThresholdSeconds>256</RefreshThresholdSeconds>"
       "</SAAction>",
       -13, "Expected 8 bit value for \"RefreshThresholdSeconds\": 256"},
      {"<SAAction ObjectType='Negotiated IPSec Transport' ObjectName='N'><GroupID>DH1024</GroupID>"
       "<Granularity>Port</Granularity><UsePFS>1</UsePFS><UseIKEGroupID>0</UseIKEGroupID>"
       "<Q2DHExponentBitCount>0</Q2DHExponentBitCount><Q2MinimumNonceSize>0</Q2MinimumNonceSize>"
       "<Q2DeadPeerDetectionTimeInSeconds>65536</Q2DeadPeerDetectionTimeInSeconds></SAAction>",
       -13, "Expected 16 bit value for \"Q2DeadPeerDetectionTimeInSeconds\": 65536"},
      {"<SAAction ObjectType='Negotiated IPSec Tunnel' ObjectName='U'><GroupID>DH1024</GroupID>"
       "<Granularity>Port</Granularity><UsePFS>1</UsePFS><UseIKEGroupID>0</UseIKEGroupID>"
       "<Q2DHExponentBitCount>0</Q2DHExponentBitCount><Q2MinimumNonceSize>0</Q2MinimumNonceSize>"
       "<DFHandling>Set</DFHandling></SAAction>",
       -5, "Failed to find child \"PeerGateway\" in XMLNode \"SAAction\""},
      {"<SAAction ObjectType='Negotiated IPSec Tunnel' ObjectName='U'><GroupID>DH1024</GroupID>"
       "<Granularity>Port</Granularity><UseIKEGroupID>0</UseIKEGroupID></SAAction>",
       -5, "Failed to find child \"UsePFS\" in XMLNode \"SAAction\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    Mark();
    EXPECT_EQ(Import(c.element), c.status);
    // Nothing was built, so the caller's pointer is as it was.
    EXPECT_EQ(object.Get(), sentinel.Get());
    EXPECT_EQ(CountLogged(c.message), 1) << c.message;
  }
}

// The "ObjectType" text goes through a buffer of 65 bytes: 64 characters are read, a longer text
// reads as empty and names no kind.
TEST_F(ImportTest, ObjectTypeBufferHolds64Characters) {
  const std::string padded64 = "ESP" + std::string(61, ' ');
  EXPECT_EQ(Import("<SATransform ObjectType='" + padded64 + "' ObjectName='T'></SATransform>"), -13);
  EXPECT_EQ(CountLogged("Unsupported E_SATransformType 0"), 1);
  EXPECT_EQ(CountLogged("Overflow"), 0);
  Mark();
  EXPECT_EQ(Import("<SATransform ObjectType='" + padded64 + " ' ObjectName='T'></SATransform>"), -13);
  EXPECT_EQ(CountLogged("TString::EnsureSize() Overflow size requested 66 max size was 65"), 1);
  EXPECT_EQ(CountLogged("Unsupported E_SATransformType 0"), 1);
}

TEST_F(ImportTest, DefaultsOfOptionalElements) {
  // A fixed action without LifetimeSeconds: 0, with action logging on.
  ASSERT_EQ(Import("<SAAction ObjectType='ipsec discard' ObjectName='D'></SAAction>"), 0);
  EXPECT_EQ(ImportedHex(), "0302440000000000010000000000");

  // An IKE rule without IdentityContexts marshals it as one 0 byte; a foreign list item is skipped.
  Mark();
  ASSERT_EQ(Import("<SARule ObjectType='IKE' ObjectName='R'><LimitNegotiation>Responder-Only</LimitNegotiation>"
                   "<SAConditionList><SAAction>A</SAAction></SAConditionList></SARule>"),
            0);
  EXPECT_EQ(ImportedHex(), "060152000000000001000000000000000000");
  EXPECT_EQ(CountLogged("ImportNameList() expected item named 'SACondition' instead of 'SAAction'"), 1);

  // An IPsec proposal without its list has a count of 0.
  ASSERT_EQ(Import("<SAProposal ObjectType='ipsec' ObjectName='P'></SAProposal>"), 0);
  EXPECT_EQ(ImportedHex(), "050250000000000000000000");

  // ESP: "None" integrity is accepted, "DES" reads as DES-MAC.
  for (const char* integrity : {"none", "DES"}) {
    ASSERT_EQ(Import(std::string("<SATransform ObjectType='ESP' ObjectName='E'><MaxLifetimeSeconds>1</MaxLifetimeSeconds>"
                                 "<MaxLifetimeKilobytes>2</MaxLifetimeKilobytes><IntegrityTransformId>") +
                     integrity + "</IntegrityTransformId><CipherTransformId>3DES</CipherTransformId></SATransform>"),
              0);
    auto* esp = dynamic_cast<C_ESPTransform*>(object.Get());
    ASSERT_NE(esp, nullptr);
    EXPECT_EQ(esp->IntegrityTransformId(), std::string(integrity) == "none" ? 0 : 3);
    EXPECT_TRUE(esp->UseReplayPrevention());
    EXPECT_EQ(esp->ReplayPreventionWindowSize(), 64u);
  }

  // IKE v5: the NAT-traversal map defaults to 524, and "0" is kept.
  for (const char* map : {"", "<NATTraversalModeMap>0</NATTraversalModeMap>"}) {
    ASSERT_EQ(Import(std::string("<SAAction ObjectType='Negotiated IKEv5' ObjectName='K'><ExchangeMode>Aggressive"
                                 "</ExchangeMode><UseIKEIdentityType>Match Any</UseIKEIdentityType>"
                                 "<AggressiveModeGroupID>DH1536</AggressiveModeGroupID>") +
                     map + "</SAAction>"),
              0);
    auto* ike = dynamic_cast<C_IKENegotiationAction5*>(object.Get());
    ASSERT_NE(ike, nullptr);
    EXPECT_EQ(ike->NATTraversalModeMap(), *map ? 0u : 524u);
    EXPECT_EQ(ike->UseIKEIdentityType(), 255u);
    EXPECT_EQ(ike->AggressiveModeGroupID(), 5u);
    EXPECT_EQ(ike->Q2RetryCount(), 3u);
    EXPECT_EQ(ike->Q2RetryTimeIntervalMilliseconds(), 3000u);
    EXPECT_TRUE(ike->DoActionLogging());
  }
}

}  // namespace
