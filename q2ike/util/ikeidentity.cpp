#include "q2ike/util/ikeidentity.h"

#include "mlib/bytearraystream.h"
#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {
const NamedObjectSubKind kIKEIdentitySubKinds[] = {
    {kIKEIdentityType, CreateFromStream<C_IKEIdentity>},
};
}  // namespace

const NamedObjectKind kIKEIdentityKind = {NAMED_OBJECT_IKE_IDENTITY,
                                          "Unmarshal IKE Identity Types dont match %d!=%d",
                                          "Unsupported IKE Identity Type %d",
                                          "q2ike/util/ikeidentity",
                                          kIKEIdentitySubKinds,
                                          1};

C_IKEIdentity::C_IKEIdentity(StatusCode& result, const TConstString& objectName,
                             const TRefPointer<C_Identity>& rpIdentity, const TConstString& ikeIdentityContexts,
                             const MStringList& credentialList, std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_IKE_IDENTITY, objectName, vendorPrivateData), m_rpIdentity(rpIdentity) {
  if (result >= 0 && !m_rpIdentity) result = MERR_INVALID_ARGUMENT;
  if (result >= 0) result = m_ikeIdentityContexts.Assign(ikeIdentityContexts);
  CopyNameList(result, m_credentialList, credentialList);
}

// The identity is read from its own L bytes, so a text identity ends where they end. L is not
// capped (a distinguished name may be long) but may not claim more than the data holds.
C_IKEIdentity::C_IKEIdentity(StatusCode& result, InputStream& in) : C_NamedObject(result, NAMED_OBJECT_IKE_IDENTITY, in) {
  DynamicByteArray marshalled;
  FieldReader(in, result).Bytes(marshalled);
  if (result < 0) return;
  ByteArrayInputStream identityIn(marshalled);
  C_Identity::Unmarshal(result, m_rpIdentity, identityIn, 0);
  FieldReader(in, result).Text(m_ikeIdentityContexts).NameList(m_credentialList);
}

void C_IKEIdentity::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, kIKEIdentityType);
  if (result < 0) return;
  ExpandingByteArrayOutputStream identity;
  m_rpIdentity->Marshal(result, identity);
  if (result < 0) return;
  FieldWriter(out, result).Bytes(identity.GetByteArray()).Text(m_ikeIdentityContexts).NameList(m_credentialList);
}

void C_IKEIdentity::Unmarshal(StatusCode& result, TRefPointer<C_IKEIdentity>& object, InputStream& in,
                              bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kIKEIdentityKind);
}
