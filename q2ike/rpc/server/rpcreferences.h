// The remote references of one IKE RPC session: the live engine objects handed out to its client,
// one map per kind keyed by RemoteRefId, and the one counter that numbers them whatever their
// kind. Used by the session's thread alone.
#pragma once

#include <cstdint>

#include "mlib/mtmap.h"
#include "mlib/refcount.h"
#include "q2ike/rpc/server/rpcprotocol.h"

namespace q2ikerpc {

class RemoteReferences {
 public:
  RemoteReferences();
  ~RemoteReferences();
  RemoteReferences(const RemoteReferences&) = delete;
  RemoteReferences& operator=(const RemoteReferences&) = delete;

  // Hands out the next reference of the kind for the object and keeps the object alive under it.
  // The counter grows even when the entry cannot be made (-2). Once 2^28 references have been
  // handed out, -4 and nothing is handed out.
  StatusCode HandOut(RefKind kind, RefCountedObject* object, std::uint32_t& ref);
  // The object of a reference of this kind: -5 when the session does not hold it (a reference of
  // another kind included).
  StatusCode Find(RefKind kind, std::uint32_t ref, TRefPointer<RefCountedObject>& object) const;
  // Drops a reference: -12 when its kind bits name no kind, -5 when it is not held.
  StatusCode Release(std::uint32_t ref);
  // Drops every reference, phase-2 sessions first.
  void Clear();

  std::uint32_t GetNextCounter() const { return m_nextRefCounter; }

 private:
  using Map = mTMap<std::uint32_t, RefCountedObject>;
  Map* MapOf(std::uint32_t kind);
  const Map* MapOf(std::uint32_t kind) const;

  Map m_networkInterfaces;
  Map m_peers;
  Map m_phase1Sessions;
  Map m_phase2Sessions;
  std::uint32_t m_nextRefCounter;
};

// Test seam: the counter each new session starts from (0 unless a test sets it).
void SetFirstRefCounterForTests(std::uint32_t counter);

}  // namespace q2ikerpc
