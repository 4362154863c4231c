// The NDIS layer: what the packet engine and the filter drivers call of the device's network
// driver interface, on Linux.
#pragma once

#include "ndis/clock.h"
#include "ndis/config.h"
#include "ndis/locks.h"
#include "ndis/miniport.h"
#include "ndis/intermediate.h"
#include "ndis/wan.h"
#include "ndis/packet.h"
#include "ndis/timer.h"
#include "ndis/types.h"
