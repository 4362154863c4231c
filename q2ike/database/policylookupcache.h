// The answers of the policy store's four searches (own IKE identity, IKE rule, IKE rule in a
// policy group, IPsec rule), remembered by their inputs. Every change of a container flushes
// the whole cache, so an answer is never older than the store's contents.
//
// A search that missed may finish after a change flushed the cache; its answer then describes the
// old contents. So every flush raises a generation number, a miss hands out the generation it saw,
// and an answer is entered only when the generation is still the same.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2ike/util/identity.h"
#include "q2ike/util/namedobject.h"

// The inputs of one search as a byte string: each field in a fixed form, so two keys are equal
// exactly when every field is equal (objects by name, strings and addresses by their bytes,
// identities by type, protocol, port and value, numbers by value). Names and strings order the
// shorter first, numbers as signed values.
class C_LookupKey {
 public:
  C_LookupKey() = default;

  void AddInt32(std::int32_t value);
  void AddBytes(const ByteArray& bytes);
  void AddString(const TConstString& text);
  // An object by its name; a null object is a field of its own.
  void AddObjectName(const C_NamedObject* object);
  // The identity's marshalled form: type, protocol, port, then the value.
  void AddIdentity(const C_Identity* identity);

  // 0, or the first failure of building the key (-2 when memory ran out).
  StatusCode Status() const { return m_status; }
  const std::string& Bytes() const { return m_bytes; }

 private:
  void Append(const void* data, std::size_t length);

  std::string m_bytes;
  StatusCode m_status = MSUCCESS;
};

// What a search found: up to three objects (for the IKE rule search the policy group, the
// condition and the rule; for the others fewer, in the order the search gives them).
struct C_LookupResults {
  TRefPointer<C_NamedObject> m_rpObjects[3];
};

enum E_LookupMap : std::uint32_t {
  IDENTITY_CACHE = 0,
  RULE_CACHE = 1,
  RULE_IN_POLICY_GROUP_CACHE = 2,
  IPSEC_RULE_CACHE = 3,
};

class C_PolicyLookupCache {
 public:
  explicit C_PolicyLookupCache(StatusCode& status);
  C_PolicyLookupCache(const C_PolicyLookupCache&) = delete;
  C_PolicyLookupCache& operator=(const C_PolicyLookupCache&) = delete;

  // 0 and the stored results for an equal key; otherwise -5, the results untouched (emptied for
  // the IPsec rule map) and, in generation, the generation the miss saw (to hand to Insert).
  void Find(StatusCode& status, E_LookupMap map, const C_LookupKey& key, C_LookupResults& results,
            std::uint64_t& generation);
  // Enters the results of a search that missed in the given generation, replacing those of an
  // equal key. When the cache was flushed since (another generation), nothing is entered and the
  // status is still 0. -2 (logged) when the entry cannot be made; -12 for a key that failed.
  void Insert(StatusCode& status, E_LookupMap map, const C_LookupKey& key, const C_LookupResults& results,
              std::uint64_t generation);
  // Empties the four maps and raises the generation.
  void Flush();

  std::uint64_t Generation();
  std::uint32_t EntryCount(E_LookupMap map);

 private:
  static constexpr std::uint32_t kMapCount = 4;

  std::map<std::string, C_LookupResults> m_maps[kMapCount];
  std::uint64_t m_generation = 0;
  Mutex m_lock;
};
