// The element writers of the XML export: start and end tags at the left margin, one field per
// line indented by one tab, "\n" at each line end, no declaration line.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/stream.h"

// "<name>": the name text is written as it is, so a caller may put attributes into it.
StatusCode WriteXMLStartTag(OutputStream& stream, const char* elementName);
StatusCode WriteXMLEndTag(OutputStream& stream, const char* elementName);
StatusCode WriteXMLNumberElement(OutputStream& stream, const char* elementName, std::uint32_t value);
// The text with "&", "<" and ">" escaped, so any text reads back as it was written.
StatusCode WriteXMLTextElement(OutputStream& stream, const char* elementName, const char* text);
StatusCode WriteXMLTextElement(OutputStream& stream, const char* elementName, const TConstString& text);
StatusCode WriteXMLIPAddressElement(OutputStream& stream, const char* elementName, const IPAddress& address);
