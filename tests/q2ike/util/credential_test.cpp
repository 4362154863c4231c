// IKE identities, credentials and credential management services beyond the shared vectors: the
// nested identity's bounds in both holders, and the kind factories' refusals.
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

class CredentialTest : public policytest::LoggedTest {};

TRefPointer<C_Identity> KeyID(size_t length) {
  StatusCode s = 0;
  std::string text(length, 'k');
  TRefPointer<C_Identity> identity = new C_IdentityKeyID(s, TStringRef(text.c_str()), 0, 0);
  EXPECT_EQ(s, 0);
  return identity;
}

// The identity of an unsigned public key goes through a 256-byte buffer both ways: a KEY_ID of 248
// bytes marshals to exactly 256 and travels; one byte more cannot be written, and the writer stops
// after the key bytes.
TEST_F(CredentialTest, UnsignedPublicKeyIdentityHoldsAtMost256Bytes) {
  const uint8_t key[] = {0xee, 0xff};
  const std::string keyPart = "0a 02 55 00 00000000 00000002 eeff";
  for (size_t keyIDLength : {248u, 249u}) {
    SCOPED_TRACE(keyIDLength);
    StatusCode s = 0;
    TRefPointer<C_NamedObject> credential =
        policytest::Built(s, new C_UnsignedPublicKeyCredential(s, TStringRef("U"), KeyID(keyIDLength),
                                                               ConstByteArray(key, 2), 0));
    ASSERT_TRUE(credential);
    StatusCode status = 0;
    const Bytes written = Marshalled(*credential, status);
    if (keyIDLength == 248) {
      ASSERT_EQ(status, 0);
      ASSERT_EQ(written.size(), FromHex(keyPart).size() + 4 + 256);
      TRefPointer<C_NamedObject> read;
      ASSERT_EQ(Unmarshal(written, read), 0);
      auto* unsignedKey = static_cast<C_UnsignedPublicKeyCredential*>(read.Get());
      EXPECT_EQ(static_cast<C_IdentityKeyID*>(unsignedKey->Identity().Get())->Value().Size(), 248u);
    } else {
      EXPECT_EQ(status, MERR_IO);
      EXPECT_EQ(ToHex(written), ToHex(FromHex(keyPart)));
    }
  }

  // A stream that announces 257 identity bytes is refused before any of them is read.
  Bytes announced = FromHex(keyPart + " 00000101 0b000000 00000001 6b");
  TRefPointer<C_NamedObject> read;
  uint32_t consumed = 0;
  EXPECT_EQ(Unmarshal(announced, read, &consumed), MERR_IO);
  EXPECT_EQ(consumed, FromHex(keyPart).size() + 4);
  EXPECT_FALSE(read);
}

// The identity inside an IKE identity has no 260-byte bound: a long distinguished name travels,
// while a length beyond the data is refused.
TEST_F(CredentialTest, IKEIdentityCarriesALongDistinguishedName) {
  std::string dn = "CN=" + std::string(300, 'x') + ", O=Acme";
  StatusCode s = 0;
  TRefPointer<C_Identity> identity = new C_IdentityDERASN1DN(s, TStringRef(dn.c_str()), 0, 0);
  ASSERT_EQ(s, 0);
  MStringList credentials;
  policytest::Names(credentials, {"S"});
  TRefPointer<C_NamedObject> built =
      policytest::Built(s, new C_IKEIdentity(s, TStringRef("long"), identity, TStringRef("c"), credentials, 0));
  ASSERT_TRUE(built);
  StatusCode status = 0;
  const Bytes written = Marshalled(*built, status);
  ASSERT_EQ(status, 0);
  ASSERT_GT(written.size(), 300u);

  TRefPointer<C_NamedObject> read;
  ASSERT_EQ(Unmarshal(written, read), 0);
  EXPECT_EQ(ToHex(Marshalled(*read, status)), ToHex(written));
  auto* readIdentity = static_cast<C_IKEIdentity*>(read.Get());
  EXPECT_EQ(static_cast<C_IdentityBytes*>(readIdentity->Identity().Get())->Value().Size(),
            static_cast<C_IdentityBytes*>(identity.Get())->Value().Size());
  EXPECT_EQ(readIdentity->Identity().Get()->RefCount(), 2);

  // The length field claims one byte more than is left.
  Bytes overlong = FromHex("09 02 61 00 00000000 00000009 01 00 0000 0a000001 00 00000000");
  EXPECT_EQ(Unmarshal(overlong, read), MERR_END_OF_DATA);
  EXPECT_FALSE(read);
  // The nested identity's own refusal ends the read.
  EXPECT_EQ(Unmarshal(FromHex("09 02 61 00 00000000 00000004 05 00 0000 00 00000000"), read), MERR_MALFORMED);
  EXPECT_EQ(CountLogged("Unsupported ID Type 5"), 1);
  // An empty FQDN inside: the length bounds it, and it reads back empty.
  ASSERT_EQ(Unmarshal(FromHex("09 02 61 00 00000000 00000004 02 00 0000 637478 00 00000000"), read), 0);
  readIdentity = static_cast<C_IKEIdentity*>(read.Get());
  EXPECT_EQ(static_cast<C_IdentityFQDN*>(readIdentity->Identity().Get())->FQDN().Length(), 0u);
  EXPECT_STREQ(readIdentity->IKEIdentityContexts().CStr(), "ctx");
}

TEST_F(CredentialTest, FactoriesRefuseWrongTypesAndKinds) {
  struct Case {
    const char* hex;
    const char* message;
  } cases[] = {
      {"09 01 61 00 00000000", "Unsupported IKE Identity Type 1"},
      {"0a 04 61 00 00000000", "Unsupported Credential Type 4"},
      {"0a 00", "Unsupported Credential Type 0"},
      {"0a 64", "Unsupported Credential Type 100"},
      {"0c 02 61 00 00000000", "Unsupported CMS Type 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    Mark();
    StatusCode s = 0;
    TRefPointer<C_NamedObject> object =
        policytest::Built(s, new C_SharedSecretCredential(s, TStringRef("sentinel"), ConstByteArray(), 0));
    C_NamedObject* held = object.Get();
    EXPECT_EQ(Unmarshal(FromHex(c.hex), object), MERR_MALFORMED);
    EXPECT_EQ(object.Get(), held);
    EXPECT_EQ(CountLogged(c.message), 1) << c.message;
  }

  // With checkType, the kinds refuse each other's type bytes.
  struct TypeCase {
    int kind;
    const char* hex;
    const char* message;
  } typeCases[] = {
      {9, "08 02", "Unmarshal IKE Identity Types dont match 8!=9"},
      {10, "09 03", "Unmarshal Credential Types dont match 9!=10"},
      {12, "0b 01", "Unmarshal C_CredentialManagementService Types dont match 11!=12"},
  };
  for (const TypeCase& c : typeCases) {
    SCOPED_TRACE(c.hex);
    Mark();
    Bytes bytes = FromHex(c.hex);
    ByteArrayInputStream in(ConstByteArray(bytes.data(), static_cast<uint32_t>(bytes.size())));
    StatusCode status = 0;
    bool empty = false;
    if (c.kind == 9) {
      TRefPointer<C_IKEIdentity> rp;
      C_IKEIdentity::Unmarshal(status, rp, in, true);
      empty = !rp;
    } else if (c.kind == 10) {
      TRefPointer<C_Credential> rp;
      C_Credential::Unmarshal(status, rp, in, true);
      empty = !rp;
    } else {
      TRefPointer<C_CredentialManagementService> rp;
      C_CredentialManagementService::Unmarshal(status, rp, in, true);
      empty = !rp;
    }
    EXPECT_EQ(status, MERR_MALFORMED);
    EXPECT_TRUE(empty);
    EXPECT_EQ(in.GetPosition(), 1u);
    EXPECT_EQ(CountLogged(c.message), 1) << c.message;
  }

  // An IKE identity needs an identity value.
  StatusCode s = 0;
  MStringList none;
  TRefPointer<C_NamedObject> noIdentity =
      policytest::Built(s, new C_IKEIdentity(s, TStringRef("x"), TRefPointer<C_Identity>(), TStringRef(""), none, 0));
  EXPECT_EQ(s, MERR_INVALID_ARGUMENT);
}

// Flag bytes read as set when nonzero, and are written back as 1.
TEST_F(CredentialTest, FlagBytesReadAsSetWhenNonzero) {
  TRefPointer<C_NamedObject> read;
  ASSERT_EQ(Unmarshal(FromHex("0c 01 4d 00 00000000 00000000 02 00 ff 00 00 00 80"), read), 0);
  auto* cms = static_cast<C_DefaultCredentialManagementService*>(read.Get());
  EXPECT_TRUE(cms->SkipPathValidation());
  EXPECT_TRUE(cms->IgnoreKeyUsage());
  EXPECT_TRUE(cms->IgnoreCriticalAttributes());
  EXPECT_FALSE(cms->IgnoreBasicContraints());
  StatusCode status = 0;
  EXPECT_EQ(ToHex(Marshalled(*read, status)), "0c014d00000000000000000001000100000001");
}

}  // namespace
