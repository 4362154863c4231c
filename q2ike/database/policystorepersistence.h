// Keeps the objects of one named-object container in the small secure store: one encrypted
// record per object under SSID = MD5(name | type byte), and one record per container, under
// {15 zero bytes, type}, listing the SSIDs stored (u32 count, then the SSIDs, oldest first).
// Every change is committed to the store file at once, unless the store's change set is open:
// then the change stays in memory, and the set's end writes the lists and commits once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "mlib/bytearray.h"
#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2ike/database/smallsecurestore/securestore.h"
#include "q2ike/util/namedobject.h"

// The policy store's version record, under the all-zero SSID: RPCMajor 6, RPCMinor 1 (u32 each).
inline constexpr std::uint32_t kPolicyStoreRPCMajor = 6;
inline constexpr std::uint32_t kPolicyStoreRPCMinor = 1;

// The state of a store's change set, shared by the persistence of all its containers. While the
// set is open no change is committed; a change that had to drop the store's uncommitted changes
// marks the set failed, so that its end drops the rest as well.
struct PolicyStoreChangeSet {
  std::atomic<bool> open{false};
  std::atomic<bool> failed{false};
};

class C_PolicyStorePersistence {
 public:
  // Reads the container's SSID list from the store. The change set, when given, outlives this.
  C_PolicyStorePersistence(StatusCode& status, const TRefPointer<C_SecureStore>& secureStore, E_NamedObjectType type,
                           PolicyStoreChangeSet* changeSet = nullptr);
  C_PolicyStorePersistence(const C_PolicyStorePersistence&) = delete;
  C_PolicyStorePersistence& operator=(const C_PolicyStorePersistence&) = delete;

  // Stores a new object and commits; -24 when its SSID is taken, -3 for a name whose SSID falls
  // in the reserved range.
  void Insert(StatusCode& status, const C_NamedObject& object);
  // Puts the object in place of the stored object of its name, as an erase followed by an insert
  // would (its SSID moves to the end of the list), in one commit: no reopen finds the name
  // missing. -5 when no object of the name is stored. On failure the old object stays.
  void Replace(StatusCode& status, const C_NamedObject& object);
  // Removes the object's record and commits; -5 when it was not stored.
  void Erase(StatusCode& status, const TConstString& name);
  // Removes every object of the container and commits; the SSID list stays, with count 0.
  void Clear(StatusCode& status);
  // The object stored after the previous one (the first with none); -5 after the last.
  void GetNext(StatusCode& status, TRefPointer<C_NamedObject>& object, const C_NamedObject* previous);

  // The end of a change set: writes the SSID list when the set changed it (the caller commits),
  // or, after the store dropped its changes, reads the list back as the store holds it.
  StatusCode WriteChangedList();
  StatusCode ReloadList();

  void ComputeSSID(StatusCode& status, const TConstString& name, SSID& ssid);
  const std::vector<SSID>& StoredSSIDs() const { return m_SSIDSet; }

 private:
  StatusCode WriteSSIDSet();
  StatusCode ReadSSIDSet();
  // Whether changes wait for the end of an open change set.
  bool Deferring() const { return m_pChangeSet != nullptr && m_pChangeSet->open.load(); }
  // The SSID list and the commit of a change: both at once, or noted for the set's end.
  StatusCode WriteSSIDSetAndCommit();
  // Drops the store's uncommitted changes; inside an open set that fails the set.
  void DropChanges(StatusCode& undone);
  // Removes the SSID from the list; false when it was not there.
  bool RemoveFromSet(const SSID& ssid);
  // The index of the SSID's first place in the list, or the list's size when it is not there.
  // Reading the objects back asks this once per object, so it is answered from a map that is
  // rebuilt, in one pass, after the list changed.
  std::size_t PositionInSet(const SSID& ssid);

  struct SSIDHash {
    std::size_t operator()(const SSID& ssid) const;
  };

  E_NamedObjectType m_type;
  SSID m_setSSID;
  std::vector<SSID> m_SSIDSet;
  std::unordered_map<SSID, std::size_t, SSIDHash> m_positions;
  bool m_positionsStale = true;
  TRefPointer<C_SecureStore> m_rpSecureStore;
  PolicyStoreChangeSet* m_pChangeSet;
  bool m_listChanged = false;
  SSID m_bound;
  DynamicByteArray m_scratch;
  StatusCode m_lockStatus = MSUCCESS;
  Mutex m_lock;
};

// The policy store's part of opening its store: the version record is written (and committed)
// when missing; 6.0 and 6.1 are accepted, anything else gives reason 4 and -12.
void CheckStoreVersion(StatusCode& status, E_SecureStoreErrorReason& reason, C_SecureStore& store);

// Opens the policy store's secure store and checks its version record, as the policy store does
// when it is made. With a negative status the store is dropped.
void OpenPolicyStoreSecureStore(StatusCode& status, E_SecureStoreErrorReason& reason,
                                TRefPointer<C_SecureStore>& store, const TConstString& name, const ByteArray& key,
                                bool startClean, C_SecureStoreFileSystem* files = nullptr);
