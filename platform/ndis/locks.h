// Spin locks and read-write locks. Neither is recursive for a writer; records that hold them are
// plain memory, so a lock is set up and freed by the calls below, not by a constructor.
#pragma once

#include <pthread.h>

#include "ndis/types.h"

struct NDIS_SPIN_LOCK {
  pthread_mutex_t Lock;
};
using PNDIS_SPIN_LOCK = NDIS_SPIN_LOCK*;

void NdisAllocateSpinLock(PNDIS_SPIN_LOCK lock);
void NdisFreeSpinLock(PNDIS_SPIN_LOCK lock);
void NdisAcquireSpinLock(PNDIS_SPIN_LOCK lock);
void NdisReleaseSpinLock(PNDIS_SPIN_LOCK lock);
// The same at dispatch level (the caller already runs there); on this host there is no difference.
void NdisDprAcquireSpinLock(PNDIS_SPIN_LOCK lock);
void NdisDprReleaseSpinLock(PNDIS_SPIN_LOCK lock);

// Many readers or one writer. A thread that holds the lock for reading may take it for reading again.
struct NDIS_RW_LOCK {
  pthread_rwlock_t Lock;
};
using PNDIS_RW_LOCK = NDIS_RW_LOCK*;

// What one acquisition took, handed back to the release.
struct LOCK_STATE {
  USHORT LockState;  // 1 read, 2 write, 0 none
};
using PLOCK_STATE = LOCK_STATE*;

void NdisInitializeReadWriteLock(PNDIS_RW_LOCK lock);
void NdisAcquireReadWriteLock(PNDIS_RW_LOCK lock, BOOLEAN forWrite, PLOCK_STATE lockState);
void NdisReleaseReadWriteLock(PNDIS_RW_LOCK lock, PLOCK_STATE lockState);

namespace ndis {

// Releases what NdisInitializeReadWriteLock set up (the device's read-write locks need no
// clean-up; on this host the lock is given back before its memory is).
void FreeReadWriteLock(PNDIS_RW_LOCK lock);

}  // namespace ndis
