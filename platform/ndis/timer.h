// Timers, work items, sleeping and up-time. Timers run on one timer thread of the layer and work
// items on one worker thread, each in the order they fall due or were scheduled. Both threads
// start with the first timer set or work item scheduled.
#pragma once

#include "ndis/types.h"

using PNDIS_TIMER_FUNCTION = void (*)(PVOID systemSpecific1, PVOID functionContext, PVOID systemSpecific2,
                                      PVOID systemSpecific3);

// A timer lives in its owner's memory; the fields belong to the layer. Cancel a timer before its
// memory goes.
struct NDIS_TIMER {
  PNDIS_TIMER_FUNCTION Function;
  PVOID FunctionContext;
  std::uint64_t DueMs;
  UINT PeriodMs;  // 0 for a one-shot timer
  BOOLEAN Armed;
  NDIS_TIMER* Next;
};
using PNDIS_TIMER = NDIS_TIMER*;
using NDIS_MINIPORT_TIMER = NDIS_TIMER;
using PNDIS_MINIPORT_TIMER = NDIS_MINIPORT_TIMER*;

void NdisInitializeTimer(PNDIS_TIMER timer, PNDIS_TIMER_FUNCTION function, PVOID functionContext);
// Arms (or re-arms) the timer to run once, `milliseconds` from now.
void NdisSetTimer(PNDIS_TIMER timer, UINT milliseconds);
// Disarms the timer; *cancelled tells whether it was armed. When its function is running on the
// timer thread, the call returns after it has finished (unless made from that function).
void NdisCancelTimer(PNDIS_TIMER timer, PBOOLEAN cancelled);

// The miniport forms; the adapter handle is not needed on this host.
void NdisMInitializeTimer(PNDIS_MINIPORT_TIMER timer, NDIS_HANDLE miniportAdapterHandle,
                          PNDIS_TIMER_FUNCTION function, PVOID functionContext);
void NdisMSetTimer(PNDIS_MINIPORT_TIMER timer, UINT milliseconds);
// Runs the function every `milliseconds` until cancelled.
void NdisMSetPeriodicTimer(PNDIS_MINIPORT_TIMER timer, UINT milliseconds);
void NdisMCancelTimer(PNDIS_MINIPORT_TIMER timer, PBOOLEAN cancelled);

struct NDIS_WORK_ITEM;
using NDIS_PROC = void (*)(NDIS_WORK_ITEM* workItem, PVOID context);

// A work item lives in its owner's memory; its routine may free it.
struct NDIS_WORK_ITEM {
  PVOID Context;
  NDIS_PROC Routine;
  NDIS_WORK_ITEM* Next;
  BOOLEAN Queued;
};
using PNDIS_WORK_ITEM = NDIS_WORK_ITEM*;

void NdisInitializeWorkItem(PNDIS_WORK_ITEM workItem, NDIS_PROC routine, PVOID context);
// Queues the item for the worker thread; NDIS_STATUS_FAILURE when it is queued already.
NDIS_STATUS NdisScheduleWorkItem(PNDIS_WORK_ITEM workItem);

// Sleeps the calling thread for real time.
void NdisMSleep(ULONG microseconds);
// Milliseconds of the layer's clock.
void NdisGetSystemUpTime(PULONG milliseconds);

namespace ndis {

// Disarms the timer as NdisCancelTimer does, and tells whether it was armed, but returns at once
// even while its function runs: for a caller that holds a lock the function may be waiting for.
// The function may then still run to its end after the call; its memory must stay.
BOOLEAN DisarmTimer(PNDIS_TIMER timer);

// Blocks until no work item is queued or running.
void WaitForWorkItems();

}  // namespace ndis
