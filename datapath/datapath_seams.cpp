// seam: filled by the data path's receive side, the port layer's port record and completion hook, the driver core's
// hang check and the offload layer's monitor receive (datapath/dp_neighbours.h). Each records its call
// (core/seam_recorder.h) where a test may want to see it.
#include "core/seam_recorder.h"
#include "datapath/dp_neighbours.h"
#include "platform/ndis/ndis_shared_memory.h"

// ----- Port layer ----------------------------------------------------------------------------------------------------

// seam: filled by the port layer's MP_PORT (a port in the adapter's list is the data path's view until then).
PMP_PORT_DATAPATH MpPortDataPath(PMP_PORT port) { return (PMP_PORT_DATAPATH)port; }

// seam: filled by the port layer
VOID StaCcxTxCompleteHook(PNET_BUFFER_LIST, ULONG, ULONG, UCHAR) {}

// ----- Driver core, offload control ---------------------------------------------------------------------------------

// seam: filled by the driver core's hang check
NDIS_STATUS MPProcessCheckForHang(PADAPTER, ULONG) { return MpSeamCall("MPProcessCheckForHang", 0); }

// seam: filled by the offload layer's monitor-mode receive indication
VOID osif_rx_monitor(PVOID, yvf_nbuf_t frame, PVOID) {
  MpSeamCall("osif_rx_monitor", 0);
  if (frame != nullptr) __yvf_nbuf_free(frame);
}

// ----- Receive side ----------------------------------------------------------------------------------------------------

// seam: filled by TAL receive
NDIS_STATUS TalRxInitialize(ol_txrx_pdev*) { return MpSeamCall("TalRxInitialize", NDIS_STATUS_SUCCESS); }
VOID TalRxDeinitialize(ol_txrx_pdev*) { MpSeamCall("TalRxDeinitialize", 0); }

// seam: filled by the receive indications (the test-frame stamp of the offload device's test mode): no frame is
// stamped.
VOID ol_rx_stamp_test_frame(ol_txrx_pdev*, yvf_nbuf_t) {}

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
