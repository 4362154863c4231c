#include <gtest/gtest.h>

#include <cstdint>

#include "ndis/ndis.h"

namespace {

TEST(NdisMemory, TotalFollowsAllocationsWhateverLengthIsGivenBack) {
  PVOID a = nullptr;
  PVOID b = nullptr;
  ASSERT_EQ(NdisAllocateMemoryWithTag(&a, 100, NdisTag('K', 'V', 'o', 's')), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(NdisAllocateMemoryWithTag(&b, 1, NdisTag('K', 'V', 'o', 's')), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
  EXPECT_EQ(ndis::MemoryInUse(), 101u);
  NdisFreeMemory(a, 0, 0);
  EXPECT_EQ(ndis::MemoryInUse(), 1u);
  NdisFreeMemory(b, 1, 0);
  NdisFreeMemory(nullptr, 0, 0);
  EXPECT_EQ(ndis::MemoryInUse(), 0u);
}

TEST(NdisMemory, InjectedFailuresStartAfterTheGivenCount) {
  ndis::FailMemoryAllocationsAfter(1);
  PVOID first = nullptr;
  PVOID second = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(NdisAllocateMemoryWithTag(&first, 8, 0), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(NdisAllocateMemoryWithTag(&second, 8, 0), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(second, nullptr);
  NDIS_STATUS status;
  NDIS_HANDLE pool = nullptr;
  NdisAllocatePacketPool(&status, &pool, 4, 0);
  EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
  ndis::FailMemoryAllocationsAfter(-1);
  EXPECT_EQ(NdisAllocateMemoryWithTag(&second, 8, 0), NDIS_STATUS_SUCCESS);
  NdisFreeMemory(first, 8, 0);
  NdisFreeMemory(second, 8, 0);
  EXPECT_EQ(ndis::MemoryInUse(), 0u);
}

TEST(NdisString, EqualityByLengthAndCharacters) {
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    bool caseInsensitive;
    bool equal;
  };
  for (const Case& c : {Case{u"KVTP Line 0", u"KVTP Line 0", false, true}, Case{u"kvtp", u"KVTP", false, false},
                        Case{u"kvtp", u"KVTP", true, true}, Case{u"kvtp", u"kvtp0", true, false},
                        Case{u"", nullptr, false, true}}) {
    NDIS_STRING a, b;
    NdisInitUnicodeString(&a, c.a);
    NdisInitUnicodeString(&b, c.b);
    EXPECT_EQ(NdisEqualString(&a, &b, c.caseInsensitive) != 0, c.equal);
  }
  NDIS_STRING s;
  NdisInitUnicodeString(&s, u"abc");
  EXPECT_EQ(s.Length, 6u);
  EXPECT_EQ(s.MaximumLength, 8u);
}

}  // namespace
