// The SPD of one engine context and the SPD entries and SA bundles that the IKE manager holds, as
// reference-counted objects over the engine control calls. An entry object owns one client handle
// (one engine reference) and gives it back when it goes; Delete removes the engine's entry itself.
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "q2control/client/ike/ikecalls.h"

class C_Q2IPSecSPDEntry;
class C_Q2IPSecSABundleEntry;

class C_Q2IPSecSPD : public RefCountedObject {
 public:
  explicit C_Q2IPSecSPD(q2control::Q2EngineHandle* engine) : m_pEngine(engine) {}
  ~C_Q2IPSecSPD() override = default;
  C_Q2IPSecSPD(const C_Q2IPSecSPD&) = delete;
  C_Q2IPSecSPD& operator=(const C_Q2IPSecSPD&) = delete;

  // A new entry after the reference entry, or at the head of the direction's list without one.
  virtual StatusCode Insert(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, std::uint32_t direction,
                            const q2control::SPDSelector& selector, std::uint32_t action, std::uint32_t context,
                            C_Q2IPSecSPDEntry* reference);
  // A new entry directly before the target, or at the end of the list without one; -5 (nothing
  // inserted) when the target is not in the list.
  virtual StatusCode InsertBefore(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, std::uint32_t direction,
                                  const q2control::SPDSelector& selector, std::uint32_t action, std::uint32_t context,
                                  C_Q2IPSecSPDEntry* target);
  // The first entry of the direction, or the one after previous; -5 after the last.
  virtual StatusCode Enumerate(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, std::uint32_t direction,
                               C_Q2IPSecSPDEntry* previous);
  virtual StatusCode GetByHandle(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, std::uint32_t serverHandle);
  // Deletes every entry of direction 0, 1, or both (2).
  virtual StatusCode Flush(std::uint32_t direction);

  q2control::Q2EngineHandle* GetEngine() const { return m_pEngine; }

 private:
  // Wraps a handle the engine gave; without memory the handle goes back and -2 is the result.
  StatusCode Wrap(TRefPointer<C_Q2IPSecSPDEntry>& rpEntry, q2control::SPDEntryInfo* handle, int line);

  q2control::Q2EngineHandle* m_pEngine;
};

class C_Q2IPSecSPDEntry : public RefCountedObject {
 public:
  C_Q2IPSecSPDEntry(q2control::SPDEntryInfo* handle, C_Q2IPSecSPD* spd) : m_pSPDEntry(handle), m_rpSPD(spd) {}
  // Gives a handle that was not deleted back to the engine; the entry stays there.
  ~C_Q2IPSecSPDEntry() override;
  C_Q2IPSecSPDEntry(const C_Q2IPSecSPDEntry&) = delete;
  C_Q2IPSecSPDEntry& operator=(const C_Q2IPSecSPDEntry&) = delete;

  // Removes the entry (with its SA bundles) from the engine; the handle is gone afterwards,
  // whatever the result.
  virtual StatusCode Delete();
  virtual StatusCode ResetEvent();
  // A new bundle of this entry after the reference bundle, or at the head without one.
  virtual StatusCode AddSABundle(TRefPointer<C_Q2IPSecSABundleEntry>& rpBundle, const q2control::SPDSelector& selector,
                                 const q2control::SAIndex* saList, std::uint32_t saCount, std::uint32_t context,
                                 C_Q2IPSecSABundleEntry* reference);
  virtual StatusCode EnumerateSABundles(TRefPointer<C_Q2IPSecSABundleEntry>& rpBundle,
                                        C_Q2IPSecSABundleEntry* previous);

  // The engine's copy of the entry; null once deleted.
  const q2control::SPDEntryInfo* GetInfo() const { return m_pSPDEntry; }
  C_Q2IPSecSPD* GetSPD() const { return m_rpSPD.Get(); }

 private:
  friend class C_Q2IPSecSPD;
  StatusCode WrapBundle(TRefPointer<C_Q2IPSecSABundleEntry>& rpBundle, q2control::SABundleInfo* handle, int line);

  q2control::SPDEntryInfo* m_pSPDEntry;
  TRefPointer<C_Q2IPSecSPD> m_rpSPD;
};

class C_Q2IPSecSABundleEntry : public RefCountedObject {
 public:
  C_Q2IPSecSABundleEntry(q2control::SABundleInfo* handle, C_Q2IPSecSPDEntry* entry)
      : m_pSABundleEntry(handle), m_rpSPDEntry(entry) {}
  ~C_Q2IPSecSABundleEntry() override;
  C_Q2IPSecSABundleEntry(const C_Q2IPSecSABundleEntry&) = delete;
  C_Q2IPSecSABundleEntry& operator=(const C_Q2IPSecSABundleEntry&) = delete;

  virtual StatusCode Delete();
  virtual StatusCode ResetEvent();

  const q2control::SABundleInfo* GetInfo() const { return m_pSABundleEntry; }
  C_Q2IPSecSPDEntry* GetSPDEntry() const { return m_rpSPDEntry.Get(); }

 private:
  q2control::Q2EngineHandle* Engine() const { return m_rpSPDEntry->GetSPD()->GetEngine(); }

  q2control::SABundleInfo* m_pSABundleEntry;
  TRefPointer<C_Q2IPSecSPDEntry> m_rpSPDEntry;
};
