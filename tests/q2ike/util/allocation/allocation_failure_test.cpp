// Every allocation of reading a record or a policy file fails in turn: each failure must end in
// a negative status, with nothing handed out and nothing leaked (the leak check runs at exit).
// The program replaces the nothrow allocation functions, so it is a program of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "mlib/bytearraystream.h"
#include "filtervectors.h"
#include "policyvectors.h"
#include "q2ike/util/ikeevent.h"
#include "q2ike/util/modeconfigattribute.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "q2ike/util/namedobject.h"
#include "support/failing_allocation.h"

KVTEST_FAILING_ALLOCATION(kvtest::MallocBlock, kvtest::FreeBlock);

namespace {

using policytest::FromHex;

std::vector<policytest::PolicyVector> AllVectors() {
  std::vector<policytest::PolicyVector> vectors = policytest::PolicyVectors();
  for (auto& vector : policytest::FilterEndpointVectors()) vectors.push_back(vector);
  return vectors;
}

// Fails allocation 1, 2, ... of the job until it runs without a failure; returns the number of
// allocations it needed.
template <class Job>
long FailEachAllocation(Job job) {
  for (long n = 1;; ++n) {
    kvtest::FailAllocation(n);
    bool failed = job();
    bool exhausted = kvtest::EndAllocationFailure();
    if (exhausted) {
      EXPECT_FALSE(failed) << "fails without an allocation failure";
      return n - 1;
    }
    EXPECT_TRUE(failed) << "allocation " << n << " failed without a failure reported";
  }
}

TEST(AllocationFailureTest, ReadingRecords) {
  for (const auto& vector : AllVectors()) {
    SCOPED_TRACE(vector.name);
    const policytest::Bytes bytes = FromHex(vector.hex);
    long allocations = FailEachAllocation([&] {
      ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
      StatusCode status = 0;
      TRefPointer<C_NamedObject> object;
      UnmarshalNamedObject(status, object, in);
      if (status < 0) {
        EXPECT_FALSE(object);
        EXPECT_EQ(status, MERR_NO_MEMORY);
      }
      return status < 0;
    });
    EXPECT_GT(allocations, 0);
  }
}

// An attribute-list event holds the most allocations of any event: the event, its attributes,
// their values and the list's nodes.
TEST(AllocationFailureTest, ReadingEventsAndAttributes) {
  const policytest::Bytes event = FromHex(
      "05 00000005 0000000000000006 c0a80002 c0000201 1194 0102030405060708 1112131415161718 a1a2a3a4 1234 02"
      " 01 4088 0000 02 4089 0003 616263 00 01");
  long allocations = FailEachAllocation([&] {
    ByteArrayInputStream in(ConstByteArray(event.data(), static_cast<uint32_t>(event.size())));
    StatusCode status = 0;
    TRefPointer<C_IKEEvent> rpEvent;
    C_IKEEvent::Unmarshal(status, rpEvent, in);
    if (status < 0) {
      EXPECT_FALSE(rpEvent);
      EXPECT_EQ(status, MERR_NO_MEMORY);
    }
    return status < 0;
  });
  EXPECT_GT(allocations, 4);

  const policytest::Bytes payload = FromHex("00070003 414243");
  allocations = FailEachAllocation([&] {
    StatusCode status = 0;
    TRefPointer<C_ModeConfigAttribute> rpAttribute;
    C_ModeConfigAttribute::CreateFromPayload(status, rpAttribute,
                                             ConstByteArray(payload.data(), static_cast<uint32_t>(payload.size())));
    if (status < 0) {
      EXPECT_FALSE(rpAttribute);
      EXPECT_EQ(status, MERR_NO_MEMORY);
    }
    return status < 0;
  });
  EXPECT_GT(allocations, 1);
}

TEST(AllocationFailureTest, ParsingAndImportingPolicyFiles) {
  std::string file = "<PolicyStore Version=\"6.1\">";
  for (const auto& vector : AllVectors()) file += vector.xml;
  file += "</PolicyStore>";
  long allocations = FailEachAllocation([&] {
    StatusCode status = 0;
    TRefPointer<XMLDocument> document;
    ParseXMLDocument(status, document, file.c_str());
    if (status < 0) {
      EXPECT_EQ(status, MERR_NO_MEMORY);
      return true;
    }
    for (auto it = document->Children().Begin(); it; ++it) {
      TRefPointer<C_NamedObject> object;
      ImportNamedObjectXML(status, object, **it);
      if (status < 0) {
        EXPECT_FALSE(object);
        EXPECT_EQ(status, MERR_NO_MEMORY);
        return true;
      }
    }
    return false;
  });
  EXPECT_GT(allocations, 100);
}

}  // namespace
