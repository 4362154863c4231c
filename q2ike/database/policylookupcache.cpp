#include "q2ike/database/policylookupcache.h"

#include <new>

#include "mlib/bytearraystream.h"
#include "mlib/log.h"

namespace {

class CacheLock {
 public:
  explicit CacheLock(Mutex& lock) : m_lock(lock), m_held(lock.Lock() >= 0) {}
  ~CacheLock() {
    if (m_held) m_lock.Unlock();
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  bool Held() const { return m_held; }

 private:
  Mutex& m_lock;
  bool m_held;
};

void PutU32BE(std::uint8_t* out, std::uint32_t value) {
  out[0] = static_cast<std::uint8_t>(value >> 24);
  out[1] = static_cast<std::uint8_t>(value >> 16);
  out[2] = static_cast<std::uint8_t>(value >> 8);
  out[3] = static_cast<std::uint8_t>(value);
}

}  // namespace

void C_LookupKey::Append(const void* data, std::size_t length) {
  if (m_status < 0) return;
  try {
    m_bytes.append(static_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    m_status = MERR_NO_MEMORY;
  }
}

void C_LookupKey::AddInt32(std::int32_t value) {
  // The sign bit flipped, big-endian: bytewise order is the signed order.
  std::uint8_t bytes[4];
  PutU32BE(bytes, static_cast<std::uint32_t>(value) ^ 0x80000000u);
  Append(bytes, sizeof(bytes));
}

void C_LookupKey::AddBytes(const ByteArray& bytes) {
  // The length first: the shorter orders first, and no field runs into the next.
  std::uint8_t length[4];
  PutU32BE(length, bytes.Size());
  Append(length, sizeof(length));
  Append(bytes.Data(), bytes.Size());
}

void C_LookupKey::AddString(const TConstString& text) {
  AddBytes(ByteArray(reinterpret_cast<const std::uint8_t*>(text.CStr()), text.Length()));
}

void C_LookupKey::AddObjectName(const C_NamedObject* object) {
  std::uint8_t present = object != nullptr ? 1 : 0;
  Append(&present, 1);
  if (object != nullptr) AddString(object->ObjectName());
}

void C_LookupKey::AddIdentity(const C_Identity* identity) {
  std::uint8_t present = identity != nullptr ? 1 : 0;
  Append(&present, 1);
  if (identity == nullptr || m_status < 0) return;
  DynamicByteArray bytes;
  ExpandingByteArrayOutputStream out(bytes);
  StatusCode written = MSUCCESS;
  identity->Marshal(written, out);
  if (written < 0) {
    m_status = written;
    return;
  }
  AddBytes(bytes);
}

C_PolicyLookupCache::C_PolicyLookupCache(StatusCode& status) : m_lock(status) {}

void C_PolicyLookupCache::Find(StatusCode& status, E_LookupMap map, const C_LookupKey& key,
                               C_LookupResults& results, std::uint64_t& generation) {
  CacheLock lock(m_lock);
  if (!lock.Held() || map >= kMapCount || key.Status() < 0) {
    status = !lock.Held() ? MERR_FAILED : MERR_INVALID_ARGUMENT;
    return;
  }
  generation = m_generation;
  // The IPsec rule search hands its outputs on as they are: they are empty after a miss.
  if (map == IPSEC_RULE_CACHE)
    for (auto& rpObject : results.m_rpObjects) rpObject.Reset();
  auto found = m_maps[map].find(key.Bytes());
  if (found == m_maps[map].end()) {
    status = MERR_NOT_FOUND;
    return;
  }
  for (std::uint32_t i = 0; i < 3; ++i) results.m_rpObjects[i] = found->second.m_rpObjects[i];
  status = MSUCCESS;
}

void C_PolicyLookupCache::Insert(StatusCode& status, E_LookupMap map, const C_LookupKey& key,
                                 const C_LookupResults& results, std::uint64_t generation) {
  CacheLock lock(m_lock);
  if (!lock.Held() || map >= kMapCount || key.Status() < 0) {
    status = !lock.Held() ? MERR_FAILED : MERR_INVALID_ARGUMENT;
    return;
  }
  status = MSUCCESS;
  // The answer was searched for before the last flush: it may name objects that are gone.
  if (generation != m_generation) return;
  std::map<std::string, C_LookupResults>& entries = m_maps[map];
  auto found = entries.lower_bound(key.Bytes());
  if (found != entries.end() && found->first == key.Bytes()) {
    found->second = results;
    return;
  }
  try {
    entries.emplace_hint(found, key.Bytes(), results);
  } catch (const std::bad_alloc&) {
    std::uint32_t number = entries.empty() ? 9240474 : found == entries.end() ? 9242677 : 9241707;
    LogError(GetGlobalLog(), number, "mTMap<T>::Insert Failed to allocate new node");
    status = MERR_NO_MEMORY;
  }
}

void C_PolicyLookupCache::Flush() {
  CacheLock lock(m_lock);
  if (!lock.Held()) return;
  for (auto& entries : m_maps) entries.clear();
  ++m_generation;
}

std::uint64_t C_PolicyLookupCache::Generation() {
  CacheLock lock(m_lock);
  return m_generation;
}

std::uint32_t C_PolicyLookupCache::EntryCount(E_LookupMap map) {
  CacheLock lock(m_lock);
  return map < kMapCount ? static_cast<std::uint32_t>(m_maps[map].size()) : 0;
}
