// TAL receive. The host data path delivers each port's MSDUs in order per TID; here they are filtered, given the
// platform's frame metadata and their checksum verdicts, grouped into entries (one port and TID each) and indicated
// from the indication thread. The platform takes the lists of an entry inside the indication and gives them back
// later; the return thread puts their buffers back on the receive ring.
//
// Every MSDU handed in ends either indicated (and counted outstanding until returned) or back on the ring at once.
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/ol_rx.h"
#include "datapath/tal_rx.h"

namespace {

constexpr ULONG kThreadPriority = 16;
constexpr LONGLONG kStopPoll100ns = 100;

NDIS_HANDLE Platform(ol_txrx_pdev* pdev) { return pdev->tal.platform_handle; }

// The MSDU a list stands for.
yvf_nbuf_t MsduOf(PNET_BUFFER_LIST nbl) { return (yvf_nbuf_t)NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0]; }

// Counters and states changed under a lock or atomically and read without the lock.
LONG Load(volatile LONG* v) { return __atomic_load_n(v, __ATOMIC_ACQUIRE); }
// The queued count changes only under the queue lock: a plain store serves where a locked instruction costs tens
// of nanoseconds, twice per indicated entry; the readers without the lock load it atomically.
void AddQueuedLocked(tal_rx* rx, LONG n) {
  __atomic_store_n(&rx->queued, __atomic_load_n(&rx->queued, __ATOMIC_RELAXED) + n, __ATOMIC_RELEASE);
}
bool Held(PADAPTER a) { return a != nullptr && __atomic_load_n(&a->RxHold, __ATOMIC_ACQUIRE) != 0; }

ULONG VdevBit(ULONG vdev_id) { return vdev_id < 32 ? 1u << vdev_id : 1u << TAL_RX_NO_VDEV_BIT; }

tal_rx_pending_entry* EntryAlloc(tal_rx* rx) {
  tal_rx_pending_entry* e = nullptr;
  NdisAcquireSpinLock(&rx->entry_lock);
  if (!IsListEmpty(&rx->entry_free)) {
    e = CONTAINING_RECORD(RemoveHeadList(&rx->entry_free), tal_rx_pending_entry, link);
    rx->entries_in_use++;  // counted under the pool's lock, with the entry it counts
  }
  NdisReleaseSpinLock(&rx->entry_lock);
  return e;
}

void EntryFree(tal_rx* rx, tal_rx_pending_entry* e) {
  e->first = e->last = nullptr;
  e->count = 0;
  NdisAcquireSpinLock(&rx->entry_lock);
  // Last freed, first taken: the entry an indication just gave back is still in the cache for the next, where a
  // queue would hand out the one idle longest.
  InsertHeadList(&rx->entry_free, &e->link);
  rx->entries_in_use--;
  NdisReleaseSpinLock(&rx->entry_lock);
}

// Drops an entry that was never indicated: its frames go back to the ring, the entry to the pool.
void EntryDrop(ol_txrx_pdev* pdev, tal_rx* rx, tal_rx_pending_entry* e) {
  if (e->last != nullptr) NET_BUFFER_LIST_NEXT_NBL(e->last) = nullptr;
  tal_rx_return_frames_to_ring(pdev, e->first);
  EntryFree(rx, e);
}

void Signal(KEVENT* event) { KeSetEvent(event, 0, FALSE); }

void DropQueuedLocked(ol_txrx_pdev* pdev, tal_rx* rx, LIST_ENTRY* dropped, bool (*match)(tal_rx*, tal_rx_pending_entry*, ULONG),
                      ULONG port) {
  PLIST_ENTRY e = rx->pending.Flink;
  while (e != &rx->pending) {
    PLIST_ENTRY next = e->Flink;
    auto* entry = CONTAINING_RECORD(e, tal_rx_pending_entry, link);
    if (match == nullptr || match(rx, entry, port)) {
      RemoveEntryList(e);
      AddQueuedLocked(rx, -(LONG)entry->count);
      InsertTailList(dropped, e);
    }
    e = next;
  }
  (void)pdev;
}

void DropList(ol_txrx_pdev* pdev, tal_rx* rx, LIST_ENTRY* dropped) {
  while (!IsListEmpty(dropped)) EntryDrop(pdev, rx, CONTAINING_RECORD(RemoveHeadList(dropped), tal_rx_pending_entry, link));
}

bool StoppedOfPort(tal_rx* rx, tal_rx_pending_entry* e, ULONG port) {
  return (Load(&rx->stopped_mask) & VdevBit(e->vdev_id)) && (port == WDI_PORT_ANY || e->port_id == port);
}

// The frame's list, linked with a metadata record of the platform; false when the platform has none.
bool AttachMetadata(ol_txrx_pdev* pdev, yvf_nbuf_t msdu, USHORT port_id, UCHAR tid) {
  auto* nbl = (PNET_BUFFER_LIST)msdu->owner;
  PWDI_FRAME_METADATA md = pdev->tal.callbacks.AllocateFrameMetadata != nullptr
                               ? pdev->tal.callbacks.AllocateFrameMetadata(Platform(pdev))
                               : nullptr;
  if (md == nullptr || nbl == nullptr) return false;
  md->pNBL = nbl;
  md->PortId = port_id;
  md->ExTid = tid;
  md->RxFlags = 0;
  WDI_SET_FRAME_METADATA(nbl, md);
  NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo) = nullptr;  // a pooled list keeps its last frame's
  NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = msdu;
  NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
  return true;
}

void ProcessOneEntry(ol_txrx_pdev* pdev, tal_rx* rx, tal_rx_pending_entry* e) {
  bool hold = Held(pdev->tal.adapter);
  if (!hold && (Load(&rx->stopped_mask) & VdevBit(e->vdev_id))) {
    MpLogPrint(0, "OL", nullptr, "%s<== Vdev-%d is stopped\n", "tal_rx_process_one_entry", e->vdev_id);
    EntryDrop(pdev, rx, e);
    return;
  }
  NdisAcquireSpinLock(&rx->queue_lock);
  AddQueuedLocked(rx, e->count);
  tal_rx_pending_entry* joined = nullptr;
  if (rx->concat && rx->merge_limit == 0) {
    for (PLIST_ENTRY l = rx->pending.Flink; l != &rx->pending; l = l->Flink) {
      auto* q = CONTAINING_RECORD(l, tal_rx_pending_entry, link);
      if (q->port_id == e->port_id && q->tid == e->tid) {
        joined = q;
        break;
      }
    }
  }
  if (joined != nullptr) {
    NET_BUFFER_LIST_NEXT_NBL(joined->last) = e->first;
    joined->last = e->last;
    joined->count = (USHORT)(joined->count + e->count);
  } else {
    InsertTailList(&rx->pending, &e->link);
  }
  NdisReleaseSpinLock(&rx->queue_lock);
  if (joined != nullptr) {
    e->first = e->last = nullptr;
    EntryFree(rx, e);
  }
  if (hold) {
    MpLogPrint(0, "OL", nullptr, "Queue the packets\n");
    return;
  }
  Signal(&rx->ind_work);
}

// Frees the entry being built and the MSDUs not yet taken: the platform has no metadata or the pool no entry.
void FatalDrop(ol_txrx_pdev* pdev, tal_rx* rx, yvf_nbuf_t rest) {
  MpLogPrint(0, "OL", nullptr, "%s - Fatal error, and all msdus discarded.\n", "osif_tal_rx_deliver_data");
  if (rx->building != nullptr) {
    EntryDrop(pdev, rx, rx->building);
    rx->building = nullptr;
  }
  ol_rx_frames_free(pdev->htt_pdev, rest);
}

void IndicationThread(PVOID context) {
  auto* pdev = (ol_txrx_pdev*)context;
  tal_rx* rx = tal_rx_of(pdev);
  KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(pdev->tal.adapter, 0);
  ULONG affinity = g0 != nullptr ? (g0->ThreadAffinity >> 8) & 0xFF : 0;
  if (affinity != 0) KeSetSystemAffinityThreadEx(affinity);
  Signal(&rx->ind_started);
  PVOID objects[2] = {&rx->ind_work, &rx->ind_stop};
  for (;;) {
    NTSTATUS s = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (s == STATUS_WAIT_0 + 1) break;
    tal_rx_ind_process(pdev);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// The platform gave back `chain`: its frames go back to the ring and leave the outstanding count.
void TakeBack(ol_txrx_pdev* pdev, tal_rx* rx, PNET_BUFFER_LIST chain) {
  const LONG n = (LONG)tal_rx_return_frames_to_ring(pdev, chain);
  if (InterlockedExchangeAdd(&rx->outstanding, -n) - n <= 0) KeSetEvent(&rx->all_returned, 0, FALSE);
}

void DrainReturns(ol_txrx_pdev* pdev, tal_rx* rx) {
  for (;;) {
    NdisAcquireSpinLock(&rx->return_lock);
    tal_rx_return_record* r = nullptr;
    if (!IsListEmpty(&rx->returns)) r = CONTAINING_RECORD(RemoveHeadList(&rx->returns), tal_rx_return_record, link);
    NdisReleaseSpinLock(&rx->return_lock);
    if (r == nullptr) return;
    PNET_BUFFER_LIST chain = r->chain;
    r->chain = nullptr;
    NdisAcquireSpinLock(&rx->record_lock);
    InsertHeadList(&rx->record_free, &r->link);  // last freed, first taken, as the entry pool
    NdisReleaseSpinLock(&rx->record_lock);
    TakeBack(pdev, rx, chain);
  }
}

void ReturnThread(PVOID context) {
  auto* pdev = (ol_txrx_pdev*)context;
  tal_rx* rx = tal_rx_of(pdev);
  KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
  Signal(&rx->free_started);
  PVOID objects[2] = {&rx->free_work, &rx->free_stop};
  for (;;) {
    NTSTATUS s = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (s == STATUS_WAIT_0 + 1) break;
    DrainReturns(pdev, rx);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

bool StartThread(ol_txrx_pdev* pdev, HANDLE* handle, KEVENT* started, PKSTART_ROUTINE routine) {
  if (!NT_SUCCESS(PsCreateSystemThread(handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, pdev))) {
    *handle = nullptr;
    return false;
  }
  KeWaitForSingleObject(started, Executive, KernelMode, FALSE, nullptr);
  return true;
}

void StopThread(HANDLE* handle, KEVENT* stop) {
  if (*handle == nullptr) return;
  PVOID object = nullptr;
  NTSTATUS s = ObReferenceObjectByHandle(*handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object, nullptr);
  Signal(stop);
  if (NT_SUCCESS(s)) {
    KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(object);
  }
  ZwClose(*handle);
  *handle = nullptr;
}

void TakeStopGuard(tal_rx* rx) {
  LARGE_INTEGER poll;
  poll.QuadPart = -kStopPoll100ns;
  while (InterlockedCompareExchange(&rx->stop_guard, 1, 0) != 0) KeDelayExecutionThread(KernelMode, FALSE, &poll);
}

// The guard is taken by a compare-exchange, which orders what follows; letting it go needs only that what was done
// under it is seen first, which a releasing store gives without the locked exchange's tens of nanoseconds (paid once
// per indicated entry).
void ReleaseStopGuard(tal_rx* rx) { __atomic_store_n(&rx->stop_guard, 0, __ATOMIC_RELEASE); }

VOID tal_rx_detach(ol_txrx_pdev* pdev);

NDIS_STATUS tal_rx_attach(ol_txrx_pdev* pdev) {
  auto* rx = (tal_rx*)ol_txrx_zalloc(pdev->osdev, sizeof(tal_rx), TAL_RX_TAG);
  if (rx == nullptr) return NDIS_STATUS_RESOURCES;
  pdev->tal.rx = rx;
  rx->throttle = 15;
  rx->ind_status = TAL_RX_STATUS_PAUSED;
  NdisAllocateSpinLock(&rx->queue_lock);
  NdisAllocateSpinLock(&rx->entry_lock);
  NdisAllocateSpinLock(&rx->record_lock);
  NdisAllocateSpinLock(&rx->return_lock);
  InitializeListHead(&rx->pending);
  InitializeListHead(&rx->entry_free);
  InitializeListHead(&rx->record_free);
  InitializeListHead(&rx->returns);
  KeInitializeEvent(&rx->ind_started, NotificationEvent, FALSE);
  KeInitializeEvent(&rx->ind_stop, NotificationEvent, FALSE);
  KeInitializeEvent(&rx->ind_work, SynchronizationEvent, FALSE);
  KeInitializeEvent(&rx->free_started, NotificationEvent, FALSE);
  KeInitializeEvent(&rx->free_stop, NotificationEvent, FALSE);
  KeInitializeEvent(&rx->free_work, SynchronizationEvent, FALSE);
  KeInitializeEvent(&rx->all_returned, NotificationEvent, TRUE);
  rx->entries = (tal_rx_pending_entry*)ol_txrx_zalloc(pdev->osdev, TAL_RX_POOL_SIZE * sizeof(tal_rx_pending_entry),
                                                      OL_TXRX_TAG);
  rx->records = (tal_rx_return_record*)ol_txrx_zalloc(pdev->osdev, TAL_RX_POOL_SIZE * sizeof(tal_rx_return_record),
                                                      OL_TXRX_TAG);
  if (rx->entries == nullptr || rx->records == nullptr) {
    tal_rx_detach(pdev);
    return NDIS_STATUS_RESOURCES;
  }
  for (ULONG i = 0; i < TAL_RX_POOL_SIZE; i++) {
    InsertTailList(&rx->entry_free, &rx->entries[i].link);
    InsertTailList(&rx->record_free, &rx->records[i].link);
  }
  if (!StartThread(pdev, &rx->ind_thread, &rx->ind_started, IndicationThread)) {
    MpLogPrint(0, "OL", nullptr, "%s<== Fail to create ind_thread\n", "tal_rx_attach");
    tal_rx_detach(pdev);
    return NDIS_STATUS_RESOURCES;
  }
  if (!StartThread(pdev, &rx->free_thread, &rx->free_started, ReturnThread)) {
    MpLogPrint(0, "OL", nullptr, "%s<== Fail to create free_thread\n", "tal_rx_attach");
    tal_rx_detach(pdev);
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

VOID tal_rx_detach(ol_txrx_pdev* pdev) {
  tal_rx* rx = tal_rx_of(pdev);
  if (rx == nullptr) return;
  InterlockedExchange(&rx->stop_guard, 0);
  StopThread(&rx->ind_thread, &rx->ind_stop);
  StopThread(&rx->free_thread, &rx->free_stop);
  // Nothing indicates or returns any more: queued entries and frames still waiting for the return thread go back
  // to the ring before their records are freed.
  if (rx->entries != nullptr) {
    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    NdisAcquireSpinLock(&rx->queue_lock);
    DropQueuedLocked(pdev, rx, &dropped, nullptr, WDI_PORT_ANY);
    NdisReleaseSpinLock(&rx->queue_lock);
    DropList(pdev, rx, &dropped);
  }
  if (rx->records != nullptr) DrainReturns(pdev, rx);
  if (rx->entries_in_use != 0) {
    MpLogPrint(0, "OL", nullptr, "%s,Pool leak,in_use_cnt: %ld.\n", "tal_rx_detach", rx->entries_in_use);
  }
  RxFreeWbuf(pdev);
  if (rx->entries != nullptr) MpFreeMemory(rx->entries);
  if (rx->records != nullptr) MpFreeMemory(rx->records);
  NdisFreeSpinLock(&rx->queue_lock);
  NdisFreeSpinLock(&rx->entry_lock);
  NdisFreeSpinLock(&rx->record_lock);
  NdisFreeSpinLock(&rx->return_lock);
  pdev->tal.rx = nullptr;
  MpFreeMemory(rx);
}

}  // namespace

tal_rx* tal_rx_of(ol_txrx_pdev* pdev) { return pdev != nullptr ? (tal_rx*)pdev->tal.rx : nullptr; }

// ----- Initialisation -------------------------------------------------------------------------------------------

NDIS_STATUS TalRxInitialize(ol_txrx_pdev* pdev) {
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(pdev->tal.adapter, 0);
  NDIS_STATUS s = tal_rx_attach(pdev);
  if (s != NDIS_STATUS_SUCCESS) {
    MpLogPrint(0, "OL", nullptr, "tal_rx_attach failed, ndisStatus=%d\n", s);
    TalRxDeinitialize(pdev);
    return s;
  }
  s = RxAllocateWbuf(pdev);
  if (s != NDIS_STATUS_SUCCESS) {
    MpLogPrint(0, "OL", nullptr, "RxAllocateWbuf failed, ndisStatus=%d\n", s);
    TalRxDeinitialize(pdev);
    return s;
  }
  tal_rx* rx = tal_rx_of(pdev);
  rx->merge_limit = (USHORT)(g0 != nullptr ? g0->RxIndMsduNumThresh : 16);
  rx->concat = (USHORT)(g0 != nullptr ? g0->RxMsduConcat : 0);
  if (pdev->tal.adapter != nullptr) __atomic_store_n(&pdev->tal.adapter->RxHold, 0, __ATOMIC_RELEASE);
  return NDIS_STATUS_SUCCESS;
}

VOID TalRxDeinitialize(ol_txrx_pdev* pdev) { tal_rx_detach(pdev); }

BOOLEAN TalRxWaitForReturns(ol_txrx_pdev* pdev, ULONG timeout_ms) {
  tal_rx* rx = tal_rx_of(pdev);
  if (rx == nullptr) return TRUE;
  LARGE_INTEGER due;
  due.QuadPart = -(LONGLONG)timeout_ms * 10000;  // relative
  // Cleared before the count is read again: a return that brings it to 0 after the read sets the event after the
  // clear.
  while (Load(&rx->outstanding) > 0) {
    KeClearEvent(&rx->all_returned);
    if (Load(&rx->outstanding) <= 0) break;
    if (KeWaitForSingleObject(&rx->all_returned, Executive, KernelMode, FALSE, &due) == STATUS_TIMEOUT) {
      MpLogPrint(0, "OL", nullptr, "%s: %ld received frames not returned by the platform\n", "TalRxWaitForReturns",
                 Load(&rx->outstanding));
      return FALSE;
    }
  }
  return TRUE;
}

// ----- Delivery from the host data path ----------------------------------------------------------------------------

VOID osif_tal_rx_deliver_data(PVOID osif_vdev, USHORT, yvf_nbuf_t msdus, UCHAR tid) {
  PMP_PORT_DATAPATH port = osif_vdev != nullptr ? MpPortDataPath((PMP_PORT)osif_vdev) : nullptr;
  ol_txrx_vdev* vdev = port != nullptr ? port->TxRxVdev : nullptr;
  ol_txrx_pdev* pdev = vdev != nullptr ? vdev->pdev : nullptr;
  tal_rx* rx = tal_rx_of(pdev);
  if (rx == nullptr) {
    // No receive side: nobody can take them.
    if (pdev != nullptr) ol_rx_frames_free(pdev->htt_pdev, msdus);
    return;
  }
  htt_instance* htt = pdev->htt_pdev;
  PADAPTER adapter = pdev->tal.adapter;
  USHORT port_id = (USHORT)port->PortNumber;
  bool checksum = adapter != nullptr && adapter->RxOffloadDisable == 0 &&
                  (adapter->TxCsumIpv4Offload == 1 || adapter->TxCsumIpv6Offload == 1);
  rx->building = nullptr;
  tal_rx_filter_view filter;
  tal_rx_filter_view_of(port, &filter);
  while (msdus != nullptr) {
    yvf_nbuf_t msdu = msdus;
    msdus = msdus->next;
    msdu->next = nullptr;
    LONG load = Load(&rx->queued) + Load(&rx->outstanding);
    if (load > (LONG)TAL_RX_MAX_PENDING) {
      // The platform holds too many: the frame goes back to the ring unseen, and is counted.
      InterlockedIncrement(&rx->overload_drops);
      htt_rx_frame_free(htt, msdu);
      continue;
    }
    if (!tal_rx_packet_filter_check(&filter, msdu)) {
      htt_rx_frame_free(htt, msdu);
      continue;
    }
    if (!AttachMetadata(pdev, msdu, port_id, tid)) {
      htt_rx_frame_free(htt, msdu);
      FatalDrop(pdev, rx, msdus);
      return;
    }
    auto* nbl = (PNET_BUFFER_LIST)msdu->owner;
    if (checksum) tal_rx_fill_out_oobdata(pdev, msdu);
    tal_rx_pending_entry* e = rx->building;
    if (e == nullptr) {
      e = EntryAlloc(rx);
      if (e == nullptr) {
        pdev->tal.callbacks.FreeFrameMetadata(Platform(pdev), WDI_FRAME_METADATA_FROM_NBL(nbl));
        WDI_SET_FRAME_METADATA(nbl, nullptr);
        htt_rx_frame_free(htt, msdu);
        FatalDrop(pdev, rx, msdus);
        return;
      }
      e->count = 0;
      e->port_id = port_id;
      e->tid = tid;
      e->vdev_id = vdev->vdev_id;
      e->first = e->last = nbl;
      rx->building = e;
    } else {
      NET_BUFFER_LIST_NEXT_NBL(e->last) = nbl;
      e->last = nbl;
    }
    e->count++;
    if (rx->merge_limit != 0 && e->count >= rx->merge_limit) {
      rx->building = nullptr;
      ProcessOneEntry(pdev, rx, e);
    }
  }
  if (rx->building != nullptr) {
    tal_rx_pending_entry* e = rx->building;
    rx->building = nullptr;
    ProcessOneEntry(pdev, rx, e);
  }
}

// ----- Indication ------------------------------------------------------------------------------------------------

VOID tal_rx_ind_process(ol_txrx_pdev* pdev) {
  tal_rx* rx = tal_rx_of(pdev);
  NdisAcquireSpinLock(&rx->queue_lock);
  while (!IsListEmpty(&rx->pending) && Load(&rx->ind_status) == 0) {
    auto* e = CONTAINING_RECORD(RemoveHeadList(&rx->pending), tal_rx_pending_entry, link);
    if (rx->merge_limit != 0) {
      PLIST_ENTRY l = rx->pending.Flink;
      while (l != &rx->pending && e->count < rx->merge_limit) {
        PLIST_ENTRY next = l->Flink;
        auto* q = CONTAINING_RECORD(l, tal_rx_pending_entry, link);
        if (q->port_id == e->port_id && q->tid == e->tid) {
          RemoveEntryList(l);
          NET_BUFFER_LIST_NEXT_NBL(e->last) = q->first;
          e->last = q->last;
          e->count = (USHORT)(e->count + q->count);
          q->first = q->last = nullptr;
          EntryFree(rx, q);
        }
        l = next;
      }
    }
    rx->current = e;
    const ULONG resumes = rx->resumes;
    NdisReleaseSpinLock(&rx->queue_lock);

    bool dropped = false;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    if (InterlockedCompareExchange(&rx->stop_guard, 1, 0) != 0) {
      MpLogPrint(0, "OL", nullptr, "%s<== rx_stop in progress. ref_cnt = %d\n", "tal_rx_ind_process",
                 Load(&rx->stop_guard));
      dropped = true;
    } else {
      if (Load(&rx->stopped_mask) & VdevBit(e->vdev_id)) {
        MpLogPrint(0, "OL", nullptr, "%s pending packets dropped due to RX_STOP.\n", "tal_rx_ind_process");
        dropped = true;
      } else {
        LONG outstanding = Load(&rx->outstanding);
        ULONG flags = TAL_RX_FLAGS;
        if ((LONG)e->count + outstanding >= (LONG)TAL_RX_LOW_RESOURCES ||
            Load(&rx->queued) + outstanding >= (LONG)TAL_RX_MAX_PENDING) {
          flags |= TAL_RX_FLAG_LOW_RESOURCES;
        }
        status = (NDIS_STATUS)Load(&rx->ind_status);
        pdev->tal.callbacks.RxInorderDataIndication(Platform(pdev), flags, e->port_id, e->tid, 0, &status);
      }
      ReleaseStopGuard(rx);
    }
    NdisAcquireSpinLock(&rx->queue_lock);
    // Only a pause the platform returns is recorded, and only when no resume came since the indication began: a
    // success must not undo a pause another thread asked for meanwhile, nor the returned pause a later resume.
    if (status != NDIS_STATUS_SUCCESS && rx->resumes == resumes) InterlockedExchange(&rx->ind_status, (LONG)status);
    rx->current = nullptr;
    if (dropped || e->first != nullptr) {
      // Not taken by the platform (dropped, or left in the entry): back to the ring.
      AddQueuedLocked(rx, -(LONG)e->count);
      NdisReleaseSpinLock(&rx->queue_lock);
      EntryDrop(pdev, rx, e);
      NdisAcquireSpinLock(&rx->queue_lock);
    } else {
      EntryFree(rx, e);
    }
  }
  NdisReleaseSpinLock(&rx->queue_lock);
}

VOID TalHandler_RxGetMpdus(PVOID ctx, WDI_PORT_ID, UCHAR, PNET_BUFFER_LIST* out) {
  auto* pdev = (ol_txrx_pdev*)ctx;
  tal_rx* rx = tal_rx_of(pdev);
  *out = nullptr;
  if (rx == nullptr) return;
  NdisAcquireSpinLock(&rx->queue_lock);
  tal_rx_pending_entry* e = rx->current;
  if (e != nullptr && e->first != nullptr) {
    *out = e->first;
    AddQueuedLocked(rx, -(LONG)e->count);
    InterlockedExchangeAdd(&rx->outstanding, e->count);
    e->first = e->last = nullptr;
  }
  NdisReleaseSpinLock(&rx->queue_lock);
  PADAPTER adapter = pdev->tal.adapter;
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(adapter, 0);
  if (*out != nullptr && g0 != nullptr && g0->dataProtocolPrint && !(adapter->AdapterStatus & 0x41)) {
    for (PNET_BUFFER_LIST l = *out; l != nullptr; l = NET_BUFFER_LIST_NEXT_NBL(l)) {
      TalRxLogFrame(adapter, NET_BUFFER_LIST_FIRST_NB(l));
    }
  }
}

// ----- Returns -------------------------------------------------------------------------------------------------------

ULONG tal_rx_return_frames_to_ring(ol_txrx_pdev* pdev, PNET_BUFFER_LIST chain) {
  ULONG n = 0;
  while (chain != nullptr) {
    PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(chain);
    NET_BUFFER_LIST_NEXT_NBL(chain) = nullptr;
    PWDI_FRAME_METADATA md = WDI_FRAME_METADATA_FROM_NBL(chain);
    WDI_SET_FRAME_METADATA(chain, nullptr);
    yvf_nbuf_t msdu = MsduOf(chain);
    NET_BUFFER_LIST_MINIPORT_RESERVED(chain)[0] = nullptr;
    if (msdu != nullptr) {
      htt_rx_frame_free(pdev->htt_pdev, msdu);
      n++;
    }
    if (md != nullptr && pdev->tal.callbacks.FreeFrameMetadata != nullptr) {
      md->pNext = nullptr;
      pdev->tal.callbacks.FreeFrameMetadata(Platform(pdev), md);
    }
    chain = next;
  }
  return n;
}

VOID TalHandler_RxReturnFrames(PVOID ctx, PNET_BUFFER_LIST chain) {
  auto* pdev = (ol_txrx_pdev*)ctx;
  tal_rx* rx = tal_rx_of(pdev);
  if (rx == nullptr || chain == nullptr) return;
  tal_rx_return_record* r = nullptr;
  NdisAcquireSpinLock(&rx->record_lock);
  if (!IsListEmpty(&rx->record_free)) r = CONTAINING_RECORD(RemoveHeadList(&rx->record_free), tal_rx_return_record, link);
  NdisReleaseSpinLock(&rx->record_lock);
  if (r == nullptr) {
    TakeBack(pdev, rx, chain);
    return;
  }
  r->chain = chain;
  NdisAcquireSpinLock(&rx->return_lock);
  InsertTailList(&rx->returns, &r->link);
  NdisReleaseSpinLock(&rx->return_lock);
  Signal(&rx->free_work);
}

// ----- The platform's receive handlers -------------------------------------------------------------------------------

namespace {

// The stop bit of the port's vdev (the no-vdev bit when the port or its vdev is missing). The platform's port tasks
// fill and empty the adapter's port list on other threads and free the records they take out: the slot and the
// record are read under the list's read lock, which a removal takes for writing.
ULONG PortStopBit(PADAPTER adapter, WDI_PORT_ID port) {
  return TalWithListedPort(adapter, port, [](PMP_PORT p) {
    PMP_PORT_DATAPATH view = p != nullptr ? MpPortDataPath(p) : nullptr;
    return view != nullptr && view->TxRxVdev != nullptr ? VdevBit(view->TxRxVdev->vdev_id)
                                                         : 1u << TAL_RX_NO_VDEV_BIT;
  });
}

}  // namespace

VOID TalHandler_RxStop(PVOID ctx, WDI_PORT_ID port, PNDIS_STATUS status) {
  auto* pdev = (ol_txrx_pdev*)ctx;
  tal_rx* rx = tal_rx_of(pdev);
  MpLogPrint(0, "OL", nullptr, "%s==>Port_id - %d\n", "TalHandler_RxStop", port);
  if (rx != nullptr) {
    TakeStopGuard(rx);
    if (port == WDI_PORT_ANY) {
      InterlockedExchange(&rx->stopped_mask, (LONG)TAL_RX_STOPPED_ALL);
    } else {
      InterlockedOr(&rx->stopped_mask, (LONG)PortStopBit(pdev->tal.adapter, port));
    }
    ReleaseStopGuard(rx);
  }
  if (status != nullptr) *status = NDIS_STATUS_SUCCESS;
  MpLogPrint(0, "OL", nullptr, "%s<==\n", "TalHandler_RxStop");
}

VOID TalHandler_RxFlush(PVOID ctx, WDI_PORT_ID port) {
  auto* pdev = (ol_txrx_pdev*)ctx;
  tal_rx* rx = tal_rx_of(pdev);
  MpLogPrint(0, "OL", nullptr, "%s==>Port_id - %d\n", "TalHandler_RxFlush", port);
  if (rx != nullptr) {
    LIST_ENTRY dropped;
    InitializeListHead(&dropped);
    NdisAcquireSpinLock(&rx->queue_lock);
    DropQueuedLocked(pdev, rx, &dropped, StoppedOfPort, port);
    NdisReleaseSpinLock(&rx->queue_lock);
    DropList(pdev, rx, &dropped);
  }
  if (pdev != nullptr && pdev->tal.callbacks.RxFlushConfirm != nullptr) {
    pdev->tal.callbacks.RxFlushConfirm(Platform(pdev));
  }
}

VOID TalHandler_RxRestart(PVOID ctx, WDI_PORT_ID port) {
  auto* pdev = (ol_txrx_pdev*)ctx;
  tal_rx* rx = tal_rx_of(pdev);
  if (rx == nullptr) return;
  PADAPTER adapter = pdev->tal.adapter;
  const ULONG bit = port == WDI_PORT_ANY ? 0 : PortStopBit(adapter, port);
  NdisAcquireSpinLock(&rx->queue_lock);
  rx->resumes++;
  InterlockedExchange(&rx->ind_status, 0);
  if (port == WDI_PORT_ANY) {
    InterlockedExchange(&rx->stopped_mask, 0);
  } else {
    InterlockedAnd(&rx->stopped_mask, ~(LONG)bit);
  }
  bool wake = false;
  if (Held(adapter) && Load(&rx->stopped_mask) == 0) {
    MpLogPrint(0, "OL", nullptr, "RxRestart from WOW\n");
    __atomic_store_n(&adapter->RxHold, 0, __ATOMIC_RELEASE);
    wake = !IsListEmpty(&rx->pending);
  }
  NdisReleaseSpinLock(&rx->queue_lock);
  if (wake) Signal(&rx->ind_work);
}

LONG TalHandler_RxResume(PVOID ctx) {
  tal_rx* rx = tal_rx_of((ol_txrx_pdev*)ctx);
  if (rx == nullptr) return 0;
  NdisAcquireSpinLock(&rx->queue_lock);
  rx->resumes++;
  InterlockedExchange(&rx->ind_status, 0);
  NdisReleaseSpinLock(&rx->queue_lock);
  Signal(&rx->ind_work);
  return 0;
}

VOID TalHandler_RxPause(PVOID ctx) {
  tal_rx* rx = tal_rx_of((ol_txrx_pdev*)ctx);
  if (rx == nullptr) return;
  NdisAcquireSpinLock(&rx->queue_lock);
  InterlockedExchange(&rx->ind_status, TAL_RX_STATUS_PAUSED);
  NdisReleaseSpinLock(&rx->queue_lock);
}

VOID TalHandler_RxThrottle(PVOID ctx, ULONG value) {
  tal_rx* rx = tal_rx_of((ol_txrx_pdev*)ctx);
  if (rx != nullptr) rx->throttle = value;
}

VOID TalHandler_RxPpduRssi(PVOID, PNET_BUFFER_LIST, PUCHAR rssi) {
  if (rssi != nullptr) *rssi = 60;
}
