// Looks at the engine's contexts from a test: the virtual (WAN) adapter's context and an
// adapter's current address as text. Header-only; it uses no test framework.
#pragma once

#include <cstdio>
#include <string>

#include "kvtp/adapter_info.h"
#include "kvtp/engine_context.h"

namespace kvtest {

// The first context on the WAN medium, or nullptr.
inline IPSecEngineContext* WanContext() {
  IPSecEngineContext* context = nullptr;
  IPSecEngineAdapterInfo info{};
  while (IPSecEngine_enumerate_contexts(nullptr, &context, nullptr, &info, context) == 0)
    if (info.medium_code == MEDIUM_CODE_WAN) return context;
  return nullptr;
}

// The context's current IPv4 address, dotted.
inline std::string AddressOf(IPSecEngineContext* context) {
  IPSecEngineIPInfo info{};
  IPSecEngine_get_current_info(context, &info);
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", info.address[0], info.address[1], info.address[2],
                info.address[3]);
  return text;
}

}  // namespace kvtest
