// The importers of filter entries, IP protocol endpoints and other info: every class's element
// imports to its hand-written marshalled bytes; defaults, normalisation and refusals.
#include <gtest/gtest.h>

#include <string>

#include "filtervectors.h"
#include "import_fixture.h"
#include "policytest_support.h"
#include "q2ike/tools/xml/xmlimport.h"

namespace {

using policytest::FromHex;
using policytest::Marshalled;
using policytest::ToHex;

class FilterImportTest : public policytest::ObjectImportTest {
 protected:
  TRefPointer<C_NamedObject> MakeSentinel() override {
    StatusCode built = 0;
    return policytest::Built(built, new C_OtherInfo(built, TStringRef("sentinel"), ConstByteArray(), 0));
  }
};

TEST_F(FilterImportTest, EveryClassImportsToItsMarshalledBytes) {
  for (const auto& vector : policytest::FilterEndpointVectors()) {
    SCOPED_TRACE(vector.name);
    ASSERT_EQ(Import(vector.xml), 0);
    ASSERT_TRUE(object);
    EXPECT_EQ(ImportedHex(), ToHex(FromHex(vector.hex)));
  }
}

TEST_F(FilterImportTest, Defaults) {
  struct Case {
    const char* element;
    const char* hex;
  } cases[] = {
      // Not negated, VendorPrivateData 0.
      {"<FilterEntry ObjectType='IPv4 Address' ObjectName='A'><ApplyToDestination>0</ApplyToDestination>"
       "<Address>1.2.3.4</Address></FilterEntry>",
       "01 01 41 00 00000000 00 00 01020304"},
      {"<FilterEntry ObjectType='IPv4 Range V2' ObjectName='A'><ApplyToDestination>0</ApplyToDestination>"
       "<StartAddress>1.2.3.4</StartAddress><EndAddress>1.2.3.4</EndAddress></FilterEntry>",
       "01 0b 41 00 00000000 00 00 01020304 01020304 00 00000000"},
      // The UDP and TCP kinds read no Protocol element.
      {"<FilterEntry ObjectType='UDP' ObjectName='A'><Protocol>6</Protocol><ApplyToDestination>0</ApplyToDestination>"
       "<StartPort>53</StartPort><EndPort>53</EndPort></FilterEntry>",
       "01 05 41 00 00000000 00 11 00 0035 0035"},
      {"<IPProtocolEndpoint ObjectName='E'></IPProtocolEndpoint>",
       "08 01 45 00 00000000 01f4 00000000 00000000 1194 1196"},
      {"<IPProtocolEndpoint ObjectName='E'><IKEPort>501</IKEPort><IKENATTPort>4600</IKENATTPort>"
       "<VendorPrivateData>2</VendorPrivateData></IPProtocolEndpoint>",
       "08 01 45 00 00000002 01f5 00000000 00000000 11f8 1196"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    ASSERT_EQ(Import(c.element), 0);
    EXPECT_EQ(ImportedHex(), ToHex(FromHex(c.hex)));
  }
}

TEST_F(FilterImportTest, Refusals) {
  struct Case {
    const char* element;
    int32_t status;
    const char* message;
  } cases[] = {
      {"<FilterEntry ObjectType='IPv6 Address' ObjectName='x'></FilterEntry>", -13, "Unsupported E_FilterEntryType 0"},
      {"<FilterEntry ObjectType='IPv4 Address'><ApplyToDestination>1</ApplyToDestination></FilterEntry>", -5,
       "Failed to find attribute \"ObjectName\" in XMLNode \"FilterEntry\""},
      {"<FilterEntry ObjectType='IPv4 Address' ObjectName='x'><Address>1.2.3.4</Address></FilterEntry>", -5,
       "Failed to find child \"ApplyToDestination\" in XMLNode \"FilterEntry\""},
      {"<FilterEntry ObjectType='IPv4 Subnet V2' ObjectName='x'><ApplyToDestination>1</ApplyToDestination>"
       "<Address>1.2.3.4</Address><Mask>255.0.0.0</Mask></FilterEntry>",
       -5, "Failed to find child \"ContivityMatchAll\" in XMLNode \"FilterEntry\""},
      {"<FilterEntry ObjectType='Protocol' ObjectName='x'></FilterEntry>", -5,
       "Failed to find child \"Protocol\" in XMLNode \"FilterEntry\""},
      {"<FilterEntry ObjectType='Protocol' ObjectName='x'><Protocol>256</Protocol></FilterEntry>", -13,
       "Expected 8 bit value for \"Protocol\": 256"},
      {"<FilterEntry ObjectType='TCP' ObjectName='x'><ApplyToDestination>1</ApplyToDestination>"
       "<StartPort>1</StartPort><EndPort>65536</EndPort></FilterEntry>",
       -13, "Expected 16 bit value for \"EndPort\": 65536"},
      {"<FilterEntry ObjectType='Peer ID Payload' ObjectName='x'><MatchIdentityType>IPV4_ADDR</MatchIdentityType>"
       "<MatchIdentityValue>10.0.0.1</MatchIdentityValue></FilterEntry>",
       -12, "Invalid identity type. E_IdentityType = 1."},
      {"<FilterEntry ObjectType='Peer ID Payload' ObjectName='x'><MatchIdentityType>Email</MatchIdentityType>"
       "<MatchIdentityValue>a@b</MatchIdentityValue></FilterEntry>",
       -13, "Unsupported MatchIdentityType 'Email'"},
      {"<FilterEntry ObjectType='Peer ID Payload' ObjectName='x'><MatchIdentityType>FQDN</MatchIdentityType>"
       "</FilterEntry>",
       -5, "Failed to find child \"MatchIdentityValue\" in XMLNode \"FilterEntry\""},
      // The credential type is read first.
      {"<FilterEntry ObjectType='Credential' ObjectName='x'><MatchFieldName>CN</MatchFieldName></FilterEntry>", -5,
       "Failed to find child \"CredentialType\" in XMLNode \"FilterEntry\""},
      {"<FilterEntry ObjectType='Credential' ObjectName='x'><CredentialType>PGP</CredentialType></FilterEntry>", -13,
       "Unsupported CredentialType 'PGP'"},
      {"<FilterEntry ObjectType='Credential' ObjectName='x'><CredentialType>X.509</CredentialType>"
       "<MatchFieldName>CN</MatchFieldName></FilterEntry>",
       -5, "Failed to find child \"MatchFieldValue\" in XMLNode \"FilterEntry\""},
      {"<IPProtocolEndpoint><IKEPort>500</IKEPort></IPProtocolEndpoint>", -5,
       "Failed to find attribute \"ObjectName\" in XMLNode \"IPProtocolEndpoint\""},
      {"<IPProtocolEndpoint ObjectName='E'><IKENATTPort>x</IKENATTPort></IPProtocolEndpoint>", -13,
       "Invalid non-numeric value for \"IKENATTPort\": \"x\""},
      {"<OtherInfo ObjectType='Other Info' ObjectName='x'><Info>00</Info></OtherInfo>", -13,
       "Unsupported E_OtherInfoType 0"},
      {"<OtherInfo ObjectName='x'><Info>00</Info></OtherInfo>", -5,
       "Failed to find attribute \"ObjectType\" in XMLNode \"OtherInfo\""},
      {"<OtherInfo ObjectType='OtherInfo' ObjectName='x'></OtherInfo>", -5,
       "Failed to find child \"Info\" in XMLNode \"OtherInfo\""},
      {"<OtherInfo ObjectType='OtherInfo' ObjectName='x'><Info>abc</Info></OtherInfo>", -13,
       "Expected even number of bytes child byte array \"Info\" in XMLNode \"OtherInfo\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    Mark();
    EXPECT_EQ(Import(c.element), c.status);
    // Nothing was handed over: before the object was built the pointer is as it was, after a
    // failed construction it is empty.
    if (c.status == -12)
      EXPECT_FALSE(object);
    else
      EXPECT_EQ(object.Get(), sentinel.Get());
    EXPECT_EQ(CountLogged(c.message), 1) << c.message;
  }
}

}  // namespace
