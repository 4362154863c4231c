// The common body of the policy store's twelve containers: the named objects of one kind in
// memory, newest first, each also kept in the small secure store, and found by name through an
// index; one recursive lock per container; counters of what it is asked to do; and a note to the
// owner of every change.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "mlib/mstatus.h"
#include "mlib/mstring.h"
#include "mlib/mutex.h"
#include "mlib/refcount.h"
#include "q2ike/database/policystorepersistence.h"
#include "q2ike/database/smallsecurestore/securestore.h"
#include "q2ike/util/namedobject.h"
#include "q2ike/util/statusrecords.h"

// What a container tells its owner, the policy store: every change of its contents (an insert, a
// replacement, an erasure, a clear), under the container's lock. The owner counts it and flushes
// its lookup cache.
class C_NamedObjectContainerOwner {
 public:
  virtual ~C_NamedObjectContainerOwner() = default;
  virtual void ObjectChanged(StatusCode& status) = 0;
  // The change set the containers' persistence follows; none by default.
  virtual PolicyStoreChangeSet* ChangeSet() { return nullptr; }
};

class C_NamedObjectContainerBase {
 public:
  // Reads back every stored object of the type. A read that ends with a failure other than the
  // end of the objects keeps what was read and clears the loaded-intact flag; a stored object
  // with an illegal name fails the construction.
  C_NamedObjectContainerBase(StatusCode& status, const TRefPointer<C_SecureStore>& secureStore,
                             C_NamedObjectContainerOwner* owner, E_NamedObjectType type);
  ~C_NamedObjectContainerBase();
  C_NamedObjectContainerBase(const C_NamedObjectContainerBase&) = delete;
  C_NamedObjectContainerBase& operator=(const C_NamedObjectContainerBase&) = delete;

  // Adds the object, or replaces the object of its name. -12 for an illegal name, -24 when it
  // cannot be stored. A replacement is one write of the store: when it fails the old object stays,
  // in memory and in the store file.
  void Insert(StatusCode& status, C_NamedObject* object);
  // -5 when no object has the name, or its record could not be erased (the object stays).
  void Erase(StatusCode& status, const TConstString& name);
  // The erasure itself; the caller holds the lock.
  void EraseLocked(StatusCode& status, const TConstString& name);
  // Removes every object; -5 when the store cannot drop them (they all stay).
  void Clear(StatusCode& status);
  // The object of the name (exact bytes, case counts), or -5 and an empty result.
  void Find(StatusCode& status, TRefPointer<C_NamedObject>& rpResult, const TConstString& name);
  // The newest object when previous is null, else the one after previous (the same object, not
  // one of the same name); -5 and an empty result at the end or for an object not held.
  void Next(StatusCode& status, TRefPointer<C_NamedObject>& rpResult, const C_NamedObject* previous);
  void GetStatistics(StatusCode& status, NamedObjectContainerStatistics& record) const;

  // The end of the owner's change set: the container's stored list written for the commit, or,
  // after the store dropped its changes, every object read back as the store holds it (the owner
  // is told of the change).
  StatusCode WriteChangedList();
  void Reload(StatusCode& status);

  // 0, or -12 (logged) for an empty name or one that holds a colon.
  static StatusCode CheckObjectName(const TConstString& name);

  E_NamedObjectType Type() const { return m_type; }
  bool LoadedIntact() const { return m_loadedIntact.load(); }
  std::uint32_t ChangeCount() const { return m_changeCount.load(); }

 private:
  struct Entry;
  class Locked;

  // Reads every stored object into the list (the caller holds the lock or constructs).
  void LoadObjects(StatusCode& status);
  // A new entry at the head; -2 when it cannot be made.
  StatusCode PushFront(C_NamedObject* object);
  Entry* FindEntry(const TConstString& name) const;
  // Takes the entry out of the list and the index, without freeing it.
  void Unlink(Entry* entry);
  void LinkFront(Entry* entry);
  void Replace(StatusCode& status, Entry* entry, C_NamedObject* object);
  void Notify(StatusCode& status);
  void FreeEntries();

  Entry* m_pHead = nullptr;
  std::unordered_map<std::string, Entry*> m_byName;
  std::atomic<std::uint32_t> m_changeCount{0};
  C_PolicyStorePersistence* m_pPersistence = nullptr;
  TRefPointer<C_SecureStore> m_rpSecureStore;
  C_NamedObjectContainerOwner* m_pOwner;
  E_NamedObjectType m_type;
  StatusCode m_lockStatus = MSUCCESS;
  Mutex m_lock;
  std::atomic<std::uint32_t> m_insertCount{0};
  std::atomic<std::uint32_t> m_eraseCount{0};
  std::atomic<std::uint32_t> m_eraseFailureCount{0};
  std::atomic<std::uint32_t> m_clearCount{0};
  std::atomic<std::uint32_t> m_findCount{0};
  std::atomic<std::uint32_t> m_findFailureCount{0};
  std::atomic<std::uint32_t> m_objectCount{0};
  std::atomic<bool> m_loadedIntact{true};
};
