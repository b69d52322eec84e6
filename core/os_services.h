// Deferred work of the Wi-Fi driver: the global adapter list, one-shot millisecond timers over NDIS timer objects,
// per-adapter work items that a dispatcher thread hands to the system's I/O work items, and a per-adapter
// deferred-call thread (it finishes freeing timers that were freed at dispatch level).
//
// Outstanding work of an adapter (armed timers plus work items handed to the system and not yet finished) is
// counted, so that power transitions and teardown can hold new work, wait for running work and drain the queues.
#pragma once

#include "core/adapter.h"
#include "platform/kernel/kernel.h"
#include "platform/ndis/ndis.h"

// Pool tags.
#define MP_TIMER_TAG VK_TAG('C', 'v', 'n', '3')         // timer records
#define MP_NDIS_TIMER_TAG VK_TAG('C', 'v', 'n', '4')    // the NDIS timer objects behind them
#define MP_WORK_ITEM_TAG VK_TAG('C', 'v', 'n', '9')     // work-item records

#define MP_SEMAPHORE_LIMIT 0x7FFFFFFF
#define MP_SERVICE_THREAD_PRIORITY 16

// Kinds of the records that travel on the deferred-call and work-item queues.
#define MP_DEFER_KIND_TIMER_FREE 1u
#define MP_DEFER_KIND_WORK_ITEM 2u

// Timer flags.
#define MP_TIMER_FLAG_CANCELLED 0x1u

// Who holds a timer's Busy word: nobody, an expiry running the owner's routine, a free tearing it down, or an
// expiry whose routine must run once more because another expiry arrived (on another processor) meanwhile.
#define MP_TIMER_IDLE 0
#define MP_TIMER_BUSY_EXPIRY 1
#define MP_TIMER_BUSY_FREE 2
#define MP_TIMER_BUSY_EXPIRY_AGAIN 3

// Bounded waits of a timer free: 100000 stalls of 10 microseconds (one second).
#define MP_TIMER_FREE_STALL_US 10u
#define MP_TIMER_FREE_STALL_COUNT 100000u

// MpWaitWorkitemComplete: 600 sleeps of 100 ms (60 s).
#define MP_WORKITEM_WAIT_STEP_MS 100u
#define MP_WORKITEM_WAIT_STEPS 600u
// How long a stopping dispatcher waits for outstanding work to drain.
#define MP_WORKITEM_DRAIN_WAIT_MS 2000u

typedef VOID (*MP_DEFER_ROUTINE)(PVOID Context);
// Owner's timer routine, called at DISPATCH_LEVEL with (system argument 1, context, system arguments 2 and 3).
typedef VOID (*MP_TIMER_CALLBACK)(PVOID SystemArgument1, PVOID Context, PVOID SystemArgument2,
                                  PVOID SystemArgument3);

// A call handed to the adapter's deferred-call thread; runs there at PASSIVE_LEVEL with (context).
typedef struct _MP_DEFER_ITEM {
  LIST_ENTRY Link;
  ULONG Kind;
  MP_DEFER_ROUTINE Routine;
  PADAPTER Adapter;
  PVOID Context;
} MP_DEFER_ITEM, *PMP_DEFER_ITEM;

// A one-shot timer. Its head doubles as its own deferred-call item.
typedef struct _MP_TIMER {
  MP_DEFER_ITEM Defer;          // queue link, kind, deferred routine, adapter, deferred context
  LIST_ENTRY TimerListLink;     // on the global timer list
  LIST_ENTRY AllTimersLink;     // on the all-timers list
  NDIS_HANDLE NdisTimer;
  volatile LONG Flags;          // MP_TIMER_FLAG_*
  volatile LONG Pending;        // 1 from arming until the expiry was handled or the timer cancelled
  volatile LONG Busy;           // MP_TIMER_IDLE, or who holds the timer (MP_TIMER_BUSY_*)
  PVOID Context;
  MP_TIMER_CALLBACK Callback;
  PKTHREAD ExpiryThread;        // the thread running the owner's routine, while it runs
} MP_TIMER, *PMP_TIMER;

struct _MP_WORK_ITEM;
// One running call of a work item's routine (it lives on the running thread's stack). An item queued again
// while its routine still returns may run twice at once.
typedef struct _MP_WORK_ITEM_RUN {
  struct _MP_WORK_ITEM_RUN* Next;
  PKTHREAD Thread;
} MP_WORK_ITEM_RUN;

// Owner's work-item routine, called at PASSIVE_LEVEL with (context, work item).
typedef VOID (*MP_WORK_ITEM_CALLBACK)(PVOID Context, struct _MP_WORK_ITEM* WorkItem);

typedef struct _MP_WORK_ITEM {
  LIST_ENTRY Link;              // on the adapter's work-item queue; points to itself when not queued
  ULONG Kind;                   // MP_DEFER_KIND_WORK_ITEM
  MP_WORK_ITEM_CALLBACK Callback;
  PADAPTER Adapter;
  PVOID Context;
  LIST_ENTRY WorkItemListLink;  // on the global work-item list
  struct _MP_WORK_ITEM* Self;   // handed to the callback
  ULONG Word1;                  // kept for the callback
  ULONG Word2;                  // kept for the callback
  ULONG Word3;                  // non-zero: runs even while the dispatcher stops
  MP_WORK_ITEM_CALLBACK Dropped;  // called instead of Callback when the dispatcher drops the item
  NDIS_HANDLE NdisWorkItem;
  // Under the adapter's work-item lock: hand-offs to the system not yet finished, the calls of the owner's
  // routine that run now, and a free asked for while the system still held the item (finished by the last
  // hand-off, which then skips the routine if it has not started).
  LONG Active;
  MP_WORK_ITEM_RUN* Runs;
  BOOLEAN FreeRequested;
} MP_WORK_ITEM, *PMP_WORK_ITEM;

// ----- Globals and the adapter list --------------------------------------------------------------------------
// Initialises the adapter list, the timer list and the work-item list. The driver entry calls it last.
VOID MpOsGlobalsInit();
VOID MpAdapterListAdd(PADAPTER Adapter);
VOID MpAdapterListRemove(PADAPTER Adapter);
// The adapter whose miniport handle matches, or null.
PADAPTER MpAdapterFind(NDIS_HANDLE MiniportAdapterHandle);

// ----- Timers ------------------------------------------------------------------------------------------------
NDIS_STATUS MpTimerAlloc(NDIS_HANDLE NdisHandle, PMP_TIMER* Timer, MP_TIMER_CALLBACK Callback, PVOID Context);
// The form used by the 802.11 stack and the offload layers: the holder's first field is the NDIS handle.
NDIS_STATUS MpTimerInit(PVOID Holder, PMP_TIMER* Timer, MP_TIMER_CALLBACK Callback, PVOID Context);
// 1 when armed, 0 when refused (no timer, no NDIS timer object, or the deferred-call thread stops). A timer that
// is already armed has its expiry moved.
ULONG MpTimerSet(PMP_TIMER* Timer, ULONG Milliseconds);
// 1 for no timer; otherwise whether the timer was still queued. The callback does not run after a cancel.
ULONG MpTimerCancel(PMP_TIMER* Timer);
// Frees the timer and clears the reference; at DISPATCH_LEVEL the free is finished later on the deferred-call
// thread and the reference is left as it is.
VOID MpTimerFree(PMP_TIMER* Timer);
PVOID MpTimerGetContext(PMP_TIMER Timer);
// At unload: frees every timer still allocated.
VOID MpTimerFreeAll();
// The NDIS timer routine and the deferred free (exposed for the platform's timer objects and the defer thread).
VOID MpTimerCallback(PVOID SystemArgument1, PVOID Context, PVOID SystemArgument2, PVOID SystemArgument3);
VOID MpTimerFreeDeferred(PVOID Context);

// ----- Work items --------------------------------------------------------------------------------------------
PMP_WORK_ITEM MpWorkItemAlloc(NDIS_HANDLE NdisHandle);
// Null does nothing. An item still on the dispatcher's queue is taken off it; an item the system still holds is
// freed when its routine has ended (and its routine is not called when it has not started).
VOID MpWorkItemFree(PMP_WORK_ITEM WorkItem);
// Queues the item for the dispatcher; an item must not be queued again before it has run. Null does nothing.
// TRUE when the routine (or the owner's drop routine) will be called for this queueing; FALSE when nothing will
// (a null item, an item already waiting on the queue, a stopped dispatcher with no drop routine).
BOOLEAN MpWorkItemQueue(PMP_WORK_ITEM WorkItem, MP_WORK_ITEM_CALLBACK Callback, PVOID Context, ULONG Word1,
                        ULONG Word2, ULONG Word3);
// An owner whose queued context must not be lost names a routine the dispatcher calls, with the context the item
// was queued with, when it drops the item instead of running it: an item still queued when the dispatcher stops
// (and not marked to run anyway) is dropped on the stopping dispatcher at passive level; an item queued after it
// stopped is dropped at once on the queueing thread, at the caller's IRQL. The routine owns the item from then on
// (it usually frees it with what it carried). Without one, a dropped item stays allocated and idle for its owner.
VOID MpWorkItemSetDropRoutine(PMP_WORK_ITEM WorkItem, MP_WORK_ITEM_CALLBACK Dropped);
NTSTATUS MpWorkItemHold(PADAPTER Adapter);
NTSTATUS MpWorkItemResume(PADAPTER Adapter);
VOID MpWaitWorkitemComplete(PADAPTER Adapter);
VOID MpWorkItemRun(PVOID Context, NDIS_HANDLE NdisIoWorkItemHandle);

// ----- Threads -----------------------------------------------------------------------------------------------
NTSTATUS MpDeferThreadStart(PADAPTER Adapter);
NTSTATUS MpWorkItemThreadStart(PADAPTER Adapter);
VOID MpDeferThreadStop(PADAPTER Adapter);
VOID MpWorkItemThreadStop(PADAPTER Adapter);
VOID MpDeferQueue(PMP_DEFER_ITEM Item);
VOID MpDeferThreadMain(PVOID Context);
VOID MpWorkItemThreadMain(PVOID Context);

// Drops one unit of the adapter's outstanding work; signals the drain event when it reaches zero while the
// adapter's threads stop.
VOID MpOutstandingWorkDone(PADAPTER Adapter);
