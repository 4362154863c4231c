// Stand-ins for the negotiation engine's live objects, which the event builders know only by
// their unique identifiers.
#pragma once

#include <cstdint>

#include "mlib/refcount.h"
#include "q2ike/util/ike/ikeeventbuilders.h"

class C_NetworkInterface : public RefCountedObject {
 public:
  explicit C_NetworkInterface(std::uint32_t uid) : m_uid(uid) {}
  std::uint32_t m_uid;
};
class C_Peer : public RefCountedObject {
 public:
  explicit C_Peer(std::uint32_t uid) : m_uid(uid) {}
  std::uint32_t m_uid;
};
class C_Phase1Session : public RefCountedObject {
 public:
  explicit C_Phase1Session(std::uint32_t uid) : m_uid(uid) {}
  std::uint32_t m_uid;
};
class C_Phase2Session : public RefCountedObject {
 public:
  explicit C_Phase2Session(std::uint32_t uid) : m_uid(uid) {}
  std::uint32_t m_uid;
};
