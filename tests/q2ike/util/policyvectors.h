// One object of every concrete policy class of the rule tree, with its marshalled bytes written
// out by hand from the wire tables and the XML element that imports to the same bytes. Shared by
// the marshalling tests and the XML import tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "mlib/bytearraystream.h"
#include "mlib/ipaddress.h"
#include "mlib/mstringlist"
#include "q2ike/util/credential.h"
#include "q2ike/util/credentialmanagementservice.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/ikeidentity.h"
#include "q2ike/util/namedobject.h"
#include "q2ike/util/policygroup.h"
#include "q2ike/util/saaction.h"
#include "q2ike/util/sacondition.h"
#include "q2ike/util/saproposal.h"
#include "q2ike/util/sarule.h"
#include "q2ike/util/satransform.h"

namespace policytest {

using Bytes = std::vector<uint8_t>;

inline Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  std::string digits;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

inline std::string ToHex(const Bytes& bytes) {
  std::string hex;
  char two[4];
  for (uint8_t byte : bytes) {
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  return hex;
}

inline Bytes Marshalled(const C_NamedObject& object, StatusCode& status) {
  ExpandingByteArrayOutputStream out;
  object.Marshal(status, out);
  ConstByteArray bytes = out.GetByteArray();
  return Bytes(bytes.Data(), bytes.Data() + bytes.Size());
}

// Reads one record through UnmarshalNamedObject; consumed, if given, is how far the read went.
inline StatusCode Unmarshal(const Bytes& bytes, TRefPointer<C_NamedObject>& object, uint32_t* consumed = nullptr) {
  ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
  StatusCode status = 0;
  UnmarshalNamedObject(status, object, in);
  if (consumed != nullptr) *consumed = in.GetPosition();
  return status;
}

inline void Names(MStringList& list, std::initializer_list<const char*> names) {
  for (const char* name : names) list.Add(TStringRef(name));
}

// Holds a new object and checks its construction succeeded.
template <class T>
TRefPointer<C_NamedObject> Built(StatusCode status, T* object) {
  TRefPointer<C_NamedObject> rp = object;
  if (status < 0) rp.Reset();
  return rp;
}

struct PolicyVector {
  const char* name;
  // Null for the classes that are only ever read (IKE negotiation actions 2 to 4).
  std::function<TRefPointer<C_NamedObject>()> build;
  std::string hex;
  // Bytes a prefix of at least this length reads completely (the optional tail of IKE v5
  // actions); 0 when every proper prefix must fail.
  size_t optionalTailFrom;
  // The XML element that imports to the same bytes, or to importedHex when that is set.
  const char* xml;
  std::string importedHex;
};

// Fields shared by the negotiation actions: min lifetimes 300 s and 1000 KB, refresh at 80 %,
// idle 600 s, 3 retries 3000 ms apart.
inline const char* kNegotiationHex = "0000012c 000003e8 50 00 00000258 00000003 00000bb8";
inline const char* kNegotiationXML =
    "<MinLifetimeSeconds>300</MinLifetimeSeconds><MinLifetimeKilobytes>1000</MinLifetimeKilobytes>"
    "<RefreshThresholdSeconds>80</RefreshThresholdSeconds><IdleDurationSeconds>600</IdleDurationSeconds>";

inline std::vector<PolicyVector> PolicyVectors() {
  const std::string neg = kNegotiationHex;
  const std::string negXML = kNegotiationXML;
  static std::vector<std::string> keep;  // the XML texts live as long as the program
  auto text = [](std::string s) { return keep.emplace_back(std::move(s)).c_str(); };
  keep.reserve(64);
  std::vector<PolicyVector> v;

  v.push_back({"IPSecSARule",
               [] {
                 StatusCode s = 0;
                 MStringList conditions, actions;
                 Names(actions, {"A"});
                 return Built(s, new C_IPSecSARule(s, TStringRef("R"), 2, conditions, actions, 0));
               },
               "06 02 52 00 00000000 02 00000000 00000001 41 00", 0,
               "<SARule ObjectType=\"IPSec\" ObjectName=\"R\"><LimitNegotiation>Either</LimitNegotiation>"
               "<SAActionList><SAAction>A</SAAction></SAActionList></SARule>",
               ""});
  v.push_back({"IKESARule",
               [] {
                 StatusCode s = 0;
                 MStringList conditions, actions;
                 Names(conditions, {"C1", "C2"});
                 Names(actions, {"A"});
                 return Built(s, new C_IKESARule(s, TStringRef("R"), 0, conditions, actions, TStringRef("ctx"),
                                                 0x01020304));
               },
               "06 01 52 00 01020304 00 00000002 4331 00 4332 00 00000001 41 00 637478 00", 0,
               "<SARule ObjectType=\"ike\" ObjectName=\"R\"><VendorPrivateData>0x01020304</VendorPrivateData>"
               "<LimitNegotiation>initiator-only</LimitNegotiation>"
               "<SAConditionList><SACondition>C1</SACondition><SACondition>C2</SACondition></SAConditionList>"
               "<SAActionList><SAAction>A</SAAction></SAActionList><IdentityContexts>ctx</IdentityContexts></SARule>",
               ""});
  v.push_back({"SACondition",
               [] {
                 StatusCode s = 0;
                 MStringList filters, accept;
                 Names(filters, {"F"});
                 return Built(s, new C_SACondition(s, TStringRef("C1"), 3, filters, accept, 0));
               },
               "04 02 4331 00 00000000 03 00000001 46 00 00000000", 0,
               "<SACondition ObjectName=\"C1\"><SAConditionDirection>Bidirectional</SAConditionDirection>"
               "<SAFilterEntryList><SAFilterEntry>F</SAFilterEntry></SAFilterEntryList></SACondition>",
               ""});
  v.push_back({"IPSecPolicyGroup",
               [] {
                 StatusCode s = 0;
                 MStringList ike, ipsec;
                 Names(ike, {"I"});
                 Names(ipsec, {"P", "Q"});
                 return Built(s, new C_IPSecPolicyGroup(s, TStringRef("G"), ike, ipsec, 7));
               },
               "02 01 47 00 00000007 00000001 49 00 00000002 50 00 51 00", 0,
               "<IPSecPolicyGroup ObjectName=\"G\"><VendorPrivateData>7</VendorPrivateData>"
               "<IPSec_SARule_List><IPSec_SARule>P</IPSec_SARule><IPSec_SARule>Q</IPSec_SARule></IPSec_SARule_List>"
               "<IKE_SARule_List><IKE_SARule>I</IKE_SARule></IKE_SARule_List></IPSecPolicyGroup>",
               ""});
  // Checksum32 (1001) travels as its low byte, E9.
  v.push_back({"AHTransform",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_AHTransform(s, TStringRef("T"), 28800, 4608000, 0, 1001, true, 64, 0));
               },
               "07 01 54 00 00000000 00007080 00465000 00000000 e9 01 00000040", 0,
               "<SATransform ObjectType=\"AH\" ObjectName=\"T\"><MaxLifetimeSeconds>28800</MaxLifetimeSeconds>"
               "<MaxLifetimeKilobytes>4608000</MaxLifetimeKilobytes><AHTransformId>Checksum32</AHTransformId>"
               "</SATransform>",
               ""});
  v.push_back({"ESPTransform",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_ESPTransform(s, TStringRef("E"), 3600, 0, 1, 2, 12, true, 32, 256, 0, 0));
               },
               "07 02 45 00 00000000 00000e10 00000000 00000001 02 0c 01 00000020 0100 0000", 0,
               "<SATransform ObjectType=\"esp\" ObjectName=\"E\"><MaxLifetimeSeconds>3600</MaxLifetimeSeconds>"
               "<MaxLifetimeKilobytes>0</MaxLifetimeKilobytes><Q2IPFixupFlag>1</Q2IPFixupFlag>"
               "<IntegrityTransformId>SHA-1</IntegrityTransformId><CipherTransformId>AES</CipherTransformId>"
               "<ReplayPreventionWindowSize>32</ReplayPreventionWindowSize><CipherKeyLength>256</CipherKeyLength>"
               "</SATransform>",
               ""});
  v.push_back({"IPCompTransform",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_IPCompTransform(s, TStringRef("C"), 600, 100, 0, 2, 4096, 0));
               },
               "07 03 43 00 00000000 00000258 00000064 00000000 02 1000", 0,
               "<SATransform ObjectType=\"IPComp\" ObjectName=\"C\"><MaxLifetimeSeconds>600</MaxLifetimeSeconds>"
               "<MaxLifetimeKilobytes>100</MaxLifetimeKilobytes><Algorithm>deflate</Algorithm>"
               "<DictionarySize>4096</DictionarySize></SATransform>",
               ""});
  // The 16-bit CipherKeyLength and GroupID between one-byte fields.
  v.push_back({"IKEProposal",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_IKEProposal(s, TStringRef("P1"), 86400, 0, 10, 7, 128, 2, 2, 1, 160, 16, 0));
               },
               "05 01 5031 00 00000000 00015180 00000000 0000000a 07 0080 02 0002 01 00a0 0010", 0,
               "<SAProposal ObjectType=\"IKE\" ObjectName=\"P1\"><MaxLifetimeSeconds>86400</MaxLifetimeSeconds>"
               "<MaxLifetimeKilobytes>0</MaxLifetimeKilobytes><LifetimeDerivedKeys>10</LifetimeDerivedKeys>"
               "<CipherKeyLength>128</CipherKeyLength><Q2DHExponentBitCount>160</Q2DHExponentBitCount>"
               "<Q2MinimumNonceSize>16</Q2MinimumNonceSize><CipherAlgorithm>AES</CipherAlgorithm>"
               "<HashAlgorithm>SHA-1</HashAlgorithm><GroupID>dh1024</GroupID>"
               "<AuthenticationMethod>Preshared</AuthenticationMethod></SAProposal>",
               ""});
  v.push_back({"IPSecProposal",
               [] {
                 StatusCode s = 0;
                 MStringList transforms;
                 Names(transforms, {"E", "T"});
                 return Built(s, new C_IPSecProposal(s, TStringRef("P2"), transforms, 0));
               },
               "05 02 5032 00 00000000 00000002 45 00 54 00", 0,
               "<SAProposal ObjectType=\"IPSec\" ObjectName=\"P2\"><SATransformList><SATransform>E</SATransform>"
               "<SATransform>T</SATransform></SATransformList></SAProposal>",
               ""});
  v.push_back({"IPSecBypassAction",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_IPSecBypassAction(s, TStringRef("B"), true, false, 0x12345678, 0));
               },
               "03 01 42 00 00000000 01 00 12345678", 0,
               "<SAAction ObjectType=\"IPSec Bypass\" ObjectName=\"B\"><LifetimeSeconds>0x12345678</LifetimeSeconds>"
               "</SAAction>",
               ""});
  v.push_back({"IPSecDiscardAction",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_IPSecDiscardAction(s, TStringRef("D"), false, true, 0, 0));
               },
               "03 02 44 00 00000000 00 01 00000000", 0,
               "<SAAction ObjectType=\"IPSec Discard\" ObjectName=\"D\"><DoActionLogging>no</DoActionLogging>"
               "<DoPacketLogging>yes</DoPacketLogging></SAAction>",
               ""});
  v.push_back({"IKERejectAction",
               [] {
                 StatusCode s = 0;
                 return Built(s, new C_IKERejectAction(s, TStringRef("J"), true, true, 60, 9));
               },
               "03 03 4a 00 00000009 01 01 0000003c", 0,
               "<SAAction ObjectType=\"IKE Reject\" ObjectName=\"J\"><DoPacketLogging>1</DoPacketLogging>"
               "<VendorPrivateData>9</VendorPrivateData><LifetimeSeconds>60</LifetimeSeconds></SAAction>",
               ""});
  // The 16-bit GroupID of IPsec actions.
  v.push_back({"IPSecNegotiationAction",
               [] {
                 StatusCode s = 0;
                 MStringList proposals;
                 Names(proposals, {"P2"});
                 return Built(s, new C_IPSecNegotiationAction(s, TStringRef("N"), 4, true, false, 300, 1000, 80, 0,
                                                              600, 3, 3000, proposals, true, false, 2, 2, 160, 16,
                                                              false, true, 30, 0));
               },
               "03 04 4e 00 00000000 01 00 " + neg + " 00000001 5032 00 01 00 0002 02 00a0 0010 00 01 0000001e", 0,
               text("<SAAction ObjectType=\"Negotiated IPSec Transport\" ObjectName=\"N\">" + negXML +
                    "<GroupID>Group 2 (DH1024)</GroupID><Granularity>Address</Granularity>"
                    "<SAProposalList><SAProposal>P2</SAProposal></SAProposalList><UsePFS>true</UsePFS>"
                    "<UseIKEGroupID>false</UseIKEGroupID><Q2DHExponentBitCount>160</Q2DHExponentBitCount>"
                    "<Q2MinimumNonceSize>16</Q2MinimumNonceSize><Q2UseTwoByteCPI>0</Q2UseTwoByteCPI>"
                    "<Q2DeadPeerDetectionTimeInSeconds>30</Q2DeadPeerDetectionTimeInSeconds></SAAction>"),
               ""});
  v.push_back({"IPSecTunnelNegotiationAction",
               [] {
                 StatusCode s = 0;
                 MStringList proposals;
                 Names(proposals, {"P2"});
                 return Built(s, new C_IPSecTunnelNegotiationAction(s, TStringRef("U"), true, false, 300, 1000, 80, 0,
                                                                    600, 3, 3000, proposals, true, false, 2, 2, 160,
                                                                    16, false, true, 30, IPAddress(10, 0, 0, 1), 1, 0));
               },
               "03 05 55 00 00000000 01 00 " + neg +
                   " 00000001 5032 00 01 00 0002 02 00a0 0010 00 01 0000001e 01 0a000001",
               0,
               text("<SAAction ObjectType=\"Negotiated IPSec Tunnel\" ObjectName=\"U\">" + negXML +
                    "<GroupID>DH1024</GroupID><Granularity>address</Granularity>"
                    "<SAProposalList><SAProposal>P2</SAProposal></SAProposalList><UsePFS>1</UsePFS>"
                    "<UseIKEGroupID>0</UseIKEGroupID><Q2DHExponentBitCount>160</Q2DHExponentBitCount>"
                    "<Q2MinimumNonceSize>16</Q2MinimumNonceSize><Q2UseTwoByteCPI>false</Q2UseTwoByteCPI>"
                    "<Q2DeadPeerDetectionTimeInSeconds>30</Q2DeadPeerDetectionTimeInSeconds>"
                    "<DFHandling>Copy</DFHandling><PeerGateway>10.0.0.1</PeerGateway></SAAction>"),
               ""});
  const std::string ikeHead = neg + " 00000001 5031 00 5a";
  const std::string v5Defaults = " 00 00 00 00 0000020c";  // XAUTH, mode config, Contivity off; 524
  const std::string ikeXML = negXML +
                             "<SAProposalList><SAProposal>P1</SAProposal></SAProposalList>"
                             "<RefreshThresholdDerivedKeys>90</RefreshThresholdDerivedKeys>"
                             "<AggressiveModeGroupID>Group 1 (DH768)</AggressiveModeGroupID>";
  v.push_back({"IKENegotiationAction2", nullptr,
               "03 07 4b32 00 00000000 01 00 " + ikeHead + " 04 02 01 01", 0,
               text("<SAAction ObjectType=\"Negotiated IKEv2\" ObjectName=\"K2\">" + ikeXML +
                    "<ExchangeMode>Aggressive</ExchangeMode><UseIKEIdentityType>FQDN</UseIKEIdentityType>"
                    "<SendCertRequestIfPeerCertIsNotFound>1</SendCertRequestIfPeerCertIsNotFound>"
                    "<XAUTHEnabled>1</XAUTHEnabled></SAAction>"),
               "03 0a 4b32 00 00000000 01 00 " + ikeHead + " 04 02 01 01" + v5Defaults});
  v.push_back({"IKENegotiationAction3", nullptr,
               "03 08 4b33 00 00000000 01 00 " + ikeHead + " 02 03 01 00 01 00", 0,
               text("<SAAction ObjectType=\"Negotiated IKEv3\" ObjectName=\"K3\">" + ikeXML +
                    "<ExchangeMode>main</ExchangeMode><UseIKEIdentityType>USER_FQDN</UseIKEIdentityType>"
                    "<XAUTHEnabled>1</XAUTHEnabled><ContivityInteropEnabled>1</ContivityInteropEnabled></SAAction>"),
               "03 0a 4b33 00 00000000 01 00 " + ikeHead + " 02 03 01 00 01 00 00 00 0000020c"});
  v.push_back({"IKENegotiationAction4", nullptr,
               "03 09 4b34 00 00000000 01 00 " + ikeHead + " 02 03 01 00 01 01 01", 0,
               text("<SAAction ObjectType=\"Negotiated IKEv4\" ObjectName=\"K4\">" + ikeXML +
                    "<ExchangeMode>Main</ExchangeMode><UseIKEIdentityType>USER_FQDN</UseIKEIdentityType>"
                    "<XAUTHEnabled>1</XAUTHEnabled><ModeConfigEnabled>1</ModeConfigEnabled>"
                    "<ContivityInteropEnabled>1</ContivityInteropEnabled>"
                    "<ContivityKeepalivesEnabled>1</ContivityKeepalivesEnabled>"
                    "<NATTraversalModeMap>7</NATTraversalModeMap></SAAction>"),
               "03 0a 4b34 00 00000000 01 00 " + ikeHead + " 02 03 01 00 01 01 01 00 0000020c"});
  const std::string v5Hex = "03 0a 4b35 00 00000000 01 00 " + ikeHead + " 02 03 01 00 01 01 00 01 00000006";
  v.push_back({"IKENegotiationAction5",
               [] {
                 StatusCode s = 0;
                 MStringList proposals;
                 Names(proposals, {"P1"});
                 return Built(s, new C_IKENegotiationAction5(s, TStringRef("K5"), true, false, 300, 1000, 80, 0, 600,
                                                             3, 3000, proposals, 90, 2, 3, 1, false, true, true, false,
                                                             true, 6, 0));
               },
               v5Hex, FromHex(v5Hex).size() - 4,
               text("<SAAction ObjectType=\"NEGOTIATED IKEV5\" ObjectName=\"K5\">" + ikeXML +
                    "<ExchangeMode>Main</ExchangeMode><UseIKEIdentityType>user_fqdn</UseIKEIdentityType>"
                    "<XAUTHEnabled>1</XAUTHEnabled><ModeConfigEnabled>1</ModeConfigEnabled>"
                    "<ContivityKeepalivesEnabled>1</ContivityKeepalivesEnabled>"
                    "<NATTraversalModeMap>6</NATTraversalModeMap></SAAction>"),
               ""});
  // The identity and credential kinds.
  v.push_back({"IKEIdentity",
               [] {
                 StatusCode s = 0;
                 TRefPointer<C_Identity> identity = new C_IdentityIPv4(s, IPAddress(10, 0, 0, 1), 0, 0);
                 MStringList credentials;
                 return Built(s, new C_IKEIdentity(s, TStringRef("a"), identity, TStringRef(""), credentials, 0));
               },
               "09 02 61 00 00000000 00000008 01 00 0000 0a000001 00 00000000", 0,
               "<IKE_Identity ObjectName=\"a\"><Identity ObjectType=\"IPV4_ADDR\"><IPAddress>10.0.0.1</IPAddress>"
               "</Identity></IKE_Identity>",
               ""});
  // The FQDN ends where its length does, not at the contexts that follow.
  v.push_back({"IKEIdentityFQDN",
               [] {
                 StatusCode s = 0;
                 TRefPointer<C_Identity> identity = new C_IdentityFQDN(s, TStringRef("gw.x"), 17, 500);
                 MStringList credentials;
                 Names(credentials, {"S", "C"});
                 return Built(s, new C_IKEIdentity(s, TStringRef("I"), identity, TStringRef("ctx"), credentials, 5));
               },
               "09 02 49 00 00000005 00000008 02 11 01f4 67772e78 637478 00 00000002 53 00 43 00", 0,
               "<IKE_Identity ObjectName=\"I\"><CredentialList><Credential>S</Credential><Credential>C</Credential>"
               "</CredentialList><VendorPrivateData>5</VendorPrivateData><IKEIdentityContexts>ctx</IKEIdentityContexts>"
               "<Identity ObjectType=\"fqdn\"><FQDN>gw.x</FQDN><Protocol>17</Protocol><Port>500</Port></Identity>"
               "</IKE_Identity>",
               ""});
  v.push_back({"SharedSecretCredential",
               [] {
                 StatusCode s = 0;
                 const uint8_t secret[] = {1, 2, 3};
                 return Built(s, new C_SharedSecretCredential(s, TStringRef("S"), ConstByteArray(secret, 3), 0));
               },
               "0a 03 53 00 00000000 00000003 010203", 0,
               "<Credential ObjectType=\"Shared Secret\" ObjectName=\"S\"><Secret>010203</Secret></Credential>", ""});
  // The certificate type travels as 16 bits.
  v.push_back({"PublicKeyCertificateCredential",
               [] {
                 StatusCode s = 0;
                 const uint8_t certificate[] = {0x30, 0x00};
                 return Built(s, new C_PublicKeyCertificateCredential(s, TStringRef("C"), 4,
                                                                      ConstByteArray(certificate, 2), true, 0));
               },
               "0a 01 43 00 00000000 0004 01 00000002 3000", 0,
               "<Credential ObjectType=\"public key certificate\" ObjectName=\"C\">"
               "<PublicKeyCertificate>3000</PublicKeyCertificate>"
               "<CertificateType>X.509 Certificate (Signature)</CertificateType><IgnoreKeyUsage>1</IgnoreKeyUsage>"
               "</Credential>",
               ""});
  v.push_back({"PublicKeyCertificateWithPrivateKeyCredential",
               [] {
                 StatusCode s = 0;
                 const uint8_t certificate[] = {0xaa, 0xbb};
                 return Built(s, new C_PublicKeyCertificateWithPrivateKeyCredential(
                                     s, TStringRef("P"), 1, ConstByteArray(certificate, 2), false, true, false, true,
                                     false, true, 2));
               },
               "0a 65 50 00 00000002 0001 00 00000002 aabb 01 00 01 00 01", 0,
               "<Credential ObjectType=\"Public Key Certificate With Private Key\" ObjectName=\"P\">"
               "<PublicKeyCertificateWithPrivateKey>AABB</PublicKeyCertificateWithPrivateKey>"
               "<CertificateType>PKCS#7 Wrapped X.509</CertificateType><VendorPrivateData>2</VendorPrivateData>"
               "<SendCertInPayloadAsInitiator>yes</SendCertInPayloadAsInitiator><SendCertHash>1</SendCertHash>"
               "<AllowResponseToCertRequestWithUnencryptedCert>true</AllowResponseToCertRequestWithUnencryptedCert>"
               "</Credential>",
               ""});
  v.push_back({"UnsignedPublicKeyWithPrivateKeyCredential",
               [] {
                 StatusCode s = 0;
                 const uint8_t key[] = {1, 2};
                 return Built(s, new C_UnsignedPublicKeyWithPrivateKeyCredential(s, TStringRef("K"),
                                                                                 ConstByteArray(key, 2), 0));
               },
               "0a 66 4b 00 00000000 00000002 0102", 0,
               "<Credential ObjectType=\"Unsigned Public Key With Private Key\" ObjectName=\"K\"><KeyData>0102</KeyData>"
               "</Credential>",
               ""});
  v.push_back({"UnsignedPublicKeyCredential",
               [] {
                 StatusCode s = 0;
                 const uint8_t key[] = {4};
                 TRefPointer<C_Identity> identity = new C_IdentityKeyID(s, TStringRef("k"), 0, 0);
                 return Built(s, new C_UnsignedPublicKeyCredential(s, TStringRef("U"), identity,
                                                                   ConstByteArray(key, 1), 0));
               },
               "0a 02 55 00 00000000 00000001 04 00000009 0b 00 0000 00000001 6b", 0,
               "<Credential ObjectType=\"Unsigned Public Key\" ObjectName=\"U\"><Identity ObjectType=\"KEY_ID\">"
               "<KeyID>k</KeyID></Identity><KeyData>04</KeyData></Credential>",
               ""});
  v.push_back({"DefaultCredentialManagementService",
               [] {
                 StatusCode s = 0;
                 MStringList credentials;
                 Names(credentials, {"S"});
                 return Built(s, new C_DefaultCredentialManagementService(s, TStringRef("M"), credentials, false, true,
                                                                          false, false, true, false, true, 0));
               },
               "0c 01 4d 00 00000000 00000001 53 00 00 01 00 00 01 00 01", 0,
               "<CredentialManagementService ObjectType=\"caldrix default credential management service 1\" "
               "ObjectName=\"M\"><CredentialNameList><Credential>S</Credential></CredentialNameList>"
               "<IgnoreValidityTimes>1</IgnoreValidityTimes><IgnoreBasicContraints>yes</IgnoreBasicContraints>"
               "<IgnoreCriticalAttributes>true</IgnoreCriticalAttributes></CredentialManagementService>",
               ""});
  return v;
}

// Every proper prefix of each vector's record fails with -8: before the object exists the caller's
// pointer (the held sentinel) is kept, afterwards it is empty. A prefix that ends inside the
// vector's optional tail reads, and checkTail looks at what it read.
inline void ExpectEveryProperPrefixFails(const std::vector<PolicyVector>& vectors,
                                         const std::function<TRefPointer<C_NamedObject>()>& sentinel,
                                         const std::function<void(C_NamedObject*)>& checkTail) {
  for (const auto& vector : vectors) {
    SCOPED_TRACE(vector.name);
    const Bytes bytes = FromHex(vector.hex);
    for (size_t length = 0; length < bytes.size(); ++length) {
      SCOPED_TRACE(length);
      Bytes prefix(bytes.begin(), bytes.begin() + static_cast<long>(length));
      TRefPointer<C_NamedObject> object = sentinel();
      C_NamedObject* held = object.Get();
      StatusCode status = Unmarshal(prefix, object);
      if (vector.optionalTailFrom != 0 && length >= vector.optionalTailFrom) {
        ASSERT_EQ(status, 0);
        checkTail(object.Get());
        continue;
      }
      EXPECT_EQ(status, MERR_END_OF_DATA);
      if (length < 2)
        EXPECT_EQ(object.Get(), held);
      else
        EXPECT_FALSE(object);
    }
  }
}

}  // namespace policytest
