// The marshalled form of the rule-tree objects: hand-written bytes for every concrete class,
// round trips through UnmarshalNamedObject and the kind factories, truncated records, and the
// factories' refusals.
#include <gtest/gtest.h>

#include <string>

#include "mlib/bytearraystream.h"
#include "policytest_support.h"
#include "policyvectors.h"

namespace {

using policytest::Bytes;
using policytest::FromHex;
using policytest::Marshalled;
using policytest::ToHex;
using policytest::Unmarshal;

class NamedObjectTest : public policytest::LoggedTest {
 protected:
  // A held object the failing reads must leave alone, or drop.
  TRefPointer<C_NamedObject> Sentinel() {
    StatusCode s = 0;
    MStringList empty;
    return policytest::Built(s, new C_SACondition(s, TStringRef("sentinel"), 1, empty, empty, 0));
  }
};

TEST_F(NamedObjectTest, EveryClassMarshalsToItsBytesAndReadsBack) {
  for (const auto& vector : policytest::PolicyVectors()) {
    SCOPED_TRACE(vector.name);
    const Bytes expected = FromHex(vector.hex);
    if (vector.build) {
      TRefPointer<C_NamedObject> built = vector.build();
      ASSERT_TRUE(built);
      StatusCode status = 0;
      EXPECT_EQ(ToHex(Marshalled(*built, status)), ToHex(expected));
      EXPECT_EQ(status, 0);
    }
    TRefPointer<C_NamedObject> read;
    uint32_t consumed = 0;
    ASSERT_EQ(Unmarshal(expected, read, &consumed), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(consumed, expected.size());
    EXPECT_EQ(read->RefCount(), 1);
    StatusCode status = 0;
    EXPECT_EQ(ToHex(Marshalled(*read, status)), ToHex(expected));
  }
}

// The kind factories with checkType set read the same bytes; without it, the bytes after the type.
TEST_F(NamedObjectTest, KindFactoriesReadWithAndWithoutTheTypeByte) {
  for (const auto& vector : policytest::PolicyVectors()) {
    SCOPED_TRACE(vector.name);
    const Bytes bytes = FromHex(vector.hex);
    for (bool checkType : {true, false}) {
      ByteArrayInputStream in(ConstByteArray(bytes.data() + (checkType ? 0 : 1), static_cast<uint32_t>(bytes.size() - (checkType ? 0 : 1))));
      StatusCode status = -1;
      TRefPointer<C_NamedObject> read;
      switch (bytes[0]) {
        case 2: { TRefPointer<C_IPSecPolicyGroup> rp; C_IPSecPolicyGroup::Unmarshal(status, rp, in, checkType); read = rp.Get(); break; }
        case 3: { TRefPointer<C_SAAction> rp; C_SAAction::Unmarshal(status, rp, in, checkType); read = rp.Get(); break; }
        case 4: { TRefPointer<C_SACondition> rp; C_SACondition::Unmarshal(status, rp, in, checkType); read = rp.Get(); break; }
        case 5: { TRefPointer<C_SAProposal> rp; C_SAProposal::Unmarshal(status, rp, in, checkType); read = rp.Get(); break; }
        case 6: { TRefPointer<C_SARule> rp; C_SARule::Unmarshal(status, rp, in, checkType); read = rp.Get(); break; }
        case 7: { TRefPointer<C_SATransform> rp; C_SATransform::Unmarshal(status, rp, in, checkType); read = rp.Get(); break; }
        case 9: { TRefPointer<C_IKEIdentity> rp; C_IKEIdentity::Unmarshal(status, rp, in, checkType); read = rp.Get(); break; }
        case 10: { TRefPointer<C_Credential> rp; C_Credential::Unmarshal(status, rp, in, checkType); read = rp.Get(); break; }
        case 12: { TRefPointer<C_CredentialManagementService> rp; C_CredentialManagementService::Unmarshal(status, rp, in, checkType); read = rp.Get(); break; }
        default: FAIL();
      }
      ASSERT_EQ(status, 0);
      ASSERT_TRUE(read);
      StatusCode written = 0;
      EXPECT_EQ(ToHex(Marshalled(*read, written)), ToHex(bytes));
    }
  }
}

// A record cut anywhere fails: before the object exists the caller's pointer is kept, afterwards
// it is empty. Only the NAT-traversal map of an IKE v5 action may be missing.
TEST_F(NamedObjectTest, EveryProperPrefixFails) {
  policytest::ExpectEveryProperPrefixFails(
      policytest::PolicyVectors(), [this] { return Sentinel(); },
      [](C_NamedObject* object) {
        auto* action = dynamic_cast<C_IKENegotiationAction5*>(object);
        ASSERT_NE(action, nullptr);
        EXPECT_EQ(action->NATTraversalModeMap(), 524u);
        EXPECT_TRUE(action->ContivityKeepalivesEnabled());
      });
}

TEST_F(NamedObjectTest, FieldsReadBackAsWritten) {
  // A boolean byte 2 reads as true and is written back as 1; a condition's direction is not
  // range-checked; an empty name is one 0 byte.
  TRefPointer<C_NamedObject> object;
  ASSERT_EQ(Unmarshal(FromHex("03 01 00 00000000 02 00 00000000"), object), 0);
  auto* bypass = dynamic_cast<C_IPSecBypassAction*>(object.Get());
  ASSERT_NE(bypass, nullptr);
  EXPECT_TRUE(bypass->DoActionLogging());
  EXPECT_EQ(bypass->ObjectName().Length(), 0u);
  StatusCode status = 0;
  EXPECT_EQ(ToHex(Marshalled(*object, status)), "03010000000000010000000000");

  ASSERT_EQ(Unmarshal(FromHex("04 02 4331 00 00000000 09 00000000 00000000"), object), 0);
  EXPECT_EQ(static_cast<C_SACondition*>(object.Get())->SAConditionDirection(), 9u);

  // Identifiers above 255 keep their low byte.
  status = 0;
  C_AHTransform ah(status, TStringRef("T"), 1, 2, 3, 1001, false, 0, 0);
  ah.AddRef();
  EXPECT_EQ(ToHex(Marshalled(ah, status)).substr(40, 2), "e9");
  ASSERT_EQ(Unmarshal(Marshalled(ah, status), object), 0);
  EXPECT_EQ(static_cast<C_AHTransform*>(object.Get())->AHTransformId(), 233);
}

TEST_F(NamedObjectTest, NameListNamesHoldAtMost256Characters) {
  for (size_t length : {256u, 257u}) {
    SCOPED_TRACE(length);
    std::string hex = "02 01 47 00 00000000 00000001 ";
    for (size_t i = 0; i < length; ++i) hex += "61";
    hex += " 00 00000000";
    TRefPointer<C_NamedObject> object = Sentinel();
    StatusCode status = Unmarshal(FromHex(hex), object);
    if (length == 256) {
      ASSERT_EQ(status, 0);
      EXPECT_EQ((*static_cast<C_IPSecPolicyGroup*>(object.Get())->IKE_SARule_List().Begin()).Length(), 256u);
    } else {
      EXPECT_EQ(status, MERR_TOO_LARGE);
      EXPECT_FALSE(object);
    }
  }
}

// A long name costs time in proportion to its length, not its square.
TEST_F(NamedObjectTest, LongNamesReadInLinearTime) {
  Bytes record = FromHex("04 02");
  record.insert(record.end(), 1u << 22, 'n');
  Bytes tail = FromHex("00 00000000 01 00000000 00000000");
  record.insert(record.end(), tail.begin(), tail.end());
  TRefPointer<C_NamedObject> object;
  ASSERT_EQ(Unmarshal(record, object), 0);
  EXPECT_EQ(object->ObjectName().Length(), 1u << 22);
}

// What could not be read back is not written: a list name above 256 characters.
TEST_F(NamedObjectTest, NamesTooLongToReadAreNotWritten) {
  for (size_t length : {256u, 257u}) {
    SCOPED_TRACE(length);
    StatusCode status = 0;
    MStringList rules, none;
    rules.Add(TStringRef(std::string(length, 'r').c_str()));
    TRefPointer<C_NamedObject> group =
        policytest::Built(status, new C_IPSecPolicyGroup(status, TStringRef("G"), rules, none, 0));
    ASSERT_TRUE(group);
    ExpandingByteArrayOutputStream out;
    group->Marshal(status, out);
    if (length == 256) {
      EXPECT_EQ(status, 0);
      continue;
    }
    EXPECT_EQ(status, MERR_TOO_LARGE);
    EXPECT_EQ(out.GetPosition(), 8u);  // the header only
    EXPECT_EQ(CountLogged("Name list entry of 257 characters is longer than 256"), 1);
  }
}

// A count or length above the bytes that came with it is refused before anything is built
// from it.
TEST_F(NamedObjectTest, ClaimedCountsBeyondTheDataFail) {
  TRefPointer<C_NamedObject> object;
  EXPECT_EQ(Unmarshal(FromHex("02 01 47 00 00000000 ffffffff 4100"), object), MERR_END_OF_DATA);
  EXPECT_EQ(Unmarshal(FromHex("02 01 47 00 00000000 00000003 4100 4200"), object), MERR_END_OF_DATA);
  EXPECT_FALSE(object);
}

TEST_F(NamedObjectTest, FactoriesRefuseWrongTypesAndSubKinds) {
  struct Case {
    const char* hex;
    const char* message;
  } cases[] = {
      {"00", "Unsupported Named Object Type 0"},
      {"0d 01", "Unsupported Named Object Type 13"},
      {"03 06 41 00 00000000", "Unsupported Action Type 6"},
      {"03 00", "Unsupported Action Type 0"},
      {"03 0b", "Unsupported Action Type 11"},
      {"05 03", "Unsupported Proposal Type 3"},
      {"06 03", "Unsupported Rule Type 3"},
      {"07 04", "Unsupported Transform Type 4"},
      {"04 01", "Unsupported Condition Type 1"},
      {"02 02", "Unsupported IPSec Policy Group Type 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    TRefPointer<C_NamedObject> object = Sentinel();
    C_NamedObject* held = object.Get();
    EXPECT_EQ(Unmarshal(FromHex(c.hex), object), MERR_MALFORMED);
    EXPECT_EQ(object.Get(), held);
    EXPECT_EQ(CountLogged(c.message), 1) << c.message;
  }

  // With checkType, a byte of another kind is refused before anything is read further.
  Bytes rule = FromHex("06 02 52 00 00000000 02 00000000 00000000");
  ByteArrayInputStream in(ConstByteArray(rule.data(), static_cast<uint32_t>(rule.size())));
  StatusCode status = 0;
  TRefPointer<C_SATransform> transform;
  C_SATransform::Unmarshal(status, transform, in, true);
  EXPECT_EQ(status, MERR_MALFORMED);
  EXPECT_FALSE(transform);
  EXPECT_EQ(in.GetPosition(), 1u);
  EXPECT_EQ(CountLogged("Unmarshal SA Transform Types dont match 6!=7"), 1);
}

}  // namespace
