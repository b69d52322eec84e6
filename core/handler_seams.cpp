// Seams: the adapter lifecycle, OID entry and hang-diagnosis handlers that the miniport registers at entry.
// Each is filled by the driver-core work that owns it (adapter allocation/open/close/pause/restart, OID entry,
// hang diagnosis); until then the platform gets a clean refusal and nothing is touched.
#include "core/miniport_handlers.h"

// seam: filled by OID entry and port requests
NDIS_STATUS MPOidRequest(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
// seam: filled by OID entry and port requests
NDIS_STATUS MPDirectOidRequest(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
// seam: filled by pause, restart, PnP events, surprise removal and shutdown
VOID MPDevicePnPEvent(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
// seam: filled by pause, restart, PnP events, surprise removal and shutdown
VOID MPAdapterShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
// seam: filled by adapter allocation and release
NDIS_STATUS MPWdiAllocateAdapter(NDIS_HANDLE, NDIS_HANDLE, struct _NDIS_MINIPORT_INIT_PARAMETERS*,
                                 struct _NDIS_WDI_INIT_PARAMETERS*, PNDIS_HANDLE) {
  return NDIS_STATUS_NOT_SUPPORTED;
}
// seam: filled by adapter allocation and release
VOID MPWdiFreeAdapter(NDIS_HANDLE) {}
// seam: filled by adapter open and close
NDIS_STATUS MPWdiOpenAdapter(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
// seam: filled by adapter open and close
NDIS_STATUS MPWdiCloseAdapter(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_NOT_SUPPORTED; }
// seam: filled by pause, restart, PnP events, surprise removal and shutdown
NDIS_STATUS MPWdiStartOperation(NDIS_HANDLE) { return NDIS_STATUS_NOT_SUPPORTED; }
// seam: filled by pause, restart, PnP events, surprise removal and shutdown
VOID MPWdiStopOperation(NDIS_HANDLE) {}
// seam: filled by pause, restart, PnP events, surprise removal and shutdown
VOID MPWdiPostPause(NDIS_HANDLE, struct _NDIS_MINIPORT_PAUSE_PARAMETERS*) {}
// seam: filled by pause, restart, PnP events, surprise removal and shutdown
NDIS_STATUS MPWdiPostRestart(NDIS_HANDLE, struct _NDIS_MINIPORT_RESTART_PARAMETERS*) { return NDIS_STATUS_NOT_SUPPORTED; }
// seam: filled by hang diagnosis and hanging commands
NDIS_STATUS MPWdiAdapterHangDiagnose(NDIS_HANDLE, WDI_DIAG_LEVEL, PULONG, PUCHAR) { return NDIS_STATUS_NOT_SUPPORTED; }
