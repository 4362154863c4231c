/*
 * Adapts the policy store's own creation call to the generic factory interface, turning the start
 * flag into 0 or 1 and the typed error reason into an int.
 */
#include "q2ike/database/policystorefactory.h"

#include "q2ike/system/eventqueue.h"

StatusCode C_PolicyStoreFactory::Create(const TConstString& name, const ByteArray& key, EventQueue* queue,
                                        int startClean, int& reason, TRefPointer<RefCountedObject>& store) {
  StatusCode status = MSUCCESS;
  E_SecureStoreErrorReason why = NO_ERROR_REASON;
  TRefPointer<C_PolicyStore> rpStore;
  C_PolicyStore::Create(status, why, rpStore, name, key, TRefPointer<EventQueue>(queue),
                        static_cast<std::uint8_t>(startClean != 0), m_files);
  // Set whatever the status, so a caller can read the reason after a failure.
  reason = static_cast<int>(why);
  store = static_cast<RefCountedObject*>(rpStore.Get());
  return status;
}
