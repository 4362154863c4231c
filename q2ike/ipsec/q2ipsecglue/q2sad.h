// The SAD of one engine context and the SAs that the IKE manager holds, as reference-counted
// objects over the engine control calls. An SA object owns one client handle (one engine
// reference) and gives it back when it goes; Delete removes the SA from the engine.
#pragma once

#include <cstdint>

#include "mlib/mstatus.h"
#include "mlib/refcount.h"
#include "q2control/client/ike/ikecalls.h"

class C_Q2IPSecSADEntry;

class C_Q2IPSecSAD : public RefCountedObject {
 public:
  explicit C_Q2IPSecSAD(q2control::Q2EngineHandle* engine) : m_pEngine(engine) {}
  ~C_Q2IPSecSAD() override = default;
  C_Q2IPSecSAD(const C_Q2IPSecSAD&) = delete;
  C_Q2IPSecSAD& operator=(const C_Q2IPSecSAD&) = delete;

  virtual StatusCode InsertSA(TRefPointer<C_Q2IPSecSADEntry>& rpEntry, const q2control::SADescription& description,
                              std::uint32_t context);
  // The first SA, or the one after previous; -5 after the last.
  virtual StatusCode Enumerate(TRefPointer<C_Q2IPSecSADEntry>& rpEntry, C_Q2IPSecSADEntry* previous);
  // -5 when no SA has the key.
  virtual StatusCode Lookup(TRefPointer<C_Q2IPSecSADEntry>& rpEntry, const q2control::SAIndex& index);
  virtual StatusCode Flush();

  q2control::Q2EngineHandle* GetEngine() const { return m_pEngine; }

 private:
  StatusCode Wrap(TRefPointer<C_Q2IPSecSADEntry>& rpEntry, q2control::SAEntryInfo* handle, int line);

  q2control::Q2EngineHandle* m_pEngine;
};

class C_Q2IPSecSADEntry : public RefCountedObject {
 public:
  C_Q2IPSecSADEntry(q2control::SAEntryInfo* handle, C_Q2IPSecSAD* sad) : m_pSADEntry(handle), m_rpSAD(sad) {}
  // Gives a handle that was not deleted back to the engine; the SA stays installed.
  ~C_Q2IPSecSADEntry() override;
  C_Q2IPSecSADEntry(const C_Q2IPSecSADEntry&) = delete;
  C_Q2IPSecSADEntry& operator=(const C_Q2IPSecSADEntry&) = delete;

  virtual StatusCode Delete();
  virtual StatusCode ResetEvent();

  // The engine's copy of the SA (its key bytes are zero); null once deleted.
  const q2control::SAEntryInfo* GetInfo() const { return m_pSADEntry; }

 private:
  q2control::SAEntryInfo* m_pSADEntry;
  TRefPointer<C_Q2IPSecSAD> m_rpSAD;
};
