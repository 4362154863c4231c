// Filter entries: one criterion that traffic or a peer must meet (an IPv4 address, range or subnet
// on the source or destination side, an IP protocol, a UDP or TCP port range, the peer's
// identification payload or a field of its credential). SA conditions name them in their lists.
//
// Entries built from values are normalised: a range is held low to high, a subnet's address is
// masked, a port range is held low to high. Entries read from the marshalled form keep their values
// as written.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "q2ike/util/namedobject.h"

class C_FilterEntry : public C_NamedObject {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_FilterEntry>& object, InputStream& in, bool checkType);

  std::uint32_t FilterEntryType() const { return m_filterEntryType; }
  bool IsNegated() const { return m_isNegated; }

 protected:
  C_FilterEntry(StatusCode& result, const TConstString& objectName, std::uint32_t filterEntryType, bool isNegated,
                std::uint32_t vendorPrivateData);
  C_FilterEntry(StatusCode& result, InputStream& in, std::uint32_t filterEntryType);

 private:
  std::uint32_t m_filterEntryType;
  bool m_isNegated = false;
};

// The address kinds: whether the address constrains the destination (true) or the source.
class C_FilterEntryDirectional : public C_FilterEntry {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  bool ApplyToDestination() const { return m_applyToDestination; }

 protected:
  C_FilterEntryDirectional(StatusCode& result, const TConstString& objectName, std::uint32_t filterEntryType,
                           bool isNegated, bool applyToDestination, std::uint32_t vendorPrivateData);
  C_FilterEntryDirectional(StatusCode& result, InputStream& in, std::uint32_t filterEntryType);

 private:
  bool m_applyToDestination = false;
};

class C_FilterEntryIPv4Address : public C_FilterEntryDirectional {
 public:
  C_FilterEntryIPv4Address(StatusCode& result, const TConstString& objectName, bool isNegated,
                           bool applyToDestination, const IPAddress& address, std::uint32_t vendorPrivateData);
  C_FilterEntryIPv4Address(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const IPAddress& Address() const { return m_address; }

 private:
  IPAddress m_address;
};

// Built with the two addresses in either order; held with StartAddress not above EndAddress.
class C_FilterEntryIPv4Range : public C_FilterEntryDirectional {
 public:
  C_FilterEntryIPv4Range(StatusCode& result, const TConstString& objectName, bool isNegated, bool applyToDestination,
                         const IPAddress& startAddress, const IPAddress& endAddress, std::uint32_t vendorPrivateData);
  C_FilterEntryIPv4Range(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const IPAddress& StartAddress() const { return m_startAddress; }
  const IPAddress& EndAddress() const { return m_endAddress; }

 protected:
  C_FilterEntryIPv4Range(StatusCode& result, const TConstString& objectName, std::uint32_t filterEntryType,
                         bool isNegated, bool applyToDestination, const IPAddress& startAddress,
                         const IPAddress& endAddress, std::uint32_t vendorPrivateData);
  C_FilterEntryIPv4Range(StatusCode& result, InputStream& in, std::uint32_t filterEntryType);

 private:
  IPAddress m_startAddress;
  IPAddress m_endAddress;
};

// A range of its own kind with two further values carried unchanged.
class C_FilterEntryIPv4RangeV2 : public C_FilterEntryIPv4Range {
 public:
  C_FilterEntryIPv4RangeV2(StatusCode& result, const TConstString& objectName, bool isNegated,
                           bool applyToDestination, const IPAddress& startAddress, const IPAddress& endAddress,
                           bool requireSingleDstIp, std::uint32_t singleDstIpAction, std::uint32_t vendorPrivateData);
  C_FilterEntryIPv4RangeV2(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  bool RequireSingleDstIp() const { return m_requireSingleDstIp; }
  std::uint32_t SingleDstIpAction() const { return m_singleDstIpAction; }

 private:
  bool m_requireSingleDstIp = false;
  std::uint32_t m_singleDstIpAction = 0;
};

// Built with any address; held with the bits outside the mask cleared.
class C_FilterEntryIPv4Subnet : public C_FilterEntryDirectional {
 public:
  C_FilterEntryIPv4Subnet(StatusCode& result, const TConstString& objectName, bool isNegated,
                          bool applyToDestination, const IPAddress& address, const IPAddress& mask,
                          std::uint32_t vendorPrivateData);
  C_FilterEntryIPv4Subnet(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const IPAddress& Address() const { return m_address; }
  const IPAddress& Mask() const { return m_mask; }

 protected:
  C_FilterEntryIPv4Subnet(StatusCode& result, const TConstString& objectName, std::uint32_t filterEntryType,
                          bool isNegated, bool applyToDestination, const IPAddress& address, const IPAddress& mask,
                          std::uint32_t vendorPrivateData);
  C_FilterEntryIPv4Subnet(StatusCode& result, InputStream& in, std::uint32_t filterEntryType);

 private:
  IPAddress m_address;
  IPAddress m_mask;
};

class C_FilterEntryIPv4SubnetV2 : public C_FilterEntryIPv4Subnet {
 public:
  C_FilterEntryIPv4SubnetV2(StatusCode& result, const TConstString& objectName, bool isNegated,
                            bool applyToDestination, const IPAddress& address, const IPAddress& mask,
                            bool contivityMatchAll, std::uint32_t vendorPrivateData);
  C_FilterEntryIPv4SubnetV2(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  bool ContivityMatchAll() const { return m_contivityMatchAll; }

 private:
  bool m_contivityMatchAll = false;
};

class C_FilterEntryProtocol : public C_FilterEntry {
 public:
  C_FilterEntryProtocol(StatusCode& result, const TConstString& objectName, bool isNegated, std::uint8_t protocol,
                        std::uint32_t vendorPrivateData);
  C_FilterEntryProtocol(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint8_t Protocol() const { return m_protocol; }

 protected:
  C_FilterEntryProtocol(StatusCode& result, const TConstString& objectName, std::uint32_t filterEntryType,
                        bool isNegated, std::uint8_t protocol, std::uint32_t vendorPrivateData);
  C_FilterEntryProtocol(StatusCode& result, InputStream& in, std::uint32_t filterEntryType);

 private:
  std::uint8_t m_protocol = 0;
};

// What the UDP and TCP kinds share: the direction the ports apply to and the port range, built in
// either order and held low to high.
class C_FilterEntryPortRange : public C_FilterEntryProtocol {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  bool ApplyToDestination() const { return m_applyToDestination; }
  std::uint16_t StartPort() const { return m_startPort; }
  std::uint16_t EndPort() const { return m_endPort; }

 protected:
  C_FilterEntryPortRange(StatusCode& result, const TConstString& objectName, std::uint32_t filterEntryType,
                         bool isNegated, std::uint8_t protocol, bool applyToDestination, std::uint16_t startPort,
                         std::uint16_t endPort, std::uint32_t vendorPrivateData);
  C_FilterEntryPortRange(StatusCode& result, InputStream& in, std::uint32_t filterEntryType);

 private:
  bool m_applyToDestination = false;
  std::uint16_t m_startPort = 0;
  std::uint16_t m_endPort = 0;
};

// Protocol 17.
class C_FilterEntryUDP : public C_FilterEntryPortRange {
 public:
  C_FilterEntryUDP(StatusCode& result, const TConstString& objectName, bool isNegated, bool applyToDestination,
                   std::uint16_t startPort, std::uint16_t endPort, std::uint32_t vendorPrivateData);
  C_FilterEntryUDP(StatusCode& result, InputStream& in);
};

// Protocol 6.
class C_FilterEntryTCP : public C_FilterEntryPortRange {
 public:
  C_FilterEntryTCP(StatusCode& result, const TConstString& objectName, bool isNegated, bool applyToDestination,
                   std::uint16_t startPort, std::uint16_t endPort, std::uint32_t vendorPrivateData);
  C_FilterEntryTCP(StatusCode& result, InputStream& in);
};

// The identification payload the peer must send. FQDN, USER_FQDN and "Match Any" hold a text;
// DER_ASN1_DN and DER_ASN1_GN hold the DER encoding of the name given as text. Other identity
// types are refused (-12 when built, -13 when read).
class C_FilterEntryPeerIDPayload : public C_FilterEntry {
 public:
  C_FilterEntryPeerIDPayload(StatusCode& result, const TConstString& objectName, bool isNegated,
                             std::uint32_t matchIdentityType, const TConstString& matchIdentityValue,
                             std::uint32_t vendorPrivateData);
  C_FilterEntryPeerIDPayload(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint32_t MatchIdentityType() const { return m_matchIdentityType; }
  // The value of the text types.
  const TDynamicString& MatchIdentityText() const { return m_matchIdentityText; }
  // The DER bytes of the name types.
  const DynamicByteArray& MatchIdentityDER() const { return m_matchIdentityDER; }

 private:
  std::uint32_t m_matchIdentityType = 0;
  TDynamicString m_matchIdentityText;
  DynamicByteArray m_matchIdentityDER;
};

// One field of the peer's credential and the value it must have.
class C_FilterEntryCredential : public C_FilterEntry {
 public:
  C_FilterEntryCredential(StatusCode& result, const TConstString& objectName, bool isNegated,
                          const TConstString& matchFieldName, const TConstString& matchFieldValue,
                          std::uint32_t credentialType, std::uint32_t vendorPrivateData);
  C_FilterEntryCredential(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const TDynamicString& MatchFieldName() const { return m_matchFieldName; }
  const TDynamicString& MatchFieldValue() const { return m_matchFieldValue; }
  std::uint32_t CredentialType() const { return m_credentialType; }

 private:
  TDynamicString m_matchFieldName;
  TDynamicString m_matchFieldValue;
  std::uint32_t m_credentialType = 0;
};
