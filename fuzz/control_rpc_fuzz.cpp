// libFuzzer target: the byte stream of a control connection, its mode byte first (0 native, else
// big-endian), through the request header's reader and the dispatch into every call's handler in
// that form, over one engine context.
// Input words 0xC0C0C0C0 to 0xC0C0C0C5 stand for the context's handle and its five sub-context
// handles, so that calls reach the engine behind valid handles as well as refused ones.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kvtp/engine_context.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/rpc/rpc_server.h"
#include "kvtp/rpc/rpc_session.h"
#include "ndis/clock.h"
#include "support/road_driver.h"

namespace {

const UCHAR kMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr std::uint32_t kHandleMark = 0xC0C0C0C0u;

struct Connection {
  // Time stands still, so the engine's tick thread never acts while a call runs.
  ndis::ManualClock clock{1000};
  kvroad::RoadDriver driver{kMac, 64, 256};
  Q2ControlRPCSession* native = nullptr;
  Q2ControlRPCSession* big_endian = nullptr;
  std::uint32_t handles[kEngineHandleKinds] = {};
  // The connection buffer's layout: input area, length word, output area.
  alignas(16) std::uint8_t buffer[2 * kRPCAreaSize + 4];

  Connection() {
    if (!driver.ok()) __builtin_trap();
    os_set_clock(&clock);
    if (Q2ControlRPCServer_session_initialize(&native, 0, nullptr, 0) != 0 ||
        Q2ControlRPCServer_session_initialize(&big_endian, 0, nullptr, 1) != 0)
      __builtin_trap();
    for (std::uint32_t kind = 0; kind < kEngineHandleKinds; ++kind)
      handles[kind] = IPSecEngine_handle(driver.Engine(), static_cast<EngineHandleKind>(kind));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Connection connection;
  if (size == 0) return 0;
  Q2ControlRPCSession* session = data[0] != 0 ? connection.big_endian : connection.native;
  ++data;
  --size;
  std::uint8_t* input = connection.buffer;
  std::uint8_t* output = connection.buffer + kRPCAreaSize + 4;
  while (size >= kRPCRequestHeaderSize) {
    Q2ControlRPCRequestHeader header;
    if (!Q2ControlRPC_read_header(data, &header)) return 0;  // the connection closes
    data += kRPCRequestHeaderSize;
    size -= kRPCRequestHeaderSize;
    if (header.input_length > size) return 0;  // the connection waits for the rest
    std::memcpy(input, data, header.input_length);
    data += header.input_length;
    size -= header.input_length;
    for (std::uint32_t at = 0; at + 4 <= header.input_length; at += 4) {
      std::uint32_t word;
      std::memcpy(&word, input + at, 4);
      if (word - kHandleMark < kEngineHandleKinds) std::memcpy(input + at, &connection.handles[word - kHandleMark], 4);
    }
    std::uint32_t reply_length = 0;
    std::uint32_t result = Q2ControlRPCServer_process(session, header.call, input, header.input_length,
                                                      output, header.max_output, &reply_length);
    if (result == 0) return 0;
    // A reply fits the output area, and holds its status unless it is the empty reply, which only
    // a big-endian session gives; a big-endian reply also fits the maximum output.
    if (reply_length > kRPCAreaSize || (reply_length != 0 && reply_length < 4)) __builtin_trap();
    if (session == connection.native ? reply_length == 0 : reply_length > header.max_output) __builtin_trap();
  }
  return 0;
}
