/*
 * Plays the NDIS side for an intermediate driver: the adapters below it and the TCP/IP stack above
 * it are simulated here. The driver gets host_, a record of function pointers, through
 * DriverObject, registers its miniport and protocol halves through it, and is then offered
 * adapters, which it opens and over which it creates virtual miniports. A received frame goes from
 * Receive to the driver's protocol handlers and comes back up through IndicateReceivePacket; a
 * stack frame goes from StackSend to the driver's SendHandler and comes down through Send to the
 * adapter's on_send. Handles lead back to the host and an index into adapters_, which ties an
 * adapter, its binding and its virtual miniport together. Packets the driver indicates are queued
 * and given back later by ReturnFinished, so they have to go back before the virtual miniport that
 * owns them is halted.
 */
#include "im_host.h"

#include <algorithm>
#include <cstring>

#include "coredll/registry.h"
#include "wan_host.h"

namespace kvdevhost {

// Every handle the host gives out: the head that names the host, then what it stands for.
struct ImHost::Handle {
  // The driver holds this as a bare NDIS_HANDLE and the host casts it back, so a Handle must not
  // move while the driver may still use it. That is why handles live inside heap-allocated
  // adapters and virtual miniports, or in their own unique_ptr.
  NdisMiniportHandleHead head;
  ImHost* self;
  int adapter;  // -1 for the driver and protocol handles
};

// The driver's upper edge on one adapter, as the stack sees it. It exists from
// InitializeDeviceInstance until DeInitializeDeviceInstance, or until a failed InitializeHandler.
struct ImHost::Virtual {
  Handle handle{};
  std::u16string name;
  // The value given to InitializeDeviceInstance, handed back unchanged by GetDeviceContext; it is
  // separate from context, which the driver sets later.
  NDIS_HANDLE device_context = nullptr;
  NDIS_HANDLE context = nullptr;  // the driver's, from its attributes
  bool stack_bound = false;
  // Guards query_done, query_status and statuses. changed wakes a caller waiting in StackQuery or
  // StackSet.
  std::mutex lock;
  std::condition_variable changed;
  // One flag serves queries and sets alike, so a virtual miniport can have one stack request
  // outstanding at a time.
  bool query_done = false;
  NDIS_STATUS query_status = NDIS_STATUS_SUCCESS;
  ULONG query_written = 0;
  ULONG query_needed = 0;
  std::vector<NDIS_STATUS> statuses;
  WanHost* wan = nullptr;  // NDISWAN above a WAN adapter's virtual miniport
};

// One simulated adapter. The adapters_ vector holds it by pointer, so the binding handle and the
// references captured in ConnectWan stay good when more adapters are added.
struct ImHost::Adapter {
  AdapterConfig config;
  Handle binding{};
  NDIS_HANDLE binding_context = nullptr;  // the driver's binding context, while open
  // The stack sits right on the adapter, without the driver between them: StackSend then goes
  // straight to on_send, and Receive also delivers straight to the stack.
  bool stack_direct = false;
  // Requests parked by Request when the adapter pends them, until CompletePendingRequests answers
  // them; guarded by lock_.
  std::vector<PNDIS_REQUEST> pending;
  std::unique_ptr<Virtual> virtual_miniport;
};

namespace {

// Protocol-reserved bytes in each packet. The pool fixes this size when it is created, which is
// why MakePacket ignores its second argument.
constexpr UINT kHostReserved = 16;
constexpr char16_t kStack[] = u"TCPIP";

// The receive context passed to the driver's ReceiveHandler, and what TransferData and
// GetReceivedPacket get back. It lives on Receive's stack and points at the caller's frame, so it
// is good only during that ReceiveHandler call.
struct ReceiveRecord {
  const ImHost::Frame* frame;
  PNDIS_PACKET packet;
  ImHost* host;
};

// Length counts bytes, not characters: a Length of 10 gives 5 characters. The text needs no
// terminator, and a null string or buffer gives an empty result.
std::u16string Text(const NDIS_STRING* text) {
  if (text == nullptr || text->Buffer == nullptr) return {};
  return std::u16string(text->Buffer, text->Length / sizeof(WCHAR));
}

// The protocols an adapter's parameters key names ("UpperBind", else "ProtocolsToBindTo"); none
// when neither value is there.
std::vector<std::u16string> UpperBindings(const std::u16string& adapter, bool* named) {
  // named is kept apart from the list because a value that is present but empty differs from no
  // value: the first binds nobody, the second lets the stack bind.
  std::vector<std::u16string> names;
  *named = false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, (u"Comm\\" + adapter + u"\\Parms").c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  // The first value that can be read wins; the two lists are not merged.
  for (const char16_t* value : {u"UpperBind", u"ProtocolsToBindTo"}) {
    WCHAR data[512] = {};
    // Two characters are held back from the size, so the zeroed array still ends in two zeros when
    // the stored value lacks its terminators. Of 1024 bytes at most 1020 are filled, and the walk
    // below stops inside the array.
    DWORD size = sizeof data - 2 * sizeof(WCHAR);
    DWORD type = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size) != ERROR_SUCCESS) continue;
    *named = true;
    // A multi-string: each step skips one name and its zero, and an empty name ends the list.
    for (const WCHAR* at = data; *at != 0; at += std::char_traits<char16_t>::length(at) + 1) names.emplace_back(at);
    break;
  }
  RegCloseKey(key);
  return names;
}

bool Names(const std::vector<std::u16string>& names, const std::u16string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

ImHost::ImHost() {
  host_.Miniport.IndicateStatus = IndicateStatus;
  host_.Miniport.IndicateStatusComplete = IndicateStatusComplete;
  host_.Miniport.WanIndicateReceive = WanIndicateReceive;
  host_.Miniport.WanIndicateReceiveComplete = WanIndicateReceiveComplete;
  host_.Miniport.WanSendComplete = WanSendComplete;
  host_.Miniport.SetAttributes = SetAttributes;
  host_.Miniport.RegisterUnload = RegisterUnload;
  // Functions that receive the host record instead of a handle, such as RegisterProtocol and
  // ReturnPackets, find the ImHost through this pointer.
  host_.Miniport.Context = this;
  host_.RegisterLayeredMiniport = RegisterLayeredMiniport;
  host_.DeregisterLayeredMiniport = DeregisterLayeredMiniport;
  host_.AssociateMiniport = AssociateMiniport;
  host_.InitializeDeviceInstance = InitializeDeviceInstance;
  host_.CancelInitializeDeviceInstance = CancelInitializeDeviceInstance;
  host_.DeInitializeDeviceInstance = DeInitializeDeviceInstance;
  host_.GetDeviceContext = GetDeviceContext;
  host_.IndicateReceivePacket = IndicateReceivePacket;
  host_.SendComplete = SendComplete;
  host_.QueryInformationComplete = QueryInformationComplete;
  host_.SetInformationComplete = SetInformationComplete;
  host_.RebindProtocolsToMiniport = RebindProtocolsToMiniport;
  host_.RegisterProtocol = RegisterProtocol;
  host_.DeregisterProtocol = DeregisterProtocol;
  host_.ReEnumerateProtocolBindings = ReEnumerateProtocolBindings;
  host_.OpenAdapter = OpenAdapter;
  host_.CloseAdapter = CloseAdapter;
  host_.Request = Request;
  host_.Send = Send;
  host_.TransferData = TransferData;
  host_.ReturnPackets = ReturnPackets;
  host_.GetReceivedPacket = GetReceivedPacket;
  host_.UnbindProtocolsFromAdapter = UnbindProtocolsFromAdapter;
  host_.RebindProtocolsToAdapter = RebindProtocolsToAdapter;
  host_.WanSend = WanSend;
  // With an adapter of -1, AdapterOf gives null for these two handles, so a call that needs an
  // adapter fails instead of reaching adapter 0.
  driver_handle_ = std::make_unique<Handle>(Handle{{&host_.Miniport}, this, -1});
  protocol_handle_ = std::make_unique<Handle>(Handle{{&host_.Miniport}, this, -1});
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NdisAllocatePacketPoolEx(&status, &packets_, 256, 0, kHostReserved);
  NdisAllocateBufferPool(&status, &buffers_, 256);
}

ImHost::~ImHost() {
  // The driver goes first, while the host can still serve its calls. The second ReturnHeld gives
  // back what was indicated during the unload, and the pools go last because FreePacket still puts
  // packets and buffers back into them.
  Unload();
  ReturnHeld();
  NdisFreePacketPool(packets_);
  NdisFreeBufferPool(buffers_);
}

PVOID ImHost::DriverObject() { return &host_; }

ImHost* ImHost::Self(NDIS_HANDLE handle) { return static_cast<Handle*>(handle)->self; }

// Gives null for an index outside adapters_, which includes the driver and protocol handles. The
// lock covers the lookup, not the use of the adapter afterwards.
ImHost::Adapter* ImHost::AdapterOf(NDIS_HANDLE binding) {
  const int index = static_cast<Handle*>(binding)->adapter;
  std::lock_guard<std::recursive_mutex> hold(lock_);
  return index >= 0 && index < static_cast<int>(adapters_.size()) ? adapters_[index].get() : nullptr;
}

ImHost::Virtual* ImHost::VirtualOf(NDIS_HANDLE miniport) {
  Adapter* adapter = AdapterOf(miniport);
  return adapter != nullptr ? adapter->virtual_miniport.get() : nullptr;
}

// Copies the frame into fresh memory described by a single buffer, so the packet does not depend
// on the frame's lifetime. The caller owns the result and ends it with FreePacket; on a failed
// allocation the pieces made so far are freed and null comes back.
PNDIS_PACKET ImHost::MakePacket(const Frame& frame, UINT /*reserved*/) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  PNDIS_PACKET packet = nullptr;
  NdisAllocatePacket(&status, &packet, packets_);
  if (status != NDIS_STATUS_SUCCESS) return nullptr;
  PVOID memory = nullptr;
  // An empty frame still gets one byte of memory, while its buffer is described with length 0.
  // FreePacket relies on the same rule to work out the allocated size again.
  const UINT size = frame.empty() ? 1 : static_cast<UINT>(frame.size());
  if (NdisAllocateMemoryWithTag(&memory, size, NdisTag('K', 'V', 'h', 'o')) != NDIS_STATUS_SUCCESS) {
    NdisFreePacket(packet);
    return nullptr;
  }
  if (!frame.empty()) std::memcpy(memory, frame.data(), frame.size());
  PNDIS_BUFFER buffer = nullptr;
  NdisAllocateBuffer(&status, &buffer, buffers_, memory, static_cast<UINT>(frame.size()));
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFreeMemory(memory, size, 0);
    NdisFreePacket(packet);
    return nullptr;
  }
  NdisChainBufferAtBack(packet, buffer);
  // The length of an Ethernet header: two 6-byte addresses and a 2-byte type.
  NDIS_SET_PACKET_HEADER_SIZE(packet, 14);
  return packet;
}

// Undoes MakePacket and suits only packets built there, since it frees the memory behind each
// buffer as well as the buffer. Packets that belong to the driver go back through its ReturnPacket
// handler instead.
void ImHost::FreePacket(PNDIS_PACKET packet) {
  PNDIS_BUFFER buffer = nullptr;
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer)) {
    // The size is derived from the buffer, with 0 mapped back to the one byte MakePacket allocated
    // for an empty frame.
    NdisFreeMemory(buffer->VirtualAddress, buffer->ByteCount == 0 ? 1 : buffer->ByteCount, 0);
    NdisFreeBuffer(buffer);
  }
  NdisFreePacket(packet);
}

ImHost::Frame ImHost::Bytes(PNDIS_PACKET packet) {
  Frame bytes;
  BytesInto(packet, bytes);
  return bytes;
}

// Joins the packet's buffers in chain order. The vector is cleared rather than replaced, so one
// that is reused keeps its capacity.
void ImHost::BytesInto(PNDIS_PACKET packet, Frame& bytes) {
  bytes.clear();
  for (PNDIS_BUFFER buffer = packet->Private.Head; buffer != nullptr; buffer = buffer->Next) {
    const auto* data = static_cast<const std::uint8_t*>(buffer->VirtualAddress);
    bytes.insert(bytes.end(), data, data + buffer->ByteCount);
  }
}


int ImHost::AddAdapter(const AdapterConfig& config) {
  int index = 0;
  {
    std::lock_guard<std::recursive_mutex> hold(lock_);
    index = static_cast<int>(adapters_.size());
    auto adapter = std::make_unique<Adapter>();
    adapter->config = config;
    adapter->binding = Handle{{&host_.Miniport}, this, index};
    adapters_.push_back(std::move(adapter));
  }
  // Offered after the lock is released, because Offer runs the driver's bind handler, which calls
  // back into the host. The adapter is already in the list by then, so OpenAdapter can find it by
  // name.
  Offer(index);
  return index;
}

// Offers the adapter: the stack binds to it when its upper bindings name the stack (or nothing),
// the intermediate driver is offered every adapter it is not bound to yet.
void ImHost::Offer(int index) {
  Adapter& adapter = *adapters_[index];
  bool named = false;
  const std::vector<std::u16string> upper = UpperBindings(adapter.config.name, &named);
  if (!named || Names(upper, kStack)) adapter.stack_direct = true;
  // Without a registered protocol there is nobody to offer to, and a binding that is already open
  // is not offered twice. An adapter added before registration is offered later, through
  // ReEnumerateProtocolBindings or RebindProtocolsToAdapter.
  if (protocol_ == nullptr || adapter.binding_context != nullptr) return;
  NDIS_STRING name;
  // The name handed to the driver points into this local copy, so it is valid only during the
  // BindAdapterHandler call.
  std::u16string text = adapter.config.name;
  name.Buffer = text.data();
  name.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  name.MaximumLength = name.Length;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // The driver is expected to call OpenAdapter from here or later; that call, not this status, is
  // what sets binding_context. The status is just kept in last_bind_.
  protocol_->BindAdapterHandler(&status, nullptr, &name, nullptr, nullptr);
  last_bind_.store(status);
}

// Decides whether the stack sits on the virtual miniport. It reads the key of the virtual
// miniport's own name, not the adapter's, so the two can have different upper bindings.
void ImHost::BindStack(int index) {
  Adapter& adapter = *adapters_[index];
  Virtual* virtual_miniport = adapter.virtual_miniport.get();
  if (virtual_miniport == nullptr) return;
  bool named = false;
  const std::vector<std::u16string> upper = UpperBindings(virtual_miniport->name, &named);
  virtual_miniport->stack_bound = !named || Names(upper, kStack);
}

// Asks the driver to let go of the adapter. binding_context is not cleared here but in
// CloseAdapter, which the driver calls as part of its unbind.
void ImHost::UnbindDriver(Adapter& adapter) {
  if (protocol_ == nullptr || adapter.binding_context == nullptr) return;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  protocol_->UnbindAdapterHandler(&status, adapter.binding_context, nullptr);
}

// Brings one frame in from the adapter. A stack bound directly gets it whatever its length; the
// driver gets it by the chosen road, and only if it holds at least the 14-byte header. Road picks
// between a packet of its own, with or without the right to keep it, and a lookahead indication,
// with or without a packet behind it.
void ImHost::Receive(int index, const Frame& frame, Road road, UINT lookahead) {
  Adapter* adapter = adapters_[index].get();
  if (adapter->stack_direct && on_stack_receive) on_stack_receive(index, frame);
  NDIS_HANDLE context = adapter->binding_context;
  if (protocol_ == nullptr || context == nullptr || frame.size() < 14) return;
  const UINT data = static_cast<UINT>(frame.size() - 14);
  if (road == Road::Packet || road == Road::PacketResources) {
    PNDIS_PACKET packet = MakePacket(frame, kHostReserved);
    if (packet == nullptr) return;
    // The resources status tells the driver that it may not keep the packet past the handler, so
    // it has to copy what it needs.
    NDIS_SET_PACKET_STATUS(packet, road == Road::PacketResources ? NDIS_STATUS_RESOURCES : NDIS_STATUS_SUCCESS);
    // A positive result on the Packet road means the driver keeps the packet, which then stays
    // counted in adapter_packets_out_ until ReturnPackets. In the other cases the host still owns
    // it and frees it at once.
    const int kept = protocol_->ReceivePacketHandler(context, packet);
    if (kept > 0 && road == Road::Packet)
      adapter_packets_out_.fetch_add(1);
    else
      FreePacket(packet);
  } else {
    ReceiveRecord record{&frame, nullptr, this};
    if (road == Road::IndicatedPacket) {
      // The driver reaches this packet through GetReceivedPacket. If it can't be made, the record
      // keeps null and the frame is indicated by lookahead alone.
      record.packet = MakePacket(frame, kHostReserved);
      if (record.packet != nullptr) NDIS_SET_PACKET_STATUS(record.packet, NDIS_STATUS_RESOURCES);
    }
    // The driver sees this much now and fetches the rest with TransferData. For a 60-byte frame
    // data is 46; with a lookahead of 20 the ShortLookahead road shows 20 bytes and still reports
    // 46 as the full size, and a lookahead of 100 is cut to 46.
    const UINT shown = road == Road::ShortLookahead ? std::min(lookahead, data) : data;
    protocol_->ReceiveHandler(context, &record, const_cast<std::uint8_t*>(frame.data()), 14,
                              const_cast<std::uint8_t*>(frame.data() + 14), shown, data);
    if (record.packet != nullptr) FreePacket(record.packet);
  }
  protocol_->ReceiveCompleteHandler(context);
  // Packets the stack has finished with go back only now, after the driver's receive handlers have
  // returned, and not from inside its own indication.
  ReturnFinished();
}

void ImHost::AdapterStatus(int index, NDIS_STATUS status) {
  NDIS_HANDLE context = adapters_[index]->binding_context;
  if (protocol_ == nullptr || context == nullptr) return;
  // The status goes without a buffer and is followed at once by its completion, the pair a
  // protocol expects.
  protocol_->StatusHandler(context, status, nullptr, 0);
  protocol_->StatusCompleteHandler(context);
}

NDIS_STATUS ImHost::SetAdapterPower(int index, ULONG state) {
  NDIS_HANDLE context = adapters_[index]->binding_context;
  if (protocol_ == nullptr || context == nullptr) return NDIS_STATUS_FAILURE;
  // The event points at this call's own copy of state, so the driver has to read it before the
  // handler returns.
  NET_PNP_EVENT event{NetEventSetPower, &state, sizeof state};
  return protocol_->PnPEventHandler(context, &event);
}

namespace {

// Answers a request as a simple LAN adapter would. A set is accepted whatever its OID: it reports
// the whole buffer as read and changes nothing. A query picks its answer from the adapter's
// configuration or a fixed value, and an unknown OID is not supported.
NDIS_STATUS Answer(const ImHost::AdapterConfig& config, PNDIS_REQUEST request) {
  auto& data = request->DATA;
  if (request->RequestType == NdisRequestSetInformation) {
    data.BytesWrittenOrRead = data.InformationBufferLength;
    return NDIS_STATUS_SUCCESS;
  }
  static const char kDescription[] = "Host LAN adapter";
  ULONG value = 0;
  // Points at value, so the cases that only assign value need not touch answer or size; the others
  // replace both.
  const void* answer = &value;
  UINT size = 4;
  switch (data.Oid) {
    case OID_GEN_MAC_OPTIONS:
      value = config.mac_options;
      break;
    case OID_GEN_PHYSICAL_MEDIUM:
      if (!config.answers_physical_medium) return NDIS_STATUS_NOT_SUPPORTED;
      value = config.physical_medium;
      break;
    case OID_GEN_MAXIMUM_FRAME_SIZE:
      value = 1500;
      break;
    case OID_GEN_MEDIA_CONNECT_STATUS:
      // Zero is the connected state, so the adapter's cable is always in.
      value = 0;
      break;
    case OID_802_3_CURRENT_ADDRESS:
    case OID_WAN_CURRENT_ADDRESS:
      answer = config.mac;
      size = 6;
      break;
    case OID_WAN_GET_INFO: {
      // A WAN adapter's information: the maximum frame size first, the rest zero.
      static std::uint8_t info[40] = {0xDC, 0x05};
      answer = info;
      size = sizeof info;
      break;
    }
    case OID_GEN_VENDOR_DESCRIPTION:
      answer = kDescription;
      // sizeof counts the terminating zero: the 16 characters are answered as 17 bytes.
      size = sizeof kDescription;
      break;
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
  // Set before the length check, so a caller whose buffer is too short learns the size to come
  // back with. In that case nothing is copied.
  data.BytesNeeded = size;
  if (data.InformationBufferLength < size || data.InformationBuffer == nullptr) return NDIS_STATUS_BUFFER_TOO_SHORT;
  std::memcpy(data.InformationBuffer, answer, size);
  data.BytesWrittenOrRead = size;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

void ImHost::CompletePendingRequests() {
  for (auto& adapter : adapters_) {
    std::vector<PNDIS_REQUEST> pending;
    {
      std::lock_guard<std::recursive_mutex> hold(lock_);
      // The list is taken over under the lock and answered outside it, so the driver may send new
      // requests from its completion handler. Those land in the emptied list and wait for the next
      // call.
      pending.swap(adapter->pending);
    }
    for (PNDIS_REQUEST request : pending) {
      const NDIS_STATUS status = Answer(adapter->config, request);
      // A binding closed in the meantime has no context left to complete to.
      if (protocol_ != nullptr && adapter->binding_context != nullptr)
        protocol_->RequestCompleteHandler(adapter->binding_context, request, status);
    }
  }
}

std::size_t ImHost::PendingRequests() {
  std::lock_guard<std::recursive_mutex> hold(lock_);
  std::size_t count = 0;
  for (auto& adapter : adapters_) count += adapter->pending.size();
  return count;
}

// Hands the driver back the packets the stack is done with. The list is swapped out first because
// ReturnPacket may indicate again, and IndicateReceivePacket takes held_lock_, which is not
// recursive.
void ImHost::ReturnFinished() {
  std::vector<std::pair<int, PNDIS_PACKET>> finished;
  {
    std::lock_guard<std::mutex> hold(held_lock_);
    finished.swap(finished_);
  }
  for (auto& [index, packet] : finished) {
    Virtual* virtual_miniport = adapters_[index]->virtual_miniport.get();
    if (virtual_miniport != nullptr) miniport_.ReturnPacket(virtual_miniport->context, packet);
  }
}

// Ends the stack's hold on the packets it kept and returns them together with those already
// finished. Unload and DeInitializeDeviceInstance call it before the driver halts, while context
// still names a live instance.
void ImHost::ReturnHeld() {
  {
    std::lock_guard<std::mutex> hold(held_lock_);
    finished_.insert(finished_.end(), held_.begin(), held_.end());
    held_.clear();
  }
  ReturnFinished();
}

// Sends a frame from the stack: straight to the adapter when the stack is bound there, otherwise
// through the driver's virtual miniport. A virtual miniport the stack is not bound to refuses it
// just like a missing one.
NDIS_STATUS ImHost::StackSend(int index, const Frame& frame) {
  Adapter& adapter = *adapters_[index];
  if (adapter.stack_direct) {
    if (adapter.config.on_send) adapter.config.on_send(frame);
    return NDIS_STATUS_SUCCESS;
  }
  Virtual* virtual_miniport = adapter.virtual_miniport.get();
  if (virtual_miniport == nullptr || !virtual_miniport->stack_bound) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  PNDIS_PACKET packet = MakePacket(frame, kHostReserved);
  if (packet == nullptr) return NDIS_STATUS_RESOURCES;
  // Counted before the handler runs, because SendComplete may come before it returns. A pended
  // send keeps the count at 1 until SendComplete frees the packet; any other status means no
  // completion follows, so the count and the packet are settled here.
  stack_sends_out_.fetch_add(1);
  const NDIS_STATUS status = miniport_.SendHandler(virtual_miniport->context, packet, 0);
  if (status != NDIS_STATUS_PENDING) {
    stack_sends_out_.fetch_sub(1);
    FreePacket(packet);
  }
  ReturnFinished();
  return status;
}

// Starts a query without waiting for it; StackQueryDone tells when a pended one has finished. The
// caller's buffer must stay in place until then.
NDIS_STATUS ImHost::StackQueryStart(int index, NDIS_OID oid, void* buffer, ULONG length) {
  Virtual* v = adapters_[index]->virtual_miniport.get();
  if (v == nullptr) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  {
    std::lock_guard<std::mutex> hold(v->lock);
    // Cleared before the handler is called, since the completion may arrive before it returns and
    // would otherwise be wiped out.
    v->query_done = false;
  }
  // The two counts live in the Virtual and not on this stack frame, because a pended query writes
  // them after this function has returned.
  return miniport_.QueryInformationHandler(v->context, oid, buffer, length, &v->query_written, &v->query_needed);
}

bool ImHost::StackQueryDone(int index, NDIS_STATUS* status) {
  Virtual* v = adapters_[index]->virtual_miniport.get();
  if (v == nullptr) return false;
  std::lock_guard<std::mutex> hold(v->lock);
  // status is written only once the query is done; until then the caller's value stays as it was.
  if (v->query_done && status != nullptr) *status = v->query_status;
  return v->query_done;
}

NDIS_STATUS ImHost::StackQuery(int index, NDIS_OID oid, void* buffer, ULONG length, ULONG* written) {
  NDIS_STATUS status = StackQueryStart(index, oid, buffer, length);
  Virtual* v = adapters_[index]->virtual_miniport.get();
  if (status == NDIS_STATUS_PENDING) {
    std::unique_lock<std::mutex> hold(v->lock);
    // The condition looks at the flag first, so a completion that came before the wait is not
    // missed.
    v->changed.wait(hold, [&] { return v->query_done; });
    status = v->query_status;
  }
  if (written != nullptr && v != nullptr) *written = v->query_written;
  return status;
}

NDIS_STATUS ImHost::StackSet(int index, NDIS_OID oid, void* buffer, ULONG length, ULONG* read) {
  Virtual* v = adapters_[index]->virtual_miniport.get();
  if (v == nullptr) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  {
    std::lock_guard<std::mutex> hold(v->lock);
    v->query_done = false;
  }
  // These can be locals, unlike the counts of StackQueryStart, because this function does not
  // return before the request is complete.
  ULONG bytes = 0;
  ULONG needed = 0;
  NDIS_STATUS status = miniport_.SetInformationHandler(v->context, oid, buffer, length, &bytes, &needed);
  if (status == NDIS_STATUS_PENDING) {
    std::unique_lock<std::mutex> hold(v->lock);
    v->changed.wait(hold, [&] { return v->query_done; });
    status = v->query_status;
  }
  if (read != nullptr) *read = bytes;
  return status;
}

bool ImHost::VirtualUp(int index) { return adapters_[index]->virtual_miniport != nullptr; }
bool ImHost::StackBound(int index) {
  Virtual* v = adapters_[index]->virtual_miniport.get();
  return v != nullptr && v->stack_bound;
}
bool ImHost::StackBoundDirectly(int index) { return adapters_[index]->stack_direct; }
bool ImHost::DriverBound(int index) { return adapters_[index]->binding_context != nullptr; }
std::vector<NDIS_STATUS> ImHost::StackStatuses(int index) {
  Virtual* v = adapters_[index]->virtual_miniport.get();
  if (v == nullptr) return {};
  std::lock_guard<std::mutex> hold(v->lock);
  return v->statuses;
}
std::size_t ImHost::AdapterPacketsOut() { return adapter_packets_out_.load(); }
std::size_t ImHost::StackSendsOut() { return stack_sends_out_.load(); }
std::size_t ImHost::StackPacketsHeld() {
  std::lock_guard<std::mutex> hold(held_lock_);
  return held_.size();
}

// The stack's packets go back first, because unbinding may make the driver halt the virtual
// miniports that own them.
void ImHost::Unload() {
  ReturnHeld();
  for (auto& adapter : adapters_) UnbindDriver(*adapter);
  if (unload_ != nullptr) {
    auto unload = unload_;
    // Cleared before the call, so the driver's unload routine runs once even when Unload is called
    // by hand and then again by the destructor.
    unload_ = nullptr;
    unload(&host_);
  }
}

// The host record's functions.

NDIS_STATUS ImHost::RegisterLayeredMiniport(NdisImHost* host, const NDIS_MINIPORT_CHARACTERISTICS* characteristics,
                                            UINT length, PNDIS_HANDLE driver_handle) {
  ImHost* self = static_cast<ImHost*>(host->Miniport.Context);
  if (length < sizeof(NDIS_MINIPORT_CHARACTERISTICS) || characteristics->InitializeHandler == nullptr ||
      characteristics->HaltHandler == nullptr)
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  // Copied, so the driver's record need not outlive the call. Initialize and Halt are the two
  // handlers checked for; the others are called without a test.
  self->miniport_ = *characteristics;
  self->driver_ = &self->miniport_;
  *driver_handle = self->driver_handle_.get();
  return NDIS_STATUS_SUCCESS;
}

void ImHost::DeregisterLayeredMiniport(NDIS_HANDLE driver_handle) { Self(driver_handle)->driver_ = nullptr; }

void ImHost::AssociateMiniport(NDIS_HANDLE, NDIS_HANDLE) {}

// Creates the virtual miniport that belongs to a device name and runs the driver's
// InitializeHandler before returning. It fails when no adapter matches or the matching one already
// has a virtual miniport.
NDIS_STATUS ImHost::InitializeDeviceInstance(NDIS_HANDLE driver_handle, const NDIS_STRING* name, NDIS_HANDLE context) {
  ImHost* self = Self(driver_handle);
  const std::u16string device = Text(name);
  int index = -1;
  for (std::size_t i = 0; i < self->adapters_.size(); ++i) {
    const std::u16string& adapter = self->adapters_[i]->config.name;
    // A device belongs to the adapter whose name it ends with, and must be longer than that name.
    // With an adapter LAN1, the device IMLAN1 matches and LAN1 alone does not. The search runs on
    // after a match, so the last fitting adapter wins.
    if (device.size() > adapter.size() && device.compare(device.size() - adapter.size(), adapter.size(), adapter) == 0)
      index = static_cast<int>(i);
  }
  if (index < 0 || self->adapters_[index]->virtual_miniport != nullptr) return NDIS_STATUS_FAILURE;
  Adapter& adapter = *self->adapters_[index];
  auto v = std::make_unique<Virtual>();
  v->handle = Handle{{&self->host_.Miniport}, self, index};
  v->name = device;
  v->device_context = context;
  Virtual* made = v.get();
  // In place before InitializeHandler runs, because the driver calls SetAttributes from inside it,
  // and that finds the Virtual through the adapter.
  adapter.virtual_miniport = std::move(v);
  NDIS_MEDIUM media[] = {NdisMedium802_3, NdisMedium802_5, NdisMediumWan};
  UINT selected = 0;
  NDIS_STATUS open_error = NDIS_STATUS_SUCCESS;
  NDIS_HANDLE configuration = nullptr;
  const NDIS_STATUS status =
      self->miniport_.InitializeHandler(&open_error, &selected, media, 3, &made->handle, configuration);
  if (status != NDIS_STATUS_SUCCESS) {
    adapter.virtual_miniport.reset();
    return status;
  }
  // Only after a successful start, so the stack does not bind to an instance that failed to
  // initialize.
  self->BindStack(index);
  return NDIS_STATUS_SUCCESS;
}

// Instances initialize at once here, so a cancel always finds the initialization done.
NDIS_STATUS ImHost::CancelInitializeDeviceInstance(NDIS_HANDLE, const NDIS_STRING*) { return NDIS_STATUS_FAILURE; }

NDIS_STATUS ImHost::DeInitializeDeviceInstance(NDIS_HANDLE miniport) {
  ImHost* self = Self(miniport);
  Adapter* adapter = self->AdapterOf(miniport);
  if (adapter == nullptr || adapter->virtual_miniport == nullptr) return NDIS_STATUS_FAILURE;
  // The order matters: the stack is unbound first so StackSend refuses new frames, its packets are
  // returned while the instance still lives, then the driver halts, and the Virtual goes last
  // because its handle is in use until then.
  adapter->virtual_miniport->stack_bound = false;
  self->ReturnHeld();
  NDIS_HANDLE context = adapter->virtual_miniport->context;
  self->miniport_.HaltHandler(context);
  adapter->virtual_miniport.reset();
  return NDIS_STATUS_SUCCESS;
}

NDIS_HANDLE ImHost::GetDeviceContext(NDIS_HANDLE miniport) {
  Virtual* v = Self(miniport)->VirtualOf(miniport);
  return v != nullptr ? v->device_context : nullptr;
}

// The driver passes packets up to the stack. The callbacks run for each packet before its
// ownership is settled and without held_lock_ held.
void ImHost::IndicateReceivePacket(NDIS_HANDLE miniport, PNDIS_PACKET* packets, UINT count) {
  ImHost* self = Self(miniport);
  const int index = static_cast<Handle*>(miniport)->adapter;
  for (UINT i = 0; i < count; ++i) {
    PNDIS_PACKET packet = packets[i];
    if (self->on_stack_packet) self->on_stack_packet(index, packet);
    if (self->on_stack_receive) WithBytes(packet, [&](const Frame& bytes) { self->on_stack_receive(index, bytes); });
    // A packet marked resources is the indicator's again once the indication returns.
    if (NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_RESOURCES) continue;
    // Any other packet is the stack's until ReturnPacket. With stack_holds it stays in held_ until
    // ReturnHeld; without it, it goes to finished_ and is returned by the next ReturnFinished, not
    // from inside this call.
    std::lock_guard<std::mutex> hold(self->held_lock_);
    (self->stack_holds ? self->held_ : self->finished_).emplace_back(index, packet);
  }
}

void ImHost::SendComplete(NDIS_HANDLE miniport, PNDIS_PACKET packet, NDIS_STATUS /*status*/) {
  ImHost* self = Self(miniport);
  // Freed before the count drops, so a reader that sees StackSendsOut at zero knows the packet is
  // gone.
  self->FreePacket(packet);
  self->stack_sends_out_.fetch_sub(1);
}

// Completes a pended query or set. The status is added to late_ even when the virtual miniport is
// already gone.
void ImHost::QueryInformationComplete(NDIS_HANDLE miniport, NDIS_STATUS status) {
  {
    std::lock_guard<std::mutex> hold(Self(miniport)->held_lock_);
    Self(miniport)->late_.push_back(status);
  }
  Virtual* v = Self(miniport)->VirtualOf(miniport);
  if (v == nullptr) return;
  WanHost* wan = nullptr;
  {
    std::lock_guard<std::mutex> hold(v->lock);
    v->query_done = true;
    v->query_status = status;
    v->changed.notify_all();
    // Copied under the lock and called after it is released, so NDISWAN may start its next request
    // from the completion.
    wan = v->wan;
  }
  if (wan != nullptr) wan->RequestComplete(status);
}

void ImHost::SetInformationComplete(NDIS_HANDLE miniport, NDIS_STATUS status) {
  QueryInformationComplete(miniport, status);
}

void ImHost::RebindProtocolsToMiniport(NDIS_HANDLE miniport) { Self(miniport)->stack_rebinds_.fetch_add(1); }

NDIS_STATUS ImHost::RegisterProtocol(NdisImHost* host, const NDIS_PROTOCOL_CHARACTERISTICS* characteristics,
                                     UINT length, PNDIS_HANDLE protocol_handle) {
  ImHost* self = static_cast<ImHost*>(host->Miniport.Context);
  if (length < sizeof(NDIS_PROTOCOL_CHARACTERISTICS) || characteristics->BindAdapterHandler == nullptr)
    return NDIS_STATUS_BAD_CHARACTERISTICS;
  // The characteristics and the name are copied, so the driver's record may go away afterwards.
  // Registering offers no adapters by itself; ReEnumerateProtocolBindings does that.
  self->protocol_chars_ = *characteristics;
  self->protocol_name_ = Text(&characteristics->Name);
  self->protocol_ = &self->protocol_chars_;
  *protocol_handle = self->protocol_handle_.get();
  return NDIS_STATUS_SUCCESS;
}

void ImHost::DeregisterProtocol(NDIS_HANDLE protocol_handle) { Self(protocol_handle)->protocol_ = nullptr; }

void ImHost::ReEnumerateProtocolBindings(NDIS_HANDLE protocol_handle) {
  ImHost* self = Self(protocol_handle);
  for (std::size_t i = 0; i < self->adapters_.size(); ++i) self->Offer(static_cast<int>(i));
}

// Opens the adapter of exactly this name for the driver's protocol half, normally from inside
// BindAdapterHandler.
NDIS_STATUS ImHost::OpenAdapter(NDIS_HANDLE protocol_handle, PNDIS_HANDLE binding, PUINT selected,
                                const NDIS_MEDIUM* media, UINT count, NDIS_HANDLE context, const NDIS_STRING* name) {
  ImHost* self = Self(protocol_handle);
  const std::u16string wanted = Text(name);
  for (auto& adapter : self->adapters_) {
    if (adapter->config.name != wanted) continue;
    // The answer is a position in the caller's list, not the medium itself: with 802.3 and WAN
    // listed in that order, a WAN adapter selects 1. An adapter whose medium is not listed is
    // refused before its binding changes.
    UINT index = 0;
    while (index < count && media[index] != adapter->config.medium) ++index;
    if (index == count) return NDIS_STATUS_UNSUPPORTED_MEDIA;
    *selected = index;
    *binding = &adapter->binding;
    // From here on the adapter counts as bound, and this context goes with each indication to the
    // driver.
    adapter->binding_context = context;
    if (adapter->config.wan != nullptr) self->ConnectWan(*adapter);
    if (!adapter->config.pend_opens) return NDIS_STATUS_SUCCESS;
    // The completion arrives before the pending status is returned, so the driver must be ready
    // for it inside its own open call. The binding is filled in by then.
    self->protocol_->OpenAdapterCompleteHandler(context, NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS);
    return NDIS_STATUS_PENDING;
  }
  return NDIS_STATUS_ADAPTER_NOT_FOUND;
}

NDIS_STATUS ImHost::CloseAdapter(NDIS_HANDLE binding) {
  ImHost* self = Self(binding);
  Adapter* adapter = self->AdapterOf(binding);
  if (adapter == nullptr || adapter->binding_context == nullptr) return NDIS_STATUS_FAILURE;
  NDIS_HANDLE context = adapter->binding_context;
  // Cleared before the completion, so no further indication uses the context and a second close
  // fails.
  adapter->binding_context = nullptr;
  if (!adapter->config.pend_opens) return NDIS_STATUS_SUCCESS;
  self->protocol_->CloseAdapterCompleteHandler(context, NDIS_STATUS_SUCCESS);
  return NDIS_STATUS_PENDING;
}

NDIS_STATUS ImHost::Request(NDIS_HANDLE binding, PNDIS_REQUEST request) {
  ImHost* self = Self(binding);
  Adapter* adapter = self->AdapterOf(binding);
  if (adapter == nullptr) return NDIS_STATUS_FAILURE;
  // A WAN adapter answers through its own WanHost, whatever pend_requests says.
  if (adapter->config.wan != nullptr) return adapter->config.wan->Request(request);
  if (adapter->config.pend_requests) {
    std::lock_guard<std::recursive_mutex> hold(self->lock_);
    // The pointer is kept, not a copy, so the driver's request must stay valid until its
    // completion handler is called.
    adapter->pending.push_back(request);
    return NDIS_STATUS_PENDING;
  }
  return Answer(adapter->config, request);
}

// Sends complete at once: after the success status the packet is the driver's again, and no send
// completion follows.
NDIS_STATUS ImHost::Send(NDIS_HANDLE binding, PNDIS_PACKET packet) {
  Adapter* adapter = Self(binding)->AdapterOf(binding);
  if (adapter == nullptr) return NDIS_STATUS_FAILURE;
  if (adapter->config.on_send) WithBytes(packet, [&](const Frame& bytes) { adapter->config.on_send(bytes); });
  return NDIS_STATUS_SUCCESS;
}

// Copies part of the indicated frame into the driver's packet. Only the bytes that fit are copied:
// the copy stops at the end of the frame or of the packet's buffers, whichever comes first, and
// transferred tells how far it got.
NDIS_STATUS ImHost::TransferData(NDIS_HANDLE, NDIS_HANDLE receive_context, UINT offset, UINT bytes,
                                 PNDIS_PACKET packet, PUINT transferred) {
  const auto* record = static_cast<const ReceiveRecord*>(receive_context);
  const Frame& frame = *record->frame;
  // The offset counts from behind the 14-byte header. For a 60-byte frame, offset 20 and 100 bytes
  // asked, from is 34 and left is 26; two 16-byte buffers then take 16 and 10. Offset 46 succeeds
  // with nothing copied, and 47 fails.
  const std::size_t from = 14 + static_cast<std::size_t>(offset);
  if (from > frame.size()) return NDIS_STATUS_FAILURE;
  std::size_t left = std::min<std::size_t>(bytes, frame.size() - from);
  std::size_t at = from;
  for (PNDIS_BUFFER buffer = packet->Private.Head; buffer != nullptr && left > 0; buffer = buffer->Next) {
    const std::size_t run = std::min<std::size_t>(left, buffer->ByteCount);
    std::memcpy(buffer->VirtualAddress, frame.data() + at, run);
    at += run;
    left -= run;
  }
  *transferred = static_cast<UINT>(at - from);
  ImHost* self = record->host;
  if (self != nullptr && self->on_transfer) self->on_transfer(packet);
  return NDIS_STATUS_SUCCESS;
}

// The driver is done with packets it kept on the Packet road. This balances the count taken in
// Receive.
void ImHost::ReturnPackets(NdisImHost* host, PNDIS_PACKET* packets, UINT count) {
  ImHost* self = static_cast<ImHost*>(host->Miniport.Context);
  for (UINT i = 0; i < count; ++i) {
    self->FreePacket(packets[i]);
    self->adapter_packets_out_.fetch_sub(1);
  }
}

// Gives a packet on the IndicatedPacket road; on the other lookahead roads the record holds null.
PNDIS_PACKET ImHost::GetReceivedPacket(NDIS_HANDLE, NDIS_HANDLE receive_context) {
  return receive_context != nullptr ? static_cast<const ReceiveRecord*>(receive_context)->packet : nullptr;
}

// Takes both the stack and the driver off the adapter. RebindProtocolsToAdapter puts them back
// through Offer, which reads the upper bindings again, so a registry change made in between takes
// effect.
NDIS_STATUS ImHost::UnbindProtocolsFromAdapter(NdisImHost* host, const NDIS_STRING* name) {
  ImHost* self = static_cast<ImHost*>(host->Miniport.Context);
  for (auto& adapter : self->adapters_) {
    if (adapter->config.name != Text(name)) continue;
    adapter->stack_direct = false;
    self->UnbindDriver(*adapter);
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_ADAPTER_NOT_FOUND;
}

NDIS_STATUS ImHost::RebindProtocolsToAdapter(NdisImHost* host, const NDIS_STRING* name) {
  ImHost* self = static_cast<ImHost*>(host->Miniport.Context);
  for (std::size_t i = 0; i < self->adapters_.size(); ++i) {
    if (self->adapters_[i]->config.name != Text(name)) continue;
    self->Offer(static_cast<int>(i));
    self->rebinds_.fetch_add(1);
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_ADAPTER_NOT_FOUND;
}

// Notes the status for StackStatuses and passes it on to NDISWAN if one is attached. The forward
// runs after the lock is released.
void ImHost::IndicateStatus(NDIS_HANDLE miniport, NDIS_STATUS status, PVOID buffer, UINT length) {
  Virtual* v = Self(miniport)->VirtualOf(miniport);
  if (v == nullptr) return;
  WanHost* wan = nullptr;
  {
    std::lock_guard<std::mutex> hold(v->lock);
    v->statuses.push_back(status);
    wan = v->wan;
  }
  if (wan != nullptr) wan->Record()->IndicateStatus(wan->MiniportHandle(), status, buffer, length);
}

void ImHost::IndicateStatusComplete(NDIS_HANDLE miniport) {
  Virtual* v = Self(miniport)->VirtualOf(miniport);
  if (v != nullptr && v->wan != nullptr) v->wan->Record()->IndicateStatusComplete(v->wan->MiniportHandle());
}

void ImHost::WanIndicateReceive(PNDIS_STATUS status, NDIS_HANDLE miniport, NDIS_HANDLE link, PUCHAR packet,
                                ULONG size) {
  Virtual* v = Self(miniport)->VirtualOf(miniport);
  // Without NDISWAN above there is nobody to take the frame, and the driver has to be told so
  // through status. The link handle is passed on untouched.
  if (v == nullptr || v->wan == nullptr) {
    *status = NDIS_STATUS_NOT_ACCEPTED;
    return;
  }
  v->wan->Record()->WanIndicateReceive(status, v->wan->MiniportHandle(), link, packet, size);
}

void ImHost::WanIndicateReceiveComplete(NDIS_HANDLE miniport, NDIS_HANDLE link) {
  Virtual* v = Self(miniport)->VirtualOf(miniport);
  if (v != nullptr && v->wan != nullptr) v->wan->Record()->WanIndicateReceiveComplete(v->wan->MiniportHandle(), link);
}

void ImHost::WanSendComplete(NDIS_HANDLE miniport, PNDIS_WAN_PACKET packet, NDIS_STATUS status) {
  Virtual* v = Self(miniport)->VirtualOf(miniport);
  if (v != nullptr && v->wan != nullptr) v->wan->Record()->WanSendComplete(v->wan->MiniportHandle(), packet, status);
}

// The send path of a WAN binding; the packet's completion comes back through the send_complete
// function set in ConnectWan.
NDIS_STATUS ImHost::WanSend(NDIS_HANDLE binding, NDIS_HANDLE link, PNDIS_WAN_PACKET packet) {
  Adapter* adapter = Self(binding)->AdapterOf(binding);
  if (adapter == nullptr || adapter->config.wan == nullptr) return NDIS_STATUS_FAILURE;
  return adapter->config.wan->WanSend(link, packet);
}

// The WAN adapter's indications go to the protocol bound to it, in the protocol's WAN forms.
void ImHost::ConnectWan(Adapter& adapter) {
  ndis::AsyncMac::Upper upper;
  upper.status = [this, &adapter](NDIS_STATUS status, PVOID buffer, UINT size) {
    // Checked on every indication, because these functions stay set in the WanHost after the
    // driver has closed the binding or deregistered.
    if (protocol_ == nullptr || adapter.binding_context == nullptr) return;
    protocol_->StatusHandler(adapter.binding_context, status, buffer, size);
    protocol_->StatusCompleteHandler(adapter.binding_context);
  };
  upper.receive = [this](NDIS_HANDLE link, PUCHAR frame, ULONG size) {
    // WAN receives are addressed by link and carry no binding context, so only the protocol and
    // its handler are tested. Both WAN receive handlers are optional.
    if (protocol_ == nullptr || protocol_->WanReceiveHandler == nullptr) return NDIS_STATUS_NOT_ACCEPTED;
    return protocol_->WanReceiveHandler(link, frame, size);
  };
  upper.receive_complete = [this](NDIS_HANDLE link) {
    if (protocol_ != nullptr && protocol_->WanReceiveCompleteHandler != nullptr)
      protocol_->WanReceiveCompleteHandler(link);
  };
  upper.send_complete = [this, &adapter](PNDIS_WAN_PACKET packet, NDIS_STATUS status) {
    if (protocol_ != nullptr && adapter.binding_context != nullptr && protocol_->WanSendCompleteHandler != nullptr)
      protocol_->WanSendCompleteHandler(adapter.binding_context, packet, status);
  };
  upper.request_complete = [this, &adapter](PNDIS_REQUEST request, NDIS_STATUS status) {
    if (protocol_ != nullptr && adapter.binding_context != nullptr)
      protocol_->RequestCompleteHandler(adapter.binding_context, request, status);
  };
  adapter.config.wan->SetUpper(std::move(upper));
}

bool ImHost::AttachWan(int index, WanHost* upper) {
  Virtual* v = adapters_[index]->virtual_miniport.get();
  if (v == nullptr) return false;
  // Attached before it is published in v->wan, so an indication is not forwarded to a WanHost that
  // has no miniport yet. This needs an initialized virtual miniport, whose context it passes on.
  upper->Attach(miniport_, v->context);
  std::lock_guard<std::mutex> hold(v->lock);
  v->wan = upper;
  return true;
}

// Called by the driver during InitializeHandler. The context stored here is what the host passes
// to the miniport's send, query, set, return and halt handlers.
void ImHost::SetAttributes(NDIS_HANDLE miniport, NDIS_HANDLE context, ULONG) {
  Virtual* v = Self(miniport)->VirtualOf(miniport);
  if (v != nullptr) v->context = context;
}

// Only stores the routine; Unload calls it with the host record, after the adapters are unbound.
void ImHost::RegisterUnload(NdisWanHost* host, void (*unload)(PVOID driver_object)) {
  static_cast<ImHost*>(host->Context)->unload_ = unload;
}

}  // namespace kvdevhost
