#include "q2ike/util/saaction.h"

#include "q2ike/util/fieldcodec.h"
#include "q2ike/util/namedobjectkind.h"

namespace {
const NamedObjectSubKind kSAActionSubKinds[] = {
    {SA_ACTION_IPSEC_BYPASS, CreateFromStream<C_IPSecBypassAction>},
    {SA_ACTION_IPSEC_DISCARD, CreateFromStream<C_IPSecDiscardAction>},
    {SA_ACTION_IKE_REJECT, CreateFromStream<C_IKERejectAction>},
    {SA_ACTION_IPSEC_TRANSPORT, CreateFromStream<C_IPSecNegotiationAction>},
    {SA_ACTION_IPSEC_TUNNEL, CreateFromStream<C_IPSecTunnelNegotiationAction>},
    {SA_ACTION_IKE_V2, CreateFromStream<C_IKENegotiationAction2>},
    {SA_ACTION_IKE_V3, CreateFromStream<C_IKENegotiationAction3>},
    {SA_ACTION_IKE_V4, CreateFromStream<C_IKENegotiationAction4>},
    {SA_ACTION_IKE_V5, CreateFromStream<C_IKENegotiationAction5>},
};
}  // namespace

const NamedObjectKind kSAActionKind = {NAMED_OBJECT_SA_ACTION,
                                       "Unmarshal SA ACtion Types dont match %d!=%d",
                                       "Unsupported Action Type %d",
                                       "q2ike/util/saaction",
                                       kSAActionSubKinds,
                                       9};

C_SAAction::C_SAAction(StatusCode& result, const TConstString& objectName, std::uint32_t saActionType,
                       bool doActionLogging, bool doPacketLogging, std::uint32_t vendorPrivateData)
    : C_NamedObject(result, NAMED_OBJECT_SA_ACTION, objectName, vendorPrivateData),
      m_saActionType(saActionType),
      m_doActionLogging(doActionLogging),
      m_doPacketLogging(doPacketLogging) {}

C_SAAction::C_SAAction(StatusCode& result, InputStream& in, std::uint32_t saActionType)
    : C_NamedObject(result, NAMED_OBJECT_SA_ACTION, in), m_saActionType(saActionType) {
  FieldReader(in, result).Bool(m_doActionLogging).Bool(m_doPacketLogging);
}

void C_SAAction::Marshal(StatusCode& result, OutputStream& out) const {
  MarshalHeader(result, out, m_saActionType);
  FieldWriter(out, result).Bool(m_doActionLogging).Bool(m_doPacketLogging);
}

void C_SAAction::Unmarshal(StatusCode& result, TRefPointer<C_SAAction>& object, InputStream& in, bool checkType) {
  UnmarshalKindInto(result, object, in, checkType, kSAActionKind);
}

C_SAFixedAction::C_SAFixedAction(StatusCode& result, const TConstString& objectName, std::uint32_t saActionType,
                                 bool doActionLogging, bool doPacketLogging, std::uint32_t lifetimeSeconds,
                                 std::uint32_t vendorPrivateData)
    : C_SAAction(result, objectName, saActionType, doActionLogging, doPacketLogging, vendorPrivateData),
      m_lifetimeSeconds(lifetimeSeconds) {}

C_SAFixedAction::C_SAFixedAction(StatusCode& result, InputStream& in, std::uint32_t saActionType)
    : C_SAAction(result, in, saActionType) {
  FieldReader(in, result).U32(m_lifetimeSeconds);
}

void C_SAFixedAction::Marshal(StatusCode& result, OutputStream& out) const {
  C_SAAction::Marshal(result, out);
  FieldWriter(out, result).U32(m_lifetimeSeconds);
}

C_SANegotiationAction::C_SANegotiationAction(StatusCode& result, const TConstString& objectName,
                                             std::uint32_t saActionType, bool doActionLogging, bool doPacketLogging,
                                             std::uint32_t minLifetimeSeconds, std::uint32_t minLifetimeKilobytes,
                                             std::uint8_t refreshThresholdSeconds,
                                             std::uint8_t refreshThresholdKilobytes,
                                             std::uint32_t idleDurationSeconds, std::uint32_t q2RetryCount,
                                             std::uint32_t q2RetryTimeIntervalMilliseconds,
                                             const MStringList& saProposalList, std::uint32_t vendorPrivateData)
    : C_SAAction(result, objectName, saActionType, doActionLogging, doPacketLogging, vendorPrivateData),
      m_minLifetimeSeconds(minLifetimeSeconds),
      m_minLifetimeKilobytes(minLifetimeKilobytes),
      m_refreshThresholdSeconds(refreshThresholdSeconds),
      m_refreshThresholdKilobytes(refreshThresholdKilobytes),
      m_idleDurationSeconds(idleDurationSeconds),
      m_q2RetryCount(q2RetryCount),
      m_q2RetryTimeIntervalMilliseconds(q2RetryTimeIntervalMilliseconds) {
  CopyNameList(result, m_saProposalList, saProposalList);
}

C_SANegotiationAction::C_SANegotiationAction(StatusCode& result, InputStream& in, std::uint32_t saActionType)
    : C_SAAction(result, in, saActionType) {
  FieldReader(in, result)
      .U32(m_minLifetimeSeconds)
      .U32(m_minLifetimeKilobytes)
      .U8(m_refreshThresholdSeconds)
      .U8(m_refreshThresholdKilobytes)
      .U32(m_idleDurationSeconds)
      .U32(m_q2RetryCount)
      .U32(m_q2RetryTimeIntervalMilliseconds)
      .NameList(m_saProposalList);
}

void C_SANegotiationAction::Marshal(StatusCode& result, OutputStream& out) const {
  C_SAAction::Marshal(result, out);
  FieldWriter(out, result)
      .U32(m_minLifetimeSeconds)
      .U32(m_minLifetimeKilobytes)
      .U8(m_refreshThresholdSeconds)
      .U8(m_refreshThresholdKilobytes)
      .U32(m_idleDurationSeconds)
      .U32(m_q2RetryCount)
      .U32(m_q2RetryTimeIntervalMilliseconds)
      .NameList(m_saProposalList);
}

C_IPSecNegotiationAction::C_IPSecNegotiationAction(
    StatusCode& result, const TConstString& objectName, std::uint32_t saActionType, bool doActionLogging,
    bool doPacketLogging, std::uint32_t minLifetimeSeconds, std::uint32_t minLifetimeKilobytes,
    std::uint8_t refreshThresholdSeconds, std::uint8_t refreshThresholdKilobytes, std::uint32_t idleDurationSeconds,
    std::uint32_t q2RetryCount, std::uint32_t q2RetryTimeIntervalMilliseconds, const MStringList& saProposalList,
    bool usePFS, bool useIKEGroupID, std::uint32_t groupID, std::uint32_t granularity,
    std::uint16_t q2DHExponentBitCount, std::uint16_t q2MinimumNonceSize, bool q2UseTwoByteCPI, bool q2UseFixedCPI,
    std::uint32_t q2DeadPeerDetectionTimeInSeconds, std::uint32_t vendorPrivateData)
    : C_SANegotiationAction(result, objectName, saActionType, doActionLogging, doPacketLogging, minLifetimeSeconds,
                            minLifetimeKilobytes, refreshThresholdSeconds, refreshThresholdKilobytes,
                            idleDurationSeconds, q2RetryCount, q2RetryTimeIntervalMilliseconds, saProposalList,
                            vendorPrivateData),
      m_usePFS(usePFS),
      m_useIKEGroupID(useIKEGroupID),
      m_groupID(groupID),
      m_granularity(granularity),
      m_q2DHExponentBitCount(q2DHExponentBitCount),
      m_q2MinimumNonceSize(q2MinimumNonceSize),
      m_q2UseTwoByteCPI(q2UseTwoByteCPI),
      m_q2UseFixedCPI(q2UseFixedCPI),
      m_q2DeadPeerDetectionTimeInSeconds(q2DeadPeerDetectionTimeInSeconds) {}

// The PFS group travels as 16 bits, the granularity as one byte.
C_IPSecNegotiationAction::C_IPSecNegotiationAction(StatusCode& result, InputStream& in, std::uint32_t saActionType)
    : C_SANegotiationAction(result, in, saActionType) {
  FieldReader(in, result)
      .Bool(m_usePFS)
      .Bool(m_useIKEGroupID)
      .U16(m_groupID)
      .U8(m_granularity)
      .U16(m_q2DHExponentBitCount)
      .U16(m_q2MinimumNonceSize)
      .Bool(m_q2UseTwoByteCPI)
      .Bool(m_q2UseFixedCPI)
      .U32(m_q2DeadPeerDetectionTimeInSeconds);
}

void C_IPSecNegotiationAction::Marshal(StatusCode& result, OutputStream& out) const {
  C_SANegotiationAction::Marshal(result, out);
  FieldWriter(out, result)
      .Bool(m_usePFS)
      .Bool(m_useIKEGroupID)
      .U16(m_groupID)
      .U8(m_granularity)
      .U16(m_q2DHExponentBitCount)
      .U16(m_q2MinimumNonceSize)
      .Bool(m_q2UseTwoByteCPI)
      .Bool(m_q2UseFixedCPI)
      .U32(m_q2DeadPeerDetectionTimeInSeconds);
}

C_IPSecTunnelNegotiationAction::C_IPSecTunnelNegotiationAction(
    StatusCode& result, const TConstString& objectName, bool doActionLogging, bool doPacketLogging,
    std::uint32_t minLifetimeSeconds, std::uint32_t minLifetimeKilobytes, std::uint8_t refreshThresholdSeconds,
    std::uint8_t refreshThresholdKilobytes, std::uint32_t idleDurationSeconds, std::uint32_t q2RetryCount,
    std::uint32_t q2RetryTimeIntervalMilliseconds, const MStringList& saProposalList, bool usePFS,
    bool useIKEGroupID, std::uint32_t groupID, std::uint32_t granularity, std::uint16_t q2DHExponentBitCount,
    std::uint16_t q2MinimumNonceSize, bool q2UseTwoByteCPI, bool q2UseFixedCPI,
    std::uint32_t q2DeadPeerDetectionTimeInSeconds, const IPAddress& peerGateway, std::uint32_t dfHandling,
    std::uint32_t vendorPrivateData)
    : C_IPSecNegotiationAction(result, objectName, SA_ACTION_IPSEC_TUNNEL, doActionLogging, doPacketLogging,
                               minLifetimeSeconds, minLifetimeKilobytes, refreshThresholdSeconds,
                               refreshThresholdKilobytes, idleDurationSeconds, q2RetryCount,
                               q2RetryTimeIntervalMilliseconds, saProposalList, usePFS, useIKEGroupID, groupID,
                               granularity, q2DHExponentBitCount, q2MinimumNonceSize, q2UseTwoByteCPI, q2UseFixedCPI,
                               q2DeadPeerDetectionTimeInSeconds, vendorPrivateData),
      m_dfHandling(dfHandling),
      m_peerGateway(peerGateway) {}

C_IPSecTunnelNegotiationAction::C_IPSecTunnelNegotiationAction(StatusCode& result, InputStream& in)
    : C_IPSecNegotiationAction(result, in, SA_ACTION_IPSEC_TUNNEL) {
  FieldReader(in, result).U8(m_dfHandling).Address(m_peerGateway);
}

void C_IPSecTunnelNegotiationAction::Marshal(StatusCode& result, OutputStream& out) const {
  C_IPSecNegotiationAction::Marshal(result, out);
  FieldWriter(out, result).U8(m_dfHandling).Address(m_peerGateway);
}

C_IKENegotiationAction::C_IKENegotiationAction(
    StatusCode& result, const TConstString& objectName, bool doActionLogging, bool doPacketLogging,
    std::uint32_t minLifetimeSeconds, std::uint32_t minLifetimeKilobytes, std::uint8_t refreshThresholdSeconds,
    std::uint8_t refreshThresholdKilobytes, std::uint32_t idleDurationSeconds, std::uint32_t q2RetryCount,
    std::uint32_t q2RetryTimeIntervalMilliseconds, const MStringList& saProposalList,
    std::uint8_t refreshThresholdDerivedKeys, std::uint32_t exchangeMode, std::uint32_t useIKEIdentityType,
    std::uint32_t aggressiveModeGroupID, bool sendCertRequestIfPeerCertIsNotFound, bool xauthEnabled,
    bool modeConfigEnabled, bool contivityInteropEnabled, bool contivityKeepalivesEnabled,
    std::uint32_t natTraversalModeMap, std::uint32_t vendorPrivateData)
    : C_SANegotiationAction(result, objectName, SA_ACTION_IKE_V5, doActionLogging, doPacketLogging,
                            minLifetimeSeconds, minLifetimeKilobytes, refreshThresholdSeconds,
                            refreshThresholdKilobytes, idleDurationSeconds, q2RetryCount,
                            q2RetryTimeIntervalMilliseconds, saProposalList, vendorPrivateData),
      m_refreshThresholdDerivedKeys(refreshThresholdDerivedKeys),
      m_exchangeMode(exchangeMode),
      m_useIKEIdentityType(useIKEIdentityType),
      m_aggressiveModeGroupID(aggressiveModeGroupID),
      m_sendCertRequestIfPeerCertIsNotFound(sendCertRequestIfPeerCertIsNotFound),
      m_xauthEnabled(xauthEnabled),
      m_modeConfigEnabled(modeConfigEnabled),
      m_contivityInteropEnabled(contivityInteropEnabled),
      m_contivityKeepalivesEnabled(contivityKeepalivesEnabled),
      m_natTraversalModeMap(natTraversalModeMap) {}

C_IKENegotiationAction::C_IKENegotiationAction(StatusCode& result, InputStream& in, std::uint32_t saActionType)
    : C_SANegotiationAction(result, in, saActionType) {
  FieldReader fields(in, result);
  fields.U8(m_refreshThresholdDerivedKeys)
      .U8(m_exchangeMode)
      .U8(m_useIKEIdentityType)
      .U8(m_aggressiveModeGroupID)
      .Bool(m_sendCertRequestIfPeerCertIsNotFound);
  if (saActionType >= SA_ACTION_IKE_V3) fields.Bool(m_xauthEnabled).Bool(m_modeConfigEnabled);
  if (saActionType >= SA_ACTION_IKE_V4) fields.Bool(m_contivityInteropEnabled);
  if (saActionType >= SA_ACTION_IKE_V5) {
    fields.Bool(m_contivityKeepalivesEnabled);
    if (!fields.Ok()) return;
    // Records written before the map existed end here: they offer the default versions.
    fields.U32(m_natTraversalModeMap);
    if (result == MERR_END_OF_DATA) {
      m_natTraversalModeMap = kDefaultNATTraversalModeMap;
      result = MSUCCESS;
    }
  }
}

void C_IKENegotiationAction::Marshal(StatusCode& result, OutputStream& out) const {
  C_SANegotiationAction::Marshal(result, out);
  FieldWriter fields(out, result);
  fields.U8(m_refreshThresholdDerivedKeys)
      .U8(m_exchangeMode)
      .U8(m_useIKEIdentityType)
      .U8(m_aggressiveModeGroupID)
      .Bool(m_sendCertRequestIfPeerCertIsNotFound);
  std::uint32_t type = SAActionType();
  if (type >= SA_ACTION_IKE_V3) fields.Bool(m_xauthEnabled).Bool(m_modeConfigEnabled);
  if (type >= SA_ACTION_IKE_V4) fields.Bool(m_contivityInteropEnabled);
  if (type >= SA_ACTION_IKE_V5) fields.Bool(m_contivityKeepalivesEnabled).U32(m_natTraversalModeMap);
}
