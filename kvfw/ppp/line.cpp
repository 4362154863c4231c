// The lines of kvfw's adapters and their bookkeeping around the relayed requests and statuses.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kvfw/ppp/line.h"

using kvfw::ImAdapter;
using kvfw::ImDriver;

namespace {

constexpr ULONG kLineTag = NdisTag('K', 'v', 'F', 'w');
// Two 6-byte addresses and a 2-byte type; the least header padding that KvFw_RequestDone lets an
// adapter report.
constexpr ULONG kEthernetHeader = 14;

// A line sits in two lists through two separate links, so the flag must name the list the link
// came from. The wrong one subtracts the wrong offset and yields a pointer that is not a line.
KvFwLine* LineOf(kvfw::ImListLink* link, bool driver_list) {
  const std::size_t offset = driver_list ? offsetof(KvFwLine, driver_link) : offsetof(KvFwLine, adapter_link);
  return reinterpret_cast<KvFwLine*>(reinterpret_cast<char*>(link) - offset);
}

// Turns each key into one integer type, so a single search serves the device identifier and all
// the handles.
std::uintptr_t KeyOf(const KvFwLine& line, KvFwLineKey key) {
  switch (key) {
    case KvFwLineKey::DeviceId:
      return line.device_id;
    case KvFwLineKey::TapiLine:
      return reinterpret_cast<std::uintptr_t>(line.tapi_line);
    case KvFwLineKey::MiniportLine:
      return reinterpret_cast<std::uintptr_t>(line.miniport_line);
    case KvFwLineKey::TapiCall:
      return reinterpret_cast<std::uintptr_t>(line.tapi_call);
    case KvFwLineKey::MiniportCall:
      return reinterpret_cast<std::uintptr_t>(line.miniport_call);
    case KvFwLineKey::LinkContext:
      return reinterpret_cast<std::uintptr_t>(line.link_context);
    case KvFwLineKey::LinkHandle:
      return reinterpret_cast<std::uintptr_t>(line.link_handle);
  }
  return 0;
}

std::uintptr_t Value(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

// Changes a line's key fields with both lists locked, so that no walk sees them half changed.
template <typename Change>
void Update(KvFwLine* line, Change change) {
  // The driver's lock comes before the adapter's, as in KvFw_CreateLine and ImDriver_FreeLines;
  // taking them the other way round could deadlock. The change runs under spin locks, so it must
  // not wait or call the engine.
  kvfw::ImDriverState& driver = ImDriver();
  NdisAcquireSpinLock(&driver.line_list_lock);
  NdisAcquireSpinLock(&line->adapter->line_lock);
  change(*line);
  NdisReleaseSpinLock(&line->adapter->line_lock);
  NdisReleaseSpinLock(&driver.line_list_lock);
}

// The list lock is no longer held when the line is returned, and no reference is counted: the
// pointer is good until ImDriver_FreeLines removes the adapter's lines.
KvFwLine* Find(ImAdapter* adapter, KvFwLineKey key, std::uintptr_t value) {
  KvFwLine* line = nullptr;
  return ImDriver_FindLine(adapter, key, value, &line) == NDIS_STATUS_SUCCESS ? line : nullptr;
}

// For a line already taken off its lists, which is why no lock is held. The pointer is cleared
// before the engine call, so the line does not refer to a context being destroyed.
void DestroyEngineContext(KvFwLine& line) {
  InterfaceAdapterContext* context = line.engine_context;
  line.engine_context = nullptr;
  if (context != nullptr && ImDriver().engine != nullptr)
    kvfw::EngineTable()->driver_destroy_adapter_context(ImDriver().engine, context);
}

void CopyLinkInfo(KvFwLine& line, const NDIS_WAN_GET_LINK_INFO& info) {
  // The fields are filled by position, so this order must follow the declaration of the line's
  // link record.
  line.link = {info.MaxSendFrameSize, info.MaxRecvFrameSize,    info.HeaderPadding,       info.TailPadding,
               info.SendFramingBits,  info.RecvFramingBits,     info.SendCompressionBits, info.RecvCompressionBits,
               info.SendACCM,         info.RecvACCM};
}

// Gives a typed view of a request or status buffer, or null when the buffer is missing or shorter
// than the record. Callers take null as nothing to record.
template <typename Record>
Record* RecordIn(PVOID buffer, std::size_t length) {
  return buffer != nullptr && length >= sizeof(Record) ? static_cast<Record*>(buffer) : nullptr;
}

// The line name of a GET_DEV_CAPS answer: only a name that lies inside the bytes the adapter
// answered with is read, and at most 256 bytes of it are kept.
void CopyLineName(ImAdapter* adapter, const NDIS_REQUEST& request) {
  const std::size_t caps_at = offsetof(NDIS_TAPI_GET_DEV_CAPS, LineDevCaps);
  // The count the adapter reports is capped by the buffer length, so neither figure alone can
  // stretch the readable range.
  const std::size_t answered = std::min<std::size_t>(request.DATA.InformationBufferLength, request.DATA.BytesWrittenOrRead);
  // ulStringFormat follows the name's size and offset fields, so this length guarantees that both
  // were answered.
  if (request.DATA.InformationBuffer == nullptr || answered < caps_at + offsetof(LINE_DEV_CAPS, ulStringFormat)) return;
  const auto* bytes = static_cast<const UCHAR*>(request.DATA.InformationBuffer);
  const auto* answer = reinterpret_cast<const NDIS_TAPI_GET_DEV_CAPS*>(bytes);
  // Widened to 64 bits so that the sum cannot wrap: offset 0xFFFFFFF0 and size 0x20 give
  // 0x100000010 and are rejected, where 32 bits would give 0x10 and pass.
  const std::uint64_t size = answer->LineDevCaps.ulLineNameSize;
  const std::uint64_t offset = answer->LineDevCaps.ulLineNameOffset;
  // The name's offset counts from the start of LineDevCaps, so the space before that member is
  // taken off the limit.
  if (offset + size > answered - caps_at) return;
  KvFwLine* line = Find(adapter, KvFwLineKey::DeviceId, answer->ulDeviceID);
  if (line == nullptr) return;
  // Clearing the lowest bit keeps whole 16-bit characters: a size of 13 keeps 12 bytes, and 300 is
  // first cut to 256.
  const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(size, kKvFwLineNameBytes)) & ~std::size_t{1};
  Update(line, [&](KvFwLine& l) {
    std::memcpy(l.name_storage, bytes + caps_at + offset, kept);
    l.name.Length = static_cast<USHORT>(kept);
  });
}

}  // namespace

// The relay calls these around the traffic it passes: the first can refuse a query, the second
// sees finished requests, and the last two enclose a status indication.
const kvfw::ImDriverRelayHooks kKvFwRelayHooks = {KvFw_QueryBefore, KvFw_RequestDone, KvFw_StatusBefore,
                                                  KvFw_StatusAfter};

// Searches one adapter's lines, or those of the whole driver when the adapter is null. One lock is
// enough in either case because Update, insertion and removal hold both.
NDIS_STATUS ImDriver_FindLine(ImAdapter* adapter, KvFwLineKey key, std::uintptr_t value, KvFwLine** line) {
  kvfw::ImDriverState& driver = ImDriver();
  PNDIS_SPIN_LOCK lock = adapter != nullptr ? &adapter->line_lock : &driver.line_list_lock;
  kvfw::ImListLink* head = adapter != nullptr ? &adapter->lines : &driver.lines;
  *line = nullptr;
  // A handle of 0 is a field not yet set: it names no line (a device identifier of 0 does).
  if (value == 0 && key != KvFwLineKey::DeviceId) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  NdisAcquireSpinLock(lock);
  for (kvfw::ImListLink* link = head->next; link != head; link = link->next) {
    KvFwLine* candidate = LineOf(link, adapter == nullptr);
    if (KeyOf(*candidate, key) == value) {
      *line = candidate;
      break;
    }
  }
  NdisReleaseSpinLock(lock);
  return *line != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_ADAPTER_NOT_FOUND;
}

// Adds a line for a device identifier and returns null if memory runs out. It does not look for an
// existing one; KvFw_QueryBefore does that first.
KvFwLine* KvFw_CreateLine(ImAdapter* adapter, ULONG device_id) {
  PVOID block = nullptr;
  if (NdisAllocateMemoryWithTag(&block, sizeof(KvFwLine), kLineTag) != NDIS_STATUS_SUCCESS) return nullptr;
  NdisZeroMemory(block, sizeof(KvFwLine));
  auto* line = new (block) KvFwLine{};
  line->adapter = adapter;
  line->device_id = device_id;
  // The name points into the line itself, so a line must not be copied or moved. Its length stays
  // 0 until a GET_DEV_CAPS answer supplies the name.
  line->name.Buffer = line->name_storage;
  line->name.MaximumLength = kKvFwLineNameBytes;
  kvfw::ImDriverState& driver = ImDriver();
  // The line is filled in before it enters the lists, since a walk can find it as soon as the
  // locks are released.
  NdisAcquireSpinLock(&driver.line_list_lock);
  NdisAcquireSpinLock(&adapter->line_lock);
  kvfw::ImList_Insert(&driver.lines, &line->driver_link);
  kvfw::ImList_Insert(&adapter->lines, &line->adapter_link);
  NdisReleaseSpinLock(&adapter->line_lock);
  NdisReleaseSpinLock(&driver.line_list_lock);
  return line;
}

// Works in two stages: with both locks held the lines leave both lists, then, with the locks
// released, they are destroyed. The engine is thus not called under a spin lock, and no search can
// find a line that is being freed.
void ImDriver_FreeLines(ImAdapter* adapter) {
  std::vector<KvFwLine*> lines;
  kvfw::ImDriverState& driver = ImDriver();
  NdisAcquireSpinLock(&driver.line_list_lock);
  NdisAcquireSpinLock(&adapter->line_lock);
  while (!kvfw::ImList_Empty(&adapter->lines)) {
    KvFwLine* line = LineOf(adapter->lines.next, false);
    kvfw::ImList_Remove(&line->adapter_link);
    kvfw::ImList_Remove(&line->driver_link);
    lines.push_back(line);
  }
  NdisReleaseSpinLock(&adapter->line_lock);
  NdisReleaseSpinLock(&driver.line_list_lock);
  for (KvFwLine* line : lines) {
    // The engine context goes before the memory, because the engine was given this line as its
    // callback handle and may use it while it cleans up.
    DestroyEngineContext(*line);
    line->~KvFwLine();
    NdisFreeMemory(line, sizeof(KvFwLine), 0);
  }
}

// Prepares the line before the adapter sees a query. A status other than success stops the query
// there. Buffers too short to read are let through with success and left for the adapter to judge.
NDIS_STATUS KvFw_QueryBefore(ImAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length) {
  switch (oid) {
    case OID_TAPI_GET_DEV_CAPS: {
      // Reaching ulExtVersion is enough, because the device identifier lies before it and nothing
      // further is read.
      if (buffer == nullptr || length < offsetof(NDIS_TAPI_GET_DEV_CAPS, ulExtVersion)) return NDIS_STATUS_SUCCESS;
      const ULONG device = static_cast<const NDIS_TAPI_GET_DEV_CAPS*>(buffer)->ulDeviceID;
      // A line is made on the first capabilities query for a device; repeated queries find the
      // same one.
      if (Find(adapter, KvFwLineKey::DeviceId, device) != nullptr) return NDIS_STATUS_SUCCESS;
      return KvFw_CreateLine(adapter, device) != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
    }
    case OID_TAPI_OPEN: {
      auto* request = RecordIn<NDIS_TAPI_OPEN>(buffer, length);
      if (request == nullptr) return NDIS_STATUS_SUCCESS;
      KvFwLine* line = Find(adapter, KvFwLineKey::DeviceId, request->ulDeviceID);
      if (line == nullptr) return NDIS_STATUS_ADAPTER_NOT_FOUND;
      // An open that finds a context keeps it. The engine is called between the locked sections,
      // and the line goes in as the handle that the engine callbacks receive.
      if (line->engine_context == nullptr) {
        InterfaceAdapterContext* context = nullptr;
        const std::uint32_t made = kvfw::EngineTable()->driver_create_adapter_context(
            ImDriver().engine, KVIPSEC_MEDIUM_WAN, &line->name, line, &context);
        // The engine's error code becomes the status of the open, and the line keeps no context.
        if (made != 0) return static_cast<NDIS_STATUS>(made);
        Update(line, [&](KvFwLine& l) { l.engine_context = context; });
      }
      // Stores TAPI's handle for the line. The adapter's own handle exists after the open and is
      // added in KvFw_RequestDone.
      Update(line, [&](KvFwLine& l) { l.tapi_line = request->htLine; });
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_MAKE_CALL: {
      auto* request = RecordIn<NDIS_TAPI_MAKE_CALL>(buffer, length);
      if (request == nullptr) return NDIS_STATUS_SUCCESS;
      KvFwLine* line = Find(adapter, KvFwLineKey::MiniportLine, Value(request->hdLine));
      if (line == nullptr) return NDIS_STATUS_ADAPTER_NOT_FOUND;
      // Stored before the call goes down: KvFw_RequestDone finds the line by this handle, and a
      // line-up status may refer to it.
      Update(line, [&](KvFwLine& l) { l.tapi_call = request->htCall; });
      return NDIS_STATUS_SUCCESS;
    }
    case OID_WAN_GET_LINK_INFO: {
      auto* request = RecordIn<NDIS_WAN_GET_LINK_INFO>(buffer, length);
      if (request == nullptr) return NDIS_STATUS_SUCCESS;
      // A check without a change: a link handle that no line-up status has announced is refused
      // here instead of being sent to the adapter.
      return Find(adapter, KvFwLineKey::LinkHandle, Value(request->NdisLinkHandle)) != nullptr
                 ? NDIS_STATUS_SUCCESS
                 : NDIS_STATUS_ADAPTER_NOT_FOUND;
    }
    default:
      return NDIS_STATUS_SUCCESS;
  }
}

// Records what a finished request changed: success adds the adapter's handles, while a failed open
// or call takes back what KvFw_QueryBefore stored. The relay calls it before the requester is
// told, so edits to the buffer still reach the upper side.
void KvFw_RequestDone(ImAdapter* adapter, const NDIS_REQUEST* request, NDIS_STATUS status) {
  PVOID buffer = request->DATA.InformationBuffer;
  const UINT length = request->DATA.InformationBufferLength;
  const bool ok = status == NDIS_STATUS_SUCCESS;
  switch (request->DATA.Oid) {
    case OID_TAPI_GET_DEV_CAPS:
      if (ok && request->RequestType == NdisRequestQueryInformation) CopyLineName(adapter, *request);
      return;
    case OID_TAPI_OPEN: {
      auto* open = RecordIn<NDIS_TAPI_OPEN>(buffer, length);
      // KvFw_QueryBefore runs for queries alone, so an open of another request type has nothing
      // prepared to complete or undo.
      if (open == nullptr || request->RequestType != NdisRequestQueryInformation) return;
      KvFwLine* line = Find(adapter, KvFwLineKey::DeviceId, open->ulDeviceID);
      if (line == nullptr) return;
      if (ok) {
        Update(line, [&](KvFwLine& l) { l.miniport_line = open->hdLine; });
        return;
      }
      InterfaceAdapterContext* context = nullptr;
      // A failed open takes back the engine context and both handles. The context is lifted out
      // under the locks and destroyed after they are released.
      Update(line, [&](KvFwLine& l) {
        context = l.engine_context;
        l.engine_context = nullptr;
        l.tapi_line = nullptr;
        l.miniport_line = nullptr;
      });
      if (context != nullptr) kvfw::EngineTable()->driver_destroy_adapter_context(ImDriver().engine, context);
      return;
    }
    case OID_TAPI_MAKE_CALL: {
      auto* call = RecordIn<NDIS_TAPI_MAKE_CALL>(buffer, length);
      if (call == nullptr || request->RequestType != NdisRequestQueryInformation) return;
      KvFwLine* line = Find(adapter, KvFwLineKey::TapiCall, Value(call->htCall));
      if (line == nullptr) return;
      // Success pairs TAPI's call handle with the adapter's. A failure clears both, and a cleared
      // handle matches no later search.
      Update(line, [&](KvFwLine& l) {
        if (ok) {
          l.miniport_call = call->hdCall;
        } else {
          l.tapi_call = nullptr;
          l.miniport_call = nullptr;
        }
      });
      return;
    }
    case OID_TAPI_CLOSE: {
      auto* close = RecordIn<NDIS_TAPI_CLOSE>(buffer, length);
      if (!ok || close == nullptr) return;
      KvFwLine* line = Find(adapter, KvFwLineKey::MiniportLine, Value(close->hdLine));
      if (line == nullptr) return;
      InterfaceAdapterContext* context = nullptr;
      // A close ends the engine context and the line handles, but the line stays listed with its
      // device identifier and name, so the next open finds it and makes a new context.
      Update(line, [&](KvFwLine& l) {
        context = l.engine_context;
        l.engine_context = nullptr;
        l.tapi_line = nullptr;
        l.miniport_line = nullptr;
      });
      if (context != nullptr) kvfw::EngineTable()->driver_destroy_adapter_context(ImDriver().engine, context);
      return;
    }
    case OID_TAPI_CLOSE_CALL: {
      auto* close = RecordIn<NDIS_TAPI_CLOSE_CALL>(buffer, length);
      if (!ok || close == nullptr) return;
      KvFwLine* line = Find(adapter, KvFwLineKey::MiniportCall, Value(close->hdCall));
      if (line == nullptr) return;
      // The link fields go with the call: a later request or status carrying the old link handle
      // then finds no line.
      Update(line, [](KvFwLine& l) {
        l.tapi_call = nullptr;
        l.miniport_call = nullptr;
        l.link_context = nullptr;
        l.link_handle = nullptr;
      });
      return;
    }
    case OID_WAN_GET_LINK_INFO:
    case OID_WAN_SET_LINK_INFO: {
      // One record type serves both requests, so a set refreshes the stored link values in the
      // same way as a query.
      auto* info = RecordIn<NDIS_WAN_GET_LINK_INFO>(buffer, length);
      if (!ok || info == nullptr) return;
      KvFwLine* line = Find(adapter, KvFwLineKey::LinkHandle, Value(info->NdisLinkHandle));
      if (line != nullptr) Update(line, [&](KvFwLine& l) { CopyLinkInfo(l, *info); });
      return;
    }
    case OID_WAN_GET_INFO: {
      auto* info = RecordIn<NDIS_WAN_INFO>(buffer, length);
      if (!ok || info == nullptr || request->RequestType != NdisRequestQueryInformation) return;
      // The upper side is told to leave at least 14 bytes in front of each packet: 4 becomes 14,
      // while 20 stays.
      if (info->HeaderPadding < kEthernetHeader) info->HeaderPadding = kEthernetHeader;
      // Both framing kinds are removed from what the adapter offers, so the upper side does not
      // see them as supported.
      info->FramingBits &= ~(RAS_FRAMING | PPP_MULTILINK_FRAMING);
      // Keeps the edited figures, so the adapter record agrees with what the upper side was told.
      adapter->wan_info = *info;
      return;
    }
    default:
      return;
  }
}

// Notes what the adapter's indication carries before the upper side sees it, so the line can
// already be found by these handles during the indication.
void KvFw_StatusBefore(ImAdapter* adapter, NDIS_STATUS status, PVOID buffer, UINT size) {
  if (status == NDIS_STATUS_WAN_LINE_UP) {
    auto* up = RecordIn<NDIS_MAC_LINE_UP>(buffer, size);
    if (up == nullptr) return;
    // On a link's first line-up the context is still null, so the line is found by the call handle
    // in ConnectionWrapperID. Later ones carry the context that KvFw_StatusAfter stored.
    KvFwLine* line = up->NdisLinkContext != nullptr
                         ? Find(adapter, KvFwLineKey::LinkContext, Value(up->NdisLinkContext))
                         : Find(adapter, KvFwLineKey::TapiCall, Value(up->ConnectionWrapperID));
    if (line != nullptr) Update(line, [&](KvFwLine& l) { l.link_handle = up->NdisLinkHandle; });
  } else if (status == NDIS_STATUS_TAPI_INDICATION) {
    auto* event = RecordIn<NDIS_TAPI_EVENT>(buffer, size);
    if (event == nullptr || event->htLine == nullptr || event->ulMsg != LINE_NEWCALL) return;
    KvFwLine* line = Find(adapter, KvFwLineKey::TapiLine, Value(event->htLine));
    // For a new incoming call the first parameter is the adapter's call handle.
    if (line != nullptr) Update(line, [&](KvFwLine& l) { l.miniport_call = reinterpret_cast<HDRV_CALL>(event->ulParam1); });
  }
}

// Picks up what the upper side wrote into the record during the indication; these values do not
// exist when KvFw_StatusBefore runs.
void KvFw_StatusAfter(ImAdapter* adapter, NDIS_STATUS status, PVOID buffer, UINT size) {
  if (status == NDIS_STATUS_WAN_LINE_UP) {
    auto* up = RecordIn<NDIS_MAC_LINE_UP>(buffer, size);
    if (up == nullptr) return;
    // Found by the link handle that KvFw_StatusBefore has just stored, so the two hooks depend on
    // running in this order.
    KvFwLine* line = Find(adapter, KvFwLineKey::LinkHandle, Value(up->NdisLinkHandle));
    if (line != nullptr) Update(line, [&](KvFwLine& l) { l.link_context = up->NdisLinkContext; });
  } else if (status == NDIS_STATUS_TAPI_INDICATION) {
    auto* event = RecordIn<NDIS_TAPI_EVENT>(buffer, size);
    if (event == nullptr || event->htLine == nullptr || event->ulMsg != LINE_NEWCALL) return;
    KvFwLine* line = Find(adapter, KvFwLineKey::TapiLine, Value(event->htLine));
    // The second parameter now holds TAPI's handle for the new call, which completes the pair
    // begun before the indication.
    if (line != nullptr) Update(line, [&](KvFwLine& l) { l.tapi_call = reinterpret_cast<HTAPI_CALL>(event->ulParam2); });
  }
}
