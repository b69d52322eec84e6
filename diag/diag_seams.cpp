// seam: filled by the platform clients and diagnostics. Stand-ins for the diagnostic control device, the LTE
// coexistence client and the packet-log tables; each records its call (core/seam_recorder.h) and returns the
// result a test programmed for it.
#include "core/seam_recorder.h"
#include "diag/diag_services.h"

// seam: filled by the diagnostic control device
NDIS_STATUS MPRegisterDevice(NDIS_HANDLE, PADAPTER, PKMUTEX) { return MpSeamCall("MPRegisterDevice", 0); }
// seam: filled by the diagnostic control device
VOID MPDeregisterDevice(PADAPTER, PKMUTEX) { MpSeamCall("MPDeregisterDevice", 0); }
// seam: filled by the LTE coexistence client
LONG lte_coex_init(PVOID, PVOID*, WDFDRIVER, PADAPTER) { return MpSeamCall("lte_coex_init", 0); }
// seam: filled by the LTE coexistence client
LONG lte_coex_Deinit(PADAPTER) { return MpSeamCall("lte_coex_Deinit", 0); }
// seam: filled by the packet log
VOID pktlog_tables_install() { MpSeamCall("pktlog_tables_install", 0); }
