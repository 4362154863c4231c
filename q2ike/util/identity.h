// Identity values of ISAKMP (RFC 2407 identification types): what a peer says it is, and what the
// policy says this device is. Not named objects: they live inside IKE identities and credentials,
// travel in the IKE RPC and fill the identification payloads of IKE messages.
//
// Marshalled form (big-endian):   type (1) | protocol (1) | port (2) | value
//   IPV4_ADDR          4 address bytes
//   FQDN, USER_FQDN    the characters, no NUL and no length: the enclosing length bounds them
//   IPV4_ADDR_SUBNET   4 address bytes, 4 mask bytes
//   IPV4_ADDR_RANGE    4 bytes low, 4 bytes high
//   DER_ASN1_DN/GN,    a 32-bit length, then the value bytes
//   KEY_ID
// The identification-payload body is the same, except that the byte kinds leave out the length.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/refcount.h"
#include "mlib/stream.h"
#include "q2ike/util/enumerationnames.h"

class C_Identity : public RefCountedObject {
 public:
  C_Identity(const C_Identity&) = delete;
  C_Identity& operator=(const C_Identity&) = delete;
  ~C_Identity() override = default;

  // The marshalled form; result is 0 or the first failing write's status.
  virtual void Marshal(StatusCode& result, OutputStream& out) const;
  // The body of an identification payload (ID type, protocol, port, identification data).
  virtual void MarshalIDPayload(StatusCode& result, OutputStream& out) const;

  // Reads one identity, type byte first. For the byte kinds a non-zero length is the number of
  // value bytes that follow (the payload form); 0 reads the marshalled form's length field. A
  // failure leaves the result empty.
  static void Unmarshal(StatusCode& result, TRefPointer<C_Identity>& rpResult, InputStream& in, std::uint32_t length);

  // Only the IKE service carries these two (q2ike/util/ike/identityorder.cpp).
  // Three-way order: negative, 0 or positive as this identity goes before, equals or goes after
  // the other. Type first, then (unless skipped) protocol and port, then the kind's value:
  // addresses byte by byte (a subnet or range by its first address, then its second); texts and
  // byte values shorter first, equal lengths byte by byte (case counts).
  int Compare(const C_Identity& other, bool skipProtocolAndPort) const;
  // The one-line log text ("IP:10.0.0.1:500:17": port before protocol; at most 200 characters of
  // a text). A distinguished name or general names that cannot be read as text return the
  // reader's status and leave the text as it was.
  StatusCode ToString(TString& text) const;

  E_IdentityType IdentityType() const { return m_identityType; }
  std::uint8_t Protocol() const { return m_protocol; }
  std::uint16_t Port() const { return m_port; }

 protected:
  C_Identity(E_IdentityType identityType, std::uint8_t protocol, std::uint16_t port)
      : m_identityType(identityType), m_protocol(protocol), m_port(port) {}
  // Reads the protocol and the port; the type byte was read by Unmarshal.
  C_Identity(StatusCode& result, E_IdentityType identityType, InputStream& in);

  // The type, protocol and port.
  void MarshalHeader(StatusCode& result, OutputStream& out) const;

 private:
  E_IdentityType m_identityType;
  std::uint8_t m_protocol = 0;
  std::uint16_t m_port = 0;
};

class C_IdentityIPv4 : public C_Identity {
 public:
  C_IdentityIPv4(StatusCode& result, const IPAddress& address, std::uint8_t protocol, std::uint16_t port);
  C_IdentityIPv4(StatusCode& result, InputStream& in, std::uint32_t length);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const IPAddress& Address() const { return m_address; }

 private:
  IPAddress m_address;
};

// The text kinds: the characters end at a 0 byte or where the data ends.
class C_IdentityString : public C_Identity {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const TDynamicString& Text() const { return m_text; }

 protected:
  C_IdentityString(StatusCode& result, E_IdentityType identityType, const TConstString& text, std::uint8_t protocol,
                   std::uint16_t port);
  C_IdentityString(StatusCode& result, E_IdentityType identityType, InputStream& in);

 private:
  TDynamicString m_text;
};

class C_IdentityFQDN : public C_IdentityString {
 public:
  C_IdentityFQDN(StatusCode& result, const TConstString& fqdn, std::uint8_t protocol, std::uint16_t port);
  C_IdentityFQDN(StatusCode& result, InputStream& in, std::uint32_t length);

  const TDynamicString& FQDN() const { return Text(); }
};

class C_IdentityUserFQDN : public C_IdentityString {
 public:
  C_IdentityUserFQDN(StatusCode& result, const TConstString& userFQDN, std::uint8_t protocol, std::uint16_t port);
  C_IdentityUserFQDN(StatusCode& result, InputStream& in, std::uint32_t length);

  const TDynamicString& UserFQDN() const { return Text(); }
};

// The address is kept as given, not masked.
class C_IdentityIPv4Subnet : public C_Identity {
 public:
  C_IdentityIPv4Subnet(StatusCode& result, const IPAddress& address, const IPAddress& mask, std::uint8_t protocol,
                       std::uint16_t port);
  C_IdentityIPv4Subnet(StatusCode& result, InputStream& in, std::uint32_t length);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const IPAddress& Address() const { return m_address; }
  const IPAddress& Mask() const { return m_mask; }

 private:
  IPAddress m_address;
  IPAddress m_mask;
};

// Built only with low not above high (-12 otherwise); read in either order, the smaller becomes low.
class C_IdentityIPv4Range : public C_Identity {
 public:
  C_IdentityIPv4Range(StatusCode& result, const IPAddress& low, const IPAddress& high, std::uint8_t protocol,
                      std::uint16_t port);
  C_IdentityIPv4Range(StatusCode& result, InputStream& in, std::uint32_t length);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  const IPAddress& Low() const { return m_low; }
  const IPAddress& High() const { return m_high; }

 private:
  IPAddress m_low;
  IPAddress m_high;
};

// The byte kinds: a length field in the marshalled form, none in the payload body.
class C_IdentityBytes : public C_Identity {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;
  void MarshalIDPayload(StatusCode& result, OutputStream& out) const override;

  const DynamicByteArray& Value() const { return m_value; }

 protected:
  C_IdentityBytes(E_IdentityType identityType, std::uint8_t protocol, std::uint16_t port)
      : C_Identity(identityType, protocol, port) {}
  C_IdentityBytes(StatusCode& result, E_IdentityType identityType, InputStream& in, std::uint32_t length);

  DynamicByteArray m_value;
};

// The DER Name of a distinguished-name text ("CN=John Smith, O=Acme").
class C_IdentityDERASN1DN : public C_IdentityBytes {
 public:
  C_IdentityDERASN1DN(StatusCode& result, const TConstString& distinguishedName, std::uint8_t protocol,
                      std::uint16_t port);
  C_IdentityDERASN1DN(StatusCode& result, InputStream& in, std::uint32_t length);
};

// The DER GeneralNames of a general-name text ("DNS=gw.example.net; IP=10.1.2.3").
class C_IdentityDERASN1GN : public C_IdentityBytes {
 public:
  C_IdentityDERASN1GN(StatusCode& result, const TConstString& generalName, std::uint8_t protocol,
                      std::uint16_t port);
  C_IdentityDERASN1GN(StatusCode& result, InputStream& in, std::uint32_t length);
};

// The key identifier is the text's characters as bytes, without a NUL.
class C_IdentityKeyID : public C_IdentityBytes {
 public:
  C_IdentityKeyID(StatusCode& result, const TConstString& keyID, std::uint8_t protocol, std::uint16_t port);
  C_IdentityKeyID(StatusCode& result, InputStream& in, std::uint32_t length);
};
