// The named policy objects: the common base, the twelve kinds and the big-endian marshalled form
// they share. Objects are immutable once built and shared through TRefPointer.
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"
#include "mlib/stream.h"
#include "q2ike/util/enumerationnames.h"

class C_NamedObject : public RefCountedObject {
 public:
  // Copies the name; a copy that fails leaves a negative result.
  C_NamedObject(StatusCode& result, E_NamedObjectType type, const TConstString& objectName,
                std::uint32_t vendorPrivateData);
  C_NamedObject(const C_NamedObject&) = delete;
  C_NamedObject& operator=(const C_NamedObject&) = delete;
  ~C_NamedObject() override = default;

  // Writes the object's whole marshalled form, header first; result is the first failing status.
  virtual void Marshal(StatusCode& result, OutputStream& out) const = 0;

  E_NamedObjectType Type() const { return m_type; }
  const TDynamicString& ObjectName() const { return m_objectName; }
  std::uint32_t VendorPrivateData() const { return m_vendorPrivateData; }

 protected:
  // Reads the name and VendorPrivateData; the header's two bytes were read by the factory.
  C_NamedObject(StatusCode& result, E_NamedObjectType type, InputStream& in);
  // Starts a marshalled form: the type and sub-kind bytes, the name with its 0 byte and
  // VendorPrivateData. result is 0 or the first failing status.
  void MarshalHeader(StatusCode& result, OutputStream& out, std::uint32_t subKind) const;

 private:
  E_NamedObjectType m_type;
  TDynamicString m_objectName;
  std::uint32_t m_vendorPrivateData = 0;
};

// Reads an object of any kind whose type byte has not been consumed; the caller's pointer takes
// the object. Unknown kinds give -13 with "Unsupported Named Object Type %d".
StatusCode UnmarshalNamedObject(StatusCode& result, TRefPointer<C_NamedObject>& object, InputStream& in);
