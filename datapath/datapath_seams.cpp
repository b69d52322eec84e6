// seam: filled by the data path's receive side, the port layer's port record and completion hook, the offload
// layer's monitor receive (datapath/dp_neighbours.h). Each records its call (core/seam_recorder.h) where a test may
// want to see it.
#include "core/seam_recorder.h"
#include "datapath/dp_neighbours.h"
#include "platform/ndis/ndis_shared_memory.h"

// ----- Port layer ----------------------------------------------------------------------------------------------------

// seam: filled by the port layer's MP_PORT (a port in the adapter's list is the data path's view until then).
PMP_PORT_DATAPATH MpPortDataPath(PMP_PORT port) { return (PMP_PORT_DATAPATH)port; }

// seam: filled by the port layer
VOID StaCcxTxCompleteHook(PNET_BUFFER_LIST, ULONG, ULONG, UCHAR) {}

// ----- Offload control ------------------------------------------------------------------------------------------------

// seam: filled by the offload layer's monitor-mode receive indication
VOID osif_rx_monitor(PVOID, yvf_nbuf_t frame, PVOID) {
  MpSeamCall("osif_rx_monitor", 0);
  if (frame != nullptr) __yvf_nbuf_free(frame);
}

// ----- Receive side ----------------------------------------------------------------------------------------------------

// seam: filled by TAL receive
NDIS_STATUS TalRxInitialize(ol_txrx_pdev*) { return MpSeamCall("TalRxInitialize", NDIS_STATUS_SUCCESS); }
VOID TalRxDeinitialize(ol_txrx_pdev*) { MpSeamCall("TalRxDeinitialize", 0); }

// seam: filled by the HTT receive ring. The ring of 2048 bus addresses and the host index word the target reads, with
// no buffer posted.
namespace {
constexpr ULONG kRingEntries = 2048;
constexpr ULONG kRingFill = 1000;
}  // namespace
LONG htt_rx_attach(htt_instance* pdev) {
  if (MpSeamCall("htt_rx_attach", 0) != 0) return -1;
  htt_rx_ring_state& ring = pdev->rx_ring;
  NDIS_HANDLE h = pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr;
  PVOID va = nullptr, idx = nullptr;
  NDIS_PHYSICAL_ADDRESS pa = {}, idx_pa = {};
  NdisMAllocateSharedMemory(h, kRingEntries * 4, FALSE, &va, &pa);
  NdisMAllocateSharedMemory(h, 4, FALSE, &idx, &idx_pa);
  if (va == nullptr || idx == nullptr) {
    if (va != nullptr) NdisMFreeSharedMemory(h, kRingEntries * 4, FALSE, va, pa);
    if (idx != nullptr) NdisMFreeSharedMemory(h, 4, FALSE, idx, idx_pa);
    return -1;
  }
  ring.paddrs_ring = (PULONG)va;
  ring.base_paddr = (ULONG)pa.QuadPart;
  ring.size = kRingEntries;
  ring.size_mask = kRingEntries - 1;
  ring.fill_level = kRingFill;
  ring.fill_cnt = 0;
  ring.alloc_idx_vaddr = (PULONG)idx;
  ring.alloc_idx_paddr = (ULONG)idx_pa.QuadPart;
  *ring.alloc_idx_vaddr = 0;
  ring.sw_rd_idx = 0;
  return 0;
}
VOID htt_rx_detach(htt_instance* pdev) {
  MpSeamCall("htt_rx_detach", 0);
  htt_rx_ring_state& ring = pdev->rx_ring;
  NDIS_HANDLE h = pdev->osdev != nullptr ? pdev->osdev->NdisHandle : nullptr;
  if (ring.paddrs_ring != nullptr) {
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = ring.base_paddr;
    NdisMFreeSharedMemory(h, ring.size * 4, FALSE, ring.paddrs_ring, pa);
  }
  if (ring.alloc_idx_vaddr != nullptr) {
    NDIS_PHYSICAL_ADDRESS pa;
    pa.QuadPart = ring.alloc_idx_paddr;
    NdisMFreeSharedMemory(h, 4, FALSE, ring.alloc_idx_vaddr, pa);
  }
  ring.paddrs_ring = nullptr;
  ring.alloc_idx_vaddr = nullptr;
  ring.size = 0;
}
VOID htt_rx_frag_ind_prepare(htt_instance*) { MpSeamCall("htt_rx_frag_ind_prepare", 0); }

// seam: filled by the receive indications, reorder, replay check and defragmentation. The messages are dropped.
VOID ol_rx_indication_handler(ol_txrx_pdev*, yvf_nbuf_t, ULONG, ULONG, ULONG) {
  MpSeamCall("ol_rx_indication_handler", 0);
}
VOID ol_rx_flush_handler(ol_txrx_pdev*, ULONG, ULONG, ULONG, ULONG, ULONG) { MpSeamCall("ol_rx_flush_handler", 0); }
VOID ol_rx_addba_handler(ol_txrx_pdev*, ULONG, ULONG, ULONG, ULONG, ULONG) { MpSeamCall("ol_rx_addba_handler", 0); }
VOID ol_rx_delba_handler(ol_txrx_pdev*, ULONG, ULONG) { MpSeamCall("ol_rx_delba_handler", 0); }
VOID ol_rx_frag_indication_handler(ol_txrx_pdev*, yvf_nbuf_t, ULONG, ULONG) {
  MpSeamCall("ol_rx_frag_indication_handler", 0);
}
VOID ol_rx_sec_ind_handler(ol_txrx_pdev*, ULONG, ULONG, ULONG, const UCHAR*, const UCHAR*) {
  MpSeamCall("ol_rx_sec_ind_handler", 0);
}
VOID ol_rx_pn_ind_handler(ol_txrx_pdev*, ULONG, ULONG, ULONG, ULONG, ULONG, const UCHAR*) {
  MpSeamCall("ol_rx_pn_ind_handler", 0);
}
VOID ol_rx_offload_deliver_ind_handler(ol_txrx_pdev*, yvf_nbuf_t, ULONG) {
  MpSeamCall("ol_rx_offload_deliver_ind_handler", 0);
}
VOID ol_rx_in_order_indication_handler(ol_txrx_pdev*, yvf_nbuf_t, ULONG, ULONG, ULONG) {
  MpSeamCall("ol_rx_in_order_indication_handler", 0);
}

// seam: filled by the receive reorder state: the peer's 19 reorder records with their built-in slot, no released
// sequence number, cipher types none, no pairwise key; cleanup clears the key state (no frame is ever queued).
VOID ol_rx_peer_state_init(ol_txrx_pdev*, ol_txrx_peer* peer) {
  for (ULONG tid = 0; tid < OL_TXRX_NUM_EXT_TIDS; tid++) {
    ol_rx_reorder& r = peer->tids_rx_reorder[tid];
    r.base.head = r.base.tail = nullptr;
    r.array = &r.base;
    r.win_sz = 1;
    r.win_sz_mask = 0;
    r.num_mpdus = 0;
    peer->tids_last_seq[tid] = 0x1000;
  }
  peer->security[0].sec_type = peer->security[1].sec_type = 0;
  peer->keyinstalled = 0;
}
VOID ol_rx_peer_queues_cleanup(ol_txrx_peer* peer) { peer->keyinstalled = 0; }

// seam: filled by receive delivery
VOID ol_rx_in_order_deliver(ol_txrx_vdev*, ol_txrx_peer*, ULONG, yvf_nbuf_t) { MpSeamCall("ol_rx_in_order_deliver", 0); }
VOID ol_rx_pn_check_and_deliver(ol_txrx_vdev*, ol_txrx_peer*, ULONG, yvf_nbuf_t) {
  MpSeamCall("ol_rx_pn_check_and_deliver", 0);
}
VOID ol_rx_deliver(ol_txrx_vdev*, ol_txrx_peer*, ULONG, yvf_nbuf_t) { MpSeamCall("ol_rx_deliver", 0); }
VOID ol_rx_discard(ol_txrx_vdev*, ol_txrx_peer*, ULONG, yvf_nbuf_t) { MpSeamCall("ol_rx_discard", 0); }
ULONG ol_rx_pn48_is_replay(const UCHAR*, const UCHAR*, ULONG, ULONG) { return 0; }
ULONG ol_rx_pn128_wapi_is_replay(const UCHAR*, const UCHAR*, ULONG, ULONG) { return 0; }
VOID osif_tal_rx_deliver_data(PVOID, USHORT, yvf_nbuf_t, UCHAR) { MpSeamCall("osif_tal_rx_deliver_data", 0); }

// seam: filled by TAL receive (the platform's receive handlers)
VOID TalHandler_RxStop(PVOID, WDI_PORT_ID, PNDIS_STATUS status) {
  MpSeamCall("TalHandler_RxStop", 0);
  if (status != nullptr) *status = NDIS_STATUS_SUCCESS;
}
VOID TalHandler_RxFlush(PVOID ctx, WDI_PORT_ID) {
  MpSeamCall("TalHandler_RxFlush", 0);
  auto* pdev = (ol_txrx_pdev*)ctx;
  if (pdev != nullptr && pdev->tal.callbacks.RxFlushConfirm != nullptr) {
    pdev->tal.callbacks.RxFlushConfirm(pdev->tal.platform_handle);
  }
}
VOID TalHandler_RxRestart(PVOID, WDI_PORT_ID) { MpSeamCall("TalHandler_RxRestart", 0); }
VOID TalHandler_RxGetMpdus(PVOID, WDI_PORT_ID, UCHAR, PNET_BUFFER_LIST* out) {
  MpSeamCall("TalHandler_RxGetMpdus", 0);
  if (out != nullptr) *out = nullptr;
}
VOID TalHandler_RxReturnFrames(PVOID, PNET_BUFFER_LIST) { MpSeamCall("TalHandler_RxReturnFrames", 0); }
VOID TalHandler_RxThrottle(PVOID, ULONG) { MpSeamCall("TalHandler_RxThrottle", 0); }
VOID TalHandler_RxPpduRssi(PVOID, PNET_BUFFER_LIST, PUCHAR rssi) {
  MpSeamCall("TalHandler_RxPpduRssi", 0);
  if (rssi != nullptr) *rssi = 60;
}
