// The SAD glue: the SAD of an engine context and its SAs.
#include "q2ike/ipsec/q2ipsecglue/q2sad.h"

#include <new>

#include "mlib/log.h"
#include "q2ike/ipsec/q2ipsecglue/controlstatus.h"

using namespace q2control;

namespace {

constexpr const char* kSource = "q2ike/ipsec/q2ipsecglue/q2sad";
constexpr int kLineInsertSA = 22;
constexpr int kLineEnumerate = 42;
constexpr int kLineLookup = 62;

}  // namespace

// Turns a handle just obtained from the engine into an entry object that owns it. The new object
// takes a reference on this SAD, so the engine pointer stays reachable until the entry's
// destructor has given the handle back. The line argument only serves the log report.
StatusCode C_Q2IPSecSAD::Wrap(TRefPointer<C_Q2IPSecSADEntry>& rpEntry, SAEntryInfo* handle, int line) {
  auto* entry = new (std::nothrow) C_Q2IPSecSADEntry(handle, this);
  if (entry == nullptr) {
    LogAllocationFailure("rpSADEntry", kSource, line);
    // Without an object nobody else would give this handle back, so it is released here before the
    // failure is returned.
    SADEntry_release(m_pEngine, handle);
    return MERR_NO_MEMORY;
  }
  rpEntry = entry;
  return MSUCCESS;
}

StatusCode C_Q2IPSecSAD::InsertSA(TRefPointer<C_Q2IPSecSADEntry>& rpEntry, const SADescription& description,
                                  std::uint32_t context) {
  rpEntry.Reset();
  SAEntryInfo* handle = nullptr;
  Q2ControlStatus status = SAD_insert_sa(m_pEngine, &description, context, &handle);
  if (!Q2ControlFailed(status) && handle != nullptr) {
    StatusCode wrapped = Wrap(rpEntry, handle, kLineInsertSA);
    if (wrapped < 0) return wrapped;
  }
  return ControlStatusToStatusCode(status);
}

StatusCode C_Q2IPSecSAD::Enumerate(TRefPointer<C_Q2IPSecSADEntry>& rpEntry, C_Q2IPSecSADEntry* previous) {
  // The previous SA needs a reference of its own: if rpEntry were its only holder, this reset
  // would destroy it before it is read below.
  rpEntry.Reset();
  // A deleted previous SA would restart the walk at the first SA.
  if (previous != nullptr && previous->GetInfo() == nullptr) {
    LogError(GetGlobalLog(), 0, "m_pSADEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  SAEntryInfo* handle = nullptr;
  Q2ControlStatus status =
      SAD_enumerate(&handle, m_pEngine, previous != nullptr ? previous->GetInfo() : nullptr);
  if (!Q2ControlFailed(status) && handle != nullptr) {
    StatusCode wrapped = Wrap(rpEntry, handle, kLineEnumerate);
    if (wrapped < 0) return wrapped;
  }
  return ControlStatusToStatusCode(status);
}

StatusCode C_Q2IPSecSAD::Lookup(TRefPointer<C_Q2IPSecSADEntry>& rpEntry, const SAIndex& index) {
  rpEntry.Reset();
  SAEntryInfo* handle = nullptr;
  Q2ControlStatus status = SAD_lookup(&handle, m_pEngine, &index);
  if (!Q2ControlFailed(status) && handle != nullptr) {
    StatusCode wrapped = Wrap(rpEntry, handle, kLineLookup);
    if (wrapped < 0) return wrapped;
  }
  return ControlStatusToStatusCode(status);
}

StatusCode C_Q2IPSecSAD::Flush() { return ControlStatusToStatusCode(SAD_flush(m_pEngine)); }

C_Q2IPSecSADEntry::~C_Q2IPSecSADEntry() {
  // A handle cleared by Delete is skipped, so it is not given back a second time.
  if (m_pSADEntry != nullptr) SADEntry_release(m_rpSAD->GetEngine(), m_pSADEntry);
}

// Hands the handle to SAD_delete and then forgets it, even when the engine reports a failure. A
// second call therefore ends in MERR_INVALID_ARGUMENT, and GetInfo gives null, which Enumerate
// checks for in its previous argument.
StatusCode C_Q2IPSecSADEntry::Delete() {
  if (m_pSADEntry == nullptr) {
    LogError(GetGlobalLog(), 9290872, "m_pSADEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  Q2ControlStatus status = SAD_delete(m_rpSAD->GetEngine(), m_pSADEntry);
  m_pSADEntry = nullptr;
  return ControlStatusToStatusCode(status);
}

// Needs the handle, so it must come before Delete. The handle is kept, so the call can be
// repeated.
StatusCode C_Q2IPSecSADEntry::ResetEvent() {
  if (m_pSADEntry == nullptr) {
    LogError(GetGlobalLog(), 9291210, "m_pSADEntry is NULL.");
    return MERR_INVALID_ARGUMENT;
  }
  return ControlStatusToStatusCode(SADEntry_reset_event(m_rpSAD->GetEngine(), m_pSADEntry));
}
