// IKE events: the messages the IKE service raises for its clients (a phase-1 or phase-2
// negotiation completed, the policy store failed validation, the gateway sent XAUTH or mode-config
// attributes, extended authentication succeeded or failed, an audit record). Clients fetch them in
// the marshalled form below; an XAUTH request is answered by posting its attribute-list event back
// with the answering attributes.
//
// Marshalled form (big-endian): type (1) | SequenceNumber (4) | TimeStamp (8) | the type's fields.
#pragma once

#include <cstdint>

#include "mlib/bytearray.h"
#include "mlib/ipaddress.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mtlist"
#include "mlib/refcount.h"
#include "mlib/stream.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/modeconfigattribute.h"

class C_IKEEvent : public RefCountedObject {
 public:
  C_IKEEvent(const C_IKEEvent&) = delete;
  C_IKEEvent& operator=(const C_IKEEvent&) = delete;
  ~C_IKEEvent() override = default;

  // Writes the header and the type's fields; result is 0 or the first failing write's status.
  virtual void Marshal(StatusCode& result, OutputStream& out) const;

  // Reads one event, type byte first. A type outside 1..7 gives -13 and leaves the pointer as it
  // was; a failure after the event was made leaves it empty.
  static void Unmarshal(StatusCode& result, TRefPointer<C_IKEEvent>& rpEvent, InputStream& in);

  std::uint32_t GetType() const { return m_type; }
  std::uint32_t SequenceNumber() const { return m_sequenceNumber; }
  std::uint64_t TimeStamp() const { return m_timeStamp; }

 protected:
  C_IKEEvent(std::uint32_t type, std::uint32_t sequenceNumber, std::uint64_t timeStamp)
      : m_type(type), m_sequenceNumber(sequenceNumber), m_timeStamp(timeStamp) {}
  // Reads the rest of the header; the type byte was read by Unmarshal.
  C_IKEEvent(StatusCode& result, std::uint32_t type, InputStream& in);

 private:
  std::uint32_t m_type;
  std::uint32_t m_sequenceNumber = 0;
  std::uint64_t m_timeStamp = 0;
};

class C_AuditEvent : public C_IKEEvent {
 public:
  C_AuditEvent(StatusCode& result, std::uint32_t sequenceNumber, std::uint64_t timeStamp, std::uint32_t auditId,
               const IPAddress& srcIP, const IPAddress& dstIP, std::uint64_t auditTime, std::uint32_t spi,
               std::uint32_t seqNum, std::uint32_t data, const TConstString& msg);
  C_AuditEvent(StatusCode& result, InputStream& in);
  // The addresses go last on the wire.
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint32_t AuditId() const { return m_auditId; }
  const IPAddress& SrcIP() const { return m_srcIP; }
  const IPAddress& DstIP() const { return m_dstIP; }
  std::uint64_t AuditTime() const { return m_auditTime; }
  std::uint32_t SPI() const { return m_spi; }
  std::uint32_t SeqNum() const { return m_seqNum; }
  std::uint32_t Data() const { return m_data; }
  const TDynamicString& Msg() const { return m_msg; }

 private:
  std::uint32_t m_auditId = 0;
  IPAddress m_srcIP;
  IPAddress m_dstIP;
  std::uint64_t m_auditTime = 0;
  std::uint32_t m_spi = 0;
  std::uint32_t m_seqNum = 0;
  std::uint32_t m_data = 0;
  TDynamicString m_msg;
};

// What the phase-1, XAUTH complete and XAUTH failed events carry: the engine's network interface,
// the peer and the phase-1 session.
class C_IKESessionEvent : public C_IKEEvent {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint32_t NetworkInterfaceUID() const { return m_networkInterfaceUID; }
  std::uint32_t PeerUID() const { return m_peerUID; }
  std::uint32_t Phase1SessionUID() const { return m_phase1SessionUID; }

 protected:
  C_IKESessionEvent(std::uint32_t type, std::uint32_t sequenceNumber, std::uint64_t timeStamp,
                    std::uint32_t networkInterfaceUID, std::uint32_t peerUID, std::uint32_t phase1SessionUID)
      : C_IKEEvent(type, sequenceNumber, timeStamp),
        m_networkInterfaceUID(networkInterfaceUID),
        m_peerUID(peerUID),
        m_phase1SessionUID(phase1SessionUID) {}
  C_IKESessionEvent(StatusCode& result, std::uint32_t type, InputStream& in);

 private:
  std::uint32_t m_networkInterfaceUID = 0;
  std::uint32_t m_peerUID = 0;
  std::uint32_t m_phase1SessionUID = 0;
};

class C_Phase1SessionCompleteEvent : public C_IKESessionEvent {
 public:
  C_Phase1SessionCompleteEvent(std::uint32_t sequenceNumber, std::uint64_t timeStamp,
                               std::uint32_t networkInterfaceUID, std::uint32_t peerUID,
                               std::uint32_t phase1SessionUID)
      : C_IKESessionEvent(IKE_EVENT_PHASE1_COMPLETE, sequenceNumber, timeStamp, networkInterfaceUID, peerUID,
                          phase1SessionUID) {}
  C_Phase1SessionCompleteEvent(StatusCode& result, InputStream& in)
      : C_IKESessionEvent(result, IKE_EVENT_PHASE1_COMPLETE, in) {}
};

class C_Phase2SessionCompleteEvent : public C_IKESessionEvent {
 public:
  C_Phase2SessionCompleteEvent(std::uint32_t sequenceNumber, std::uint64_t timeStamp,
                               std::uint32_t networkInterfaceUID, std::uint32_t peerUID,
                               std::uint32_t phase1SessionUID, std::uint32_t phase2SessionUID)
      : C_IKESessionEvent(IKE_EVENT_PHASE2_COMPLETE, sequenceNumber, timeStamp, networkInterfaceUID, peerUID,
                          phase1SessionUID),
        m_phase2SessionUID(phase2SessionUID) {}
  C_Phase2SessionCompleteEvent(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint32_t Phase2SessionUID() const { return m_phase2SessionUID; }

 private:
  std::uint32_t m_phase2SessionUID = 0;
};

class C_XAuthCompleteEvent : public C_IKESessionEvent {
 public:
  C_XAuthCompleteEvent(std::uint32_t sequenceNumber, std::uint64_t timeStamp, std::uint32_t networkInterfaceUID,
                       std::uint32_t peerUID, std::uint32_t phase1SessionUID)
      : C_IKESessionEvent(IKE_EVENT_XAUTH_COMPLETE, sequenceNumber, timeStamp, networkInterfaceUID, peerUID,
                          phase1SessionUID) {}
  C_XAuthCompleteEvent(StatusCode& result, InputStream& in) : C_IKESessionEvent(result, IKE_EVENT_XAUTH_COMPLETE, in) {}
};

class C_XAuthFailedEvent : public C_IKESessionEvent {
 public:
  C_XAuthFailedEvent(std::uint32_t sequenceNumber, std::uint64_t timeStamp, std::uint32_t networkInterfaceUID,
                     std::uint32_t peerUID, std::uint32_t phase1SessionUID)
      : C_IKESessionEvent(IKE_EVENT_XAUTH_FAILED, sequenceNumber, timeStamp, networkInterfaceUID, peerUID,
                          phase1SessionUID) {}
  C_XAuthFailedEvent(StatusCode& result, InputStream& in) : C_IKESessionEvent(result, IKE_EVENT_XAUTH_FAILED, in) {}
};

// The policy store failed validation: Object is missing or invalid, Parent refers to it.
class C_InvalidPolicyStoreEvent : public C_IKEEvent {
 public:
  C_InvalidPolicyStoreEvent(StatusCode& result, std::uint32_t sequenceNumber, std::uint64_t timeStamp,
                            std::uint32_t errorCode, const TConstString& object, const TConstString& parent);
  C_InvalidPolicyStoreEvent(StatusCode& result, InputStream& in);
  // ErrorCode travels as its low byte.
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint32_t ErrorCode() const { return m_errorCode; }
  const TDynamicString& Object() const { return m_object; }
  const TDynamicString& Parent() const { return m_parent; }

 private:
  std::uint32_t m_errorCode = 0;
  TDynamicString m_object;
  TDynamicString m_parent;
};

// XAUTH request or mode-config attributes of one transaction exchange, with what identifies the
// exchange: local address, peer address and port, the cookies and the message ID.
class C_AttributeListEvent : public C_IKEEvent {
 public:
  using Cookie = TFixedByteArray<8>;
  using MessageID = TFixedByteArray<4>;

  // The attribute list starts empty; fill it through Attributes().
  C_AttributeListEvent(std::uint32_t sequenceNumber, std::uint64_t timeStamp, const IPAddress& localAddress,
                       const IPAddress& peerAddress, std::uint16_t peerPort, const ByteArray& initiatorCookie,
                       const ByteArray& responderCookie, const ByteArray& messageId, std::uint16_t identifier,
                       bool isRepeatedRequest, bool isXAuthRequest);
  C_AttributeListEvent(StatusCode& result, InputStream& in);
  // The count is one byte: a list of more than 255 attributes is refused (-13) before anything is
  // written.
  void Marshal(StatusCode& result, OutputStream& out) const override;

  bool IsXAuthRequest() const { return m_bIsXAUTHRequest; }
  bool IsRepeatedRequest() const { return m_isRepeatedRequest; }
  const IPAddress& LocalAddress() const { return m_localAddress; }
  const IPAddress& PeerAddress() const { return m_peerAddress; }
  std::uint16_t PeerPort() const { return m_peerPort; }
  const Cookie& InitiatorCookie() const { return m_initiatorCookie; }
  const Cookie& ResponderCookie() const { return m_responderCookie; }
  const MessageID& MessageId() const { return m_messageId; }
  std::uint16_t Identifier() const { return m_identifier; }
  const mTList<C_ModeConfigAttribute>& Attributes() const { return m_attributes; }
  mTList<C_ModeConfigAttribute>& Attributes() { return m_attributes; }

 private:
  IPAddress m_localAddress;
  IPAddress m_peerAddress;
  std::uint16_t m_peerPort = 0;
  Cookie m_initiatorCookie;
  Cookie m_responderCookie;
  MessageID m_messageId;
  std::uint16_t m_identifier = 0;
  mTList<C_ModeConfigAttribute> m_attributes;
  bool m_isRepeatedRequest = false;
  bool m_bIsXAUTHRequest = false;
};
