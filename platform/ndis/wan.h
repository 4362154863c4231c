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
inline constexpr NDIS_OID OID_TAPI_CLOSE = 0x07030103u;
inline constexpr NDIS_OID OID_TAPI_CLOSE_CALL = 0x07030104u;
inline constexpr NDIS_OID OID_TAPI_DROP = 0x07030109u;
inline constexpr NDIS_OID OID_TAPI_MAKE_CALL = 0x07030115u;
inline constexpr NDIS_OID OID_TAPI_OPEN = 0x07030117u;
inline constexpr NDIS_OID OID_TAPI_PROVIDER_INITIALIZE = 0x07030118u;
inline constexpr NDIS_OID OID_TAPI_PROVIDER_SHUTDOWN = 0x07030119u;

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
