// A simulated ASYNCMAC adapter: the dial-up WAN miniport of the device as the protocol bound to it
// meets it. It answers the WAN and TAPI requests of its lines (provider initialise, capabilities
// with the line name, open, make call, drop, close call, close, link information), takes the PPP
// frames sent on a link (the wire), and indicates the call states, line up and line down, an
// incoming call and the frames that come from the wire. There is no serial line behind it: a test
// or the host plays the far end through Connect, IncomingCall and Receive.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ndis/intermediate.h"
#include "ndis/wan.h"

namespace ndis {

class AsyncMac {
 public:
  using Frame = std::vector<std::uint8_t>;

  // What the adapter indicates to the protocol bound to it.
  struct Upper {
    std::function<void(NDIS_STATUS status, PVOID buffer, UINT size)> status;  // status and its completion
    std::function<NDIS_STATUS(NDIS_HANDLE link_context, PUCHAR frame, ULONG size)> receive;
    std::function<void(NDIS_HANDLE link_context)> receive_complete;
    std::function<void(PNDIS_WAN_PACKET packet, NDIS_STATUS status)> send_complete;
    std::function<void(PNDIS_REQUEST request, NDIS_STATUS status)> request_complete;
  };

  struct Config {
    std::uint8_t address[6] = {0x00, 0x53, 0x45, 0x00, 0x00, 0x01};
    NDIS_WAN_INFO info{1500, 1500, 0, 0, 1, 0, ~0ull,
                       RAS_FRAMING | PPP_MULTILINK_FRAMING | PPP_FRAMING | PPP_COMPRESS_ADDRESS_CONTROL |
                           PPP_COMPRESS_PROTOCOL_FIELD | PPP_ACCM_SUPPORTED,
                       0};
    ULONG mac_options = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA;
    std::vector<std::u16string> line_names{u"Serial Cable on COM1:"};
    bool pend_requests = false;  // requests complete only with CompletePending
    bool pend_sends = false;     // sends complete only with CompletePending
  };

  explicit AsyncMac(Config config);
  ~AsyncMac();
  AsyncMac(const AsyncMac&) = delete;
  AsyncMac& operator=(const AsyncMac&) = delete;

  void SetUpper(Upper upper);
  // The binding's request and WAN send.
  NDIS_STATUS Request(PNDIS_REQUEST request);
  NDIS_STATUS WanSend(NDIS_HANDLE link_handle, PNDIS_WAN_PACKET packet);
  void CompletePending();
  // Answers a request in place of the adapter when it returns true (a test's odd answers).
  std::function<bool(PNDIS_REQUEST request, NDIS_STATUS* status)> intercept;

  // The far end. The call of the line (made or incoming) connects: call state connected, then line
  // up with the call's TAPI handle as the connection wrapper id.
  NDIS_STATUS Connect(ULONG line = 0);
  // An incoming call on an open line: LINE_NEWCALL with the adapter's call handle.
  NDIS_STATUS IncomingCall(ULONG line = 0);
  // Line down and call state disconnected.
  void Hangup(ULONG line = 0);
  // A PPP frame from the wire on the line's link; the protocol's answer.
  NDIS_STATUS Receive(const Frame& frame, ULONG line = 0);

  // What was sent on the wire, each frame with the link it went on.
  std::function<void(const Frame& frame)> on_send;
  std::vector<Frame> Sent();
  std::size_t SendsPending();

  // Handles the adapter gave out, for the tests' look-ups.
  HDRV_LINE LineHandle(ULONG line);
  HDRV_CALL CallHandle(ULONG line);
  NDIS_HANDLE LinkHandle(ULONG line);
  NDIS_HANDLE LinkContext(ULONG line);  // the protocol's, from line up
  HTAPI_CALL TapiCall(ULONG line);
  NDIS_WAN_GET_LINK_INFO LinkInfo(ULONG line);

 private:
  struct Line;
  NDIS_STATUS Answer(PNDIS_REQUEST request);
  NDIS_STATUS Query(NDIS_OID oid, PUCHAR buffer, UINT length, UINT* written, UINT* needed);
  NDIS_STATUS Set(NDIS_OID oid, PUCHAR buffer, UINT length, UINT* read, UINT* needed);
  Line* ByDevice(ULONG device);
  Line* ByLine(HDRV_LINE handle);
  Line* ByCall(HDRV_CALL handle);
  Line* ByLink(NDIS_HANDLE handle);
  void Event(Line& line, ULONG message, std::uintptr_t p1, std::uintptr_t p2 = 0, std::uintptr_t p3 = 0);

  Config config_;
  Upper upper_;
  ULONG device_base_ = 0;
  std::vector<std::unique_ptr<Line>> lines_;
  std::mutex lock_;  // the pending lists and the sent frames
  std::vector<PNDIS_REQUEST> pending_requests_;
  std::vector<PNDIS_WAN_PACKET> pending_sends_;
  std::vector<Frame> sent_;
};

}  // namespace ndis
