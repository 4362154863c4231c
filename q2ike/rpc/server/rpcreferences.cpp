/*
 * Numbers live engine objects and keeps them in one of four maps, so that a client can name each
 * by a 32-bit reference. HandOut builds the reference from the kind and a counter shared by all
 * kinds; Find and Release read the kind back from its bits, and MapOf turns it into a map. Nothing
 * lowers the counter, not even Clear, so a released number is not given out again.
 */
#include "q2ike/rpc/server/rpcreferences.h"

#include <atomic>

#include "mlib/log.h"

namespace q2ikerpc {

namespace {

std::atomic<std::uint32_t> g_firstRefCounter{0};

}  // namespace

void SetFirstRefCounterForTests(std::uint32_t counter) { g_firstRefCounter.store(counter); }

RemoteReferences::RemoteReferences() : m_nextRefCounter(g_firstRefCounter.load()) {}

RemoteReferences::~RemoteReferences() { Clear(); }

RemoteReferences::Map* RemoteReferences::MapOf(std::uint32_t kind) {
  return const_cast<Map*>(static_cast<const RemoteReferences*>(this)->MapOf(kind));
}

const RemoteReferences::Map* RemoteReferences::MapOf(std::uint32_t kind) const {
  switch (kind) {
    case static_cast<std::uint32_t>(RefKind::kNetworkInterface): return &m_networkInterfaces;
    case static_cast<std::uint32_t>(RefKind::kPeer): return &m_peers;
    case static_cast<std::uint32_t>(RefKind::kPhase1Session): return &m_phase1Sessions;
    case static_cast<std::uint32_t>(RefKind::kPhase2Session): return &m_phase2Sessions;
    default: return nullptr;
  }
}

StatusCode RemoteReferences::HandOut(RefKind kind, RefCountedObject* object, std::uint32_t& ref) {
  ref = 0;
  // Past 2^28 the counter would run into the kind bits and name references already held.
  if (m_nextRefCounter >= kRefCounterLimit) {
    LogWarning(GetGlobalLog(), 0, "C_RPCServerInstance() remote references used up (%u handed out)",
               static_cast<unsigned>(m_nextRefCounter));
    return MERR_TOO_LARGE;
  }
  // With the limit at 2^28, the last counter used is 0x0FFFFFFF, which still fits below the kind
  // bits.
  const std::uint32_t handedOut = MakeRemoteRefId(kind, m_nextRefCounter);
  ++m_nextRefCounter;
  Map* map = MapOf(static_cast<std::uint32_t>(kind));
  if (map == nullptr) return MERR_INVALID_ARGUMENT;
  StatusCode status = map->Insert(handedOut, TRefPointer<RefCountedObject>(object));
  if (status < 0) return status;
  // Set only once the entry exists, so a failed call leaves ref at 0.
  ref = handedOut;
  return MSUCCESS;
}

StatusCode RemoteReferences::Find(RefKind kind, std::uint32_t ref, TRefPointer<RefCountedObject>& object) const {
  object.Reset();
  if (RemoteRefKind(ref) != static_cast<std::uint32_t>(kind)) return MERR_NOT_FOUND;
  const Map* map = MapOf(static_cast<std::uint32_t>(kind));
  for (Map::Node* node = map->Begin(); node != nullptr; node = node->m_pNext) {
    if (node->m_key == ref) {
      object = node->m_rpValue;
      return MSUCCESS;
    }
    // The early exit relies on ascending keys: with keys 3, 7 and 9, a search for 5 stops at 7.
    if (node->m_key > ref) break;
  }
  return MERR_NOT_FOUND;
}

StatusCode RemoteReferences::Release(std::uint32_t ref) {
  Map* map = MapOf(RemoteRefKind(ref));
  if (map == nullptr) {
    LogError(GetGlobalLog(), 0, "C_RPCServerInstance() Invalid Remote Ref OpCODE %08x", static_cast<unsigned>(ref));
    return MERR_INVALID_ARGUMENT;
  }
  // Drops only the map's hold; a pointer filled by Find keeps the object alive.
  return map->Erase(ref);
}

void RemoteReferences::Clear() {
  m_phase2Sessions.Clear();
  m_phase1Sessions.Clear();
  m_peers.Clear();
  m_networkInterfaces.Clear();
}

}  // namespace q2ikerpc
