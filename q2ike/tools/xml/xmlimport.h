// The policy-file reader: a small XML reader that accepts elements, attributes and text only,
// the tree it builds, the value forms of the fields, name lists and the dispatch from an element
// to the importer of its kind of named object.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mstringlist"
#include "mlib/mtlist"
#include "mlib/refcount.h"
#include "q2ike/util/namedobject.h"

// Deeper documents are refused (-13) rather than read by ever deeper recursion; policy files
// nest four levels.
inline constexpr int kMaxXMLDepth = 64;

class XMLAttribute : public RefCountedObject {
 public:
  XMLAttribute() = default;
  XMLAttribute(const XMLAttribute&) = delete;
  XMLAttribute& operator=(const XMLAttribute&) = delete;
  ~XMLAttribute() override = default;

  const TDynamicString& Name() const { return m_name; }
  const TDynamicString& Value() const { return m_value; }
  TDynamicString& Name() { return m_name; }
  TDynamicString& Value() { return m_value; }

 private:
  TDynamicString m_name;
  TDynamicString m_value;
};

// An element: its name, its text (empty when it has child elements), its attributes and child
// elements in document order. A node owns its attributes and children.
class XMLNode : public XMLAttribute {
 public:
  const mTList<XMLAttribute>& Attributes() const { return m_attributes; }
  const mTList<XMLNode>& Children() const { return m_children; }
  mTList<XMLAttribute>& Attributes() { return m_attributes; }
  mTList<XMLNode>& Children() { return m_children; }

  // First match, names compared without regard to case; null when there is none.
  const XMLNode* FindChild(const char* name) const;
  const XMLAttribute* FindAttribute(const char* name) const;

  // -5 and "Failed to find attribute \"%s\" in XMLNode \"%s\"" when absent; text left empty.
  StatusCode GetRequiredAttribute(const char* name, TString& text) const;
  StatusCode GetAttributeString(const char* name, TString& text, const char* defaultText) const;
  // -5 and "Failed to find child \"%s\" in XMLNode \"%s\"" when absent.
  StatusCode GetChildString(const char* name, TString& text) const;
  StatusCode GetChildStringDefault(const char* name, TString& text, const char* defaultText) const;
  StatusCode GetChildBool(const char* name, std::uint8_t& value) const;
  StatusCode GetChildBoolDefault(const char* name, std::uint8_t& value, std::uint8_t defaultValue) const;
  StatusCode GetChildUInt8(const char* name, std::uint8_t& value) const;
  StatusCode GetChildUInt8Default(const char* name, std::uint8_t& value, std::uint8_t defaultValue) const;
  StatusCode GetChildUInt16(const char* name, std::uint16_t& value) const;
  StatusCode GetChildUInt16Default(const char* name, std::uint16_t& value, std::uint16_t defaultValue) const;
  StatusCode GetChildUInt32(const char* name, std::uint32_t& value) const;
  StatusCode GetChildUInt32Default(const char* name, std::uint32_t& value, std::uint32_t defaultValue) const;
  StatusCode GetChildIPAddress(const char* name, IPAddress& address) const;
  // Two hexadecimal digits per byte, the high four bits first.
  StatusCode GetChildByteArray(const char* name, DynamicByteArray& bytes) const;

  // The converters on this element's own text.
  StatusCode GetBool(std::uint8_t& value) const;
  StatusCode GetUInt8(std::uint8_t& value) const;
  StatusCode GetUInt16(std::uint16_t& value) const;
  StatusCode GetUInt32(std::uint32_t& value) const;
  StatusCode GetIPAddress(IPAddress& address) const;

 private:
  // The child, or -5 with the missing-child message.
  const XMLNode* RequireChild(const char* name, StatusCode& status) const;

  mTList<XMLAttribute> m_attributes;
  mTList<XMLNode> m_children;
};

// The root element of a parsed text.
class XMLDocument : public XMLNode {};

// The length of what XML writers put before the root element: a UTF-8 byte-order mark, then any
// run of an XML declaration (or other processing instruction), comments and white space. White
// space after the last of them, and an unclosed declaration or comment, are not counted.
std::size_t XMLPrologLength(const char* text, std::size_t size);

// Parses a 0-terminated text; what XMLPrologLength counts is stepped over first. On failure the result is negative and the holder keeps the partly
// built document for the caller to drop.
void ParseXMLDocument(StatusCode& result, TRefPointer<XMLDocument>& rpDocument, const char* text);

// The enumerated-element rule: the child is required (-5); its text goes through the text-to-value
// function, and a result equal to the rejected value gives -13 and "Unsupported %s '%s'".
StatusCode GetChildEnumerationText(const XMLNode& node, const char* name, TDynamicString& text);
template <class FromName>
void GetChildEnumeration(StatusCode& status, std::int32_t& value, const XMLNode& node, const char* name,
                         FromName fromName, std::int32_t rejected);
void RejectEnumerationText(StatusCode& status, const char* name, const TConstString& text);

template <class FromName>
void GetChildEnumeration(StatusCode& status, std::int32_t& value, const XMLNode& node, const char* name,
                         FromName fromName, std::int32_t rejected) {
  TDynamicString text;
  status = GetChildEnumerationText(node, name, text);
  if (status < 0) return;
  value = static_cast<std::int32_t>(fromName(text.CStr()));
  if (value == rejected) RejectEnumerationText(status, name, text);
}

// Appends the item texts of the list child (missing: nothing, result 0); items of another name
// are skipped with a log line.
void ImportNameList(StatusCode& result, MStringList& list, const XMLNode& element, const char* listName,
                    const char* itemName);

// Builds the object one element describes, by the kind its name gives.
void ImportNamedObjectXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element);
