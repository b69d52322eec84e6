// seam: filled by the data path. Stand-ins for the data-path calls the driver core makes at pause and close; each
// records its call (core/seam_recorder.h).
#include "core/adapter_lifecycle.h"
#include "core/log.h"
#include "core/seam_recorder.h"
#include "datapath/datapath_services.h"

// seam: filled by the data path
VOID TalTxWaitForPending(PVOID) { MpSeamCall("TalTxWaitForPending", 0); }
// seam: filled by the data path
VOID TalTxCancelThrottleTimer(PVOID) { MpSeamCall("TalTxCancelThrottleTimer", 0); }
// seam: filled by the data path's vdev registration (the vap's vdev handle, the port's receive callbacks and its
// transmit entry points). Until the data path lands no vap has a vdev, and the registration answers as it does for
// such a vap.
NDIS_STATUS MpInitializeVapTxrx(struct _MP_PORT*, struct ieee80211_vap*) {
  MpSeamCall("MpInitializeVapTxrx", 0);
  MP_LOG(MP_DBG_GENERAL, 0, "MpInitializeVapTxrx: Bad ol_data_handle\n");
  return NDIS_STATUS_FAILURE;
}

// ----- What the offload device record and the NIC use of the data path (offload/ol_neighbours.h) -----------------
#include "offload/ol_neighbours.h"
#include "platform/dma/dma.h"

// seam: filled by the data path's DMA memory: contiguous memory below 4 GB with its bus address.
NTSTATUS MpAllocateContiguousMemory(NIC_DEV*, ULONG size, BOOLEAN, PVOID* va, ULONG* pa) {
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFEll;
  *va = MmAllocateContiguousMemory(size, highest);
  if (*va == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *pa = (ULONG)MmGetPhysicalAddress(*va).QuadPart;
  return STATUS_SUCCESS;
}
// seam: filled by the data path's DMA memory.
VOID MpFreeContiguousMemory(NIC_DEV*, ULONG, BOOLEAN, PVOID va, ULONG) {
  if (va != nullptr) MmFreeContiguousMemory(va);
}
// seam: filled by the data path (no data-path device exists yet: nothing is pending or suspended).
ULONG ol_txrx_get_suspended(PVOID) { return 0; }
VOID ol_txrx_set_suspended(PVOID, ULONG) { MpSeamCall("ol_txrx_set_suspended", 0); }
VOID TalTxRxResume(PVOID) { MpSeamCall("TalTxRxResume", 0); }
ULONG ol_txrx_get_tx_pending(PVOID) { return 0; }
VOID ol_txrx_discard_tx_pending(PVOID, BOOLEAN) { MpSeamCall("ol_txrx_discard_tx_pending", 0); }
