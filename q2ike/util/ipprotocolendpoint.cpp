#include "q2ike/util/ipprotocolendpoint.h"

#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {
const NamedObjectSubKind kIPProtocolEndpointSubKinds[] = {
    {1, CreateFromStream<C_IPProtocolEndpoint>},
};
}  // namespace

const NamedObjectKind kIPProtocolEndpointKind = {NAMED_OBJECT_IP_PROTOCOL_ENDPOINT,
                                                 "Unmarshal IPProtocol Endpoint Types dont match %d!=%d",
                                                 "Unsupported IP ProtocolEndpoint Type %d",
                                                 "q2ike/util/ipprotocolendpoint",
                                                 kIPProtocolEndpointSubKinds,
                                                 1};

C_IPProtocolEndpoint::C_IPProtocolEndpoint(StatusCode& result, const TConstString& objectName,
                                           std::uint16_t ikePort, std::uint16_t ikeNATTPort,
                                           std::uint16_t thirdPort, const MStringList& ipsecPolicyGroupList,
                                           const MStringList& ikeIdentityList, std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_IP_PROTOCOL_ENDPOINT, objectName, vendorPrivateData),
      m_ikePort(ikePort),
      m_ikeNATTPort(ikeNATTPort),
      m_thirdPort(thirdPort) {
  CopyNameList(result, m_ipsecPolicyGroupList, ipsecPolicyGroupList);
  CopyNameList(result, m_ikeIdentityList, ikeIdentityList);
}

C_IPProtocolEndpoint::C_IPProtocolEndpoint(StatusCode& result, InputStream& in)
    : C_NamedObject(result, NAMED_OBJECT_IP_PROTOCOL_ENDPOINT, in) {
  FieldReader(in, result).U16(m_ikePort).NameList(m_ipsecPolicyGroupList).NameList(m_ikeIdentityList);
  if (result < 0) return;
  // Endpoints written before the NAT-traversal port existed end here.
  StatusCode tail = MSUCCESS;
  FieldReader(in, tail).U16(m_ikeNATTPort);
  if (tail == MERR_END_OF_DATA)
    m_ikeNATTPort = kDefaultIKENATTPort;
  else
    result = tail;
}

void C_IPProtocolEndpoint::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, EndpointType());
  FieldWriter(out, result)
      .U16(m_ikePort)
      .NameList(m_ipsecPolicyGroupList)
      .NameList(m_ikeIdentityList)
      .U16(m_ikeNATTPort)
      .U16(m_thirdPort);
}

void C_IPProtocolEndpoint::Unmarshal(StatusCode& result, TRefPointer<C_IPProtocolEndpoint>& object,
                                     InputStream& in, bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kIPProtocolEndpointKind);
}
