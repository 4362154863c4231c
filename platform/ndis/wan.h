// The WAN records of the layer: what a WAN miniport reports to NDISWAN (its WAN information, the
// link information, line up and line down) and the NDIS TAPI requests and events through which
// RAS drives its lines. Handles are pointer-sized on this host.
#pragma once

#include "ndis/types.h"

using HTAPI_LINE = PVOID;
using HTAPI_CALL = PVOID;
using HDRV_LINE = PVOID;
using HDRV_CALL = PVOID;

struct NDIS_WAN_INFO {
  ULONG MaxFrameSize;
  ULONG MaxTransmit;
  ULONG HeaderPadding;
  ULONG TailPadding;
  ULONG Endpoints;
  UINT MemoryFlags;
  std::uint64_t HighestAcceptableAddress;
  ULONG FramingBits;
  ULONG DesiredACCM;
};

struct NDIS_WAN_GET_LINK_INFO {
  NDIS_HANDLE NdisLinkHandle;
  ULONG MaxSendFrameSize;
  ULONG MaxRecvFrameSize;
  ULONG HeaderPadding;
  ULONG TailPadding;
  ULONG SendFramingBits;
  ULONG RecvFramingBits;
  ULONG SendCompressionBits;
  ULONG RecvCompressionBits;
  ULONG SendACCM;
  ULONG RecvACCM;
};
using NDIS_WAN_SET_LINK_INFO = NDIS_WAN_GET_LINK_INFO;

// WAN requests.
inline constexpr NDIS_OID OID_WAN_GET_INFO = 0x04010107u;
inline constexpr NDIS_OID OID_WAN_SET_LINK_INFO = 0x04010108u;
inline constexpr NDIS_OID OID_WAN_GET_LINK_INFO = 0x04010109u;

// Framing bits of the WAN information and the link information.
inline constexpr ULONG RAS_FRAMING = 0x00000001u;
inline constexpr ULONG PPP_MULTILINK_FRAMING = 0x00000010u;
inline constexpr ULONG PPP_FRAMING = 0x00000100u;
inline constexpr ULONG PPP_COMPRESS_ADDRESS_CONTROL = 0x00000200u;
inline constexpr ULONG PPP_COMPRESS_PROTOCOL_FIELD = 0x00000400u;
inline constexpr ULONG PPP_ACCM_SUPPORTED = 0x00000800u;

enum NDIS_WAN_QUALITY : std::uint32_t { NdisWanRaw = 0, NdisWanErrorControl = 1, NdisWanReliable = 2 };

struct NDIS_MAC_LINE_UP {
  ULONG LinkSpeed;  // in 100 bit/s
  NDIS_WAN_QUALITY Quality;
  USHORT SendWindow;
  NDIS_HANDLE ConnectionWrapperID;
  NDIS_HANDLE NdisLinkHandle;
  NDIS_HANDLE NdisLinkContext;  // NDISWAN writes its own back
};

struct NDIS_MAC_LINE_DOWN {
  NDIS_HANDLE NdisLinkContext;
};

struct NDIS_MAC_FRAGMENT {
  NDIS_HANDLE NdisLinkContext;
  ULONG Errors;
};

struct NDIS_TAPI_EVENT {
  HTAPI_LINE htLine;
  HTAPI_CALL htCall;
  ULONG ulMsg;
  std::uintptr_t ulParam1;
  std::uintptr_t ulParam2;
  std::uintptr_t ulParam3;
};

inline constexpr NDIS_STATUS NDIS_STATUS_WAN_LINE_UP = NdisStatus(0x40010008u);
inline constexpr NDIS_STATUS NDIS_STATUS_WAN_LINE_DOWN = NdisStatus(0x40010009u);
inline constexpr NDIS_STATUS NDIS_STATUS_WAN_FRAGMENT = NdisStatus(0x4001000Au);
inline constexpr NDIS_STATUS NDIS_STATUS_TAPI_INDICATION = NdisStatus(0x40010080u);
inline constexpr NDIS_STATUS NDIS_STATUS_INVALID_PACKET = NdisStatus(0xC001000Fu);

// TAPI requests (the range 0x07030100 to 0x070301FF).
inline constexpr NDIS_OID OID_TAPI_ACCEPT = 0x07030101u;
inline constexpr NDIS_OID OID_TAPI_ANSWER = 0x07030102u;
inline constexpr NDIS_OID OID_TAPI_CLOSE = 0x07030103u;
inline constexpr NDIS_OID OID_TAPI_CLOSE_CALL = 0x07030104u;
inline constexpr NDIS_OID OID_TAPI_CONDITIONAL_MEDIA_DETECTION = 0x07030105u;
inline constexpr NDIS_OID OID_TAPI_CONFIG_DIALOG = 0x07030106u;
inline constexpr NDIS_OID OID_TAPI_DEV_SPECIFIC = 0x07030107u;
inline constexpr NDIS_OID OID_TAPI_DIAL = 0x07030108u;
inline constexpr NDIS_OID OID_TAPI_DROP = 0x07030109u;
inline constexpr NDIS_OID OID_TAPI_GET_ADDRESS_CAPS = 0x0703010Au;
inline constexpr NDIS_OID OID_TAPI_GET_ADDRESS_ID = 0x0703010Bu;
inline constexpr NDIS_OID OID_TAPI_GET_ADDRESS_STATUS = 0x0703010Cu;
inline constexpr NDIS_OID OID_TAPI_GET_CALL_ADDRESS_ID = 0x0703010Du;
inline constexpr NDIS_OID OID_TAPI_GET_CALL_INFO = 0x0703010Eu;
inline constexpr NDIS_OID OID_TAPI_GET_CALL_STATUS = 0x0703010Fu;
inline constexpr NDIS_OID OID_TAPI_GET_DEV_CAPS = 0x07030110u;
inline constexpr NDIS_OID OID_TAPI_GET_DEV_CONFIG = 0x07030111u;
inline constexpr NDIS_OID OID_TAPI_GET_EXTENSION_ID = 0x07030112u;
inline constexpr NDIS_OID OID_TAPI_GET_ID = 0x07030113u;
inline constexpr NDIS_OID OID_TAPI_GET_LINE_DEV_STATUS = 0x07030114u;
inline constexpr NDIS_OID OID_TAPI_MAKE_CALL = 0x07030115u;
inline constexpr NDIS_OID OID_TAPI_NEGOTIATE_EXT_VERSION = 0x07030116u;
inline constexpr NDIS_OID OID_TAPI_OPEN = 0x07030117u;
inline constexpr NDIS_OID OID_TAPI_PROVIDER_INITIALIZE = 0x07030118u;
inline constexpr NDIS_OID OID_TAPI_PROVIDER_SHUTDOWN = 0x07030119u;
inline constexpr NDIS_OID OID_TAPI_SECURE_CALL = 0x0703011Au;
inline constexpr NDIS_OID OID_TAPI_SELECT_EXT_VERSION = 0x0703011Bu;
inline constexpr NDIS_OID OID_TAPI_SEND_USER_USER_INFO = 0x0703011Cu;
inline constexpr NDIS_OID OID_TAPI_SET_APP_SPECIFIC = 0x0703011Du;
inline constexpr NDIS_OID OID_TAPI_SET_CALL_PARAMS = 0x0703011Eu;
inline constexpr NDIS_OID OID_TAPI_SET_DEFAULT_MEDIA_DETECTION = 0x0703011Fu;
inline constexpr NDIS_OID OID_TAPI_SET_DEV_CONFIG = 0x07030120u;
inline constexpr NDIS_OID OID_TAPI_SET_MEDIA_MODE = 0x07030121u;
inline constexpr NDIS_OID OID_TAPI_SET_STATUS_MESSAGES = 0x07030122u;

struct NDIS_TAPI_PROVIDER_INITIALIZE {
  ULONG ulRequestID;
  ULONG ulDeviceIDBase;
  ULONG ulNumLineDevs;  // out
  std::uintptr_t ulProviderID;  // out
};

struct NDIS_TAPI_PROVIDER_SHUTDOWN {
  ULONG ulRequestID;
};

struct NDIS_TAPI_OPEN {
  ULONG ulRequestID;
  ULONG ulDeviceID;
  HTAPI_LINE htLine;
  HDRV_LINE hdLine;  // out
};

struct NDIS_TAPI_CLOSE {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
};

// The call parameters that follow MAKE_CALL's fixed part are not read; the destination address
// (ulDestAddressSize bytes at ulDestAddressOffset from the record) only counts by its size.
struct NDIS_TAPI_MAKE_CALL {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  HTAPI_CALL htCall;
  HDRV_CALL hdCall;  // out
  ULONG ulDestAddressSize;
  ULONG ulDestAddressOffset;
  BOOLEAN bUseDefaultLineCallParams;
};

struct NDIS_TAPI_DROP {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
  ULONG ulUserUserInfoSize;
};

struct NDIS_TAPI_CLOSE_CALL {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
};

// TAPI messages, call states and line-device states.
inline constexpr ULONG LINE_CALLSTATE = 2;
inline constexpr ULONG LINE_LINEDEVSTATE = 8;
inline constexpr ULONG LINE_NEWCALL = 500;

inline constexpr ULONG LINECALLSTATE_IDLE = 0x1;
inline constexpr ULONG LINECALLSTATE_OFFERING = 0x2;
inline constexpr ULONG LINECALLSTATE_ACCEPTED = 0x4;
inline constexpr ULONG LINECALLSTATE_DIALTONE = 0x8;
inline constexpr ULONG LINECALLSTATE_DIALING = 0x10;
inline constexpr ULONG LINECALLSTATE_BUSY = 0x40;
inline constexpr ULONG LINECALLSTATE_CONNECTED = 0x100;
inline constexpr ULONG LINECALLSTATE_PROCEEDING = 0x200;
inline constexpr ULONG LINECALLSTATE_DISCONNECTED = 0x4000;

inline constexpr ULONG LINEDEVSTATE_RINGING = 0x2;
inline constexpr ULONG LINEDEVSTATE_CONNECTED = 0x4;
inline constexpr ULONG LINEDEVSTATE_DISCONNECTED = 0x8;
inline constexpr ULONG LINEDEVSTATE_OUTOFSERVICE = 0x80;
inline constexpr ULONG LINEDEVSTATE_OPEN = 0x200;
inline constexpr ULONG LINEDEVSTATE_CLOSE = 0x400;

inline constexpr ULONG LINEDISCONNECTMODE_NORMAL = 0x1;
inline constexpr ULONG LINEDISCONNECTMODE_UNKNOWN = 0x2;
inline constexpr ULONG LINEDISCONNECTMODE_NOANSWER = 0x40;

// --- The records of the other TAPI requests. Strings and blocks of variable size follow a record
// at the offsets its fields give, counted from the start of the request record.

struct VAR_STRING {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  ULONG ulStringFormat;
  ULONG ulStringSize;
  ULONG ulStringOffset;  // from the start of this record
};
static_assert(sizeof(VAR_STRING) == 24);

inline constexpr ULONG STRINGFORMAT_UNICODE = 3;
inline constexpr ULONG STRINGFORMAT_BINARY = 4;

struct LINE_DIAL_PARAMS {
  ULONG ulDialPause;
  ULONG ulDialSpeed;
  ULONG ulDigitDuration;
  ULONG ulWaitForDialtone;
};

struct LINE_EXTENSION_ID {
  ULONG ulExtensionID0;
  ULONG ulExtensionID1;
  ULONG ulExtensionID2;
  ULONG ulExtensionID3;
};

// The fixed part of the line's capabilities; the provider info and the line name follow it.
struct LINE_DEV_CAPS {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  ULONG ulProviderInfoSize;
  ULONG ulProviderInfoOffset;
  ULONG ulSwitchInfoSize;
  ULONG ulSwitchInfoOffset;
  ULONG ulPermanentLineID;
  ULONG ulLineNameSize;
  ULONG ulLineNameOffset;
  ULONG ulStringFormat;
  ULONG ulAddressModes;
  ULONG ulNumAddresses;
  ULONG ulBearerModes;
  ULONG ulMaxRate;
  ULONG ulMediaModes;
  ULONG ulGenerateToneModes;
  ULONG ulGenerateToneMaxNumFreq;
  ULONG ulGenerateDigitModes;
  ULONG ulMonitorToneMaxNumFreq;
  ULONG ulMonitorToneMaxNumEntries;
  ULONG ulMonitorDigitModes;
  ULONG ulGatherDigitsMinTimeout;
  ULONG ulGatherDigitsMaxTimeout;
  ULONG ulMedCtlDigitMaxListSize;
  ULONG ulMedCtlMediaMaxListSize;
  ULONG ulMedCtlToneMaxListSize;
  ULONG ulMedCtlCallStateMaxListSize;
  ULONG ulDevCapFlags;
  ULONG ulMaxNumActiveCalls;
  ULONG ulAnswerMode;
  ULONG ulRingModes;
  ULONG ulLineStates;
  ULONG ulUUIAcceptSize;
  ULONG ulUUIAnswerSize;
  ULONG ulUUIMakeCallSize;
  ULONG ulUUIDropSize;
  ULONG ulUUISendUserUserInfoSize;
  ULONG ulUUICallInfoSize;
  LINE_DIAL_PARAMS MinDialParams;
  LINE_DIAL_PARAMS MaxDialParams;
  LINE_DIAL_PARAMS DefaultDialParams;
  ULONG ulNumTerminals;
  ULONG ulTerminalCapsSize;
  ULONG ulTerminalCapsOffset;
  ULONG ulTerminalTextEntrySize;
  ULONG ulTerminalTextSize;
  ULONG ulTerminalTextOffset;
  ULONG ulDevSpecificSize;
  ULONG ulDevSpecificOffset;
  ULONG ulLineFeatures;
  ULONG ulSettableDevStatus;
  ULONG ulDeviceClassesSize;
  ULONG ulDeviceClassesOffset;
  ULONG PermanentLineGuid[4];
  ULONG ulAddressTypes;
  ULONG ProtocolGuid[4];
  ULONG ulAvailableTracking;
};
static_assert(sizeof(LINE_DEV_CAPS) == 292);

// The fixed part of the address's capabilities; the address follows it.
struct LINE_ADDRESS_CAPS {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  ULONG ulLineDeviceID;
  ULONG ulAddressSize;
  ULONG ulAddressOffset;
  ULONG ulDevSpecificSize;
  ULONG ulDevSpecificOffset;
  ULONG ulAddressSharing;
  ULONG ulAddressStates;
  ULONG ulCallInfoStates;
  ULONG ulCallerIDFlags;
  ULONG ulCalledIDFlags;
  ULONG ulConnectedIDFlags;
  ULONG ulRedirectionIDFlags;
  ULONG ulRedirectingIDFlags;
  ULONG ulCallStates;
  ULONG ulDialToneModes;
  ULONG ulBusyModes;
  ULONG ulSpecialInfo;
  ULONG ulDisconnectModes;
  ULONG ulMaxNumActiveCalls;
  ULONG ulMaxNumOnHoldCalls;
  ULONG ulMaxNumOnHoldPendingCalls;
  ULONG ulMaxNumConference;
  ULONG ulMaxNumTransConf;
  ULONG ulAddrCapFlags;
  ULONG ulCallFeatures;
  ULONG ulRemoveFromConfCaps;
  ULONG ulRemoveFromConfState;
  ULONG ulTransferModes;
  ULONG ulParkModes;
  ULONG ulForwardModes;
  ULONG ulMaxForwardEntries;
  ULONG ulMaxSpecificEntries;
  ULONG ulMinFwdNumRings;
  ULONG ulMaxFwdNumRings;
  ULONG ulMaxCallCompletions;
  ULONG ulCallCompletionConds;
  ULONG ulCallCompletionModes;
  ULONG ulNumCompletionMessages;
  ULONG ulCompletionMsgTextEntrySize;
  ULONG ulCompletionMsgTextSize;
  ULONG ulCompletionMsgTextOffset;
  ULONG ulAddressFeatures;
  ULONG ulPredictiveAutoTransferStates;
  ULONG ulNumCallTreatments;
  ULONG ulCallTreatmentListSize;
  ULONG ulCallTreatmentListOffset;
  ULONG ulDeviceClassesSize;
  ULONG ulDeviceClassesOffset;
  ULONG ulMaxCallDataSize;
  ULONG ulCallFeatures2;
  ULONG ulMaxNoAnswerTimeout;
  ULONG ulConnectedModes;
  ULONG ulOfferingModes;
  ULONG ulAvailableMediaModes;
};
static_assert(sizeof(LINE_ADDRESS_CAPS) == 228);

struct LINE_ADDRESS_STATUS {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  ULONG ulNumInUse;
  ULONG ulNumActiveCalls;
  ULONG ulNumOnHoldCalls;
  ULONG ulNumOnHoldPendCalls;
  ULONG ulAddressFeatures;
  ULONG ulNumRingsNoAnswer;
  ULONG ulForwardNumEntries;
  ULONG ulForwardSize;
  ULONG ulForwardOffset;
  ULONG ulTerminalModesSize;
  ULONG ulTerminalModesOffset;
  ULONG ulDevSpecificSize;
  ULONG ulDevSpecificOffset;
};
static_assert(sizeof(LINE_ADDRESS_STATUS) == 64);

// The call's information; the fields behind ulCallStates (the party identities and their texts)
// are reported empty.
struct LINE_CALL_INFO {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  HTAPI_LINE hLine;
  ULONG ulLineDeviceID;
  ULONG ulAddressID;
  ULONG ulBearerMode;
  ULONG ulRate;
  ULONG ulMediaMode;
  ULONG ulAppSpecific;
  ULONG ulCallID;
  ULONG ulRelatedCallID;
  ULONG ulCallParamFlags;
  ULONG ulCallStates;
  ULONG ulMonitorDigitModes;
  ULONG ulMonitorMediaModes;
  LINE_DIAL_PARAMS DialParams;
  ULONG ulRest[66];
};

struct LINE_CALL_STATUS {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  ULONG ulCallState;
  ULONG ulCallStateMode;
  ULONG ulCallPrivilege;
  ULONG ulCallFeatures;
  ULONG ulDevSpecificSize;
  ULONG ulDevSpecificOffset;
};
static_assert(sizeof(LINE_CALL_STATUS) == 36);

struct LINE_DEV_STATUS {
  ULONG ulTotalSize;
  ULONG ulNeededSize;
  ULONG ulUsedSize;
  ULONG ulNumOpens;
  ULONG ulOpenMediaModes;
  ULONG ulNumActiveCalls;
  ULONG ulNumOnHoldCalls;
  ULONG ulNumOnHoldPendCalls;
  ULONG ulLineFeatures;
  ULONG ulNumCallCompletions;
  ULONG ulRingMode;
  ULONG ulSignalLevel;
  ULONG ulBatteryLevel;
  ULONG ulRoamMode;
  ULONG ulDevStatusFlags;
  ULONG ulTerminalModesSize;
  ULONG ulTerminalModesOffset;
  ULONG ulDevSpecificSize;
  ULONG ulDevSpecificOffset;
};
static_assert(sizeof(LINE_DEV_STATUS) == 76);

struct LINE_CALL_PARAMS {
  ULONG ulTotalSize;
  ULONG ulBearerMode;
  ULONG ulMinRate;
  ULONG ulMaxRate;
  ULONG ulMediaMode;
  ULONG ulCallParamFlags;
  ULONG ulAddressMode;
  ULONG ulAddressID;
  LINE_DIAL_PARAMS DialParams;
  ULONG ulRest[33];  // the addresses, texts and blocks that may follow, by size and offset
};
static_assert(sizeof(LINE_CALL_PARAMS) == 180);

struct NDIS_TAPI_CONFIG_DIALOG {
  ULONG ulRequestID;
  ULONG ulDeviceID;
  ULONG ulDeviceClassSize;
  ULONG ulDeviceClassOffset;
  ULONG ulLibraryNameTotalSize;
  ULONG ulLibraryNameNeededSize;  // out
  WCHAR szLibraryName[1];         // out
};

struct NDIS_TAPI_DEV_SPECIFIC {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  ULONG ulAddressID;
  HDRV_CALL hdCall;
  ULONG ulParamsSize;
  UCHAR Params[1];
};

struct NDIS_TAPI_GET_ADDRESS_CAPS {
  ULONG ulRequestID;
  ULONG ulDeviceID;
  ULONG ulAddressID;
  ULONG ulExtVersion;
  LINE_ADDRESS_CAPS LineAddressCaps;  // out, its strings behind it
};

struct NDIS_TAPI_GET_ADDRESS_ID {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  ULONG ulAddressID;  // out
  ULONG ulAddressMode;
  ULONG ulAddressSize;
  char szAddress[1];
};

struct NDIS_TAPI_GET_ADDRESS_STATUS {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  ULONG ulAddressID;
  LINE_ADDRESS_STATUS LineAddressStatus;  // out
};

struct NDIS_TAPI_GET_CALL_ADDRESS_ID {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
  ULONG ulAddressID;  // out
};

struct NDIS_TAPI_GET_CALL_INFO {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
  LINE_CALL_INFO LineCallInfo;  // out
};

struct NDIS_TAPI_GET_CALL_STATUS {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
  LINE_CALL_STATUS LineCallStatus;  // out
};

struct NDIS_TAPI_GET_DEV_CAPS {
  ULONG ulRequestID;
  ULONG ulDeviceID;
  ULONG ulExtVersion;
  LINE_DEV_CAPS LineDevCaps;  // out, its strings behind it
};

struct NDIS_TAPI_GET_DEV_CONFIG {
  ULONG ulRequestID;
  ULONG ulDeviceID;
  ULONG ulDeviceClassSize;
  ULONG ulDeviceClassOffset;
  VAR_STRING DeviceConfig;  // out
};

struct NDIS_TAPI_GET_EXTENSION_ID {
  ULONG ulRequestID;
  ULONG ulDeviceID;
  LINE_EXTENSION_ID LineExtensionID;  // out
};

struct NDIS_TAPI_GET_ID {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  ULONG ulAddressID;
  HDRV_CALL hdCall;
  ULONG ulSelect;
  ULONG ulDeviceClassSize;
  ULONG ulDeviceClassOffset;
  VAR_STRING DeviceID;  // out, its value behind it
};

inline constexpr ULONG LINECALLSELECT_LINE = 1;
inline constexpr ULONG LINECALLSELECT_ADDRESS = 2;
inline constexpr ULONG LINECALLSELECT_CALL = 4;

struct NDIS_TAPI_GET_LINE_DEV_STATUS {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  LINE_DEV_STATUS LineDevStatus;  // out
};

struct NDIS_TAPI_NEGOTIATE_EXT_VERSION {
  ULONG ulRequestID;
  ULONG ulDeviceID;
  ULONG ulLowVersion;
  ULONG ulHighVersion;
  ULONG ulExtVersion;  // out
};

struct NDIS_TAPI_ACCEPT {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
  ULONG ulUserUserInfoSize;
  UCHAR UserUserInfo[1];
};
using NDIS_TAPI_ANSWER = NDIS_TAPI_ACCEPT;
using NDIS_TAPI_SEND_USER_USER_INFO = NDIS_TAPI_ACCEPT;

struct NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  ULONG ulMediaModes;
  LINE_CALL_PARAMS CallParams;
};

struct NDIS_TAPI_DIAL {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
  ULONG ulDestAddressSize;
  char szDestAddress[1];
};

struct NDIS_TAPI_SECURE_CALL {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
};

struct NDIS_TAPI_SELECT_EXT_VERSION {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  ULONG ulExtVersion;
};

struct NDIS_TAPI_SET_APP_SPECIFIC {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
  ULONG ulAppSpecific;
};

struct NDIS_TAPI_SET_CALL_PARAMS {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
  ULONG ulBearerMode;
  ULONG ulMinRate;
  ULONG ulMaxRate;
  ULONG bSetLINEDIALPARAMS;
  LINE_DIAL_PARAMS LineDialParams;
};

struct NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  ULONG ulMediaModes;
};

struct NDIS_TAPI_SET_DEV_CONFIG {
  ULONG ulRequestID;
  ULONG ulDeviceID;
  ULONG ulDeviceClassSize;
  ULONG ulDeviceClassOffset;
  ULONG ulDeviceConfigSize;
  UCHAR DeviceConfig[1];
};

struct NDIS_TAPI_SET_MEDIA_MODE {
  ULONG ulRequestID;
  HDRV_CALL hdCall;
  ULONG ulMediaMode;
};

struct NDIS_TAPI_SET_STATUS_MESSAGES {
  ULONG ulRequestID;
  HDRV_LINE hdLine;
  ULONG ulLineStates;
  ULONG ulAddressStates;
};
