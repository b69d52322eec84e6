// Per-adapter work items: a dispatcher thread hands queued items to the system's I/O work items, which run the
// owner's routine at passive level. Holding the adapter's work keeps items queued; stopping the dispatcher runs
// only the items marked to run anyway.
#include "core/log.h"
#include "core/os_services.h"
#include "core/os_services_internal.h"

namespace {

LIST_ENTRY MpWorkItemList;  // every live work item
NDIS_SPIN_LOCK MpWorkItemListLock;

bool MpWorkItemIsQueued(PMP_WORK_ITEM w) { return w->Link.Flink != &w->Link; }

// Unlinks and frees the record; nothing of the item is used afterwards.
void MpWorkItemRelease(PMP_WORK_ITEM w) {
  NdisAcquireSpinLock(&MpWorkItemListLock);
  RemoveEntryList(&w->WorkItemListLink);
  NdisReleaseSpinLock(&MpWorkItemListLock);
  NdisFreeIoWorkItem(w->NdisWorkItem);
  NdisFreeMemory(w, 0, 0);
}

// Pops the head of the adapter's queue under its lock, or returns null.
PMP_WORK_ITEM MpWorkItemPopLocked(PADAPTER a) {
  if (IsListEmpty(&a->WorkItemQueue)) return nullptr;
  PMP_WORK_ITEM w = CONTAINING_RECORD(RemoveHeadList(&a->WorkItemQueue), MP_WORK_ITEM, Link);
  InitializeListHead(&w->Link);
  return w;
}

// True when the routine of the item runs on the calling thread (a free from inside the routine).
bool MpWorkItemRunsHereLocked(PMP_WORK_ITEM w) {
  for (MP_WORK_ITEM_RUN* r = w->Runs; r != nullptr; r = r->Next) {
    if (r->Thread == KeGetCurrentThread()) return true;
  }
  return false;
}

// Calls the owner's routine (or, for an item the dispatcher dropped, its drop routine) for one hand-off counted in
// Active, unless the item was freed meanwhile; the last hand-off of a freed item releases it.
void MpWorkItemInvoke(PMP_WORK_ITEM w, bool dropped = false) {
  PADAPTER a = w->Adapter;
  MP_WORK_ITEM_RUN run = {nullptr, KeGetCurrentThread()};
  NdisAcquireSpinLock(&a->WorkItemLock);
  const MP_WORK_ITEM_CALLBACK routine = dropped ? w->Dropped : w->Callback;
  const bool call = !w->FreeRequested && routine != nullptr;
  if (call) {
    run.Next = w->Runs;
    w->Runs = &run;
  }
  NdisReleaseSpinLock(&a->WorkItemLock);
  if (call) routine(w->Context, w);
  NdisAcquireSpinLock(&a->WorkItemLock);
  if (call) {
    MP_WORK_ITEM_RUN** link = &w->Runs;
    while (*link != &run) link = &(*link)->Next;
    *link = run.Next;
  }
  const bool release = --w->Active == 0 && w->FreeRequested;
  NdisReleaseSpinLock(&a->WorkItemLock);
  if (release) MpWorkItemRelease(w);
}

}  // namespace

VOID MpWorkItemGlobalsInit() {
  InitializeListHead(&MpWorkItemList);
  NdisAllocateSpinLock(&MpWorkItemListLock);
}

PMP_WORK_ITEM MpWorkItemAlloc(NDIS_HANDLE NdisHandle) {
  PMP_WORK_ITEM w = (PMP_WORK_ITEM)NdisAllocateMemoryWithTagPriority(NdisHandle, sizeof(MP_WORK_ITEM),
                                                                      MP_WORK_ITEM_TAG, NormalPoolPriority);
  if (w == nullptr) return nullptr;
  NdisZeroMemory(w, sizeof(*w));
  w->Adapter = MpAdapterFind(NdisHandle);
  if (w->Adapter == nullptr) {
    NdisFreeMemory(w, 0, 0);
    return nullptr;
  }
  w->NdisWorkItem = NdisAllocateIoWorkItem(NdisHandle);
  if (w->NdisWorkItem == nullptr) {
    NdisFreeMemory(w, 0, 0);
    return nullptr;
  }
  InitializeListHead(&w->Link);
  w->Kind = MP_DEFER_KIND_WORK_ITEM;
  w->Self = w;
  NdisAcquireSpinLock(&MpWorkItemListLock);
  InsertTailList(&MpWorkItemList, &w->WorkItemListLink);
  NdisReleaseSpinLock(&MpWorkItemListLock);
  return w;
}

VOID MpWorkItemFree(PMP_WORK_ITEM WorkItem) {
  if (WorkItem == nullptr) return;
  PADAPTER a = WorkItem->Adapter;
  const KIRQL irql = KeGetCurrentIrql();

  // An item still on the dispatcher's queue is taken off it, or the dispatcher would hand out a freed record.
  // An item the system still holds is freed by the system's call when it ends, and its routine is skipped if it
  // has not started. While the routine runs on another thread, a caller below dispatch level waits for it, so
  // that whatever the routine works on may be freed next.
  for (ULONG waitedMs = 0;; ++waitedMs) {
    NdisAcquireSpinLock(&a->WorkItemLock);
    if (MpWorkItemIsQueued(WorkItem)) {
      RemoveEntryList(&WorkItem->Link);
      InitializeListHead(&WorkItem->Link);
    }
    if (WorkItem->FreeRequested) {
      NdisReleaseSpinLock(&a->WorkItemLock);
      return;
    }
    if (WorkItem->Active == 0) {
      WorkItem->FreeRequested = TRUE;
      NdisReleaseSpinLock(&a->WorkItemLock);
      MpWorkItemRelease(WorkItem);
      return;
    }
    const bool mayWait = WorkItem->Runs != nullptr && !MpWorkItemRunsHereLocked(WorkItem) &&
                         irql < DISPATCH_LEVEL &&
                         waitedMs < MP_WORKITEM_WAIT_STEPS * MP_WORKITEM_WAIT_STEP_MS;
    if (!mayWait) {
      WorkItem->FreeRequested = TRUE;
      NdisReleaseSpinLock(&a->WorkItemLock);
      return;
    }
    NdisReleaseSpinLock(&a->WorkItemLock);
    NdisMSleep(1000);
  }
}

BOOLEAN MpWorkItemQueue(PMP_WORK_ITEM WorkItem, MP_WORK_ITEM_CALLBACK Callback, PVOID Context, ULONG Word1,
                        ULONG Word2, ULONG Word3) {
  if (WorkItem == nullptr) return FALSE;
  PADAPTER a = WorkItem->Adapter;
  NdisAcquireSpinLock(&a->WorkItemLock);
  if (a->WorkItemQueueClosed) {
    // Nothing would ever take the item off the queue of a stopped dispatcher.
    WorkItem->Callback = Callback;
    WorkItem->Context = Context;
    WorkItem->Word1 = Word1;
    WorkItem->Word2 = Word2;
    WorkItem->Word3 = Word3;
    const bool tell = WorkItem->Dropped != nullptr;
    if (tell) ++WorkItem->Active;
    NdisReleaseSpinLock(&a->WorkItemLock);
    if (tell) MpWorkItemInvoke(WorkItem, true);
    return tell ? TRUE : FALSE;
  }
  // An item still waiting on the queue cannot be linked in a second time (that would break the list): the
  // second queueing is dropped and the item runs once, with what it was first queued with.
  if (MpWorkItemIsQueued(WorkItem)) {
    NdisReleaseSpinLock(&a->WorkItemLock);
    MpLogPrint(0, nullptr, nullptr, "%s: work item %p is already queued, ignored\n", "MpWorkItemQueue", WorkItem);
    return FALSE;
  }
  WorkItem->Callback = Callback;
  WorkItem->Context = Context;
  WorkItem->Word1 = Word1;
  WorkItem->Word2 = Word2;
  WorkItem->Word3 = Word3;
  InsertTailList(&a->WorkItemQueue, &WorkItem->Link);
  NdisReleaseSpinLock(&a->WorkItemLock);
  if (!MpAdapterTestStatus(a, MP_ADAPTER_POWER_PAUSED)) KeReleaseSemaphore(&a->WorkItemSemaphore, 0, 1, FALSE);
  return TRUE;
}

VOID MpWorkItemSetDropRoutine(PMP_WORK_ITEM WorkItem, MP_WORK_ITEM_CALLBACK Dropped) {
  if (WorkItem != nullptr) WorkItem->Dropped = Dropped;
}

NTSTATUS MpWorkItemHold(PADAPTER Adapter) {
  if (Adapter == nullptr) return STATUS_UNSUCCESSFUL;
  InterlockedIncrement(&Adapter->WorkItemHoldCount);
  return STATUS_SUCCESS;
}

NTSTATUS MpWorkItemResume(PADAPTER Adapter) {
  if (Adapter == nullptr) return STATUS_UNSUCCESSFUL;
  for (;;) {
    LONG held = ReadAcquire(&Adapter->WorkItemHoldCount);
    if (held == 0) return STATUS_SUCCESS;
    if (InterlockedCompareExchange(&Adapter->WorkItemHoldCount, held - 1, held) == held) break;
  }
  NdisAcquireSpinLock(&Adapter->WorkItemLock);
  const bool pending = !IsListEmpty(&Adapter->WorkItemQueue);
  NdisReleaseSpinLock(&Adapter->WorkItemLock);
  if (pending) KeReleaseSemaphore(&Adapter->WorkItemSemaphore, 0, 1, FALSE);
  return STATUS_SUCCESS;
}

VOID MpWaitWorkitemComplete(PADAPTER Adapter) {
  if (Adapter == nullptr) return;
  bool waited = false;
  for (ULONG i = 0; i < MP_WORKITEM_WAIT_STEPS && ReadAcquire(&Adapter->WorkItemRunning) != 0; ++i) {
    NdisMSleep(MP_WORKITEM_WAIT_STEP_MS * 1000);
    waited = true;
  }
  if (waited) MpLogPrint(0, nullptr, nullptr, "MpWaitWorkitemComplete: wait workitem to complete.\n");
}

VOID MpWorkItemRun(PVOID Context, NDIS_HANDLE NdisIoWorkItemHandle) {
  PMP_WORK_ITEM w = (PMP_WORK_ITEM)Context;
  PADAPTER a = w->Adapter;
  MpWorkItemInvoke(w);
  InterlockedDecrement(&a->WorkItemRunning);
  MpOutstandingWorkDone(a);
}

// ----- Dispatcher thread -------------------------------------------------------------------------------------

NTSTATUS MpWorkItemThreadStart(PADAPTER Adapter) {
  InitializeListHead(&Adapter->WorkItemQueue);
  NdisAllocateSpinLock(&Adapter->WorkItemLock);
  KeInitializeSemaphore(&Adapter->WorkItemSemaphore, 0, MP_SEMAPHORE_LIMIT);
  WriteRelease(&Adapter->WorkItemStop, 0);
  Adapter->WorkItemQueueClosed = FALSE;
  // The deferred-call thread (started later, at open) initialises the drain event again; until then the
  // dispatcher must still find a valid event when it stops.
  if (Adapter->DeferThread == nullptr) KeInitializeEvent(&Adapter->WorkDrainEvent, NotificationEvent, FALSE);
  return MpStartServiceThread(MpWorkItemThreadMain, Adapter, &Adapter->WorkItemThread);
}

VOID MpWorkItemThreadMain(PVOID Context) {
  PADAPTER a = (PADAPTER)Context;
  KeSetPriorityThread(KeGetCurrentThread(), MP_SERVICE_THREAD_PRIORITY);
  for (;;) {
    KeWaitForSingleObject(&a->WorkItemSemaphore, Executive, KernelMode, FALSE, nullptr);
    if (ReadAcquire(&a->WorkItemStop) != 0) break;
    for (;;) {
      NdisAcquireSpinLock(&a->WorkItemLock);
      PMP_WORK_ITEM w = MpWorkItemPopLocked(a);
      if (w == nullptr) {
        NdisReleaseSpinLock(&a->WorkItemLock);
        break;
      }
      if (w->Callback == nullptr) {
        NdisReleaseSpinLock(&a->WorkItemLock);
        continue;
      }
      if (ReadAcquire(&a->WorkItemHoldCount) != 0) {
        InsertHeadList(&a->WorkItemQueue, &w->Link);  // resumed by MpWorkItemResume
        NdisReleaseSpinLock(&a->WorkItemLock);
        break;
      }
      ++w->Active;
      NDIS_HANDLE ioWorkItem = w->NdisWorkItem;
      InterlockedIncrement(&a->OutstandingWork);
      InterlockedIncrement(&a->WorkItemRunning);
      NdisReleaseSpinLock(&a->WorkItemLock);
      NdisQueueIoWorkItem(ioWorkItem, MpWorkItemRun, w);
    }
  }

  // Stopping: only items marked to run anyway are called, here on this thread; the rest are dropped (and their
  // owners told, when they asked). The queue closes once found empty, so that no item is left on it.
  for (;;) {
    NdisAcquireSpinLock(&a->WorkItemLock);
    PMP_WORK_ITEM w = MpWorkItemPopLocked(a);
    if (w == nullptr) {
      a->WorkItemQueueClosed = TRUE;
      NdisReleaseSpinLock(&a->WorkItemLock);
      break;
    }
    const bool run = w->Word3 != 0 && w->Callback != nullptr;
    const bool tell = !run && w->Dropped != nullptr;
    if (run || tell) ++w->Active;
    NdisReleaseSpinLock(&a->WorkItemLock);
    if (run || tell) MpWorkItemInvoke(w, tell);
  }
  LARGE_INTEGER timeout;
  timeout.QuadPart = -(LONGLONG)MP_WORKITEM_DRAIN_WAIT_MS * 10000;
  KeWaitForSingleObject(&a->WorkDrainEvent, Executive, KernelMode, FALSE, &timeout);
  PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID MpWorkItemThreadStop(PADAPTER Adapter) {
  PKTHREAD thread = (PKTHREAD)InterlockedExchangePointer((PVOID volatile*)&Adapter->WorkItemThread, nullptr);
  if (thread == nullptr) return;
  WriteRelease(&Adapter->WorkItemStop, 1);
  KeReleaseSemaphore(&Adapter->WorkItemSemaphore, 0, 1, FALSE);
  // Without a deferred-call thread (an adapter freed before it was opened) nobody else releases the drain wait.
  if (ReadAcquire(&Adapter->OutstandingWork) == 0) KeSetEvent(&Adapter->WorkDrainEvent, 0, FALSE);
  MpJoinServiceThread(thread);
  InitializeListHead(&Adapter->WorkItemQueue);
}
