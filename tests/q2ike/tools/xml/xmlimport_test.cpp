// The policy-file reader: its syntax, its line counter, the value forms and name lists.
#include <gtest/gtest.h>

#include <string>

#include "policytest_support.h"
#include "q2ike/tools/xml/xmlimport.h"

namespace {

class XMLReaderTest : public policytest::LoggedTest {
 protected:
  StatusCode Parse(const std::string& text) {
    StatusCode status = 0;
    ParseXMLDocument(status, document, text.c_str());
    return status;
  }
  TRefPointer<XMLDocument> document;
};

TEST_F(XMLReaderTest, SyntaxTable) {
  struct Case {
    const char* text;
    int32_t status;
    const char* message;  // the logged line, or null for none
  } cases[] = {
      // What XML writers put before the root is read past: a byte-order mark, the declaration,
      // comments; the lines they take are counted.
      {"<?xml version=\"1.0\"?><a></a>", 0, nullptr},
      {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- a -->\n\n<!--<b>-->\n<a></a>", 0, nullptr},
      {"<!--\n\n-->\n<a></b>", -13, "Line 4: Parser expected '</a', got '</b'"},
      {"<!-- never closed <a></a>", -13, "Line 1: Parser expected text, got '!'"},
      {"<?xml version=\"1.0\" <a></a>", -13, "Line 1: Parser expected text, got '?'"},
      {"<?xml version=\"1.0\"?>\n", -13, "Line 2: Parser reached end of file after reading a child node"},
      {"\xEF\xBB\xBF", -13, "Line 1: Parser reached end of file after reading a child node"},
      {"<a></a><!-- after -->", 0, nullptr},
      {"<a x=1></a>", -13, "Line 1: Parser expected open quote, got '1'"},
      {"<a/>", -13, "Line 1: Parser expected text or '>', got '/'"},
      {"<a x></a>", -13, "Line 1: Parser expected '=', got '>'"},
      {"<a>text<b>x</b></a>", -13, "Line 1: Parser expected '</', got '<'"},
      {"<a><b>x</b>text</a>", -13, "Line 1: Parser expected '<' or '</', got 'text'"},
      {"<a>x</a", -13, nullptr},
      {"<a>x</a x>", -13, "Line 1: Parser expected '>', got 'x'"},
      {"<a></A>", -13, "Line 1: Parser expected '</a', got '</A'"},
      {"<a></>", -13, "Line 1: Parser expected '</a', got '</>'"},
      {"x", -13, "Line 1: Parser expected '<', got 'x'"},
      {"<a>\n  text  \n</b>", -13, "Line 3: Parser expected '</a', got '</b'"},
      {"<a\n\nx='1\n2'\n", -13, "Line 5: Parser reached end of file after reading a child node"},
      {"<a>\n<b>\n</c>", -13, "Line 3: Parser expected '</b', got '</c'"},
      // A document cut off anywhere after its first token is refused.
      {"<a><b>x</b>", -13, "Line 1: Parser reached end of file after reading a child node"},
      {"<a><b>x", -13, "Line 1: Parser reached end of file after reading a child node"},
      {"<a><b><c>x</c>", -13, "Line 1: Parser reached end of file after reading a child node"},
      {"<a x='1", -13, "Line 1: Parser reached end of file after reading a child node"},
      {"<a>x</a>trailing <junk", 0, nullptr},
      {"", 0, nullptr},
      {" \n\t ", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Mark();
    EXPECT_EQ(Parse(c.text), c.status);
    if (c.message != nullptr) {
      EXPECT_EQ(CountLogged(c.message), 1) << c.message;
    }
  }
}

TEST_F(XMLReaderTest, BuildsTheTreeInDocumentOrder) {
  ASSERT_EQ(Parse("<root>\n <a x='single \"q\"' y=\"a > b\" z=''>  10  </a>\n <A>line one\nline two</A>\n</root>"), 0);
  EXPECT_STREQ(document->Name().CStr(), "root");
  ASSERT_EQ(document->Children().Head()->m_rpValue->Name().CStr(), std::string("a"));
  const XMLNode* a = document->FindChild("A");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->Value().CStr(), "10");
  EXPECT_STREQ(a->FindAttribute("X")->Value().CStr(), "single \"q\"");
  EXPECT_STREQ(a->FindAttribute("y")->Value().CStr(), "a > b");
  EXPECT_STREQ(a->FindAttribute("z")->Value().CStr(), "");
  EXPECT_STREQ(document->Children().Tail()->m_rpValue->Value().CStr(), "line one\nline two");
  EXPECT_EQ(document->FindChild("missing"), nullptr);
}

TEST_F(XMLReaderTest, EntitiesAreDecodedAndStrayAmpersandsKept) {
  ASSERT_EQ(Parse("<a n=\"R&amp;D &quot;x&quot; &apos;\">&lt;lab&gt; &amp; AT&T &foo; &amp</a>"), 0);
  EXPECT_STREQ(document->Value().CStr(), "<lab> & AT&T &foo; &amp");
  EXPECT_STREQ(document->FindAttribute("n")->Value().CStr(), "R&D \"x\" '");
}

TEST_F(XMLReaderTest, EachDocumentCountsItsOwnLines) {
  std::string first = "<a>";
  for (int i = 0; i < 39; ++i) first += "\n";
  first += "<b></c>";
  EXPECT_EQ(Parse(first), -13);
  EXPECT_EQ(CountLogged("Line 40: Parser expected '</b', got '</c'"), 1);
  EXPECT_EQ(Parse("<a>\n<b></c>"), -13);
  EXPECT_EQ(CountLogged("Line 2: Parser expected '</b', got '</c'"), 1);
}

TEST_F(XMLReaderTest, NestingIsBounded) {
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<e>";
    text += "x";
    for (int i = 0; i < depth; ++i) text += "</e>";
    return text;
  };
  EXPECT_EQ(Parse(nested(kMaxXMLDepth)), 0);
  EXPECT_EQ(Parse(nested(kMaxXMLDepth + 1)), -13);
  EXPECT_EQ(CountLogged("Parser reached the nesting limit of 64 elements"), 1);
  // Deep enough to overflow the stack of an unbounded reader.
  EXPECT_EQ(Parse(nested(200000)), -13);
}

TEST_F(XMLReaderTest, LongTextsReadInLinearTime) {
  const std::string text(1u << 22, 't');
  ASSERT_EQ(Parse("<a n='" + text + "'>" + text + "</a>"), 0);
  EXPECT_EQ(document->Value().Length(), 1u << 22);
  EXPECT_EQ(document->FindAttribute("n")->Value().Length(), 1u << 22);
}

TEST_F(XMLReaderTest, ValueForms) {
  ASSERT_EQ(Parse("<n><t1>TRUE</t1><t2>Yes</t2><t3>1</t3><t4>0x1</t4><f1>no</f1><f2>0</f2><e></e>"
                  "<b2>2</b2><bx>maybe</bx><u256>256</u256><hex>0x10</hex><oct>010</oct><bad8>08</bad8>"
                  "<neg>-1</neg><big>4294967296</big><max>4294967295</max><w>65536</w><sp>1 2</sp>"
                  "<h>0a1B</h><odd>abc</odd><nothex>zz</nothex><ip>10.1.2.3</ip><noip></noip></n>"),
            0);
  struct BoolCase {
    const char* element;
    int32_t status;
    uint8_t value;
  } bools[] = {{"t1", 0, 1}, {"t2", 0, 1}, {"t3", 0, 1}, {"t4", 0, 1}, {"f1", 0, 0},
               {"f2", 0, 0}, {"e", 0, 0},  {"b2", -13, 9}, {"bx", -13, 9}, {"absent", -5, 9}};
  for (const BoolCase& c : bools) {
    SCOPED_TRACE(c.element);
    uint8_t value = 9;
    EXPECT_EQ(document->GetChildBool(c.element, value), c.status);
    EXPECT_EQ(value, c.value);
  }
  EXPECT_EQ(CountLogged("Failed to convert boolean value for \"b2\": \"2\""), 1);
  EXPECT_EQ(CountLogged("Invalid boolean value for \"bx\": \"maybe\""), 1);
  EXPECT_EQ(CountLogged("Failed to find child \"absent\" in XMLNode \"n\""), 1);

  struct NumberCase {
    const char* element;
    int width;
    int32_t status;
    uint32_t value;
  } numbers[] = {
      {"u256", 8, -13, 7}, {"u256", 16, 0, 256},  {"hex", 8, 0, 16},          {"oct", 8, 0, 8},
      {"bad8", 32, -13, 7}, {"neg", 32, 0, 4294967295u}, {"neg", 16, -13, 7}, {"big", 32, -13, 7},
      {"max", 32, 0, 4294967295u}, {"w", 16, -13, 7}, {"e", 8, 0, 0},        {"sp", 32, -13, 7},
  };
  for (const NumberCase& c : numbers) {
    SCOPED_TRACE(std::string(c.element) + "/" + std::to_string(c.width));
    uint32_t value = 7;
    StatusCode status = 0;
    if (c.width == 8) {
      uint8_t v = 7;
      status = document->GetChildUInt8(c.element, v);
      value = v;
    } else if (c.width == 16) {
      uint16_t v = 7;
      status = document->GetChildUInt16(c.element, v);
      value = v;
    } else {
      status = document->GetChildUInt32(c.element, value);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(value, c.value);
  }
  EXPECT_EQ(CountLogged("Expected 8 bit value for \"u256\": 256"), 1);
  EXPECT_EQ(CountLogged("Expected 16 bit value for \"w\": 65536"), 1);
  EXPECT_EQ(CountLogged("Invalid non-numeric value for \"bad8\": \"08\""), 1);

  uint16_t word = 0;
  EXPECT_EQ(document->GetChildUInt16Default("absent", word, 1234), 0);
  EXPECT_EQ(word, 1234);

  DynamicByteArray bytes;
  ASSERT_EQ(document->GetChildByteArray("h", bytes), 0);
  ASSERT_EQ(bytes.Size(), 2u);
  EXPECT_EQ(bytes.Data()[0], 0x0a);
  EXPECT_EQ(bytes.Data()[1], 0x1b);
  EXPECT_EQ(document->GetChildByteArray("odd", bytes), -13);
  EXPECT_EQ(CountLogged("Expected even number of bytes child byte array \"odd\" in XMLNode \"n\""), 1);
  EXPECT_EQ(document->GetChildByteArray("nothex", bytes), -13);
  EXPECT_EQ(CountLogged("Expected hexadecimal digits in child byte array \"nothex\" in XMLNode \"n\""), 1);
  EXPECT_EQ(document->GetChildByteArray("e", bytes), 0);
  EXPECT_EQ(bytes.Size(), 0u);

  IPAddress address;
  ASSERT_EQ(document->GetChildIPAddress("ip", address), 0);
  EXPECT_EQ(address, IPAddress(10, 1, 2, 3));
  EXPECT_LT(document->GetChildIPAddress("noip", address), 0);

  TStaticString<8> text;
  EXPECT_EQ(document->GetRequiredAttribute("none", text), -5);
  EXPECT_EQ(CountLogged("Failed to find attribute \"none\" in XMLNode \"n\""), 1);
  EXPECT_EQ(document->GetAttributeString("none", text, "dflt"), 0);
  EXPECT_STREQ(text.CStr(), "dflt");
}

TEST_F(XMLReaderTest, NameLists) {
  ASSERT_EQ(Parse("<o><List><Item>one</Item><Other>x</Other><item>case</item><Item>two</Item><Item></Item></List></o>"), 0);
  MStringList names;
  StatusCode status = -1;
  ImportNameList(status, names, *document, "list", "Item");
  EXPECT_EQ(status, 0);
  ASSERT_EQ(names.Count(), 3u);
  auto it = names.Begin();
  EXPECT_STREQ((*it).CStr(), "one");
  EXPECT_STREQ((*++it).CStr(), "two");
  EXPECT_STREQ((*++it).CStr(), "");
  EXPECT_EQ(CountLogged("ImportNameList() expected item named 'Item' instead of 'Other'. Will continue importing."), 1);
  EXPECT_EQ(CountLogged("ImportNameList() expected item named 'Item' instead of 'item'. Will continue importing."), 1);

  const size_t lines = LogLines().size();
  MStringList none;
  ImportNameList(status, none, *document, "Missing", "Item");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(none.Count(), 0u);
  EXPECT_EQ(LogLines().size(), lines);
}

}  // namespace
