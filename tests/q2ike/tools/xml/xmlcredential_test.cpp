// The XML form of identity values, IKE identities, credentials and credential management
// services: each identity kind's element, reading order, defaults and refusals.
#include <gtest/gtest.h>

#include <string>

#include "mlib/bytearraystream.h"
#include "import_fixture.h"
#include "policytest_support.h"
#include "policyvectors.h"
#include "q2ike/tools/xml/xmlidentity.h"

namespace {

using policytest::Bytes;
using policytest::FromHex;
using policytest::ToHex;

class XMLCredentialTest : public policytest::ObjectImportTest {
 protected:
  TRefPointer<C_NamedObject> MakeSentinel() override {
    StatusCode s = 0;
    return policytest::Built(s, new C_SharedSecretCredential(s, TStringRef("sentinel"), ConstByteArray(), 0));
  }
  // Imports an identity element into a holder that starts with an identity.
  StatusCode ImportIdentity(const std::string& element) {
    if (Parse(element) < 0) return -1;
    StatusCode s = 0;
    identity = new C_IdentityIPv4(s, IPAddress(1, 2, 3, 4), 0, 0);
    ImportXML(s, identity, document.Get());
    return s;
  }
  std::string IdentityHex() {
    ExpandingByteArrayOutputStream out;
    StatusCode s = 0;
    identity->Marshal(s, out);
    ConstByteArray bytes = out.GetByteArray();
    return ToHex(Bytes(bytes.Data(), bytes.Data() + bytes.Size()));
  }

  TRefPointer<C_Identity> identity;
};

// Each kind's element imports to the marshalled identity; Port and Protocol default to 0.
TEST_F(XMLCredentialTest, EveryIdentityKindImports) {
  struct Case {
    const char* element;
    const char* hex;
  } cases[] = {
      {"<Identity ObjectType='IPV4_ADDR'><IPAddress>192.0.2.1</IPAddress><Port>500</Port>"
       "<Protocol>17</Protocol></Identity>",
       "011101f4c0000201"},
      {"<Identity ObjectType='fqdn'><FQDN>gw.x</FQDN></Identity>", "0200000067772e78"},
      {"<Identity ObjectType='User_FQDN'><UserFQDN>a@b</UserFQDN><Port>4500</Port></Identity>",
       "03001194614062"},
      // The subnet's address is kept as written.
      {"<Identity ObjectType='IPV4_ADDR_SUBNET'><IPAddress>10.1.2.3</IPAddress><Subnet>255.255.0.0</Subnet>"
       "</Identity>",
       "040000000a010203ffff0000"},
      {"<Identity ObjectType='IPV4_ADDR_RANGE'><IPAddressLo>10.0.0.1</IPAddressLo>"
       "<IPAddressHi>10.0.0.9</IPAddressHi><Protocol>6</Protocol></Identity>",
       "070600000a0000010a000009"},
      {"<Identity ObjectType='DER_ASN1_DN'><DERASNDistinguishedName>CN=a</DERASNDistinguishedName></Identity>",
       "090000000000000e300c310a30080603550403130161"},
      {"<Identity ObjectType='DER_ASN1_GN'><DERASNGeneralName>DNS=gw</DERASNGeneralName></Identity>",
       "0a000000000000063004a2026777"},
      {"<Identity ObjectType='KEY_ID'><KeyID>kid</KeyID></Identity>", "0b000000000000036b6964"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    ASSERT_EQ(ImportIdentity(c.element), 0);
    ASSERT_TRUE(identity);
    EXPECT_EQ(IdentityHex(), c.hex);
  }
}

TEST_F(XMLCredentialTest, IdentityRefusals) {
  struct Case {
    const char* element;
    int32_t status;
    const char* message;
  } cases[] = {
      // The IPv6 texts are not read back, so they map to 0.
      {"<Identity ObjectType='IPV6_ADDR'><IPAddress>10.0.0.1</IPAddress></Identity>", -13,
       "Unsupported E_IdentityType 0 (IPV6_ADDR)"},
      {"<Identity ObjectType='Match Any'></Identity>", -13, "Unsupported E_IdentityType 255 (Match Any)"},
      {"<Identity ObjectType='EMAIL'></Identity>", -13, "Unsupported E_IdentityType 0 (EMAIL)"},
      {"<Identity><IPAddress>10.0.0.1</IPAddress></Identity>", -5,
       "Failed to find attribute \"ObjectType\" in XMLNode \"Identity\""},
      // The reading order shows in which missing child is reported.
      {"<Identity ObjectType='IPV4_ADDR'><Port>x</Port></Identity>", -5,
       "Failed to find child \"IPAddress\" in XMLNode \"Identity\""},
      {"<Identity ObjectType='FQDN'><Port>x</Port></Identity>", -13, "Invalid non-numeric value for \"Port\""},
      {"<Identity ObjectType='FQDN'><Protocol>256</Protocol><FQDN>a</FQDN></Identity>", -13,
       "Expected 8 bit value for \"Protocol\": 256"},
      {"<Identity ObjectType='IPV4_ADDR_RANGE'><IPAddressLo>10.0.0.1</IPAddressLo></Identity>", -5,
       "Failed to find child \"IPAddressHi\" in XMLNode \"Identity\""},
      {"<Identity ObjectType='IPV4_ADDR_RANGE'><IPAddressLo>10.0.0.9</IPAddressLo>"
       "<IPAddressHi>10.0.0.1</IPAddressHi></Identity>",
       -12, ""},
      {"<Identity ObjectType='IPV4_ADDR_SUBNET'><IPAddress>10.0.0.1</IPAddress></Identity>", -5,
       "Failed to find child \"Subnet\" in XMLNode \"Identity\""},
      {"<Identity ObjectType='DER_ASN1_DN'><DERASNDistinguishedName>John</DERASNDistinguishedName></Identity>",
       -13, "no '=' tag found in source string."},
      {"<Identity ObjectType='KEY_ID'></Identity>", -5, "Failed to find child \"KeyID\" in XMLNode \"Identity\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    Mark();
    EXPECT_EQ(ImportIdentity(c.element), c.status);
    EXPECT_FALSE(identity);
    if (*c.message) {
      EXPECT_EQ(CountLogged(c.message), 1) << c.message;
    }
  }
  Mark();
  StatusCode s = 0;
  ImportXML(s, identity, nullptr);
  EXPECT_EQ(s, MERR_NOT_FOUND);
  EXPECT_EQ(CountLogged("ImportXML - node is NULL"), 1);
}

TEST_F(XMLCredentialTest, ObjectRefusals) {
  struct Case {
    const char* element;
    int32_t status;
    const char* message;
  } cases[] = {
      {"<IKE_Identity ObjectName='I'></IKE_Identity>", -5, "ImportXML - node is NULL"},
      // The identity is read before the name.
      {"<IKE_Identity><Identity ObjectType='Match Any'></Identity></IKE_Identity>", -13,
       "Unsupported E_IdentityType 255 (Match Any)"},
      {"<IKE_Identity><Identity ObjectType='KEY_ID'><KeyID>k</KeyID></Identity></IKE_Identity>", -5,
       "Failed to find attribute \"ObjectName\" in XMLNode \"IKE_Identity\""},
      {"<Credential ObjectType='Pre-Shared Key' ObjectName='S'><Secret>01</Secret></Credential>", -13,
       "Unsupported E_CredentialType 0"},
      {"<Credential ObjectName='S'><Secret>01</Secret></Credential>", -5,
       "Failed to find attribute \"ObjectType\" in XMLNode \"Credential\""},
      {"<Credential ObjectType='Shared Secret' ObjectName='S'><Secret>01020</Secret></Credential>", -13,
       "Expected even number of bytes child byte array \"Secret\""},
      {"<Credential ObjectType='Shared Secret' ObjectName='S'></Credential>", -5,
       "Failed to find child \"Secret\" in XMLNode \"Credential\""},
      {"<Credential ObjectType='Public Key Certificate' ObjectName='C'><PublicKeyCertificate>30</PublicKeyCertificate>"
       "<CertificateType>X.509</CertificateType></Credential>",
       -13, "Unsupported CertificateType 'X.509'"},
      {"<Credential ObjectType='Public Key Certificate'><PublicKeyCertificate>30</PublicKeyCertificate>"
       "</Credential>",
       -5, "Failed to find child \"CertificateType\" in XMLNode \"Credential\""},
      {"<Credential ObjectType='Public Key Certificate With Private Key' ObjectName='P'>"
       "<PublicKeyCertificateWithPrivateKey>30</PublicKeyCertificateWithPrivateKey>"
       "<CertificateType>PKCS#7 Wrapped X.509</CertificateType><SendCertHash>maybe</SendCertHash></Credential>",
       -13, "SendCertHash"},
      // The unsigned key reads its key bytes, name and vendor data before it misses the identity.
      {"<Credential ObjectType='Unsigned Public Key' ObjectName='U'><KeyData>04</KeyData></Credential>", -5,
       "ImportXML - node is NULL"},
      {"<Credential ObjectType='Unsigned Public Key' ObjectName='U'><KeyData>04</KeyData>"
       "<VendorPrivateData>x</VendorPrivateData></Credential>",
       -13, "Invalid non-numeric value for \"VendorPrivateData\""},
      {"<Credential ObjectType='Unsigned Public Key'><Identity ObjectType='Match Any'></Identity></Credential>", -5,
       "Failed to find child \"KeyData\" in XMLNode \"Credential\""},
      {"<Credential ObjectType='Unsigned Public Key' ObjectName='U'><KeyData>04</KeyData>"
       "<Identity ObjectType='IPV6_ADDR'></Identity></Credential>",
       -13, "Unsupported E_IdentityType 0 (IPV6_ADDR)"},
      {"<CredentialManagementService ObjectType='Default' ObjectName='M'></CredentialManagementService>", -13,
       "Unsupported E_CredentialManagementServiceType 0"},
      {"<CredentialManagementService ObjectType='Caldrix Default Credential Management Service 1'>"
       "</CredentialManagementService>",
       -5, "Failed to find attribute \"ObjectName\" in XMLNode \"CredentialManagementService\""},
      {"<CredentialManagementService ObjectType='Caldrix Default Credential Management Service 1' ObjectName='M'>"
       "<IgnoreKeyUsage>2</IgnoreKeyUsage></CredentialManagementService>",
       -13, "IgnoreKeyUsage"},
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

TEST_F(XMLCredentialTest, DefaultsOfOptionalElements) {
  // An IKE identity without contexts, vendor data and credentials; a foreign list item is skipped.
  ASSERT_EQ(Import("<IKE_Identity ObjectName='a'><Identity ObjectType='IPV4_ADDR'><IPAddress>10.0.0.1</IPAddress>"
                   "</Identity><CredentialList><Secret>S</Secret><Credential>C</Credential></CredentialList>"
                   "</IKE_Identity>"),
            0);
  EXPECT_EQ(ImportedHex(), ToHex(FromHex("09 02 61 00 00000000 00000008 01 00 0000 0a000001 00 00000001 43 00")));
  EXPECT_EQ(CountLogged("ImportNameList() expected item named 'Credential' instead of 'Secret'"), 1);

  // A service with its type and name alone: no names, seven clear flags. The full spelling of
  // "constraints" names no element of the service.
  ASSERT_EQ(Import("<CredentialManagementService ObjectType='CALDRIX DEFAULT CREDENTIAL MANAGEMENT SERVICE 1' "
                   "ObjectName='M'><IgnoreBasicConstraints>1</IgnoreBasicConstraints></CredentialManagementService>"),
            0);
  EXPECT_EQ(ImportedHex(), ToHex(FromHex("0c 01 4d 00 00000000 00000000 00 00 00 00 00 00 00")));

  // A secret of six digits is three bytes; a certificate without its flags has them clear.
  ASSERT_EQ(Import("<Credential ObjectType='shared secret' ObjectName='S'><Secret>a1B2c3</Secret></Credential>"), 0);
  EXPECT_EQ(ImportedHex(), ToHex(FromHex("0a 03 53 00 00000000 00000003 a1b2c3")));
  ASSERT_EQ(Import("<Credential ObjectType='Public Key Certificate With Private Key' ObjectName='P'>"
                   "<PublicKeyCertificateWithPrivateKey>30</PublicKeyCertificateWithPrivateKey>"
                   "<CertificateType>X.509 Certificate (Signature)</CertificateType></Credential>"),
            0);
  EXPECT_EQ(ImportedHex(), ToHex(FromHex("0a 65 50 00 00000000 0004 00 00000001 30 00 00 00 00 00")));
}

}  // namespace
