// The virtual adapter's engine operations: claim a free virtual adapter, bind it to the context
// of the physical adapter that carries the tunnel, start it and release it. The state machine
// behind them comes with the virtual WAN miniport; until then they check their contexts and
// report that no virtual adapter can be driven.
#pragma once

#include <cstdint>

struct IPSecEngineContext;

// 0xE0000005 for a null out argument (else it is set to null first); 0xE0000004 when no virtual
// adapter is free.
std::uint32_t IPSecEngine_claim_unused_virtual_adapter(void* session, IPSecEngineContext** context);
// 0xE0000005 for a context that is not an engine context.
std::uint32_t VirtualAdapter_bind_to_physical_adapter(IPSecEngineContext* virtual_context,
                                                      IPSecEngineContext* physical_context);
std::uint32_t VirtualAdapter_start(IPSecEngineContext* virtual_context);
std::uint32_t VirtualAdapter_release(IPSecEngineContext* virtual_context);
