#include "q2ike/tools/xml/xmlfields.h"

#include "mlib/log.h"

XMLFieldReader& XMLFieldReader::RequiredAttribute(const char* name, TString& text) {
  if (Ok()) m_status = m_node.GetRequiredAttribute(name, text);
  return *this;
}

XMLFieldReader& XMLFieldReader::Text(const char* element, TString& text, const char* defaultText) {
  if (Ok()) m_status = m_node.GetChildStringDefault(element, text, defaultText);
  return *this;
}

XMLFieldReader& XMLFieldReader::U32(const char* element, std::uint32_t& value) {
  if (Ok()) m_status = m_node.GetChildUInt32(element, value);
  return *this;
}

XMLFieldReader& XMLFieldReader::U32(const char* element, std::uint32_t& value, std::uint32_t defaultValue) {
  if (Ok()) m_status = m_node.GetChildUInt32Default(element, value, defaultValue);
  return *this;
}

XMLFieldReader& XMLFieldReader::U16(const char* element, std::uint32_t& value) {
  std::uint16_t word = 0;
  if (Ok()) m_status = m_node.GetChildUInt16(element, word);
  if (Ok()) value = word;
  return *this;
}

XMLFieldReader& XMLFieldReader::U16(const char* element, std::uint32_t& value, std::uint16_t defaultValue) {
  std::uint16_t word = 0;
  if (Ok()) m_status = m_node.GetChildUInt16Default(element, word, defaultValue);
  if (Ok()) value = word;
  return *this;
}

XMLFieldReader& XMLFieldReader::U8(const char* element, std::uint32_t& value, std::uint8_t defaultValue) {
  std::uint8_t byte = 0;
  if (Ok()) m_status = m_node.GetChildUInt8Default(element, byte, defaultValue);
  if (Ok()) value = byte;
  return *this;
}

XMLFieldReader& XMLFieldReader::Bool(const char* element, bool& value) {
  std::uint8_t flag = 0;
  if (Ok()) m_status = m_node.GetChildBool(element, flag);
  if (Ok()) value = flag != 0;
  return *this;
}

XMLFieldReader& XMLFieldReader::Bool(const char* element, bool& value, bool defaultValue) {
  std::uint8_t flag = 0;
  if (Ok()) m_status = m_node.GetChildBoolDefault(element, flag, defaultValue ? 1 : 0);
  if (Ok()) value = flag != 0;
  return *this;
}

XMLFieldReader& XMLFieldReader::Address(const char* element, IPAddress& address) {
  if (Ok()) m_status = m_node.GetChildIPAddress(element, address);
  return *this;
}

XMLFieldReader& XMLFieldReader::Enumeration(const char* element, std::int32_t& value,
                                            std::int32_t (*fromName)(const char*), std::int32_t rejected) {
  if (Ok()) GetChildEnumeration(m_status, value, m_node, element, fromName, rejected);
  return *this;
}

XMLFieldReader& XMLFieldReader::Enumeration(const char* element, std::uint32_t& value,
                                            std::int32_t (*fromName)(const char*), std::int32_t rejected) {
  std::int32_t mapped = 0;
  Enumeration(element, mapped, fromName, rejected);
  if (Ok()) value = static_cast<std::uint32_t>(mapped);
  return *this;
}

XMLFieldReader& XMLFieldReader::NameList(const char* listName, const char* itemName, MStringList& list) {
  if (Ok()) ImportNameList(m_status, list, m_node, listName, itemName);
  return *this;
}

StatusCode ReadObjectType(const XMLNode& node, std::int32_t (*fromName)(const char*), std::int32_t& subKind) {
  TStaticString<kObjectTypeBuffer> text;
  StatusCode status = node.GetRequiredAttribute("ObjectType", text);
  if (status == MERR_NOT_FOUND) return status;
  // A text the buffer refused reads as empty and so names no kind.
  subKind = fromName(text.CStr());
  return MSUCCESS;
}

void RejectObjectType(StatusCode& result, const char* enumeration, std::int32_t value) {
  LogError(GetGlobalLog(), 0, "Unsupported %s %d", enumeration, value);
  result = MERR_MALFORMED;
}
