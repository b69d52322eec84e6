// TAL transmit: the driver pulls frames out of the platform's per-port queues, gives each a transmit record and a
// host descriptor, maps it for DMA in batches, and reports the outcome back: transfer failures at once, final
// completions from the transmit-completion thread, grouped 64 frame ids to a platform call.
#include <cstddef>
#include <cstring>

#include "core/config.h"
#include "core/log.h"
#include "core/tracked_memory.h"
#include "core/wbuf.h"
#include "datapath/dp_neighbours.h"
#include "datapath/tal_rx.h"
#include "offload/ol_softc.h"
#include "offload/wmi_vdev.h"
#include "umac/core/chanman.h"
#include "umac/core/node.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/mgmt_frame.h"

namespace {

constexpr ULONG kDriverModeLite = 4;
constexpr ULONG kVapFlag80211Header = 0x20000000u;
constexpr ULONG kThreadPriority = 16;
constexpr LONGLONG kPendingPoll100ns = 100;  // 10 microseconds

#define TXRX_LOG(...) TXRX_DETAIL(__VA_ARGS__)

// With no global adapter yet the answer is false, and handlers go on to their own checks.
bool LiteMode() { return MpGlobalAdapter != nullptr && MpGlobalAdapter->DriverMode == kDriverModeLite; }

// Maps a null port to a null view, so callers need a single null test for both cases.
PMP_PORT_DATAPATH PortView(PMP_PORT port) { return port != nullptr ? MpPortDataPath(port) : nullptr; }

// Gives one frame back to the platform as not transferred. The link is cut first so that the
// platform sees a list of one and not the rest of the caller's chain.
VOID TransferFailed(ol_txrx_pdev* pdev, PNET_BUFFER_LIST nbl) {
  TXRX_LOG("TXRX: %s: TxTransferCompleteIndication(WIFI_TxFrameStatus_TransferFailed, pNbl = %p)\n",
           "TalHandler_TxTalSend", nbl);
  NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
  if (pdev->tal.callbacks.TxTransferCompleteIndication != nullptr) {
    pdev->tal.callbacks.TxTransferCompleteIndication(pdev->tal.platform_handle, WDI_TxFrameStatus_TransferFailed, nbl);
  }
}

// Returns a chain of frames, or null when the platform gave none or set no callback. The same
// fixed arguments are passed each time, whatever port, peer or TID the send handler was called
// for.
PNET_BUFFER_LIST Dequeue(ol_txrx_pdev* pdev) {
  PNET_BUFFER_LIST list = nullptr;
  if (pdev->tal.callbacks.TxDequeueIndication != nullptr) {
    pdev->tal.callbacks.TxDequeueIndication(pdev->tal.platform_handle, 0xFFFFFFFFu, 255, 0xFFFF, &list);
  }
  return list;
}

// Sleeps until completions are queued, then delivers them at thread level. It runs from
// TalTxInitialize until TalTxDeinitialize sets the stop event.
VOID CompletionThread(PVOID context) {
  auto* pdev = (ol_txrx_pdev*)context;
  tal_pdev& tal = pdev->tal;
  KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
  auto* g0 = (MpConfigGroup0*)MpGetConfigGroup(tal.adapter, 0);
  // The processor mask is bits 16 to 23 of the setting: 0x00030000 gives 3, processors 0 and 1.
  // Zero leaves the thread free to run anywhere.
  ULONG affinity = g0 != nullptr ? (g0->ThreadAffinity >> 16) & 0xFF : 0;
  if (affinity != 0) KeSetSystemAffinityThreadEx(affinity);
  // TalTxInitialize is blocked on this event, so it must be set before the first wait below.
  KeSetEvent(&tal.compl_started, 0, FALSE);
  // The order matters: the wait returns the index of the signalled object, and index 1 is read as
  // the order to stop.
  PVOID objects[2] = {&tal.compl_work, &tal.compl_stop};
  for (;;) {
    NTSTATUS s = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (s == STATUS_WAIT_0 + 1) break;
    tal_tx_indicate_completions(pdev);
  }
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// ----- The buffer layer's view of transmit records --------------------------------------------------------------------

PVOID OwnerAlloc(PVOID adapter, ULONG type, ULONG length, wbuf_t* record) {
  // Serves two buffer types. A receive copy comes from the fragment pool, an internal transmit
  // frame from MpAllocateTxMSDU. The owner is returned and its buffer goes out through `record`;
  // other types get null and leave `record` unwritten.
  if (type == WBUF_RX_COPY) {
    auto* pdev = adapter != nullptr ? (ol_txrx_pdev*)((PADAPTER)adapter)->pTxRxPdev : nullptr;
    wbuf_t fragment = pdev != nullptr ? MpAllocateRxFragment(pdev, length) : nullptr;
    *record = fragment;
    return fragment != nullptr ? fragment->owner : nullptr;
  }
  if (type != WBUF_TX_INTERNAL) return nullptr;
  PTX_MSDU r = MpAllocateTxMSDU((PADAPTER)adapter, length);
  if (r == nullptr) return nullptr;
  *record = &r->Wbuf;
  return r;
}

// Releases a buffer by the type of its owner: the owner pointer is a fragment for the receive
// types and a transmit record for the others, so the type must be tested before any cast.
VOID OwnerRelease(wbuf_t buf) {
  if (buf->owner == nullptr) return;
  if (buf->type == WBUF_RX || buf->type == WBUF_RX_COPY) {
    PADAPTER adapter = ((PMPFRAGMENT)buf->owner)->Adapter;
    MpFreeRxFragment(adapter != nullptr ? (ol_txrx_pdev*)adapter->pTxRxPdev : nullptr, buf);
    return;
  }
  auto* r = (PTX_MSDU)buf->owner;
  if (buf->type == WBUF_TX_INTERNAL) {
    Mp11FreeTxInternalFragment(r->Adapter, r);
    return;
  }
  if (buf->type != WBUF_TX_DATA) return;
  // Completion comes before the return, since MpReturnTxMSDU clears the frame's fields and puts
  // the record where another sender can take it.
  MpCompleteTxMSDU(r->Adapter, r);
  MpReturnTxMSDU(r->Pdev, r);
}

// Data frames answer FALSE because their bytes belong to the platform's NET_BUFFER_LIST. Internal
// frames and receive fragments have a driver buffer to report.
BOOLEAN OwnerBuffer(ULONG type, PVOID owner, wbuf_owner_buffer* out) {
  if (type == WBUF_RX || type == WBUF_RX_COPY) return tal_rx_fragment_buffer(owner, out);
  auto* r = (PTX_MSDU)owner;
  if (r == nullptr || type != WBUF_TX_INTERNAL || r->FragmentBuffer == nullptr) return FALSE;
  out->buffer = r->FragmentBuffer;
  out->size = TAL_TX_FRAGMENT_SIZE;
  out->bus_address = 0;
  out->mdl = r->Mdl;
  out->net_buffer = r->InternalNbl != nullptr ? NET_BUFFER_LIST_FIRST_NB(r->InternalNbl) : nullptr;
  return TRUE;
}

NDIS_STATUS OwnerMap(wbuf_t buf) {
  auto* r = (PTX_MSDU)buf->owner;
  return MpTxMSDUStartScatterGather(r->Adapter, r);
}

ULONG OwnerCopy(wbuf_t buf, PVOID dest, ULONG offset, ULONG length) {
  return MpCopyTxFrameData((PTX_MSDU)buf->owner, dest, offset, length);
}

// Makes room for `n` bytes in front of the frame's data. The push record is allocated on the first
// call and reused by later ones, so a failed retreat does not need to free it.
BOOLEAN OwnerRetreat(wbuf_t buf, ULONG n) {
  auto* r = (PTX_MSDU)buf->owner;
  if (r->Nbl == nullptr || r->Pdev == nullptr) return FALSE;
  // The push record stays with the frame until it completes.
  if (r->PushHeader == nullptr) r->PushHeader = TalTxAllocHeader(r->Pdev);
  if (r->PushHeader == nullptr) return FALSE;
  return NdisRetreatNetBufferDataStart(NET_BUFFER_LIST_FIRST_NB(r->Nbl), n, 0, nullptr) == NDIS_STATUS_SUCCESS;
}

// Adds a trailer by hanging one more MDL on the end of the frame's chain. A frame can have one
// trailer: a second request is refused. Each failure exit frees what was taken before it, so the
// frame is unchanged unless this succeeds.
NDIS_STATUS OwnerTrailer(wbuf_t buf) {
  auto* r = (PTX_MSDU)buf->owner;
  PNET_BUFFER nb = r->Nbl != nullptr ? NET_BUFFER_LIST_FIRST_NB(r->Nbl) : nullptr;
  if (r->Pdev == nullptr || nb == nullptr || r->TrailerBuffer != nullptr) return NDIS_STATUS_RESOURCES;
  PVOID trailer = TalTxAllocMdl(r->Pdev);
  if (trailer == nullptr) return NDIS_STATUS_RESOURCES;
  PMDL mdl = NdisAllocateMdl(r->Adapter->MiniportAdapterHandle, trailer, TAL_TX_TRAILER_SIZE);
  if (mdl == nullptr) {
    TalTxFreeMdl(r->Pdev, trailer);
    return NDIS_STATUS_RESOURCES;
  }
  PMDL last = NET_BUFFER_FIRST_MDL(nb);
  while (last != nullptr && last->Next != nullptr) last = last->Next;
  if (last == nullptr) {
    NdisFreeMdl(mdl);
    TalTxFreeMdl(r->Pdev, trailer);
    return NDIS_STATUS_RESOURCES;
  }
  last->Next = mdl;
  // The NET_BUFFER and the buffer record each keep a length, and both must grow with the chain or
  // later stages would disagree on the frame's size.
  nb->DataLength += TAL_TX_TRAILER_SIZE;
  buf->length += TAL_TX_TRAILER_SIZE;
  // Kept so that the trailer and its MDL can be found again, and so that the test at the top sees
  // that the frame already has one.
  r->TrailerBuffer = trailer;
  r->TrailerMdl = mdl;
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN OwnerTidPriority(wbuf_t buf, PULONG tid, PULONG priority) {
  auto* r = (PTX_MSDU)buf->owner;
  // The TID comes from the platform's frame metadata and the priority is its low three bits: TID
  // 13 gives priority 5. Without metadata the outputs are not written.
  PWDI_FRAME_METADATA md = r->Nbl != nullptr ? WDI_FRAME_METADATA_FROM_NBL(r->Nbl) : nullptr;
  if (md == nullptr) return FALSE;
  *tid = md->ExTid;
  *priority = md->ExTid & 7;
  return TRUE;
}

// The initialisers are positional, so their order must follow the members of wbuf_owner_services.
const wbuf_owner_services kDataPathServices = {OwnerAlloc, OwnerRelease, OwnerBuffer,     OwnerMap,
                                               OwnerCopy,  OwnerRetreat, OwnerTrailer, OwnerTidPriority};

// Also cleans up after a failed TxAllocateWbufTxData, so each part is tested before it is
// released.
VOID FreePools(ol_txrx_pdev* pdev) {
  tal_pdev& tal = pdev->tal;
  // The pool pointer stands for the three lookaside lists as well. When pool allocation fails,
  // TxAllocateWbufTxData deletes the lists itself, and a null pointer here prevents a second
  // delete.
  if (tal.nbl_pool != nullptr) {
    NdisDeleteNPagedLookasideList(&tal.header_list);
    NdisDeleteNPagedLookasideList(&tal.mdl_list);
    NdisDeleteNPagedLookasideList(&tal.frag_list);
    NdisFreeNetBufferListPool(tal.nbl_pool);
    tal.nbl_pool = nullptr;
  }
  if (tal.adapter != nullptr) Hw11ReleaseTxResources(tal.adapter->pNic);
  if (tal.msdus != nullptr) {
    // The scatter-gather lists are reached through the records, so they are freed while the
    // records still exist.
    for (ULONG i = 0; i < tal.msdu_count; i++) MpTxMSDUFreeSgLists(&tal.msdus[i]);
    InitializeListHead(&tal.msdu_free);
    tal.msdu_free_count = 0;
    // A port that goes away walks the records under the send lock (MpTxMSDUForgetPort): they leave it there.
    PTX_MSDU records = tal.msdus;
    // Pointer and count change together under the lock, so a walker sees either the full array or
    // none. The memory is freed after the lock is dropped, through the saved pointer.
    if (tal.adapter != nullptr) NdisAcquireSpinLock(&tal.adapter->SendLock);
    tal.msdus = nullptr;
    tal.msdu_count = 0;
    if (tal.adapter != nullptr) NdisReleaseSpinLock(&tal.adapter->SendLock);
    MpFreeMemory(records);
  }
  if (tal.sg_buffers != nullptr) {
    MpFreeMemory(tal.sg_buffers);
    tal.sg_buffers = nullptr;
  }
  tal.msdu_count = 0;
}

// Builds the lists, the NET_BUFFER_LIST pool, the record array and the scatter-gather memory.
// Except for a failed pool, which is cleaned up here, a failure leaves the parts already made for
// the caller's FreePools.
NDIS_STATUS TxAllocateWbufTxData(ol_txrx_pdev* pdev, ULONG count) {
  tal_pdev& tal = pdev->tal;
  NdisInitializeNPagedLookasideList(&tal.header_list, nullptr, nullptr, 0, TAL_TX_HEADER_SIZE, OL_TXRX_POOL_TAG, 0);
  NdisInitializeNPagedLookasideList(&tal.mdl_list, nullptr, nullptr, 0, TAL_TX_TRAILER_SIZE, OL_TXRX_POOL_TAG, 0);
  NdisInitializeNPagedLookasideList(&tal.frag_list, nullptr, nullptr, 0, TAL_TX_FRAGMENT_SIZE, OL_TXRX_POOL_TAG, 0);
  NET_BUFFER_LIST_POOL_PARAMETERS params = {};
  params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  params.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  params.Header.Size = 16;
  params.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
  params.fAllocateNetBuffer = TRUE;
  params.ContextSize = 0;
  params.PoolTag = OL_TXRX_NBL_TAG;
  params.DataSize = 0;
  tal.nbl_pool = NdisAllocateNetBufferListPool(tal.adapter->MiniportAdapterHandle, &params);
  if (tal.nbl_pool == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate TxNetBufferListPool Pool\n");
    NdisDeleteNPagedLookasideList(&tal.header_list);
    NdisDeleteNPagedLookasideList(&tal.mdl_list);
    NdisDeleteNPagedLookasideList(&tal.frag_list);
    return NDIS_STATUS_RESOURCES;
  }
  tal.msdus = (PTX_MSDU)ol_txrx_zalloc(pdev->osdev, (SIZE_T)count * sizeof(TX_MSDU), OL_TXRX_TAG);
  if (tal.msdus == nullptr) {
    MpLogPrint(0, "OL", nullptr, "%s: Failed to allocate the requested number (%d) of TX_MSDUs.\n",
               "TxAllocateWbufTxData", count);
    return NDIS_STATUS_RESOURCES;
  }
  tal.msdu_count = count;
  // This has to come before the loop below, which cuts the gather memory into shares for the
  // records.
  NDIS_STATUS s = MpInitializeTxSgGatherBuf(pdev);
  if (s != NDIS_STATUS_SUCCESS) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate scatter gather resources\n");
    return NDIS_STATUS_RESOURCES;
  }
  NdisAllocateSpinLock(&tal.msdu_lock);
  InitializeListHead(&tal.msdu_free);
  tal.msdu_free_count = 0;
  for (ULONG i = 0; i < count; i++) {
    PTX_MSDU r = &tal.msdus[i];
    r->Adapter = tal.adapter;
    r->Pdev = pdev;
    // Each record owns TAL_TX_SG_LISTS lists in a row, so record 3 starts 3 * TAL_TX_SG_LISTS
    // lists in. The cast makes the product pointer-sized, so a large pool does not overflow 32
    // bits.
    r->SgBuffers = tal.sg_buffers + (SIZE_T)i * TAL_TX_SG_LISTS * tal.sg_list_size;
    wbuf_init(&r->Wbuf, WBUF_TX_DATA, TAL_TX_WBUF_LENGTH, r);
    r->Wbuf.owner = r;
    r->Wbuf.size = TAL_TX_WBUF_LENGTH;
    InsertTailList(&tal.msdu_free, &r->Link);
    tal.msdu_free_count++;
  }
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// ----- Engine ---------------------------------------------------------------------------------------------------------

NDIS_STATUS TalTxInitialize(ol_txrx_pdev* pdev, ULONG record_count) {
  // Builds from the bottom up: records, completion entries, thread, then the services given to the
  // buffer layer. `tx_up` is set last because TalHandler_TxTargetDescInit refuses frames until it
  // is true.
  tal_pdev& tal = pdev->tal;
  NDIS_STATUS s = TxAllocateWbufTxData(pdev, record_count);
  if (s != NDIS_STATUS_SUCCESS) {
    MpLogPrint(0, "OL", nullptr, "TxAllocateWbufTxData failed\n");
    FreePools(pdev);
    return s;
  }
  NdisAcquireSpinLock(&tal.tal_lock);
  tal.bytes_this_second = 0;
  NdisReleaseSpinLock(&tal.tal_lock);
  InitializeListHead(&tal.compl_list);
  NdisAllocateSpinLock(&tal.entry_lock);
  tal.entry_free = nullptr;
  tal.entry_total = 0;
  // Running out of memory here is not an error: tal_tx_alloc_pending_entry allocates more entries
  // when the free list is empty.
  for (ULONG i = 0; i < TAL_TX_PENDING_PREALLOC; i++) {
    auto* e = (tal_tx_pending_entry*)ol_txrx_zalloc(pdev->osdev, sizeof(tal_tx_pending_entry), OL_TXRX_TAG);
    if (e == nullptr) break;
    tal.entry_total++;
    tal_tx_free_pending_entry(pdev, e);
  }
  // The started and stop events stay set once signalled. The work event resets when the thread
  // wakes, so the thread sleeps again after draining the list.
  KeInitializeEvent(&tal.compl_started, NotificationEvent, FALSE);
  KeInitializeEvent(&tal.compl_stop, NotificationEvent, FALSE);
  KeInitializeEvent(&tal.compl_work, SynchronizationEvent, FALSE);
  HANDLE thread = nullptr;
  if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, CompletionThread, pdev))) {
    MpLogPrint(0, "OL", nullptr, "%s<== Fail to create ind_thread\n", "TalTxInitialize");
    // At this point `tx_up` is not set, so the teardown frees entries and pools but leaves the
    // buffer layer's services alone.
    TalTxDeinitialize(pdev);
    return NDIS_STATUS_RESOURCES;
  }
  tal.compl_thread = thread;
  // Waits without a limit until the new thread has set its priority and affinity.
  KeWaitForSingleObject(&tal.compl_started, Executive, KernelMode, FALSE, nullptr);
  if (pdev->ctrl_pdev != nullptr) {
    ieee80211_chanman_register_callback(&pdev->ctrl_pdev->radio, TalGetChanInfo, pdev);
  }
  wbuf_set_data_path_owner_services(&kDataPathServices);
  tal.tx_up = TRUE;
  return NDIS_STATUS_SUCCESS;
}

// Takes transmit down in an order that matters: the thread, undelivered completions, the free
// entries, the buffer services and finally the records those services work on.
VOID TalTxDeinitialize(ol_txrx_pdev* pdev) {
  tal_pdev& tal = pdev->tal;
  // The thread ends first: a group record it holds while the platform takes its completion goes back to the pool
  // before the pool is freed.
  if (tal.compl_thread != nullptr) {
    PVOID object = nullptr;
    // KeWaitForSingleObject takes an object and not a handle. The reference is taken before the
    // stop event is set, and it keeps the thread object alive until the wait is over.
    NTSTATUS s = ObReferenceObjectByHandle(tal.compl_thread, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &object,
                                           nullptr);
    KeSetEvent(&tal.compl_stop, 0, FALSE);
    if (NT_SUCCESS(s)) {
      KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
      ObDereferenceObject(object);
    }
    ZwClose(tal.compl_thread);
    tal.compl_thread = nullptr;
  }
  // A null link means the list head was never initialised, which happens when setup stopped early;
  // walking it would follow a null pointer.
  if (tal.compl_list.Flink != nullptr) {
    NdisAcquireSpinLock(&tal.tal_lock);
    // Entries move to a local list first, so `tal_lock` is not held while
    // tal_tx_free_pending_entry takes `entry_lock` for each one. They are reclaimed without being
    // indicated.
    LIST_ENTRY undelivered;
    InitializeListHead(&undelivered);
    while (!IsListEmpty(&tal.compl_list)) InsertTailList(&undelivered, RemoveHeadList(&tal.compl_list));
    NdisReleaseSpinLock(&tal.tal_lock);
    while (!IsListEmpty(&undelivered)) {
      tal_tx_free_pending_entry(pdev, CONTAINING_RECORD(RemoveHeadList(&undelivered), tal_tx_pending_entry, link));
    }
  }
  NdisAcquireSpinLock(&tal.entry_lock);
  // The whole free list is detached under the lock and then walked without it. The next pointer is
  // read before each entry is freed.
  tal_tx_pending_entry* e = tal.entry_free;
  tal.entry_free = nullptr;
  NdisReleaseSpinLock(&tal.entry_lock);
  while (e != nullptr) {
    tal_tx_pending_entry* next = e->next_free;
    MpFreeMemory(e);
    e = next;
  }
  tal.entry_total = 0;
  // The services were installed just before `tx_up` was set, so the flag tells whether there is
  // anything to remove.
  if (tal.tx_up) wbuf_set_data_path_owner_services(nullptr);
  FreePools(pdev);
  tal.tx_up = FALSE;
}

// Polls until no transmit is pending. Returns 1 when the queue drained or there is no pdev, and 0
// when the time limit passed and the rest was discarded. It sleeps between polls, so it must be
// called where a thread may block.
ULONG TalTxWaitForPending(PVOID p) {
  auto* pdev = (ol_txrx_pdev*)p;
  if (pdev == nullptr) return 1;
  ULONGLONG start = KeQueryInterruptTime();
  for (;;) {
    ULONG pending = ol_txrx_get_tx_pending(pdev);
    if (pending == 0) {
      MpLogPrint(0, "OL", nullptr, "%s: No tx packets pending\n", "TalTxWaitForPending");
      return 1;
    }
    // Interrupt time counts in units of 100 ns, hence the division by 10 in the log: 5,000,000
    // units are 500,000 microseconds.
    ULONGLONG elapsed = KeQueryInterruptTime() - start;
    if (elapsed > TAL_WAIT_PENDING_LIMIT_100NS) {
      MpLogPrint(0, "OL", nullptr, "%s: WARNING - wait too long time: %d us for pending frames : %d.\n",
                 "TalTxWaitForPending", (ULONG)(elapsed / 10), pending);
      ol_txrx_discard_tx_pending(pdev, 1);
      return 0;
    }
    LARGE_INTEGER delay;
    // A negative due time means an interval from now; a positive one would be read as an absolute
    // time.
    delay.QuadPart = -kPendingPoll100ns;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
}

// Takes the record that has been free longest. Null means that the pool is empty or not set up,
// and callers report it as a lack of resources.
PTX_MSDU MpGetTxMSDU(ol_txrx_pdev* pdev) {
  tal_pdev& tal = pdev->tal;
  if (tal.msdus == nullptr) return nullptr;
  PTX_MSDU r = nullptr;
  NdisAcquireSpinLock(&tal.msdu_lock);
  if (!IsListEmpty(&tal.msdu_free)) {
    r = CONTAINING_RECORD(RemoveHeadList(&tal.msdu_free), TX_MSDU, Link);
    tal.msdu_free_count--;
    // The list gives records out in the order they came back, so the next one was last touched a whole ring of
    // frames ago: its lines that the next frame's descriptor init writes are fetched now, while this frame is set
    // up. (A hint only: whoever takes it, the record is read under the lock as always.)
    if (!IsListEmpty(&tal.msdu_free)) {
      auto* next = CONTAINING_RECORD(tal.msdu_free.Flink, TX_MSDU, Link);
      __builtin_prefetch(&next->Wbuf.data, 1);
      __builtin_prefetch(&next->Wbuf.error, 1);
      __builtin_prefetch(&next->Link, 1);
      __builtin_prefetch(&next->FrameData, 1);
      __builtin_prefetch(&next->Nbl, 1);
    }
  }
  NdisReleaseSpinLock(&tal.msdu_lock);
  return r;
}

// Wipes what belongs to the last frame and puts the record at the tail of the free list. The
// pending counts are not touched here; callers settle them, and must do so while the record still
// knows its port.
VOID MpReturnTxMSDU(ol_txrx_pdev* pdev, PTX_MSDU r) {
  if (pdev == nullptr || r == nullptr) return;
  tal_pdev& tal = pdev->tal;
  r->Nbl = nullptr;
  r->TxDesc = nullptr;
  r->MgmtFrame = nullptr;
  r->Mdl = nullptr;
  r->Vdev = nullptr;
  TxMsduSetPort(r, nullptr);
  r->BatchNext = r->BatchHead = nullptr;
  r->State = 0;
  r->Flags = 0;
  r->SgIssued = 0;
  // The fields are cleared before this point because another thread may take the record as soon as
  // it is on the list.
  NdisAcquireSpinLock(&tal.msdu_lock);
  InsertTailList(&tal.msdu_free, &r->Link);
  tal.msdu_free_count++;
  NdisReleaseSpinLock(&tal.msdu_lock);
}

PVOID TalTxAllocHeader(ol_txrx_pdev* pdev) { return NdisAllocateFromNPagedLookasideList(&pdev->tal.header_list); }
PVOID TalTxAllocMdl(ol_txrx_pdev* pdev) { return NdisAllocateFromNPagedLookasideList(&pdev->tal.mdl_list); }
VOID TalTxFreeMdl(ol_txrx_pdev* pdev, PVOID buffer) { NdisFreeToNPagedLookasideList(&pdev->tal.mdl_list, buffer); }

ULONG MpGetPendingSends(PADAPTER adapter) { return (ULONG)__atomic_load_n(&adapter->PendingSends, __ATOMIC_SEQ_CST); }

BOOLEAN Mp11IsExtStaPort(PMP_PORT port) {
  // A null port, or one without a data path view, counts as not being a station port.
  PMP_PORT_DATAPATH view = PortView(port);
  return view != nullptr && view->PortType == MP_PORT_TYPE_EXTSTA;
}

// ----- Completions ------------------------------------------------------------------------------------------------------

tal_tx_pending_entry* tal_tx_alloc_pending_entry(ol_txrx_pdev* pdev) {
  // Takes an entry from the free list, or from the heap when the list is empty, and returns null
  // when both fail. `entry_total` counts the entries made, not those in use.
  tal_pdev& tal = pdev->tal;
  NdisAcquireSpinLock(&tal.entry_lock);
  tal_tx_pending_entry* e = tal.entry_free;
  if (e != nullptr) tal.entry_free = e->next_free;
  NdisReleaseSpinLock(&tal.entry_lock);
  if (e == nullptr) {
    e = (tal_tx_pending_entry*)ol_txrx_zalloc(pdev->osdev, sizeof(tal_tx_pending_entry), OL_TXRX_TAG);
    if (e == nullptr) return nullptr;
    // The total is changed outside the lock, so the addition has to be atomic.
    InterlockedIncrement((volatile LONG*)&tal.entry_total);
  }
  // A recycled entry still carries the status, count and frame ids of its last use.
  std::memset(e, 0, sizeof(*e));
  return e;
}

// Puts the entry at the head of the free list for reuse. The memory goes back to the heap in
// TalTxDeinitialize.
VOID tal_tx_free_pending_entry(ol_txrx_pdev* pdev, tal_tx_pending_entry* e) {
  tal_pdev& tal = pdev->tal;
  NdisAcquireSpinLock(&tal.entry_lock);
  e->next_free = tal.entry_free;
  tal.entry_free = e;
  NdisReleaseSpinLock(&tal.entry_lock);
}

// Hands the entry over to the completion thread; the caller must not touch it afterwards. It is
// queued before the event is set, so the woken thread finds it.
VOID tal_tx_queue_completion(ol_txrx_pdev* pdev, tal_tx_pending_entry* e) {
  tal_pdev& tal = pdev->tal;
  NdisAcquireSpinLock(&tal.tal_lock);
  InsertTailList(&tal.compl_list, &e->link);
  NdisReleaseSpinLock(&tal.tal_lock);
  KeSetEvent(&tal.compl_work, 0, FALSE);
}

// Delivers queued completions until the list is empty. Draining fully is required: several entries
// queued in quick succession can leave the work event set just once, giving one wake-up for all of
// them.
VOID tal_tx_indicate_completions(ol_txrx_pdev* pdev) {
  tal_pdev& tal = pdev->tal;
  NdisAcquireSpinLock(&tal.tal_lock);
  while (!IsListEmpty(&tal.compl_list)) {
    auto* e = CONTAINING_RECORD(RemoveHeadList(&tal.compl_list), tal_tx_pending_entry, link);
    // The platform is called without the lock, so its callback may lead to new entries being
    // queued. That is why the loop starts again from the list head each round instead of keeping a
    // position.
    NdisReleaseSpinLock(&tal.tal_lock);
    if (tal.callbacks.TxSendCompleteIndication != nullptr) {
      tal.callbacks.TxSendCompleteIndication(tal.platform_handle, e->status, e->count, e->frame_ids, 0);
    }
    tal_tx_free_pending_entry(pdev, e);
    NdisAcquireSpinLock(&tal.tal_lock);
  }
  NdisReleaseSpinLock(&tal.tal_lock);
}

// ----- Descriptors -------------------------------------------------------------------------------------------------------

ULONG TxInitTargetDescTxData(ol_txrx_pdev* pdev, PTX_MSDU record) {
  // Prepares the record's buffer for descriptor allocation: data pointer, length, send mode and
  // traffic class. The result is always 0, so callers learn nothing from it about a failed
  // classification.
  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(record->Nbl);
  PWDI_FRAME_METADATA md = WDI_FRAME_METADATA_FROM_NBL(record->Nbl);
  auto* data = (PUCHAR)MpMapNetBufferData(nb);
  wbuf& w = record->Wbuf;
  w.data = data;
  w.head = data;
  w.length = nb != nullptr ? NET_BUFFER_DATA_LENGTH(nb) : 0;
  w.next = nullptr;
  w.wb_class = 0;
  w.error = 0;
  record->FrameData = data;
  record->Header = data;
  ULONG mode = md != nullptr ? md->TxSendMode : 0;
  // Modes 1 and 2 are kept and other values become 0. The OpenPacket setting then overrides the
  // platform's choice with 1.
  record->SendMode = mode == 1 || mode == 2 ? mode : 0;
  if (pdev->ctrl_pdev != nullptr && pdev->ctrl_pdev->nic_config.OpenPacket) {
    MpLogPrint(0, "OL", nullptr, "%s, useopen\n", "TxInitTargetDescTxData");
    record->SendMode = 1;
  }
  PMP_PORT_DATAPATH view = PortView(record->Port);
  ieee80211_vap* vap = view != nullptr ? view->Vap : nullptr;
  const UCHAR* dest = nullptr;
  // The receiver address is at byte 4 of an 802.11 header but at byte 0 of an Ethernet one; the
  // vap flag tells which header the frame has.
  if (data != nullptr) dest = vap != nullptr && (vap->iv_flags & kVapFlag80211Header) ? data + 4 : data;
  ieee80211_node* node = vap != nullptr && dest != nullptr ? ieee80211_find_txnode(vap, dest) : nullptr;
  bool classified = false;
  if (node != nullptr) {
    // The classifier reads the view's flags and user priority and writes its class: the buffer record is zeroed,
    // its network-buffer extension (most of its size, cleared for every frame otherwise) is not used.
    mgmt_buf view_buf;
    std::memset((void*)&view_buf, 0, offsetof(mgmt_buf, nbuf));
    view_buf.data = data;
    view_buf.length = w.length;
    view_buf.user_priority = md != nullptr ? (UCHAR)(md->ExTid & 7) : 0;
    // A return of 0 means success. The class comes back in the temporary buffer's `tid` and has to
    // be copied to the record's own buffer.
    classified = ieee80211_classify_tx_ac(node, &view_buf, 0) == 0;
    if (classified) w.wb_class = view_buf.tid;
    // Gives up the node obtained from ieee80211_find_txnode above; the class has been copied by
    // then and the node is not used again.
    ieee80211_free_node(node);
  }
  // The frame is not dropped here: it goes on with the class 0 set at the start.
  if (!classified) {
    MpLogPrint(0, "OL", nullptr, "%s: discard, classification failure (%s)\n", "TxInitTargetDescTxData",
               MpMacAddressToString(dest));
  }
  record->Flags |= TX_MSDU_FLAG_DESC_READY;
  return 0;
}

namespace {

// The frame's descriptor for the listed port `port` (under the port list's read lock: the record, its vap and its
// vdev are read here; once the frame's record holds the port, a port that goes away makes it forget the port).
NDIS_STATUS AllocTargetDescForListedPort(ol_txrx_pdev* pdev, PNET_BUFFER_LIST nbl, PWDI_FRAME_METADATA md,
                                         PMP_PORT port) {
  // Takes, in order, a place in the port's quota, a record and a host descriptor. Each failure
  // gives back what was taken before it, so the frame ends up as it came.
  tal_pdev& tal = pdev->tal;
  PADAPTER a = tal.adapter;
  PMP_PORT_DATAPATH view = PortView(port);
  if (view == nullptr || view->TxRxVdev == nullptr) return NDIS_STATUS_RESOURCES;
  // The adapter's buffers are shared evenly between the channels in use: 1024 buffers and two
  // channels allow 512 pending frames per port. Zero channels count as one, which avoids a
  // division by zero.
  ULONG chans = tal.chan_in_use != 0 ? tal.chan_in_use : 1;
  // Counting first and testing afterwards keeps two senders from both taking the last place. With
  // a limit of 512 the 513th frame sees 513, takes its count back and fails.
  LONG pending = InterlockedIncrement(&view->PendingTxData);
  if ((ULONG)pending > a->TransmitBuffers / chans) {
    InterlockedDecrement(&view->PendingTxData);
    return NDIS_STATUS_RESOURCES;
  }
  PTX_MSDU record = MpGetTxMSDU(pdev);
  if (record == nullptr) {
    InterlockedDecrement(&view->PendingTxData);
    return NDIS_STATUS_RESOURCES;
  }
  record->DownloadWord = 0;
  // The frame carries its record from here on; the later handlers find it through the list's
  // reserved slot.
  NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = record;
  record->Nbl = nbl;
  TxMsduSetPort(record, port);
  record->State = TX_MSDU_STATE_HAS_NBL;
  // Must run before the descriptor is allocated, because ol_tx_desc_alloc_hl is given the buffer
  // that this call fills in.
  TxInitTargetDescTxData(pdev, record);
  ol_tx_desc* desc = ol_tx_desc_alloc_hl(view->TxRxVdev, &record->Wbuf, md->ExTid);
  if (desc == nullptr) {
    // The slot is cleared because the record goes back to the pool, and a stale pointer would lead
    // to a record that another frame may own.
    NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = nullptr;
    MpReturnTxMSDU(pdev, record);
    InterlockedDecrement(&view->PendingTxData);
    return NDIS_STATUS_RESOURCES;
  }
  if (a->TxChecksumOffload && (a->TxCsumIpv4Offload == 1 || a->TxCsumIpv6Offload == 1)) {
    // The platform asks for checksums per frame. A request is honoured where the adapter's
    // matching setting is on, so the bits set below are the overlap of the two.
    ULONG request = (ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(nbl, TcpIpChecksumNetBufferListInfo);
    bool v4 = request & WDI_TX_CSUM_IPV4, v6 = request & WDI_TX_CSUM_IPV6;
    bool tcp = request & WDI_TX_CSUM_TCP, udp = request & WDI_TX_CSUM_UDP;
    auto* w0 = (PULONG)desc->htt_desc;
    // Bit 29 of the first descriptor word asks for the IP header checksum and bit 30 for the TCP
    // or UDP one. They are independent: a frame can have either or both.
    if ((v4 && a->TxCsumIpv4Header == 1) || (v6 && a->TxCsumIpv6Header == 1)) *w0 |= 1u << 29;
    if ((tcp && v4 && a->TxCsumTcpIpv4 == 1) || (udp && v4 && a->TxCsumUdpIpv4 == 1) ||
        (tcp && v6 && a->TxCsumTcpIpv6 == 1) || (udp && v6 && a->TxCsumUdpIpv6 == 1)) {
      *w0 |= 1u << 30;
    }
  }
  // The descriptor comes from the pool with its flags cleared (a discard never sets the record's flag): nothing is
  // left to clear before the record takes it.
  record->TxDesc = desc;
  // Record and descriptor now point at each other, so either can be reached from the other.
  desc->tal_record = record;
  // These counts are raised after the last step that can fail, so the failure exits above do not
  // have to lower them. UndoTargetDescInit does when a later frame of the chain fails.
  InterlockedIncrement(&a->PendingSends);
  if (view->Vap != nullptr) wlan_vap_tx_pending_inc(view->Vap);
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// A frame without metadata has no port to charge, and one without a NET_BUFFER has nothing to
// send. The rest runs inside TalWithListedPort, so that the port cannot go away while its view and
// vdev are read.
NDIS_STATUS TxAllocTargetDescTxData(ol_txrx_pdev* pdev, PNET_BUFFER_LIST nbl) {
  PWDI_FRAME_METADATA md = WDI_FRAME_METADATA_FROM_NBL(nbl);
  if (md == nullptr || NET_BUFFER_LIST_FIRST_NB(nbl) == nullptr) return NDIS_STATUS_RESOURCES;
  return TalWithListedPort(pdev->tal.adapter, md->PortId,
                           [&](PMP_PORT port) { return AllocTargetDescForListedPort(pdev, nbl, md, port); });
}

namespace {

// Undoes the descriptor init of a frame the platform keeps after all: its descriptor goes back unused, and a data
// frame gives back its record and its counts.
VOID UndoTargetDescInit(ol_txrx_pdev* pdev, PNET_BUFFER_LIST nbl) {
  PTX_MSDU record = TAL_NBL_RECORD(nbl);
  // Without a record nothing was set up for this frame, so there is nothing to take back.
  if (record == nullptr) return;
  PMP_PORT_DATAPATH view = PortView(record->Port);
  ol_tx_desc* desc = record->TxDesc;
  // The record lets go of the descriptor before it is freed, so it does not keep pointing at one
  // that may be reused.
  record->TxDesc = nullptr;
  if (desc != nullptr) ol_tx_desc_free_unused(pdev, desc);
  // A management frame came with its record already attached, so the record stays on the frame and
  // just the descriptor and the port's count are undone.
  if (record->MgmtFrame != nullptr) {
    if (view != nullptr) InterlockedDecrement(&view->PendingTxMgmt);
    return;
  }
  // For data this mirrors AllocTargetDescForListedPort: each count raised there is lowered, the
  // frame's slot is cleared, and the record is returned last because the port and vap were reached
  // through it.
  InterlockedDecrement(&pdev->tal.adapter->PendingSends);
  if (view != nullptr) {
    if (view->Vap != nullptr) wlan_vap_tx_pending_dec(view->Vap);
    InterlockedDecrement(&view->PendingTxData);
  }
  NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = nullptr;
  wbuf_reset(&record->Wbuf);
  MpReturnTxMSDU(pdev, record);
}

}  // namespace

// ----- Platform handlers ---------------------------------------------------------------------------------------------------

VOID TalHandler_TxTargetDescInit(PVOID ctx, PNET_BUFFER_LIST chain, PNDIS_STATUS status) {
  // Gives each frame of the chain a descriptor, or none of them: at the first failure the earlier
  // frames are undone and the error goes out in `status`.
  auto* pdev = (ol_txrx_pdev*)ctx;
  if (LiteMode()) return;
  PADAPTER a = pdev->tal.adapter;
  if (a == nullptr || !pdev->tal.tx_up || MpAdapterTestStatus(a, MP_ADAPTER_SURPRISE_REMOVED) ||
      MpAdapterTestPowerFlags(a, MP_ADAPTER_PS_RESUME_FAILED)) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
    PTX_MSDU record = TAL_NBL_RECORD(nbl);
    // A record already in place marks a frame the driver itself queued, which needs just a
    // descriptor. A platform data frame arrives without one and gets record and descriptor
    // together.
    if (record != nullptr) {
      // The frame is either a separate management buffer or the buffer inside the record itself.
      yvf_nbuf_t frame = record->MgmtFrame != nullptr ? record->MgmtFrame : &record->Wbuf;
      ol_tx_desc* desc = record->Vdev != nullptr
                             ? ol_tx_prepare_frame(record->Vdev, frame, record->MgmtType, record->RateFlag)
                             : nullptr;
      if (desc == nullptr) {
        // Stops short of the failing frame, whose descriptor and pending count were not taken yet.
        for (PNET_BUFFER_LIST done = chain; done != nbl; done = NET_BUFFER_LIST_NEXT_NBL(done)) {
          UndoTargetDescInit(pdev, done);
        }
        *status = NDIS_STATUS_RESOURCES;
        return;
      }
      record->TxDesc = desc;
      desc->tal_record = record;
      PMP_PORT_DATAPATH view = PortView(record->Port);
      // Counted after the descriptor exists, so the failure branch above needs no decrement for
      // this frame.
      if (view != nullptr) InterlockedIncrement(&view->PendingTxMgmt);
    } else {
      NDIS_STATUS s = TxAllocTargetDescTxData(pdev, nbl);
      if (s != NDIS_STATUS_SUCCESS) {
        TXRX_LOG("TXRX: %s: ERROR pNBL = %p\n", "TalHandler_TxTargetDescInit", nbl);
        NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = nullptr;
        // The platform keeps the whole chain: the frames before this one are left as they came.
        for (PNET_BUFFER_LIST done = chain; done != nbl; done = NET_BUFFER_LIST_NEXT_NBL(done)) {
          UndoTargetDescInit(pdev, done);
        }
        *status = s;
        return;
      }
    }
    PWDI_FRAME_METADATA md = WDI_FRAME_METADATA_FROM_NBL(nbl);
    // Each frame is charged to the platform as one target page, whatever its length.
    if (md != nullptr) md->TargetPageCount = 1;
  }
  *status = NDIS_STATUS_SUCCESS;
}

VOID TalHandler_TxTargetDescDeInit(PVOID ctx, PNET_BUFFER_LIST chain) {
  // Releases what descriptor init took for each frame. The next pointer is read first, because
  // finishing a frame may give its list back to the platform.
  auto* pdev = (ol_txrx_pdev*)ctx;
  if (LiteMode()) return;
  PNET_BUFFER_LIST next;
  for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = next) {
    next = NET_BUFFER_LIST_NEXT_NBL(nbl);
    PTX_MSDU record = TAL_NBL_RECORD(nbl);
    if (record == nullptr) continue;
    // The port is read under the send lock: a deleted port's records forget it there (MpTxMSDUForgetPort).
    const bool mgmt = record->MgmtFrame != nullptr;
    NdisAcquireSpinLock(&pdev->tal.adapter->SendLock);
    PMP_PORT_DATAPATH view = PortView(record->Port);
    if (view != nullptr) InterlockedDecrement(mgmt ? &view->PendingTxMgmt : &view->PendingTxData);
    NdisReleaseSpinLock(&pdev->tal.adapter->SendLock);
    // A management frame keeps its descriptor and record here; TalHandler_TxTalSendComplete still
    // needs both.
    if (mgmt) continue;
    ol_tx_desc* desc = record->TxDesc;
    // Detached first, so that the record does not refer to a descriptor already being released.
    record->TxDesc = nullptr;
    if (desc != nullptr) {
      ol_tx_desc_deinit_tx_data(pdev, desc);
    } else {
      // Its descriptor went with a stopped pool: the record is completed here.
      wbuf_tx_free(&record->Wbuf);
    }
    NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0] = nullptr;
  }
}

VOID TalHandler_TxDataSend(PVOID ctx, WDI_PORT_ID, WDI_PEER_ID, WDI_EXTENDED_TID, USHORT) {
  // Pulls frames from the platform and starts DMA mapping in batches. A batch is a chain of
  // records through `BatchNext`, each also pointing at the head, which carries the count. With a
  // batch size of 4, ten frames go out as 4, 4 and 2.
  auto* pdev = (ol_txrx_pdev*)ctx;
  PADAPTER a = pdev->tal.adapter;
  PNET_BUFFER_LIST list = Dequeue(pdev);
  // A batch size of 0 is taken as 1; `in_batch` is never 0 when it is compared, so otherwise
  // nothing would be flushed before the end of the list.
  ULONG batch_size = a->TxBatchSize != 0 ? a->TxBatchSize : 1;
  PTX_MSDU head = nullptr, tail = nullptr;
  ULONG in_batch = 0;
  auto flush = [&] {
    if (head == nullptr) return;
    // The count must be in the head before mapping starts, since from then on the batch belongs to
    // the mapping code.
    head->BatchCount = (LONG)in_batch;
    // The mapping is started at DISPATCH_LEVEL, and the caller's level is put back right after.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    MpTxDataStartScatterGather(a, head);
    KeLowerIrql(old);
    head = tail = nullptr;
    in_batch = 0;
  };
  while (list != nullptr) {
    PNET_BUFFER_LIST nbl = list;
    list = NET_BUFFER_LIST_NEXT_NBL(nbl);
    // The frame is cut from the dequeued chain, so that it can be failed or completed on its own
    // later.
    NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
    PTX_MSDU record = TAL_NBL_RECORD(nbl);
    // Frames that missed descriptor init, and management frames, cannot take this path. They are
    // reported as failed straight away, and the batch being built is left as it is.
    if (record == nullptr || record->TxDesc == nullptr || record->MgmtFrame != nullptr) {
      TransferFailed(pdev, nbl);
      continue;
    }
    if (a->DataProtocolPrint) MpTxLogFrame(a, NET_BUFFER_LIST_FIRST_NB(nbl), 0);
    // Clears any link left over, since this record may end up as the last of its batch.
    record->BatchNext = nullptr;
    if (head == nullptr) {
      head = record;
    } else {
      tail->BatchNext = record;
    }
    record->BatchHead = head;
    tail = record;
    if (++in_batch == batch_size) flush();
  }
  // Sends the last, partly filled batch; without this its frames would wait forever.
  flush();
}

VOID TalHandler_TxTalSend(PVOID ctx, WDI_PORT_ID, WDI_PEER_ID, WDI_EXTENDED_TID, USHORT) {
  // Passes mapped frames to the target one at a time. Just the failures are reported from here; a
  // frame that was accepted is reported when its completion arrives.
  auto* pdev = (ol_txrx_pdev*)ctx;
  PNET_BUFFER_LIST list = Dequeue(pdev);
  while (list != nullptr) {
    PNET_BUFFER_LIST nbl = list;
    list = NET_BUFFER_LIST_NEXT_NBL(nbl);
    NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
    PTX_MSDU record = TAL_NBL_RECORD(nbl);
    if (record == nullptr || ol_tx_send_htt(pdev, record) != 0) TransferFailed(pdev, nbl);
  }
}

VOID TalHandler_TxTalSendComplete(PVOID ctx, PNET_BUFFER_LIST chain, NDIS_STATUS status) {
  // Finishes management frames. Data frames in the chain are skipped, because their completion
  // takes another way. The next pointer is read first, since the list itself is freed in the loop.
  auto* pdev = (ol_txrx_pdev*)ctx;
  PNET_BUFFER_LIST next;
  for (PNET_BUFFER_LIST nbl = chain; nbl != nullptr; nbl = next) {
    next = NET_BUFFER_LIST_NEXT_NBL(nbl);
    PTX_MSDU record = TAL_NBL_RECORD(nbl);
    if (record == nullptr || record->MgmtFrame == nullptr) continue;
    yvf_nbuf_t frame = record->MgmtFrame;
    // The NET_BUFFER_LIST goes before the MDL it was built on. The frame pointer was saved above
    // and is still needed for the completion below.
    NdisFreeNetBufferList(nbl);
    if (record->Mdl != nullptr) NdisFreeMdl(record->Mdl);
    // With a descriptor the frame finishes through it, with the platform's status. Without one the
    // status printed is -1 and the frame's completion is called directly, so its sender is told in
    // either case.
    if (record->TxDesc != nullptr) {
      ol_txrx_mgmt_tx_status_print(frame, "ota", status);
      ol_tx_desc_complete(pdev, record->TxDesc, (ULONG)status);
    } else {
      ol_txrx_mgmt_tx_status_print(frame, "ota", -1);
      ol_txrx_mgmt_tx_complete(pdev, frame, record->MgmtType);
    }
    // Comes last because it clears `MgmtFrame` and lets another frame take the record.
    MpReturnTxMSDU(pdev, record);
  }
}

VOID TalHandler_TxTalQueueInOrder(PVOID) {}

VOID TalHandler_TxPeerBacklog(PVOID, WDI_PORT_ID port, WDI_PEER_ID peer, BOOLEAN backlogged) {
  // Backlog changes are logged and change nothing in how frames are dequeued.
  MpLogPrint(0, "OL", nullptr, "%s: PortId = %d, PeerId = %d, bBacklogged = %d\n", "TalHandler_TxPeerBacklog", port,
             peer, backlogged);
}

VOID TalHandler_TxAbort(PVOID ctx, WDI_PORT_ID port_id, WDI_PEER_ID peer_id, PNDIS_STATUS status) {
  // Handles two requests: all ports, which discards everything pending in the host, and one peer
  // on one port, which asks the target to flush it. Other combinations are logged and ignored.
  // `status` is set before the lookups, so an unknown port or peer also reports success.
  auto* pdev = (ol_txrx_pdev*)ctx;
  if (LiteMode()) return;
  MpLogPrint(0, "OL", nullptr, "%s: port id %d, peer id %d.\n", "TalHandler_TxAbort", port_id, peer_id);
  if (status != nullptr) *status = NDIS_STATUS_SUCCESS;
  if (port_id == WDI_PORT_ANY) {
    MpLogPrint(0, "OL", nullptr, "%s: WDI_PORT_ANY. Calling ol_txrx_discard_tx_pending\n", "TalHandler_TxAbort");
    ol_txrx_discard_tx_pending(pdev, 0);
    return;
  }
  // Before the platform started the data path there is no adapter to find the port in. The port's vdev is read
  // from the listed record (a port task may free it meanwhile on another thread).
  struct Listed {
    bool port;
    bool vdev;
    UCHAR vdev_id;
  };
  // Copies out the few values needed instead of returning the vdev pointer, which may be invalid
  // once the port list is released. A port that is not listed leaves `port` false.
  const Listed listed = TalWithListedPort(pdev->tal.adapter, port_id, [](PMP_PORT port) {
    PMP_PORT_DATAPATH view = PortView(port);
    ol_txrx_vdev* vdev = view != nullptr ? view->TxRxVdev : nullptr;
    return Listed{view != nullptr, vdev != nullptr, vdev != nullptr ? vdev->vdev_id : (UCHAR)0};
  });
  if (!listed.port) {
    MpLogPrint(0, "OL", nullptr, "%s: ERROR - Invalid port\n ", "TalHandler_TxAbort");
    return;
  }
  // This is reached with a specific port, so a wildcard peer would mean flushing every peer of
  // that port.
  if (peer_id == WDI_PEER_ANY) {
    MpLogPrint(0, "OL", nullptr, "%s: WDI_PEER_ANY not supported.\n ", "TalHandler_TxAbort");
    return;
  }
  ol_txrx_peer* peer = ol_txrx_peer_find_by_local_id(pdev, peer_id);
  if (peer == nullptr) {
    MpLogPrint(0, "OL", nullptr, "%s: ERROR - Invalid peer\n ", "TalHandler_TxAbort");
    return;
  }
  // The flush needs a vdev and the control layer; without either the abort ends quietly. The value
  // 0xFFFDFFFF has every bit set but bit 17.
  if (listed.vdev && pdev->ctrl_pdev != nullptr &&
      wmi_unified_peer_flush_tids_send(pdev->ctrl_pdev->wmi_handle, peer->mac_addr, 0xFFFDFFFFu, listed.vdev_id) !=
          0) {
    MpLogPrint(0, "OL", nullptr, "%s : Unable to Flush tids peer in Target \n", "TalHandler_TxAbort");
  }
}
