// The DER writer: identifiers, lengths, object identifiers, strings, nesting, growth of the
// target and the sticky status; the OID table against its published identifiers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../mlib_test_support.h"
#include "asn1_test_support.h"
#include "mlib/asn1element.h"
#include "mlib/asn1stream.h"
#include "mlib/oidtable.h"

namespace {

using asn1test::Hex;

class ASN1StreamTest : public mlibtest::DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    StartLog();
  }
};

void Fill(OIDArcs& arcs, const std::vector<uint32_t>& list) {
  arcs.Clear();
  for (uint32_t arc : list) ASSERT_EQ(arcs.Append(arc), MSUCCESS);
}

TEST_F(ASN1StreamTest, WritesIdentifiersAndLengths) {
  struct IdentifierCase {
    uint32_t tag;
    bool constructed;
    uint8_t cls;
    const char* bytes;
  };
  const IdentifierCase identifiers[] = {
      {6, false, ASN1_CLASS_UNIVERSAL, "06"},
      {16, true, ASN1_CLASS_UNIVERSAL, "30"},
      {30, false, ASN1_CLASS_UNIVERSAL, "1E"},
      {7, true, ASN1_CLASS_CONTEXT, "A7"},
      {8, false, ASN1_CLASS_CONTEXT, "88"},
      {31, false, ASN1_CLASS_UNIVERSAL, "1F 1F"},
      {31, false, ASN1_CLASS_CONTEXT, "9F 1F"},
      {200, true, ASN1_CLASS_CONTEXT, "BF 81 48"},
      {0xFFFFFFFFu, false, ASN1_CLASS_UNIVERSAL, "1F 8F FF FF FF 7F"},
  };
  for (const IdentifierCase& c : identifiers) {
    ASN1Stream stream;
    stream.WriteIdentifier(c.tag, c.constructed, c.cls);
    EXPECT_EQ(Hex(stream.GetBytes()), c.bytes) << "tag " << c.tag;
  }

  struct LengthCase {
    uint32_t n;
    const char* bytes;
  };
  const LengthCase lengths[] = {
      {0, "00"},           {127, "7F"},          {128, "81 80"},
      {200, "81 C8"},      {255, "81 FF"},       {256, "82 01 00"},
      {300, "82 01 2C"},   {65536, "83 01 00 00"}, {0xFFFFFFFFu, "84 FF FF FF FF"},
  };
  for (const LengthCase& c : lengths) {
    ASN1Stream stream;
    stream.WriteLength(c.n);
    EXPECT_EQ(Hex(stream.GetBytes()), c.bytes) << "length " << c.n;
  }
}

TEST_F(ASN1StreamTest, WritesObjectIdentifiers) {
  struct Case {
    std::vector<uint32_t> arcs;
    uint32_t tag;
    uint8_t cls;
    const char* bytes;  // null: refused with -13
  };
  const Case cases[] = {
      {{2, 5, 4, 3}, 6, ASN1_CLASS_UNIVERSAL, "06 03 55 04 03"},
      {{1, 2, 840, 113549, 1, 1, 1}, 6, ASN1_CLASS_UNIVERSAL, "06 09 2A 86 48 86 F7 0D 01 01 01"},
      {{0, 39}, 6, ASN1_CLASS_UNIVERSAL, "06 01 27"},
      {{2, 39, 0xFFFFFFFFu}, 6, ASN1_CLASS_UNIVERSAL, "06 06 77 8F FF FF FF 7F"},
      {{1, 2, 3}, 8, ASN1_CLASS_CONTEXT, "88 02 2A 03"},
      {{}, 6, ASN1_CLASS_UNIVERSAL, nullptr},
      {{1}, 6, ASN1_CLASS_UNIVERSAL, nullptr},
      {{1, 40}, 6, ASN1_CLASS_UNIVERSAL, nullptr},
      // No DER form exists for a first arc above 2.
      {{3, 0}, 6, ASN1_CLASS_UNIVERSAL, nullptr},
      {{6, 39}, 6, ASN1_CLASS_UNIVERSAL, nullptr},
      {{7, 0}, 6, ASN1_CLASS_UNIVERSAL, nullptr},
  };
  for (const Case& c : cases) {
    OIDArcs arcs;
    Fill(arcs, c.arcs);
    ASN1Stream stream;
    stream.WriteOID(arcs, c.tag, c.cls);
    if (c.bytes == nullptr) {
      EXPECT_EQ(stream.GetStatus(), MERR_MALFORMED) << c.arcs.size() << " arcs";
      EXPECT_EQ(stream.GetLength(), 0u);
      EXPECT_TRUE(Logged("Invalid ASN.1 data: invalid Object Identifier: len=" + std::to_string(c.arcs.size())));
    } else {
      EXPECT_EQ(stream.GetStatus(), MSUCCESS);
      EXPECT_EQ(Hex(stream.GetBytes()), c.bytes);
    }
  }
}

TEST_F(ASN1StreamTest, OIDTableHoldsThePublishedIdentifiers) {
  // Typed here from the published registrations, independently of the table's source.
  const char* dotted[kOIDTableSize] = {
      "1.2.840.113549.1.1.1", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.4", "1.2.840.113549.1.1.5",
      "1.2.840.10040.4.1", "1.2.840.10040.4.3", "1.2.840.113549.1.7.1", "1.2.840.113549.1.7.2",
      "1.2.840.113549.1.7.6", "1.2.840.113549.1.5.1", "1.2.840.113549.1.5.4", "1.2.840.113549.1.5.3",
      "1.2.840.113549.1.5.6", "1.2.840.113549.1.5.10", "1.2.840.113549.1.5.11", "1.2.840.113549.1.9.22.1",
      "1.2.840.113549.1.9.22.2", "1.2.840.113549.1.12.1.1", "1.2.840.113549.1.12.1.2",
      "1.2.840.113549.1.12.1.3", "1.2.840.113549.1.12.1.4", "1.2.840.113549.1.12.1.5",
      "1.2.840.113549.1.12.1.6", "1.2.840.113549.1.12.10.1.1", "1.2.840.113549.1.12.10.1.2",
      "1.2.840.113549.1.12.10.1.3", "1.2.840.113549.1.12.10.1.4", "1.2.840.113549.1.12.10.1.5",
      "1.2.840.113549.1.12.10.1.6", "2.5.4.3", "2.5.4.6", "2.5.4.7", "2.5.4.8", "2.5.4.10", "2.5.4.11",
      "1.2.840.113549.1.9.1", "0.9.2342.19200300.100.1.3", "2.5.29.35", "2.5.29.14", "2.5.29.15",
      "2.5.29.16", "2.5.29.32", "2.5.29.33", "2.5.29.17", "2.5.29.18", "2.5.29.9", "2.5.29.19",
      "2.5.29.30", "2.5.29.36", "2.5.29.37", "2.5.29.31", "1.3.6.1.5.5.8.2.2", "1.3.14.3.2.3",
      "1.3.14.3.2.6", "1.3.14.3.2.7", "1.3.14.3.2.8", "1.3.14.3.2.9", "1.3.14.3.2.11", "1.3.14.3.2.12",
      "1.3.14.3.2.13", "1.3.14.3.2.15", "1.3.14.3.2.17", "1.3.14.3.2.18", "1.3.14.3.2.26",
      "1.3.14.3.2.27", "1.3.14.3.2.29",
  };
  for (uint32_t id = 1; id <= kOIDTableSize; ++id) {
    const OIDTableRow& row = GetOIDTableRow(id - 1);
    EXPECT_EQ(row.id, id);
    EXPECT_EQ(row.status, MSUCCESS);
    OIDArcs expected;
    ASSERT_EQ(ParseDottedOID(TStringRef(dotted[id - 1]), expected), MSUCCESS);
    OIDArcs arcs;
    ASSERT_EQ(ASN1Stream::GetOID(id, arcs), MSUCCESS) << "id " << id;
    EXPECT_EQ(asn1test::Dotted(arcs), dotted[id - 1]) << "id " << id;

    ASN1Stream known;
    known.WriteKnownOID(id);
    ASN1Stream direct;
    direct.WriteOID(expected, ASN1_TAG_OID, ASN1_CLASS_UNIVERSAL);
    EXPECT_EQ(Hex(known.GetBytes()), Hex(direct.GetBytes())) << "id " << id;
  }
}

TEST_F(ASN1StreamTest, UnknownOIDIdIsNotFoundAndRefusedByTheWriter) {
  for (uint32_t id : {0u, kOIDTableSize + 1}) {
    OIDArcs arcs;
    ASSERT_EQ(arcs.Append(9), MSUCCESS);
    EXPECT_EQ(ASN1Stream::GetOID(id, arcs), MERR_NOT_FOUND);
    EXPECT_EQ(arcs.Count(), 0u) << "the content is replaced even when nothing is found";
    ASN1Stream stream;
    stream.WriteKnownOID(id);
    EXPECT_EQ(stream.GetStatus(), MERR_MALFORMED);
    EXPECT_EQ(stream.GetLength(), 0u);
  }
  EXPECT_TRUE(Logged("ASN1Stream::GetOID not found"));
  EXPECT_TRUE(Logged("Invalid ASN.1 data: invalid Object Identifier: len=0"));
}

TEST_F(ASN1StreamTest, ChoosesPrintableOrUTF8String) {
  struct Case {
    std::string text;
    const char* bytes;
  };
  const Case cases[] = {
      {"Test", "13 04 54 65 73 74"},
      {"", "13 00"},
      {"aZ09 ()+,-./:=?", "13 0F 61 5A 30 39 20 28 29 2B 2C 2D 2E 2F 3A 3D 3F"},
      {"O'Brien", "0C 07 4F 27 42 72 69 65 6E"},  // the apostrophe is not printable
      {"a@b", "0C 03 61 40 62"},
      {"a*b", "0C 03 61 2A 62"},
      {std::string("a\0b", 3), "0C 03 61 00 62"},
      {"Caf\xE9", "0C 05 43 61 66 C3 A9"},  // ISO 8859-1 to UTF-8
      {"\x80\xBF\xC0\xFF", "0C 08 C2 80 C2 BF C3 80 C3 BF"},
      {"x'\xE9", "0C 04 78 27 C3 A9"},
  };
  for (const Case& c : cases) {
    ASN1Stream stream;
    stream.WriteString(TStringRef(c.text.data(), static_cast<uint32_t>(c.text.size())));
    EXPECT_EQ(Hex(stream.GetBytes()), c.bytes) << "text '" << c.text << "'";
  }
}

TEST_F(ASN1StreamTest, WritesNestedElements) {
  ASN1Stream inner;
  inner.WriteByte(0x05);
  inner.WriteByte(0x00);
  const uint8_t ready[] = {0x02, 0x01, 0x07};
  ASN1Stream outer;
  outer.WriteElement(inner, ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  outer.WriteElement(ASN1RawElement(ConstByteArray(ready, 3)), 3, ASN1_CLASS_CONTEXT);
  outer.WriteTaggedBytes(TStringRef("hi"), 22);
  EXPECT_EQ(outer.GetStatus(), MSUCCESS);
  EXPECT_EQ(Hex(outer.GetBytes()), "30 02 05 00 A3 03 02 01 07 16 02 68 69");

  // Content of 300 bytes takes the long length form.
  std::vector<uint8_t> big(300, 0x41);
  ASN1Stream large;
  large.WriteElement(ASN1RawElement(ConstByteArray(big.data(), 300)), ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  ASSERT_EQ(large.GetLength(), 304u);
  EXPECT_EQ(Hex(ConstByteArray(large.GetBytes(), 4)), "30 82 01 2C");
}

TEST_F(ASN1StreamTest, KeepsTheFirstFailure) {
  OIDArcs bad;
  ASN1Stream stream;
  stream.WriteByte(0x30);
  stream.WriteOID(bad, ASN1_TAG_OID, ASN1_CLASS_UNIVERSAL);
  ASSERT_EQ(stream.GetStatus(), MERR_MALFORMED);
  stream.SetStatus(MERR_NO_MEMORY);  // a later failure does not replace the first
  stream.WriteByte(1);
  stream.WriteBytes(ConstByteArray("abc", 3));
  stream.WriteIdentifier(200, true, ASN1_CLASS_CONTEXT);
  stream.WriteLength(300);
  stream.WriteString(TStringRef("x"));
  stream.WriteKnownOID(OID_COMMON_NAME);
  EXPECT_EQ(stream.GetStatus(), MERR_MALFORMED);
  EXPECT_EQ(Hex(stream.GetBytes()), "30");

  // A failed child fails its parent, which then writes nothing of it.
  ASN1Stream child;
  child.WriteByte(0x01);
  child.SetStatus(MERR_NO_MEMORY);
  ASN1Stream parent;
  parent.WriteByte(0x05);
  parent.WriteElement(child, ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  EXPECT_EQ(parent.GetStatus(), MERR_NO_MEMORY);
  EXPECT_EQ(Hex(parent.GetBytes()), "05");

  ASN1RawElement raw(ConstByteArray("ab", 2));
  raw.SetStatus(MERR_MALFORMED);
  EXPECT_EQ(raw.GetLength(), 0u);
  ASN1Stream another;
  another.WriteElement(raw, 4, ASN1_CLASS_CONTEXT);
  EXPECT_EQ(another.GetStatus(), MERR_MALFORMED);
  EXPECT_EQ(another.GetLength(), 0u);
}

TEST_F(ASN1StreamTest, ReplacesTheTargetAndTrimsItsSlack) {
  StatusCode status = MSUCCESS;
  DynamicByteArray target(status, 1000);
  ASSERT_EQ(status, MSUCCESS);
  std::memset(target.Data(), 0xEE, 1000);
  {
    ASN1Stream stream = ASN1Stream::InitOnBuffer(target);
    stream.WriteByte(0x30);
    stream.WriteByte(0x00);
    EXPECT_EQ(Hex(stream.GetBytes()), "30 00");
  }
  EXPECT_EQ(Hex(target), "30 00");

  DynamicByteArray empty;
  {
    ASN1Stream stream = ASN1Stream::InitOnBuffer(empty);
    stream.WriteByte(0x01);
    // The target grows with room for more while the stream writes.
    EXPECT_EQ(empty.Size(), 1u + 128u);
    std::vector<uint8_t> block(200, 0x02);
    stream.WriteBytes(ConstByteArray(block.data(), 200));
    EXPECT_EQ(empty.Size(), 201u + 128u);
    EXPECT_EQ(stream.GetLength(), 201u);
  }
  EXPECT_EQ(empty.Size(), 201u);
  EXPECT_EQ(empty.Data()[0], 0x01);
  EXPECT_EQ(empty.Data()[200], 0x02);
}

TEST_F(ASN1StreamTest, CopiesItsOwnBytesAcrossGrowth) {
  // Writing bytes that lie in the stream's own target, while the target has to move.
  ASN1Stream stream;
  for (uint8_t i = 0; i < 129; ++i) stream.WriteByte(i);
  for (int round = 0; round < 4; ++round) stream.WriteBytes(stream.GetBytes());
  ASSERT_EQ(stream.GetStatus(), MSUCCESS);
  ASSERT_EQ(stream.GetLength(), 129u * 16);
  for (uint32_t i = 0; i < stream.GetLength(); ++i) ASSERT_EQ(stream.GetBytes().Data()[i], i % 129) << "byte " << i;
}

TEST_F(ASN1StreamTest, RawElementViewsFromItsPositionAndHandsItsStatusToItsRoot) {
  const uint8_t bytes[] = {1, 2, 3};
  ASN1RawElement top(ConstByteArray(bytes, 3));
  EXPECT_EQ(top.GetLength(), 3u);
  EXPECT_EQ(top.GetBytes().Data(), bytes);
  {
    ASN1RawElement child(ConstByteArray(bytes + 1, 2), top);
    ASN1RawElement grandchild(ConstByteArray(bytes + 2, 1), child);
    grandchild.SetStatus(MERR_MALFORMED);
    EXPECT_EQ(top.GetStatus(), MSUCCESS);  // handed on when the reader goes away
  }
  EXPECT_EQ(top.GetStatus(), MERR_MALFORMED);
  {
    ASN1RawElement child(ConstByteArray(bytes, 3), top);
    child.SetStatus(MERR_END_OF_DATA);
  }
  EXPECT_EQ(top.GetStatus(), MERR_MALFORMED) << "the root keeps its first failure";
}

TEST_F(ASN1StreamTest, OpensslReadsTheWrittenForms) {
  if (!asn1test::HaveOpenssl()) GTEST_SKIP() << "openssl is not installed: the cross-check with openssl asn1parse is skipped";
  OIDArcs rid;
  Fill(rid, {1, 2, 3, 4, 5, 128, 0xFFFFFFFFu});
  std::vector<uint8_t> big(300, 'A');

  ASN1Stream content;
  content.WriteKnownOID(OID_SUBJECT_ALT_NAME);
  content.WriteOID(rid, ASN1_TAG_OID, ASN1_CLASS_UNIVERSAL);
  content.WriteString(TStringRef("Test"));
  content.WriteString(TStringRef("Caf\xE9"));
  content.WriteTaggedBytes(TStringRef(reinterpret_cast<const char*>(big.data()), 300), 22);
  content.WriteElement(ASN1RawElement(ConstByteArray("\x05\x00", 2)), 200, ASN1_CLASS_CONTEXT);
  ASN1Stream top;
  top.WriteElement(content, ASN1_TAG_SEQUENCE, ASN1_CLASS_UNIVERSAL);
  ASSERT_EQ(top.GetStatus(), MSUCCESS);

  asn1test::Parsed parsed = asn1test::OpensslParse(top.GetBytes());
  ASSERT_TRUE(parsed.ran);
  EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
  for (const char* expected : {"cons: SEQUENCE", "OBJECT            :X509v3 Subject Alternative Name",
                               "OBJECT            :1.2.3.4.5.128.4294967295", "PRINTABLESTRING   :Test",
                               "UTF8STRING        :Caf\xC3\xA9", "hl=4 l= 300 prim: IA5STRING", "cons: cont [ 200 ]",
                               "prim: NULL"})
    EXPECT_NE(parsed.output.find(expected), std::string::npos) << expected << "\n" << parsed.output;
}

}  // namespace
