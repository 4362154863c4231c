// The SPD glue: the SPD of an engine context, its entries and their SA bundles.
#include "q2ike/ipsec/q2ipsecglue/q2spd.h"

#include <new>

#include "mlib/log.h"
#include "q2ike/ipsec/q2ipsecglue/controlstatus.h"

using namespace q2control;

namespace {

constexpr const char* kSource = "q2ike/ipsec/q2ipsecglue/q2spd";

// Lines of the allocation reports, by operation.
constexpr int kLineInsert = 36;
constexpr int kLineInsertBefore = 122;
constexpr int kLineEnumerate = 151;
constexpr int kLineGetByHandle = 175;
constexpr int kLineAddSABundle = 257;
constexpr int kLineEnumerateSABundles = 293;

// The handle of an optional entry object; null for none and for a deleted one.
const SPDEntryInfo* HandleOf(C_Q2IPSecSPDEntry* entry) { return entry != nullptr ? entry->GetInfo() : nullptr; }
const SABundleInfo* HandleOf(C_Q2IPSecSABundleEntry* bundle) {
  return bundle != nullptr ? bundle->GetInfo() : nullptr;
}

}  // namespace

// Gives the new entry object ownership of the handle and a reference on this SPD, through which
// the entry later reaches the engine for Delete, ResetEvent and the release of the handle.
StatusCode C_Q2IPSecSPD::Wrap(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, SPDEntryInfo* handle, int line) {
  auto* entry = new (std::nothrow) C_Q2IPSecSPDEntry(handle, this);
  if (entry == nullptr) {
    LogAllocationFailure("rpSPDEntry", kSource, line);
    SPDEntry_release(m_pEngine, handle);
    return MERR_NO_MEMORY;
  }
  rpEntry = entry;
  return MSUCCESS;
}

StatusCode C_Q2IPSecSPD::Insert(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, std::uint32_t direction,
                                const SPDSelector& selector, std::uint32_t action, std::uint32_t context,
                                C_Q2IPSecSPDEntry* reference) {
  rpEntry.Reset();
  SPDEntryInfo* handle = nullptr;
  Q2ControlStatus status = SPD_insert(m_pEngine, direction, &selector, action, context, HandleOf(reference), &handle);
  if (!Q2ControlFailed(status) && handle != nullptr) {
    StatusCode wrapped = Wrap(rpEntry, handle, kLineInsert);
    if (wrapped < 0) return wrapped;
  }
  return ControlStatusToStatusCode(status);
}

// SPD_insert places an entry after a reference, so the position before the target is found by
// walking the list and remembering the predecessor. For A, B, C and target B the walk ends with
// before = A and current = B, and the new entry goes after A. With target A, or with an empty list
// and no target, before stays null and the entry goes to the head. With no target the walk runs to
// the end and the entry follows C.
StatusCode C_Q2IPSecSPD::InsertBefore(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, std::uint32_t direction,
                                      const SPDSelector& selector, std::uint32_t action, std::uint32_t context,
                                      C_Q2IPSecSPDEntry* target) {
  rpEntry.Reset();
  // A target deleted through its object has no handle left and so cannot be in the list.
  if (target != nullptr && target->GetInfo() == nullptr) return MERR_NOT_FOUND;
  // The engine's number for the entry is compared, not the pointer, because the walk obtains
  // client handles of its own. The 0 used for no target is not compared, since the loop tests the
  // target first.
  const std::uint32_t wanted = target != nullptr ? target->GetInfo()->handle : 0;

  // Walk from the head, keeping the entry before the current one: the new entry goes after it.
  SPDEntryInfo* before = nullptr;
  SPDEntryInfo* current = nullptr;
  Q2ControlStatus status = SPD_enumerate(&current, m_pEngine, direction, nullptr);
  while (!Q2ControlFailed(status) && current != nullptr && !(target != nullptr && current->handle == wanted)) {
    SPDEntryInfo* next = nullptr;
    // The current entry is the position for this step, so it must stay held until the call is
    // done. It then becomes before, and the older before is given back, which leaves at most two
    // handles held between passes.
    status = SPD_enumerate(&next, m_pEngine, direction, current);
    SPDEntry_release(m_pEngine, before);
    before = current;
    current = next;
  }
  bool found = current != nullptr;
  // The end of the list shows up as kQ2NotFound or as success without an entry. Any other failure
  // counts as neither found nor ended, so nothing is inserted and that status goes to the caller.
  bool ended = status == kQ2NotFound || (!Q2ControlFailed(status) && current == nullptr);
  SPDEntryInfo* handle = nullptr;
  // Reaching the end is a valid position only without a target. With one, it means that the target
  // is not in this direction's list.
  if (found || (ended && target == nullptr))
    status = SPD_insert(m_pEngine, direction, &selector, action, context, before, &handle);
  else if (ended)
    status = kQ2NotFound;
  // The entry in before is the reference of the insert, so the walk's handles are released only
  // after it.
  SPDEntry_release(m_pEngine, before);
  SPDEntry_release(m_pEngine, current);
  if (!Q2ControlFailed(status) && handle != nullptr) {
    StatusCode wrapped = Wrap(rpEntry, handle, kLineInsertBefore);
    if (wrapped < 0) return wrapped;
  }
  return ControlStatusToStatusCode(status);
}

StatusCode C_Q2IPSecSPD::Enumerate(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, std::uint32_t direction,
                                   C_Q2IPSecSPDEntry* previous) {
  // The previous entry needs a holder other than rpEntry, because this reset could otherwise
  // destroy it before its handle is read.
  rpEntry.Reset();
  // A deleted previous entry would restart the walk at the head.
  if (previous != nullptr && previous->GetInfo() == nullptr) {
    LogError(GetGlobalLog(), 0, "m_pSPDEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  SPDEntryInfo* handle = nullptr;
  Q2ControlStatus status = SPD_enumerate(&handle, m_pEngine, direction, HandleOf(previous));
  if (!Q2ControlFailed(status) && handle != nullptr) {
    StatusCode wrapped = Wrap(rpEntry, handle, kLineEnumerate);
    if (wrapped < 0) return wrapped;
  }
  return ControlStatusToStatusCode(status);
}

// The result is a new object with a client handle of its own. Several objects can thus stand for
// one engine entry, and Delete on one of them clears the handle of that object only.
StatusCode C_Q2IPSecSPD::GetByHandle(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, std::uint32_t serverHandle) {
  rpEntry.Reset();
  SPDEntryInfo* handle = nullptr;
  Q2ControlStatus status = SPD_get_by_handle(&handle, m_pEngine, serverHandle);
  if (!Q2ControlFailed(status) && handle != nullptr) {
    StatusCode wrapped = Wrap(rpEntry, handle, kLineGetByHandle);
    if (wrapped < 0) return wrapped;
  }
  return ControlStatusToStatusCode(status);
}

StatusCode C_Q2IPSecSPD::Flush(std::uint32_t direction) {
  return ControlStatusToStatusCode(SPD_flush(m_pEngine, direction));
}

C_Q2IPSecSPDEntry::~C_Q2IPSecSPDEntry() {
  if (m_pSPDEntry != nullptr) SPDEntry_release(m_rpSPD->GetEngine(), m_pSPDEntry);
}

// Clears the handle even after a failed delete, so the destructor does not release it again. Later
// calls on this object, AddSABundle and EnumerateSABundles included, end in MERR_INVALID_ARGUMENT.
StatusCode C_Q2IPSecSPDEntry::Delete() {
  if (m_pSPDEntry == nullptr) {
    LogError(GetGlobalLog(), 78391666, "m_pSPDEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  Q2ControlStatus status = SPD_delete(m_rpSPD->GetEngine(), m_pSPDEntry);
  m_pSPDEntry = nullptr;
  return ControlStatusToStatusCode(status);
}

StatusCode C_Q2IPSecSPDEntry::ResetEvent() {
  if (m_pSPDEntry == nullptr) {
    LogError(GetGlobalLog(), 78392004, "m_pSPDEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  return ControlStatusToStatusCode(SPDEntry_reset_event(m_rpSPD->GetEngine(), m_pSPDEntry));
}

// The bundle object takes a reference on this entry object, and through it on the SPD, because it
// has no engine pointer of its own. This entry object therefore outlives the bundle objects made
// from it.
StatusCode C_Q2IPSecSPDEntry::WrapBundle(TRefPointer<C_Q2IPSecSABundleEntry>& rpBundle, SABundleInfo* handle,
                                         int line) {
  auto* bundle = new (std::nothrow) C_Q2IPSecSABundleEntry(handle, this);
  if (bundle == nullptr) {
    LogAllocationFailure("rpBundleEntry", kSource, line);
    SABundleEntry_release(m_rpSPD->GetEngine(), handle);
    return MERR_NO_MEMORY;
  }
  rpBundle = bundle;
  return MSUCCESS;
}

// The saCount keys in saList go to the engine as given; they are not checked here against the SAD.
StatusCode C_Q2IPSecSPDEntry::AddSABundle(TRefPointer<C_Q2IPSecSABundleEntry>& rpBundle, const SPDSelector& selector,
                                          const SAIndex* saList, std::uint32_t saCount, std::uint32_t context,
                                          C_Q2IPSecSABundleEntry* reference) {
  rpBundle.Reset();
  if (m_pSPDEntry == nullptr) {
    LogError(GetGlobalLog(), 238129, "m_pSPDEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  SABundleInfo* handle = nullptr;
  Q2ControlStatus status = SABundle_insert(m_rpSPD->GetEngine(), m_pSPDEntry, &selector, saList, saCount, context,
                                           HandleOf(reference), &handle);
  if (!Q2ControlFailed(status) && handle != nullptr) {
    StatusCode wrapped = WrapBundle(rpBundle, handle, kLineAddSABundle);
    if (wrapped < 0) return wrapped;
  }
  return ControlStatusToStatusCode(status);
}

StatusCode C_Q2IPSecSPDEntry::EnumerateSABundles(TRefPointer<C_Q2IPSecSABundleEntry>& rpBundle,
                                                 C_Q2IPSecSABundleEntry* previous) {
  rpBundle.Reset();
  if (m_pSPDEntry == nullptr) {
    LogError(GetGlobalLog(), 239178, "m_pSPDEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  // A null position would start again at the first bundle, so a deleted previous bundle is
  // refused, as with entries.
  if (previous != nullptr && previous->GetInfo() == nullptr) {
    LogError(GetGlobalLog(), 0, "m_pSABundleEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  SABundleInfo* handle = nullptr;
  Q2ControlStatus status = SABundle_enumerate(&handle, m_rpSPD->GetEngine(), m_pSPDEntry, HandleOf(previous));
  if (!Q2ControlFailed(status) && handle != nullptr) {
    StatusCode wrapped = WrapBundle(rpBundle, handle, kLineEnumerateSABundles);
    if (wrapped < 0) return wrapped;
  }
  return ControlStatusToStatusCode(status);
}

C_Q2IPSecSABundleEntry::~C_Q2IPSecSABundleEntry() {
  // Engine() goes through m_rpSPDEntry, which is still held here because members are destroyed
  // after this body.
  if (m_pSABundleEntry != nullptr) SABundleEntry_release(Engine(), m_pSABundleEntry);
}

StatusCode C_Q2IPSecSABundleEntry::Delete() {
  if (m_pSABundleEntry == nullptr) {
    LogError(GetGlobalLog(), 53454565, "m_pSABundleEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  Q2ControlStatus status = SABundle_delete(Engine(), m_pSABundleEntry);
  m_pSABundleEntry = nullptr;
  return ControlStatusToStatusCode(status);
}

StatusCode C_Q2IPSecSABundleEntry::ResetEvent() {
  if (m_pSABundleEntry == nullptr) {
    LogError(GetGlobalLog(), 53454933, "m_pSABundleEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  return ControlStatusToStatusCode(SABundleEntry_reset_event(Engine(), m_pSABundleEntry));
}
