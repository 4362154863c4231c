// The IP protocol endpoint: the IKE ports of the service's endpoint and the names of the IPsec
// policy groups and IKE identities that apply to it. A connection is activated by replacing the
// endpoint named "default".
#pragma once

#include <cstdint>

#include "mlib/mstringlist"
#include "q2ike/util/namedobject.h"

// Every endpoint the system builds or reads uses these ports unless told otherwise.
inline constexpr std::uint16_t kDefaultIKEPort = 500;
inline constexpr std::uint16_t kDefaultIKENATTPort = 4500;
inline constexpr std::uint16_t kDefaultThirdPort = 4502;

class C_IPProtocolEndpoint : public C_NamedObject {
 public:
  C_IPProtocolEndpoint(StatusCode& result, const TConstString& objectName, std::uint16_t ikePort,
                       std::uint16_t ikeNATTPort, std::uint16_t thirdPort, const MStringList& ipsecPolicyGroupList,
                       const MStringList& ikeIdentityList, std::uint32_t vendorPrivateData);
  // The marshalled form's tail: IKENATTPort may be missing (4500); ThirdPort is written but
  // never read, and always reads as 4502.
  C_IPProtocolEndpoint(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_IPProtocolEndpoint>& object, InputStream& in,
                        bool checkType);

  std::uint32_t EndpointType() const { return 1; }
  std::uint16_t IKEPort() const { return m_ikePort; }
  std::uint16_t IKENATTPort() const { return m_ikeNATTPort; }
  std::uint16_t ThirdPort() const { return m_thirdPort; }
  const MStringList& IPSecPolicyGroupList() const { return m_ipsecPolicyGroupList; }
  const MStringList& IKE_IdentityList() const { return m_ikeIdentityList; }

 private:
  std::uint16_t m_ikePort = kDefaultIKEPort;
  std::uint16_t m_ikeNATTPort = kDefaultIKENATTPort;
  std::uint16_t m_thirdPort = kDefaultThirdPort;
  MStringList m_ipsecPolicyGroupList;
  MStringList m_ikeIdentityList;
};
