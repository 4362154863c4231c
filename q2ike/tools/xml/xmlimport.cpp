#include "q2ike/tools/xml/xmlimport.h"

#include <strings.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mlib/log.h"

namespace {

bool SameName(const TConstString& a, const char* b) { return strcasecmp(a.CStr(), b) == 0; }

bool IsXMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool StartsName(char c) { return IsLetter(c) || c == '_' || c == ':'; }
bool ContinuesName(char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '-' || c == ':' || c == '.'; }

// The five predefined entities; an "&" that starts none of them stays as it is, so files written
// without escapes read the same.
StatusCode AssignDecoded(TString& target, const char* chars, std::size_t count) {
  static const struct {
    const char* entity;
    char character;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  target.Clear();
  // The decoded text is never longer than the source: one allocation for all of it.
  StatusCode status =
      count < TConstString::npos ? target.EnsureSize(static_cast<uint32_t>(count) + 1) : StatusCode(MERR_TOO_LARGE);
  for (std::size_t i = 0; status >= 0 && i < count; ++i) {
    char c = chars[i];
    if (c == '&') {
      for (const auto& e : kEntities) {
        std::size_t length = std::strlen(e.entity);
        if (count - i >= length && std::memcmp(chars + i, e.entity, length) == 0) {
          c = e.character;
          i += length - 1;
          break;
        }
      }
    }
    status = target.AppendChar(c);
  }
  return status;
}

enum class TokenKind { StartTagOpen, EndTagOpen, TagClose, Text, Quote, Equals, Unknown };

enum class Outcome { Complete, EndOfInput, Failed };

class XMLReader {
 public:
  explicit XMLReader(const char* text) : m_text(text) {}

  // The element from a state: 1 for the root, 2 for a child whose "<" its parent has read.
  Outcome ParseElement(XMLNode& node, int state, int depth, StatusCode& status);
  // Steps over what may stand before the root (XMLPrologLength).
  void SkipProlog() {
    const std::size_t length = XMLPrologLength(m_text, std::strlen(m_text));
    if (length > 0) m_readAny = true;
    MoveTo(length);
  }
  int Line() const { return m_line; }
  bool ReadAnyToken() const { return m_readAny; }

 private:
  // False at the end of input (or on failure, with status negative).
  bool NextToken(char quote, bool textMode, StatusCode& status);
  // Moves to a position, counting each line feed the first time it is passed.
  void MoveTo(std::size_t position);
  Outcome Fail(StatusCode& status, const char* format, ...) __attribute__((format(printf, 3, 4)));

  const char* m_text;
  std::size_t m_position = 0;
  std::size_t m_counted = 0;
  int m_line = 1;
  bool m_readAny = false;
  TokenKind m_kind = TokenKind::Unknown;
  TDynamicString m_token;
};

void XMLReader::MoveTo(std::size_t position) {
  for (; m_counted < position; ++m_counted)
    if (m_text[m_counted] == '\n') ++m_line;
  m_position = position;
}

bool XMLReader::NextToken(char quote, bool textMode, StatusCode& status) {
  std::size_t p = m_position;
  if (m_text[p] == '\0') return false;
  m_token.Clear();
  if (quote != '\0') {
    std::size_t end = p;
    while (m_text[end] != '\0' && m_text[end] != quote) ++end;
    m_kind = TokenKind::Text;
    status = AssignDecoded(m_token, m_text + p, end - p);
    MoveTo(end);
    m_readAny = true;
    return status >= 0;
  }
  while (IsXMLSpace(m_text[p])) ++p;
  MoveTo(p);
  if (m_text[p] == '\0') return false;
  m_readAny = true;
  char c = m_text[p];
  std::size_t end = p + 1;
  if (c == '<') {
    if (m_text[p + 1] == '/') {
      m_kind = TokenKind::EndTagOpen;
      end = p + 2;
    } else {
      m_kind = TokenKind::StartTagOpen;
    }
    status = m_token.Append(m_text + p, static_cast<uint32_t>(end - p));
  } else if (textMode) {
    end = p;
    while (m_text[end] != '\0' && m_text[end] != '<') ++end;
    MoveTo(end);  // the reader passed the trailing white space once already
    std::size_t last = end;
    while (last > p && IsXMLSpace(m_text[last - 1])) --last;
    m_kind = TokenKind::Text;
    status = AssignDecoded(m_token, m_text + p, last - p);
    end = last;
  } else if (StartsName(c)) {
    while (ContinuesName(m_text[end])) ++end;
    m_kind = TokenKind::Text;
    status = AssignDecoded(m_token, m_text + p, end - p);  // a name holds no "&": copied as it is
  } else {
    m_kind = c == '>' ? TokenKind::TagClose
             : (c == '"' || c == '\'') ? TokenKind::Quote
             : c == '=' ? TokenKind::Equals
                        : TokenKind::Unknown;
    status = m_token.AppendChar(c);
  }
  MoveTo(end);
  return status >= 0;
}

Outcome XMLReader::Fail(StatusCode& status, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char message[512];
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  LogError(GetGlobalLog(), 0, "%s", message);
  status = MERR_MALFORMED;
  return Outcome::Failed;
}

Outcome XMLReader::ParseElement(XMLNode& node, int state, int depth, StatusCode& status) {
  TRefPointer<XMLAttribute> rpAttribute;
  char quote = '\0';
  for (;;) {
    if (!NextToken(state == 11 ? quote : '\0', state == 4, status))
      return status < 0 ? Outcome::Failed : Outcome::EndOfInput;
    const char* text = m_token.CStr();
    TokenKind kind = m_kind;
    switch (state) {
      case 1:
        if (kind != TokenKind::StartTagOpen) return Fail(status, "Line %d: Parser expected '<', got '%s'", m_line, text);
        state = 2;
        break;
      case 2:
        if (kind != TokenKind::Text) return Fail(status, "Line %d: Parser expected text, got '%s'", m_line, text);
        status = node.Name().Assign(m_token);
        if (status < 0) return Outcome::Failed;
        state = 3;
        break;
      case 3:
        if (kind == TokenKind::TagClose) {
          state = 4;
        } else if (kind == TokenKind::Text) {
          rpAttribute = new (std::nothrow) XMLAttribute();
          if (!rpAttribute) {
            LogAllocationFailure("pAttribute", "q2ike/tools/xml/xmlimport", __LINE__);
            status = MERR_NO_MEMORY;
            return Outcome::Failed;
          }
          status = rpAttribute->Name().Assign(m_token);
          if (status < 0) return Outcome::Failed;
          state = 9;
        } else {
          return Fail(status, "Line %d: Parser expected text or '>', got '%s'", m_line, text);
        }
        break;
      case 9:
        if (kind != TokenKind::Equals) return Fail(status, "Line %d: Parser expected '=', got '%s'", m_line, text);
        state = 10;
        break;
      case 10:
        if (kind != TokenKind::Quote) return Fail(status, "Line %d: Parser expected open quote, got '%s'", m_line, text);
        quote = text[0];
        state = 11;
        break;
      case 11:
        if (kind != TokenKind::Text) return Fail(status, "Line %d: Parser expected text, got '%s'", m_line, text);
        status = rpAttribute->Value().Assign(m_token);
        if (status < 0) return Outcome::Failed;
        state = 12;
        break;
      case 12:
        if (kind != TokenKind::Quote) return Fail(status, "Line %d: Parser expected close quote, got '%s'", m_line, text);
        status = node.Attributes().Append(std::move(rpAttribute));
        if (status < 0) return Outcome::Failed;
        state = 3;
        break;
      case 4:
      case 5:
        if (kind == TokenKind::Text && state == 4) {
          status = node.Value().Assign(m_token);
          if (status < 0) return Outcome::Failed;
          state = 6;
        } else if (kind == TokenKind::StartTagOpen) {
          if (depth >= kMaxXMLDepth)
            return Fail(status, "Line %d: Parser reached the nesting limit of %d elements", m_line, kMaxXMLDepth);
          TRefPointer<XMLNode> rpChild = new (std::nothrow) XMLNode();
          if (!rpChild) {
            LogAllocationFailure("pChild", "q2ike/tools/xml/xmlimport", __LINE__);
            status = MERR_NO_MEMORY;
            return Outcome::Failed;
          }
          status = node.Children().Append(rpChild);
          if (status < 0) return Outcome::Failed;
          Outcome child = ParseElement(*rpChild, 2, depth + 1, status);
          if (child == Outcome::Failed) return child;
          if (child == Outcome::EndOfInput)
            return Fail(status, "Line %d: Parser reached end of file after reading a child node", m_line);
          state = 5;
        } else if (kind == TokenKind::EndTagOpen) {
          state = 7;
        } else if (state == 4) {
          return Fail(status, "Line %d: Parser expected text or '<' or '</', got '%s'", m_line, text);
        } else {
          return Fail(status, "Line %d: Parser expected '<' or '</', got '%s'", m_line, text);
        }
        break;
      case 6:
        if (kind != TokenKind::EndTagOpen) return Fail(status, "Line %d: Parser expected '</', got '%s'", m_line, text);
        state = 7;
        break;
      case 7:
        if (kind != TokenKind::Text || !m_token.Equals(node.Name()))
          return Fail(status, "Line %d: Parser expected '</%s', got '</%s'", m_line, node.Name().CStr(), text);
        state = 8;
        break;
      case 8:
        if (kind != TokenKind::TagClose) return Fail(status, "Line %d: Parser expected '>', got '%s'", m_line, text);
        return Outcome::Complete;
      default:
        return Outcome::Failed;
    }
  }
}

// Reads a text as an unsigned 32-bit number with automatic base; false when characters are left
// over or the magnitude needs more than 32 bits. A minus sign gives the 32-bit complement.
bool ParseUnsigned(const char* text, std::uint32_t& value) {
  const char* p = text;
  while (IsXMLSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p == '\0') {
    value = 0;
    return p == text;  // an empty text is 0; a lone sign is not a number
  }
  if (!IsDigit(*p)) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long magnitude = std::strtoull(p, &end, 0);
  if (*end != '\0' || errno == ERANGE || magnitude > 0xFFFFFFFFull) return false;
  value = static_cast<std::uint32_t>(negative ? 0u - magnitude : magnitude);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const XMLNode* XMLNode::FindChild(const char* name) const {
  for (auto it = m_children.Begin(); it; ++it)
    if (SameName((*it)->Name(), name)) return it->Get();
  return nullptr;
}

const XMLAttribute* XMLNode::FindAttribute(const char* name) const {
  for (auto it = m_attributes.Begin(); it; ++it)
    if (SameName((*it)->Name(), name)) return it->Get();
  return nullptr;
}

StatusCode XMLNode::GetRequiredAttribute(const char* name, TString& text) const {
  text.Clear();
  const XMLAttribute* attribute = FindAttribute(name);
  if (attribute == nullptr) {
    LogError(GetGlobalLog(), 0, "Failed to find attribute \"%s\" in XMLNode \"%s\"", name, Name().CStr());
    return MERR_NOT_FOUND;
  }
  StatusCode status = text.Assign(attribute->Value());
  if (status < 0) text.Clear();
  return status;
}

StatusCode XMLNode::GetAttributeString(const char* name, TString& text, const char* defaultText) const {
  const XMLAttribute* attribute = FindAttribute(name);
  StatusCode status = attribute != nullptr ? text.Assign(attribute->Value()) : text.Assign(TStringRef(defaultText));
  if (status < 0) text.Clear();
  return status;
}

const XMLNode* XMLNode::RequireChild(const char* name, StatusCode& status) const {
  const XMLNode* child = FindChild(name);
  if (child == nullptr) {
    LogError(GetGlobalLog(), 0, "Failed to find child \"%s\" in XMLNode \"%s\"", name, Name().CStr());
    status = MERR_NOT_FOUND;
  }
  return child;
}

StatusCode XMLNode::GetChildString(const char* name, TString& text) const {
  text.Clear();
  StatusCode status = MSUCCESS;
  const XMLNode* child = RequireChild(name, status);
  return child == nullptr ? status : text.Assign(child->Value());
}

StatusCode XMLNode::GetChildStringDefault(const char* name, TString& text, const char* defaultText) const {
  const XMLNode* child = FindChild(name);
  return child != nullptr ? text.Assign(child->Value()) : text.Assign(TStringRef(defaultText));
}

#define KV_XML_REQUIRED_CHILD(converter)           \
  StatusCode status = MSUCCESS;                    \
  const XMLNode* child = RequireChild(name, status); \
  return child == nullptr ? status : child->converter(value)

#define KV_XML_DEFAULT_CHILD(converter)   \
  const XMLNode* child = FindChild(name); \
  if (child == nullptr) {                 \
    value = defaultValue;                 \
    return MSUCCESS;                      \
  }                                       \
  return child->converter(value)

StatusCode XMLNode::GetChildBool(const char* name, std::uint8_t& value) const { KV_XML_REQUIRED_CHILD(GetBool); }
StatusCode XMLNode::GetChildBoolDefault(const char* name, std::uint8_t& value, std::uint8_t defaultValue) const {
  KV_XML_DEFAULT_CHILD(GetBool);
}
StatusCode XMLNode::GetChildUInt8(const char* name, std::uint8_t& value) const { KV_XML_REQUIRED_CHILD(GetUInt8); }
StatusCode XMLNode::GetChildUInt8Default(const char* name, std::uint8_t& value, std::uint8_t defaultValue) const {
  KV_XML_DEFAULT_CHILD(GetUInt8);
}
StatusCode XMLNode::GetChildUInt16(const char* name, std::uint16_t& value) const { KV_XML_REQUIRED_CHILD(GetUInt16); }
StatusCode XMLNode::GetChildUInt16Default(const char* name, std::uint16_t& value, std::uint16_t defaultValue) const {
  KV_XML_DEFAULT_CHILD(GetUInt16);
}
StatusCode XMLNode::GetChildUInt32(const char* name, std::uint32_t& value) const { KV_XML_REQUIRED_CHILD(GetUInt32); }
StatusCode XMLNode::GetChildUInt32Default(const char* name, std::uint32_t& value, std::uint32_t defaultValue) const {
  KV_XML_DEFAULT_CHILD(GetUInt32);
}
StatusCode XMLNode::GetChildIPAddress(const char* name, IPAddress& value) const { KV_XML_REQUIRED_CHILD(GetIPAddress); }

#undef KV_XML_REQUIRED_CHILD
#undef KV_XML_DEFAULT_CHILD

StatusCode XMLNode::GetChildByteArray(const char* name, DynamicByteArray& bytes) const {
  StatusCode status = MSUCCESS;
  const XMLNode* child = RequireChild(name, status);
  if (child == nullptr) return status;
  const TDynamicString& text = child->Value();
  if (text.Length() % 2 != 0) {
    LogError(GetGlobalLog(), 0, "Expected even number of bytes child byte array \"%s\" in XMLNode \"%s\"", name,
             Name().CStr());
    return MERR_MALFORMED;
  }
  for (uint32_t i = 0; i < text.Length(); ++i) {
    if (HexValue(text.CStr()[i]) < 0) {
      LogError(GetGlobalLog(), 0, "Expected hexadecimal digits in child byte array \"%s\" in XMLNode \"%s\"", name,
               Name().CStr());
      return MERR_MALFORMED;
    }
  }
  status = bytes.SetSize(text.Length() / 2, false);
  if (status < 0) return status;
  for (uint32_t i = 0; i < bytes.Size(); ++i)
    bytes.Data()[i] = static_cast<uint8_t>(HexValue(text.CStr()[2 * i]) << 4 | HexValue(text.CStr()[2 * i + 1]));
  return MSUCCESS;
}

StatusCode XMLNode::GetBool(std::uint8_t& value) const {
  const char* text = Value().CStr();
  errno = 0;
  char* end = nullptr;
  long long number = std::strtoll(text, &end, 0);
  if (*end == '\0' && errno == 0) {
    if (number == 0 || number == 1) {
      value = static_cast<std::uint8_t>(number);
      return MSUCCESS;
    }
    LogError(GetGlobalLog(), 0, "Failed to convert boolean value for \"%s\": \"%s\"", Name().CStr(), text);
    return MERR_MALFORMED;
  }
  if (strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0) {
    value = 1;
    return MSUCCESS;
  }
  if (strcasecmp(text, "no") == 0 || strcasecmp(text, "false") == 0) {
    value = 0;
    return MSUCCESS;
  }
  LogError(GetGlobalLog(), 0, "Invalid boolean value for \"%s\": \"%s\"", Name().CStr(), text);
  return MERR_MALFORMED;
}

StatusCode XMLNode::GetUInt32(std::uint32_t& value) const {
  std::uint32_t number = 0;
  if (!ParseUnsigned(Value().CStr(), number)) {
    LogError(GetGlobalLog(), 0, "Invalid non-numeric value for \"%s\": \"%s\"", Name().CStr(), Value().CStr());
    return MERR_MALFORMED;
  }
  value = number;
  return MSUCCESS;
}

StatusCode XMLNode::GetUInt16(std::uint16_t& value) const {
  std::uint32_t number = 0;
  StatusCode status = GetUInt32(number);
  if (status < 0) return status;
  if (number > 0xFFFF) {
    LogError(GetGlobalLog(), 0, "Expected 16 bit value for \"%s\": %s", Name().CStr(), Value().CStr());
    return MERR_MALFORMED;
  }
  value = static_cast<std::uint16_t>(number);
  return MSUCCESS;
}

StatusCode XMLNode::GetUInt8(std::uint8_t& value) const {
  std::uint32_t number = 0;
  StatusCode status = GetUInt32(number);
  if (status < 0) return status;
  if (number > 0xFF) {
    LogError(GetGlobalLog(), 0, "Expected 8 bit value for \"%s\": %s", Name().CStr(), Value().CStr());
    return MERR_MALFORMED;
  }
  value = static_cast<std::uint8_t>(number);
  return MSUCCESS;
}

StatusCode XMLNode::GetIPAddress(IPAddress& address) const { return address.ResolveName(Value().CStr()); }

std::size_t XMLPrologLength(const char* text, std::size_t size) {
  static constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
  std::size_t p = 0;
  if (size >= 3 && std::memcmp(text, kByteOrderMark, 3) == 0) p = 3;
  for (;;) {
    std::size_t start = p;
    while (p < size && IsXMLSpace(text[p])) ++p;
    const char* close = nullptr;
    std::size_t open = 0;
    if (size - p >= 2 && std::memcmp(text + p, "<?", 2) == 0) {
      close = "?>";
      open = 2;
    } else if (size - p >= 4 && std::memcmp(text + p, "<!--", 4) == 0) {
      close = "-->";
      open = 4;
    } else {
      // White space alone before the root stays for the reader, which counts its lines.
      return start;
    }
    const std::size_t closeLength = std::strlen(close);
    const void* end = memmem(text + p + open, size - p - open, close, closeLength);
    // An unclosed declaration or comment is left for the reader to refuse.
    if (end == nullptr) return p;
    p = static_cast<std::size_t>(static_cast<const char*>(end) - text) + closeLength;
  }
}

void ParseXMLDocument(StatusCode& result, TRefPointer<XMLDocument>& rpDocument, const char* text) {
  TRefPointer<XMLDocument> apDoc = new (std::nothrow) XMLDocument();
  if (!apDoc) {
    LogAllocationFailure("apDoc", "q2ike/tools/xml/xmlimport", __LINE__);
    rpDocument.Reset();
    result = MERR_NO_MEMORY;
    return;
  }
  rpDocument = apDoc;
  result = MSUCCESS;
  XMLReader reader(text != nullptr ? text : "");
  reader.SkipProlog();
  Outcome outcome = reader.ParseElement(*apDoc, 1, 1, result);
  // A text of white space alone is an empty document; one cut off inside the root is refused, so
  // a truncated file never imports as if it were complete.
  if (outcome == Outcome::EndOfInput && reader.ReadAnyToken()) {
    LogError(GetGlobalLog(), 0, "Line %d: Parser reached end of file after reading a child node", reader.Line());
    result = MERR_MALFORMED;
  }
}

StatusCode GetChildEnumerationText(const XMLNode& node, const char* name, TDynamicString& text) {
  return node.GetChildString(name, text);
}

void RejectEnumerationText(StatusCode& status, const char* name, const TConstString& text) {
  LogError(GetGlobalLog(), 0, "Unsupported %s '%s'", name, text.CStr());
  status = MERR_MALFORMED;
}

void ImportNameList(StatusCode& result, MStringList& list, const XMLNode& element, const char* listName,
                    const char* itemName) {
  result = MSUCCESS;
  const XMLNode* listNode = element.FindChild(listName);
  if (listNode == nullptr) return;
  for (auto it = listNode->Children().Begin(); it; ++it) {
    const XMLNode& item = **it;
    if (std::strcmp(item.Name().CStr(), itemName) != 0) {
      LogError(GetGlobalLog(), 0, "ImportNameList() expected item named '%s' instead of '%s'. Will continue importing.",
               itemName, item.Name().CStr());
      continue;
    }
    result = list.Add(item.Value());
    if (result < 0) return;
  }
}
