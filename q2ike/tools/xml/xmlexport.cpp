#include "q2ike/tools/xml/xmlexport.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "mlib/datastream.h"

namespace {

StatusCode WritePieces(OutputStream& stream, std::initializer_list<const char*> pieces) {
  DataOutputStream out(&stream, STRING_ENCODING_8BIT, STRING_LENGTH_NONE);
  for (const char* piece : pieces) {
    StatusCode status = out.WriteString(TStringRef(piece));
    if (status < 0) return status;
  }
  return MSUCCESS;
}

StatusCode WriteEscaped(OutputStream& stream, const char* text, std::uint32_t length) {
  DataOutputStream out(&stream, STRING_ENCODING_8BIT, STRING_LENGTH_NONE);
  std::uint32_t start = 0;
  for (std::uint32_t i = 0; i <= length; ++i) {
    const char* entity = nullptr;
    if (i < length) {
      if (text[i] == '&') entity = "&amp;";
      else if (text[i] == '<') entity = "&lt;";
      else if (text[i] == '>') entity = "&gt;";
      else continue;
    }
    StatusCode status = out.WriteString(TStringRef(text + start, i - start));
    if (status >= 0 && entity != nullptr) status = out.WriteString(TStringRef(entity));
    if (status < 0) return status;
    start = i + 1;
  }
  return MSUCCESS;
}

}  // namespace

StatusCode WriteXMLStartTag(OutputStream& stream, const char* elementName) {
  return WritePieces(stream, {"<", elementName, ">\n"});
}

StatusCode WriteXMLEndTag(OutputStream& stream, const char* elementName) {
  return WritePieces(stream, {"</", elementName, ">\n"});
}

StatusCode WriteXMLNumberElement(OutputStream& stream, const char* elementName, std::uint32_t value) {
  char number[16];
  std::snprintf(number, sizeof number, "%u", value);
  return WritePieces(stream, {"\t<", elementName, ">", number, "</", elementName, ">\n"});
}

StatusCode WriteXMLTextElement(OutputStream& stream, const char* elementName, const TConstString& text) {
  StatusCode status = WritePieces(stream, {"\t<", elementName, ">"});
  if (status >= 0) status = WriteEscaped(stream, text.GetBuffer(), text.Length());
  if (status >= 0) status = WritePieces(stream, {"</", elementName, ">\n"});
  return status;
}

StatusCode WriteXMLTextElement(OutputStream& stream, const char* elementName, const char* text) {
  return WriteXMLTextElement(stream, elementName, TStringRef(text));
}

StatusCode WriteXMLIPAddressElement(OutputStream& stream, const char* elementName, const IPAddress& address) {
  char text[16];
  const uint8_t* a = address.Data();
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return WriteXMLTextElement(stream, elementName, text);
}
