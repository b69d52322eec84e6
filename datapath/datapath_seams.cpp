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
