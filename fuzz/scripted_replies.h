// The transport of the control-client fuzz targets: a client context whose every exchange is
// answered from the fuzz input, with no socket behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "q2control/client/control_client.h"
#include "q2control/client/os_port.h"

namespace kvfuzz {

// The reply of a run: the input's bytes for the first exchange, and for every later one too
// unless `only_first`, when the later exchanges get a 4-byte success. A reply past the offered
// room fails the exchange, as the transport does.
struct ScriptedReplies {
  const std::uint8_t* reply = nullptr;
  std::uint32_t length = 0;
  bool only_first = false;
  bool answered = false;

  void Script(const std::uint8_t* data, std::size_t size) {
    reply = data;
    length = static_cast<std::uint32_t>(size);
    answered = false;
  }
};

inline ScriptedReplies g_replies;

inline std::uint32_t ScriptedCall(q2control::Q2ControlRPCClientContext*, std::uint32_t, const void*, std::uint32_t,
                                  void* reply, std::uint32_t capacity, std::uint32_t* reply_length) {
  if (g_replies.only_first && g_replies.answered) {
    *reply_length = 4;
    std::memset(reply, 0, 4);
    return q2control::Q2_SUCCESS;
  }
  g_replies.answered = true;
  *reply_length = g_replies.length;
  if (g_replies.length > capacity) return q2control::Q2_FAILURE;
  if (g_replies.length != 0) std::memcpy(reply, g_replies.reply, g_replies.length);
  return q2control::Q2_SUCCESS;
}

// A client context in address mode, its calls going to ScriptedCall.
inline q2control::Q2ControlRPCClientContext* MakeScriptedContext() {
  using namespace q2control;
  Q2ControlLib_initialize("Fuzz", "");
  auto* made = new Q2ControlRPCClientContext{};
  made->tag = kClientContextTag;
  made->rpc_on.store(1);
  made->mode = kModeAddress;
  made->tcp_socket = OS_INVALID_SOCKET;
  made->udp_socket = OS_INVALID_SOCKET;
  os_mutex_create(&made->xfer_mutex);
  os_mutex_create(&made->event_mutex);
  made->call = ScriptedCall;
  return made;
}

}  // namespace kvfuzz
