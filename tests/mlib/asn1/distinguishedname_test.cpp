// Text to DER Name: the name=value reading, dotted OID text, the attribute names, the encoding
// and its failures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../mlib_test_support.h"
#include "asn1_test_support.h"
#include "mlib/asn1stream.h"
#include "mlib/distinguishedname.h"
#include "mlib/oidtable.h"

namespace {

using asn1test::Hex;

class DistinguishedNameTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog();
  }

  // The DER of the text, or "status N" on failure.
  static std::string Encode(const std::string& text) {
    DynamicByteArray target;
    StatusCode status = EncodeDistinguishedName(target, TStringRef(text.data(), static_cast<uint32_t>(text.size())));
    if (status < 0) return "status " + std::to_string(static_cast<int>(status));
    return Hex(target);
  }
};

TEST_F(DistinguishedNameTest, ParsesDottedOIDText) {
  struct Case {
    const char* text;
    const char* arcs;  // null: refused
    int count;         // arcs read, as the refusal reports them
  };
  const Case cases[] = {
      {"1.2", "1.2", 2},
      {"2.5.4.3", "2.5.4.3", 4},
      {" 1.\t2", "1.2", 2},  // white space before a number
      {"0x10.0X1f.010.0", "16.31.8.0", 4},
      {"1.4294967295", "1.4294967295", 2},
      {"1", nullptr, 1},
      {"1.2.", nullptr, 2},
      {"1.2x", nullptr, 2},
      {"1.2 ", nullptr, 2},
      {"1..2", nullptr, 1},
      {"1.-2", nullptr, 1},
      {"1.08", nullptr, 2},  // octal: the 0 is read, the 8 is left over
      {"1.0x", nullptr, 2},
      {"1.4294967296", nullptr, 1},  // does not fit 32 bits
      {"abc", nullptr, 0},
      {"", nullptr, 0},
  };
  for (const Case& c : cases) {
    OIDArcs arcs;
    StatusCode status = ParseDottedOID(TStringRef(c.text), arcs);
    if (c.arcs == nullptr) {
      EXPECT_EQ(status, MERR_MALFORMED) << "'" << c.text << "'";
      EXPECT_TRUE(Logged("Invalid oid size. oid.Size() = " + std::to_string(c.count) + ".")) << "'" << c.text << "'";
      continue;
    }
    ASSERT_EQ(status, MSUCCESS) << "'" << c.text << "'";
    EXPECT_EQ(asn1test::Dotted(arcs), c.arcs) << "'" << c.text << "'";
  }
}

TEST_F(DistinguishedNameTest, TakesNameValuePairs) {
  struct Case {
    const char* text;
    std::vector<std::string> pairs;  // "name|value"
    const char* error;               // the message of a failure, or null
  };
  const Case cases[] = {
      {"CN=Test", {"CN|Test"}, nullptr},
      {"cn = Test ; o=Acme", {"cn|Test", "o|Acme"}, nullptr},
      {"CN=Smith, John, O=Acme", {"CN|Smith, John", "O|Acme"}, nullptr},
      // Only the last separator before the next name ends a value.
      {" ,;/ CN=x/y;; O=z  ", {"CN|x/y;", "O|z"}, nullptr},
      {"O=a; b; c=d", {"O|a; b", "c|d"}, nullptr},
      {"CN=x, Acme; ", {"CN|x, Acme;"}, nullptr},
      {"CN=a;O=", {"CN|a", "O|"}, nullptr},
      {"CN=   ", {"CN|"}, nullptr},
      {"=v", {"|v"}, nullptr},
      {"CN=a,=b", {"CN|a", "|b"}, nullptr},
      {"", {}, nullptr},
      {" ; , / ", {}, nullptr},
      {"CN=John Smith O=Acme", {}, "Expected token not found."},
      {"CN=a=b", {}, "Expected token not found."},
      {"CN==x", {}, "Expected token not found."},
      {"CN=,O=x", {}, "Expected token not found."},  // only the last pair may be empty
      {"Test", {}, "no '=' tag found in source string."},
      {"CN=x; O=a=b", {"CN|x"}, "Expected token not found."},
  };
  for (const Case& c : cases) {
    StatusCode status = MSUCCESS;
    TDynamicString work(status, TStringRef(c.text));
    ASSERT_EQ(status, MSUCCESS);
    TDynamicString name;
    TDynamicString value;
    std::vector<std::string> pairs;
    while (NextNameValuePair(work, name, value, status)) pairs.push_back(std::string(name.CStr()) + "|" + value.CStr());
    EXPECT_EQ(pairs, c.pairs) << "'" << c.text << "'";
    if (c.error != nullptr) {
      EXPECT_EQ(status, MERR_MALFORMED) << "'" << c.text << "'";
      EXPECT_TRUE(Logged(c.error)) << "'" << c.text << "'";
    } else {
      EXPECT_EQ(status, MSUCCESS) << "'" << c.text << "'";
    }
  }
}

TEST_F(DistinguishedNameTest, EncodesNames) {
  struct Case {
    const char* text;
    const char* der;  // or "status N"
  };
  const Case cases[] = {
      {"CN=Test", "30 0F 31 0D 30 0B 06 03 55 04 03 13 04 54 65 73 74"},
      {"2.5.4.3=Test", "30 0F 31 0D 30 0B 06 03 55 04 03 13 04 54 65 73 74"},
      {"cn = Test ; o=Acme",
       "30 1E 31 0D 30 0B 06 03 55 04 03 13 04 54 65 73 74 31 0D 30 0B 06 03 55 04 0A 13 04 41 63 6D 65"},
      {"CN=Smith, John, O=Acme",
       "30 25 31 14 30 12 06 03 55 04 03 13 0B 53 6D 69 74 68 2C 20 4A 6F 68 6E "
       "31 0D 30 0B 06 03 55 04 0A 13 04 41 63 6D 65"},
      {"1.2.3.4=x", "30 0C 31 0A 30 08 06 03 2A 03 04 13 01 78"},
      {"O=O'Brien", "30 12 31 10 30 0E 06 03 55 04 0A 0C 07 4F 27 42 72 69 65 6E"},
      {"CN=Caf\xE9", "30 10 31 0E 30 0C 06 03 55 04 03 0C 05 43 61 66 C3 A9"},
      {"CN=", "30 0B 31 09 30 07 06 03 55 04 03 13 00"},
      {"", "30 00"},
      {" ;,/ ", "30 00"},
      {"CN=John Smith O=Acme", "status -13"},
      {"CN=a=b", "status -13"},
      {"CN==x", "status -13"},
      {"XY=x", "status -13"},
      {"=x", "status -13"},
      {"CN", "status -13"},
      {"CN=x, 1.50=y", "status -13"},  // an arc list the writer refuses
      {"3.1=x", "status -13"},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.text), c.der) << "'" << c.text << "'";
  EXPECT_TRUE(Logged("Invalid oid size. oid.Size() = 0."));
  EXPECT_TRUE(Logged("Invalid ASN.1 data: invalid Object Identifier: len=2"));
}

TEST_F(DistinguishedNameTest, KnowsTheAttributeNamesInAnyCase) {
  struct Case {
    const char* name;
    const char* oid;
  };
  const Case cases[] = {
      {"C", "2.5.4.6"},        {"countryname", "2.5.4.6"},
      {"l", "2.5.4.7"},        {"LocalityName", "2.5.4.7"},
      {"ST", "2.5.4.8"},       {"s", "2.5.4.8"},
      {"STATEORPROVINCENAME", "2.5.4.8"},
      {"O", "2.5.4.10"},       {"OrganizationName", "2.5.4.10"},
      {"Ou", "2.5.4.11"},      {"OrganizationalUnitName", "2.5.4.11"},
      {"CN", "2.5.4.3"},       {"commonName", "2.5.4.3"},
      {"e", "1.2.840.113549.1.9.1"},
      {"Email", "1.2.840.113549.1.9.1"},
      {"EMAILADDRESS", "1.2.840.113549.1.9.1"},
  };
  for (const Case& c : cases) {
    std::string byName = Encode(std::string(c.name) + "=v");
    EXPECT_EQ(byName.rfind("30 ", 0), 0u) << c.name << ": " << byName;
    EXPECT_EQ(byName, Encode(std::string(c.oid) + "=v")) << c.name;
  }
  // Whole names only.
  EXPECT_EQ(Encode("CNX=v"), "status -13");
  EXPECT_EQ(Encode("Com=v"), "status -13");
}

TEST_F(DistinguishedNameTest, FailureWhileReadingTheTextLeavesTheTarget) {
  StatusCode status = MSUCCESS;
  DynamicByteArray target(status, ConstByteArray("\x30\x00", 2));
  ASSERT_EQ(status, MSUCCESS);
  EXPECT_EQ(EncodeDistinguishedName(target, TStringRef("CN=a, XY=b")), MERR_MALFORMED);
  EXPECT_EQ(Hex(target), "30 00");
  // Refused by the final write: the target is then empty.
  EXPECT_EQ(EncodeDistinguishedName(target, TStringRef("1.40=b")), MERR_MALFORMED);
  EXPECT_EQ(target.Size(), 0u);
  EXPECT_EQ(EncodeDistinguishedName(target, TStringRef("O=Acme")), MSUCCESS);
  EXPECT_EQ(Hex(target), "30 0F 31 0D 30 0B 06 03 55 04 0A 13 04 41 63 6D 65");
}

TEST_F(DistinguishedNameTest, OpensslReadsTheName) {
  if (!asn1test::HaveOpenssl()) GTEST_SKIP() << "openssl is not installed: the cross-check with openssl asn1parse is skipped";
  std::string longValue(200, 'x');
  std::string text = "C=US, ST=Ontario/L=Ottawa; O=Acme, Inc., OU=VPN, CN=Caf\xE9 gw, E=a@b.example, 1.2.3.4=x, CN=" + longValue;
  DynamicByteArray target;
  ASSERT_EQ(EncodeDistinguishedName(target, TStringRef(text.c_str())), MSUCCESS);
  EXPECT_EQ(Hex(ConstByteArray(target, 4)), "30 82 01 64");

  asn1test::Parsed parsed = asn1test::OpensslParse(target);
  ASSERT_TRUE(parsed.ran);
  EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
  // In the order of the text, each attribute in a SET of its own.
  const char* expected[] = {
      ":countryName", "PRINTABLESTRING   :US", ":stateOrProvinceName", "PRINTABLESTRING   :Ontario",
      ":localityName", "PRINTABLESTRING   :Ottawa", ":organizationName", "PRINTABLESTRING   :Acme, Inc.",
      ":organizationalUnitName", "PRINTABLESTRING   :VPN", ":commonName", "UTF8STRING        :Caf\xC3\xA9 gw",
      ":emailAddress", "UTF8STRING        :a@b.example", "OBJECT            :1.2.3.4", "PRINTABLESTRING   :x",
      ":commonName", "l= 200 prim: PRINTABLESTRING",
  };
  size_t at = 0;
  for (const char* fragment : expected) {
    size_t found = parsed.output.find(fragment, at);
    ASSERT_NE(found, std::string::npos) << fragment << "\n" << parsed.output;
    at = found + 1;
  }
  size_t sets = 0;
  for (size_t i = parsed.output.find("cons: SET"); i != std::string::npos; i = parsed.output.find("cons: SET", i + 1)) ++sets;
  EXPECT_EQ(sets, 9u);
}

}  // namespace
