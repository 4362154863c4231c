#include "q2ike/tools/xml/xmlfields.h"
#include "q2ike/tools/xml/xmlimporters.h"
#include "q2ike/util/enumerationnames.h"
#include "q2ike/util/saaction.h"

namespace {

constexpr const char* kSourceFile = "q2ike/tools/xml/xmlsaaction";

bool IsFixed(std::int32_t kind) { return kind >= SA_ACTION_IPSEC_BYPASS && kind <= SA_ACTION_IKE_REJECT; }
bool IsIPSec(std::int32_t kind) { return kind == SA_ACTION_IPSEC_TRANSPORT || kind == SA_ACTION_IPSEC_TUNNEL; }
bool IsIKE(std::int32_t kind) { return kind >= SA_ACTION_IKE_V2 && kind <= SA_ACTION_IKE_V5; }

}  // namespace

void ImportSAActionXML(StatusCode& result, TRefPointer<C_NamedObject>& rpObject, const XMLNode& element) {
  std::int32_t kind = 0;
  result = ReadObjectType(element, SAActionTypeFromName, kind);
  if (result < 0) return;
  if (!IsFixed(kind) && !IsIPSec(kind) && !IsIKE(kind)) return RejectObjectType(result, "E_SAActionType", kind);

  TDynamicString name;
  bool doActionLogging = true, doPacketLogging = false;
  std::uint32_t vendorPrivateData = 0, lifetimeSeconds = 0;
  std::uint32_t minLifetimeSeconds = 0, minLifetimeKilobytes = 0, refreshThresholdSeconds = 0;
  std::uint32_t refreshThresholdKilobytes = 0, idleDurationSeconds = 0, q2RetryCount = 3;
  std::uint32_t q2RetryTimeIntervalMilliseconds = 3000;
  MStringList proposals;
  // IPsec negotiation.
  std::uint32_t groupID = 0, granularity = 0, q2DHExponentBitCount = 0, q2MinimumNonceSize = 0;
  bool usePFS = false, useIKEGroupID = false, q2UseTwoByteCPI = true, q2UseFixedCPI = true;
  std::uint32_t q2DeadPeerDetectionTimeInSeconds = 0, dfHandling = 0;
  IPAddress peerGateway;
  // IKE negotiation; the elements an older version does not read keep these values.
  std::uint32_t refreshThresholdDerivedKeys = 0, exchangeMode = 0, useIKEIdentityType = 0;
  std::uint32_t aggressiveModeGroupID = 0, natTraversalModeMap = kDefaultNATTraversalModeMap;
  bool sendCertRequest = false, xauthEnabled = false, modeConfigEnabled = false;
  bool contivityInteropEnabled = false, contivityKeepalivesEnabled = false;

  XMLFieldReader fields(element, result);
  fields.RequiredAttribute("ObjectName", name)
      .Bool("DoActionLogging", doActionLogging, true)
      .Bool("DoPacketLogging", doPacketLogging, false)
      .U32("VendorPrivateData", vendorPrivateData, 0);
  if (IsFixed(kind)) fields.U32("LifetimeSeconds", lifetimeSeconds, 0);
  if (!IsFixed(kind)) {
    fields.U32("MinLifetimeSeconds", minLifetimeSeconds, 0)
        .U32("MinLifetimeKilobytes", minLifetimeKilobytes, 0)
        .U8("RefreshThresholdSeconds", refreshThresholdSeconds, 0)
        .U8("RefreshThresholdKilobytes", refreshThresholdKilobytes, 0)
        .U32("IdleDurationSeconds", idleDurationSeconds, 0)
        .U32("Q2RetryCount", q2RetryCount, 3)
        .U32("Q2RetryTimeIntervalMilliseconds", q2RetryTimeIntervalMilliseconds, 3000);
  }
  if (IsIPSec(kind)) {
    fields.Enumeration("GroupID", groupID, DHGroupIDFromName, 0)
        .Enumeration("Granularity", granularity, GranularityFromName, 0)
        .NameList("SAProposalList", "SAProposal", proposals)
        .Bool("UsePFS", usePFS)
        .Bool("UseIKEGroupID", useIKEGroupID)
        .U16("Q2DHExponentBitCount", q2DHExponentBitCount)
        .U16("Q2MinimumNonceSize", q2MinimumNonceSize)
        .Bool("Q2UseTwoByteCPI", q2UseTwoByteCPI, true)
        .Bool("Q2UseFixedCPI", q2UseFixedCPI, true)
        // 16 bits in the policy file, although the field and its marshalled form hold 32.
        .U16("Q2DeadPeerDetectionTimeInSeconds", q2DeadPeerDetectionTimeInSeconds, 0);
  }
  if (kind == SA_ACTION_IPSEC_TUNNEL) {
    fields.Enumeration("DFHandling", dfHandling, DFHandlingFromName, 0).Address("PeerGateway", peerGateway);
  }
  if (IsIKE(kind)) {
    fields.U8("RefreshThresholdDerivedKeys", refreshThresholdDerivedKeys, 0)
        .Bool("SendCertRequestIfPeerCertIsNotFound", sendCertRequest, false);
    if (kind >= SA_ACTION_IKE_V3) {
      fields.Bool("XAUTHEnabled", xauthEnabled, false).Bool("ModeConfigEnabled", modeConfigEnabled, false);
    }
    if (kind >= SA_ACTION_IKE_V4) fields.Bool("ContivityInteropEnabled", contivityInteropEnabled, false);
    if (kind == SA_ACTION_IKE_V5) fields.Bool("ContivityKeepalivesEnabled", contivityKeepalivesEnabled, false);
    // Rejected value 0 refuses "Undetermined"; "Transaction" has no value when read.
    fields.Enumeration("ExchangeMode", exchangeMode, ISAKMPExchangeTypeFromName, 0)
        .Enumeration("UseIKEIdentityType", useIKEIdentityType, IdentityTypeFromName, 0)
        .Enumeration("AggressiveModeGroupID", aggressiveModeGroupID, DHGroupIDFromName, 0);
    if (kind == SA_ACTION_IKE_V5) fields.U32("NATTraversalModeMap", natTraversalModeMap, kDefaultNATTraversalModeMap);
    fields.NameList("SAProposalList", "SAProposal", proposals);
  }
  if (!fields.Ok()) return;

  StatusCode constructed = MSUCCESS;
  C_SAAction* rpObj = nullptr;
  const auto rts = static_cast<std::uint8_t>(refreshThresholdSeconds);
  const auto rtk = static_cast<std::uint8_t>(refreshThresholdKilobytes);
  switch (kind) {
    case SA_ACTION_IPSEC_BYPASS:
      rpObj = new (std::nothrow)
          C_IPSecBypassAction(constructed, name, doActionLogging, doPacketLogging, lifetimeSeconds, vendorPrivateData);
      break;
    case SA_ACTION_IPSEC_DISCARD:
      rpObj = new (std::nothrow)
          C_IPSecDiscardAction(constructed, name, doActionLogging, doPacketLogging, lifetimeSeconds, vendorPrivateData);
      break;
    case SA_ACTION_IKE_REJECT:
      rpObj = new (std::nothrow)
          C_IKERejectAction(constructed, name, doActionLogging, doPacketLogging, lifetimeSeconds, vendorPrivateData);
      break;
    case SA_ACTION_IPSEC_TRANSPORT:
      rpObj = new (std::nothrow) C_IPSecNegotiationAction(
          constructed, name, SA_ACTION_IPSEC_TRANSPORT, doActionLogging, doPacketLogging, minLifetimeSeconds,
          minLifetimeKilobytes, rts, rtk, idleDurationSeconds, q2RetryCount, q2RetryTimeIntervalMilliseconds, proposals,
          usePFS, useIKEGroupID, groupID, granularity, static_cast<std::uint16_t>(q2DHExponentBitCount),
          static_cast<std::uint16_t>(q2MinimumNonceSize), q2UseTwoByteCPI, q2UseFixedCPI,
          q2DeadPeerDetectionTimeInSeconds, vendorPrivateData);
      break;
    case SA_ACTION_IPSEC_TUNNEL:
      rpObj = new (std::nothrow) C_IPSecTunnelNegotiationAction(
          constructed, name, doActionLogging, doPacketLogging, minLifetimeSeconds, minLifetimeKilobytes, rts, rtk,
          idleDurationSeconds, q2RetryCount, q2RetryTimeIntervalMilliseconds, proposals, usePFS, useIKEGroupID,
          groupID, granularity, static_cast<std::uint16_t>(q2DHExponentBitCount),
          static_cast<std::uint16_t>(q2MinimumNonceSize), q2UseTwoByteCPI, q2UseFixedCPI,
          q2DeadPeerDetectionTimeInSeconds, peerGateway, dfHandling, vendorPrivateData);
      break;
    default:
      // Every IKE version is built as the newest one.
      rpObj = new (std::nothrow) C_IKENegotiationAction5(
          constructed, name, doActionLogging, doPacketLogging, minLifetimeSeconds, minLifetimeKilobytes, rts, rtk,
          idleDurationSeconds, q2RetryCount, q2RetryTimeIntervalMilliseconds, proposals,
          static_cast<std::uint8_t>(refreshThresholdDerivedKeys), exchangeMode, useIKEIdentityType,
          aggressiveModeGroupID, sendCertRequest, xauthEnabled, modeConfigEnabled, contivityInteropEnabled,
          contivityKeepalivesEnabled, natTraversalModeMap, vendorPrivateData);
      break;
  }
  HandOver(result, rpObject, rpObj, constructed, kSourceFile, __LINE__);
}
