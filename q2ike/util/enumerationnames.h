// The enumerations of the IKE policy and their fixed English texts: value-to-text functions
// (ending in Name) for log lines and the connection dump, text-to-value functions (ending in
// FromName) for the XML import. Texts are compared without regard to ASCII letter case unless a
// table says otherwise; nothing is allocated and the functions never fail.
#pragma once

#include <cstdint>

// The text of a value that has none.
inline constexpr const char* kUnknownEnumerationName = "***Unknown***";

// The twelve kinds of policy object; the texts are their XML element names.
enum E_NamedObjectType : std::int32_t {
  NAMED_OBJECT_NONE = 0,
  NAMED_OBJECT_FILTER_ENTRY = 1,
  NAMED_OBJECT_IPSEC_POLICY_GROUP = 2,
  NAMED_OBJECT_SA_ACTION = 3,
  NAMED_OBJECT_SA_CONDITION = 4,
  NAMED_OBJECT_SA_PROPOSAL = 5,
  NAMED_OBJECT_SA_RULE = 6,
  NAMED_OBJECT_SA_TRANSFORM = 7,
  NAMED_OBJECT_IP_PROTOCOL_ENDPOINT = 8,
  NAMED_OBJECT_IKE_IDENTITY = 9,
  NAMED_OBJECT_CREDENTIAL = 10,
  NAMED_OBJECT_OTHER_INFO = 11,
  NAMED_OBJECT_CREDENTIAL_MANAGEMENT_SERVICE = 12,
};

// Identification types of RFC 2407, and "Match Any".
enum E_IdentityType : std::int32_t {
  IDENTITY_NONE = 0,
  IDENTITY_IPV4_ADDR = 1,
  IDENTITY_FQDN = 2,
  IDENTITY_USER_FQDN = 3,
  IDENTITY_IPV4_ADDR_SUBNET = 4,
  IDENTITY_IPV6_ADDR = 5,
  IDENTITY_IPV6_ADDR_SUBNET = 6,
  IDENTITY_IPV4_ADDR_RANGE = 7,
  IDENTITY_IPV6_ADDR_RANGE = 8,
  IDENTITY_DER_ASN1_DN = 9,
  IDENTITY_DER_ASN1_GN = 10,
  IDENTITY_KEY_ID = 11,
  IDENTITY_MATCH_ANY = 255,
};

enum E_ISAKMPExchangeType : std::int32_t {
  ISAKMP_EXCHANGE_UNDETERMINED = 0,
  ISAKMP_EXCHANGE_BASE = 1,
  ISAKMP_EXCHANGE_MAIN = 2,
  ISAKMP_EXCHANGE_AUTH_ONLY = 3,
  ISAKMP_EXCHANGE_AGGRESSIVE = 4,
  ISAKMP_EXCHANGE_INFORMATIONAL = 5,
  ISAKMP_EXCHANGE_TRANSACTION = 6,
  ISAKMP_EXCHANGE_QUICK = 32,
  ISAKMP_EXCHANGE_NEW_GROUP = 33,
};

enum E_ISAKMPHashAlgorithm : std::int32_t {
  ISAKMP_HASH_MD5 = 1,
  ISAKMP_HASH_SHA1 = 2,
  ISAKMP_HASH_TIGER = 3,
};

enum E_ISAKMPEncryptionAlgorithm : std::int32_t {
  ISAKMP_ENCRYPTION_DES = 1,
  ISAKMP_ENCRYPTION_IDEA = 2,
  ISAKMP_ENCRYPTION_BLOWFISH = 3,
  ISAKMP_ENCRYPTION_RC5 = 4,
  ISAKMP_ENCRYPTION_3DES = 5,
  ISAKMP_ENCRYPTION_CAST = 6,
  ISAKMP_ENCRYPTION_AES = 7,
};

enum E_DHGroupID : std::int32_t {
  DH_GROUP_1 = 1,
  DH_GROUP_2 = 2,
  DH_GROUP_3 = 3,
  DH_GROUP_4 = 4,
  DH_GROUP_5 = 5,
};

// 0 is a valid value, so its text-to-value function reports no match as -1.
enum E_IPSecAuthenticationAlgorithm : std::int32_t {
  IPSEC_AUTHENTICATION_NO_MATCH = -1,
  IPSEC_AUTHENTICATION_NONE = 0,
  IPSEC_AUTHENTICATION_HMAC_MD5 = 1,
  IPSEC_AUTHENTICATION_HMAC_SHA1 = 2,
  IPSEC_AUTHENTICATION_DES_MAC = 3,
  IPSEC_AUTHENTICATION_KPDK = 4,
};

enum E_ESPTransformId : std::int32_t {
  ESP_TRANSFORM_DES = 2,
  ESP_TRANSFORM_3DES = 3,
  ESP_TRANSFORM_RC5 = 4,
  ESP_TRANSFORM_IDEA = 5,
  ESP_TRANSFORM_CAST = 6,
  ESP_TRANSFORM_BLOWFISH = 7,
  ESP_TRANSFORM_NULL = 11,
  ESP_TRANSFORM_AES = 12,
  ESP_TRANSFORM_XOR = 1000,
};

enum E_IPCompTransformId : std::int32_t {
  IPCOMP_TRANSFORM_DEFLATE = 2,
  IPCOMP_TRANSFORM_LZS = 3,
};

enum E_XAUTHType : std::int32_t {
  XAUTH_GENERIC = 0,
  XAUTH_RADIUS = 1,
  XAUTH_OTP = 2,
  XAUTH_NT_DOMAIN = 3,
  XAUTH_UNIX_LOGIN = 4,
  XAUTH_SDI = 5,
  XAUTH_AXENT = 6,
  XAUTH_LEEMAH = 7,
  XAUTH_ACTIVE_CARD = 8,
  XAUTH_SCE = 9,
  XAUTH_TACACS = 10,
  XAUTH_TACACS_PLUS = 11,
  XAUTH_SKEY = 12,
  XAUTH_NDS = 13,
  XAUTH_DIAMETER = 14,
};

enum E_IKEEventType : std::int32_t {
  IKE_EVENT_AUDIT = 1,
  IKE_EVENT_PHASE1_COMPLETE = 2,
  IKE_EVENT_PHASE2_COMPLETE = 3,
  IKE_EVENT_INVALID_POLICY_STORE = 4,
  IKE_EVENT_XAUTH_ATTRIBUTE_LIST = 5,
  IKE_EVENT_XAUTH_COMPLETE = 6,
  IKE_EVENT_XAUTH_FAILED = 7,
};

enum E_FilterEntryType : std::int32_t {
  FILTER_ENTRY_IPV4_ADDRESS = 1,
  FILTER_ENTRY_IPV4_RANGE = 2,
  FILTER_ENTRY_IPV4_SUBNET = 3,
  FILTER_ENTRY_PROTOCOL = 4,
  FILTER_ENTRY_UDP = 5,
  FILTER_ENTRY_TCP = 6,
  FILTER_ENTRY_PEER_ID_PAYLOAD = 9,
  FILTER_ENTRY_CREDENTIAL = 10,
  FILTER_ENTRY_IPV4_RANGE_V2 = 11,
  FILTER_ENTRY_IPV4_SUBNET_V2 = 12,
};

enum E_SAActionType : std::int32_t {
  SA_ACTION_IPSEC_BYPASS = 1,
  SA_ACTION_IPSEC_DISCARD = 2,
  SA_ACTION_IKE_REJECT = 3,
  SA_ACTION_IPSEC_TRANSPORT = 4,
  SA_ACTION_IPSEC_TUNNEL = 5,
  SA_ACTION_IKE_V2 = 7,
  SA_ACTION_IKE_V3 = 8,
  SA_ACTION_IKE_V4 = 9,
  SA_ACTION_IKE_V5 = 10,
};

enum E_SATransformType : std::int32_t {
  SA_TRANSFORM_AH = 1,
  SA_TRANSFORM_ESP = 2,
  SA_TRANSFORM_IPCOMP = 3,
};

enum E_SAProposalType : std::int32_t {
  SA_PROPOSAL_IKE = 1,
  SA_PROPOSAL_IPSEC = 2,
};

enum E_SARuleType : std::int32_t {
  SA_RULE_IKE = 1,
  SA_RULE_IPSEC = 2,
};

enum E_CredentialType : std::int32_t {
  CREDENTIAL_PUBLIC_KEY_CERTIFICATE = 1,
  CREDENTIAL_UNSIGNED_PUBLIC_KEY = 2,
  CREDENTIAL_SHARED_SECRET = 3,
  CREDENTIAL_PUBLIC_KEY_CERTIFICATE_WITH_PRIVATE_KEY = 101,
  CREDENTIAL_UNSIGNED_PUBLIC_KEY_WITH_PRIVATE_KEY = 102,
};

enum E_OtherInfoType : std::int32_t {
  OTHER_INFO_OTHER_INFO = 1,
};

enum E_CredentialManagementServiceType : std::int32_t {
  CREDENTIAL_MANAGEMENT_SERVICE_DEFAULT = 1,
};

enum E_ISAKMPAuthenticationMethod : std::int32_t {
  ISAKMP_AUTHENTICATION_PRESHARED = 1,
  ISAKMP_AUTHENTICATION_DSS_SIGNATURES = 2,
  ISAKMP_AUTHENTICATION_RSA_SIGNATURES = 3,
  ISAKMP_AUTHENTICATION_RSA_ENCRYPTION = 4,
  ISAKMP_AUTHENTICATION_REVISED_RSA_ENCRYPTION = 5,
};

enum E_AHTransformId : std::int32_t {
  AH_TRANSFORM_MD5 = 2,
  AH_TRANSFORM_SHA1 = 3,
  AH_TRANSFORM_DES_MAC = 4,
  AH_TRANSFORM_NULL = 1000,
  AH_TRANSFORM_CHECKSUM32 = 1001,
  AH_TRANSFORM_3DES_MAC = 1002,
};

// 0 is a valid value, so its text-to-value function reports no match as -1.
enum E_LimitNegotiation : std::int32_t {
  LIMIT_NEGOTIATION_NO_MATCH = -1,
  LIMIT_NEGOTIATION_INITIATOR_ONLY = 0,
  LIMIT_NEGOTIATION_RESPONDER_ONLY = 1,
  LIMIT_NEGOTIATION_EITHER = 2,
};

enum E_Granularity : std::int32_t {
  GRANULARITY_SUBNET = 1,
  GRANULARITY_ADDRESS = 2,
  GRANULARITY_PROTOCOL = 3,
  GRANULARITY_PORT = 4,
};

enum E_DFHandling : std::int32_t {
  DF_HANDLING_COPY = 1,
  DF_HANDLING_SET = 2,
  DF_HANDLING_CLEAR = 3,
};

enum E_SAConditionDirection : std::int32_t {
  SA_CONDITION_INCOMING = 1,
  SA_CONDITION_OUTGOING = 2,
  SA_CONDITION_BIDIRECTIONAL = 3,
};

enum E_FilterCredentialType : std::int32_t {
  FILTER_CREDENTIAL_X509 = 1,
  FILTER_CREDENTIAL_KERBEROS_TICKET = 2,
};

enum E_CertificateType : std::int32_t {
  CERTIFICATE_PKCS7_WRAPPED_X509 = 1,
  CERTIFICATE_X509_SIGNATURE = 4,
};

// Value to text: a constant text that lives as long as the program, "***Unknown***" for a value
// without one.
const char* NamedObjectTypeName(std::int32_t value);
const char* IdentityTypeName(std::int32_t value);
const char* ISAKMPExchangeTypeName(std::int32_t value);
const char* ISAKMPHashAlgorithmName(std::int32_t value);
const char* ISAKMPEncryptionAlgorithmName(std::int32_t value);
const char* DHGroupIDName(std::int32_t value);
const char* IPSecAuthenticationAlgorithmName(std::int32_t value);
const char* ESPTransformIdName(std::int32_t value);
const char* IPCompTransformIdName(std::int32_t value);
const char* XAUTHTypeName(std::int32_t value);
const char* IKEEventTypeName(std::int32_t value);
// A packet-engine control status: every value that is not negative as a signed 32-bit number is
// success; a failure without a text of its own is "unknown".
const char* Q2IPSecErrorName(std::uint32_t status);

// Text to value: the value of the first row whose text matches the NUL-terminated text, or the
// enumeration's no-match value (0 unless stated; a null text matches nothing).
std::int32_t NamedObjectTypeFromName(const char* text);
std::int32_t IdentityTypeFromName(const char* text);
std::int32_t ISAKMPExchangeTypeFromName(const char* text);
std::int32_t ISAKMPHashAlgorithmFromName(const char* text);
std::int32_t ISAKMPEncryptionAlgorithmFromName(const char* text);
std::int32_t DHGroupIDFromName(const char* text);
std::int32_t IPSecAuthenticationAlgorithmFromName(const char* text);  // no match: -1
std::int32_t ESPTransformIdFromName(const char* text);
std::int32_t IPCompTransformIdFromName(const char* text);
std::int32_t XAUTHTypeFromName(const char* text);
std::int32_t FilterEntryTypeFromName(const char* text);
std::int32_t SAActionTypeFromName(const char* text);
std::int32_t SATransformTypeFromName(const char* text);
std::int32_t SAProposalTypeFromName(const char* text);
std::int32_t SARuleTypeFromName(const char* text);
std::int32_t CredentialTypeFromName(const char* text);
std::int32_t OtherInfoTypeFromName(const char* text);
std::int32_t CredentialManagementServiceTypeFromName(const char* text);
std::int32_t ISAKMPAuthenticationMethodFromName(const char* text);
std::int32_t AHTransformIdFromName(const char* text);
std::int32_t LimitNegotiationFromName(const char* text);  // no match: -1
std::int32_t GranularityFromName(const char* text);
std::int32_t DFHandlingFromName(const char* text);
std::int32_t SAConditionDirectionFromName(const char* text);
std::int32_t FilterCredentialTypeFromName(const char* text);
std::int32_t CertificateTypeFromName(const char* text);
