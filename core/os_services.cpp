// The global adapter list, the per-adapter service threads and the accounting of outstanding work.
#include "core/os_services.h"

#include "core/os_services_internal.h"

namespace {

// Adapters are chained through their own AdapterListLink, so the list allocates nothing. Once it
// is set up, every access to it here holds MpAdapterListLock.
LIST_ENTRY MpAdapterList;
NDIS_SPIN_LOCK MpAdapterListLock;

}  // namespace

// Must run before MpTimerAlloc, which searches this list through MpAdapterFind.
VOID MpOsGlobalsInit() {
  InitializeListHead(&MpAdapterList);
  NdisAllocateSpinLock(&MpAdapterListLock);
  MpTimerGlobalsInit();
  MpWorkItemGlobalsInit();
}

VOID MpAdapterListAdd(PADAPTER Adapter) {
  NdisAcquireSpinLock(&MpAdapterListLock);
  InsertTailList(&MpAdapterList, &Adapter->AdapterListLink);
  NdisReleaseSpinLock(&MpAdapterListLock);
}

VOID MpAdapterListRemove(PADAPTER Adapter) {
  NdisAcquireSpinLock(&MpAdapterListLock);
  RemoveEntryList(&Adapter->AdapterListLink);
  // A link that points to itself makes a repeated removal harmless: it unlinks the adapter from
  // itself and leaves the global list alone.
  InitializeListHead(&Adapter->AdapterListLink);
  NdisReleaseSpinLock(&MpAdapterListLock);
}

// Takes no reference: the lock covers only the walk, so the caller relies on the adapter staying
// allocated.
PADAPTER MpAdapterFind(NDIS_HANDLE MiniportAdapterHandle) {
  PADAPTER found = nullptr;
  NdisAcquireSpinLock(&MpAdapterListLock);
  for (PLIST_ENTRY e = MpAdapterList.Flink; e != &MpAdapterList; e = e->Flink) {
    PADAPTER a = CONTAINING_RECORD(e, ADAPTER, AdapterListLink);
    if (a->MiniportAdapterHandle == MiniportAdapterHandle) {
      found = a;
      break;
    }
  }
  NdisReleaseSpinLock(&MpAdapterListLock);
  return found;
}

// ----- Service threads ---------------------------------------------------------------------------------------

NTSTATUS MpStartServiceThread(PKSTART_ROUTINE Routine, PADAPTER Adapter, PKTHREAD* Thread) {
  HANDLE handle = nullptr;
  NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, Routine, Adapter);
  if (!NT_SUCCESS(status)) return status;
  PVOID object = nullptr;
  status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
  // The object reference, not the handle, keeps the thread object valid until MpJoinServiceThread,
  // so the handle is closed whether or not the reference was obtained.
  ZwClose(handle);
  if (NT_SUCCESS(status)) *Thread = (PKTHREAD)object;
  return status;
}

// The wait has no time limit, so the thread must have been told to stop before.
VOID MpJoinServiceThread(PKTHREAD Thread) {
  KeWaitForSingleObject(Thread, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(Thread);
}

VOID MpOutstandingWorkDone(PADAPTER Adapter) {
  // Either stopping thread may be the one that waits for the drain: the deferred-call thread stops first at
  // close, and work that ends between the two stops must still release the dispatcher's wait.
  if (InterlockedDecrement(&Adapter->OutstandingWork) == 0 &&
      (ReadAcquire(&Adapter->DeferStop) != 0 || ReadAcquire(&Adapter->WorkItemStop) != 0)) {
    KeSetEvent(&Adapter->WorkDrainEvent, 0, FALSE);
  }
}

// ----- Deferred-call thread ----------------------------------------------------------------------------------

NTSTATUS MpDeferThreadStart(PADAPTER Adapter) {
  // The new thread may run at once, so all it uses is set up before it is created. A DeferStop
  // left at 1 would end it after its first wake and make MpTimerSet refuse.
  InitializeListHead(&Adapter->DeferQueue);
  NdisAllocateSpinLock(&Adapter->DeferLock);
  KeInitializeSemaphore(&Adapter->DeferSemaphore, 0, MP_SEMAPHORE_LIMIT);
  WriteRelease(&Adapter->DeferStop, 0);
  KeInitializeEvent(&Adapter->WorkDrainEvent, NotificationEvent, FALSE);
  return MpStartServiceThread(MpDeferThreadMain, Adapter, &Adapter->DeferThread);
}

VOID MpDeferQueue(PMP_DEFER_ITEM Item) {
  PADAPTER a = Item->Adapter;
  NdisAcquireSpinLock(&a->DeferLock);
  InsertTailList(&a->DeferQueue, &Item->Link);
  NdisReleaseSpinLock(&a->DeferLock);
  // Released after the insert, so the woken thread finds the item.
  KeReleaseSemaphore(&a->DeferSemaphore, 0, 1, FALSE);
}

VOID MpDeferThreadMain(PVOID Context) {
  PADAPTER a = (PADAPTER)Context;
  KeSetPriorityThread(KeGetCurrentThread(), MP_SERVICE_THREAD_PRIORITY);
  for (;;) {
    KeWaitForSingleObject(&a->DeferSemaphore, Executive, KernelMode, FALSE, nullptr);
    // One wake empties the whole queue. With three items queued early the semaphore stands at 3:
    // the first wake runs all three, the next two find nothing.
    for (;;) {
      NdisAcquireSpinLock(&a->DeferLock);
      if (IsListEmpty(&a->DeferQueue)) {
        NdisReleaseSpinLock(&a->DeferLock);
        break;
      }
      PMP_DEFER_ITEM item = CONTAINING_RECORD(RemoveHeadList(&a->DeferQueue), MP_DEFER_ITEM, Link);
      InitializeListHead(&item->Link);
      // The lock is dropped first because the routine needs passive level and may free the record
      // that holds the item.
      NdisReleaseSpinLock(&a->DeferLock);
      if (item->Routine != nullptr) item->Routine(item->Context);
    }
    if (ReadAcquire(&a->DeferStop) != 0) break;
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID MpDeferThreadStop(PADAPTER Adapter) {
  // The exchange lets only one caller join and dereference the thread.
  PKTHREAD thread = (PKTHREAD)InterlockedExchangePointer((PVOID volatile*)&Adapter->DeferThread, nullptr);
  if (thread == nullptr) return;
  WriteRelease(&Adapter->DeferStop, 1);
  KeReleaseSemaphore(&Adapter->DeferSemaphore, 0, 1, FALSE);
  // Covers work that reached zero before DeferStop was raised, when MpOutstandingWorkDone had no
  // reason to signal.
  if (ReadAcquire(&Adapter->OutstandingWork) == 0) KeSetEvent(&Adapter->WorkDrainEvent, 0, FALSE);
  MpJoinServiceThread(thread);
  InitializeListHead(&Adapter->DeferQueue);
}
