// Seams: the OID entry and hang-diagnosis handlers that the miniport registers at entry. Each is filled by the
// driver-core work that owns it (OID entry, hang diagnosis); until then the platform gets a clean refusal and
// nothing is touched.
#include "core/miniport_handlers.h"

// seam: filled by hang diagnosis and hanging commands
NDIS_STATUS MPWdiAdapterHangDiagnose(NDIS_HANDLE, WDI_DIAG_LEVEL, PULONG, PUCHAR) { return NDIS_STATUS_NOT_SUPPORTED; }
