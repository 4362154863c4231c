/*
 * Turns named objects into records of a secure store and keeps the ordered list of their SSIDs in
 * memory, from which GetNext walks the container. A change updates the object's record and the
 * list; outside a change set it then writes the list and commits, while inside one
 * WriteChangedList writes the list later and the caller commits. When a write fails, the store's
 * uncommitted changes are undone and the list is restored or read back. The operations hold the
 * container's lock and share one scratch buffer, so the private helpers expect the lock to be held
 * already. The version check belongs to opening the store.
 */
#include "q2ike/database/policystorepersistence.h"

#include <algorithm>
#include <cstring>

#include "mcrypto/cryptolib.h"
#include "mlib/bytearraystream.h"
#include "mlib/log.h"

namespace {

// Message numbers for LogCritical; the failures here that have no number of their own pass 0.
constexpr std::uint32_t kMsgReservedSSID = 80937055;
constexpr std::uint32_t kMsgAlreadyStored = 22558305;
constexpr std::uint32_t kMsgNotInStorage = 32230053;
constexpr std::uint32_t kMsgNotStored = 89785248;

// Takes the mutex for a scope and remembers whether that worked. Callers must test Held() before
// touching the list or the scratch buffer; the destructor unlocks only what was really locked.
class PersistenceLock {
 public:
  explicit PersistenceLock(Mutex& mutex) : m_mutex(mutex), m_held(mutex.Lock() >= 0) {}
  ~PersistenceLock() {
    if (m_held) m_mutex.Unlock();
  }
  PersistenceLock(const PersistenceLock&) = delete;
  PersistenceLock& operator=(const PersistenceLock&) = delete;
  bool Held() const { return m_held; }

 private:
  Mutex& m_mutex;
  bool m_held;
};

#define KV_SSID_FORMAT "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x"
// Evaluates its argument sixteen times, so pass a plain variable. It supplies exactly the sixteen
// values that KV_SSID_FORMAT prints, and the two must change together.
#define KV_SSID_BYTES(s)                                                                                        \
  (s).Data()[0], (s).Data()[1], (s).Data()[2], (s).Data()[3], (s).Data()[4], (s).Data()[5], (s).Data()[6],     \
      (s).Data()[7], (s).Data()[8], (s).Data()[9], (s).Data()[10], (s).Data()[11], (s).Data()[12],             \
      (s).Data()[13], (s).Data()[14], (s).Data()[15]

// Only the low byte of the type is used, so types that differ by a multiple of 256 would share one
// list record. Type 5 gives an SSID that ends in 05.
SSID ContainerSSID(E_NamedObjectType type) {
  SSID ssid;
  ssid.Data()[kSSIDLength - 1] = static_cast<std::uint8_t>(type & 0xFF);
  return ssid;
}

}  // namespace

// A status that is already negative leaves the list unread. m_lockStatus is declared before
// m_lock, so its initial MSUCCESS is in place before the mutex reports into it; swapping the two
// members would break that.
C_PolicyStorePersistence::C_PolicyStorePersistence(StatusCode& status, const TRefPointer<C_SecureStore>& secureStore,
                                                   E_NamedObjectType type, PolicyStoreChangeSet* changeSet)
    : m_type(type),
      m_setSSID(ContainerSSID(type)),
      m_rpSecureStore(secureStore),
      m_pChangeSet(changeSet),
      m_bound(ContainerSSID(type)),
      m_scratch(true),
      m_lock(m_lockStatus) {
  if (status < 0) return;
  if (m_lockStatus < 0) {
    status = m_lockStatus;
    return;
  }
  if ((status = m_scratch.EnsureCapacity(1024, false)) < 0) return;
  if (!m_rpSecureStore) {
    status = MERR_WRONG_STATE;
    return;
  }
  // Read without the lock, as no other thread can know the object while it is being constructed.
  status = ReadSSIDSet();
}

// Overwrites m_scratch, so it must run before an object is marshalled into that buffer. The
// operations here call it with the lock held.
void C_PolicyStorePersistence::ComputeSSID(StatusCode& status, const TConstString& name, SSID& ssid) {
  // SSID = MD5(name | low byte of the type)
  if ((status = m_scratch.SetSize(name.Length() + 1, false)) < 0) return;
  if (name.Length() > 0) std::memcpy(m_scratch.Data(), name.GetBuffer(), name.Length());
  // The type byte gives objects of the same name in two containers different SSIDs: "peer" in a
  // container of type 3 is hashed as five bytes, the four letters and then 03.
  m_scratch.Data()[name.Length()] = static_cast<std::uint8_t>(m_type & 0xFF);
  if (!mCrypto::CryptoLib::m_grpInstance) {
    status = MERR_WRONG_STATE;
    return;
  }
  status = mCrypto::CryptoLib::m_grpInstance->Hash(mCrypto::kHashMD5, m_scratch, ssid);
  if (status < 0) return;
  // A digest that compares below the container's own list SSID is refused, because the lowest
  // SSIDs are kept for the store's own records.
  if (ssid.Compare(m_bound) < 0) {
    LogCritical(GetGlobalLog(), kMsgReservedSSID, "Computed SSID is within the reserved range");
    status = MERR_CREATE_FAILED;
  }
}

// Replaces the contents of m_scratch, so an object marshalled there must have been put into the
// store before. Two SSIDs give 4 + 2 * 16 = 36 bytes; an empty list gives just the 4 bytes of its
// count.
StatusCode C_PolicyStorePersistence::WriteSSIDSet() {
  StatusCode status = m_scratch.SetSize(0, false);
  if (status < 0) return status;
  ExpandingByteArrayOutputStream out(m_scratch);
  if ((status = out.WriteU32BE(static_cast<std::uint32_t>(m_SSIDSet.size()))) < 0) return status;
  for (const SSID& ssid : m_SSIDSet)
    if ((status = out.Write(ssid)) < 0) return status;
  // A set that did not reach the store must not be committed as if it had.
  m_rpSecureStore->Put(status, m_setSSID, m_scratch, true);
  return status;
}

StatusCode C_PolicyStorePersistence::WriteSSIDSetAndCommit() {
  // Inside an open set, success means only that the list is noted as changed; a write error shows
  // up later, in WriteChangedList.
  if (Deferring()) {
    m_listChanged = true;
    return MSUCCESS;
  }
  StatusCode status = WriteSSIDSet();
  if (status >= 0) m_rpSecureStore->Commit(status);
  return status;
}

void C_PolicyStorePersistence::DropChanges(StatusCode& undone) {
  // Undo also takes back changes that were made earlier in the same set, perhaps by other
  // containers. The mark keeps the set's end from committing what is left as if it were whole.
  if (Deferring()) m_pChangeSet->failed.store(true);
  undone = MSUCCESS;
  m_rpSecureStore->Undo(undone);
}

StatusCode C_PolicyStorePersistence::WriteChangedList() {
  PersistenceLock lock(m_lock);
  if (!lock.Held()) return MERR_FAILED;
  if (!m_listChanged) return MSUCCESS;
  const StatusCode status = WriteSSIDSet();
  // The mark is cleared only after the list was written, so after a failure a further call tries
  // again.
  if (status >= 0) m_listChanged = false;
  return status;
}

StatusCode C_PolicyStorePersistence::ReloadList() {
  PersistenceLock lock(m_lock);
  if (!lock.Held()) return MERR_FAILED;
  // The list is about to match the store again, so nothing is left for WriteChangedList to write.
  m_listChanged = false;
  return ReadSSIDSet();
}

StatusCode C_PolicyStorePersistence::ReadSSIDSet() {
  m_positionsStale = true;
  m_SSIDSet.clear();
  StatusCode status = MSUCCESS;
  TRefPointer<DynamicByteArray> record;
  m_rpSecureStore->Get(status, record, m_setSSID, false);
  if (status < 0) return MSUCCESS;  // no set yet: the container is empty
  ByteArrayInputStream in(*record);
  std::uint32_t count = 0;
  if ((status = in.ReadU32BE(count)) < 0) return status;
  // Dividing the remaining bytes avoids the overflow that multiplying a large count could cause.
  // After the count of a 36-byte record, 32 bytes remain and 32 / 16 = 2, so a count of 3 is
  // malformed. The test comes before the loop, so a damaged count cannot make the list grow.
  if (count > in.Remaining() / kSSIDLength) return MERR_MALFORMED;
  for (std::uint32_t i = 0; i < count; ++i) {
    SSID ssid;
    if ((status = in.ReadFully(ssid)) < 0) return status;
    m_SSIDSet.push_back(ssid);
  }
  return MSUCCESS;
}

std::size_t C_PolicyStorePersistence::SSIDHash::operator()(const SSID& ssid) const {
  // SSIDs are MD5 digests: their first bytes are as good a hash as any.
  std::size_t hash = 0;
  // Copies no more bytes than either side has; bytes of the hash that are not filled stay 0. The
  // value depends on the machine's byte order, which is harmless because it serves only the map in
  // memory.
  const std::uint32_t length = ssid.Size() < sizeof hash ? ssid.Size() : sizeof hash;
  std::memcpy(&hash, ssid.Data(), length);
  return hash;
}

std::size_t C_PolicyStorePersistence::PositionInSet(const SSID& ssid) {
  // Removing an SSID shifts the index of those behind it, so the map is rebuilt as a whole rather
  // than adjusted. For a list X, Y, X it holds X at 0 and Y at 1, and an unknown SSID gives 3, the
  // list's size.
  if (m_positionsStale) {
    m_positions.clear();
    m_positions.reserve(m_SSIDSet.size());
    // emplace keeps the first place of an SSID that the list holds twice, as a search would.
    for (std::size_t i = 0; i < m_SSIDSet.size(); ++i) m_positions.emplace(m_SSIDSet[i], i);
    m_positionsStale = false;
  }
  const auto found = m_positions.find(ssid);
  return found == m_positions.end() ? m_SSIDSet.size() : found->second;
}

bool C_PolicyStorePersistence::RemoveFromSet(const SSID& ssid) {
  // Removes the first occurrence only; a second one of the same SSID would stay in the list.
  auto found = std::find(m_SSIDSet.begin(), m_SSIDSet.end(), ssid);
  if (found == m_SSIDSet.end()) return false;
  m_positionsStale = true;
  m_SSIDSet.erase(found);
  return true;
}

void C_PolicyStorePersistence::Insert(StatusCode& status, const C_NamedObject& object) {
  PersistenceLock lock(m_lock);
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  // Any path below may change the list.
  m_positionsStale = true;
  SSID ssid;
  ComputeSSID(status, object.ObjectName(), ssid);
  if (status < 0) return;
  TRefPointer<DynamicByteArray> existing;
  // The store is asked, not the list, so a record that is present without being listed also blocks
  // the insert. Here a negative status is the good case, which is why it is set back to MSUCCESS
  // before marshalling.
  m_rpSecureStore->Get(status, existing, ssid, false);
  if (status >= 0) {
    LogCritical(GetGlobalLog(), kMsgAlreadyStored, "X_ObjectAlreadyStored: ssid = " KV_SSID_FORMAT,
                KV_SSID_BYTES(ssid));
    status = MERR_OPEN_FOR_WRITE;
    return;
  }
  if ((status = m_scratch.SetSize(0, false)) < 0) return;
  {
    ExpandingByteArrayOutputStream out(m_scratch);
    status = MSUCCESS;
    object.Marshal(status, out);
    if (status < 0) return;
  }
  m_rpSecureStore->Put(status, ssid, m_scratch, true);
  if (status < 0) {
    LogCritical(GetGlobalLog(), 0, "C_PolicyStorePersistence: Insert of '%s' failed.",
                object.ObjectName().GetBuffer());
    RemoveFromSet(ssid);
    StatusCode undone = MSUCCESS;
    DropChanges(undone);
    return;
  }
  // The SSID joins the list only after its record was put, so the list written next does not name
  // a record that the store refused.
  m_SSIDSet.push_back(ssid);
  status = WriteSSIDSetAndCommit();
  if (status < 0) {
    // The store went back to its file; the set follows it.
    StatusCode undone = MSUCCESS;
    DropChanges(undone);
    ReadSSIDSet();
  }
}

void C_PolicyStorePersistence::Replace(StatusCode& status, const C_NamedObject& object) {
  PersistenceLock lock(m_lock);
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  // Any path below may change the list.
  m_positionsStale = true;
  SSID ssid;
  ComputeSSID(status, object.ObjectName(), ssid);
  if (status < 0) return;
  // Here the list decides whether the object exists, unlike in Insert, which asks the store.
  if (std::find(m_SSIDSet.begin(), m_SSIDSet.end(), ssid) == m_SSIDSet.end()) {
    status = MERR_NOT_FOUND;
    return;
  }
  if ((status = m_scratch.SetSize(0, false)) < 0) return;
  {
    ExpandingByteArrayOutputStream out(m_scratch);
    status = MSUCCESS;
    object.Marshal(status, out);
    if (status < 0) return;
  }
  m_rpSecureStore->Put(status, ssid, m_scratch, true);
  if (status >= 0) {
    // Moves the SSID to the end: replacing the first of 1, 2, 3 gives 2, 3, 1. A walk with GetNext
    // that has just returned the replaced object therefore ends there.
    RemoveFromSet(ssid);
    m_SSIDSet.push_back(ssid);
    status = WriteSSIDSetAndCommit();
  }
  if (status < 0) {
    LogCritical(GetGlobalLog(), 0, "C_PolicyStorePersistence: Replace of '%s' failed.",
                object.ObjectName().GetBuffer());
    StatusCode undone = MSUCCESS;
    DropChanges(undone);
    // The list is read back as the store now holds it.
    ReadSSIDSet();
  }
}

void C_PolicyStorePersistence::Erase(StatusCode& status, const TConstString& name) {
  PersistenceLock lock(m_lock);
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  // Any path below may change the list.
  m_positionsStale = true;
  SSID ssid;
  ComputeSSID(status, name, ssid);
  if (status < 0) return;
  // A full copy, so that a failed list write can restore the exact order; putting the SSID back at
  // the end would not.
  const std::vector<SSID> before = m_SSIDSet;
  const bool removed = RemoveFromSet(ssid);
  const bool deferring = Deferring();
  if (deferring) {
    m_listChanged = true;
  } else if ((status = WriteSSIDSet()) < 0) {
    m_SSIDSet = before;
    StatusCode undone = MSUCCESS;
    DropChanges(undone);
    return;
  }
  // The shortened list and the erased record share one commit, so the store file does not show one
  // without the other.
  m_rpSecureStore->Erase(status, ssid);
  if (status < 0) {
    LogCritical(GetGlobalLog(), 0, "C_PolicyStorePersistence: Erase of '%s' failed.", name.GetBuffer());
    // The SSID goes back at the end, so GetNext reaches it last (the container shows it first).
    if (removed) m_SSIDSet.push_back(ssid);
    StatusCode undone = MSUCCESS;
    DropChanges(undone);
    // A failed undo is the graver result and replaces the status of the erase.
    if (undone < 0) status = undone;
    return;
  }
  // The erase stays uncommitted; m_listChanged already makes the set's end write the shortened
  // list.
  if (deferring) return;
  m_rpSecureStore->Commit(status);
  if (status < 0) ReadSSIDSet();
}

void C_PolicyStorePersistence::Clear(StatusCode& status) {
  PersistenceLock lock(m_lock);
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  // Any path below may change the list.
  m_positionsStale = true;
  const std::vector<SSID> before = m_SSIDSet;
  // Walks the copy and leaves m_SSIDSet alone until all records are erased. If the third of five
  // fails, the undo is meant to bring back the first two, and the list still names all five.
  for (const SSID& ssid : before) {
    m_rpSecureStore->Erase(status, ssid);
    if (status < 0) {
      LogCritical(GetGlobalLog(), 0, "C_PolicyStorePersistence: Clear failed");
      m_SSIDSet = before;
      StatusCode undone = MSUCCESS;
      DropChanges(undone);
      if (undone < 0)
        LogCritical(GetGlobalLog(), 0, "m_rpSecureStore->Undo() failed. mstatus = %d.", static_cast<int>(undone));
      return;
    }
  }
  m_SSIDSet.clear();
  status = WriteSSIDSetAndCommit();
  if (status < 0) {
    StatusCode undone = MSUCCESS;
    DropChanges(undone);
    ReadSSIDSet();
  }
}

void C_PolicyStorePersistence::GetNext(StatusCode& status, TRefPointer<C_NamedObject>& object,
                                       const C_NamedObject* previous) {
  PersistenceLock lock(m_lock);
  // The result is reset before `previous` is read, so the caller must keep `previous` alive
  // through a reference other than `object`.
  object.Reset();
  if (!lock.Held()) {
    status = MERR_FAILED;
    return;
  }
  if (m_SSIDSet.empty()) {
    status = MERR_NOT_FOUND;
    return;
  }
  std::size_t candidate = 0;
  if (previous != nullptr) {
    SSID ssid;
    ComputeSSID(status, previous->ObjectName(), ssid);
    if (status < 0) return;
    const std::size_t found = PositionInSet(ssid);
    // This gives the same status as the end of the list; the log line alone tells the two apart.
    if (found == m_SSIDSet.size()) {
      LogCritical(GetGlobalLog(), kMsgNotInStorage, "The object passed into GetNext was not found in storage");
      status = MERR_NOT_FOUND;
      return;
    }
    // In a list of three, a previous object at index 0 leads to index 1, while one at index 2
    // gives 3, the list's size, and ends the walk.
    candidate = found + 1;
    if (candidate == m_SSIDSet.size()) {
      status = MERR_NOT_FOUND;
      return;
    }
  }
  // A reference into the list, valid because the lock is held and nothing below changes the list.
  const SSID& wanted = m_SSIDSet[candidate];
  TRefPointer<DynamicByteArray> record;
  m_rpSecureStore->Get(status, record, wanted, false);
  if (status < 0) {
    LogCritical(GetGlobalLog(), kMsgNotStored, "X_ObjectNotStored: ssid = " KV_SSID_FORMAT, KV_SSID_BYTES(wanted));
    status = MERR_NOT_FOUND;
    return;
  }
  ByteArrayInputStream in(*record);
  status = MSUCCESS;
  UnmarshalNamedObject(status, object, in);
  if (status < 0) object.Reset();
}

// Sets the reason only for an incompatible version. When reading or writing the record fails, the
// caller's reason stays as it was and the status alone tells.
void CheckStoreVersion(StatusCode& status, E_SecureStoreErrorReason& reason, C_SecureStore& store) {
  static const SSID kVersionSSID;
  TRefPointer<DynamicByteArray> record;
  store.Get(status, record, kVersionSSID, false);
  if (status < 0) {
    // The record is eight bytes, major before minor, each with its high byte first: 00 00 00 06 00
    // 00 00 01 for version 6.1.
    std::uint8_t bytes[8];
    StoreU32BE(kPolicyStoreRPCMajor, bytes);
    StoreU32BE(kPolicyStoreRPCMinor, bytes + 4);
    store.Put(status, kVersionSSID, ConstByteArray(bytes, sizeof bytes), true);
    if (status >= 0) store.Commit(status);
    return;
  }
  ByteArrayInputStream in(*record);
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  if ((status = in.ReadU32BE(major)) < 0 || (status = in.ReadU32BE(minor)) < 0) return;
  // The major number must be equal, whereas the minor may be lower: 5.1 and 7.0 fail here, 6.2
  // fails at the minor test below, and 6.0 passes both.
  if (major != kPolicyStoreRPCMajor) {
    LogCritical(GetGlobalLog(), 0, "Incompatible .ssf file. RPCMajor is %d, but must be %d ", static_cast<int>(major),
                static_cast<int>(kPolicyStoreRPCMajor));
    reason = INCOMPATIBLE_VERSION;
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  if (minor > kPolicyStoreRPCMinor) {
    LogCritical(GetGlobalLog(), 0, "RPCMajor is %d, RPCMinor is %d, but must be equal to or less than %d",
                static_cast<int>(major), static_cast<int>(minor), static_cast<int>(kPolicyStoreRPCMinor));
    reason = INCOMPATIBLE_VERSION;
    status = MERR_INVALID_ARGUMENT;
    return;
  }
  status = MSUCCESS;
}

void OpenPolicyStoreSecureStore(StatusCode& status, E_SecureStoreErrorReason& reason,
                                TRefPointer<C_SecureStore>& store, const TConstString& name, const ByteArray& key,
                                bool startClean, C_SecureStoreFileSystem* files) {
  C_SecureStore::Open(status, reason, store, key, name, startClean, files);
  if (status >= 0) CheckStoreVersion(status, reason, *store);
  // Covers a failed open and a failed version check alike, so after an error the caller has no
  // store to go on with.
  if (status < 0) store.Reset();
}
