// seam: filled by the driver core's group-owner settings; see wdi/ap_seams.h.
#include "wdi/ap_seams.h"

#include "core/seam_recorder.h"

ULONG MpGetGoChannel(PMP_PORT) { return (ULONG)MpSeamAnswer("MpGetGoChannel", 0); }
ULONG MpGetGoPhymode(PMP_PORT) { return (ULONG)MpSeamAnswer("MpGetGoPhymode", 0); }
