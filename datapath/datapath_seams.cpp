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

// seam: filled by defragmentation. The message is dropped; its buffers stay posted.
VOID ol_rx_frag_indication_handler(ol_txrx_pdev*, yvf_nbuf_t, ULONG, ULONG) {
  MpSeamCall("ol_rx_frag_indication_handler", 0);
}

// seam: filled by TAL receive. The frames go back to the ring.
VOID osif_tal_rx_deliver_data(PVOID, USHORT, yvf_nbuf_t msdus, UCHAR) {
  MpSeamCall("osif_tal_rx_deliver_data", 0);
  while (msdus != nullptr) {
    yvf_nbuf_t next = msdus->next;
    msdus->next = nullptr;
    __yvf_nbuf_free(msdus);
    msdus = next;
  }
}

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
