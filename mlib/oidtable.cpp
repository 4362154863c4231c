#include "mlib/oidtable.h"

#include "mlib/log.h"

namespace {

// The arcs of every row, in OID-id order; a row ends at its first 0 arc after the second (no
// identifier of the table has a 0 arc beyond the first two).
constexpr uint32_t kMaxArcs = 10;
constexpr uint32_t kOIDArcs[kOIDTableSize][kMaxArcs] = {
    {1, 2, 840, 113549, 1, 1, 1},       // 1 rsaEncryption
    {1, 2, 840, 113549, 1, 1, 2},       // 2 md2WithRSAEncryption
    {1, 2, 840, 113549, 1, 1, 4},       // 3 md5WithRSAEncryption
    {1, 2, 840, 113549, 1, 1, 5},       // 4 sha1WithRSAEncryption
    {1, 2, 840, 10040, 4, 1},           // 5 id-dsa
    {1, 2, 840, 10040, 4, 3},           // 6 id-dsa-with-sha1
    {1, 2, 840, 113549, 1, 7, 1},       // 7 PKCS#7 data
    {1, 2, 840, 113549, 1, 7, 2},       // 8 PKCS#7 signedData
    {1, 2, 840, 113549, 1, 7, 6},       // 9 PKCS#7 encryptedData
    {1, 2, 840, 113549, 1, 5, 1},       // 10 pbeWithMD2AndDES-CBC
    {1, 2, 840, 113549, 1, 5, 4},       // 11 pbeWithMD2AndRC2-CBC
    {1, 2, 840, 113549, 1, 5, 3},       // 12 pbeWithMD5AndDES-CBC
    {1, 2, 840, 113549, 1, 5, 6},       // 13 pbeWithMD5AndRC2-CBC
    {1, 2, 840, 113549, 1, 5, 10},      // 14 pbeWithSHA1AndDES-CBC
    {1, 2, 840, 113549, 1, 5, 11},      // 15 pbeWithSHA1AndRC2-CBC
    {1, 2, 840, 113549, 1, 9, 22, 1},   // 16 PKCS#9 x509Certificate
    {1, 2, 840, 113549, 1, 9, 22, 2},   // 17 PKCS#9 sdsiCertificate
    {1, 2, 840, 113549, 1, 12, 1, 1},   // 18 pbeWithSHAAnd128BitRC4
    {1, 2, 840, 113549, 1, 12, 1, 2},   // 19 pbeWithSHAAnd40BitRC4
    {1, 2, 840, 113549, 1, 12, 1, 3},   // 20 pbeWithSHAAnd3-KeyTripleDES-CBC
    {1, 2, 840, 113549, 1, 12, 1, 4},   // 21 pbeWithSHAAnd2-KeyTripleDES-CBC
    {1, 2, 840, 113549, 1, 12, 1, 5},   // 22 pbeWithSHAAnd128BitRC2-CBC
    {1, 2, 840, 113549, 1, 12, 1, 6},   // 23 pbeWithSHAAnd40BitRC2-CBC
    {1, 2, 840, 113549, 1, 12, 10, 1, 1},  // 24 PKCS#12 keyBag
    {1, 2, 840, 113549, 1, 12, 10, 1, 2},  // 25 PKCS#12 pkcs8ShroudedKeyBag
    {1, 2, 840, 113549, 1, 12, 10, 1, 3},  // 26 PKCS#12 certBag
    {1, 2, 840, 113549, 1, 12, 10, 1, 4},  // 27 PKCS#12 crlBag
    {1, 2, 840, 113549, 1, 12, 10, 1, 5},  // 28 PKCS#12 secretBag
    {1, 2, 840, 113549, 1, 12, 10, 1, 6},  // 29 PKCS#12 safeContentsBag
    {2, 5, 4, 3},                       // 30 commonName
    {2, 5, 4, 6},                       // 31 countryName
    {2, 5, 4, 7},                       // 32 localityName
    {2, 5, 4, 8},                       // 33 stateOrProvinceName
    {2, 5, 4, 10},                      // 34 organizationName
    {2, 5, 4, 11},                      // 35 organizationalUnitName
    {1, 2, 840, 113549, 1, 9, 1},       // 36 emailAddress
    {0, 9, 2342, 19200300, 100, 1, 3},  // 37 mail (rfc822Mailbox)
    {2, 5, 29, 35},                     // 38 authorityKeyIdentifier
    {2, 5, 29, 14},                     // 39 subjectKeyIdentifier
    {2, 5, 29, 15},                     // 40 keyUsage
    {2, 5, 29, 16},                     // 41 privateKeyUsagePeriod
    {2, 5, 29, 32},                     // 42 certificatePolicies
    {2, 5, 29, 33},                     // 43 policyMappings
    {2, 5, 29, 17},                     // 44 subjectAltName
    {2, 5, 29, 18},                     // 45 issuerAltName
    {2, 5, 29, 9},                      // 46 subjectDirectoryAttributes
    {2, 5, 29, 19},                     // 47 basicConstraints
    {2, 5, 29, 30},                     // 48 nameConstraints
    {2, 5, 29, 36},                     // 49 policyConstraints
    {2, 5, 29, 37},                     // 50 extKeyUsage
    {2, 5, 29, 31},                     // 51 cRLDistributionPoints
    {1, 3, 6, 1, 5, 5, 8, 2, 2},        // 52 iKEIntermediate
    {1, 3, 14, 3, 2, 3},                // 53 md5WithRSA (OIW)
    {1, 3, 14, 3, 2, 6},                // 54 desECB
    {1, 3, 14, 3, 2, 7},                // 55 desCBC
    {1, 3, 14, 3, 2, 8},                // 56 desOFB
    {1, 3, 14, 3, 2, 9},                // 57 desCFB
    {1, 3, 14, 3, 2, 11},               // 58 rsaSignature (OIW)
    {1, 3, 14, 3, 2, 12},               // 59 dsa (OIW)
    {1, 3, 14, 3, 2, 13},               // 60 dsaWithSHA (OIW)
    {1, 3, 14, 3, 2, 15},               // 61 shaWithRSASignature (OIW)
    {1, 3, 14, 3, 2, 17},               // 62 desEDE
    {1, 3, 14, 3, 2, 18},               // 63 sha (OIW)
    {1, 3, 14, 3, 2, 26},               // 64 sha1 (OIW)
    {1, 3, 14, 3, 2, 27},               // 65 dsaWithSHA1 (OIW)
    {1, 3, 14, 3, 2, 29},               // 66 sha1WithRSASignature (OIW)
};

// Filled when the module is loaded, freed when it is unloaded.
class OIDTable {
 public:
  OIDTable() {
    for (uint32_t i = 0; i < kOIDTableSize; ++i) {
      OIDTableRow& row = m_rows[i];
      row.id = i + 1;
      for (uint32_t k = 0; k < kMaxArcs && (k < 2 || kOIDArcs[i][k] != 0); ++k) {
        StatusCode status = row.arcs.Append(kOIDArcs[i][k]);
        if (status < 0) {
          row.status = status;
          break;
        }
      }
    }
  }

  const OIDTableRow& Row(uint32_t index) const { return m_rows[index]; }

 private:
  OIDTableRow m_rows[kOIDTableSize] = {};
};

const OIDTable g_oidTable;

bool IsSpace(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

// The digit's value, or 16 for a character that is no digit in any base up to 16.
uint32_t DigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return static_cast<uint32_t>(ch - '0');
  if (ch >= 'a' && ch <= 'f') return static_cast<uint32_t>(ch - 'a' + 10);
  if (ch >= 'A' && ch <= 'F') return static_cast<uint32_t>(ch - 'A' + 10);
  return 16;
}

// Reads one number at position i with the prefix rules of strtoul's base 0. On success i is the
// position after the number. A number that does not fit 32 bits counts as unreadable.
bool ReadNumber(const TConstString& text, uint32_t& i, uint32_t& value) {
  const char* chars = text.GetBuffer();
  uint32_t end = text.Length();
  uint32_t at = i;
  while (at < end && IsSpace(chars[at])) ++at;
  if (at >= end || DigitValue(chars[at]) > 9) return false;
  uint32_t base = 10;
  if (chars[at] == '0') {
    base = 8;
    if (at + 2 < end && (chars[at + 1] == 'x' || chars[at + 1] == 'X') && DigitValue(chars[at + 2]) < 16) {
      base = 16;
      at += 2;
    }
  }
  std::uint64_t number = 0;
  uint32_t digits = 0;
  for (; at < end && DigitValue(chars[at]) < base; ++at, ++digits) {
    number = number * base + DigitValue(chars[at]);
    if (number > 0xFFFFFFFFu) return false;
  }
  if (digits == 0) return false;
  value = static_cast<uint32_t>(number);
  i = at;
  return true;
}

}  // namespace

const OIDTableRow& GetOIDTableRow(uint32_t index) { return g_oidTable.Row(index); }

StatusCode ParseDottedOID(const TConstString& text, OIDArcs& arcs) {
  arcs.Clear();
  uint32_t i = 0;
  uint32_t arc = 0;
  bool complete = false;
  while (ReadNumber(text, i, arc)) {
    StatusCode status = arcs.Append(arc);
    if (status < 0) return status;
    if (i < text.Length() && text.GetBuffer()[i] == '.') {
      ++i;
      continue;
    }
    complete = i == text.Length();
    break;
  }
  if (!complete || arcs.Count() < 2) {
    LogError(GetGlobalLog(), 0, "Invalid oid size. oid.Size() = %d.", static_cast<int>(arcs.Count()));
    return MERR_MALFORMED;
  }
  return MSUCCESS;
}
