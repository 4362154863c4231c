// The element writers of the export: their exact bytes, well-formed XML by xmllint, and what the
// reader makes of them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "mlib/bytearraystream.h"
#include "policytest_support.h"
#include "q2ike/tools/xml/xmlexport.h"
#include "q2ike/tools/xml/xmlimport.h"

namespace {

class XMLWriterTest : public policytest::LoggedTest {
 protected:
  std::string Written() {
    ConstByteArray bytes = out.GetByteArray();
    return std::string(reinterpret_cast<const char*>(bytes.Data()), bytes.Size());
  }
  ExpandingByteArrayOutputStream out;
};

TEST_F(XMLWriterTest, WritesAnExportThatReadsBack) {
  ASSERT_EQ(WriteXMLStartTag(out, "PolicyStore Version=\"6.1\" Build=\"Dec 26 2026 21:00:00\" Exported=\"12/26/2026 9:5:7\""), 0);
  ASSERT_EQ(WriteXMLStartTag(out, "SecureConnection"), 0);
  ASSERT_EQ(WriteXMLTextElement(out, "Name", "R&D <lab> & \"more\""), 0);
  ASSERT_EQ(WriteXMLTextElement(out, "Empty", TStringRef("")), 0);
  ASSERT_EQ(WriteXMLNumberElement(out, "Port", 4294967295u), 0);
  ASSERT_EQ(WriteXMLNumberElement(out, "Zero", 0), 0);
  ASSERT_EQ(WriteXMLIPAddressElement(out, "Gateway", IPAddress(192, 168, 1, 254)), 0);
  ASSERT_EQ(WriteXMLEndTag(out, "SecureConnection"), 0);
  ASSERT_EQ(WriteXMLEndTag(out, "PolicyStore"), 0);

  const std::string text = Written();
  EXPECT_EQ(text,
            "<PolicyStore Version=\"6.1\" Build=\"Dec 26 2026 21:00:00\" Exported=\"12/26/2026 9:5:7\">\n"
            "<SecureConnection>\n"
            "\t<Name>R&amp;D &lt;lab&gt; &amp; \"more\"</Name>\n"
            "\t<Empty></Empty>\n"
            "\t<Port>4294967295</Port>\n"
            "\t<Zero>0</Zero>\n"
            "\t<Gateway>192.168.1.254</Gateway>\n"
            "</SecureConnection>\n"
            "</PolicyStore>\n");

  StatusCode status = 0;
  TRefPointer<XMLDocument> document;
  ParseXMLDocument(status, document, text.c_str());
  ASSERT_EQ(status, 0);
  EXPECT_STREQ(document->FindAttribute("Version")->Value().CStr(), "6.1");
  const XMLNode* connection = document->FindChild("SecureConnection");
  ASSERT_NE(connection, nullptr);
  TDynamicString name;
  ASSERT_EQ(connection->GetChildString("Name", name), 0);
  EXPECT_STREQ(name.CStr(), "R&D <lab> & \"more\"");
  uint32_t port = 0;
  EXPECT_EQ(connection->GetChildUInt32("Port", port), 0);
  EXPECT_EQ(port, 4294967295u);
  IPAddress gateway;
  EXPECT_EQ(connection->GetChildIPAddress("Gateway", gateway), 0);
  EXPECT_EQ(gateway, IPAddress(192, 168, 1, 254));

  // An independent parser accepts the document.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint is not installed";
  const std::string path = root_ + "/export.xml";
  std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);
}

TEST_F(XMLWriterTest, StopsAtTheFirstFailingWrite) {
  uint8_t buffer[8];
  ByteArrayOutputStream small(MutableByteArray(buffer, sizeof buffer));
  EXPECT_LT(WriteXMLTextElement(small, "Name", "longer than eight"), 0);
  EXPECT_LT(WriteXMLNumberElement(small, "N", 1), 0);
}

}  // namespace
