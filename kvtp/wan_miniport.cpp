/*
 * Exports a driver entry that always answers "not supported".
 */
#include "kvtp/wan_miniport.h"

extern "C" KVTP_API NDIS_STATUS DriverEntry(PVOID /*driver_object*/, PNDIS_STRING /*registry_path*/) {
  return NDIS_STATUS_NOT_SUPPORTED;
}
