// SA actions: what an SA rule does when its conditions match. Fixed actions decide without
// negotiation (bypass, discard, reject IKE); negotiation actions say how to negotiate phase 2
// (IPsec transport or tunnel) or phase 1 (the IKE versions 2 to 5) and name the proposals offered.
#pragma once

#include <cstdint>

#include "mlib/ipaddress.h"
#include "mlib/mstringlist"
#include "q2ike/util/namedobject.h"

// The NAT-traversal versions offered when a policy does not say: bits 2, 3 and 9.
inline constexpr std::uint32_t kDefaultNATTraversalModeMap = 524;

class C_SAAction : public C_NamedObject {
 public:
  C_SAAction(StatusCode& result, const TConstString& objectName, std::uint32_t saActionType, bool doActionLogging,
             bool doPacketLogging, std::uint32_t vendorPrivateData);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  static void Unmarshal(StatusCode& result, TRefPointer<C_SAAction>& object, InputStream& in, bool checkType);

  std::uint32_t SAActionType() const { return m_saActionType; }
  bool DoActionLogging() const { return m_doActionLogging; }
  bool DoPacketLogging() const { return m_doPacketLogging; }

 protected:
  C_SAAction(StatusCode& result, InputStream& in, std::uint32_t saActionType);

 private:
  std::uint32_t m_saActionType;
  bool m_doActionLogging = false;
  bool m_doPacketLogging = false;
};

class C_SAFixedAction : public C_SAAction {
 public:
  C_SAFixedAction(StatusCode& result, const TConstString& objectName, std::uint32_t saActionType,
                  bool doActionLogging, bool doPacketLogging, std::uint32_t lifetimeSeconds,
                  std::uint32_t vendorPrivateData);
  C_SAFixedAction(StatusCode& result, InputStream& in, std::uint32_t saActionType);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint32_t LifetimeSeconds() const { return m_lifetimeSeconds; }

 private:
  std::uint32_t m_lifetimeSeconds = 0;
};

// The three fixed kinds; they differ only in their type.
template <std::uint32_t ActionType>
class C_FixedActionKind : public C_SAFixedAction {
 public:
  C_FixedActionKind(StatusCode& result, const TConstString& objectName, bool doActionLogging, bool doPacketLogging,
                    std::uint32_t lifetimeSeconds, std::uint32_t vendorPrivateData)
      : C_SAFixedAction(result, objectName, ActionType, doActionLogging, doPacketLogging, lifetimeSeconds,
                        vendorPrivateData) {}
  C_FixedActionKind(StatusCode& result, InputStream& in) : C_SAFixedAction(result, in, ActionType) {}
};
using C_IPSecBypassAction = C_FixedActionKind<1>;
using C_IPSecDiscardAction = C_FixedActionKind<2>;
using C_IKERejectAction = C_FixedActionKind<3>;

class C_SANegotiationAction : public C_SAAction {
 public:
  C_SANegotiationAction(StatusCode& result, const TConstString& objectName, std::uint32_t saActionType,
                        bool doActionLogging, bool doPacketLogging, std::uint32_t minLifetimeSeconds,
                        std::uint32_t minLifetimeKilobytes, std::uint8_t refreshThresholdSeconds,
                        std::uint8_t refreshThresholdKilobytes, std::uint32_t idleDurationSeconds,
                        std::uint32_t q2RetryCount, std::uint32_t q2RetryTimeIntervalMilliseconds,
                        const MStringList& saProposalList, std::uint32_t vendorPrivateData);
  C_SANegotiationAction(StatusCode& result, InputStream& in, std::uint32_t saActionType);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint32_t MinLifetimeSeconds() const { return m_minLifetimeSeconds; }
  std::uint32_t MinLifetimeKilobytes() const { return m_minLifetimeKilobytes; }
  std::uint8_t RefreshThresholdSeconds() const { return m_refreshThresholdSeconds; }
  std::uint8_t RefreshThresholdKilobytes() const { return m_refreshThresholdKilobytes; }
  std::uint32_t IdleDurationSeconds() const { return m_idleDurationSeconds; }
  std::uint32_t Q2RetryCount() const { return m_q2RetryCount; }
  std::uint32_t Q2RetryTimeIntervalMilliseconds() const { return m_q2RetryTimeIntervalMilliseconds; }
  const MStringList& SAProposalList() const { return m_saProposalList; }

 private:
  std::uint32_t m_minLifetimeSeconds = 0;
  std::uint32_t m_minLifetimeKilobytes = 0;
  std::uint8_t m_refreshThresholdSeconds = 0;
  std::uint8_t m_refreshThresholdKilobytes = 0;
  std::uint32_t m_idleDurationSeconds = 0;
  std::uint32_t m_q2RetryCount = 0;
  std::uint32_t m_q2RetryTimeIntervalMilliseconds = 0;
  MStringList m_saProposalList;
};

class C_IPSecNegotiationAction : public C_SANegotiationAction {
 public:
  C_IPSecNegotiationAction(StatusCode& result, const TConstString& objectName, std::uint32_t saActionType,
                           bool doActionLogging, bool doPacketLogging, std::uint32_t minLifetimeSeconds,
                           std::uint32_t minLifetimeKilobytes, std::uint8_t refreshThresholdSeconds,
                           std::uint8_t refreshThresholdKilobytes, std::uint32_t idleDurationSeconds,
                           std::uint32_t q2RetryCount, std::uint32_t q2RetryTimeIntervalMilliseconds,
                           const MStringList& saProposalList, bool usePFS, bool useIKEGroupID, std::uint32_t groupID,
                           std::uint32_t granularity, std::uint16_t q2DHExponentBitCount,
                           std::uint16_t q2MinimumNonceSize, bool q2UseTwoByteCPI, bool q2UseFixedCPI,
                           std::uint32_t q2DeadPeerDetectionTimeInSeconds, std::uint32_t vendorPrivateData);
  C_IPSecNegotiationAction(StatusCode& result, InputStream& in, std::uint32_t saActionType = 4);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  bool UsePFS() const { return m_usePFS; }
  bool UseIKEGroupID() const { return m_useIKEGroupID; }
  std::uint32_t GroupID() const { return m_groupID; }
  std::uint32_t Granularity() const { return m_granularity; }
  std::uint16_t Q2DHExponentBitCount() const { return m_q2DHExponentBitCount; }
  std::uint16_t Q2MinimumNonceSize() const { return m_q2MinimumNonceSize; }
  bool Q2UseTwoByteCPI() const { return m_q2UseTwoByteCPI; }
  bool Q2UseFixedCPI() const { return m_q2UseFixedCPI; }
  std::uint32_t Q2DeadPeerDetectionTimeInSeconds() const { return m_q2DeadPeerDetectionTimeInSeconds; }

 private:
  bool m_usePFS = false;
  bool m_useIKEGroupID = false;
  std::uint32_t m_groupID = 0;
  std::uint32_t m_granularity = 0;
  std::uint16_t m_q2DHExponentBitCount = 0;
  std::uint16_t m_q2MinimumNonceSize = 0;
  bool m_q2UseTwoByteCPI = false;
  bool m_q2UseFixedCPI = false;
  std::uint32_t m_q2DeadPeerDetectionTimeInSeconds = 0;
};

class C_IPSecTunnelNegotiationAction : public C_IPSecNegotiationAction {
 public:
  C_IPSecTunnelNegotiationAction(StatusCode& result, const TConstString& objectName, bool doActionLogging,
                                 bool doPacketLogging, std::uint32_t minLifetimeSeconds,
                                 std::uint32_t minLifetimeKilobytes, std::uint8_t refreshThresholdSeconds,
                                 std::uint8_t refreshThresholdKilobytes, std::uint32_t idleDurationSeconds,
                                 std::uint32_t q2RetryCount, std::uint32_t q2RetryTimeIntervalMilliseconds,
                                 const MStringList& saProposalList, bool usePFS, bool useIKEGroupID,
                                 std::uint32_t groupID, std::uint32_t granularity, std::uint16_t q2DHExponentBitCount,
                                 std::uint16_t q2MinimumNonceSize, bool q2UseTwoByteCPI, bool q2UseFixedCPI,
                                 std::uint32_t q2DeadPeerDetectionTimeInSeconds, const IPAddress& peerGateway,
                                 std::uint32_t dfHandling, std::uint32_t vendorPrivateData);
  C_IPSecTunnelNegotiationAction(StatusCode& result, InputStream& in);
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint32_t DFHandling() const { return m_dfHandling; }
  const IPAddress& PeerGateway() const { return m_peerGateway; }

 private:
  std::uint32_t m_dfHandling = 0;
  IPAddress m_peerGateway;
};

// The fields of the IKE negotiation actions. Each version marshals the fields of the earlier
// versions and its own; the versions are siblings, each its own class below.
class C_IKENegotiationAction : public C_SANegotiationAction {
 public:
  void Marshal(StatusCode& result, OutputStream& out) const override;

  std::uint8_t RefreshThresholdDerivedKeys() const { return m_refreshThresholdDerivedKeys; }
  std::uint32_t ExchangeMode() const { return m_exchangeMode; }
  std::uint32_t UseIKEIdentityType() const { return m_useIKEIdentityType; }
  std::uint32_t AggressiveModeGroupID() const { return m_aggressiveModeGroupID; }
  bool SendCertRequestIfPeerCertIsNotFound() const { return m_sendCertRequestIfPeerCertIsNotFound; }
  bool XAUTHEnabled() const { return m_xauthEnabled; }
  bool ModeConfigEnabled() const { return m_modeConfigEnabled; }
  bool ContivityInteropEnabled() const { return m_contivityInteropEnabled; }
  bool ContivityKeepalivesEnabled() const { return m_contivityKeepalivesEnabled; }
  std::uint32_t NATTraversalModeMap() const { return m_natTraversalModeMap; }

 protected:
  C_IKENegotiationAction(StatusCode& result, const TConstString& objectName, bool doActionLogging,
                         bool doPacketLogging, std::uint32_t minLifetimeSeconds, std::uint32_t minLifetimeKilobytes,
                         std::uint8_t refreshThresholdSeconds, std::uint8_t refreshThresholdKilobytes,
                         std::uint32_t idleDurationSeconds, std::uint32_t q2RetryCount,
                         std::uint32_t q2RetryTimeIntervalMilliseconds, const MStringList& saProposalList,
                         std::uint8_t refreshThresholdDerivedKeys, std::uint32_t exchangeMode,
                         std::uint32_t useIKEIdentityType, std::uint32_t aggressiveModeGroupID,
                         bool sendCertRequestIfPeerCertIsNotFound, bool xauthEnabled, bool modeConfigEnabled,
                         bool contivityInteropEnabled, bool contivityKeepalivesEnabled,
                         std::uint32_t natTraversalModeMap, std::uint32_t vendorPrivateData);
  C_IKENegotiationAction(StatusCode& result, InputStream& in, std::uint32_t saActionType);

 private:
  std::uint8_t m_refreshThresholdDerivedKeys = 0;
  std::uint32_t m_exchangeMode = 0;
  std::uint32_t m_useIKEIdentityType = 0;
  std::uint32_t m_aggressiveModeGroupID = 0;
  bool m_sendCertRequestIfPeerCertIsNotFound = false;
  bool m_xauthEnabled = false;
  bool m_modeConfigEnabled = false;
  bool m_contivityInteropEnabled = false;
  bool m_contivityKeepalivesEnabled = false;
  std::uint32_t m_natTraversalModeMap = 0;
};

// Versions 2 to 4 are only ever read from a stream; new policy is built as version 5.
class C_IKENegotiationAction2 : public C_IKENegotiationAction {
 public:
  C_IKENegotiationAction2(StatusCode& result, InputStream& in) : C_IKENegotiationAction(result, in, 7) {}
};
class C_IKENegotiationAction3 : public C_IKENegotiationAction {
 public:
  C_IKENegotiationAction3(StatusCode& result, InputStream& in) : C_IKENegotiationAction(result, in, 8) {}
};
class C_IKENegotiationAction4 : public C_IKENegotiationAction {
 public:
  C_IKENegotiationAction4(StatusCode& result, InputStream& in) : C_IKENegotiationAction(result, in, 9) {}
};

class C_IKENegotiationAction5 : public C_IKENegotiationAction {
 public:
  C_IKENegotiationAction5(StatusCode& result, const TConstString& objectName, bool doActionLogging,
                          bool doPacketLogging, std::uint32_t minLifetimeSeconds, std::uint32_t minLifetimeKilobytes,
                          std::uint8_t refreshThresholdSeconds, std::uint8_t refreshThresholdKilobytes,
                          std::uint32_t idleDurationSeconds, std::uint32_t q2RetryCount,
                          std::uint32_t q2RetryTimeIntervalMilliseconds, const MStringList& saProposalList,
                          std::uint8_t refreshThresholdDerivedKeys, std::uint32_t exchangeMode,
                          std::uint32_t useIKEIdentityType, std::uint32_t aggressiveModeGroupID,
                          bool sendCertRequestIfPeerCertIsNotFound, bool xauthEnabled, bool modeConfigEnabled,
                          bool contivityInteropEnabled, bool contivityKeepalivesEnabled,
                          std::uint32_t natTraversalModeMap, std::uint32_t vendorPrivateData)
      : C_IKENegotiationAction(result, objectName, doActionLogging, doPacketLogging, minLifetimeSeconds,
                               minLifetimeKilobytes, refreshThresholdSeconds, refreshThresholdKilobytes,
                               idleDurationSeconds, q2RetryCount, q2RetryTimeIntervalMilliseconds, saProposalList,
                               refreshThresholdDerivedKeys, exchangeMode, useIKEIdentityType, aggressiveModeGroupID,
                               sendCertRequestIfPeerCertIsNotFound, xauthEnabled, modeConfigEnabled,
                               contivityInteropEnabled, contivityKeepalivesEnabled, natTraversalModeMap,
                               vendorPrivateData) {}
  C_IKENegotiationAction5(StatusCode& result, InputStream& in) : C_IKENegotiationAction(result, in, 10) {}
};
