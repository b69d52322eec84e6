// seam: filled by the data path. Stand-ins for the data-path calls the driver core makes at pause and close; each
// records its call (core/seam_recorder.h).
#include "core/seam_recorder.h"
#include "datapath/datapath_services.h"

// seam: filled by the data path
VOID TalTxWaitForPending(PVOID) { MpSeamCall("TalTxWaitForPending", 0); }
// seam: filled by the data path
VOID TalTxCancelThrottleTimer(PVOID) { MpSeamCall("TalTxCancelThrottleTimer", 0); }
