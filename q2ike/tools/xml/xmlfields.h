// The reading side of the importers: one cursor over an object's element with a sticky status,
// so each importer lists its attributes and child elements in its own order, each with its form
// and default, and checks the status once.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/log.h"
#include "mlib/mstring.h"
#include "mlib/mstringlist"
#include "q2ike/tools/xml/xmlimport.h"

// The "ObjectType" attribute is read through a buffer of this size: a longer text reads as empty.
inline constexpr std::uint32_t kObjectTypeBuffer = 65;

class XMLFieldReader {
 public:
  XMLFieldReader(const XMLNode& node, StatusCode& status) : m_node(node), m_status(status) {}

  XMLFieldReader& RequiredAttribute(const char* name, TString& text);
  XMLFieldReader& Text(const char* element, TString& text, const char* defaultText);
  XMLFieldReader& U32(const char* element, std::uint32_t& value);
  XMLFieldReader& U32(const char* element, std::uint32_t& value, std::uint32_t defaultValue);
  // A 16-bit number, widened into the field.
  XMLFieldReader& U16(const char* element, std::uint32_t& value);
  XMLFieldReader& U16(const char* element, std::uint32_t& value, std::uint16_t defaultValue);
  XMLFieldReader& U8(const char* element, std::uint32_t& value, std::uint8_t defaultValue);
  XMLFieldReader& Bool(const char* element, bool& value);
  XMLFieldReader& Bool(const char* element, bool& value, bool defaultValue);
  XMLFieldReader& Address(const char* element, IPAddress& address);
  // A required enumerated element and its rejected value.
  XMLFieldReader& Enumeration(const char* element, std::int32_t& value, std::int32_t (*fromName)(const char*),
                              std::int32_t rejected);
  XMLFieldReader& Enumeration(const char* element, std::uint32_t& value, std::int32_t (*fromName)(const char*),
                              std::int32_t rejected);
  XMLFieldReader& NameList(const char* listName, const char* itemName, MStringList& list);

  bool Ok() const { return m_status >= 0; }

 private:
  const XMLNode& m_node;
  StatusCode& m_status;
};

// The sub-kind an element's "ObjectType" names: -5 when the attribute is missing; a text the
// mapping does not know (or one too long for the buffer) gives 0, for the kind's importer to refuse.
StatusCode ReadObjectType(const XMLNode& node, std::int32_t (*fromName)(const char*), std::int32_t& subKind);

// The importers' shared ending: "Unsupported <enumeration> %d" with the mapped value and -13.
void RejectObjectType(StatusCode& result, const char* enumeration, std::int32_t value);

// Hands a newly built object to the caller: -2 with the allocation report when it could not be
// allocated, its constructor's status (and an empty pointer) when that failed.
template <class T>
void HandOver(StatusCode& result, TRefPointer<C_NamedObject>& rpOut, T* rpObj, StatusCode constructed,
              const char* sourceFile, int line) {
  if (rpObj == nullptr) {
    LogAllocationFailure("rpObj", sourceFile, line);
    rpOut.Reset();
    result = MERR_NO_MEMORY;
    return;
  }
  rpOut = rpObj;
  if (constructed < 0) rpOut.Reset();
  result = constructed;
}
