// seam: filled by offload control. Stand-ins for the routines of offload control that the adapter lifecycle calls;
// each records its call (core/seam_recorder.h).
#include "core/adapter_lifecycle.h"
#include "core/seam_recorder.h"

// seam: filled by offload control (target memory-mapped state into the crash-dump area)
VOID ol_cvn_dump_target_mmio(PADAPTER, ULONG) { MpSeamCall("ol_cvn_dump_target_mmio", 0); }
