// Transmit DMA: the adapter's DMA set-up, the scatter-gather mapping of transmit records in batches, their
// fragment lists, the hand-off of mapped batches to the port's transmit entry; the records of driver-built frames
// and the completion of every record; the NIC's pool of DMA buffers for management frames; frame summaries.
//
// A record's in-flight counter holds one reference per list requested plus the record's own while it issues them; a
// batch head's counter holds the records of the batch not yet through mapping. Whoever drops a counter to zero performs
// the next step, exactly once. The adapter's count of mappings in flight (which a pause drains) holds one reference per
// batch, from before its first request until the batch was handed on. A batch is handed on by the record that completes
// it: its mapped frames go to the transmit entry, then each record whose mapping failed is reported to the platform on
// its own; no record of the batch is reported before that, so that the batch stays whole while it is walked.
#include <cstring>

#include "core/log.h"
#include "core/tracked_memory.h"
#include "datapath/dp_neighbours.h"
#include "offload/ol_neighbours.h"
#include "ports/nic_neighbours.h"
#include "platform/dma/dma.h"
#include "platform/ndis/ndis_shared_memory.h"
#include "umac/core/vap.h"
#include "umac/core/vap_accessors.h"
#include "umac/mgmt/mgmt_frame.h"

namespace {

constexpr ULONG kMaxPhysicalMapping = 2346;
constexpr ULONG kDmaSetupErrorValue = 109;
constexpr ULONG kNdisErrorOutOfResources = 0xC0001389u;
constexpr ULONG kPoolBlockSize = 0x10000;
constexpr ULONG kPoolPagesPerBlock = 16;
constexpr ULONG kPageBytes = 4096;
constexpr ULONG kInternalNblContext = 32;

#define TXRX_LOG(...) TXRX_DETAIL(__VA_ARGS__)

struct TxDmaBlock {
  ULONG pages_total;
  ULONG pages_free;
  ULONG bytes_used;
  ULONG pa;
  PUCHAR va;
};

// A buffer the pool's blocks could not serve.
struct TxDmaDirect {
  LIST_ENTRY link;
  ULONG size;
  ULONG pa;
  PVOID va;
};

struct TxDmaPool {
  TxDmaBlock* blocks;
  ULONG count;
  ULONG current;
  ULONG block_size;
  LIST_ENTRY direct;
};

ol_txrx_pdev* PdevOf(PADAPTER a) { return a != nullptr ? (ol_txrx_pdev*)a->pTxRxPdev : nullptr; }

PNET_BUFFER_LIST RecordList(PTX_MSDU r) { return r->Nbl != nullptr ? r->Nbl : r->InternalNbl; }

VOID CountMappingStarted(PADAPTER a) {
  if (InterlockedIncrement(&a->SgDmaPendingCount) == 1) KeResetEvent(&a->SgDmaDrainEvent);
}

VOID CountMappingDone(PADAPTER a) {
  if (InterlockedDecrement(&a->SgDmaPendingCount) == 0) KeSetEvent(&a->SgDmaDrainEvent, 0, FALSE);
}

// The mapped record's fragment list, in the record and in its buffer's fragment table. FALSE when the frame has
// more fragments than a descriptor carries.
BOOLEAN MpTxMSDUStartDMA(PADAPTER a, PTX_MSDU r) {
  ULONG count = 0;
  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(RecordList(r));
  ULONG skip = a->DmaAdapter == nullptr && nb != nullptr ? NET_BUFFER_CURRENT_MDL_OFFSET(nb) : 0;
  for (ULONG l = 0; l < (ULONG)r->SgListCount && l < TAL_TX_SG_LISTS; l++) {
    PSCATTER_GATHER_LIST list = r->SgLists[l];
    if (list == nullptr) continue;
    for (ULONG e = 0; e < list->NumberOfElements; e++) {
      ULONG addr = (ULONG)list->Elements[e].Address.QuadPart;
      ULONG len = list->Elements[e].Length;
      // Platform lists begin at the current MDL: the bytes in front of the first list's data are not sent.
      if (l == 0 && skip != 0) {
        if (len <= skip) {
          skip -= len;
          continue;
        }
        addr += skip;
        len -= skip;
        skip = 0;
      }
      if (len == 0) continue;
      if (count >= TAL_TX_MAX_FRAGS) return FALSE;
      r->FragAddr[count] = addr;
      r->FragLen[count] = (USHORT)len;
      count++;
    }
  }
  r->FragCount = count;
  yvf_nbuf_ext& n = r->Wbuf.nbuf;
  for (ULONG i = 0; i < count; i++) {
    n.frags[i].vaddr = nullptr;
    n.frags[i].paddr = r->FragAddr[i];
    n.frags[i].len = r->FragLen[i];
  }
  n.num_frags = count;
  return count != 0;
}

// The record that completes a batch hands it on.
VOID BatchDone(PADAPTER a, PTX_MSDU r) {
  PTX_MSDU head = r->BatchHead != nullptr ? r->BatchHead : r;
  if (InterlockedDecrement(&head->BatchCount) != 0) return;
  yvf_nbuf_t frames = nullptr, tail = nullptr;
  PTX_MSDU failed = nullptr;
  PMP_PORT_DATAPATH port = head->Port != nullptr ? MpPortDataPath(head->Port) : nullptr;
  for (PTX_MSDU x = head; x != nullptr;) {
    PTX_MSDU next = x->BatchNext;
    if (x->State & TX_MSDU_STATE_FAILED) {
      x->BatchNext = failed;
      failed = x;
    } else {
      x->Wbuf.next = nullptr;
      if (tail != nullptr) {
        tail->next = &x->Wbuf;
      } else {
        frames = &x->Wbuf;
      }
      tail = &x->Wbuf;
    }
    x = next;
  }
  if (frames != nullptr) {
    ULONG left = 1;
    if (port != nullptr && port->TxEntry != nullptr) left = port->TxEntry(port->TxEntryVdev, frames);
    if (left != 0) MpLogPrint(0, "OL", nullptr, "%s: ERROR, ndisStatus = %X\n", "MpTxMSDUStartDMA", NDIS_STATUS_FAILURE);
  }
  ol_txrx_pdev* pdev = PdevOf(a);
  while (failed != nullptr) {
    PTX_MSDU next = failed->BatchNext;
    failed->BatchNext = nullptr;
    if (failed->TxDesc != nullptr) failed->TxDesc->status = WDI_TxFrameStatus_TransferFailed;
    if (failed->State & TX_MSDU_STATE_INTERNAL) {
      failed->Wbuf.error = 1;
    } else if (pdev != nullptr && failed->Nbl != nullptr) {
      PNET_BUFFER_LIST nbl = failed->Nbl;
      TXRX_LOG("TXRX: %s: TxTransferCompleteIndication(WDI_TxFrameStatus_TransferFailed, pNbl = %p)\n",
               "MpTxMSDUScatterGatherComplete", nbl);
      NET_BUFFER_LIST_NEXT_NBL(nbl) = nullptr;
      if (pdev->tal.callbacks.TxTransferCompleteIndication != nullptr) {
        pdev->tal.callbacks.TxTransferCompleteIndication(pdev->tal.platform_handle, WDI_TxFrameStatus_TransferFailed,
                                                         nbl);
      }
    }
    failed = next;
  }
  CountMappingDone(a);
}

VOID MpTxMSDUScatterGatherComplete(PADAPTER a, PTX_MSDU r) {
  bool ok = (r->State & TX_MSDU_STATE_ISSUED) && !(r->State & TX_MSDU_STATE_MAP_FAILED) && MpTxMSDUStartDMA(a, r);
  if (!ok) r->State |= TX_MSDU_STATE_FAILED;
  BatchDone(a, r);
}

// Issues a list request for every NET_BUFFER of the record not issued yet; stops at the first refusal.
VOID MpTxMSDUBuildScatterGather(PADAPTER a, PTX_MSDU r) {
  PNET_BUFFER_LIST nbl = RecordList(r);
  PNET_BUFFER nb = nbl != nullptr ? NET_BUFFER_LIST_FIRST_NB(nbl) : nullptr;
  for (ULONG i = 0; i < r->SgIssued && nb != nullptr; i++) nb = NET_BUFFER_NEXT_NB(nb);
  bool failed = nb == nullptr && r->SgIssued == 0;
  // The references of the lists about to be requested are taken at once, with the record's own: no list of the
  // record is out yet, so nobody else reads the counter before the first request. The requests that are not made
  // give theirs back below. (A record keeps four lists: a frame of more NET_BUFFERs is refused.)
  LONG planned = 0;
  for (PNET_BUFFER x = nb; x != nullptr && r->SgIssued + (ULONG)planned < TAL_TX_SG_LISTS; x = NET_BUFFER_NEXT_NB(x)) {
    planned++;
  }
  __atomic_store_n(&r->InFlight, 1 + planned, __ATOMIC_RELAXED);
  LONG issued = 0;
  for (; nb != nullptr && !failed; nb = NET_BUFFER_NEXT_NB(nb)) {
    ULONG i = r->SgIssued;
    if (i >= TAL_TX_SG_LISTS) {
      failed = true;
      break;
    }
    PVOID list_buffer = r->SgBuffers + (SIZE_T)i * r->Pdev->tal.sg_list_size;
    NTSTATUS s;
    if (a->DmaAdapter != nullptr) {
      a->DmaAdapter->DmaOperations->InitializeDmaTransferContext(a->DmaAdapter, r->DmaContext);
      s = a->DmaAdapter->DmaOperations->BuildScatterGatherListEx(
          a->DmaAdapter, a->PhysicalDeviceObject, r->DmaContext, NET_BUFFER_CURRENT_MDL(nb),
          NET_BUFFER_CURRENT_MDL_OFFSET(nb), NET_BUFFER_DATA_LENGTH(nb), MpProcessSGList, r, TRUE, list_buffer,
          r->Pdev->tal.sg_list_size);
      if (!NT_SUCCESS(s)) MpLogPrint(0, "OL", nullptr, "!!!!!!!not enough Map Register !!!!\n");
    } else {
      s = NdisMAllocateNetBufferSGList(a->NdisMiniportDmaHandle, nb, r, 0, list_buffer, r->Pdev->tal.sg_list_size);
      if (s != NDIS_STATUS_SUCCESS) MpLogPrint(0, "OL", nullptr, "Failed to scatter gather NetBuffer %p\n", nb);
    }
    if (!NT_SUCCESS(s)) {
      failed = true;
      break;
    }
    issued++;
    r->SgIssued++;
  }
  if (failed) {
    r->State |= TX_MSDU_STATE_MAP_FAILED;
  } else {
    r->State |= TX_MSDU_STATE_ISSUED;
  }
  if (InterlockedAdd(&r->InFlight, -(1 + planned - issued)) == 0) MpTxMSDUScatterGatherComplete(a, r);
}

}  // namespace

// ----- DMA set-up --------------------------------------------------------------------------------------------------------

NDIS_STATUS MpInitializeDma(PADAPTER a, PULONG error_code, PULONG error_value) {
  NdisAllocateSpinLock(&a->SendLock);
  if (!a->enableDMAv3) {
    NDIS_SG_DMA_DESCRIPTION d = {};
    d.Header.Type = NDIS_OBJECT_TYPE_SG_DMA_DESCRIPTION;
    d.Header.Revision = NDIS_SG_DMA_DESCRIPTION_REVISION_1;
    d.Header.Size = NDIS_SIZEOF_SG_DMA_DESCRIPTION_REVISION_1;
    d.Flags = 0;
    d.MaximumPhysicalMapping = kMaxPhysicalMapping;
    d.ProcessSGListHandler = MpProcessSGList;
    NDIS_STATUS s = NdisMRegisterScatterGatherDma(a->MiniportAdapterHandle, &d, &a->NdisMiniportDmaHandle);
    if (s != NDIS_STATUS_SUCCESS) {
      MpLogPrint(0, "OL", nullptr, "Failed to register SG DMA with NDIS\n");
      *error_code = kNdisErrorOutOfResources;
      *error_value = kDmaSetupErrorValue;
      return s;
    }
    a->ScatterGatherListSize = d.ScatterGatherListSize;
    return NDIS_STATUS_SUCCESS;
  }
  NdisMGetDeviceProperty(a->MiniportAdapterHandle, &a->PhysicalDeviceObject, nullptr, nullptr, nullptr, nullptr);
  ULONG wanted = a->NumOfMapRegisters;
  DEVICE_DESCRIPTION dd = {};
  dd.Version = DEVICE_DESCRIPTION_VERSION3;
  dd.Master = TRUE;
  dd.ScatterGather = TRUE;
  dd.Dma32BitAddresses = TRUE;
  dd.InterfaceType = PCIBus;
  dd.MaximumLength = (wanted - 1) * kPageBytes;
  dd.DmaAddressWidth = 32;
  ULONG granted = wanted;
  a->DmaAdapter = IoGetDmaAdapter(a->PhysicalDeviceObject, &dd, &granted);
  if (a->DmaAdapter == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to Get DMA adapter object\n");
    *error_code = kNdisErrorOutOfResources;
    *error_value = kDmaSetupErrorValue;
    return NDIS_STATUS_RESOURCES;
  }
  if (granted < wanted) MpLogPrint(0, "OL", nullptr, "!!!!!Can not reserve enough Map Registers!!!!!\n");
  a->MapRegistersGranted = granted;
  a->ScatterGatherListSize = 24 * granted + 208;
  return NDIS_STATUS_SUCCESS;
}

VOID MpDeregisterScatterGatherDma(PADAPTER a) {
  if (a->NdisMiniportDmaHandle != nullptr) {
    NdisMDeregisterScatterGatherDma(a->NdisMiniportDmaHandle);
    a->NdisMiniportDmaHandle = nullptr;
  }
  if (a->DmaAdapter != nullptr) {
    a->DmaAdapter->DmaOperations->PutDmaAdapter(a->DmaAdapter);
    a->DmaAdapter = nullptr;
  }
}

NDIS_STATUS MpInitializeTxSgGatherBuf(ol_txrx_pdev* pdev) {
  tal_pdev& tal = pdev->tal;
  tal.sg_list_size = tal.adapter->ScatterGatherListSize;
  SIZE_T bytes = (SIZE_T)tal.sg_list_size * tal.msdu_count * TAL_TX_SG_LISTS;
  if (bytes == 0) return NDIS_STATUS_RESOURCES;
  tal.sg_buffers = (PUCHAR)MpAllocateMemory(tal.adapter->MiniportAdapterHandle, (ULONG)bytes, OL_TXRX_POOL_TAG, 16,
                                            __func__, __LINE__, 0);
  if (tal.sg_buffers == nullptr) return NDIS_STATUS_RESOURCES;
  std::memset(tal.sg_buffers, 0, bytes);
  return NDIS_STATUS_SUCCESS;
}

// ----- Mapping ---------------------------------------------------------------------------------------------------------

VOID MpTxDataStartScatterGather(PADAPTER a, PTX_MSDU head) {
  // A later record of the batch may complete the batch (and leave it) while this loop still issues: the next
  // record is read before the current one is issued.
  CountMappingStarted(a);
  PTX_MSDU r = head;
  while (r != nullptr) {
    PTX_MSDU next = r->BatchNext;
    MpTxMSDUBuildScatterGather(a, r);
    r = next;
  }
}

NDIS_STATUS MpTxMSDUStartScatterGather(PADAPTER a, PTX_MSDU r) {
  r->BatchHead = r;
  r->BatchNext = nullptr;
  r->BatchCount = 1;
  KIRQL old = KeRaiseIrqlToDpcLevel();
  CountMappingStarted(a);
  MpTxMSDUBuildScatterGather(a, r);
  KeLowerIrql(old);
  return NDIS_STATUS_SUCCESS;
}

VOID MpProcessSGList(PDEVICE_OBJECT, PVOID, PSCATTER_GATHER_LIST list, PVOID context) {
  auto* r = (PTX_MSDU)context;
  PADAPTER a = r->Adapter;
  LONG slot = InterlockedIncrement(&r->SgListCount) - 1;
  if (slot < (LONG)TAL_TX_SG_LISTS) r->SgLists[slot] = list;
  if (InterlockedDecrement(&r->InFlight) == 0) MpTxMSDUScatterGatherComplete(a, r);
}

VOID MpTxMSDUFreeSgLists(PTX_MSDU r) {
  PADAPTER a = r->Adapter;
  ULONG count = (ULONG)r->SgListCount < TAL_TX_SG_LISTS ? (ULONG)r->SgListCount : TAL_TX_SG_LISTS;
  PNET_BUFFER_LIST nbl = RecordList(r);
  PNET_BUFFER nb = nbl != nullptr ? NET_BUFFER_LIST_FIRST_NB(nbl) : nullptr;
  for (ULONG i = 0; i < count; i++) {
    if (r->SgLists[i] == nullptr) continue;
    if (a != nullptr && a->DmaAdapter != nullptr) {
      a->DmaAdapter->DmaOperations->PutScatterGatherList(a->DmaAdapter, r->SgLists[i], TRUE);
    } else if (a != nullptr) {
      NdisMFreeNetBufferSGList(a->NdisMiniportDmaHandle, r->SgLists[i], nb);
    }
    r->SgLists[i] = nullptr;
  }
  r->SgListCount = 0;
  r->SgIssued = 0;
}

// ----- Driver-built frames and completions ---------------------------------------------------------------------------

PTX_MSDU MpAllocateTxMSDU(PADAPTER a, ULONG length) {
  ol_txrx_pdev* pdev = PdevOf(a);
  PTX_MSDU r = pdev != nullptr ? MpGetTxMSDU(pdev) : nullptr;
  if (r == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate TxMSDU\n");
    return nullptr;
  }
  if (length > TAL_TX_FRAGMENT_SIZE) length = TAL_TX_FRAGMENT_SIZE;
  r->FragmentBuffer = (PUCHAR)NdisAllocateFromNPagedLookasideList(&pdev->tal.frag_list);
  if (r->FragmentBuffer == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Allocate TX_FRAGMENT share memory fail!\n");
    MpReturnTxMSDU(pdev, r);
    return nullptr;
  }
  r->Mdl = NdisAllocateMdl(a->MiniportAdapterHandle, r->FragmentBuffer, length);
  if (r->Mdl == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate MDL from OS\n");
    NdisFreeToNPagedLookasideList(&pdev->tal.frag_list, r->FragmentBuffer);
    r->FragmentBuffer = nullptr;
    MpReturnTxMSDU(pdev, r);
    return nullptr;
  }
  r->MdlByteCount = length;
  r->MdlByteOffset = 0;
  r->InternalNbl = NdisAllocateNetBufferAndNetBufferList(pdev->tal.nbl_pool, kInternalNblContext, 0, r->Mdl, 0, length);
  if (r->InternalNbl == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate NetBufferList for a MPFRAGMENT\n");
    NdisFreeMdl(r->Mdl);
    r->Mdl = nullptr;
    NdisFreeToNPagedLookasideList(&pdev->tal.frag_list, r->FragmentBuffer);
    r->FragmentBuffer = nullptr;
    MpReturnTxMSDU(pdev, r);
    return nullptr;
  }
  r->InternalNbl->SourceHandle = a->MiniportAdapterHandle;
  NET_BUFFER_LIST_MINIPORT_RESERVED(r->InternalNbl)[0] = r;
  wbuf_init(&r->Wbuf, WBUF_TX_INTERNAL, length, r);
  r->State = TX_MSDU_STATE_INTERNAL | TX_MSDU_STATE_HAS_NBL;
  return r;
}

VOID Mp11FreeTxInternalFragment(PADAPTER, PTX_MSDU r) {
  ol_txrx_pdev* pdev = r->Pdev;
  KIRQL old = KeRaiseIrqlToDpcLevel();
  MpTxMSDUFreeSgLists(r);
  KeLowerIrql(old);
  if (r->FragmentBuffer != nullptr) NdisFreeToNPagedLookasideList(&pdev->tal.frag_list, r->FragmentBuffer);
  if (r->Mdl != nullptr) NdisFreeMdl(r->Mdl);
  if (r->InternalNbl != nullptr) NdisFreeNetBufferList(r->InternalNbl);
  r->FragmentBuffer = nullptr;
  r->Mdl = nullptr;
  r->InternalNbl = nullptr;
  wbuf_init(&r->Wbuf, WBUF_TX_DATA, TAL_TX_WBUF_LENGTH, r);
  r->Wbuf.owner = r;
  MpReturnTxMSDU(pdev, r);
}

VOID MpTxMSDUForgetPort(PADAPTER a, PMP_PORT port) {
  ol_txrx_pdev* pdev = PdevOf(a);
  if (pdev == nullptr || port == nullptr) return;
  tal_pdev& tal = pdev->tal;
  NdisAcquireSpinLock(&a->SendLock);
  for (ULONG i = 0; tal.msdus != nullptr && i < tal.msdu_count; i++) {
    InterlockedCompareExchangePointer((PVOID volatile*)&tal.msdus[i].Port, nullptr, port);
  }
  NdisReleaseSpinLock(&a->SendLock);
}

VOID MpCompleteTxMSDU(PADAPTER a, PTX_MSDU r) {
  bool failed = (r->State & TX_MSDU_STATE_FAILED) || r->Wbuf.error != 0;
  NDIS_STATUS status = failed && !a->OverrideTxOk ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
  // The port is read under the send lock: a port that goes away makes its records forget it under that lock
  // (MpTxMSDUForgetPort) before it frees itself and its vap.
  NdisAcquireSpinLock(&a->SendLock);
  PMP_PORT_DATAPATH port = r->Port != nullptr ? MpPortDataPath(r->Port) : nullptr;
  ieee80211_vap* vap = port != nullptr ? port->Vap : nullptr;
  TXRX_LOG("%s: Send Complete Tx MSDU %p with Status 0x%8X\n", "MpPrepareTxMSDUForCompletion", r, status);
  // Both counts change only here, under the send lock: a plain update serves.
  volatile LONG64& count = status == NDIS_STATUS_SUCCESS ? a->TxSuccessCount : a->TxFailureCount;
  count = count + 1;
  if (!(r->State & TX_MSDU_STATE_INTERNAL)) {
    InterlockedDecrement(&a->PendingSends);
    if (vap != nullptr) wlan_vap_tx_pending_dec(vap);
  }
  MpTxMSDUFreeSgLists(r);
  // Still under the send lock: records complete on several threads at once (the platform's, the completion
  // thread, the interrupt thread), and the statistics are plain counters.
  PUCHAR wh = r->Header;
  if (vap != nullptr && vap->iv_ic != nullptr && wh != nullptr && r->Nbl != nullptr &&
      NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(r->Nbl)) >= 24) {
    mgmt_tx_status ts = {failed ? 1u : 0u, 0};
    ieee80211_tx_update_stats_len(vap, NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(r->Nbl)), 0, wh, wh[0] & 0x0C,
                                  wh[0] & 0xF0, &ts);
  }
  NdisReleaseSpinLock(&a->SendLock);
  if (r->TrailerMdl != nullptr) {
    // The trailer leaves the platform's chain as it came.
    PNET_BUFFER nb = r->Nbl != nullptr ? NET_BUFFER_LIST_FIRST_NB(r->Nbl) : nullptr;
    for (PMDL m = nb != nullptr ? NET_BUFFER_FIRST_MDL(nb) : nullptr; m != nullptr; m = m->Next) {
      if (m->Next == r->TrailerMdl) {
        m->Next = nullptr;
        nb->DataLength -= TAL_TX_TRAILER_SIZE;
        break;
      }
    }
    NdisFreeMdl(r->TrailerMdl);
    TalTxFreeMdl(r->Pdev, r->TrailerBuffer);
    r->TrailerMdl = nullptr;
    r->TrailerBuffer = nullptr;
  }
  if (r->PushHeader != nullptr) {
    NdisFreeToNPagedLookasideList(&r->Pdev->tal.header_list, r->PushHeader);
    r->PushHeader = nullptr;
  }
  PNET_BUFFER_LIST nbl = r->Nbl;
  r->Nbl = nullptr;
  if (nbl != nullptr) StaCcxTxCompleteHook(nbl, 0, 2, a->TxCompletionFlag);
  r->State = 0;
  r->Wbuf.error = 0;
}

ULONG MpCopyTxFrameData(PTX_MSDU r, PVOID destination, ULONG offset, ULONG length) {
  PNET_BUFFER_LIST nbl = RecordList(r);
  PNET_BUFFER nb = nbl != nullptr ? NET_BUFFER_LIST_FIRST_NB(nbl) : nullptr;
  if (nb == nullptr || offset >= NET_BUFFER_DATA_LENGTH(nb)) return 0;
  ULONG left = NET_BUFFER_DATA_LENGTH(nb) - offset;
  if (left > length) left = length;
  ULONG skip = NET_BUFFER_CURRENT_MDL_OFFSET(nb) + offset;
  ULONG copied = 0;
  for (PMDL m = NET_BUFFER_CURRENT_MDL(nb); m != nullptr && copied < left; m = m->Next) {
    auto* va = (PUCHAR)MmGetSystemAddressForMdlSafe(m, NormalPagePriority);
    if (va == nullptr) return 0;
    ULONG count = MmGetMdlByteCount(m);
    if (skip >= count) {
      skip -= count;
      continue;
    }
    ULONG n = count - skip;
    if (n > left - copied) n = left - copied;
    std::memcpy((PUCHAR)destination + copied, va + skip, n);
    copied += n;
    skip = 0;
  }
  return copied;
}

// ----- Contiguous memory and the NIC's transmit DMA buffers -----------------------------------------------------------

NTSTATUS MpAllocateContiguousMemory(NIC_DEV*, ULONG size, BOOLEAN, PVOID* va, ULONG* pa) {
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFEll;
  *va = MmAllocateContiguousMemory(size, highest);
  if (*va == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *pa = (ULONG)MmGetPhysicalAddress(*va).QuadPart;
  return STATUS_SUCCESS;
}

VOID MpFreeContiguousMemory(NIC_DEV*, ULONG, BOOLEAN, PVOID va, ULONG) {
  if (va != nullptr) MmFreeContiguousMemory(va);
}

VOID MpAllocTxDmaPool(PNIC nic, ULONG count) {
  MpFreeTxDmaPool(nic);
  NDIS_HANDLE h = nic->sc_osdev != nullptr ? nic->sc_osdev->NdisHandle : nullptr;
  auto* pool = (TxDmaPool*)MpAllocateMemory(h, sizeof(TxDmaPool), OL_TXRX_POOL_TAG, 16, __func__, __LINE__, 0);
  if (pool == nullptr) return;
  std::memset(pool, 0, sizeof(*pool));
  InitializeListHead(&pool->direct);
  pool->block_size = kPoolBlockSize;
  ULONG blocks = (count + kPoolPagesPerBlock - 1) / kPoolPagesPerBlock;
  if (blocks != 0) {
    pool->blocks = (TxDmaBlock*)MpAllocateMemory(h, blocks * sizeof(TxDmaBlock), OL_TXRX_POOL_TAG, 16, __func__,
                                                 __LINE__, 0);
    if (pool->blocks != nullptr) std::memset(pool->blocks, 0, blocks * sizeof(TxDmaBlock));
  }
  for (ULONG i = 0; pool->blocks != nullptr && i < blocks; i++) {
    TxDmaBlock& b = pool->blocks[i];
    if (MpAllocateContiguousMemory(nic->sc_osdev, kPoolBlockSize, TRUE, (PVOID*)&b.va, &b.pa) != STATUS_SUCCESS) {
      MpLogPrint(0, "OL", nullptr, "Failed to allocate Tx DMA Pool (index=%d)\n", i);
      break;
    }
    b.pages_total = b.pages_free = kPoolPagesPerBlock;
    pool->count = i + 1;
  }
  nic->TxDmaPool = pool;
}

NDIS_STATUS MpAllocTxDmaBuf(PNIC nic, ULONG size, PTX_MMPDU record) {
  auto* pool = (TxDmaPool*)nic->TxDmaPool;
  ULONG pages = (size + kPageBytes - 1) / kPageBytes;
  for (; pool != nullptr && pool->current < pool->count; pool->current++) {
    TxDmaBlock& b = pool->blocks[pool->current];
    if (b.va == nullptr || b.pages_free < pages) continue;
    record->Buffer = b.va + b.bytes_used;
    record->BusAddress = b.pa + b.bytes_used;
    record->BufferSize = pages * kPageBytes;
    record->DmaRecord = nullptr;  // served by the pool
    b.bytes_used += pages * kPageBytes;
    b.pages_free -= pages;
    return NDIS_STATUS_SUCCESS;
  }
  NDIS_HANDLE h = nic->sc_osdev != nullptr ? nic->sc_osdev->NdisHandle : nullptr;
  auto* d = (TxDmaDirect*)MpAllocateMemory(h, sizeof(TxDmaDirect), OL_TXRX_POOL_TAG, 16, __func__, __LINE__, 0);
  PVOID va = nullptr;
  NDIS_PHYSICAL_ADDRESS pa = {};
  if (d != nullptr) NdisMAllocateSharedMemory(h, size, TRUE, &va, &pa);
  if (d == nullptr || va == nullptr) {
    MpLogPrint(0, "OL", nullptr, "%s: Allocate TX_DMA_DIRECT_ALLOC_BUF memory fail!\n", "MpAllocTxDmaBuf");
    if (d != nullptr) MpFreeMemory(d);
    return NDIS_STATUS_RESOURCES;
  }
  d->size = size;
  d->va = va;
  d->pa = (ULONG)pa.QuadPart;
  InitializeListHead(&d->link);
  if (pool != nullptr) InsertTailList(&pool->direct, &d->link);
  record->Buffer = (PUCHAR)va;
  record->BusAddress = d->pa;
  record->BufferSize = size;
  record->DmaRecord = d;
  return NDIS_STATUS_SUCCESS;
}

VOID MpFreeTxDmaDirectAllocBuf(PNIC nic, PTX_MMPDU record) {
  auto* d = (TxDmaDirect*)record->DmaRecord;
  if (d != nullptr) {
    RemoveEntryList(&d->link);
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = d->pa;
    NdisMFreeSharedMemory(nic->sc_osdev != nullptr ? nic->sc_osdev->NdisHandle : nullptr, d->size, TRUE, d->va, pa);
    MpFreeMemory(d);
  }
  record->DmaRecord = nullptr;
  record->Buffer = nullptr;
  record->BufferSize = 0;
  record->BusAddress = 0;
}

VOID MpResetTxDmaPool(PNIC nic) {
  auto* pool = (TxDmaPool*)nic->TxDmaPool;
  if (pool == nullptr) return;
  for (ULONG i = 0; i < pool->count; i++) {
    TxDmaBlock& b = pool->blocks[i];
    if (b.va == nullptr) {
      MpLogPrint(0, "OL", nullptr, "Failed to reset Tx DMA Pool (index=%d)\n", i);
      continue;
    }
    b.pages_free = b.pages_total;
    b.bytes_used = 0;
  }
  pool->current = 0;
}

VOID MpFreeTxDmaPool(PNIC nic) {
  auto* pool = (TxDmaPool*)nic->TxDmaPool;
  if (pool == nullptr) return;
  while (!IsListEmpty(&pool->direct)) {
    auto* d = CONTAINING_RECORD(RemoveHeadList(&pool->direct), TxDmaDirect, link);
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = d->pa;
    NdisMFreeSharedMemory(nic->sc_osdev != nullptr ? nic->sc_osdev->NdisHandle : nullptr, d->size, TRUE, d->va, pa);
    MpFreeMemory(d);
  }
  for (ULONG i = 0; i < pool->count; i++) MpFreeContiguousMemory(nic->sc_osdev, kPoolBlockSize, TRUE, pool->blocks[i].va, 0);
  if (pool->blocks != nullptr) MpFreeMemory(pool->blocks);
  MpFreeMemory(pool);
  nic->TxDmaPool = nullptr;
}
