/*
 * Keeps objects by name in a doubly linked list, newest first, with a hash index over the same
 * entries, and carries each change into the persistent store. List and index must change together,
 * under the container's lock. A new object is linked in memory first and taken out again if the
 * store refuses it; replacing, erasing and clearing alter the held objects only after the store
 * has accepted. A successful change ends with a call to the owner while the lock is still held.
 */
#include "q2ike/database/namedobjectcontainerbase.h"

#include <algorithm>
#include <new>

#include "mlib/log.h"

// The name is the entry's own copy, from which the index key is rebuilt when the entry is removed.
// A failed copy shows only in status, which must be checked before the entry is used. The
// reference keeps the object alive while it is listed.
struct C_NamedObjectContainerBase::Entry {
  Entry* m_pNext = nullptr;
  Entry* m_pPrev = nullptr;
  TDynamicString m_name;
  TRefPointer<C_NamedObject> m_rpObject;

  Entry(StatusCode& status, C_NamedObject* object) : m_name(status, object->ObjectName()), m_rpObject(object) {}
};

// The container's lock for one call, released on every path.
class C_NamedObjectContainerBase::Locked {
 public:
  // Locking can fail, so callers must ask Held() before they touch the container; the destructor
  // unlocks only what was taken.
  explicit Locked(Mutex& lock) : m_lock(lock), m_held(lock.Lock() >= 0) {}
  ~Locked() {
    if (m_held) m_lock.Unlock();
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;
  bool Held() const { return m_held; }

 private:
  Mutex& m_lock;
  bool m_held;
};

// m_lock reports into m_lockStatus, which must stay declared before it in the class: members are
// initialised in declaration order, and a later m_lockStatus would overwrite the result with
// success.
C_NamedObjectContainerBase::C_NamedObjectContainerBase(StatusCode& status,
                                                       const TRefPointer<C_SecureStore>& secureStore,
                                                       C_NamedObjectContainerOwner* owner, E_NamedObjectType type)
    : m_rpSecureStore(secureStore), m_pOwner(owner), m_type(type), m_lock(m_lockStatus) {
  // An early return leaves m_pPersistence null; Clear and Reload then answer MERR_WRONG_STATE, as
  // does Insert for an object that is not null.
  if (status < 0) return;
  if (m_lockStatus < 0) {
    status = m_lockStatus;
    return;
  }
  m_pPersistence = new (std::nothrow)
      C_PolicyStorePersistence(status, secureStore, type, owner != nullptr ? owner->ChangeSet() : nullptr);
  if (m_pPersistence == nullptr) {
    LogError(GetGlobalLog(), 0, "Failed To Allocate C_PolicyStorePersistence()");
    status = MERR_NO_MEMORY;
    return;
  }
  if (status < 0) return;
  LoadObjects(status);
}

void C_NamedObjectContainerBase::LoadObjects(StatusCode& status) {
  const E_NamedObjectType type = m_type;
  // The object just read is the cursor for the next read, and each one goes to the head of the
  // list, so records stored as A, B, C end up listed as C, B, A.
  TRefPointer<C_NamedObject> rpPrevious;
  for (;;) {
    TRefPointer<C_NamedObject> rpObject;
    StatusCode read = MSUCCESS;
    m_pPersistence->GetNext(read, rpObject, rpPrevious.Get());
    if (read == MERR_NOT_FOUND) break;
    // status is left alone here, so only the cleared flag tells of the failure, whereas an illegal
    // name or a failed allocation below fails the load.
    if (read < 0 || !rpObject) {
      LogError(GetGlobalLog(), 0, "Unmarshal of E_NamedObjectType %d container failed", static_cast<int>(type));
      m_loadedIntact = false;
      break;
    }
    StatusCode check = CheckObjectName(rpObject->ObjectName());
    if (check < 0) {
      status = check;
      return;
    }
    StatusCode pushed = PushFront(rpObject.Get());
    if (pushed < 0) {
      status = pushed;
      return;
    }
    ++m_objectCount;
    rpPrevious = rpObject;
  }
}

// Takes no lock, so no other call may still be running. m_rpSecureStore is released after this
// body, so the store is still referenced while the persistence is deleted.
C_NamedObjectContainerBase::~C_NamedObjectContainerBase() {
  FreeEntries();
  delete m_pPersistence;
}

// The index is cleared first so that it holds no pointers to freed entries. The object count is
// left to the caller. Only the container's references are dropped: an object that someone else
// still references lives on.
void C_NamedObjectContainerBase::FreeEntries() {
  m_byName.clear();
  while (m_pHead != nullptr) {
    Entry* entry = m_pHead;
    m_pHead = entry->m_pNext;
    delete entry;
  }
}

StatusCode C_NamedObjectContainerBase::WriteChangedList() {
  Locked lock(m_lock);
  if (!lock.Held()) return MERR_FAILED;
  return m_pPersistence != nullptr ? m_pPersistence->WriteChangedList() : StatusCode(MSUCCESS);
}

void C_NamedObjectContainerBase::Reload(StatusCode& status) {
  Locked lock(m_lock);
  if (!lock.Held() || m_pPersistence == nullptr) {
    status = lock.Held() ? MERR_WRONG_STATE : MERR_FAILED;
    return;
  }
  // The old entries go before the store is read again, so a failing ReloadList leaves the
  // container empty.
  FreeEntries();
  m_objectCount = 0;
  m_loadedIntact = true;
  ++m_changeCount;
  status = m_pPersistence->ReloadList();
  if (status >= 0) LoadObjects(status);
  // Notify overwrites the status it is given, so it gets one of its own and the result of the
  // reload survives. The owner is told even after a failure, because the old objects are gone.
  StatusCode told = MSUCCESS;
  Notify(told);
}

// Applied on loading as well as on insertion, so neither path lists an object under such a name.
// The search covers Length() characters, so a 0 byte inside the name does not hide a later colon.
StatusCode C_NamedObjectContainerBase::CheckObjectName(const TConstString& name) {
  if (name.Length() == 0) {
    LogError(GetGlobalLog(), 57000673, "X_IllegalObjectName: Object's Name is an empty string.");
    return MERR_INVALID_ARGUMENT;
  }
  const char* chars = name.CStr();
  if (std::find(chars, chars + name.Length(), ':') != chars + name.Length()) {
    // The name need not end in a 0 byte: print exactly its characters.
    LogError(GetGlobalLog(), 50277297, "The name '%.*s' is illegal. It contains a colon (:).",
             static_cast<int>(name.Length()), chars);
    return MERR_INVALID_ARGUMENT;
  }
  return MSUCCESS;
}

// Changes only the list and the index; counting and storing are the caller's part. The index is
// filled before the entry is linked, so if that throws, the entry can be deleted with nothing to
// undo in the list.
StatusCode C_NamedObjectContainerBase::PushFront(C_NamedObject* object) {
  StatusCode status = MSUCCESS;
  Entry* entry = new (std::nothrow) Entry(status, object);
  if (entry == nullptr) {
    LogAllocationFailure("apNode", "q2ike/database/namedobjectcontainerbase", 427);
    return MERR_NO_MEMORY;
  }
  if (status < 0) {
    delete entry;
    return status;
  }
  try {
    // A store that lists a record twice reads it twice: the name finds the newer entry, as a walk
    // from the head would.
    m_byName.insert_or_assign(std::string(entry->m_name.GetBuffer(), entry->m_name.Length()), entry);
  } catch (const std::bad_alloc&) {
    LogAllocationFailure("apNode", "q2ike/database/namedobjectcontainerbase", 427);
    delete entry;
    return MERR_NO_MEMORY;
  }
  LinkFront(entry);
  return MSUCCESS;
}

// The entry must be new or already unlinked, since its old neighbours are not repaired here.
void C_NamedObjectContainerBase::LinkFront(Entry* entry) {
  entry->m_pPrev = nullptr;
  entry->m_pNext = m_pHead;
  if (m_pHead != nullptr) m_pHead->m_pPrev = entry;
  m_pHead = entry;
}

// Only the list changes. Replace and a failed erasure relink the same entry and rely on the index
// still pointing to it; a caller that frees the entry must erase its key as well.
void C_NamedObjectContainerBase::Unlink(Entry* entry) {
  if (entry->m_pPrev != nullptr)
    entry->m_pPrev->m_pNext = entry->m_pNext;
  else
    m_pHead = entry->m_pNext;
  if (entry->m_pNext != nullptr) entry->m_pNext->m_pPrev = entry->m_pPrev;
  entry->m_pNext = entry->m_pPrev = nullptr;
}

// The caller holds the lock. The key is built from exactly Length() bytes, so the name needs no
// closing 0 byte.
C_NamedObjectContainerBase::Entry* C_NamedObjectContainerBase::FindEntry(const TConstString& name) const {
  const auto found = m_byName.find(std::string(name.GetBuffer(), name.Length()));
  return found == m_byName.end() ? nullptr : found->second;
}

// A failure set by the owner reaches the caller through status, although the change has already
// been made and is not undone.
void C_NamedObjectContainerBase::Notify(StatusCode& status) {
  status = MSUCCESS;
  if (m_pOwner != nullptr) m_pOwner->ObjectChanged(status);
}

void C_NamedObjectContainerBase::Insert(StatusCode& status, C_NamedObject* object) {
  Locked lock(m_lock);
  // Counts attempts, before the lock and the arguments are checked, so failed insertions are
  // included; the erase count rises only on success.
  ++m_insertCount;
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  if (object == nullptr || m_pPersistence == nullptr) {
    status = object == nullptr ? MERR_INVALID_ARGUMENT : MERR_WRONG_STATE;
    return;
  }
  status = CheckObjectName(object->ObjectName());
  if (status < 0) return;

  Entry* existing = FindEntry(object->ObjectName());
  if (existing != nullptr) {
    Replace(status, existing, object);
    return;
  }

  // Memory comes first: if the entry cannot be made, the store has not been touched.
  status = PushFront(object);
  if (status < 0) return;
  StatusCode stored = MSUCCESS;
  m_pPersistence->Insert(stored, *object);
  if (stored < 0) {
    LogCritical(GetGlobalLog(), 73956126, "C_NamedObjectContainerBase: Insert of '%s' failed",
                object->ObjectName().CStr());
    // The lock is still held, so the head is the entry just pushed. Its key must be erased before
    // the delete, because the key is built from the entry's own name.
    Entry* entry = m_pHead;
    Unlink(entry);
    m_byName.erase(std::string(entry->m_name.GetBuffer(), entry->m_name.Length()));
    delete entry;
    LogError(GetGlobalLog(), 0, "NamedObject Insert failed.");
    status = MERR_OPEN_FOR_WRITE;
    return;
  }
  ++m_objectCount;
  ++m_changeCount;
  Notify(status);
}

// A replacement is one write of the store (the persistence's Replace), so no reopen finds the name
// missing and a failure leaves the old object in memory and in the file. Like an erasure followed
// by an insertion, it moves the object to the front of the list and its record to the end of the
// stored order.
void C_NamedObjectContainerBase::Replace(StatusCode& status, Entry* entry, C_NamedObject* object) {
  StatusCode stored = MSUCCESS;
  m_pPersistence->Replace(stored, *object);
  if (stored < 0) {
    LogCritical(GetGlobalLog(), 73956126, "C_NamedObjectContainerBase: Insert of '%s' failed",
                object->ObjectName().CStr());
    LogError(GetGlobalLog(), 0, "NamedObject Insert failed.");
    status = MERR_OPEN_FOR_WRITE;
    return;
  }
  // The entry was found by the new object's name, so its stored name and its index key remain
  // right and only the reference changes.
  entry->m_rpObject = object;
  if (entry != m_pHead) {
    Unlink(entry);
    LinkFront(entry);
  }
  // Counted as the erasure and the insertion it stands for.
  ++m_eraseCount;
  // The change count rises by two, but the owner is told once and the object count does not move.
  m_changeCount += 2;
  Notify(status);
}

void C_NamedObjectContainerBase::Erase(StatusCode& status, const TConstString& name) {
  Locked lock(m_lock);
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  EraseLocked(status, name);
}

void C_NamedObjectContainerBase::EraseLocked(StatusCode& status, const TConstString& name) {
  Entry* entry = m_pPersistence == nullptr ? nullptr : FindEntry(name);
  if (entry == nullptr) {
    ++m_eraseFailureCount;
    status = MERR_NOT_FOUND;
    return;
  }
  StatusCode erased = MSUCCESS;
  m_pPersistence->Erase(erased, name);
  if (erased < 0) {
    LogCritical(GetGlobalLog(), 20914295, "C_NamedObjectContainerBase: EraseLocked of '%.*s' failed",
                static_cast<int>(name.Length()), name.CStr());
    // The object stays held, now at the head of the list, as its record now stands last in the
    // stored order. No new entry is needed, so this cannot fail.
    if (entry != m_pHead) {
      Unlink(entry);
      LinkFront(entry);
    }
    ++m_eraseFailureCount;
    status = MERR_NOT_FOUND;
    return;
  }
  // name is not read once the entry is deleted, so a caller may pass the erased object's own name.
  Unlink(entry);
  const auto indexed = m_byName.find(std::string(entry->m_name.GetBuffer(), entry->m_name.Length()));
  if (indexed != m_byName.end() && indexed->second == entry) m_byName.erase(indexed);
  delete entry;
  ++m_eraseCount;
  --m_objectCount;
  ++m_changeCount;
  Notify(status);
}

void C_NamedObjectContainerBase::Clear(StatusCode& status) {
  Locked lock(m_lock);
  if (!lock.Held() || m_pPersistence == nullptr) {
    status = lock.Held() ? MERR_WRONG_STATE : MERR_FAILED;
    return;
  }
  StatusCode cleared = MSUCCESS;
  m_pPersistence->Clear(cleared);
  if (cleared < 0) {
    LogCritical(GetGlobalLog(), 17539192, "C_NamedObjectContainerBase: Clear failed.");
    status = MERR_NOT_FOUND;
    return;
  }
  // One clear and one change are counted however many objects go: clearing 5 objects leaves the
  // erase count alone and brings the object count to 0. The intact flag returns to true because no
  // unread record is left behind.
  FreeEntries();
  m_objectCount = 0;
  ++m_clearCount;
  ++m_changeCount;
  m_loadedIntact = true;
  // The lookup cache must not answer with objects that are gone.
  Notify(status);
}

void C_NamedObjectContainerBase::Find(StatusCode& status, TRefPointer<C_NamedObject>& rpResult,
                                      const TConstString& name) {
  // Emptied before the lock is tried, so a failure of either kind leaves no old object in the
  // result.
  rpResult.Reset();
  Locked lock(m_lock);
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  Entry* entry = FindEntry(name);
  if (entry == nullptr) {
    ++m_findFailureCount;
    status = MERR_NOT_FOUND;
    return;
  }
  // The reference is taken under the lock, so the object stays valid for the caller even if it is
  // erased right afterwards.
  rpResult = entry->m_rpObject;
  ++m_findCount;
  status = MSUCCESS;
}

void C_NamedObjectContainerBase::Next(StatusCode& status, TRefPointer<C_NamedObject>& rpResult,
                                      const C_NamedObject* previous) {
  rpResult.Reset();
  Locked lock(m_lock);
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  // The position is found anew on each call, and the lock is not held in between. With C, B, A
  // listed, null gives C, C gives B, and A gives MERR_NOT_FOUND. If B is erased or replaced
  // between two calls, asking for the object after B also ends the walk. The caller must keep
  // previous alive, since its name is read.
  Entry* candidate = m_pHead;
  if (previous != nullptr) {
    // An object held here is held under its own name.
    Entry* entry = FindEntry(previous->ObjectName());
    candidate = entry == nullptr || entry->m_rpObject.Get() != previous ? nullptr : entry->m_pNext;
  }
  if (candidate == nullptr) {
    status = MERR_NOT_FOUND;
    return;
  }
  rpResult = candidate->m_rpObject;
  status = MSUCCESS;
}

// Each counter is read atomically but without the lock, so the record is no single snapshot: an
// insertion in progress can show in InsertCount and not yet in ObjectCount.
void C_NamedObjectContainerBase::GetStatistics(StatusCode& status, NamedObjectContainerStatistics& record) const {
  record.InsertCount = m_insertCount.load();
  record.EraseCount = m_eraseCount.load();
  record.EraseFailureCount = m_eraseFailureCount.load();
  record.ClearCount = m_clearCount.load();
  record.FindCount = m_findCount.load();
  record.FindMissCount = m_findFailureCount.load();
  record.ObjectCount = m_objectCount.load();
  status = MSUCCESS;
}
