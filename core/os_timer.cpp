// One-shot millisecond timers over NDIS timer objects.
//
// Two atomic words guard a timer against its own expiry: `Pending` is 1 from arming until the expiry has been
// handled or the timer cancelled (it carries one unit of the adapter's outstanding work), and `Busy` is held by
// the expiry while the owner's routine runs and by a free while it tears the timer down. Busy tells the two
// holders apart: an expiry that meets a free drops itself, while one that meets a running expiry (a timer armed
// again and expiring on another processor) leaves a note, and the running expiry calls the routine once more.
#include "core/os_services.h"
#include "core/os_services_internal.h"

namespace {

LIST_ENTRY MpTimerList;  // every live timer
NDIS_SPIN_LOCK MpTimerListLock;
LIST_ENTRY MpAllTimersList;  // every allocated timer record, for the free at unload
NDIS_SPIN_LOCK MpAllTimersLock;
volatile LONG MpAllTimersState;  // 0 not initialised, 1 initialising, 2 initialised

void MpAllTimersInitOnce() {
  if (ReadAcquire(&MpAllTimersState) == 2) return;
  if (InterlockedCompareExchange(&MpAllTimersState, 1, 0) == 0) {
    InitializeListHead(&MpAllTimersList);
    NdisAllocateSpinLock(&MpAllTimersLock);
    WriteRelease(&MpAllTimersState, 2);
    return;
  }
  while (ReadAcquire(&MpAllTimersState) != 2) KeStallExecutionProcessor(1);
}

void MpTimerUnlink(PMP_TIMER t) {
  NdisAcquireSpinLock(&MpTimerListLock);
  RemoveEntryList(&t->TimerListLink);
  NdisReleaseSpinLock(&MpTimerListLock);
  NdisAcquireSpinLock(&MpAllTimersLock);
  RemoveEntryList(&t->AllTimersLink);
  NdisReleaseSpinLock(&MpAllTimersLock);
}

PMP_TIMER MpTimerOf(PMP_TIMER* Timer) { return Timer != nullptr ? *Timer : nullptr; }

}  // namespace

VOID MpTimerGlobalsInit() {
  InitializeListHead(&MpTimerList);
  NdisAllocateSpinLock(&MpTimerListLock);
}

NDIS_STATUS MpTimerAlloc(NDIS_HANDLE NdisHandle, PMP_TIMER* Timer, MP_TIMER_CALLBACK Callback, PVOID Context) {
  if (Timer == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  MpAllTimersInitOnce();

  PMP_TIMER t = (PMP_TIMER)NdisAllocateMemoryWithTagPriority(NdisHandle, sizeof(MP_TIMER), MP_TIMER_TAG,
                                                              NormalPoolPriority);
  if (t == nullptr) return NDIS_STATUS_RESOURCES;
  NdisZeroMemory(t, sizeof(*t));
  InitializeListHead(&t->Defer.Link);
  t->Defer.Adapter = MpAdapterFind(NdisHandle);
  if (t->Defer.Adapter == nullptr) {
    NdisFreeMemory(t, 0, 0);
    return NDIS_STATUS_FAILURE;
  }
  t->Callback = Callback;
  t->Context = Context;

  NDIS_TIMER_CHARACTERISTICS tc;
  NdisZeroMemory(&tc, sizeof(tc));
  tc.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
  tc.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
  tc.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
  tc.AllocationTag = MP_NDIS_TIMER_TAG;
  tc.TimerFunction = MpTimerCallback;
  tc.FunctionContext = t;
  NDIS_STATUS status = NdisAllocateTimerObject(NdisHandle, &tc, &t->NdisTimer);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFreeMemory(t, 0, 0);
    return status;
  }

  NdisAcquireSpinLock(&MpTimerListLock);
  InsertTailList(&MpTimerList, &t->TimerListLink);
  NdisReleaseSpinLock(&MpTimerListLock);
  NdisAcquireSpinLock(&MpAllTimersLock);
  InsertHeadList(&MpAllTimersList, &t->AllTimersLink);
  NdisReleaseSpinLock(&MpAllTimersLock);
  *Timer = t;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MpTimerInit(PVOID Holder, PMP_TIMER* Timer, MP_TIMER_CALLBACK Callback, PVOID Context) {
  if (Holder == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  return MpTimerAlloc(*(NDIS_HANDLE*)Holder, Timer, Callback, Context);
}

ULONG MpTimerSet(PMP_TIMER* Timer, ULONG Milliseconds) {
  PMP_TIMER t = MpTimerOf(Timer);
  if (t == nullptr || t->NdisTimer == nullptr) return 0;
  PADAPTER a = t->Defer.Adapter;
  if (ReadAcquire(&a->DeferStop) != 0) return 0;

  InterlockedAnd(&t->Flags, ~(LONG)MP_TIMER_FLAG_CANCELLED);
  if (InterlockedExchange(&t->Pending, 1) == 0) InterlockedIncrement(&a->OutstandingWork);
  LARGE_INTEGER due;
  due.QuadPart = -(LONGLONG)Milliseconds * 10000;
  NdisSetTimerObject(t->NdisTimer, due, 0, t);
  return 1;
}

ULONG MpTimerCancel(PMP_TIMER* Timer) {
  PMP_TIMER t = MpTimerOf(Timer);
  if (t == nullptr) return 1;
  if (t->NdisTimer == nullptr) return 0;
  PADAPTER a = t->Defer.Adapter;
  // The flag goes up first, so that an expiry already on its way finds it and skips the owner's routine.
  InterlockedOr(&t->Flags, MP_TIMER_FLAG_CANCELLED);
  BOOLEAN queued = NdisCancelTimerObject(t->NdisTimer);
  if (queued && InterlockedExchange(&t->Pending, 0) == 1) MpOutstandingWorkDone(a);
  return queued ? 1 : 0;
}

VOID MpTimerCallback(PVOID SystemArgument1, PVOID Context, PVOID SystemArgument2, PVOID SystemArgument3) {
  PMP_TIMER t = (PMP_TIMER)Context;
  if (ReadAcquire(&t->Pending) == 0) return;  // cancelled or freed meanwhile
  PADAPTER a = t->Defer.Adapter;
  for (;;) {
    LONG holder = InterlockedCompareExchange(&t->Busy, MP_TIMER_BUSY_EXPIRY, MP_TIMER_IDLE);
    if (holder == MP_TIMER_IDLE) break;
    if (holder == MP_TIMER_BUSY_FREE) {
      // A free holds the timer and waits for this expiry to show up; after this the record may be gone.
      if (InterlockedExchange(&t->Pending, 0) == 1) MpOutstandingWorkDone(a);
      return;
    }
    // Another expiry runs the routine: it runs it once more for this one when it is done (Pending stays set).
    if (holder == MP_TIMER_BUSY_EXPIRY_AGAIN) return;
    if (InterlockedCompareExchange(&t->Busy, MP_TIMER_BUSY_EXPIRY_AGAIN, MP_TIMER_BUSY_EXPIRY) ==
        MP_TIMER_BUSY_EXPIRY) {
      return;
    }
    // It was released meanwhile: look again.
  }

  ULONG finished = 0;
  for (;;) {
    if (InterlockedExchange(&t->Pending, 0) == 1) {
      finished++;
      if ((ReadAcquire(&t->Flags) & MP_TIMER_FLAG_CANCELLED) == 0 && t->Callback != nullptr) {
        __atomic_store_n(&t->ExpiryThread, KeGetCurrentThread(), __ATOMIC_RELEASE);
        t->Callback(SystemArgument1, t->Context, SystemArgument2, SystemArgument3);
        __atomic_store_n(&t->ExpiryThread, nullptr, __ATOMIC_RELEASE);
      }
    }
    // Released only when no note arrived; the record may be gone once released.
    if (InterlockedCompareExchange(&t->Busy, MP_TIMER_IDLE, MP_TIMER_BUSY_EXPIRY) == MP_TIMER_BUSY_EXPIRY) break;
    InterlockedExchange(&t->Busy, MP_TIMER_BUSY_EXPIRY);
  }
  while (finished-- > 0) MpOutstandingWorkDone(a);
}

namespace {

// Hands the free to the deferred-call thread, which calls MpTimerFree again at passive level (once per record).
VOID DeferTimerFree(PMP_TIMER t) {
  if (t->Defer.Kind == MP_DEFER_KIND_TIMER_FREE) return;
  t->Defer.Routine = MpTimerFreeDeferred;
  t->Defer.Context = t;
  t->Defer.Kind = MP_DEFER_KIND_TIMER_FREE;
  MpDeferQueue(&t->Defer);
}

}  // namespace

VOID MpTimerFree(PMP_TIMER* Timer) {
  PMP_TIMER t = MpTimerOf(Timer);
  if (t == nullptr || t->NdisTimer == nullptr) return;
  PADAPTER a = t->Defer.Adapter;

  // Inside its own routine the expiry already holds the timer for this thread: waiting for it would only spin
  // out the second and leave the timer alive, so the free goes straight to the deferred-call thread.
  const bool ownExpiry = __atomic_load_n(&t->ExpiryThread, __ATOMIC_ACQUIRE) == KeGetCurrentThread();
  if (!ownExpiry) {
    ULONG stalls = 0;
    while (InterlockedCompareExchange(&t->Busy, MP_TIMER_BUSY_FREE, MP_TIMER_IDLE) != MP_TIMER_IDLE) {
      if (++stalls > MP_TIMER_FREE_STALL_COUNT) {
        // A routine that runs on past the wait: the timer stays alive for it, but no later expiry may call the
        // routine once its owner has freed the timer; the deferred-call thread finishes the free after it ends.
        InterlockedOr(&t->Flags, MP_TIMER_FLAG_CANCELLED);
        DeferTimerFree(t);
        return;
      }
      KeStallExecutionProcessor(MP_TIMER_FREE_STALL_US);
    }
  }
  InterlockedOr(&t->Flags, MP_TIMER_FLAG_CANCELLED);

  if (!ownExpiry && KeGetCurrentIrql() < DISPATCH_LEVEL) {
    BOOLEAN queued = NdisCancelTimerObject(t->NdisTimer);
    if (!queued) {
      // An expiry that fired and has not started yet clears Pending when it finds the timer busy.
      for (ULONG i = 0; i < MP_TIMER_FREE_STALL_COUNT && ReadAcquire(&t->Pending) == 1; ++i) {
        KeStallExecutionProcessor(MP_TIMER_FREE_STALL_US);
      }
      if (ReadAcquire(&t->Pending) == 1) {
        // The late expiry must still find valid memory.
        InterlockedExchange(&t->Busy, MP_TIMER_IDLE);
        return;
      }
    }
    // A timer freed while armed gives back the outstanding work it carried.
    if (InterlockedExchange(&t->Pending, 0) == 1) MpOutstandingWorkDone(a);
    InterlockedExchange(&t->Busy, MP_TIMER_IDLE);
    NdisFreeTimerObject(t->NdisTimer);
    MpTimerUnlink(t);
    NdisFreeMemory(t, 0, 0);
    *Timer = nullptr;
    return;
  }

  // At dispatch level: the deferred-call thread finishes the free at passive level. Until then the cancelled
  // flag keeps any expiry from calling the owner's routine.
  DeferTimerFree(t);
  if (!ownExpiry) InterlockedExchange(&t->Busy, MP_TIMER_IDLE);
}

VOID MpTimerFreeDeferred(PVOID Context) {
  PMP_TIMER t = (PMP_TIMER)Context;
  t->Defer.Kind = 0;
  MpTimerFree(&t);
}

PVOID MpTimerGetContext(PMP_TIMER Timer) { return Timer != nullptr ? Timer->Context : nullptr; }

VOID MpTimerFreeAll() {
  if (ReadAcquire(&MpAllTimersState) != 2) return;
  NdisAcquireSpinLock(&MpAllTimersLock);
  while (!IsListEmpty(&MpAllTimersList)) {
    PMP_TIMER t = CONTAINING_RECORD(RemoveHeadList(&MpAllTimersList), MP_TIMER, AllTimersLink);
    NdisReleaseSpinLock(&MpAllTimersLock);
    NdisAcquireSpinLock(&MpTimerListLock);
    RemoveEntryList(&t->TimerListLink);
    NdisReleaseSpinLock(&MpTimerListLock);
    if (t->NdisTimer != nullptr) {
      NdisCancelTimerObject(t->NdisTimer);
      NdisFreeTimerObject(t->NdisTimer);
    }
    NdisFreeMemory(t, 0, 0);
    NdisAcquireSpinLock(&MpAllTimersLock);
  }
  NdisReleaseSpinLock(&MpAllTimersLock);
  WriteRelease(&MpAllTimersState, 0);
}
