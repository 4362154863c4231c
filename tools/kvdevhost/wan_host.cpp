/*
 * Plays the NDIS and NDISWAN side for a WAN miniport: it hands the miniport a table of callbacks
 * and drives it through the handlers the miniport registered. A miniport comes in through
 * RegisterMiniport and Initialize, or already running through Attach. Open then yields the line
 * handle, MakeCall or an incoming call the call handle, and a line-up status the link that sends
 * and receives depend on. Callbacks may arrive on other threads, so lock_ guards the link, call,
 * request and packet state. It is released before the miniport, the receiver or the listener is
 * called, since these may call back in.
 */
#include "wan_host.h"

#include <chrono>
#include <cstring>

namespace kvdevhost {
namespace {

// Bytes kept free before the frame, so that a header can be put in front of it without moving it.
constexpr std::size_t kHeaderPadding = WanHost::kSendHeadroom;
// Send packets of up to this many frame bytes are kept for the next frames once they complete.
constexpr std::size_t kPooledFrame = WanHost::kSendRoom;
// Bound on idle packets; one that comes back when 256 are already spare is deleted.
constexpr std::size_t kPooledPackets = 256;
// Our own value for NDISWAN's side of the link.
char g_linkToken;

}  // namespace

WanHost::WanHost() {
  host_.RegisterMiniport = RegisterMiniport;
  host_.IndicateStatus = IndicateStatus;
  host_.IndicateStatusComplete = IndicateStatusComplete;
  host_.WanIndicateReceive = WanIndicateReceive;
  host_.WanIndicateReceiveComplete = WanIndicateReceiveComplete;
  host_.WanSendComplete = WanSendComplete;
  host_.WriteErrorLogEntry = WriteErrorLogEntry;
  host_.SetAttributes = SetAttributes;
  host_.RegisterUnload = RegisterUnload;
  // The callbacks are static and find their object through host_.Context or the adapter handle, so
  // a WanHost must stay at its address while a miniport holds either.
  host_.Context = this;
  handle_.head.Host = &host_;
  handle_.owner = this;
}

WanHost::~WanHost() {
  std::lock_guard<std::mutex> hold(lock_);
  // packets_ owns spare and outstanding packets alike, while spare_ merely points at some of them.
  // The miniport must be done with its packets by now.
  for (PNDIS_WAN_PACKET packet : packets_) {
    delete[] packet->StartBuffer;
    delete packet;
  }
}

NDIS_STATUS WanHost::RegisterMiniport(NdisWanHost* host, const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                      UINT length) {
  auto* self = static_cast<WanHost*>(host->Context);
  // The length is tested first, so that no field is read beyond a shorter table. A longer table is
  // accepted and its known part copied.
  if (length < sizeof(NDIS_MINIPORT_CHARACTERISTICS) || characteristics->Reserved != NDIS_USE_WAN_WRAPPER ||
      characteristics->InitializeHandler == nullptr || characteristics->WanSendHandler == nullptr)
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  self->characteristics_ = *characteristics;
  self->registered_ = true;
  return NDIS_STATUS_SUCCESS;
}

void WanHost::RegisterUnload(NdisWanHost* host, void (*unload)(PVOID)) {
  static_cast<WanHost*>(host->Context)->unload_ = unload;
}

// The miniport's own context, which goes back to it as the first argument of its handlers.
void WanHost::SetAttributes(NDIS_HANDLE handle, NDIS_HANDLE context, ULONG /*flags*/) { Of(handle)->context_ = context; }

NDIS_STATUS WanHost::Initialize(const std::u16string& parameters_key) {
  if (!registered_) return NDIS_STATUS_FAILURE;
  NDIS_MEDIUM media[2] = {NdisMedium802_3, NdisMediumWan};
  UINT selected = 0;
  NDIS_STATUS open_error = 0;
  NDIS_WRAPPER_CONFIGURATION configuration{};
  configuration.RegistryPath.Buffer = const_cast<WCHAR*>(parameters_key.c_str());
  // NDIS string lengths are in bytes without the NUL: a key of 10 characters gives 20. The buffer
  // is the caller's string, not a copy, and is valid during this call.
  configuration.RegistryPath.Length = static_cast<USHORT>(parameters_key.size() * sizeof(WCHAR));
  configuration.RegistryPath.MaximumLength = configuration.RegistryPath.Length;
  NDIS_STATUS status = characteristics_.InitializeHandler(&open_error, &selected, media, 2, &handle_, &configuration);
  initialized_ = status == NDIS_STATUS_SUCCESS;
  return status;
}

void WanHost::Halt() {
  // Does nothing after a failed Initialize or a second Halt. An attached miniport is not halted
  // either, because Attach leaves initialized_ alone.
  if (!initialized_) return;
  characteristics_.HaltHandler(context_);
  initialized_ = false;
}

void WanHost::Unload() {
  if (unload_ != nullptr) unload_(&host_);
  // Cleared so that a repeated Unload does not run the handler twice.
  unload_ = nullptr;
}

// Takes the place of RegisterMiniport and Initialize for a miniport that was started elsewhere.
// Setting attached_ also makes Query and Set block until a pending request completes.
void WanHost::Attach(const NDIS_MINIPORT_CHARACTERISTICS& characteristics, NDIS_HANDLE context) {
  characteristics_ = characteristics;
  context_ = context;
  registered_ = true;
  attached_ = true;
}

void WanHost::RequestComplete(NDIS_STATUS status) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Flag and status change under one lock, so a woken Wait sees the status that belongs to its
    // completion.
    request_done_ = true;
    request_status_ = status;
  }
  changed_.notify_all();
}

// A request of an attached miniport that pends is done when its completion comes.
NDIS_STATUS WanHost::Wait(NDIS_STATUS status) {
  // Without Attach, NDIS_STATUS_PENDING goes straight back to the caller. With it there is no time
  // limit: the wait lasts until RequestComplete is called.
  if (!attached_ || status != NDIS_STATUS_PENDING) return status;
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [&] { return request_done_; });
  return request_status_;
}

NDIS_STATUS WanHost::Query(NDIS_OID oid, void* buffer, ULONG length, ULONG* written, ULONG* needed) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Cleared before the handler runs, because the completion may come on another thread before
    // the handler returns; clearing it later would lose that completion and leave Wait blocked.
    // Query and Set share this one flag, so requests must be issued one at a time.
    request_done_ = false;
  }
  return Wait(characteristics_.QueryInformationHandler(context_, oid, buffer, length, written, needed));
}

NDIS_STATUS WanHost::Set(NDIS_OID oid, void* buffer, ULONG length, ULONG* read, ULONG* needed) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    request_done_ = false;
  }
  return Wait(characteristics_.SetInformationHandler(context_, oid, buffer, length, read, needed));
}

// Copies the frame, so the caller may reuse its buffer at once, even when the send pends. Frames
// above kPooledFrame get a packet of their exact size that is deleted after use.
NDIS_STATUS WanHost::Send(const std::uint8_t* frame, std::size_t length) {
  const bool pooled = length <= kPooledFrame;
  PNDIS_WAN_PACKET packet = pooled ? TakeSendPacket() : MakePacket(length, false);
  if (length != 0) std::memcpy(packet->StartBuffer + kHeaderPadding, frame, length);
  return SendTaken(packet, length);
}

PNDIS_WAN_PACKET WanHost::MakePacket(std::size_t room, bool pooled) {
  auto* packet = new NDIS_WAN_PACKET{};
  // Room 2000 gives kHeaderPadding + 2001 bytes: the headroom, the frame and one byte after it.
  packet->StartBuffer = new UCHAR[kHeaderPadding + room + 1];
  packet->ProtocolReserved1 = pooled ? &g_linkToken : nullptr;  // ours: whether it goes back to the pool
  std::lock_guard<std::mutex> hold(lock_);
  packets_.insert(packet);
  return packet;
}

// The packet returned may hold old data and field values; SendTaken resets the fields. The caller
// has to pass it on to SendTaken or GiveBack, or it stays in use until the destructor.
PNDIS_WAN_PACKET WanHost::TakeSendPacket() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (!spare_.empty()) {
      PNDIS_WAN_PACKET packet = spare_.back();
      spare_.pop_back();
      return packet;
    }
  }
  // Called after the lock is released, as MakePacket takes lock_ itself and the mutex is not
  // recursive.
  return MakePacket(kPooledFrame, true);
}

// The caller holds lock_. True means the packet is spare again and still owned by packets_; false
// means it has left packets_ and the caller must delete it, which can be done outside the lock.
bool WanHost::KeepLocked(PNDIS_WAN_PACKET packet) {
  if (packet->ProtocolReserved1 != nullptr && spare_.size() < kPooledPackets) {
    spare_.push_back(packet);
    return true;
  }
  packets_.erase(packet);
  return false;
}

// For a packet that was not counted as outstanding; one handed to the miniport goes through Free
// instead.
void WanHost::GiveBack(PNDIS_WAN_PACKET packet) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (KeepLocked(packet)) return;
  }
  delete[] packet->StartBuffer;
  delete packet;
}

NDIS_STATUS WanHost::SendTaken(PNDIS_WAN_PACKET packet, std::size_t length) {
  // Every field as a new packet has it, whatever the miniport did with it last time.
  PUCHAR start = packet->StartBuffer;
  // Saved with the buffer pointer across the reset, which would otherwise lose the packet's memory
  // and its pool mark.
  PVOID pooled = packet->ProtocolReserved1;
  *packet = NDIS_WAN_PACKET{};
  packet->StartBuffer = start;
  // The frame must already lie at StartBuffer + kHeaderPadding. The miniport may use the bytes
  // between StartBuffer and CurrentBuffer.
  packet->CurrentBuffer = start + kHeaderPadding;
  packet->CurrentLength = static_cast<ULONG>(length);
  packet->EndBuffer = packet->CurrentBuffer + length;
  packet->ProtocolReserved1 = pooled;
  NDIS_HANDLE link = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    // Both are tested because a line-down clears the context but leaves the old handle in place.
    if (link_handle_ != nullptr && link_context_ != nullptr) {
      link = link_handle_;
      // Counted and marked before the handler is called, since WanSendComplete may come from
      // inside it or from another thread before it returns.
      outstanding_ += 1;
      packet->ProtocolReserved2 = packet;  // outstanding
    }
  }
  if (link == nullptr) {
    GiveBack(packet);
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  NDIS_STATUS status = characteristics_.WanSendHandler(context_, link, packet);
  // Any status other than pending ends the send here. After a pending one the packet may already
  // be completed and in use again, so it must not be touched.
  if (status != NDIS_STATUS_PENDING) Free(packet);
  return status;
}

// A packet completes once: a second completion, or one of a packet not ours, changes nothing.
void WanHost::Free(PNDIS_WAN_PACKET packet) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The lookup comes first: an unknown pointer may refer to freed memory and must not be
    // dereferenced.
    if (packets_.count(packet) == 0 || packet->ProtocolReserved2 != packet) return;
    packet->ProtocolReserved2 = nullptr;
    outstanding_ -= 1;
    if (KeepLocked(packet)) return;
  }
  delete[] packet->StartBuffer;
  delete packet;
}

std::size_t WanHost::SendsOutstanding() {
  std::lock_guard<std::mutex> hold(lock_);
  return outstanding_;
}

void WanHost::WanSendComplete(NDIS_HANDLE handle, PNDIS_WAN_PACKET packet, NDIS_STATUS /*status*/) {
  Of(handle)->Free(packet);
}

// A receive already under way works on its own copy, so the old receiver may still run shortly
// after this returns.
void WanHost::SetReceiver(Receiver receiver) {
  std::lock_guard<std::mutex> hold(lock_);
  receiver_ = std::move(receiver);
}

void WanHost::SetCallStateListener(CallStateListener listener) {
  std::lock_guard<std::mutex> hold(lock_);
  listener_ = std::move(listener);
}

void WanHost::WanIndicateReceive(PNDIS_STATUS status, NDIS_HANDLE handle, NDIS_HANDLE link, PUCHAR packet,
                                 ULONG size) {
  WanHost* self = Of(handle);
  Receiver receiver;
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    // The link must be the context handed out at line-up. The null test matters while the line is
    // down, when a null link would otherwise match the cleared context.
    if (link != self->link_context_ || link == nullptr) {
      *status = NDIS_STATUS_NOT_ACCEPTED;
      return;
    }
    receiver = self->receiver_;
  }
  // Runs without lock_, so the receiver may send an answer. With no receiver set, the frame is
  // dropped and still reported as taken.
  if (receiver) receiver(packet, size);
  *status = NDIS_STATUS_SUCCESS;
}

void WanHost::WanIndicateReceiveComplete(NDIS_HANDLE, NDIS_HANDLE) {}

void WanHost::IndicateStatus(NDIS_HANDLE handle, NDIS_STATUS status, PVOID buffer, UINT length) {
  WanHost* self = Of(handle);
  CallStateListener listener;
  ULONG reported = 0;
  {
    std::lock_guard<std::mutex> hold(self->lock_);
    self->statuses_.push_back(status);
    if (status == NDIS_STATUS_WAN_LINE_UP && length >= sizeof(NDIS_MAC_LINE_UP)) {
      auto* up = static_cast<NDIS_MAC_LINE_UP*>(buffer);
      self->link_handle_ = up->NdisLinkHandle;
      // A miniport that leaves the context null gets our token, written into its own record so
      // that its later receives can carry it.
      if (up->NdisLinkContext == nullptr) up->NdisLinkContext = &g_linkToken;
      self->link_context_ = up->NdisLinkContext;
    } else if (status == NDIS_STATUS_WAN_LINE_DOWN) {
      // Clearing the context alone is enough: sends, receives and LinkUp each test it.
      self->link_context_ = nullptr;
    } else if (status == NDIS_STATUS_WAN_FRAGMENT && length >= sizeof(NDIS_MAC_FRAGMENT)) {
      self->fragment_errors_.push_back(static_cast<NDIS_MAC_FRAGMENT*>(buffer)->Errors);
    } else if (status == NDIS_STATUS_TAPI_INDICATION && length >= sizeof(NDIS_TAPI_EVENT)) {
      auto* event = static_cast<NDIS_TAPI_EVENT*>(buffer);
      // Copied before ulParam2 is filled in below, so the logged event keeps the value the
      // miniport sent.
      self->events_.push_back(*event);
      if (event->ulMsg == LINE_CALLSTATE) {
        self->call_state_ = static_cast<ULONG>(event->ulParam1);
        reported = self->call_state_;
        listener = self->listener_;
      } else if (event->ulMsg == LINE_NEWCALL) {
        // An incoming call: the miniport's call handle, and ours back.
        self->hd_call_ = reinterpret_cast<HDRV_CALL>(event->ulParam1);
        // Goes back to the miniport in its own event record, like the htCall that MakeCall passes.
        event->ulParam2 = reinterpret_cast<std::uintptr_t>(self);
      }
    }
  }
  self->changed_.notify_all();
  // Called unlocked, so the listener may issue requests. Zero stands for nothing to report, so a
  // call state of 0 reaches waiters but not the listener.
  if (listener && reported != 0) listener(reported);
}

void WanHost::IndicateStatusComplete(NDIS_HANDLE) {}

void WanHost::WriteErrorLogEntry(NDIS_HANDLE handle, NDIS_STATUS code, ULONG count, const ULONG* values) {
  WanHost* self = Of(handle);
  // The code comes first, then the values: count 2 makes an entry of three words.
  std::vector<ULONG> entry{static_cast<ULONG>(code)};
  entry.insert(entry.end(), values, values + count);
  std::lock_guard<std::mutex> hold(self->lock_);
  self->error_log_.push_back(entry);
}

NDIS_STATUS WanHost::ProviderInitialize(ULONG device_id_base) {
  NDIS_TAPI_PROVIDER_INITIALIZE request{};
  request.ulDeviceIDBase = device_id_base;
  return QueryRequest(OID_TAPI_PROVIDER_INITIALIZE, request);
}

NDIS_STATUS WanHost::GetDevCaps(ULONG device_id, std::u16string* name, ULONG room) {
  std::vector<UCHAR> bytes(sizeof(NDIS_TAPI_GET_DEV_CAPS) + room);
  auto* request = reinterpret_cast<NDIS_TAPI_GET_DEV_CAPS*>(bytes.data());
  request->ulDeviceID = device_id;
  // Tells the miniport how far it may write: the fixed record plus room bytes for the strings
  // behind it.
  request->LineDevCaps.ulTotalSize = static_cast<ULONG>(sizeof(LINE_DEV_CAPS) + room);
  ULONG written = 0;
  ULONG needed = 0;
  const NDIS_STATUS status =
      Query(OID_TAPI_GET_DEV_CAPS, bytes.data(), static_cast<ULONG>(bytes.size()), &written, &needed);
  const LINE_DEV_CAPS& caps = request->LineDevCaps;
  // String offsets count from LineDevCaps, not from the start of the buffer. If it began at byte 8
  // of 300, the limit would be 292: offset 280 with size 12 fits, size 14 does not. A name that
  // does not fit leaves *name as it was, while the status is still returned.
  const std::size_t limit = bytes.size() - offsetof(NDIS_TAPI_GET_DEV_CAPS, LineDevCaps);
  if (status == NDIS_STATUS_SUCCESS && name != nullptr &&
      static_cast<std::size_t>(caps.ulLineNameOffset) + caps.ulLineNameSize <= limit) {
    const auto* text = reinterpret_cast<const char16_t*>(reinterpret_cast<const UCHAR*>(&caps) + caps.ulLineNameOffset);
    name->assign(text, caps.ulLineNameSize / sizeof(char16_t));
  }
  return status;
}

NDIS_STATUS WanHost::GetInfo(NDIS_WAN_INFO* info) {
  ULONG written = 0;
  ULONG needed = 0;
  return Query(OID_WAN_GET_INFO, info, sizeof *info, &written, &needed);
}

NDIS_STATUS WanHost::Open(ULONG device_id) {
  NDIS_TAPI_OPEN request{};
  request.ulDeviceID = device_id;
  // Each side names the line in its own way: htLine is our handle, and hdLine is the miniport's,
  // needed for later requests.
  request.htLine = this;
  NDIS_STATUS status = QueryRequest(OID_TAPI_OPEN, request);
  if (status == NDIS_STATUS_SUCCESS) {
    std::lock_guard<std::mutex> hold(lock_);
    hd_line_ = request.hdLine;
  }
  return status;
}

NDIS_STATUS WanHost::MakeCall(const std::string& destination) {
  // The fixed record, then the destination address.
  std::vector<UCHAR> bytes(sizeof(NDIS_TAPI_MAKE_CALL) + destination.size() + 1);
  auto* request = reinterpret_cast<NDIS_TAPI_MAKE_CALL*>(bytes.data());
  request->hdLine = CurrentLine();
  request->htCall = this;
  // The size leaves out the NUL, though it is copied too: "5551234" gives size 7 and 8 copied
  // bytes.
  request->ulDestAddressSize = static_cast<ULONG>(destination.size());
  request->ulDestAddressOffset = sizeof(NDIS_TAPI_MAKE_CALL);
  std::memcpy(bytes.data() + sizeof(NDIS_TAPI_MAKE_CALL), destination.c_str(), destination.size() + 1);
  ULONG written = 0;
  ULONG needed = 0;
  NDIS_STATUS status = Query(OID_TAPI_MAKE_CALL, bytes.data(), static_cast<ULONG>(bytes.size()), &written, &needed);
  if (status == NDIS_STATUS_SUCCESS) {
    std::lock_guard<std::mutex> hold(lock_);
    // The miniport writes its call handle into the request itself. Any status but success, pending
    // included, leaves the earlier handle in place.
    hd_call_ = request->hdCall;
  }
  return status;
}

// Takes the lock just for the read, so that it is free again when the miniport gets the request
// and indicates a status from inside it.
HDRV_LINE WanHost::CurrentLine() {
  std::lock_guard<std::mutex> hold(lock_);
  return hd_line_;
}

HDRV_CALL WanHost::CurrentCall() {
  std::lock_guard<std::mutex> hold(lock_);
  return hd_call_;
}

NDIS_STATUS WanHost::Drop() {
  NDIS_TAPI_DROP request{};
  request.hdCall = CurrentCall();
  return SetRequest(OID_TAPI_DROP, request);
}

// hd_call_ keeps its value here, as after Drop; a new call or a successful Close replaces or
// clears it.
NDIS_STATUS WanHost::CloseCall() {
  NDIS_TAPI_CLOSE_CALL request{};
  request.hdCall = CurrentCall();
  return SetRequest(OID_TAPI_CLOSE_CALL, request);
}

NDIS_STATUS WanHost::Close() {
  NDIS_TAPI_CLOSE request{};
  request.hdLine = CurrentLine();
  // Sent before the lock is taken, because the miniport may indicate statuses while it closes the
  // line.
  NDIS_STATUS status = SetRequest(OID_TAPI_CLOSE, request);
  std::lock_guard<std::mutex> hold(lock_);
  // The call handle goes with its line. After a failure both stay, so Close can be tried again.
  if (status == NDIS_STATUS_SUCCESS) hd_line_ = hd_call_ = nullptr;
  return status;
}

NDIS_STATUS WanHost::ProviderShutdown() {
  NDIS_TAPI_PROVIDER_SHUTDOWN request{};
  return SetRequest(OID_TAPI_PROVIDER_SHUTDOWN, request);
}

NDIS_STATUS WanHost::Accept() {
  NDIS_TAPI_ACCEPT request{};
  // For an incoming call this is the handle that IndicateStatus stored from LINE_NEWCALL.
  request.hdCall = CurrentCall();
  return SetRequest(OID_TAPI_ACCEPT, request);
}

NDIS_STATUS WanHost::Answer() {
  NDIS_TAPI_ANSWER request{};
  request.hdCall = CurrentCall();
  return SetRequest(OID_TAPI_ANSWER, request);
}

NDIS_STATUS WanHost::SetStatusMessages(ULONG line_states, ULONG address_states) {
  NDIS_TAPI_SET_STATUS_MESSAGES request{};
  request.hdLine = CurrentLine();
  request.ulLineStates = line_states;
  request.ulAddressStates = address_states;
  return SetRequest(OID_TAPI_SET_STATUS_MESSAGES, request);
}

NDIS_STATUS WanHost::GetId(ULONG select, const std::u16string& device_class, ULONG* value) {
  // The record, room for the value, then the class with its NUL.
  const std::size_t value_at = sizeof(NDIS_TAPI_GET_ID);
  const std::size_t class_at = value_at + sizeof(ULONG);
  std::vector<UCHAR> bytes(class_at + (device_class.size() + 1) * sizeof(char16_t));
  auto* request = reinterpret_cast<NDIS_TAPI_GET_ID*>(bytes.data());
  request->hdLine = CurrentLine();
  request->hdCall = CurrentCall();
  request->ulSelect = select;
  // Here the size includes the NUL, unlike in MakeCall: a class of 4 characters gives (4 + 1) * 2
  // = 10 bytes.
  request->ulDeviceClassSize = static_cast<ULONG>((device_class.size() + 1) * sizeof(char16_t));
  request->ulDeviceClassOffset = static_cast<ULONG>(class_at);
  // Leaves room for a single ULONG, so an answer within this size ends before the class name.
  request->DeviceID.ulTotalSize = sizeof(VAR_STRING) + sizeof(ULONG);
  std::memcpy(bytes.data() + class_at, device_class.c_str(), request->ulDeviceClassSize);
  ULONG written = 0;
  ULONG needed = 0;
  NDIS_STATUS status = Query(OID_TAPI_GET_ID, bytes.data(), static_cast<ULONG>(bytes.size()), &written, &needed);
  // ulStringOffset counts from DeviceID. memcpy is used because the value need not be aligned
  // there.
  if (status == NDIS_STATUS_SUCCESS && value != nullptr)
    std::memcpy(value, reinterpret_cast<UCHAR*>(&request->DeviceID) + request->DeviceID.ulStringOffset, sizeof *value);
  return status;
}

void WanHost::RaiseDeviceState(ULONG state) {
  // Quietly does nothing until both a raiser and the miniport's context are known.
  if (raiser_ != nullptr && context_ != nullptr) raiser_(context_, state);
}

bool WanHost::LinkUp() {
  std::lock_guard<std::mutex> hold(lock_);
  return link_context_ != nullptr;
}

ULONG WanHost::CallState() {
  std::lock_guard<std::mutex> hold(lock_);
  return call_state_;
}

// Returns a copy, as the getters below do, so the caller can walk it while callbacks add more.
std::vector<NDIS_TAPI_EVENT> WanHost::Events() {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

std::vector<NDIS_STATUS> WanHost::Statuses() {
  std::lock_guard<std::mutex> hold(lock_);
  return statuses_;
}

std::vector<ULONG> WanHost::FragmentErrors() {
  std::lock_guard<std::mutex> hold(lock_);
  return fragment_errors_;
}

std::vector<std::vector<ULONG>> WanHost::ErrorLog() {
  std::lock_guard<std::mutex> hold(lock_);
  return error_log_;
}

bool WanHost::WaitForCallState(ULONG state, int milliseconds) {
  std::unique_lock<std::mutex> hold(lock_);
  // Returns at once when the state already holds, and false on timeout. It compares the current
  // state alone: one that comes and goes before this thread wakes is missed here, though Events
  // still lists it.
  return changed_.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return call_state_ == state; });
}

}  // namespace kvdevhost
