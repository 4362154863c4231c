/*
 * Plays the adapter's side of an NDIS WAN connection in memory: it answers requests, records the
 * frames sent down and reports calls, links and received frames through the callbacks in upper_. A
 * line passes through open, call and up, and a handle is accepted only while its line is in the
 * matching state. Requests open the line and place or close the call, while Connect, IncomingCall,
 * Hangup and Receive act as the far end. Requests and sends can be set to pend, and then wait for
 * CompletePending. The mutex guards the pending lists and the record of sent frames, not the state
 * of the lines.
 */
#include "ndis/asyncmac.h"

#include <cstring>

namespace ndis {

// One TAPI line device; the handles the adapter gives out are addresses of its tokens.
struct AsyncMac::Line {
  std::u16string name;
  // The values of the three tokens are never read; their addresses alone matter, which gives a
  // line three distinct handles.
  char line_token = 0;
  char call_token = 0;
  char link_token = 0;
  // The three flags build on each other: a call can start only on an open line, and a link comes
  // up only on a line with a call.
  bool open = false;
  bool call = false;
  bool up = false;
  // The upper side's own names for the line and the call, kept to be passed back in events.
  HTAPI_LINE tapi_line = nullptr;
  HTAPI_CALL tapi_call = nullptr;
  // Filled in by the upper side during the line-up report and passed back with received frames and
  // the line-down report.
  NDIS_HANDLE link_context = nullptr;
  NDIS_WAN_GET_LINK_INFO link{};
};

namespace {

template <typename Record>
Record* As(PUCHAR buffer, UINT length) {
  // Gives null when the buffer is missing or shorter than the record, so one test by the caller
  // covers both cases.
  return buffer != nullptr && length >= sizeof(Record) ? reinterpret_cast<Record*>(buffer) : nullptr;
}

}  // namespace

AsyncMac::AsyncMac(Config config) : config_(std::move(config)) {
  for (const std::u16string& name : config_.line_names) {
    // Allocated one by one, so a Line keeps its address while the vector grows. Its token
    // addresses are the handles and must not move.
    auto line = std::make_unique<Line>();
    line->name = name;
    line->link.MaxSendFrameSize = line->link.MaxRecvFrameSize = config_.info.MaxFrameSize;
    line->link.HeaderPadding = config_.info.HeaderPadding;
    line->link.TailPadding = config_.info.TailPadding;
    // All 32 bits set means every control character is escaped, the PPP default until the two ends
    // agree on less.
    line->link.SendACCM = line->link.RecvACCM = 0xFFFFFFFFu;
    lines_.push_back(std::move(line));
  }
}

// Defined here, where Line is a complete type, because destroying the owned lines needs its
// definition.
AsyncMac::~AsyncMac() = default;

void AsyncMac::SetUpper(Upper upper) { upper_ = std::move(upper); }

AsyncMac::Line* AsyncMac::ByDevice(ULONG device) {
  // The lower bound is tested first because the unsigned subtraction would wrap. With a base of 4
  // and two lines, devices 4 and 5 are found, 3 fails the first test and 6 gives 2 and fails the
  // second.
  if (device < device_base_ || device - device_base_ >= lines_.size()) return nullptr;
  return lines_[device - device_base_].get();
}

// Handles are compared and not followed, so a stale or foreign one simply finds nothing. A closed
// line doesn't match even though its token address is unchanged; ByCall and ByLink work the same
// way with their own flags.
AsyncMac::Line* AsyncMac::ByLine(HDRV_LINE handle) {
  for (auto& line : lines_)
    if (handle == &line->line_token && line->open) return line.get();
  return nullptr;
}

AsyncMac::Line* AsyncMac::ByCall(HDRV_CALL handle) {
  for (auto& line : lines_)
    if (handle == &line->call_token && line->call) return line.get();
  return nullptr;
}

AsyncMac::Line* AsyncMac::ByLink(NDIS_HANDLE handle) {
  for (auto& line : lines_)
    if (handle == &line->link_token && line->up) return line.get();
  return nullptr;
}

NDIS_STATUS AsyncMac::Request(PNDIS_REQUEST request) {
  if (config_.pend_requests) {
    std::lock_guard<std::mutex> hold(lock_);
    // Only the pointer is kept, so the request must stay valid until request_complete reports it.
    // It isn't acted on until CompletePending runs.
    pending_requests_.push_back(request);
    return NDIS_STATUS_PENDING;
  }
  return Answer(request);
}

NDIS_STATUS AsyncMac::Answer(PNDIS_REQUEST request) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The hook can answer in place of the adapter by returning true with a status. The request then
  // changes no line state here.
  if (intercept && intercept(request, &status)) return status;
  auto& data = request->DATA;
  auto* buffer = static_cast<PUCHAR>(data.InformationBuffer);
  return request->RequestType == NdisRequestQueryInformation
             ? Query(data.Oid, buffer, data.InformationBufferLength, &data.BytesWrittenOrRead, &data.BytesNeeded)
             : Set(data.Oid, buffer, data.InformationBufferLength, &data.BytesWrittenOrRead, &data.BytesNeeded);
}

NDIS_STATUS AsyncMac::Query(NDIS_OID oid, PUCHAR buffer, UINT length, UINT* written, UINT* needed) {
  // Answers that are plain copies. The needed size is set even on failure, so the caller can come
  // back with a larger buffer.
  auto fixed = [&](const void* answer, UINT size) {
    *needed = size;
    if (buffer == nullptr || length < size) return NDIS_STATUS_INVALID_LENGTH;
    std::memcpy(buffer, answer, size);
    *written = size;
    return NDIS_STATUS_SUCCESS;
  };
  // For requests whose buffer is both question and answer: it checks the size, and the case then
  // reads and edits the record in place.
  auto record = [&](UINT size) {
    *needed = size;
    *written = size;
    return buffer != nullptr && length >= size;
  };
  switch (oid) {
    case OID_GEN_MAC_OPTIONS:
      return fixed(&config_.mac_options, 4);
    case OID_WAN_CURRENT_ADDRESS:
      return fixed(config_.address, 6);
    case OID_WAN_GET_INFO:
      return fixed(&config_.info, sizeof config_.info);
    case OID_WAN_GET_LINK_INFO: {
      if (!record(sizeof(NDIS_WAN_GET_LINK_INFO))) return NDIS_STATUS_INVALID_LENGTH;
      auto* info = reinterpret_cast<NDIS_WAN_GET_LINK_INFO*>(buffer);
      // The handle is read before the stored record overwrites the buffer, and is written back
      // afterwards because the stored copy's handle field need not hold this line's token.
      Line* line = ByLink(info->NdisLinkHandle);
      if (line == nullptr) return NDIS_STATUS_INVALID_DATA;
      *info = line->link;
      info->NdisLinkHandle = &line->link_token;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_PROVIDER_INITIALIZE: {
      if (!record(sizeof(NDIS_TAPI_PROVIDER_INITIALIZE))) return NDIS_STATUS_INVALID_LENGTH;
      auto* request = reinterpret_cast<NDIS_TAPI_PROVIDER_INITIALIZE*>(buffer);
      // Device numbers in later requests count from this base, so this request has to come before
      // any lookup by device.
      device_base_ = request->ulDeviceIDBase;
      request->ulNumLineDevs = static_cast<ULONG>(lines_.size());
      request->ulProviderID = reinterpret_cast<std::uintptr_t>(this);
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_GET_DEV_CAPS: {
      if (!record(sizeof(NDIS_TAPI_GET_DEV_CAPS))) return NDIS_STATUS_INVALID_LENGTH;
      auto* request = reinterpret_cast<NDIS_TAPI_GET_DEV_CAPS*>(buffer);
      Line* line = ByDevice(request->ulDeviceID);
      if (line == nullptr) return NDIS_STATUS_FAILURE;
      LINE_DEV_CAPS& caps = request->LineDevCaps;
      const UINT room = length - static_cast<UINT>(offsetof(NDIS_TAPI_GET_DEV_CAPS, LineDevCaps));
      // The caller's stated size is capped by what really follows in the buffer, and is read here
      // because the memset below clears it.
      const ULONG total = caps.ulTotalSize < room ? caps.ulTotalSize : room;
      const ULONG name = static_cast<ULONG>(line->name.size() * sizeof(char16_t));
      std::memset(&caps, 0, sizeof caps);
      caps.ulTotalSize = total;
      caps.ulNeededSize = sizeof caps + name;
      caps.ulUsedSize = sizeof caps;
      caps.ulPermanentLineID = request->ulDeviceID;
      caps.ulStringFormat = STRINGFORMAT_UNICODE;
      caps.ulNumAddresses = 1;
      caps.ulMaxNumActiveCalls = 1;
      // The name goes in only if it fits whole, right after the fixed part and without a
      // terminator. "COM1" takes 8 bytes, so a total of sizeof caps + 8 is enough. With less room
      // the request still succeeds, and ulNeededSize tells the caller how much to offer next time.
      if (caps.ulNeededSize <= total) {
        std::memcpy(reinterpret_cast<PUCHAR>(&caps) + sizeof caps, line->name.data(), name);
        caps.ulLineNameSize = name;
        caps.ulLineNameOffset = sizeof caps;
        caps.ulUsedSize += name;
      }
      *written = static_cast<UINT>(offsetof(NDIS_TAPI_GET_DEV_CAPS, LineDevCaps)) + caps.ulUsedSize;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_OPEN: {
      if (!record(sizeof(NDIS_TAPI_OPEN))) return NDIS_STATUS_INVALID_LENGTH;
      auto* request = reinterpret_cast<NDIS_TAPI_OPEN*>(buffer);
      Line* line = ByDevice(request->ulDeviceID);
      // A line can be opened once at a time; it must be closed before another open succeeds.
      if (line == nullptr || line->open) return NDIS_STATUS_FAILURE;
      line->open = true;
      line->tapi_line = request->htLine;
      request->hdLine = &line->line_token;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_MAKE_CALL: {
      if (!record(sizeof(NDIS_TAPI_MAKE_CALL))) return NDIS_STATUS_INVALID_LENGTH;
      auto* request = reinterpret_cast<NDIS_TAPI_MAKE_CALL*>(buffer);
      Line* line = ByLine(request->hdLine);
      if (line == nullptr || line->call) return NDIS_STATUS_FAILURE;
      // The call exists from here but isn't connected. Connect reports that later and brings the
      // link up.
      line->call = true;
      line->tapi_call = request->htCall;
      request->hdCall = &line->call_token;
      return NDIS_STATUS_SUCCESS;
    }
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

NDIS_STATUS AsyncMac::Set(NDIS_OID oid, PUCHAR buffer, UINT length, UINT* read, UINT* needed) {
  switch (oid) {
    case OID_WAN_SET_LINK_INFO: {
      auto* info = As<NDIS_WAN_SET_LINK_INFO>(buffer, length);
      *needed = sizeof(NDIS_WAN_SET_LINK_INFO);
      if (info == nullptr) return NDIS_STATUS_INVALID_LENGTH;
      Line* line = ByLink(info->NdisLinkHandle);
      if (line == nullptr) return NDIS_STATUS_INVALID_DATA;
      // The whole record is replaced, so fields the caller left at zero are stored as zero too.
      line->link = *info;
      *read = sizeof *info;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_DROP: {
      auto* request = As<NDIS_TAPI_DROP>(buffer, length);
      if (request == nullptr) return NDIS_STATUS_INVALID_LENGTH;
      Line* line = ByCall(request->hdCall);
      if (line == nullptr) return NDIS_STATUS_FAILURE;
      for (ULONG index = 0; index < lines_.size(); ++index)
        if (lines_[index].get() == line) Hangup(index);
      *read = sizeof *request;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_CLOSE_CALL: {
      auto* request = As<NDIS_TAPI_CLOSE_CALL>(buffer, length);
      if (request == nullptr) return NDIS_STATUS_INVALID_LENGTH;
      Line* line = ByCall(request->hdCall);
      if (line == nullptr) return NDIS_STATUS_FAILURE;
      // Ends the call without reporting anything upwards. For a line-down report and a
      // disconnected event, the call has to be dropped first.
      line->call = false;
      line->up = false;
      line->tapi_call = nullptr;
      line->link_context = nullptr;
      *read = sizeof *request;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_CLOSE: {
      auto* request = As<NDIS_TAPI_CLOSE>(buffer, length);
      if (request == nullptr) return NDIS_STATUS_INVALID_LENGTH;
      Line* line = ByLine(request->hdLine);
      if (line == nullptr) return NDIS_STATUS_FAILURE;
      // Closing the line also ends its call and link, so their handles stop being accepted at
      // once.
      line->open = line->call = line->up = false;
      line->tapi_line = nullptr;
      line->tapi_call = nullptr;
      *read = sizeof *request;
      return NDIS_STATUS_SUCCESS;
    }
    default:
      *read = length;
      // A setting not handled here is accepted and its whole length counted as read, whereas Query
      // refuses what it doesn't know.
      return NDIS_STATUS_SUCCESS;
  }
}

NDIS_STATUS AsyncMac::WanSend(NDIS_HANDLE link_handle, PNDIS_WAN_PACKET packet) {
  Line* line = ByLink(link_handle);
  if (line == nullptr || packet == nullptr || packet->CurrentBuffer == nullptr) return NDIS_STATUS_FAILURE;
  Frame frame(packet->CurrentBuffer, packet->CurrentBuffer + packet->CurrentLength);
  // Called before the lock is taken, so the hook may call Sent or SendsPending, which lock the
  // same mutex.
  if (on_send) on_send(frame);
  std::lock_guard<std::mutex> hold(lock_);
  sent_.push_back(std::move(frame));
  if (!config_.pend_sends) return NDIS_STATUS_SUCCESS;
  // The frame was already copied, but the packet stays with the adapter until send_complete hands
  // it back.
  pending_sends_.push_back(packet);
  return NDIS_STATUS_PENDING;
}

void AsyncMac::CompletePending() {
  std::vector<PNDIS_REQUEST> requests;
  std::vector<PNDIS_WAN_PACKET> sends;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The lists are emptied under the lock and worked through outside it, because the callbacks
    // may send or request again. Anything they add goes to the fresh lists and waits for the next
    // call.
    requests.swap(pending_requests_);
    sends.swap(pending_sends_);
  }
  for (PNDIS_REQUEST request : requests) {
    const NDIS_STATUS status = Answer(request);
    if (upper_.request_complete) upper_.request_complete(request, status);
  }
  for (PNDIS_WAN_PACKET packet : sends)
    if (upper_.send_complete) upper_.send_complete(packet, NDIS_STATUS_SUCCESS);
}

void AsyncMac::Event(Line& line, ULONG message, std::uintptr_t p1, std::uintptr_t p2, std::uintptr_t p3) {
  NDIS_TAPI_EVENT event{line.tapi_line, line.tapi_call, message, p1, p2, p3};
  if (upper_.status) upper_.status(NDIS_STATUS_TAPI_INDICATION, &event, sizeof event);
}

NDIS_STATUS AsyncMac::Connect(ULONG index) {
  if (index >= lines_.size() || !lines_[index]->call) return NDIS_STATUS_FAILURE;
  Line& line = *lines_[index];
  // The connected state is reported before the link comes up, so the upper side knows the call
  // when NDIS_STATUS_WAN_LINE_UP arrives.
  Event(line, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0);
  NDIS_MAC_LINE_UP up{};
  up.LinkSpeed = 1152;
  up.Quality = NdisWanErrorControl;
  up.SendWindow = 10;
  up.ConnectionWrapperID = line.tapi_call;
  up.NdisLinkHandle = &line.link_token;
  // Set before the report, so a frame sent from inside the callback already finds the link.
  line.up = true;
  if (upper_.status) upper_.status(NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);
  // The upper side writes its context into the record during the callback, so it can be read only
  // afterwards. Without a callback it stays null.
  line.link_context = up.NdisLinkContext;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS AsyncMac::IncomingCall(ULONG index) {
  if (index >= lines_.size() || !lines_[index]->open || lines_[index]->call) return NDIS_STATUS_FAILURE;
  Line& line = *lines_[index];
  // Set before the event, so the upper side can already use the call token inside the callback.
  line.call = true;
  line.tapi_call = nullptr;
  NDIS_TAPI_EVENT event{line.tapi_line, nullptr, LINE_NEWCALL, reinterpret_cast<std::uintptr_t>(&line.call_token), 0,
                        0};
  if (upper_.status) upper_.status(NDIS_STATUS_TAPI_INDICATION, &event, sizeof event);
  // The upper side returns its own call handle in ulParam2 during the callback. Later events carry
  // it.
  line.tapi_call = reinterpret_cast<HTAPI_CALL>(event.ulParam2);
  return NDIS_STATUS_SUCCESS;
}

void AsyncMac::Hangup(ULONG index) {
  if (index >= lines_.size()) return;
  Line& line = *lines_[index];
  if (line.up) {
    NDIS_MAC_LINE_DOWN down{line.link_context};
    // Cleared before the report, so sends made from the callback are refused. The line-down report
    // goes out before the disconnected event, the reverse of the order in Connect.
    line.up = false;
    if (upper_.status) upper_.status(NDIS_STATUS_WAN_LINE_DOWN, &down, sizeof down);
  }
  // The call flag stays set, so a second Hangup sends this event again but not the line-down
  // report.
  if (line.call) Event(line, LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
}

NDIS_STATUS AsyncMac::Receive(const Frame& frame, ULONG index) {
  if (index >= lines_.size() || !lines_[index]->up || !upper_.receive) return NDIS_STATUS_FAILURE;
  Line& line = *lines_[index];
  Frame copy = frame;  // the adapter's own buffer, which the protocol may edit in place
  const NDIS_STATUS status = upper_.receive(line.link_context, copy.data(), static_cast<ULONG>(copy.size()));
  // Follows the receive call even when that returned an error. The result passed back is the one
  // from receive.
  if (upper_.receive_complete) upper_.receive_complete(line.link_context);
  return status;
}

std::vector<AsyncMac::Frame> AsyncMac::Sent() {
  std::lock_guard<std::mutex> hold(lock_);
  return sent_;
}

std::size_t AsyncMac::SendsPending() {
  std::lock_guard<std::mutex> hold(lock_);
  return pending_sends_.size();
}

// Tests can ask for a token in any state, and a line that doesn't exist gives null. A token
// obtained before the line is open, called or up is still refused by the lookups.
HDRV_LINE AsyncMac::LineHandle(ULONG line) { return line < lines_.size() ? &lines_[line]->line_token : nullptr; }
HDRV_CALL AsyncMac::CallHandle(ULONG line) { return line < lines_.size() ? &lines_[line]->call_token : nullptr; }
NDIS_HANDLE AsyncMac::LinkHandle(ULONG line) { return line < lines_.size() ? &lines_[line]->link_token : nullptr; }
NDIS_HANDLE AsyncMac::LinkContext(ULONG line) { return line < lines_.size() ? lines_[line]->link_context : nullptr; }
HTAPI_CALL AsyncMac::TapiCall(ULONG line) { return line < lines_.size() ? lines_[line]->tapi_call : nullptr; }
NDIS_WAN_GET_LINK_INFO AsyncMac::LinkInfo(ULONG line) {
  return line < lines_.size() ? lines_[line]->link : NDIS_WAN_GET_LINK_INFO{};
}

}  // namespace ndis
