// A realistic connection as one policy file: the endpoint that activates it, a policy group, its
// IKE and IPsec rules, conditions, the filter entries of the gateway and of the protected traffic,
// actions, proposals, a transform, this device's IKE identity, its pre-shared secret, a credential
// management service and a setting kept as other info. Every object imports through the type dispatch, and its
// marshalled form reads back to the same bytes; the names the objects give each other resolve
// within the file.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "mlib/bytearraystream.h"
#include "policytest_support.h"
#include "filtervectors.h"
#include "policyvectors.h"
#include "q2ike/tools/xml/xmlimport.h"

namespace {

using policytest::Bytes;
using policytest::Marshalled;
using policytest::ToHex;

const char* kOfficeConnection = R"(<PolicyStore Version="6.1">
  <IPSecPolicyGroup ObjectName="Office">
    <IKE_SARule_List><IKE_SARule>Office IKE</IKE_SARule></IKE_SARule_List>
    <IPSec_SARule_List><IPSec_SARule>Office IPSec</IPSec_SARule></IPSec_SARule_List>
  </IPSecPolicyGroup>
  <SARule ObjectType="IKE" ObjectName="Office IKE">
    <LimitNegotiation>Initiator-Only</LimitNegotiation>
    <SAConditionList><SACondition>Office IKE Condition</SACondition></SAConditionList>
    <SAActionList><SAAction>Office IKE Action</SAAction></SAActionList>
    <IdentityContexts>office</IdentityContexts>
  </SARule>
  <SARule ObjectType="IPSec" ObjectName="Office IPSec">
    <LimitNegotiation>Initiator-Only</LimitNegotiation>
    <SAConditionList><SACondition>Office Traffic</SACondition></SAConditionList>
    <SAActionList><SAAction>Office Tunnel</SAAction></SAActionList>
  </SARule>
  <IPProtocolEndpoint ObjectName="default">
    <IPSecPolicyGroupList><IPSecPolicyGroup>Office</IPSecPolicyGroup></IPSecPolicyGroupList>
    <IKE_IdentityList><IKE_Identity>Office Me</IKE_Identity></IKE_IdentityList>
  </IPProtocolEndpoint>
  <SACondition ObjectName="Office IKE Condition">
    <SAConditionDirection>Bidirectional</SAConditionDirection>
    <SAFilterEntryList><SAFilterEntry>Office Gateway</SAFilterEntry><SAFilterEntry>Office Gateway ID</SAFilterEntry>
    </SAFilterEntryList>
    <AcceptCredentialsFromList><AcceptCredentialsFrom>Office CMS</AcceptCredentialsFrom></AcceptCredentialsFromList>
  </SACondition>
  <SACondition ObjectName="Office Traffic">
    <SAConditionDirection>Outgoing</SAConditionDirection>
    <SAFilterEntryList><SAFilterEntry>Office Network</SAFilterEntry><SAFilterEntry>Office Mail</SAFilterEntry>
    </SAFilterEntryList>
  </SACondition>
  <FilterEntry ObjectType="IPv4 Address" ObjectName="Office Gateway">
    <ApplyToDestination>true</ApplyToDestination><Address>203.0.113.10</Address>
  </FilterEntry>
  <FilterEntry ObjectType="Peer ID Payload" ObjectName="Office Gateway ID">
    <MatchIdentityType>DER_ASN1_DN</MatchIdentityType><MatchIdentityValue>CN=vpn.example.net, O=Example</MatchIdentityValue>
  </FilterEntry>
  <FilterEntry ObjectType="IPv4 Subnet" ObjectName="Office Network">
    <ApplyToDestination>1</ApplyToDestination><Address>10.20.30.40</Address><Mask>255.255.0.0</Mask>
  </FilterEntry>
  <FilterEntry ObjectType="TCP" ObjectName="Office Mail">
    <IsNegated>0</IsNegated><ApplyToDestination>1</ApplyToDestination><StartPort>993</StartPort><EndPort>25</EndPort>
  </FilterEntry>
  <SAAction ObjectType="Negotiated IKEv5" ObjectName="Office IKE Action">
    <MinLifetimeSeconds>300</MinLifetimeSeconds><MinLifetimeKilobytes>1000</MinLifetimeKilobytes>
    <RefreshThresholdSeconds>80</RefreshThresholdSeconds><IdleDurationSeconds>600</IdleDurationSeconds>
    <SAProposalList><SAProposal>Office P1</SAProposal></SAProposalList>
    <RefreshThresholdDerivedKeys>90</RefreshThresholdDerivedKeys>
    <AggressiveModeGroupID>Group 2 (DH1024)</AggressiveModeGroupID>
    <ExchangeMode>Aggressive</ExchangeMode><UseIKEIdentityType>USER_FQDN</UseIKEIdentityType>
    <XAUTHEnabled>1</XAUTHEnabled><ModeConfigEnabled>1</ModeConfigEnabled>
  </SAAction>
  <SAAction ObjectType="Negotiated IPSec Tunnel" ObjectName="Office Tunnel">
    <MinLifetimeSeconds>300</MinLifetimeSeconds><MinLifetimeKilobytes>1000</MinLifetimeKilobytes>
    <RefreshThresholdSeconds>80</RefreshThresholdSeconds><IdleDurationSeconds>600</IdleDurationSeconds>
    <GroupID>DH1024</GroupID><Granularity>Subnet</Granularity>
    <SAProposalList><SAProposal>Office P2</SAProposal></SAProposalList>
    <UsePFS>1</UsePFS><UseIKEGroupID>1</UseIKEGroupID>
    <Q2DHExponentBitCount>160</Q2DHExponentBitCount><Q2MinimumNonceSize>16</Q2MinimumNonceSize>
    <Q2DeadPeerDetectionTimeInSeconds>30</Q2DeadPeerDetectionTimeInSeconds>
    <DFHandling>Clear</DFHandling><PeerGateway>203.0.113.10</PeerGateway>
  </SAAction>
  <SAProposal ObjectType="IKE" ObjectName="Office P1">
    <MaxLifetimeSeconds>86400</MaxLifetimeSeconds><MaxLifetimeKilobytes>0</MaxLifetimeKilobytes>
    <LifetimeDerivedKeys>0</LifetimeDerivedKeys><CipherKeyLength>128</CipherKeyLength>
    <Q2DHExponentBitCount>160</Q2DHExponentBitCount><Q2MinimumNonceSize>16</Q2MinimumNonceSize>
    <CipherAlgorithm>AES</CipherAlgorithm><HashAlgorithm>SHA-1</HashAlgorithm>
    <GroupID>DH1024</GroupID><AuthenticationMethod>Preshared</AuthenticationMethod>
  </SAProposal>
  <SAProposal ObjectType="IPSec" ObjectName="Office P2">
    <SATransformList><SATransform>Office ESP</SATransform></SATransformList>
  </SAProposal>
  <SATransform ObjectType="ESP" ObjectName="Office ESP">
    <MaxLifetimeSeconds>3600</MaxLifetimeSeconds><MaxLifetimeKilobytes>0</MaxLifetimeKilobytes>
    <IntegrityTransformId>SHA-1</IntegrityTransformId><CipherTransformId>AES</CipherTransformId>
    <CipherKeyLength>128</CipherKeyLength>
  </SATransform>
  <IKE_Identity ObjectName="Office Me">
    <Identity ObjectType="USER_FQDN"><UserFQDN>alice@example.net</UserFQDN></Identity>
    <IKEIdentityContexts>office</IKEIdentityContexts>
    <CredentialList><Credential>Office PSK</Credential></CredentialList>
  </IKE_Identity>
  <Credential ObjectType="Shared Secret" ObjectName="Office PSK">
    <Secret>73336372337421</Secret>
  </Credential>
  <CredentialManagementService ObjectType="Caldrix Default Credential Management Service 1" ObjectName="Office CMS">
    <SkipPathValidation>1</SkipPathValidation>
  </CredentialManagementService>
  <OtherInfo ObjectType="OtherInfo" ObjectName="Office/KeepAliveSeconds"><Info>0000003c</Info></OtherInfo>
</PolicyStore>
)";

class ConnectionFixtureTest : public policytest::LoggedTest {};

void AddNames(std::set<std::string>& names, const MStringList& list) {
  for (MStringList::ConstIterator it = list.Begin(); !(it == list.End()); ++it) names.insert((*it).CStr());
}

TEST_F(ConnectionFixtureTest, EveryObjectImportsAndRoundTrips) {
  TRefPointer<XMLDocument> document;
  StatusCode status = 0;
  ParseXMLDocument(status, document, kOfficeConnection);
  ASSERT_EQ(status, 0);

  std::map<std::string, int> defined;  // name -> type
  std::set<std::string> referenced;
  for (auto it = document->Children().Begin(); it; ++it) {
    const XMLNode& element = **it;
    SCOPED_TRACE(element.Name().CStr());
    TRefPointer<C_NamedObject> imported;
    ImportNamedObjectXML(status, imported, element);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(imported);
    const Bytes bytes = Marshalled(*imported, status);
    ASSERT_EQ(status, 0);

    ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
    TRefPointer<C_NamedObject> read;
    UnmarshalNamedObject(status, read, in);
    ASSERT_EQ(status, 0);
    // An endpoint's last word (ThirdPort) is written but never read.
    EXPECT_EQ(in.GetPosition(), bytes.size() - (imported->Type() == NAMED_OBJECT_IP_PROTOCOL_ENDPOINT ? 2 : 0));
    EXPECT_EQ(read->Type(), imported->Type());
    EXPECT_EQ(ToHex(Marshalled(*read, status)), ToHex(bytes));
    defined[read->ObjectName().CStr()] = read->Type();

    if (auto* group = dynamic_cast<C_IPSecPolicyGroup*>(read.Get())) {
      AddNames(referenced, group->IKE_SARule_List());
      AddNames(referenced, group->IPSec_SARule_List());
    } else if (auto* rule = dynamic_cast<C_SARule*>(read.Get())) {
      AddNames(referenced, rule->SAConditionList());
      AddNames(referenced, rule->SAActionList());
    } else if (auto* condition = dynamic_cast<C_SACondition*>(read.Get())) {
      AddNames(referenced, condition->AcceptCredentialsFromList());
      AddNames(referenced, condition->SAFilterEntryList());
    } else if (auto* endpoint = dynamic_cast<C_IPProtocolEndpoint*>(read.Get())) {
      AddNames(referenced, endpoint->IPSecPolicyGroupList());
      AddNames(referenced, endpoint->IKE_IdentityList());
      EXPECT_EQ(endpoint->IKEPort(), 500);
      EXPECT_EQ(endpoint->IKENATTPort(), 4500);
      EXPECT_EQ(endpoint->ThirdPort(), 4502);
    } else if (auto* subnet = dynamic_cast<C_FilterEntryIPv4Subnet*>(read.Get())) {
      EXPECT_TRUE(subnet->Address() == IPAddress(10, 20, 0, 0));
    } else if (auto* tcp = dynamic_cast<C_FilterEntryTCP*>(read.Get())) {
      EXPECT_EQ(tcp->StartPort(), 25);
      EXPECT_EQ(tcp->EndPort(), 993);
    } else if (auto* info = dynamic_cast<C_OtherInfo*>(read.Get())) {
      EXPECT_EQ(info->Info().Size(), 4u);
    } else if (auto* proposal = dynamic_cast<C_IPSecProposal*>(read.Get())) {
      AddNames(referenced, proposal->SATransformList());
    } else if (auto* identity = dynamic_cast<C_IKEIdentity*>(read.Get())) {
      AddNames(referenced, identity->CredentialList());
      EXPECT_STREQ(static_cast<C_IdentityUserFQDN*>(identity->Identity().Get())->UserFQDN().CStr(),
                   "alice@example.net");
    } else if (auto* secret = dynamic_cast<C_SharedSecretCredential*>(read.Get())) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(secret->Secret().Data()), secret->Secret().Size()),
                "s3cr3t!");
    }
  }
  EXPECT_EQ(defined.size(), 19u);
  for (const std::string& name : referenced) EXPECT_EQ(defined.count(name), 1u) << name;
}

}  // namespace
