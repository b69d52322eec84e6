// seam: filled by the station's receive-coalescing filters, probe-request elements, U11 glue, station scan and
// power code. Weak stand-ins: each
// records its call (core/seam_recorder.h) and returns what a test programmed under its name; see ports/station.h.
#include "core/seam_recorder.h"
#include "ports/station.h"

#define STA_SEAM_VOID(name, ...) \
  __attribute__((weak)) VOID name(__VA_ARGS__) { MpSeamCall(#name, 0); }
#define STA_SEAM_STATUS(name, ...) \
  __attribute__((weak)) NDIS_STATUS name(__VA_ARGS__) { return MpSeamCall(#name, NDIS_STATUS_SUCCESS); }

STA_SEAM_VOID(StaClearProbeReqIe, PSTATION)
STA_SEAM_VOID(StaWaitForStationScans, PSTATION)
STA_SEAM_VOID(StaUpdateDevicePowerMode, PSTATION)
// seam: the station's receive-coalescing filters replace these (the match count stand-in leaves the count alone).
STA_SEAM_STATUS(StaSetRxCoalescingFilter, PMP_PORT, ULONG, ULONG, const UCHAR*, ULONG)
STA_SEAM_STATUS(StaClearRxCoalescingFilter, PMP_PORT, ULONG)
STA_SEAM_STATUS(StaGetRxCoalescingMatchCount, PMP_PORT)


#undef STA_SEAM_VOID
#undef STA_SEAM_STATUS
