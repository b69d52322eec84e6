// seam: filled by the driver core's hang diagnosis and by offload control.
// Stand-ins for the routines of those parts that the adapter lifecycle calls; each records its call
// (core/seam_recorder.h).
#include "core/adapter_lifecycle.h"
#include "core/seam_recorder.h"

// seam: filled by hang diagnosis and hanging commands
VOID MPWdiCompleteHangingCommand(PADAPTER) { MpSeamCall("MPWdiCompleteHangingCommand", 0); }
// seam: filled by offload control (target memory-mapped state into the crash-dump area)
VOID ol_cvn_dump_target_mmio(PADAPTER, ULONG) { MpSeamCall("ol_cvn_dump_target_mmio", 0); }
