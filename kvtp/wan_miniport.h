// The NDIS entry of kvtp: the virtual WAN miniport registers with NDIS and as an interface driver
// of the engine. The miniport comes with its own part; until then the entry refuses to load.
#pragma once

#include "kvtp/interface_driver.h"

extern "C" KVTP_API NDIS_STATUS DriverEntry(PVOID driver_object, PNDIS_STRING registry_path);
