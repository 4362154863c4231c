// Secrets, certificates and keys leave no copy in freed memory, whichever road built the
// credential: its constructor, the marshalled form (in one piece or growing chunk by chunk) or
// the policy file. This program replaces the allocation functions to look at each block at the
// moment it is freed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mlib/bytearraystream.h"
#include "policytest_support.h"
#include "q2ike/tools/xml/xmlimport.h"
#include "q2ike/util/credential.h"
#include "support/freed_blocks.h"

KVTEST_WATCH_FREED_BLOCKS();

namespace {

using Bytes = std::vector<unsigned char>;

class CredentialWipeTest : public policytest::LoggedTest {
 protected:
  void TearDown() override {
    kvtest::WatchFrees(nullptr);
    LoggedTest::TearDown();
  }
  // Whether some block freed while watching still held the first 16 bytes of the secret.
  bool FreedStillHolds(const Bytes& secret) const {
    return kvtest::FreedStillHolds(freed_, Bytes(secret.begin(), secret.begin() + 16));
  }
  static Bytes Secret(size_t size) {
    Bytes secret(size);
    for (size_t i = 0; i < size; ++i) secret[i] = static_cast<unsigned char>(0x5a ^ (i * 37 + 11));
    return secret;
  }
  // The marshalled form of a credential of each kind carrying the bytes.
  static Bytes Record(int kind, const Bytes& bytes) {
    Bytes record = {0x0a, static_cast<unsigned char>(kind), 'W', 0, 0, 0, 0, 0};
    if (kind == 1 || kind == 101) record.insert(record.end(), {0, 4, 0});
    for (int shift = 24; shift >= 0; shift -= 8) record.push_back(static_cast<unsigned char>(bytes.size() >> shift));
    record.insert(record.end(), bytes.begin(), bytes.end());
    if (kind == 101) record.insert(record.end(), {0, 0, 0, 0, 0});
    if (kind == 2) record.insert(record.end(), {0, 0, 0, 8, 1, 0, 0, 0, 10, 0, 0, 1});
    return record;
  }

  std::vector<kvtest::FreedBlock> freed_;
};

TEST_F(CredentialWipeTest, ByteArraysOfEveryKindAreWipedWhenRead) {
  // 3000 bytes arrive in several chunks, so the array grows and gives up smaller buffers.
  for (size_t size : {32u, 3000u}) {
    for (int kind : {1, 2, 3, 101, 102}) {
      SCOPED_TRACE(std::to_string(kind) + " with " + std::to_string(size) + " bytes");
      const Bytes secret = Secret(size);
      const Bytes record = Record(kind, secret);
      freed_.clear();
      kvtest::WatchFrees(&freed_);
      {
        ByteArrayInputStream in(ConstByteArray(record.data(), static_cast<uint32_t>(record.size())));
        StatusCode status = 0;
        TRefPointer<C_NamedObject> object;
        UnmarshalNamedObject(status, object, in);
        ASSERT_EQ(status, 0);
      }
      kvtest::WatchFrees(nullptr);
      EXPECT_FALSE(freed_.empty());
      EXPECT_FALSE(FreedStillHolds(secret));
    }
  }
}

TEST_F(CredentialWipeTest, SecretsAreWipedWhenBuiltOrImported) {
  const Bytes secret = Secret(48);
  freed_.clear();
  kvtest::WatchFrees(&freed_);
  {
    StatusCode status = 0;
    TRefPointer<C_NamedObject> object =
        new C_SharedSecretCredential(status, TStringRef("S"), ConstByteArray(secret.data(), 48), 0);
    ASSERT_EQ(status, 0);
  }
  kvtest::WatchFrees(nullptr);
  EXPECT_FALSE(FreedStillHolds(secret));

  std::string hex;
  for (unsigned char byte : secret) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  const std::string element = "<Credential ObjectType='Shared Secret' ObjectName='S'><Secret>" + hex +
                              "</Secret></Credential>";
  TRefPointer<XMLDocument> document;
  StatusCode status = 0;
  ParseXMLDocument(status, document, element.c_str());
  ASSERT_EQ(status, 0);
  freed_.clear();
  kvtest::WatchFrees(&freed_);
  {
    TRefPointer<C_NamedObject> object;
    ImportNamedObjectXML(status, object, *document);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(static_cast<C_SharedSecretCredential*>(object.Get())->Secret().Size(), 48u);
  }
  kvtest::WatchFrees(nullptr);
  EXPECT_FALSE(freed_.empty());
  EXPECT_FALSE(FreedStillHolds(secret));
}

}  // namespace
