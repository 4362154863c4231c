// IKE identities: one identity this device can present in IKE, the identity contexts under which
// SA rules choose it, and the names of the credentials that go with it.
//
// Marshalled form after the named-object header (type 9, subtype 2):
//   32-bit length L | the identity's marshalled form (L bytes) | contexts, NUL | name list
#pragma once

#include <cstdint>

#include "mlib/mstringlist"
#include "q2ike/util/identity.h"
#include "q2ike/util/namedobject.h"

inline constexpr std::uint32_t kIKEIdentityType = 2;

class C_IKEIdentity : public C_NamedObject {
 public:
  // Shares the identity (a counted reference) and copies the names.
  C_IKEIdentity(StatusCode& result, const TConstString& objectName, const TRefPointer<C_Identity>& rpIdentity,
                const TConstString& ikeIdentityContexts, const MStringList& credentialList,
                std::uint32_t vendorPrivateData);
  C_IKEIdentity(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_IKEIdentity>& object, InputStream& in, bool checkType);

  std::uint32_t IKEIdentityType() const { return kIKEIdentityType; }
  // A new counted reference to the identity value.
  TRefPointer<C_Identity> Identity() const { return m_rpIdentity; }
  const TDynamicString& IKEIdentityContexts() const { return m_ikeIdentityContexts; }
  const MStringList& CredentialList() const { return m_credentialList; }

 private:
  TRefPointer<C_Identity> m_rpIdentity;
  TDynamicString m_ikeIdentityContexts;
  MStringList m_credentialList;
};
