// Receive fragments: the pool behind the buffer layer's receive-copy buffers. Each fragment is a record with its
// own data buffer, an MDL and a NET_BUFFER over it; records and buffers come from lookaside lists, and every
// fragment handed out is on the in-use list until it is freed.
#include <cstring>

#include "core/log.h"
#include "datapath/tal_rx.h"
#include "platform/ndis/ndis_device.h"
#include "umac/mgmt/mgmt_base.h"  // the 802.11 stack's frame buffer

namespace {

constexpr USHORT kPoolObjectType = 128;
constexpr USHORT kNbPoolSize = 12;

NDIS_HANDLE Miniport(ol_txrx_pdev* pdev) {
  return pdev->tal.adapter != nullptr ? pdev->tal.adapter->MiniportAdapterHandle : nullptr;
}

// Also takes a half-built fragment: parts not yet made are null and skipped. The NET_BUFFER goes
// before the MDL it describes, and the MDL before its buffer. The Org pointers are used because
// Mdl and Nb may have been changed since allocation.
void GiveBack(tal_rx* rx, PMPFRAGMENT f) {
  if (f->OrgNb != nullptr) NdisFreeNetBuffer(f->OrgNb);
  if (f->OrgMdl != nullptr) NdisFreeMdl(f->OrgMdl);
  if (f->Buffer != nullptr) NdisFreeToNPagedLookasideList(&rx->frag_buffers, f->Buffer);
  NdisFreeToNPagedLookasideList(&rx->frag_records, f);
}

}  // namespace

// Sets up lists, lock and the two NDIS pools in that order. On a pool failure it returns with the
// earlier parts still in place; RxFreeWbuf is the method that takes them down.
NDIS_STATUS RxAllocateWbuf(ol_txrx_pdev* pdev) {
  tal_rx* rx = tal_rx_of(pdev);
  NdisInitializeNPagedLookasideList(&rx->frag_records, nullptr, nullptr, 0, sizeof(MPFRAGMENT), OL_TXRX_POOL_TAG, 0);
  NdisInitializeNPagedLookasideList(&rx->frag_buffers, nullptr, nullptr, 0, TAL_RX_FRAGMENT_BUFFER, OL_TXRX_POOL_TAG,
                                    0);
  // Marks the lookaside lists as live. MpAllocateRxFragment refuses to work without it, and
  // RxFreeWbuf uses it to tell whether there is anything to delete.
  rx->frag_lists = TRUE;
  InitializeListHead(&rx->frags_in_use);
  NdisAllocateSpinLock(&rx->frag_lock);
  NET_BUFFER_LIST_POOL_PARAMETERS nbl = {};
  nbl.Header = {kPoolObjectType, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                (USHORT)NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
  nbl.PoolTag = TAL_RX_NBL_POOL_TAG;
  rx->frag_nbl_pool = NdisAllocateNetBufferListPool(Miniport(pdev), &nbl);
  if (rx->frag_nbl_pool == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate NetBufferList Pool\n");
    NdisWriteErrorLogEntry(Miniport(pdev), TAL_RX_ERROR_LOG_POOL, 0);
    return NDIS_STATUS_RESOURCES;
  }
  NET_BUFFER_POOL_PARAMETERS nb = {};
  nb.Header = {kPoolObjectType, NET_BUFFER_POOL_PARAMETERS_REVISION_1, kNbPoolSize};
  nb.PoolTag = TAL_RX_NB_POOL_TAG;
  rx->frag_nb_pool = NdisAllocateNetBufferPool(Miniport(pdev), &nb);
  if (rx->frag_nb_pool == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate NetBuffer Pool\n");
    NdisWriteErrorLogEntry(Miniport(pdev), TAL_RX_ERROR_LOG_POOL, 0);
    return NDIS_STATUS_RESOURCES;
  }
  return NDIS_STATUS_SUCCESS;
}

// A second call does nothing, since the first one clears `frag_lists`. Fragments must be back
// before this runs, as their records and buffers belong to the lists deleted here.
VOID RxFreeWbuf(ol_txrx_pdev* pdev) {
  tal_rx* rx = tal_rx_of(pdev);
  if (rx == nullptr || !rx->frag_lists) return;
  if (rx->frag_count != 0) {
    MpLogPrint(0, "OL", nullptr,
               "Failed to release all RxFragments memory. Enable reg \"crashOnBug\" to investigate.\n");
  }
  NdisDeleteNPagedLookasideList(&rx->frag_records);
  NdisDeleteNPagedLookasideList(&rx->frag_buffers);
  NdisFreeSpinLock(&rx->frag_lock);
  rx->frag_lists = FALSE;
  if (rx->frag_nb_pool != nullptr) NdisFreeNetBufferPool(rx->frag_nb_pool);
  if (rx->frag_nbl_pool != nullptr) NdisFreeNetBufferListPool(rx->frag_nbl_pool);
  rx->frag_nb_pool = rx->frag_nbl_pool = nullptr;
}

// Hands out a fragment whose MDL and NET_BUFFER cover `length` bytes, while the buffer behind them
// has the full fixed size. A longer request returns null, as does running out of any part.
wbuf_t MpAllocateRxFragment(ol_txrx_pdev* pdev, ULONG length) {
  tal_rx* rx = tal_rx_of(pdev);
  if (rx == nullptr || !rx->frag_lists || length > TAL_RX_FRAGMENT_BUFFER) return nullptr;
  auto* f = (PMPFRAGMENT)NdisAllocateFromNPagedLookasideList(&rx->frag_records);
  if (f == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate MPFRAGMENT\n");
    return nullptr;
  }
  // Records are reused, so old pointers must go before the first failure exit: GiveBack frees
  // whatever is not null.
  RtlZeroMemory(f, sizeof(*f));
  f->Adapter = pdev->tal.adapter;
  f->Buffer = (PUCHAR)NdisAllocateFromNPagedLookasideList(&rx->frag_buffers);
  if (f->Buffer == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Allocate RX_FRAGMENT share memory fail!\n");
    GiveBack(rx, f);
    return nullptr;
  }
  // The Org copy remembers what was allocated here, so the right MDL is freed even if `Mdl` is
  // later pointed elsewhere. The same holds for `OrgNb` below.
  f->OrgMdl = f->Mdl = NdisAllocateMdl(Miniport(pdev), f->Buffer, length);
  if (f->Mdl == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate MDL from OS\n");
    GiveBack(rx, f);
    return nullptr;
  }
  f->OrgNb = f->Nb = NdisAllocateNetBuffer(rx->frag_nb_pool, f->Mdl, 0, length);
  if (f->Nb == nullptr) {
    MpLogPrint(0, "OL", nullptr, "Failed to allocate NetBuffer for a MPFRAGMENT\n");
    GiveBack(rx, f);
    return nullptr;
  }
  f->Data = f->Buffer;
  f->MdlByteCount = length;
  // The record is made the buffer's owner, which is how MpFreeRxFragment gets from the buffer back
  // to the fragment.
  wbuf_init(&f->Wbuf, WBUF_RX_COPY, TAL_RX_FRAGMENT_BUFFER, f);
  f->Wbuf.data = f->Buffer;
  f->Wbuf.length = length;
  // The fragment is listed as the last step, once it is complete, so the failure exits above have
  // no list entry or count to undo.
  NdisAcquireSpinLock(&rx->frag_lock);
  InsertTailList(&rx->frags_in_use, &f->Link);
  NdisReleaseSpinLock(&rx->frag_lock);
  InterlockedIncrement(&rx->frag_count);
  return &f->Wbuf;
}

// Unlinks the fragment before releasing it, because the list link lives inside the record that
// GiveBack returns. After this call the buffer handle is dead too, being part of the same record.
VOID MpFreeRxFragment(ol_txrx_pdev* pdev, wbuf_t buf) {
  tal_rx* rx = tal_rx_of(pdev);
  if (rx == nullptr || buf == nullptr) return;
  auto* f = (PMPFRAGMENT)buf->owner;
  if (f == nullptr) return;
  NdisAcquireSpinLock(&rx->frag_lock);
  RemoveEntryList(&f->Link);
  NdisReleaseSpinLock(&rx->frag_lock);
  InterlockedDecrement(&rx->frag_count);
  // A mismatch means somebody replaced the MDL or NET_BUFFER and did not restore it. It is logged,
  // and the original pair is what gets freed.
  if (f->Mdl != f->OrgMdl || f->Nb != f->OrgNb) {
    MpLogPrint(0, "OL", nullptr, "%s:OrgMdl=0x%x, Mdl=0x%x, OrgNB=0x%x, NB=0x%x\n", "MpFreeRxFragment", f->OrgMdl,
               f->Mdl, f->OrgNb, f->Nb);
  }
  GiveBack(rx, f);
}

// Describes a fragment to the buffer layer. On FALSE, `out` is left untouched. The size reported
// is that of the whole buffer, not of the data in it.
BOOLEAN tal_rx_fragment_buffer(PVOID owner, wbuf_owner_buffer* out) {
  auto* f = (PMPFRAGMENT)owner;
  if (f == nullptr || f->Buffer == nullptr) return FALSE;
  out->buffer = f->Buffer;
  out->size = TAL_RX_FRAGMENT_BUFFER;
  out->bus_address = 0;
  out->mdl = f->Mdl;
  out->net_buffer = f->Nb;
  return TRUE;
}

// Ends a frame that failed. The completion callback runs first, because it still needs the buffer
// and the vap found through its node; then the buffer is freed. The result is NDIS_STATUS_FAILURE
// on every path, so it says nothing about the cleanup.
NDIS_STATUS TalCompleteFrameFailed(PVOID, PVOID Frame) {
  auto* buf = (mgmt_buf*)Frame;
  if (buf == nullptr) return NDIS_STATUS_FAILURE;
  buf->failed = 1;
  // A received frame's node is the receive path's, borrowed for the frame's way up: it is not released here.
  if (buf->complete != nullptr) {
    ieee80211_vap* vap = buf->ni != nullptr ? buf->ni->ni_vap : nullptr;
    buf->complete(vap, buf, buf->complete_arg, nullptr, nullptr, nullptr, 1);
  }
  mgmt_buf_free(buf);
  return NDIS_STATUS_FAILURE;
}
