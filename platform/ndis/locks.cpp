/*
 * Puts the NDIS lock calls on pthread mutexes and read-write locks, so a contended acquire blocks
 * in pthreads. The dispatch-level pair takes the same mutex as the plain pair.
 */
#include "ndis/locks.h"

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock) { pthread_mutex_init(&lock->Lock, nullptr); }
void NdisFreeSpinLock(PNDIS_SPIN_LOCK lock) { pthread_mutex_destroy(&lock->Lock); }
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock) { pthread_mutex_lock(&lock->Lock); }
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock) { pthread_mutex_unlock(&lock->Lock); }
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock) { pthread_mutex_lock(&lock->Lock); }
void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock) { pthread_mutex_unlock(&lock->Lock); }

void NdisInitializeReadWriteLock(PNDIS_RW_LOCK lock) { pthread_rwlock_init(&lock->Lock, nullptr); }

void NdisAcquireReadWriteLock(PNDIS_RW_LOCK lock, BOOLEAN forWrite, PLOCK_STATE lockState) {
  if (forWrite) {
    pthread_rwlock_wrlock(&lock->Lock);
    lockState->LockState = 2;
  } else {
    pthread_rwlock_rdlock(&lock->Lock);
    lockState->LockState = 1;
  }
}

// Works for either mode, since one pthread call releases readers and writers alike. The state is
// cleared while the lock is still held, and a state already 0 makes a repeated release do nothing.
void NdisReleaseReadWriteLock(PNDIS_RW_LOCK lock, PLOCK_STATE lockState) {
  if (lockState->LockState == 0) return;
  lockState->LockState = 0;
  pthread_rwlock_unlock(&lock->Lock);
}

namespace ndis {

void FreeReadWriteLock(PNDIS_RW_LOCK lock) { pthread_rwlock_destroy(&lock->Lock); }

}  // namespace ndis
