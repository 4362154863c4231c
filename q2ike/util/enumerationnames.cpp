#include "q2ike/util/enumerationnames.h"

#include <cstddef>

namespace {

// What a row of a table is used for.
enum RowUse : unsigned {
  kNamed = 1,       // the text of the value (value to text)
  kRead = 2,        // read back as the value (text to value)
  kExactCase = 4,   // read back only in this letter case
};
constexpr unsigned kBoth = kNamed | kRead;

struct Row {
  std::int32_t value;
  const char* text;
  unsigned use;
};

template <std::size_t N>
using Table = Row[N];

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool TextsMatch(const char* a, const char* b, bool exactCase) {
  for (; *a != '\0' && *b != '\0'; ++a, ++b) {
    if (exactCase ? *a != *b : LowerAscii(*a) != LowerAscii(*b)) return false;
  }
  return *a == *b;
}

template <std::size_t N>
const char* NameOf(const Table<N>& table, std::int32_t value) {
  for (const Row& row : table) {
    if ((row.use & kNamed) != 0 && row.value == value) return row.text;
  }
  return kUnknownEnumerationName;
}

template <std::size_t N>
std::int32_t ValueOf(const Table<N>& table, const char* text, std::int32_t noMatch) {
  if (text == nullptr) return noMatch;
  for (const Row& row : table) {
    if ((row.use & kRead) != 0 && TextsMatch(row.text, text, (row.use & kExactCase) != 0)) return row.value;
  }
  return noMatch;
}

constexpr Table<12> kNamedObjectTypes = {
    {1, "FilterEntry", kBoth},        {2, "IPSecPolicyGroup", kBoth},
    {3, "SAAction", kBoth},           {4, "SACondition", kBoth},
    {5, "SAProposal", kBoth},         {6, "SARule", kBoth},
    {7, "SATransform", kBoth},        {8, "IPProtocolEndpoint", kBoth},
    {9, "IKE_Identity", kBoth},       {10, "Credential", kBoth},
    {11, "OtherInfo", kBoth},         {12, "CredentialManagementService", kBoth},
};

// The IPv6 kinds have texts but are not read back.
constexpr Table<12> kIdentityTypes = {
    {1, "IPV4_ADDR", kBoth},         {2, "FQDN", kBoth},
    {3, "USER_FQDN", kBoth},         {4, "IPV4_ADDR_SUBNET", kBoth},
    {5, "IPV6_ADDR", kNamed},        {6, "IPV6_ADDR_SUBNET", kNamed},
    {7, "IPV4_ADDR_RANGE", kBoth},   {8, "IPV6_ADDR_RANGE", kNamed},
    {9, "DER_ASN1_DN", kBoth},       {10, "DER_ASN1_GN", kBoth},
    {11, "KEY_ID", kBoth},           {255, "Match Any", kBoth},
};

// "Informational" alone is read in its own letter case; "Transaction" is never read.
constexpr Table<9> kISAKMPExchangeTypes = {
    {0, "Undetermined", kBoth},  {1, "Base", kBoth},
    {2, "Main", kBoth},          {3, "Auth Only", kBoth},
    {4, "Aggressive", kBoth},    {5, "Informational", kBoth | kExactCase},
    {6, "Transaction", kNamed},  {32, "Quick", kBoth},
    {33, "New Group", kBoth},
};

constexpr Table<3> kISAKMPHashAlgorithms = {{1, "MD5", kBoth}, {2, "SHA-1", kBoth}, {3, "Tiger", kBoth}};

constexpr Table<7> kISAKMPEncryptionAlgorithms = {
    {1, "DES", kBoth}, {2, "IDEA", kBoth}, {3, "Blowfish", kBoth}, {4, "RC5", kBoth},
    {5, "3DES", kBoth}, {6, "CAST", kBoth}, {7, "AES", kBoth},
};

constexpr Table<8> kDHGroupIDs = {
    {1, "Group 1 (DH768)", kBoth},    {1, "DH768", kRead},
    {2, "Group 2 (DH1024)", kBoth},   {2, "DH1024", kRead},
    {3, "Group 3 (ECC2N155)", kBoth}, {4, "Group 4 (ECC2N185)", kBoth},
    {5, "Group 5 (DH1536)", kBoth},   {5, "DH1536", kRead},
};

constexpr Table<6> kIPSecAuthenticationAlgorithms = {
    {0, "None", kBoth}, {1, "MD5", kBoth}, {2, "SHA-1", kBoth},
    {3, "DES-MAC", kBoth}, {3, "DES", kRead}, {4, "KPDK", kBoth},
};

constexpr Table<9> kESPTransformIds = {
    {2, "DES", kBoth},  {3, "3DES", kBoth},      {4, "RC5", kBoth},
    {5, "IDEA", kBoth}, {6, "CAST", kBoth},      {7, "Blowfish", kBoth},
    {11, "NULL", kBoth}, {12, "AES", kBoth},     {1000, "XOR", kBoth},
};

constexpr Table<2> kIPCompTransformIds = {{2, "DEFLATE", kBoth}, {3, "LZS", kBoth}};

constexpr Table<15> kXAUTHTypes = {
    {0, "Generic", kBoth},    {1, "RADIUS", kBoth},       {2, "OTP", kBoth},
    {3, "NTDomain", kBoth},   {4, "UnixLogin", kBoth},    {5, "SDI", kBoth},
    {6, "Axent", kBoth},      {7, "Leemah", kBoth},       {8, "Active Card", kBoth},
    {9, "SCE", kBoth},        {10, "TACACS", kBoth},      {11, "TACACS Plus", kBoth},
    {12, "SKEY", kBoth},      {13, "NDS", kBoth},         {14, "Diameter", kBoth},
};

constexpr Table<7> kIKEEventTypes = {
    {1, "Audit", kNamed},
    {2, "Phase 1 Session Complete", kNamed},
    {3, "Phase 2 Session Complete", kNamed},
    {4, "Invalid Policy Store", kNamed},
    {5, "XAUTH Attribute List", kNamed},
    {6, "XAUTH Complete", kNamed},
    {7, "XAUTH failed", kNamed},
};

constexpr Table<10> kFilterEntryTypes = {
    {1, "IPv4 Address", kRead},  {2, "IPv4 Range", kRead},       {11, "IPv4 Range V2", kRead},
    {3, "IPv4 Subnet", kRead},   {12, "IPv4 Subnet V2", kRead},  {4, "Protocol", kRead},
    {5, "UDP", kRead},           {6, "TCP", kRead},              {9, "Peer ID Payload", kRead},
    {10, "Credential", kRead},
};

constexpr Table<9> kSAActionTypes = {
    {1, "IPSec Bypass", kRead},
    {2, "IPSec Discard", kRead},
    {3, "IKE Reject", kRead},
    {4, "Negotiated IPSec Transport", kRead},
    {5, "Negotiated IPSec Tunnel", kRead},
    {7, "Negotiated IKEv2", kRead},
    {8, "Negotiated IKEv3", kRead},
    {9, "Negotiated IKEv4", kRead},
    {10, "Negotiated IKEv5", kRead},
};

constexpr Table<3> kSATransformTypes = {{1, "AH", kRead}, {2, "ESP", kRead}, {3, "IPComp", kRead}};
constexpr Table<2> kSAProposalTypes = {{1, "IKE", kRead}, {2, "IPSec", kRead}};
constexpr Table<2> kSARuleTypes = {{1, "IKE", kRead}, {2, "IPSec", kRead}};

constexpr Table<5> kCredentialTypes = {
    {1, "Public Key Certificate", kRead},
    {2, "Unsigned Public Key", kRead},
    {3, "Shared Secret", kRead},
    {101, "Public Key Certificate With Private Key", kRead},
    {102, "Unsigned Public Key With Private Key", kRead},
};

constexpr Table<1> kOtherInfoTypes = {{1, "OtherInfo", kRead}};
constexpr Table<1> kCredentialManagementServiceTypes = {{1, "Caldrix Default Credential Management Service 1", kRead}};

constexpr Table<5> kISAKMPAuthenticationMethods = {
    {1, "Preshared", kRead},      {2, "DSS_Signatures", kRead},          {3, "RSA_Signatures", kRead},
    {4, "RSA_Encryption", kRead}, {5, "Revised_RSA_Encryption", kRead},
};

constexpr Table<7> kAHTransformIds = {
    {2, "MD5", kRead},     {3, "SHA-1", kRead},          {4, "DES-MAC", kRead},    {4, "DES", kRead},
    {1000, "Null", kRead}, {1001, "Checksum32", kRead},  {1002, "3DES MAC", kRead},
};

constexpr Table<3> kLimitNegotiations = {{0, "Initiator-Only", kRead}, {1, "Responder-Only", kRead}, {2, "Either", kRead}};
constexpr Table<4> kGranularities = {{1, "Subnet", kRead}, {2, "Address", kRead}, {3, "Protocol", kRead}, {4, "Port", kRead}};
constexpr Table<3> kDFHandlings = {{1, "Copy", kRead}, {2, "Set", kRead}, {3, "Clear", kRead}};
constexpr Table<3> kSAConditionDirections = {{1, "Incoming", kRead}, {2, "Outgoing", kRead}, {3, "Bidirectional", kRead}};
constexpr Table<2> kFilterCredentialTypes = {{1, "X.509", kRead}, {2, "Kerberos Ticket", kRead}};
constexpr Table<2> kCertificateTypes = {{1, "PKCS#7 Wrapped X.509", kRead}, {4, "X.509 Certificate (Signature)", kRead}};

// Packet-engine control failures, as the unsigned status bits.
struct ControlStatusText {
  std::uint32_t status;
  const char* text;
};
constexpr ControlStatusText kControlStatusTexts[] = {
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
    {0xE002000Du, "Q2IPsec errors: dropped"},
};

}  // namespace

const char* NamedObjectTypeName(std::int32_t value) { return NameOf(kNamedObjectTypes, value); }
const char* IdentityTypeName(std::int32_t value) { return NameOf(kIdentityTypes, value); }
const char* ISAKMPExchangeTypeName(std::int32_t value) { return NameOf(kISAKMPExchangeTypes, value); }
const char* ISAKMPHashAlgorithmName(std::int32_t value) { return NameOf(kISAKMPHashAlgorithms, value); }
const char* ISAKMPEncryptionAlgorithmName(std::int32_t value) { return NameOf(kISAKMPEncryptionAlgorithms, value); }
const char* DHGroupIDName(std::int32_t value) { return NameOf(kDHGroupIDs, value); }
const char* IPSecAuthenticationAlgorithmName(std::int32_t value) { return NameOf(kIPSecAuthenticationAlgorithms, value); }
const char* ESPTransformIdName(std::int32_t value) { return NameOf(kESPTransformIds, value); }
const char* IPCompTransformIdName(std::int32_t value) { return NameOf(kIPCompTransformIds, value); }
const char* XAUTHTypeName(std::int32_t value) { return NameOf(kXAUTHTypes, value); }
const char* IKEEventTypeName(std::int32_t value) { return NameOf(kIKEEventTypes, value); }

const char* Q2IPSecErrorName(std::uint32_t status) {
  if (static_cast<std::int32_t>(status) >= 0) return "Q2IPsec errors: success";
  for (const ControlStatusText& row : kControlStatusTexts) {
    if (row.status == status) return row.text;
  }
  return "Q2IPsec errors: unknown";
}

std::int32_t NamedObjectTypeFromName(const char* text) { return ValueOf(kNamedObjectTypes, text, 0); }
std::int32_t IdentityTypeFromName(const char* text) { return ValueOf(kIdentityTypes, text, 0); }
std::int32_t ISAKMPExchangeTypeFromName(const char* text) { return ValueOf(kISAKMPExchangeTypes, text, 0); }
std::int32_t ISAKMPHashAlgorithmFromName(const char* text) { return ValueOf(kISAKMPHashAlgorithms, text, 0); }
std::int32_t ISAKMPEncryptionAlgorithmFromName(const char* text) { return ValueOf(kISAKMPEncryptionAlgorithms, text, 0); }
std::int32_t DHGroupIDFromName(const char* text) { return ValueOf(kDHGroupIDs, text, 0); }
std::int32_t IPSecAuthenticationAlgorithmFromName(const char* text) {
  return ValueOf(kIPSecAuthenticationAlgorithms, text, IPSEC_AUTHENTICATION_NO_MATCH);
}
std::int32_t ESPTransformIdFromName(const char* text) { return ValueOf(kESPTransformIds, text, 0); }
std::int32_t IPCompTransformIdFromName(const char* text) { return ValueOf(kIPCompTransformIds, text, 0); }
std::int32_t XAUTHTypeFromName(const char* text) { return ValueOf(kXAUTHTypes, text, XAUTH_GENERIC); }
std::int32_t FilterEntryTypeFromName(const char* text) { return ValueOf(kFilterEntryTypes, text, 0); }
std::int32_t SAActionTypeFromName(const char* text) { return ValueOf(kSAActionTypes, text, 0); }
std::int32_t SATransformTypeFromName(const char* text) { return ValueOf(kSATransformTypes, text, 0); }
std::int32_t SAProposalTypeFromName(const char* text) { return ValueOf(kSAProposalTypes, text, 0); }
std::int32_t SARuleTypeFromName(const char* text) { return ValueOf(kSARuleTypes, text, 0); }
std::int32_t CredentialTypeFromName(const char* text) { return ValueOf(kCredentialTypes, text, 0); }
std::int32_t OtherInfoTypeFromName(const char* text) { return ValueOf(kOtherInfoTypes, text, 0); }
std::int32_t CredentialManagementServiceTypeFromName(const char* text) {
  return ValueOf(kCredentialManagementServiceTypes, text, 0);
}
std::int32_t ISAKMPAuthenticationMethodFromName(const char* text) { return ValueOf(kISAKMPAuthenticationMethods, text, 0); }
std::int32_t AHTransformIdFromName(const char* text) { return ValueOf(kAHTransformIds, text, 0); }
std::int32_t LimitNegotiationFromName(const char* text) {
  return ValueOf(kLimitNegotiations, text, LIMIT_NEGOTIATION_NO_MATCH);
}
std::int32_t GranularityFromName(const char* text) { return ValueOf(kGranularities, text, 0); }
std::int32_t DFHandlingFromName(const char* text) { return ValueOf(kDFHandlings, text, 0); }
std::int32_t SAConditionDirectionFromName(const char* text) { return ValueOf(kSAConditionDirections, text, 0); }
std::int32_t FilterCredentialTypeFromName(const char* text) { return ValueOf(kFilterCredentialTypes, text, 0); }
std::int32_t CertificateTypeFromName(const char* text) { return ValueOf(kCertificateTypes, text, 0); }
