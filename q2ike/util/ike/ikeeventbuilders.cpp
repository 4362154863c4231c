#include "q2ike/util/ike/ikeeventbuilders.h"

#include <atomic>

#include "mlib/clock.h"

namespace {

std::atomic<std::uint32_t> g_eventSequenceNumber{0};

template <class T>
std::uint32_t UIDOf(const TRefPointer<T>& rpObject) {
  return rpObject.Get() != nullptr ? GetUID(*rpObject) : 0;
}

}  // namespace

std::uint32_t NextIKEEventSequenceNumber() { return g_eventSequenceNumber.fetch_add(1); }

C_Phase1SessionCompleteEvent::C_Phase1SessionCompleteEvent(const TRefPointer<C_NetworkInterface>& rpNetworkInterface,
                                                           const TRefPointer<C_Peer>& rpPeer,
                                                           const TRefPointer<C_Phase1Session>& rpPhase1Session)
    : C_Phase1SessionCompleteEvent(NextIKEEventSequenceNumber(), GetMillisecondCounter(), UIDOf(rpNetworkInterface),
                                   UIDOf(rpPeer), UIDOf(rpPhase1Session)) {}

C_Phase2SessionCompleteEvent::C_Phase2SessionCompleteEvent(const TRefPointer<C_NetworkInterface>& rpNetworkInterface,
                                                           const TRefPointer<C_Peer>& rpPeer,
                                                           const TRefPointer<C_Phase1Session>& rpPhase1Session,
                                                           const TRefPointer<C_Phase2Session>& rpPhase2Session)
    : C_Phase2SessionCompleteEvent(NextIKEEventSequenceNumber(), GetMillisecondCounter(), UIDOf(rpNetworkInterface),
                                   UIDOf(rpPeer), UIDOf(rpPhase1Session), UIDOf(rpPhase2Session)) {}

C_XAuthCompleteEvent::C_XAuthCompleteEvent(const TRefPointer<C_NetworkInterface>& rpNetworkInterface,
                                           const TRefPointer<C_Peer>& rpPeer,
                                           const TRefPointer<C_Phase1Session>& rpPhase1Session)
    : C_XAuthCompleteEvent(NextIKEEventSequenceNumber(), GetMillisecondCounter(), UIDOf(rpNetworkInterface),
                           UIDOf(rpPeer), UIDOf(rpPhase1Session)) {}

C_XAuthFailedEvent::C_XAuthFailedEvent(const TRefPointer<C_NetworkInterface>& rpNetworkInterface,
                                       const TRefPointer<C_Peer>& rpPeer,
                                       const TRefPointer<C_Phase1Session>& rpPhase1Session)
    : C_XAuthFailedEvent(NextIKEEventSequenceNumber(), GetMillisecondCounter(), UIDOf(rpNetworkInterface),
                         UIDOf(rpPeer), UIDOf(rpPhase1Session)) {}

C_AttributeListEvent::C_AttributeListEvent(StatusCode& result, const IPAddress& localAddress,
                                           const IPAddress& peerAddress, std::uint16_t peerPort,
                                           const ByteArray& initiatorCookie, const ByteArray& responderCookie,
                                           const ByteArray& messageId, std::uint16_t identifier,
                                           const mTList<C_ModeConfigAttribute>& attributes, bool isRepeatedRequest,
                                           bool bIsXAUTHRequest)
    : C_AttributeListEvent(NextIKEEventSequenceNumber(), GetMillisecondCounter(), localAddress, peerAddress, peerPort,
                           initiatorCookie, responderCookie, messageId, identifier, isRepeatedRequest,
                           bIsXAUTHRequest) {
  for (auto it = attributes.Begin(); result >= 0 && it; ++it) result = m_attributes.Append(*it);
}
