// The object identifiers the base library and the certificate code know, each by a small number,
// its OID id (1 to 66, the row's place in the table), and the reading of dotted OID text.
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/tvector.h"

using OIDArcs = TVector<uint32_t>;

enum E_OIDId : uint32_t {
  OID_NONE = 0,  // an identifier that is not in the table
  OID_RSA_ENCRYPTION = 1,
  OID_MD2_WITH_RSA_ENCRYPTION = 2,
  OID_MD5_WITH_RSA_ENCRYPTION = 3,
  OID_SHA1_WITH_RSA_ENCRYPTION = 4,
  OID_DSA = 5,
  OID_DSA_WITH_SHA1 = 6,
  OID_PKCS7_DATA = 7,
  OID_PKCS7_SIGNED_DATA = 8,
  OID_PKCS7_ENCRYPTED_DATA = 9,
  OID_PBE_MD2_DES_CBC = 10,
  OID_PBE_MD2_RC2_CBC = 11,
  OID_PBE_MD5_DES_CBC = 12,
  OID_PBE_MD5_RC2_CBC = 13,
  OID_PBE_SHA1_DES_CBC = 14,
  OID_PBE_SHA1_RC2_CBC = 15,
  OID_PKCS9_X509_CERTIFICATE = 16,
  OID_PKCS9_SDSI_CERTIFICATE = 17,
  OID_PBE_SHA_128BIT_RC4 = 18,
  OID_PBE_SHA_40BIT_RC4 = 19,
  OID_PBE_SHA_3KEY_TRIPLE_DES_CBC = 20,
  OID_PBE_SHA_2KEY_TRIPLE_DES_CBC = 21,
  OID_PBE_SHA_128BIT_RC2_CBC = 22,
  OID_PBE_SHA_40BIT_RC2_CBC = 23,
  OID_PKCS12_KEY_BAG = 24,
  OID_PKCS12_PKCS8_SHROUDED_KEY_BAG = 25,
  OID_PKCS12_CERT_BAG = 26,
  OID_PKCS12_CRL_BAG = 27,
  OID_PKCS12_SECRET_BAG = 28,
  OID_PKCS12_SAFE_CONTENTS_BAG = 29,
  OID_COMMON_NAME = 30,
  OID_COUNTRY_NAME = 31,
  OID_LOCALITY_NAME = 32,
  OID_STATE_OR_PROVINCE_NAME = 33,
  OID_ORGANIZATION_NAME = 34,
  OID_ORGANIZATIONAL_UNIT_NAME = 35,
  OID_EMAIL_ADDRESS = 36,
  OID_RFC822_MAILBOX = 37,
  OID_AUTHORITY_KEY_IDENTIFIER = 38,
  OID_SUBJECT_KEY_IDENTIFIER = 39,
  OID_KEY_USAGE = 40,
  OID_PRIVATE_KEY_USAGE_PERIOD = 41,
  OID_CERTIFICATE_POLICIES = 42,
  OID_POLICY_MAPPINGS = 43,
  OID_SUBJECT_ALT_NAME = 44,
  OID_ISSUER_ALT_NAME = 45,
  OID_SUBJECT_DIRECTORY_ATTRIBUTES = 46,
  OID_BASIC_CONSTRAINTS = 47,
  OID_NAME_CONSTRAINTS = 48,
  OID_POLICY_CONSTRAINTS = 49,
  OID_EXT_KEY_USAGE = 50,
  OID_CRL_DISTRIBUTION_POINTS = 51,
  OID_IKE_INTERMEDIATE = 52,
  OID_OIW_MD5_WITH_RSA = 53,
  OID_OIW_DES_ECB = 54,
  OID_OIW_DES_CBC = 55,
  OID_OIW_DES_OFB = 56,
  OID_OIW_DES_CFB = 57,
  OID_OIW_RSA_SIGNATURE = 58,
  OID_OIW_DSA = 59,
  OID_OIW_DSA_WITH_SHA = 60,
  OID_OIW_SHA_WITH_RSA_SIGNATURE = 61,
  OID_OIW_DES_EDE = 62,
  OID_OIW_SHA = 63,
  OID_OIW_SHA1 = 64,
  OID_OIW_DSA_WITH_SHA1 = 65,
  OID_OIW_SHA1_WITH_RSA_SIGNATURE = 66,
};

inline constexpr uint32_t kOIDTableSize = 66;

// One row of the table, built when the module is loaded and read-only afterwards (any thread may
// read it without a lock).
struct OIDTableRow {
  std::int32_t status;  // 0 unless building the row ran out of memory
  OIDArcs arcs;
  uint32_t id;
};

// Row i, 0 to kOIDTableSize - 1 (its id is i + 1).
const OIDTableRow& GetOIDTableRow(uint32_t index);

// Dotted text ("2.5.4.3") to arcs, replacing the list's content. Each arc is an unsigned 32-bit
// number in decimal, in hexadecimal after 0x or in octal after a leading 0, leading white space
// allowed. -13 unless the whole text is read and holds at least two arcs.
StatusCode ParseDottedOID(const TConstString& text, OIDArcs& arcs);
