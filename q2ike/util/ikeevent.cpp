#include "q2ike/util/ikeevent.h"

#include <new>

#include "mlib/log.h"
#include "q2ike/util/fieldcodec.h"

namespace {

constexpr std::uint32_t kMaxAttributes = 255;

template <class T>
C_IKEEvent* Create(StatusCode& result, InputStream& in) {
  return new (std::nothrow) T(result, in);
}

using EventFactory = C_IKEEvent* (*)(StatusCode&, InputStream&);

EventFactory FactoryOf(std::uint8_t type) {
  switch (type) {
    case IKE_EVENT_AUDIT: return Create<C_AuditEvent>;
    case IKE_EVENT_PHASE1_COMPLETE: return Create<C_Phase1SessionCompleteEvent>;
    case IKE_EVENT_PHASE2_COMPLETE: return Create<C_Phase2SessionCompleteEvent>;
    case IKE_EVENT_INVALID_POLICY_STORE: return Create<C_InvalidPolicyStoreEvent>;
    case IKE_EVENT_XAUTH_ATTRIBUTE_LIST: return Create<C_AttributeListEvent>;
    case IKE_EVENT_XAUTH_COMPLETE: return Create<C_XAuthCompleteEvent>;
    case IKE_EVENT_XAUTH_FAILED: return Create<C_XAuthFailedEvent>;
    default: return nullptr;
  }
}

void ReadU64(StatusCode& result, InputStream& in, std::uint64_t& value) {
  if (result >= 0) result = in.ReadU64BE(value);
}

void WriteU64(StatusCode& result, OutputStream& out, std::uint64_t value) {
  if (result >= 0) result = out.WriteU64BE(value);
}

void ReadFixed(StatusCode& result, InputStream& in, ByteArray& bytes) {
  if (result >= 0) result = in.ReadFully(bytes);
}

void WriteFixed(StatusCode& result, OutputStream& out, const ByteArray& bytes) {
  if (result >= 0) result = out.Write(bytes);
}

}  // namespace

C_IKEEvent::C_IKEEvent(StatusCode& result, std::uint32_t type, InputStream& in) : m_type(type) {
  FieldReader(in, result).U32(m_sequenceNumber);
  ReadU64(result, in, m_timeStamp);
}

void C_IKEEvent::Marshal(StatusCode& result, OutputStream& out) const {
  result = MSUCCESS;
  FieldWriter(out, result).U8(m_type).U32(m_sequenceNumber);
  WriteU64(result, out, m_timeStamp);
}

void C_IKEEvent::Unmarshal(StatusCode& result, TRefPointer<C_IKEEvent>& rpEvent, InputStream& in) {
  std::uint8_t type = 0;
  result = in.ReadByte(type);
  if (result < 0) return;
  EventFactory factory = FactoryOf(type);
  if (factory == nullptr) {
    LogCritical(GetGlobalLog(), 0, "Unknown type of event in unmarshaling, %d", type);
    result = MERR_MALFORMED;
    return;
  }
  StatusCode constructed = MSUCCESS;
  C_IKEEvent* rpObj = factory(constructed, in);
  if (rpObj == nullptr) {
    LogAllocationFailure("rpObj", "q2ike/util/ikeevent", __LINE__);
    rpEvent.Reset();
    result = MERR_NO_MEMORY;
    return;
  }
  rpEvent = rpObj;
  if (constructed < 0) rpEvent.Reset();
  result = constructed;
}

C_AuditEvent::C_AuditEvent(StatusCode& result, std::uint32_t sequenceNumber, std::uint64_t timeStamp,
                           std::uint32_t auditId, const IPAddress& srcIP, const IPAddress& dstIP,
                           std::uint64_t auditTime, std::uint32_t spi, std::uint32_t seqNum, std::uint32_t data,
                           const TConstString& msg)
    : C_IKEEvent(IKE_EVENT_AUDIT, sequenceNumber, timeStamp),
      m_auditId(auditId),
      m_srcIP(srcIP),
      m_dstIP(dstIP),
      m_auditTime(auditTime),
      m_spi(spi),
      m_seqNum(seqNum),
      m_data(data) {
  if (result >= 0) result = m_msg.Assign(msg);
}

C_AuditEvent::C_AuditEvent(StatusCode& result, InputStream& in) : C_IKEEvent(result, IKE_EVENT_AUDIT, in) {
  FieldReader(in, result).U32(m_auditId);
  ReadU64(result, in, m_auditTime);
  FieldReader(in, result).U32(m_spi).U32(m_seqNum).U32(m_data).Text(m_msg).Address(m_srcIP).Address(m_dstIP);
}

void C_AuditEvent::Marshal(StatusCode& result, OutputStream& out) const {
  C_IKEEvent::Marshal(result, out);
  FieldWriter(out, result).U32(m_auditId);
  WriteU64(result, out, m_auditTime);
  FieldWriter(out, result).U32(m_spi).U32(m_seqNum).U32(m_data).Text(m_msg).Address(m_srcIP).Address(m_dstIP);
}

C_IKESessionEvent::C_IKESessionEvent(StatusCode& result, std::uint32_t type, InputStream& in)
    : C_IKEEvent(result, type, in) {
  FieldReader(in, result).U32(m_networkInterfaceUID).U32(m_peerUID).U32(m_phase1SessionUID);
}

void C_IKESessionEvent::Marshal(StatusCode& result, OutputStream& out) const {
  C_IKEEvent::Marshal(result, out);
  FieldWriter(out, result).U32(m_networkInterfaceUID).U32(m_peerUID).U32(m_phase1SessionUID);
}

C_Phase2SessionCompleteEvent::C_Phase2SessionCompleteEvent(StatusCode& result, InputStream& in)
    : C_IKESessionEvent(result, IKE_EVENT_PHASE2_COMPLETE, in) {
  FieldReader(in, result).U32(m_phase2SessionUID);
}

void C_Phase2SessionCompleteEvent::Marshal(StatusCode& result, OutputStream& out) const {
  C_IKESessionEvent::Marshal(result, out);
  FieldWriter(out, result).U32(m_phase2SessionUID);
}

C_InvalidPolicyStoreEvent::C_InvalidPolicyStoreEvent(StatusCode& result, std::uint32_t sequenceNumber,
                                                     std::uint64_t timeStamp, std::uint32_t errorCode,
                                                     const TConstString& object, const TConstString& parent)
    : C_IKEEvent(IKE_EVENT_INVALID_POLICY_STORE, sequenceNumber, timeStamp), m_errorCode(errorCode) {
  if (result >= 0) result = m_object.Assign(object);
  if (result >= 0) result = m_parent.Assign(parent);
}

C_InvalidPolicyStoreEvent::C_InvalidPolicyStoreEvent(StatusCode& result, InputStream& in)
    : C_IKEEvent(result, IKE_EVENT_INVALID_POLICY_STORE, in) {
  FieldReader(in, result).U8(m_errorCode).Text(m_object).Text(m_parent);
}

void C_InvalidPolicyStoreEvent::Marshal(StatusCode& result, OutputStream& out) const {
  C_IKEEvent::Marshal(result, out);
  FieldWriter(out, result).U8(m_errorCode).Text(m_object).Text(m_parent);
}

C_AttributeListEvent::C_AttributeListEvent(std::uint32_t sequenceNumber, std::uint64_t timeStamp,
                                           const IPAddress& localAddress, const IPAddress& peerAddress,
                                           std::uint16_t peerPort, const ByteArray& initiatorCookie,
                                           const ByteArray& responderCookie, const ByteArray& messageId,
                                           std::uint16_t identifier, bool isRepeatedRequest, bool isXAuthRequest)
    : C_IKEEvent(IKE_EVENT_XAUTH_ATTRIBUTE_LIST, sequenceNumber, timeStamp),
      m_localAddress(localAddress),
      m_peerAddress(peerAddress),
      m_peerPort(peerPort),
      m_initiatorCookie(initiatorCookie),
      m_responderCookie(responderCookie),
      m_messageId(messageId),
      m_identifier(identifier),
      m_isRepeatedRequest(isRepeatedRequest),
      m_bIsXAUTHRequest(isXAuthRequest) {}

C_AttributeListEvent::C_AttributeListEvent(StatusCode& result, InputStream& in)
    : C_IKEEvent(result, IKE_EVENT_XAUTH_ATTRIBUTE_LIST, in) {
  FieldReader(in, result).Address(m_localAddress).Address(m_peerAddress).U16(m_peerPort);
  ReadFixed(result, in, m_initiatorCookie);
  ReadFixed(result, in, m_responderCookie);
  ReadFixed(result, in, m_messageId);
  std::uint8_t count = 0;
  FieldReader(in, result).U16(m_identifier).U8(count);
  for (std::uint32_t i = 0; result >= 0 && i < count; ++i) {
    TRefPointer<C_ModeConfigAttribute> rpAttribute;
    C_ModeConfigAttribute::Unmarshal(result, rpAttribute, in);
    if (result >= 0) result = m_attributes.Append(std::move(rpAttribute));
  }
  FieldReader(in, result).Bool(m_isRepeatedRequest).Bool(m_bIsXAUTHRequest);
}

void C_AttributeListEvent::Marshal(StatusCode& result, OutputStream& out) const {
  std::uint32_t count = 0;
  for (auto it = m_attributes.Begin(); it; ++it) {
    // An empty node has no form to write.
    if (!*it) {
      result = MERR_INVALID_ARGUMENT;
      return;
    }
    ++count;
  }
  if (count > kMaxAttributes) {
    LogError(GetGlobalLog(), 0, "Attribute list of %u attributes is longer than %u", count, kMaxAttributes);
    result = MERR_MALFORMED;
    return;
  }
  C_IKEEvent::Marshal(result, out);
  FieldWriter(out, result).Address(m_localAddress).Address(m_peerAddress).U16(m_peerPort);
  WriteFixed(result, out, m_initiatorCookie);
  WriteFixed(result, out, m_responderCookie);
  WriteFixed(result, out, m_messageId);
  FieldWriter(out, result).U16(m_identifier).U8(count);
  for (auto it = m_attributes.Begin(); result >= 0 && it; ++it) (*it)->Marshal(result, out);
  FieldWriter(out, result).Bool(m_isRepeatedRequest).Bool(m_bIsXAUTHRequest);
}
