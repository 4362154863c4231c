// One object of every filter-entry class, of the IP protocol endpoint and of other info, with the
// marshalled bytes written out by hand from the wire tables and the policy-file element that
// imports to the same bytes. Built entries are normalised (ranges ordered, subnets masked, ports
// ordered), so several vectors are built or imported from values in the other order.
#pragma once

#include <vector>

#include "policyvectors.h"
#include "q2ike/util/filterentry.h"
#include "q2ike/util/ipprotocolendpoint.h"
#include "q2ike/util/otherinfo.h"

namespace policytest {

// 30 0d 31 0b 30 09 06 03 55 04 03 13 02 47 77: Name { RDN { commonName PrintableString "Gw" } }.
inline const char* kDNGw = "300d310b300906035504031302 4777";

inline std::vector<PolicyVector> FilterEndpointVectors() {
  std::vector<PolicyVector> v;
  v.push_back({"FilterEntryIPv4Address",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryIPv4Address(s, TStringRef("F1"), false, true,
                                                              IPAddress(10, 1, 2, 3), 0));
               },
               "01 01 4631 00 00000000 00 01 0a010203", 0,
               "<FilterEntry ObjectType=\"IPv4 Address\" ObjectName=\"F1\"><ApplyToDestination>1</ApplyToDestination>"
               "<Address>10.1.2.3</Address></FilterEntry>",
               ""});
  v.push_back({"FilterEntryIPv4Range",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryIPv4Range(s, TStringRef("R"), true, false,
                                                            IPAddress(192, 168, 1, 200), IPAddress(192, 168, 1, 10), 5));
               },
               "01 02 52 00 00000005 01 00 c0a8010a c0a801c8", 0,
               "<FilterEntry ObjectType=\"IPv4 Range\" ObjectName=\"R\"><IsNegated>yes</IsNegated>"
               "<ApplyToDestination>no</ApplyToDestination><StartAddress>192.168.1.200</StartAddress>"
               "<EndAddress>192.168.1.10</EndAddress><VendorPrivateData>5</VendorPrivateData></FilterEntry>",
               ""});
  v.push_back({"FilterEntryIPv4RangeV2",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryIPv4RangeV2(s, TStringRef("R2"), false, true, IPAddress(10, 0, 0, 1),
                                                              IPAddress(10, 0, 0, 9), true, 0x11223344, 0));
               },
               "01 0b 5232 00 00000000 00 01 0a000001 0a000009 01 11223344", 0,
               "<FilterEntry ObjectType=\"IPv4 Range V2\" ObjectName=\"R2\"><ApplyToDestination>true</ApplyToDestination>"
               "<StartAddress>10.0.0.1</StartAddress><EndAddress>10.0.0.9</EndAddress>"
               "<RequireSingleDstIp>1</RequireSingleDstIp><SingleDstIpAction>0x11223344</SingleDstIpAction>"
               "</FilterEntry>",
               ""});
  v.push_back({"FilterEntryIPv4Subnet",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryIPv4Subnet(s, TStringRef("S"), false, false,
                                                             IPAddress(172, 16, 5, 77), IPAddress(255, 255, 255, 0), 0));
               },
               "01 03 53 00 00000000 00 00 ac100500 ffffff00", 0,
               "<FilterEntry ObjectType=\"ipv4 SUBNET\" ObjectName=\"S\"><ApplyToDestination>0</ApplyToDestination>"
               "<Address>172.16.5.77</Address><Mask>255.255.255.0</Mask></FilterEntry>",
               ""});
  v.push_back({"FilterEntryIPv4SubnetV2",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryIPv4SubnetV2(s, TStringRef("S2"), false, true, IPAddress(10, 1, 2, 3),
                                                               IPAddress(255, 255, 0, 0), true, 0));
               },
               "01 0c 5332 00 00000000 00 01 0a010000 ffff0000 01", 0,
               "<FilterEntry ObjectType=\"IPv4 Subnet V2\" ObjectName=\"S2\"><ApplyToDestination>1</ApplyToDestination>"
               "<Address>10.1.2.3</Address><Mask>255.255.0.0</Mask><ContivityMatchAll>1</ContivityMatchAll>"
               "</FilterEntry>",
               ""});
  v.push_back({"FilterEntryProtocol",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryProtocol(s, TStringRef("P"), true, 50, 0));
               },
               "01 04 50 00 00000000 01 32", 0,
               "<FilterEntry ObjectType=\"Protocol\" ObjectName=\"P\"><IsNegated>1</IsNegated>"
               "<Protocol>50</Protocol></FilterEntry>",
               ""});
  // The Protocol byte 17 comes ahead of the ports' ApplyToDestination byte.
  v.push_back({"FilterEntryUDP",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryUDP(s, TStringRef("U"), false, true, 4500, 500, 0));
               },
               "01 05 55 00 00000000 00 11 01 01f4 1194", 0,
               "<FilterEntry ObjectType=\"UDP\" ObjectName=\"U\"><ApplyToDestination>1</ApplyToDestination>"
               "<StartPort>4500</StartPort><EndPort>500</EndPort></FilterEntry>",
               ""});
  v.push_back({"FilterEntryTCP",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryTCP(s, TStringRef("T"), false, false, 80, 80, 7));
               },
               "01 06 54 00 00000007 00 06 00 0050 0050", 0,
               "<FilterEntry ObjectType=\"tcp\" ObjectName=\"T\"><ApplyToDestination>0</ApplyToDestination>"
               "<StartPort>80</StartPort><EndPort>80</EndPort><VendorPrivateData>7</VendorPrivateData></FilterEntry>",
               ""});
  v.push_back({"FilterEntryPeerIDPayloadFQDN",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryPeerIDPayload(s, TStringRef("I"), false, IDENTITY_FQDN,
                                                                TStringRef("gw.example.net"), 0));
               },
               "01 09 49 00 00000000 00 00000002 67772e6578616d706c652e6e6574 00", 0,
               "<FilterEntry ObjectType=\"Peer ID Payload\" ObjectName=\"I\"><MatchIdentityType>FQDN</MatchIdentityType>"
               "<MatchIdentityValue>gw.example.net</MatchIdentityValue></FilterEntry>",
               ""});
  v.push_back({"FilterEntryPeerIDPayloadDN",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryPeerIDPayload(s, TStringRef("D"), false, IDENTITY_DER_ASN1_DN,
                                                                TStringRef("CN=Gw"), 0));
               },
               std::string("01 09 44 00 00000000 00 00000009 0000000f ") + kDNGw, 0,
               "<FilterEntry ObjectType=\"Peer ID Payload\" ObjectName=\"D\">"
               "<MatchIdentityType>DER_ASN1_DN</MatchIdentityType><MatchIdentityValue>CN=Gw</MatchIdentityValue>"
               "</FilterEntry>",
               ""});
  v.push_back({"FilterEntryPeerIDPayloadGN",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryPeerIDPayload(s, TStringRef("G"), true, IDENTITY_DER_ASN1_GN,
                                                                TStringRef("DNS=gw"), 0));
               },
               "01 09 47 00 00000000 01 0000000a 00000006 3004a2026777", 0,
               "<FilterEntry ObjectType=\"Peer ID Payload\" ObjectName=\"G\"><IsNegated>1</IsNegated>"
               "<MatchIdentityType>DER_ASN1_GN</MatchIdentityType><MatchIdentityValue>DNS=gw</MatchIdentityValue>"
               "</FilterEntry>",
               ""});
  v.push_back({"FilterEntryPeerIDPayloadMatchAny",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryPeerIDPayload(s, TStringRef("M"), false, IDENTITY_MATCH_ANY,
                                                                TStringRef(""), 0));
               },
               "01 09 4d 00 00000000 00 000000ff 00", 0,
               "<FilterEntry ObjectType=\"Peer ID Payload\" ObjectName=\"M\"><MatchIdentityType>match any"
               "</MatchIdentityType><MatchIdentityValue></MatchIdentityValue></FilterEntry>",
               ""});
  v.push_back({"FilterEntryCredential",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_FilterEntryCredential(s, TStringRef("C"), false, TStringRef("CN"),
                                                             TStringRef("Bob"), FILTER_CREDENTIAL_KERBEROS_TICKET, 0));
               },
               "01 0a 43 00 00000000 00 434e 00 426f62 00 0002", 0,
               "<FilterEntry ObjectType=\"Credential\" ObjectName=\"C\"><CredentialType>KERBEROS ticket</CredentialType>"
               "<MatchFieldName>CN</MatchFieldName><MatchFieldValue>Bob</MatchFieldValue></FilterEntry>",
               ""});
  // An endpoint cut before its NAT-traversal port reads with 4500; ThirdPort is never read.
  {
    std::string hex = "08 01 64656661756c74 00 00000000 01f4 00000001 4100 00000001 4200 1194 1196";
    v.push_back({"IPProtocolEndpoint",
                 [] {
                   StatusCode s = 0;
                   MStringList groups, identities;
                   Names(groups, {"A"});
                   Names(identities, {"B"});
                   return Built(s, new C_IPProtocolEndpoint(s, TStringRef("default"), 500, 4500, 4502, groups,
                                                            identities, 0));
                 },
                 hex, FromHex(hex).size() - 4,
                 "<IPProtocolEndpoint ObjectName=\"default\"><IPSecPolicyGroupList><IPSecPolicyGroup>A"
                 "</IPSecPolicyGroup></IPSecPolicyGroupList><IKE_IdentityList><IKE_Identity>B</IKE_Identity>"
                 "</IKE_IdentityList></IPProtocolEndpoint>",
                 ""});
  }
  v.push_back({"OtherInfo",
               [] {
                 StatusCode s = 0;
                 const uint8_t info[] = {1, 2, 0xab};
                 return Built(s, new C_OtherInfo(s, TStringRef("Kv/Setting"), ConstByteArray(info, 3), 0x10));
               },
               "0b 01 4b762f53657474696e67 00 00000010 00000003 0102ab", 0,
               "<OtherInfo ObjectType=\"otherinfo\" ObjectName=\"Kv/Setting\"><Info>0102aB</Info>"
               "<VendorPrivateData>16</VendorPrivateData></OtherInfo>",
               ""});
  v.push_back({"OtherInfoEmpty",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_OtherInfo(s, TStringRef("E"), ConstByteArray(), 0));
               },
               "0b 01 45 00 00000000 00000000", 0, "<OtherInfo ObjectType=\"OtherInfo\" ObjectName=\"E\"><Info></Info></OtherInfo>",
               ""});
  return v;
}

}  // namespace policytest
