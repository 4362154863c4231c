#include "q2ike/util/enumerationnames.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using NameFunction = const char* (*)(std::int32_t);
using FromNameFunction = std::int32_t (*)(const char*);

// How a row's text behaves.
enum class Text {
  Both,          // the value's text, read back in any letter case
  NameOnly,      // the value's text, read as the no-match value
  ExactCase,     // the value's text, read back only in exactly this letter case
  Alias,         // not the value's text, but read back as it in any letter case
};

struct Row {
  std::int32_t value;
  const char* text;
  Text kind = Text::Both;
};

struct Enumeration {
  const char* name;
  NameFunction toText;        // null: the enumeration has no value-to-text function
  FromNameFunction fromText;  // null: no text-to-value function
  std::int32_t noMatch;
  std::vector<Row> rows;
  std::vector<std::int32_t> unknownValues;  // values whose text is "***Unknown***"
};

std::string Cased(const char* text, int (*change)(int)) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(change(static_cast<unsigned char>(c)));
  return result;
}

// The tables as the system documents them, row for row.
const std::vector<Enumeration>& Enumerations() {
  static const std::vector<Enumeration> all = {
      {"E_NamedObjectType", NamedObjectTypeName, NamedObjectTypeFromName, 0,
       {{1, "FilterEntry"}, {2, "IPSecPolicyGroup"}, {3, "SAAction"}, {4, "SACondition"}, {5, "SAProposal"},
        {6, "SARule"}, {7, "SATransform"}, {8, "IPProtocolEndpoint"}, {9, "IKE_Identity"}, {10, "Credential"},
        {11, "OtherInfo"}, {12, "CredentialManagementService"}},
       {0, 13, -1}},
      {"E_IdentityType", IdentityTypeName, IdentityTypeFromName, 0,
       {{1, "IPV4_ADDR"}, {2, "FQDN"}, {3, "USER_FQDN"}, {4, "IPV4_ADDR_SUBNET"}, {5, "IPV6_ADDR", Text::NameOnly},
        {6, "IPV6_ADDR_SUBNET", Text::NameOnly}, {7, "IPV4_ADDR_RANGE"}, {8, "IPV6_ADDR_RANGE", Text::NameOnly},
        {9, "DER_ASN1_DN"}, {10, "DER_ASN1_GN"}, {11, "KEY_ID"}, {255, "Match Any"}},
       {0, 12, 254, 256}},
      {"E_ISAKMPExchangeType", ISAKMPExchangeTypeName, ISAKMPExchangeTypeFromName, 0,
       {{0, "Undetermined"}, {1, "Base"}, {2, "Main"}, {3, "Auth Only"}, {4, "Aggressive"},
        {5, "Informational", Text::ExactCase}, {6, "Transaction", Text::NameOnly}, {32, "Quick"}, {33, "New Group"}},
       {7, 31, 34}},
      {"E_ISAKMPHashAlgorithm", ISAKMPHashAlgorithmName, ISAKMPHashAlgorithmFromName, 0,
       {{1, "MD5"}, {2, "SHA-1"}, {3, "Tiger"}},
       {0, 4}},
      {"E_ISAKMPEncryptionAlgorithm", ISAKMPEncryptionAlgorithmName, ISAKMPEncryptionAlgorithmFromName, 0,
       {{1, "DES"}, {2, "IDEA"}, {3, "Blowfish"}, {4, "RC5"}, {5, "3DES"}, {6, "CAST"}, {7, "AES"}},
       {0, 8}},
      {"E_DHGroupID", DHGroupIDName, DHGroupIDFromName, 0,
       {{1, "Group 1 (DH768)"}, {1, "DH768", Text::Alias}, {2, "Group 2 (DH1024)"}, {2, "DH1024", Text::Alias},
        {3, "Group 3 (ECC2N155)"}, {4, "Group 4 (ECC2N185)"}, {5, "Group 5 (DH1536)"}, {5, "DH1536", Text::Alias}},
       {0, 6, 14}},
      {"E_IPSecAuthenticationAlgorithm", IPSecAuthenticationAlgorithmName, IPSecAuthenticationAlgorithmFromName, -1,
       {{0, "None"}, {1, "MD5"}, {2, "SHA-1"}, {3, "DES-MAC"}, {3, "DES", Text::Alias}, {4, "KPDK"}},
       {-1, 5}},
      {"E_ESPTransformId", ESPTransformIdName, ESPTransformIdFromName, 0,
       {{2, "DES"}, {3, "3DES"}, {4, "RC5"}, {5, "IDEA"}, {6, "CAST"}, {7, "Blowfish"}, {11, "NULL"}, {12, "AES"},
        {1000, "XOR"}},
       {0, 1, 8, 9, 10, 13, 999}},
      {"E_IPCompTransformId", IPCompTransformIdName, IPCompTransformIdFromName, 0,
       {{2, "DEFLATE"}, {3, "LZS"}},
       {0, 1, 4}},
      {"E_XAUTHType", XAUTHTypeName, XAUTHTypeFromName, 0,
       {{0, "Generic"}, {1, "RADIUS"}, {2, "OTP"}, {3, "NTDomain"}, {4, "UnixLogin"}, {5, "SDI"}, {6, "Axent"},
        {7, "Leemah"}, {8, "Active Card"}, {9, "SCE"}, {10, "TACACS"}, {11, "TACACS Plus"}, {12, "SKEY"},
        {13, "NDS"}, {14, "Diameter"}},
       {-1, 15}},
      {"E_IKEEventType", IKEEventTypeName, nullptr, 0,
       {{1, "Audit"}, {2, "Phase 1 Session Complete"}, {3, "Phase 2 Session Complete"}, {4, "Invalid Policy Store"},
        {5, "XAUTH Attribute List"}, {6, "XAUTH Complete"}, {7, "XAUTH failed"}},
       {0, 8}},
      {"E_FilterEntryType", nullptr, FilterEntryTypeFromName, 0,
       {{1, "IPv4 Address"}, {2, "IPv4 Range"}, {11, "IPv4 Range V2"}, {3, "IPv4 Subnet"}, {12, "IPv4 Subnet V2"},
        {4, "Protocol"}, {5, "UDP"}, {6, "TCP"}, {9, "Peer ID Payload"}, {10, "Credential"}},
       {}},
      {"E_SAActionType", nullptr, SAActionTypeFromName, 0,
       {{1, "IPSec Bypass"}, {2, "IPSec Discard"}, {3, "IKE Reject"}, {4, "Negotiated IPSec Transport"},
        {5, "Negotiated IPSec Tunnel"}, {7, "Negotiated IKEv2"}, {8, "Negotiated IKEv3"}, {9, "Negotiated IKEv4"},
        {10, "Negotiated IKEv5"}},
       {}},
      {"E_SATransformType", nullptr, SATransformTypeFromName, 0, {{1, "AH"}, {2, "ESP"}, {3, "IPComp"}}, {}},
      {"E_SAProposalType", nullptr, SAProposalTypeFromName, 0, {{1, "IKE"}, {2, "IPSec"}}, {}},
      {"E_SARuleType", nullptr, SARuleTypeFromName, 0, {{1, "IKE"}, {2, "IPSec"}}, {}},
      {"E_CredentialType", nullptr, CredentialTypeFromName, 0,
       {{1, "Public Key Certificate"}, {2, "Unsigned Public Key"}, {3, "Shared Secret"},
        {101, "Public Key Certificate With Private Key"}, {102, "Unsigned Public Key With Private Key"}},
       {}},
      {"E_OtherInfoType", nullptr, OtherInfoTypeFromName, 0, {{1, "OtherInfo"}}, {}},
      {"E_CredentialManagementServiceType", nullptr, CredentialManagementServiceTypeFromName, 0,
       {{1, "Caldrix Default Credential Management Service 1"}},
       {}},
      {"E_ISAKMPAuthenticationMethod", nullptr, ISAKMPAuthenticationMethodFromName, 0,
       {{1, "Preshared"}, {2, "DSS_Signatures"}, {3, "RSA_Signatures"}, {4, "RSA_Encryption"},
        {5, "Revised_RSA_Encryption"}},
       {}},
      {"E_AHTransformId", nullptr, AHTransformIdFromName, 0,
       {{2, "MD5"}, {3, "SHA-1"}, {4, "DES-MAC"}, {4, "DES", Text::Alias}, {1000, "Null"}, {1001, "Checksum32"},
        {1002, "3DES MAC"}},
       {}},
      {"E_LimitNegotiation", nullptr, LimitNegotiationFromName, -1,
       {{0, "Initiator-Only"}, {1, "Responder-Only"}, {2, "Either"}},
       {}},
      {"E_Granularity", nullptr, GranularityFromName, 0,
       {{1, "Subnet"}, {2, "Address"}, {3, "Protocol"}, {4, "Port"}},
       {}},
      {"E_DFHandling", nullptr, DFHandlingFromName, 0, {{1, "Copy"}, {2, "Set"}, {3, "Clear"}}, {}},
      {"E_SAConditionDirection", nullptr, SAConditionDirectionFromName, 0,
       {{1, "Incoming"}, {2, "Outgoing"}, {3, "Bidirectional"}},
       {}},
      {"E_FilterCredentialType", nullptr, FilterCredentialTypeFromName, 0, {{1, "X.509"}, {2, "Kerberos Ticket"}}, {}},
      {"E_CertificateType", nullptr, CertificateTypeFromName, 0,
       {{1, "PKCS#7 Wrapped X.509"}, {4, "X.509 Certificate (Signature)"}},
       {}},
  };
  return all;
}

// Every row both ways: the value's text, and the text (as written, lower and upper case) read
// back as the value, or as the no-match value where the table does not read it back.
TEST(EnumerationNames, EveryRowBothWays) {
  for (const Enumeration& e : Enumerations()) {
    for (const Row& row : e.rows) {
      SCOPED_TRACE(std::string(e.name) + " " + std::to_string(row.value) + " \"" + row.text + "\"");
      if (e.toText != nullptr && row.kind != Text::Alias) {
        EXPECT_STREQ(e.toText(row.value), row.text);
      }
      if (e.fromText == nullptr) continue;
      const std::int32_t anyCase = row.kind == Text::NameOnly || row.kind == Text::ExactCase ? e.noMatch : row.value;
      const std::int32_t asWritten = row.kind == Text::NameOnly ? e.noMatch : row.value;
      EXPECT_EQ(e.fromText(row.text), asWritten);
      const std::string lower = Cased(row.text, ::tolower);
      const std::string upper = Cased(row.text, ::toupper);
      if (lower != row.text) {
        EXPECT_EQ(e.fromText(lower.c_str()), anyCase) << lower;
      }
      if (upper != row.text) {
        EXPECT_EQ(e.fromText(upper.c_str()), anyCase) << upper;
      }
    }
  }
}

// Values without a text, and texts that are no row's (prefixes, extensions, empty, null).
TEST(EnumerationNames, UnknownValuesAndTexts) {
  for (const Enumeration& e : Enumerations()) {
    SCOPED_TRACE(e.name);
    if (e.toText != nullptr) {
      for (std::int32_t value : e.unknownValues) EXPECT_STREQ(e.toText(value), "***Unknown***") << value;
    }
    if (e.fromText == nullptr) continue;
    EXPECT_EQ(e.fromText(""), e.noMatch);
    EXPECT_EQ(e.fromText(nullptr), e.noMatch);
    EXPECT_EQ(e.fromText("no such text"), e.noMatch);
    for (const Row& row : e.rows) {
      const std::string text(row.text);
      EXPECT_EQ(e.fromText((text + " ").c_str()), e.noMatch) << text;
      EXPECT_EQ(e.fromText(text.substr(0, text.size() - 1).c_str()), e.noMatch) << text;
    }
  }
}

TEST(EnumerationNames, TextsThatDifferOnlySlightly) {
  struct Case {
    FromNameFunction fromText;
    const char* text;
    std::int32_t expected;
  } const cases[] = {
      {ISAKMPExchangeTypeFromName, "mAiN", 2},
      {ISAKMPExchangeTypeFromName, "Informational", 5},
      {ISAKMPExchangeTypeFromName, "informational", 0},
      {ISAKMPExchangeTypeFromName, "InformationaL", 0},
      {ISAKMPExchangeTypeFromName, "Transaction", 0},
      {DHGroupIDFromName, "dh1024", 2},
      {DHGroupIDFromName, "Group 2", 0},
      {IPSecAuthenticationAlgorithmFromName, "nOnE", 0},
      {IPSecAuthenticationAlgorithmFromName, "SHA1", -1},
      {LimitNegotiationFromName, "Initiator-Only", 0},
      {LimitNegotiationFromName, "Initiator", -1},
      {AHTransformIdFromName, "des", 4},
      {AHTransformIdFromName, "NULL", 1000},
      {ESPTransformIdFromName, "null", 11},
      {ESPTransformIdFromName, "DES-MAC", 0},
      {XAUTHTypeFromName, "Kerberos", 0},
      {IdentityTypeFromName, "match any", 255},
      {IdentityTypeFromName, "IPV6_ADDR", 0},
      {SARuleTypeFromName, "ike", 1},
      {FilterEntryTypeFromName, "ipv4 subnet", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fromText(c.text), c.expected) << c.text;
}

TEST(EnumerationNames, PacketEngineStatus) {
  struct Case {
    std::uint32_t status;
    const char* text;
  } const cases[] = {
      {0, "Q2IPsec errors: success"},
      {1, "Q2IPsec errors: success"},
      {0x7FFFFFFFu, "Q2IPsec errors: success"},
      {0x80000000u, "Q2IPsec errors: unknown"},
      {0xE0000000u, "Q2IPsec errors: unknown"},
      {0xE0000001u, "Q2IPsec errors: error"},
      {0xE0000002u, "Q2IPsec errors: resource allocation failure"},
      {0xE0000003u, "Q2IPsec errors: memory allocation failure"},
      {0xE0000004u, "Q2IPsec errors: object not found"},
      {0xE0000005u, "Q2IPsec errors: invalid parameter"},
      {0xE0000006u, "Q2IPsec errors: overflow"},
      {0xE0000007u, "Q2IPsec errors: parse"},
      {0xE0000008u, "Q2IPsec errors: unimplement"},
      {0xE0000009u, "Q2IPsec errors: invalid state"},
      {0xE000000Au, "Q2IPsec errors: open failed"},
      {0xE000000Bu, "Q2IPsec errors: timeout"},
      {0xE000000Cu, "Q2IPsec errors: too small"},
      {0xE000000Du, "Q2IPsec errors: unknown"},
      {0xE0020000u, "Q2IPsec errors: unknown"},
      {0xE002000Du, "Q2IPsec errors: dropped"},
      {0xFFFFFFFFu, "Q2IPsec errors: unknown"},
  };
  for (const Case& c : cases) EXPECT_STREQ(Q2IPSecErrorName(c.status), c.text) << std::hex << c.status;
}

}  // namespace
