// Configuration access: a driver's or a protocol's parameters are the values of one registry key
// below HKEY_LOCAL_MACHINE.
#pragma once

#include "ndis/types.h"

enum NDIS_PARAMETER_TYPE : std::uint32_t {
  NdisParameterInteger = 0,     // REG_DWORD
  NdisParameterHexInteger = 1,  // REG_DWORD
  NdisParameterString = 2,      // REG_SZ
  NdisParameterMultiString = 3,  // REG_MULTI_SZ: strings each ended by a NUL, then one more NUL
  NdisParameterBinary = 4,      // REG_BINARY
};

struct BINARY_DATA {
  USHORT Length;
  PVOID Buffer;
};

struct NDIS_CONFIGURATION_PARAMETER {
  NDIS_PARAMETER_TYPE ParameterType;
  union {
    ULONG IntegerData;
    NDIS_STRING StringData;  // Length counts the bytes without the final NUL
    BINARY_DATA BinaryData;
  } ParameterData;
};
using PNDIS_CONFIGURATION_PARAMETER = NDIS_CONFIGURATION_PARAMETER*;

// The configuration context that the layer hands a miniport's initialize handler: the path of
// the miniport's parameter key.
struct NDIS_WRAPPER_CONFIGURATION {
  NDIS_STRING RegistryPath;
};

// Opens the key that a wrapper configuration context names; NDIS_STATUS_FAILURE when it is missing.
void NdisOpenConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configurationHandle,
                           NDIS_HANDLE wrapperConfigurationContext);
// Opens the key at the given path ("Comm\KVFW\Parms"); NDIS_STATUS_FAILURE when it is missing.
void NdisOpenProtocolConfiguration(PNDIS_STATUS status, PNDIS_HANDLE configurationHandle,
                                   PNDIS_STRING protocolSection);
// Reads a value of the given type. The parameter returned stays valid until the handle is closed.
// NDIS_STATUS_FAILURE when the value is missing or of another type.
void NdisReadConfiguration(PNDIS_STATUS status, PNDIS_CONFIGURATION_PARAMETER* parameterValue,
                           NDIS_HANDLE configurationHandle, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE parameterType);
void NdisWriteConfiguration(PNDIS_STATUS status, NDIS_HANDLE configurationHandle, PNDIS_STRING keyword,
                            PNDIS_CONFIGURATION_PARAMETER parameterValue);
void NdisCloseConfiguration(NDIS_HANDLE configurationHandle);
