// The virtual WAN miniport: driver entry, miniport handlers, the interface-driver callbacks, the
// send and receive paths and the TAPI line that carries the VPN call.
#include "kvtp/device/wan_miniport.h"

#include <atomic>
#include <cstring>

#include "kvtp/driver.h"
#include "kvtp/engine_status.h"
#include "kvtp/os/os_layer.h"
#include "kvtp/device/stream_interface.h"
#include "kvtp/device/virtual_adapter.h"
#include "ndis/ndis.h"

namespace {

constexpr ULONG kMemoryTag = NdisTag('K', 'v', 'T', 'p');
constexpr UINT kEthernetHeader = 14;
// Both information handlers send OIDs from kTapiFirst to kTapiLast to TapiRequest. An OID in this
// range that the minimum tables do not list ends as NDIS_STATUS_INVALID_OID there and does not
// reach Answer.
constexpr NDIS_OID kTapiFirst = 0x07030100u;
constexpr NDIS_OID kTapiLast = 0x070301FFu;
constexpr ULONG kFramingBits = 0x80001000u;
constexpr ULONG kSupportedLineStates = 0x68E;
constexpr ULONG kSupportedCallStates = 0x4357;
constexpr ULONG kMediaModes = 0x100;
// Timer periods are in milliseconds. This one limits an offered call and the DIALING state; the
// next one is armed on entry to PROCEEDING.
constexpr UINT kCallTimerDial = 5000;
constexpr UINT kCallTimerProceeding = 40000;

constexpr NDIS_STATUS kTapiInvalidCallState = NdisStatus(0xC0012008u);
constexpr NDIS_STATUS kTapiInvalidCallHandle = NdisStatus(0xC001200Du);
constexpr NDIS_STATUS kTapiInvalidLineHandle = NdisStatus(0xC0012011u);
constexpr NDIS_STATUS kTapiNoDevice = NdisStatus(0xC0012015u);
constexpr NDIS_STATUS kTapiAllocated = NdisStatus(0xC001201Bu);

// Eleven characters and the NUL make 24 bytes. The same text is the line name in GetDevCaps and
// the adapter name given to the engine in WanMiniport_Initialize.
const WCHAR kLineName[] = u"KVTP Line 0";
const char kVendorDescription[] = "Kestrova IPSEC VPN";
const UCHAR kVendorId[4] = {'V', 'O', 'R', 0};

struct WanAdapter;

// The one line of an adapter. Its address serves as TAPI's hdLine and hdCall, as NDISWAN's link
// handle and as the handle the engine passes to the callbacks, so it must not move while any of
// them knows it.
struct WanLine {
  WanAdapter* adapter;
  USHORT line_index;
  ULONG address_caps_selector;
  // NDISWAN's handle for the link, or null while no link is up. LineDown, Fragment and
  // WanMiniport_IndicateReceive do nothing for the link when it is null.
  NDIS_HANDLE link_context;
  // Not null means the line is open: Open refuses a second open on that ground, and close or
  // provider shutdown clears it.
  HTAPI_LINE htLine;
  // TAPI's own handle of the call. It comes from MakeCall for an outgoing call and from the answer
  // to LINE_NEWCALL for an incoming one.
  HTAPI_CALL htCall;
  ULONG device_state;
  ULONG supported_line_states;
  ULONG line_states_to_report;
  ULONG supported_address_states;
  ULONG address_states_to_report;
  // One LINECALLSTATE_ value, or 0 from WanMiniport_Initialize until the first open makes it IDLE.
  // WanLine_set_call_state is the one place that writes it after that.
  ULONG call_state;
  ULONG supported_call_states;
  // Mask of the call states that raise a LINE_CALLSTATE event; Open sets it to the supported ones.
  ULONG call_states_to_report;
  ULONG call_media_mode;
  ULONG media_modes;
  ULONG media_modes_to_detect;
  ULONG max_rate;
  ULONG link_quality;
  USHORT ring_count;
  USHORT send_window;
  UCHAR line_close_pending;
  UCHAR call_close_pending;
  // What OID 0x04010109 answers. Open resets it from the adapter's limits and OID 0x04010108
  // overwrites it with NDISWAN's settings.
  NDIS_WAN_GET_LINK_INFO link_info;
  // The last started or released status of the engine. MakeCall reads it, because the started
  // status may arrive before there is a call that could become connected.
  NDIS_STATUS last_engine_status;
  NDIS_MINIPORT_TIMER timer;
  InterfaceAdapterContext* engine_adapter;
};

// Allocated as raw memory and zeroed in WanMiniport_Initialize, then freed as raw memory in
// WanMiniport_Halt. No constructor or destructor runs, so a member that needs one cannot simply be
// added. The line lives inside it and shares its lifetime.
struct WanAdapter {
  NDIS_HANDLE miniport_handle;
  NDIS_SPIN_LOCK lock;  // the line and call state
  UCHAR instance;
  ULONG lines;
  ULONG device_id_base;
  ULONG open_lines;
  NDIS_WAN_INFO wan_info;
  WanLine line;
  WCHAR library_name[1];
  // Pools for frames going from NDISWAN to the engine. The packet pool is also the mark by which
  // WanMiniport_SendComplete recognises its own packets.
  NDIS_HANDLE send_packets;
  NDIS_HANDLE send_buffers;
  // Pools that the engine draws on through the allocate callbacks.
  NDIS_HANDLE engine_packets;
  NDIS_HANDLE engine_buffers;
  UCHAR mac[6];
};

// Points to a pointer to the engine's function table. DriverEntry fills it by registering, and it
// is null again after unload or a failed miniport registration.
KVIPSecEngineHandle g_engine = nullptr;
UINT g_engineVersion = 0;
// Counts the live adapters: raised in WanMiniport_Initialize, lowered by its failure paths and by
// WanMiniport_Halt.
std::atomic<UCHAR> g_instances{0};
// The adapter whose spin lock this thread holds, if any.
thread_local const WanAdapter* t_locked = nullptr;

// Dereferences g_engine without a test, so it may be called only between registration and
// deregistration.
const KVIPSecEngineTable* Engine() { return *g_engine; }

// Plain casts that check nothing. A handle from outside has to be compared with the adapter's own
// line before its fields are used, as the TAPI requests and WanMiniport_Send do.
WanLine* LineOf(NDIS_HANDLE handle) { return static_cast<WanLine*>(handle); }
WanAdapter* AdapterOf(NDIS_HANDLE handle) { return static_cast<WanAdapter*>(handle); }

// Status indications to NDISWAN.
void LineUp(WanLine* line) {
  NDIS_MAC_LINE_UP up{};
  // NDIS counts link speed in units of 100 bits per second, hence the division.
  up.LinkSpeed = line->max_rate / 100;
  up.Quality = static_cast<NDIS_WAN_QUALITY>(line->link_quality);
  up.SendWindow = line->send_window;
  up.ConnectionWrapperID = line->htCall;
  up.NdisLinkHandle = line;
  // The context goes in and out. It is null for a new link, and NDISWAN writes its handle into the
  // structure during the indication; for a link already up the known handle is passed, which makes
  // the call an update.
  up.NdisLinkContext = line->link_context;
  NdisMIndicateStatus(line->adapter->miniport_handle, NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);
  NdisMIndicateStatusComplete(line->adapter->miniport_handle);
  // Must follow the indication, since the handle is filled in there. Without it received frames
  // would be refused and the link could not be taken down.
  line->link_context = up.NdisLinkContext;
}

void LineDown(WanLine* line) {
  // Makes a second call harmless, for instance a provider shutdown after the call was already
  // disconnected: NDISWAN hears of each link's end once.
  if (line->link_context == nullptr) return;
  NDIS_MAC_LINE_DOWN down{line->link_context};
  NdisMIndicateStatus(line->adapter->miniport_handle, NDIS_STATUS_WAN_LINE_DOWN, &down, sizeof down);
  NdisMIndicateStatusComplete(line->adapter->miniport_handle);
  line->link_context = nullptr;
  line->call_close_pending = 0;
}

// Reports receive errors to NDISWAN against the link, so it has to run before LineDown clears the
// link context.
void Fragment(WanLine* line, ULONG errors) {
  if (line->link_context == nullptr) return;
  NDIS_MAC_FRAGMENT fragment{line->link_context, errors};
  NdisMIndicateStatus(line->adapter->miniport_handle, NDIS_STATUS_WAN_FRAGMENT, &fragment, sizeof fragment);
  NdisMIndicateStatusComplete(line->adapter->miniport_handle);
}

// The event takes htLine and htCall as they are at this moment. Code that clears these handles has
// to raise its last events first, as OID_TAPI_CLOSE does.
void TapiEvent(WanLine* line, ULONG message, std::uintptr_t p1, std::uintptr_t p2, std::uintptr_t p3) {
  NDIS_TAPI_EVENT event{line->htLine, line->htCall, message, p1, p2, p3};
  NdisMIndicateStatus(line->adapter->miniport_handle, NDIS_STATUS_TAPI_INDICATION, &event, sizeof event);
  NdisMIndicateStatusComplete(line->adapter->miniport_handle);
}

// The adapter's spin lock, with a note of which thread holds it.
void LockAdapter(WanAdapter* adapter) {
  NdisAcquireSpinLock(&adapter->lock);
  // Set once the lock is held. The variable is per thread, so CancelTimer learns whether its own
  // caller holds the lock, not whether somebody does.
  t_locked = adapter;
}

void UnlockAdapter(WanAdapter* adapter) {
  t_locked = nullptr;
  NdisReleaseSpinLock(&adapter->lock);
}

// Under the adapter's lock the timer is only disarmed: a timer routine that already runs may be
// waiting for that lock, so waiting for the routine would wait for ever. Once the routine has the
// lock it sees the state the holder left; a status indication and the end of MAKE_CALL leave
// CONNECTED or DISCONNECTED, where an expiry does nothing.
void CancelTimer(WanLine* line) {
  // The note is compared with this line's adapter, so holding the lock of another adapter does not
  // count.
  if (t_locked == line->adapter) {
    (void)ndis::DisarmTimer(&line->timer);
    return;
  }
  BOOLEAN cancelled = 0;
  NdisMCancelTimer(&line->timer, &cancelled);
}

// Performs a call state change: stop the timer, do the link work of the new state, then store the
// state and tell TAPI. The link work runs even when the state stays the same; only the store and
// the event are skipped. Since the timer is stopped first, a caller that wants a timeout in the
// new state must arm it after this call.
void WanLine_set_call_state(WanLine* line, ULONG state, ULONG mode) {
  CancelTimer(line);
  switch (state) {
    case LINECALLSTATE_IDLE:
      // A live call cannot become idle directly. Closing a CONNECTED call first runs the
      // DISCONNECTED step, which takes the link down and raises its event, and then goes on to
      // IDLE. The recursion is one level deep, because DISCONNECTED does not recurse.
      if (line->call_state != 0 && line->call_state != LINECALLSTATE_IDLE &&
          line->call_state != LINECALLSTATE_DISCONNECTED)
        WanLine_set_call_state(line, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_UNKNOWN);
      line->ring_count = 0;
      break;
    case LINECALLSTATE_OFFERING:
      LineUp(line);
      // The offer lapses after this time unless the state moves on. Another ring comes through
      // here again and starts the period anew.
      NdisMSetTimer(&line->timer, kCallTimerDial);
      break;
    case LINECALLSTATE_PROCEEDING:
      LineUp(line);
      break;
    case LINECALLSTATE_DISCONNECTED:
      LineDown(line);
      break;
    default:
      break;
  }
  // A repeated state raises no second event, so a drop that follows the engine's release is silent
  // towards TAPI.
  if (state == line->call_state) return;
  std::atomic_ref<ULONG>(line->call_state).store(state);  // the timer routine glances at it without the lock
  if ((line->call_states_to_report & state) != 0)
    TapiEvent(line, LINE_CALLSTATE, state, mode, line->call_media_mode);
}

// Turns a device event into its consequences: counters, an optional LINE_LINEDEVSTATE event and,
// through `follow`, a call state change. The device event goes out before the call state event. A
// `follow` of 0 leaves the call as it is.
void WanLine_device_state_event(WanLine* line, ULONG state) {
  ULONG follow = 0;
  ULONG mode = 0;
  // Taken before anything changes, so that a disconnect or out-of-service event on a line without
  // a live call does not start a second disconnect.
  bool idle_or_down = line->call_state == LINECALLSTATE_IDLE || line->call_state == LINECALLSTATE_DISCONNECTED;
  std::uintptr_t p2 = 0;
  std::uintptr_t p3 = 0;
  switch (state) {
    case LINEDEVSTATE_RINGING:
      ++line->ring_count;
      // Only the first ring announces a new call. LINE_NEWCALL carries the line's address as the
      // driver's call handle, and TAPI returns its own handle in ulParam2 of the same structure,
      // which is why the event is built here and not through TapiEvent. Later rings keep that
      // handle.
      if (line->ring_count == 1) {
        NDIS_TAPI_EVENT event{line->htLine, nullptr, LINE_NEWCALL, reinterpret_cast<std::uintptr_t>(line), 0, 0};
        NdisMIndicateStatus(line->adapter->miniport_handle, NDIS_STATUS_TAPI_INDICATION, &event, sizeof event);
        line->htCall = reinterpret_cast<HTAPI_CALL>(event.ulParam2);
      }
      // Later rings ask for OFFERING too. The state is then unchanged and raises no event, but the
      // offer timer starts again.
      follow = LINECALLSTATE_OFFERING;
      p2 = 1;
      p3 = line->ring_count;
      break;
    case LINEDEVSTATE_CONNECTED:
      // A connection counts only for a call in PROCEEDING. In any other state just device_state is
      // recorded, and MakeCall raises the event again once it has reached PROCEEDING.
      if (line->call_state == LINECALLSTATE_PROCEEDING) follow = LINECALLSTATE_CONNECTED;
      break;
    case LINEDEVSTATE_DISCONNECTED:
      if (!idle_or_down) {
        follow = LINECALLSTATE_DISCONNECTED;
        mode = LINEDISCONNECTMODE_NORMAL;
      }
      break;
    case LINEDEVSTATE_OUTOFSERVICE:
      if (!idle_or_down) {
        follow = LINECALLSTATE_DISCONNECTED;
        mode = LINEDISCONNECTMODE_UNKNOWN;
      }
      break;
    case LINEDEVSTATE_OPEN:
      ++line->adapter->open_lines;
      follow = LINECALLSTATE_IDLE;
      break;
    case LINEDEVSTATE_CLOSE:
      // The count stays at 0 when a close comes after provider shutdown has already reset it.
      if (line->adapter->open_lines != 0) --line->adapter->open_lines;
      follow = LINECALLSTATE_IDLE;
      break;
    default:
      break;
  }
  // Stored before the events go out, and read back by GET_LINE_DEV_STATUS.
  line->device_state = state;
  if ((line->line_states_to_report & state) != 0) TapiEvent(line, LINE_LINEDEVSTATE, state, p2, p3);
  if (follow != 0) WanLine_set_call_state(line, follow, mode);
}

// Runs when the call timer expires. An offered or accepted call that nobody completed is
// disconnected as not answered; a call still DIALING moves on to PROCEEDING with the longer
// period.
void WanMiniport_TimerCallback(PVOID, PVOID context, PVOID, PVOID) {
  WanLine* line = LineOf(context);
  // Only these states act on the expiry; in another state the routine leaves the lock alone.
  ULONG seen = std::atomic_ref<ULONG>(line->call_state).load();
  if (seen != LINECALLSTATE_OFFERING && seen != LINECALLSTATE_ACCEPTED && seen != LINECALLSTATE_DIALING) return;
  LockAdapter(line->adapter);
  // The state is tested again because it may have changed between the unlocked look and taking the
  // lock.
  if (line->call_state == LINECALLSTATE_OFFERING || line->call_state == LINECALLSTATE_ACCEPTED) {
    // Has to come before the disconnect, which clears the link context; after that the error
    // report would be dropped.
    Fragment(line, 0x10);
    WanLine_set_call_state(line, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NOANSWER);
  } else if (line->call_state == LINECALLSTATE_DIALING) {
    WanLine_set_call_state(line, LINECALLSTATE_PROCEEDING, 0);
    // Armed after the state change, since the change itself cancels the timer.
    NdisMSetTimer(&line->timer, kCallTimerProceeding);
  }
  UnlockAdapter(line->adapter);
}

// Returns the line to its unopened condition for both provider shutdown and halt. LineDown runs
// while the link context is still known, and clearing htLine lets a later Open succeed. Both
// callers come without the adapter's lock, so the timer is cancelled in full and not merely
// disarmed.
void ProviderShutdown(WanAdapter* adapter) {
  WanLine* line = &adapter->line;
  CancelTimer(line);
  LineDown(line);
  line->link_context = nullptr;
  line->htLine = nullptr;
  line->htCall = nullptr;
  adapter->open_lines = 0;
}

// --- TAPI requests -------------------------------------------------------------------------------

constexpr NDIS_STATUS kTapiIncompatibleExtVersion = NdisStatus(0xC0012007u);
constexpr NDIS_STATUS kTapiInvalidAddressId = NdisStatus(0xC001200Au);
constexpr NDIS_STATUS kTapiInvalidDeviceClass = NdisStatus(0xC0012010u);
constexpr NDIS_STATUS kTapiInvalidLineState = NdisStatus(0xC0012012u);
constexpr NDIS_STATUS kTapiOperationUnavailable = NdisStatus(0xC0012016u);
constexpr NDIS_STATUS kTapiInvalidAddress = NdisStatus(0xC0012018u);
constexpr NDIS_STATUS kTapiStructureTooSmall = NdisStatus(0xC0012019u);
constexpr NDIS_STATUS kTapiInvalidAddressState = NdisStatus(0xC001201Cu);
constexpr NDIS_STATUS kTapiFailure = NdisStatus(0xC0000001u);

constexpr ULONG kExtVersion = 0x10000;
constexpr ULONG kAddressModeDialableAddress = 2;
constexpr ULONG kLongestAddress = 10;
// Replaces the offer's period once TAPI has answered the call.
constexpr UINT kCallTimerAnswer = 2000;
const WCHAR kProviderInfo[] = u"VPN\0KVTP\0";  // with the final NUL: 20 bytes
const char kAddressName[] = "KVTP VPN 0";
// These sizes enter the needed sizes reported to TAPI, terminators included; the check catches an
// edit of the texts that would change the answers.
static_assert(sizeof kProviderInfo == 20 && sizeof kLineName == 24 && sizeof kAddressName == 11);

// The shortest buffer of each TAPI request: this host's record (handles are 8 bytes here).
ULONG QueryMinimum(NDIS_OID oid) {
  switch (oid) {
    case OID_TAPI_CONFIG_DIALOG: return sizeof(NDIS_TAPI_CONFIG_DIALOG);
    case OID_TAPI_DEV_SPECIFIC: return sizeof(NDIS_TAPI_DEV_SPECIFIC);
    case OID_TAPI_GET_ADDRESS_CAPS: return sizeof(NDIS_TAPI_GET_ADDRESS_CAPS);
    case OID_TAPI_GET_ADDRESS_ID: return sizeof(NDIS_TAPI_GET_ADDRESS_ID);
    case OID_TAPI_GET_ADDRESS_STATUS: return sizeof(NDIS_TAPI_GET_ADDRESS_STATUS);
    case OID_TAPI_GET_CALL_ADDRESS_ID: return sizeof(NDIS_TAPI_GET_CALL_ADDRESS_ID);
    case OID_TAPI_GET_CALL_INFO: return sizeof(NDIS_TAPI_GET_CALL_INFO);
    case OID_TAPI_GET_CALL_STATUS: return sizeof(NDIS_TAPI_GET_CALL_STATUS);
    case OID_TAPI_GET_DEV_CAPS: return sizeof(NDIS_TAPI_GET_DEV_CAPS);
    case OID_TAPI_GET_DEV_CONFIG: return sizeof(NDIS_TAPI_GET_DEV_CONFIG);
    case OID_TAPI_GET_EXTENSION_ID: return sizeof(NDIS_TAPI_GET_EXTENSION_ID);
    case OID_TAPI_GET_ID: return sizeof(NDIS_TAPI_GET_ID);
    case OID_TAPI_GET_LINE_DEV_STATUS: return sizeof(NDIS_TAPI_GET_LINE_DEV_STATUS);
    case OID_TAPI_MAKE_CALL: return sizeof(NDIS_TAPI_MAKE_CALL);
    case OID_TAPI_NEGOTIATE_EXT_VERSION: return sizeof(NDIS_TAPI_NEGOTIATE_EXT_VERSION);
    case OID_TAPI_OPEN: return sizeof(NDIS_TAPI_OPEN);
    case OID_TAPI_PROVIDER_INITIALIZE: return sizeof(NDIS_TAPI_PROVIDER_INITIALIZE);
    // Zero also means that the OID is not a query. A set request sent as a query therefore ends as
    // an invalid OID.
    default: return 0;
  }
}

// The set counterpart of QueryMinimum. An OID listed here needs its own case in TapiSetRequest as
// well: the default there treats whatever is left as PROVIDER_SHUTDOWN, and the default of
// TapiQueryRequest likewise stands for PROVIDER_INITIALIZE.
ULONG SetMinimum(NDIS_OID oid) {
  switch (oid) {
    case OID_TAPI_ACCEPT: return sizeof(NDIS_TAPI_ACCEPT);
    case OID_TAPI_ANSWER: return sizeof(NDIS_TAPI_ANSWER);
    case OID_TAPI_CLOSE: return sizeof(NDIS_TAPI_CLOSE);
    case OID_TAPI_CLOSE_CALL: return sizeof(NDIS_TAPI_CLOSE_CALL);
    case OID_TAPI_CONDITIONAL_MEDIA_DETECTION: return sizeof(NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION);
    case OID_TAPI_DIAL: return sizeof(NDIS_TAPI_DIAL);
    case OID_TAPI_DROP: return sizeof(NDIS_TAPI_DROP);
    case OID_TAPI_PROVIDER_SHUTDOWN: return sizeof(NDIS_TAPI_PROVIDER_SHUTDOWN);
    case OID_TAPI_SECURE_CALL: return sizeof(NDIS_TAPI_SECURE_CALL);
    case OID_TAPI_SELECT_EXT_VERSION: return sizeof(NDIS_TAPI_SELECT_EXT_VERSION);
    case OID_TAPI_SEND_USER_USER_INFO: return sizeof(NDIS_TAPI_SEND_USER_USER_INFO);
    case OID_TAPI_SET_APP_SPECIFIC: return sizeof(NDIS_TAPI_SET_APP_SPECIFIC);
    case OID_TAPI_SET_CALL_PARAMS: return sizeof(NDIS_TAPI_SET_CALL_PARAMS);
    case OID_TAPI_SET_DEFAULT_MEDIA_DETECTION: return sizeof(NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION);
    case OID_TAPI_SET_DEV_CONFIG: return sizeof(NDIS_TAPI_SET_DEV_CONFIG);
    case OID_TAPI_SET_MEDIA_MODE: return sizeof(NDIS_TAPI_SET_MEDIA_MODE);
    case OID_TAPI_SET_STATUS_MESSAGES: return sizeof(NDIS_TAPI_SET_STATUS_MESSAGES);
    default: return 0;
  }
}

// The request buffer as given: every offset and size a request names is checked against its
// length, not only against the sizes the request claims.
struct Request {
  UCHAR* bytes;
  ULONG length;
  // The caller's bytes-needed counter; Holds writes to it when a range does not fit.
  ULONG* needed;
  // Whether [offset, offset + size) lies inside the buffer; if not, what it would need.
  bool Holds(std::uint64_t offset, std::uint64_t size) const {
    // The sum is taken in 64 bits so that two 32-bit values from the request cannot wrap. Offset
    // 0xFFFFFFF0 with size 0x20 gives 0x100000010, which is refused, and the needed size is then
    // capped at 0xFFFFFFFF.
    if (offset + size <= length) return true;
    std::uint64_t end = offset + size;
    *needed = end > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<ULONG>(end);
    return false;
  }
  // The field must point into this buffer, otherwise the difference has no meaning.
  std::uint64_t OffsetOf(const void* field) const { return static_cast<const UCHAR*>(field) - bytes; }
};

// The device class at the offset and size: "ndis" or "tapi/line", case ignored, over size/2
// UTF-16 characters.
bool ClassIs(const WCHAR* text, ULONG characters, const char* name) {
  for (ULONG i = 0; i < characters; ++i) {
    WCHAR c = text[i];
    if (c >= u'A' && c <= u'Z') c = static_cast<WCHAR>(c - u'A' + u'a');
    WCHAR want = static_cast<WCHAR>(static_cast<UCHAR>(*name));
    if (c != want) return false;
    if (want == 0) return true;
    ++name;
  }
  // Running out of characters counts as a match, so the class may come without its NUL: "NDIS"
  // given as 8 bytes, 4 characters, matches "ndis".
  return true;
}

// Checks that the request names a device class this line offers; the two flags say which names are
// valid for the request. A range outside the buffer is a length error with the needed size set,
// while a wrong name is a TAPI error.
NDIS_STATUS CheckClass(const Request& request, ULONG offset, ULONG size, bool ndis, bool tapi_line) {
  if (!request.Holds(offset, size)) return NDIS_STATUS_INVALID_LENGTH;
  WCHAR text[16] = {};
  // A trailing odd byte is ignored: 9 bytes are 4 characters.
  ULONG characters = size / 2;
  // Neither name is longer than 10 characters with its NUL; a longer class matches neither.
  if (characters > 15) return kTapiInvalidDeviceClass;
  // Copied out before comparing, because the offset comes from the request and need not be aligned
  // for a WCHAR.
  std::memcpy(text, request.bytes + offset, characters * sizeof(WCHAR));
  if (ndis && ClassIs(text, characters, "ndis")) return NDIS_STATUS_SUCCESS;
  if (tapi_line && ClassIs(text, characters, "tapi/line")) return NDIS_STATUS_SUCCESS;
  return kTapiInvalidDeviceClass;
}

bool DeviceIs(const WanAdapter* adapter, ULONG device) {
  return device == adapter->device_id_base + adapter->line.line_index;
}

// A VAR_STRING answer of binary form: its value behind the record when its total size allows.
NDIS_STATUS AnswerVarString(const Request& request, VAR_STRING* answer, const void* value, ULONG size) {
  ULONG whole = static_cast<ULONG>(sizeof(VAR_STRING)) + size;
  // Set even when the value does not fit. A total size that is too small still returns success,
  // and the caller learns from this field how much to provide next time.
  answer->ulNeededSize = whole;
  if (answer->ulTotalSize < whole) return NDIS_STATUS_SUCCESS;
  // The total size is only the caller's claim, so the range is checked against the real buffer
  // too.
  if (!request.Holds(request.OffsetOf(answer), whole)) return NDIS_STATUS_INVALID_LENGTH;
  answer->ulUsedSize = whole;
  answer->ulStringFormat = STRINGFORMAT_BINARY;
  answer->ulStringSize = size;
  // Counted from the start of the VAR_STRING, not from the start of the request.
  answer->ulStringOffset = sizeof(VAR_STRING);
  // GET_DEV_CONFIG passes a null value with size 0, which must not reach memcpy.
  if (size > 0) std::memcpy(reinterpret_cast<UCHAR*>(answer) + sizeof(VAR_STRING), value, size);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS GetDevCaps(WanAdapter* adapter, const Request& request, NDIS_TAPI_GET_DEV_CAPS* q) {
  WanLine* line = &adapter->line;
  if (!DeviceIs(adapter, q->ulDeviceID)) return kTapiNoDevice;
  LINE_DEV_CAPS& caps = q->LineDevCaps;
  const ULONG fixed = sizeof(LINE_DEV_CAPS);
  // The needed size covers both texts, 44 bytes beyond the fixed part, whatever the buffer holds;
  // the used size grows with what is really written. With room for the fixed part plus 20 bytes
  // the provider info is stored and the line name is left out.
  caps.ulNeededSize = fixed + sizeof kProviderInfo + sizeof kLineName;
  caps.ulUsedSize = fixed;
  UCHAR* base = reinterpret_cast<UCHAR*>(&caps);
  std::uint64_t at = request.OffsetOf(&caps);
  if (caps.ulTotalSize >= caps.ulUsedSize + sizeof kProviderInfo) {
    // ulTotalSize let the text in by claim; this checks the same range against the request's real
    // length before the copy.
    if (!request.Holds(at + caps.ulUsedSize, sizeof kProviderInfo)) return NDIS_STATUS_INVALID_LENGTH;
    std::memcpy(base + caps.ulUsedSize, kProviderInfo, sizeof kProviderInfo);
    caps.ulProviderInfoSize = sizeof kProviderInfo;
    caps.ulProviderInfoOffset = caps.ulUsedSize;
    caps.ulUsedSize += sizeof kProviderInfo;
    if (caps.ulTotalSize >= caps.ulUsedSize + sizeof kLineName) {
      if (!request.Holds(at + caps.ulUsedSize, sizeof kLineName)) return NDIS_STATUS_INVALID_LENGTH;
      std::memcpy(base + caps.ulUsedSize, kLineName, sizeof kLineName);
      caps.ulLineNameSize = sizeof kLineName;
      caps.ulLineNameOffset = caps.ulUsedSize;
      caps.ulUsedSize += sizeof kLineName;
    }
  }
  caps.ulPermanentLineID = line->line_index + 1u;
  caps.ulStringFormat = STRINGFORMAT_UNICODE;
  caps.ulAddressModes = 3;
  caps.ulNumAddresses = 1;
  caps.ulBearerModes = 8;
  caps.ulMaxRate = line->max_rate;
  caps.ulMediaModes = line->media_modes;
  caps.ulDevCapFlags = 0x20;
  caps.ulMaxNumActiveCalls = 1;
  caps.ulAnswerMode = 2;
  caps.ulRingModes = 1;
  caps.ulLineStates = line->supported_line_states;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS GetAddressCaps(WanAdapter* adapter, const Request& request, NDIS_TAPI_GET_ADDRESS_CAPS* q) {
  WanLine* line = &adapter->line;
  if (q->ulAddressID != 0) return kTapiInvalidAddressId;
  if (!DeviceIs(adapter, q->ulDeviceID)) return kTapiNoDevice;
  LINE_ADDRESS_CAPS& caps = q->LineAddressCaps;
  const ULONG fixed = sizeof(LINE_ADDRESS_CAPS);
  caps.ulNeededSize = fixed + sizeof kAddressName;
  caps.ulUsedSize = fixed;
  caps.ulLineDeviceID = q->ulDeviceID;
  // The name is stored whole or not at all. Without room for its 11 bytes the used size stays at
  // the fixed part and the request still succeeds.
  if (caps.ulTotalSize >= caps.ulNeededSize) {
    if (!request.Holds(request.OffsetOf(&caps) + fixed, sizeof kAddressName)) return NDIS_STATUS_INVALID_LENGTH;
    std::memcpy(reinterpret_cast<UCHAR*>(&caps) + fixed, kAddressName, sizeof kAddressName);
    caps.ulAddressSize = sizeof kAddressName;
    caps.ulAddressOffset = fixed;
    caps.ulUsedSize = caps.ulNeededSize;
  }
  caps.ulAddressSharing = 1;
  caps.ulAddressStates = line->supported_address_states;
  caps.ulCallStates = line->supported_call_states;
  caps.ulDialToneModes = 1;
  caps.ulSpecialInfo = 16;
  caps.ulDisconnectModes = 99;
  caps.ulMaxNumActiveCalls = 1;
  caps.ulMaxNumTransConf = 1;
  // WanMiniport_Initialize sets the selector to 2, so the answer is 0x20.
  caps.ulAddrCapFlags = line->address_caps_selector == 1 ? 0 : 0x20;
  caps.ulCallFeatures = 213;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS GetId(WanAdapter* adapter, const Request& request, NDIS_TAPI_GET_ID* q) {
  WanLine* line = &adapter->line;
  std::uintptr_t value = 0;
  // The selector decides which handle is checked and what is answered: the device ID for a line,
  // TAPI's call handle for a call.
  switch (q->ulSelect) {
    case LINECALLSELECT_LINE: {
      if (q->hdLine != line) return kTapiInvalidLineHandle;
      NDIS_STATUS status = CheckClass(request, q->ulDeviceClassOffset, q->ulDeviceClassSize, false, true);
      if (status != NDIS_STATUS_SUCCESS) return status;
      value = adapter->device_id_base + line->line_index;
      break;
    }
    case LINECALLSELECT_ADDRESS:
      if (q->hdLine != line) return kTapiInvalidLineHandle;
      if (q->ulAddressID != 0) return kTapiInvalidAddressId;
      // An address has no device class here, so even a valid line and address end with this error.
      return kTapiInvalidDeviceClass;
    case LINECALLSELECT_CALL: {
      if (q->hdCall != line) return kTapiInvalidCallHandle;
      NDIS_STATUS status = CheckClass(request, q->ulDeviceClassOffset, q->ulDeviceClassSize, true, true);
      if (status != NDIS_STATUS_SUCCESS) return status;
      value = reinterpret_cast<std::uintptr_t>(line->htCall);
      break;
    }
    default:
      return kTapiFailure;
  }
  // The value is 4 bytes; TAPI's call handles on this host fit them.
  ULONG word = static_cast<ULONG>(value);
  return AnswerVarString(request, &q->DeviceID, &word, sizeof word);
}

// Starts an outgoing call. TAPI's handle is stored and ours returned before the first state
// change, because the events raised on the way carry htCall. The call then runs through DIALTONE
// and DIALING to PROCEEDING in one go and waits there for the engine's started status.
NDIS_STATUS MakeCall(WanAdapter* adapter, const Request& request, NDIS_TAPI_MAKE_CALL* q) {
  WanLine* line = &adapter->line;
  if (q->hdLine != line) return kTapiInvalidLineHandle;
  // A line that was not opened, or whose last call was not closed, is not IDLE and is refused.
  if (line->call_state != LINECALLSTATE_IDLE) return kTapiInvalidCallState;
  // Only the range of the destination is checked; its text is not read.
  if (q->ulDestAddressSize != 0 && !request.Holds(q->ulDestAddressOffset, q->ulDestAddressSize))
    return NDIS_STATUS_INVALID_LENGTH;
  line->htCall = q->htCall;
  q->hdCall = line;
  // Without a destination the call handles are set up but the state stays IDLE and no timer runs.
  if (q->ulDestAddressSize == 0) return NDIS_STATUS_SUCCESS;
  WanLine_set_call_state(line, LINECALLSTATE_DIALTONE, LINEDISCONNECTMODE_NORMAL);
  WanLine_set_call_state(line, LINECALLSTATE_DIALING, 0);
  // Follows the state change for a reason: WanLine_set_call_state cancels the timer. The step to
  // PROCEEDING cancels this period in turn and the longer one takes its place.
  NdisMSetTimer(&line->timer, kCallTimerDial);
  WanLine_set_call_state(line, LINECALLSTATE_PROCEEDING, 0);
  NdisMSetTimer(&line->timer, kCallTimerProceeding);
  LockAdapter(adapter);
  // If the engine started the adapter before the call reached PROCEEDING, that event could not
  // connect it, so it is raised again here. The lock keeps this in order with
  // WanMiniport_IndicateStatus: whichever comes second finds both the status and the state.
  if (line->last_engine_status == kVirtualAdapterStarted) WanLine_device_state_event(line, LINEDEVSTATE_CONNECTED);
  UnlockAdapter(adapter);
  return NDIS_STATUS_SUCCESS;
}

// Opens the line for TAPI and resets what an earlier user left: reporting masks, media modes and
// link settings. Only one open is allowed at a time.
NDIS_STATUS Open(WanAdapter* adapter, NDIS_TAPI_OPEN* q) {
  WanLine* line = &adapter->line;
  if (!DeviceIs(adapter, q->ulDeviceID)) return kTapiNoDevice;
  if (line->htLine != nullptr) return kTapiAllocated;
  line->htLine = q->htLine;
  // Takes the state from its initial 0 to IDLE, which MakeCall requires.
  WanLine_set_call_state(line, LINECALLSTATE_IDLE, 0);
  line->call_states_to_report = line->supported_call_states;
  line->ring_count = 0;
  line->device_state = 0;
  // Line events stay off until SET_STATUS_MESSAGES asks for them, so the OPEN event at the end of
  // this method raises none.
  line->line_states_to_report = 0;
  line->address_states_to_report = 0;
  line->media_modes_to_detect = 0;
  line->call_media_mode = line->media_modes;
  line->line_close_pending = 0;
  line->call_close_pending = 0;
  // Drops whatever NDISWAN set through OID 0x04010108 during an earlier use of the line.
  line->link_info = NDIS_WAN_GET_LINK_INFO{};
  line->link_info.NdisLinkHandle = line;
  line->link_info.MaxSendFrameSize = adapter->wan_info.MaxFrameSize;
  line->link_info.MaxRecvFrameSize = adapter->wan_info.MaxFrameSize;
  line->link_info.SendFramingBits = adapter->wan_info.FramingBits;
  line->link_info.RecvFramingBits = adapter->wan_info.FramingBits;
  line->link_info.SendACCM = adapter->wan_info.DesiredACCM;
  line->link_info.RecvACCM = adapter->wan_info.DesiredACCM;
  q->hdLine = line;
  // Counts the open line. The call state is IDLE by now, so no call event follows.
  WanLine_device_state_event(line, LINEDEVSTATE_OPEN);
  return NDIS_STATUS_SUCCESS;
}

// Casts the buffer straight to the request's record. That relies on TapiRequest having compared
// the length with QueryMinimum; offsets and sizes inside the record still need Request::Holds.
NDIS_STATUS TapiQueryRequest(WanAdapter* adapter, NDIS_OID oid, const Request& request) {
  WanLine* line = &adapter->line;
  void* buffer = request.bytes;
  switch (oid) {
    case OID_TAPI_CONFIG_DIALOG: {
      auto* q = static_cast<NDIS_TAPI_CONFIG_DIALOG*>(buffer);
      NDIS_STATUS status = CheckClass(request, q->ulDeviceClassOffset, q->ulDeviceClassSize, true, true);
      if (status != NDIS_STATUS_SUCCESS) return status;
      if (!DeviceIs(adapter, q->ulDeviceID)) return kTapiNoDevice;
      q->ulLibraryNameNeededSize = 1;
      if (q->ulLibraryNameTotalSize < 1) return kTapiStructureTooSmall;
      q->szLibraryName[0] = adapter->library_name[0];
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_DEV_SPECIFIC:
      return kTapiOperationUnavailable;
    case OID_TAPI_GET_ADDRESS_CAPS:
      return GetAddressCaps(adapter, request, static_cast<NDIS_TAPI_GET_ADDRESS_CAPS*>(buffer));
    case OID_TAPI_GET_ADDRESS_ID: {
      auto* q = static_cast<NDIS_TAPI_GET_ADDRESS_ID*>(buffer);
      if (q->hdLine != line) return kTapiInvalidLineHandle;
      if (q->ulAddressMode != kAddressModeDialableAddress) return kTapiFailure;
      // The address itself is not compared with anything; any text of up to 10 bytes yields
      // address 0, the line's one address.
      if (q->ulAddressSize > kLongestAddress) return kTapiInvalidAddress;
      q->ulAddressID = 0;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_GET_ADDRESS_STATUS: {
      auto* q = static_cast<NDIS_TAPI_GET_ADDRESS_STATUS*>(buffer);
      if (q->hdLine != line) return kTapiInvalidLineHandle;
      if (q->ulAddressID != 0) return kTapiInvalidAddressId;
      LINE_ADDRESS_STATUS& s = q->LineAddressStatus;
      s.ulNeededSize = s.ulUsedSize = sizeof(LINE_ADDRESS_STATUS);
      // Only IDLE counts as free. A disconnected call is still reported as in use until CLOSE_CALL
      // or CLOSE brings the line back to IDLE.
      bool idle = line->call_state == LINECALLSTATE_IDLE;
      s.ulNumInUse = s.ulNumActiveCalls = idle ? 0 : 1;
      s.ulAddressFeatures = idle ? 2 : 0;
      s.ulNumRingsNoAnswer = 999;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_GET_CALL_ADDRESS_ID: {
      auto* q = static_cast<NDIS_TAPI_GET_CALL_ADDRESS_ID*>(buffer);
      if (q->hdCall != line) return kTapiInvalidCallHandle;
      q->ulAddressID = 0;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_GET_CALL_INFO: {
      auto* q = static_cast<NDIS_TAPI_GET_CALL_INFO*>(buffer);
      if (q->hdCall != line) return kTapiInvalidCallHandle;
      LINE_CALL_INFO& info = q->LineCallInfo;
      info.ulNeededSize = info.ulUsedSize = sizeof(LINE_CALL_INFO);
      info.hLine = line->htLine;
      info.ulLineDeviceID = adapter->device_id_base + line->line_index;
      info.ulAddressID = 0;
      info.ulBearerMode = 8;
      info.ulRate = line->max_rate;
      info.ulMediaMode = line->media_modes_to_detect;
      info.ulCallParamFlags = 2;
      info.ulCallStates = line->call_states_to_report;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_GET_CALL_STATUS: {
      auto* q = static_cast<NDIS_TAPI_GET_CALL_STATUS*>(buffer);
      if (q->hdCall != line) return kTapiInvalidCallHandle;
      LINE_CALL_STATUS& s = q->LineCallStatus;
      s.ulNeededSize = s.ulUsedSize = sizeof(LINE_CALL_STATUS);
      s.ulCallState = line->call_state;
      // Worked out from the state alone, because WanLine_set_call_state passes the mode on to TAPI
      // without keeping it.
      s.ulCallStateMode = line->call_state == LINECALLSTATE_DIALTONE || line->call_state == LINECALLSTATE_BUSY ? 1
                          : line->call_state == LINECALLSTATE_DISCONNECTED                                    ? 2
                                                                                                              : 0;
      s.ulCallPrivilege = 4;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_GET_DEV_CAPS:
      return GetDevCaps(adapter, request, static_cast<NDIS_TAPI_GET_DEV_CAPS*>(buffer));
    case OID_TAPI_GET_DEV_CONFIG: {
      auto* q = static_cast<NDIS_TAPI_GET_DEV_CONFIG*>(buffer);
      NDIS_STATUS status = CheckClass(request, q->ulDeviceClassOffset, q->ulDeviceClassSize, true, true);
      if (status != NDIS_STATUS_SUCCESS) return status;
      if (!DeviceIs(adapter, q->ulDeviceID)) return kTapiNoDevice;
      // There is no configuration to return: the answer is a VAR_STRING of size 0.
      return AnswerVarString(request, &q->DeviceConfig, nullptr, 0);
    }
    case OID_TAPI_GET_EXTENSION_ID: {
      auto* q = static_cast<NDIS_TAPI_GET_EXTENSION_ID*>(buffer);
      if (!DeviceIs(adapter, q->ulDeviceID)) return kTapiNoDevice;
      q->LineExtensionID = LINE_EXTENSION_ID{};
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_GET_ID:
      return GetId(adapter, request, static_cast<NDIS_TAPI_GET_ID*>(buffer));
    case OID_TAPI_GET_LINE_DEV_STATUS: {
      auto* q = static_cast<NDIS_TAPI_GET_LINE_DEV_STATUS*>(buffer);
      if (q->hdLine != line) return kTapiInvalidLineHandle;
      LINE_DEV_STATUS& s = q->LineDevStatus;
      s.ulNeededSize = s.ulUsedSize = sizeof(LINE_DEV_STATUS);
      // This status follows device_state, the last device event, and not the state of the call.
      s.ulRingMode = line->device_state == LINEDEVSTATE_RINGING ? 1 : 0;
      s.ulDevStatusFlags = line->device_state == LINEDEVSTATE_CONNECTED ? 5 : 0;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_MAKE_CALL:
      return MakeCall(adapter, request, static_cast<NDIS_TAPI_MAKE_CALL*>(buffer));
    case OID_TAPI_NEGOTIATE_EXT_VERSION: {
      auto* q = static_cast<NDIS_TAPI_NEGOTIATE_EXT_VERSION*>(buffer);
      // The caller's range must include 0x10000. A range of 0x10000 to 0x20000 is accepted; one
      // that starts at 0x20000 is not.
      if (q->ulLowVersion > kExtVersion || q->ulHighVersion < kExtVersion) return kTapiIncompatibleExtVersion;
      q->ulExtVersion = kExtVersion;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_OPEN:
      return Open(adapter, static_cast<NDIS_TAPI_OPEN*>(buffer));
    default: {  // PROVIDER_INITIALIZE
      auto* q = static_cast<NDIS_TAPI_PROVIDER_INITIALIZE*>(buffer);
      // Requests that name a device ID are checked against this base, so TAPI has to initialise
      // the provider before it uses them.
      adapter->device_id_base = q->ulDeviceIDBase;
      q->ulNumLineDevs = 1;
      q->ulProviderID = reinterpret_cast<std::uintptr_t>(adapter);
      // Brings up the stream device, whose KVI_Init starts the engine and the address watch. Later
      // calls get the kept handle. The result is not looked at, so a failed activation does not
      // fail the request.
      driver_activate_stream_device();
      return NDIS_STATUS_SUCCESS;
    }
  }
}

// Handles the set requests. The handle in the record must be this adapter's line before anything
// else happens, including for requests that are then answered as unavailable. Requests that move
// the call state hold the adapter's lock, as the timer routine and the engine's status callback
// do.
NDIS_STATUS TapiSetRequest(WanAdapter* adapter, NDIS_OID oid, const Request& request) {
  WanLine* line = &adapter->line;
  void* buffer = request.bytes;
  switch (oid) {
    case OID_TAPI_ACCEPT:
      if (static_cast<NDIS_TAPI_ACCEPT*>(buffer)->hdCall != line) return kTapiInvalidCallHandle;
      LockAdapter(adapter);
      // Entering ACCEPTED stops the offer timer and arms no other; OID_TAPI_ANSWER sets the next
      // period.
      WanLine_set_call_state(line, LINECALLSTATE_ACCEPTED, 0);
      UnlockAdapter(adapter);
      return NDIS_STATUS_SUCCESS;
    case OID_TAPI_ANSWER:
      if (static_cast<NDIS_TAPI_ANSWER*>(buffer)->hdCall != line) return kTapiInvalidCallHandle;
      // If the call is still OFFERING or ACCEPTED when this expires, the timer routine disconnects
      // it as not answered.
      NdisMSetTimer(&line->timer, kCallTimerAnswer);
      return NDIS_STATUS_SUCCESS;
    case OID_TAPI_CLOSE:
      if (static_cast<NDIS_TAPI_CLOSE*>(buffer)->hdLine != line) return kTapiInvalidLineHandle;
      LockAdapter(adapter);
      // Runs before the handles are cleared: a live call still raises DISCONNECTED and IDLE here,
      // and those events need htLine and htCall.
      WanLine_device_state_event(line, LINEDEVSTATE_CLOSE);
      line->link_context = nullptr;
      line->htLine = nullptr;
      line->htCall = nullptr;
      UnlockAdapter(adapter);
      return NDIS_STATUS_SUCCESS;
    case OID_TAPI_CLOSE_CALL:
      if (static_cast<NDIS_TAPI_CLOSE_CALL*>(buffer)->hdCall != line) return kTapiInvalidCallHandle;
      LockAdapter(adapter);
      WanLine_set_call_state(line, LINECALLSTATE_IDLE, 0);
      UnlockAdapter(adapter);
      return NDIS_STATUS_SUCCESS;
    case OID_TAPI_CONDITIONAL_MEDIA_DETECTION: {
      auto* s = static_cast<NDIS_TAPI_CONDITIONAL_MEDIA_DETECTION*>(buffer);
      if (s->hdLine != line) return kTapiInvalidLineHandle;
      line->media_modes_to_detect = s->ulMediaModes;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_DIAL:
      if (static_cast<NDIS_TAPI_DIAL*>(buffer)->hdCall != line) return kTapiInvalidCallHandle;
      return kTapiOperationUnavailable;
    case OID_TAPI_DROP:
      if (static_cast<NDIS_TAPI_DROP*>(buffer)->hdCall != line) return kTapiInvalidCallHandle;
      // Under the lock, as the engine's status and the timer change the state: a drop racing the
      // engine's release takes the line down once.
      LockAdapter(adapter);
      WanLine_set_call_state(line, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL);
      UnlockAdapter(adapter);
      return NDIS_STATUS_SUCCESS;
    case OID_TAPI_SECURE_CALL:
      if (static_cast<NDIS_TAPI_SECURE_CALL*>(buffer)->hdCall != line) return kTapiInvalidCallHandle;
      return kTapiOperationUnavailable;
    case OID_TAPI_SELECT_EXT_VERSION:
      if (static_cast<NDIS_TAPI_SELECT_EXT_VERSION*>(buffer)->hdLine != line) return kTapiInvalidLineHandle;
      return kTapiOperationUnavailable;
    case OID_TAPI_SEND_USER_USER_INFO:
      if (static_cast<NDIS_TAPI_SEND_USER_USER_INFO*>(buffer)->hdCall != line) return kTapiInvalidCallHandle;
      return kTapiOperationUnavailable;
    case OID_TAPI_SET_APP_SPECIFIC:
      if (static_cast<NDIS_TAPI_SET_APP_SPECIFIC*>(buffer)->hdCall != line) return kTapiInvalidCallHandle;
      return kTapiOperationUnavailable;
    case OID_TAPI_SET_CALL_PARAMS:
      if (static_cast<NDIS_TAPI_SET_CALL_PARAMS*>(buffer)->hdCall != line) return kTapiInvalidCallHandle;
      // Accepted without storing anything; the parameters do not affect this line.
      return NDIS_STATUS_SUCCESS;
    case OID_TAPI_SET_DEFAULT_MEDIA_DETECTION: {
      auto* s = static_cast<NDIS_TAPI_SET_DEFAULT_MEDIA_DETECTION*>(buffer);
      if (s->hdLine != line) return kTapiInvalidLineHandle;
      line->media_modes_to_detect = s->ulMediaModes;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_SET_DEV_CONFIG: {
      auto* s = static_cast<NDIS_TAPI_SET_DEV_CONFIG*>(buffer);
      NDIS_STATUS status = CheckClass(request, s->ulDeviceClassOffset, s->ulDeviceClassSize, true, true);
      if (status != NDIS_STATUS_SUCCESS) return status;
      if (!DeviceIs(adapter, s->ulDeviceID)) return kTapiNoDevice;
      // The class and the device are checked, but the configuration itself is not kept, which
      // agrees with the empty answer of GET_DEV_CONFIG.
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_SET_MEDIA_MODE: {
      auto* s = static_cast<NDIS_TAPI_SET_MEDIA_MODE*>(buffer);
      if (s->hdCall != line) return kTapiInvalidCallHandle;
      line->media_modes_to_detect = s->ulMediaMode;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TAPI_SET_STATUS_MESSAGES: {
      auto* s = static_cast<NDIS_TAPI_SET_STATUS_MESSAGES*>(buffer);
      if (s->hdLine != line) return kTapiInvalidLineHandle;
      // Both masks are checked before either is stored, so a refused request leaves the reporting
      // unchanged. Against the supported line states 0x68E, a mask of 0x2 passes and 0x1 does not.
      if ((s->ulLineStates & ~line->supported_line_states) != 0) return kTapiInvalidLineState;
      if ((s->ulAddressStates & ~line->supported_address_states) != 0) return kTapiInvalidAddressState;
      line->line_states_to_report = s->ulLineStates;
      line->address_states_to_report = s->ulAddressStates;
      return NDIS_STATUS_SUCCESS;
    }
    default:  // PROVIDER_SHUTDOWN
      ProviderShutdown(adapter);
      return NDIS_STATUS_SUCCESS;
  }
}

// Both directions: the shortest buffer first, then the request. Bytes done and needed are the
// buffer's length; on a short buffer only what is needed.
NDIS_STATUS TapiRequest(WanAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length, PULONG done, PULONG needed,
                        bool query) {
  ULONG minimum = query ? QueryMinimum(oid) : SetMinimum(oid);
  *done = 0;
  *needed = 0;
  // No minimum means that the OID does not belong to this direction.
  if (minimum == 0) return NDIS_STATUS_INVALID_OID;
  if (length < minimum || buffer == nullptr) {
    *needed = minimum;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  Request request{static_cast<UCHAR*>(buffer), length, needed};
  NDIS_STATUS status = query ? TapiQueryRequest(adapter, oid, request) : TapiSetRequest(adapter, oid, request);
  // Holds has already stored the needed size, so it must not be overwritten below; the bytes done
  // stay 0. Other errors do report the whole buffer as done.
  if (status == NDIS_STATUS_INVALID_LENGTH) return status;
  *done = length;
  *needed = length;
  return status;
}

NDIS_STATUS TapiQuery(WanAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                      PULONG needed) {
  return TapiRequest(adapter, oid, buffer, length, written, needed, true);
}

NDIS_STATUS TapiSet(WanAdapter* adapter, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read, PULONG needed) {
  return TapiRequest(adapter, oid, buffer, length, read, needed, false);
}

// Answers one general OID: its bytes, or an error status.
NDIS_STATUS Answer(WanAdapter* adapter, NDIS_OID oid, const void** data, ULONG* size, ULONG* word,
                   USHORT* half) {
  *size = 4;
  *data = word;
  // Most answers are 4-byte values in the caller's word. The other cases redirect the data pointer
  // to a constant, to the caller's half word or into the adapter, and set the size to match, so
  // the result has to be copied while the adapter exists.
  switch (oid) {
    case 0x00010102u:  // hardware status
      *word = 0;
      return NDIS_STATUS_SUCCESS;
    case 0x00010103u:  // media supported, in use
    case 0x00010104u:
    case 0x04010105u:  // WAN medium subtype
      *word = NdisMediumWan;
      return NDIS_STATUS_SUCCESS;
    case 0x00010105u:  // lookahead, buffer spaces, block sizes, current lookahead, total size
    case 0x00010108u:
    case 0x00010109u:
    case 0x0001010Au:
    case 0x0001010Bu:
    case 0x0001010Fu:
    case 0x00010111u:
      *word = kWanMaxSend;
      return NDIS_STATUS_SUCCESS;
    case 0x00010106u:
      *word = kWanMaxFrame;
      return NDIS_STATUS_SUCCESS;
    case 0x00010107u:
      *word = kWanMaxRate;
      return NDIS_STATUS_SUCCESS;
    case 0x0001010Cu:
      *data = kVendorId;
      return NDIS_STATUS_SUCCESS;
    // The size counts the terminating NUL: 18 characters give 19 bytes.
    case 0x0001010Du:
      *data = kVendorDescription;
      *size = sizeof kVendorDescription;
      return NDIS_STATUS_SUCCESS;
    // A two-byte answer with the major version in the high byte: 0x0400 is 4.0, the version
    // DriverEntry registers.
    case 0x00010110u:
      *half = 0x0400;
      *data = half;
      *size = 2;
      return NDIS_STATUS_SUCCESS;
    case 0x00010113u:
      *word = 14;
      return NDIS_STATUS_SUCCESS;
    case 0x04010101u:
    case 0x04010102u:
      *data = adapter->mac;
      *size = 6;
      return NDIS_STATUS_SUCCESS;
    case 0x04010107u:
      *data = &adapter->wan_info;
      *size = sizeof adapter->wan_info;
      return NDIS_STATUS_SUCCESS;
    // Answer does not see the caller's buffer, so WanMiniport_QueryInformationHandler checks the
    // link handle in it.
    case 0x04010109u: {
      *size = sizeof(NDIS_WAN_GET_LINK_INFO);
      *data = &adapter->line.link_info;
      return NDIS_STATUS_SUCCESS;
    }
    default:
      return NDIS_STATUS_INVALID_OID;
  }
}

// The null tests let this clean up after an initialisation that stopped half way, and the reset
// makes a second call harmless.
void FreePools(WanAdapter* adapter) {
  if (adapter->send_packets != nullptr) NdisFreePacketPool(adapter->send_packets);
  if (adapter->send_buffers != nullptr) NdisFreeBufferPool(adapter->send_buffers);
  if (adapter->engine_packets != nullptr) NdisFreePacketPool(adapter->engine_packets);
  if (adapter->engine_buffers != nullptr) NdisFreeBufferPool(adapter->engine_buffers);
  adapter->send_packets = adapter->send_buffers = adapter->engine_packets = adapter->engine_buffers = nullptr;
}

// The interface-driver callbacks; each gets the line.
NDIS_STATUS WanMiniport_AllocatePacket(NDIS_HANDLE line, PNDIS_PACKET* packet) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  // Taken from the engine's pool and not the send pool, so WanMiniport_SendComplete does not
  // mistake it for one of its own wrappers.
  NdisAllocatePacket(&status, packet, LineOf(line)->adapter->engine_packets);
  return status;
}

// Undoes WanMiniport_AllocateBuffer: data memory first, found through the descriptor, then the
// descriptor. It must not be used on the buffers of WanMiniport_Send, whose memory belongs to
// NDISWAN; Unwrap frees those.
void InterfaceDriver_FreeBuffer(NDIS_HANDLE /*line*/, PNDIS_BUFFER buffer) {
  PVOID memory = nullptr;
  UINT length = 0;
  NdisQueryBuffer(buffer, &memory, &length);
  if (memory != nullptr) NdisFreeMemory(memory, length, 0);
  NdisFreeBuffer(buffer);
}

// Buffers are taken off and freed one by one until the chain is empty, since freeing the packet
// alone would leave them behind.
void InterfaceDriver_FreePacket(NDIS_HANDLE line, PNDIS_PACKET packet) {
  PNDIS_BUFFER buffer = nullptr;
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
    InterfaceDriver_FreeBuffer(line, buffer);
  NdisFreePacket(packet);
}

NDIS_STATUS WanMiniport_AllocateBuffer(NDIS_HANDLE line, UINT length, PNDIS_BUFFER* buffer) {
  *buffer = nullptr;
  PVOID memory = nullptr;
  // A zero-length buffer still gets memory of its own, so every buffer frees the same way.
  UINT size = length == 0 ? 1 : length;
  NDIS_STATUS status = NdisAllocateMemoryWithTag(&memory, size, kMemoryTag);
  if (status != NDIS_STATUS_SUCCESS) return status;
  // The descriptor gets the length asked for, so a zero-length buffer still reads as empty.
  NdisAllocateBuffer(&status, buffer, LineOf(line)->adapter->engine_buffers, memory, length);
  if (status != NDIS_STATUS_SUCCESS) {
    // Without a descriptor nobody could find the memory again, so it is freed here.
    NdisFreeMemory(memory, size, 0);
    *buffer = nullptr;
  }
  return status;
}

// Lets the engine query the miniport as NDIS does. It turns the line into its adapter and uses
// local counters, because the two sides declare the counter types differently and the engine may
// leave either pointer null.
NDIS_STATUS WanMiniport_QueryInformation(NDIS_HANDLE line, NDIS_OID oid, PVOID buffer, UINT length, UINT* written,
                                         UINT* needed) {
  ULONG w = 0;
  ULONG n = 0;
  NDIS_STATUS status = WanMiniport_QueryInformationHandler(LineOf(line)->adapter, oid, buffer, length, &w, &n);
  if (written != nullptr) *written = w;
  if (needed != nullptr) *needed = n;
  return status;
}

// Drives the call from the virtual adapter's life: started connects it and released disconnects
// it. Other statuses are ignored and do not touch the remembered one.
void WanMiniport_IndicateStatus(NDIS_HANDLE handle, NDIS_STATUS status, PVOID /*buffer*/, UINT /*length*/) {
  WanLine* line = LineOf(handle);
  LockAdapter(line->adapter);
  if (status == kVirtualAdapterStarted) {
    // Remembered even when no call can use it yet; MakeCall looks at it under the same lock.
    line->last_engine_status = status;
    WanLine_device_state_event(line, LINEDEVSTATE_CONNECTED);
  } else if (status == kVirtualAdapterReleased) {
    line->last_engine_status = status;
    WanLine_device_state_event(line, LINEDEVSTATE_DISCONNECTED);
  }
  UnlockAdapter(line->adapter);
}

// Passes a packet from the engine up to NDISWAN. NDISWAN takes one contiguous block, so the buffer
// chain is copied together and the frame is indicated without its link header. With no link up the
// packet is not accepted.
NDIS_STATUS WanMiniport_IndicateReceive(NDIS_HANDLE handle, PNDIS_PACKET packet, PVOID /*receive_context*/) {
  WanLine* line = LineOf(handle);
  // Read once, so the test and both indications use the same link even if the line goes down
  // meanwhile.
  NDIS_HANDLE link = line->link_context;
  if (link == nullptr) return NDIS_STATUS_NOT_ACCEPTED;
  UINT total = 0;
  PNDIS_BUFFER first = nullptr;
  NdisQueryPacket(packet, nullptr, nullptr, &first, &total);
  PVOID block = nullptr;
  NDIS_STATUS status = NdisAllocateMemoryWithTag(&block, total == 0 ? 1 : total, kMemoryTag);
  if (status != NDIS_STATUS_SUCCESS) return status;
  UINT at = 0;
  for (PNDIS_BUFFER buffer = first; buffer != nullptr; buffer = buffer->Next) {
    PVOID data = nullptr;
    UINT length = 0;
    NdisQueryBuffer(buffer, &data, &length);
    if (data == nullptr) {
      NdisFreeMemory(block, total == 0 ? 1 : total, 0);
      return NDIS_STATUS_FAILURE;
    }
    std::memcpy(static_cast<UCHAR*>(block) + at, data, length);
    at += length;
  }
  UINT header = NDIS_GET_PACKET_HEADER_SIZE(packet);
  // Keeps the subtraction below from wrapping. A packet of 60 bytes with a 14-byte header
  // indicates 46 bytes; a header longer than the packet indicates none.
  if (header > total) header = total;
  NdisMWanIndicateReceive(&status, line->adapter->miniport_handle, link, static_cast<PUCHAR>(block) + header,
                          total - header);
  if (status == NDIS_STATUS_SUCCESS) {
    NdisMWanIndicateReceiveComplete(line->adapter->miniport_handle, link);
    Engine()->driver_indicate_receive_complete(g_engine, line->engine_adapter, packet);
  }
  NdisFreeMemory(block, total == 0 ? 1 : total, 0);
  return status;
}

// Nothing to do: WanMiniport_IndicateReceive copies the data, so no engine packet stays lent out
// after it returns.
void WanMiniport_ReturnPacket(NDIS_HANDLE, PNDIS_PACKET) {}

NDIS_STATUS WanMiniport_SendPacket(NDIS_HANDLE, PNDIS_PACKET, PVOID) { return NDIS_STATUS_NOT_ACCEPTED; }

// Unwraps a send packet: its buffer descriptors and the packet go back to their pools.
PNDIS_WAN_PACKET Unwrap(PNDIS_PACKET packet) {
  PNDIS_WAN_PACKET wan = nullptr;
  // Reads back the pointer that WanMiniport_Send stored in the packet. It has to happen before the
  // packet is freed.
  std::memcpy(&wan, packet->MiniportReserved, sizeof wan);
  PNDIS_BUFFER buffer = nullptr;
  for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr; NdisUnchainBufferAtFront(packet, &buffer))
    NdisFreeBuffer(buffer);
  NdisFreePacket(packet);
  return wan;
}

// Finishes a send that WanMiniport_Send left pending: the wrapper goes back to its pools and
// NDISWAN gets its own packet back with the engine's status.
void WanMiniport_SendComplete(NDIS_HANDLE handle, PNDIS_PACKET packet, NDIS_STATUS status) {
  WanLine* line = LineOf(handle);
  if (packet->Private.Pool != line->adapter->send_packets) return;  // not ours: 0xC001000F on the device
  PNDIS_WAN_PACKET wan = Unwrap(packet);
  NdisMWanSendComplete(line->adapter->miniport_handle, wan, status);
}

// The host unloads the driver: its registration with the engine goes, and with it the engine
// reference it held.
void WanMiniport_Unload(PVOID /*driver_object*/) {
  if (g_engine == nullptr) return;
  Engine()->driver_deregister(g_engine);
  g_engine = nullptr;
}

}  // namespace

// Registers with the engine first and with NDIS second. NDIS may call WanMiniport_Initialize as
// soon as the miniport is registered, and that method already needs the engine's table.
extern "C" KVTP_API NDIS_STATUS DriverEntry(PVOID driver_object, PNDIS_STRING registry_path) {
  NDIS_HANDLE wrapper = nullptr;
  NdisMInitializeWrapper(&wrapper, driver_object, registry_path, nullptr);
  KVIPSecInterfaceDriverDescriptor descriptor{};
  descriptor.major_version = 1;
  descriptor.minor_version = 0;
  descriptor.AllocatePacket = WanMiniport_AllocatePacket;
  descriptor.FreePacket = InterfaceDriver_FreePacket;
  descriptor.AllocateBuffer = WanMiniport_AllocateBuffer;
  descriptor.FreeBuffer = InterfaceDriver_FreeBuffer;
  descriptor.QueryInformation = WanMiniport_QueryInformation;
  descriptor.IndicateStatus = WanMiniport_IndicateStatus;
  descriptor.IndicateReceive = WanMiniport_IndicateReceive;
  descriptor.ReturnPacket = WanMiniport_ReturnPacket;
  descriptor.SendPacket = WanMiniport_SendPacket;
  descriptor.SendComplete = WanMiniport_SendComplete;
  auto status = static_cast<NDIS_STATUS>(KVIPSecRegisterInterfaceDriver(&descriptor, &g_engine, &g_engineVersion));
  if (status != NDIS_STATUS_SUCCESS) return status;

  NDIS_MINIPORT_CHARACTERISTICS characteristics{};
  characteristics.MajorNdisVersion = 4;
  characteristics.MinorNdisVersion = 0;
  characteristics.Reserved = NDIS_USE_WAN_WRAPPER;
  characteristics.HaltHandler = WanMiniport_Halt;
  characteristics.InitializeHandler = WanMiniport_Initialize;
  characteristics.QueryInformationHandler = WanMiniport_QueryInformationHandler;
  characteristics.ResetHandler = WanMiniport_Reset;
  characteristics.WanSendHandler = WanMiniport_Send;
  characteristics.SetInformationHandler = WanMiniport_SetInformation;
  status = NdisMRegisterMiniport(wrapper, &characteristics, sizeof characteristics);
  if (status != NDIS_STATUS_SUCCESS) {
    // Takes back the engine registration while g_engine is still set, because Engine() reads the
    // table through it.
    Engine()->driver_deregister(g_engine);
    g_engine = nullptr;
    NdisTerminateWrapper(wrapper, nullptr);
    return status;
  }
  NdisMRegisterUnloadHandler(wrapper, WanMiniport_Unload);
  return status;
}

NDIS_STATUS WanMiniport_Initialize(PNDIS_STATUS /*open_error*/, PUINT selected_medium, NDIS_MEDIUM* media,
                                   UINT media_count, NDIS_HANDLE miniport_handle, NDIS_HANDLE configuration) {
  UINT index = 0;
  while (index < media_count && media[index] != NdisMediumWan) ++index;
  // Reaching the end of the list means that NDIS offered no WAN medium.
  if (index == media_count) {
    NdisWriteErrorLogEntry(miniport_handle, NdisStatus(0xC0001391u), 3, static_cast<ULONG>(index), 1u, 363u);
    return NDIS_STATUS_UNSUPPORTED_MEDIA;
  }
  *selected_medium = index;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NDIS_HANDLE config = nullptr;
  // Opened only to see that it can be; no value is read from it.
  NdisOpenConfiguration(&status, &config, configuration);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisWriteErrorLogEntry(miniport_handle, NdisStatus(0xC0001391u), 3, static_cast<ULONG>(status), 1u, 395u);
    return NDIS_STATUS_FAILURE;
  }
  NdisCloseConfiguration(config);
  PVOID memory = nullptr;
  status = NdisAllocateMemoryWithTag(&memory, sizeof(WanAdapter), kMemoryTag);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisWriteErrorLogEntry(miniport_handle, NdisStatus(0xC0001389u), 3, static_cast<ULONG>(status), 1u, 458u);
    return NDIS_STATUS_FAILURE;
  }
  auto* adapter = static_cast<WanAdapter*>(memory);
  // Later code relies on the zeros: FreePools frees whatever is not null, and a null link context
  // and htLine mean that the line is down and closed.
  NdisZeroMemory(adapter, sizeof *adapter);
  adapter->miniport_handle = miniport_handle;
  // The counter counts the adapters made before this one, so the first is instance 0.
  adapter->instance = g_instances.fetch_add(1);
  // The last byte tells adapters apart: instance 0 has 00:02:00:00:00:00 and instance 2 ends in
  // 02.
  const UCHAR mac[6] = {0x00, 0x02, 0x00, 0x00, 0x00, adapter->instance};
  std::memcpy(adapter->mac, mac, 6);
  adapter->lines = 1;
  adapter->wan_info.MaxFrameSize = kWanMaxFrame;
  adapter->wan_info.MaxTransmit = 1;
  // Asks NDISWAN for 14 free bytes in front of each frame; WanMiniport_Send builds its Ethernet
  // header there.
  adapter->wan_info.HeaderPadding = kEthernetHeader;
  adapter->wan_info.TailPadding = 0;
  adapter->wan_info.Endpoints = 1;
  adapter->wan_info.MemoryFlags = 0;
  adapter->wan_info.HighestAcceptableAddress = ~0ull;
  adapter->wan_info.FramingBits = kFramingBits;
  adapter->wan_info.DesiredACCM = 0;
  // Makes the adapter the handle that NDIS passes to the other miniport handlers.
  NdisMSetAttributesEx(miniport_handle, adapter, 0, 0x20, 0);

  NdisAllocateSpinLock(&adapter->lock);
  UINT reserved = g_engineVersion + 16;
  NdisAllocatePacketPoolEx(&status, &adapter->send_packets, kWanPoolPackets, kWanPoolPackets, reserved);
  // Each pool is tried only if the one before succeeded, so the first error stays in `status`
  // until it is tested after the line is set up.
  if (status == NDIS_STATUS_SUCCESS) NdisAllocateBufferPool(&status, &adapter->send_buffers, kWanPoolBuffers);
  if (status == NDIS_STATUS_SUCCESS)
    NdisAllocatePacketPoolEx(&status, &adapter->engine_packets, kWanPoolPackets, kWanPoolPackets, reserved);
  if (status == NDIS_STATUS_SUCCESS) NdisAllocateBufferPool(&status, &adapter->engine_buffers, kWanPoolBuffers);

  WanLine* line = &adapter->line;
  line->adapter = adapter;
  line->line_index = 0;
  line->address_caps_selector = 2;
  line->supported_line_states = kSupportedLineStates;
  line->supported_call_states = kSupportedCallStates;
  line->media_modes = kMediaModes;
  line->max_rate = kWanMaxRate;
  line->link_quality = NdisWanErrorControl;
  line->link_info.NdisLinkHandle = line;
  line->link_info.MaxSendFrameSize = kWanMaxFrame;
  line->link_info.MaxRecvFrameSize = kWanMaxFrame;
  line->link_info.SendFramingBits = kFramingBits;
  line->link_info.RecvFramingBits = kFramingBits;
  NdisMInitializeTimer(&line->timer, miniport_handle, WanMiniport_TimerCallback, line);
  if (status != NDIS_STATUS_SUCCESS) {
    FreePools(adapter);
    NdisFreeSpinLock(&adapter->lock);
    g_instances.fetch_sub(1);
    NdisFreeMemory(adapter, sizeof *adapter, 0);
    return status;
  }
  NDIS_STRING name;
  NdisInitUnicodeString(&name, kLineName);
  // Comes last, when the pools, the lock, the timer and the line are ready, because it gives the
  // engine the line that its callbacks will use.
  auto created = static_cast<NDIS_STATUS>(
      Engine()->driver_create_adapter_context(g_engine, KVIPSEC_MEDIUM_WAN, &name, line, &line->engine_adapter));
  if (created != NDIS_STATUS_SUCCESS) {
    FreePools(adapter);
    NdisFreeSpinLock(&adapter->lock);
    g_instances.fetch_sub(1);
    NdisFreeMemory(adapter, sizeof *adapter, 0);
    return created;
  }
  return NDIS_STATUS_SUCCESS;
}

// Takes the adapter apart in the order of use: the timer and link stop first, then the engine's
// context goes, since its callbacks use the pools, and only then the pools, the lock and the
// memory.
void WanMiniport_Halt(NDIS_HANDLE handle) {
  WanAdapter* adapter = AdapterOf(handle);
  ProviderShutdown(adapter);
  if (adapter->line.engine_adapter != nullptr)
    Engine()->driver_destroy_adapter_context(g_engine, adapter->line.engine_adapter);
  FreePools(adapter);
  NdisFreeSpinLock(&adapter->lock);
  g_instances.fetch_sub(1);
  NdisFreeMemory(adapter, sizeof *adapter, 0);
}

NDIS_STATUS WanMiniport_Reset(PBOOLEAN addressing_reset, NDIS_HANDLE /*adapter*/) {
  // Zero tells NDIS that no addressing settings need to be restored after the reset.
  if (addressing_reset != nullptr) *addressing_reset = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WanMiniport_QueryInformationHandler(NDIS_HANDLE handle, NDIS_OID oid, PVOID buffer, ULONG length,
                                                PULONG written, PULONG needed) {
  WanAdapter* adapter = AdapterOf(handle);
  ULONG ignored_written = 0;
  ULONG ignored_needed = 0;
  // Null counters are replaced by locals, so the code below can write to them without testing.
  if (written == nullptr) written = &ignored_written;
  if (needed == nullptr) needed = &ignored_needed;
  if (oid >= kTapiFirst && oid <= kTapiLast) return TapiQuery(adapter, oid, buffer, length, written, needed);
  const void* data = nullptr;
  ULONG size = 0;
  ULONG word = 0;
  USHORT half = 0;
  NDIS_STATUS status = Answer(adapter, oid, &data, &size, &word, &half);
  if (status != NDIS_STATUS_SUCCESS) {
    *written = 0;
    *needed = 0;
    return status;
  }
  // This query reads the buffer before it fills it: the caller names the link in the first bytes.
  // A buffer too short for the handle is told the size of the whole record.
  if (oid == 0x04010109u) {
    // The link handle in the buffer must name this adapter's line.
    NDIS_HANDLE link = nullptr;
    if (buffer == nullptr || length < sizeof link) {
      *written = 0;
      *needed = size;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    std::memcpy(&link, buffer, sizeof link);
    if (link != &adapter->line) {
      *written = 0;
      *needed = 0;
      return NDIS_STATUS_INVALID_DATA;
    }
  }
  if (length < size || buffer == nullptr) {
    *written = 0;
    *needed = size;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  std::memcpy(buffer, data, size);
  *written = size;
  *needed = 0;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS WanMiniport_SetInformation(NDIS_HANDLE handle, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                       PULONG needed) {
  WanAdapter* adapter = AdapterOf(handle);
  if (oid >= kTapiFirst && oid <= kTapiLast) return TapiSet(adapter, oid, buffer, length, read, needed);
  *read = 0;
  *needed = 0;
  // The value is accepted but not stored; the matching query goes on answering kWanMaxSend.
  if (oid == 0x0001010Fu) {
    if (length != 4) {
      *needed = 4;
      return NDIS_STATUS_INVALID_LENGTH;
    }
    *read = 4;
    return NDIS_STATUS_SUCCESS;
  }
  if (oid == 0x04010108u) {
    if (length != sizeof(NDIS_WAN_SET_LINK_INFO)) {
      *needed = sizeof(NDIS_WAN_SET_LINK_INFO);
      return NDIS_STATUS_INVALID_LENGTH;
    }
    NDIS_HANDLE link = nullptr;
    std::memcpy(&link, buffer, sizeof link);
    if (link == nullptr) return NDIS_STATUS_INVALID_DATA;
    if (link != &adapter->line) return NDIS_STATUS_INVALID_DATA;
    // Safe for the handle field, since the handle in the buffer was just checked to be this line:
    // link_info still names it after the copy. The next 0x04010109 query returns these settings.
    std::memcpy(&adapter->line.link_info, buffer, sizeof(NDIS_WAN_SET_LINK_INFO));
    *read = length;
    return NDIS_STATUS_SUCCESS;
  }
  return NDIS_STATUS_INVALID_OID;
}

// Wraps a frame of NDISWAN in an NDIS packet for the engine without copying it: an Ethernet header
// is written into the padding and one buffer descriptor spans header and frame. Success is
// reported as pending, and WanMiniport_SendComplete ends the send.
NDIS_STATUS WanMiniport_Send(NDIS_HANDLE handle, NDIS_HANDLE link, PNDIS_WAN_PACKET wan) {
  WanAdapter* adapter = AdapterOf(handle);
  WanLine* line = LineOf(link);
  // A link handle other than the line, or no packet, cannot be followed; neither comes from NDISWAN.
  if (line != &adapter->line || wan == nullptr || wan->CurrentLength == 0 || wan->CurrentLength > kWanMaxSend ||
      line->line_close_pending || line->call_close_pending)
    return NDIS_STATUS_FAILURE;
  // NDISWAN leaves the header padding in front of the frame: it becomes the Ethernet header.
  if (wan->CurrentBuffer == nullptr || wan->CurrentBuffer - wan->StartBuffer < static_cast<std::ptrdiff_t>(kEthernetHeader))
    return NDIS_STATUS_FAILURE;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  PNDIS_PACKET packet = nullptr;
  NdisAllocatePacket(&status, &packet, adapter->send_packets);
  if (status != NDIS_STATUS_SUCCESS) return status;
  PUCHAR header = wan->CurrentBuffer - kEthernetHeader;
  // Destination and source are both the adapter's own address, followed by the type 0x0800 for
  // IPv4.
  std::memcpy(header, adapter->mac, 6);
  std::memcpy(header + 6, adapter->mac, 6);
  header[12] = 0x08;
  header[13] = 0x00;
  PNDIS_BUFFER buffer = nullptr;
  // A frame of 100 bytes gets a descriptor of 114 that starts at the new header.
  NdisAllocateBuffer(&status, &buffer, adapter->send_buffers, header, wan->CurrentLength + kEthernetHeader);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFreePacket(packet);
    return status;
  }
  NdisChainBufferAtBack(packet, buffer);
  NDIS_SET_PACKET_HEADER_SIZE(packet, kEthernetHeader);
  NDIS_SET_PACKET_STATUS(packet, NDIS_STATUS_SUCCESS);
  // Stores the pointer, not the structure; Unwrap reads it back when the send ends.
  std::memcpy(packet->MiniportReserved, &wan, sizeof wan);
  auto result = static_cast<NDIS_STATUS>(Engine()->driver_send_from_stack(g_engine, line->engine_adapter, packet, nullptr));
  // Pending keeps the WAN packet with the driver until NdisMWanSendComplete. On success the
  // wrapper must not be touched any more, because the engine may already have completed and freed
  // it.
  if (result == NDIS_STATUS_SUCCESS || result == NDIS_STATUS_PENDING) return NDIS_STATUS_PENDING;
  // A refused send gives the wrapper back at once, and the returned status leaves the WAN packet
  // with NDISWAN, so no completion follows.
  Unwrap(packet);
  return result;
}

InterfaceAdapterContext* WanMiniport_engine_adapter(NDIS_HANDLE adapter) { return AdapterOf(adapter)->line.engine_adapter; }
NDIS_HANDLE WanMiniport_line(NDIS_HANDLE adapter) { return &AdapterOf(adapter)->line; }
ULONG WanMiniport_call_state(NDIS_HANDLE adapter) { return AdapterOf(adapter)->line.call_state; }
NDIS_HANDLE WanMiniport_link_context(NDIS_HANDLE adapter) { return AdapterOf(adapter)->line.link_context; }
// Counts the wrappers of sends that have not completed yet.
UINT WanMiniport_send_packets_in_use(NDIS_HANDLE adapter) { return NdisPacketPoolUsage(AdapterOf(adapter)->send_packets); }
// Takes the line, while its neighbours take the adapter.
PNDIS_MINIPORT_TIMER WanMiniport_call_timer(NDIS_HANDLE line) { return &LineOf(line)->timer; }

// Raises a device event from outside under the adapter's lock, as WanMiniport_IndicateStatus does,
// but without recording an engine status.
void WanMiniport_device_state_event(NDIS_HANDLE adapter, ULONG state) {
  WanAdapter* a = AdapterOf(adapter);
  LockAdapter(a);
  WanLine_device_state_event(&a->line, state);
  UnlockAdapter(a);
}
