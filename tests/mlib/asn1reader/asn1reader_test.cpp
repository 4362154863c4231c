// The BER/DER reader: lengths, identifiers, indefinite forms, OIDs, times, booleans, integers,
// bit strings and strings, the dead reader, and UTF-8 characters.
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mlib/asn1reader/asn1reader.h"
#include "mlib/bytearraystream.h"
#include "reader_test_support.h"

namespace {

using readertest::Bytes;
using readertest::Hex;
using readertest::View;

class ASN1ReaderTest : public readertest::LoggedTest {};

// Seconds since 1970 by the C library, the independent reckoning of the times below.
std::int64_t Utc(int year, int month, int day, int hour, int minute, int second) {
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return static_cast<std::int64_t>(timegm(&t));
}

TEST_F(ASN1ReaderTest, LengthForms) {
  struct Row {
    const char* der;  // identifier, length, content
    bool ok;
    const char* content;
    const char* message;
  } rows[] = {
      {"04 05 01 02 03 04 05", true, "01 02 03 04 05", nullptr},
      {"04 81 02 AA BB", true, "AA BB", nullptr},
      {"04 84 00 00 00 02 AA BB", true, "AA BB", nullptr},
      {"04 85 00 00 00 00 02 AA BB", false, "", "Invalid ASN.1 data: INTEGER of length 5"},
      {"04 03 AA BB", false, "", "Invalid ASN.1 data: length 3 > data length 2"},
      {"04 84 FF FF FF FF AA", false, "", "Invalid ASN.1 data: length -1 > data length 1"},
      {"04", false, "", "Invalid ASN.1 data: end of data reached"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.der);
    std::vector<uint8_t> der = Bytes(row.der);
    ASN1Reader top(View(der));
    std::string content;
    {
      ASN1Reader child = top.ReadExpected(4, ASN1_READ_UNIVERSAL);
      content = Hex(child.GetBytes());
    }
    EXPECT_EQ(top.GetStatus() >= 0, row.ok);
    EXPECT_EQ(content, row.content);
    if (row.message != nullptr) {
      EXPECT_TRUE(Logged(row.message));
    }
  }
  // 0x80 is the indefinite form for an element and nothing anywhere else.
  std::vector<uint8_t> indefinite = Bytes("80");
  ASN1Reader plain(View(indefinite));
  plain.ReadLength(false);
  EXPECT_EQ(plain.GetStatus(), MERR_MALFORMED);
  ASN1Reader allowed(View(indefinite));
  EXPECT_EQ(allowed.ReadLength(true), -1);
  EXPECT_EQ(allowed.GetStatus(), MSUCCESS);
}

TEST_F(ASN1ReaderTest, IndefiniteLengths) {
  struct Row {
    const char* der;
    bool ok;
    const char* content;
    const char* message;
  } rows[] = {
      {"30 80 02 01 05 04 01 AA 00 00", true, "02 01 05 04 01 AA", nullptr},
      {"30 80 00 00", true, "", nullptr},
      {"30 80 30 80 02 01 01 00 00 00 00", true, "30 80 02 01 01 00 00", nullptr},
      {"30 80 02 01 05 00 01", false, "", "Invalid ASN.1 data: EOC with length 1"},
      {"30 80 02 01 05 04 01 AA", false, "", "Invalid ASN.1 data: end of data reached"},
      {"30 80 30 80 02 01 01 00 00", false, "", "Invalid ASN.1 data: end of data reached"},
      {"30 80 02 05 01", false, "", "Invalid ASN.1 data: length 5 > data length 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.der);
    std::vector<uint8_t> der = Bytes(row.der);
    ASN1Reader top(View(der));
    std::string content;
    {
      ASN1Reader child = top.ReadExpected(16, ASN1_READ_UNIVERSAL);
      content = Hex(child.GetBytes());
    }
    EXPECT_EQ(top.GetStatus() >= 0, row.ok);
    EXPECT_EQ(content, row.content);
    if (row.message != nullptr) {
      EXPECT_TRUE(Logged(row.message));
    }
  }
  // Deeply nested indefinite forms end with a failure, not with the stack.
  std::vector<uint8_t> deep;
  for (int i = 0; i < 100000; ++i) deep.insert(deep.end(), {0x30, 0x80});
  ASN1Reader top(View(deep));
  { ASN1Reader child = top.ReadExpected(16, ASN1_READ_UNIVERSAL); }
  EXPECT_EQ(top.GetStatus(), MERR_MALFORMED);
}

TEST_F(ASN1ReaderTest, IdentifiersAndClasses) {
  std::vector<uint8_t> high = Bytes("1F 81 80 80 80 00");
  ASN1Reader five(View(high));
  EXPECT_EQ(five.ReadTagNumber(ASN1_CLASS_ANY), 1u << 28);
  EXPECT_EQ(five.GetStatus(), MSUCCESS);

  std::vector<uint8_t> unterminated = Bytes("1F 81 80 80 80 80 00");
  ASN1Reader six(View(unterminated));
  six.ReadTagNumber(ASN1_CLASS_ANY);
  EXPECT_EQ(six.GetStatus(), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid ASN.1 data: unterminated tag or OID"));

  std::vector<uint8_t> context = Bytes("A3 00");
  ASN1Reader wrongClass(View(context));
  EXPECT_EQ(wrongClass.PeekClass(), 0x80);
  EXPECT_EQ(wrongClass.PeekTag(), 3u);
  wrongClass.ReadTagNumber(ASN1_READ_UNIVERSAL);
  EXPECT_TRUE(Logged("Invalid ASN.1 data: expected class 0 actual was 128"));

  ASN1Reader wrongTag(View(context));
  wrongTag.ExpectTag(2, ASN1_READ_CONTEXT);
  EXPECT_TRUE(Logged("Invalid ASN.1 data: expected tag 2 actual was 3"));

  // A constructed and a primitive encoding of one tag read alike.
  std::vector<uint8_t> constructed = Bytes("24 02 41 42");
  ASN1Reader octets(View(constructed));
  EXPECT_EQ(Hex(octets.ReadOctetString()), "41 42");

  ASN1Reader empty(ConstByteArray{});
  EXPECT_EQ(empty.PeekClass(), 255);
  EXPECT_EQ(empty.PeekTag(), 0u);
}

TEST_F(ASN1ReaderTest, ObjectIdentifiers) {
  struct Row {
    const char* der;
    const char* dotted;
    uint32_t id;
  } rows[] = {
      {"06 09 2A 86 48 86 F7 0D 01 01 01", "1.2.840.113549.1.1.1", 1},
      {"06 03 55 04 03", "2.5.4.3", 30},
      {"06 08 2B 06 01 05 05 08 02 02", "1.3.6.1.5.5.8.2.2", 52},
      {"06 03 55 04 63", "2.5.4.99", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.der);
    std::vector<uint8_t> der = Bytes(row.der);
    ASN1Reader reader(View(der));
    OIDArcs arcs;
    reader.ReadOID(arcs);
    ASSERT_EQ(reader.GetStatus(), MSUCCESS);
    TDynamicString text;
    ASSERT_EQ(OIDToText(text, arcs), MSUCCESS);
    EXPECT_EQ(readertest::Text(text), row.dotted);
    uint32_t id = 99;
    EXPECT_EQ(FindOIDId(arcs, id), row.id != 0);
    EXPECT_EQ(id, row.id);
  }
  OIDArcs prefix;
  prefix.Append(2);
  prefix.Append(5);
  prefix.Append(4);
  uint32_t id = 99;
  EXPECT_FALSE(FindOIDId(prefix, id));
  EXPECT_EQ(id, 0u);

  std::vector<uint8_t> unknown = Bytes("06 03 55 04 63");
  ASN1Reader accepting(View(unknown));
  EXPECT_EQ(accepting.ReadKnownOID(true), 0u);
  EXPECT_EQ(accepting.GetStatus(), MSUCCESS);
  ASN1Reader refusing(View(unknown));
  refusing.ReadKnownOID(false);
  EXPECT_EQ(refusing.GetStatus(), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid ASN.1 data: unknown object: count=4"));
  EXPECT_TRUE(Logged("    value = 2 ... 99"));

  for (const char* bad : {"06 00", "06 02 55 84", "04 01 55"}) {
    SCOPED_TRACE(bad);
    std::vector<uint8_t> der = Bytes(bad);
    ASN1Reader reader(View(der));
    OIDArcs arcs;
    reader.ReadOID(arcs);
    EXPECT_EQ(reader.GetStatus(), MERR_MALFORMED);
  }
  EXPECT_TRUE(Logged("Invalid ASN.1 data: OBJECT of length zero"));
}

std::vector<uint8_t> TimeElement(uint8_t tag, const std::string& text) {
  std::vector<uint8_t> der{tag, static_cast<uint8_t>(text.size())};
  der.insert(der.end(), text.begin(), text.end());
  return der;
}

TEST_F(ASN1ReaderTest, Times) {
  struct Row {
    uint8_t tag;
    const char* text;
    std::int64_t seconds;
  } rows[] = {
      {23, "490101000000Z", Utc(2049, 1, 1, 0, 0, 0)},
      {23, "500101000000Z", Utc(1950, 1, 1, 0, 0, 0)},
      {23, "060101120000Z", Utc(2006, 1, 1, 12, 0, 0)},
      {23, "060101120000+0100", Utc(2006, 1, 1, 11, 0, 0)},
      {23, "060101120000-0130", Utc(2006, 1, 1, 13, 30, 0)},
      {23, "0601011200Z", Utc(2006, 1, 1, 12, 0, 0)},
      {23, "000229235959Z", Utc(2000, 2, 29, 23, 59, 59)},
      {24, "19691231235959Z", -1},
      {24, "19000101000000Z", Utc(1900, 1, 1, 0, 0, 0)},
      {24, "21060207062816Z", Utc(2106, 2, 7, 6, 28, 16)},
      {24, "99991231235959Z", Utc(9999, 12, 31, 23, 59, 59)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<uint8_t> der = TimeElement(row.tag, row.text);
    ASN1Reader reader(View(der));
    EXPECT_EQ(reader.ReadTime(), row.seconds);
    EXPECT_EQ(reader.GetStatus(), MSUCCESS);
    EXPECT_EQ(reader.GetLength(), 0u);
  }

  struct Bad {
    uint8_t tag;
    const char* text;
    const char* message;
  } bad[] = {
      {23, "060101120000", "Invalid ASN.1 data: end of data reached"},
      {23, "060101120000X", "Invalid ASN.1 data: invalid UTC time"},
      {23, "060101120000Z0", "Invalid ASN.1 data: invalid UTC time"},
      {23, "060101120000+01", "Invalid ASN.1 data: end of data reached"},
      {23, "06A101120000Z", "Invalid ASN.1 data: invalid UTC digit 0x41"},
      {23, "060101120000.5Z", "Invalid ASN.1 data: invalid UTC time"},
      {4, "060101120000Z", "Invalid ASN.1 data: expected UTC/GeneralizedTime tag actual was 4"},
  };
  for (const Bad& row : bad) {
    SCOPED_TRACE(row.text);
    std::vector<uint8_t> der = TimeElement(row.tag, row.text);
    ASN1Reader reader(View(der));
    EXPECT_EQ(reader.ReadTime(), 0);
    EXPECT_EQ(reader.GetStatus(), MERR_MALFORMED);
    EXPECT_TRUE(Logged(row.message));
  }
}

TEST_F(ASN1ReaderTest, BooleansIntegersAndBitStrings) {
  struct Row {
    const char* der;
    bool value;
    bool ok;
  } booleans[] = {
      {"01 00", false, true},
      {"01 01 00", false, true},
      {"01 01 FF", true, true},
      {"02 01 00", true, true},  // not a BOOLEAN: the default, nothing read
      {"", true, true},
      {"01 02 00 00", true, false},
  };
  for (const Row& row : booleans) {
    SCOPED_TRACE(row.der);
    std::vector<uint8_t> der = Bytes(row.der);
    ASN1Reader reader(View(der));
    EXPECT_EQ(reader.ReadBoolean(true), row.value);
    EXPECT_EQ(reader.GetStatus() >= 0, row.ok);
  }
  EXPECT_TRUE(Logged("Invalid ASN.1 data: BOOLEAN of length 2"));

  struct Int {
    const char* der;
    std::int32_t value;
    bool ok;
  } integers[] = {
      {"02 01 05", 5, true},
      {"02 01 FF", -1, true},
      {"02 02 00 80", 128, true},
      {"02 04 7F FF FF FF", 0x7FFFFFFF, true},
      {"02 04 80 00 00 00", INT32_MIN, true},
      {"02 05 00 80 00 00 00", 0, false},
      {"02 00", 0, false},
  };
  for (const Int& row : integers) {
    SCOPED_TRACE(row.der);
    std::vector<uint8_t> der = Bytes(row.der);
    ASN1Reader reader(View(der));
    EXPECT_EQ(reader.ReadSmallInteger(), row.value);
    EXPECT_EQ(reader.GetStatus() >= 0, row.ok);
  }

  std::vector<uint8_t> usage = Bytes("03 02 05 A0");
  ASN1Reader padded(View(usage));
  uint8_t pad = 0;
  EXPECT_EQ(Hex(padded.ReadBitString(pad)), "A0");
  EXPECT_EQ(pad, 5);
  ASN1Reader strict(View(usage));
  strict.ReadBitStringBytes();
  EXPECT_EQ(strict.GetStatus(), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid ASN.1 data: BIT_STRING with unused bits"));
  std::vector<uint8_t> empty = Bytes("03 00");
  ASN1Reader zero(View(empty));
  zero.ReadBitString(pad);
  EXPECT_TRUE(Logged("Invalid ASN.1 data: BIT_STRING of length zero"));
  std::vector<uint8_t> onlyCount = Bytes("03 01 00");
  ASN1Reader noBytes(View(onlyCount));
  EXPECT_EQ(noBytes.ReadBitStringBytes().Size(), 0u);
  EXPECT_EQ(noBytes.GetStatus(), MSUCCESS);
}

TEST_F(ASN1ReaderTest, Strings) {
  struct Row {
    const char* der;
    std::string text;
  } rows[] = {
      {"1E 04 00 41 00 E9", "\x41\xE9"},
      {"0C 02 C3 A9", "\xE9"},
      {"0C 04 41 E2 82 AC", "A\xAC"},
      {"1C 08 00 00 00 41 00 00 00 42", "AB"},
      {"13 03 61 00 62", "a"},
      {"16 03 61 40 62", "a@b"},
      {"14 01 E9", "\xE9"},
      {"1A 00", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.der);
    std::vector<uint8_t> der = Bytes(row.der);
    ASN1Reader reader(View(der));
    TDynamicString text;
    text.Assign("old", 3);
    reader.ReadString(text);
    EXPECT_EQ(reader.GetStatus(), MSUCCESS);
    EXPECT_EQ(readertest::Text(text), row.text);
  }

  std::vector<uint8_t> badUtf8 = Bytes("0C 01 80");
  ASN1Reader utf8(View(badUtf8));
  TDynamicString text;
  utf8.ReadString(text);
  EXPECT_EQ(utf8.GetStatus(), MERR_MALFORMED);
  EXPECT_TRUE(Logged("Invalid character: 80"));
  EXPECT_TRUE(Logged("UTF8String error. status = -12."));

  std::vector<uint8_t> octets = Bytes("04 01 41");
  ASN1Reader notString(View(octets));
  notString.ReadString(text);
  EXPECT_TRUE(Logged("Invalid ASN.1 data: expected string tag actual was 4"));
}

TEST_F(ASN1ReaderTest, DeadReaderReadsNothingAndChildrenReportToTheRoot) {
  std::vector<uint8_t> der = Bytes("30 06 02 01 05 04 05 AA 02 01 07");
  ASN1Reader top(View(der));
  {
    ASN1Reader sequence = top.ReadExpected(16, ASN1_READ_UNIVERSAL);
    EXPECT_EQ(sequence.ReadSmallInteger(), 5);
    sequence.ReadOctetString();  // claims more than the sequence holds
    EXPECT_TRUE(sequence.IsDead());
    EXPECT_EQ(top.GetStatus(), MSUCCESS);  // until the child is gone
    EXPECT_EQ(sequence.GetLength(), 0u);
    EXPECT_EQ(sequence.ReadByte(), 0);
    EXPECT_EQ(sequence.ReadBytes(0).Size(), 0u);
    EXPECT_EQ(sequence.PeekTag(), 0u);
    ASN1Reader grandchild = sequence.ReadElement();
    EXPECT_EQ(grandchild.GetLength(), 0u);
  }
  EXPECT_EQ(top.GetStatus(), MERR_MALFORMED);
  // The top level is still readable as bytes, but the status stays.
  EXPECT_EQ(top.ReadSmallInteger(), 0);
}

TEST_F(ASN1ReaderTest, UTF8Characters) {
  struct Row {
    const char* bytes;
    StatusCode status;
    uint32_t codePoint;
  } rows[] = {
      {"41", MSUCCESS, 0x41},
      {"C3 A9", MSUCCESS, 0xE9},
      {"E2 82 AC", MSUCCESS, 0x20AC},
      {"F0 9F 98 80", MSUCCESS, 0x1F600},
      {"C0 80", MSUCCESS, 0},  // overlong forms are not checked
      {"80", MERR_INVALID_ARGUMENT, 0},
      {"FF", MERR_INVALID_ARGUMENT, 0},
      {"C3 41", MERR_INVALID_ARGUMENT, 0},
      {"E2 82", MERR_END_OF_DATA, 0},
      {"", MERR_END_OF_DATA, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    std::vector<uint8_t> bytes = Bytes(row.bytes);
    ByteArrayInputStream in(View(bytes));
    uint32_t codePoint = 0;
    EXPECT_EQ(ReadUTF8Character(in, codePoint), row.status);
    if (row.status == MSUCCESS) {
      EXPECT_EQ(codePoint, row.codePoint);
    }
  }
}

}  // namespace
