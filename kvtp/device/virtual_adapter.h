// The virtual adapter's life as a VPN client drives it: claim a free one, bind it to the physical
// adapter of the tunnel, start it (the miniport's call becomes connected) and release it.
#pragma once

#include <cstdint>

#include "ndis/types.h"

struct IPSecEngineContext;

// The engine's statuses to the virtual adapter's driver.
inline constexpr NDIS_STATUS kVirtualAdapterStarted = NdisStatus(0x4001000Fu);
inline constexpr NDIS_STATUS kVirtualAdapterReleased = NdisStatus(0x40010010u);
// A release in state 6 waits this long after the stack's last DHCP request.
inline constexpr std::uint64_t kRasTimeoutMs = 30000;

std::uint32_t IPSecEngine_claim_unused_virtual_adapter(void* session, IPSecEngineContext** context);
std::uint32_t VirtualAdapter_bind_to_physical_adapter(IPSecEngineContext* virtual_context,
                                                      IPSecEngineContext* physical_context);
std::uint32_t VirtualAdapter_start(IPSecEngineContext* context);
std::uint32_t VirtualAdapter_release(IPSecEngineContext* context);
