// A policy test that parses one object element and imports it into a holder that starts with a
// sentinel object, so a refused import shows whether the caller's pointer was kept.
#pragma once

#include <string>

#include "policytest_support.h"
#include "policyvectors.h"
#include "q2ike/tools/xml/xmlimport.h"

namespace policytest {

class ObjectImportTest : public LoggedTest {
 protected:
  // The object the holder starts with.
  virtual TRefPointer<C_NamedObject> MakeSentinel() = 0;

  StatusCode Parse(const std::string& text) {
    StatusCode status = 0;
    ParseXMLDocument(status, document, text.c_str());
    EXPECT_EQ(status, 0) << text;
    return status;
  }
  StatusCode Import(const std::string& element) {
    const StatusCode parsed = Parse(element);
    if (parsed < 0) return parsed;
    sentinel = MakeSentinel();
    object = sentinel;
    StatusCode status = 0;
    ImportNamedObjectXML(status, object, *document);
    return status;
  }
  std::string ImportedHex() {
    StatusCode status = 0;
    return ToHex(Marshalled(*object, status));
  }

  TRefPointer<XMLDocument> document;
  TRefPointer<C_NamedObject> object;
  TRefPointer<C_NamedObject> sentinel;
};

}  // namespace policytest
