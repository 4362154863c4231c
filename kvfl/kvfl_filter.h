// kvfl's frame-level decision on a received Ethernet frame around the shared rule walk.
#pragma once

#include "ndis/ndis.h"

// Profile 5 blocks; IPv4 passes GRE, ESP and AH and walks the rules otherwise; ARP and EAPOL
// pass; every other EtherType (IPv6 among them) is blocked. NDIS_STATUS_SUCCESS passes.
NDIS_STATUS KvFl_FilterFrame(NDIS_HANDLE filter_state, const UCHAR* header, UINT header_size, const UCHAR* ip,
                             UINT lookahead_size, UINT packet_size);
