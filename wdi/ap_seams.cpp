// seam: filled by the driver core's group-owner settings and the group owner's channel preparation; see
// wdi/ap_seams.h.
#include "wdi/ap_seams.h"

#include "core/seam_recorder.h"
#include "wdi/ap_channel.h"

ULONG MpGetGoChannel(PMP_PORT) { return (ULONG)MpSeamAnswer("MpGetGoChannel", 0); }
ULONG MpGetGoPhymode(PMP_PORT) { return (ULONG)MpSeamAnswer("MpGetGoPhymode", 0); }
NDIS_STATUS MpPrepareWfdGo(PMP_PORT) { return (NDIS_STATUS)MpSeamCall("MpPrepareWfdGo", NDIS_STATUS_FAILURE); }
